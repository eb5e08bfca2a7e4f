// File handles: a file is named by its record number and sequence number
// (the generation); the parent of a directory is its $FILE_NAME's.
#include "ntfs.h"
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/stat.h>

namespace {

// Handle types: record and generation, then the parent's too.
constexpr int fileid_ino32_gen = 1, fileid_ino32_gen_parent = 2;

// Turns inodes into file handles and back for the export layer. Decoding looks the record up again
// through ntfs_inode_from_handle, while a directory's parent is read from its own record. Both
// paths end in anon, which takes over the caller's inode reference: error pointers pass through
// it, and a failed dentry allocation drops the reference.
struct dentry *anon(struct inode *vi)
{
	if (IS_ERR(vi))
		return (struct dentry *)vi;
	struct dentry *d = d_alloc_anon(vi);
	if (!d) {
		iput(vi);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return d;
}

int ntfs_encode_fh(struct dentry *dentry, u32 *fh, int *max_len, int connectable)
{
	struct inode *vi = dentry->d_inode;
	bool with_parent = connectable && !S_ISDIR(vi->i_mode);
	// Lengths count u32 words: a connectable regular file needs 4, a directory 2, since
	// ntfs_get_parent can find its parent later.
	int len = with_parent ? 4 : 2;
	if (*max_len < len)
		return 255;
	fh[0] = (u32)vi->i_ino;
	fh[1] = vi->i_generation;
	if (with_parent) {
		// d_lock keeps d_parent from changing between the two reads, so both words describe the
		// same parent.
		spin_lock(&dentry->d_lock);
		struct inode *parent = dentry->d_parent->d_inode;
		fh[2] = (u32)parent->i_ino;
		fh[3] = parent->i_generation;
		spin_unlock(&dentry->d_lock);
	}
	*max_len = len;
	return with_parent ? fileid_ino32_gen_parent : fileid_ino32_gen;
}

struct dentry *ntfs_fh_to_dentry(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	// Both types are accepted because the first two words mean the same in each.
	if (fh_len < 2 || (fh_type != fileid_ino32_gen && fh_type != fileid_ino32_gen_parent))
		return nullptr;
	return anon(ntfs_inode_from_handle(sb, fh[0], fh[1]));
}

struct dentry *ntfs_fh_to_parent(struct super_block *sb, u32 *fh, int fh_len, int fh_type)
{
	if (fh_len < 4 || fh_type != fileid_ino32_gen_parent)
		return nullptr;
	return anon(ntfs_inode_from_handle(sb, fh[2], fh[3]));
}

int take_parent(void *arg, const u8 *a)
{
	// Skips a non-resident attribute or a value shorter than 0x42 bytes; the parent reference is
	// the value's first eight bytes.
	if (a[8] || le32(a + 0x10) < 0x42)
		return 0;
	*(u64 *)arg = le64(a + le16(a + 0x14));
	return 1;
}

} // namespace

extern "C" struct inode *ntfs_inode_from_handle(struct super_block *sb, u64 ino, u32 generation)
{
	struct inode *vi = ntfs_iget(sb, (unsigned long)ino);
	if (IS_ERR(vi))
		return vi;
	// A record reused for another file has a new sequence number, so an old handle gets -ESTALE.
	if (vi->i_generation != generation) {
		iput(vi);
		return (struct inode *)ERR_PTR(-ESTALE);
	}
	return vi;
}

extern "C" struct dentry *ntfs_get_parent(struct dentry *child)
{
	struct inode *vi = child->d_inode;
	struct ntfs_mount_info *vol = NTFS_SB(vi->i_sb);
	u8 *rec = ntfs_read_mft_record(vol, vi->i_ino);
	if (IS_ERR(rec))
		return (struct dentry *)rec;
	u64 parent = 0;
	int r = ntfs_walk_attrs(vol, rec, vi->i_ino, AT_FILE_NAME, nullptr, 0, take_parent, &parent);
	// The parent reference was copied out by value, so the record can go before the result is
	// checked.
	kfree(rec);
	if (r <= 0) {
		if (!r)
			ntfs_error(vi->i_sb, "Inode 0x%lx does not have a file name attribute.  Run chkdsk.", vi->i_ino);
		return (struct dentry *)ERR_PTR(r ? r : -ENOENT);
	}
	struct inode *pi = ntfs_iget(vi->i_sb, (unsigned long)MREF(parent));
	if (IS_ERR(pi)) {
		ntfs_error(vi->i_sb, "Failed to get parent directory inode 0x%lx of child inode 0x%lx.",
			   (unsigned long)MREF(parent), vi->i_ino);
		return (struct dentry *)ERR_PTR(-EACCES);
	}
	return anon(pi);
}

const struct export_operations ntfs_nfs_handle_ops = {
	.encode_fh = ntfs_encode_fh,
	.fh_to_dentry = ntfs_fh_to_dentry,
	.fh_to_parent = ntfs_fh_to_parent,
	.get_parent = ntfs_get_parent,
};
