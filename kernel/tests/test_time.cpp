// Jiffies conversions, second rounding and the time-record helpers.
#include <quarn/jiffies.h>
#include <quarn/time.h>
#include "host_shims.h"

// The test owns the tick counter, so time moves only when a test assigns it. A test that does must
// restore the initial value.
volatile unsigned long jiffies = INITIAL_JIFFIES;

namespace {

// A jiffy is 1 ms for the ms and us conversions, and microseconds round up: 4294965296 gives
// 4294966. Going back, 4294968 * 1000 exceeds 32 bits and wraps to 704. Clock ticks use the real
// jiffy of 999848 ns, so 1000 jiffies are 99.98 ticks, cut to 99. In the other direction a tick is
// 10 jiffies, saturating above the limit.
TEST(jiffies_conversions, table)
{
	struct row {
		const char *what;
		unsigned long got, want;
	} rows[] = {
		{"msecs 1000", msecs_to_jiffies(1000), 1000},
		{"msecs 0x7fffffff", msecs_to_jiffies(0x7fffffff), 0x7fffffff},
		{"msecs negative as int is the largest offset", msecs_to_jiffies(0x80000000u), MAX_JIFFY_OFFSET},
		{"usecs 1 is a whole jiffy", usecs_to_jiffies(1), 1},
		{"usecs 1000", usecs_to_jiffies(1000), 1},
		{"usecs 1001", usecs_to_jiffies(1001), 2},
		{"usecs at the limit", usecs_to_jiffies(4294965296u), 4294966},
		{"usecs one above the limit", usecs_to_jiffies(4294965297u), MAX_JIFFY_OFFSET},
		{"jiffies to msecs keeps 32 bits", jiffies_to_msecs(0x100000005ul), 5},
		{"jiffies to usecs", jiffies_to_usecs(7), 7000},
		{"jiffies to usecs wraps in 32 bits", jiffies_to_usecs(4294968), 704},
		{"1000 jiffies are 99 clock ticks", jiffies_to_clock_t(1000), 99},
		{"64-bit clock ticks", jiffies_64_to_clock_t(100000), 9998},
		{"clock ticks to jiffies", clock_t_to_jiffies(5), 50},
		{"clock ticks at the limit", clock_t_to_jiffies(0x1999999999999998ul), 0xfffffffffffffff0ul},
		{"clock ticks above the limit", clock_t_to_jiffies(0x1999999999999999ul), ~0ul},
		{"ns to clock ticks", nsec_to_clock_t(25000000), 2},
	};
	for (const row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(jiffies_conversions, timespec_and_timeval)
{
	// The same frac goes to both conversions in different units. 999848 is one real jiffy in
	// nanoseconds but almost a second in microseconds, hence 1 against 1001. A full second is
	// 1000.15 real jiffies and rounds up to 1001.
	struct row {
		const char *what;
		long sec, frac; // nanoseconds for timespec, microseconds for timeval
		unsigned long ts_want, tv_want;
	} rows[] = {
		{"zero", 0, 0, 0, 0},
		{"one nanosecond or microsecond is a jiffy", 0, 1, 1, 1},
		{"one jiffy's length", 0, 999848, 1, 1001},
		{"one second is 1001 real jiffies", 1, 0, 1001, 1001},
		{"capped seconds", 2198689003l, 5, 2199023254991ul, 2199023254992ul},
		{"beyond the cap", 0x7fffffffffffl, 999, 2199023254991ul, 2199023254992ul},
	};
	for (const row &r : rows) {
		struct timespec ts = {r.sec, r.frac};
		struct timeval tv = {r.sec, r.frac};
		EXPECT_EQ(timespec_to_jiffies(&ts), r.ts_want) << r.what;
		EXPECT_EQ(timeval_to_jiffies(&tv), r.tv_want) << r.what;
	}
	struct timespec ts;
	jiffies_to_timespec(1001, &ts);
	EXPECT_EQ(ts.tv_sec, 1);
	// 1001 * 999848 ns is 1000847848 ns.
	EXPECT_EQ(ts.tv_nsec, 847848);
	struct timeval tv;
	jiffies_to_timeval(2000, &tv);
	EXPECT_EQ(tv.tv_sec, 1);
	EXPECT_EQ(tv.tv_usec, 999696);
}

TEST(round_jiffies, rounds_to_whole_seconds_with_a_skew_per_processor)
{
	// Fixed at a whole second, because rounding also compares its result with the current time.
	jiffies = 1000;
	// A remainder below 250 rounds down, otherwise up. The skew is 3 jiffies per processor, added
	// before rounding and taken off after: for cpu 2, 5250 becomes 5256, rounds to 6000 and gives
	// 5994. A result not later than now is dropped in favour of the input, so 1100 does not become
	// 1000.
	struct row {
		const char *what;
		unsigned long j;
		int cpu;
		unsigned long want;
	} rows[] = {
		{"1249 ms past a second rounds down", 5249, 0, 5000},
		{"1250 ms past a second rounds up", 5250, 0, 6000},
		{"cpu 2 is 6 jiffies early", 5250, 2, 5994},
		{"cpu 2 rounds down by its own second", 5243, 2, 4994},
		{"landing on the current jiffy keeps the value", 1100, 0, 1100},
		{"landing before it keeps the value", 900, 0, 900},
	};
	for (const row &r : rows)
		EXPECT_EQ(__round_jiffies(r.j, r.cpu), r.want) << r.what;
	// The offset is rounded as an absolute time: 1000 + 4249 goes to 5000, which is 4000 from now.
	EXPECT_EQ(__round_jiffies_relative(4249, 0), 4000u);
	EXPECT_EQ(__round_jiffies_relative(50, 0), 50u);
	jiffies = INITIAL_JIFFIES;
}

TEST(time_helpers, ns_to_timespec_borrows_for_negative_values)
{
	// The nanosecond part stays within 0 to 999999999, so -1 is second -1 plus 999999999. An exact
	// -1000000000 needs no borrowing.
	struct row {
		s64 ns;
		long sec, nsec;
	} rows[] = {
		{0, 0, 0}, {1, 0, 1}, {1999999999, 1, 999999999}, {-1, -1, 999999999}, {-1000000000, -1, 0},
	};
	for (const row &r : rows) {
		struct timespec ts = ns_to_timespec(r.ns);
		EXPECT_EQ(ts.tv_sec, r.sec) << r.ns;
		EXPECT_EQ(ts.tv_nsec, r.nsec) << r.ns;
	}
	EXPECT_EQ(ns_to_timeval(-1).tv_usec, 999999);
}

TEST(time_helpers, normalisation_truncation_and_mktime)
{
	struct timespec ts;
	set_normalized_timespec(&ts, 5, 2500000000l);
	EXPECT_EQ(ts.tv_sec, 7);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	set_normalized_timespec(&ts, 5, -1);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 999999999);

	struct timespec t = {3, 123456789};
	// A granularity of no more than one jiffy leaves the time as it is; otherwise this would be
	// 123000000.
	EXPECT_EQ(timespec_trunc(t, 1000000).tv_nsec, 123456789);
	EXPECT_EQ(timespec_trunc(t, 1000000000).tv_nsec, 0);
	// Rounds down to a multiple of 10 ms by removing the remainder 3456789.
	EXPECT_EQ(timespec_trunc(t, 10000000).tv_nsec, 120000000);

	EXPECT_EQ(mktime(1970, 1, 1, 0, 0, 0), 0u);
	// The day after 29 February 2000, so the result is right only if that leap day is counted.
	EXPECT_EQ(mktime(2000, 3, 1, 0, 0, 0), 951868800u);
	// This is 2 to the power 31, one more than a signed 32-bit value can hold.
	EXPECT_EQ(mktime(2038, 1, 19, 3, 14, 8), 2147483648u);
}

} // namespace
