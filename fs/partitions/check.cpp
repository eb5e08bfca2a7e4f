// Partition scanning: reads a disk's table through its whole-disk device
// and makes one partition device per entry, and names disks and their
// partitions for messages.
#include <quarn/percpu.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/device.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/kobject.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysfs.h>

#include "check.h"

namespace {

// Finds a disk's partitions and keeps one device for each in disk->partitions. partition_rescan
// drops the old partition devices, has partition_table_check run the parsers over sectors read
// through the page cache, and hands each filled slot to partition_add. disk_register_partitions
// adds the disk's own device first and holds events back, so that the disk is announced before its
// partitions. Partition records are reference counted: partition_delete only empties the slot and
// drops a reference, and part_release frees the memory.
int partition_read_warning = 1;

const unsigned char *bdev_read_sector(void *ctx, u64 n, void **holder)
{
	return static_cast<const unsigned char *>(read_dev_sector(static_cast<struct block_device *>(ctx), n,
								  reinterpret_cast<struct page **>(holder)));
}

void bdev_put_sector(void *holder) { page_cache_release(static_cast<struct page *>(holder)); }

// Returns the filled state, which the caller must kfree, once a parser recognises the disk. For an
// unknown table it returns null with *error 0, after a failed read null with the parser's negative
// result.
struct partition_scan_state *partition_table_check(struct gendisk *disk, struct block_device *bdev, int *error)
{
	auto *state = static_cast<struct partition_scan_state *>(kmalloc(sizeof(struct partition_scan_state), GFP_KERNEL));
	*error = 0;
	if (!state)
		return nullptr;
	char name[32];
	disk_partition_name(disk, 0, name);
	printk(KERN_INFO " %s:", name);
	size_t len = strlen(name);
	// The prefix for the slot numbers in the log line: "sda" logs "sda1", while a name ending in a
	// digit is shortened to "p" and logs "p1".
	if (len && name[len - 1] >= '0' && name[len - 1] <= '9')
		strlcpy(state->name, "p", sizeof(state->name));
	else
		strlcpy(state->name, name, sizeof(state->name));
	// An exclusive bound, as number 0 is the disk itself: 16 minors allow slots 1 to 15.
	state->limit = disk->minors < SCAN_SLOTS ? disk->minors : SCAN_SLOTS;
	state->read_sector = bdev_read_sector;
	state->put_sector = bdev_put_sector;
	state->ctx = bdev;
	struct request_queue *q = bdev_get_queue(bdev);
	// Tables count in hardware sectors, the scan in 512-byte ones: 4096-byte sectors give a factor
	// of 8.
	unsigned hard = q ? queue_hardsect_size(q) : 512;
	state->sector_factor = hard / 512;

	int (*const parsers[])(struct partition_scan_state *) = {msdos_partition_parse};
	int err = 0;
	for (auto *parse : parsers) {
		// kmalloc leaves the memory uncleared, and partition_rescan takes any slot with a nonzero
		// size for a partition, so leftovers must go before each parser runs.
		memset(state->parts, 0, sizeof(state->parts));
		state->next = 0;
		int res = parse(state);
		if (res > 0)
			return state;
		if (res < 0)
			err = res;
	}
	// Finishes the log line begun with the disk's name; a parser that recognises the disk ends the
	// line itself.
	if (!err)
		printk(" unknown partition table\n");
	else if (partition_read_warning)
		printk(" unable to read partition table\n");
	kfree(state);
	*error = err;
	return nullptr;
}

ssize_t part_start_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->start);
}

ssize_t part_size_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%llu\n", (unsigned long long)dev_to_part(dev)->length);
}

// One line of eleven columns: four for index 0, the same four for index 1, then the active
// requests and two times in milliseconds.
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct disk_partition *p = dev_to_part(dev);
	partition_round_stats(p);
	return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", disk_stat_read(p, io_count[0]),
		       disk_stat_read(p, merge_count[0]), (unsigned long long)disk_stat_read(p, sector_count[0]),
		       jiffies_to_msecs(disk_stat_read(p, io_time[0])), disk_stat_read(p, io_count[1]),
		       disk_stat_read(p, merge_count[1]), (unsigned long long)disk_stat_read(p, sector_count[1]),
		       jiffies_to_msecs(disk_stat_read(p, io_time[1])), p->active_requests,
		       jiffies_to_msecs(disk_stat_read(p, busy_ticks)), jiffies_to_msecs(disk_stat_read(p, queue_ticks)));
}

// Reads as an empty file: its presence is the message, and partition_add creates it only for
// PART_WHOLE_DISK slots.
ssize_t whole_disk_show(struct device *dev, struct device_attribute *attr, char *buf) { return 0; }

struct device_attribute part_attr_start = __ATTR(start, 0444, part_start_show, nullptr);
struct device_attribute part_attr_size = __ATTR(size, 0444, part_size_show, nullptr);
struct device_attribute part_attr_stat = __ATTR(stat, 0444, part_stat_show, nullptr);
struct device_attribute part_attr_whole_disk = __ATTR(whole_disk, 0444, whole_disk_show, nullptr);

struct attribute *part_attrs[] = {&part_attr_start.attr, &part_attr_size.attr, &part_attr_stat.attr, nullptr};
const struct attribute_group part_attr_group = {.attrs = part_attrs};
const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

void part_release(struct device *dev)
{
	struct disk_partition *p = dev_to_part(dev);
	free_percpu(p->stats);
	kfree(p);
}

const struct device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.release = part_release,
};

} // namespace

EXTERN_C_BEGIN

void *read_dev_sector(struct block_device *bdev, u64 n, struct page **holder)
{
	// A device record that was never opened has no page cache to read through.
	struct address_space *mapping = bdev->inode ? bdev->inode->i_mapping : nullptr;
	if (!mapping || !mapping->a_ops || !mapping->a_ops->readpage)
		return nullptr;
	// With 4096-byte pages a page holds 8 sectors: sector 11 lies in page 11 >> 3 = 1, at byte (11
	// & 7) << 9 = 1536.
	struct page *page = read_cache_page(mapping, (unsigned long)(n >> (PAGE_SHIFT - 9)),
					    reinterpret_cast<page_filler_t>(mapping->a_ops->readpage), nullptr);
	if (IS_ERR(page))
		return nullptr;
	// On failure the page reference is dropped here; on success it passes to the caller in
	// *holder, and the returned bytes may be used only until it is released.
	if (PageError(page)) {
		page_cache_release(page);
		return nullptr;
	}
	*holder = page;
	return static_cast<char *>(page_address(page)) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
}

// buf must hold BDEVNAME_SIZE bytes. The "p" keeps a disk's own digits apart from the partition
// number: partition 2 of "disk1" is "disk1p2", not "disk12".
char *disk_partition_name(struct gendisk *disk, int part, char *buf)
{
	size_t len = strlen(disk->name);
	if (!part)
		snprintf(buf, BDEVNAME_SIZE, "%s", disk->name);
	else if (len && disk->name[len - 1] >= '0' && disk->name[len - 1] <= '9')
		snprintf(buf, BDEVNAME_SIZE, "%sp%d", disk->name, part);
	else
		snprintf(buf, BDEVNAME_SIZE, "%s%d", disk->name, part);
	return buf;
}

const char *__bdevname(u32 dev, char *buf)
{
	scnprintf(buf, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}

int partition_add(struct gendisk *disk, int n, u64 start, u64 length, int flags)
{
	if (n < 1 || n >= disk->minors)
		return -EINVAL;
	auto *p = static_cast<struct disk_partition *>(kmalloc(sizeof(struct disk_partition), GFP_KERNEL | __GFP_ZERO));
	if (!p)
		return -ENOMEM;
	p->stats = alloc_percpu(struct disk_io_stats);
	// The device is not initialised yet, so the record is freed directly; after device_initialize
	// only put_device may do it.
	if (!p->stats) {
		kfree(p);
		return -ENOMEM;
	}
	p->start = start;
	p->length = length;
	p->number = n;
	p->read_only = disk->read_only;

	struct device *pdev = &p->dev;
	device_initialize(pdev);
	char name[BDEVNAME_SIZE];
	char diskname[BDEVNAME_SIZE];
	// The registered name is preferred because disk_register_partitions has replaced each '/' in
	// it: disk "a/b0" gives partition "a!b0p1".
	snprintf(diskname, sizeof(diskname), "%s", kobject_name(&disk->dev.kobj) ? kobject_name(&disk->dev.kobj) : disk->name);
	size_t len = strlen(diskname);
	if (len && diskname[len - 1] >= '0' && diskname[len - 1] <= '9')
		snprintf(name, 20, "%sp%d", diskname, n);
	else
		snprintf(name, 20, "%s%d", diskname, n);
	(void)dev_set_name(pdev, "%s", name);
	pdev->cls = &block_class;
	pdev->type = &part_type;
	pdev->parent = &disk->dev;
	pdev->devt = MKDEV(disk->major, disk->minor_base + n);
	disk->partitions[n - 1] = p;

	// Holds back the events of device_add until the holders directory exists, so that a listener
	// finds it in place.
	pdev->kobj.uevent_suppress = 1;
	int err = device_add(pdev);
	if (err)
		goto out_put;
	err = -ENOMEM;
	p->holders_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!p->holders_dir)
		goto out_del;
	pdev->kobj.uevent_suppress = 0;
	if (flags & PART_WHOLE_DISK) {
		err = device_create_file(pdev, &part_attr_whole_disk);
		if (err)
			goto out_del;
	}
	// While the disk itself is still unannounced the event is skipped; disk_register_partitions
	// sends it later, after the disk's.
	if (!disk->dev.kobj.uevent_suppress)
		(void)kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return 0;

out_del:
	kobject_put(p->holders_dir);
	device_del(pdev);
out_put:
	disk->partitions[n - 1] = nullptr;
	put_device(pdev); // the release frees the record and its statistics
	return err;
}

void partition_delete(struct gendisk *disk, int n)
{
	if (n < 1 || n >= disk->minors)
		return;
	struct disk_partition *p = disk->partitions[n - 1];
	if (!p || !p->length)
		return;
	disk->partitions[n - 1] = nullptr;
	// Others may still hold references to the record, so it is left describing an empty range
	// until the last one goes.
	p->start = 0;
	p->length = 0;
	disk_stats_zero(p->stats);
	kobject_put(p->holders_dir);
	device_del(&p->dev);
	put_device(&p->dev);
}

int partition_rescan(struct gendisk *disk, struct block_device *bdev)
{
	// Checked before anything is changed, so a refused rescan leaves the present partitions as
	// they were.
	if (bdev->part_count)
		return -EBUSY;
	if (int res = invalidate_partition(disk, 0); res)
		return res;
	bdev->invalidated = 0;
	for (int n = 1; n < disk->minors; n++)
		partition_delete(disk, n);
	if (disk->ops && disk->ops->revalidate_disk)
		(void)disk->ops->revalidate_disk(disk);
	// A disk without capacity has nothing to scan: the old partitions are gone and that counts as
	// success.
	if (!get_capacity(disk))
		return 0;
	int err;
	struct partition_scan_state *state = partition_table_check(disk, bdev, &err);
	if (!state)
		return err ? -EIO : 0;
	(void)kobject_uevent(&disk->dev.kobj, KOBJ_CHANGE);
	for (int n = 1; n < state->limit; n++) {
		u64 size = state->parts[n].size, from = state->parts[n].from;
		if (!size)
			continue;
		if (from + size > get_capacity(disk))
			printk(KERN_WARNING "%s: p%d exceeds device capacity\n", disk->name, n);
		// One partition that cannot be added is logged and skipped; the others still get their
		// devices.
		if (int e = partition_add(disk, n, from, size, state->parts[n].flags); e)
			printk(KERN_ERR " %s: p%d could not be added: %d\n", disk->name, n, -e);
	}
	kfree(state);
	return 0;
}

void disk_register_partitions(struct gendisk *disk)
{
	struct device *ddev = &disk->dev;
	ddev->parent = disk->parent_dev;
	ddev->devt = MKDEV(disk->major, disk->minor_base);
	char name[20];
	strlcpy(name, disk->name, sizeof(name));
	// The name becomes a single directory name in sysfs, which cannot contain a slash.
	for (char *s = name; *s; s++)
		if (*s == '/')
			*s = '!';
	(void)dev_set_name(ddev, "%s", name);
	ddev->kobj.uevent_suppress = 1;
	if (device_add(ddev))
		return;
	disk->holders_dir = kobject_create_and_add("holders", &ddev->kobj);
	disk->slaves_dir = kobject_create_and_add("slaves", &ddev->kobj);

	if (disk->minors > 1 && get_capacity(disk)) {
		if (struct block_device *bdev = bdget(ddev->devt)) {
			// No scan is called directly here: the device is marked invalidated and opened once,
			// and the partitions then found in the slots are announced below.
			bdev->invalidated = 1;
			if (!blkdev_get(bdev, FILE_MODE_READ, 0))
				(void)blkdev_put(bdev);
		}
	}
	ddev->kobj.uevent_suppress = 0;
	(void)kobject_uevent(&ddev->kobj, KOBJ_ADD);
	for (int n = 1; n < disk->minors; n++) {
		struct disk_partition *p = disk->partitions[n - 1];
		if (p && p->length)
			(void)kobject_uevent(&p->dev.kobj, KOBJ_ADD);
	}
}

EXTERN_C_END
