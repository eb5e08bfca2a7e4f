#pragma once
// Wall-clock time: the time records, their normalisation and the readers
// of the system time. Everything is guarded by xtime_lock.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define MSEC_PER_SEC 1000l
#define USEC_PER_SEC 1000000l
#define NSEC_PER_SEC 1000000000l
#define NSEC_PER_USEC 1000l
#define NSEC_PER_MSEC 1000000l

#ifdef QUARN_HOST
#include "host_time.h"
#else
struct timespec {
	long tv_sec;
	long tv_nsec;
};

struct timeval {
	long tv_sec;
	long tv_usec;
};

struct timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

// An interval timer's setting: the period (0 for one shot), then the
// time to the next expiry.
struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};

// The same for the interval timers, in microseconds.
struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
#endif
static_assert(sizeof(struct itimerspec) == 32);
static_assert(sizeof(struct itimerval) == 32);
static_assert(sizeof(struct timespec) == 16 && sizeof(struct timeval) == 16);
static_assert(sizeof(struct timezone) == 8);

struct super_block;

EXTERN_C_BEGIN
void set_normalized_timespec(struct timespec *ts, long sec, long nsec);
struct timespec ns_to_timespec(s64 ns);
struct timeval ns_to_timeval(s64 ns);
struct timespec timespec_trunc(struct timespec ts, unsigned gran);
unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
		     unsigned int min, unsigned int sec);

extern struct timezone sys_tz;
// Added to the wall clock it gives monotonic time; under xtime_lock.
extern struct timespec wall_to_monotonic;

void getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
unsigned long get_seconds(void);
struct timespec current_kernel_time(void);
void ktime_get_ts(struct timespec *ts);
void monotonic_to_bootbased(struct timespec *ts);
void getboottime(struct timespec *ts);
int clock_valid_for_hres(void);
[[nodiscard]] int do_settimeofday(const struct timespec *ts);
// Moves the wall clock by a time zone's offset, keeping monotonic time.
void timekeeping_warp_clock(int minutes_west);
// Sets the time and the time zone, each when given (settimeofday).
[[nodiscard]] int do_sys_settimeofday(struct timespec *tv, struct timezone *tz);
void update_wall_time(void);
void timekeeping_init(void);
[[nodiscard]] int timekeeping_suspend(void);
[[nodiscard]] int timekeeping_resume(void);
// Seconds from the battery-backed clock, 0 when there is none.
unsigned long persistent_clock_read(void);
// Sets the battery-backed clock from the system time: 0 or -1 (refused).
[[nodiscard]] int persistent_clock_write(unsigned long seconds);
extern int timekeeping_frozen; // set while suspended
EXTERN_C_END

static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

// Negative, zero or positive as a is before, equal to or after b.
static inline int timespec_compare(const struct timespec *a, const struct timespec *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

// Adds ns nanoseconds, carrying whole seconds.
static inline void timespec_add_ns(struct timespec *ts, u64 ns)
{
	ns += ts->tv_nsec;
	ts->tv_sec += ns / NSEC_PER_SEC;
	ts->tv_nsec = ns % NSEC_PER_SEC;
}
