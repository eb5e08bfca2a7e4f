#pragma once
// Stand-in declarations of the socket family's calls and settings
// (include/net/inet_sock.h and include/net/raw.h) until those headers build
// with the packet path's: the names and types are the family's own.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct socket;
struct skbuff;
struct net_namespace;

EXTERN_C_BEGIN
extern int sysctl_ip_default_ttl;
struct ipv4_config_settings {
	int no_pmtu_disc;
};
extern struct ipv4_config_settings ipv4_config;
[[nodiscard]] int inet_ctl_sock_create(struct socket **sockp, unsigned short family, unsigned short type,
				       unsigned char protocol, struct net_namespace *net);
void raw_deliver_icmp_error(struct skbuff *skb, int protocol, u32 info);
EXTERN_C_END

struct transport_protocol;
EXTERN_C_BEGIN
extern struct transport_protocol raw_transport;
EXTERN_C_END
