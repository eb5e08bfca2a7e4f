#pragma once
// What the packet-path host tests see of their neighbours: a route to
// hang on packets, the ICMP errors sent, and a namespace.
#include <net/route.h>
#include <vector>

struct sent_icmp {
	int type, code;
	u32 info;
};

namespace ip_fake {
// Every icmp_send, in order.
extern std::vector<sent_icmp> icmp;
// The route packets carry: its specific destination answers options.
extern struct rt_cache_entry route;
// Addresses inet_addr_type calls local.
extern std::vector<u32> local_addrs;
extern bool cap_net_raw;
extern u32 picked_source; // what route_pick_source_address writes
extern struct netdevice *device; // the one dev_get_by_index finds
extern unsigned char page_bytes[4096]; // what a page not from the allocator holds
// Pages allocated through the page allocator and not yet freed.
size_t pages_live();
} // namespace ip_fake
