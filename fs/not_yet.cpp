// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/seq_file.h>
#include <quarn/printk.h>
#include <quarn/mnt_namespace.h>
#include <stdarg.h>

// Sequence files: none exist yet, so the text goes to the log instead.
extern "C" int seq_printf(struct seq_file *m, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

// Copying the mount namespace: no root is mounted yet, so there is none to copy.
extern "C" struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
					    struct fs_struct *new_fs)
{
	return ns;
}
// Dropping a mount namespace: none exists yet.
extern "C" void put_mnt_ns(struct mnt_namespace *ns) {}
#include <quarn/fs.h>
// The list of super blocks and its lock, owned by the super-block code:
// empty until filesystems are mounted.
LIST_HEAD(super_blocks);
DEFINE_SPINLOCK(sb_lock);

#include "vfs_internal.h"
EXTERN_C_BEGIN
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
// Inode write-back: nothing is written yet, so nothing to do (0).
int write_inode_now(struct inode *inode, int sync) { return 0; }
// inotify: no watches exist yet.
void inotify_unmount_inodes(struct list_head *list) {}
EXTERN_C_END
