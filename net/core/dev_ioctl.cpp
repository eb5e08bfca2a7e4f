// The interface ioctls every socket answers: names, indexes, flags, MTU,
// addresses and queue lengths, the management words and statistics of
// the appliance, and the driver's own requests.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/ethtool.h>
#include <quarn/export.h>
#include <quarn/net.h>
#include <quarn/socket_abi.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "dev_internal.h"

// Answers the interface ioctls through dev_ioctl_dispatch, which copies the request in, cuts an
// alias suffix off the name and picks a path by command number. Reading requests run in
// dev_ifsioc_locked under dev_base_lock; changing, driver and ethtool requests run under the RTNL
// lock. The list of addresses (0x8912) and the name lookup (0x8910) branch off earlier and do
// their own copying. Four small predicates sort the command numbers, so a new command has to be
// entered in those that concern it as well as in the switch that answers it.
struct ifconf_record {
	int len;
	int pad;
	u64 buf;
};
// The record is copied from and to user space whole, so its size is part of the interface.
static_assert(sizeof(struct ifconf_record) == 16);

// The appliance's statistics snapshot (0x893e).
struct appliance_stats {
	u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
	u32 counters[17];
	u32 flags;
	u8 extended[40];
};
// Four u64 words take 32 bytes and 17 counters 68, which puts flags at 100 and extended at 104; 40
// more bytes make 144.
static_assert(sizeof(struct appliance_stats) == 144);
static_assert(__builtin_offsetof(struct appliance_stats, flags) == 100);

typedef int (*gifconf_func)(struct netdevice *dev, char *ubuf, int len);
static gifconf_func gifconf_list[35];

EXTERN_C_BEGIN
int register_gifconf(unsigned int family, gifconf_func fn)
{
	// Keeps family within the 35 slots, 0 to 34, which dev_ifconf walks with the same bound.
	if (family > 34)
		return -EINVAL;
	gifconf_list[family] = fn;
	return 0;
}
EXPORT_SYMBOL(register_gifconf);
EXTERN_C_END

static int dev_ifconf(struct net_namespace *net, void *arg)
{
	struct ifconf_record ifc;
	if (copy_from_user(&ifc, arg, sizeof(ifc)))
		return -EFAULT;
	char *buf = (char *)ifc.buf;
	int total = 0;
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		for (unsigned int f = 0; f < 35; f++) {
			if (!gifconf_list[f])
				continue;
			// A null buffer asks only for the size: each handler gets a null pointer and length 0,
			// and the sum of their answers goes back in len. Otherwise each writes behind the one
			// before: with len 200 and a first result of 80, the next gets buf + 80 and 120.
			int done = buf ? gifconf_list[f](dev, buf + total, ifc.len - total) : gifconf_list[f](dev, nullptr, 0);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc.len = total;
	return copy_to_user(arg, &ifc, sizeof(ifc)) ? -EFAULT : 0;
}

static int dev_ifname(struct net_namespace *net, void *arg)
{
	struct ifreq_record ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	{
		// The block ends the read lock before copy_to_user, which may fault and sleep. The name is
		// copied inside it because dev is held by no reference.
		read_lock_guard<irq_mode::bh> g(dev_base_lock);
		struct netdevice *dev = __dev_get_by_index(net, ifr.ivalue);
		if (!dev)
			return -ENODEV;
		memcpy(ifr.name, dev->name, IFNAMSIZ);
	}
	return copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
}

// The reading requests: no privilege, the reader side of the list lock.
static int dev_ifsioc_locked(struct net_namespace *net, struct ifreq_record *ifr, unsigned int cmd)
{
	// No reference is taken, so dev may be used only while the caller keeps dev_base_lock.
	struct netdevice *dev = __dev_get_by_name(net, ifr->name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case 0x8913:
		ifr->flags = (short)dev_get_flags(dev);
		return 0;
	case 0x891d:
		ifr->ivalue = 0;
		return 0;
	case 0x8921:
		ifr->ivalue = (int)dev->mtu;
		return 0;
	case 0x8927:
		// sa_data has room for 14 bytes: a 6-byte address is copied whole, a 20-byte one is cut to
		// its first 14.
		if (!dev->addr_len)
			memset(ifr->addr.sa_data, 0, sizeof(ifr->addr.sa_data));
		else
			memcpy(ifr->addr.sa_data, dev->address, dev->addr_len < 14 ? dev->addr_len : 14);
		ifr->addr.sa_family = dev->type;
		return 0;
	case 0x8929:
		return -EINVAL;
	case 0x8933:
		ifr->ivalue = dev->ifindex;
		return 0;
	case 0x8942:
		ifr->ivalue = (int)dev->tx_queue_len;
		return 0;
	case 0x8970:
		ifr->map.mem_start = dev->io_mem_start;
		ifr->map.mem_end = dev->io_mem_end;
		// The record's fields are narrower than the device's: only the low 16 bits of the base and
		// the low 8 of the interrupt are reported.
		ifr->map.base_addr = (u16)dev->io_base;
		ifr->map.irq = (u8)dev->irq_line;
		ifr->map.dma = dev->dma_channel;
		ifr->map.port = dev->media_port;
		return 0;
	}
	return -EINVAL;
}

static bool is_driver_cmd(unsigned int cmd)
{
	switch (cmd) {
	case 0x8947: case 0x8948: case 0x8949: case 0x894a: case 0x8990: case 0x8991: case 0x8992:
	case 0x8993: case 0x8994: case 0x8995: case 0x89a2: case 0x89a3:
		return true;
	}
	return cmd >= 0x89f0 && cmd <= 0x89ff;
}

// The VRF whose devices join the fixed group address when given an opaque index.
static constexpr u32 opaque_group_vrf = 2;
static const u8 opaque_group_addr[6] = OPAQUE_INDEX_GROUP_ADDR;

static int dev_ifreq_ioctl(struct net_namespace *net, struct ifreq_record *ifr, unsigned int cmd)
{
	struct netdevice *dev = __dev_get_by_name(net, ifr->name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case 0x8914:
		return dev_change_flags(dev, (unsigned int)(int)ifr->flags);
	case 0x891e:
		return -EOPNOTSUPP;
	case 0x8922:
		return dev_set_mtu(dev, ifr->ivalue);
	case 0x8924:
		return dev_set_mac_address(dev, &ifr->addr);
	case 0x8930:
		return -EINVAL;
	case 0x8931:
	case 0x8932:
		if ((!dev->op_set_mc_list && !dev->op_set_rx_mode) || ifr->addr.sa_family != 0)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		// The last argument makes this a global request: repeating it takes no further reference,
		// and deleting an address without the global mark gives -ENOENT.
		if (cmd == 0x8931)
			return dev_mc_add(dev, ifr->addr.sa_data, dev->addr_len < 14 ? dev->addr_len : 14, 1);
		return dev_mc_delete(dev, ifr->addr.sa_data, dev->addr_len < 14 ? dev->addr_len : 14, 1);
	case 0x8937:
		if (ifr->addr.sa_family != dev->type)
			return -EINVAL;
		memcpy(dev->broadcast, ifr->addr.sa_data, dev->addr_len < 14 ? dev->addr_len : 14);
		netdev_event_notify(NETDEV_CHANGEADDR, dev);
		return 0;
	case 0x8943:
		// A negative length would become a huge one in the unsigned field.
		if (ifr->ivalue < 0)
			return -EINVAL;
		dev->tx_queue_len = (unsigned long)ifr->ivalue;
		return 0;
	case 0x8971:
		if (!dev->op_set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		{
			struct ifmap_record map = {ifr->map.mem_start, ifr->map.mem_end, ifr->map.base_addr,
						   ifr->map.irq, ifr->map.dma, ifr->map.port};
			return dev->op_set_config(dev, &map);
		}
	case 0x8923:
		// Dispatch terminates only ifr.name; this second name comes straight from the caller and
		// needs its own end.
		ifr->newname[IFNAMSIZ - 1] = 0;
		return netdev_rename(dev, ifr->newname);
	case 0x8939:
		dev->opaque_index = (u32)ifr->ivalue;
		// Every VRF keeps the index, but only devices of this one go on to join the group. The
		// join is global, so setting an index again doesn't add a reference.
		if (dev->net->vrf_id != opaque_group_vrf)
			return 0;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev_mc_add(dev, opaque_group_addr, dev->addr_len < 6 ? dev->addr_len : 6, 1);
	case 0x893a:
		dev->mgmt_word_a = (u32)ifr->ivalue;
		return 0;
	case 0x893b:
		dev->mgmt_word_b = (u32)ifr->ivalue;
		return 0;
	case 0x893c:
		ifr->ivalue = (int)dev->net->vrf_id;
		return 0;
	case 0x893d:
		ifr->ivalue = (int)dev->opaque_index;
		return 0;
	case 0x893e: {
		struct netdev_stats *s = dev->op_get_stats ? dev->op_get_stats(dev) : nullptr;
		if (!s)
			return -EINVAL;
		// Zeroed first, so extended goes out as zeros when the driver has no hook to fill it or
		// the device is not present.
		struct appliance_stats rec = {};
		rec.rx_packets = s->rx_packets;
		rec.tx_packets = s->tx_packets;
		rec.rx_bytes = s->rx_bytes;
		rec.tx_bytes = s->tx_bytes;
		// Reads 17 unsigned longs in a row from rx_errors on, so it depends on the order of the
		// fields in netdev_stats. Each is cut to its low 32 bits.
		const unsigned long *c = &s->rx_errors;
		for (int i = 0; i < 17; i++)
			rec.counters[i] = (u32)c[i];
		rec.flags = dev_get_flags(dev);
		if (dev->ethtool_ops && dev->ethtool_ops->fill_extended_stats && netif_device_present(dev))
			dev->ethtool_ops->fill_extended_stats(dev, rec.extended);
		return copy_to_user((void *)ifr->data, &rec, sizeof(rec)) ? -EFAULT : 0;
	}
	}
	if (is_driver_cmd(cmd)) {
		if (!dev->op_ioctl)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return dev->op_ioctl(dev, ifr, (int)cmd);
	}
	return -EINVAL;
}

// The requests dev_ifreq_ioctl answers itself; any other is refused
// before privilege is asked for.
static bool is_changing_cmd(unsigned int cmd)
{
	// Must name the same commands as the switch in dev_ifreq_ioctl: one that is missing here gets
	// -EINVAL from dispatch and never reaches its case.
	switch (cmd) {
	case 0x8914: case 0x891e: case 0x8922: case 0x8923: case 0x8924: case 0x8930: case 0x8931: case 0x8932:
	case 0x8937: case 0x8939: case 0x893a: case 0x893b: case 0x893c: case 0x893d: case 0x893e: case 0x8943:
	case 0x8971:
		return true;
	}
	return false;
}

// Which changing requests copy the record back on success.
static bool copies_back(unsigned int cmd)
{
	switch (cmd) {
	// A command left out here can still succeed, but what it wrote into the record stays in the
	// kernel.
	case 0x8923: case 0x8939: case 0x893a: case 0x893b: case 0x893c: case 0x893d: case 0x893e:
	case 0x8946: case 0x8947: case 0x8948: case 0x894a:
		return true;
	}
	return cmd >= 0x89f0 && cmd <= 0x89ff;
}

static bool needs_admin(unsigned int cmd)
{
	// These three and the block from 0x89f0 to 0x89ff reach op_ioctl without CAP_NET_ADMIN being
	// asked for in this layer.
	switch (cmd) {
	case 0x8993: case 0x8994: case 0x894a:
		return false;
	}
	return !(cmd >= 0x89f0 && cmd <= 0x89ff);
}

EXTERN_C_BEGIN

long dev_ioctl_dispatch(struct net_namespace *net, unsigned int cmd, void *arg)
{
	if (cmd == 0x8912) {
		// dev_ifconf takes no lock of its own. This one keeps the device list still and, unlike a
		// spinlock, allows the user copies to sleep.
		rtnl_lock();
		int err = dev_ifconf(net, arg);
		rtnl_unlock();
		return err;
	}
	if (cmd == 0x8910)
		return dev_ifname(net, arg);

	struct ifreq_record ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.name[IFNAMSIZ - 1] = 0;
	// "eth0:1" is looked up as "eth0". The colon is put back before the record is copied out, so
	// the caller gets its own name again.
	char *colon = strchr(ifr.name, ':');
	if (colon)
		*colon = 0;

	int err;
	switch (cmd) {
	case 0x8913: case 0x891d: case 0x8921: case 0x8927: case 0x8929: case 0x8933: case 0x8942: case 0x8970:
		// Done before the read lock is taken, since nothing may sleep under that lock.
		dev_load(net, ifr.name);
		{
			read_lock_guard<irq_mode::bh> g(dev_base_lock);
			err = dev_ifsioc_locked(net, &ifr, cmd);
		}
		if (!err) {
			if (colon)
				*colon = ':';
			if (copy_to_user(arg, &ifr, sizeof(ifr)))
				return -EFAULT;
		}
		return err;
	case 0x8911: case 0x891f: case 0x8920:
		return -EINVAL;
	}
	if (cmd != 0x8946 && !is_driver_cmd(cmd) && !is_changing_cmd(cmd))
		return -EINVAL;
	if (cmd != 0x8946 && needs_admin(cmd) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	dev_load(net, ifr.name);
	rtnl_lock();
	err = cmd == 0x8946 ? ethtool_dispatch(net, &ifr) : dev_ifreq_ioctl(net, &ifr, cmd);
	rtnl_unlock();
	if (!err && copies_back(cmd)) {
		if (colon)
			*colon = ':';
		if (copy_to_user(arg, &ifr, sizeof(ifr)))
			return -EFAULT;
	}
	return err;
}
EXPORT_SYMBOL(dev_ioctl_dispatch);

EXTERN_C_END
