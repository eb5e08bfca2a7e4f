// Directories: the names that won at mount, listed and looked up.
#include "jffs2_fs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/libfs.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

u64 parent_ino(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	u64 ino = dentry->d_parent->d_inode->i_ino;
	spin_unlock(&dentry->d_lock);
	return ino;
}

int jffs2_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct inode *inode = filp->f_path.dentry->d_inode;
	auto *ic = static_cast<struct jffs2_inode_cache *>(inode->i_private);
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, inode->i_ino, 4) < 0)
			return 0;
		filp->f_pos = 1;
	}
	if (filp->f_pos == 1) {
		if (filldir(dirent, "..", 2, 1, parent_ino(filp->f_path.dentry), 4) < 0)
			return 0;
		filp->f_pos = 2;
	}
	loff_t n = 2;
	for (struct jffs2_dirent_ref *fd = ic ? ic->dirents : nullptr; fd; fd = fd->next, n++) {
		if (n < filp->f_pos)
			continue;
		if (filldir(dirent, fd->name, fd->nsize, n, fd->ino, fd->type) < 0)
			break;
		filp->f_pos = n + 1;
	}
	return 0;
}

struct dentry *jffs2_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	(void)nd;
	auto *ic = static_cast<struct jffs2_inode_cache *>(dir->i_private);
	u32 ino = 0;
	for (struct jffs2_dirent_ref *fd = ic ? ic->dirents : nullptr; fd; fd = fd->next)
		if (fd->nsize == dentry->d_name.len && !memcmp(fd->name, dentry->d_name.name, fd->nsize))
			ino = fd->ino;
	struct inode *inode = nullptr;
	if (ino) {
		inode = jffs2_get_vfs_inode(dir->i_sb, ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
	}
	return d_splice_alias(inode, dentry);
}

} // namespace

const struct file_operations jffs2_dir_operations = {
	.read = generic_read_dir,
	.readdir = jffs2_readdir,
};

const struct inode_operations jffs2_dir_inode_operations = {
	.lookup = jffs2_lookup,
};
