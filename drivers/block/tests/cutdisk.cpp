// The test image's cutting disk (see quarn/cutdisk.h): a crash stands in
// as a disk that stops storing, or starts failing, at a chosen write, while
// the file system above goes on as if nothing happened.
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/cutdisk.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

namespace {

// Forwards bios to the RAM disk unit of the same number and, once armed, lets a set number of
// writes by and then ends the later ones itself, with success or -EIO. The first open finds the
// lower disk and copies its capacity; the last release lets it go. cutdisk_set arms a unit and
// cutdisk_get reads its counters, for kernel callers and for the ioctls alike. open_lock guards
// the open count and the switch of the lower disk, while the spinlock guards the mode, the
// countdown and the counters that the write path changes.
constexpr u32 RAM_MAJOR = 1;

struct cutdisk {
	int unit;
	struct gendisk *disk;
	struct request_queue *queue;
	struct mutex open_lock;
	int openers;		     // under open_lock
	struct block_device *lower;  // the RAM disk unit while opened
	spinlock_t lock;
	unsigned mode;		     // the rest under lock
	unsigned writes_left;
	struct cutdisk_state state;
};

struct cutdisk *units[CUTDISK_UNITS];

// Returns 0 when the bio has been ended here, and 1 when it has only been pointed at the lower
// disk and still has to be carried out there.
int cutdisk_make_request(struct request_queue *q, struct bio *bio)
{
	auto *cd = static_cast<struct cutdisk *>(q->driver_data);
	if (bio->rw & 1) {
		unsigned action = CUTDISK_PASS;
		{
			// Decision, countdown and counters share one lock hold, so two writes cannot both take
			// the last place. Armed with CUTDISK_DROP and 2, two writes pass and bring writes_left
			// to 0; the third and later ones are cut.
			spin_guard g(cd->lock);
			if (cd->mode != CUTDISK_PASS && !cd->writes_left)
				action = cd->mode;
			else if (cd->mode != CUTDISK_PASS)
				cd->writes_left--;
			if (action == CUTDISK_PASS)
				cd->state.writes_passed++;
			else
				cd->state.writes_cut++;
		}
		// The lock is released by now, so the bio's end_io runs without it. A dropped write ends
		// with 0, which its submitter cannot tell from a stored one.
		if (action != CUTDISK_PASS) {
			bio_endio(bio, action == CUTDISK_FAIL ? -EIO : 0);
			return 0;
		}
	}
	if (!cd->lower) {
		bio_endio(bio, -EIO);
		return 0;
	}
	bio->bdev = cd->lower;
	return 1;
}

int cutdisk_open(struct inode *inode, struct file *)
{
	auto *cd = static_cast<struct cutdisk *>(inode->i_bdev->disk->private_data);
	mutex_lock(&cd->open_lock);
	int err = 0;
	// On failure openers stays 0, so the next open tries the lower disk again.
	if (!cd->openers) {
		struct block_device *lower =
			open_by_devnum(MKDEV(RAM_MAJOR, cd->unit), BDEV_MODE_READ | BDEV_MODE_WRITE);
		if (IS_ERR(lower)) {
			err = (int)PTR_ERR(lower);
		} else {
			cd->lower = lower;
			set_capacity(cd->disk, get_capacity(lower->disk));
		}
	}
	if (!err)
		cd->openers++;
	mutex_unlock(&cd->open_lock);
	return err;
}

int cutdisk_release(struct inode *inode, struct file *)
{
	auto *cd = static_cast<struct cutdisk *>(inode->i_bdev->disk->private_data);
	mutex_lock(&cd->open_lock);
	if (cd->openers && !--cd->openers) {
		blkdev_put(cd->lower);
		cd->lower = nullptr;
	}
	mutex_unlock(&cd->open_lock);
	return 0;
}

int cutdisk_ioctl(struct inode *inode, struct file *, unsigned cmd, unsigned long arg)
{
	auto *cd = static_cast<struct cutdisk *>(inode->i_bdev->disk->private_data);
	switch (cmd) {
	case CUTDISK_IOC_ARM: {
		struct cutdisk_arm arm;
		// The copy may fault and sleep, so it happens before cutdisk_set takes the spinlock.
		if (copy_from_user(&arm, reinterpret_cast<void *>(arg), sizeof(arm)))
			return -EFAULT;
		return cutdisk_set(cd->unit, &arm);
	}
	case CUTDISK_IOC_STATE: {
		struct cutdisk_state state;
		(void)cutdisk_get(cd->unit, &state);
		return copy_to_user(reinterpret_cast<void *>(arg), &state, sizeof(state)) ? -EFAULT : 0;
	}
	default:
		return -ENOTTY;
	}
}

const struct block_device_operations cutdisk_ops = {
	.open = cutdisk_open,
	.release = cutdisk_release,
	.ioctl = cutdisk_ioctl,
};

struct cutdisk *cutdisk_alloc(int unit)
{
	auto *cd = static_cast<struct cutdisk *>(kzalloc(sizeof(struct cutdisk), GFP_KERNEL));
	if (!cd)
		return nullptr;
	cd->unit = unit;
	mutex_init(&cd->open_lock);
	spin_lock_init(&cd->lock);
	cd->queue = blk_alloc_queue(GFP_KERNEL);
	if (!cd->queue) {
		kfree(cd);
		return nullptr;
	}
	blk_queue_make_request(cd->queue, cutdisk_make_request);
	blk_queue_max_sectors(cd->queue, 1024);
	blk_queue_bounce_limit(cd->queue, BLK_BOUNCE_ANY);
	// The request path finds its unit here, the file operations through disk->private_data; both
	// are set before add_disk makes the disk reachable.
	cd->queue->driver_data = cd;
	cd->disk = alloc_disk(1);
	if (!cd->disk) {
		blk_cleanup_queue(cd->queue);
		kfree(cd);
		return nullptr;
	}
	cd->disk->major = CUTDISK_MAJOR;
	cd->disk->minor_base = unit;
	cd->disk->ops = &cutdisk_ops;
	cd->disk->private_data = cd;
	cd->disk->queue = cd->queue;
	cd->disk->flags |= GENHD_FL_SUPPRESS_PARTITION_INFO;
	snprintf(cd->disk->name, sizeof(cd->disk->name), "cutdisk%d", unit);
	return cd;
}

int __init cutdisk_init(void)
{
	if (register_blkdev(CUTDISK_MAJOR, "cutdisk")) {
		printk(KERN_ERR "cutdisk: major %d taken\n", CUTDISK_MAJOR);
		return -EIO;
	}
	for (int i = 0; i < CUTDISK_UNITS; i++) {
		// The slot is filled before add_disk, so an ioctl on the new disk already finds its unit
		// in units.
		units[i] = cutdisk_alloc(i);
		if (!units[i])
			return -ENOMEM;
		add_disk(units[i]->disk);
	}
	return 0;
}
late_initcall(cutdisk_init);

} // namespace

extern "C" int cutdisk_set(int unit, const struct cutdisk_arm *arm)
{
	if (unit < 0 || unit >= CUTDISK_UNITS || !units[unit] || arm->mode > CUTDISK_FAIL)
		return -EINVAL;
	struct cutdisk *cd = units[unit];
	// Mode, count and cleared counters change together, so a concurrent write sees either the old
	// arming or the new one, and the counters speak for the current arming alone.
	spin_guard g(cd->lock);
	cd->mode = arm->mode;
	cd->writes_left = arm->writes;
	cd->state = {};
	return 0;
}

extern "C" int cutdisk_get(int unit, struct cutdisk_state *state)
{
	if (unit < 0 || unit >= CUTDISK_UNITS || !units[unit])
		return -EINVAL;
	struct cutdisk *cd = units[unit];
	spin_guard g(cd->lock);
	*state = cd->state;
	return 0;
}
