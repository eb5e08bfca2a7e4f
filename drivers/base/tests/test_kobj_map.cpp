// The device-number map: the narrowest range holding a number wins, a
// declining probe narrows the search instead of widening it, and a range
// over more majors than chains sits in each chain once.
#include <gtest/gtest.h>
#include <quarn/kobj_map.h>
#include <quarn/mutex.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include "host_shims.h"

// The minor takes the low 20 bits, so one whole major is a range of 1 << 20 numbers.
static constexpr u32 mkdev(u32 major, u32 minor) { return major << 20 | minor; }

// Probes answer with the address of their data, so a result names the
// range that served it; calls are counted per range.
struct target {
	const char *name;
	int calls;
	bool decline;
	int last_index;
};
// The index arrives as the number's offset within the range. The returned address is only compared
// by the tests and must not be used as a kobject.
static struct kobject *probe(u32 dev, int *index, void *data)
{
	auto *t = static_cast<target *>(data);
	t->calls++;
	t->last_index = *index;
	return t->decline ? nullptr : reinterpret_cast<struct kobject *>(t);
}
static target fallback{"fallback"};
// Ignores its own data and answers with fallback, so a lookup that ends at the base entry can be
// told from the rest.
static struct kobject *base_probe(u32 dev, int *index, void *data)
{
	return probe(dev, index, &fallback);
}

struct kobj_map_test : ::testing::Test {
	struct mutex lock{}; // the host's locks are never contended
	struct kobj_map *map;
	long live_before;
	void SetUp() override
	{
		live_before = host_kmalloc_live;
		map = kobj_map_create(base_probe, &lock);
		ASSERT_NE(map, nullptr);
		// The fallback target is static and keeps its call count from test to test unless it is
		// reset.
		fallback = {"fallback"};
	}
	// Each test removes what it added; the map itself has no destructor.
	void TearDown() override
	{
		for (struct kobj_probe *chain : map->probes)
			EXPECT_EQ(chain->range, ~0ull) << "only the base entry is left";
		// All chains end in the same base entry, so it is freed once, through the first chain.
		kfree(map->probes[0]);
		kfree(map);
		EXPECT_EQ(host_kmalloc_live, live_before);
	}
	struct kobject *lookup(u32 dev, int *index)
	{
		return kobj_map_lookup(map, dev, index);
	}
	// Tells entries apart by the length of their range alone, so a test must give the range it
	// counts a length of its own.
	int entries_of(u64 range)
	{
		int n = 0;
		for (struct kobj_probe *chain : map->probes)
			for (struct kobj_probe *p = chain; p; p = p->next)
				n += p->range == range;
		return n;
	}
};

TEST_F(kobj_map_test, the_narrowest_range_holding_the_number_serves_it)
{
	target disk{"disk"}, whole{"whole major"};
	ASSERT_EQ(kobj_map_add(map, mkdev(8, 0), 1 << 20, nullptr, probe, nullptr, &whole), 0);
	ASSERT_EQ(kobj_map_add(map, mkdev(8, 16), 16, nullptr, probe, nullptr, &disk), 0);
	struct row {
		u32 dev;
		target *served_by;
		int index;
	} rows[] = {
		{mkdev(8, 16), &disk, 0},
		{mkdev(8, 31), &disk, 15},
		{mkdev(8, 32), &whole, 32},
		{mkdev(8, 15), &whole, 15},
		{mkdev(9, 0), &fallback, (int)(mkdev(9, 0) - 1)},
		// major 263 shares major 8's chain but lies in neither range
		{mkdev(263, 20), &fallback, (int)(mkdev(263, 20) - 1)},
	};
	// The index is the distance from the start of the range that serves: 8:31 lies 15 after 8:16.
	// 8:32 is just past the disk and falls to the whole major with 32. The base entry starts at
	// number 1, hence the minus one. With 255 chains, major 263 lands in the chain of major 8.
	for (const row &r : rows) {
		int index = -1;
		EXPECT_EQ(lookup(r.dev, &index), reinterpret_cast<struct kobject *>(r.served_by))
			<< std::hex << r.dev;
		EXPECT_EQ(index, r.index) << std::hex << r.dev;
	}
	kobj_map_remove(map, mkdev(8, 0), 1 << 20);
	kobj_map_remove(map, mkdev(8, 16), 16);
}

TEST_F(kobj_map_test, a_probe_that_declines_narrows_the_search)
{
	target narrow{"narrow", 0, true}, wide{"wide"};
	ASSERT_EQ(kobj_map_add(map, mkdev(8, 0), 1 << 20, nullptr, probe, nullptr, &wide), 0);
	ASSERT_EQ(kobj_map_add(map, mkdev(8, 0), 16, nullptr, probe, nullptr, &narrow), 0);
	int index;
	// Both ranges start at 8:0 and hold 8:3. The narrow one is asked first, and its refusal limits
	// the rest of the search to ranges narrower than 16.
	EXPECT_EQ(lookup(mkdev(8, 3), &index), nullptr)
		<< "after the 16-minor probe declined, wider ranges are not asked";
	EXPECT_EQ(narrow.calls, 1) << "the declining probe is not asked again";
	EXPECT_EQ(wide.calls, 0);
	EXPECT_EQ(fallback.calls, 0);
	// 8:16 is one past the narrow range, so that probe plays no part and the wide one serves.
	EXPECT_EQ(lookup(mkdev(8, 16), &index), reinterpret_cast<struct kobject *>(&wide));
	kobj_map_remove(map, mkdev(8, 0), 1 << 20);
	kobj_map_remove(map, mkdev(8, 0), 16);
}

static int refuse(u32 dev, void *data) { return -EBUSY; }

TEST_F(kobj_map_test, a_refusing_lock_routine_skips_its_probe)
{
	target locked{"locked"};
	ASSERT_EQ(kobj_map_add(map, mkdev(4, 0), 64, nullptr, probe, refuse, &locked), 0);
	int index;
	// The null result also shows that a refusal does not pass the number on to the base entry.
	EXPECT_EQ(lookup(mkdev(4, 1), &index), nullptr);
	EXPECT_EQ(locked.calls, 0);
	kobj_map_remove(map, mkdev(4, 0), 64);
}

TEST_F(kobj_map_test, a_range_over_300_majors_sits_once_in_each_of_the_255_chains)
{
	target big{"big"};
	const u64 range = (u64)300 << 20;
	// The range covers majors 10 to 309. Majors 10 and 265 share a chain, which must still get one
	// entry and not two.
	ASSERT_EQ(kobj_map_add(map, mkdev(10, 0), range, nullptr, probe, nullptr, &big), 0);
	EXPECT_EQ(entries_of(range), KOBJ_MAP_CHAINS);
	// The total alone would miss one chain holding the entry twice and another not at all.
	for (const struct kobj_probe *chain : map->probes) {
		int n = 0;
		for (const struct kobj_probe *p = chain; p; p = p->next)
			n += p->range == range;
		EXPECT_EQ(n, 1);
	}
	int index;
	EXPECT_EQ(lookup(mkdev(309, 5), &index), reinterpret_cast<struct kobject *>(&big));
	EXPECT_EQ(lookup(mkdev(310, 0), &index), reinterpret_cast<struct kobject *>(&fallback));

	kobj_map_remove(map, mkdev(10, 0), range);
	EXPECT_EQ(entries_of(range), 0);
}

TEST_F(kobj_map_test, removing_what_was_never_added_changes_nothing)
{
	target t{"t"};
	ASSERT_EQ(kobj_map_add(map, mkdev(3, 0), 8, nullptr, probe, nullptr, &t), 0);
	long live = host_kmalloc_live;
	// Removal needs the exact start and length. The first call has the right start and a wrong
	// length, the second the reverse.
	kobj_map_remove(map, mkdev(3, 0), 9);
	kobj_map_remove(map, mkdev(3, 1), 8);
	EXPECT_EQ(host_kmalloc_live, live);
	int index;
	EXPECT_EQ(lookup(mkdev(3, 7), &index), reinterpret_cast<struct kobject *>(&t));
	kobj_map_remove(map, mkdev(3, 0), 8);
	// The range lies in a single major, so it took one allocation, which is now gone.
	EXPECT_EQ(host_kmalloc_live, live - 1);
}
