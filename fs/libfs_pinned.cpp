// Entries of the in-memory filesystems whose files live until their
// creator removes them (debugfs, the security filesystem): each is pinned
// by an extra reference from its making on.
#include <quarn/libfs.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/export.h>

// Makes inodes for in-memory trees and ties them to dentries with a reference that outlasts the
// caller's own. pinned_mknod is the way in; pinned_get_inode picks the operations from the type
// bits of the mode. A regular file starts with default operations that read as empty and swallow
// writes.
static ssize_t pinned_read(struct file *file, char *buf, size_t count, loff_t *ppos) { return 0; }

static ssize_t pinned_write(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	return (ssize_t)count;
}

// Hands the creator's i_private on to the open file, where replacement read and write methods can
// find it.
extern "C" int pinned_file_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

const struct file_operations pinned_default_file_operations = {
	.read = pinned_read,
	.write = pinned_write,
	.open = pinned_file_open,
};
EXPORT_SYMBOL(pinned_default_file_operations);

static struct inode *pinned_get_inode(struct super_block *sb, int mode, u32 dev,
				      const struct inode_operations *link_ops)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_mode = (unsigned short)mode;
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(sb);
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_fop = &pinned_default_file_operations;
		break;
	case S_IFLNK:
		inode->i_op = link_ops;
		break;
	case S_IFDIR:
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inode->i_nlink++; // "." as well as the parent's entry
		break;
	default:
		init_special_inode(inode, (unsigned short)mode, dev);
		break;
	}
	return inode;
}

// The dentry must still be negative. d_instantiate gives it the new inode, and the dget is the pin
// that keeps the entry after the caller drops its own reference.
extern "C" int pinned_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev,
			    const struct inode_operations *link_ops)
{
	if (dentry->d_inode)
		return -EEXIST;
	struct inode *inode = pinned_get_inode(dir->i_sb, mode, dev, link_ops);
	if (!inode)
		return -EPERM;
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}
EXPORT_SYMBOL(pinned_mknod);
