#pragma once
// What the family's files share that no public header declares.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct dst;
struct net_namespace;
struct sock;
struct socket;

EXTERN_C_BEGIN
int inet_create_socket(struct net_namespace *net, struct socket *sock, int protocol);
int inet_sk_reselect_saddr(struct sock *sk);
// The family's start-up.
int inet_init(void);

// TCP's /proc files.
[[nodiscard]] int tcp4_proc_setup(void);
void tcp4_proc_teardown(void);
EXTERN_C_END
