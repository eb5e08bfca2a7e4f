#pragma once
// A namespace with devices and the neighbours of the forwarding table,
// for the table and rule tests.
#include <map>
#include <set>
#include <vector>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/netdevice.h>

struct fib_world {
	struct net_namespace net{};
	std::vector<struct netdevice *> devs;
	std::vector<struct in_device *> idevs;
	std::set<u32> local_addrs; // what inet_addr_type calls local
	int purges = 0;		   // route-cache purges seen
	int all_conf[IPV4_DEVCONF_MAX] = {}; // the "all" settings
	std::map<u32, u8> gw_state;	     // ARP states of gateways; reachable when absent

	fib_world();
	~fib_world();
	struct netdevice *add_dev(const char *name, int ifindex, unsigned flags = IFF_UP);
	struct fib_route_table *table(u32 id) { return fib_route_table_obtain(&net, id); }
	// A request for dst/len through a device (index, 0 none) and gateway.
	struct fib_route_request route(const char *dst, int len, int oif = 0, const char *gw = nullptr,
				       u32 nlflags = NLM_F_CREATE, u8 type = RTN_UNICAST, u8 scope = RT_SCOPE_LINK);
	int lookup(u32 table, const char *dst, struct fib_lookup_result *res, int oif = 0);
};

extern fib_world *the_world;
u32 ip(const char *dotted);
