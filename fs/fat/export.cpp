// File handles of FAT files: the inode number and generation while the
// inode is cached, else the entry's position checked against its first
// cluster. Inode numbers do not survive an unmount, nor do handles.
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/fat_fs.h>
#include <quarn/super.h>

namespace {

constexpr int FAT_FH_TYPE = 3;
constexpr int FAT_FH_LEN = 5;

int fat_eop_encode_fh(struct dentry *dentry, u32 *fh, int *max_len, int connectable)
{
	if (*max_len < FAT_FH_LEN)
		return 255;
	struct inode *inode = dentry->d_inode;
	loff_t i_pos = FAT_I(inode)->i_pos;
	fh[0] = (u32)inode->i_ino;
	fh[1] = inode->i_generation;
	fh[2] = (u32)(i_pos >> 8);
	fh[3] = (u32)((i_pos & 0xF0) << 24) | (u32)FAT_I(inode)->dirent_first_cluster;
	spin_lock(&dentry->d_lock);
	struct inode *parent = dentry->d_parent->d_inode;
	fh[4] = (u32)((i_pos & 0x0F) << 28) | (u32)FAT_I(parent)->dirent_first_cluster;
	spin_unlock(&dentry->d_lock);
	*max_len = FAT_FH_LEN;
	return FAT_FH_TYPE;
}

struct inode *inode_of_handle(struct super_block *sb, const u32 *fh)
{
	struct inode *inode = ilookup(sb, fh[0]);
	if (inode && inode->i_generation != fh[1]) {
		iput(inode);
		inode = nullptr;
	}
	if (inode)
		return inode;
	loff_t i_pos = ((loff_t)fh[2] << 8) | ((fh[3] >> 24) & 0xF0) | (fh[4] >> 28);
	inode = fat_find_cached_inode(sb, i_pos);
	if (inode && (u32)FAT_I(inode)->dirent_first_cluster != (fh[3] & 0x0FFFFFFF)) {
		iput(inode);
		inode = nullptr;
	}
	return inode;
}

struct dentry *anon_dentry(struct super_block *sb, struct inode *inode)
{
	struct dentry *d = d_alloc_anon(inode);
	if (!d) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	d->d_op = sb->s_root->d_op;
	return d;
}

struct dentry *fat_eop_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	if (fh_type != FAT_FH_TYPE || fh_len < FAT_FH_LEN)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct inode *inode = inode_of_handle(sb, fh);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ESTALE);
	return anon_dentry(sb, inode);
}

struct dentry *fat_eop_get_parent(struct dentry *child)
{
	struct super_block *sb = child->d_sb;
	struct buffer_head *bh;
	struct msdos_dir_entry *de;
	loff_t i_pos;
	lock_super(sb);
	int err = fat_get_dotdot_entry(child->d_inode, &bh, &de, &i_pos);
	if (err) {
		unlock_super(sb);
		return (struct dentry *)ERR_PTR(err);
	}
	// ".." of a directory in the root names cluster 0: the root itself,
	// which has no entry to build an inode from.
	if (!fat_dirent_cluster(FAT_SB(sb), de)) {
		brelse(bh);
		unlock_super(sb);
		return dget(sb->s_root);
	}
	struct inode *inode = fat_build_inode(sb, de, i_pos);
	brelse(bh);
	unlock_super(sb);
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	return anon_dentry(sb, inode);
}

} // namespace

const struct export_operations fat_export_ops = {
	.encode_fh = fat_eop_encode_fh,
	.fh_to_dentry = fat_eop_fh_to_dentry,
	.get_parent = fat_eop_get_parent,
};
