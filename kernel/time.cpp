// Conversions between jiffies, clock ticks and the time records, the
// rounding of timeouts to whole seconds, and the small time helpers.
#include <quarn/compiler.h>
#include <quarn/jiffies.h>
#include <quarn/time.h>
#include <asm/pda.h>

// The multipliers follow from TICK_NSEC: ceil(10^9 * 2^22 / 999848),
// ceil(2^51 / 999848), ceil(1000 * 2^41 / 999848); the second limit is
// floor((2^63 - 1) / 0xFA09BAC0), the seconds that still fit.
#define SEC_CONVERSION 0xFA09BAC0ul
#define NSEC_CONVERSION 0x863CF63Cul
#define USEC_CONVERSION 0x83178876ul
#define USEC_ROUND 0x1fffffffffful
#define MAX_SEC_IN_JIFFIES 0x830d54ebl

extern "C" unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)j; }

extern "C" unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * 1000); }

extern "C" unsigned long msecs_to_jiffies(unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return m;
}

extern "C" unsigned long usecs_to_jiffies(unsigned int u)
{
	if (u > 0xfffff830u)
		return MAX_JIFFY_OFFSET;
	return (u + 999ul) / 1000;
}

extern "C" unsigned long timespec_to_jiffies(const struct timespec *ts)
{
	u64 sec = ts->tv_sec;
	u64 nsec = ts->tv_nsec + (TICK_NSEC - 1);
	if (ts->tv_sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	return ((sec * SEC_CONVERSION) + ((nsec * NSEC_CONVERSION) >> 29)) >> 22;
}

extern "C" void jiffies_to_timespec(unsigned long j, struct timespec *ts)
{
	u64 n = j * TICK_NSEC;
	ts->tv_sec = n / NSEC_PER_SEC;
	ts->tv_nsec = n % NSEC_PER_SEC;
}

extern "C" unsigned long timeval_to_jiffies(const struct timeval *tv)
{
	u64 sec = tv->tv_sec;
	u64 usec = tv->tv_usec;
	if (tv->tv_sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		usec = 0;
	}
	return ((sec * SEC_CONVERSION) + ((usec * USEC_CONVERSION + USEC_ROUND) >> 19)) >> 22;
}

extern "C" void jiffies_to_timeval(unsigned long j, struct timeval *tv)
{
	u64 n = j * TICK_NSEC;
	tv->tv_sec = n / NSEC_PER_SEC;
	tv->tv_usec = (n % NSEC_PER_SEC) / 1000;
}

// User clock ticks are 100 per second of real jiffy length, so 1000
// jiffies give 99.
extern "C" unsigned long jiffies_to_clock_t(unsigned long j) { return j * TICK_NSEC / 10000000ul; }

extern "C" u64 jiffies_64_to_clock_t(u64 j) { return j * TICK_NSEC / 10000000ul; }

extern "C" unsigned long clock_t_to_jiffies(unsigned long x)
{
	if (x > 0x1999999999999998ul)
		return ~0ul;
	return x * (HZ / USER_HZ);
}

extern "C" u64 nsec_to_clock_t(u64 ns) { return ns / (NSEC_PER_SEC / USER_HZ); }

extern "C" void set_normalized_timespec(struct timespec *ts, long sec, long nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}

extern "C" struct timespec ns_to_timespec(s64 ns)
{
	if (!ns)
		return {0, 0};
	struct timespec ts = {(long)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC)};
	if (ts.tv_nsec < 0) {
		ts.tv_sec--;
		ts.tv_nsec += NSEC_PER_SEC;
	}
	return ts;
}

extern "C" struct timeval ns_to_timeval(s64 ns)
{
	struct timespec ts = ns_to_timespec(ns);
	return {ts.tv_sec, ts.tv_nsec / 1000};
}

extern "C" struct timespec timespec_trunc(struct timespec ts, unsigned gran)
{
	if (gran <= 1000000u) {
		// Finer than a jiffy: nothing to cut.
	} else if (gran == NSEC_PER_SEC) {
		ts.tv_nsec = 0;
	} else {
		ts.tv_nsec -= ts.tv_nsec % gran;
	}
	return ts;
}

// Gauss's day count, with March as the first month so that the leap day
// comes last.
extern "C" unsigned long mktime(unsigned int year, unsigned int mon, unsigned int day,
				unsigned int hour, unsigned int min, unsigned int sec)
{
	if (0 >= (int)(mon -= 2)) {
		mon += 12;
		year -= 1;
	}
	unsigned long days = (unsigned long)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) +
			     year * 365 - 719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

extern "C" unsigned long __round_jiffies(unsigned long j, int cpu)
{
	unsigned long original = j;
	// Each processor's whole seconds lie 3 jiffies apart, so that they do
	// not all take their timers on the same tick.
	j += cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= cpu * 3;
	if (j <= jiffies)
		return original;
	return j;
}

extern "C" unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return __round_jiffies(j + j0, cpu) - j0;
}

extern "C" unsigned long round_jiffies(unsigned long j) { return __round_jiffies(j, smp_processor_id()); }

extern "C" unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, smp_processor_id());
}
