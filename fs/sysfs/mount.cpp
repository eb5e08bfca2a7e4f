// The one sysfs instance: every mount shares the super block the start-up
// mounted internally.
#include "sysfs.h"
#include <quarn/backing-dev.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/mount.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/super.h>

// Sets up the sysfs filesystem type and its one internal mount at start-up. sysfs_init makes the
// node cache and the backing device info before registering the type, since mounting runs at once
// through sysfs_get_sb into sysfs_fill_super. That fill turns sysfs_root_node into the root inode
// and dentry and publishes the super block in sysfs_sb; later mounts get the same super block from
// get_sb_single.
struct super_block *sysfs_sb;
struct vfsmount *sysfs_mount;

static int sysfs_fill_super(struct super_block *sb, void *data, int silent)
{
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = SYSFS_MAGIC;
	sb->s_op = &sysfs_super_ops;
	sb->s_time_gran = 1;
	sysfs_sb = sb;

	mutex_lock(&sysfs_tree_mutex);
	struct inode *inode = sysfs_dirent_inode(sb, &sysfs_root_node);
	mutex_unlock(&sysfs_tree_mutex);
	if (!inode) {
		printk(KERN_DEBUG "sysfs: could not get root inode\n");
		return -ENOMEM;
	}
	struct dentry *root = d_alloc_root(inode);
	if (!root) {
		printk(KERN_DEBUG "%s: could not get root dentry!\n", "sysfs_fill_super");
		// The dentry would have owned the inode; without one, the reference is dropped here.
		iput(inode);
		return -ENOMEM;
	}
	root->d_op = &sysfs_dentry_ops;
	// Counted, so the root dentry holds its node for as long as d_fsdata points at it.
	root->d_fsdata = sysfs_dirent_get(&sysfs_root_node);
	sb->s_root = root;
	return 0;
}

static int sysfs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, sysfs_fill_super, mnt);
}

static struct file_system_type sysfs_fs_type = {
	.name = "sysfs",
	.get_sb = sysfs_get_sb,
	.kill_sb = kill_anon_super,
};

extern "C" int sysfs_init(void)
{
	sysfs_dir_cachep = kmem_cache_create("sysfs_dir_cache", sizeof(struct sysfs_dirent), 0, 0, nullptr);
	if (!sysfs_dir_cachep)
		return -ENOMEM;
	int err = bdi_init(&sysfs_backing_dev_info);
	if (err)
		goto out_err;
	err = register_filesystem(&sysfs_fs_type);
	if (err)
		goto out_err;
	sysfs_mount = kern_mount(&sysfs_fs_type);
	if (IS_ERR(sysfs_mount)) {
		printk(KERN_ERR "sysfs: could not mount!\n");
		// The error is encoded in the pointer, so it is read out before the pointer is cleared for
		// other users.
		err = (int)PTR_ERR(sysfs_mount);
		sysfs_mount = nullptr;
		(void)unregister_filesystem(&sysfs_fs_type);
		goto out_err;
	}
	return 0;
out_err:
	kmem_cache_destroy(sysfs_dir_cachep);
	sysfs_dir_cachep = nullptr;
	return err;
}
