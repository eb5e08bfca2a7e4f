// High-resolution timer sleeps and handlers in either mode: while the tick
// drives the timer trees a sleep ends at the first tick after its expiry;
// once the processor runs in high-resolution mode it ends at its expiry.
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/hrtimer.h>
#include <quarn/kthread.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/time.h>
#include <asm/irqflags.h>

namespace {

// The mode of the processor the caller runs on; the caller stays there
// (kernel code is not preempted).
bool in_highres_mode(void) { return hrtimer_cpu_base_of(smp_processor_id())->hres_active; }

void resolution_follows_the_mode(struct ktest *t)
{
	struct timespec ts = {};
	KEXPECT_EQ(t, hrtimer_get_res(CLOCK_MONOTONIC, &ts), 0);
	KEXPECT_EQ(t, ts.tv_sec, 0);
	KEXPECT_EQ(t, ts.tv_nsec, in_highres_mode() ? 1 : HRTIMER_LOWRES_RESOLUTION);
	KEXPECT_EQ(t, hrtimer_get_res(CLOCK_REALTIME, &ts), 0);
	KEXPECT_EQ(t, ts.tv_nsec, in_highres_mode() ? 1 : HRTIMER_LOWRES_RESOLUTION);
}

// A timer that notes whether the interrupt running it was the one the
// device was set for at its own expiry: high-resolution mode aims the
// device at the earliest timer, the tick never does. A starved host makes
// the interrupt late, not aimed elsewhere.
struct aimed_timer {
	struct hrtimer timer;
	int fired;
	bool aimed;
};

enum hrtimer_restart note_aim(struct hrtimer *timer)
{
	auto *a = container_of(timer, aimed_timer, timer);
	a->aimed = hrtimer_cpu_base_of(smp_processor_id())->expires_next == timer->expires;
	WRITE_ONCE(a->fired, 1);
	return HRTIMER_NORESTART;
}

// Sleeps never end early; how late they end depends on the host, so the
// mode's promptness is judged by where the device was aimed.
void relative_sleeps_end_when_the_mode_says(struct ktest *t)
{
	static const struct {
		long ns;
		unsigned long min_jiffies, max_jiffies; // in low-resolution mode
		int rounds;
	} cases[] = {
		{200000, 0, 3, 20},
		{1000000, 1, 3, 20},
		{5000000, 5, 7, 8},
	};
	for (const auto &c : cases) {
		int lowres = 0, lowres_in_bounds = 0;
		for (int i = 0; i < c.rounds; i++) {
			struct hrtimer_sleeper s;
			hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
			s.timer.expires = c.ns;
			bool hres = in_highres_mode();
			unsigned long j = jiffies;
			ktime_t start = ktime_get();
			int done = do_nanosleep(&s, HRTIMER_MODE_REL);
			ktime_t took = ktime_get() - start;
			unsigned long d = jiffies - j;
			KEXPECT_EQ(t, done, 1);
			KEXPECT_EQ(t, current->state, TASK_RUNNING);
			KEXPECT(t, !hrtimer_active(&s.timer));
			if (took < c.ns)
				ktest_fail(t, __FILE__, __LINE__, "sleep of %ld ns ended after %lld ns", c.ns,
					   (long long)took);
			if (!hres) {
				lowres++;
				if (d < c.min_jiffies)
					ktest_fail(t, __FILE__, __LINE__, "sleep of %ld ns took %lu jiffies", c.ns, d);
				lowres_in_bounds += d <= c.max_jiffies;
			}
		}
		if (lowres && !lowres_in_bounds)
			ktest_fail(t, __FILE__, __LINE__, "sleeps of %ld ns: none of %d took at most %lu jiffies", c.ns,
				   lowres, c.max_jiffies);
	}

	// A 200 us timer started anywhere in a tick period falls before the
	// next tick four times in five: of twenty, some must be aimed at.
	static aimed_timer a;
	int aimed = 0, rounds = 20;
	bool hres = in_highres_mode();
	for (int i = 0; i < rounds; i++) {
		a = {};
		hrtimer_init(&a.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		a.timer.function = note_aim;
		a.timer.cb_mode = HRTIMER_CB_IRQSAFE;
		KEXPECT_EQ(t, hrtimer_start(&a.timer, 200000, HRTIMER_MODE_REL), 0);
		ktest_wait_until([&] { return READ_ONCE(a.fired); });
		aimed += a.aimed;
	}
	if (hres != in_highres_mode())
		return; // the switch came in between
	if (hres ? !aimed : aimed)
		ktest_fail(t, __FILE__, __LINE__, "%s mode: %d of %d timers ran from an interrupt aimed at them",
			   hres ? "high-resolution" : "low-resolution", aimed, rounds);
}

void absolute_sleep_ends_after_expiry(struct ktest *t)
{
	struct hrtimer_sleeper s;
	hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ktime_t until = ktime_get() + 3000000;
	s.timer.expires = until;
	KEXPECT_EQ(t, do_nanosleep(&s, HRTIMER_MODE_ABS), 1);
	KEXPECT(t, ktime_get() >= until);
}

// A sleeper woken by a signal gives up early and says so.
struct long_sleep {
	int result;
	unsigned long took;
	struct completion done;
};

int long_sleeper(void *data)
{
	auto *l = static_cast<long_sleep *>(data);
	struct hrtimer_sleeper s;
	hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	s.timer.expires = 1000000000; // a second
	unsigned long j = jiffies;
	l->result = do_nanosleep(&s, HRTIMER_MODE_REL);
	l->took = jiffies - j;
	clear_ti_thread_flag(task_thread_info(current), TI_SIGPENDING);
	complete(&l->done);
	return 0;
}

void signal_ends_sleep_early(struct ktest *t)
{
	static long_sleep l;
	l = {};
	l.result = -1;
	init_completion(&l.done);
	struct task_struct *k = kthread_run(long_sleeper, &l, "ktest-nanosleep");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	msleep(10);
	set_ti_thread_flag(task_thread_info(k), TI_SIGPENDING);
	wake_up_process(k);
	wait_for_completion(&l.done);
	KEXPECT_EQ(t, l.result, 0);
	KEXPECT(t, l.took < 100);
}

// Timers with handlers of their own.
struct counted_timer {
	struct hrtimer timer;
	int fired;
	int periods; // restart until this many
	ktime_t period;
};

enum hrtimer_restart count_fire(struct hrtimer *timer)
{
	auto *c = container_of(timer, counted_timer, timer);
	if (++c->fired >= c->periods)
		return HRTIMER_NORESTART;
	hrtimer_forward(timer, timer->base->get_time(), c->period);
	return HRTIMER_RESTART;
}

void handler_timers_fire_and_cancel(struct ktest *t)
{
	static counted_timer c;
	static const int modes[] = {HRTIMER_CB_SOFTIRQ, HRTIMER_CB_IRQSAFE};
	for (int mode : modes) {
		c = {};
		hrtimer_init(&c.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		c.timer.function = count_fire;
		c.timer.cb_mode = mode;
		c.periods = 1;
		KEXPECT_EQ(t, hrtimer_start(&c.timer, 2000000, HRTIMER_MODE_REL), 0);
		KEXPECT(t, hrtimer_active(&c.timer));
		ktest_wait_until([&] { return READ_ONCE(c.fired); });
		KEXPECT_EQ(t, c.fired, 1);
		KEXPECT(t, !hrtimer_active(&c.timer));
		KEXPECT_EQ(t, hrtimer_try_to_cancel(&c.timer), 0);

		// Cancelled before its time, it never fires.
		c.fired = 0;
		hrtimer_start(&c.timer, 5000000, HRTIMER_MODE_REL);
		KEXPECT_EQ(t, hrtimer_cancel(&c.timer), 1);
		msleep(10);
		KEXPECT_EQ(t, c.fired, 0);

		// Restarted from its handler every 2 ms, five times.
		c.periods = 5;
		c.period = 2000000;
		unsigned long missed = ktest_missed_ticks();
		unsigned long j = jiffies;
		ktime_t start = ktime_get();
		hrtimer_start(&c.timer, c.period, HRTIMER_MODE_REL);
		ktest_wait_until([&] { return READ_ONCE(c.fired) >= 5; });
		unsigned long d = jiffies - j;
		ktime_t took = ktime_get() - start;
		KEXPECT_EQ(t, c.fired, 5);
		// In high-resolution mode jiffies follow the emulated tick, which
		// may fall on either side of the start; the clock does not.
		unsigned long slack = ktest_missed_since(missed);
		if (in_highres_mode() ? took < 10000000 || took > 20000000 + (ktime_t)(slack * TICK_NSEC)
				       : d < 10 || d > 20 + slack)
			ktest_fail(t, __FILE__, __LINE__, "mode %d: five 2 ms periods took %lu jiffies, %lld ns",
				   mode, d, (long long)took);
		KEXPECT(t, !hrtimer_active(&c.timer));
	}
}

} // namespace

KTEST_SUITE(hrtimer, "hrtimer", KTEST_LATE,
	    {"resolution follows the mode", resolution_follows_the_mode},
	    {"relative sleeps end when the mode says", relative_sleeps_end_when_the_mode_says},
	    {"absolute sleep ends after expiry", absolute_sleep_ends_after_expiry},
	    {"a signal ends a sleep early", signal_ends_sleep_early},
	    {"handler timers fire and cancel", handler_timers_fire_and_cancel});
