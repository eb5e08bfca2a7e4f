// The timer wheel against a brute-force model: random arming, re-arming,
// deleting and jiffies advances, from the boot value across the 32-bit
// wrap; then the level boundaries, cascades and handler-side cases.
#include <quarn/timer.h>
#include <quarn/jiffies.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/notifier.h>
#include <quarn/interrupt.h>
#include <quarn/hardirq.h>
#include <asm/pda.h>
#include "host_shims.h"

cpumask_t cpu_online_map = CPU_MASK_CPU0;

namespace {

struct fired_record {
	unsigned long data;
	unsigned long at; // jiffies when the handler ran
};
std::vector<fired_record> fired;

void record_fn(unsigned long data) { fired.push_back({data, jiffies}); }

void reset_wheel(unsigned long start)
{
	jiffies_64 = start;
	host_pda.cpunumber = 0;
	ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)0l), NOTIFY_OK);
	fired.clear();
}

void advance(unsigned long n)
{
	jiffies_64 = jiffies_64 + n;
	run_timer_softirq(nullptr);
}

// The model: each timer's effective expiry is its expiry, or the next
// jiffy when that has already passed at arming.
struct model_timer {
	wheel_timer t{};
	bool pending = false;
	unsigned long due = 0;
	unsigned long ahead = 0; // how far ahead it was armed
};

unsigned long effective_due(unsigned long expires)
{
	return time_after(expires, jiffies) ? expires : jiffies + 1;
}

class timer_wheel : public ::testing::Test {
protected:
	void SetUp() override { reset_wheel(INITIAL_JIFFIES); }
};

TEST_F(timer_wheel, random_operations_match_the_model_across_the_32_bit_wrap)
{
	std::mt19937_64 rng(12345);
	constexpr int N = 400;
	std::vector<model_timer> m(N);
	for (int i = 0; i < N; i++) {
		m[i].t.function = record_fn;
		m[i].t.data = i;
		init_timer(&m[i].t);
	}
	// Distances reaching every level, the past, and beyond 2^32.
	auto pick_expiry = [&]() -> unsigned long {
		switch (rng() % 8) {
		case 0: return jiffies - rng() % 1000;
		case 1: return jiffies + rng() % 300;
		case 2: return jiffies + rng() % (1ul << 14);
		case 3: return jiffies + rng() % (1ul << 20);
		case 4: return jiffies + rng() % (1ul << 26);
		case 5: return jiffies + (1ul << 32) + rng() % (1ul << 34);
		default: return jiffies + 1 + rng() % 3000;
		}
	};

	unsigned long crossed_wrap = 0;
	unsigned long fired_from_tv4 = 0;
	for (int step = 0; step < 6000; step++) {
		for (int k = 0; k < 5; k++) {
			model_timer &x = m[rng() % N];
			int op = rng() % 4;
			if (op <= 1) {
				unsigned long e = pick_expiry();
				int ret = op ? mod_timer(&x.t, e) : __mod_timer(&x.t, e);
				ASSERT_EQ(ret, x.pending ? 1 : 0) << "arming timer " << x.t.data;
				x.pending = true;
				x.due = effective_due(e);
				x.ahead = x.due - jiffies;
			} else if (op == 2) {
				ASSERT_EQ(del_timer(&x.t), x.pending ? 1 : 0);
				x.pending = false;
			} else if (x.pending) {
				// The same expiry again changes nothing.
				ASSERT_EQ(mod_timer(&x.t, x.t.expires), 1);
			} else {
				ASSERT_EQ(del_timer_sync(&x.t), 0);
			}
			ASSERT_EQ(timer_pending(&x.t) != 0, x.pending);
		}

		unsigned long before = jiffies;
		unsigned long n = (rng() % 10 == 0) ? 1 + rng() % 5000 : 1 + rng() % 3;
		// Now and then a jump across several 2^20 boundaries, so that
		// timers filed in tv4 come due and tv5's slots are cascaded.
		if (step % 200 == 199)
			n = ((2 + rng() % 4) << 20) + rng() % (1 << 20);
		fired.clear();
		advance(n);
		if ((u32)jiffies < (u32)before)
			crossed_wrap++;

		std::vector<std::pair<unsigned long, unsigned long>> want; // due, data
		for (int i = 0; i < N; i++)
			if (m[i].pending && time_before_eq(m[i].due, jiffies)) {
				want.push_back({m[i].due, (unsigned long)i});
				m[i].pending = false;
				if (m[i].ahead >= 1ul << 20)
					fired_from_tv4++;
			}
		ASSERT_EQ(fired.size(), want.size()) << "advance by " << n << " from " << before;
		std::sort(want.begin(), want.end());
		std::vector<unsigned long> got_set, want_set;
		for (size_t i = 0; i < fired.size(); i++) {
			got_set.push_back(fired[i].data);
			want_set.push_back(want[i].second);
			// Timers run in the order they fall due.
			if (i) {
				ASSERT_LE(m[fired[i - 1].data].due - before, m[fired[i].data].due - before);
			}
		}
		std::sort(got_set.begin(), got_set.end());
		std::sort(want_set.begin(), want_set.end());
		ASSERT_EQ(got_set, want_set) << "advance by " << n << " from " << before;
		for (auto &f : fired) {
			ASSERT_FALSE(timer_pending(&m[f.data].t));
			ASSERT_EQ(m[f.data].t.link.prev, (struct list_head *)0x200200);
		}
	}
	EXPECT_EQ(crossed_wrap, 1u);
	EXPECT_NE(fired_from_tv4, 0u) << "the jumps reached no timer filed in tv4";
	for (auto &x : m)
		del_timer(&x.t);
}

// One jiffy at a time, a timer runs exactly on the jiffy it is due.
TEST_F(timer_wheel, level_boundaries_expire_exactly)
{
	struct row {
		const char *what;
		unsigned long distance;
	} rows[] = {
		{"due now goes to tv1", 0},
		{"last of tv1", 255},
		{"first of tv2", 256},
		{"last of tv2", (1ul << 14) - 1},
		{"first of tv3", 1ul << 14},
		{"first of tv4 region", (1ul << 20) + 17},
	};
	for (const row &r : rows) {
		reset_wheel(INITIAL_JIFFIES + 1000);
		wheel_timer t{};
		t.function = record_fn;
		t.data = 7;
		init_timer(&t);
		// The base has processed nothing yet: its next jiffy is jiffies.
		unsigned long due = jiffies + r.distance;
		mod_timer(&t, due);
		if (r.distance) {
			advance(r.distance - 1);
			EXPECT_TRUE(fired.empty()) << r.what;
			advance(1);
		} else {
			run_timer_softirq(nullptr);
		}
		ASSERT_EQ(fired.size(), 1u) << r.what;
		EXPECT_EQ(fired[0].at, due) << r.what;
	}
}

TEST_F(timer_wheel, timer_in_the_past_runs_on_the_next_pass)
{
	advance(10);
	wheel_timer t{};
	t.function = record_fn;
	init_timer(&t);
	mod_timer(&t, jiffies - 5000);
	EXPECT_TRUE(fired.empty());
	advance(1);
	ASSERT_EQ(fired.size(), 1u);
}

// tv5's span is 2^32 jiffies: a longer timer is filed at that distance and
// re-filed by the cascades until it is due. 2^26 jiffies reach the first
// tv5 cascade.
TEST_F(timer_wheel, far_timers_cascade_through_every_level)
{
	reset_wheel(0x4000000ul * 5 - 3);
	wheel_timer a{}, b{};
	a.function = b.function = record_fn;
	a.data = 1;
	b.data = 2;
	init_timer(&a);
	init_timer(&b);
	unsigned long due_a = jiffies + (1ul << 26) + 5;
	unsigned long due_b = jiffies + (1ul << 36);
	mod_timer(&a, due_a);
	mod_timer(&b, due_b);
	advance((1ul << 26) + 4);
	EXPECT_TRUE(fired.empty());
	advance(1);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].data, 1u);
	EXPECT_EQ(fired[0].at, due_a);
	EXPECT_TRUE(timer_pending(&b));
	EXPECT_EQ(b.expires, due_b);
	del_timer(&b);
}

// From a clock unaligned at every level, timers in non-zero slots of tv4
// (2^20 k + r ahead) and tv5 (2^26 k + r), all armed at once and each
// checked on the jiffy before its expiry and on its expiry.
TEST_F(timer_wheel, far_levels_cascaded_from_the_wrong_level)
{
	const unsigned long start = 0x8b45677; // tv5 slot 2, tv4 11, tv3 17, tv2 22, tv1 0x77
	struct row {
		unsigned long unit, k, r;
	} rows[] = {
		{1ul << 20, 1, 0},
		{1ul << 20, 1, 1},
		{1ul << 20, 2, 255},
		{1ul << 20, 5, (1ul << 14) - 1},
		{1ul << 20, 17, 12345},
		{1ul << 20, 37, (1ul << 20) - 1},
		{1ul << 20, 52, 0x9876},
		{1ul << 20, 63, 0x7777},
		{1ul << 26, 1, 0},
		{1ul << 26, 1, 3},
		{1ul << 26, 2, (1ul << 20) + 1},
		{1ul << 26, 3, 0x3fffff},
	};
	constexpr size_t n = sizeof(rows) / sizeof(rows[0]);
	reset_wheel(start);
	std::vector<wheel_timer> t(n);
	std::vector<unsigned long> due(n), order(n);
	for (size_t i = 0; i < n; i++) {
		t[i].function = record_fn;
		t[i].data = i;
		init_timer(&t[i]);
		due[i] = start + rows[i].unit * rows[i].k + rows[i].r;
		mod_timer(&t[i], due[i]);
		order[i] = i;
	}
	std::sort(order.begin(), order.end(), [&](unsigned long a, unsigned long b) { return due[a] < due[b]; });
	auto what = [&](unsigned long i) {
		return "2^" + std::to_string(__builtin_ctzl(rows[i].unit)) + " * " + std::to_string(rows[i].k) +
		       " + " + std::to_string(rows[i].r);
	};
	for (size_t done = 0; done < n;) {
		unsigned long i = order[done];
		advance(due[i] - 1 - jiffies);
		ASSERT_EQ(fired.size(), done) << "early, before " << what(i);
		advance(1);
		size_t same = 1;
		while (done + same < n && due[order[done + same]] == due[i])
			same++;
		ASSERT_EQ(fired.size(), done + same) << "late: " << what(i);
		for (size_t j = done; j < done + same; j++) {
			EXPECT_EQ(due[fired[j].data], due[i]) << what(fired[j].data) << " fired with " << what(i);
			EXPECT_EQ(fired[j].at, due[i]) << what(fired[j].data);
		}
		done += same;
	}
}

wheel_timer *self_timer;
int self_rearms;
void rearming_fn(unsigned long data)
{
	EXPECT_FALSE(timer_pending(self_timer));
	// While the handler runs, the base reports it busy.
	EXPECT_EQ(try_to_del_timer_sync(self_timer), -1);
	EXPECT_EQ(del_timer(self_timer), 0);
	if (++self_rearms < 3)
		mod_timer(self_timer, jiffies + 2);
	fired.push_back({data, jiffies});
}

TEST_F(timer_wheel, handler_may_rearm_its_own_timer)
{
	wheel_timer t{};
	t.function = rearming_fn;
	init_timer(&t);
	self_timer = &t;
	self_rearms = 0;
	mod_timer(&t, jiffies + 1);
	for (int i = 0; i < 10; i++)
		advance(1);
	ASSERT_EQ(fired.size(), 3u);
	EXPECT_EQ(fired[1].at - fired[0].at, 2u);
	EXPECT_EQ(try_to_del_timer_sync(&t), 0);
}

TEST_F(timer_wheel, init_timer_records_no_start_info_and_deferrable_keeps_its_flag)
{
	wheel_timer t;
	__builtin_memset(&t, 0x5a, sizeof(t));
	init_timer_deferrable(&t);
	EXPECT_EQ(t.link.next, nullptr);
	EXPECT_EQ(t.start_site, nullptr);
	EXPECT_EQ(t.start_pid, -1);
	EXPECT_EQ((unsigned long)t.base & 1, 1u);
	EXPECT_EQ(t.expires, 0x5a5a5a5a5a5a5a5aul); // left to the caller
	t.function = record_fn;
	mod_timer(&t, jiffies + 3);
	EXPECT_NE(t.start_site, nullptr);
	EXPECT_STREQ(t.start_comm, "swapper");
	EXPECT_EQ((unsigned long)t.base & 1, 1u);
	advance(3);
	EXPECT_EQ(fired.size(), 1u);
}

// A second processor's base, then its death: the survivor takes its
// timers, which still run on time.
TEST_F(timer_wheel, dead_processor_timers_move_to_the_survivor)
{
	long live = host_kmalloc_live;
	ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)1l), NOTIFY_OK);
	EXPECT_EQ(host_kmalloc_live, live + 1);
	host_pda.cpunumber = 1;
	wheel_timer t{};
	t.function = record_fn;
	t.data = 11;
	init_timer(&t);
	mod_timer(&t, jiffies + 300);
	host_pda.cpunumber = 0;
	EXPECT_EQ(timer_cpu_notify(nullptr, CPU_DEAD, (void *)1l), NOTIFY_OK);
	advance(299);
	EXPECT_TRUE(fired.empty());
	advance(1);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].at, t.expires);
	// A re-plug reuses the base it had.
	EXPECT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)1l), NOTIFY_OK);
	EXPECT_EQ(host_kmalloc_live, live + 1);
}

TEST_F(timer_wheel, rearming_from_another_processor_moves_the_timer)
{
	ASSERT_EQ(timer_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)2l), NOTIFY_OK);
	wheel_timer t{};
	t.function = record_fn;
	init_timer(&t);
	mod_timer(&t, jiffies + 5);
	host_pda.cpunumber = 2;
	EXPECT_EQ(mod_timer(&t, jiffies + 6), 1);
	host_pda.cpunumber = 0;
	advance(10);
	EXPECT_TRUE(fired.empty()); // processor 0's wheel no longer has it
	host_pda.cpunumber = 2;
	run_timer_softirq(nullptr);
	host_pda.cpunumber = 0;
	ASSERT_EQ(fired.size(), 1u);
}

} // namespace

static void leaks_a_preempt_count(unsigned long data) { preempt_count() += (unsigned int)data; }

// A handler that returns with another preemption count stops the system;
// one that leaves it alone runs on.
TEST_F(timer_wheel, handler_leaving_preempt_count_changed_is_fatal)
{
	wheel_timer t{};
	t.function = leaks_a_preempt_count;
	t.data = 0;
	init_timer(&t);
	mod_timer(&t, jiffies + 1);
	advance(1);
	EXPECT_EQ(preempt_count(), 0u);
	t.data = 1;
	mod_timer(&t, jiffies + 1);
	EXPECT_DEATH(advance(1), "kernel BUG at .*kernel/timer.cpp");
}
