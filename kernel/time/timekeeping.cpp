// Timekeeping: the wall time, advanced from the current clock source once
// a tick and interpolated by readers in between. NTP's wanted tick length
// is met by steering the source's multiplier a little at a time.
#include <quarn/compiler.h>
#include <quarn/time.h>
#include <quarn/ktime.h>
#include <quarn/tick.h>
#include <quarn/clocksource.h>
#include <quarn/clockchips.h>
#include <quarn/seqlock.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/timex.h>
#include <quarn/hrtimer.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include "internal.h"

#ifdef QUARN_HOST
// The C library has a clock() of its own.
#define clock tk_clock
#endif

// Keeps wall time as xtime plus the cycles run since clock->last_cycles, and monotonic time as
// wall time plus wall_to_monotonic. update_wall_time folds whole intervals into xtime, steers the
// multiplier and may change the source; getnstimeofday adds the remaining cycles itself and
// retries if xtime_lock was written meanwhile. Code that steps the wall clock moves
// wall_to_monotonic by the opposite amount, so monotonic time does not jump. Suspend freezes the
// updates, and resume adds the time slept before they run again.
DEFINE_SEQLOCK(xtime_lock);
// under xtime_lock:
static struct timespec xtime __aligned(16);
static struct timespec xtime_coarse;
struct timespec wall_to_monotonic; // the vsyscall page copies it
// Whole seconds of suspension that monotonic time leaves out; monotonic_to_bootbased adds them
// back.
static long total_sleep_seconds;
static struct clocksource *clock = &clocksource_jiffies;
// Read by the scheduler clock, which must not tick while suspended.
extern "C" int timekeeping_frozen;
int timekeeping_frozen;
static long suspend_persistent_seconds;
struct timezone sys_tz;

// The clock discipline sets the wanted length of each tick.
static u64 wanted_tick_length(void) { return ntp_tick_length; }

static unsigned long read_persistent(void) { return persistent_clock_read(); }

static inline s64 clock_elapsed_ns(struct clocksource *c, u64 *now)
{
	u64 cycles = c->read();
	if (now)
		*now = cycles;
	// The mask makes the subtraction survive a counter wrap: with a 32-bit mask, last_cycles
	// 0xfffffff0 and a reading of 0x10 give 0x20 cycles.
	return ((cycles - c->last_cycles) & c->mask) * c->mult >> c->shift;
}

extern "C" void clocksource_set_interval(struct clocksource *c, u64 length_ns)
{
	// Rounds to the nearest cycle: with shift 10 and mult 2048, 1000 ns gives (1024000 + 1024) /
	// 2048 = 500 cycles. interval_snsec is then 500 * 2048 = 1024000, which is 1000 ns shifted
	// left by 10.
	u64 t = ((length_ns << c->shift) + c->mult / 2) / c->mult;
	// An interval of 0 would keep the loop in update_wall_time from ever ending.
	if (!t)
		t = 1;
	c->interval_cycles = t;
	c->interval_snsec = t * c->mult;
}

static void xtime_coarse_update(u64 ns)
{
	xtime_coarse = xtime;
	timespec_add_ns(&xtime_coarse, ns);
}

// Folds the cycles since the last update into xtime.
static void clock_accumulate_now(void)
{
	u64 now;
	s64 ns = clock_elapsed_ns(clock, &now);
	timespec_add_ns(&xtime, ns);
	clock->last_cycles = now;
}

static void vsyscall_update(void)
{
	update_vsyscall(&xtime, clock);
}

extern "C" void getnstimeofday(struct timespec *ts)
{
	WARN_ON(timekeeping_frozen);
	unsigned seq;
	s64 ns;
	do {
		seq = read_seqbegin(&xtime_lock);
		*ts = xtime;
		// Read inside the loop, since the source, its last_cycles and its mult must belong to the
		// same update as the copied xtime.
		ns = clock_elapsed_ns(clock, nullptr);
	} while (read_seqretry(&xtime_lock, seq));
	timespec_add_ns(ts, ns);
}

extern "C" void do_gettimeofday(struct timeval *tv)
{
	struct timespec now;
	getnstimeofday(&now);
	tv->tv_sec = now.tv_sec;
	tv->tv_usec = now.tv_nsec / 1000;
}

extern "C" unsigned long get_seconds(void) { return READ_ONCE(xtime_coarse.tv_sec); }

extern "C" struct timespec current_kernel_time(void)
{
	struct timespec now;
	unsigned seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		now = xtime_coarse;
	} while (read_seqretry(&xtime_lock, seq));
	return now;
}

extern "C" void ktime_get_ts(struct timespec *ts)
{
	struct timespec tomono;
	unsigned seq;
	// getnstimeofday retries on its own, but only this outer loop ties its result to the matching
	// wall_to_monotonic. A clock set between the two reads would otherwise show up as a jump in
	// monotonic time.
	do {
		seq = read_seqbegin(&xtime_lock);
		getnstimeofday(ts);
		tomono = wall_to_monotonic;
	} while (read_seqretry(&xtime_lock, seq));
	set_normalized_timespec(ts, ts->tv_sec + tomono.tv_sec, ts->tv_nsec + tomono.tv_nsec);
}

static ktime_t timespec_to_ktime(const struct timespec *ts)
{
	if (ts->tv_sec > KTIME_SEC_MAX)
		return KTIME_MAX;
	return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}

extern "C" ktime_t ktime_get(void)
{
	struct timespec now;
	ktime_get_ts(&now);
	return timespec_to_ktime(&now);
}

extern "C" ktime_t ktime_get_real(void)
{
	struct timespec now;
	getnstimeofday(&now);
	return timespec_to_ktime(&now);
}

extern "C" void monotonic_to_bootbased(struct timespec *ts) { ts->tv_sec += total_sleep_seconds; }

extern "C" void getboottime(struct timespec *ts)
{
	set_normalized_timespec(ts, -(wall_to_monotonic.tv_sec + total_sleep_seconds),
				-wall_to_monotonic.tv_nsec);
}

extern "C" int clock_valid_for_hres(void)
{
	unsigned seq;
	int ret;
	do {
		seq = read_seqbegin(&xtime_lock);
		ret = clock->flags & CLOCK_SOURCE_VALID_FOR_HRES;
	} while (read_seqretry(&xtime_lock, seq));
	return ret;
}

// For a real-time clock kept in local time: the first time zone set
// moves the wall clock, not the monotonic one.
extern "C" void timekeeping_warp_clock(int minutes_west)
{
	{
		seq_write_irqsave_guard guard(xtime_lock);
		wall_to_monotonic.tv_sec -= minutes_west * 60;
		xtime.tv_sec += minutes_west * 60;
		xtime_coarse_update(0);
	}
	clock_was_set();
}

extern "C" long timekeeping_wall_seconds(void) { return xtime.tv_sec; }

extern "C" void timekeeping_leap_step(long secs)
{
	xtime.tv_sec += secs;
	xtime_coarse.tv_sec += secs;
	wall_to_monotonic.tv_sec -= secs;
	vsyscall_update();
}

extern "C" int do_settimeofday(const struct timespec *ts)
{
	if ((unsigned long)ts->tv_nsec >= (unsigned long)NSEC_PER_SEC)
		return -EINVAL;
	{
		seq_write_irqsave_guard guard(xtime_lock);
		// Brings last_cycles up to now first; otherwise readers would add the cycles run before
		// the set on top of the new time.
		clock_accumulate_now();
		// With xtime at 1000 s and wall_to_monotonic at -900 s, setting 5000 s gives -900 + (1000
		// - 5000) = -4900 s, and monotonic time stays at 100 s.
		set_normalized_timespec(&wall_to_monotonic,
					wall_to_monotonic.tv_sec + (xtime.tv_sec - ts->tv_sec),
					wall_to_monotonic.tv_nsec + (xtime.tv_nsec - ts->tv_nsec));
		xtime = *ts;
		xtime_coarse_update(0);
		clock->ntp_error = 0;
		ntp_reset();
		vsyscall_update();
	}
	clock_was_set();
	rtc_full_write_pending = 1;
	rtc_sync_arm();
	return 0;
}

// How many times v can be shifted right by 2 before it reaches 0.
static int look_ahead_of(u32 v)
{
	int n = 0;
	while (v) {
		v >>= 2;
		n++;
	}
	return n;
}

// Moves the multiplier one step (or, for a big error, several) towards
// NTP's wanted tick length; offset is the cycles not yet accumulated.
static void clock_steer(s64 offset)
{
	struct clocksource *c = clock;
	s64 error = c->ntp_error >> (31 - c->shift);
	s64 interval = c->interval_cycles;
	s64 adj;

	auto big_adjustment = [&](s64 e) {
		s64 ntp_error = c->ntp_error >> 34;
		u32 mag = (u32)(ntp_error < 0 ? -ntp_error : ntp_error);
		int look_ahead = look_ahead_of(mag);
		s64 tick_error = (s64)((wanted_tick_length() >> (33 - c->shift)) - (c->interval_snsec >> 1));
		// tick_error is kept whole; only the rest of the error is shifted down, and by more the
		// larger the accumulated error is.
		e = ((e - tick_error) >> look_ahead) + tick_error;
		s64 sign = 1;
		if (e < 0) {
			sign = -1;
			e = -e;
			interval = -interval;
			offset = -offset;
		}
		int a = 0;
		// Picks a power of two: with interval_cycles 1000 and e 3500, two halvings give 875, so
		// the multiplier moves by 4, and interval and offset are scaled by 4 to match.
		while (e > (s64)c->interval_cycles) {
			e >>= 1;
			a++;
		}
		interval <<= a;
		offset <<= a;
		return sign << a;
	};

	if (error > interval) {
		error >>= 2;
		if (likely(error <= interval))
			adj = 1;
		else
			adj = big_adjustment(error);
	} else if (error < -interval) {
		error >>= 2;
		if (likely(error >= -interval)) {
			adj = -1;
			interval = -interval;
			offset = -offset;
		} else {
			adj = big_adjustment(error);
		}
	} else {
		return;
	}

	c->mult += adj;
	c->interval_snsec += interval;
	// The cycles in offset will from now on be converted with the new mult, so the difference is
	// taken out here and the time read at this moment does not jump.
	c->pending_snsec -= offset;
	c->ntp_error -= (interval - offset) << (32 - c->shift);
}

static void change_clocksource(void)
{
	struct clocksource *next = clocksource_get_next();
	if (next == clock)
		return;
	// The old source's cycles must be folded in before the switch, as its last_cycles means
	// nothing to the new counter.
	clock_accumulate_now();
	clock = next;
	clock->last_cycles = 0;
	clock->last_cycles = clock->read();
	clock->ntp_error = 0;
	clock->pending_snsec = 0;
	clocksource_set_interval(clock, NTP_INTERVAL_LENGTH);
	tick_mark_check_clocks_all();
}

// The tick's update, under xtime_lock.
extern "C" void update_wall_time(void)
{
	if (unlikely(timekeeping_frozen))
		return;
	struct clocksource *c = clock;
	u64 offset = (c->read() - c->last_cycles) & c->mask;

	c->pending_snsec += (s64)xtime.tv_nsec << c->shift;
	while (offset >= c->interval_cycles) {
		c->last_cycles += c->interval_cycles;
		c->pending_snsec += c->interval_snsec;
		if ((u64)c->pending_snsec >= (u64)NSEC_PER_SEC << c->shift) {
			c->pending_snsec -= (u64)NSEC_PER_SEC << c->shift;
			xtime.tv_sec++;
			second_overflow(xtime.tv_sec);
		}
		// Both terms are nanoseconds shifted left by 32, so ntp_error grows while ticks are
		// shorter than wanted.
		c->ntp_error += wanted_tick_length() - (c->interval_snsec << (32 - c->shift));
		offset -= c->interval_cycles;
	}

	clock_steer(offset);
	// Steering can take out more than was collected. Time is then held at the start of the second,
	// and the shortfall goes into ntp_error for later steering.
	if (unlikely(c->pending_snsec < 0)) {
		c->ntp_error += (-c->pending_snsec) << (32 - c->shift);
		c->pending_snsec = 0;
	}
	xtime.tv_nsec = c->pending_snsec >> c->shift;
	c->pending_snsec -= (s64)xtime.tv_nsec << c->shift;

	xtime_coarse_update((offset * c->mult) >> c->shift);
	change_clocksource();
	vsyscall_update();
}

extern "C" void __init timekeeping_init(void)
{
	unsigned long secs = read_persistent();
	seq_write_irqsave_guard guard(xtime_lock);
	ntp_init();
	clock = clocksource_get_next();
	clocksource_set_interval(clock, NTP_INTERVAL_LENGTH);
	clock->last_cycles = clock->read();
	xtime.tv_sec = secs;
	xtime.tv_nsec = 0;
	set_normalized_timespec(&wall_to_monotonic, -xtime.tv_sec, -xtime.tv_nsec);
	xtime_coarse_update(0);
	total_sleep_seconds = 0;
}

extern "C" int timekeeping_suspend(void)
{
	suspend_persistent_seconds = read_persistent();
	{
		seq_write_irqsave_guard guard(xtime_lock);
		clock_accumulate_now();
		timekeeping_frozen = 1;
	}
	clockevents_notify(CLOCK_EVT_NOTIFY_SUSPEND, nullptr);
	return 0;
}

extern "C" int timekeeping_resume(void)
{
	unsigned long now = read_persistent();
	clocksource_resume();
	{
		seq_write_irqsave_guard guard(xtime_lock);
		// A persistent clock that reads 0 or has not moved forward adds no sleep. Suspended at
		// 1000 and resumed at 1600, wall time and total_sleep_seconds gain 600 and
		// wall_to_monotonic loses 600.
		if (now && (long)now > suspend_persistent_seconds) {
			long d = now - suspend_persistent_seconds;
			xtime.tv_sec += d;
			wall_to_monotonic.tv_sec -= d;
			total_sleep_seconds += d;
		}
		xtime_coarse_update(0);
		// Counting restarts from here, since cycles the source ran during the suspension would
		// otherwise be added on top of the sleep.
		clock->last_cycles = 0;
		clock->last_cycles = clock->read();
		clock->ntp_error = 0;
		timekeeping_frozen = 0;
	}
	touch_softlockup_watchdog();
	clockevents_notify(CLOCK_EVT_NOTIFY_RESUME, nullptr);
	hrtimers_resume();
	return 0;
}
