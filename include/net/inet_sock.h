#pragma once
// Stand-in for the PF_INET family's header until it lands in this tree:
// the IPv4 socket part with its fields, so that the connection records can
// embed it. The family's own header replaces this file whole.
#include <quarn/types.h>

struct ipv6_sock_part;
struct ip_opts;
struct ip_mc_socklist;

struct inet_sock_part {
	struct ipv6_sock_part *ipv6;
	u32 dest_addr;  // network order
	u32 bound_addr; // network order
	u16 dest_port;  // network order
	u16 local_port; // host order
	u32 saddr;      // network order
	s16 unicast_ttl;
	u16 cmsg_mask;
	struct ip_opts *sock_ip_opts;
	u16 source_port; // network order
	u16 ip_id;
	u8 tos;
	u8 mcast_ttl;
	u8 pmtu_mode;
	u8 recv_errors : 1, is_conn_sock : 1, free_bind : 1, hdr_include : 1, mcast_loop : 1;
	int mcast_ifindex;
	u32 mcast_addr;
	struct ip_mc_socklist *mcast_list;
	u8 cork[64];
};
