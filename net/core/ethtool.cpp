// The device tool ioctl: finds the device, checks the command's privilege
// and runs the driver's slot, with the defaults that change features.
#include <quarn/ethtool.h>
#include <quarn/netdevice.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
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

// A fixed record filled by the driver: zeroed, its command set, then copied
// back whole when the slot did not fail.
template <typename R, typename Slot> static int get_record(struct netdevice *dev, void *user, u32 cmd, Slot slot)
{
	if (!slot)
		return -EOPNOTSUPP;
	R rec = {};
	rec.cmd = cmd;
	if constexpr (requires { (int)slot(dev, &rec); }) {
		if (int err = slot(dev, &rec); err < 0)
			return err;
	} else {
		slot(dev, &rec);
	}
	return copy_to_user(user, &rec, sizeof(rec)) ? -EFAULT : 0;
}

// A fixed record from the caller handed to the driver.
template <typename R> static int set_record(struct netdevice *dev, void *user, int (*slot)(struct netdevice *, R *))
{
	if (!slot)
		return -EOPNOTSUPP;
	R rec;
	if (copy_from_user(&rec, user, sizeof(rec)))
		return -EFAULT;
	return slot(dev, &rec);
}

// The count of a string set: slot 40 when the driver has it, else the
// older per-set counts (tests, statistics); -EOPNOTSUPP when none answers.
static int set_count(struct netdevice *dev, u32 set)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (ops->get_sset_count)
		return ops->get_sset_count(dev, (int)set);
	int (*older)(struct netdevice *) = nullptr;
	if (set == ETH_SS_TEST)
		older = ops->self_test_count;
	else if (set == ETH_SS_STATS)
		older = ops->get_stats_count;
	else
		return -EINVAL;
	return older ? older(dev) : -EOPNOTSUPP;
}

// A kernel buffer for count items of size bytes; null when it cannot be had.
static void *items_buffer(int count, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow((size_t)count, size, &bytes))
		return nullptr;
	return kzalloc(bytes, GFP_KERNEL);
}

static int ethtool_get_regs(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_regs || !ops->get_regs_len)
		return -EOPNOTSUPP;
	struct ethtool_regs regs;
	if (copy_from_user(&regs, user, sizeof(regs)))
		return -EFAULT;
	int reglen = ops->get_regs_len(dev);
	if (reglen < 0)
		return reglen;
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	void *buf = kzalloc((size_t)reglen, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ops->get_regs(dev, &regs, buf);
	int err = -EFAULT;
	// The driver may shorten the length; never past its own buffer.
	if (regs.len > (u32)reglen)
		regs.len = (u32)reglen;
	if (!copy_to_user(user, &regs, sizeof(regs)) &&
	    !copy_to_user((char *)user + sizeof(regs), buf, regs.len))
		err = 0;
	kfree(buf);
	return err;
}

// Checks an EEPROM request against the driver's length: 0 or -EINVAL.
static int eeprom_range_ok(struct netdevice *dev, const struct ethtool_eeprom *ee)
{
	int size = dev->ethtool_ops->get_eeprom_len(dev);
	u32 end;
	if (!ee->len || __builtin_add_overflow(ee->offset, ee->len, &end) || size < 0 || end > (u32)size)
		return -EINVAL;
	return 0;
}

// Reads or writes the EEPROM through one page, a chunk at a time; a read
// copies the header back with the bytes moved and the first byte's offset.
static int ethtool_eeprom_transfer(struct netdevice *dev, void *user, bool write)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	int (*slot)(struct netdevice *, struct ethtool_eeprom *, u8 *) = write ? ops->set_eeprom : ops->get_eeprom;
	if (!slot || !ops->get_eeprom_len)
		return -EOPNOTSUPP;
	struct ethtool_eeprom ee;
	if (copy_from_user(&ee, user, sizeof(ee)))
		return -EFAULT;
	if (int err = eeprom_range_ok(dev, &ee); err)
		return err;
	u8 *page = (u8 *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	char *at = (char *)user + sizeof(ee);
	u32 left = ee.len, first = ee.offset;
	int err = 0;
	while (left) {
		u32 chunk = left < PAGE_SIZE ? left : (u32)PAGE_SIZE;
		ee.len = chunk;
		if (write && copy_from_user(page, at, chunk)) {
			err = -EFAULT;
			break;
		}
		if ((err = slot(dev, &ee, page)))
			break;
		// A driver that moved nothing would keep us here for good.
		if (!ee.len || ee.len > chunk)
			break;
		if (!write && copy_to_user(at, page, ee.len)) {
			err = -EFAULT;
			break;
		}
		at += ee.len;
		ee.offset += ee.len;
		left -= ee.len;
	}
	kfree(page);
	if (err || write)
		return err;
	ee.len = (u32)(at - ((char *)user + sizeof(ee)));
	ee.offset = first;
	return copy_to_user(user, &ee, sizeof(ee)) ? -EFAULT : 0;
}

static int ethtool_self_test(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->self_test)
		return -EOPNOTSUPP;
	int count = set_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	WARN_ON(count == 0);
	struct ethtool_test test;
	if (copy_from_user(&test, user, sizeof(test)))
		return -EFAULT;
	test.len = (u32)count;
	u64 *data = (u64 *)items_buffer(count, sizeof(u64));
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	int err = -EFAULT;
	if (!copy_to_user(user, &test, sizeof(test)) &&
	    !copy_to_user((char *)user + sizeof(test), data, (size_t)count * sizeof(u64)))
		err = 0;
	kfree(data);
	return err;
}

static int ethtool_get_strings(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_strings)
		return -EOPNOTSUPP;
	struct ethtool_gstrings gs;
	if (copy_from_user(&gs, user, sizeof(gs)))
		return -EFAULT;
	int count = set_count(dev, gs.string_set);
	if (count < 0)
		return count;
	gs.len = (u32)count;
	u8 *data = (u8 *)items_buffer(count, ETH_GSTRING_LEN);
	if (!data)
		return -ENOMEM;
	ops->get_strings(dev, gs.string_set, data);
	int err = -EFAULT;
	if (!copy_to_user(user, &gs, sizeof(gs)) &&
	    !copy_to_user((char *)user + sizeof(gs), data, (size_t)count * ETH_GSTRING_LEN))
		err = 0;
	kfree(data);
	return err;
}

static int ethtool_get_stats(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_ethtool_stats)
		return -EOPNOTSUPP;
	int count = set_count(dev, ETH_SS_STATS);
	if (count < 0)
		return count;
	WARN_ON(count == 0);
	struct ethtool_stats stats;
	if (copy_from_user(&stats, user, sizeof(stats)))
		return -EFAULT;
	stats.n_stats = (u32)count;
	u64 *data = (u64 *)items_buffer(count, sizeof(u64));
	if (!data)
		return -ENOMEM;
	ops->get_ethtool_stats(dev, &stats, data);
	int err = -EFAULT;
	if (!copy_to_user(user, &stats, sizeof(stats)) &&
	    !copy_to_user((char *)user + sizeof(stats), data, (size_t)count * sizeof(u64)))
		err = 0;
	kfree(data);
	return err;
}

static int ethtool_get_rxhash(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_rxhash)
		return -EOPNOTSUPP;
	struct ethtool_rxnfc info;
	if (copy_from_user(&info, user, sizeof(info)))
		return -EFAULT;
	if (int err = ops->get_rxhash(dev, &info); err < 0)
		return err;
	return copy_to_user(user, &info, sizeof(info)) ? -EFAULT : 0;
}

static int ethtool_drvinfo(struct netdevice *dev, void *user)
{
	const struct ethtool_ops *ops = dev->ethtool_ops;
	if (!ops->get_drvinfo)
		return -EOPNOTSUPP;
	struct ethtool_drvinfo info = {};
	info.cmd = 3;
	ops->get_drvinfo(dev, &info);
	// A negative count leaves its field zero.
	int n = set_count(dev, ETH_SS_TEST);
	info.testinfo_len = n > 0 ? (u32)n : 0;
	n = set_count(dev, ETH_SS_STATS);
	info.n_stats = n > 0 ? (u32)n : 0;
	n = set_count(dev, ETH_SS_PRIV_FLAGS);
	info.n_priv_flags = n > 0 ? (u32)n : 0;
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
	case 1:
		return get_record<struct ethtool_cmd>(dev, user, cmd, ops->get_settings);
	case 2:
		return set_record(dev, user, ops->set_settings);
	case 3:
		return ethtool_drvinfo(dev, user);
	case 4:
		return ethtool_get_regs(dev, user);
	case 5:
		return get_record<struct ethtool_wolinfo>(dev, user, cmd, ops->get_wol);
	case 6:
		return set_record(dev, user, ops->set_wol);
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
	case 11:
		return ethtool_eeprom_transfer(dev, user, false);
	case 12:
		return ethtool_eeprom_transfer(dev, user, true);
	case 14:
		return get_record<struct ethtool_coalesce>(dev, user, cmd, ops->get_coalesce);
	case 15:
		return set_record(dev, user, ops->set_coalesce);
	case 16:
		return get_record<struct ethtool_ringparam>(dev, user, cmd, ops->get_ringparam);
	case 17:
		return set_record(dev, user, ops->set_ringparam);
	case 18:
		return get_record<struct ethtool_pauseparam>(dev, user, cmd, ops->get_pauseparam);
	case 19:
		return set_record(dev, user, ops->set_pauseparam);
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
	case 26:
		return ethtool_self_test(dev, user);
	case 27:
		return ethtool_get_strings(dev, user);
	case 28:
		if (!ops->phys_id)
			return -EOPNOTSUPP;
		if (int err = get_value(user, &data); err)
			return err;
		return ops->phys_id(dev, data);
	case 29:
		return ethtool_get_stats(dev, user);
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
	case 41:
		return ethtool_get_rxhash(dev, user);
	case 42:
		return set_record(dev, user, ops->set_rxhash);
	}
	return -EOPNOTSUPP;
}

EXTERN_C_BEGIN

int ethtool_dispatch(struct net_namespace *net, struct ifreq_record *ifr)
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
