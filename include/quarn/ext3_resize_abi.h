#pragma once
/* The ext3 growth commands and the record of a group to add, for the
 * kernel and for user programs (plain C: the grow program includes it). */
#define EXT3_IOC_GROUP_EXTEND 0x40086607u
#define EXT3_IOC_GROUP_ADD 0x40186608u

/* In host byte order; the kernel computes the group's free blocks itself. */
struct ext3_new_group_input {
	unsigned int group;
	unsigned int block_bitmap;
	unsigned int inode_bitmap;
	unsigned int inode_table; /* first block */
	unsigned int blocks_count;
	unsigned short reserved_blocks;
	unsigned short unused;
};
#ifdef __cplusplus
static_assert(sizeof(struct ext3_new_group_input) == 24);
#else
_Static_assert(sizeof(struct ext3_new_group_input) == 24, "the command's size field says 24");
#endif
