// From a file's block number to the slots of its block map and indirect
// blocks that lead to it.
#include "ext2.h"

int ext2_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	int n = ext3_block_map_path(i_block, EXT2_SB(inode->i_sb)->s_addr_per_block_bits, offsets, boundary);
	if (n <= 0)
		ext2_warning(inode->i_sb, "ext2_block_to_path", n < 0 ? "block < 0" : "block > big");
	return n < 0 ? 0 : n;
}
