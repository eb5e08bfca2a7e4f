// The clock discipline: how long each tick should be so that the clock
// follows what a time daemon measures (a frequency and a phase offset),
// the one-shot slews of the old adjtime, leap seconds at midnight UTC, and
// the write-back of the time to the battery-backed clock.
#include <quarn/timex.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktime.h>
#include <quarn/printk.h>
#include <quarn/seqlock.h>
#include <quarn/time.h>
#include <quarn/syscalls.h>
#include <quarn/tick.h>
#include <quarn/timer.h>
#include <quarn/user_ptr.h>
#include "internal.h"

// under xtime_lock:
unsigned long tick_usec = USEC_PER_SEC / USER_HZ; // of a user tick
unsigned long tick_nsec = NTP_INTERVAL_LENGTH;
static u64 tick_length_base = NTP_INTERVAL_LENGTH << 32;
u64 ntp_tick_length = NTP_INTERVAL_LENGTH << 32;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static s64 time_offset;	    // ns << 32 / HZ: per tick, still to apply
static s64 time_constant = 2; // the PLL's, 0..MAXTC
static s64 time_maxerror = NTP_PHASE_LIMIT;
static s64 time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq; // ns per second << 32
static s64 time_reftime;
static s64 time_adjust; // µs of one-shot slew left
static s64 time_tai;

// Set once from the command line.
static s64 ntp_tick_adj; // ns per second

// When set the battery-backed clock is never written; nothing sets it yet.
static int no_rtc_sync;

static struct hrtimer leap_timer;
static struct wheel_timer rtc_sync_timer;

// Arithmetic shifts rounding toward zero, as the record's fields do.
static s64 shift_toward_zero(s64 v, int shift)
{
	return v < 0 ? -((-v) >> shift) : v >> shift;
}

static s64 clamp_s64(s64 v, s64 lo, s64 hi) { return v < lo ? lo : v > hi ? hi : v; }

// v × factor, saturated: the result is clamped far below the extremes.
static s64 mul_sat(s64 v, s64 factor)
{
	s64 r;
	if (__builtin_mul_overflow(v, factor, &r))
		return (v < 0) != (factor < 0) ? -__INT64_MAX__ - 1 : __INT64_MAX__;
	return r;
}

extern "C" void ntp_update_frequency(void)
{
	u64 second = ((u64)(tick_usec * USER_HZ * NSEC_PER_USEC + ntp_tick_adj) << 32) + (u64)time_freq;
	tick_length_base = second / HZ;
	tick_nsec = tick_length_base >> 32;
}

extern "C" void ntp_reset(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	ntp_tick_length = tick_length_base;
	time_offset = 0;
}

// Runs with xtime_lock held for writing: takes it itself.
static enum hrtimer_restart ntp_leap_second(struct hrtimer *timer)
{
	enum hrtimer_restart res = HRTIMER_NORESTART;
	const char *msg = nullptr;
	{
		seq_write_irqsave_guard guard(xtime_lock);
		long step = 0;
		switch (time_state) {
		case TIME_OK:
			break;
		case TIME_INS:
			step = -1;
			time_state = TIME_OOP;
			msg = "<5>Clock: inserting leap second 23:59:60 UTC\n";
			if (timer->expires <= KTIME_MAX - NSEC_PER_SEC)
				timer->expires += NSEC_PER_SEC;
			res = HRTIMER_RESTART;
			break;
		case TIME_DEL:
			step = 1;
			time_tai--;
			time_state = TIME_WAIT;
			msg = "<5>Clock: deleting leap second 23:59:59 UTC\n";
			break;
		case TIME_OOP:
			time_tai++;
			time_state = TIME_WAIT;
			[[fallthrough]];
		case TIME_WAIT:
			if (!(time_status & (STA_INS | STA_DEL)))
				time_state = TIME_OK;
			break;
		}
		timekeeping_leap_step(step);
	}
	// Outside the lock: a console may want the time.
	if (msg)
		printk("%s", msg);
	return res;
}

extern "C" void second_overflow(unsigned long secs)
{
	time_maxerror += MAXFREQ / 1000; // the worst drift, µs per second
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	s64 adj = shift_toward_zero(time_offset, (int)time_constant + SHIFT_PLL);
	time_offset -= adj;
	ntp_tick_length = tick_length_base + adj;

	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		ntp_tick_length += MAX_TICKADJ_SCALED;
	} else if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		ntp_tick_length -= MAX_TICKADJ_SCALED;
	} else if (time_adjust) {
		ntp_tick_length += (u64)((time_adjust * NSEC_PER_USEC / HZ) << 32);
		time_adjust = 0;
	}
}

// The daemon's new phase offset (µs, or ns in nanosecond mode) becomes
// the offset to slew out and a frequency correction from the time since
// the last one: the phase-locked loop, and for long intervals the
// frequency-locked one.
static void ntp_update_offset(long offset)
{
	s64 o = offset;
	if (!(time_status & STA_NANO))
		o = mul_sat(o, NSEC_PER_USEC);
	time_offset = clamp_s64(o, -MAXPHASE, MAXPHASE);

	s64 now = timekeeping_wall_seconds();
	if ((time_status & STA_FREQHOLD) || !time_reftime)
		time_reftime = now;
	s64 m = now - time_reftime;
	time_reftime = now;

	// Wide: a long interval times a large offset exceeds 64 bits before
	// the clamp below brings it back.
	__int128 f = (__int128)time_offset * m << (20 - 2 * time_constant);
	time_status &= ~STA_MODE;
	if (m >= MINSEC && ((time_status & STA_FLL) || m > MAXSEC)) {
		// The whole interval divides: cut to 32 bits it could be 0.
		f += (time_offset << (32 - SHIFT_FLL)) / m;
		time_status |= STA_MODE;
	}
	__int128 freq = f + time_freq;
	time_freq = (s64)(freq < -MAXFREQ_SCALED ? -MAXFREQ_SCALED : freq > MAXFREQ_SCALED ? MAXFREQ_SCALED : freq);
	time_offset = (time_offset << 32) / HZ;
}

static ktime_t leap_expiry(s64 secs)
{
	struct timespec ts = {(long)secs, 0};
	return ktime_from_timespec(&ts);
}

// Under xtime_lock: the leap-second state after a new status. The timer
// is (re)started by the caller once the lock is dropped: arming it may
// read the time.
static ktime_t ntp_update_status(const struct timex *txc, const struct timespec *ts)
{
	if ((time_status & STA_PLL) && !(txc->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
	}
	time_status &= STA_RONLY;
	time_status |= txc->status & ~STA_RONLY;

	s64 s = ts->tv_sec;
	switch (time_state) {
	case TIME_OOP:
		return leap_timer.expires;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL))) {
			time_state = TIME_OK;
			return -1;
		}
		break;
	}
	time_state = TIME_OK;
	if (time_status & STA_INS) {
		time_state = TIME_INS;
		return leap_expiry(s + 86400 - s % 86400);
	}
	if (time_status & STA_DEL) {
		time_state = TIME_DEL;
		return leap_expiry(s + 86400 - (s + 1) % 86400);
	}
	return -1;
}

// Under xtime_lock; returns when to arm the leap timer, or -1.
static ktime_t ntp_apply_modes(const struct timex *txc, const struct timespec *ts)
{
	u32 modes = txc->modes;
	ktime_t leap_at = -1;
	if (modes & ADJ_STATUS)
		leap_at = ntp_update_status(txc, ts);
	if (modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (modes & ADJ_MICRO)
		time_status &= ~STA_NANO;
	if (modes & ADJ_FREQUENCY)
		time_freq = clamp_s64(mul_sat(txc->freq, PPM_SCALE), -MAXFREQ_SCALED, MAXFREQ_SCALED);
	if (modes & ADJ_MAXERROR)
		time_maxerror = txc->maxerror;
	if (modes & ADJ_ESTERROR)
		time_esterror = txc->esterror;
	if (modes & ADJ_TIMECONST) {
		s64 c = clamp_s64(txc->constant, -SHIFT_PLL, MAXTC);
		if (!(time_status & STA_NANO))
			c += SHIFT_PLL;
		time_constant = clamp_s64(c, 0, MAXTC);
	}
	if ((modes & ADJ_TAI) && txc->constant > 0)
		time_tai = txc->constant;
	if (modes & ADJ_OFFSET) {
		if (modes == ADJ_OFFSET_SINGLESHOT)
			time_adjust = txc->offset;
		else if (time_status & STA_PLL)
			ntp_update_offset(txc->offset);
	}
	if (modes & ADJ_TICK)
		tick_usec = txc->tick;
	if (modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
	return leap_at;
}

// Under xtime_lock.
static void ntp_fill(struct timex *txc, s64 adjust_before)
{
	u32 modes = txc->modes;
	if ((modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT) {
		txc->offset = adjust_before;
	} else {
		txc->offset = shift_toward_zero(time_offset * HZ, 32);
		if (!(time_status & STA_NANO))
			txc->offset /= NSEC_PER_USEC;
	}
	txc->freq = shift_toward_zero((s64)(s32)(time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, 32);
	txc->maxerror = time_maxerror;
	txc->esterror = time_esterror;
	txc->status = time_status;
	txc->constant = time_constant;
	txc->precision = 1;
	txc->tolerance = NTP_TOLERANCE;
	txc->tick = tick_usec;
	txc->tai = (int)time_tai;
	txc->ppsfreq = txc->jitter = txc->stabil = 0;
	txc->jitcnt = txc->calcnt = txc->errcnt = txc->stbcnt = 0;
	txc->shift = 0;
}

extern "C" int do_adjtimex(struct timex *txc)
{
	u32 modes = txc->modes;
	if (modes && !capable(CAP_SYS_TIME))
		return -EPERM;
	// The one-shot slew goes alone; its query is the only addition.
	if ((modes & ADJ_OFFSET_SINGLESHOT) == ADJ_OFFSET_SINGLESHOT && (modes & ~ADJ_OFFSET_SS_READ))
		return -EINVAL;
	if ((modes & ADJ_TICK) && (txc->tick < TICK_USEC_MIN || txc->tick > TICK_USEC_MAX))
		return -EINVAL;

	// The handler takes xtime_lock: stop it before taking the lock.
	if (time_state != TIME_OK && (modes & ADJ_STATUS))
		hrtimer_cancel(&leap_timer);

	struct timespec ts;
	getnstimeofday(&ts);
	ktime_t leap_at = -1;
	int result;
	{
		seq_write_irqsave_guard guard(xtime_lock);
		s64 save = time_adjust;
		// The query of the one-shot slew changes nothing, though its
		// bits include those of a nanosecond switch and of an offset.
		if (modes && modes != ADJ_OFFSET_SS_READ)
			leap_at = ntp_apply_modes(txc, &ts);
		result = time_state;
		if (time_status & (STA_UNSYNC | STA_CLOCKERR))
			result = TIME_ERROR;
		ntp_fill(txc, save);
		txc->time.tv_sec = ts.tv_sec;
		txc->time.tv_usec = (time_status & STA_NANO) ? ts.tv_nsec : ts.tv_nsec / NSEC_PER_USEC;
	}
	if (leap_at >= 0)
		hrtimer_start(&leap_timer, leap_at, HRTIMER_MODE_ABS);
	rtc_sync_arm();
	return result;
}

extern "C" long sys_adjtimex(user_inout<struct timex> txc_p)
{
	struct timex txc;
	if (copy_from(&txc, txc_p))
		return -EFAULT;
	int ret = do_adjtimex(&txc);
	return copy_to(txc_p, &txc) ? -EFAULT : ret;
}

// Aims at the next half second until a write goes through, then waits
// about eleven minutes: the clock's seconds roll over half a second
// after they are written.
static void rtc_sync(unsigned long data)
{
	struct timespec now;
	getnstimeofday(&now);
	int failed = 1;
	long off = now.tv_nsec - NSEC_PER_SEC / 2;
	if ((off < 0 ? -off : off) <= (long)(tick_nsec / 2))
		failed = persistent_clock_write(now.tv_sec);

	struct timespec next;
	next.tv_nsec = NSEC_PER_SEC / 2 - now.tv_nsec - TICK_NSEC / 2;
	if (next.tv_nsec <= 0)
		next.tv_nsec += NSEC_PER_SEC;
	next.tv_sec = failed ? 0 : 659;
	if (next.tv_nsec >= NSEC_PER_SEC) {
		next.tv_sec++;
		next.tv_nsec -= NSEC_PER_SEC;
	}
	mod_timer(&rtc_sync_timer, jiffies + timespec_to_jiffies(&next));
}

extern "C" void rtc_sync_arm(void)
{
	if (!no_rtc_sync)
		mod_timer(&rtc_sync_timer, jiffies + 1);
}

extern "C" void ntp_init(void)
{
	ntp_reset();
	hrtimer_init(&leap_timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	leap_timer.function = ntp_leap_second;
	init_timer(&rtc_sync_timer);
	rtc_sync_timer.function = rtc_sync;
}

// Not static: the host tests call it.
extern "C" int __init ntp_tick_adj_setup(char *str)
{
	ntp_tick_adj = simple_strtol(str, nullptr, 0);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);
