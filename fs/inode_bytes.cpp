// Space accounting of inodes in 512-byte units plus a partial unit, and the
// attribute copies of stacked filesystems.
#include <quarn/fs.h>
#include <quarn/export.h>

// Keeps an inode's disk usage as whole 512-byte units in i_blocks plus a rest below 512 in
// i_bytes. Adding, subtracting and reading take i_lock so the two fields stay a matching pair;
// setting them and the fsstack copies take no lock.
extern "C" void inode_add_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard guard(inode->i_lock);
	inode->i_blocks += bytes >> 9;
	inode->i_bytes += bytes & 511;
	// Both parts are below 512, so one carry is enough.
	if (inode->i_bytes >= 512) {
		inode->i_blocks++;
		inode->i_bytes -= 512;
	}
}
EXPORT_SYMBOL(inode_add_bytes);

extern "C" void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
	spin_guard guard(inode->i_lock);
	inode->i_blocks -= bytes >> 9;
	bytes &= 511;
	// Borrows one unit: 2 blocks and 100 bytes less 700 takes 1 block, then 100 < 188 borrows
	// another, leaving 0 blocks and 424 bytes.
	if (inode->i_bytes < bytes) {
		inode->i_blocks--;
		inode->i_bytes += 512;
	}
	inode->i_bytes -= bytes;
}
EXPORT_SYMBOL(inode_sub_bytes);

extern "C" loff_t inode_get_bytes(struct inode *inode)
{
	spin_guard guard(inode->i_lock);
	return (loff_t)(inode->i_blocks << 9) + inode->i_bytes;
}
EXPORT_SYMBOL(inode_get_bytes);

extern "C" void inode_set_bytes(struct inode *inode, loff_t bytes)
{
	inode->i_blocks = bytes >> 9;
	inode->i_bytes = bytes & 511;
}
EXPORT_SYMBOL(inode_set_bytes);

extern "C" void fsstack_copy_inode_size(struct inode *dst, const struct inode *src)
{
	dst->i_size = src->i_size;
	dst->i_blocks = src->i_blocks;
}
EXPORT_SYMBOL(fsstack_copy_inode_size);

extern "C" void fsstack_copy_attr_all(struct inode *dst, const struct inode *src,
				      int (*get_nlinks)(struct inode *dst, const struct inode *src))
{
	dst->i_mode = src->i_mode;
	dst->i_uid = src->i_uid;
	dst->i_gid = src->i_gid;
	dst->i_rdev = src->i_rdev;
	dst->i_atime = src->i_atime;
	dst->i_mtime = src->i_mtime;
	dst->i_ctime = src->i_ctime;
	dst->i_blkbits = src->i_blkbits;
	dst->i_flags = src->i_flags;
	// Comes last, so get_nlinks sees dst with the other attributes already copied.
	dst->i_nlink = get_nlinks ? (unsigned int)get_nlinks(dst, src) : src->i_nlink;
}
EXPORT_SYMBOL(fsstack_copy_attr_all);
