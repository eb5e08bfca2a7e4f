// Partitions of a RAM-backed master: placement, forced read-only, the
// clamped and shifted reads, writes and erases, and erase sizes over
// regions.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/mtd.h>
#include "ram_flash.h"
#include <quarn/string.h>

#include <string>

namespace {

// Each test partitions a fresh 64 KiB master with 8 KiB erase blocks, so block boundaries are the
// multiples of 0x2000. TearDown deletes the partitions through the master and requires mtd_table
// to be empty, because the tests share that table and make takes partition i from slot i.
class mtd_partitions : public testing::Test {
protected:
	ram_flash master{"ram", 0x10000, 0x2000};
	mtd_device *part[3] = {};
	void SetUp() override
	{
		// i * 7 alone repeats after 256 bytes, so a read off by 0x100 would look right. Adding i
		// >> 8 makes such bytes differ: store[0x4000] is 0x40 while store[0] is 0.
		for (u32 i = 0; i < master.store.size(); i++)
			master.store[i] = u8(i * 7 + (i >> 8));
		host_log.clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(del_mtd_partitions(&master.mtd), 0);
		for (auto *slot : mtd_table)
			EXPECT_EQ(slot, nullptr);
	}
	void make(const mtd_partition_spec *specs, int n)
	{
		ASSERT_EQ(add_mtd_partitions(&master.mtd, specs, n), 0);
		for (int i = 0; i < n; i++)
			part[i] = mtd_table[i];
	}
	void make_example()
	{
		// boot ends inside the block at 0x2000 and env fills the rest of it, up to 0x4000. That is
		// a block boundary, so root starts there unmoved, and its size 0 takes what is left:
		// 0x10000 - 0x4000 = 0xC000.
		const mtd_partition_spec specs[] = {
			{"boot", 0x3000, 0, 0, nullptr, nullptr},
			{"env", 0x1000, MTD_PART_APPEND, 0, nullptr, nullptr},
			{"root", 0, MTD_PART_NEXT_BLOCK, 0, nullptr, nullptr},
		};
		make(specs, 3);
	}
};

TEST_F(mtd_partitions, the_example_table_places_and_forces_read_only)
{
	make_example();
	struct {
		u32 size;
		bool writeable;
	} const want[] = {{0x3000, false}, {0x1000, false}, {0xC000, true}};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		ASSERT_NE(part[i], nullptr);
		EXPECT_EQ(part[i]->size, want[i].size);
		EXPECT_EQ(part[i]->erasesize, 0x2000u);
		EXPECT_EQ(!!(part[i]->flags & MTD_FLAG_WRITEABLE), want[i].writeable);
	}
	EXPECT_EQ(host_log, "<5>Creating 3 MTD partitions on \"ram\":\n"
			    "<5>0x00000000-0x00003000 : \"boot\"\n"
			    "<4>mtd: partition \"boot\" doesn't end on an erase block -- force read-only\n"
			    "<5>0x00003000-0x00004000 : \"env\"\n"
			    "<4>mtd: partition \"env\" doesn't start on an erase block boundary -- force read-only\n"
			    "<5>0x00004000-0x00010000 : \"root\"\n");
	// Reads land at the partition's offset in the master.
	u8 b = 0;
	size_t n = 0;
	ASSERT_EQ(part[2]->read(part[2], 0, 1, &n, &b), 0);
	EXPECT_EQ(b, master.store[0x4000]);
}

TEST_F(mtd_partitions, the_next_block_moves_and_what_lies_past_the_end_is_cut_or_disabled)
{
	// a ends at 0x1000, so b moves up to 0x2000 and its 0x10000 bytes are cut to 0x10000 - 0x2000
	// = 0xE000. far starts beyond the master and keeps its slot with size 0.
	const mtd_partition_spec specs[] = {
		{"a", 0x1000, 0, 0, nullptr, nullptr},
		{"b", 0x10000, MTD_PART_NEXT_BLOCK, 0, nullptr, nullptr},
		{"far", 0x1000, 0x20000, 0, nullptr, nullptr},
	};
	make(specs, 3);
	EXPECT_EQ(part[1]->size, 0xE000u);
	EXPECT_EQ(part[2]->size, 0u);
	size_t n = 5;
	u8 buf[4];
	EXPECT_EQ(part[2]->read(part[2], 0, 4, &n, buf), 0);
	EXPECT_EQ(n, 0u);
	EXPECT_NE(host_log.find("<5>Moving partition 1: 0x00001000 -> 0x00002000\n"
				"<5>0x00002000-0x00012000 : \"b\"\n"
				"<4>mtd: partition \"b\" extends beyond the end of device \"ram\" -- size truncated to 0xe000\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_NE(host_log.find("<5>0x00020000-0x00021000 : \"far\"\n"
				"<3>mtd: partition \"far\" is out of reach -- disabled\n"),
		  std::string::npos)
		<< host_log;
}

TEST_F(mtd_partitions, reads_and_writes_are_clamped_to_the_partition)
{
	make_example();
	mtd_device *root = part[2];
	struct {
		// From 0xC000 - 10 only 10 bytes remain; at or past the end the read succeeds with nothing
		// instead of failing.
		u32 from;
		size_t len, want;
	} const reads[] = {{0xC000 - 10, 100, 10}, {0xC000, 100, 0}, {0xD000, 1, 0}, {0, 100, 100}};
	for (auto c : reads) {
		SCOPED_TRACE(c.from);
		u8 buf[100] = {};
		size_t n = 99;
		ASSERT_EQ(root->read(root, c.from, c.len, &n, buf), 0);
		ASSERT_EQ(n, c.want);
		EXPECT_EQ(memcmp(buf, master.store.data() + 0x4000 + c.from, n), 0);
	}
	size_t n = 0;
	const u8 data[4] = {1, 2, 3, 4};
	EXPECT_EQ(part[0]->write(part[0], 0, 4, &n, data), -EROFS);
	EXPECT_EQ(root->write(root, 0xC000 - 2, 4, &n, data), 0);
	EXPECT_EQ(n, 2u);
	EXPECT_EQ(master.store[0xFFFE], 1);
	EXPECT_EQ(master.store[0xFFFF], 2);
}

std::vector<u32> completed;
void note_completion(mtd_erase_request *req) { completed.push_back(req->addr); }

TEST_F(mtd_partitions, erase_addresses_are_shifted_there_and_back)
{
	make_example();
	mtd_device *root = part[2];
	// In the second case the master sees 0x8000 and reports 0x8100 as failed, which comes back
	// less 0x4000 as 0x4100. In the third, 0xC000 is the partition's size and so already out of
	// range.
	struct {
		u32 addr;
		int device_error;
		int want;
		u32 want_addr, want_fail;
	} const cases[] = {
		{0x2000, 0, 0, 0x2000, MTD_FAIL_ADDR_UNKNOWN}, // completion sees its own address
		{0x4000, -EIO, -EIO, 0x4000, 0x4100},           // a refusal is shifted back
		{0xC000, 0, -EINVAL, 0xC000, MTD_FAIL_ADDR_UNKNOWN},
	};
	for (auto c : cases) {
		SCOPED_TRACE(c.addr);
		master.erased_at.clear();
		completed.clear();
		master.erase_error = c.device_error;
		mtd_erase_request req{};
		req.mtd = root;
		req.addr = c.addr;
		req.len = 0x2000;
		req.fail_addr = MTD_FAIL_ADDR_UNKNOWN;
		req.callback = note_completion;
		EXPECT_EQ(root->erase(root, &req), c.want);
		EXPECT_EQ(req.addr, c.want_addr);
		EXPECT_EQ(req.fail_addr, c.want_fail);
		if (c.want != -EINVAL) {
			EXPECT_EQ(master.erased_at, std::vector<u32>{c.addr + 0x4000});
		}
		// ram_flash runs the callback before its erase returns, so a success is already counted
		// here; a refusal runs none.
		EXPECT_EQ(completed.size(), c.want ? 0u : 1u);
		if (!c.want) {
			EXPECT_EQ(completed[0], c.addr);
		}
	}
	mtd_erase_request req{};
	req.mtd = part[0];
	EXPECT_EQ(part[0]->erase(part[0], &req), -EROFS);
}

TEST_F(mtd_partitions, a_partition_over_regions_takes_their_largest_erase_size)
{
	// Eight blocks of 0x1000 reach up to 0x8000, then two of 0x4000 reach the end. The partition
	// "both" covers 0x4000 to 0xC000 and so touches each region.
	mtd_erase_region regions[] = {{0, 0x1000, 8}, {0x8000, 0x4000, 2}};
	master.mtd.numeraseregions = 2;
	master.mtd.eraseregions = regions;
	mtd_device *out[3] = {};
	const mtd_partition_spec specs[] = {
		{"low", 0x4000, 0, 0, nullptr, &out[0]},
		{"both", 0x8000, 0x4000, 0, nullptr, &out[1]},
		{"high", 0, 0x8000, MTD_FLAG_WRITEABLE, nullptr, &out[2]},
	};
	ASSERT_EQ(add_mtd_partitions(&master.mtd, specs, 3), 0);
	// Handed back, not listed.
	EXPECT_EQ(mtd_table[0], nullptr);
	EXPECT_EQ(out[0]->erasesize, 0x1000u);
	EXPECT_EQ(out[1]->erasesize, 0x4000u);
	EXPECT_EQ(out[2]->erasesize, 0x4000u);
	// The spec's flags are bits to take away: high lies on block boundaries, so only this mask
	// makes it read-only.
	EXPECT_FALSE(out[2]->flags & MTD_FLAG_WRITEABLE);

	regions[1].erasesize = 0;
	const mtd_partition_spec high[] = {{"high", 0, 0x8000, 0, nullptr, &out[0]}};
	// The call dies in a child process, so nothing it adds is left for TearDown to delete.
	EXPECT_DEATH((void)add_mtd_partitions(&master.mtd, high, 1), "kernel BUG at drivers/mtd/mtdpart:445\n");
}

} // namespace
