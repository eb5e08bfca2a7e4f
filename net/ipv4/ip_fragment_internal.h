#pragma once
// The IPv4 reassembly records, for the fragment code and its tests.
#include <net/inet_frag.h>
#include <quarn/types.h>

struct net_namespace;
struct skbuff;
struct inet_peer;
struct ctl_table;
struct ctl_table_header;

struct ipv4_frag_queue {
	struct frag_queue_base q;
	u32 user;
	u32 saddr, daddr; // network order
	u16 id;
	u8 protocol;
	int iif; // of the last fragment
	unsigned int peer_mark; // the peer's fragment count at this queue's last fragment
	struct inet_peer *peer; // held while ipfrag_max_dist was set at creation
};

// A namespace's reassembly state.
struct ipv4_frag_ns {
	struct frag_netns frags;
	struct net_namespace *net;
	struct ctl_table *table;
	struct ctl_table_header *hdr;
};

EXTERN_C_BEGIN
extern int sysctl_ipfrag_max_dist;
extern int sysctl_ipfrag_secret_interval;
struct frag_netns *ip_frag_netns(struct net_namespace *net);
struct frag_family *ip_frag_family(void);
// The next hop's MTU: the device's in probe mode, else the route's.
unsigned int ip_skb_dst_mtu(const struct skbuff *skb);
EXTERN_C_END
