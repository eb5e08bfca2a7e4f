#include <quarn/proportions.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/mutex.h>
#include "host_shims.h"

static int fail_in;
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_in && --fail_in == 0)
		return nullptr;
	host_kmalloc_live++;
	return calloc(1, size ? size : 1);
}

// Who holds the descriptor's mutex.
static struct mutex *mutex_held;
static int index_at_unlock = -1;
static struct prop_descriptor *watched;

// One processor online, as at start-up.
extern "C" {
void mutex_lock(struct mutex *lock)
{
	EXPECT_EQ(mutex_held, nullptr);
	mutex_held = lock;
}
void mutex_unlock(struct mutex *lock)
{
	EXPECT_EQ(mutex_held, lock);
	mutex_held = nullptr;
	if (watched)
		index_at_unlock = watched->index;
}
cpumask_t cpu_possible_map = CPU_MASK_CPU0, cpu_online_map = CPU_MASK_CPU0;
int nr_cpu_ids = 1;
int __first_cpu(const cpumask_t *m) { return __next_cpu(-1, m); }
int __next_cpu(int n, const cpumask_t *m)
{
	for (n++; n < NR_CPUS; n++)
		if (m->bits[0] & (1ul << n))
			return n;
	return NR_CPUS;
}
}

namespace {

struct prop_fixture : ::testing::Test {
	struct prop_descriptor pd;
	struct prop_local_percpu a, b;
	struct prop_local_single s;
	long live = 0;
	// The global count is read cheaply, in steps of its batch (128 with
	// one processor): with shift 8 a period is exactly one such step.
	int shift = 8;
	void SetUp() override
	{
		live = host_kmalloc_live;
		ASSERT_EQ(prop_descriptor_init(&pd, shift), 0);
		ASSERT_EQ(prop_local_init_percpu(&a), 0);
		ASSERT_EQ(prop_local_init_percpu(&b), 0);
		ASSERT_EQ(prop_local_init_single(&s), 0);
	}
	void TearDown() override
	{
		prop_local_destroy_percpu(&a);
		prop_local_destroy_percpu(&b);
		prop_local_destroy_single(&s);
		percpu_counter_destroy(&pd.pg[0].events);
		percpu_counter_destroy(&pd.pg[1].events);
		EXPECT_EQ(host_kmalloc_live, live);
	}
	void inc(struct prop_local_percpu *pl, int n)
	{
		for (int i = 0; i < n; i++)
			__prop_inc_percpu(&pd, pl);
	}
	long events(struct prop_local_percpu *pl) { return (long)percpu_counter_sum(&pl->events); }
	std::pair<long, long> fraction(struct prop_local_percpu *pl)
	{
		long num, den;
		prop_fraction_percpu(&pd, pl, &num, &den);
		return {num, den};
	}
};

struct decay_case {
	const char *what;
	int own;        // events of the local counter, from period 0
	int total;      // global events when it is next used
	long remaining; // the local counter's events then
};

TEST_F(prop_fixture, idle_local_events_halve_per_missed_period)
{
	const decay_case cases[] = {
		{"same period: kept", 16, 127, 16},
		{"one period later: halved", 16, 128, 8},
		{"three periods later: an eighth", 64, 3 * 128, 8},
		{"63 periods later: shifted out", 64, 63 * 128, 0},
		{"64 periods later: zero", 64, 64 * 128, 0},
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		inc(&a, c.own);
		inc(&b, c.total - c.own);
		auto [num, den] = fraction(&a);
		EXPECT_EQ(num, c.remaining) << c.what;
		EXPECT_EQ(events(&a), c.remaining) << c.what;
		EXPECT_EQ(den, 128) << c.what;
	}
}

// A shift by 64 or more would be undefined; the counter is cleared instead.
TEST_F(prop_fixture, idle_for_64_periods_drops_a_big_count_to_zero)
{
	inc(&a, 4000);
	ASSERT_GT(fraction(&a).first, 100);
	inc(&b, 64 * 128);
	EXPECT_EQ(fraction(&a).first, 0);
	EXPECT_EQ(events(&a), 0);
}

TEST_F(prop_fixture, shares_follow_the_event_mix)
{
	// A period long against the batch, so that the cheap reads are close.
	TearDown();
	shift = 12;
	SetUp();
	for (int round = 0; round < 20000; round++) {
		inc(&a, 3);
		inc(&b, 1);
	}
	auto [na, da] = fraction(&a);
	auto [nb, db] = fraction(&b);
	EXPECT_EQ(da, db);
	EXPECT_NEAR((double)na / da, 0.75, 0.1);
	EXPECT_NEAR((double)nb / db, 0.25, 0.1);
}

// The per-processor flavour decays its cheap read, which may miss up to
// one local batch (8 with one processor id); the single one is exact.
TEST_F(prop_fixture, single_and_percpu_flavours_agree_within_a_batch)
{
	std::mt19937 rng(11);
	for (int i = 0; i < 3000; i++) {
		if (rng() % 3 == 0) {
			__prop_inc_single(&pd, &s);
			__prop_inc_percpu(&pd, &a);
		} else {
			__prop_inc_percpu(&pd, &b);
		}
		long n1, d1;
		prop_fraction_single(&pd, &s, &n1, &d1);
		auto [n2, d2] = fraction(&a);
		ASSERT_EQ(d1, d2) << "step " << i;
		ASSERT_NEAR(n1, events(&a), 9) << "step " << i;
	}
}

struct max_case {
	const char *what;
	s64 local; // the local counter's events before the attempt
	long frac;
	bool counted;
};

TEST_F(prop_fixture, inc_max_counts_only_below_the_fraction)
{
	// 40 global events, all still in the batch: the denominator is the
	// period, 128, so a quarter allows 32 local events.
	const max_case cases[] = {
		{"full fraction counts however large the share", 1000, (long)PROP_FRAC_BASE, true},
		{"above a quarter is refused", 1000, (long)PROP_FRAC_BASE / 4, false},
		{"just above the limit is refused", 33, (long)PROP_FRAC_BASE / 4, false},
		{"at the limit counts", 32, (long)PROP_FRAC_BASE / 4, true},
		{"a zero fraction still lets an empty local count", 0, 0, true},
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		inc(&b, 40);
		fraction(&a); // normalise a to the current period
		percpu_counter_set(&a.events, c.local);
		__prop_inc_percpu_max(&pd, &a, c.frac);
		EXPECT_EQ(percpu_counter_sum(&pd.pg[pd.index].events), c.counted ? 41 : 40) << c.what;
		EXPECT_EQ(events(&a), c.local + (c.counted ? 1 : 0)) << c.what;
	}
}

struct shift_case {
	const char *what;
	int from, to;
	int expect_shift;
	s64 events_before;
	s64 events_after;
};

TEST(prop_descriptor, change_shift_rescales_the_global_count)
{
	long live = host_kmalloc_live;
	const shift_case cases[] = {
		{"growing doubles per step", 5, 7, 7, 100, 400},
		{"shrinking halves per step", 8, 6, 6, 100, 25},
		{"the same shift changes nothing", 5, 5, 5, 100, 100},
		{"capped at 48", 46, 60, 48, 3, 12},
		{"no shift below 1", 3, -4, 1, 8, 2},
	};
	for (const auto &c : cases) {
		struct prop_descriptor pd;
		ASSERT_EQ(prop_descriptor_init(&pd, c.from), 0);
		percpu_counter_set(&pd.pg[0].events, c.events_before);
		int old_index = pd.index;
		prop_change_shift(&pd, c.to);
		EXPECT_EQ(pd.pg[pd.index].shift, c.expect_shift) << c.what;
		EXPECT_EQ(percpu_counter_sum(&pd.pg[pd.index].events), c.events_after) << c.what;
		if (c.from == c.expect_shift)
			EXPECT_EQ(pd.index, old_index) << c.what;
		else
			EXPECT_NE(pd.index, old_index) << c.what;
		EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF) << c.what;
		percpu_counter_destroy(&pd.pg[0].events);
		percpu_counter_destroy(&pd.pg[1].events);
	}
	struct prop_descriptor pd;
	ASSERT_EQ(prop_descriptor_init(&pd, 99), 0);
	EXPECT_EQ(pd.pg[0].shift, PROP_MAX_SHIFT);
	percpu_counter_destroy(&pd.pg[0].events);
	percpu_counter_destroy(&pd.pg[1].events);
	EXPECT_EQ(host_kmalloc_live, live);
}

// A change of shift runs under the descriptor's own mutex, and the switch
// to the other global is done before it is let go.
TEST(prop_descriptor, change_of_shift_holds_the_descriptor_mutex)
{
	struct prop_descriptor pd;
	ASSERT_EQ(prop_descriptor_init(&pd, 5), 0);
	EXPECT_STREQ(pd.mutex.name, "&pd->mutex");
	EXPECT_EQ(atomic_read(&pd.mutex.count), 1);
	watched = &pd;
	prop_change_shift(&pd, 7);
	EXPECT_EQ(mutex_held, nullptr);
	EXPECT_EQ(index_at_unlock, 1);
	EXPECT_EQ(pd.index, 1);
	watched = nullptr;
	percpu_counter_destroy(&pd.pg[0].events);
	percpu_counter_destroy(&pd.pg[1].events);
}

TEST(prop_descriptor, init_failure_releases_the_first_counter)
{
	for (int which : {1, 2}) {
		long live = host_kmalloc_live;
		struct prop_descriptor pd;
		fail_in = which;
		EXPECT_EQ(prop_descriptor_init(&pd, 5), -ENOMEM) << "failing allocation " << which;
		EXPECT_EQ(host_kmalloc_live, live) << "failing allocation " << which;
		fail_in = 0;
	}
}

} // namespace
