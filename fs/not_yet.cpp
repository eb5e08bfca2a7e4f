// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/cdev.h>
#include <quarn/compat.h>
#include <quarn/printk.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>
#include <quarn/inotify.h>
#include <quarn/dnotify.h>
#include <quarn/mount.h>
#include <quarn/super.h>
#include <quarn/namei.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/proc_fs.h>
#include <quarn/mm.h>
#include <quarn/writeback.h>
#include <quarn/spinlock.h>

extern "C" {

// Notification: nobody watches yet.
void fsnotify_close(struct file *file) {}
// inotify: no watches yet, so no event reaches anyone.
void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
			       struct inode *n_inode)
{
}
// inotify: no directory is watched yet.
void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const unsigned char *name) {}
// inotify: no watches to end.
void inotify_inode_is_dead(struct inode *inode) {}
// inotify: no parent is watched, so the bit stays clear.
void inotify_d_instantiate(struct dentry *entry, struct inode *inode) {}
// inotify: no parent is watched, so the bit stays clear.
void inotify_d_move(struct dentry *entry) {}
// inotify: no watches see a rename's two halves, so any cookie pairs them (0).
u32 inotify_get_cookie(void) { return 0; }
// dnotify: no directory-change requests yet.
void dnotify_parent(struct dentry *dentry, unsigned long event) {}
// Leases: none can be taken yet, so none conflicts (0).
int __break_lease(struct inode *inode, unsigned int mode) { return 0; }
// dnotify: no directory-change requests exist, so none to drop.
void dnotify_flush(struct file *filp, struct files_struct *id) {}
// Leases: none can be set meanwhile (-EINVAL), never a false success.
int lease_set(unsigned int fd, struct file *file, long arg) { return -EINVAL; }
// Leases: none exist, so the answer is F_UNLCK (2).
int lease_query(struct file *file) { return 2; }
// Leases: none can be taken, so none is found to change (-EINVAL).
int lease_modify(struct file_lock **before, int arg) { return -EINVAL; }
// dnotify: F_NOTIFY requests are refused meanwhile (-EINVAL).
int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg) { return -EINVAL; }

} // extern "C"

#include <quarn/fs.h>

#include "vfs_internal.h"
EXTERN_C_BEGIN
// The buffer layer: no page has buffers yet, so nothing to free (1).
int try_to_free_buffers(struct page *page) { return 1; }
// The buffer layer: no page has buffers yet, nothing to invalidate.
void block_invalidatepage(struct page *page, unsigned long offset) {}
// The buffer layer: without buffers a page is dirtied as one without them.
int __set_page_dirty_buffers(struct page *page) { return __set_page_dirty_nobuffers(page); }
// The buffer layer: no inode has buffers yet, so there is nothing to drop.
void invalidate_inode_buffers(struct inode *inode) {}
// The buffer layer: no inode has buffers yet (0).
int inode_has_buffers(struct inode *inode) { return 0; }
// The buffer layer: no buffers, so removal always succeeds (1).
int remove_inode_buffers(struct inode *inode) { return 1; }
// Block-device inodes: none bound yet, nothing to forget.
void bd_forget(struct inode *inode) {}
// The block-device operations: empty until the block layer lands.
const struct file_operations def_blk_fops = {};
// Socket nodes refuse to open (owned by the socket layer, which has no
// folder yet): empty until it lands.
const struct file_operations bad_sock_fops = {};
// inotify: no watches exist yet.
void inotify_unmount_inodes(struct list_head *list) {}
EXTERN_C_END

// What the super blocks and simple filesystems call of pieces still to come.
#include <quarn/super.h>
#include <quarn/slab.h>
#include <quarn/string.h>
EXTERN_C_BEGIN
// The buffer layer: no mapping has metadata buffers yet (0).
int sync_mapping_buffers(struct address_space *mapping) { return 0; }
// Block devices: none exist, so nothing to sync (0).
int sync_blockdev(struct block_device *bdev) { return 0; }
EXTERN_C_END


// What the namespace, attribute and directory calls use of the
// directory-notification code.
#include <quarn/file_lock.h>
EXTERN_C_BEGIN
// Directory notification: no requests can be made yet, nobody to tell.
void __inode_dir_notify(struct inode *inode, unsigned long event) {}
EXTERN_C_END

// The block devices' side, not built on this branch yet: bios, block
// devices and partitions, in their simplest working form so the block
// core can run its requests.
#include <quarn/bio.h>
#include <quarn/blockdev.h>
#include <quarn/blkdev.h>
#include <quarn/device.h>
#include <quarn/genhd.h>
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
EXTERN_C_BEGIN
// bios: the completion callback runs with the error.
void bio_endio(struct bio *bio, int error)
{
	if (error)
		clear_bit(BIO_UPTODATE, &bio->flags);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;
	if (bio->end_io)
		bio->end_io(bio, error);
}
// bios: the record and its vectors in one allocation, no pools.
struct bio *bio_alloc(gfp_t gfp, int nr_vecs)
{
	if (nr_vecs < 0 || nr_vecs > BIO_MAX_PAGES)
		return nullptr;
	auto *bio = static_cast<struct bio *>(kzalloc(sizeof(struct bio) + nr_vecs * sizeof(struct bio_vec), gfp));
	if (bio) {
		bio->flags = 1ul << BIO_UPTODATE;
		atomic_set(&bio->refcount, 1);
		bio->max_vecs = nr_vecs;
		bio->vecs = nr_vecs ? reinterpret_cast<struct bio_vec *>(bio + 1) : nullptr;
	}
	return bio;
}
// bios: frees what bio_alloc made.
void bio_put(struct bio *bio)
{
	if (atomic_dec_and_test(&bio->refcount)) {
		if (bio->destructor)
			bio->destructor(bio);
		else
			kfree(bio);
	}
}
// bios: segment counts, recounted when stale.
int bio_phys_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return bio->phys_segments;
}
int bio_hw_segments(struct request_queue *q, struct bio *bio)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	return bio->hw_segments;
}
// bios: a kernel buffer's own pages, the bio dropped at its end.
static void bio_map_kern_endio(struct bio *bio, int err) { bio_put(bio); }
struct bio *bio_map_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp)
{
	unsigned long start = (unsigned long)data, end = start + len;
	int nr = (int)(((end + PAGE_SIZE - 1) >> PAGE_SHIFT) - (start >> PAGE_SHIFT));
	struct bio *bio = bio_alloc(gfp, nr);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (unsigned long p = start; p < end;) {
		unsigned off = p & (PAGE_SIZE - 1);
		unsigned n = PAGE_SIZE - off < end - p ? PAGE_SIZE - off : end - p;
		bio->vecs[bio->vec_count++] = {virt_to_page((void *)p), n, off};
		bio->size += n;
		p += n;
	}
	bio->end_io = bio_map_kern_endio;
	return bio;
}
// bios: a copy of a kernel buffer in fresh pages, copied back after a read.
static void bio_copy_kern_endio(struct bio *bio, int err)
{
	char *p = static_cast<char *>(bio->private_data);
	for (int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *v = &bio->vecs[i];
		if (p && !bio_data_dir_write(bio) && !err)
			memcpy(p, page_address(v->page), v->len);
		if (p)
			p += v->len;
		__free_page(v->page);
	}
	bio_put(bio);
}
struct bio *bio_copy_kern(struct request_queue *q, void *data, unsigned int len, gfp_t gfp, int reading)
{
	int nr = (int)((len + PAGE_SIZE - 1) >> PAGE_SHIFT);
	struct bio *bio = bio_alloc(gfp, nr);
	if (!bio)
		return (struct bio *)ERR_PTR(-ENOMEM);
	for (unsigned done = 0; done < len;) {
		unsigned n = len - done < PAGE_SIZE ? len - done : PAGE_SIZE;
		struct page *page = alloc_page(gfp);
		if (!page) {
			bio->private_data = nullptr;
			bio_copy_kern_endio(bio, -ENOMEM);
			return (struct bio *)ERR_PTR(-ENOMEM);
		}
		if (!reading)
			memcpy(page_address(page), (char *)data + done, n);
		bio->vecs[bio->vec_count++] = {page, n, 0};
		bio->size += n;
		done += n;
	}
	bio->private_data = reading ? data : nullptr;
	bio->end_io = bio_copy_kern_endio;
	return bio;
}
// Block devices: the disk's name, or the number when there is no disk.
const char *bdevname(struct block_device *bdev, char *buf)
{
	if (bdev && bdev->disk) {
		if (bdev->part)
			snprintf(buf, 32, "%s%s%d", bdev->disk->name, "", bdev->part->number);
		else
			snprintf(buf, 32, "%s", bdev->disk->name);
	} else {
		snprintf(buf, 32, "unknown-block(%u,%u)", bdev ? MAJOR(bdev->dev_number) : 0,
			 bdev ? MINOR(bdev->dev_number) : 0);
	}
	return buf;
}
// Block devices: no records exist yet, so none to invalidate.
struct block_device *bdget(u32 dev) { return nullptr; }
void bdput(struct block_device *bdev) {}
int fsync_bdev(struct block_device *bdev) { return 0; }
int __invalidate_device(struct block_device *bdev) { return 0; }
// Partitions: the disk's device is registered, no table is read.
void disk_register_partitions(struct gendisk *disk)
{
	struct device *ddev = &disk->dev;
	ddev->parent = disk->parent_dev;
	ddev->devt = MKDEV(disk->major, disk->minor_base);
	if (dev_set_name(ddev, "%s", disk->name) || device_add(ddev))
		return;
}
// Partitions: none are made meanwhile, so none to delete.
void partition_delete(struct gendisk *disk, int number) {}
// Partitions: no records can be made meanwhile (-EINVAL), never a false success.
int partition_add(struct gendisk *disk, int number, u64 start, u64 length, int flags) { return -EINVAL; }
// Partitions: no table is read meanwhile, so none changes.
int partition_rescan(struct gendisk *disk, struct block_device *bdev) { return 0; }
// Block devices: nothing is cached for them yet.
void invalidate_bdev(struct block_device *bdev) {}
// Block devices: the soft block size, a power of two from 512 to a page.
int set_blocksize(struct block_device *bdev, int size)
{
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	bdev->block_size = size;
	return 0;
}
// Block devices: claims are not tracked yet, so every one succeeds.
int bd_claim(struct block_device *bdev, void *holder) { return 0; }
void bd_release(struct block_device *bdev) {}
EXTERN_C_END
