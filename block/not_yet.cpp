// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/genhd.h>
#include <quarn/printk.h>
#include <quarn/iocontext.h>

// The disk registry: with no disks there are no partitions to list.
void print_all_partitions(void) {}

EXTERN_C_BEGIN
// I/O contexts: none can be made yet, so the copy at fork fails as out of memory.
struct io_context *io_context_alloc(gfp_t gfp_flags, int node) { return nullptr; }
// I/O contexts: no scheduler data to free, the reference only is dropped.
void put_io_context(struct io_context *ioc) { atomic_dec(&ioc->refcount); }
EXTERN_C_END

// What the block devices call of the block core, until it lands: a queue
// that only hands bios to its make-request hook, and a small table of
// added disks to find them by number.
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/device.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/slab.h>
#include <quarn/stat.h>
#include <quarn/string.h>

EXTERN_C_BEGIN
// Block core: a block device's queue is its open disk's.
struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev && bdev->disk ? bdev->disk->queue : nullptr;
}
// Block core: every vector counts as its own segment.
void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	bio->phys_segments = bio->hw_segments = bio->vec_count;
	bio->flags |= 1UL << BIO_SEG_VALID;
}
// Block core: a partition's bio moved onto its whole disk, then straight to
// the queue's make-request hook, with no end-of-device check; no queue ends
// the bio with -EIO.
void generic_make_request(struct bio *bio)
{
	struct block_device *bdev = bio->bdev;
	if (bdev && bdev->part && bdev->contains && bdev->contains != bdev) {
		bio->sector += bdev->part->start;
		bio->bdev = bdev->contains;
	}
	struct request_queue *q = bdev_get_queue(bio->bdev);
	if (!q || !q->make_request_hook) {
		bio_endio(bio, -EIO);
		return;
	}
	while (q->make_request_hook(q, bio))
		;
}
// Block core: see generic_make_request.
void submit_bio(unsigned long rw, struct bio *bio)
{
	bio->rw |= rw;
	generic_make_request(bio);
}
// Block core: a zeroed queue with its backing-device counters, the
// make-request defaults to come.
struct request_queue *blk_alloc_queue(gfp_t gfp_mask)
{
	auto *q = static_cast<struct request_queue *>(kmalloc(sizeof(struct request_queue), gfp_mask | __GFP_ZERO));
	if (q && bdi_init(&q->backing_info)) {
		kfree(q);
		return nullptr;
	}
	return q;
}
// Block core: the limits a make-request driver starts from.
void blk_queue_make_request(struct request_queue *q, make_request_hook_fn *mfn)
{
	q->make_request_hook = mfn;
	q->max_phys_segments = q->max_hw_segments = 128;
	q->max_hw_sectors = 255;
	q->max_sectors = 255;
	q->hardsect_size = 512;
	q->dma_alignment = 511;
	q->max_segment_size = 65536;
	q->backing_info.unplug = default_unplug_io_fn;
}
// Block core: frees the queue.
void blk_cleanup_queue(struct request_queue *q)
{
	bdi_destroy(&q->backing_info);
	kfree(q);
}
// Block core: the logical block size.
void blk_queue_hardsect_size(struct request_queue *q, unsigned short size) { q->hardsect_size = size; }
// Block core: the request size limit, at least a page.
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	if (max_sectors < 8)
		max_sectors = 8;
	q->max_hw_sectors = max_sectors;
	q->max_sectors = max_sectors < 1024 ? max_sectors : 1024;
}
EXTERN_C_END

namespace {
constexpr int stand_in_disk_slots = 64;
constinit struct gendisk *stand_in_disks[stand_in_disk_slots];
constinit spinlock_t stand_in_disks_lock = __SPIN_LOCK_UNLOCKED(stand_in_disks_lock);
} // namespace

EXTERN_C_BEGIN
// Block core: a zeroed disk with its partition slots and its device, to
// be registered by add_disk.
struct gendisk *alloc_disk(int minors)
{
	auto *disk = static_cast<struct gendisk *>(kmalloc(sizeof(struct gendisk), GFP_KERNEL | __GFP_ZERO));
	if (!disk)
		return nullptr;
	disk->minors = minors;
	if (minors > 1) {
		disk->partitions = static_cast<struct disk_partition **>(
			kmalloc((minors - 1) * sizeof(struct disk_partition *), GFP_KERNEL | __GFP_ZERO));
		if (!disk->partitions) {
			kfree(disk);
			return nullptr;
		}
	}
	device_initialize(&disk->dev);
	disk->dev.cls = &block_class;
	disk->dev.type = &disk_type;
	return disk;
}
// Block core: into the table, up, registered with its partitions.
void add_disk(struct gendisk *disk)
{
	{
		spin_guard g(stand_in_disks_lock);
		for (auto &slot : stand_in_disks)
			if (!slot) {
				slot = disk;
				disk->flags |= GENHD_FL_UP;
				break;
			}
	}
	disk_register_partitions(disk);
}
// Block core: its partitions and device go, then out of the table.
void del_gendisk(struct gendisk *disk)
{
	for (int n = 1; n < disk->minors; n++)
		partition_delete(disk, n);
	kobject_put(disk->holders_dir);
	kobject_put(disk->slaves_dir);
	disk->holders_dir = disk->slaves_dir = nullptr;
	if (device_is_registered(&disk->dev))
		device_del(&disk->dev);
	spin_guard g(stand_in_disks_lock);
	for (auto &slot : stand_in_disks)
		if (slot == disk)
			slot = nullptr;
	disk->flags &= ~GENHD_FL_UP;
}
// Block core: a reference on the disk's device.
struct kobject *get_disk(struct gendisk *disk)
{
	get_device(&disk->dev);
	return &disk->dev.kobj;
}
// Block core: the last reference frees the disk.
void put_disk(struct gendisk *disk)
{
	if (disk)
		put_device(&disk->dev);
}
EXTERN_C_END

namespace {
struct gendisk *added_disk_for_number(u32 number, int *partno)
{
	spin_guard g(stand_in_disks_lock);
	for (auto *disk : stand_in_disks) {
		if (!disk || (u32)disk->major != MAJOR(number))
			continue;
		u32 minor = MINOR(number);
		if (minor >= (u32)disk->minor_base && minor < (u32)(disk->minor_base + disk->minors)) {
			*partno = minor - disk->minor_base;
			return disk;
		}
	}
	return nullptr;
}

// Block core: an added disk by its name, and one of its partitions, in the
// encoded form of user programs.
u32 added_disk_by_name(const char *name, int partition)
{
	spin_guard g(stand_in_disks_lock);
	for (auto *disk : stand_in_disks)
		if (disk && !strcmp(disk->name, name) && partition >= 0 && partition < disk->minors)
			return new_encode_dev(MKDEV(disk->major, disk->minor_base + partition));
	return 0;
}

struct stand_in_region {
	u32 first;
	unsigned long count;
	kobj_probe_t *probe;
	void *data;
};
constinit stand_in_region stand_in_regions[8];
} // namespace

EXTERN_C_BEGIN
// Block core: the added disk whose minors hold the number, else what the
// region's probe makes.
struct gendisk *disk_for_number(u32 number, int *partno)
{
	if (struct gendisk *disk = added_disk_for_number(number, partno))
		return disk;
	for (const auto &r : stand_in_regions) {
		if (!r.probe || number < r.first || number - r.first >= r.count)
			continue;
		int part = 0;
		struct kobject *kobj = r.probe(number, &part, r.data);
		if (!kobj || IS_ERR(kobj))
			return nullptr;
		return added_disk_for_number(number, partno);
	}
	return nullptr;
}
// Block core: the added disk's number by its name, with a partition.
u32 disk_lookup_by_name(const char *name, int partition) { return added_disk_by_name(name, partition); }
// Block core: the probe of a range of numbers, without locking.
int blk_register_region(u32 first, unsigned long count, struct module *module, kobj_probe_t *probe,
			kobj_lock_t *lock, void *data)
{
	for (auto &r : stand_in_regions)
		if (!r.probe) {
			r = {first, count, probe, data};
			return 0;
		}
	return -ENOMEM;
}
// Block core: forgets the range's probe.
void blk_unregister_region(u32 first, unsigned long count)
{
	for (auto &r : stand_in_regions)
		if (r.probe && r.first == first && r.count == count)
			r = {};
}
// Block core: the disk's or partition's read-only policy, recorded only.
void set_device_ro(struct block_device *bdev, int flag)
{
	if (bdev->part)
		bdev->part->read_only = flag;
	else if (bdev->disk)
		bdev->disk->read_only = flag;
}
// Block core: the class of disks and partitions, and the disk type.
struct dev_class block_class = {.name = "block"};
static void disk_release(struct device *dev)
{
	struct gendisk *disk = dev_to_disk(dev);
	kfree(disk->partitions);
	kfree(disk);
}
const struct device_type disk_type = {.name = "disk", .release = disk_release};
// Block core: the whole disk's cached blocks are written and dropped.
int invalidate_partition(struct gendisk *disk, int number)
{
	struct block_device *bdev = bdget(MKDEV(disk->major, disk->minor_base + number));
	if (!bdev)
		return 0;
	int res = fsync_bdev(bdev);
	invalidate_bdev(bdev);
	bdput(bdev);
	return res;
}
// Block core: no statistics are counted yet.
void partition_round_stats(struct disk_partition *part) {}
// Block core: nothing is bounced.
void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr) {}
// Block core: the queue's own backing-device information.
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	return q ? &q->backing_info : nullptr;
}
// Block core: of the generic commands only the table re-read; else the
// driver's own, else -ENOTTY.
int blkdev_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev ? bdev->disk : nullptr;
	if (disk && cmd == 0x125f) {
		if (bdev != bdev->contains || disk->minors <= 1)
			return -EINVAL;
		if (!mutex_trylock(&bdev->bd_mutex))
			return -EBUSY;
		int res = partition_rescan(disk, bdev);
		mutex_unlock(&bdev->bd_mutex);
		return res;
	}
	if (!disk || !disk->ops)
		return -ENOTTY;
	if (disk->ops->unlocked_ioctl)
		return (int)disk->ops->unlocked_ioctl(file, cmd, arg);
	if (disk->ops->ioctl) {
		lock_kernel();
		int ret = disk->ops->ioctl(inode, file, cmd, arg);
		unlock_kernel();
		return ret;
	}
	return -ENOTTY;
}
// Block core: no 32-bit translation yet.
long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return -ENOIOCTLCMD; }
// Block core: majors are not recorded; a fixed one is granted.
int register_blkdev(unsigned int major, const char *name) { return major ? 0 : -EBUSY; }
// Block core: nothing was recorded.
void unregister_blkdev(unsigned int major, const char *name) {}
EXTERN_C_END

// Block core: the class is registered early, before any disk.
static int block_class_setup(void)
{
	block_class.dev_kobj = sysfs_dev_block_kobj;
	return class_register(&block_class);
}
core_initcall(block_class_setup);
