// The security filesystem: one instance, pinned by the kernel while any
// entry it created exists.
#include <quarn/security.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/string.h>
#include <quarn/super.h>

static struct vfsmount *securityfs_mount;
static int securityfs_mount_count;
static struct kobject *security_kobj;

static int create_by_name(const char *name, int mode, struct dentry *parent, struct dentry **dentry)
{
	*dentry = nullptr;
	if (!parent)
		parent = securityfs_mount && securityfs_mount->mnt_sb ? securityfs_mount->mnt_sb->s_root : nullptr;
	if (!parent)
		return -EFAULT;
	struct inode *dir = parent->d_inode;
	mutex_lock(&dir->i_mutex);
	struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
	int error;
	if (IS_ERR(d)) {
		error = (int)PTR_ERR(d);
	} else {
		if ((mode & S_IFMT) == S_IFDIR) {
			error = pinned_mknod(dir, d, (mode & 01777) | S_IFDIR, 0, nullptr);
			if (!error)
				dir->i_nlink++;
		} else {
			error = pinned_mknod(dir, d, (mode & 07777) | S_IFREG, 0, nullptr);
		}
		dput(d);
		if (!error)
			*dentry = d;
	}
	mutex_unlock(&dir->i_mutex);
	return error;
}

static int fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct simple_tree_entry files[] = {{""}};
	return simple_fill_super(sb, SECURITYFS_MAGIC, files);
}

static int get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		  struct vfsmount *mnt)
{
	return get_sb_single(fs_type, flags, data, fill_super, mnt);
}

static struct file_system_type fs_type = {
	.name = "securityfs",
	.get_sb = get_sb,
	.kill_sb = kill_litter_super,
};

extern "C" struct dentry *securityfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
						 const struct file_operations *fops)
{
	if (int error = simple_pin_fs(&fs_type, &securityfs_mount, &securityfs_mount_count); error)
		return (struct dentry *)ERR_PTR(error);
	struct dentry *dentry;
	if (int error = create_by_name(name, mode, parent, &dentry); error) {
		simple_release_fs(&securityfs_mount, &securityfs_mount_count);
		return (struct dentry *)ERR_PTR(error);
	}
	if (dentry->d_inode) {
		if (fops)
			dentry->d_inode->i_fop = fops;
		if (data)
			dentry->d_inode->i_private = data;
	}
	return dentry;
}
EXPORT_SYMBOL(securityfs_create_file);

extern "C" struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
	return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL(securityfs_create_dir);

// The pin goes with the entry only: an entry that stays (a directory
// that still has children) keeps the instance mounted.
extern "C" void securityfs_remove(struct dentry *dentry)
{
	if (!dentry || IS_ERR(dentry))
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	bool removed = false;
	mutex_lock(&parent->d_inode->i_mutex);
	if (dentry->d_inode && !d_unhashed(dentry)) {
		// The removal drops the entry's own reference; this one keeps
		// it alive for the unhashing.
		dget(dentry);
		int ret = S_ISDIR(dentry->d_inode->i_mode) ? simple_rmdir(parent->d_inode, dentry)
							    : simple_unlink(parent->d_inode, dentry);
		if (!ret) {
			d_delete(dentry);
			removed = true;
		}
		dput(dentry);
	}
	mutex_unlock(&parent->d_inode->i_mutex);
	if (removed)
		simple_release_fs(&securityfs_mount, &securityfs_mount_count);
}
EXPORT_SYMBOL(securityfs_remove);

// After /sys/kernel exists, which a core start-up step makes.
static int __init securityfs_init(void)
{
	security_kobj = kobject_create_and_add("security", kernel_kobj);
	if (!security_kobj)
		return -EINVAL;
	int retval = register_filesystem(&fs_type);
	if (retval)
		kobject_put(security_kobj);
	return retval;
}
postcore_initcall(securityfs_init);
