/*
 * Exercises a counter that keeps a shared count plus one slot per processor, on a simulated
 * machine with four processors. Additions go to the slot of the processor named in
 * host_pda.cpunumber, so a test switches processor by changing that field. The fixture fills the
 * processor maps before it initialises the counter, and the tests then compare the shared count,
 * single slots and the exact sum. The replacement allocator counts live blocks, and the fixture
 * compares that count after destroying the counter.
 */
#include <quarn/percpu_counter.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include "host_shims.h"

static int fail_in;
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	// Zero means no failure is planned; 1 fails the next call. The countdown stops at zero, so one
	// setting causes one failure.
	if (fail_in && --fail_in == 0)
		return nullptr;
	host_kmalloc_live++;
	return calloc(1, size ? size : 1);
}

// The processor maps and their searches, as start-up would fill them.
extern "C" {
cpumask_t cpu_possible_map, cpu_online_map;
int __first_cpu(const cpumask_t *m) { return __next_cpu(-1, m); }
// Searches from the processor after n, so -1 starts at processor 0. NR_CPUS is returned when no
// further bit is set. Just the first word of the mask is read, so NR_CPUS must not exceed the bits
// in an unsigned long.
int __next_cpu(int n, const cpumask_t *m)
{
	for (n++; n < NR_CPUS; n++)
		if (m->bits[0] & (1ul << n))
			return n;
	return NR_CPUS;
}
}

namespace {

// Four processors online; the test moves "this processor" between them.
struct counter_fixture : ::testing::Test {
	struct percpu_counter c;
	long live = 0;
	void SetUp() override
	{
		cpu_possible_map = cpu_online_map = CPU_MASK_NONE;
		for (int cpu = 0; cpu < 4; cpu++) {
			cpu_possible_map.bits[0] |= 1ul << cpu;
			cpu_online_map.bits[0] |= 1ul << cpu;
		}
		host_pda.cpunumber = 0;
		live = host_kmalloc_live;
		ASSERT_EQ(percpu_counter_init(&c, 0), 0);
	}
	void TearDown() override
	{
		// Destroying comes first, since the counter's own allocation would otherwise show up as a
		// leak.
		percpu_counter_destroy(&c);
		host_pda.cpunumber = 0;
		EXPECT_EQ(host_kmalloc_live, live);
	}
	// The chosen processor stays current after the call, which matters to code that adds to
	// another counter directly.
	void add_on(int cpu, s64 amount, int times = 1)
	{
		host_pda.cpunumber = cpu;
		for (int i = 0; i < times; i++)
			percpu_counter_add(&c, amount);
	}
	s32 slot(int cpu) { return *per_cpu_ptr(c.counters, cpu); }
};

// Expected state after adding amount the given number of times: shared is the cheap read and slot
// what remains on the processor. The two add up to amount * times, as in 128 + 1 for 129
// increments.
struct batch_case {
	const char *what;
	s64 amount;
	int times;
	s64 shared;
	s32 slot;
};

TEST_F(counter_fixture, slot_folds_into_the_count_at_the_batch)
{
	const batch_case cases[] = {
		{"127 increments stay in the slot", 1, 127, 0, 127},
		{"the 128th moves 128", 1, 128, 128, 0},
		{"129 leave one behind", 1, 129, 128, 1},
		{"decrements fold at -128", -1, 128, -128, 0},
		{"one large amount goes straight through", 1000, 1, 1000, 0},
		{"a large negative amount too", -5000, 1, -5000, 0},
	};
	for (const auto &k : cases) {
		// Setting the counter also clears the slots, so each case starts from zero.
		percpu_counter_set(&c, 0);
		add_on(2, k.amount, k.times);
		EXPECT_EQ(percpu_counter_read(&c), k.shared) << k.what;
		EXPECT_EQ(slot(2), k.slot) << k.what;
		EXPECT_EQ(percpu_counter_sum(&c), k.amount * k.times) << k.what;
		EXPECT_FALSE(spin_is_locked(&c.lock)) << k.what;
	}
}

TEST_F(counter_fixture, sum_is_exact_and_the_cheap_read_within_bounds)
{
	std::mt19937 rng(7);
	s64 total = 0;
	for (int i = 0; i < 20000; i++) {
		int cpu = rng() % 4;
		s64 amount = (s64)(rng() % 7) - 3;
		add_on(cpu, amount);
		total += amount;
		// Amounts run from -3 to 3 and a slot folds on reaching 128 in either direction, so each
		// of the four slots hides at most 127 from the cheap read. That bounds the error at 508.
		ASSERT_LE(std::llabs(percpu_counter_read(&c) - total), 4 * 127) << "step " << i;
	}
	EXPECT_EQ(percpu_counter_sum(&c), total);
	// Summing alone leaves the slots; folding empties them.
	EXPECT_EQ(percpu_counter_sum_and_set(&c), total);
	EXPECT_EQ(percpu_counter_read(&c), total);
	for (int cpu = 0; cpu < 4; cpu++)
		EXPECT_EQ(slot(cpu), 0) << "cpu " << cpu;
}

TEST_F(counter_fixture, set_clears_every_possible_slot)
{
	add_on(1, 5);
	add_on(3, -7);
	cpu_online_map.bits[0] &= ~(1ul << 3); // offline but possible: still cleared
	percpu_counter_set(&c, 42);
	EXPECT_EQ(slot(1), 0);
	EXPECT_EQ(slot(3), 0);
	EXPECT_EQ(percpu_counter_sum(&c), 42);
}

TEST_F(counter_fixture, dead_processor_slot_moves_into_the_count)
{
	// A second counter shows that one event folds each registered counter, not just the first.
	struct percpu_counter other;
	ASSERT_EQ(percpu_counter_init(&other, 100), 0);
	add_on(3, 9);
	host_pda.cpunumber = 3;
	percpu_counter_add(&other, -4);
	cpu_online_map.bits[0] &= ~(1ul << 3);
	// Offline, the slot is not counted until the fold.
	EXPECT_EQ(percpu_counter_sum(&c), 0);

	// Other hot-plug events leave the slots alone.
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, 2, (void *)3ul), 1);
	EXPECT_EQ(slot(3), 9);

	// Starts with interrupts enabled, to check that the fold leaves them enabled.
	host_irq_flags = X86_EFLAGS_IF;
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, 7, (void *)3ul), 1);
	EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
	EXPECT_EQ(slot(3), 0);
	EXPECT_EQ(percpu_counter_read(&c), 9);
	// 100 - 4: the slot's value is added to the existing count, sign included.
	EXPECT_EQ(percpu_counter_read(&other), 96);
	EXPECT_EQ(*per_cpu_ptr(other.counters, 3), 0);
	percpu_counter_destroy(&other);

	// A destroyed counter is off the list: the next fold does not touch it.
	add_on(2, 3);
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, 7, (void *)2ul), 1);
	// 9 from processor 3 plus 3 from processor 2.
	EXPECT_EQ(percpu_counter_read(&c), 12);
}

TEST_F(counter_fixture, positive_read_of_a_negative_count_is_one)
{
	percpu_counter_set(&c, -3);
	EXPECT_EQ(percpu_counter_read_positive(&c), 1);
	percpu_counter_set(&c, 0);
	// Zero stays zero; the replacement by one applies to negative counts.
	EXPECT_EQ(percpu_counter_read_positive(&c), 0);
	percpu_counter_set(&c, 77);
	EXPECT_EQ(percpu_counter_read_positive(&c), 77);
}

TEST(percpu_counter, init_without_memory_fails_and_destroy_is_harmless)
{
	struct percpu_counter c;
	long live = host_kmalloc_live;
	fail_in = 1;
	EXPECT_EQ(percpu_counter_init(&c, 5), -ENOMEM);
	EXPECT_EQ(host_kmalloc_live, live);
	// The null pointer marks the counter as never set up, and destroying it must then free
	// nothing.
	EXPECT_EQ(c.counters, nullptr);
	percpu_counter_destroy(&c);
	// The failed counter is not on the list: a fold does not reach it.
	EXPECT_EQ(percpu_counter_hotcpu_callback(nullptr, 7, (void *)0ul), 1);
	EXPECT_EQ(host_kmalloc_live, live);
}

} // namespace
