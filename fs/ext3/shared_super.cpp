// What ext2 and ext3 share of reading a superblock.
#include <quarn/buffer_head.h>
#include <quarn/ext3_fs.h>
#include <quarn/fs.h>

struct buffer_head *ext3_read_super_block(struct super_block *sb, unsigned long location, unsigned size,
					  unsigned long *offset)
{
	u64 byte = (u64)location * EXT3_MIN_BLOCK_SIZE;
	*offset = (unsigned long)(byte % size);
	return __bread(sb->s_bdev, byte / size, size);
}
