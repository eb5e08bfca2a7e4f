#pragma once
// What the family's files share, and the calls of owners whose headers
// do not declare them yet.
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

// net/ipv4/route, registered once at start-up.
void ip_route_sysctl_init(void);
// /proc/net/snmp, netstat and sockstat.
[[nodiscard]] int ip_stats_files_start(void);

// TCP's parts of the start-up and of listen.
[[nodiscard]] int inet_csk_listen_start(struct sock *sk, int backlog);
void tcp_v4_ctl_init(void);
void tcp_init_tables(void);
[[nodiscard]] int tcp4_proc_setup(void);
void tcp4_proc_exit(void);
EXTERN_C_END
