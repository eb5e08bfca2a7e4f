// sysfs inodes, built from nodes on demand, and the attributes set
// through the filesystem, which outlive the inode in the node.
#include "sysfs.h"
#include <quarn/backing-dev.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/libfs.h>
#include <quarn/pagemap.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/time.h>

// Turns nodes into inodes and carries attribute changes back the other way. A lookup goes through
// sysfs_dirent_inode, which fills a new inode from the node's saved attributes or, without any,
// from its mode and defaults. sysfs_setattr updates the live inode first and then the node's saved
// copy. Inodes are dropped as soon as they are unused, so that copy is what makes a changed owner,
// mode or time last. Each filled inode holds a node reference until it is deleted.
struct backing_dev_info sysfs_backing_dev_info = {
	.readahead_pages = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
};

static const struct address_space_operations sysfs_aops = {
	.readpage = simple_readpage,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

static const struct inode_operations sysfs_inode_operations = {
	.setattr = sysfs_setattr,
};

static struct timespec cut_time(struct timespec t, struct super_block *sb) { return timespec_trunc(t, sb->s_time_gran); }

extern "C" int sysfs_setattr(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	auto *sd = (struct sysfs_dirent *)dentry->d_fsdata;
	if (!sd)
		return -EINVAL;
	if (int error = inode_change_ok(inode, iattr); error)
		return error;
	iattr->ia_valid &= ~IATTR_SIZE; // attribute files keep their page size
	if (int error = inode_setattr(inode, iattr); error)
		return error;
	struct sysfs_inode_attrs *sd_attrs = sd->saved_attributes;
	if (!sd_attrs) {
		sd_attrs = (struct sysfs_inode_attrs *)kzalloc(sizeof(struct sysfs_inode_attrs), GFP_KERNEL);
		if (!sd_attrs)
			return -ENOMEM;
		// A new record has to be complete, because set_inode_attr later copies every field, not
		// just those changed here. Owner and group are already 0 from kzalloc, the same as the
		// defaults.
		sd_attrs->mode = sd->s_mode;
		sd_attrs->atime = sd_attrs->mtime = sd_attrs->ctime = current_fs_time(inode->i_sb);
		sd->saved_attributes = sd_attrs;
	}
	unsigned int valid = iattr->ia_valid;
	if (valid & IATTR_UID)
		sd_attrs->uid = iattr->ia_uid;
	if (valid & IATTR_GID)
		sd_attrs->gid = iattr->ia_gid;
	if (valid & IATTR_ATIME)
		sd_attrs->atime = cut_time(iattr->ia_atime, inode->i_sb);
	if (valid & IATTR_MTIME)
		sd_attrs->mtime = cut_time(iattr->ia_mtime, inode->i_sb);
	if (valid & IATTR_CTIME)
		sd_attrs->ctime = cut_time(iattr->ia_ctime, inode->i_sb);
	if (valid & IATTR_MODE) {
		u16 mode = iattr->ia_mode;
		// Drops the set-group-ID bit unless the caller is in the file's group or has CAP_FSETID.
		// The inode was updated above, so a group changed by the same call is the one tested.
		if (!in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
		sd_attrs->mode = sd->s_mode = mode;
	}
	return 0;
}

static void set_default_inode_attr(struct inode *inode, u16 mode)
{
	inode->i_mode = mode;
	inode->i_uid = 0;
	inode->i_gid = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
}

static void set_inode_attr(struct inode *inode, struct sysfs_inode_attrs *a)
{
	inode->i_mode = a->mode;
	inode->i_uid = a->uid;
	inode->i_gid = a->gid;
	inode->i_atime = a->atime;
	inode->i_mtime = a->mtime;
	inode->i_ctime = a->ctime;
}

static unsigned int sysfs_count_subdirs(struct sysfs_dirent *sd)
{
	unsigned int n = 0;
	for (struct sysfs_dirent *c = sd->s_dir.children; c; c = c->s_sibling)
		if (sysfs_type(c) == SYSFS_DIR)
			n++;
	return n;
}

extern "C" void sysfs_inode_fill(struct inode *inode, struct sysfs_dirent *sd)
{
	// This reference keeps the node alive as long as the inode; sysfs_delete_inode gives it back.
	inode->i_private = sysfs_dirent_get(sd);
	inode->i_blocks = 0;
	inode->i_mapping->a_ops = &sysfs_aops;
	inode->i_mapping->backing_dev_info = &sysfs_backing_dev_info;
	// The default for attribute files; the directory and symlink cases below replace it.
	inode->i_op = &sysfs_inode_operations;
	if (sd->saved_attributes)
		set_inode_attr(inode, sd->saved_attributes);
	else
		set_default_inode_attr(inode, sd->s_mode);
	switch (sysfs_type(sd)) {
	case SYSFS_DIR:
		inode->i_op = &sysfs_dir_inode_operations;
		inode->i_fop = &sysfs_dir_operations;
		// Follows the Unix convention of one link from the parent, one from the directory's own
		// dot entry and one from each subdirectory's dot-dot: three subdirectories give 5. Files
		// and symlinks are not counted.
		inode->i_nlink = 2 + sysfs_count_subdirs(sd);
		break;
	case SYSFS_KOBJ_ATTR:
		inode->i_size = PAGE_SIZE;
		inode->i_fop = &sysfs_file_operations;
		break;
	case SYSFS_KOBJ_BIN_ATTR:
		inode->i_size = (loff_t)sd->s_bin_attr.bin_attr->size;
		inode->i_fop = &sysfs_bin_operations;
		break;
	case SYSFS_KOBJ_LINK:
		inode->i_op = &sysfs_symlink_inode_operations;
		break;
	}
}

// Called with sysfs_tree_mutex held (the subdirectory count reads the tree).
extern "C" struct inode *sysfs_dirent_inode(struct super_block *sb, struct sysfs_dirent *sd)
{
	struct inode *inode = iget_locked(sb, sd->s_ino);
	// I_NEW marks an inode that iget_locked has just created and left locked. Other lookups of the
	// same number wait until unlock_new_inode, so they never see it half filled. An inode that was
	// already cached is returned as it is, and null means the allocation failed.
	if (inode && (inode->i_state & I_NEW)) {
		sysfs_inode_fill(inode, sd);
		unlock_new_inode(inode);
	}
	return inode;
}

// The inode's node reference goes with the inode.
static void sysfs_delete_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
	// Comes last because it may free the node.
	sysfs_dirent_put((struct sysfs_dirent *)inode->i_private);
}

const struct super_operations sysfs_super_ops = {
	.drop_inode = generic_delete_inode,
	.delete_inode = sysfs_delete_inode,
	.statfs = simple_statfs,
};
