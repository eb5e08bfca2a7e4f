// Swap areas on plain records: header checks, slot allocation and counts,
// the area list's priorities, extents from block maps, readaround, the
// /proc/swaps line and the swap token.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/mm_types.h>
#include <quarn/string.h>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include "../swap_internal.h"

// Drives the swap code on in-memory headers and slot maps, with no disk behind them. The fixture's
// area() makes the same sequence of calls for each area: reserve a record, check the header, set
// up the map, add an extent, enable. The tests then allocate, dup and free slots and compare
// offsets, counters and the text in host_log. All the state is in globals such as swap_info,
// swap_area_list and the page totals, so the fixture puts them back before and after a test;
// page_cluster and swap_token_mm lie outside that reset and are handled by the tests that change
// them.
extern std::string host_log;
extern "C" int page_cluster;
int page_cluster = 3;

namespace {

// One 4096-byte header page, aligned so that hdr() can view the bytes as a struct swap_header.
// nr_badpages keeps the requested count even when the loops stop at 637 entries, so a count of 638
// gives a header that claims more entries than were filled in.
struct header_page {
	alignas(8) unsigned char bytes[4096] = {};
	struct swap_header *hdr() { return (struct swap_header *)bytes; }
	header_page(u32 last_page, u32 bad = 0, const char *sig = "SWAPSPACE2", u32 version = 1)
	{
		hdr()->version = version;
		hdr()->last_page = last_page;
		hdr()->nr_badpages = bad;
		for (u32 i = 0; i < bad && i < 637; i++)
			hdr()->badpages[i] = i + 1;
		// The signature fills the last ten bytes of the page, 4086 to 4095, and is copied without
		// a terminating null.
		memcpy(bytes + 4086, sig, 10);
	}
	void byte_swap()
	{
		hdr()->version = __builtin_bswap32(hdr()->version);
		hdr()->last_page = __builtin_bswap32(hdr()->last_page);
		// The count is read before it is swapped, because the loop below needs it in the host's
		// byte order.
		u32 bad = hdr()->nr_badpages;
		hdr()->nr_badpages = __builtin_bswap32(bad);
		for (u32 i = 0; i < bad && i < 637; i++)
			hdr()->badpages[i] = __builtin_bswap32(hdr()->badpages[i]);
	}
};

struct swap_fixture : ::testing::Test {
	std::vector<std::vector<u16>> maps;
	void SetUp() override { reset(); }
	void TearDown() override { reset(); }
	// Extents must be freed before the memset, which would lose the lists that lead to them. A
	// record whose extents.next is null never had its list set up and is passed over. The list
	// head of {-1, -1} means no area, since 0 is a valid index into swap_info.
	void reset()
	{
		for (auto &si : swap_info)
			if (si.extents.next)
				swap_extents_free(&si);
		memset(swap_info, 0, sizeof(swap_info));
		nr_swapfiles = 0;
		swap_area_list = {-1, -1};
		least_priority = 0;
		swap_overflow_count = 0;
		swap_pages_free = swap_pages_total = 0;
		host_log.clear();
	}
	// An active area of slots slots (slot 0 the header), as swapon makes it.
	struct swap_info *area(u32 slots, int flags = 0)
	{
		int type = swap_record_alloc();
		EXPECT_GE(type, 0);
		struct swap_info *si = &swap_info[type];
		header_page h(slots);
		EXPECT_EQ(swap_header_check(h.hdr(), false, 0, "/a"), (long)slots);
		// The slot map must outlive this call, as it is read through the area later. When maps
		// grows, the inner vectors are moved and keep their buffers, so pointers given out for
		// earlier areas stay valid.
		maps.emplace_back(slots, 0);
		EXPECT_EQ(swap_map_setup(si, h.hdr(), maps.back().data(), slots), 0);
		EXPECT_EQ(swap_extent_add(si, 0, slots, 0), 1);
		// extents.prev is the tail of the ring, here the one extent just added. Lookups need a
		// current extent to start from.
		si->current_extent = list_entry(si->extents.prev, struct swap_extent, list);
		swap_area_enable(si, flags, "/a", si->good_pages);
		return si;
	}
	static unsigned type_of(struct swap_info *si) { return (unsigned)(si - swap_info); }
};

TEST_F(swap_fixture, headers)
{
	struct row {
		const char *what;
		header_page page;
		bool swapped, regular;
		unsigned long file_pages;
		long result;
		const char *log;
	} rows[] = {
		{"plain", header_page(10), false, false, 0, 10, ""},
		{"byte-swapped", header_page(10, 2), true, false, 0, 10, ""},
		{"old signature", header_page(10, 0, "SWAP-SPACE"), false, false, 0, -EINVAL,
		 "<3>version 0 swap is no longer supported. Use mkswap -v1 /a\n"},
		{"no signature", header_page(10, 0, "XXXXXXXXXX"), false, false, 0, -EINVAL,
		 "<3>Unable to find swap-space signature\n"},
		{"version 2", header_page(10, 0, "SWAPSPACE2", 2), false, false, 0, -EINVAL,
		 "<4>Unable to handle swap header version 2\n"},
		{"no slots", header_page(0), false, false, 0, -EINVAL, ""},
		{"shorter than the file", header_page(10), false, false, 9, -EINVAL,
		 "<4>Swap area shorter than signature indicates\n"},
		{"bad pages in a file", header_page(10, 1), false, true, 0, -EINVAL, ""},
		{"638 bad pages", header_page(1000, 638), false, false, 0, -EINVAL, ""},
		{"638 bad pages byte-swapped", header_page(1000, 638), true, false, 0, -EINVAL, ""},
		{"637 bad pages", header_page(1000, 637), false, false, 0, 1000, ""},
	};
	// The rows are taken by reference because byte_swap and the check change the page in place.
	// After a successful check of a swapped page, the second bad page must read 2 again, which
	// shows that the list was converted along with the header fields.
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		host_log.clear();
		if (r.swapped)
			r.page.byte_swap();
		EXPECT_EQ(swap_header_check(r.page.hdr(), r.regular, r.file_pages, "/a"), r.result);
		EXPECT_EQ(host_log, r.log);
		if (r.swapped && r.result > 0) {
			EXPECT_EQ(r.page.hdr()->badpages[1], 2u);
		}
	}
}

// Of 10 slots, the header takes one and leaves 9 good; bad pages 1 and 2 bring that to 7. A bad
// page numbered 10 is one past the last slot, 9, and is refused. A single slot is all header, so
// nothing is left to swap to.
TEST_F(swap_fixture, slot_map_marks_the_header_and_bad_slots)
{
	struct swap_info si = {};
	std::vector<u16> map(10);
	header_page h(10);
	ASSERT_EQ(swap_map_setup(&si, h.hdr(), map.data(), 10), 0);
	EXPECT_EQ(si.good_pages, 9u); // slot 0 is the header, slot 10 does not exist
	EXPECT_EQ(si.highest_free, 9u);
	EXPECT_EQ(map[0], SWAP_MAP_BAD);

	header_page bad(10, 2);
	std::vector<u16> map2(10);
	ASSERT_EQ(swap_map_setup(&si, bad.hdr(), map2.data(), 10), 0);
	EXPECT_EQ(si.good_pages, 7u);
	EXPECT_EQ(map2[1], SWAP_MAP_BAD);
	EXPECT_EQ(map2[2], SWAP_MAP_BAD);

	header_page outside(10, 1);
	outside.hdr()->badpages[0] = 10;
	std::vector<u16> map3(10);
	EXPECT_EQ(swap_map_setup(&si, outside.hdr(), map3.data(), 10), -EINVAL);

	header_page empty(1);
	std::vector<u16> map4(1);
	host_log.clear();
	EXPECT_EQ(swap_map_setup(&si, empty.hdr(), map4.data(), 1), -EINVAL);
	EXPECT_EQ(host_log, "<4>Empty swap-file\n");
}

// Checks which slot offsets come out, and in what order. Slot 0 is the header, so the 1024 slots
// hold 1023 pages, or 4092 KiB in the log line.
TEST_F(swap_fixture, slots_come_in_clusters_and_return)
{
	struct swap_info *si = area(1024);
	EXPECT_EQ(host_log, "<6>Adding 4092k swap on /a.  Priority:-1 extents:1 across:4092k\n");
	EXPECT_EQ(swap_pages_free, 1023);
	std::vector<unsigned long> got;
	for (int i = 0; i < 300; i++)
		got.push_back(swap_slot_alloc());
	for (int i = 0; i < 300; i++)
		EXPECT_EQ(got[i], swp_entry(type_of(si), 1 + (unsigned long)i));
	EXPECT_EQ(si->used_slots, 300u);
	EXPECT_EQ(swap_pages_free, 1023 - 300);
	// Freed slots in the middle are not reused while a new cluster fits.
	for (int i = 10; i < 20; i++)
		swap_slot_free(got[i]);
	EXPECT_EQ(si->lowest_free, 11u);
	// 300 slots are out, and 211 more end at offset 511. This holds only if the freed offsets 11
	// to 20 are left alone; had they been reused, the last offset would be 501.
	for (int i = 0; i < 211; i++)
		got.push_back(swap_slot_alloc());
	EXPECT_EQ(got.back(), swp_entry(type_of(si), 511));
	// Once no 256 free slots lie in a row, the bottom's freed ones go too.
	while (swap_slot_alloc())
		;
	EXPECT_EQ(si->highest_free, 0u); // full
	EXPECT_EQ(swap_pages_free, 0);
	EXPECT_EQ(si->used_slots, 1023u);
	EXPECT_EQ(swap_slot_count(swp_entry(type_of(si), 11)), 1);
	// With the area full, the one freed slot is the sole candidate, so the next allocation must
	// find it wherever it lies.
	swap_slot_free(swp_entry(type_of(si), 700));
	EXPECT_EQ(swap_slot_alloc(), swp_entry(type_of(si), 700));
}

// The two equal areas hold 63 usable slots apiece, 126 together. The first 20 allocations split
// evenly, the next 106 use up both, and the one after that is the first to reach the lower
// priority.
TEST_F(swap_fixture, equal_priorities_alternate_and_higher_fill_first)
{
	struct swap_info *a = area(64, SWAP_FLAG_PREFER | 5), *b = area(64, SWAP_FLAG_PREFER | 5);
	struct swap_info *low = area(64, SWAP_FLAG_PREFER | 1);
	std::map<unsigned, int> used;
	for (int i = 0; i < 20; i++)
		used[swp_type(swap_slot_alloc())]++;
	EXPECT_EQ(used[type_of(a)], 10);
	EXPECT_EQ(used[type_of(b)], 10);
	EXPECT_EQ(used[type_of(low)], 0);
	for (int i = 0; i < 126 - 20; i++)
		EXPECT_NE(swp_type(swap_slot_alloc()), type_of(low));
	EXPECT_EQ(swp_type(swap_slot_alloc()), type_of(low));
}

TEST_F(swap_fixture, automatic_priorities_close_up_when_one_goes)
{
	struct swap_info *a = area(16), *b = area(16), *c = area(16);
	EXPECT_EQ(a->priority, -1);
	EXPECT_EQ(b->priority, -2);
	EXPECT_EQ(c->priority, -3);
	// Taking out the first area moves the automatic priorities behind it up by one and lowers the
	// total by its 15 pages, from 45 to 30.
	swap_area_unlink(a);
	EXPECT_EQ(b->priority, -1);
	EXPECT_EQ(c->priority, -2);
	EXPECT_EQ(least_priority, -2);
	EXPECT_EQ(swap_pages_total, 30);
	EXPECT_FALSE(a->flags & SWP_WRITEOK);
	EXPECT_EQ(swap_area_list.head, (int)type_of(b));
	// A failed swapoff puts it back with a fresh automatic priority.
	swap_area_relink(a);
	EXPECT_EQ(a->priority, -3);
	EXPECT_EQ(swap_pages_total, 45);
	EXPECT_EQ(c->next, (int)type_of(a));
}

// A count at the maximum no longer tells how many users there are, so a free must leave it there;
// lowering it could release a slot still in use.
TEST_F(swap_fixture, counts_stick_at_the_maximum)
{
	struct swap_info *si = area(16);
	unsigned long e = swap_slot_alloc();
	si->slot_counts[swp_offset(e)] = 0x7ffe;
	// All seven dups report success, yet the warning is expected five times.
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(swap_slot_dup(e), 1);
	EXPECT_EQ(swap_slot_count(e), SWAP_MAP_MAX);
	swap_slot_free(e);
	EXPECT_EQ(swap_slot_count(e), SWAP_MAP_MAX);
	std::string five;
	for (int i = 0; i < 5; i++)
		five += "<4>swap_dup: swap entry overflow\n";
	// The log also holds the line area() caused, so the comparison starts at the first dup
	// message. It runs to the end of the log, so a sixth warning would fail it.
	EXPECT_EQ(host_log.substr(host_log.find("<4>swap_dup")), five);
	// A bad slot and entries of nothing are refused.
	EXPECT_EQ(swap_slot_dup(swp_entry(type_of(si), 0)), 0);
	host_log.clear();
	// Three kinds of bad entry: slot 5 exists but was never allocated, 99 (hex 63) lies past the
	// 16 slots, and type 7 has no area. The logged values show the type shifted left by 59 bits: 7
	// gives 38 and 9 gives 48 as the leading hex digits.
	swap_slot_free(swp_entry(type_of(si), 5));
	swap_slot_free(swp_entry(type_of(si), 99));
	swap_slot_free(swp_entry(7, 1));
	EXPECT_EQ(swap_slot_dup(swp_entry(9, 1)), 0);
	EXPECT_EQ(host_log, "<3>swap_free: Unused swap offset entry 00000005\n"
			    "<3>swap_free: Bad swap offset entry 00000063\n"
			    "<3>swap_free: Bad swap file entry 3800000000000001\n"
			    "<3>swap_dup: Bad swap file entry 4800000000000001\n");
}

// Stands in for a file system's block lookup. Blocks past the end of the table also read as 0, so
// they look like holes.
struct bmap_table {
	std::vector<unsigned long> blocks; // 0: a hole
	static unsigned long map(void *data, unsigned long block)
	{
		auto *t = (bmap_table *)data;
		return block < t->blocks.size() ? t->blocks[block] : 0;
	}
};

// The result is the number of extents. The expected spans leave out slot 0 and count both ends:
// with two runs, disk pages 9 to 21 give 13; with the misaligned page, disk page 4 alone gives 1.
TEST_F(swap_fixture, extents_from_block_maps)
{
	struct row {
		const char *what;
		unsigned int per_page;
		std::vector<unsigned long> blocks;
		int result;
		unsigned int pages;
		u64 span;
		std::vector<u64> disk_pages; // of slots 0 ..
	} rows[] = {
		{"contiguous", 1, {8, 9, 10, 11}, 1, 4, 3, {8, 9, 10, 11}},
		{"two runs", 1, {8, 9, 20, 21}, 2, 4, 13, {8, 9, 20, 21}},
		// 1 KiB blocks: a page needs four aligned, contiguous blocks.
		{"misaligned page skipped", 4, {4, 5, 6, 7, 9, 10, 11, 12, 16, 17, 18, 19}, 2, 2, 1, {1, 4}},
		{"broken run skipped", 4, {4, 5, 6, 7, 8, 9, 30, 31, 12, 13, 14, 15}, 2, 2, 1, {1, 3}},
		{"a hole", 1, {8, 0, 10}, -EINVAL, 0, 0, {}},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		struct swap_info si = {};
		INIT_LIST_HEAD(&si.extents);
		// A starting size that differs from the expected results, so the check on max_slots shows
		// that the count of usable pages was stored.
		si.max_slots = 100;
		bmap_table t{r.blocks};
		u64 span = 0;
		host_log.clear();
		EXPECT_EQ(swap_extents_from_bmap(&si, bmap_table::map, &t, r.per_page, r.blocks.size(), &span), r.result);
		if (r.result < 0) {
			EXPECT_EQ(host_log, "<3>swapon: swapfile has holes\n");
		} else {
			EXPECT_EQ(si.max_slots, r.pages);
			EXPECT_EQ(si.good_pages, r.pages - 1);
			EXPECT_EQ(span, r.span);
			for (unsigned long s = 0; s < r.disk_pages.size(); s++)
				EXPECT_EQ(swap_extent_map(&si, s), r.disk_pages[s]);
			// Backwards too: the walk wraps round the ring.
			EXPECT_EQ(swap_extent_map(&si, 0), r.disk_pages[0]);
		}
		// Runs for the hole as well, since block 8 is found before the hole and may already have
		// an extent.
		swap_extents_free(&si);
	}
}

// The window is the aligned block of 2^page_cluster slots around the target. Within it the run
// grows both ways from the target while slots are in use: for slot 9 the window is 8 to 15, and
// the free slot 12 cuts it to 8 to 11, four slots.
TEST_F(swap_fixture, readaround_covers_the_used_run_in_the_window)
{
	struct swap_info *si = area(40);
	unsigned type = type_of(si);
	// Slots 1..20 used, 12 freed again, 30 bad.
	for (int i = 0; i < 20; i++)
		(void)swap_slot_alloc();
	swap_slot_free(swp_entry(type, 12));
	si->slot_counts[30] = SWAP_MAP_BAD;
	struct row {
		int cluster;
		unsigned long slot;
		int n;
		unsigned long first;
	} rows[] = {
		{3, 5, 7, 1},	// window 0..7 starts past the header
		{3, 9, 4, 8},	// 8..15 stops below the free 12
		{3, 13, 3, 13}, // and above it
		{3, 20, 5, 16}, // 16..23: the run ends at 20
		{0, 5, 0, 0},	// no readaround
		{1, 2, 2, 2},	// window 2..3
		{40, 5, 11, 1}, // clamped to 30: the whole area, up to the free 12
		{-3, 5, 0, 0},	// a negative order reads nothing around
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.cluster * 1000 + (int)r.slot);
		page_cluster = r.cluster;
		unsigned long first = 0;
		EXPECT_EQ(swap_readaround_range(swp_entry(type, r.slot), &first), r.n);
		// With nothing to read, the start slot has no meaning and is not compared.
		if (r.n) {
			EXPECT_EQ(first, r.first);
		}
	}
	// The fixture does not reset this global, so the test puts back the value other code starts
	// with.
	page_cluster = 3;
}

// Sizes go in as pages and come out in KiB.
TEST(swap_proc_line, pads_to_column_forty)
{
	char line[256];
	std::string p39(39, 'p'), p40(40, 'p');
	// The path is a slash and 38 letters, 39 characters, so one space pads it to 40. The
	// 40-character path below still gets one space, and 7 characters get 33. 8190 pages of 4 KiB
	// are 32760 KiB.
	swap_format_line(line, sizeof(line), ("/" + p39.substr(1)).c_str(), false, 8190, 0, -1);
	EXPECT_EQ(std::string(line), "/" + p39.substr(1) + " file\t\t32760\t0\t-1\n");
	swap_format_line(line, sizeof(line), p40.c_str(), true, 2, 1, 3);
	EXPECT_EQ(std::string(line), p40 + " partition\t8\t4\t3\n");
	swap_format_line(line, sizeof(line), "/t/swap", false, 8190, 0, -1);
	EXPECT_EQ(std::string(line), "/t/swap" + std::string(33, ' ') + "file\t\t32760\t0\t-1\n");
	// A space in the path is written as octal \040, so that the line still splits into fields at
	// blanks.
	swap_format_line(line, sizeof(line), "/a b", false, 4, 0, -2);
	EXPECT_EQ(std::string(line).substr(0, 8), "/a\\040b ");
}

TEST(swap_token, priorities_decide_the_holder)
{
	struct mm_struct a = {}, b = {};
	// There is no fixture here, so the test clears the holder itself. The last drop leaves it null
	// again, and no pointer to these stack records remains.
	swap_token_mm = nullptr;
	swap_token_grab_mm(&a);
	EXPECT_EQ(swap_token_mm, &a);
	EXPECT_EQ(a.token_priority, 2u);
	swap_token_grab_mm(&a);
	EXPECT_EQ(a.token_priority, 4u);
	// A slower faulter loses priority and does not take it.
	swap_token_grab_mm(&b);
	EXPECT_EQ(swap_token_mm, &a);
	EXPECT_EQ(b.token_priority, 0u);
	// Faulting faster than before raises it past the holder.
	for (int i = 0; i < 5; i++) {
		// Set before each call so that the new interval counts as shorter than the last. Five
		// rounds raise b from 0 to 5, which beats the holder's 4; taking the token adds 2, giving
		// 7.
		b.last_interval = 100;
		swap_token_grab_mm(&b);
	}
	EXPECT_EQ(swap_token_mm, &b);
	EXPECT_EQ(b.token_priority, 7u);
	// A drop by a task that does not hold the token must change nothing.
	drop_swap_token(&a);
	EXPECT_EQ(swap_token_mm, &b);
	drop_swap_token(&b);
	EXPECT_EQ(swap_token_mm, nullptr);
}

} // namespace
