// File handles: a file is named by its record's place and generation.
#include "isofs.h"
#include <quarn/buffer_head.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>

namespace {

// Takes over the inode reference from isofs_inode_at: it passes to the dentry on success and is
// dropped on each failure after that.
struct dentry *export_iget(struct super_block *sb, unsigned long block, unsigned long offset, u32 generation)
{
	// Block 0 stands for no place; isofs_eop_fh_to_parent passes it when the handle is too short.
	if (!block)
		return (struct dentry *)ERR_PTR(-ESTALE);
	struct inode *inode = isofs_inode_at(sb, block, offset);
	if (IS_ERR(inode))
		return (struct dentry *)inode;
	// A generation of 0 in the handle matches any inode.
	if (generation && inode->i_generation != generation) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ESTALE);
	}
	struct dentry *result = d_alloc_anon(inode);
	if (!result) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return result;
}

// Lengths count 32-bit words. Type 1 uses three: block, the two 16-bit offsets, generation. Type 2
// adds the parent's block and generation, making five. 255 reports too little room.
int isofs_eop_encode_fh(struct dentry *dentry, u32 *fh32, int *max_len, int connectable)
{
	struct inode *inode = dentry->d_inode;
	struct isofs_inode_info *ei = ISOFS_I(inode);
	int len = *max_len;
	if (len < 3 || (connectable && len < 5))
		return 255;
	// fh16[2] and fh16[3] are the two halves of fh32[1], the file's offset and the parent's.
	u16 *fh16 = (u16 *)fh32;
	len = 3;
	fh32[0] = (u32)ei->record_block;
	fh16[2] = (u16)ei->record_offset;
	fh16[3] = 0;
	fh32[2] = inode->i_generation;
	int type = 1;
	// A directory needs no parent in its handle, as isofs_export_get_parent can find it through
	// the ".." record.
	if (connectable && !S_ISDIR(inode->i_mode)) {
		spin_lock(&dentry->d_lock);
		struct inode *parent = dentry->d_parent->d_inode;
		struct isofs_inode_info *eparent = ISOFS_I(parent);
		fh32[3] = (u32)eparent->record_block;
		fh16[3] = (u16)eparent->record_offset;
		fh32[4] = parent->i_generation;
		spin_unlock(&dentry->d_lock);
		len = 5;
		type = 2;
	}
	*max_len = len;
	return type;
}

struct dentry *isofs_eop_fh_to_dentry(struct super_block *sb, u32 *fh32, int fh_len, int fh_type)
{
	// Both types begin with the same three words, so either decodes here.
	if (fh_len < 3 || fh_type > 2)
		return nullptr;
	const u16 *fh16 = (const u16 *)fh32;
	return export_iget(sb, fh32[0], fh16[2], fh32[2]);
}

struct dentry *isofs_eop_fh_to_parent(struct super_block *sb, u32 *fh32, int fh_len, int fh_type)
{
	if (fh_type != 2)
		return nullptr;
	const u16 *fh16 = (const u16 *)fh32;
	return export_iget(sb, fh_len > 2 ? fh32[3] : 0, fh16[3], fh_len > 4 ? fh32[4] : 0);
}

struct dentry *isofs_export_get_parent(struct dentry *child)
{
	struct inode *child_inode = child->d_inode;
	struct isofs_inode_info *e_child = ISOFS_I(child_inode);
	if (!S_ISDIR(child_inode->i_mode)) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child is not a directory!\n");
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	// The inode must be keyed by the directory's own first block, where "." lies at offset 0.
	// Keyed by an entry further into a block, the record after it would not be "..".
	if (e_child->record_offset) {
		printk(KERN_ERR "isofs: isofs_export_get_parent(): child directory not normalized!\n");
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	unsigned long parent_block = e_child->record_block;
	struct buffer_head *bh = isofs_bread(child_inode->i_sb, parent_block);
	if (!bh)
		return (struct dentry *)ERR_PTR(-EACCES);
	const u8 *de = (const u8 *)bh->data;
	// The length of "." gives the place of "..": a 34-byte first record puts it at offset 34.
	unsigned long offset = de[ISO_REC_LENGTH];
	const u8 *dotdot = de + offset;
	// The first test proves that the fixed fields and first name byte lie inside the block before
	// the later ones read them. The name must be the single byte 1.
	if (offset + ISO_REC_NAME >= child_inode->i_sb->s_blocksize || dotdot[ISO_REC_LENGTH] < ISO_REC_NAME ||
	    offset + dotdot[ISO_REC_LENGTH] > child_inode->i_sb->s_blocksize || dotdot[ISO_REC_NAME_LEN] != 1 ||
	    dotdot[ISO_REC_NAME] != 1) {
		printk(KERN_ERR "isofs: Unable to find the \"..\" directory for NFS.\n");
		brelse(bh);
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	// Read before brelse, because dotdot points into the buffer.
	parent_block = isonum_733(dotdot + ISO_REC_EXTENT) + dotdot[ISO_REC_EXT_ATTR];
	brelse(bh);
	struct inode *inode = isofs_inode_at(child_inode->i_sb, parent_block, 0);
	// Apart from -ENOMEM, every failure is reported as -EACCES.
	if (IS_ERR(inode))
		return (struct dentry *)ERR_PTR(PTR_ERR(inode) == -ENOMEM ? -ENOMEM : -EACCES);
	struct dentry *parent = d_alloc_anon(inode);
	if (!parent) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return parent;
}

} // namespace

const struct export_operations isofs_export_ops = {
	.encode_fh = isofs_eop_encode_fh,
	.fh_to_dentry = isofs_eop_fh_to_dentry,
	.fh_to_parent = isofs_eop_fh_to_parent,
	.get_parent = isofs_export_get_parent,
};
