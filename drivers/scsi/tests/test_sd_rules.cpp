// The disk driver's names, numbers, command forms, cuts and good bytes.
#include <gtest/gtest.h>
#include "../sd.h"

// Checks the disk driver's arithmetic from tables: index to name and device number, request to
// command bytes, and failed sector to good bytes. sd_build_rw_cdb fills the CDB and a sector count
// and returns the CDB length, or 0 with a reason in why. The request is a plain struct, so a case
// needs no device.
TEST(sd_rules, names_and_numbers)
{
	// Letters count in base 26 without a zero digit: 26 one-letter names and 676 two-letter names
	// put sdzz at index 701 and sdaaa at 702.
	struct row {
		unsigned index;
		const char *name;
	} names[] = {{0, "sda"}, {25, "sdz"}, {26, "sdaa"}, {701, "sdzz"}, {702, "sdaaa"}, {18277, "sdzzz"}};
	for (const row &r : names) {
		char buf[8];
		sd_disk_name(r.index, buf);
		EXPECT_STREQ(buf, r.name) << r.index;
	}
	// Sixteen disks share a major, sixteen minors each: index 26 is the tenth after 16, so major
	// 65, minor 10 * 16 = 160. Index 256 returns to major 8 with minors from 256 up.
	struct num {
		unsigned index;
		int major;
		unsigned minor;
	} nums[] = {{0, 8, 0}, {15, 8, 240}, {16, 65, 0}, {26, 65, 160}, {127, 71, 240}, {128, 128, 0}, {256, 8, 256}};
	for (const num &n : nums) {
		EXPECT_EQ(sd_major(n.index), n.major) << n.index;
		EXPECT_EQ(sd_first_minor(n.index), n.minor) << n.index;
	}
	// Megabytes are decimal and rounded down: 1000 * 4096 = 4096000 bytes give 4.
	EXPECT_EQ(sd_capacity_mb(1000, 4096), 4u);
	EXPECT_EQ(sd_capacity_mb(131072, 512), 67u);
}

TEST(sd_rules, command_forms_by_block_and_count)
{
	// The 6-byte form holds a 21-bit block, so 0x1fffff is its last, and 256 sectors are too many
	// for it. Blocks past 32 bits need 16 bytes, and the 10-byte form caps the count at 0xffff.
	struct row {
		u64 block;
		unsigned count;
		bool use_10;
		int len;
		unsigned char op;
		unsigned hw;
	} rows[] = {
		{0x1fffff, 8, false, 6, 0x08, 8},
		{0x200000, 8, false, 10, 0x28, 8},
		{0xffffffffull, 8, false, 10, 0x28, 8},
		{0x100000000ull, 8, false, 16, 0x88, 8},
		{0x1fffff, 8, true, 10, 0x28, 8},
		{0, 256, false, 10, 0x28, 256},
		{0, 0x10000, false, 10, 0x28, 0xffff},
	};
	for (const row &r : rows) {
		struct sd_rw_request q = {};
		q.block = r.block;
		q.count = r.count;
		q.sector_size = 512;
		q.capacity = 1ull << 40;
		q.use_10_for_rw = r.use_10;
		unsigned char cdb[16];
		unsigned hw = 0;
		int why;
		EXPECT_EQ(sd_build_rw_cdb(&q, cdb, &hw, &why), r.len) << r.block;
		EXPECT_EQ(cdb[0], r.op) << r.block;
		EXPECT_EQ(hw, r.hw) << r.block;
	}
}

TEST(sd_rules, refused_requests_and_the_last_sector_cut)
{
	struct sd_rw_request q = {};
	// Blocks count 512-byte units, so with 2048-byte sectors block 2 is not a multiple of 4 and
	// the request is refused.
	q.block = 2;
	q.count = 4;
	q.sector_size = 2048;
	q.capacity = 4096;
	unsigned char cdb[16];
	unsigned hw;
	int why;
	EXPECT_EQ(sd_build_rw_cdb(&q, cdb, &hw, &why), 0);
	EXPECT_EQ(why, 1);
	q = {};
	q.block = 8;
	q.count = 8;
	q.write = true;
	// Small block and count would pick the 6-byte form, which has no bit for forced unit access.
	q.fua = true;
	q.sector_size = 512;
	q.capacity = 4096;
	EXPECT_EQ(sd_build_rw_cdb(&q, cdb, &hw, &why), 0);
	EXPECT_EQ(why, 2);
	struct cut {
		u64 block;
		unsigned count, hw;
	} cuts[] = {{984, 16, 8}, {995, 4, 1}};
	// The last 8 of 1000 sectors begin at 992. A request from 984 is cut to 8 so that it stops
	// there; one from 995 goes a sector at a time.
	for (const cut &c : cuts) {
		q = {};
		q.block = c.block;
		q.count = c.count;
		q.sector_size = 512;
		q.capacity = 1000;
		q.last_sector_bug = true;
		ASSERT_NE(sd_build_rw_cdb(&q, cdb, &hw, &why), 0);
		EXPECT_EQ(hw, c.hw) << c.block;
	}
}

TEST(sd_rules, good_bytes_before_the_bad_block)
{
	EXPECT_EQ(sd_good_bytes_of(100, 16 * 512, 512, 105), 2560u);
	EXPECT_EQ(sd_good_bytes_of(100, 16 * 512, 512, 120), 0u);
	EXPECT_EQ(sd_good_bytes_of(100, 512, 512, 100), 0u);
	// Start 64 in 512-byte units is device sector 8; with sector 9 bad, one sector of 4096 bytes
	// is good.
	EXPECT_EQ(sd_good_bytes_of(64, 8 * 4096 / 512 * 512, 4096, 9), 4096u);
}
