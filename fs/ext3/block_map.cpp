// Block mapping: from an inode's logical block to the slots of its block
// map and indirect blocks that lead to it.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>

int ext3_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	int n = ext3_block_map_path(i_block, EXT3_SB(inode->i_sb)->s_addr_per_block_bits, offsets, boundary);
	if (n <= 0)
		ext3_report_warning(inode->i_sb, "ext3_block_to_path", n < 0 ? "block < 0" : "block > big");
	return n < 0 ? 0 : n;
}
