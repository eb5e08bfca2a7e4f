// The ioctls of block-device files: sizes, limits, read-ahead, read-only,
// block size, partitions and cache flushes; the rest goes to the driver.
// 32-bit callers get the few commands whose records differ converted.
#include "blk.h"
#include "blk_trace.h"
#include <quarn/blockdev.h>
#include <quarn/capability.h>
#include <quarn/compat.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>

// blkdev_ioctl answers some commands itself, asks the driver first for a flush or a read-only
// change, and hands the rest to blkdev_locked_ioctl under the big kernel lock. What that helper
// does not know falls through to the driver. Adding, deleting and rescanning partitions also take
// the disk's bd_mutex. compat_blkdev_ioctl converts the arguments whose width or layout differs
// and forwards the plain commands to blkdev_ioctl, so that their checks stay in one place;
// commands it does not list go to the driver's compat_ioctl.
#define BLKROSET 0x125d
#define BLKROGET 0x125e
#define BLKRRPART 0x125f
#define BLKGETSIZE 0x1260
#define BLKFLSBUF 0x1261
#define BLKRASET 0x1262
#define BLKRAGET 0x1263
#define BLKFRASET 0x1264
#define BLKFRAGET 0x1265
#define BLKSECTGET 0x1267
#define BLKSSZGET 0x1268
#define BLKPG 0x1269
#define BLKBSZGET 0x80081270
#define BLKBSZSET 0x40081271
#define BLKGETSIZE64 0x80081272
#define HDIO_GETGEO 0x301
// These differ from the native numbers in the size part, 04 for 08, so compat_blkdev_ioctl has to
// match them separately.
#define BLKBSZGET_32 0x80041270
#define BLKBSZSET_32 0x40041271
#define BLKGETSIZE64_32 0x80041272

#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2

// Argument of BLKPG: op selects the action and data holds the user address of a blkpg_partition.
// Three ints end at byte 12, and alignment moves data to 16, which gives the asserted 24.
struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	u64 data;
};
static_assert(sizeof(struct blkpg_ioctl_arg) == 24, "user layout");

// The fields add up to 148 bytes; the alignment of s64 pads the record to 152.
struct blkpg_partition {
	s64 start;  // bytes
	s64 length; // bytes
	int pno;
	char devname[64];
	char volname[64];
};
static_assert(sizeof(struct blkpg_partition) == 152, "user layout");

// T decides how many bytes are written at the user address arg, so callers spell it out instead of
// leaving it to the type of v.
template <typename T> static int put_val(unsigned long arg, T v) { return copy_to(user_out<T>((T *)arg), &v); }

// A device without an inode counts as having size 0.
static u64 bdev_bytes(struct block_device *bdev) { return bdev->inode ? (u64)bdev->inode->i_size : 0; }

// For a partition, contains points to the device of the disk around it; null or the device itself
// means a whole disk.
static bool whole_disk(struct block_device *bdev) { return !bdev->contains || bdev->contains == bdev; }

// unlocked_ioctl is preferred and gets no lock from here; the ioctl hook runs under the big kernel
// lock. -ENOTTY for a driver with neither hook lets BLKFLSBUF and BLKROSET go on to their generic
// work.
static int blkdev_driver_ioctl(struct inode *inode, struct file *file, struct gendisk *disk, unsigned cmd,
			       unsigned long arg)
{
	if (disk->ops->unlocked_ioctl)
		return disk->ops->unlocked_ioctl(file, cmd, arg);
	if (disk->ops->ioctl) {
		lock_kernel();
		int ret = disk->ops->ioctl(inode, file, cmd, arg);
		unlock_kernel();
		return ret;
	}
	return -ENOTTY;
}

// a: the caller's request, already in kernel memory; its data pointer is
// the caller's.
static int blkpg_ioctl(struct block_device *bdev, const struct blkpg_ioctl_arg &a)
{
	struct blkpg_partition p;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from(&p, user_in<struct blkpg_partition>((const struct blkpg_partition *)a.data)))
		return -EFAULT;
	struct gendisk *disk = bdev->disk;
	if (!disk || !whole_disk(bdev))
		return -EINVAL;
	// Number 0 would be the whole disk, and slots are indexed by pno - 1. With 16 minors, 1 to 15
	// are accepted.
	if (p.pno <= 0 || p.pno >= disk->minors)
		return -EINVAL;
	switch (a.op) {
	case BLKPG_ADD_PARTITION: {
		// A negative start or length, or an end past the sector range,
		// would wrap the remap outside the partition.
		if (p.start < 0 || p.length < 0 || p.start > (s64)(~0ull >> 1) - p.length)
			return -EINVAL;
		// Bytes become 512-byte sectors, rounded down: a start of 1048576 is sector 2048.
		u64 start = (u64)p.start >> 9, length = (u64)p.length >> 9;
		// Held over both the scan and partition_add, so that no other holder of this mutex can add
		// an overlapping partition in between.
		mutex_lock(&bdev->bd_mutex);
		for (int i = 0; i < disk->minors - 1; i++) {
			struct disk_partition *q = disk->partitions[i];
			// A null slot and one of length 0 both count as free, here and when deleting.
			if (!q || !q->length)
				continue;
			// Ranges are half-open: an existing partition at 2048 with length 1000 ends at 3048,
			// so a new one may start at 3048 but not at 3047. A number already in use is refused
			// even if the ranges are apart.
			if (i + 1 == p.pno || !(start + length <= q->start || start >= q->start + q->length)) {
				mutex_unlock(&bdev->bd_mutex);
				return -EBUSY;
			}
		}
		int err = partition_add(disk, p.pno, start, length, 0);
		mutex_unlock(&bdev->bd_mutex);
		return err;
	}
	case BLKPG_DEL_PARTITION: {
		struct disk_partition *q = disk->partitions[p.pno - 1];
		if (!q || !q->length)
			return -ENXIO;
		// bdget returns a reference, which both exits after the null check drop with bdput.
		struct block_device *pbdev = bdget(MKDEV(disk->major, disk->minor_base + p.pno));
		if (!pbdev)
			return -ENOMEM;
		// The order is the partition's bd_mutex first, then the disk's. The first stays held from
		// the openers test until the partition is deleted.
		mutex_lock(&pbdev->bd_mutex);
		if (pbdev->openers) {
			mutex_unlock(&pbdev->bd_mutex);
			bdput(pbdev);
			return -EBUSY;
		}
		(void)fsync_bdev(pbdev);
		// Comes after the sync, so that dirty data is written before its cached pages are dropped.
		invalidate_bdev(pbdev);
		mutex_lock(&bdev->bd_mutex);
		partition_delete(disk, p.pno);
		mutex_unlock(&bdev->bd_mutex);
		mutex_unlock(&pbdev->bd_mutex);
		bdput(pbdev);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

static int blkdev_reread_part(struct block_device *bdev)
{
	struct gendisk *disk = bdev->disk;
	// A disk with a single minor has no numbers left for partitions, so there is nothing to
	// rescan.
	if (!disk || disk->minors == 1 || !whole_disk(bdev))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	// A mutex held elsewhere gives -EBUSY at once instead of a wait.
	if (!mutex_trylock(&bdev->bd_mutex))
		return -EBUSY;
	int res = partition_rescan(disk, bdev);
	mutex_unlock(&bdev->bd_mutex);
	return res;
}

// The commands that take the big kernel lock; -ENOIOCTLCMD for the others.
static int blkdev_locked_ioctl(struct file *file, struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	// q may be null, and the commands answer that differently: -ENOTTY for read-ahead, 512 for the
	// sector size, 0 for the request limit.
	struct request_queue *q = bdev_get_queue(bdev);
	struct backing_dev_info *bdi = q ? &q->backing_info : nullptr;
	switch (cmd) {
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		if (!bdi)
			return -ENOTTY;
		// Pages are reported as 512-byte sectors: with 4096-byte pages, 32 pages give 256.
		return put_val<unsigned long>(arg, (bdi->readahead_pages * PAGE_SIZE) / 512);
	case BLKROGET:
		return put_val<int>(arg, bdev_read_only(bdev) != 0);
	case BLKBSZGET:
		return put_val<int>(arg, block_size(bdev));
	case BLKSSZGET:
		return put_val<int>(arg, q ? queue_hardsect_size(q) : 512);
	case BLKSECTGET:
		return put_val<unsigned short>(arg, q ? q->max_sectors : 0);
	case BLKRASET:
	case BLKFRASET:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!bdi)
			return -ENOTTY;
		// Here arg is the sector count itself, not an address. A partial page is dropped: with
		// 4096-byte pages, 255 sectors become 31 pages.
		bdi->readahead_pages = (arg * 512) / PAGE_SIZE;
		return 0;
	case BLKBSZSET: {
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		if (!arg)
			return -EINVAL;
		int n;
		if (copy_from(&n, user_in<int>((const int *)arg)))
			return -EFAULT;
		// The claim refuses the change while another holder has the device exclusively. It lasts
		// only for the call and is released whether or not set_blocksize succeeds.
		if (bd_claim(bdev, file) < 0)
			return -EBUSY;
		int ret = set_blocksize(bdev, n);
		bd_release(bdev);
		return ret;
	}
	case BLKPG: {
		struct blkpg_ioctl_arg a;
		if (copy_from(&a, user_in<struct blkpg_ioctl_arg>((const struct blkpg_ioctl_arg *)arg)))
			return -EFAULT;
		return blkpg_ioctl(bdev, a);
	}
	case BLKRRPART:
		return blkdev_reread_part(bdev);
	case BLKGETSIZE: {
		// Counted in 512-byte units whatever sector size the hardware has.
		u64 size = bdev_bytes(bdev) >> 9;
		return put_val<unsigned long>(arg, size);
	}
	case BLKGETSIZE64:
		return put_val<u64>(arg, bdev_bytes(bdev));
	default:
		return -ENOIOCTLCMD;
	}
}

extern "C" int blkdev_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev->disk;
	if (!disk)
		return -ENXIO;
	int ret;
	switch (cmd) {
	case BLKFLSBUF:
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		ret = blkdev_driver_ioctl(inode, file, disk, cmd, arg);
		// -EINVAL and -ENOTTY mean the driver left the command to the generic code; success or
		// another error is final, and the flush below is skipped.
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		lock_kernel();
		(void)fsync_bdev(bdev);
		invalidate_bdev(bdev);
		unlock_kernel();
		return 0;
	case BLKROSET: {
		ret = blkdev_driver_ioctl(inode, file, disk, cmd, arg);
		if (ret != -EINVAL && ret != -ENOTTY)
			return ret;
		if (!capable(CAP_SYS_ADMIN))
			return -EACCES;
		int n;
		if (copy_from(&n, user_in<int>((const int *)arg)))
			return -EFAULT;
		lock_kernel();
		set_device_ro(bdev, n);
		unlock_kernel();
		return 0;
	}
	case HDIO_GETGEO: {
		if (!arg)
			return -EINVAL;
		if (!disk->ops->getgeo)
			return -ENOTTY;
		struct hd_geometry geo;
		// Clears padding as well as fields, so that no stale stack bytes reach the user with the
		// copy.
		memset(&geo, 0, sizeof(geo));
		// A partition reports its offset on the disk, a whole disk 0.
		geo.start = whole_disk(bdev) || !bdev->part ? 0 : bdev->part->start;
		if (int err = disk->ops->getgeo(bdev, &geo); err)
			return err;
		return copy_to(user_out<struct hd_geometry>((struct hd_geometry *)arg), &geo);
	}
	case BLKTRACESETUP:
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
		return blk_trace_ctl(bdev, cmd, (void *)arg);
	}
	lock_kernel();
	ret = blkdev_locked_ioctl(file, bdev, cmd, arg);
	unlock_kernel();
	if (ret != -ENOIOCTLCMD)
		return ret;
	return blkdev_driver_ioctl(inode, file, disk, cmd, arg);
}

// 32-bit callers: the records with a long or a pointer in them.
// The start keeps its 8 bytes, aligned to 4 as i386 aligns them.
struct compat_hd_geometry {
	unsigned char heads;
	unsigned char sectors;
	unsigned short cylinders;
	// Sits at offset 4, right after 1 + 1 + 2 bytes; 8-byte alignment would move it to 8 and grow
	// the record to 16.
	u64 start __attribute__((aligned(4)));
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct compat_hd_geometry) == 12, "i386 layout");

struct compat_blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	u32 data;
};
static_assert(sizeof(struct compat_blkpg_ioctl_arg) == 16, "i386 layout");

extern "C" long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	struct block_device *bdev = inode->i_bdev;
	struct gendisk *disk = bdev->disk;
	if (!disk)
		return -ENXIO;
	struct request_queue *q = bdev_get_queue(bdev);
	switch (cmd) {
	case BLKGETSIZE: {
		u64 size = bdev_bytes(bdev) >> 9;
		// The caller's long has 32 bits, so 2 TiB or more, 2^32 sectors, gets an error instead of
		// a truncated size.
		if (size > 0xffffffffu)
			return -EFBIG;
		return put_val<u32>(arg, (u32)size);
	}
	case BLKRAGET:
	case BLKFRAGET:
		if (!arg)
			return -EINVAL;
		if (!q)
			return -ENOTTY;
		return put_val<u32>(arg, (u32)((q->backing_info.readahead_pages * PAGE_SIZE) / 512));
	case BLKBSZGET_32:
		return put_val<int>(arg, block_size(bdev));
	case BLKBSZSET_32:
		// Only the command number changes; the native handler reads an int at arg, which has the
		// same width for both callers.
		return blkdev_ioctl(inode, file, BLKBSZSET, arg);
	case BLKGETSIZE64_32:
		return put_val<u64>(arg, bdev_bytes(bdev));
	case HDIO_GETGEO: {
		if (!arg)
			return -EINVAL;
		if (!disk->ops->getgeo)
			return -ENOTTY;
		struct hd_geometry geo;
		memset(&geo, 0, sizeof(geo));
		geo.start = whole_disk(bdev) || !bdev->part ? 0 : bdev->part->start;
		if (int err = disk->ops->getgeo(bdev, &geo); err)
			return err;
		struct compat_hd_geometry g32 = {geo.heads, geo.sectors, geo.cylinders, geo.start};
		return copy_to(user_out<struct compat_hd_geometry>((struct compat_hd_geometry *)arg), &g32);
	}
	case BLKPG: {
		struct compat_blkpg_ioctl_arg a32;
		if (copy_from(&a32, user_in<struct compat_blkpg_ioctl_arg>((const struct compat_blkpg_ioctl_arg *)arg)))
			return -EFAULT;
		// The 32-bit address is zero-extended into data.
		struct blkpg_ioctl_arg a = {a32.op, a32.flags, a32.datalen, a32.data};
		// This path bypasses blkdev_ioctl, which otherwise takes the big kernel lock around
		// blkpg_ioctl.
		lock_kernel();
		int ret = blkpg_ioctl(bdev, a);
		unlock_kernel();
		return ret;
	}
	case BLKTRACESETUP_32:
		return blk_trace_ctl(bdev, cmd, (void *)(unsigned long)(u32)arg);
	case BLKTRACESTART:
	case BLKTRACESTOP:
	case BLKTRACETEARDOWN:
	case BLKROSET:
	case BLKROGET:
	case BLKRRPART:
	case BLKFLSBUF:
	case BLKRASET:
	case BLKFRASET:
	case BLKSECTGET:
	case BLKSSZGET:
		return blkdev_ioctl(inode, file, cmd, arg);
	}
	if (disk->ops->compat_ioctl)
		return disk->ops->compat_ioctl(file, cmd, arg);
	return -ENOIOCTLCMD;
}
