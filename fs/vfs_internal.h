#pragma once
// What the inode and dentry caches call of the VFS's other pieces: block
// and character devices, FIFOs and socket nodes, inode write-back and
// inotify; and what the super-block code calls of write-back, the block
// layer and the open-file list.
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/blockdev.h>
#include <quarn/buffer_head.h>

EXTERN_C_BEGIN
// Block and character devices.
void cdev_forget_inode(struct inode *inode);
extern const struct file_operations def_chr_fops;
// FIFOs and socket nodes.
extern const struct file_operations fifo_default_fops;
extern const struct file_operations bad_sock_fops;
// Inode write-back.
int write_inode_now(struct inode *inode, int sync);
// What inode write-back needs of the inode cache: the sync bit's waits and
// wake-ups, a reference taken and a clean inode requeued under icache_lock.
void inode_sync_wait(struct inode *inode);
void inode_sync_wake(struct inode *inode);
void inode_get_locked(struct inode *inode);
void inode_list_clean(struct inode *inode);
// inotify.
void inotify_unmount_inodes(struct list_head *list);
EXTERN_C_END

// What the super-block code calls of inode write-back, the block layer
// and the open-file list.
EXTERN_C_BEGIN
void sb_inodes_sync(struct super_block *sb, int wait);
// Ends a walk step over the super-block list, sb_lock held: drops the
// pin and says whether sb left the list meanwhile (walk again).
bool super_put_restart(struct super_block *sb);
int bdev_read_only(struct block_device *bdev); // 0 for none
void mark_files_ro(struct super_block *sb);
// Opening without seeks or positioned reads and writes.
int nonseekable_open(struct inode *inode, struct file *filp);
EXTERN_C_END
// Path rendering, dcache_lock held: the path of (dentry, vfsmnt) seen from
// root, built at the end of buffer. When the walk reaches the top of the
// tree without meeting root, root is set to where it stopped.
EXTERN_C char *dcache_render_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct path *root,
				  char *buffer, int buflen);
// The body of getcwd over the caller's references on root and pwd: the
// length with the NUL, or -ENOENT, -ERANGE, -EFAULT, -ENAMETOOLONG, -ENOMEM.
EXTERN_C [[nodiscard]] long dcache_getcwd(const struct path *root, const struct path *pwd, user_out<char> buf,
					unsigned long size);

// The cache shrinkers, reached directly by the cache suite.
// The mount call with the copied data page passed through widen first.
EXTERN_C long mount_copied(user_in<char> dev_name, user_in<char> dir_name, user_in<char> type, unsigned long flags,
			   user_in<void> data, void (*widen)(const char *type, void *page));

EXTERN_C_BEGIN
int dcache_shrink_callback(int nr, gfp_t gfp_mask);
int icache_shrink_callback(int nr, gfp_t gfp_mask);
EXTERN_C_END

// Where the pages of a new inode's mapping are accounted.
static inline struct backing_dev_info *inode_backing_dev(struct super_block *sb)
{
	return &default_backing_dev_info;
}
