// The class "net": each device of the initial namespace in sysfs with its
// attributes, the "statistics" group and its hot-plug variables.
#include <quarn/netdevice.h>
#include <quarn/etherdevice.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include "dev_internal.h"

// Ties a network device's sysfs entry and its memory to the struct device embedded in it as ndev.
// Reads turn that struct back into the netdevice and mostly format under dev_base_lock, while
// writes go through store_with and hold the configuration lock instead. netdev_class_init has to
// run before the first device is added, since it fills the statistics list and registers the
// class. A device then passes through netdev_sysfs_add, perhaps hide and readd, then
// netdev_sysfs_remove and netdev_sysfs_release. sysfs_ready says that the struct device was
// initialized, sysfs_added that its entry is visible.
static struct netdevice *to_net_dev(struct device *d) { return container_of(d, struct netdevice, ndev); }

// Relies on the order of the NETREG_ values: states up to NETREG_REGISTERED pass, later ones fail.
static bool dev_alive(const struct netdevice *dev) { return dev->reg_state <= NETREG_REGISTERED; }

// Formats one field under the list lock; -22 once the device is going.
template <typename F> static ssize_t show_locked(struct device *d, char *buf, F format)
{
	struct netdevice *dev = to_net_dev(d);
	// Taken before the state test and kept until the text is written, so one hold covers both. The
	// format callback therefore runs with bottom halves off and must not sleep.
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	if (!dev_alive(dev))
		return -EINVAL;
	return format(dev, buf);
}

// The field name yields both the function's name and the member read, so NETDEV_SHOW(mtu, "%d\n")
// defines show_mtu; for an mtu of 1500 it writes "1500" with a newline and returns 5. The format
// must match the member's type.
#define NETDEV_SHOW(field, fmt)                                                                               \
	static ssize_t show_##field(struct device *d, struct device_attribute *, char *buf)                 \
	{                                                                                                     \
		return show_locked(d, buf, [](struct netdevice *dev, char *b) {                            \
			return (ssize_t)snprintf(b, 4096, fmt, dev->field);                                \
		});                                                                                           \
	}

NETDEV_SHOW(addr_len, "%d\n")
NETDEV_SHOW(dev_id, "%#x\n")
NETDEV_SHOW(iflink, "%d\n")
NETDEV_SHOW(ifindex, "%d\n")
NETDEV_SHOW(features, "%#lx\n")
NETDEV_SHOW(type, "%d\n")
NETDEV_SHOW(link_mode, "%d\n")
NETDEV_SHOW(mtu, "%d\n")
NETDEV_SHOW(flags, "%#x\n")
NETDEV_SHOW(tx_queue_len, "%lu\n")

static ssize_t show_address(struct device *d, struct device_attribute *, char *buf)
{
	return show_locked(d, buf,
			   [](struct netdevice *dev, char *b) { return sysfs_format_mac(b, dev->address, dev->addr_len); });
}

static ssize_t show_broadcast(struct device *d, struct device_attribute *, char *buf)
{
	struct netdevice *dev = to_net_dev(d);
	if (!dev_alive(dev))
		return -EINVAL;
	return sysfs_format_mac(buf, dev->broadcast, dev->addr_len);
}

static ssize_t show_carrier(struct device *d, struct device_attribute *, char *buf)
{
	struct netdevice *dev = to_net_dev(d);
	// A device that is down gives an error here rather than 0, so a reader can tell "not running"
	// from "no carrier".
	if (!netif_running(dev))
		return -EINVAL;
	return snprintf(buf, 4096, "%d\n", netif_carrier_ok(dev) ? 1 : 0);
}

static ssize_t show_dormant(struct device *d, struct device_attribute *, char *buf)
{
	struct netdevice *dev = to_net_dev(d);
	if (!netif_running(dev))
		return -EINVAL;
	return snprintf(buf, 4096, "%d\n", netif_dormant(dev) ? 1 : 0);
}

// Indexed by the operstate number, so the entries must stay in the order of the IF_OPER_ values.
static const char *const operstates[] = {"unknown", "notpresent", "down", "lowerlayerdown",
					 "testing", "dormant", "up"};

static ssize_t show_operstate(struct device *d, struct device_attribute *, char *buf)
{
	return show_locked(d, buf, [](struct netdevice *dev, char *b) -> ssize_t {
		// A device that is not running reads as "down", whatever operstate still holds.
		u8 state = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
		if (state >= ARRAY_SIZE(operstates))
			return -EINVAL;
		return snprintf(b, 4096, "%s\n", operstates[state]);
	});
}

// Parses the number, then applies it under the configuration lock.
static ssize_t store_with(struct device *d, const char *buf, size_t len, int (*set)(struct netdevice *, unsigned long))
{
	struct netdevice *dev = to_net_dev(d);
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	char *end;
	// Base 0 takes decimal, octal and hex, so "1500" and "0x5dc" mean the same. Only input without
	// a number is refused; what follows the number, such as the newline from echo, is ignored.
	unsigned long value = simple_strtoul(buf, &end, 0);
	if (end == buf)
		return -EINVAL;
	// The state is tested under the lock, because the device may have begun to unregister while
	// this write waited for it.
	rtnl_lock();
	int err = dev_alive(dev) ? set(dev, value) : -EINVAL;
	rtnl_unlock();
	// Success reports the whole input as consumed; a smaller count would make the writer send the
	// rest as a new value.
	return err < 0 ? err : (ssize_t)len;
}

static ssize_t store_mtu(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return store_with(d, buf, len, [](struct netdevice *dev, unsigned long v) { return dev_set_mtu(dev, (int)v); });
}

static ssize_t store_flags(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	return store_with(d, buf, len,
			  [](struct netdevice *dev, unsigned long v) { return dev_change_flags(dev, (unsigned int)v); });
}

static ssize_t store_tx_queue_len(struct device *d, struct device_attribute *, const char *buf, size_t len)
{
	// pfifo_fast_enqueue reads the length for each packet, so a new limit applies from the next
	// one. Packets already queued stay.
	return store_with(d, buf, len, [](struct netdevice *dev, unsigned long v) {
		dev->tx_queue_len = v;
		return 0;
	});
}

static struct device_attribute net_class_attributes[] = {
	__ATTR(addr_len, 0444, show_addr_len, nullptr),
	__ATTR(dev_id, 0444, show_dev_id, nullptr),
	__ATTR(iflink, 0444, show_iflink, nullptr),
	__ATTR(ifindex, 0444, show_ifindex, nullptr),
	__ATTR(features, 0444, show_features, nullptr),
	__ATTR(type, 0444, show_type, nullptr),
	__ATTR(link_mode, 0444, show_link_mode, nullptr),
	__ATTR(address, 0444, show_address, nullptr),
	__ATTR(broadcast, 0444, show_broadcast, nullptr),
	__ATTR(carrier, 0444, show_carrier, nullptr),
	__ATTR(dormant, 0444, show_dormant, nullptr),
	__ATTR(operstate, 0444, show_operstate, nullptr),
	__ATTR(mtu, 0644, show_mtu, store_mtu),
	__ATTR(flags, 0644, show_flags, store_flags),
	__ATTR(tx_queue_len, 0644, show_tx_queue_len, store_tx_queue_len),
	{{nullptr, nullptr, 0}, nullptr, nullptr},
};

// One statistics file per counter, by its position in the record.
static ssize_t show_stat(struct device *d, struct device_attribute *attr, char *buf);

#define NETSTAT_ATTR(name) __ATTR(name, 0444, show_stat, nullptr)
// show_stat turns an entry's place here into a place in struct netdev_stats, so both must have the
// same order: rx_bytes is entry 2 and reads the third unsigned long.
static struct device_attribute stat_attrs[] = {
	NETSTAT_ATTR(rx_packets),	 NETSTAT_ATTR(tx_packets),	 NETSTAT_ATTR(rx_bytes),
	NETSTAT_ATTR(tx_bytes),		 NETSTAT_ATTR(rx_errors),	 NETSTAT_ATTR(tx_errors),
	NETSTAT_ATTR(rx_dropped),	 NETSTAT_ATTR(tx_dropped),	 NETSTAT_ATTR(multicast),
	NETSTAT_ATTR(collisions),	 NETSTAT_ATTR(rx_length_errors), NETSTAT_ATTR(rx_over_errors),
	NETSTAT_ATTR(rx_crc_errors),	 NETSTAT_ATTR(rx_frame_errors),	 NETSTAT_ATTR(rx_fifo_errors),
	NETSTAT_ATTR(rx_missed_errors), NETSTAT_ATTR(tx_aborted_errors), NETSTAT_ATTR(tx_carrier_errors),
	NETSTAT_ATTR(tx_fifo_errors),	 NETSTAT_ATTR(tx_heartbeat_errors), NETSTAT_ATTR(tx_window_errors),
	NETSTAT_ATTR(rx_compressed),	 NETSTAT_ATTR(tx_compressed),
};
// Catches a counter added on one side only; it compares the counts, not the order.
static_assert(ARRAY_SIZE(stat_attrs) == sizeof(struct netdev_stats) / sizeof(unsigned long));

static ssize_t show_stat(struct device *d, struct device_attribute *attr, char *buf)
{
	struct netdevice *dev = to_net_dev(d);
	long index = attr - stat_attrs;
	WARN_ON(index < 0 || index >= (long)ARRAY_SIZE(stat_attrs));
	read_lock_guard<irq_mode::bh> g(dev_base_lock);
	// The range is tested again because WARN_ON only reports and lets the function go on.
	if (!dev_alive(dev) || index < 0 || index >= (long)ARRAY_SIZE(stat_attrs))
		return -EINVAL;
	// Called with dev_base_lock held and bottom halves off, so the driver's method must not sleep.
	struct netdev_stats *s = dev->op_get_stats(dev);
	return snprintf(buf, 4096, "%lu\n", ((const unsigned long *)s)[index]);
}

// One slot longer than stat_attrs: netdev_class_init leaves the last one null, and that ends the
// list.
static struct attribute *stat_attr_list[ARRAY_SIZE(stat_attrs) + 1];
static const struct attribute_group netstat_group = {.name = "statistics", .is_visible = nullptr,
						     .attrs = stat_attr_list};
static const struct attribute_group *net_groups[] = {&netstat_group, nullptr};

static int netdev_uevent(struct device *d, struct uevent_env *env)
{
	struct netdevice *dev = to_net_dev(d);
	if (int err = add_uevent_var(env, "INTERFACE=%s", dev->name); err)
		return err;
	return add_uevent_var(env, "IFINDEX=%d", dev->ifindex);
}

static void netdev_release(struct device *d)
{
	struct netdevice *dev = to_net_dev(d);
	// The memory may go only after unregistration has run its full course; a reference dropped too
	// often would show up here.
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	netdev_free_memory(dev);
}

static struct dev_class net_class = {
	.name = "net",
	.owner = nullptr,
	.class_attrs = nullptr,
	.dev_attrs = net_class_attributes,
	.dev_kobj = nullptr,
	.dev_uevent = netdev_uevent,
	.class_release = nullptr,
	.dev_release = netdev_release,
};

int netdev_class_init(void)
{
	for (size_t i = 0; i < ARRAY_SIZE(stat_attrs); i++)
		stat_attr_list[i] = &stat_attrs[i].attr;
	return class_register(&net_class);
}

int netdev_class_create_file(const struct class_attribute *attr) { return class_create_file(&net_class, attr); }

void netdev_class_remove_file(const struct class_attribute *attr) { class_remove_file(&net_class, attr); }

int netdev_sysfs_add(struct netdevice *dev)
{
	struct device *d = &dev->ndev;
	// Sets the first reference. From here on the memory belongs to the reference count, which
	// sysfs_ready records even if a later step fails.
	device_initialize(d);
	d->cls = &net_class;
	d->parent = dev->parent;
	d->groups = net_groups;
	dev_set_drvdata(d, dev);
	dev->sysfs_ready = 1;
	// A device of another namespace keeps an initialized struct device without an entry, and that
	// counts as success.
	if (dev->net != &init_net)
		return 0;
	if (int err = dev_set_name(d, "%s", dev->name); err)
		return err;
	int err = device_add(d);
	if (!err)
		dev->sysfs_added = 1;
	return err;
}

void netdev_sysfs_remove(struct netdevice *dev)
{
	// Taken whether or not an entry is visible, because netdev_sysfs_release drops two references
	// in either case. Call this once per device, before the release.
	get_device(&dev->ndev);
	if (dev->sysfs_added) {
		device_del(&dev->ndev);
		dev->sysfs_added = 0;
	}
}

void netdev_sysfs_hide(struct netdevice *dev)
{
	// Unlike netdev_sysfs_remove this takes no reference, so hiding and netdev_sysfs_readd can be
	// repeated without upsetting the count.
	if (dev->sysfs_added) {
		device_del(&dev->ndev);
		dev->sysfs_added = 0;
	}
}

int netdev_sysfs_readd(struct netdevice *dev)
{
	struct device *d = &dev->ndev;
	if (dev->net != &init_net || dev->sysfs_added)
		return 0;
	if (int err = dev_set_name(d, "%s", dev->name); err)
		return err;
	int err = device_add(d);
	if (!err)
		dev->sysfs_added = 1;
	return err;
}

int netdev_sysfs_rename(struct netdevice *dev)
{
	// Without an entry there is nothing to rename; netdev_sysfs_readd takes the current name when
	// it adds one.
	if (!dev->sysfs_added)
		return 0;
	return device_rename(&dev->ndev, dev->name);
}

void netdev_sysfs_release(struct netdevice *dev)
{
	// The device did not get as far as device_initialize, so it has no reference count to drop and
	// is freed directly.
	if (!dev->sysfs_ready) {
		netdev_free_memory(dev);
		return;
	}
	// The reference of device_initialize and the one netdev_sysfs_remove took.
	put_device(&dev->ndev);
	// If no one else holds a reference, this ends in netdev_release and frees dev, which must not
	// be touched afterwards.
	put_device(&dev->ndev);
}
