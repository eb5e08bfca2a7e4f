// IPv4 state of devices: addresses with their primary/secondary order,
// the address event chain, the address ioctls, source-address choice and
// the per-device settings.
#include <net/arp.h>
#include <net/igmp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "ipv4_internal.h"

// The device layer's interface-listing slot (its declaration stays in the layer).
EXTERN_C int register_gifconf(unsigned int family, int (*fn)(struct netdevice *dev, char *buf, int len));

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// Defaults of "all" and "default": they differ only in accept_source_route.
static constexpr struct ipv4_devconf devconf_template(int accept_source_route)
{
	struct ipv4_devconf c = {};
	c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
	c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
	c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = accept_source_route;
	return c;
}
static constinit struct ipv4_devconf ipv4_devconf = devconf_template(0);
static constinit struct ipv4_devconf ipv4_devconf_dflt = devconf_template(1);

int ipv4_devconf_all(struct net_namespace *net, int n)
{
	return net->ipv4.devconf_all ? net->ipv4.devconf_all->data[n - 1] : 0;
}

static bool in_dev_either(const struct in_device *in_dev, int n)
{
	return ipv4_devconf_get(in_dev, n) || ipv4_devconf_all(in_dev->dev->net, n);
}

// Forwarding and large-receive offload do not mix: merged segments cannot be forwarded.
static void inet_disable_lro(struct netdevice *dev)
{
	if (!(dev->features & NETIF_F_LRO))
		return;
	dev->features &= ~NETIF_F_LRO;
	netdev_features_change(dev);
}

static bool inet_ifa_match(u32 addr, const struct inet_ifaddr *ifa)
{
	return ifa_same_subnet(addr, ifa->ifa_address, ifa->ifa_mask);
}

struct inet_ifaddr *inet_alloc_ifa(void) { return (struct inet_ifaddr *)kzalloc(sizeof(struct inet_ifaddr), GFP_KERNEL); }

static void inet_rcu_free_ifa(struct rcu_head *head)
{
	struct inet_ifaddr *ifa = container_of(head, struct inet_ifaddr, rcu_head);
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

void inet_free_ifa(struct inet_ifaddr *ifa) { call_rcu(&ifa->rcu_head, inet_rcu_free_ifa); }

void in_dev_finish_destroy(struct in_device *idev)
{
	struct netdevice *dev = idev->dev;
	WARN_ON(idev->ifa_list);
	WARN_ON(idev->mc_list);
	if (!idev->dead) {
		printk("Freeing alive in_device %p\n", idev);
		return;
	}
	dev_put(dev);
	kfree(idev);
}

struct in_device *in_dev_get(const struct netdevice *dev)
{
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get(dev);
	if (in_dev)
		atomic_inc(&in_dev->refcnt);
	rcu_read_unlock();
	return in_dev;
}

void in_dev_put(struct in_device *in_dev)
{
	if (atomic_dec_and_test(&in_dev->refcnt))
		in_dev_finish_destroy(in_dev);
}

struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex)
{
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	struct netdevice *dev = __dev_get_by_index(net, ifindex);
	return dev ? in_dev_get(dev) : nullptr;
}

struct in_device *in_dev_create(struct netdevice *dev)
{
	ASSERT_RTNL();
	struct in_device *in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
	if (!in_dev)
		return nullptr;
	in_dev->cnf = dev->net->ipv4.devconf_dflt ? *dev->net->ipv4.devconf_dflt : ipv4_devconf_dflt;
	in_dev->cnf.sysctl = nullptr;
	in_dev->dev = dev;
	in_dev->arp_parms = neigh_parms_alloc(dev, &arp_tbl);
	if (!in_dev->arp_parms) {
		kfree(in_dev);
		return nullptr;
	}
	if (ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING))
		inet_disable_lro(dev);
	dev_hold(dev);
	atomic_set(&in_dev->refcnt, 1);
	devinet_sysctl_register(in_dev);
	ip_mc_device_init(in_dev);
	if (dev->flags & IFF_UP)
		ip_mc_device_up(in_dev);
	rcu_assign_pointer(dev->ip_ptr, in_dev);
	return in_dev;
}

static void in_dev_rcu_put(struct rcu_head *head) { in_dev_put(container_of(head, struct in_device, rcu_head)); }

static void inetdev_destroy(struct in_device *in_dev)
{
	ASSERT_RTNL();
	struct netdevice *dev = in_dev->dev;
	in_dev->dead = 1;
	ip_mc_device_destroy(in_dev);
	while (in_dev->ifa_list)
		inet_addr_delete(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
	dev->ip_ptr = nullptr;
	devinet_sysctl_unregister(in_dev);
	neigh_parms_release(&arp_tbl, (struct neigh_parms *)in_dev->arp_parms);
	arp_device_down(dev);
	call_rcu(&in_dev->rcu_head, in_dev_rcu_put);
}

bool in_dev_addr_onlink(struct in_device *in_dev, u32 a, u32 b)
{
	rcu_read_lock();
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next) {
		if (inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa))) {
			rcu_read_unlock();
			return true;
		}
	}
	rcu_read_unlock();
	return false;
}

struct inet_ifaddr *inet_addr_by_prefix(struct in_device *in_dev, u32 prefix, u32 mask)
{
	ASSERT_RTNL();
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	return nullptr;
}

void inet_addr_delete(struct in_device *in_dev, struct inet_ifaddr **ifap, int destroy, const struct netlink_message *nlh,
		      u32 pid)
{
	ASSERT_RTNL();
	struct inet_ifaddr *ifa1 = *ifap, *ifa, *promote = nullptr, *prev_prom = nullptr;
	// Where a promoted secondary goes: after the last primary of at least
	// the deleted one's scope, or where the deleted one was.
	struct inet_ifaddr **last_prim = ifap;
	bool do_promote = in_dev_either(in_dev, IPV4_DEVCONF_PROMOTE_SECONDARIES);

	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct inet_ifaddr **ifap1 = &ifa1->ifa_next;
		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (do_promote) {
				promote = ifa;
				break;
			}
			*ifap1 = ifa->ifa_next;
			inet_addr_notify(21, ifa, nlh, pid);
			blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa);
			inet_free_ifa(ifa);
		}
	}

	*ifap = ifa1->ifa_next;
	inet_addr_notify(21, ifa1, nlh, pid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_DOWN, ifa1);

	if (promote) {
		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			promote->ifa_next = *last_prim;
			*last_prim = promote;
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		inet_addr_notify(20, promote, nlh, pid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, promote);
		for (ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next)
			if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
				fib_add_ifaddr(ifa);
	}
	if (destroy)
		inet_free_ifa(ifa1);
}

void inet_addr_flush_all(struct in_device *in_dev)
{
	while (in_dev->ifa_list)
		inet_addr_delete(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
}

int inet_addr_insert(struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid)
{
	ASSERT_RTNL();
	struct in_device *in_dev = ifa->ifa_dev;
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	struct inet_ifaddr **last_primary = &in_dev->ifa_list, **ifap, *ifa1;
	for (ifap = &in_dev->ifa_list; (ifa1 = *ifap) != nullptr; ifap = &ifa1->ifa_next) {
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		srandom32(ifa->ifa_local);
		ifap = last_primary;
	}
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	inet_addr_notify(20, ifa, nlh, pid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_ADDR_UP, ifa);
	return 0;
}

// Adds ifa to dev, creating its IPv4 state; the ioctl and automatic paths.
static int inet_set_ifa(struct netdevice *dev, struct inet_ifaddr *ifa)
{
	struct in_device *in_dev = __in_dev_get(dev);
	ASSERT_RTNL();
	if (!in_dev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	in_dev->cnf.state = (1u << IPV4_DEVCONF_MAX) - 1;
	if (ifa->ifa_dev != in_dev) {
		WARN_ON(ifa->ifa_dev);
		atomic_inc(&in_dev->refcnt);
		ifa->ifa_dev = in_dev;
	}
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_addr_insert(ifa, nullptr, 0);
}

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(register_inetaddr_notifier);

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}
EXPORT_SYMBOL(unregister_inetaddr_notifier);

// The classful prefix of an address: 8, 16, 24, 32 for other classes, 0 for 0.
static int inet_abc_len(u32 addr)
{
	u32 h = ip_ntohl(addr);
	if (!addr)
		return 0;
	if (!(h & 0x80000000))
		return 8;
	if ((h & 0xc0000000) == 0x80000000)
		return 16;
	if ((h & 0xe0000000) == 0xc0000000)
		return 24;
	return -1;
}

struct ifreq_inet {
	char name[IFNAMSIZ];
	u16 family, port;
	u32 addr;
	u8 zero[16];
};
static_assert(sizeof(struct ifreq_inet) == 40);

// An address ioctl's request and what it names: the device, its IPv4
// state, the label's address and the link in the list that holds it.
struct inet_addr_req {
	struct ifreq_inet ifr;
	bool labelled; // the name has a ":label"
	struct netdevice *dev;
	struct in_device *in_dev;
	struct inet_ifaddr **ifap, *ifa;
};

// Whether the caller may make the request: 0 (*get for a read), -EACCES
// without the right, -EINVAL for another command or a set of another family.
static int inet_addr_ioctl_check(unsigned int cmd, const struct ifreq_inet *ifr, bool *get)
{
	switch (cmd) {
	case 0x8915: case 0x8917: case 0x8919: case 0x891b:
		*get = true;
		return 0;
	case 0x8914: case 0x892a:
		return capable(CAP_NET_ADMIN) ? 0 : -EACCES;
	case 0x8916: case 0x8918: case 0x891a: case 0x891c:
		if (!capable(CAP_NET_ADMIN))
			return -EACCES;
		return ifr->family != AF_INET ? -EINVAL : 0;
	}
	return -EINVAL;
}

// The label's address (by_addr: the one with the request's local address,
// 0.0.0.0 any, before the label's first); *ifap the link that holds it.
static struct inet_ifaddr *inet_addr_find(struct in_device *in_dev, const struct ifreq_inet *ifr, bool by_addr,
					  struct inet_ifaddr ***ifap)
{
	struct inet_ifaddr *ifa = nullptr;
	if (by_addr) {
		for (*ifap = &in_dev->ifa_list; (ifa = **ifap) != nullptr; *ifap = &ifa->ifa_next)
			if (!strcmp(ifr->name, ifa->ifa_label) && ifr->addr == ifa->ifa_local)
				return ifa;
	}
	for (*ifap = &in_dev->ifa_list; (ifa = **ifap) != nullptr; *ifap = &ifa->ifa_next)
		if (!strcmp(ifr->name, ifa->ifa_label))
			break;
	return ifa;
}

// SIOCSIFFLAGS: on a label, down removes its address; else the device's flags.
static int inet_addr_set_flags(struct inet_addr_req *r)
{
	short flags;
	memcpy(&flags, &r->ifr.family, sizeof(flags));
	if (!r->labelled)
		return dev_change_flags(r->dev, flags);
	if (!r->ifa)
		return -EADDRNOTAVAIL;
	if (!(flags & IFF_UP))
		inet_addr_delete(r->in_dev, r->ifap, 1, nullptr, 0);
	return 0;
}

// SIOCSIFADDR: the label's local address, new or replaced, with the
// classful mask and broadcast (a point-to-point link gets /32).
static int inet_addr_set_local(struct inet_addr_req *r)
{
	struct netdevice *dev = r->dev;
	struct inet_ifaddr *ifa = r->ifa;
	const u32 addr = r->ifr.addr;
	if (inet_abc_len(addr) < 0)
		return -EINVAL;
	if (!ifa) {
		if (!(ifa = inet_alloc_ifa()))
			return -ENOBUFS;
		memcpy(ifa->ifa_label, r->labelled ? r->ifr.name : dev->name, IFNAMSIZ);
	} else {
		if (ifa->ifa_local == addr)
			return 0;
		inet_addr_delete(r->in_dev, r->ifap, 0, nullptr, 0);
		ifa->ifa_broadcast = 0;
		ifa->ifa_scope = 0;
	}
	ifa->ifa_address = ifa->ifa_local = addr;
	if (!(dev->flags & IFF_POINTOPOINT)) {
		int len = inet_abc_len(addr);
		ifa->ifa_prefixlen = len;
		ifa->ifa_mask = inet_make_mask(len);
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
			ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
	} else {
		ifa->ifa_prefixlen = 32;
		ifa->ifa_mask = inet_make_mask(32);
	}
	return inet_set_ifa(dev, ifa);
}

// SIOCSIFNETMASK: a contiguous mask; a broadcast that was the old subnet's
// follows the new one.
static int inet_addr_set_netmask(struct inet_addr_req *r)
{
	struct inet_ifaddr *ifa = r->ifa;
	const u32 mask = r->ifr.addr;
	int len = inet_mask_len(mask);
	if (len < 0)
		return -EINVAL;
	if (ifa->ifa_mask == mask)
		return 0;
	u32 old_mask = ifa->ifa_mask;
	inet_addr_delete(r->in_dev, r->ifap, 0, nullptr, 0);
	ifa->ifa_mask = mask;
	ifa->ifa_prefixlen = len;
	if ((r->dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
	    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
		ifa->ifa_broadcast = ifa->ifa_local | ~mask;
	return inet_set_ifa(r->dev, ifa);
}

// The checked command on what it names; reads leave the answer in r->ifr.
static int inet_addr_apply(struct inet_addr_req *r, unsigned int cmd)
{
	struct inet_ifaddr *ifa = r->ifa;
	switch (cmd) {
	case 0x8915: r->ifr.addr = ifa->ifa_local; return 0;
	case 0x8919: r->ifr.addr = ifa->ifa_broadcast; return 0;
	case 0x8917: r->ifr.addr = ifa->ifa_address; return 0;
	case 0x891b: r->ifr.addr = ifa->ifa_mask; return 0;
	case 0x8914:
		return inet_addr_set_flags(r);
	case 0x8916:
		return inet_addr_set_local(r);
	case 0x891a:
		if (ifa->ifa_broadcast == r->ifr.addr)
			return 0;
		inet_addr_delete(r->in_dev, r->ifap, 0, nullptr, 0);
		ifa->ifa_broadcast = r->ifr.addr;
		return inet_addr_insert(ifa, nullptr, 0);
	case 0x8918:
		if (ifa->ifa_address == r->ifr.addr)
			return 0;
		if (inet_abc_len(r->ifr.addr) < 0)
			return -EINVAL;
		inet_addr_delete(r->in_dev, r->ifap, 0, nullptr, 0);
		ifa->ifa_address = r->ifr.addr;
		return inet_addr_insert(ifa, nullptr, 0);
	case 0x891c:
		return inet_addr_set_netmask(r);
	case 0x892a:
		inet_addr_flush_all(r->in_dev);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

int inet_addr_ioctl(struct net_namespace *net, unsigned int cmd, void *arg)
{
	struct inet_addr_req r = {};
	if (copy_from_user(&r.ifr, arg, sizeof(r.ifr)))
		return -EFAULT;
	r.ifr.name[IFNAMSIZ - 1] = 0;
	char base[IFNAMSIZ];
	memcpy(base, r.ifr.name, IFNAMSIZ);
	char *colon = strchr(base, ':');
	if (colon)
		*colon = 0;
	r.labelled = colon != nullptr;
	dev_load(net, base);
	bool get = false;
	int ret = inet_addr_ioctl_check(cmd, &r.ifr, &get);
	if (ret)
		return ret;

	rtnl_lock();
	ret = -ENODEV;
	r.dev = __dev_get_by_name(net, base);
	if (r.dev) {
		r.in_dev = __in_dev_get(r.dev);
		if (r.in_dev)
			r.ifa = inet_addr_find(r.in_dev, &r.ifr, get && r.ifr.family == AF_INET, &r.ifap);
		ret = -EADDRNOTAVAIL;
		if (r.ifa || cmd == 0x8916 || cmd == 0x8914)
			ret = inet_addr_apply(&r, cmd);
	}
	rtnl_unlock();
	if (ret == 0 && (get || cmd == 0x892a)) {
		if (get)
			r.ifr.family = AF_INET;
		if (copy_to_user(arg, &r.ifr, sizeof(r.ifr)))
			ret = -EFAULT;
	}
	return ret;
}

int inet_addr_gifconf(struct netdevice *dev, char *buf, int len)
{
	struct in_device *in_dev = __in_dev_get(dev);
	int done = 0;
	if (!in_dev)
		return 0;
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += sizeof(struct ifreq_inet);
			continue;
		}
		if (len < (int)sizeof(struct ifreq_inet))
			break;
		struct ifreq_inet ifr = {};
		memcpy(ifr.name, ifa->ifa_label, IFNAMSIZ);
		ifr.family = AF_INET;
		ifr.addr = ifa->ifa_local;
		if (copy_to_user(buf, &ifr, sizeof(ifr)))
			return -EFAULT;
		buf += sizeof(ifr);
		len -= sizeof(ifr);
		done += sizeof(ifr);
	}
	return done;
}

u32 inet_select_addr(const struct netdevice *dev, u32 dst, int scope)
{
	u32 addr = 0;
	rcu_read_lock();
	struct in_device *in_dev = __in_dev_get(dev);
	if (in_dev) {
		for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
		     ifa = ifa->ifa_next) {
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa)) {
				addr = ifa->ifa_local;
				break;
			}
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	rcu_read_unlock();
	if (addr)
		return addr;

	// Any device of the namespace will do; the loopback device comes first.
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	struct netdevice *d;
	list_for_each_entry(d, &dev->net->dev_base_head, dev_list)
	{
		struct in_device *idev = __in_dev_get(d);
		if (!idev)
			continue;
		for (struct inet_ifaddr *ifa = idev->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY);
		     ifa = ifa->ifa_next)
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope)
				return ifa->ifa_local;
	}
	return 0;
}

static u32 confirm_addr_indev(struct in_device *in_dev, u32 dst, u32 local, int scope)
{
	int same = 0;
	u32 addr = 0;
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!addr && (local == ifa->ifa_local || !local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (!same) {
			same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
			if (same && addr) {
				if (local || !dst)
					break;
				if (inet_ifa_match(addr, ifa))
					break;
				if (ifa->ifa_scope <= scope) {
					addr = ifa->ifa_local;
					break;
				}
				same = 0;
			}
		}
	}
	return same ? addr : 0;
}

u32 inet_addr_confirm_on(struct in_device *in_dev, u32 dst, u32 local, int scope)
{
	rcu_read_lock();
	u32 addr = confirm_addr_indev(in_dev, dst, local, scope);
	rcu_read_unlock();
	return addr;
}

u32 inet_addr_confirm(const struct netdevice *dev, u32 dst, u32 local, int scope)
{
	u32 addr = 0;
	if (scope != RT_SCOPE_LINK) {
		read_lock_guard<irq_mode::bh> g(dev_base_lock);
		rcu_read_lock();
		struct netdevice *d;
		list_for_each_entry(d, &dev->net->dev_base_head, dev_list)
		{
			struct in_device *in_dev = __in_dev_get(d);
			if (in_dev && (addr = confirm_addr_indev(in_dev, dst, local, scope)) != 0)
				break;
		}
		rcu_read_unlock();
		return addr;
	}
	rcu_read_lock();
	if (struct in_device *in_dev = __in_dev_get(dev))
		addr = confirm_addr_indev(in_dev, dst, local, scope);
	rcu_read_unlock();
	return addr;
}

// Relabels the addresses after a rename; aliases keep their suffix.
static void inetdev_changename(struct netdevice *dev, struct in_device *in_dev)
{
	int named = 0;
	for (struct inet_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (named++ == 0)
			goto announce;
		{
			char *dot = strchr(old, ':');
			char suffix[IFNAMSIZ];
			if (!dot)
				snprintf(suffix, sizeof(suffix), ":%d", named);
			else
				strlcpy(suffix, dot, sizeof(suffix));
			size_t sl = strlen(suffix), nl = strlen(dev->name);
			if (sl + nl > IFNAMSIZ - 1)
				nl = IFNAMSIZ - 1 - sl;
			memcpy(ifa->ifa_label, dev->name, nl);
			memcpy(ifa->ifa_label + nl, suffix, sl + 1);
		}
	announce:
		inet_addr_notify(20, ifa, nullptr, 0);
	}
}

static int inetdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct netdevice *dev = (struct netdevice *)ptr;
	struct in_device *in_dev = __in_dev_get(dev);
	ASSERT_RTNL();

	if (!in_dev) {
		if (event == NETDEV_REGISTER) {
			in_dev = in_dev_create(dev);
			if (!in_dev)
				return NOTIFY_STOP_MASK | (NOTIFY_OK + ENOMEM);
			if (dev->flags & IFF_LOOPBACK) {
				ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOXFRM, 1);
				ipv4_devconf_set(in_dev, IPV4_DEVCONF_NOPOLICY, 1);
			}
		} else if (event == NETDEV_CHANGEMTU) {
			if (dev->mtu >= 68)
				in_dev = in_dev_create(dev);
		}
		return NOTIFY_DONE;
	}

	switch (event) {
	case NETDEV_REGISTER:
		printk(KERN_DEBUG "inetdev_event: bug\n");
		dev->ip_ptr = nullptr;
		break;
	case NETDEV_UP:
		if (dev->mtu < 68)
			break;
		if (dev->flags & IFF_LOOPBACK) {
			struct inet_ifaddr *ifa = inet_alloc_ifa();
			if (ifa) {
				ifa->ifa_local = ifa->ifa_address = ip_htonl(0x7f000001);
				ifa->ifa_prefixlen = 8;
				ifa->ifa_mask = inet_make_mask(8);
				atomic_inc(&in_dev->refcnt);
				ifa->ifa_dev = in_dev;
				ifa->ifa_scope = RT_SCOPE_HOST;
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
				(void)inet_addr_insert(ifa, nullptr, 0);
			}
		}
		ip_mc_device_up(in_dev);
		break;
	case NETDEV_DOWN:
		ip_mc_device_down(in_dev);
		break;
	case NETDEV_CHANGEMTU:
		if (dev->mtu >= 68)
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(in_dev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, in_dev);
		devinet_sysctl_unregister(in_dev);
		devinet_sysctl_register(in_dev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
};

int devinet_conf_write(struct net_namespace *net, struct netdevice *dev, int which, int n, int value)
{
	if (n < 1 || n > IPV4_DEVCONF_MAX)
		return -EINVAL;
	struct ipv4_devconf *cnf;
	struct in_device *in_dev = nullptr;
	if (dev) {
		in_dev = __in_dev_get(dev);
		if (!in_dev)
			return -ENODEV;
		cnf = &in_dev->cnf;
	} else {
		cnf = which == 1 ? net->ipv4.devconf_all : net->ipv4.devconf_dflt;
	}
	int old = cnf->data[n - 1];
	cnf->data[n - 1] = value;
	cnf->state |= 1u << (n - 1);
	if (!dev && which == 2) {
		// "default" reaches every device that has not set the value itself.
		read_lock_guard<irq_mode::bh> g(dev_base_lock);
		struct netdevice *d;
		list_for_each_entry(d, &net->dev_base_head, dev_list)
		{
			struct in_device *idev = __in_dev_get(d);
			if (idev && !(idev->cnf.state & (1u << (n - 1))))
				idev->cnf.data[n - 1] = value;
		}
	}
	if (old == value)
		return 0;
	switch (n) {
	case IPV4_DEVCONF_FORWARDING:
		if (which == 2 && !dev)
			break;
		if (!dev) {
			net->ipv4.devconf_all->data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = !value;
			net->ipv4.devconf_dflt->data[IPV4_DEVCONF_FORWARDING - 1] = value;
			struct netdevice *d;
			list_for_each_entry(d, &net->dev_base_head, dev_list)
			{
				struct in_device *idev = __in_dev_get(d);
				if (!idev)
					continue;
				if (value)
					inet_disable_lro(d);
				ipv4_devconf_set(idev, IPV4_DEVCONF_FORWARDING, value);
			}
		} else if (value) {
			inet_disable_lro(dev);
		}
		rt_cache_purge(net, 0);
		break;
	case IPV4_DEVCONF_NOXFRM: case IPV4_DEVCONF_NOPOLICY: case IPV4_DEVCONF_FORCE_IGMP_VERSION:
	case IPV4_DEVCONF_PROMOTE_SECONDARIES:
		rt_cache_purge(net, 0);
		break;
	}
	return 0;
}

int devinet_ns_setup(struct net_namespace *net)
{
	struct ipv4_devconf *all = &ipv4_devconf, *dflt = &ipv4_devconf_dflt;
	if (net != &init_net) {
		all = (struct ipv4_devconf *)kmalloc(sizeof(struct ipv4_devconf), GFP_KERNEL);
		dflt = (struct ipv4_devconf *)kmalloc(sizeof(struct ipv4_devconf), GFP_KERNEL);
		if (!all || !dflt) {
			kfree(all);
			kfree(dflt);
			return -ENOMEM;
		}
		*all = ipv4_devconf;
		*dflt = ipv4_devconf_dflt;
	}
	net->ipv4.devconf_all = all;
	net->ipv4.devconf_dflt = dflt;
	int err = devinet_sysctl_ns_setup(net);
	if (err)
		devinet_ns_teardown(net);
	return err;
}

void devinet_ns_teardown(struct net_namespace *net)
{
	if (net->ipv4.devconf_all && net->ipv4.devconf_all->sysctl)
		devinet_sysctl_ns_teardown(net);
	if (net != &init_net) {
		kfree(net->ipv4.devconf_all);
		kfree(net->ipv4.devconf_dflt);
	}
	net->ipv4.devconf_all = net->ipv4.devconf_dflt = nullptr;
}

static struct pernet_ops devinet_ops = {
	.init = devinet_ns_setup,
	.exit = devinet_ns_teardown,
};

void inet_addr_init(void)
{
	if (register_pernet_subsys(&devinet_ops))
		panic("IPv4: no memory for the namespaces' settings\n");
	(void)register_gifconf(AF_INET, inet_addr_gifconf);
	(void)register_netdevice_notifier(&ip_netdev_notifier);
	inet_addr_msg_register();
}
