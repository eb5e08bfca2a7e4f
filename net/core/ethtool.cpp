// The device tool ioctl: finds the device, checks the command's privilege
// and runs the driver's slot, with the defaults that change features.
#include <quarn/ethtool.h>
#include <quarn/netdevice.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include "dev_internal.h"


EXTERN_C_BEGIN

u32 ethtool_op_get_link(struct netdevice *dev) { return netif_carrier_ok(dev) ? 1 : 0; }
EXPORT_SYMBOL(ethtool_op_get_link);
u32 ethtool_op_get_tx_csum(struct netdevice *dev) { return (dev->features & NETIF_F_ALL_CSUM) != 0; }
EXPORT_SYMBOL(ethtool_op_get_tx_csum);

static int set_feature(struct netdevice *dev, u64 bits, u32 on)
{
	if (on)
		dev->features |= bits;
	else
		dev->features &= ~bits;
	return 0;
}

int ethtool_op_set_tx_csum(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_IP_CSUM, data); }
EXPORT_SYMBOL(ethtool_op_set_tx_csum);
int ethtool_op_set_tx_hw_csum(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_HW_CSUM, data); }
EXPORT_SYMBOL(ethtool_op_set_tx_hw_csum);
int ethtool_op_set_tx_ipv6_csum(struct netdevice *dev, u32 data)
{
	return set_feature(dev, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM, data);
}
EXPORT_SYMBOL(ethtool_op_set_tx_ipv6_csum);
u32 ethtool_op_get_sg(struct netdevice *dev) { return (dev->features & NETIF_F_SG) != 0; }
EXPORT_SYMBOL(ethtool_op_get_sg);
int ethtool_op_set_sg(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_SG, data); }
EXPORT_SYMBOL(ethtool_op_set_sg);
u32 ethtool_op_get_tso(struct netdevice *dev) { return (dev->features & NETIF_F_TSO) != 0; }
EXPORT_SYMBOL(ethtool_op_get_tso);
int ethtool_op_set_tso(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_TSO, data); }
EXPORT_SYMBOL(ethtool_op_set_tso);
u32 ethtool_op_get_ufo(struct netdevice *dev) { return (dev->features & NETIF_F_UFO) != 0; }
EXPORT_SYMBOL(ethtool_op_get_ufo);
int ethtool_op_set_ufo(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_UFO, data); }
EXPORT_SYMBOL(ethtool_op_set_ufo);
u32 ethtool_op_get_flags(struct netdevice *dev) { return (u32)(dev->features & NETIF_F_LRO); }
EXPORT_SYMBOL(ethtool_op_get_flags);
int ethtool_op_set_flags(struct netdevice *dev, u32 data) { return set_feature(dev, NETIF_F_LRO, data & 0x8000); }
EXPORT_SYMBOL(ethtool_op_set_flags);

EXTERN_C_END

static bool unprivileged(u32 cmd)
{
	switch (cmd) {
	case 3: case 7: case 14: case 16: case 18: case 20: case 22: case 24: case 27: case 30: case 32: case 33:
	case 35: case 37: case 39: case 41:
		return true;
	}
	return false;
}

static int put_value(void *user, u32 cmd, u32 data)
{
	struct ethtool_value v = {cmd, data};
	return copy_to_user(user, &v, sizeof(v)) ? -EFAULT : 0;
}

static int get_value(void *user, u32 *data)
{
	struct ethtool_value v;
	if (copy_from_user(&v, user, sizeof(v)))
		return -EFAULT;
	*data = v.data;
	return 0;
}

static int ethtool_set_tso(struct netdevice *dev, u32 on)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_tso)
		return -EOPNOTSUPP;
	if (on && !(dev->features & NETIF_F_SG))
		return -EINVAL;
	return ops->set_tso(dev, on);
}

static int ethtool_set_ufo(struct netdevice *dev, u32 on)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_ufo)
		return -EOPNOTSUPP;
	if (on && (dev->features & (NETIF_F_SG | NETIF_F_HW_CSUM)) != (NETIF_F_SG | NETIF_F_HW_CSUM))
		return -EINVAL;
	return ops->set_ufo(dev, on);
}

static int ethtool_set_sg(struct netdevice *dev, u32 on)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->set_sg)
		return -EOPNOTSUPP;
	if (on && !(dev->features & NETIF_F_ALL_CSUM))
		return -EINVAL;
	if (!on) {
		if (ops->set_tso)
			if (int err = ops->set_tso(dev, 0); err)
				return err;
		if (ops->set_ufo)
			if (int err = ops->set_ufo(dev, 0); err)
				return err;
	}
	return ops->set_sg(dev, on);
}

static int ethtool_drvinfo(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_drvinfo)
		return -EOPNOTSUPP;
	struct ethtool_drvinfo info = {};
	info.cmd = 3;
	ops->get_drvinfo(dev, &info);
	if (ops->get_sset_count) {
		int n = ops->get_sset_count(dev, 0);
		info.testinfo_len = n > 0 ? (u32)n : 0;
		n = ops->get_sset_count(dev, 1);
		info.n_stats = n > 0 ? (u32)n : 0;
		n = ops->get_sset_count(dev, 2);
		info.n_priv_flags = n > 0 ? (u32)n : 0;
	} else {
		if (ops->self_test_count)
			info.testinfo_len = (u32)ops->self_test_count(dev);
		if (ops->get_stats_count)
			info.n_stats = (u32)ops->get_stats_count(dev);
	}
	if (ops->get_regs_len)
		info.regdump_len = (u32)ops->get_regs_len(dev);
	if (ops->get_eeprom_len)
		info.eedump_len = (u32)ops->get_eeprom_len(dev);
	return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

static int ethtool_perm_addr(struct netdevice *dev, void *user)
{
	struct ethtool_perm_addr hdr;
	if (copy_from_user(&hdr, user, sizeof(hdr)))
		return -EFAULT;
	if (hdr.size < dev->addr_len)
		return -ETOOSMALL;
	hdr.size = dev->addr_len;
	if (copy_to_user(user, &hdr, sizeof(hdr)))
		return -EFAULT;
	return copy_to_user((char *)user + sizeof(hdr), dev->perm_addr, dev->addr_len) ? -EFAULT : 0;
}

static int ethtool_command(struct netdevice *dev, u32 cmd, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	u32 data;
	auto get = [&](u32 (*slot)(struct netdevice *), u32 (*dflt)(struct netdevice *)) -> int {
		if (!slot)
			slot = dflt;
		if (!slot)
			return -EOPNOTSUPP;
		return put_value(user, cmd, slot(dev));
	};
	switch (cmd) {
	case 3:
		return ethtool_drvinfo(dev, user);
	case 7:
		return get(ops->get_msglevel, nullptr);
	case 8:
		if (!ops->set_msglevel)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		ops->set_msglevel(dev, data);
		return 0;
	case 9:
		return ops->nway_reset ? ops->nway_reset(dev) : -EOPNOTSUPP;
	case 10:
		return get(ops->get_link, nullptr);
	case 20:
		return get(ops->get_rx_csum, nullptr);
	case 21:
		if (!ops->set_rx_csum)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		return ops->set_rx_csum(dev, data);
	case 22:
		return get(ops->get_tx_csum, ethtool_op_get_tx_csum);
	case 23:
		if (!ops->set_tx_csum)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		if (!data && ops->set_sg)
			if (int err = ethtool_set_sg(dev, 0); err)
				return err;
		return ops->set_tx_csum(dev, data);
	case 24:
		return get(ops->get_sg, ethtool_op_get_sg);
	case 25:
		if (int err = get_value(user, &data); err)
			return err;
		return ethtool_set_sg(dev, data);
	case 28:
		if (!ops->phys_id)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		return ops->phys_id(dev, data);
	case 30:
		return get(ops->get_tso, ethtool_op_get_tso);
	case 31:
		if (int err = get_value(user, &data); err)
			return err;
		return ethtool_set_tso(dev, data);
	case 32:
		return ethtool_perm_addr(dev, user);
	case 33:
		return get(ops->get_ufo, ethtool_op_get_ufo);
	case 34:
		if (int err = get_value(user, &data); err)
			return err;
		return ethtool_set_ufo(dev, data);
	case 35:
		return put_value(user, cmd, (u32)(dev->features & NETIF_F_GSO));
	case 36:
		if (int err = get_value(user, &data); err)
			return err;
		return set_feature(dev, NETIF_F_GSO, data);
	case 37:
		return get(ops->get_flags, nullptr);
	case 38:
		if (!ops->set_flags)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		return ops->set_flags(dev, data);
	case 39:
		return get(ops->get_priv_flags, nullptr);
	case 40:
		if (!ops->set_priv_flags)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		return ops->set_priv_flags(dev, data);
	}
	// Settings, registers, wake-on-LAN, EEPROM, coalescing, rings, pause,
	// tests, strings, statistics and flow hashing have no driver here yet.
	return -EOPNOTSUPP;
}

EXTERN_C_BEGIN

int dev_ethtool(struct net_namespace *net, struct ifreq_record *ifr)
{
	struct netdevice *dev = __dev_get_by_name(net, ifr->name);
	if (!dev || !netif_device_present(dev))
		return -ENODEV;
	if (!dev->ethtool_ops)
		return -EOPNOTSUPP;
	void *user = (void *)ifr->data;
	u32 cmd;
	if (copy_from_user(&cmd, user, sizeof(cmd)))
		return -EFAULT;
	if (!unprivileged(cmd) && !capable(CAP_NET_ADMIN))
		return -EPERM;
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->begin)
		if (int err = ops->begin(dev); err < 0)
			return err;
	u64 old_features = dev->features;
	int rc = ethtool_command(dev, cmd, user);
	if (ops->complete)
		ops->complete(dev);
	if (old_features != dev->features)
		netdev_features_change(dev);
	return rc;
}

EXTERN_C_END
