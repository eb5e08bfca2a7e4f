// The shared VFS records on the host: the name hash and the space
// accounting in 512-byte units with a partial unit.
#include <quarn/fs.h>
#include <quarn/string.h>
#include "host_shims.h"

#include <gtest/gtest.h>

namespace {

// Holds the name hash, the inode byte accounting and the fsstack copies to worked values. The
// first two tests walk tables of inputs and results, and the last copies one inode to another in
// steps. Each test builds its own zeroed inodes if it needs any, so nothing carries over between
// them.
TEST(name_hash, known_values)
{
	struct {
		const char *name;
		// Each byte c updates the hash to (hash + (c << 4) + (c >> 4)) * 11; for "a", 0x61, that
		// is (0x610 + 6) * 11 = 17138.
		u32 hash;
	} rows[] = {
		{"", 0},
		{"a", 17138},
		{"ab", 205832},
	};
	for (auto &row : rows)
		EXPECT_EQ(full_name_hash((const unsigned char *)row.name, strlen(row.name)), row.hash) << row.name;
	// Bytes above 0x7f count as unsigned.
	const unsigned char high[] = {0xff};
	EXPECT_EQ(full_name_hash(high, 1), (u32)((0xff0 + 0xf) * 11));
}

struct bytes_row {
	const char *what;
	u64 blocks;
	unsigned short bytes;
	int op; // +1 add, -1 subtract
	loff_t count;
	u64 want_blocks;
	// Stays below 512: 511 + 511 is 1022, stored as one unit and 510.
	unsigned short want_bytes;
};

TEST(inode_bytes, carry_and_borrow)
{
	const bytes_row rows[] = {
		{"511 onto 511 carries", 0, 511, +1, 511, 1, 510},
		{"a whole unit", 0, 0, +1, 512, 1, 0},
		{"one byte borrows a unit", 1, 0, -1, 1, 0, 511},
		{"1025 from 3 units and 2", 3, 2, -1, 1025, 1, 1},
	};
	for (const bytes_row &row : rows) {
		struct inode inode = {};
		spin_lock_init(&inode.i_lock);
		inode.i_blocks = row.blocks;
		inode.i_bytes = row.bytes;
		if (row.op > 0)
			inode_add_bytes(&inode, row.count);
		else
			inode_sub_bytes(&inode, row.count);
		EXPECT_EQ(inode.i_blocks, row.want_blocks) << row.what;
		EXPECT_EQ(inode.i_bytes, row.want_bytes) << row.what;
		EXPECT_EQ(inode_get_bytes(&inode), (loff_t)(row.want_blocks * 512 + row.want_bytes)) << row.what;
	}
}

// Returns 2 where the source has 3 links, so the result shows whether the callback or the plain
// copy set i_nlink.
int two_links(struct inode *dst, const struct inode *src) { return 2; }

TEST(fsstack, copies_attributes_but_not_the_size)
{
	struct inode src = {}, dst = {};
	src.i_mode = S_IFREG | 0644;
	src.i_uid = 5;
	src.i_nlink = 3;
	src.i_size = 4096;
	src.i_mtime.tv_sec = 77;
	fsstack_copy_attr_all(&dst, &src, nullptr);
	EXPECT_EQ(dst.i_mode, S_IFREG | 0644);
	EXPECT_EQ(dst.i_uid, 5u);
	EXPECT_EQ(dst.i_nlink, 3u);
	EXPECT_EQ(dst.i_mtime.tv_sec, 77);
	EXPECT_EQ(dst.i_size, 0);
	fsstack_copy_attr_all(&dst, &src, two_links);
	EXPECT_EQ(dst.i_nlink, 2u);
	fsstack_copy_inode_size(&dst, &src);
	EXPECT_EQ(dst.i_size, 4096);
}

} // namespace
