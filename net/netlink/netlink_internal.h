#pragma once
// What the netlink family's files share.
#include <quarn/net.h>

struct sock;
extern const struct socket_ops netlink_ops;
int netlink_release(struct socket *sock);
void netlink_destroy_sock(struct sock *sk);
// Routing netlink, started by the family.
void rtnl_layer_init(void);
// Its link messages' handlers and notifications.
void rtnl_link_layer_init(void);
