// Network devices: allocation, names and indexes, registration and the
// two-phase unregistration, the per-namespace tables, look-ups and the
// device event chain.
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/capability.h>
#include <quarn/ctype.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "dev_internal.h"

EXTERN_C_BEGIN

rwlock_t dev_base_lock = __RW_LOCK_UNLOCKED(dev_base_lock);
EXPORT_SYMBOL(dev_base_lock);
RAW_NOTIFIER_HEAD(netdev_chain);
EXPORT_SYMBOL(netdev_chain);

EXTERN_C_END

// Set until the device layer has started; registration before it is a bug.
bool netdev_boot_phase = true;

// Last index handed out, shared by all namespaces. netdev_next_ifindex steps it, and both of its
// callers assert the RTNL.
static int ifindex_counter;
// Devices unregistered under the configuration lock, finished at its release.
static LIST_HEAD(net_todo_list);
static DEFINE_SPINLOCK(net_todo_lock);

using write_base_guard = write_lock_guard<irq_mode::bh>;
using read_base_guard = read_lock_guard<irq_mode::bh>;

// Hashes at most IFNAMSIZ characters, so an unterminated full-length buffer is not overrun. For
// "lo", 'l' (108) gives (0 + 1728 + 6) * 11 = 19074 and 'o' (111) then gives (19074 + 1776 + 6) *
// 11 = 229416, which is reduced to a bucket number.
unsigned int netdev_name_hash(const char *name)
{
	unsigned int h = 0;
	for (int i = 0; i < IFNAMSIZ && name[i]; i++) {
		unsigned int c = (unsigned char)name[i];
		h = (h + (c << 4) + (c >> 4)) * 11;
	}
	return h % NETDEV_HASHENTRIES;
}

static struct hlist_head *name_bucket(struct net_namespace *net, const char *name)
{
	return &net->dev_name_head[netdev_name_hash(name)];
}

static struct hlist_head *index_bucket(struct net_namespace *net, int ifindex)
{
	// The cast keeps the remainder non-negative, so even a negative index from a caller lands on a
	// real bucket and simply finds nothing there.
	return &net->dev_index_head[(unsigned int)ifindex % NETDEV_HASHENTRIES];
}

// Empty bucket heads for one of a namespace's two device hashes.
static struct hlist_head *netdev_create_hash(void)
{
	return (struct hlist_head *)kzalloc(sizeof(struct hlist_head) * NETDEV_HASHENTRIES, GFP_KERNEL);
}

int netdev_ns_init(struct net_namespace *net)
{
	struct hlist_head *names = netdev_create_hash();
	struct hlist_head *indexes = netdev_create_hash();
	// Both allocations are tested together. kfree ignores a null pointer, so whichever one
	// succeeded is released without a separate case.
	if (!names || !indexes) {
		kfree(names);
		kfree(indexes);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&net->dev_base_head);
	net->dev_name_head = names;
	net->dev_index_head = indexes;
	if (int err = netdev_proc_net_init(net); err) {
		netdev_ns_exit(net);
		return err;
	}
	return 0;
}

void netdev_ns_exit(struct net_namespace *net)
{
	if (net->dev_name_head)
		netdev_proc_net_exit(net);
	kfree(net->dev_name_head);
	kfree(net->dev_index_head);
	// With the heads null, name_in_ns and index_in_ns answer "not found" for this namespace, and a
	// repeated exit skips the proc step and frees nothing twice.
	net->dev_name_head = net->dev_index_head = nullptr;
}

static struct netdevice *name_in_ns(struct net_namespace *net, const char *name)
{
	if (!net->dev_name_head)
		return nullptr;
	struct hlist_node *n;
	for (n = name_bucket(net, name)->first; n; n = n->next) {
		auto *dev = container_of(n, struct netdevice, name_hlist);
		// Buckets mix names with equal hashes, so the full name has to be compared as well.
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	}
	return nullptr;
}

static struct netdevice *index_in_ns(struct net_namespace *net, int ifindex)
{
	if (!net->dev_index_head)
		return nullptr;
	for (struct hlist_node *n = index_bucket(net, ifindex)->first; n; n = n->next) {
		auto *dev = container_of(n, struct netdevice, index_hlist);
		if (dev->ifindex == ifindex)
			return dev;
	}
	return nullptr;
}

EXTERN_C_BEGIN

// Names and indexes are unique across namespaces but for each process
// namespace's own "lo": the caller's namespace is searched first, so that
// its "lo" is its own and not the initial one.
struct netdevice *__dev_get_by_name(struct net_namespace *net, const char *name)
{
	// A null net skips the preferred namespace and goes straight to the search of all of them. No
	// lock or reference is taken here: the caller must keep the tables still, and the result is
	// good only for as long as it does.
	if (struct netdevice *dev = net ? name_in_ns(net, name) : nullptr)
		return dev;
	struct find {
		const char *name;
		struct netdevice *dev;
	} f = {name, nullptr};
	for_each_net_namespace(
		[](struct net_namespace *net, void *data) {
			auto *f = (find *)data;
			f->dev = name_in_ns(net, f->name);
			// A hit must end the walk, because the next visit would overwrite f->dev with its own
			// result.
			return f->dev ? 1 : 0;
		},
		&f);
	return f.dev;
}
EXPORT_SYMBOL(__dev_get_by_name);

// The reference is taken while the read lock still bars unlinking, so the device cannot leave the
// tables between the look-up and the hold. The caller owes a dev_put for a non-null result.
struct netdevice *dev_get_by_name(struct net_namespace *net, const char *name)
{
	read_base_guard g(dev_base_lock);
	struct netdevice *dev = __dev_get_by_name(net, name);
	if (dev)
		dev_hold(dev);
	return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

struct netdevice *__dev_get_by_index(struct net_namespace *net, int ifindex)
{
	if (struct netdevice *dev = net ? index_in_ns(net, ifindex) : nullptr)
		return dev;
	struct find {
		int ifindex;
		struct netdevice *dev;
	} f = {ifindex, nullptr};
	for_each_net_namespace(
		[](struct net_namespace *net, void *data) {
			auto *f = (find *)data;
			f->dev = index_in_ns(net, f->ifindex);
			return f->dev ? 1 : 0;
		},
		&f);
	return f.dev;
}
EXPORT_SYMBOL(__dev_get_by_index);

// Same contract as dev_get_by_name: a non-null result carries a reference that the caller must
// drop.
struct netdevice *dev_get_by_index(struct net_namespace *net, int ifindex)
{
	read_base_guard g(dev_base_lock);
	struct netdevice *dev = __dev_get_by_index(net, ifindex);
	if (dev)
		dev_hold(dev);
	return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

struct netdevice *dev_get_by_opqindex(u32 index)
{
	struct find {
		u32 index;
		struct netdevice *dev;
	} f = {index, nullptr};
	read_base_guard g(dev_base_lock);
	for_each_net_namespace(
		[](struct net_namespace *net, void *data) {
			auto *f = (find *)data;
			struct netdevice *dev;
			list_for_each_entry(dev, &net->dev_base_head, dev_list) if (dev->opaque_index == f->index)
			{
				f->dev = dev;
				return 1;
			}
			return 0;
		},
		&f);
	return f.dev;
}
EXPORT_SYMBOL(dev_get_by_opqindex);

// Looks only in the given namespace and returns no reference, so the result must be used under the
// RTNL or held before it is released. The comparison length is the device's own addr_len, so addr
// must be at least that long for every device of the type.
struct netdevice *dev_getbyhwaddr(struct net_namespace *net, unsigned short type, const u8 *addr)
{
	ASSERT_RTNL();
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list) if (dev->type == type &&
								     !memcmp(dev->address, addr, dev->addr_len))
		return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_getbyhwaddr);

struct netdevice *__dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type)
{
	ASSERT_RTNL();
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list) if (dev->type == type) return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_getfirstbyhwtype);

// Takes the RTNL itself, so it must not be called with it held. The hold comes before the unlock,
// which lets the caller use the device afterwards, and drop it with dev_put.
struct netdevice *dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type)
{
	rtnl_lock();
	struct netdevice *dev = __dev_getfirstbyhwtype(net, type);
	if (dev)
		dev_hold(dev);
	rtnl_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_getfirstbyhwtype);

struct netdevice *dev_get_by_flags(struct net_namespace *net, unsigned short flags, unsigned short mask)
{
	read_base_guard g(dev_base_lock);
	struct netdevice *dev;
	// The exclusive or leaves a 1 where the two differ, and the mask discards the bits the caller
	// does not care about. Flags 0x43 against a wanted 0x41 with mask 0x41 differ in 0x02 only, so
	// they match.
	list_for_each_entry(dev, &net->dev_base_head, dev_list) if (((dev->flags ^ flags) & mask) == 0)
	{
		dev_hold(dev);
		return dev;
	}
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_flags);

void dev_load(struct net_namespace *net, const char *name)
{
	struct netdevice *dev;
	{
		// The lock covers the look-up only and is gone before request_module, which can sleep. The
		// pointer is later tested for null and never followed, so no reference is needed.
		read_base_guard g(dev_base_lock);
		dev = __dev_get_by_name(net, name);
	}
	if (!dev && capable(CAP_SYS_MODULE))
		(void)request_module("%s", name);
}
EXPORT_SYMBOL(dev_load);

int netdev_index_by_name(struct net_namespace *net, const char *name)
{
	// The index is read under the lock, which spares a reference: the device itself never leaves
	// this function.
	read_base_guard g(dev_base_lock);
	struct netdevice *dev = __dev_get_by_name(net, name);
	return dev ? dev->ifindex : -ENODEV;
}
EXPORT_SYMBOL(netdev_index_by_name);

// Returns 1 for a usable name and 0 otherwise. The longest accepted name has IFNAMSIZ - 1
// characters, leaving room for the terminator. Slashes and the two dot names are refused because a
// device name also serves as a directory name in sysfs. A '%' passes, so patterns are accepted
// here too.
int dev_valid_name(const char *name)
{
	if (!*name)
		return 0;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return 0;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return 0;
	for (; *name; name++)
		if (*name == '/' || isspace((unsigned char)*name))
			return 0;
	return 1;
}
EXPORT_SYMBOL(dev_valid_name);

EXTERN_C_END

// The unit a pattern with one "%d" leaves free in the namespace, with the
// name it gives in buf; -23 when that name exists anywhere.
static int netdev_pick_name(struct net_namespace *net, char *buf, const char *pattern)
{
	// One bit for each unit in a single page: 4096 bytes of 8 bits track units 0 to 32767.
	constexpr int max_units = 8 * 4096;
	int unit = 0;
	const char *p = strchr(pattern, '%');
	if (p) {
		// The pattern is later used as a format for sscanf and snprintf with one int argument, so
		// anything but a single "%d" must be turned away here.
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		auto *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
		if (!inuse)
			return -ENOMEM;
		struct netdevice *d;
		list_for_each_entry(d, &net->dev_base_head, dev_list)
		{
			int u;
			if (sscanf(d->name, pattern, &u) != 1 || u < 0 || u >= max_units)
				continue;
			char probe[IFNAMSIZ];
			// Printing the unit back rejects names that merely scan. With "eth%d", "eth01" scans
			// as 1 but prints as "eth1", so it does not occupy unit 1. With eth0, eth1 and eth3
			// present, bits 0, 1 and 3 are set and unit 2 is chosen.
			snprintf(probe, sizeof(probe), pattern, u);
			if (!strncmp(probe, d->name, IFNAMSIZ))
				set_bit(u, inuse);
		}
		unit = find_first_zero_bit(inuse, max_units);
		free_page((unsigned long)inuse);
	}
	// A pattern without '%' arrives here with unit 0 and is copied as it stands, so a plain name
	// goes through the same uniqueness test.
	snprintf(buf, IFNAMSIZ, pattern, unit);
	// The bitmap saw only this namespace's devices, while this look-up covers the others as well,
	// so a unit that is free locally can still be refused.
	if (!__dev_get_by_name(net, buf))
		return unit;
	return -ENFILE;
}

EXTERN_C_BEGIN

int dev_alloc_name(struct netdevice *dev, const char *pattern)
{
	char buf[IFNAMSIZ];
	int unit = netdev_pick_name(dev->net, buf, pattern);
	if (unit >= 0)
		strlcpy(dev->name, buf, IFNAMSIZ);
	return unit;
}
EXPORT_SYMBOL(dev_alloc_name);

void netdev_ifindex_counter_set(int value) { ifindex_counter = value; }

EXTERN_C_END

static int netdev_next_ifindex(struct net_namespace *net)
{
	for (;;) {
		// Wrapping before the increment avoids signed overflow: after 0x7fffffff the next
		// candidate is 1, and 0 is not handed out. Indexes still in use after a wrap are stepped
		// over by the look-up.
		if (ifindex_counter >= 0x7fffffff)
			ifindex_counter = 0;
		int index = ++ifindex_counter;
		if (!__dev_get_by_index(net, index))
			return index;
	}
}

// A callback's encoded answer as 0 or a negated error.
static int notifier_to_errno(int ret)
{
	ret &= ~NOTIFY_STOP_MASK;
	// Values 0 and 1 mean no objection, and larger ones carry an error offset by one: 18 becomes 1
	// - 18 = -17, which is -EEXIST.
	return ret > 1 ? 1 - ret : 0;
}

EXTERN_C_BEGIN

int netdev_event_notify(unsigned long event, struct netdevice *dev)
{
	return raw_notifier_call_chain(&netdev_chain, event, dev);
}
EXPORT_SYMBOL(netdev_event_notify);

void synchronize_net(void)
{
	// This waits for current RCU readers to finish, so it must not be called under a spinlock or
	// in other atomic context.
	might_sleep();
	synchronize_rcu();
}
EXPORT_SYMBOL(synchronize_net);

struct netdev_stats *netdev_get_internal_stats(struct netdevice *dev) { return &dev->stats; }
EXPORT_SYMBOL(netdev_get_internal_stats);

// The device record and the private area share one block, and the tx queues have a second one.
// Returns null on a negative private size, no queues or lack of memory; a name that does not fit
// stops the kernel. The result is not registered, belongs to the caller and goes back through
// free_netdev.
struct netdevice *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(struct netdevice *),
				  unsigned int queue_count)
{
	BUG_ON(strlen(name) >= IFNAMSIZ);
	if (sizeof_priv < 0 || !queue_count)
		return nullptr;
	constexpr size_t align = 32;
	// Rounding the record up to 32 bytes makes the private area behind it aligned as well: 1000
	// bytes would become 1031 & ~31 = 1024.
	size_t record = (sizeof(struct netdevice) + align - 1) & ~(align - 1);
	void *p = kzalloc(record + (size_t)sizeof_priv + align - 1, GFP_KERNEL);
	if (!p) {
		printk(KERN_ERR "alloc_netdev: Unable to allocate device.\n");
		return nullptr;
	}
	// The extra 31 bytes allocated leave room to move the record up to a 32-byte boundary. A block
	// starting 16 bytes past one is moved by 16, and alloc_gap keeps that 16 so that the address
	// kzalloc returned can be recovered for kfree.
	auto *dev = (struct netdevice *)(((unsigned long)p + align - 1) & ~(align - 1));
	dev->alloc_gap = (u16)((char *)dev - (char *)p);
	auto *tx = (struct dev_queue *)kzalloc(sizeof(struct dev_queue) * queue_count, GFP_KERNEL);
	if (!tx) {
		printk(KERN_ERR "alloc_netdev: Unable to allocate tx qdiscs.\n");
		kfree(p);
		return nullptr;
	}
	dev->net = &init_net;
	dev->tx_queues = tx;
	dev->num_tx_queues = dev->real_num_tx_queues = queue_count;
	if (sizeof_priv)
		dev->priv = (char *)dev + record;
	dev->gso_max_size = 65536;
	for (unsigned int i = 0; i < queue_count; i++) {
		tx[i].dev = dev;
		tx[i].xmit_lock_owner = -1;
	}
	dev->rx_queue.dev = dev;
	dev->rx_queue.xmit_lock_owner = -1;
	bh_spin_lock_init(&dev->tx_global_lock);
	dev->op_get_stats = netdev_get_internal_stats;
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->todo_list);
	// The callback runs after the defaults, so it can override them, but before the name is
	// copied, so a name it sets is replaced by the argument.
	setup(dev);
	strlcpy(dev->name, name, IFNAMSIZ);
	return dev;
}
EXPORT_SYMBOL(alloc_netdev_mq);

void free_netdev(struct netdevice *dev)
{
	kfree(dev->tx_queues);
	dev->tx_queues = nullptr;
	// A device that never completed registration has no sysfs object sharing its memory, so the
	// record is freed at once. Otherwise it must have finished unregistering, and
	// netdev_free_memory frees it after the sysfs release.
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		kfree((char *)dev - dev->alloc_gap);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_UNREGISTERED);
	dev->reg_state = NETREG_RELEASED;
	netdev_sysfs_release(dev);
}
EXPORT_SYMBOL(free_netdev);

EXTERN_C_END

// The record's memory, once its sysfs device is gone too.
void netdev_free_memory(struct netdevice *dev)
{
	BUG_ON(dev->reg_state != NETREG_RELEASED);
	kfree((char *)dev - dev->alloc_gap);
}

// The buckets follow from dev->net, dev->name and dev->ifindex, so all three must be final before
// this call. Changes to the tables are made with the RTNL and this write lock together, which lets
// readers rely on either one.
static void netdev_link_lists(struct netdevice *dev)
{
	struct net_namespace *net = dev->net;
	write_base_guard g(dev_base_lock);
	list_add_tail(&dev->dev_list, &net->dev_base_head);
	hlist_add_head(&dev->name_hlist, name_bucket(net, dev->name));
	hlist_add_head(&dev->index_hlist, index_bucket(net, dev->ifindex));
}

// The initialising deletes leave the nodes empty rather than dangling, so a device changing
// namespace can be linked again.
static void netdev_unlink_lists(struct netdevice *dev)
{
	write_base_guard g(dev_base_lock);
	list_del_init(&dev->dev_list);
	hlist_del_init(&dev->name_hlist);
	hlist_del_init(&dev->index_hlist);
}

static void netdev_rehash_name(struct netdevice *dev)
{
	write_base_guard g(dev_base_lock);
	// Removal needs only the node itself, so it works although dev->name already holds the new
	// name. The insertion then picks the bucket from that new name.
	hlist_del(&dev->name_hlist);
	hlist_add_head(&dev->name_hlist, name_bucket(dev->net, dev->name));
}

// Every queue's lock is of one class, whichever device or queue it is.
static void netdev_init_queue_locks(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		__spin_lock_init(&dev->tx_queues[i].xmit_lock.raw, "&dev_queue->_xmit_lock", nullptr);
		dev->tx_queues[i].xmit_lock_owner = -1;
	}
	__spin_lock_init(&dev->rx_queue.xmit_lock.raw, "&dev_queue->_xmit_lock", nullptr);
}

// Clears what a device's features cannot have together, as drivers set them.
static void netdev_fix_features(struct netdevice *dev)
{
	u64 &f = dev->features;
	if ((f & NETIF_F_HW_CSUM) && (f & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed HW and IP checksum settings.\n", dev->name);
		f &= ~(u64)(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
	}
	if ((f & NETIF_F_NO_CSUM) && (f & (NETIF_F_HW_CSUM | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))) {
		printk(KERN_NOTICE "%s: mixed no checksumming and other settings.\n", dev->name);
		f &= ~(u64)(NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_HW_CSUM);
	}
	if ((f & NETIF_F_SG) && !(f & NETIF_F_ALL_CSUM)) {
		printk(KERN_NOTICE "%s: Dropping NETIF_F_SG since no checksum feature.\n", dev->name);
		f &= ~(u64)NETIF_F_SG;
	}
	if ((f & NETIF_F_TSO) && !(f & NETIF_F_SG)) {
		printk(KERN_NOTICE "%s: Dropping NETIF_F_TSO since no SG feature.\n", dev->name);
		f &= ~(u64)NETIF_F_TSO;
	}
	if (f & NETIF_F_UFO) {
		// UFO needs a checksum feature not tied to one protocol, so the IP or IPv6 checksum bits
		// alone are not enough for it.
		if (!(f & (NETIF_F_NO_CSUM | NETIF_F_HW_CSUM))) {
			printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_HW_CSUM feature.\n", dev->name);
			f &= ~(u64)NETIF_F_UFO;
		}
		if ((f & NETIF_F_UFO) && !(f & NETIF_F_SG)) {
			printk(KERN_ERR "%s: Dropping NETIF_F_UFO since no NETIF_F_SG feature.\n", dev->name);
			f &= ~(u64)NETIF_F_UFO;
		}
	}
	if (f & NETIF_F_SG)
		f |= NETIF_F_GSO;
}

// The first half of unregistration: the device leaves every table and its
// users are told; the reference wait comes at the lock's release.
static void netdev_unregister_prepare(struct netdevice *dev)
{
	// The state stays as it was, which is how unregister_netdevice knows not to queue the device.
	if (dev->reg_state == NETREG_UNINITIALIZED) {
		printk(KERN_DEBUG "unregister_netdevice: device %s/%p never was registered\n", dev->name, dev);
		WARN_ON(1);
		return;
	}
	BUG_ON(dev->reg_state != NETREG_REGISTERED);
	(void)dev_close(dev);
	// Unlinking comes first so that no new look-up finds the device. The wait below then lets RCU
	// readers already under way finish before dev_shutdown takes the queueing away.
	netdev_unlink_lists(dev);
	dev->reg_state = NETREG_UNREGISTERING;
	synchronize_net();
	dev_shutdown(dev);
	netdev_event_notify(NETDEV_UNREGISTER, dev);
	dev_addr_lists_discard(dev);
	if (dev->op_uninit)
		dev->op_uninit(dev);
	// Listeners have had the unregister event by now, so a device still attached to a master means
	// that one of them did not let go.
	WARN_ON(dev->master);
	netdev_sysfs_remove(dev);
	synchronize_net();
	// Drops the reference register_netdevice took for the tables. Other holders may remain, and
	// netdev_wait_allrefs waits for them.
	dev_put(dev);
}

EXTERN_C_BEGIN

int register_netdevice(struct netdevice *dev)
{
	BUG_ON(netdev_boot_phase);
	BUG_ON(dev->reg_state != NETREG_UNINITIALIZED);
	BUG_ON(!dev->net);
	ASSERT_RTNL();
	struct net_namespace *net = dev->net;

	bh_spin_lock_init(&dev->addr_list_lock);
	netdev_init_queue_locks(dev);
	// -1 marks "not set", so that op_init may choose a lower device. If it leaves the mark, the
	// device is its own link and gets its own index below.
	dev->iflink = -1;
	if (dev->op_init) {
		int err = dev->op_init(dev);
		// A positive answer from the driver becomes -EIO, so callers testing for a negative error
		// do not take it for success.
		if (err)
			return err < 0 ? err : -EIO;
	}
	int err;
	if (!dev_valid_name(dev->name)) {
		err = -EINVAL;
		goto uninit;
	}
	dev->ifindex = netdev_next_ifindex(net);
	if (dev->iflink == -1)
		dev->iflink = dev->ifindex;
	// Only the device's own namespace is searched, so each namespace can register its own "lo".
	if (name_in_ns(net, dev->name)) {
		err = -EEXIST;
		goto uninit;
	}
	netdev_fix_features(dev);
	err = netdev_sysfs_add(dev);
	if (err)
		goto uninit;
	// State, scheduler and reference are all in place before linking, because other contexts can
	// find the device as soon as it is in the tables.
	dev->reg_state = NETREG_REGISTERED;
	set_bit(__LINK_STATE_PRESENT, &dev->state);
	dev_init_scheduler(dev);
	dev_hold(dev);
	netdev_link_lists(dev);
	err = notifier_to_errno(netdev_event_notify(NETDEV_REGISTER, dev));
	if (err) {
		netdev_unregister_prepare(dev);
		dev->reg_state = NETREG_UNREGISTERED;
	}
	return err;
uninit:
	if (dev->op_uninit)
		dev->op_uninit(dev);
	return err;
}
EXPORT_SYMBOL(register_netdevice);

int register_netdev(struct netdevice *dev)
{
	rtnl_lock();
	int err = 0;
	if (strchr(dev->name, '%')) {
		err = dev_alloc_name(dev, dev->name);
		// dev_alloc_name returns the unit, not a status: the fourth "eth%d" yields 3, which must
		// not reach the caller as a result.
		if (err > 0)
			err = 0;
	}
	if (err >= 0)
		err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(register_netdev);

// Only queues the second half, so the device may still have users on return. Its memory must stay
// until netdev_reap_unregistered has seen the last reference go.
void unregister_netdevice(struct netdevice *dev)
{
	ASSERT_RTNL();
	netdev_unregister_prepare(dev);
	if (dev->reg_state != NETREG_UNREGISTERING)
		return;
	spin_guard g(net_todo_lock);
	list_add_tail(&dev->todo_list, &net_todo_list);
}
EXPORT_SYMBOL(unregister_netdevice);

void unregister_netdev(struct netdevice *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}
EXPORT_SYMBOL(unregister_netdev);

EXTERN_C_END

// Sleeps until the last holder has let the device go, repeating the
// unregister event for holders that missed it and warning every 10 s.
static void netdev_wait_allrefs(struct netdevice *dev)
{
	unsigned long rebroadcast = jiffies, warned = jiffies;
	while (atomic_read(&dev->refcnt) != 0) {
		if (time_after(jiffies, rebroadcast + HZ)) {
			rtnl_lock();
			netdev_event_notify(NETDEV_UNREGISTER, dev);
			if (test_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
				linkwatch_run_queue();
			__rtnl_unlock();
			rebroadcast = jiffies;
		}
		msleep(250);
		if (time_after(jiffies, warned + 10 * HZ)) {
			printk(KERN_EMERG "unregister_netdevice: waiting for %s to become free. Usage count = %d\n", dev->name,
			       atomic_read(&dev->refcnt));
			warned = jiffies;
		}
	}
}

EXTERN_C_BEGIN

void netdev_reap_unregistered(void)
{
	LIST_HEAD(list);
	{
		spin_guard g(net_todo_lock);
		// Moving the whole queue to a local list lets the spinlock go before the sleeping part,
		// and gives each entry to just one caller.
		list_splice_init(&net_todo_list, &list);
	}
	while (!list_empty(&list)) {
		auto *dev = list_first_entry(&list, struct netdevice, todo_list);
		list_del_init(&dev->todo_list);
		if (dev->reg_state != NETREG_UNREGISTERING) {
			printk(KERN_ERR "network todo '%s' but state %d\n", dev->name, dev->reg_state);
			dump_stack();
			continue;
		}
		// Set before the destructor runs, because free_netdev stops the kernel on a registered
		// device in any other state.
		dev->reg_state = NETREG_UNREGISTERED;
		backlog_purge_device(dev);
		netdev_wait_allrefs(dev);
		WARN_ON(dev->ip_ptr);
		WARN_ON(dev->proto_ptr_b);
		WARN_ON(dev->proto_ptr_c);
		// Comes last because the destructor may free the device. The loop does not touch dev
		// afterwards and takes its next entry from the list head.
		if (dev->op_destructor)
			dev->op_destructor(dev);
	}
}
EXPORT_SYMBOL(netdev_reap_unregistered);

// Works only on a device that is down. newname is also an output: for a pattern such as "eth%d"
// the name chosen is written back, so the buffer must hold IFNAMSIZ bytes. An error after the
// listeners were asked does not tell which name stayed, so read dev->name for that.
int netdev_rename(struct netdevice *dev, char *newname)
{
	ASSERT_RTNL();
	if (dev->flags & IFF_UP)
		return -EBUSY;
	if (!dev_valid_name(newname))
		return -EINVAL;
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	char oldname[IFNAMSIZ];
	memcpy(oldname, dev->name, IFNAMSIZ);
	if (strchr(newname, '%')) {
		int err = dev_alloc_name(dev, newname);
		if (err < 0)
			return err;
		strlcpy(newname, dev->name, IFNAMSIZ);
	} else if (__dev_get_by_name(dev->net, newname)) {
		return -EEXIST;
	} else {
		strlcpy(dev->name, newname, IFNAMSIZ);
	}
	// Sysfs is renamed before the hash because it can fail. At this point only dev->name has to be
	// put back.
	int err = netdev_sysfs_rename(dev);
	if (err) {
		memcpy(dev->name, oldname, IFNAMSIZ);
		return err;
	}
	netdev_rehash_name(dev);
	err = notifier_to_errno(netdev_event_notify(NETDEV_CHANGENAME, dev));
	if (!err)
		return 0;
	// Back to the old name, once: when that is refused too the device
	// keeps the new name rather than going round without end.
	char newer[IFNAMSIZ];
	memcpy(newer, dev->name, IFNAMSIZ);
	memcpy(dev->name, oldname, IFNAMSIZ);
	if (netdev_sysfs_rename(dev) == 0) {
		netdev_rehash_name(dev);
		int again = notifier_to_errno(netdev_event_notify(NETDEV_CHANGENAME, dev));
		if (!again)
			return err;
		printk(KERN_ERR "%s: refused rename back to %s: %d, keeping the new name\n", newer, oldname, again);
	}
	memcpy(dev->name, newer, IFNAMSIZ);
	(void)netdev_sysfs_rename(dev);
	netdev_rehash_name(dev);
	return err;
}
EXPORT_SYMBOL(netdev_rename);

// Whether another device holds the name in any namespace.
static bool name_taken_by_other(const struct netdevice *dev, const char *name)
{
	struct find {
		const struct netdevice *dev;
		const char *name;
	} f = {dev, name};
	return for_each_net_namespace(
		       [](struct net_namespace *net, void *data) {
			       auto *f = (find *)data;
			       struct netdevice *d = name_in_ns(net, f->name);
			       // The device itself may still be linked under this name, so finding it does not
			       // count as a clash.
			       return d && d != f->dev ? 1 : 0;
		       },
		       &f) != 0;
}

// Out of its namespace's tables, as unregistration takes it, without
// giving up the registration.
static void netdev_leave_namespace(struct netdevice *dev)
{
	(void)dev_close(dev);
	netdev_unlink_lists(dev);
	synchronize_net();
	dev_shutdown(dev);
	netdev_event_notify(NETDEV_UNREGISTER, dev);
	dev_addr_lists_discard(dev);
}

static void netdev_enter_namespace(struct netdevice *dev)
{
	dev_init_scheduler(dev);
	netdev_link_lists(dev);
	// The answer is ignored: the device has already left its old namespace, so a listener cannot
	// refuse the move.
	netdev_event_notify(NETDEV_REGISTER, dev);
	synchronize_net();
}

// Returns 0 also when the device is already there. Everything that can refuse the move is settled
// before the device leaves its namespace, so an error means nothing has changed. The pattern
// matters only if another device holds the present name; it may be null, a plain name or one with
// "%d".
int netdev_move_namespace(struct netdevice *dev, struct net_namespace *net, const char *pattern)
{
	ASSERT_RTNL();
	if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->parent || dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (dev->net == net)
		return 0;
	char name[IFNAMSIZ];
	memcpy(name, dev->name, IFNAMSIZ);
	if (name_taken_by_other(dev, name)) {
		if (!pattern || !dev_valid_name(pattern))
			return -EEXIST;
		if (strchr(pattern, '%')) {
			if (netdev_pick_name(net, name, pattern) < 0)
				return -EEXIST;
		} else {
			strlcpy(name, pattern, IFNAMSIZ);
		}
		if (name_taken_by_other(dev, name))
			return -EEXIST;
	}
	netdev_leave_namespace(dev);
	netdev_sysfs_hide(dev);
	dev->net = net;
	memcpy(dev->name, name, IFNAMSIZ);
	// The device is out of the tables at this point, so any hit is a different device and a new
	// index is needed.
	if (__dev_get_by_index(net, dev->ifindex)) {
		int old = dev->ifindex;
		dev->ifindex = netdev_next_ifindex(net);
		// A device linked to itself must follow its new index: index 7 with iflink 7 becomes 12
		// and 12, while an iflink of 3 stays 3.
		if (dev->iflink == old)
			dev->iflink = dev->ifindex;
	}
	if (int err = netdev_sysfs_readd(dev); err)
		printk(KERN_WARNING "%s: sysfs entry not added in its new namespace: %d\n", dev->name, err);
	netdev_enter_namespace(dev);
	return 0;
}
EXPORT_SYMBOL(netdev_move_namespace);

// Changes the namespace only: name, index and sysfs entry stay as they are, and unlike
// netdev_move_namespace it accepts a device with a parent.
int netdev_move_vrf_namespace(struct netdevice *dev, struct net_namespace *net)
{
	ASSERT_RTNL();
	if ((dev->features & NETIF_F_NETNS_LOCAL) || dev->reg_state != NETREG_REGISTERED)
		return -EINVAL;
	if (dev->net == net)
		return 0;
	netdev_leave_namespace(dev);
	dev->net = net;
	netdev_enter_namespace(dev);
	return 0;
}
EXPORT_SYMBOL(netdev_move_vrf_namespace);

// A dying namespace gives its devices back to the initial one, each named
// after its index there; one that cannot move is unregistered rather than
// left behind.
static void default_device_exit(struct net_namespace *net)
{
	rtnl_lock();
	struct netdevice *dev, *next;
	// The safe form of the walk is needed because both moving and unregistering take dev off this
	// list.
	list_for_each_entry_safe(dev, next, &net->dev_base_head, dev_list)
	{
		// netdev_move_namespace would refuse these with -EINVAL and the code below would then
		// unregister them, so they are passed over.
		if (dev->features & NETIF_F_NETNS_LOCAL)
			continue;
		char fallback[IFNAMSIZ];
		// Used only when the device's own name is held by another device: index 7 then gives
		// "dev7".
		snprintf(fallback, sizeof(fallback), "dev%d", dev->ifindex);
		int err = netdev_move_namespace(dev, &init_net, fallback);
		if (err) {
			printk(KERN_EMERG "%s: failed to move %s to init_net: %d\n", "default_device_exit", dev->name, err);
			unregister_netdevice(dev);
		}
	}
	rtnl_unlock();
}

static struct pernet_ops default_device_ops = {.exit = default_device_exit};

// After the loopback's, so that its exit runs first: devices leave while
// the namespace still has its loopback.
static int default_device_ops_init(void) { return register_pernet_device(&default_device_ops); }
late_initcall(default_device_ops_init);

// The announcement of existing devices to a new block, and its undo for
// the devices announced before a refusal (stop marks where it stopped).
struct notifier_replay {
	struct notifier_block *nb;
	struct netdevice *stop;
	int err;
};

static int announce_in_ns(struct net_namespace *net, void *data)
{
	auto *r = (struct notifier_replay *)data;
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		// The block is called directly, not through the chain, so the other listeners do not hear
		// of old devices again. Only the answer to NETDEV_REGISTER can refuse; that to NETDEV_UP
		// is ignored.
		r->err = notifier_to_errno(r->nb->notifier_call(r->nb, NETDEV_REGISTER, dev));
		if (r->err) {
			r->stop = dev;
			return 1;
		}
		if (dev->flags & IFF_UP)
			r->nb->notifier_call(r->nb, NETDEV_UP, dev);
	}
	return 0;
}

static int withdraw_in_ns(struct net_namespace *net, void *data)
{
	auto *r = (struct notifier_replay *)data;
	struct netdevice *dev;
	list_for_each_entry(dev, &net->dev_base_head, dev_list)
	{
		// The device that was refused gets no withdrawal. This relies on walking in the same order
		// as announce_in_ns, and the RTNL held across both walks keeps the lists unchanged.
		if (dev == r->stop)
			return 1;
		if (dev->flags & IFF_UP) {
			r->nb->notifier_call(r->nb, NETDEV_GOING_DOWN, dev);
			r->nb->notifier_call(r->nb, NETDEV_DOWN, dev);
		}
		r->nb->notifier_call(r->nb, NETDEV_UNREGISTER, dev);
	}
	return 0;
}

// Unless the boot phase is still on, the new block is told of every existing device as if it had
// just appeared. Adding it to the chain and replaying under one hold of the RTNL means no
// registration falls between the two. On a refusal the block is off the chain again and its error
// is returned.
int register_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_register(&netdev_chain, nb);
	if (!err && !netdev_boot_phase) {
		struct notifier_replay r = {nb, nullptr, 0};
		(void)for_each_net_namespace(announce_in_ns, &r);
		if ((err = r.err)) {
			// Undo for the devices announced before the refusal, in order.
			(void)for_each_net_namespace(withdraw_in_ns, &r);
			(void)raw_notifier_chain_unregister(&netdev_chain, nb);
		}
	}
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(register_netdevice_notifier);

// The block gets no closing events for devices still present, so its owner must release whatever
// it keeps for them.
int unregister_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	rtnl_unlock();
	return err;
}
EXPORT_SYMBOL(unregister_netdevice_notifier);

EXTERN_C_END
