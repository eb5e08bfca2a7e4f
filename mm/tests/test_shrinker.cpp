// shrink_slab over fake caches that count what they are asked to scan.
#include <gtest/gtest.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <string>
#include <vector>

extern std::string logged;

namespace {

struct fake_cache {
	int objects;
	bool refuse; // answers -1 to a scan
	std::vector<int> scans;
};
fake_cache cache;

int fake_shrink(int nr, gfp_t)
{
	if (nr == 0)
		return cache.objects;
	cache.scans.push_back(nr);
	if (cache.refuse)
		return -1;
	cache.objects -= nr < cache.objects ? nr : cache.objects;
	return cache.objects;
}

struct shrinker_fixture : ::testing::Test {
	struct shrinker s = {.shrink = fake_shrink, .seeks = DEFAULT_SEEKS};
	void SetUp() override
	{
		cache = {};
		register_shrinker(&s);
	}
	void TearDown() override { unregister_shrinker(&s); }
};

// delta = 4 * scanned / seeks * objects / (lru_pages + 1)
TEST_F(shrinker_fixture, work_below_a_batch_carries_over)
{
	cache.objects = 1000;
	// 4 * 32 / 2 * 1000 / 1000 = 64: less than a batch of 128.
	EXPECT_EQ(shrink_slab(32, GFP_KERNEL, 999), 0ul);
	EXPECT_TRUE(cache.scans.empty());
	EXPECT_EQ(s.nr, 64);
	// Another 64 makes a batch.
	EXPECT_EQ(shrink_slab(32, GFP_KERNEL, 999), 128ul);
	EXPECT_EQ(cache.scans, (std::vector<int>{128}));
	EXPECT_EQ(s.nr, 0);
	// Nothing scanned counts as 32 pages.
	EXPECT_EQ(shrink_slab(0, GFP_KERNEL, 871), 0ul);
	EXPECT_EQ(s.nr, 64);
}

TEST_F(shrinker_fixture, a_refusal_stops_and_keeps_the_rest)
{
	cache.objects = 1000;
	cache.refuse = true;
	// 4 * 64 / 2 * 1000 / 500 = 256: two batches, the first refused.
	EXPECT_EQ(shrink_slab(64, GFP_KERNEL, 499), 0ul);
	EXPECT_EQ(cache.scans, (std::vector<int>{128}));
	EXPECT_EQ(s.nr, 256);
}

TEST_F(shrinker_fixture, work_is_capped_at_twice_the_objects_and_a_negative_count_resets)
{
	cache.objects = 200;
	// 4 * 1000 / 2 * 200 / 1 = 400000, capped at 400: three batches.
	EXPECT_EQ(shrink_slab(1000, GFP_KERNEL, 0), 200ul);
	EXPECT_EQ(cache.scans.size(), 3u);
	EXPECT_EQ(s.nr, 400 - 3 * 128);
	cache.scans.clear();
	cache.objects = 300;
	s.nr = -5;
	logged.clear();
	// A negative count becomes the object count: 300, two batches.
	EXPECT_EQ(shrink_slab(1, GFP_KERNEL, 1u << 30), 256ul);
	EXPECT_EQ(logged, "<3>shrink_slab: nr=-5\n");
	EXPECT_EQ(cache.scans.size(), 2u);
	EXPECT_EQ(s.nr, 300 - 256);
}

} // namespace

// One thread: the shrinker list's semaphore is never contended, and the
// log is kept for the cases.
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/printk.h>
#include <quarn/vmstat.h>
#include <cstdarg>
#include <quarn/kernel.h>
#include <string>
std::string logged;
EXTERN_C_BEGIN
int down_read_trylock(struct rwsem *sem) { return 1; }
void up_read(struct rwsem *sem) {}
void down_write(struct rwsem *sem) {}
void up_write(struct rwsem *sem) {}
int _cond_resched(void) { return 0; }
int printk(const char *fmt, ...)
{
	char buf[256];
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	logged += buf;
	return n;
}
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);
EXTERN_C_END
