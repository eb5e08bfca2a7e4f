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
#include <quarn/mount.h>

extern "C" {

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

#include <quarn/kstrdup.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sysfs.h>
EXTERN_C_BEGIN
// sysfs: nothing to start until it lands.
int sysfs_init(void) { return 0; }
// Registering rootfs: the stand-in get_fs_type below knows it already.
int rootfs_init(void) { return 0; }

static int bare_rootfs_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
			      struct vfsmount *mnt)
{
	auto *sb = static_cast<struct super_block *>(kzalloc(sizeof(struct super_block), GFP_KERNEL));
	if (!sb)
		return -ENOMEM;
	INIT_LIST_HEAD(&sb->s_list);
	INIT_LIST_HEAD(&sb->s_inodes);
	INIT_LIST_HEAD(&sb->s_dentry_lru);
	INIT_LIST_HEAD(&sb->s_dirty);
	INIT_LIST_HEAD(&sb->s_io);
	INIT_LIST_HEAD(&sb->s_more_io);
	INIT_LIST_HEAD(&sb->s_files);
	INIT_LIST_HEAD(&sb->s_instances);
	init_rwsem(&sb->s_umount);
	static const struct super_operations bare_rootfs_sops = {};
	sb->s_op = &bare_rootfs_sops;
	sb->s_type = type;
	sb->s_flags = flags | MS_ACTIVE;
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_time_gran = 1;
	atomic_set(&sb->s_active, 1);
	struct inode *dir = new_inode(sb);
	if (dir)
		dir->i_mode = S_IFDIR | 0755;
	sb->s_root = dir ? d_alloc_root(dir) : nullptr;
	if (!sb->s_root) {
		if (dir)
			iput(dir);
		kfree(sb);
		return -ENOMEM;
	}
	down_write(&sb->s_umount);
	return simple_set_mnt(mnt, sb);
}
static struct file_system_type bare_rootfs_type = {.name = "rootfs", .get_sb = bare_rootfs_get_sb};
// Filesystem types: until the registry lands only a bare in-memory
// "rootfs" (one directory) is known, so the mount tree has a root.
struct file_system_type *get_fs_type(const char *name)
{
	return strcmp(name, "rootfs") == 0 ? &bare_rootfs_type : nullptr;
}
// Filesystem types: no module references are taken yet.
void put_filesystem(struct file_system_type *fs) {}
// Super blocks: drops an active reference and kills the instance at the last.
void deactivate_super(struct super_block *sb)
{
	if (atomic_dec_and_test(&sb->s_active) && sb->s_type->kill_sb) {
		down_write(&sb->s_umount);
		sb->s_type->kill_sb(sb);
	}
}
// Remounting: only the read-only bit changes until the super-block code lands.
int remount_super(struct super_block *sb, int flags, void *data, int force)
{
	sb->s_flags = (sb->s_flags & ~MS_RDONLY) | (flags & MS_RDONLY);
	return 0;
}
EXTERN_C_END
