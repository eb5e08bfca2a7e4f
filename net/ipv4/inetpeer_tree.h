#pragma once
// The peer tree's root and sentinel, for the walkers that check its shape.
#include <net/inetpeer.h>

EXTERN_C_BEGIN
extern struct inet_peer *peer_root;
extern struct inet_peer peer_fake_node;
EXTERN_C_END
