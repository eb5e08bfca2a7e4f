// Stand-ins for what this folder does not build yet; the code that brings
// each owner deletes its stand-in here.
#include <quarn/mnt_namespace.h>
#include <quarn/cdev.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/eventpoll.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/fsnotify.h>
#include <quarn/mount.h>

extern "C" {

// A file's write-back (the write-back code): its fsync operation alone, or -EINVAL.
int fsync_file(struct file *file, int datasync)
{
	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	return file->f_op->fsync(file, file->f_dentry, datasync);
}

// Mounts: counted references only, nothing is unmounted yet.
struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_count);
	return mnt;
}
// Mounts: drops the count mntget took; nothing is freed yet.
void mntput(struct vfsmount *mnt)
{
	if (mnt)
		atomic_dec(&mnt->mnt_count);
}
// Mount write access: no mount is read-only yet, so always granted.
int mnt_want_write(struct vfsmount *mnt) { return 0; }
// Mount write access: nothing counted, nothing to give back.
void mnt_drop_write(struct vfsmount *mnt) {}
// Paths: a mount and an entry reference, as the mount code will take them.
void path_get(struct path *path)
{
	mntget(path->mnt);
	dget(path->dentry);
}
// Paths: gives back what path_get took.
void path_put(struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}
// Path rendering: the dentry cache's, once tasks have a root; meanwhile no
// path can be rendered (-ENOENT).
char *d_path(const struct path *path, char *buf, int buflen) { return (char *)ERR_PTR(-ENOENT); }
// Notification: nobody watches yet.
void fsnotify_close(struct file *file) {}
// epoll: no set can watch a file yet.
void epoll_file_released(struct file *file) {}
// File locks: none can be taken yet.
void locks_release_file(struct file *file) {}
// Character devices: no registry holds counts yet.
void cdev_put(struct cdev *p) {}
// Closing: no flush or lock removal yet; drops the descriptor's reference.
int filp_close(struct file *filp, struct files_struct *id)
{
	fput(filp);
	return 0;
}

} // extern "C"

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
// Ownership changes (path walk and inode attributes): none can be made yet (-ENOSYS).
extern "C" long sys_chown(const char *filename, u32 user, u32 group) { return -ENOSYS; }
// Ownership changes without following a final link: none yet (-ENOSYS).
extern "C" long sys_lchown(const char *filename, u32 user, u32 group) { return -ENOSYS; }
// Ownership changes through a descriptor: none yet (-ENOSYS).
extern "C" long sys_fchown(unsigned int fd, u32 user, u32 group) { return -ENOSYS; }
