// The network block device's wire headers and size rules.
#include <gtest/gtest.h>
#include "../nbd_wire.h"

// Checks the header builder and parser byte by byte against fixed big-endian images, then takes
// one nbd_size through its setters in sequence. In the size test, later expectations depend on the
// state that earlier calls left.
TEST(nbd_wire, headers_are_big_endian_without_padding)
{
	struct nbd_request r;
	nbd_build_request(&r, NBD_CMD_DISC, 0x0102030405060708ull, 0x1000, 512);
	const unsigned char *b = reinterpret_cast<const unsigned char *>(&r);
	// Magic, type, handle, offset and length take 4, 4, 8, 8 and 4 bytes. Offset 0x1000 puts 0x10
	// at byte 22, and length 512 puts 2 at byte 26.
	const unsigned char want[28] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8,
					0,    0,    0,    0,    0, 0, 0x10, 0, 0, 0, 2, 0};
	for (int i = 0; i < 28; i++)
		EXPECT_EQ(b[i], want[i]) << "byte " << i;

	struct nbd_reply rep = {};
	const unsigned char good[16] = {0x67, 0x44, 0x66, 0x98, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 9};
	__builtin_memcpy(&rep, good, 16);
	u32 error, magic;
	u64 handle;
	ASSERT_EQ(nbd_parse_reply(&rep, &error, &handle, &magic), 0);
	EXPECT_EQ(error, 5u);
	EXPECT_EQ(handle, 9u);
	// the magic written little-endian
	const unsigned char swapped[16] = {0x98, 0x66, 0x44, 0x67};
	__builtin_memcpy(&rep, swapped, 16);
	EXPECT_EQ(nbd_parse_reply(&rep, &error, &handle, &magic), -EPROTO);
	EXPECT_EQ(magic, 0x98664467u);
}

TEST(nbd_wire, sizes_follow_the_block_size)
{
	struct nbd_size s = {1024, 0};
	// 1000000 holds 976 whole blocks of 1024, which is 999424 bytes.
	EXPECT_EQ(nbd_set_size(&s, 1000000), 0);
	EXPECT_EQ(s.byte_size, 999424u);
	EXPECT_EQ(s.byte_size / 512, 1952u);

	EXPECT_EQ(nbd_set_blksize(&s, 4096), 0);
	EXPECT_EQ(nbd_set_size(&s, 9216), 0);
	EXPECT_EQ(s.byte_size, 8192u);

	// 3072 is in range but has two bits set; the others fall outside 512 to 4096.
	for (unsigned long bad : {0ul, 256ul, 3072ul, 8192ul, ~0ul}) {
		EXPECT_EQ(nbd_set_blksize(&s, bad), -EINVAL) << bad;
		EXPECT_EQ(s.blk_size, 4096) << bad;
		EXPECT_EQ(s.byte_size, 8192u) << bad;
	}
	EXPECT_EQ(nbd_set_size_blocks(&s, ~0ul), -EINVAL);
	EXPECT_EQ(s.byte_size, 8192u);
	EXPECT_EQ(nbd_set_size_blocks(&s, 3), 0);
	EXPECT_EQ(s.byte_size, 12288u);
}
