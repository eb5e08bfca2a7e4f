#pragma once
// Between the family's socket calls and its option code.
#include <quarn/compiler.h>

struct sock;

EXTERN_C_BEGIN
// Forgets the socket's cached route (the next send routes afresh).
void inet_drop_cached_route(struct sock *sk);
EXTERN_C_END
