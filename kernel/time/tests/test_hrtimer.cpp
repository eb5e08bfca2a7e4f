// High-resolution timers on an injected clock: tree order, forwarding,
// cancels, the tick-driven checks, the switch to high resolution and the
// sleeps. The tick layer below is a fake one-shot device that records
// what it was programmed for; schedule() moves the clock to the next
// expiry and runs the tick.
#include <quarn/hrtimer.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/interrupt.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <gtest/gtest.h>
#include <vector>
#include "host_shims.h"

// Puts fakes in place of the kernel services around the high-resolution timers, then drives the
// timers from a single thread. Time stands still unless a test assigns fake_mono or calls
// tick_at() or schedule(), so expected expiries and wake-up times can be worked out exactly.
// Direct tests arm timers, tick, and compare the tags that handlers appended to fired. Sleep tests
// go through schedule(), which ticks until wake_up_process() marks the task running or the planned
// signal arrives. The fixture empties the timer bases and the fake device's records before each
// test, but the clock and the handlers' result variables carry over.
DEFINE_SEQLOCK(xtime_lock);
volatile unsigned long jiffies = INITIAL_JIFFIES;

namespace {
// SetUp() leaves this alone, so a test begins wherever the previous one stopped, possibly between
// two whole milliseconds. Armed expiries are therefore computed from the current value and not
// written as fixed times.
s64 fake_mono = 5'000'000'000;		// monotonic now
s64 fake_wall_offset = 1'600'000'000'000'000'000; // wall = monotonic + this
bool highres_possible;
// Holds accepted requests only: one refused with -ETIME leaves no entry.
std::vector<s64> programmed; // what the tick device was asked for
int softirq_raised;
// Used up on delivery: schedule() sets it back to -1. signal_now then stays true until a test or
// SetUp() clears it.
s64 signal_at = -1; // monotonic time a signal arrives, or none
bool signal_now;
} // namespace

extern "C" {
ktime_t ktime_get(void) { return fake_mono; }
ktime_t ktime_get_real(void) { return fake_mono + fake_wall_offset; }
struct timespec current_kernel_time(void) { return ns_to_timespec(fake_mono + fake_wall_offset); }
void getboottime(struct timespec *ts) { *ts = ns_to_timespec(fake_wall_offset); }
void monotonic_to_bootbased(struct timespec *ts) {}

int tick_program_this_cpu(ktime_t expires, int force)
{
	// An expiry equal to the present already counts as missed. With force set the check is
	// skipped, and even a past time is recorded as programmed.
	if (!force && expires <= fake_mono)
		return -ETIME;
	programmed.push_back(expires);
	return 0;
}
int tick_init_highres(void) { return 0; }
void tick_setup_sched_timer(void) {}
// The answer is no whenever allow_nohz is set, whatever the test chose in highres_possible.
int tick_highres_possible(int allow_nohz) { return highres_possible && !allow_nohz; }
void tick_emulation_cancel(int cpu) {}
void clockevents_notify(unsigned long reason, void *arg) {}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
void timer_stats_account_hrtimer(struct hrtimer *timer) {}
void open_softirq(int nr, void (*action)(struct softirq_action *h)) {}
void raise_softirq(unsigned int nr)
{
	// Raising only counts. No softirq runs by itself here, so a test calls hrtimer_run_pending()
	// when it wants the pending handlers to run.
	if (nr == HRTIMER_SOFTIRQ)
		softirq_raised++;
}

int signal_pending(struct task_struct *p) { return signal_now; }

// User memory: this one page faults.
char user_fault_page[16];
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	// The return value is the number of bytes not copied, so n means that nothing was. Only the
	// exact start address of the page faults.
	if (to == user_fault_page)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (from == user_fault_page)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
struct thread_info *host_current_thread_info(void)
{
	// One static object serves all tests, so its restart_block keeps what the last sleep stored.
	// Tests that look at it clear it first.
	static struct thread_info ti;
	return &ti;
}
int wake_up_process(struct task_struct *p)
{
	// This state is what ends the loop in schedule(): a sleep timer that expires inside a tick
	// wakes the task, and the next loop check sees it running.
	p->state = TASK_RUNNING;
	return 1;
}

// One tick at the given monotonic time.
static void tick_at(s64 t)
{
	fake_mono = t;
	// The order matters: this call runs the interrupt-safe handlers and moves due softirq timers
	// to the pending list, which hrtimer_run_pending() then works off. Swapped, a softirq timer
	// would wait for another tick.
	hrtimer_run_queues();
	hrtimer_run_pending();
}

// The sleeper's wait: ticks at whole milliseconds until woken or a
// signal arrives.
void schedule(void)
{
	// The bound stops a sleeper that nobody wakes after 100000 ticks, about 100 s of fake time, so
	// a lost wake-up shows as a failed check instead of a hang.
	for (int n = 0; n < 100000 && current->state != TASK_RUNNING; n++) {
		// The next tick is strictly later than now: from 5'000'000'000 it is 5'001'000'000, and
		// from 5'000'360'000 it is the same.
		s64 next = (fake_mono / 1'000'000 + 1) * 1'000'000;
		// A signal due at the same moment as a tick wins, and that tick does not run. With a start
		// on a whole millisecond and a signal 4 ms later, ticks run at 1, 2 and 3 ms and the
		// signal ends the wait at 4 ms.
		if (signal_at >= 0 && next >= signal_at) {
			fake_mono = signal_at;
			signal_at = -1;
			signal_now = true;
			current->state = TASK_RUNNING;
			return;
		}
		tick_at(next);
	}
}

}

namespace {

// Gives each test empty timer bases on processor 0 and quiet fakes. Tests must clear fired and set
// their own counters, because those are not touched here. nanosleep_checks_its_request also calls
// SetUp() itself, once per row.
struct hrtimer_test : ::testing::Test {
	void SetUp() override
	{
		hrtimers_init();
		hrtimer_cpu_base *cb = hrtimer_cpu_base_of(0);
		for (auto &b : cb->clock_base) {
			// Queued timers are mostly locals of the test bodies, so one left behind by a test
			// that stopped early would be a dangling node. Root and cached first are dropped
			// together because they must agree.
			b.active = RB_ROOT;
			b.first = nullptr;
			// The switch to high resolution lowers this to 1 ns; the forwarding rows that expect
			// the low-resolution step need it put back.
			b.resolution = HRTIMER_LOWRES_RESOLUTION;
			b.offset = 0;
		}
		cb->nr_events = 0;
		highres_possible = false;
		programmed.clear();
		softirq_raised = 0;
		signal_at = -1;
		signal_now = false;
		current->state = TASK_RUNNING;
		host_log.clear();
	}
};

// Tags in the order the handlers ran.
std::vector<int> fired;

// Wraps a timer with a number so that record_fire(), which is handed only the hrtimer, can get
// back to the tag with container_of.
struct tagged_timer {
	hrtimer timer;
	int tag;
};

enum hrtimer_restart record_fire(hrtimer *t)
{
	fired.push_back(container_of(t, tagged_timer, timer)->tag);
	return HRTIMER_NORESTART;
}

// Prepares the timer without arming it. cb_mode decides whether the handler runs straight from the
// tick or goes through the pending list.
void setup_tagged(tagged_timer &t, int tag, int cb_mode)
{
	hrtimer_init(&t.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	t.timer.function = record_fire;
	t.timer.cb_mode = cb_mode;
	t.tag = tag;
}

// Reads the cached leftmost node and does not walk the tree, so it also checks that the cache is
// kept up to date. Null means an empty base.
hrtimer *first_of(int clock)
{
	rb_node *n = hrtimer_cpu_base_of(0)->clock_base[clock].first;
	return n ? rb_entry(n, hrtimer, node) : nullptr;
}

TEST_F(hrtimer_test, timers_run_in_expiry_order_equal_expiries_in_arming_order)
{
	const s64 at[] = {5, 3, 9, 3, 1, 9};
	tagged_timer t[6];
	fired.clear();
	s64 earliest = KTIME_MAX;
	for (int i = 0; i < 6; i++) {
		setup_tagged(t[i], i, HRTIMER_CB_IRQSAFE);
		EXPECT_EQ(hrtimer_start(&t[i].timer, fake_mono + at[i] * 1'000'000, HRTIMER_MODE_ABS), 0);
		earliest = std::min(earliest, fake_mono + at[i] * 1'000'000);
		// The leftmost timer is cached as the base's first.
		ASSERT_NE(first_of(CLOCK_MONOTONIC), nullptr);
		EXPECT_EQ(first_of(CLOCK_MONOTONIC)->expires, earliest) << "after arming " << i;
	}
	// tick_at() changes fake_mono, so the start is taken once; adding to fake_mono inside the loop
	// would make the steps grow.
	s64 start = fake_mono;
	for (int ms = 1; ms <= 10; ms++)
		tick_at(start + ms * 1'000'000);
	// Tag 4 is due at 1 ms, tags 1 and 3 at 3 ms, tag 0 at 5 ms, tags 2 and 5 at 9 ms. Both pairs
	// of equals come out in the order they were armed.
	EXPECT_EQ(fired, (std::vector<int>{4, 1, 3, 0, 2, 5}));
	EXPECT_EQ(first_of(CLOCK_MONOTONIC), nullptr);
	for (auto &x : t)
		EXPECT_EQ(x.timer.state, HRTIMER_STATE_INACTIVE);
}

TEST_F(hrtimer_test, rearming_a_queued_timer_moves_it_and_reports_it_was_active)
{
	tagged_timer a, b;
	fired.clear();
	setup_tagged(a, 1, HRTIMER_CB_IRQSAFE);
	setup_tagged(b, 2, HRTIMER_CB_IRQSAFE);
	EXPECT_EQ(hrtimer_start(&a.timer, fake_mono + 1'000'000, HRTIMER_MODE_ABS), 0);
	EXPECT_EQ(hrtimer_start(&b.timer, fake_mono + 2'000'000, HRTIMER_MODE_ABS), 0);
	// The result 1 says the timer was still queued. It moves from 1 ms to 3 ms, which leaves the
	// other timer, due at 2 ms, as the first.
	EXPECT_EQ(hrtimer_start(&a.timer, fake_mono + 3'000'000, HRTIMER_MODE_ABS), 1);
	EXPECT_EQ(first_of(CLOCK_MONOTONIC), &b.timer);
	s64 start = fake_mono;
	for (int ms = 1; ms <= 3; ms++)
		tick_at(start + ms * 1'000'000);
	EXPECT_EQ(fired, (std::vector<int>{2, 1}));
}

TEST_F(hrtimer_test, forward_counts_overruns)
{
	const s64 res = HRTIMER_LOWRES_RESOLUTION;
	struct row {
		const char *what;
		s64 expires, now, interval;
		unsigned long orun;
		s64 new_expires;
	} rows[] = {
		{"now before expiry: nothing", 10'000'000, 9'000'000, 2'000'000, 0, 10'000'000},
		{"now at expiry: one step", 10'000'000, 10'000'000, 2'000'000, 1, 12'000'000},
		{"within one interval", 10'000'000, 11'000'000, 2'000'000, 1, 12'000'000},
		{"several intervals", 10'000'000, 17'500'000, 2'000'000, 4, 18'000'000},
		{"now exactly expiry + 3 intervals: 4, after now", 10'000'000, 16'000'000, 2'000'000, 4, 18'000'000},
		{"interval below resolution uses the resolution", 0, 500'000, 1'000, 1, res},
		{"interval below resolution, several", 0, 3 * res, 10, 4, 4 * res},
		{"huge interval saturates", 1'000'000'000, 2'000'000'000, KTIME_MAX, 1, KTIME_MAX},
		{"huge gap, last step saturates", 0, KTIME_MAX - 1, KTIME_MAX / 2, 3, KTIME_MAX},
	};
	// From the expiry on, the count is the whole intervals passed plus one. Expiry 10 ms, now 17.5
	// ms and interval 2 ms give 3 + 1 = 4 and a new expiry of 18 ms. At exactly 16 ms three steps
	// would land on now, which is not later than now, so a fourth is taken. In the last row
	// KTIME_MAX is odd, so two halves reach KTIME_MAX - 1, which is now, and the third step
	// saturates.
	for (const auto &r : rows) {
		hrtimer t;
		hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		t.expires = r.expires;
		unsigned long orun = hrtimer_forward(&t, r.now, r.interval);
		EXPECT_EQ(orun, r.orun) << r.what << ": expires " << r.expires << " now " << r.now << " interval "
					<< r.interval;
		EXPECT_EQ(t.expires, r.new_expires) << r.what;
		if (r.orun) {
			EXPECT_GT(t.expires, r.now) << r.what;
		}
	}
}

TEST_F(hrtimer_test, add_safe_saturates_on_overflow)
{
	struct row {
		s64 a, b, sum;
	} rows[] = {
		{1, 2, 3},
		{KTIME_MAX - 1, 10, KTIME_MAX},
		{KTIME_MAX, KTIME_MAX, KTIME_MAX},
		{KTIME_MAX - 10, 10, KTIME_MAX},
	};
	// The last row reaches KTIME_MAX exactly without overflowing, while KTIME_MAX - 1 plus 10
	// would pass it by 9. Both must give the same sum.
	for (const auto &r : rows)
		EXPECT_EQ(ktime_add_safe(r.a, r.b), r.sum) << r.a << " + " << r.b;
}

int self_cancel_result;
unsigned long self_state;
enum hrtimer_restart cancel_myself(hrtimer *t)
{
	// The handler is running, so the cancel can neither remove the timer nor wait for it and
	// reports -1. The state read next holds the callback bit alone, because the timer left the
	// queue before its handler was called.
	self_cancel_result = hrtimer_try_to_cancel(t);
	self_state = t->state;
	return HRTIMER_NORESTART;
}

TEST_F(hrtimer_test, cancel_of_queued_inactive_and_running_timers)
{
	tagged_timer a, b;
	fired.clear();
	setup_tagged(a, 1, HRTIMER_CB_IRQSAFE);
	setup_tagged(b, 2, HRTIMER_CB_IRQSAFE);
	EXPECT_EQ(hrtimer_try_to_cancel(&a.timer), 0) << "never armed";

	hrtimer_start(&a.timer, fake_mono + 1'000'000, HRTIMER_MODE_ABS);
	hrtimer_start(&b.timer, fake_mono + 2'000'000, HRTIMER_MODE_ABS);
	// Checked before the cancel so that the null expected afterwards proves a clearing and not a
	// field that was never set.
	EXPECT_NE(a.timer.start_site, nullptr);
	EXPECT_EQ(hrtimer_cancel(&a.timer), 1);
	EXPECT_EQ(a.timer.state, HRTIMER_STATE_INACTIVE);
	EXPECT_EQ(a.timer.start_site, nullptr) << "statistics start info cleared";
	EXPECT_EQ(first_of(CLOCK_MONOTONIC), &b.timer) << "the next timer became the first";
	EXPECT_EQ(hrtimer_try_to_cancel(&a.timer), 0) << "second cancel";

	// A handler that cancels its own timer finds it running (only the
	// modes that run with the base lock released may try).
	hrtimer c;
	hrtimer_init(&c, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	c.function = cancel_myself;
	for (int mode : {HRTIMER_CB_SOFTIRQ, HRTIMER_CB_IRQSAFE_NO_SOFTIRQ}) {
		c.cb_mode = mode;
		// None of the expected results is 99, so a handler that did not run cannot pass by leaving
		// an old value.
		self_cancel_result = 99;
		hrtimer_start(&c, 500'000, HRTIMER_MODE_REL);
		tick_at(fake_mono + 1'000'000);
		EXPECT_EQ(self_cancel_result, -1) << "mode " << mode;
		EXPECT_EQ(self_state, HRTIMER_STATE_CALLBACK) << "mode " << mode;
		EXPECT_EQ(c.state, HRTIMER_STATE_INACTIVE) << "mode " << mode;
	}
	tick_at(fake_mono + 2'000'000);
	// The second timer was due 2 ms after arming, and the ticks above have moved the clock 4 ms.
	// It ran once, and the cancelled one did not run.
	EXPECT_EQ(fired, (std::vector<int>{2}));
}

TEST_F(hrtimer_test, relative_realtime_timers_go_on_the_monotonic_base)
{
	hrtimer rel, abs;
	// A relative wait must not change length when the wall clock is set, hence the monotonic base.
	// The timer initialised as absolute stays on the realtime base even when it is later started
	// with a relative time.
	hrtimer_init(&rel, CLOCK_REALTIME, HRTIMER_MODE_REL);
	hrtimer_init(&abs, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(rel.base->index, CLOCK_MONOTONIC);
	EXPECT_EQ(abs.base->index, CLOCK_REALTIME);
	EXPECT_EQ(rel.start_pid, -1);

	abs.function = record_fire;
	abs.cb_mode = HRTIMER_CB_IRQSAFE;
	hrtimer_start(&abs, 3'000'000, HRTIMER_MODE_REL);
	EXPECT_EQ(abs.expires, ktime_get_real() + 3'000'000) << "relative on the realtime clock";
	EXPECT_EQ(hrtimer_get_remaining(&abs), 3'000'000);
	fake_mono += 1'000'000;
	EXPECT_EQ(hrtimer_get_remaining(&abs), 2'000'000);
	EXPECT_EQ(hrtimer_cancel(&abs), 1);
}

TEST_F(hrtimer_test, tick_driven_mode_defers_softirq_timers_to_the_pending_list)
{
	tagged_timer soft, hard;
	fired.clear();
	setup_tagged(soft, 1, HRTIMER_CB_SOFTIRQ);
	setup_tagged(hard, 2, HRTIMER_CB_IRQSAFE);
	hrtimer_start(&soft.timer, fake_mono + 500'000, HRTIMER_MODE_ABS);
	hrtimer_start(&hard.timer, fake_mono + 600'000, HRTIMER_MODE_ABS);
	fake_mono += 1'000'000;
	// The two halves of a tick are called apart so that the pending state between them can be
	// seen. The softirq timer is due first, at 0.5 ms against 0.6 ms, yet its handler runs second.
	hrtimer_run_queues();
	EXPECT_EQ(fired, (std::vector<int>{2})) << "the interrupt-safe one ran from the tick";
	EXPECT_EQ(soft.timer.state, HRTIMER_STATE_PENDING);
	hrtimer_run_pending();
	EXPECT_EQ(fired, (std::vector<int>{2, 1}));
	EXPECT_EQ(soft.timer.state, HRTIMER_STATE_INACTIVE);

	timespec res;
	EXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	EXPECT_EQ(res.tv_sec, 0);
	EXPECT_EQ(res.tv_nsec, HRTIMER_LOWRES_RESOLUTION);
}

int periodic_runs;
enum hrtimer_restart periodic(hrtimer *t)
{
	periodic_runs++;
	// The expiry has to be moved past now before HRTIMER_RESTART is returned, or the timer would
	// be queued again already due. The base's own clock is used because the expiry is measured on
	// it.
	hrtimer_forward(t, t->base->get_time(), 1'000'000);
	return periodic_runs < 3 ? HRTIMER_RESTART : HRTIMER_NORESTART;
}

TEST_F(hrtimer_test, a_restarting_handler_runs_once_per_period)
{
	for (int mode : {HRTIMER_CB_SOFTIRQ, HRTIMER_CB_IRQSAFE}) {
		hrtimer t;
		hrtimer_init(&t, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		t.function = periodic;
		t.cb_mode = mode;
		periodic_runs = 0;
		// Starting on a whole millisecond puts the ticks exactly on the expiries: the ticks at 0,
		// 1 and 2 ms each run the handler, and those at 3, 4 and 5 ms find nothing queued.
		s64 start = (fake_mono / 1'000'000 + 1) * 1'000'000;
		hrtimer_start(&t, start, HRTIMER_MODE_ABS);
		for (int ms = 0; ms < 6; ms++)
			tick_at(start + ms * 1'000'000);
		EXPECT_EQ(periodic_runs, 3) << "mode " << mode;
		EXPECT_EQ(t.state, HRTIMER_STATE_INACTIVE) << "mode " << mode;
	}
}

TEST_F(hrtimer_test, highres_switch_programs_the_device_for_the_earliest_timer)
{
	tagged_timer a, b, soft;
	fired.clear();
	setup_tagged(a, 1, HRTIMER_CB_IRQSAFE);
	setup_tagged(b, 2, HRTIMER_CB_IRQSAFE);
	setup_tagged(soft, 3, HRTIMER_CB_SOFTIRQ);

	// Not possible: the processor stays tick-driven.
	hrtimer_run_pending();
	EXPECT_EQ(hrtimer_cpu_base_of(0)->hres_active, 0);
	// The boot option off keeps it so even when the tick layer allows it.
	highres_possible = true;
	hrtimer_hres_enabled = 0;
	hrtimer_run_pending();
	EXPECT_EQ(hrtimer_cpu_base_of(0)->hres_active, 0);
	// Restored within the test, since SetUp() does not reset this option and later tests need the
	// switch to work.
	hrtimer_hres_enabled = 1;
	hrtimer_run_pending();
	ASSERT_EQ(hrtimer_cpu_base_of(0)->hres_active, 1);
	EXPECT_NE(host_log.find("Switched to high resolution mode on CPU 0\n"), std::string::npos) << host_log;
	timespec res;
	EXPECT_EQ(hrtimer_get_res(CLOCK_REALTIME, &res), 0);
	EXPECT_EQ(res.tv_nsec, 1);

	programmed.clear();
	hrtimer_start(&a.timer, fake_mono + 300'000, HRTIMER_MODE_ABS);
	hrtimer_start(&b.timer, fake_mono + 200'000, HRTIMER_MODE_ABS);
	hrtimer_start(&soft.timer, fake_mono + 250'000, HRTIMER_MODE_ABS);
	// The timer at 300 µs is the first one, and the one at 200 µs is earlier still, so both reach
	// the device. The one at 250 µs falls behind the earliest and adds no entry.
	EXPECT_EQ(programmed, (std::vector<s64>{fake_mono + 300'000, fake_mono + 200'000}))
		<< "only a new earliest reprograms";

	// Cancelling the earliest reprograms for the next one.
	programmed.clear();
	EXPECT_EQ(hrtimer_cancel(&b.timer), 1);
	EXPECT_EQ(programmed, (std::vector<s64>{fake_mono + 250'000}));

	clock_event_device dev = {};
	// At 260 µs only the softirq timer, due at 250 µs, has expired. The interrupt parks it on the
	// pending list and aims the device at the remaining timer, 300 - 260 = 40 µs ahead.
	fake_mono += 260'000;
	programmed.clear();
	hrtimer_interrupt(&dev);
	EXPECT_EQ(hrtimer_cpu_base_of(0)->nr_events, 1u);
	EXPECT_TRUE(fired.empty());
	EXPECT_EQ(soft.timer.state, HRTIMER_STATE_PENDING);
	EXPECT_EQ(softirq_raised, 1);
	EXPECT_EQ(programmed, (std::vector<s64>{fake_mono + 40'000}));
	hrtimer_run_pending();
	EXPECT_EQ(fired, (std::vector<int>{3}));

	// Armed already due: a sleeper-mode timer is not queued at all, a
	// software-interrupt one goes to the pending list.
	hrtimer_sleeper sl;
	hrtimer_init(&sl.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(&sl, current);
	hrtimer_start(&sl.timer, fake_mono - 1, HRTIMER_MODE_ABS);
	EXPECT_EQ(sl.timer.state, HRTIMER_STATE_INACTIVE);
	softirq_raised = 0;
	hrtimer_start(&soft.timer, fake_mono - 1, HRTIMER_MODE_ABS);
	EXPECT_EQ(soft.timer.state, HRTIMER_STATE_PENDING);
	EXPECT_EQ(softirq_raised, 1);
	hrtimer_run_pending();

	// The clock is now 360 µs past the arming, so the timer due at 300 µs runs straight from the
	// interrupt. With nothing left in the queues, expires_next goes to KTIME_MAX.
	fake_mono += 100'000;
	hrtimer_interrupt(&dev);
	EXPECT_EQ(fired, (std::vector<int>{3, 3, 1}));
	EXPECT_EQ(hrtimer_cpu_base_of(0)->expires_next, KTIME_MAX);
}

TEST_F(hrtimer_test, sleeps_last_at_least_the_time_asked)
{
	struct row {
		const char *what;
		s64 ns;
		s64 max_ns; // ticks fall on whole milliseconds
	} rows[] = {
		{"1 ms: one or two ticks", 1'000'000, 2'000'000},
		{"2.5 ms", 2'500'000, 4'000'000},
		{"1 s", 1'000'000'000, 1'001'000'000},
	};
	for (const auto &r : rows) {
		hrtimer_sleeper sl;
		hrtimer_init(&sl.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		// For a relative sleep the length is passed in the expiry field; by the time
		// do_nanosleep() returns, the field holds the absolute end.
		sl.timer.expires = r.ns;
		s64 start = fake_mono;
		EXPECT_EQ(do_nanosleep(&sl, HRTIMER_MODE_REL), 1) << r.what;
		EXPECT_GE(fake_mono - start, r.ns) << r.what;
		// A sleeper wakes on the first tick at or after its end, so it oversleeps by less than 1
		// ms. From a whole millisecond, 2.5 ms takes 3 ms.
		EXPECT_LE(fake_mono - start, r.max_ns) << r.what;
		EXPECT_EQ(sl.timer.state, HRTIMER_STATE_INACTIVE) << r.what;
		EXPECT_EQ(current->state, TASK_RUNNING) << r.what;
	}
}

TEST_F(hrtimer_test, a_signal_ends_the_sleep_early_with_the_timer_cancelled)
{
	hrtimer_sleeper sl;
	hrtimer_init(&sl.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	sl.timer.expires = 10'000'000;
	s64 start = fake_mono;
	signal_at = start + 4'000'000;
	// Returns 0 where a completed sleep returns 1. The timer has to be off the queue by then,
	// because the sleeper is a local and its node would outlive it.
	EXPECT_EQ(do_nanosleep(&sl, HRTIMER_MODE_REL), 0);
	EXPECT_EQ(fake_mono, start + 4'000'000);
	EXPECT_EQ(sl.timer.state, HRTIMER_STATE_INACTIVE);
	EXPECT_EQ(first_of(CLOCK_MONOTONIC), nullptr);
	EXPECT_EQ(sl.timer.expires, start + 10'000'000) << "the absolute end is kept for a restart";
	EXPECT_EQ(current->state, TASK_RUNNING);
}


// Re-arms itself from its handler, which runs with the base lock
// released in this mode.
hrtimer rearming;
int rearm_result = 99, rearm_runs;
unsigned long rearm_state_inside;
enum hrtimer_restart rearm_from_handler(hrtimer *t)
{
	// Only the first run re-arms, so the second expiry ends the series.
	if (++rearm_runs == 1) {
		rearm_result = hrtimer_start(t, 2'000'000, HRTIMER_MODE_REL);
		rearm_state_inside = t->state;
	}
	return HRTIMER_NORESTART;
}

TEST_F(hrtimer_test, start_and_cancel_report_what_they_found)
{
	tagged_timer t;
	fired.clear();
	setup_tagged(t, 1, HRTIMER_CB_SOFTIRQ);
	hrtimer_cpu_base *cb = hrtimer_cpu_base_of(0);

	// Inactive: nothing to remove.
	EXPECT_EQ(hrtimer_try_to_cancel(&t.timer), 0);
	EXPECT_EQ(hrtimer_start(&t.timer, fake_mono + 500'000, HRTIMER_MODE_ABS), 0);
	EXPECT_EQ(t.timer.state, HRTIMER_STATE_ENQUEUED);

	// Pending for the software interrupt: a cancel takes it off the list.
	fake_mono += 1'000'000;
	hrtimer_run_queues();
	ASSERT_EQ(t.timer.state, HRTIMER_STATE_PENDING);
	EXPECT_EQ(cb->cb_pending.next, &t.timer.cb_entry);
	EXPECT_EQ(hrtimer_try_to_cancel(&t.timer), 1);
	EXPECT_EQ(t.timer.state, HRTIMER_STATE_INACTIVE);
	EXPECT_TRUE(list_empty(&cb->cb_pending));
	hrtimer_run_pending();
	EXPECT_TRUE(fired.empty()) << "a cancelled pending timer does not run";

	// Pending, then started again: removed from the list, queued anew,
	// and run once, at its new time.
	hrtimer_start(&t.timer, fake_mono - 1, HRTIMER_MODE_ABS);
	hrtimer_run_queues();
	ASSERT_EQ(t.timer.state, HRTIMER_STATE_PENDING);
	EXPECT_EQ(hrtimer_start(&t.timer, fake_mono + 2'000'000, HRTIMER_MODE_ABS), 1);
	EXPECT_EQ(t.timer.state, HRTIMER_STATE_ENQUEUED);
	EXPECT_TRUE(list_empty(&cb->cb_pending));
	hrtimer_run_pending();
	EXPECT_TRUE(fired.empty());
	tick_at(fake_mono + 3'000'000);
	EXPECT_EQ(fired, (std::vector<int>{1}));
	EXPECT_EQ(hrtimer_cancel(&t.timer), 0) << "it ran: nothing left to cancel";

	// Started from its own handler: it stays where it runs, is queued
	// while the handler still runs, and keeps the queued state after.
	hrtimer_init(&rearming, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	rearming.function = rearm_from_handler;
	rearming.cb_mode = HRTIMER_CB_IRQSAFE_NO_SOFTIRQ;
	rearm_runs = 0;
	hrtimer_start(&rearming, 500'000, HRTIMER_MODE_REL);
	tick_at(fake_mono + 1'000'000);
	// The timer was already off the queue while its handler ran, so the start found nothing to
	// remove and reports 0.
	EXPECT_EQ(rearm_result, 0);
	EXPECT_EQ(rearm_state_inside, HRTIMER_STATE_CALLBACK | HRTIMER_STATE_ENQUEUED);
	EXPECT_EQ(rearming.state, HRTIMER_STATE_ENQUEUED);
	// The handler armed it 2 ms after the same clock value, so this tick falls exactly on the
	// expiry, which counts as due.
	tick_at(fake_mono + 2'000'000);
	EXPECT_EQ(rearm_runs, 2);
	EXPECT_EQ(rearming.state, HRTIMER_STATE_INACTIVE);
}


TEST_F(hrtimer_test, nanosleep_checks_its_request)
{
	struct row {
		const char *what;
		long sec, nsec;
		bool fault;
		long result;
		s64 slept_min, slept_max;
	} rows[] = {
		{"nothing to sleep: to the next tick", 0, 0, false, 0, 0, 1'000'000},
		{"negative seconds", -1, 0, false, -EINVAL, 0, 0},
		{"nanoseconds a whole second", 0, 1'000'000'000, false, -EINVAL, 0, 0},
		{"negative nanoseconds", 1, -1, false, -EINVAL, 0, 0},
		{"request faults", 0, 1'000'000, true, -EFAULT, 0, 0},
		{"just under a second", 0, 999'999'999, false, 0, 999'999'999, 1'001'000'000},
	};
	for (const auto &r : rows) {
		SetUp();
		struct timespec req = {r.sec, r.nsec};
		// No valid time left looks like this, so any write to it shows.
		struct timespec rem = {-1, -1};
		s64 start = fake_mono;
		EXPECT_EQ(sys_nanosleep(user_in<struct timespec>(r.fault ? (struct timespec *)user_fault_page : &req), user_out<struct timespec>(&rem)), r.result) << r.what;
		EXPECT_GE(fake_mono - start, r.slept_min) << r.what;
		EXPECT_LE(fake_mono - start, r.slept_max) << r.what;
		EXPECT_EQ(rem.tv_sec, -1) << r.what << ": the time left is only written after a signal";
		EXPECT_EQ(first_of(CLOCK_MONOTONIC), nullptr) << r.what;
	}
	// With high resolution a sleep that is due already never sleeps.
	highres_possible = true;
	hrtimer_run_pending();
	ASSERT_EQ(hrtimer_cpu_base_of(0)->hres_active, 1);
	struct timespec zero = {0, 0};
	s64 start = fake_mono;
	EXPECT_EQ(sys_nanosleep(user_in<struct timespec>(&zero), user_out<struct timespec>(nullptr)), 0);
	// Only schedule() could have moved the clock here, so an unchanged value means the task did
	// not wait at all.
	EXPECT_EQ(fake_mono, start);
}

TEST_F(hrtimer_test, interrupted_relative_sleep_stores_the_time_left_and_restarts_to_the_first_end)
{
	struct restart_block *restart = &host_current_thread_info()->restart_block;
	*restart = {};
	struct timespec req = {0, 10'000'000}, rem = {-1, -1};
	s64 start = fake_mono;
	signal_at = start + 4'000'000;
	EXPECT_EQ(sys_nanosleep(user_in<struct timespec>(&req), user_out<struct timespec>(&rem)), -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(rem.tv_sec, 0);
	// The sleep ends at 10 ms and the signal came at 4 ms, which leaves 6 ms.
	EXPECT_EQ(rem.tv_nsec, 6'000'000);
	EXPECT_EQ(restart->fn, hrtimer_nanosleep_restart);
	EXPECT_EQ(restart->arg0, (unsigned long)CLOCK_MONOTONIC);
	EXPECT_EQ(restart->arg1, (unsigned long)&rem);
	// The restart keeps the absolute end and not the time left, so time spent between the signal
	// and the restart does not lengthen the sleep.
	EXPECT_EQ((s64)restart->arg3, start + 10'000'000);

	// Interrupted again, the restart stores the new time left and can
	// be restarted once more.
	signal_now = false;
	// signal_now had to be cleared first, or the restarted sleep would still see a signal pending.
	// This one comes at 7 ms, leaving 3 ms.
	signal_at = start + 7'000'000;
	EXPECT_EQ(restart->fn(restart), -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(rem.tv_nsec, 3'000'000);
	signal_now = false;
	EXPECT_EQ(restart->fn(restart), 0);
	EXPECT_GE(fake_mono, start + 10'000'000) << "it ends when the first sleep would have";
	EXPECT_LE(fake_mono, start + 11'000'000);
	EXPECT_EQ(first_of(CLOCK_MONOTONIC), nullptr);

	// Without a place for the time left the restart asks to be restarted.
	*restart = {};
	start = fake_mono;
	signal_at = start + 2'000'000;
	EXPECT_EQ(hrtimer_nanosleep(&req, user_out<struct timespec>(nullptr), HRTIMER_MODE_REL, CLOCK_MONOTONIC), -ERESTART_RESTARTBLOCK);
	// A zero here carries the missing address over to the restart, which must then skip storing
	// the time left.
	EXPECT_EQ(restart->arg1, 0ul);
	signal_now = false;
	signal_at = start + 3'000'000;
	EXPECT_EQ(restart->fn(restart), -ERESTART_RESTARTBLOCK);

	// A place that faults is reported.
	signal_now = false;
	// The sleep has to be interrupted for the time left to be written at all; 1 ms into 10 ms
	// there is some left, and the write hits the faulting page.
	signal_at = fake_mono + 1'000'000;
	EXPECT_EQ(sys_nanosleep(user_in<struct timespec>(&req), user_out<struct timespec>((struct timespec *)user_fault_page)), -EFAULT);
}

TEST_F(hrtimer_test, interrupted_absolute_sleep_restarts_unchanged_and_leaves_rmtp_alone)
{
	struct restart_block *restart = &host_current_thread_info()->restart_block;
	*restart = {};
	struct timespec until = ns_to_timespec(ktime_get_real() + 10'000'000), rem = {-1, -1};
	signal_at = fake_mono + 4'000'000;
	// The request names a fixed end, so the same call can simply be made again: no restart
	// function is recorded and no time left is stored.
	EXPECT_EQ(hrtimer_nanosleep(&until, user_out<struct timespec>(&rem), HRTIMER_MODE_ABS, CLOCK_REALTIME), -ERESTARTNOHAND);
	EXPECT_EQ(rem.tv_sec, -1);
	EXPECT_EQ(restart->fn, nullptr);
	EXPECT_EQ(first_of(CLOCK_REALTIME), nullptr);
	signal_now = false;
	// The repeated call uses the unchanged request and sleeps only the rest, up to the original
	// end.
	EXPECT_EQ(hrtimer_nanosleep(&until, user_out<struct timespec>(&rem), HRTIMER_MODE_ABS, CLOCK_REALTIME), 0);
	EXPECT_GE(ktime_get_real(), timespec_to_ns(&until));
}

} // namespace
