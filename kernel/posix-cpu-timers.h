// The arithmetic of the CPU-time timers, apart from their locking so that
// the host tests reach it: samples are u64 jiffies or nanoseconds.
#pragma once
#include <quarn/types.h>

// Moves *expires past now by whole intervals of incr and returns how many
// it skipped; the interval is doubled up and halved back so that a timer
// far behind costs a few steps, not one per period. Nothing moves for a
// one-shot timer or one not yet due.
static inline u64 cpu_timer_forward(u64 *expires, u64 incr, u64 now)
{
	if (!incr || now < *expires)
		return 0;
	u64 delta = now + incr - *expires, step = incr, skipped = 0;
	int shift = 0;
	// The largest power-of-two multiple not above delta; step * 2 could
	// overflow where delta - step cannot.
	while (step <= delta - step) {
		step <<= 1;
		shift++;
	}
	for (; shift >= 0; step >>= 1, shift--) {
		if (delta < step)
			continue;
		*expires += step;
		skipped += 1ull << shift;
		delta -= step;
	}
	return skipped;
}

// What each of n live threads may run before one of them must look at a
// process expiry: the time left split evenly, at least one unit, so that
// the threads together cannot overshoot it by more than a tick each.
static inline u64 cpu_timer_share(u64 expires, u64 now, unsigned int n)
{
	u64 left = expires > now ? (expires - now) / n : 0;
	return left ? left : 1;
}

// A cached threshold lowered to at most limit; 0 means none, so any limit
// replaces it.
static inline void cpu_timer_lower(u64 *threshold, u64 limit)
{
	if (!*threshold || *threshold > limit)
		*threshold = limit;
}
