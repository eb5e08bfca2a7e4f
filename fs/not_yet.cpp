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

} // extern "C"

#include <quarn/fs.h>

#include "vfs_internal.h"
EXTERN_C_BEGIN
// inotify: no watches exist yet.
void inotify_unmount_inodes(struct list_head *list) {}
EXTERN_C_END
