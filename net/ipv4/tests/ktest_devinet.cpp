// Interface addresses on a test device: primaries and secondaries, the
// routes they imply, promotion on deletion and the loopback address.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/etherdevice.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/string.h>

namespace {

u32 ip(u8 a, u8 b, u8 c, u8 d) { return ip_htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

int drop_xmit(struct skbuff *skb, struct netdevice *dev)
{
	dev_kfree_skb_any(skb);
	return 0;
}

void test_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = drop_xmit;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x42, 0x01};
	memcpy(dev->address, mac, 6);
}

struct netdevice *up_test_dev(struct ktest *t, const char *name)
{
	struct netdevice *dev = alloc_netdev(0, name, test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	KEXPECT(t, __in_dev_get(dev) != nullptr);
	return dev;
}

int add_addr(struct netdevice *dev, u32 local, int len, u8 scope = 0)
{
	struct inet_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOMEM;
	struct in_device *in_dev = in_dev_get(dev);
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = len;
	ifa->ifa_mask = inet_make_mask(len);
	ifa->ifa_broadcast = local | ~ifa->ifa_mask;
	ifa->ifa_scope = scope;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	rtnl_lock();
	int err = inet_addr_insert(ifa, nullptr, 0);
	rtnl_unlock();
	return err;
}

void del_addr(struct netdevice *dev, u32 local)
{
	struct in_device *in_dev = __in_dev_get(dev);
	rtnl_lock();
	for (struct inet_ifaddr **ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		if ((*ifap)->ifa_local == local) {
			inet_addr_delete(in_dev, ifap, 1, nullptr, 0);
			break;
		}
	}
	rtnl_unlock();
}

// The device's addresses in list order, with s for a secondary: "10.0.0.1 10.0.0.2s".
void addr_list(struct netdevice *dev, char *buf, size_t size)
{
	buf[0] = 0;
	size_t n = 0;
	for (struct inet_ifaddr *ifa = __in_dev_get(dev)->ifa_list; ifa; ifa = ifa->ifa_next) {
		u32 h = ip_ntohl(ifa->ifa_local);
		n += snprintf(buf + n, size - n, "%s%u.%u.%u.%u%s", n ? " " : "", h >> 24, (h >> 16) & 255,
			      (h >> 8) & 255, h & 255, ifa->ifa_flags & IFA_F_SECONDARY ? "s" : "");
	}
}

// The type of the main or local table's route for an address, or -1 without one.
int route_type(u32 table, u32 dst)
{
	struct fib_route_table *tb = fib_route_table_find(&init_net, table);
	struct flow_key key = {};
	key.dst = dst;
	struct fib_lookup_result res = {};
	if (!tb || tb->tb_lookup(tb, &key, &res))
		return -1;
	int type = res.type;
	fib_result_release(&res);
	return type;
}

void addresses_and_their_routes(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t, "ipt0");
	if (!dev)
		return;
	KEXPECT_EQ(t, add_addr(dev, ip(10, 7, 0, 1), 24), 0);
	const struct {
		u32 table, dst;
		int type;
	} routes[] = {
		{RT_TABLE_LOCAL, ip(10, 7, 0, 1), RTN_LOCAL},	   {RT_TABLE_LOCAL, ip(10, 7, 0, 255), RTN_BROADCAST},
		{RT_TABLE_LOCAL, ip(10, 7, 0, 0), RTN_BROADCAST},  {RT_TABLE_MAIN, ip(10, 7, 0, 9), RTN_UNICAST},
	};
	for (auto &r : routes)
		KEXPECT_EQ(t, route_type(r.table, r.dst), r.type);
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 7, 0, 1)), RTN_LOCAL);
	KEXPECT(t, inet_select_addr(dev, ip(10, 7, 0, 50), RT_SCOPE_UNIVERSE) == ip(10, 7, 0, 1));

	KEXPECT_EQ(t, add_addr(dev, ip(10, 7, 0, 1), 24), -EEXIST);
	KEXPECT_EQ(t, add_addr(dev, ip(10, 7, 0, 3), 24, RT_SCOPE_LINK), -EINVAL);
	KEXPECT_EQ(t, add_addr(dev, ip(10, 7, 0, 2), 24), 0);
	char buf[128];
	addr_list(dev, buf, sizeof(buf));
	KEXPECT_STR_CONTAINS(t, buf, "10.7.0.1 10.7.0.2s");

	// Without promotion the secondary goes with its primary, and so do the routes.
	del_addr(dev, ip(10, 7, 0, 1));
	addr_list(dev, buf, sizeof(buf));
	KEXPECT_EQ(t, strlen(buf), 0u);
	KEXPECT_EQ(t, route_type(RT_TABLE_MAIN, ip(10, 7, 0, 9)), -1);
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 7, 0, 2)), RTN_UNICAST);
	unregister_netdev(dev);
}

void promoted_secondary_stays_listed(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t, "ipt1");
	if (!dev)
		return;
	KEXPECT_EQ(t, devinet_conf_write(&init_net, dev, 0, IPV4_DEVCONF_PROMOTE_SECONDARIES, 1), 0);
	// A link-scope primary first, then a universe one, each with a secondary:
	// the promoted one must come back into the list, not after the deleted one.
	KEXPECT_EQ(t, add_addr(dev, ip(10, 8, 0, 1), 24, RT_SCOPE_LINK), 0);
	KEXPECT_EQ(t, add_addr(dev, ip(10, 9, 0, 1), 24), 0);
	KEXPECT_EQ(t, add_addr(dev, ip(10, 9, 0, 2), 24), 0);
	KEXPECT_EQ(t, add_addr(dev, ip(10, 8, 0, 2), 24, RT_SCOPE_LINK), 0);
	char buf[128];
	addr_list(dev, buf, sizeof(buf));
	KEXPECT_STR_CONTAINS(t, buf, "10.8.0.1 10.9.0.1 10.9.0.2s 10.8.0.2s");
	del_addr(dev, ip(10, 8, 0, 1));
	addr_list(dev, buf, sizeof(buf));
	KEXPECT_STR_CONTAINS(t, buf, "10.8.0.2 10.9.0.1 10.9.0.2s");
	KEXPECT_EQ(t, route_type(RT_TABLE_MAIN, ip(10, 8, 0, 9)), RTN_UNICAST);
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 8, 0, 2)), RTN_LOCAL);
	unregister_netdev(dev);
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 8, 0, 2)), RTN_UNICAST);
}

void loopback_has_its_address(struct ktest *t)
{
	struct netdevice *lo = init_net.loopback_dev;
	KEXPECT(t, lo != nullptr);
	if (!lo)
		return;
	// The address comes with the device's first start.
	rtnl_lock();
	unsigned int was = lo->flags;
	KEXPECT_EQ(t, dev_change_flags(lo, was | IFF_UP), 0);
	rtnl_unlock();
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(127, 0, 0, 1)), RTN_LOCAL);
	KEXPECT_EQ(t, inet_addr_type(&init_net, ip(127, 1, 2, 3)), RTN_LOCAL);
	struct netdevice *dev = ip_dev_find(&init_net, ip(127, 0, 0, 1));
	KEXPECT(t, dev == lo);
	if (dev)
		dev_put(dev);
	rtnl_lock();
	(void)dev_change_flags(lo, was);
	rtnl_unlock();
}

void forwarding_of_all_reaches_every_device(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t, "ipt2");
	if (!dev)
		return;
	struct in_device *in_dev = __in_dev_get(dev);
	rtnl_lock();
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 1, IPV4_DEVCONF_FORWARDING, 1), 0);
	rtnl_unlock();
	KEXPECT_EQ(t, ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING), 1);
	KEXPECT_EQ(t, ipv4_devconf_all(&init_net, IPV4_DEVCONF_ACCEPT_REDIRECTS), 0);
	KEXPECT_EQ(t, init_net.ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1], 1);
	// A "default" write reaches only devices that never set the value themselves.
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 2, IPV4_DEVCONF_RP_FILTER, 1), 0);
	KEXPECT_EQ(t, ipv4_devconf_get(in_dev, IPV4_DEVCONF_RP_FILTER), 1);
	KEXPECT_EQ(t, devinet_conf_write(&init_net, dev, 0, IPV4_DEVCONF_LOG_MARTIANS, 1), 0);
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 2, IPV4_DEVCONF_LOG_MARTIANS, 0), 0);
	KEXPECT_EQ(t, ipv4_devconf_get(in_dev, IPV4_DEVCONF_LOG_MARTIANS), 1);
	// Back as start-up left them.
	rtnl_lock();
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 1, IPV4_DEVCONF_FORWARDING, 0), 0);
	rtnl_unlock();
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 2, IPV4_DEVCONF_FORWARDING, 0), 0);
	KEXPECT_EQ(t, devinet_conf_write(&init_net, nullptr, 2, IPV4_DEVCONF_RP_FILTER, 0), 0);
	KEXPECT_EQ(t, ipv4_devconf_all(&init_net, IPV4_DEVCONF_ACCEPT_REDIRECTS), 1);
	unregister_netdev(dev);
}

void every_namespace_has_its_tables_and_rules(struct ktest *t)
{
	struct ctx {
		struct ktest *t;
		int count;
	} c = {t, 0};
	rtnl_lock();
	for_each_net_namespace(
		[](struct net_namespace *net, void *data) {
			auto *c = (struct ctx *)data;
			c->count++;
			KEXPECT(c->t, fib_route_table_find(net, RT_TABLE_LOCAL) != nullptr);
			KEXPECT(c->t, fib_route_table_find(net, RT_TABLE_MAIN) != nullptr);
			struct fib_rules_family *ops = fib_rules_ops_of(net, 2);
			KEXPECT(c->t, ops != nullptr);
			if (ops) {
				u32 prefs[3] = {}, n = 0;
				struct fib_policy_rule *r;
				list_for_each_entry(r, &ops->rules_list, list) if (n < 3) prefs[n++] = r->pref;
				KEXPECT_EQ(c->t, n, 3u);
				KEXPECT(c->t, prefs[0] == 0 && prefs[1] == 32766 && prefs[2] == 32767);
			}
			return 0;
		},
		&c);
	rtnl_unlock();
	KEXPECT(t, c.count >= 1);
}

// Start-up threads carry the kernel's address limit: the ioctls read these records in place.
int addr_ioctl(unsigned int cmd, const char *name, u32 addr, u32 *out = nullptr)
{
	struct inet_ifreq_record ifr = {};
	strlcpy(ifr.name, name, sizeof(ifr.name));
	ifr.addr.family = 2;
	ifr.addr.addr = addr;
	int err = inet_addr_ioctl(&init_net, cmd, &ifr);
	if (out)
		*out = ifr.addr.addr;
	return err;
}

void address_ioctls(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t, "ipt3");
	if (!dev)
		return;
	u32 v = 0;
	KEXPECT_EQ(t, addr_ioctl(0x8916, "ipt3", ip(224, 0, 0, 1)), -EINVAL);
	KEXPECT_EQ(t, addr_ioctl(0x8915, "ipt3", 0), -EADDRNOTAVAIL);
	KEXPECT_EQ(t, addr_ioctl(0x8916, "ipt3", ip(192, 168, 1, 5)), 0);
	const struct {
		unsigned int cmd;
		u32 want;
	} gets[] = {{0x8915, ip(192, 168, 1, 5)}, {0x891b, ip(255, 255, 255, 0)}, {0x8919, ip(192, 168, 1, 255)}};
	for (auto &g : gets) {
		KEXPECT_EQ(t, addr_ioctl(g.cmd, "ipt3", 0, &v), 0);
		KEXPECT(t, v == g.want);
	}
	KEXPECT_EQ(t, route_type(RT_TABLE_MAIN, ip(192, 168, 1, 77)), RTN_UNICAST);
	// A wider mask takes the broadcast along when it was the subnet's.
	KEXPECT_EQ(t, addr_ioctl(0x891c, "ipt3", ip(255, 255, 0, 0)), 0);
	KEXPECT_EQ(t, addr_ioctl(0x8919, "ipt3", 0, &v), 0);
	KEXPECT(t, v == ip(192, 168, 255, 255));
	KEXPECT_EQ(t, addr_ioctl(0x891c, "ipt3", ip(255, 0, 255, 0)), -EINVAL);
	KEXPECT_EQ(t, addr_ioctl(0x8930, "ipt3", 0), -EINVAL);
	KEXPECT_EQ(t, addr_ioctl(0x892a, "ipt3:x", 0), -EADDRNOTAVAIL);
	KEXPECT_EQ(t, addr_ioctl(0x8915, "nosuchdev", 0), -ENODEV);

	// The interface listing: one 40-byte record per address.
	KEXPECT_EQ(t, inet_addr_gifconf(dev, nullptr, 0), 40);
	struct inet_ifreq_record rec[2] = {};
	KEXPECT_EQ(t, inet_addr_gifconf(dev, (char *)rec, sizeof(rec)), 40);
	KEXPECT(t, rec[0].addr.family == 2 && rec[0].addr.addr == ip(192, 168, 1, 5));
	KEXPECT_EQ(t, inet_addr_gifconf(dev, (char *)rec, 39), 0);

	KEXPECT_EQ(t, addr_ioctl(0x892a, "ipt3", 0), 0);
	KEXPECT_EQ(t, addr_ioctl(0x8915, "ipt3", 0), -EADDRNOTAVAIL);
	KEXPECT_EQ(t, route_type(RT_TABLE_MAIN, ip(192, 168, 1, 77)), -1);
	unregister_netdev(dev);
}

int route_ioctl(unsigned int cmd, u32 dst, u32 mask, u32 gw, u16 flags, const char *dev = nullptr)
{
	struct rtentry_record rt = {};
	rt.rt_dst.family = 2;
	rt.rt_dst.addr = dst;
	rt.rt_genmask.family = 2;
	rt.rt_genmask.addr = mask;
	rt.rt_gateway.family = 2;
	rt.rt_gateway.addr = gw;
	rt.rt_flags = flags;
	rt.rt_dev = (u64)(unsigned long)dev;
	return ip_route_ioctl(&init_net, cmd, &rt);
}

void route_ioctls(struct ktest *t)
{
	struct netdevice *dev = up_test_dev(t, "ipt4");
	if (!dev)
		return;
	KEXPECT_EQ(t, addr_ioctl(0x8916, "ipt4", ip(10, 6, 0, 1)), 0);
	const u32 net16 = ip(10, 5, 0, 0), mask16 = ip(255, 255, 0, 0), gw = ip(10, 6, 0, 254);
	const struct {
		const char *name;
		unsigned int cmd;
		u32 dst, mask, gw;
		u16 flags;
		const char *dev;
		int result;
	} cases[] = {
		{"another command", 0x890d, net16, mask16, gw, RTF_UP | RTF_GATEWAY, nullptr, -EINVAL},
		{"host bits", 0x890b, ip(10, 5, 0, 1), mask16, gw, RTF_UP | RTF_GATEWAY, nullptr, -EINVAL},
		{"mask with holes", 0x890b, net16, ip(255, 0, 255, 0), gw, RTF_UP | RTF_GATEWAY, nullptr, -EINVAL},
		{"alias without that label", 0x890b, net16, mask16, gw, RTF_UP | RTF_GATEWAY, "ipt4:x", -ENODEV},
		{"gateway flag without a gateway", 0x890b, net16, mask16, 0, RTF_UP | RTF_GATEWAY, nullptr, -EINVAL},
		{"delete before add", 0x890c, net16, mask16, gw, RTF_UP | RTF_GATEWAY, nullptr, -ESRCH},
		{"add", 0x890b, net16, mask16, gw, RTF_UP | RTF_GATEWAY, nullptr, 0},
		{"add again", 0x890b, net16, mask16, gw, RTF_UP | RTF_GATEWAY, nullptr, -EEXIST},
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, route_ioctl(c.cmd, c.dst, c.mask, c.gw, c.flags, c.dev), c.result);
	struct fib_route_table *tb = fib_route_table_find(&init_net, RT_TABLE_MAIN);
	struct flow_key key = {};
	key.dst = ip(10, 5, 3, 3);
	struct fib_lookup_result res = {};
	KEXPECT_EQ(t, tb->tb_lookup(tb, &key, &res), 0);
	if (res.fi) {
		KEXPECT(t, fib_res_nh(&res)->gw == gw && fib_res_nh(&res)->dev == dev);
		KEXPECT_EQ(t, res.fi->protocol, RTPROT_BOOT);
		fib_result_release(&res);
	}
	KEXPECT_EQ(t, route_ioctl(0x890c, net16, mask16, gw, RTF_UP | RTF_GATEWAY), 0);
	// What is left is the classful /8 of the device's address.
	KEXPECT_EQ(t, tb->tb_lookup(tb, &key, &res), 0);
	if (res.fi) {
		KEXPECT_EQ(t, res.prefixlen, 8);
		fib_result_release(&res);
	}
	unregister_netdev(dev);
}

int add_labelled(struct netdevice *dev, u32 local, const char *label)
{
	struct inet_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_dev = in_dev_get(dev);
	ifa->ifa_local = ifa->ifa_address = local;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	strlcpy(ifa->ifa_label, label, IFNAMSIZ);
	rtnl_lock();
	int err = inet_addr_insert(ifa, nullptr, 0);
	rtnl_unlock();
	return err;
}

void rename_relabels_addresses(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(0, "ipt5", test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	KEXPECT_EQ(t, add_labelled(dev, ip(10, 1, 1, 1), "ipt5"), 0);
	KEXPECT_EQ(t, add_labelled(dev, ip(10, 1, 2, 1), "ipt5:web"), 0);
	KEXPECT_EQ(t, add_labelled(dev, ip(10, 1, 3, 1), "ipt5"), 0);
	char name[IFNAMSIZ] = "iprenamed1234";
	rtnl_lock();
	KEXPECT_EQ(t, netdev_rename(dev, name), 0);
	rtnl_unlock();
	// An alias keeps its suffix, cut so that the label fits; one without gets its position.
	const char *want[] = {"iprenamed1234", "iprenamed1234:web", "iprenamed1234:3"};
	int i = 0;
	for (struct inet_ifaddr *ifa = __in_dev_get(dev)->ifa_list; ifa && i < 3; ifa = ifa->ifa_next, i++) {
		char w[IFNAMSIZ];
		strlcpy(w, want[i], sizeof(w));
		size_t wl = strlen(want[i]);
		if (wl > IFNAMSIZ - 1) {
			const char *colon = strchr(want[i], ':');
			size_t sl = strlen(colon);
			memcpy(w, want[i], IFNAMSIZ - 1 - sl);
			memcpy(w + IFNAMSIZ - 1 - sl, colon, sl + 1);
		}
		KEXPECT_STR_CONTAINS(t, ifa->ifa_label, w);
		KEXPECT_EQ(t, strlen(ifa->ifa_label), strlen(w));
	}
	KEXPECT_EQ(t, i, 3);
	unregister_netdev(dev);
}

} // namespace

KTEST_SUITE(devinet, "devinet", KTEST_LATE, {"addresses and their routes", addresses_and_their_routes},
	    {"promoted secondary stays listed", promoted_secondary_stays_listed},
	    {"loopback has its address", loopback_has_its_address},
	    {"forwarding of all reaches every device", forwarding_of_all_reaches_every_device},
	    {"every namespace has its tables and rules", every_namespace_has_its_tables_and_rules},
	    {"address ioctls", address_ioctls}, {"route ioctls", route_ioctls},
	    {"rename relabels addresses", rename_relabels_addresses});
