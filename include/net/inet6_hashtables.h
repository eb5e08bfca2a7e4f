#pragma once
// The IPv6 forms of the connection-table operations, for an IPv6 transport
// loaded at run time; they share the IPv4 tables.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/socket_abi.h>

struct inet_hash_tables;
struct inet_timewait_death_row;
struct inet_timewait_sock;
struct net_namespace;
struct sock;

// The IPv6 part a family-10 sock's inet_sock_part points to.
struct ipv6_part {
	u32 saddr6[4];      // source put into packets
	u32 bound_addr6[4]; // all zero: any
	u32 dest_addr6[4];
	u8 ipv6only; // refuses IPv4 traffic
};

EXTERN_C_BEGIN
// laddr and faddr network order, lport host order, fport network order.
u32 inet6_ehashfn(const struct net_namespace *net, const u32 laddr[4], u16 lport, const u32 faddr[4], u16 fport);
// Bottom halves must be off.
void __inet6_hash(struct sock *sk);
struct sock *__inet6_lookup_established(struct net_namespace *net, struct inet_hash_tables *hashinfo,
					const u32 saddr[4], u16 sport, const u32 daddr[4], u16 hnum, int dif);
struct sock *inet6_lookup_listener(struct net_namespace *net, struct inet_hash_tables *hashinfo,
				   const u32 daddr[4], u16 hnum, int dif);
// dport network order.
struct sock *inet6_lookup(struct net_namespace *net, struct inet_hash_tables *hashinfo, const u32 saddr[4],
			  u16 sport, const u32 daddr[4], u16 dport, int dif);
[[nodiscard]] int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
[[nodiscard]] int inet6_connect_unique_check(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
					     struct inet_timewait_sock **twp);
EXTERN_C_END
