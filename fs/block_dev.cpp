// Block-device records in the "bdev" file system: lookup by number, the
// binding of device-file inodes, open and close (a partition's opens hold
// its whole disk), exclusive claims, the soft block size and the file and
// page-cache operations of block-device files.
#include <quarn/aio.h>
#include <quarn/backing-dev.h>
#include <quarn/bio.h>
#include <quarn/blkdev.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>
#include <quarn/bug.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs.h>
#include <quarn/genhd.h>
#include <quarn/kobject.h>
#include <quarn/libfs.h>
#include <quarn/module.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/splice.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/sysfs.h>
#include <quarn/uaccess.h>
#include <quarn/writeback.h>

#include <quarn/direct_io.h>
#include "vfs_internal.h"

EXTERN_C_BEGIN
int blkdev_put_part(struct block_device *bdev, int for_part);
int fsync_super(struct super_block *sb);
EXTERN_C_END

namespace {

// The record and its inode share one allocation, so they live and die together: a reference to the
// record is a reference to the inode, and BDEV_I gets from the inode to the record by pointer
// arithmetic.
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

constinit struct kmem_cache *bdev_cachep;
// Guards the binding of device-file inodes to records, the all_bdevs list and the claim fields
// (holder and holders). It is a spinlock, so calls that may sleep, such as bdget, stay outside it.
constinit spinlock_t bdev_lock = __SPIN_LOCK_UNLOCKED(bdev_lock);
LIST_HEAD(all_bdevs);
constinit struct super_block *bdev_superblock;

struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

unsigned block_bits_of(unsigned size)
{
	// Smallest shift, from 9 upwards, whose power of two reaches size: 512 gives 9 and 4096 gives
	// 12.
	unsigned bits = 9;
	while ((1U << bits) < size)
		bits++;
	return bits;
}

// Empties the device cache: the buffers first, then the pages.
void bdev_drop_cache(struct block_device *bdev)
{
	// The per-processor buffer caches hold references of their own, which would keep buffers busy
	// while the pages are being truncated.
	invalidate_bh_lrus();
	truncate_inode_pages(bdev->inode->i_mapping, 0);
}

struct inode *bdev_inode_alloc(struct super_block *sb)
{
	auto *ei = static_cast<struct bdev_inode *>(kmem_cache_alloc(bdev_cachep, GFP_KERNEL));
	return ei ? &ei->vfs_inode : nullptr;
}

void bdev_inode_free(struct inode *inode)
{
	struct bdev_inode *ei = BDEV_I(inode);
	// Freed objects return to the cache without being constructed again, so a field that bdget
	// does not reset has to be cleared here.
	ei->bdev.saved_backing_info = nullptr;
	kmem_cache_free(bdev_cachep, ei);
}

// Runs when the cache sets up an object, not on each allocation. Locks must therefore be free and
// lists empty again whenever an object is given back.
void bdev_slab_ctor(void *p)
{
	auto *ei = static_cast<struct bdev_inode *>(p);
	struct block_device *bdev = &ei->bdev;
	memset(bdev, 0, sizeof(*bdev));
	mutex_init(&bdev->bd_mutex);
	sema_init(&bdev->mount_sem, 1);
	INIT_LIST_HEAD(&bdev->device_inodes);
	INIT_LIST_HEAD(&bdev->holder_links);
	INIT_LIST_HEAD(&bdev->all_link);
	inode_init_once(&ei->vfs_inode);
}

// Unbinds a device-file inode; bdev_lock held.
void bdev_unbind_locked(struct inode *inode)
{
	// The _init form leaves the inode's link as an empty list, so a later unbind or rebind finds
	// it valid. Resetting i_mapping makes the inode use its own page cache again instead of the
	// record's.
	list_del_init(&inode->i_devices);
	inode->i_bdev = nullptr;
	inode->i_mapping = &inode->i_data;
}

void bdev_inode_clear(struct inode *inode)
{
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	spin_guard g(bdev_lock);
	// Unbinding removes the inode from the list, so taking the first element each time reaches the
	// end.
	while (!list_empty(&bdev->device_inodes))
		bdev_unbind_locked(list_entry(bdev->device_inodes.next, struct inode, i_devices));
	list_del_init(&bdev->all_link);
}

const struct super_operations bdev_super_ops = {
	.alloc_inode = bdev_inode_alloc,
	.destroy_inode = bdev_inode_free,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.clear_inode = bdev_inode_clear,
};

int bdev_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data, struct vfsmount *mnt)
{
	return get_sb_pseudo(type, "bdev:", &bdev_super_ops, BDEVFS_MAGIC, mnt);
}

struct file_system_type bdev_fs_type = {
	.name = "bdev",
	.get_sb = bdev_get_sb,
	.kill_sb = kill_anon_super,
};

// Tells apart device numbers that share a hash value.
int bdev_test(struct inode *inode, void *data) { return BDEV_I(inode)->bdev.dev_number == *(u32 *)data; }

int bdev_set(struct inode *inode, void *data)
{
	BDEV_I(inode)->bdev.dev_number = *(u32 *)data;
	return 0;
}

// Different devices can collide: 8:1 and 7:2 both give 9. bdev_test settles such cases.
unsigned long bdev_hash(u32 dev) { return MAJOR(dev) + MINOR(dev); }

} // namespace

EXTERN_C_BEGIN

struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

// Finds or creates the record for a device number and returns it with a reference that the caller
// drops with bdput, or passes on to an open. Null means that no inode could be had.
struct block_device *bdget(u32 dev)
{
	struct inode *inode = iget5_locked(bdev_superblock, bdev_hash(dev), bdev_test, bdev_set, &dev);
	if (!inode)
		return nullptr;
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	// A new inode comes back locked, and other lookups of the same number wait until
	// unlock_new_inode. Everything they may read has to be filled in before that call.
	if (inode->i_state & I_NEW) {
		bdev->contains = nullptr;
		bdev->inode = inode;
		bdev->block_size = 1U << inode->i_blkbits;
		bdev->part_count = 0;
		bdev->invalidated = 0;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &blkdev_aops;
		mapping_set_gfp_mask(&inode->i_data, GFP_USER);
		inode->i_data.bdi = &default_backing_dev_info;
		{
			spin_guard g(bdev_lock);
			list_add(&bdev->all_link, &all_bdevs);
		}
		unlock_new_inode(inode);
	}
	return bdev;
}

void bdput(struct block_device *bdev) { iput(bdev->inode); }

struct block_device *bdev_acquire(struct inode *inode)
{
	{
		// Fast path: a bound inode already leads to the record, and taking the reference under the
		// lock keeps an unbind from dropping the record in between.
		spin_guard g(bdev_lock);
		if (struct block_device *bdev = inode->i_bdev) {
			(void)igrab(bdev->inode);
			return bdev;
		}
	}
	struct block_device *bdev = bdget(inode->i_rdev);
	if (!bdev)
		return nullptr;
	spin_guard g(bdev_lock);
	// bdget ran without the lock, so another caller may have bound the inode meanwhile; binding
	// twice would corrupt the list and leak a reference. In both cases the reference from bdget
	// goes to the caller.
	if (!inode->i_bdev) {
		// the device-file inode's own reference to the record
		(void)igrab(bdev->inode);
		inode->i_bdev = bdev;
		// Device files with the same number now share the record's page cache, whatever path they
		// were opened by.
		inode->i_mapping = bdev->inode->i_mapping;
		list_add(&inode->i_devices, &bdev->device_inodes);
	}
	return bdev;
}

void bdev_inode_forget(struct inode *inode)
{
	struct block_device *bdev = nullptr;
	{
		spin_guard g(bdev_lock);
		if (inode->i_bdev) {
			// A record's own inode points to itself without holding a reference, so only inodes of
			// other file systems have one to give back.
			if (inode->i_sb != bdev_superblock)
				bdev = inode->i_bdev;
			bdev_unbind_locked(inode);
		}
	}
	// Done after the lock is dropped, because the last iput reaches bdev_inode_clear, which takes
	// bdev_lock itself.
	if (bdev)
		iput(bdev->inode);
}

unsigned long blockdev_page_total(void)
{
	unsigned long total = 0;
	spin_guard g(bdev_lock);
	struct block_device *bdev;
	list_for_each_entry(bdev, &all_bdevs, all_link)
		total += bdev->inode->i_mapping->nr_pages;
	return total;
}

// Claims ------------------------------------------------------------------------

int bd_claim(struct block_device *bdev, void *holder)
{
	spin_guard g(bdev_lock);
	// The same holder may claim again; each claim then needs its own bd_release.
	if (bdev->holder == holder)
		goto claim;
	if (bdev->holder)
		return -EBUSY;
	if (bdev->contains && bdev->contains != bdev) {
		// The address of bd_claim serves as a marker holder on a whole disk, meaning "claimed
		// through partitions". Two partitions can thus have different holders, while a claim on
		// the whole disk meets a non-null holder and gets -EBUSY.
		if (bdev->contains->holder == bd_claim)
			goto claim;
		if (bdev->contains->holder)
			return -EBUSY;
	}
claim:
	// A whole disk contains itself, so its own claim adds 2 to holders, and its holder is the
	// marker for a moment before the real one overwrites it. The order of these two blocks matters
	// for that reason.
	if (bdev->contains) {
		bdev->contains->holders++;
		bdev->contains->holder = (void *)bd_claim;
	}
	bdev->holders++;
	bdev->holder = holder;
	return 0;
}

void bd_release(struct block_device *bdev)
{
	spin_guard g(bdev_lock);
	// Mirrors bd_claim: the containing disk is counted down first, then the device. For a whole
	// disk both steps hit the same counter, taking it from 2 to 0.
	if (bdev->contains && !--bdev->contains->holders)
		bdev->contains->holder = nullptr;
	if (!--bdev->holders)
		bdev->holder = nullptr;
}

EXTERN_C_END

namespace {

struct kobject *bdev_get_kobj(struct block_device *bdev)
{
	if (bdev->contains != bdev)
		return kobject_get(&bdev->part->dev.kobj);
	return kobject_get(&bdev->disk->dev.kobj);
}

struct kobject *bdev_get_holder_dir(struct block_device *bdev)
{
	if (bdev->contains != bdev)
		return kobject_get(bdev->part->holders_dir);
	return kobject_get(bdev->disk->holders_dir);
}

void bd_holder_put_all(struct bd_holder *bo)
{
	kobject_put(bo->sdev);
	kobject_put(bo->hdir);
	kobject_put(bo->hdev);
	kobject_put(bo->sdir);
}

// Takes the references needed for the two sysfs links: the device, its holders directory and the
// claiming disk, found as the parent of sdir. On failure these are dropped again, but sdir stays
// with the caller.
bool bd_holder_grab_all(struct block_device *bdev, struct bd_holder *bo)
{
	bo->sdev = bdev_get_kobj(bdev);
	bo->hdir = bdev_get_holder_dir(bdev);
	bo->hdev = bo->sdir ? kobject_get(bo->sdir->parent) : nullptr;
	if (bo->sdev && bo->hdir && bo->hdev)
		return true;
	kobject_put(bo->sdev);
	kobject_put(bo->hdir);
	kobject_put(bo->hdev);
	bo->sdev = bo->hdir = bo->hdev = nullptr;
	return false;
}

} // namespace

EXTERN_C_BEGIN

int bd_claim_by_disk(struct block_device *bdev, void *holder, struct gendisk *disk)
{
	struct kobject *sdir = kobject_get(disk->slaves_dir);
	if (!sdir)
		return -EINVAL;
	// Allocated before bd_mutex is taken and before anything is claimed, so running out of memory
	// leaves no claim to undo.
	auto *bo = static_cast<struct bd_holder *>(kmalloc(sizeof(struct bd_holder), GFP_KERNEL | __GFP_ZERO));
	if (!bo) {
		kobject_put(sdir);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&bo->list);
	bo->count = 1;
	bo->sdir = sdir;

	mutex_lock(&bdev->bd_mutex);
	int err = bd_claim(bdev, holder);
	if (err)
		goto out_free;
	{
		struct bd_holder *tmp;
		list_for_each_entry(tmp, &bdev->holder_links, list) {
			// This disk already has its links to the device, so only the count rises. The new
			// claim stands, while the spare record and its extra sdir reference are given back.
			if (tmp->sdir == sdir) {
				tmp->count++;
				mutex_unlock(&bdev->bd_mutex);
				kobject_put(sdir);
				kfree(bo);
				return 0;
			}
		}
	}
	if (!bd_holder_grab_all(bdev, bo)) {
		err = -EBUSY;
		goto out_release;
	}
	// The links are a pair: the disk's slaves directory points to the device, and the device's
	// holders directory points back. If the second cannot be made, the first is removed.
	err = sysfs_create_link(bo->sdir, bo->sdev, kobject_name(bo->sdev));
	if (!err) {
		err = sysfs_create_link(bo->hdir, bo->hdev, kobject_name(bo->hdev));
		if (err)
			sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
	}
	if (err) {
		bd_holder_put_all(bo);
		bo = nullptr;
		goto out_release;
	}
	list_add_tail(&bo->list, &bdev->holder_links);
	mutex_unlock(&bdev->bd_mutex);
	return 0;

out_release:
	bd_release(bdev);
out_free:
	mutex_unlock(&bdev->bd_mutex);
	if (bo) {
		kobject_put(sdir);
		kfree(bo);
	}
	return err;
}

void bd_release_from_disk(struct block_device *bdev, struct gendisk *disk)
{
	struct kobject *sdir = disk->slaves_dir;
	if (!sdir)
		return;
	struct bd_holder *found = nullptr;
	mutex_lock(&bdev->bd_mutex);
	// One claim is dropped per call, while the links go only when the count for this disk reaches
	// zero.
	bd_release(bdev);
	struct bd_holder *bo;
	list_for_each_entry(bo, &bdev->holder_links, list) {
		if (bo->sdir != sdir)
			continue;
		BUG_ON(bo->count <= 0);
		if (!--bo->count) {
			list_del(&bo->list);
			sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
			sysfs_remove_link(bo->hdir, kobject_name(bo->hdev));
			found = bo;
		}
		break;
	}
	mutex_unlock(&bdev->bd_mutex);
	// The references are dropped after bd_mutex is released; the entry is off the list by then, so
	// nobody else can find it.
	if (found) {
		bd_holder_put_all(found);
		kfree(found);
	}
}

// Sizes -------------------------------------------------------------------------

void bd_set_size(struct block_device *bdev, loff_t size)
{
	struct request_queue *q = bdev_get_queue(bdev);
	unsigned bsize = q ? queue_hardsect_size(q) : 512;
	bdev->inode->i_size = size;
	// Picks the largest block size, up to a page, that divides the device size. For 5120 bytes and
	// 512-byte sectors, bit 512 is clear and bit 1024 is set, so the result is 1024, which makes
	// five whole blocks.
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bdev->block_size = bsize;
	bdev->inode->i_blkbits = block_bits_of(bsize);
}

int set_blocksize(struct block_device *bdev, int size)
{
	// size & (size - 1) is zero only for powers of two: 1024 & 1023 is 0, but 1536 & 1535 is 1024.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	struct request_queue *q = bdev_get_queue(bdev);
	if (q && size < queue_hardsect_size(q))
		return -EINVAL;
	// Cached buffers have the old size, so they are written out first and then dropped; the other
	// order would lose dirty data. An unchanged size keeps the cache.
	if (bdev->block_size != (u32)size) {
		(void)sync_blockdev(bdev);
		bdev->block_size = size;
		bdev->inode->i_blkbits = block_bits_of(size);
		bdev_drop_cache(bdev);
	}
	return 0;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
	// The return convention is the reverse of set_blocksize: 0 means failure and leaves the
	// superblock's fields alone, while success returns the size now in force.
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = size;
	sb->s_blocksize_bits = block_bits_of(size);
	return sb->s_blocksize;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
	struct request_queue *q = bdev_get_queue(sb->s_bdev);
	int minsize = q ? queue_hardsect_size(q) : 512;
	// Raises the request to the hardware sector size, so a caller asking for 1024 on a device with
	// 4096-byte sectors gets 4096.
	if (size < minsize)
		size = minsize;
	return sb_set_blocksize(sb, size);
}

// Opening and closing --------------------------------------------------------------

EXTERN_C_END

namespace {

int blkdev_get_part(struct block_device *bdev, unsigned mode, unsigned flags, int for_part);

// A kernel open has no file of its own: the driver's open and release see a
// temporary one carrying the mode and flags.
struct temp_open {
	struct dentry dentry = {};
	struct file file = {};
	temp_open(struct block_device *bdev, unsigned mode, unsigned flags)
	{
		dentry.d_inode = bdev->inode;
		file.f_path.dentry = &dentry;
		file.f_mode = mode;
		file.f_flags = flags;
		file.f_mapping = bdev->inode->i_mapping;
	}
};

// Consumes the caller's reference to bdev when it fails, so callers must not call bdput after an
// error. On success the reference stays with the open until blkdev_put_part drops it.
int blkdev_open_common(struct block_device *bdev, struct file *file, int for_part)
{
	file->f_mapping = bdev->inode->i_mapping;
	lock_kernel();
	int part = 0;
	struct gendisk *disk = get_gendisk(bdev->dev_number, &part);
	if (!disk) {
		unlock_kernel();
		bdput(bdev);
		return -ENXIO;
	}
	struct module *owner = disk->ops ? disk->ops->owner : nullptr;
	int ret = 0;
	mutex_lock(&bdev->bd_mutex);
	// The first open sets up disk, contains, size and backing device. Later opens reuse them, and
	// only a whole disk calls its driver's open again.
	if (!bdev->openers) {
		bdev->disk = disk;
		bdev->contains = bdev;
		if (!part) {
			struct backing_dev_info *bdi;
			if (disk->ops && disk->ops->open) {
				ret = disk->ops->open(bdev->inode, file);
				if (ret)
					goto out_first;
			}
			if (!bdev->openers) {
				bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
				bdi = blk_get_backing_dev_info(bdev);
				if (!bdi)
					bdi = &default_backing_dev_info;
				bdev->inode->i_data.bdi = bdi;
			}
			if (bdev->invalidated)
				(void)partition_rescan(disk, bdev);
		} else {
			// Opening a partition opens its whole disk with for_part set, and a whole disk has
			// part 0, so the recursion is one level deep.
			BUG_ON(for_part);
			struct block_device *whole = bdget(MKDEV(disk->major, disk->minor_base));
			ret = -ENOMEM;
			if (!whole)
				goto out_first;
			ret = blkdev_get_part(whole, file->f_mode, file->f_flags, 1);
			if (ret)
				goto out_first;
			// Set only once the whole disk is open. Had that open failed, contains would still be
			// bdev itself, and the cleanup below would not close a disk that was never opened.
			bdev->contains = whole;
			bdev->inode->i_data.bdi = whole->inode->i_data.bdi;
			// Partition numbers start at 1 and the table at 0. With 16 minors, parts 1 to 15 use
			// slots 0 to 14.
			struct disk_partition *p = part - 1 < disk->minors - 1 ? disk->partitions[part - 1] : nullptr;
			if (!(disk->flags & GENHD_FL_UP) || !p || !p->length) {
				ret = -ENXIO;
				goto out_first;
			}
			(void)kobject_get(&p->dev.kobj);
			bdev->part = p;
			bd_set_size(bdev, (loff_t)p->length << 9);
		}
	} else {
		// The first open keeps its module reference until the last close, so the one this lookup
		// brought is surplus.
		module_put(owner);
		if (bdev->contains == bdev) {
			if (disk->ops && disk->ops->open) {
				ret = disk->ops->open(bdev->inode, file);
				if (ret) {
					mutex_unlock(&bdev->bd_mutex);
					unlock_kernel();
					bdput(bdev);
					return ret;
				}
			}
			if (bdev->invalidated)
				(void)partition_rescan(bdev->disk, bdev);
		}
	}
	bdev->openers++;
	// Counts the opens made on behalf of partitions, separately from openers, which includes them.
	if (for_part)
		bdev->part_count++;
	mutex_unlock(&bdev->bd_mutex);
	unlock_kernel();
	return 0;

out_first:
	bdev->disk = nullptr;
	bdev->inode->i_data.bdi = &default_backing_dev_info;
	// A partition that fails after its whole disk was opened has to close that disk again.
	if (bdev != bdev->contains && bdev->contains)
		(void)blkdev_put_part(bdev->contains, 1);
	bdev->contains = nullptr;
	module_put(owner);
	mutex_unlock(&bdev->bd_mutex);
	unlock_kernel();
	bdput(bdev);
	return ret;
}

int blkdev_get_part(struct block_device *bdev, unsigned mode, unsigned flags, int for_part)
{
	// The temporary file lives only for this call, so a driver's open must not keep a pointer to
	// it.
	temp_open t(bdev, mode, flags);
	return blkdev_open_common(bdev, &t.file, for_part);
}

} // namespace

EXTERN_C_BEGIN

int blkdev_put_part(struct block_device *bdev, int for_part)
{
	int ret = 0;
	struct block_device *victim = nullptr;
	mutex_lock(&bdev->bd_mutex);
	lock_kernel();
	if (for_part)
		bdev->part_count--;
	// On the last close, dirty data is written before the cache is dropped, and both happen while
	// the driver is still open to serve the writes.
	if (!--bdev->openers) {
		(void)sync_blockdev(bdev);
		bdev_drop_cache(bdev);
	}
	struct gendisk *disk = bdev->disk;
	// The driver's release runs on every close of a whole disk, matching its open. A partition
	// reaches it through the close of its containing disk.
	if (bdev->contains == bdev && disk && disk->ops && disk->ops->release) {
		temp_open t(bdev, 0, 0);
		ret = disk->ops->release(bdev->inode, &t.file);
	}
	if (!bdev->openers) {
		if (disk && disk->ops)
			module_put(disk->ops->owner);
		if (bdev->contains != bdev && bdev->part) {
			kobject_put(&bdev->part->dev.kobj);
			bdev->part = nullptr;
		}
		bdev->disk = nullptr;
		bdev->inode->i_data.bdi = &default_backing_dev_info;
		// Remembered now, as contains is about to be cleared, but closed only after this record's
		// locks are released.
		if (bdev != bdev->contains)
			victim = bdev->contains;
		bdev->contains = nullptr;
	}
	unlock_kernel();
	mutex_unlock(&bdev->bd_mutex);
	// Drops the reference that the successful open had kept, so bdev may be gone after this line.
	bdput(bdev);
	if (victim)
		(void)blkdev_put_part(victim, 1);
	return ret;
}

int blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags)
{
	return blkdev_get_part(bdev, mode, flags, 0);
}

int blkdev_put(struct block_device *bdev) { return blkdev_put_part(bdev, 0); }

struct block_device *open_by_devnum(u32 dev, unsigned mode)
{
	struct block_device *bdev = bdget(dev);
	if (!bdev)
		return static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
	int err = blkdev_get(bdev, mode, 0);
	// A failed blkdev_get has already dropped the reference from bdget, so there is none to drop
	// here.
	return err ? static_cast<struct block_device *>(ERR_PTR(err)) : bdev;
}

// Resolves a path to its record without opening it. The result carries a reference that the caller
// must drop or hand to an open; errors come back as error pointers, never as null.
struct block_device *lookup_bdev(const char *path)
{
	if (!path || !*path)
		return static_cast<struct block_device *>(ERR_PTR(-EINVAL));
	struct nameidata nd;
	int err = path_lookup(path, WALK_FOLLOW, &nd);
	if (err)
		return static_cast<struct block_device *>(ERR_PTR(err));
	struct inode *inode = nd.path.dentry->d_inode;
	struct block_device *bdev;
	if (!inode) {
		bdev = static_cast<struct block_device *>(ERR_PTR(-ENOENT));
	} else if (!S_ISBLK(inode->i_mode)) {
		bdev = static_cast<struct block_device *>(ERR_PTR(-ENOTBLK));
	} else if (nd.path.mnt->mnt_flags & MOUNT_NODEV) {
		bdev = static_cast<struct block_device *>(ERR_PTR(-EACCES));
	} else {
		bdev = bdev_acquire(inode);
		if (!bdev)
			bdev = static_cast<struct block_device *>(ERR_PTR(-ENOMEM));
	}
	path_put(&nd.path);
	return bdev;
}

struct block_device *open_bdev_excl(const char *path, int mount_flags, void *holder)
{
	unsigned mode = FILE_MODE_READ;
	if (!(mount_flags & MS_RDONLY))
		mode |= FILE_MODE_WRITE;
	struct block_device *bdev = lookup_bdev(path);
	if (IS_ERR(bdev))
		return bdev;
	int err = blkdev_get(bdev, mode, 0);
	if (err)
		return static_cast<struct block_device *>(ERR_PTR(err));
	err = -EACCES;
	// Opening a read-only device for writing succeeds in blkdev_get, so the refusal has to be made
	// here.
	if (!(mount_flags & MS_RDONLY) && bdev_read_only(bdev))
		goto blkdev_put;
	err = bd_claim(bdev, holder);
	if (err)
		goto blkdev_put;
	return bdev;
blkdev_put:
	(void)blkdev_put(bdev);
	return static_cast<struct block_device *>(ERR_PTR(err));
}

void close_bdev_excl(struct block_device *bdev)
{
	// The claim goes first, because closing may drop the last reference to the record.
	bd_release(bdev);
	(void)blkdev_put(bdev);
}

int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	kernel_limit_guard g;
	temp_open t(bdev, FILE_MODE_READ | FILE_MODE_WRITE, 0);
	return blkdev_ioctl(bdev->inode, &t.file, cmd, arg);
}

// Device-wide operations -------------------------------------------------------------

int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_write_and_wait(bdev->inode->i_mapping);
}

int fsync_bdev(struct block_device *bdev)
{
	if (struct super_block *sb = get_super(bdev)) {
		int res = fsync_super(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
	// Held until thaw_bdev, along with the superblock returned by get_super. Each freeze therefore
	// needs its thaw, with the returned pointer passed back, even when that is null.
	down(&bdev->mount_sem);
	struct super_block *sb = get_super(bdev);
	if (sb && !(sb->s_flags & MS_RDONLY)) {
		sb->s_frozen = 1; // writes blocked
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		sb_inodes_sync(sb, 0);
		sb->s_frozen = 2; // transactions blocked
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		lock_super(sb);
		if (sb->s_dirt && sb->s_op->write_super)
			sb->s_op->write_super(sb);
		unlock_super(sb);
		if (sb->s_op->sync_fs)
			(void)sb->s_op->sync_fs(sb, 1);
		(void)sync_blockdev(sb->s_bdev);
		if (sb->s_op->write_super_lockfs)
			sb->s_op->write_super_lockfs(sb);
	}
	(void)sync_blockdev(bdev);
	return sb;
}

void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	if (sb) {
		BUG_ON(sb->s_bdev != bdev);
		if (sb->s_op->unlockfs)
			sb->s_op->unlockfs(sb);
		// The flag is cleared and made visible before the wake-up, or a woken writer could still
		// read the frozen state and go back to sleep.
		sb->s_frozen = 0;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		wake_up(&sb->s_wait_unfrozen);
		drop_super(sb);
	}
	up(&bdev->mount_sem);
}

void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->inode->i_mapping;
	if (!mapping->nr_pages)
		return;
	invalidate_bh_lrus();
	// pages still in a processor's LRU batch hold a reference and would stay
	(void)lru_drain_all_cpus();
	(void)invalidate_mapping_pages(mapping, 0, ~0UL);
}

int __invalidate_device(struct block_device *bdev)
{
	int res = 0;
	if (struct super_block *sb = get_super(bdev)) {
		// Dropping unused dentries first releases the inodes they pin; otherwise invalidate_inodes
		// would count those as busy.
		shrink_dcache_sb(sb);
		res = invalidate_inodes(sb);
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}

int check_disk_change(struct block_device *bdev)
{
	// The device must be open, since disk is set by the first open and is used here without a
	// test.
	struct gendisk *disk = bdev->disk;
	const struct block_device_operations *ops = disk->ops;
	if (!ops || !ops->media_changed || !ops->media_changed(disk))
		return 0;
	if (__invalidate_device(bdev))
		printk("VFS: busy inodes on changed media.\n");
	if (ops->revalidate_disk)
		(void)ops->revalidate_disk(disk);
	// Has the next open rescan the partitions; a disk with a single minor has none.
	if (disk->minors > 1)
		bdev->invalidated = 1;
	return 1;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
	// The partition is the distance from the disk's first minor: minor 18 on a disk that starts at
	// 16 is partition 2. Without a disk, the name is made from the device number alone.
	int part = MINOR(bdev->dev_number) - (bdev->disk ? bdev->disk->minor_base : 0);
	if (!bdev->disk)
		return __bdevname(bdev->dev_number, buf);
	return disk_partition_name(bdev->disk, part, buf);
}

EXTERN_C_END

// File and page-cache operations -------------------------------------------------------

namespace {

u64 bdev_max_block(struct block_device *bdev)
{
	// Counts whole blocks only: 5120 bytes in 4096-byte blocks give 1, so the tail is out of reach
	// at that block size.
	return (u64)bdev->inode->i_size >> bdev->inode->i_blkbits;
}

int bdev_get_block(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	// Past the end, a read succeeds with the buffer left unmapped, as for a hole, while a write
	// gets -EIO because a device cannot grow.
	if (iblock >= bdev_max_block(I_BDEV(inode))) {
		if (!create)
			return 0;
		return -EIO;
	}
	bh->bdev = I_BDEV(inode);
	bh->blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

// Direct I/O's mapping: a run of blocks up to the device's end.
int bdev_get_blocks(struct inode *inode, u64 iblock, struct buffer_head *bh, int create)
{
	u64 end = bdev_max_block(I_BDEV(inode));
	u64 max_blocks = bh->size >> inode->i_blkbits;
	if (iblock >= end) {
		if (create)
			return -EIO;
		bh->size = 0; // a hole: direct I/O reads it as nothing
		return 0;
	}
	// Written as a subtraction so that a large request cannot overflow; end > iblock holds here.
	// With end 100, iblock 98 and 8 blocks asked for, the run is cut to 2.
	if (max_blocks > end - iblock)
		max_blocks = end - iblock;
	bh->bdev = I_BDEV(inode);
	bh->blocknr = iblock;
	bh->size = max_blocks << inode->i_blkbits;
	if (max_blocks)
		set_buffer_mapped(bh);
	return 0;
}

ssize_t bdev_direct_io(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset, unsigned long nr_segs)
{
	// The host of f_mapping is the record's inode. The device file's own inode belongs to another
	// file system, and I_BDEV would compute a wrong address from it.
	struct inode *inode = iocb->file->f_mapping->host;
	return __blockdev_direct_IO(rw, iocb, inode, I_BDEV(inode), iov, offset, nr_segs, bdev_get_blocks, nullptr,
				    DIO_NO_LOCKING);
}

// The write checks refuse a read-only device; opening it for writing
// stays allowed.
ssize_t blkdev_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return generic_file_aio_write_nolock(iocb, iov, nr_segs, pos);
}

// A splice into the device is a write as well, and is refused alike here,
// since the splice path runs no write checks.
ssize_t blkdev_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			    unsigned int flags)
{
	if (bdev_read_only(I_BDEV(out->f_mapping->host)))
		return -EPERM;
	return generic_file_splice_write_nolock(pipe, out, ppos, len, flags);
}

int bdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, bdev_get_block, wbc);
}

int bdev_readpage(struct file *file, struct page *page) { return block_read_full_page(page, bdev_get_block); }

// Readahead's batch as multi-page bios: a window of the device is one run
// of blocks, so it reaches the queue as a few large bios, not a bio per
// buffer; a page that already has buffers goes the buffer way.
int bdev_readpages(struct file *file, struct address_space *mapping, struct list_head *pages, unsigned nr_pages)
{
	return mpage_readpages(mapping, pages, nr_pages, bdev_get_block);
}

// A write of a whole page inside the device: nothing of the old contents
// survives it, so it needs no buffers, and write-back maps the page itself.
bool bdev_whole_page_write(struct address_space *mapping, loff_t pos, unsigned len)
{
	struct inode *inode = mapping->host;
	return !(pos & (PAGE_SIZE - 1)) && len == PAGE_SIZE &&
	       ((u64)pos + PAGE_SIZE) >> inode->i_blkbits <= bdev_max_block(I_BDEV(inode));
}

// A page with buffers (partial writes, a file system's metadata) keeps
// them and goes the buffer way; so does any write that is not a whole page.
int bdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
		     struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	if (bdev_whole_page_write(mapping, pos, len)) {
		struct page *page = grab_cache_page_write_begin(mapping, pos >> PAGE_SHIFT, flags);
		if (!page)
			return -ENOMEM;
		// No buffers: the page is returned without reading the old contents, since the whole page
		// is about to be overwritten.
		if (!page_has_buffers(page)) {
			*pagep = page;
			return 0;
		}
		*pagep = page; // locked: block_write_begin takes it as it is
	}
	// Non-null when the page was taken above and had buffers. Its lock and reference belong to
	// this function, so on an error they are dropped here.
	struct page *taken = *pagep;
	int err = block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, bdev_get_block);
	if (err && taken) {
		unlock_page(taken);
		page_cache_release(taken);
		*pagep = nullptr;
	}
	return err;
}

// The whole-page write's end: a short copy into a page not up to date
// takes nothing (the caller tries again), as with buffers.
unsigned bdev_whole_page_write_end(struct page *page, unsigned copied)
{
	// For a page that is already up to date a short copy is fine, since the bytes beyond it are
	// valid.
	if (copied < PAGE_SIZE && !PageUptodate(page))
		return 0;
	if (copied == PAGE_SIZE)
		SetPageUptodate(page);
	if (copied)
		(void)set_page_dirty_unbuffered(page);
	return copied;
}

int bdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
		   struct page *page, void *fsdata)
{
	// The page has stayed locked since bdev_write_begin, so having buffers or not still tells
	// which way the write was started.
	int ret = page_has_buffers(page) ? block_write_end(file, mapping, pos, len, copied, page, fsdata)
					 : (int)bdev_whole_page_write_end(page, copied);
	unlock_page(page);
	page_cache_release(page);
	return ret;
}

// Write-back the same way: dirty pages whose buffers are all dirty and
// mapped go out as multi-page bios; any other page takes bdev_writepage.
int bdev_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	return mpage_writepages(mapping, wbc, bdev_get_block);
}

loff_t blkdev_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *bd_inode = file->f_mapping->host;
	mutex_lock(&bd_inode->i_mutex);
	loff_t size = bd_inode->i_size;
	if (origin == 2)
		offset += size;
	else if (origin == 1)
		offset += file->f_pos;
	loff_t ret = -EINVAL;
	// The end itself is a valid position, but nothing beyond it is, as a device cannot be extended
	// by writing. A refused seek leaves f_pos as it was.
	if (offset >= 0 && offset <= size) {
		if (offset != file->f_pos)
			file->f_pos = offset;
		ret = offset;
	}
	mutex_unlock(&bd_inode->i_mutex);
	return ret;
}

int bdev_fsync(struct file *filp, struct dentry *dentry, int datasync)
{
	// Writes out the whole device's cache, not just what was dirtied through this file.
	return sync_blockdev(I_BDEV(filp->f_mapping->host));
}

int blkdev_file_open(struct inode *inode, struct file *filp)
{
	filp->f_flags |= O_LARGEFILE;
	struct block_device *bdev = bdev_acquire(inode);
	if (!bdev)
		return -ENOMEM;
	// On failure the reference from bdev_acquire is already gone, so a plain return is enough.
	int res = blkdev_open_common(bdev, filp, 0);
	if (res)
		return res;
	if (!(filp->f_flags & O_EXCL))
		return 0;
	// With O_EXCL the open file itself is the holder, which is how blkdev_file_release recognises
	// a claim it has to drop.
	res = bd_claim(bdev, filp);
	if (!res)
		return 0;
	(void)blkdev_put(bdev);
	return res;
}

int blkdev_file_release(struct inode *inode, struct file *filp)
{
	struct block_device *bdev = I_BDEV(filp->f_mapping->host);
	// Tested before the close, which may free the record. Files opened without O_EXCL never match
	// and leave another holder's claim alone.
	if (bdev->holder == filp)
		bd_release(bdev);
	return blkdev_put(bdev);
}

long blkdev_file_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	return blkdev_ioctl(file->f_mapping->host, file, cmd, arg);
}

} // namespace

EXTERN_C_BEGIN


const struct address_space_operations blkdev_aops = {
	.writepage = bdev_writepage,
	.readpage = bdev_readpage,
	.sync_page = block_sync_page,
	.writepages = bdev_writepages,
	.readpages = bdev_readpages,
	.write_begin = bdev_write_begin,
	.write_end = bdev_write_end,
	.direct_IO = bdev_direct_io,
};

const struct file_operations blkdev_file_ops = {
	.llseek = blkdev_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = blkdev_aio_write,
	.unlocked_ioctl = blkdev_file_ioctl,
	.compat_ioctl = compat_blkdev_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_file_open,
	.release = blkdev_file_release,
	.fsync = bdev_fsync,
	.splice_write = blkdev_splice_write,
	.splice_read = generic_file_splice_read,
};

void bdev_fs_setup(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test.
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_PANIC,
					bdev_slab_ctor);
	if (register_filesystem(&bdev_fs_type))
		panic("Cannot register bdev pseudo-fs");
	struct vfsmount *mnt = kern_mount(&bdev_fs_type);
	if (IS_ERR(mnt))
		panic("Cannot create bdev pseudo-fs");
	// bdget looks its inodes up in this superblock, so this setup must have run before the first
	// lookup of a device.
	bdev_superblock = mnt->mnt_sb;
}

EXTERN_C_END
