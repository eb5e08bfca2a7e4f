// IGMP's rules on the host: the version 3 response delay, which sources each
// record type names, and the merged source filter of a device group as
// socket filters come and go.
#include <gtest/gtest.h>
#include <net/inetdevice.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include "../igmp_internal.h"

// Counts live allocations. The __kmalloc below raises it and the fixture compares it before and
// after each test, so a source record that is not freed shows up as a difference.
extern long host_kmalloc_live;

namespace {
int version = 3;
int change_events;
// Counts down to 0, and from then on every allocation fails until a test sets it back to -1.
long allocations_left = -1; // -1: never fail
}

extern "C" {
int igmp_version_in_force(struct in_device *in_dev) { return version; }
void igmp_schedule_change_report(struct in_device *in_dev) { change_events++; }
void rt_cache_mc_changed(struct in_device *in_dev) {}
void *__kmalloc(size_t size, gfp_t flags)
{
	// Failing before calloc leaves the live count untouched, so a refused allocation cannot look
	// like a leak.
	if (allocations_left == 0)
		return nullptr;
	if (allocations_left > 0)
		allocations_left--;
	// The memory comes zeroed whatever the flags say. A size of 0 still asks for one byte, so a
	// null result means failure and nothing else.
	void *p = calloc(1, size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}
}

namespace {

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
const u32 G = addr(239, 1, 2, 3);
const u32 A = addr(10, 0, 0, 1), B = addr(10, 0, 0, 2), C = addr(10, 0, 0, 3);

TEST(IgmpQueryDelay, DecodesTheMaximumResponseCode)
{
	// From 0x80 on the code is a small floating-point number: (low four bits | 0x10) << (next
	// three bits + 3), in tenths of a second. For 0x90 that is 16 << 4 = 256 tenths, or 25600
	// ticks at the 100 ticks per tenth that the second row shows.
	struct Row {
		u8 code;
		unsigned long jiffies;
	} rows[] = {
		{0, 1},              // no time at all still leaves the timer a delay
		{1, 100},            // tenths of a second
		{127, 12700},        // the last linear code
		{0x80, 12800},       // mantissa 0 with its implied bit, exponent 0: 16 << 3
		{0x8f, 24800},       // 0x1f << 3
		{0x90, 25600},       // exponent 1: 16 << 4
		{0xff, 3174400},     // 0x1f << 10
	};
	for (const Row &r : rows)
		EXPECT_EQ(igmpv3_query_max_delay(r.code), r.jiffies) << "code " << (int)r.code;
}

TEST(IgmpRecordSources, EachTypeNamesItsSources)
{
	// mode: group filter mode; mc: mode_count; cnt: the source's count;
	// cc: its change_count; gq/gr: group-and-source query marks.
	struct Row {
		const char *what;
		int mode;
		unsigned long mc0, mc1, cnt0, cnt1;
		u8 cc, gq, gr;
		int type;
		// gdel says that the group itself has departed, sdel that the source comes from the tomb
		// list. The same counts can give opposite answers depending on these two, so each row
		// states both.
		bool gdel, sdel, want;
	} rows[] = {
		{"include group reports its sources", 1, 0, 1, 0, 1, 0, 0, 0, 1, false, false, true},
		{"exclude: a source every filter excludes", 0, 2, 0, 2, 0, 0, 0, 0, 2, false, false, true},
		{"exclude: a source only one of two filters excludes", 0, 2, 0, 1, 0, 0, 0, 0, 2, false, false, false},
		{"exclude: an included source in an is-include record", 0, 1, 1, 0, 1, 0, 0, 0, 1, false, false, true},
		{"exclude: an included source never in is-exclude", 0, 1, 1, 0, 1, 0, 0, 0, 2, false, false, false},
		{"a source-specific query names only marked sources", 1, 0, 1, 0, 1, 0, 1, 0, 1, false, false, false},
		{"marked source answers the query", 1, 0, 1, 0, 1, 0, 1, 1, 1, false, false, true},
		{"current state never names a tomb source", 1, 0, 1, 0, 1, 0, 0, 0, 1, false, true, false},
		{"to-include names included sources", 0, 1, 1, 0, 1, 0, 0, 0, 3, false, false, true},
		{"to-include skips excluded sources", 0, 1, 0, 1, 0, 0, 0, 0, 3, false, false, false},
		{"to-exclude: excluded by all", 0, 1, 0, 1, 0, 0, 0, 0, 4, false, false, true},
		{"to-exclude: not while any filter includes it", 0, 1, 0, 1, 1, 0, 0, 0, 4, false, false, false},
		{"to-exclude: nothing without an exclude filter", 1, 0, 1, 0, 0, 0, 0, 0, 4, false, false, false},
		{"allow: include group, a source with changes owed", 1, 0, 1, 0, 1, 1, 0, 0, 5, false, false, true},
		{"allow: nothing once the changes are spent", 1, 0, 1, 0, 1, 0, 0, 0, 5, false, false, false},
		{"allow: exclude group, a source no longer excluded", 0, 1, 0, 0, 0, 1, 0, 0, 5, false, true, true},
		{"allow: never for a departed group", 1, 0, 1, 0, 1, 1, 0, 0, 5, true, false, false},
		{"block: departed include group names all", 1, 0, 1, 0, 1, 0, 0, 0, 6, true, false, true},
		{"block: include group, a removed source", 1, 0, 1, 0, 0, 1, 0, 0, 6, false, true, true},
		{"block: include group, a live source", 1, 0, 1, 0, 1, 1, 0, 0, 6, false, false, false},
		{"block: exclude group, a newly excluded source", 0, 1, 0, 1, 0, 1, 0, 0, 6, false, false, true},
		{"block: exclude group, a removed source", 0, 1, 0, 0, 0, 1, 0, 0, 6, false, true, false},
	};
	for (const Row &r : rows) {
		// Group and source start zeroed for every row, so no mark or count carries over from the
		// row before.
		struct ip_mc_group im = {};
		im.filter_mode = r.mode;
		im.mode_count[0] = r.mc0;
		im.mode_count[1] = r.mc1;
		im.gs_query = r.gq;
		struct ip_mc_group_source psf = {};
		psf.count[0] = r.cnt0;
		psf.count[1] = r.cnt1;
		psf.change_count = r.cc;
		psf.gs_response = r.gr;
		EXPECT_EQ(igmpv3_source_qualifies(&im, &psf, r.type, r.gdel, r.sdel), r.want) << r.what;
	}
}

// A device with one joined group (one exclude filter without sources, as
// a plain join leaves it).
struct DeviceGroup : ::testing::Test {
	struct in_device in_dev = {};
	struct ip_mc_group im = {};
	long live_before = 0;

	void SetUp() override
	{
		// These three are globals that other tests change, so each test must start from known
		// values.
		version = 3;
		change_events = 0;
		allocations_left = -1;
		__rwlock_init(&in_dev.mc_list_lock.raw, "mc_list_lock", nullptr);
		__spin_lock_init(&im.lock.raw, "im lock", nullptr);
		in_dev.robustness = 2;
		in_dev.mc_list = &im;
		im.in_dev = &in_dev;
		im.group = G;
		// Slot 0 counts exclude filters and slot 1 include filters. The zeroed filter_mode already
		// means exclude, which agrees with this count of one.
		im.mode_count[0] = 1;
		// Taken last, so that TearDown measures just what the test itself allocated.
		live_before = host_kmalloc_live;
	}
	void TearDown() override
	{
		// Drops the sources a test left behind. The group is a member of the fixture and is not
		// freed.
		ip_mc_group_reset_sources(&im);
		EXPECT_EQ(host_kmalloc_live, live_before);
	}
	// Works on the live list and on the tomb list alike, and returns null when the source is
	// absent.
	const struct ip_mc_group_source *find(const struct ip_mc_group_source *l, u32 s)
	{
		for (; l; l = l->next)
			if (l->source == s)
				return l;
		return nullptr;
	}
	int nsources(const struct ip_mc_group_source *l)
	{
		int n = 0;
		for (; l; l = l->next)
			n++;
		return n;
	}
};

TEST_F(DeviceGroup, IncludeFilterThenLeavingTheExcludeOneSwitchesMode)
{
	const u32 srcs[] = {A, B};
	// With a last argument of 0 the call also counts the filter itself, which is why mode_count[1]
	// becomes 1 below. A last argument of 1 changes sources without counting a filter.
	ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_INCLUDE, 2, srcs, 0), 0);
	EXPECT_EQ(im.filter_mode, MC_FILTER_EXCLUDE); // the sourceless exclude filter still rules
	EXPECT_EQ(im.mode_count[1], 1ul);
	// This takes away the filter that the plain join left. mode_count[0] falls to 0 while one
	// include filter remains, and that switches the group's mode.
	ASSERT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_EXCLUDE, 0, nullptr, 0), 0);
	EXPECT_EQ(im.filter_mode, MC_FILTER_INCLUDE);
	// A mode change is announced as many times as the device's robustness says, here 2.
	EXPECT_EQ(im.change_count, 2);
	EXPECT_EQ(in_dev.change_reports_left, 2);
	// At least one event is enough, as the test does not fix how often the report gets scheduled.
	EXPECT_GE(change_events, 1);
	for (u32 s : {A, B}) {
		ASSERT_NE(find(im.sources, s), nullptr);
		EXPECT_TRUE(ip_mc_source_listed(&im, find(im.sources, s)));
	}
}

TEST_F(DeviceGroup, SourcesOfAnExcludeFilterAreListedOnlyWhenAllExcludeThem)
{
	const u32 first[] = {A, B}, second[] = {A};
	// The plain join's filter has to go first. It excludes no source, so while it stays no source
	// can be excluded by all filters.
	ASSERT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_EXCLUDE, 0, nullptr, 0), 0);
	ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_EXCLUDE, 2, first, 0), 0);
	ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_EXCLUDE, 1, second, 0), 0);
	// Two exclude filters are counted now. A is named by both and is listed; B is named by one of
	// two and is not.
	EXPECT_TRUE(ip_mc_source_listed(&im, find(im.sources, A)));
	EXPECT_FALSE(ip_mc_source_listed(&im, find(im.sources, B)));
	// B left the merged set: a block record for it waits in the tomb
	const struct ip_mc_group_source *t = find(im.tomb, B);
	ASSERT_NE(t, nullptr);
	EXPECT_EQ(t->change_count, 2);
	// The live record owes nothing, as the tomb copy carries the two reports. Were both to owe
	// them, the same change would be announced twice.
	EXPECT_EQ(find(im.sources, B)->change_count, 0);
}

TEST_F(DeviceGroup, AllocationFailureLeavesTheCountsAsTheyWere)
{
	const u32 first[] = {A};
	ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, first, 0), 0);
	// A now has one include filter. These are the values the failed call has to restore.
	unsigned long mc0 = im.mode_count[0], mc1 = im.mode_count[1];
	long live = host_kmalloc_live;
	const u32 more[] = {A, B, C};
	// A already has a record and needs no memory, so the single allocation goes to B and the
	// failure comes at C, after two sources have been changed.
	allocations_left = 1; // B gets its record, C does not
	EXPECT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_INCLUDE, 3, more, 0), -ENOBUFS);
	allocations_left = -1;
	EXPECT_EQ(im.mode_count[0], mc0);
	EXPECT_EQ(im.mode_count[1], mc1);
	ASSERT_NE(find(im.sources, A), nullptr);
	// A had been raised to 2 by the failing call and is back at 1.
	EXPECT_EQ(find(im.sources, A)->count[1], 1ul);
	EXPECT_EQ(find(im.sources, B), nullptr);
	EXPECT_EQ(nsources(im.sources), 1);
	// The equal live count also shows that B's record was freed and not parked on the tomb list.
	EXPECT_EQ(host_kmalloc_live, live);
}

TEST_F(DeviceGroup, RemovalErrors)
{
	const u32 a[] = {A}, c[] = {C};
	ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, a, 0), 0);
	// A missing device is reported before anything is read through the pointer.
	EXPECT_EQ(ip_mc_group_remove_sources(nullptr, G, MC_FILTER_INCLUDE, 1, a, 1), -ENODEV);
	EXPECT_EQ(ip_mc_group_add_sources(&in_dev, addr(239, 9, 9, 9), MC_FILTER_INCLUDE, 1, a, 1), -ESRCH);
	// C has no record in this group. The last argument of 1 leaves the filter counts alone, so the
	// failed calls do not disturb the checks at the end.
	EXPECT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, c, 1), -ESRCH);
	// the source is named only in include mode
	EXPECT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_EXCLUDE, 1, a, 1), -ESRCH);
	// This one passes 0 and so gives up the include filter together with its source.
	ASSERT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, a, 0), 0);
	// no include filter is left to remove
	EXPECT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_INCLUDE, 0, nullptr, 0), -EINVAL);
	// The refused removal has not taken the count below 0, which in an unsigned long would wrap to
	// a huge value.
	EXPECT_EQ(im.mode_count[1], 0ul);
	EXPECT_EQ(im.mode_count[0], 1ul);
}

TEST_F(DeviceGroup, ARemovedListedSourceOwesReportsOnlyInVersion3)
{
	// Version 2 has no record to say that a source was removed, so nothing is kept for it. Version
	// 3 owes a block record and keeps the source on the tomb list.
	for (int v : {2, 3}) {
		version = v;
		const u32 a[] = {A};
		// only the include filter is left, so A is listed
		ASSERT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_EXCLUDE, 0, nullptr, 0), 0);
		ASSERT_EQ(ip_mc_group_add_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, a, 0), 0);
		ASSERT_EQ(ip_mc_group_remove_sources(&in_dev, G, MC_FILTER_INCLUDE, 1, a, 0), 0);
		EXPECT_EQ(find(im.sources, A), nullptr) << "version " << v;
		EXPECT_EQ(find(im.tomb, A) != nullptr, v == 3) << "version " << v;
		// The next round again starts by removing an exclude filter, so the reset has to bring
		// back the plain join's count as well as empty both lists.
		ip_mc_group_reset_sources(&im);
	}
}

} // namespace
