// The forwarding table's front end: routes that follow from addresses, the
// reaction to device and address events, the route ioctls, address-type
// queries and /proc/net/route.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "fib_lookup.h"
#include "ipv4_internal.h"

// Turns address changes, device events and route ioctls into fib_route_request records and passes
// them to a table's tb_insert or tb_delete, while address-type queries go through tb_lookup on the
// local table. Removal has two paths: single routes are deleted by description, whereas a lost
// device or source address first marks nexthops dead and then has fib_flush_dead_routes sweep the
// tables. Changes that cached routes could outlive are followed by rt_cache_purge. The /proc
// reader walks the main table's zones under fib_hash_lock and trusts its saved position only while
// fib_hash_genid is unchanged. Boot code sets up caches and message handlers, then the namespaces,
// and hooks up the notifiers last.
static int __inet_dev_addr_type(struct net_namespace *net, const struct netdevice *dev, u32 addr)
{
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	struct fib_route_table *local = fib_route_table_find(net, RT_TABLE_LOCAL);
	if (!local)
		return RTN_BROADCAST;
	int ret = RTN_UNICAST;
	struct flow_key key = {};
	key.dst = addr;
	struct fib_lookup_result res = {};
	// tb_lookup returns 0 on a match, and from then on res must be released once; the type and
	// device are read before that.
	if (!local->tb_lookup(local, &key, &res)) {
		if (!dev || dev == fib_res_nh(&res)->dev)
			ret = res.type;
		fib_result_release(&res);
	}
	return ret;
}

int inet_addr_type(struct net_namespace *net, u32 addr) { return __inet_dev_addr_type(net, nullptr, addr); }
EXPORT_SYMBOL(inet_addr_type);

int inet_dev_addr_type(struct net_namespace *net, const struct netdevice *dev, u32 addr)
{
	return __inet_dev_addr_type(net, dev, addr);
}
EXPORT_SYMBOL(inet_dev_addr_type);

// Returns the device that owns a local address with a reference held, which the caller must drop.
// Unknown addresses and matches of another type, such as broadcast, give null.
struct netdevice *ip_dev_find(struct net_namespace *net, u32 addr)
{
	struct fib_route_table *local = fib_route_table_find(net, RT_TABLE_LOCAL);
	if (!local)
		return nullptr;
	struct flow_key key = {};
	key.dst = addr;
	struct fib_lookup_result res = {};
	if (local->tb_lookup(local, &key, &res))
		return nullptr;
	struct netdevice *dev = nullptr;
	if (res.type == RTN_LOCAL) {
		dev = fib_res_nh(&res)->dev;
		// The hold is taken while res still pins the route that names the device; releasing first
		// could let the device go in between.
		if (dev)
			dev_hold(dev);
	}
	fib_result_release(&res);
	return dev;
}
EXPORT_SYMBOL(ip_dev_find);

// Has each table unlink aliases whose nexthops were marked dead beforehand, so it belongs after
// fib_nexthops_down or fib_prefsrc_down. The cache is purged once at the end, and not at all if
// nothing was removed.
void fib_flush_dead_routes(struct net_namespace *net)
{
	int flushed = 0;
	if (!net->ipv4.fib_table_hash)
		return;
	for (int h = 0; h < FIB_TABLE_HASHSZ; h++) {
		struct fib_route_table *tb;
		struct hlist_node *pos;
		hlist_for_each_entry(tb, pos, &net->ipv4.fib_table_hash[h], tb_hlist)
			flushed += tb->tb_flush(tb);
	}
	if (flushed)
		rt_cache_purge(net, -1);
}

// Adds (cmd 24) or deletes (25) a route that an address implies.
static void fib_address_route(int cmd, int type, u32 dst, int dst_len, struct inet_ifaddr *ifa)
{
	struct netdevice *dev = ifa->ifa_dev->dev;
	struct net_namespace *net = dev->net;
	struct fib_route_table *tb;
	struct fib_route_request cfg = {};
	cfg.protocol = RTPROT_KERNEL;
	cfg.type = type;
	cfg.dst = dst;
	cfg.dst_len = dst_len;
	// The preferred source comes from the address passed in. For a secondary address the callers
	// pass its primary, so adding and deleting describe the same route.
	cfg.prefsrc = ifa->ifa_local;
	cfg.oif = dev->ifindex;
	cfg.nlflags = NLM_F_CREATE | NLM_F_APPEND;
	cfg.net = net;
	// Unicast subnet routes go to the main table with link scope, local ones to the local table
	// with host scope, and broadcasts to the local table with link scope.
	cfg.table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	cfg.scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	// Adding may create the table, but deleting only looks it up, since a missing table has
	// nothing to remove.
	if (cmd == 24)
		tb = fib_route_table_obtain(net, cfg.table);
	else
		tb = fib_route_table_find(net, cfg.table);
	if (!tb)
		return;
	// Results are dropped on purpose: NETDEV_UP adds the routes of addresses again, and tb_insert
	// answers an identical route with -EEXIST and leaves the table as it was.
	if (cmd == 24)
		(void)tb->tb_insert(tb, &cfg);
	else
		(void)tb->tb_delete(tb, &cfg);
}

void fib_add_ifaddr(struct inet_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct netdevice *dev = in_dev->dev;
	struct inet_ifaddr *prim = ifa;
	u32 mask = ifa->ifa_mask;
	u32 addr = ifa->ifa_local;
	u32 prefix = ifa->ifa_address & mask;
	// A secondary address shares the subnet route of its primary, so it needs that primary to
	// exist; without one no route is added.
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = inet_addr_by_prefix(in_dev, prefix, mask);
		if (!prim) {
			printk(KERN_WARNING "fib_add_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	fib_address_route(24, RTN_LOCAL, addr, 32, prim);
	// While the device is down just the local route is set; the NETDEV_UP handler calls this again
	// for the rest.
	if (!(dev->flags & IFF_UP))
		return;
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != 0xffffffffu)
		fib_address_route(24, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	// The prefix test skips a plain /32, where the subnet route would equal the local one. A /32
	// whose ifa_address is a different peer still gets a route to that peer.
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		fib_address_route(24, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
				  prim);
		// Prefixes of 31 and 32 bits have no spare addresses for broadcast: in a /31 both
		// addresses are hosts.
		if (ifa->ifa_prefixlen < 31) {
			fib_address_route(24, RTN_BROADCAST, prefix, 32, prim);
			fib_address_route(24, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

// Undoes fib_add_ifaddr. The address must already be off in_dev->ifa_list, because the loop below
// would otherwise match it against itself and keep its routes.
void fib_del_ifaddr(struct inet_ifaddr *ifa)
{
	struct in_device *in_dev = ifa->ifa_dev;
	struct netdevice *dev = in_dev->dev;
	struct inet_ifaddr *prim = ifa;
	u32 brd = ifa->ifa_address | ~ifa->ifa_mask;
	u32 any = ifa->ifa_address & ifa->ifa_mask;
	enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
	unsigned ok = 0;

	// The subnet route goes with the primary address. Removing a secondary leaves it in place and
	// looks up the primary only to rebuild the requests with the same preferred source.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		fib_address_route(25, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
				  prim);
	} else {
		prim = inet_addr_by_prefix(in_dev, any, ifa->ifa_mask);
		if (!prim) {
			printk(KERN_WARNING "fib_del_ifaddr: bug: prim == NULL\n");
			return;
		}
	}

	// Keep what the device's other addresses still use.
	for (struct inet_ifaddr *ifa1 = in_dev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
	}
	if (!(ok & BRD_OK))
		fib_address_route(25, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!(ok & BRD1_OK))
		fib_address_route(25, RTN_BROADCAST, brd, 32, prim);
	if (!(ok & BRD0_OK))
		fib_address_route(25, RTN_BROADCAST, any, 32, prim);
	if (!(ok & LOCAL_OK)) {
		fib_address_route(25, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// The address may still be local through another device.
		if (inet_addr_type(dev->net, ifa->ifa_local) != RTN_LOCAL) {
			// Once the address is local nowhere in the namespace, routes that name it as preferred
			// source are taken down too, and a nonzero result means there are dead ones to sweep.
			if (fib_prefsrc_down(dev->net, ifa->ifa_local))
				fib_flush_dead_routes(dev->net);
		}
	}
}

// Marks the nexthops through dev dead, sweeps them, then drops cached routes and ARP state. The
// callers pass force 0 for a device going down, 1 when its last address is gone and 2 when it is
// unregistered.
static void fib_device_shutdown(struct netdevice *dev, int force)
{
	if (fib_nexthops_down(dev, force))
		fib_flush_dead_routes(dev->net);
	rt_cache_purge(dev->net, 0);
	arp_device_down(dev);
}

static int fib_address_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct inet_ifaddr *ifa = (struct inet_ifaddr *)ptr;
	struct netdevice *dev = ifa->ifa_dev->dev;
	switch (event) {
	case NETDEV_ADDR_UP:
		fib_add_ifaddr(ifa);
		fib_nexthops_up(dev);
		// Purging comes after the tables have changed, so entries cached from the old routes are
		// dropped.
		rt_cache_purge(dev->net, -1);
		break;
	case NETDEV_ADDR_DOWN:
		fib_del_ifaddr(ifa);
		// An empty list means this was the last address, so the device stops taking part in IPv4
		// routing and is shut down even if it is still up.
		if (!ifa->ifa_dev->ifa_list)
			fib_device_shutdown(dev, 1);
		else
			rt_cache_purge(dev->net, -1);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_device_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct netdevice *dev = (struct netdevice *)ptr;
	struct in_device *in_dev = __in_dev_get(dev);
	// Handled before the in_dev test, since a device being unregistered may have no IPv4 state
	// left while routes still point at it.
	if (event == NETDEV_UNREGISTER) {
		fib_device_shutdown(dev, 2);
		return NOTIFY_DONE;
	}
	if (!in_dev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
		// Going down flushed the routes through this device, so they are rebuilt here from the
		// addresses it kept.
		for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			fib_add_ifaddr(ifa);
		fib_nexthops_up(dev);
		rt_cache_purge(dev->net, -1);
		break;
	case NETDEV_DOWN:
		fib_device_shutdown(dev, 0);
		break;
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		rt_cache_purge(dev->net, 0);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_rules_device_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct netdevice *dev = (struct netdevice *)ptr;
	// The last argument tells the rules code whether the device appears (true) or goes away
	// (false).
	if (event == NETDEV_REGISTER || event == NETDEV_UNREGISTER)
		fib_rules_device_change(dev->net, dev, event == NETDEV_REGISTER);
	return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_address_event};
static struct notifier_block fib_netdev_notifier = {.notifier_call = fib_device_event};
static struct notifier_block fib_rules_notifier = {.notifier_call = fib_rules_device_event};

// A metrics block of three attributes: advertised MSS, window, RTT.
struct rt_metrics_block {
	// Two 16-bit fields and a 32-bit value make 8 bytes without padding, which is the length put()
	// stores and the step the block is parsed by.
	struct {
		u16 len, type;
		u32 value;
	} a[3];
};

// Converts the ioctl record into the request form that tb_insert and tb_delete take. It looks up
// devices and addresses, so the caller holds the RTNL lock. On success cfg may point into mx, so
// mx must live as long as cfg is used.
static int rtentry_to_config(struct net_namespace *net, unsigned int cmd, struct rtentry_record *rt,
			     struct fib_route_request *cfg, struct rt_metrics_block *mx)
{
	// Zero has a meaning later: tb_delete takes a zero protocol as matching any.
	memset(cfg, 0, sizeof(*cfg));
	cfg->net = net;
	if (rt->rt_dst.family != AF_INET)
		return -EAFNOSUPPORT;
	u32 addr = rt->rt_dst.addr;
	int plen = 32;
	if (!(rt->rt_flags & RTF_HOST)) {
		u32 mask = rt->rt_genmask.addr;
		// An unset family is accepted with a zero mask, so a caller can leave the mask blank for a
		// default route, which gives length 0.
		if (rt->rt_genmask.family != AF_INET) {
			if (mask || rt->rt_genmask.family)
				return -EAFNOSUPPORT;
		}
		plen = inet_mask_len(mask);
		if (plen < 0 || (addr & ~mask))
			return -EINVAL;
	}
	cfg->dst_len = plen;
	cfg->dst = addr;
	if (cmd == 0x890b) {
		cfg->nlflags = NLM_F_CREATE;
		cfg->protocol = RTPROT_BOOT;
	}
	// The ioctl metric is one higher than the priority, so that 0 can mean unset: 101 becomes
	// priority 100, and both 0 and 1 end as priority 0.
	if (rt->rt_metric)
		cfg->priority = rt->rt_metric - 1;
	// A reject route needs no device or gateway, so those fields are not looked at.
	if (rt->rt_flags & RTF_REJECT) {
		cfg->scope = RT_SCOPE_HOST;
		cfg->type = RTN_UNREACHABLE;
		return 0;
	}
	// Stands for a scope not yet chosen. An add replaces it below, while a delete may keep it, and
	// fn_hash_delete then accepts any scope.
	cfg->scope = RT_SCOPE_NOWHERE;
	cfg->type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ] = {};
		if (copy_from_user(devname, (const void *)rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		// A name such as eth0:1 is an address label. It is cut to eth0 to find the device, then
		// the colon is put back to compare labels, and the address found becomes the preferred
		// source.
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		struct netdevice *dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->oif = dev->ifindex;
		if (colon) {
			*colon = ':';
			struct in_device *in_dev = __in_dev_get(dev);
			if (!in_dev)
				return -ENODEV;
			struct inet_ifaddr *ifa;
			for (ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
				if (!strcmp(ifa->ifa_label, devname))
					break;
			if (!ifa)
				return -ENODEV;
			cfg->prefsrc = ifa->ifa_local;
		}
	}
	addr = rt->rt_gateway.addr;
	if (rt->rt_gateway.family == AF_INET && addr) {
		cfg->gateway = addr;
		// Universe scope needs a gateway that is neither local nor broadcast nor multicast here;
		// otherwise the scope stays undecided.
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
			cfg->scope = RT_SCOPE_UNIVERSE;
	}
	// A delete stops here, before the scope is fixed and the metrics are built, so it can match
	// routes with fewer details given.
	if (cmd == 0x890c)
		return 0;
	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->gateway)
		return -EINVAL;
	if (cfg->scope == RT_SCOPE_NOWHERE)
		cfg->scope = RT_SCOPE_LINK;
	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		int n = 0;
		auto put = [&](u16 type, u32 v) {
			mx->a[n].len = 8;
			mx->a[n].type = type;
			mx->a[n].value = v;
			n++;
		};
		// The MTU is stored as an advertised MSS by taking off 40 bytes for IP and TCP headers:
		// 1500 becomes 1460. fib_route_seq_show adds the 40 back.
		if (rt->rt_flags & RTF_MTU)
			put(RTAX_ADVMSS, (u32)rt->rt_mtu - 40);
		if (rt->rt_flags & RTF_WINDOW)
			put(RTAX_WINDOW, (u32)rt->rt_window);
		// The RTT is kept in eighths, so 100 is stored as 800 and shifted back for display.
		if (rt->rt_flags & RTF_IRTT)
			put(RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->metrics = mx;
		cfg->metrics_len = n * 8;
	}
	return 0;
}

int ip_route_ioctl(struct net_namespace *net, unsigned int cmd, void *arg)
{
	if (cmd != 0x890b && cmd != 0x890c)
		return -EINVAL;
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	struct rtentry_record rt;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;
	// Held from the conversion to the table change, so the device and address found cannot be
	// removed before the route uses them.
	rtnl_lock();
	struct fib_route_request cfg;
	struct rt_metrics_block mx;
	int err = rtentry_to_config(net, cmd, &rt, &cfg, &mx);
	if (err == 0) {
		// Deleting from a table that does not exist is -ESRCH, while an add creates the table and
		// reports -ENOBUFS if that fails.
		if (cmd == 0x890c) {
			struct fib_route_table *tb = fib_route_table_find(net, cfg.table);
			err = tb ? tb->tb_delete(tb, &cfg) : -ESRCH;
		} else {
			struct fib_route_table *tb = fib_route_table_obtain(net, cfg.table);
			err = tb ? tb->tb_insert(tb, &cfg) : -ENOBUFS;
		}
	}
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(ip_route_ioctl);

// /proc/net/route: the main table's aliases, longest prefixes first. The
// iterator keeps where its alias is, so that a read going on at the next
// position resumes there; any change of the tables (the generation moves)
// sends it back to the first zone.
struct fib_route_iter {
	// Must stay the first member, because seq_open_net treats the start of the private area as a
	// seq_net_private.
	struct seq_net_private p;
	struct fib_zone *fz;
	int bucket;
	struct fib_prefix_node *f;
	struct fib_route_alias *fa;
	s64 pos; // of fa, from 0
	int genid;
};

// The first alias of fz's buckets from bucket on, or of a later zone.
static bool fib_route_from(struct fib_route_iter *it, struct fib_zone *fz, int bucket)
{
	// The starting bucket applies to the first zone only; later zones begin at 0. A bucket at or
	// past the divisor falls through to the next zone.
	for (; fz; fz = fz->fz_next, bucket = 0) {
		for (int h = bucket; h < fz->fz_divisor; h++) {
			struct fib_prefix_node *f;
			struct hlist_node *p;
			hlist_for_each_entry(f, p, &fz->fz_hash[h], fn_hash)
			{
				if (list_empty(&f->fn_alias))
					continue;
				it->fz = fz;
				it->bucket = h;
				it->f = f;
				it->fa = list_first_entry(&f->fn_alias, struct fib_route_alias, fa_list);
				return true;
			}
		}
	}
	// A null fa marks the position as lost, and fib_route_nth then starts over.
	it->fa = nullptr;
	return false;
}

// The alias after it->fa: in its node, then the nodes after it in the
// bucket, then the buckets and zones after.
static bool fib_route_advance(struct fib_route_iter *it)
{
	struct fib_prefix_node *f = it->f;
	// The alias list is circular, so a next pointer equal to the node's own head means this was
	// the node's last alias.
	if (it->fa->fa_list.next != &f->fn_alias) {
		it->fa = list_entry(it->fa->fa_list.next, struct fib_route_alias, fa_list);
		return true;
	}
	for (struct hlist_node *n = f->fn_hash.next; n; n = n->next) {
		f = hlist_entry(n, struct fib_prefix_node, fn_hash);
		if (list_empty(&f->fn_alias))
			continue;
		it->f = f;
		it->fa = list_first_entry(&f->fn_alias, struct fib_route_alias, fa_list);
		return true;
	}
	return fib_route_from(it, it->fz, it->bucket + 1);
}

// The alias at position pos (from 0) of the main table, or none.
static bool fib_route_nth(struct fib_route_iter *it, s64 pos)
{
	struct fib_route_table *tb = fib_route_table_find(it->p.net, RT_TABLE_MAIN);
	if (!tb)
		return false;
	// After a table change the saved pointers may refer to freed memory, so the generation is
	// compared before they are followed; fib_hash_lock must be held. The walk only goes forward,
	// so a smaller pos also restarts. Reading on from position 7 to 8 costs one step.
	if (!it->fa || it->genid != fib_hash_genid || pos < it->pos) {
		it->genid = fib_hash_genid;
		it->pos = 0;
		if (!fib_route_from(it, fib_table_zones(tb)->fn_zone_list, 0))
			return false;
	}
	for (; it->pos < pos; it->pos++)
		if (!fib_route_advance(it))
			return false;
	return true;
}

#define ROUTE_HEADER_TOKEN ((void *)1)

static void *fib_route_seq_start(struct seq_file *m, s64 *pos)
{
	// Taken even when the result is null, because seq_file calls stop after every start and stop
	// unlocks without a test.
	read_lock(&fib_hash_lock);
	// Position 0 is the header, so file position n stands for alias n - 1.
	if (*pos == 0)
		return ROUTE_HEADER_TOKEN;
	struct fib_route_iter *it = (struct fib_route_iter *)m->priv;
	return fib_route_nth(it, *pos - 1) ? it : nullptr;
}

static void *fib_route_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	++*pos;
	struct fib_route_iter *it = (struct fib_route_iter *)m->priv;
	return fib_route_nth(it, *pos - 1) ? it : nullptr;
}

static void fib_route_seq_stop(struct seq_file *m, void *v) { read_unlock(&fib_hash_lock); }

static unsigned fib_route_flags(int type, const struct fib_info *fi, u32 mask)
{
	unsigned flags = 0x0001;
	if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
		flags |= RTF_REJECT;
	// Only the first nexthop is considered, so a multipath route shows one gateway and one device.
	if (fi && fi->nh[0].gw)
		flags |= RTF_GATEWAY;
	if (mask == 0xffffffffu)
		flags |= RTF_HOST;
	return flags;
}

static int fib_route_seq_show(struct seq_file *m, void *v)
{
	char line[128];
	int len;
	if (v == ROUTE_HEADER_TOKEN) {
		// Each line is padded to 127 characters plus the newline, so records are 128 bytes long.
		seq_printf(m, "%-127s\n",
			   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
		return 0;
	}
	struct fib_route_iter *it = (struct fib_route_iter *)v;
	struct fib_route_alias *fa = it->fa;
	struct fib_info *fi = fa->fa_info;
	u32 prefix = it->f->fn_key, mask = it->fz->fz_mask;
	unsigned flags = fib_route_flags(fa->fa_type, fi, mask);
	if (fi)
		len = snprintf(line, sizeof(line), "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
			       fi->nh[0].dev ? fi->nh[0].dev->name : "*", prefix, fi->nh[0].gw, flags, 0, 0,
			       fi->priority, mask,
			       fi->metrics[RTAX_ADVMSS - 1] ? (int)fi->metrics[RTAX_ADVMSS - 1] + 40 : 0,
			       fi->metrics[RTAX_WINDOW - 1], fi->metrics[RTAX_RTT - 1] >> 3);
	else
		len = snprintf(line, sizeof(line), "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0,
			       flags, 0, 0, 0, mask, 0, 0, 0);
	// snprintf returns the length it wanted, which can exceed the buffer. Without the clamp, 127 -
	// len would turn negative and be taken as a left-justified width.
	if (len > 127)
		len = 127;
	seq_printf(m, "%s%*s\n", line, 127 - len, "");
	return 0;
}

static const struct seq_operations fib_route_seq_ops = {
	.start = fib_route_seq_start,
	.stop = fib_route_seq_stop,
	.next = fib_route_seq_next,
	.show = fib_route_seq_show,
};

static int fib_route_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &fib_route_seq_ops, sizeof(struct fib_route_iter));
}

static const struct file_operations fib_route_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = fib_route_seq_open,
	.release = seq_release_net,
};

// Both tables are created up front, and the proc entry comes last so that readers find them in
// place. Each failure undoes the earlier steps in reverse order.
int fib_ns_setup(struct net_namespace *net)
{
	int err = fib_tables_ns_setup(net);
	if (err)
		return err;
	if (!fib_route_table_obtain(net, RT_TABLE_LOCAL) || !fib_route_table_obtain(net, RT_TABLE_MAIN)) {
		fib_tables_ns_teardown(net);
		return -ENOMEM;
	}
	if ((err = fib_lookup_sock_setup(net))) {
		fib_tables_ns_teardown(net);
		return err;
	}
	if (!proc_net_fops_create(net, "route", 0444, &fib_route_fops)) {
		fib_lookup_sock_teardown(net);
		fib_tables_ns_teardown(net);
		return -ENOMEM;
	}
	return 0;
}

void fib_ns_teardown(struct net_namespace *net)
{
	// The proc entry goes first, so no new reader can reach tables about to be freed.
	proc_net_remove(net, "route");
	fib_lookup_sock_teardown(net);
	fib_tables_ns_teardown(net);
}

static struct pernet_ops fib_net_ops = {
	.init = fib_ns_setup,
	.exit = fib_ns_teardown,
};

void ip_fib_boot_init(void)
{
	// The slab caches must exist before any route is inserted, which can happen as soon as a
	// namespace is set up and the message handlers run.
	fib_hash_init();
	fib_msg_register();
	fib_rules_msg_register();
	if (register_pernet_subsys(&fib_net_ops))
		panic("IP: failed to set up the forwarding table\n");
	(void)register_netdevice_notifier(&fib_netdev_notifier);
	(void)register_netdevice_notifier(&fib_rules_notifier);
	(void)register_inetaddr_notifier(&fib_inetaddr_notifier);
}
