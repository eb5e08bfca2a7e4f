// Changes of a registered device's state: up and down, interface flags,
// MTU, hardware address, promiscuous and all-multicast counts, presence
// and the receive filter.
#include <quarn/netdevice.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/ethtool.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/netlink_abi.h>
#include <quarn/rtnl_link.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include "dev_internal.h"

// Moves a device between up and down and changes its flags, addresses and receive filter, calling
// the driver's optional op_ hooks and then telling the other subsystems through events or link
// messages. dev_change_flags takes the widest path: it stores the plain flags, hands IFF_UP to
// dev_open or dev_close, and turns promiscuous and all-multicast requests into single steps of the
// counts. dev->flags holds the state in effect and dev->gflags what was asked for through
// dev_change_flags; dev_get_flags merges the two.
EXTERN_C_BEGIN

int dev_open(struct netdevice *dev)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return 0;
	if (!netif_device_present(dev))
		return -ENODEV;
	// The start bit is set before the hooks run and cleared again if either fails; IFF_UP waits
	// for success, so a failed open leaves the device down.
	set_bit(__LINK_STATE_START, &dev->state);
	int err = 0;
	if (dev->op_validate_addr)
		err = dev->op_validate_addr(dev);
	if (!err && dev->op_open)
		err = dev->op_open(dev);
	if (err) {
		clear_bit(__LINK_STATE_START, &dev->state);
		return err;
	}
	dev->flags |= IFF_UP;
	// Must follow the setting of IFF_UP, because dev_reload_rx_filter returns at once for a device
	// that is down.
	dev_reload_rx_filter_locked(dev);
	dev_activate(dev);
	netdev_event_notify(NETDEV_UP, dev);
	return 0;
}
EXPORT_SYMBOL(dev_open);

int dev_close(struct netdevice *dev)
{
	ASSERT_RTNL();
	might_sleep();
	if (!(dev->flags & IFF_UP))
		return 0;
	// Sent while the device still works, so listeners can finish with it; NETDEV_DOWN follows once
	// the queues and the driver have stopped. Nothing on this path can fail.
	netdev_event_notify(NETDEV_GOING_DOWN, dev);
	clear_bit(__LINK_STATE_START, &dev->state);
	dev_deactivate(dev);
	if (dev->op_stop)
		dev->op_stop(dev);
	dev->flags &= ~IFF_UP;
	netdev_event_notify(NETDEV_DOWN, dev);
	return 0;
}
EXPORT_SYMBOL(dev_close);

// The promiscuous and all-multicast bits come from gflags, not flags: a device made promiscuous by
// a dev_set_promiscuity call alone is not reported as such. The operational bits are worked out
// afresh, and only for a running device.
unsigned int dev_get_flags(const struct netdevice *dev)
{
	unsigned int flags =
		(dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)) |
		(dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev)) {
		if (dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN)
			flags |= IFF_RUNNING;
		if (netif_carrier_ok(dev))
			flags |= IFF_LOWER_UP;
		if (netif_dormant(dev))
			flags |= IFF_DORMANT;
	}
	return flags;
}
EXPORT_SYMBOL(dev_get_flags);

EXTERN_C_END

// The flags a user may set, and those only the device layer changes.
static constexpr unsigned int user_flags = 0xF0A4;
// The two masks share no bit, so dev_change_flags can join the caller's half and the device's half
// with a plain OR.
static constexpr unsigned int kept_flags = 0x70F5B;

// Counts the users of promiscuous mode; the flag stays set while the count is non-zero, so going
// from 1 to 2 changes nothing visible. Reloading the filter is left to the caller.
static int dev_adjust_promiscuity(struct netdevice *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	dev->flags |= IFF_PROMISC;
	dev->promiscuity += inc;
	if (dev->promiscuity == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_PROMISC;
		} else {
			// A count that reaches 0 on a positive step has wrapped: take the step back and leave
			// the flag set for the existing users.
			dev->promiscuity -= inc;
			printk(KERN_WARNING "%s: promiscuity touches roof, set promiscuity failed, promiscuity feature of device "
			       "might be broken.\n",
			       dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		printk(KERN_INFO "device %s %s promiscuous mode\n", dev->name, (dev->flags & IFF_PROMISC) ? "entered" : "left");
		netdev_notify_rx_flags(dev, IFF_PROMISC);
	}
	return 0;
}

EXTERN_C_BEGIN

int dev_set_promiscuity(struct netdevice *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	int err = dev_adjust_promiscuity(dev, inc);
	if (err)
		return err;
	if (dev->flags != old_flags)
		dev_reload_rx_filter_locked(dev);
	return 0;
}
EXPORT_SYMBOL(dev_set_promiscuity);

// Follows the same counting rules as dev_adjust_promiscuity, but also reloads the filter when the
// flag changes.
int dev_set_allmulti(struct netdevice *dev, int inc)
{
	unsigned int old_flags = dev->flags;
	dev->flags |= IFF_ALLMULTI;
	dev->allmulti += inc;
	if (dev->allmulti == 0) {
		if (inc < 0) {
			dev->flags &= ~IFF_ALLMULTI;
		} else {
			dev->allmulti -= inc;
			printk(KERN_WARNING "%s: allmulti touches roof, set allmulti failed, allmulti feature of device might be "
			       "broken.\n",
			       dev->name);
			return -EOVERFLOW;
		}
	}
	if (dev->flags != old_flags) {
		netdev_notify_rx_flags(dev, IFF_ALLMULTI);
		dev_reload_rx_filter_locked(dev);
	}
	return 0;
}
EXPORT_SYMBOL(dev_set_allmulti);

// The caller holds addr_list_lock; dev_reload_rx_filter_locked takes it first. A driver with
// op_set_rx_mode handles the whole filter itself, and the rest is the fallback for drivers without
// it.
void dev_reload_rx_filter(struct netdevice *dev)
{
	if (!(dev->flags & IFF_UP) || !netif_device_present(dev))
		return;
	if (dev->op_set_rx_mode) {
		dev->op_set_rx_mode(dev);
		return;
	}
	// Without a unicast filter hook, extra unicast addresses are received by going promiscuous.
	// uc_promisc remembers that this step was taken, so three addresses still cost one count and
	// removing the last gives it back. dev_set_promiscuity would take addr_list_lock a second time
	// and deadlock, hence dev_adjust_promiscuity.
	if (dev->uc_count > 0 && !dev->uc_promisc) {
		(void)dev_adjust_promiscuity(dev, 1);
		dev->uc_promisc = 1;
	} else if (dev->uc_count == 0 && dev->uc_promisc) {
		(void)dev_adjust_promiscuity(dev, -1);
		dev->uc_promisc = 0;
	}
	if (dev->op_set_mc_list)
		dev->op_set_mc_list(dev);
}
EXPORT_SYMBOL(dev_reload_rx_filter);

void dev_reload_rx_filter_locked(struct netdevice *dev)
{
	spin_bh_guard g(dev->addr_list_lock);
	dev_reload_rx_filter(dev);
}
EXPORT_SYMBOL(dev_reload_rx_filter_locked);

void netdev_notify_rx_flags(struct netdevice *dev, int flags)
{
	if ((dev->flags & IFF_UP) && dev->op_change_rx_flags)
		dev->op_change_rx_flags(dev, flags);
}
EXPORT_SYMBOL(netdev_notify_rx_flags);

int dev_change_flags(struct netdevice *dev, unsigned int flags)
{
	ASSERT_RTNL();
	unsigned int old_flags = dev->flags;
	// IFF_UP, IFF_PROMISC and IFF_ALLMULTI are not copied from the request here; the steps below
	// carry them out.
	dev->flags = (flags & user_flags) | (dev->flags & kept_flags);
	if ((old_flags ^ flags) & IFF_MULTICAST)
		netdev_notify_rx_flags(dev, IFF_MULTICAST);
	dev_reload_rx_filter_locked(dev);

	int ret = 0;
	if ((old_flags ^ flags) & IFF_UP) {
		ret = (old_flags & IFF_UP) ? dev_close(dev) : dev_open(dev);
		if (!ret)
			dev_reload_rx_filter_locked(dev);
	}
	if ((dev->flags & IFF_UP) && ((old_flags ^ dev->flags) & ~kept_flags))
		netdev_event_notify(NETDEV_CHANGE, dev);
	// Comparing with gflags makes repeated requests count once: asking for IFF_PROMISC twice
	// raises the count by one, and dropping it lowers the count by one without disturbing other
	// users.
	if ((flags ^ dev->gflags) & IFF_PROMISC) {
		int inc = (flags & IFF_PROMISC) ? 1 : -1;
		dev->gflags ^= IFF_PROMISC;
		(void)dev_set_promiscuity(dev, inc);
	}
	if ((flags ^ dev->gflags) & IFF_ALLMULTI) {
		int inc = (flags & IFF_ALLMULTI) ? 1 : -1;
		dev->gflags ^= IFF_ALLMULTI;
		(void)dev_set_allmulti(dev, inc);
	}
	// Up and running are told by the up and down events' own messages.
	if (unsigned int changed = (old_flags ^ dev->flags) & ~(unsigned int)(IFF_UP | IFF_RUNNING))
		rtnl_link_notify(RTM_NEWLINK, dev, changed);
	// An error here comes from dev_open; the other flag changes stay in force even then.
	return ret;
}
EXPORT_SYMBOL(dev_change_flags);

int dev_set_mtu(struct netdevice *dev, int mtu)
{
	if ((unsigned int)mtu == dev->mtu)
		return 0;
	if (mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	// A driver with this hook must store dev->mtu itself, as only the branch without a hook writes
	// it here.
	if (dev->op_change_mtu) {
		int err = dev->op_change_mtu(dev, mtu);
		if (err)
			return err;
	} else {
		dev->mtu = (unsigned int)mtu;
	}
	if (dev->flags & IFF_UP)
		netdev_event_notify(NETDEV_CHANGEMTU, dev);
	return 0;
}
EXPORT_SYMBOL(dev_set_mtu);

int dev_set_mac_address(struct netdevice *dev, struct sockaddr *sa)
{
	if (!dev->op_set_mac_address)
		return -EOPNOTSUPP;
	// The address family field carries the device's hardware type here, not a protocol family.
	if (sa->sa_family != dev->type)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	int err = dev->op_set_mac_address(dev, sa);
	if (!err)
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_set_mac_address);

void netdev_state_change(struct netdevice *dev)
{
	if (dev->flags & IFF_UP) {
		netdev_event_notify(NETDEV_CHANGE, dev);
		rtnl_link_notify(RTM_NEWLINK, dev, 0);
	}
}
EXPORT_SYMBOL(netdev_state_change);

void netdev_features_change(struct netdevice *dev) { netdev_event_notify(NETDEV_FEAT_CHANGE, dev); }
EXPORT_SYMBOL(netdev_features_change);

void netdev_bonding_change(struct netdevice *dev) { netdev_event_notify(NETDEV_BONDING_FAILOVER, dev); }
EXPORT_SYMBOL(netdev_bonding_change);

void netif_device_detach(struct netdevice *dev)
{
	// Testing and clearing in one step means a repeated detach does not stop the queue again;
	// netif_device_attach mirrors this.
	if (test_and_clear_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev))
		netif_stop_queue(dev);
}
EXPORT_SYMBOL(netif_device_detach);

void netif_device_attach(struct netdevice *dev)
{
	if (!test_and_set_bit(__LINK_STATE_PRESENT, &dev->state) && netif_running(dev)) {
		netif_wake_queue(dev);
		__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_device_attach);

// Folds one device's features into the running set of a group. For example, if all has NO_CSUM and
// SG while one has IP_CSUM and SG, NO_CSUM is lowered to HW_CSUM, then to the IPv4 and IPv6 pair,
// and the masking leaves IP_CSUM and SG.
u64 netdev_compute_features(u64 all, u64 one)
{
	if ((all & NETIF_F_NO_CSUM) && !(one & NETIF_F_NO_CSUM))
		all = (all & ~(u64)NETIF_F_NO_CSUM) | NETIF_F_HW_CSUM;
	if ((all & NETIF_F_HW_CSUM) && !(one & NETIF_F_HW_CSUM))
		all = (all & ~(u64)NETIF_F_HW_CSUM) | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM;
	if (one & NETIF_F_GSO)
		one |= 0x190000;
	if (one & NETIF_F_GSO_ROBUST)
		all |= NETIF_F_GSO_ROBUST;
	// LLTX and GSO survive from all even where one lacks them; everything else needs both.
	all &= one | NETIF_F_LLTX | NETIF_F_GSO;
	// Order matters: losing all checksum features removes SG, and losing SG then removes every bit
	// from 16 up, where the segmentation kinds sit.
	if (!(all & NETIF_F_ALL_CSUM))
		all &= ~(u64)NETIF_F_SG;
	if (!(all & NETIF_F_SG))
		all &= 0xffff;
	return all;
}
EXPORT_SYMBOL(netdev_compute_features);

int netdev_set_master(struct netdevice *slave, struct netdevice *master)
{
	ASSERT_RTNL();
	struct netdevice *old = slave->master;
	if (master) {
		// A master cannot be swapped directly: the old one must first be removed by a call with a
		// null master.
		if (old)
			return -EBUSY;
		dev_hold(master);
	}
	slave->master = master;
	// The receive path reads the master without a lock: the old one keeps
	// its reference until no reader can still hold it.
	synchronize_net();
	if (old)
		dev_put(old);
	if (master)
		slave->flags |= IFF_SLAVE;
	else
		slave->flags &= ~IFF_SLAVE;
	rtnl_link_notify(RTM_NEWLINK, slave, IFF_SLAVE);
	return 0;
}
EXPORT_SYMBOL(netdev_set_master);

void dev_disable_lro(struct netdevice *dev)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	constexpr u32 ethtool_flag_lro = 0x8000;
	if (ops && ops->get_flags && ops->set_flags) {
		u32 flags = ops->get_flags(dev);
		if (flags & ethtool_flag_lro)
			(void)ops->set_flags(dev, flags & ~ethtool_flag_lro);
	}
	// Checks the outcome rather than the result of set_flags, so a device without these hooks is
	// caught too.
	WARN_ON(dev->features & NETIF_F_LRO);
}
EXPORT_SYMBOL(dev_disable_lro);

EXTERN_C_END
