// The profiler's arithmetic: the shifts that give usable counters (the
// others would index past them), the counter of an address, and a
// processor's hit cache with its groups and its merge when full.
#include <quarn/profile.h>
#include <quarn/atomic.h>
#include <gtest/gtest.h>
#include <string.h>
#include <vector>

namespace {

TEST(profile_geometry, shifts_outside_0_to_31_or_without_a_counter_are_refused)
{
	// An accepted size yields size >> shift counters: 0x1000 >> 2 is 0x400, and 0x100000000 >> 31
	// is 2. 0x1000 >> 31 leaves none, so it is refused although the shift is in range; 0x100000000
	// >> 32 would leave one, but 32 is out of range.
	const struct row {
		long shift;
		unsigned long size;
		bool ok;
		unsigned long slots;
	} rows[] = {
		{2, 0x1000, true, 0x400}, {0, 5, true, 5},	   {31, 0x100000000ul, true, 2},
		{-1, 0x1000, false, 0},	  {32, 0x100000000ul, false, 0}, {40, 0x1000, false, 0},
		{31, 0x1000, false, 0},	  {0, 0, false, 0},
	};
	for (const auto &r : rows) {
		unsigned long slots = 0;
		EXPECT_EQ(profile_geometry_ok(r.shift, r.size, &slots), r.ok) << r.shift << " " << r.size;
		// After a refusal only the return value is checked, not what slots holds.
		if (r.ok) {
			EXPECT_EQ(slots, r.slots) << r.shift;
		}
	}
}

TEST(profile_bucket, addresses_outside_the_text_count_in_the_last_counter)
{
	const unsigned long start = 0xffffffff80200000ul;
	EXPECT_EQ(profile_bucket(start, start, 2, 100), 0u);
	// 13 bytes in, at 4 bytes a counter, is 13 >> 2 = 3.
	EXPECT_EQ(profile_bucket(start + 13, start, 2, 100), 3u);
	EXPECT_EQ(profile_bucket(start + 4 * 99 + 3, start, 2, 100), 99u);
	// Offset 400 would be counter 100, one past the end, so it lands in 99, as does an address
	// below the start.
	EXPECT_EQ(profile_bucket(start + 4 * 100, start, 2, 100), 99u);
	EXPECT_EQ(profile_bucket(start - 4, start, 2, 100), 99u);
}

struct cache_fixture : ::testing::Test {
	std::vector<profile_cache_entry> cache = std::vector<profile_cache_entry>(PROFILE_CACHE_ENTRIES);
	std::vector<atomic_t> counters = std::vector<atomic_t>(2048);
	int counter(unsigned i) { return atomic_read(&counters[i]); }
	unsigned cached_hits()
	{
		unsigned n = 0;
		for (auto &e : cache)
			n += e.hits;
		return n;
	}
};

TEST_F(cache_fixture, hits_of_one_counter_gather_in_one_entry_of_its_group)
{
	profile_cache_add(cache.data(), counters.data(), 70, 1);
	profile_cache_add(cache.data(), counters.data(), 70, 4);
	// Counter 70 starts in group 70 mod 64 = 6.
	EXPECT_EQ(cache[6 * PROFILE_GROUP].bucket, 70u);
	EXPECT_EQ(cache[6 * PROFILE_GROUP].hits, 5u);
	EXPECT_EQ(cached_hits(), 5u);
	// Hits stay in the cache; the shared counter does not move until a merge.
	EXPECT_EQ(counter(70), 0);
}

TEST_F(cache_fixture, a_full_group_sends_the_ninth_counter_to_another_group)
{
	// Multiples of 64 share group 0. The first eight fill it, so the ninth, 512, has to go
	// elsewhere.
	for (unsigned k = 0; k < 9; k++)
		profile_cache_add(cache.data(), counters.data(), 64 * k, 1); // all start in group 0
	for (unsigned j = 0; j < PROFILE_GROUP; j++)
		EXPECT_EQ(cache[j].bucket, 64 * j);
	EXPECT_EQ(cached_hits(), 9u);
	// ~1024 ends in six one bits, so mod 64 it gives group 63, and 512 takes that group's first
	// entry.
	unsigned step = (~(2u * 512)) % 64 * PROFILE_GROUP;
	EXPECT_EQ(cache[step].bucket, 512u);
}

TEST_F(cache_fixture, a_full_cache_merges_everything_into_the_counters)
{
	for (unsigned b = 0; b < PROFILE_CACHE_ENTRIES; b++)
		profile_cache_add(cache.data(), counters.data(), b, 2);
	EXPECT_EQ(cached_hits(), 2u * PROFILE_CACHE_ENTRIES);
	EXPECT_EQ(counter(0), 0);
	// No entry is free for 1500: the cache is emptied into the counters, and these 3 hits go
	// straight to their counter instead of being cached.
	profile_cache_add(cache.data(), counters.data(), 1500, 3);
	EXPECT_EQ(cached_hits(), 0u);
	EXPECT_EQ(counter(1500), 3);
	for (unsigned b = 0; b < PROFILE_CACHE_ENTRIES; b++)
		ASSERT_EQ(counter(b), 2) << b;
}

} // namespace
