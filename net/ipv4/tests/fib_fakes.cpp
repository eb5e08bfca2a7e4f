// The forwarding table's neighbours, faked over a small device list.
#include <cstdio>
#include <cstdlib>
#include "fib_fakes.h"
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/string.h>
#include "../ipv4_internal.h"

// The kernel-side fakes take no world argument and find it here, so one world may live at a time.
fib_world *the_world;

u32 ip(const char *dotted)
{
	// Parts that fail to parse stay zero, so "10.1" gives 10.1.0.0.
	unsigned a = 0, b = 0, c = 0, d = 0;
	sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
	return ip_htonl(a << 24 | b << 16 | c << 8 | d);
}

fib_world::fib_world()
{
	// Set before the tables are made, so that a fake called along the way already finds its world.
	the_world = this;
	static bool caches;
	// The caches belong to the process and not to a world, so later worlds must not create them
	// again.
	if (!caches) {
		fib_hash_init();
		caches = true;
	}
	(void)fib_tables_ns_setup(&net);
	table(RT_TABLE_LOCAL);
	table(RT_TABLE_MAIN);
}

fib_world::~fib_world()
{
	// Every route goes with its device.
	for (auto *d : devs)
		fib_nexthops_down(d, 2);
	// The tables go after their routes but before the devices, which the routes point to;
	// the_world is cleared last because the fakes read it during all of this.
	fib_tables_ns_teardown(&net);
	for (auto *i : idevs)
		free(i);
	for (auto *d : devs)
		free(d);
	the_world = nullptr;
}

struct netdevice *fib_world::add_dev(const char *name, int ifindex, unsigned flags)
{
	auto *d = (struct netdevice *)calloc(1, sizeof(struct netdevice));
	// The zeroed record keeps the name terminated even when it fills all IFNAMSIZ - 1 bytes.
	strncpy(d->name, name, IFNAMSIZ - 1);
	d->ifindex = ifindex;
	d->flags = flags;
	d->net = &net;
	auto *i = (struct in_device *)calloc(1, sizeof(struct in_device));
	i->dev = d;
	atomic_set(&i->refcnt, 1);
	d->ip_ptr = i;
	devs.push_back(d);
	idevs.push_back(i);
	return d;
}

struct fib_route_request fib_world::route(const char *dst, int len, int oif, const char *gw, u32 nlflags, u8 type,
					  u8 scope)
{
	struct fib_route_request cfg = {};
	cfg.dst = ip(dst);
	cfg.dst_len = len;
	cfg.oif = oif;
	// A gateway of zero stands for a route without one.
	cfg.gateway = gw ? ip(gw) : 0;
	cfg.nlflags = nlflags;
	cfg.type = type;
	cfg.scope = scope;
	cfg.protocol = RTPROT_BOOT;
	cfg.table = RT_TABLE_MAIN;
	cfg.net = &net;
	return cfg;
}

int fib_world::lookup(u32 id, const char *dst, struct fib_lookup_result *res, int oif)
{
	// The table must exist already; the constructor makes the local and main ones, and table()
	// makes others.
	struct fib_route_table *tb = fib_route_table_find(&net, id);
	struct flow_key key = {};
	key.dst = ip(dst);
	key.oif = oif;
	*res = {};
	return tb->tb_lookup(tb, &key, res);
}

extern "C" {

volatile unsigned long jiffies = 1000;

struct netdevice *dev_get_by_index(struct net_namespace *net, int ifindex)
{
	for (auto *d : the_world->devs)
		if (d->ifindex == ifindex) {
			// The caller owns this reference and has to drop it, unlike with the lookup by name
			// below, which takes none.
			dev_hold(d);
			return d;
		}
	return nullptr;
}
struct netdevice *__dev_get_by_name(struct net_namespace *net, const char *name)
{
	for (auto *d : the_world->devs)
		if (!strcmp(d->name, name))
			return d;
	return nullptr;
}
struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex)
{
	for (auto *i : the_world->idevs)
		if (i->dev->ifindex == ifindex) {
			atomic_inc(&i->refcnt);
			return i;
		}
	return nullptr;
}
void in_dev_put(struct in_device *in_dev) { atomic_dec(&in_dev->refcnt); }
u32 inet_select_addr(const struct netdevice *dev, u32 dst, int scope) { return 0; }
// Settings are numbered from 1, so setting 1 is all_conf[0].
int ipv4_devconf_all(struct net_namespace *net, int n) { return the_world->all_conf[n - 1]; }
int inet_addr_type(struct net_namespace *net, u32 addr)
{
	return the_world->local_addrs.count(addr) ? RTN_LOCAL : RTN_UNICAST;
}
void rt_cache_purge(struct net_namespace *net, int delay) { the_world->purges++; }
void fib_notify_route(int event, u32 key, const struct fib_route_alias *fa, int dst_len, u32 tb_id,
		      const struct fib_route_request *cfg, u32 nlflags)
{
}
void fib_rule_notify(int event, struct fib_policy_rule *r, struct fib_rules_family *ops) {}
u8 fib_gateway_nud_state(u32 gw, struct netdevice *dev)
{
	auto it = the_world->gw_state.find(gw);
	return it == the_world->gw_state.end() ? 0x02 : it->second;
}
void rtnl_assert_held(const char *file, int line) {}
// There is no grace period: the callback runs before call_rcu returns, so the object may be gone
// by the caller's next line.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) { func(head); }
void synchronize_rcu(void) {}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	// Zeroed memory of 4096 bytes shifted by the order, so order 1 gives 8192.
	return (unsigned long)calloc(1, 4096ul << order);
}
void free_pages(unsigned long addr, unsigned int order) { free((void *)addr); }
}
