// Generic disks: the block major table, the map from device numbers to
// disks, registering and removing disks, their read-only policy and
// attributes, and /proc/partitions and /proc/diskstats.
#include "blk.h"
#include <quarn/blockdev.h>
#include <quarn/backing-dev.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/mutex.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/random.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/stat.h>
#include <quarn/sysfs.h>

// Ties block device numbers to disks and reports on those disks through /proc and sysfs. A driver
// allocates a disk, fills it in and calls add_disk, which maps its number range, registers its
// partitions and links its queue; del_gendisk undoes this, and the memory goes when the last
// device reference is put. Lookups by number go through the map, whose callbacks take references
// with get_disk, while lookups by name or position walk the block class. This mutex guards the
// major table and those walks, is handed to the map as its lock, and stays held from start to stop
// of a /proc listing.
DEFINE_MUTEX(disk_class_mutex);
static struct kobj_map *bdev_map;

// ---- majors ----

struct block_major {
	struct block_major *next;
	int major;
	char name[16];
};

// A hash table with chains linked through next. Majors that are equal modulo KOBJ_MAP_CHAINS share
// a chain.
static struct block_major *major_names[KOBJ_MAP_CHAINS];

static unsigned major_to_index(unsigned major) { return major % KOBJ_MAP_CHAINS; }

// Prints one chain per call, so offset is a chain index and not a major. Indexes outside the table
// print nothing.
extern "C" void blkdev_major_show(struct seq_file *f, long offset)
{
	if (offset < 0 || offset >= KOBJ_MAP_CHAINS)
		return;
	mutex_lock(&disk_class_mutex);
	for (struct block_major *n = major_names[offset]; n; n = n->next)
		seq_printf(f, "%3d %s\n", n->major, n->name);
	mutex_unlock(&disk_class_mutex);
}

// With major 0 a free number is chosen and returned. With a given major, success is 0. Failure is
// -EBUSY if the number is taken or none is free, or -ENOMEM.
extern "C" int register_blkdev(unsigned int major, const char *name)
{
	int ret = 0;
	mutex_lock(&disk_class_mutex);
	if (major == 0) {
		unsigned index;
		// Searches downwards for an empty chain, which proves that the index itself is unused as a
		// major. A chain occupied only by a larger major is passed over too. Index 0 is left out
		// because 0 stands for the request to choose.
		for (index = KOBJ_MAP_CHAINS - 1; index > 0; index--) {
			if (!major_names[index])
				break;
		}
		if (index == 0) {
			printk("register_blkdev: failed to get major for %s\n", name);
			ret = -EBUSY;
			goto out;
		}
		major = index;
		ret = major;
	}
	{
		auto *p = static_cast<struct block_major *>(kmalloc(sizeof(struct block_major), GFP_KERNEL));
		if (!p) {
			ret = -ENOMEM;
			goto out;
		}
		p->major = major;
		strlcpy(p->name, name, sizeof(p->name));
		p->next = nullptr;
		struct block_major **n = &major_names[major_to_index(major)];
		// Stops at an entry with the same major or at the end of the chain. In the second case n
		// points to the last link, so storing p there appends it.
		for (; *n; n = &(*n)->next) {
			if ((*n)->major == (int)major)
				break;
		}
		if (!*n) {
			*n = p;
		} else {
			printk("register_blkdev: cannot get major %d for %s\n", major, name);
			kfree(p);
			ret = -EBUSY;
		}
	}
out:
	mutex_unlock(&disk_class_mutex);
	return ret;
}

extern "C" void unregister_blkdev(unsigned int major, const char *name)
{
	mutex_lock(&disk_class_mutex);
	struct block_major **n = &major_names[major_to_index(major)];
	for (; *n; n = &(*n)->next) {
		if ((*n)->major == (int)major)
			break;
	}
	// The name must match as well as the number, so a driver cannot remove an entry registered
	// under another name. A mismatch warns and changes nothing.
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON(1);
	} else {
		struct block_major *p = *n;
		*n = p->next;
		kfree(p);
	}
	mutex_unlock(&disk_class_mutex);
}

// ---- device numbers ----

extern "C" int blk_register_region(u32 first, unsigned long count, struct module *module, kobj_probe_t *probe,
				   kobj_lock_t *lock, void *data)
{
	return kobj_map_add(bdev_map, first, count, module, probe, lock, data);
}

extern "C" void blk_unregister_region(u32 first, unsigned long count) { kobj_map_remove(bdev_map, first, count); }

static struct kobject *disk_region_probe(u32 dev, int *part, void *data)
{
	auto *disk = static_cast<struct gendisk *>(data);
	return &disk->dev.kobj;
}

// Turns the result of get_disk into 0 or -1. Success leaves references on both the disk and its
// driver module, so neither can go away while the number is being resolved.
static int disk_region_lock(u32 dev, void *data)
{
	auto *disk = static_cast<struct gendisk *>(data);
	return get_disk(disk) ? 0 : -1;
}

// Asks for a driver module by major and minor, then by major alone if the first request fails. It
// returns null in both cases, because a newly loaded driver makes itself known by registering its
// own range.
static struct kobject *disk_region_default_probe(u32 dev, int *part, void *data)
{
	if (request_module("block-major-%d-%d", MAJOR(dev), MINOR(dev)))
		(void)request_module("block-major-%d", MAJOR(dev));
	return nullptr;
}

// partno receives the partition that the number stands for within the disk. Null means that no
// disk was found.
extern "C" struct gendisk *disk_for_number(u32 number, int *partno)
{
	struct kobject *kobj = kobj_map_lookup(bdev_map, number, partno);
	return kobj ? dev_to_disk(kobj_to_dev(kobj)) : nullptr;
}

// ---- disks ----

static void disk_device_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);
	kfree(disk->entropy);
	kfree(disk->partitions);
	free_percpu(disk->stats);
	kfree(disk);
}

static void disk_media_change_notify(struct work_struct *work)
{
	struct gendisk *disk = container_of(work, struct gendisk, media_change_work);
	char event[] = "MEDIA_CHANGE=1";
	char *envp[] = {event, nullptr};
	(void)kobject_uevent_env(&disk->dev.kobj, KOBJ_CHANGE, envp);
	// Whoever queues this work must have taken a reference on parent_dev, since it is given up
	// here.
	put_device(disk->parent_dev);
}

// Declared ahead because disk_type needs it, while the table is defined further down next to the
// attribute handlers.
extern const struct attribute_group *disk_attr_groups[];
const struct device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.release = disk_device_release,
};

struct dev_class block_class = {
	.name = "block",
};

// Returns a disk with one reference, to be dropped with put_disk. It is not visible to anyone
// until add_disk. If an allocation fails, the earlier ones are freed and null is returned.
extern "C" struct gendisk *alloc_disk_node(int minors, int node)
{
	auto *disk = static_cast<struct gendisk *>(kzalloc(sizeof(struct gendisk), GFP_KERNEL));
	if (!disk)
		return nullptr;
	disk->stats = alloc_percpu(struct disk_io_stats);
	if (!disk->stats) {
		kfree(disk);
		return nullptr;
	}
	// Minor 0 of the range is the whole disk, so 16 minors need 15 partition slots, and partition
	// n sits in slot n - 1. With a single minor the pointer stays null, and loops up to minors - 1
	// do not run.
	if (minors > 1) {
		disk->partitions = static_cast<struct disk_partition **>(
			kzalloc((minors - 1) * sizeof(struct disk_partition *), GFP_KERNEL));
		if (!disk->partitions) {
			free_percpu(disk->stats);
			kfree(disk);
			return nullptr;
		}
	}
	disk->minors = minors;
	random_disk_state_alloc(disk);
	disk->dev.cls = &block_class;
	disk->dev.type = &disk_type;
	device_initialize(&disk->dev);
	INIT_WORK(&disk->media_change_work, disk_media_change_notify);
	return disk;
}

extern "C" struct gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

// Pins the driver module before the disk, so the code behind ops cannot be unloaded while the disk
// is in use. put_disk drops the device reference only; the module reference has to be put
// separately.
extern "C" struct kobject *get_disk(struct gendisk *disk)
{
	if (!disk->ops)
		return nullptr;
	struct module *owner = disk->ops->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	struct device *dev = get_device(&disk->dev);
	if (!dev) {
		module_put(owner);
		return nullptr;
	}
	return &dev->kobj;
}

extern "C" void put_disk(struct gendisk *disk)
{
	if (disk)
		put_device(&disk->dev);
}

// Makes the disk usable. Errors are logged and not returned, so a driver cannot tell that a step
// failed, and later steps still run where they can.
extern "C" void add_disk(struct gendisk *disk)
{
	// Set before the number range is mapped, because the disk can be found and opened by number
	// from that moment.
	disk->flags |= GENHD_FL_UP;
	if (blk_register_region(MKDEV(disk->major, disk->minor_base), disk->minors, nullptr, disk_region_probe,
				disk_region_lock, disk))
		printk(KERN_WARNING "add_disk: cannot map the numbers of %s\n", disk->name);
	disk_register_partitions(disk);
	if (int err = blk_queue_sysfs_add(disk); err)
		printk(KERN_WARNING "add_disk: no queue directory for %s (%d)\n", disk->name, err);
	if (!disk->queue)
		return;
	struct backing_dev_info *bdi = &disk->queue->backing_info;
	// The queue may already have a backing device, and registering it a second time is avoided. If
	// registration fails, the function must return here, as the link below goes through bdi->dev.
	if (!bdi->dev) {
		if (int err = bdi_register_dev(bdi, MKDEV(disk->major, disk->minor_base)); err) {
			printk(KERN_WARNING "add_disk: no backing device for %s (%d)\n", disk->name, err);
			return;
		}
	}
	if (sysfs_create_link(&disk->dev.kobj, &bdi->dev->kobj, "bdi"))
		printk(KERN_WARNING "add_disk: cannot link %s to its backing device\n", disk->name);
}

// Writes back dirty data before dropping what is cached, as the reverse order would lose it.
// Number 0 means the whole disk. If no block device can be obtained, the result is 0.
extern "C" int invalidate_partition(struct gendisk *disk, int number)
{
	struct block_device *bdev = bdget(MKDEV(disk->major, disk->minor_base + number));
	if (!bdev)
		return 0;
	(void)fsync_bdev(bdev);
	int res = __invalidate_device(bdev);
	bdput(bdev);
	return res;
}

// Takes the disk out of use but does not free it. Holders of a reference can still reach the
// structure until their put_disk.
extern "C" void del_gendisk(struct gendisk *disk)
{
	// Partitions go first, from the highest number down, and the whole disk is flushed after them.
	// Capacity drops to 0 only then, since the flushes still need to write to the disk.
	for (int p = disk->minors - 1; p > 0; p--) {
		(void)invalidate_partition(disk, p);
		partition_delete(disk, p);
	}
	(void)invalidate_partition(disk, 0);
	disk->capacity = 0;
	disk->flags &= ~GENHD_FL_UP;
	// add_disk may have failed to register the backing device, so its presence is tested. The link
	// goes before the object it points to.
	if (disk->queue && disk->queue->backing_info.dev) {
		sysfs_remove_link(&disk->dev.kobj, "bdi");
		bdi_unregister(&disk->queue->backing_info);
	}
	blk_queue_sysfs_del(disk);
	blk_unregister_region(MKDEV(disk->major, disk->minor_base), disk->minors);
	disk_stats_zero(disk->stats);
	disk->stats_stamp = 0;
	kobject_put(disk->holders_dir);
	kobject_put(disk->slaves_dir);
	disk->holders_dir = disk->slaves_dir = nullptr;
	disk->parent_dev = nullptr;
	if (device_is_registered(&disk->dev))
		device_del(&disk->dev);
}

// ---- read-only policy ----

extern "C" void set_device_ro(struct block_device *bdev, int flag)
{
	// A block device whose contains points to another device is a partition and has its own flag.
	// Otherwise the flag of the whole disk is changed, and its partitions keep theirs.
	if (bdev->contains && bdev->contains != bdev && bdev->part)
		bdev->part->read_only = flag;
	else if (bdev->disk)
		bdev->disk->read_only = flag;
}

// The flag is copied to the partitions because bdev_read_only looks only at the partition's own
// flag for a partition and does not consult the disk.
extern "C" void set_disk_ro(struct gendisk *disk, int flag)
{
	disk->read_only = flag;
	for (int i = 0; i < disk->minors - 1; i++)
		if (disk->partitions[i])
			disk->partitions[i]->read_only = flag;
}

extern "C" int bdev_read_only(struct block_device *bdev)
{
	// A null device counts as writable, as does one with no disk attached.
	if (!bdev)
		return 0;
	if (bdev->contains && bdev->contains != bdev && bdev->part)
		return bdev->part->read_only;
	return bdev->disk ? bdev->disk->read_only : 0;
}

// ---- finding disks ----

static int is_disk(struct device *dev, void *) { return dev->type == &disk_type; }

struct nth_disk {
	long n;
};

static int match_nth_disk(struct device *dev, void *data)
{
	auto *w = static_cast<struct nth_disk *>(data);
	// The countdown moves only for whole disks, because the type test comes first and partitions
	// are in the same class. Starting from 2, the first two disks lower it to 0 and the third one
	// matches.
	return dev->type == &disk_type && w->n-- == 0;
}

// The disk at position pos in class order, with a device reference.
static struct gendisk *disk_at(long pos)
{
	struct nth_disk w = {pos};
	struct device *dev = class_find_device(&block_class, nullptr, &w, match_nth_disk);
	return dev ? dev_to_disk(dev) : nullptr;
}

struct lookup_name {
	const char *name;
	int part;
	u32 devt;
};

static int match_disk_name(struct device *dev, void *data)
{
	auto *w = static_cast<struct lookup_name *>(data);
	if (dev->type != &disk_type || strcmp(dev_name(dev), w->name))
		return 0;
	struct gendisk *disk = dev_to_disk(dev);
	// A disk has numbers for partitions 0 to minors - 1. With 16 minors, partition 15 is accepted
	// and 16 is not.
	if (disk->minors <= w->part)
		return 0;
	w->devt = MKDEV(disk->major, disk->minor_base + w->part);
	return 1;
}

// Returns 0 when no disk has this name or the partition number is beyond its range. It does not
// check that the partition exists. The device reference can be dropped at once, since the number
// has already been copied into w.
extern "C" u32 blk_lookup_devt(const char *name, int partition)
{
	struct lookup_name w = {name, partition, 0};
	mutex_lock(&disk_class_mutex);
	if (struct device *dev = class_find_device(&block_class, nullptr, &w, match_disk_name))
		put_device(dev);
	mutex_unlock(&disk_class_mutex);
	return w.devt;
}

// The same number as device nodes store it, for the root-device parser.
extern "C" u32 disk_lookup_by_name(const char *name, int partition)
{
	u32 devt = blk_lookup_devt(name, partition);
	// Zero is kept as the sign of failure and is not encoded.
	return devt ? new_encode_dev(devt) : 0;
}

static const char *part_name(struct disk_partition *p) { return dev_name(&p->dev); }

static int print_one_disk(struct device *dev, void *)
{
	if (!is_disk(dev, nullptr))
		return 0;
	struct gendisk *disk = dev_to_disk(dev);
	// Disks without capacity and those that ask to be left out of partition listings are skipped,
	// together with their partitions.
	if (!get_capacity(disk) || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	// Capacity is in 512-byte sectors, so halving it gives KiB. A disk of 2048 sectors is shown as
	// 1024.
	printk("%02x%02x %10llu %s", disk->major, disk->minor_base, (unsigned long long)get_capacity(disk) >> 1,
	       disk->name);
	if (disk->parent_dev && disk->parent_dev->driver)
		printk(" driver: %s\n", disk->parent_dev->driver->name);
	else
		printk(" (driver?)\n");
	for (int n = 0; n < disk->minors - 1; n++) {
		struct disk_partition *p = disk->partitions[n];
		if (!p || !p->length)
			break;
		printk("  %02x%02x %10llu %s\n", disk->major, disk->minor_base + n + 1,
		       (unsigned long long)p->length >> 1, part_name(p));
	}
	return 0;
}

extern "C" void print_all_partitions(void)
{
	mutex_lock(&disk_class_mutex);
	class_for_each_device(&block_class, nullptr, nullptr, print_one_disk);
	mutex_unlock(&disk_class_mutex);
}

// ---- /proc/partitions and /proc/diskstats ----

static void *disk_seq_start(struct seq_file *f, s64 *pos)
{
	mutex_lock(&disk_class_mutex);
	return disk_at((long)*pos);
}

static void *disk_seq_next(struct seq_file *f, void *v, s64 *pos)
{
	// The reference on the current disk is put before the next is looked up. Each step counts from
	// the start of the class again, which gives consistent positions because the mutex is held
	// between start and stop.
	put_disk(static_cast<struct gendisk *>(v));
	++*pos;
	return disk_at((long)*pos);
}

static void genhd_seq_stop(struct seq_file *f, void *v)
{
	// v is null when the listing ran to its end, where disk_seq_next has already put the last
	// disk. After an early stop, for example on a full buffer, the reference is still held and is
	// put here.
	if (v)
		put_disk(static_cast<struct gendisk *>(v));
	mutex_unlock(&disk_class_mutex);
}

static void *partitions_seq_start(struct seq_file *f, s64 *pos)
{
	// The header belongs to position 0 only, so a read that resumes further on does not print it
	// again.
	if (!*pos)
		seq_printf(f, "major minor  #blocks  name\n\n");
	return disk_seq_start(f, pos);
}

static int partitions_show_line(struct seq_file *f, void *v)
{
	auto *disk = static_cast<struct gendisk *>(v);
	// Leaves out empty disks, removable drives that cannot have partitions, and disks flagged to
	// be hidden.
	if (!get_capacity(disk) || (disk->minors == 1 && (disk->flags & GENHD_FL_REMOVABLE)) ||
	    (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
		return 0;
	seq_printf(f, "%4d  %4d %10llu %s\n", disk->major, disk->minor_base,
		   (unsigned long long)get_capacity(disk) >> 1, disk->name);
	for (int n = 0; n < disk->minors - 1; n++) {
		struct disk_partition *p = disk->partitions[n];
		// Partition numbers may have gaps, so an empty slot is skipped and the following ones are
		// still shown.
		if (!p || !p->length)
			continue;
		seq_printf(f, "%4d  %4d %10llu %s\n", disk->major, disk->minor_base + n + 1,
			   (unsigned long long)p->length >> 1, part_name(p));
	}
	return 0;
}

static const struct seq_operations partitions_op = {
	.start = partitions_seq_start,
	.stop = genhd_seq_stop,
	.next = disk_seq_next,
	.show = partitions_show_line,
};

// Each processor's copy is its own allocation: never one array.
void disk_stats_zero(struct disk_io_stats *stats)
{
	int c;
	for_each_possible_cpu(c)
		memset(per_cpu_ptr(stats, c), 0, sizeof(struct disk_io_stats));
}

// Adds up one counter over all possible processors, including those now offline, whose counts
// would otherwise be lost. off is the byte offset of the field, which must be an unsigned long. No
// lock is taken, so the sum can be slightly behind running updates.
static unsigned long sum_stat(struct disk_io_stats *stats, size_t off)
{
	unsigned long s = 0;
	int c;
	for_each_possible_cpu(c)
		s += *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(per_cpu_ptr(stats, c)) + off);
	return s;
}
// Turns a field name, array elements such as io_count[1] included, into the offset that sum_stat
// expects.
#define STAT(stats, field) sum_stat((stats), __builtin_offsetof(struct disk_io_stats, field))

// Index 0 of the paired counters is printed before index 1, four values each, followed by the
// active count, the busy time and the queue time. Programs read these columns by position, so
// their order must not change.
static void print_stats_line(struct seq_file *f, int major, int minor, const char *name, struct disk_io_stats *s,
			     int active)
{
	seq_printf(f, "%4d %4d %s %lu %lu %llu %u %lu %lu %llu %u %u %u %u\n", major, minor, name,
		   STAT(s, io_count[0]), STAT(s, merge_count[0]), (unsigned long long)STAT(s, sector_count[0]),
		   jiffies_to_msecs(STAT(s, io_time[0])), STAT(s, io_count[1]), STAT(s, merge_count[1]),
		   (unsigned long long)STAT(s, sector_count[1]), jiffies_to_msecs(STAT(s, io_time[1])), active,
		   jiffies_to_msecs(STAT(s, busy_ticks)), jiffies_to_msecs(STAT(s, queue_ticks)));
}

// Statistics change under the queue lock; rounding takes it too.
static void round_under_lock(struct gendisk *disk, struct disk_partition *part)
{
	if (disk->queue) {
		irqsave_guard g(*disk->queue->lock);
		part ? partition_round_stats(part) : disk_round_stats(disk);
	} else {
		part ? partition_round_stats(part) : disk_round_stats(disk);
	}
}

static int diskstats_show_line(struct seq_file *f, void *v)
{
	auto *disk = static_cast<struct gendisk *>(v);
	// The disk and each partition keep separate statistics, so each is rounded just before its own
	// line is printed.
	round_under_lock(disk, nullptr);
	print_stats_line(f, disk->major, disk->minor_base, disk->name, disk->stats, disk->active_requests);
	for (int n = 0; n < disk->minors - 1; n++) {
		struct disk_partition *p = disk->partitions[n];
		if (!p || !p->length)
			continue;
		round_under_lock(disk, p);
		print_stats_line(f, disk->major, disk->minor_base + n + 1, part_name(p), p->stats,
				 p->active_requests);
	}
	return 0;
}

static const struct seq_operations diskstats_op = {
	.start = disk_seq_start,
	.stop = genhd_seq_stop,
	.next = disk_seq_next,
	.show = diskstats_show_line,
};

static int partitions_open(struct inode *, struct file *file) { return seq_open(file, &partitions_op); }
static int diskstats_open(struct inode *, struct file *file) { return seq_open(file, &diskstats_op); }

static const struct file_operations proc_partitions_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = partitions_open, .release = seq_release,
};
static const struct file_operations proc_diskstats_operations = {
	.llseek = seq_lseek, .read = seq_read, .open = diskstats_open, .release = seq_release,
};

// ---- disk attributes ----

static ssize_t disk_range_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_disk(dev)->minors);
}
static ssize_t disk_removable_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE ? 1 : 0);
}
static ssize_t disk_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%d\n", dev_to_disk(dev)->read_only ? 1 : 0);
}
static ssize_t disk_size_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)get_capacity(dev_to_disk(dev)));
}
static ssize_t disk_capability_show(struct device *dev, struct device_attribute *, char *buf)
{
	return snprintf(buf, PAGE_SIZE, "%x\n", dev_to_disk(dev)->flags);
}
// Gives the same eleven figures as the disk's line in /proc/diskstats, without the device numbers
// and the name, and rounds them first in the same way.
static ssize_t disk_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct gendisk *disk = dev_to_disk(dev);
	round_under_lock(disk, nullptr);
	struct disk_io_stats *s = disk->stats;
	return snprintf(buf, PAGE_SIZE, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", STAT(s, io_count[0]),
			STAT(s, merge_count[0]), (unsigned long long)STAT(s, sector_count[0]),
			jiffies_to_msecs(STAT(s, io_time[0])), STAT(s, io_count[1]), STAT(s, merge_count[1]),
			(unsigned long long)STAT(s, sector_count[1]), jiffies_to_msecs(STAT(s, io_time[1])),
			disk->active_requests, jiffies_to_msecs(STAT(s, busy_ticks)),
			jiffies_to_msecs(STAT(s, queue_ticks)));
}

static struct device_attribute disk_attrs[] = {
	{{"range", nullptr, 0444}, disk_range_show, nullptr},
	{{"removable", nullptr, 0444}, disk_removable_show, nullptr},
	{{"ro", nullptr, 0444}, disk_ro_show, nullptr},
	{{"size", nullptr, 0444}, disk_size_show, nullptr},
	{{"capability", nullptr, 0444}, disk_capability_show, nullptr},
	{{"stat", nullptr, 0444}, disk_stat_show, nullptr},
};
// The sysfs core walks this list up to the null entry, so a new attribute must be added both here
// and in disk_attrs.
static struct attribute *disk_attr_list[] = {
	&disk_attrs[0].attr, &disk_attrs[1].attr, &disk_attrs[2].attr,
	&disk_attrs[3].attr, &disk_attrs[4].attr, &disk_attrs[5].attr, nullptr,
};
static const struct attribute_group disk_attr_group = {.attrs = disk_attr_list};
const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

// ---- start-up ----

static int __init disk_layer_init(void)
{
	// Set before the class is registered, so that it is in place for the first device added to the
	// class.
	block_class.dev_kobj = sysfs_dev_block_kobj;
	int err = class_register(&block_class);
	if (err)
		return err;
	// The map shares disk_class_mutex and falls back to disk_region_default_probe for numbers that
	// nobody has registered. It has to exist before a driver can call blk_register_region or
	// add_disk.
	bdev_map = kobj_map_create(disk_region_default_probe, &disk_class_mutex);
	if (int e = block_layer_init(); e)
		return e;
	proc_create("partitions", 0444, nullptr, &proc_partitions_operations);
	proc_create("diskstats", 0444, nullptr, &proc_diskstats_operations);
	return 0;
}
subsys_initcall(disk_layer_init);
