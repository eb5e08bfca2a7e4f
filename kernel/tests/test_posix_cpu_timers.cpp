// The CPU-time timers' arithmetic: forwarding a periodic timer past now
// with its overrun count, and the share of a process expiry per thread.
#include "../posix-cpu-timers.h"
#include "host_shims.h"

namespace {

TEST(cpu_timer_forward, table)
{
	// An incr of 0 marks a one-shot timer. From 100 by 10 with now at 130, three periods only
	// reach 130, so a fourth is needed and the result is 140. In the last row two periods of 2^62
	// make 2^63; doubling once more would overflow 64 bits.
	struct row {
		const char *what;
		u64 expires, incr, now;
		u64 want_expires, want_skipped;
	} rows[] = {
		{"one-shot stays", 100, 0, 500, 100, 0},
		{"not yet due", 100, 10, 99, 100, 0},
		{"due exactly: one period", 100, 10, 100, 110, 1},
		{"inside the first period", 100, 10, 105, 110, 1},
		{"on a later boundary: strictly past now", 100, 10, 130, 140, 4},
		{"far behind", 1, 3, 1000000, 1000003, 333334},
		{"a period of one", 5, 1, 9, 10, 5},
		{"periods that double past half the range", 1, 1ull << 62, (1ull << 62) + 1, (1ull << 63) + 1, 2},
	};
	for (const row &r : rows) {
		u64 expires = r.expires;
		u64 skipped = cpu_timer_forward(&expires, r.incr, r.now);
		EXPECT_EQ(expires, r.want_expires) << r.what;
		EXPECT_EQ(skipped, r.want_skipped) << r.what;
		if (r.incr && r.now >= r.expires) {
			// The first expiry past now, reached by whole periods.
			EXPECT_GT(expires, r.now) << r.what;
			EXPECT_LE(expires - r.incr, r.now) << r.what;
			EXPECT_EQ(expires - r.expires, skipped * r.incr) << r.what;
		}
	}
}

TEST(cpu_timer_share, table)
{
	// The share is (expires - now) / n, rounded down but at least 1: 10 / 3 gives 3, and 2 / 4
	// gives 1. For 900 against 1000 the unsigned difference would wrap to a huge value.
	struct row {
		const char *what;
		u64 expires, now;
		unsigned int n;
		u64 want;
	} rows[] = {
		{"four threads, 400 ahead", 1400, 1000, 4, 100},
		{"one thread has all", 1400, 1000, 1, 400},
		{"rounded down", 1010, 1000, 3, 3},
		{"never below one", 1002, 1000, 4, 1},
		{"already due is one", 900, 1000, 2, 1},
	};
	for (const row &r : rows)
		EXPECT_EQ(cpu_timer_share(r.expires, r.now, r.n), r.want) << r.what;
}

TEST(cpu_timer_lower, none_is_replaced_lower_wins)
{
	// Zero means no expiry yet, so 50 is taken although it is not lower.
	u64 t = 0;
	cpu_timer_lower(&t, 50);
	EXPECT_EQ(t, 50u);
	cpu_timer_lower(&t, 70);
	EXPECT_EQ(t, 50u);
	cpu_timer_lower(&t, 20);
	EXPECT_EQ(t, 20u);
}

} // namespace
