// The name operations of ext2 directories: lookup, and the calls that add,
// remove and move names, each on the directory's page cache.
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/pagemap.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/writeback.h>
#include <quarn/xattr.h>

#include "ext2.h"

namespace {

// Tested with >= before a link is added: an inode with 32000 links gets -EMLINK for the next one.
constexpr unsigned EXT2_LINK_MAX = 32000;

void inc_count(struct inode *inode)
{
	inode->i_nlink++;
	mark_inode_dirty(inode);
}

// Reaching zero does not release the inode by itself; that waits for the last reference to be put.
void dec_count(struct inode *inode)
{
	inode->i_nlink--;
	mark_inode_dirty(inode);
}

// Last step of create, mknod, symlink and link. The caller hands over one link count and one inode
// reference: on success they belong to the new name, on failure both are given back here, so a
// caller must not undo them again.
int add_nondir(struct dentry *dentry, struct inode *inode)
{
	int err = ext2_add_link(dentry, inode);
	if (!err) {
		d_instantiate(dentry, inode);
		return 0;
	}
	dec_count(inode);
	iput(inode);
	return err;
}

struct dentry *ext2_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	if (dentry->d_name.len > EXT2_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
	struct inode *inode = nullptr;
	unsigned long ino = ext2_inode_by_name(dir, dentry);
	// Number 0 means the name does not exist. That is no error: the inode stays null and the
	// dentry becomes a negative one.
	if (ino) {
		inode = ext2_iget(dir->i_sb, ino);
		if (IS_ERR(inode))
			return (struct dentry *)inode;
	}
	return d_splice_alias(inode, dentry);
}

int ext2_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	struct inode *inode = ext2_new_inode(dir, mode);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	ext2_set_file_ops(inode);
	mark_inode_dirty(inode);
	return add_nondir(dentry, inode);
}

int ext2_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 rdev)
{
	struct inode *inode = ext2_new_inode(dir, mode);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	init_special_inode(inode, inode->i_mode, rdev);
	inode->i_op = &ext2_special_inode_operations;
	mark_inode_dirty(inode);
	return add_nondir(dentry, inode);
}

int ext2_symlink(struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct super_block *sb = dir->i_sb;
	// The length includes the closing NUL, so with 1024-byte blocks the longest target has 1023
	// characters.
	unsigned long l = strlen(symname) + 1;
	if (l > sb->s_blocksize)
		return -ENAMETOOLONG;
	struct inode *inode = ext2_new_inode(dir, S_IFLNK | 0777);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	// A target that fits into i_data together with its NUL is kept in the inode itself; a longer
	// one goes through the page cache.
	if (l > sizeof(EXT2_I(inode)->i_data)) {
		ext2_set_symlink_ops(inode, false);
		if (int err = page_symlink(inode, symname, (int)l); err) {
			// add_nondir has not been reached yet, so count and reference are given back here.
			dec_count(inode);
			iput(inode);
			return err;
		}
	} else {
		ext2_set_symlink_ops(inode, true);
		memcpy(EXT2_I(inode)->i_data, symname, l);
		// The size leaves out the NUL that was copied.
		inode->i_size = (loff_t)l - 1;
	}
	mark_inode_dirty(inode);
	return add_nondir(dentry, inode);
}

int ext2_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	if (inode->i_nlink >= EXT2_LINK_MAX)
		return -EMLINK;
	inode->i_ctime = {(long)get_seconds(), 0};
	// Count and reference are raised before the name is added because add_nondir takes one of each
	// back when it fails.
	inc_count(inode);
	igrab(inode);
	return add_nondir(dentry, inode);
}

int ext2_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	if (dir->i_nlink >= EXT2_LINK_MAX)
		return -EMLINK;
	// The new directory's ".." will link to the parent, so the parent's count goes up first;
	// out_dir takes it back on every failure after this.
	inc_count(dir);
	struct inode *inode = ext2_new_inode(dir, S_IFDIR | mode);
	// The value means something only if IS_ERR holds; otherwise ext2_make_empty overwrites it.
	int err = (int)PTR_ERR(inode);
	if (IS_ERR(inode))
		goto out_dir;
	ext2_set_dir_ops(inode);
	// A directory starts with two links, its name and its own ".".
	inc_count(inode);
	err = ext2_make_empty(inode, dir);
	if (err)
		goto out_fail;
	err = ext2_add_link(dentry, inode);
	if (err)
		goto out_fail;
	d_instantiate(dentry, inode);
	return 0;
out_fail:
	// One drop for the inc_count above and one for the count the inode came with, so that iput
	// finds no links left.
	dec_count(inode);
	dec_count(inode);
	iput(inode);
out_dir:
	dec_count(dir);
	return err;
}

int ext2_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct page *page;
	// The entry lies in the returned page, which is passed on to ext2_delete_entry together with
	// it.
	struct ext3_dir_entry *de = ext2_find_entry_by_name(dir, &dentry->d_name, &page);
	if (!de)
		return -ENOENT;
	int err = ext2_delete_entry(de, page);
	if (err)
		return err;
	inode->i_ctime = dir->i_ctime;
	dec_count(inode);
	return 0;
}

int ext2_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	// Has to come first, since ext2_unlink removes the name without looking at what the directory
	// holds.
	if (!ext2_empty_dir(inode))
		return -ENOTEMPTY;
	int err = ext2_unlink(dir, dentry);
	if (err)
		return err;
	inode->i_size = 0;
	// ext2_unlink dropped the link of the name; this one is for ".", and the parent's is for the
	// "..".
	dec_count(inode);
	dec_count(dir);
	return 0;
}

// The new name is written before the old one is removed, so a failure on the way leaves the inode
// under its old name. Every step whose failure is returned comes before that removal.
int ext2_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry)
{
	struct inode *old_inode = old_dentry->d_inode;
	struct inode *new_inode = new_dentry->d_inode;
	struct page *dir_page = nullptr, *old_page;
	struct ext3_dir_entry *dir_de = nullptr;
	struct ext3_dir_entry *old_de = ext2_find_entry_by_name(old_dir, &old_dentry->d_name, &old_page);
	int err = -ENOENT;
	if (!old_de)
		return err;
	// The ".." entry is looked up before anything changes. From here on a non-null dir_de also
	// marks the move of a directory.
	if (S_ISDIR(old_inode->i_mode)) {
		err = -EIO;
		dir_de = ext2_dotdot(old_inode, &dir_page);
		if (!dir_de)
			goto out_old;
	}
	if (new_inode) {
		err = -ENOTEMPTY;
		if (dir_de && !ext2_empty_dir(new_inode))
			goto out_dir;
		err = -ENOENT;
		struct page *new_page;
		struct ext3_dir_entry *new_de = ext2_find_entry_by_name(new_dir, &new_dentry->d_name, &new_page);
		if (!new_de)
			goto out_dir;
		// For a while the inode has two names; the extra count covers the second until the old
		// entry is gone.
		inc_count(old_inode);
		ext2_set_link(new_dir, new_de, new_page, old_inode);
		new_inode->i_ctime = {(long)get_seconds(), 0};
		// A replaced directory loses two links, for its name and its ".". The second drop also
		// marks it dirty.
		if (dir_de)
			new_inode->i_nlink--;
		dec_count(new_inode);
	} else {
		// Only a directory adds a link to new_dir. If it replaces another directory, the count
		// there stays the same and needs no test.
		if (dir_de) {
			err = -EMLINK;
			if (new_dir->i_nlink >= EXT2_LINK_MAX)
				goto out_dir;
		}
		inc_count(old_inode);
		err = ext2_add_link(new_dentry, old_inode);
		if (err) {
			dec_count(old_inode);
			goto out_dir;
		}
		if (dir_de)
			inc_count(new_dir);
	}
	// Like most other Unix systems, the change time of the moved inode
	// changes too.
	old_inode->i_ctime = {(long)get_seconds(), 0};
	(void)ext2_delete_entry(old_de, old_page);
	dec_count(old_inode);
	// Moves the ".." link from the old parent to the new one. For a new name within one directory,
	// the inc_count above and this drop cancel out.
	if (dir_de) {
		ext2_set_link(old_inode, dir_de, dir_page, new_dir);
		dec_count(old_dir);
	}
	return 0;
// The labels release in reverse order of the lookups, and are reached only while both pages are
// still held here.
out_dir:
	if (dir_de)
		ext2_put_page(dir_page);
out_old:
	ext2_put_page(old_page);
	return err;
}

} // namespace

struct dentry *ext2_get_parent(struct dentry *child)
{
	static const struct qstr dotdot = {0, 2, (const unsigned char *)".."};
	unsigned long ino = 0;
	struct page *page;
	struct ext3_dir_entry *de = ext2_find_entry_by_name(child->d_inode, &dotdot, &page);
	if (de) {
		// Copied before the page is put, because de points into it.
		ino = de->inode;
		ext2_put_page(page);
	}
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct inode *inode = ext2_iget(child->d_inode->i_sb, ino);
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	struct dentry *parent = d_alloc_anon(inode);
	// Without a dentry to own it, the inode reference has to be given back here.
	if (!parent) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return parent;
}

const struct inode_operations ext2_dir_inode_operations = {
	.create = ext2_create,
	.lookup = ext2_lookup,
	.link = ext2_link,
	.unlink = ext2_unlink,
	.symlink = ext2_symlink,
	.mkdir = ext2_mkdir,
	.rmdir = ext2_rmdir,
	.mknod = ext2_mknod,
	.rename = ext2_rename,
	.setattr = ext2_setattr,
	.setxattr = generic_setxattr,
	.getxattr = generic_getxattr,
	.listxattr = ext2_xattr_list,
	.removexattr = generic_removexattr,
};
