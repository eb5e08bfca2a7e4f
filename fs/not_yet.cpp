// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/eventpoll.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>
#include <quarn/inotify.h>
#include <quarn/dnotify.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/proc_fs.h>
#include "../mm/filemap_internal.h"
#include "../mm/mmap_file.h"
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
// dnotify: no directory-change requests yet.
void dnotify_parent(struct dentry *dentry, unsigned long event) {}
// epoll: no set can watch a file yet.
void epoll_file_released(struct file *file) {}
// File locks: none can be taken yet.
void locks_release_file(struct file *file) {}
// Character devices: no registry holds counts yet.
void cdev_put(struct cdev *p) {}
// The executable-file reference (process filesystem): no "exe" link reads
// it yet, so none is kept.
void mm_exe_file_set(struct mm_struct *mm, struct file *file) {}
// File locks: none can be held, so no other owner's lock is in the way.
int locks_mandatory_locked(struct inode *inode) { return 0; }
// File locks: none can be taken yet, so an owner has none to remove.
void locks_remove_posix(struct file *filp, struct files_struct *owner) {}
// File locks: none can be taken yet, so no other owner holds one (0).
int locks_mandatory_check(struct inode *inode) { return 0; }
// Leases: none can be taken yet, so none conflicts (0).
int __break_lease(struct inode *inode, unsigned int mode) { return 0; }
// dnotify: no directory-change requests exist, so none to drop.
void dnotify_flush(struct file *filp, struct files_struct *id) {}
// Namespace operations: the directory's create operation alone, without
// the generic checks, meanwhile.
int vfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	if (!dir->i_op || !dir->i_op->create)
		return -EACCES;
	return dir->i_op->create(dir, dentry, (mode & 07777) | S_IFREG, nd);
}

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
// The file layer's time stamps: not built, times stay.
void file_update_time(struct file *file) {}
// The file layer's time stamps: not built, times stay.
void touch_atime(struct vfsmount *mnt, struct dentry *dentry) {}
// The file layer's attribute change: not built, nothing changes (0).
int notify_change(struct dentry *dentry, struct iattr *attr) { return 0; }
// The buffer layer: no inode has buffers yet, so there is nothing to drop.
void invalidate_inode_buffers(struct inode *inode) {}
// The buffer layer: no inode has buffers yet (0).
int inode_has_buffers(struct inode *inode) { return 0; }
// The buffer layer: no buffers, so removal always succeeds (1).
int remove_inode_buffers(struct inode *inode) { return 1; }
// Block-device inodes: none bound yet, nothing to forget.
void bd_forget(struct inode *inode) {}
// Character-device inodes: none bound yet, nothing to forget.
void cdev_forget_inode(struct inode *inode) {}
// The character-device open operations: empty until the registry lands.
const struct file_operations def_chr_fops = {};
// The block-device operations: empty until the block layer lands.
const struct file_operations def_blk_fops = {};
// The FIFO open operations: empty until pipes land.
const struct file_operations fifo_default_fops = {};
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
#include <quarn/sysfs.h>
EXTERN_C_BEGIN
// sysfs: nothing to start until it lands.
int sysfs_init(void) { return 0; }
// The buffer layer: no mapping has metadata buffers yet (0).
int sync_mapping_buffers(struct address_space *mapping) { return 0; }
// Block devices: none exist, so nothing to sync (0).
int sync_blockdev(struct block_device *bdev) { return 0; }
// Block devices: none exist, so none is read-only (0).
int bdev_read_only(struct block_device *bdev) { return 0; }
// Forced read-only remounts: only emergency remount forces, and it is not built.
void mark_files_ro(struct super_block *sb) {}
EXTERN_C_END

// The splice and symbolic-link bodies of the file code.
EXTERN_C_BEGIN
// Splicing from a file: no pipes yet (-EINVAL).
ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags)
{
	return -EINVAL;
}
// Splicing into a file: no pipes yet (-EINVAL).
ssize_t generic_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				  unsigned int flags)
{
	return -EINVAL;
}
EXTERN_C_END

// Ownership changes (path walk and inode attributes): none can be made yet (-ENOSYS).
extern "C" long sys_chown(const char *filename, u32 user, u32 group) { return -ENOSYS; }
// Ownership changes without following a final link: none yet (-ENOSYS).
extern "C" long sys_lchown(const char *filename, u32 user, u32 group) { return -ENOSYS; }
// Ownership changes through a descriptor: none yet (-ENOSYS).
extern "C" long sys_fchown(unsigned int fd, u32 user, u32 group) { return -ENOSYS; }

// What the read, write and stat code calls of the lock and splice code.
#include <quarn/file_lock.h>
#include <quarn/splice.h>
EXTERN_C_BEGIN
// Mandatory locks (the lock code): no lock can be taken yet, so nothing conflicts (0).
int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset, size_t count)
{
	return 0;
}
// Direct splice (the splice code): no pipes yet, so nothing is sent (-EINVAL).
long splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags)
{
	return -EINVAL;
}
EXTERN_C_END
