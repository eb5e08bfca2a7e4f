// Block mapping: from an inode's logical block to the slots of its block
// map and indirect blocks that lead to it.
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>

int ext3_block_to_path(struct inode *inode, long i_block, int offsets[4], int *boundary)
{
	const struct ext3_fs_info *sbi = EXT3_SB(inode->i_sb);
	const int ptrs_bits = sbi->s_addr_per_block_bits;
	const long ptrs = 1L << ptrs_bits;
	const long direct_blocks = EXT3_NDIR_BLOCKS, indirect_blocks = ptrs, double_blocks = 1L << (ptrs_bits * 2);
	int n = 0;
	long final = 0;

	if (i_block < 0) {
		ext3_report_warning(inode->i_sb, "ext3_block_to_path", "block < 0");
	} else if (i_block < direct_blocks) {
		offsets[n++] = (int)i_block;
		final = direct_blocks;
	} else if ((i_block -= direct_blocks) < indirect_blocks) {
		offsets[n++] = EXT3_IND_BLOCK;
		offsets[n++] = (int)i_block;
		final = ptrs;
	} else if ((i_block -= indirect_blocks) < double_blocks) {
		offsets[n++] = EXT3_DIND_BLOCK;
		offsets[n++] = (int)(i_block >> ptrs_bits);
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	} else if (((i_block -= double_blocks) >> (ptrs_bits * 2)) < ptrs) {
		offsets[n++] = EXT3_TIND_BLOCK;
		offsets[n++] = (int)(i_block >> (ptrs_bits * 2));
		offsets[n++] = (int)((i_block >> ptrs_bits) & (ptrs - 1));
		offsets[n++] = (int)(i_block & (ptrs - 1));
		final = ptrs;
	} else {
		ext3_report_warning(inode->i_sb, "ext3_block_to_path", "block > big");
	}
	if (boundary)
		*boundary = (int)(final - 1 - (i_block & (ptrs - 1)));
	return n;
}
