// The interval timers' pure arithmetic: alarm's rounding of the time a
// timer had left, and microsecond settings made nanoseconds without
// overflowing.
#include <gtest/gtest.h>
#include <quarn/ktime.h>
#include <quarn/posix-timers.h>

TEST(itimer, alarm_rounds_to_the_nearest_second_but_never_to_zero)
{
	static const struct {
		long sec, usec;
		unsigned int want;
	} cases[] = {
		{0, 0, 0},	       // nothing was pending
		{0, 1, 1},	       // armed, however little is left
		{0, 200000, 1},	       // 0.2 s left is still an alarm
		{0, 500000, 1},	       // rounds up from half a second
		{5, 400000, 5},	       // 5.4 s: alarm(5) 4.6 s after alarm(10)
		{5, 499999, 5},
		{5, 500000, 6},
		{9, 999999, 10},
		{4294967295l, 0, 4294967295u}, // the largest alarm comes back whole
	};
	for (const auto &c : cases) {
		struct timeval tv = {c.sec, c.usec};
		EXPECT_EQ(itimer_alarm_seconds(&tv), c.want) << c.sec << " s " << c.usec << " us";
	}
}

TEST(itimer, timeval_to_ktime_saturates_beyond_the_last_second)
{
	static const struct {
		long sec, usec;
		ktime_t want;
	} cases[] = {
		{0, 0, 0},
		{0, 1, 1000},
		{1, 999999, 1999999000},
		{KTIME_SEC_MAX, 0, KTIME_SEC_MAX * 1000000000ll},
		{KTIME_SEC_MAX + 1, 0, KTIME_MAX},
		{0x7fffffffffffffffl, 999999, KTIME_MAX},
	};
	for (const auto &c : cases) {
		struct timeval tv = {c.sec, c.usec};
		EXPECT_EQ(ktime_from_timeval(&tv), c.want) << c.sec << " s " << c.usec << " us";
	}
}
