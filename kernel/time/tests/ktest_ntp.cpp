// The clock discipline on the running kernel: leap seconds at midnights
// the cases arrange by setting the clock just before one, with the real
// leap timer, and the status bits. Every case gives the wall clock back
// (advanced by the time it ran), to the battery-backed clock too, and
// leaves the clock unsynchronised.
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/ktime.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/timex.h>

namespace {

// 2008-12-31 ended with a leap second.
constexpr long midnight = 1230768000;
constexpr long day = 86400;

struct saved_clock {
	struct timespec wall, mono;
};

saved_clock save_clock(void)
{
	saved_clock s;
	getnstimeofday(&s.wall);
	ktime_get_ts(&s.mono);
	return s;
}

void restore_clock(struct ktest *t, const saved_clock &s)
{
	struct timex tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_UNSYNC;
	KEXPECT_EQ(t, do_adjtimex(&tx), TIME_ERROR);
	struct timespec mono;
	ktime_get_ts(&mono);
	struct timespec wall;
	set_normalized_timespec(&wall, s.wall.tv_sec + mono.tv_sec - s.mono.tv_sec,
				s.wall.tv_nsec + mono.tv_nsec - s.mono.tv_nsec);
	KEXPECT_EQ(t, do_settimeofday(&wall), 0);
	// The arranged dates went to the battery-backed clock as well: wait
	// for the write-back of the true one, at the next half second. It
	// only writes when its timer runs within half a tick of the half
	// second, which a processor whose ticks lie at another phase can
	// miss for a while: then the true date is written here.
	for (int waited = 0; READ_ONCE(rtc_full_write_pending) && waited < 3000; waited += 10)
		msleep(10);
	if (READ_ONCE(rtc_full_write_pending)) {
		printk(KERN_INFO "ktest: ntp: no write-back in 3 s, the date written directly\n");
		getnstimeofday(&wall);
		KEXPECT_EQ(t, persistent_clock_write((unsigned long)wall.tv_sec), 0);
	}
	KEXPECT_EQ(t, READ_ONCE(rtc_full_write_pending), 0);
}

// Wall clock minus monotonic clock: what a leap second steps.
s64 wall_offset(void)
{
	struct timespec mono;
	ktime_get_ts(&mono);
	return ktime_get_real() - timespec_to_ns(&mono);
}

int query(struct timex *tx)
{
	tx->modes = 0;
	return do_adjtimex(tx);
}

// As a daemon does, with a fresh maximum error: the one that setting the
// clock leaves grows past its limit within a second, and the clock then
// reads as unsynchronised.
int set_status(int status)
{
	struct timex tx = {};
	tx.modes = ADJ_STATUS | ADJ_MAXERROR;
	tx.status = status;
	tx.maxerror = 0;
	return do_adjtimex(&tx);
}

// Polls until the clock state leaves from; the state it went to, with the
// record read at that moment. Gives up after limit_ms.
int wait_state_change(int from, struct timex *tx, int limit_ms)
{
	int state = query(tx);
	for (int waited = 0; state == from && waited < limit_ms; waited += 10) {
		msleep(10);
		state = query(tx);
	}
	return state;
}

} // namespace

extern "C" {

void ntp_leap_second_inserted_at_midnight(struct ktest *t)
{
	saved_clock saved = save_clock();
	struct timex tx = {};
	query(&tx);
	int tai = tx.tai;

	struct timespec before = {midnight - 2, 500000000};
	KEXPECT_EQ(t, do_settimeofday(&before), 0);
	KEXPECT_EQ(t, set_status(STA_PLL | STA_INS), TIME_INS);
	s64 offset = wall_offset();
	ktest_capture_start();

	// The first state after the midnight is the leap second itself, in
	// which the clock shows 23:59:59 again.
	KEXPECT_EQ(t, wait_state_change(TIME_INS, &tx, 5000), TIME_OOP);
	KEXPECT_EQ(t, tx.time.tv_sec, midnight - 1);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Clock: inserting leap second 23:59:60 UTC");
	s64 stepped = offset - wall_offset();
	KEXPECT(t, stepped > NSEC_PER_SEC - 50 * NSEC_PER_MSEC && stepped < NSEC_PER_SEC + 50 * NSEC_PER_MSEC);

	KEXPECT_EQ(t, wait_state_change(TIME_OOP, &tx, 5000), TIME_WAIT);
	KEXPECT(t, tx.time.tv_sec >= midnight);
	KEXPECT_EQ(t, tx.tai, tai + 1);
	// Waits while the flag stays; clearing it ends the leap.
	msleep(20);
	KEXPECT_EQ(t, query(&tx), TIME_WAIT);
	KEXPECT_EQ(t, set_status(STA_PLL), TIME_OK);
	KEXPECT_EQ(t, query(&tx), TIME_OK);
	KEXPECT_EQ(t, tx.tai, tai + 1);
	restore_clock(t, saved);
}

void ntp_leap_second_deleted_at_midnight(struct ktest *t)
{
	saved_clock saved = save_clock();
	struct timex tx = {};
	query(&tx);
	int tai = tx.tai;

	struct timespec before = {midnight + day - 2, 500000000};
	KEXPECT_EQ(t, do_settimeofday(&before), 0);
	KEXPECT_EQ(t, set_status(STA_PLL | STA_DEL), TIME_DEL);
	s64 offset = wall_offset();
	ktest_capture_start();

	// 23:59:59 never shows: the clock goes from 23:59:58 to the next day.
	KEXPECT_EQ(t, wait_state_change(TIME_DEL, &tx, 5000), TIME_WAIT);
	KEXPECT(t, tx.time.tv_sec >= midnight + day);
	KEXPECT_STR_CONTAINS(t, ktest_capture_stop(), "Clock: deleting leap second 23:59:59 UTC");
	s64 stepped = wall_offset() - offset;
	KEXPECT(t, stepped > NSEC_PER_SEC - 50 * NSEC_PER_MSEC && stepped < NSEC_PER_SEC + 50 * NSEC_PER_MSEC);
	KEXPECT_EQ(t, tx.tai, tai - 1);

	// A withdrawn request never fires: the timer is cancelled.
	KEXPECT_EQ(t, set_status(STA_PLL), TIME_OK);
	struct timespec again = {midnight + 2 * day - 1, 800000000};
	KEXPECT_EQ(t, do_settimeofday(&again), 0);
	KEXPECT_EQ(t, set_status(STA_PLL | STA_INS), TIME_INS);
	KEXPECT_EQ(t, set_status(STA_PLL), TIME_OK);
	offset = wall_offset();
	msleep(500);
	KEXPECT_EQ(t, query(&tx), TIME_OK);
	s64 drift = wall_offset() - offset;
	KEXPECT(t, drift > -50 * NSEC_PER_MSEC && drift < 50 * NSEC_PER_MSEC);
	restore_clock(t, saved);
}

void ntp_status_bits(struct ktest *t)
{
	saved_clock saved = save_clock();
	struct timex tx = {};
	// The read-only half of the status is the kernel's.
	KEXPECT_EQ(t, set_status(STA_PLL | STA_CLOCKERR | STA_PPSSIGNAL | STA_NANO | STA_CLK), TIME_OK);
	KEXPECT_EQ(t, query(&tx), TIME_OK);
	KEXPECT_EQ(t, tx.status, STA_PLL);
	// Unsynchronised or faulty reads as an error whatever the state.
	KEXPECT_EQ(t, set_status(STA_PLL | STA_UNSYNC), TIME_ERROR);
	KEXPECT_EQ(t, set_status(STA_PLL), TIME_OK);

	// Nanoseconds in and out once switched to them.
	tx = {};
	tx.modes = ADJ_NANO;
	KEXPECT_EQ(t, do_adjtimex(&tx), TIME_OK);
	KEXPECT_EQ(t, tx.status, STA_PLL | STA_NANO);
	KEXPECT(t, tx.time.tv_usec >= 0 && tx.time.tv_usec < NSEC_PER_SEC);
	tx.modes = ADJ_OFFSET;
	tx.offset = 1500;
	KEXPECT_EQ(t, do_adjtimex(&tx), TIME_OK);
	KEXPECT_EQ(t, tx.offset, 1500);
	tx.modes = ADJ_OFFSET | ADJ_MICRO;
	tx.offset = 0;
	KEXPECT_EQ(t, do_adjtimex(&tx), TIME_OK);
	KEXPECT_EQ(t, tx.status, STA_PLL);

	// Setting the clock makes it unsynchronised again.
	struct timespec now;
	getnstimeofday(&now);
	KEXPECT_EQ(t, do_settimeofday(&now), 0);
	KEXPECT_EQ(t, query(&tx), TIME_ERROR);
	KEXPECT_EQ(t, tx.status, STA_PLL | STA_UNSYNC);
	restore_clock(t, saved);
}

} // extern "C"

KTEST_SUITE(ntp, "ntp", KTEST_LATE, {"leap second inserted at midnight", ntp_leap_second_inserted_at_midnight},
	    {"leap second deleted at midnight", ntp_leap_second_deleted_at_midnight},
	    {"status bits", ntp_status_bits});
