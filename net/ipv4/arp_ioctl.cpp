// The ARP ioctls: set, get and delete entries and proxies from the 68-byte
// request record; and ARP's start-up.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "arp_rules.h"
#include "ipv4_internal.h"

namespace {

constexpr u32 all_ones = 0xffffffffu;
// The request's hardware address field holds this many bytes.
constexpr unsigned req_hw_bytes = sizeof(((struct arpreq_record *)nullptr)->arp_ha.data);

// Turns proxy_arp on or off for dev, or in "all" without one.
int set_proxy_arp(struct net_namespace *net, struct netdevice *dev, int on)
{
	if (!dev) {
		devinet_conf_write(net, nullptr, 1, IPV4_DEVCONF_PROXY_ARP, on);
		return 0;
	}
	struct in_device *in_dev = __in_dev_get(dev);
	if (!in_dev)
		return -ENXIO;
	ipv4_devconf_set(in_dev, IPV4_DEVCONF_PROXY_ARP, on);
	return 0;
}

// The device of an entry given without one: the one the route leaves by.
int route_device(struct net_namespace *net, u32 ip, struct netdevice **devp)
{
	struct flow_key fl = {};
	fl.dst = ip;
	fl.tos = RTO_ONLINK;
	struct rt_cache_entry *rt;
	if (int err = ip_route_output_key(net, &rt, &fl))
		return err;
	*devp = rt->dst.dev;
	ip_rt_put(rt);
	return *devp ? 0 : -EINVAL;
}

int req_set(struct net_namespace *net, struct arpreq_record *r, struct netdevice *dev)
{
	u32 ip = r->arp_pa.addr;
	if (r->arp_flags & ATF_PUBL) {
		u32 mask = r->arp_netmask.addr;
		if (mask && mask != all_ones)
			return -EINVAL;
		if (!dev && (r->arp_flags & ATF_COM)) {
			dev = dev_getbyhwaddr(net, r->arp_ha.family, (const u8 *)r->arp_ha.data);
			if (!dev)
				return -ENODEV;
		}
		if (mask)
			return pneigh_lookup(&arp_tbl, net, &ip, dev, 1) ? 0 : -ENOBUFS;
		return set_proxy_arp(net, dev, 1);
	}
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev)
		if (int err = route_device(net, ip, &dev))
			return err;
	if (r->arp_ha.family != dev->type)
		return -EINVAL;
	struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		n = neigh_create(&arp_tbl, &ip, dev);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	// Longer link addresses than the record holds are padded with zeros.
	u8 hw[MAX_ADDR_LEN] = {};
	memcpy(hw, r->arp_ha.data, dev->addr_len < req_hw_bytes ? dev->addr_len : req_hw_bytes);
	u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
	int err = neigh_update(n, (r->arp_flags & ATF_COM) ? hw : nullptr, state,
			       NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

int req_delete(struct net_namespace *net, struct arpreq_record *r, struct netdevice *dev)
{
	u32 ip = r->arp_pa.addr;
	if (r->arp_flags & ATF_PUBL) {
		u32 mask = r->arp_netmask.addr;
		if (mask == all_ones)
			return pneigh_remove(&arp_tbl, net, &ip, dev);
		if (mask)
			return -EINVAL;
		return set_proxy_arp(net, dev, 0);
	}
	if (!dev)
		if (int err = route_device(net, ip, &dev))
			return err;
	int err = -ENXIO;
	if (struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev)) {
		if (n->state & ~NUD_NOARP)
			err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
		neigh_release(n);
	}
	return err;
}

int req_get(struct arpreq_record *r, struct netdevice *dev)
{
	u32 ip = r->arp_pa.addr;
	struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
	if (!n)
		return -ENXIO;
	{
		read_lock_guard<irq_mode::save> g(n->lock);
		memset(r->arp_ha.data, 0, req_hw_bytes);
		memcpy(r->arp_ha.data, n->hw_addr, dev->addr_len < req_hw_bytes ? dev->addr_len : req_hw_bytes);
		r->arp_flags = arp_state_to_flags(n->state);
	}
	neigh_release(n);
	r->arp_ha.family = dev->type;
	strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	return 0;
}

} // namespace

EXTERN_C_BEGIN

int arp_table_ioctl(struct net_namespace *net, unsigned int cmd, void *arg)
{
	struct arpreq_record r;
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		[[fallthrough]];
	case SIOCGARP:
		if (copy_from_user(&r, arg, sizeof(r)))
			return -EFAULT;
		break;
	default:
		return -EINVAL;
	}
	if (r.arp_pa.family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		r.arp_netmask.addr = all_ones;

	int err;
	rtnl_lock();
	struct netdevice *dev = nullptr;
	if (r.arp_dev[0]) {
		r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
		dev = __dev_get_by_name(net, r.arp_dev);
		err = -ENODEV;
		if (!dev)
			goto out;
		if (!r.arp_ha.family)
			r.arp_ha.family = dev->type;
		err = -EINVAL;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.family != dev->type)
			goto out;
	} else if (cmd == SIOCGARP) {
		err = -ENODEV;
		goto out;
	}
	switch (cmd) {
	case SIOCDARP:
		err = req_delete(net, &r, dev);
		break;
	case SIOCSARP:
		err = req_set(net, &r, dev);
		break;
	default:
		err = req_get(&r, dev);
		break;
	}
out:
	rtnl_unlock();
	if (cmd == SIOCGARP && !err && copy_to_user(arg, &r, sizeof(r)))
		err = -EFAULT;
	return err;
}

EXTERN_C_END
