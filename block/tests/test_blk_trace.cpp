// The tracer's labels and filters: which category each action carries,
// what a bio's flags add, and which records the set-up lets through.
#include <gtest/gtest.h>
#include "../blk_trace.h"

TEST(blk_trace, actions_carry_the_category_of_their_call)
{
	struct row {
		int action;
		u32 want;
	} rows[] = {
		{1, 0x00100001},  // queue
		{2, 0x00100002},  // back merge
		{4, 0x00100004},  // get request
		{6, 0x00200006},  // requeue
		{7, 0x00400007},  // issue
		{8, 0x00800008},  // complete
		{10, 0x0010000a}, // unplug by I/O
		{12, 0x0010000c}, // insert
		{13, 0x0000000d}, // split: none
		{14, 0x0000000e}, // bounce: none
		{15, 0x0010000f}, // remap
	};
	for (const row &r : rows)
		EXPECT_EQ(blk_trace_action_word(r.action), r.want) << r.action;
}

TEST(blk_trace, flags_add_categories)
{
	struct row {
		unsigned long rw;
		u32 want;
	} rows[] = {
		{0, BLK_TC_READ},
		{1, BLK_TC_WRITE},
		{2, BLK_TC_READ | BLK_TC_AHEAD}, // a fail-fast request reads as read-ahead
		{1 | 4, BLK_TC_WRITE | BLK_TC_BARRIER},
		{16, BLK_TC_READ | BLK_TC_SYNC},
		{1 | 32, BLK_TC_WRITE | BLK_TC_META},
		{8, BLK_TC_READ}, // fail-fast of a bio adds nothing
	};
	for (const row &r : rows)
		EXPECT_EQ(blk_trace_rw_categories(r.rw), r.want << 16) << r.rw;
}

TEST(blk_trace, filters_by_category_range_and_process)
{
	const u32 read_queue = blk_trace_action_word(1) | blk_trace_rw_categories(0);
	const u32 write_queue = blk_trace_action_word(1) | blk_trace_rw_categories(1);
	struct row {
		const char *what;
		u16 mask;
		u64 first, last;
		u32 only_pid, action;
		u64 sector;
		u32 pid;
		bool want;
	} rows[] = {
		{"everything", 0xffff, 0, ~0ull, 0, read_queue, 8, 7, true},
		{"write mask drops a read", BLK_TC_WRITE, 0, ~0ull, 0, read_queue, 8, 7, false},
		{"write mask keeps a write", BLK_TC_WRITE, 0, ~0ull, 0, write_queue, 8, 7, true},
		{"below the range", 0xffff, 100, 200, 0, read_queue, 99, 7, false},
		{"at both ends", 0xffff, 100, 200, 0, read_queue, 200, 7, true},
		{"above the range", 0xffff, 100, 200, 0, read_queue, 201, 7, false},
		{"another process", 0xffff, 0, ~0ull, 5, read_queue, 8, 7, false},
		{"the traced process", 0xffff, 0, ~0ull, 7, read_queue, 8, 7, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(blk_trace_wanted(r.mask, r.first, r.last, r.only_pid, r.action, r.sector, r.pid), r.want)
			<< r.what;
}
