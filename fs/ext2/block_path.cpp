// From a file's block number to the slots of its block map and indirect
// blocks that lead to it.
#include "ext2.h"

int ext2_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	const int ptrs_bits = EXT2_SB(inode->i_sb)->s_addr_per_block_bits;
	const long ptrs = 1L << ptrs_bits;
	const long direct_blocks = EXT2_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = 1L << (ptrs_bits * 2);
	int n = 0;
	long final = 0;
	if (i_block < 0) {
		ext2_warning(inode->i_sb, "ext2_block_to_path", "block < 0");
	} else if (i_block < direct_blocks) {
		offsets[n++] = (int)i_block;
		final = direct_blocks;
	} else if ((i_block -= direct_blocks) < indirect_blocks) {
		offsets[n++] = EXT2_IND_BLOCK;
		offsets[n++] = (int)i_block;
		final = ptrs;
	} else if ((i_block -= indirect_blocks) < double_blocks) {
		offsets[n++] = EXT2_DIND_BLOCK;
		offsets[n++] = (int)(i_block >> ptrs_bits);
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	} else if (((i_block -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = EXT2_TIND_BLOCK;
		offsets[n++] = (int)(i_block >> (ptrs_bits * 2));
		offsets[n++] = (int)((i_block >> ptrs_bits) & (ptrs - 1));
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	} else {
		ext2_warning(inode->i_sb, "ext2_block_to_path", "block > big");
	}
	if (boundary)
		*boundary = (int)(final - 1 - (i_block & (ptrs - 1)));
	return n;
}
