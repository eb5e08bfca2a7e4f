// Anonymous files: epoll sets and the event descriptors are open files on
// one internal filesystem that no user can mount, all sharing one inode,
// so that creating one costs a dentry and a file and nothing more.
#include <quarn/anon_inodes.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/printk.h>

#define ANON_INODE_FS_MAGIC 0x09041934

namespace {

constinit struct vfsmount *anon_inode_mnt;
constinit struct inode *anon_inode_inode;
const struct file_operations anon_inode_fops = {};

int anon_inodefs_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "anon_inode:", nullptr, ANON_INODE_FS_MAGIC, mnt);
}

constinit struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.get_sb = anon_inodefs_get_sb,
	.kill_sb = kill_anon_super,
};

// Nothing can look these names up: drop each as its last reference goes.
int anon_inodefs_delete_dentry(struct dentry *dentry)
{
	dentry->d_flags |= DENTRY_UNHASHED;
	return 1;
}

const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_delete = anon_inodefs_delete_dentry,
};

struct inode *anon_inode_mkinode(void)
{
	struct inode *inode = new_inode(anon_inode_mnt->mnt_sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_fop = &anon_inode_fops;
	// Marked dirty so that write-back never queues it.
	inode->i_state = I_DIRTY;
	inode->i_flags |= INODE_PRIVATE;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current->fsuid;
	inode->i_gid = current->fsgid;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
	return inode;
}

} // namespace

EXTERN_C_BEGIN

struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	if (IS_ERR(anon_inode_inode))
		return (struct file *)ERR_PTR(-ENODEV);
	if (!anon_inode_inode)
		return (struct file *)ERR_PTR(-ENODEV);
	struct qstr this_name = {.hash = 0, .len = (u32)strlen(name), .name = (const unsigned char *)name};
	struct dentry *dentry = d_alloc(anon_inode_mnt->mnt_sb->s_root, &this_name);
	if (!dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	atomic_inc(&anon_inode_inode->i_count);
	dentry->d_op = &anon_inodefs_dentry_operations;
	// Hashed as far as the delete operation is concerned, yet never in
	// the hash, so no lookup finds it.
	dentry->d_flags &= ~DENTRY_UNHASHED;
	d_instantiate(dentry, anon_inode_inode);

	struct file *file = alloc_file(anon_inode_mnt, dentry, FILE_MODE_READ | FILE_MODE_WRITE, fops);
	if (!file) {
		dput(dentry);
		return (struct file *)ERR_PTR(-ENFILE);
	}
	file->f_mapping = anon_inode_inode->i_mapping;
	file->f_pos = 0;
	file->f_flags = O_RDWR | (flags & O_NONBLOCK);
	file->f_version = 0;
	file->private_data = priv;
	return file;
}
EXPORT_SYMBOL(anon_inode_getfile);

int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = alloc_fd(0, flags & O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}
EXPORT_SYMBOL(anon_inode_getfd);

struct file *anon_inode_fget(int fd, const struct file_operations *fops)
{
	struct file *file = fget(fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	if (file->f_op != fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

EXTERN_C_END

static int anon_inode_init(void)
{
	int error = register_filesystem(&anon_inode_fs_type);
	if (error)
		goto err_exit;
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt)) {
		error = (int)PTR_ERR(anon_inode_mnt);
		goto err_unregister_filesystem;
	}
	anon_inode_inode = anon_inode_mkinode();
	if (IS_ERR(anon_inode_inode)) {
		error = (int)PTR_ERR(anon_inode_inode);
		goto err_mntput;
	}
	return 0;

err_mntput:
	mntput(anon_inode_mnt);
err_unregister_filesystem:
	(void)unregister_filesystem(&anon_inode_fs_type);
err_exit:
	panic(KERN_ERR "anon_inode_init() failed (%d)\n", error);
}
fs_initcall(anon_inode_init);
