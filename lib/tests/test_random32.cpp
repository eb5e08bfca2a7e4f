// The per-processor pseudo-random generators: seeding, independence and
// stirring.
#include <quarn/kernel.h>
#include <quarn/random.h>
#include <quarn/cpumask.h>
#include <asm/pda.h>

extern "C" int random32_init(void);
extern "C" int random32_reseed(void);

extern "C" {
volatile unsigned long jiffies = 0xfffb6c20UL;
}

// The pool hands out the words queued here, then zeros.
static std::vector<u32> pool;
extern "C" void get_random_bytes(void *buf, int nbytes)
{
	u32 *w = static_cast<u32 *>(buf);
	for (int i = 0; i < nbytes / 4; i++) {
		w[i] = pool.empty() ? 0 : pool.front();
		if (!pool.empty())
			pool.erase(pool.begin());
	}
}

namespace {

struct on_cpus : ::testing::Test {
	void SetUp() override
	{
		cpus_clear(cpu_possible_map);
		cpu_set(0, cpu_possible_map);
		cpu_set(1, cpu_possible_map);
		host_pda.cpunumber = 0;
		pool.clear();
	}
	void TearDown() override { host_pda.cpunumber = 0; }

	static std::vector<u32> draw(int cpu, int n)
	{
		host_pda.cpunumber = cpu;
		std::vector<u32> out;
		for (int i = 0; i < n; i++)
			out.push_back(random32());
		return out;
	}
};

TEST_F(on_cpus, zero_seed_words_do_not_lock_the_generator_at_zero)
{
	// An all-zero draw from the pool must still give a running generator.
	random32_reseed();
	std::vector<u32> got = draw(0, 4);
	EXPECT_EQ(got, (std::vector<u32>{0x2002c80, 0x48088062, 0x804d2000, 0x428049a0}));
	std::set<u32> distinct;
	for (u32 v : draw(0, 1000))
		distinct.insert(v);
	EXPECT_GT(distinct.size(), 990u);
}

TEST_F(on_cpus, reseed_takes_three_pool_words_per_processor)
{
	pool = {0x12345678, 0x9abcdef0, 0x0fedcba9, 0x12345678, 0x9abcdef0, 0x0fedcba9};
	random32_reseed();
	EXPECT_TRUE(pool.empty());
	const std::vector<u32> want = {0xe50aa6b0, 0x9d2589c9, 0xcc5e09d5};
	EXPECT_EQ(draw(0, 3), want);
	EXPECT_EQ(draw(1, 3), want);
}

TEST_F(on_cpus, processors_keep_separate_streams)
{
	jiffies = 0xfffb6c20UL;
	random32_init();
	std::vector<u32> cpu1 = draw(1, 8);
	random32_init();
	draw(0, 50); // must not advance processor 1
	EXPECT_EQ(draw(1, 8), cpu1);
	random32_init();
	EXPECT_NE(draw(0, 8), cpu1);
}

TEST_F(on_cpus, srandom32_stirs_every_possible_processor_only)
{
	random32_init();
	std::vector<u32> a0 = draw(0, 4), a1 = draw(1, 4);
	random32_init();
	srandom32(0x5a5a5a5a);
	EXPECT_NE(draw(0, 4), a0);
	EXPECT_NE(draw(1, 4), a1);
	// Processor 2 is not possible and was never seeded; its all-zero
	// state would come alive if stirring had touched it.
	EXPECT_EQ(draw(2, 4), std::vector<u32>(4, 0));

	random32_init();
	srandom32(0);
	EXPECT_EQ(draw(0, 4), a0) << "stirring with 0 changes nothing";
}

} // namespace
