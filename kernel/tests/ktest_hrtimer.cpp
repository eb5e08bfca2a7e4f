// High-resolution timer sleeps while the tick drives the timer trees: a
// sleep ends at the first tick after its expiry.
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/time.h>

namespace {

void resolution_is_a_tick(struct ktest *t)
{
	struct timespec ts = {};
	KEXPECT_EQ(t, hrtimer_get_res(CLOCK_MONOTONIC, &ts), 0);
	KEXPECT_EQ(t, ts.tv_sec, 0);
	KEXPECT_EQ(t, ts.tv_nsec, HRTIMER_LOWRES_RESOLUTION);
}

void relative_sleeps_take_their_ticks(struct ktest *t)
{
	static const struct {
		long ns;
		unsigned long min_jiffies, max_jiffies;
		int rounds;
	} cases[] = {
		{1000000, 1, 3, 20},
		{5000000, 5, 7, 5},
	};
	for (const auto &c : cases) {
		for (int i = 0; i < c.rounds; i++) {
			struct hrtimer_sleeper s;
			hrtimer_init(&s.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
			s.timer.expires = c.ns;
			unsigned long j = jiffies;
			int done = do_nanosleep(&s, HRTIMER_MODE_REL);
			unsigned long d = jiffies - j;
			KEXPECT_EQ(t, done, 1);
			KEXPECT_EQ(t, current->state, TASK_RUNNING);
			KEXPECT(t, !hrtimer_active(&s.timer));
			if (d < c.min_jiffies || d > c.max_jiffies)
				ktest_fail(t, __FILE__, __LINE__, "sleep of %ld ns took %lu jiffies", c.ns, d);
		}
	}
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

} // namespace

KTEST_SUITE(hrtimer, "hrtimer", KTEST_LATE,
	    {"resolution is a tick", resolution_is_a_tick},
	    {"relative sleeps take their ticks", relative_sleeps_take_their_ticks},
	    {"absolute sleep ends after expiry", absolute_sleep_ends_after_expiry});
