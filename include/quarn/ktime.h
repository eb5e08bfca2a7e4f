#pragma once
// ktime: signed 64-bit nanoseconds, the unit of clock events and
// high-resolution timers.
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef s64 ktime_t;

#define KTIME_MAX ((s64)0x7fffffffffffffffll)
#define KTIME_SEC_MAX 9223372036l

EXTERN_C_BEGIN
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
EXTERN_C_END

#include <quarn/time.h>

EXTERN_C_BEGIN
// a + b, or KTIME_MAX when the sum overflows.
ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs);
EXTERN_C_END

// Seconds beyond KTIME_SEC_MAX mean never.
static inline ktime_t ktime_from_timespec(const struct timespec *ts)
{
	if (ts->tv_sec > KTIME_SEC_MAX)
		return KTIME_MAX;
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

static inline ktime_t ktime_from_timeval(const struct timeval *tv)
{
	if (tv->tv_sec > KTIME_SEC_MAX)
		return KTIME_MAX;
	return (s64)tv->tv_sec * NSEC_PER_SEC + (s64)tv->tv_usec * NSEC_PER_USEC;
}
