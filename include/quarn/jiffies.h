#pragma once
// The tick count and its conversions. jiffies_64 and jiffies are one
// 64-bit word under two names; compare times only through time_after and
// friends, which look at the signed difference and so survive wrap-around.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/time.h>

#define HZ 1000
#define USER_HZ 100
// Five minutes before the 32-bit half wraps, so that wrap-around bugs
// show early.
#define INITIAL_JIFFIES 0xfffb6c20ul
// The real length of a jiffy: the PIT's 1193182 Hz divided by 1193.
#define TICK_NSEC 999848ul
#define MAX_JIFFY_OFFSET 0x3ffffffffffffffeul

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

EXTERN_C_BEGIN
extern volatile u64 jiffies_64;
extern volatile unsigned long jiffies;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
unsigned long msecs_to_jiffies(unsigned int m);
unsigned long usecs_to_jiffies(unsigned int u);
unsigned long timespec_to_jiffies(const struct timespec *ts);
void jiffies_to_timespec(unsigned long j, struct timespec *ts);
unsigned long timeval_to_jiffies(const struct timeval *tv);
void jiffies_to_timeval(unsigned long j, struct timeval *tv);
unsigned long jiffies_to_clock_t(unsigned long j);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 j);
u64 nsec_to_clock_t(u64 ns);

// Rounding to whole seconds, so that timers that need no exact moment
// expire together; each processor is skewed by 3 jiffies.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
EXTERN_C_END
