// The clock discipline on a wall clock the test holds: the tick length it
// asks for, the slews, the limits and refusals of adjtimex, the leap-second
// states driven by firing the leap timer by hand, and the write-back's
// timing. Each case runs in a process of its own, from the booted state.
#include <quarn/timex.h>
#include <quarn/errno.h>
#include <quarn/hrtimer.h>
#include <quarn/jiffies.h>
#include <quarn/seqlock.h>
#include <quarn/timer.h>
#include <quarn/string.h>
#include "../internal.h"
#include "host_shims.h"

namespace {
struct timespec fake_now = {1230764400, 0}; // 2008-12-31 23:00:00 UTC
bool may_set_time = true;
struct hrtimer *leap;
bool leap_armed;
struct wheel_timer *rtc_timer;
std::vector<unsigned long> rtc_writes;
int rtc_write_result;
} // namespace

extern "C" {
DEFINE_SEQLOCK(xtime_lock);
volatile unsigned long jiffies = 100000;
void getnstimeofday(struct timespec *ts) { *ts = fake_now; }
long timekeeping_wall_seconds(void) { return fake_now.tv_sec; }
void timekeeping_leap_step(long secs) { fake_now.tv_sec += secs; }
int capable(int cap) { return cap == 25 && may_set_time; }
void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	leap = timer;
}
int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	timer->expires = tim;
	leap_armed = true;
	return 0;
}
int hrtimer_cancel(struct hrtimer *timer)
{
	bool was = leap_armed;
	leap_armed = false;
	return was;
}
void init_timer(struct wheel_timer *t) { rtc_timer = t; }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	t->expires = expires;
	return 0;
}
int ntp_tick_adj_setup(char *str);
int persistent_clock_write(unsigned long seconds)
{
	rtc_writes.push_back(seconds);
	return rtc_write_result;
}
}

namespace {

u64 nominal_length;

void boot(void)
{
	ntp_init();
	nominal_length = ntp_tick_length;
	ASSERT_NE(leap, nullptr);
	ASSERT_NE(rtc_timer, nullptr);
}

int adjtimex_modes(u32 modes, struct timex *t)
{
	t->modes = modes;
	return do_adjtimex(t);
}

// How much longer than nominal the next second is, in ns.
s64 next_second_extra(void)
{
	fake_now.tv_sec++;
	second_overflow(fake_now.tv_sec);
	return (s64)(((__int128)(s64)(ntp_tick_length - nominal_length) * 1000) >> 32);
}

TEST(ntp, tick_length_follows_tick_and_frequency)
{
	struct row {
		const char *name;
		long tick;     // µs per 1/100 s
		long freq_ppm; // whole ppm
		u64 length;    // ns per kernel tick
		long reported; // freq as read back, ppm << 16
	} rows[] = {
		{"nominal", 10000, 0, 1000000, 0},
		{"short_tick", 9000, 0, 900000, 0},
		{"long_tick", 11000, 0, 1100000, 0},
		{"fast_100ppm", 10000, 100, 1000100, 100 << 16},
		{"slow_250ppm", 10000, -250, 999750, -250 << 16},
		{"fast_clamped", 10000, 1000, 1000500, 500 << 16},
		{"slow_clamped", 10000, -600, 999500, -500 << 16},
	};
	boot();
	for (const row &r : rows) {
		struct timex t = {};
		t.tick = r.tick;
		t.freq = r.freq_ppm * 65536;
		EXPECT_EQ(adjtimex_modes(ADJ_TICK | ADJ_FREQUENCY, &t), TIME_ERROR) << r.name;
		EXPECT_EQ(t.tick, r.tick) << r.name;
		EXPECT_EQ(t.freq, r.reported) << r.name;
		ntp_reset();
		EXPECT_EQ(ntp_tick_length, r.length << 32) << r.name;
		EXPECT_EQ(tick_nsec, r.length) << r.name;
	}
}

TEST(ntp, one_shot_slew_moves_500us_a_second)
{
	struct row {
		const char *name;
		long offset;
		std::vector<s64> per_second; // ns gained each second
	} rows[] = {
		{"ahead_1200us", 1200, {500000, 500000, 200000, 0}},
		{"behind_1200us", -1200, {-500000, -500000, -200000, 0}},
		{"exactly_500us", 500, {500000, 0}},
		{"under_500us", 30, {30000, 0}},
	};
	boot();
	for (const row &r : rows) {
		struct timex t = {};
		t.offset = r.offset;
		ASSERT_GE(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, &t), 0) << r.name;
		EXPECT_EQ(t.offset, 0) << r.name; // nothing was pending
		std::vector<s64> got;
		for (size_t i = 0; i < r.per_second.size(); i++)
			got.push_back(next_second_extra());
		EXPECT_EQ(got, r.per_second) << r.name;
	}
}

TEST(ntp, read_only_query_needs_no_privilege_and_fills_every_field)
{
	boot();
	may_set_time = false;
	struct timex t;
	memset(&t, 0x5a, sizeof(t));
	EXPECT_EQ(adjtimex_modes(0, &t), TIME_ERROR); // unsynchronised since boot
	EXPECT_EQ(t.status, STA_UNSYNC);
	EXPECT_EQ(t.offset, 0);
	EXPECT_EQ(t.freq, 0);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.esterror, 16000000);
	EXPECT_EQ(t.constant, 2);
	EXPECT_EQ(t.precision, 1);
	EXPECT_EQ(t.tolerance, 32768000);
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.time.tv_sec, fake_now.tv_sec);
	EXPECT_EQ(t.time.tv_usec, 0);
	EXPECT_EQ(t.tai, 0);
	EXPECT_EQ(t.ppsfreq | t.jitter | t.shift | t.stabil | t.jitcnt | t.calcnt | t.errcnt | t.stbcnt, 0);
}

TEST(ntp, refusals_change_nothing)
{
	struct row {
		const char *name;
		bool privileged;
		u32 modes;
		long tick;
		int result;
	} rows[] = {
		{"unprivileged_frequency", false, ADJ_FREQUENCY, 10000, -EPERM},
		{"unprivileged_adjtime_query", false, ADJ_OFFSET_SS_READ, 10000, -EPERM},
		{"adjtime_with_frequency", true, ADJ_OFFSET_SINGLESHOT | ADJ_FREQUENCY, 10000, -EINVAL},
		{"adjtime_with_status", true, ADJ_OFFSET_SINGLESHOT | ADJ_STATUS, 10000, -EINVAL},
		{"tick_8999", true, ADJ_TICK | ADJ_FREQUENCY, 8999, -EINVAL},
		{"tick_11001", true, ADJ_TICK, 11001, -EINVAL},
		{"tick_negative", true, ADJ_TICK, -10000, -EINVAL},
	};
	boot();
	struct timex before = {};
	ASSERT_EQ(adjtimex_modes(0, &before), TIME_ERROR);
	for (const row &r : rows) {
		may_set_time = r.privileged;
		struct timex t = {};
		t.tick = r.tick;
		t.freq = 100 << 16;
		t.offset = 1000;
		t.status = STA_PLL;
		EXPECT_EQ(adjtimex_modes(r.modes, &t), r.result) << r.name;
		EXPECT_EQ(t.freq, 100 << 16) << r.name; // the record is left as given
		may_set_time = true;
		struct timex after = {};
		EXPECT_EQ(adjtimex_modes(0, &after), TIME_ERROR) << r.name;
		after.time = before.time;
		EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0) << r.name;
	}
	EXPECT_EQ(ntp_tick_length, nominal_length);
	EXPECT_FALSE(leap_armed);
}

TEST(ntp, tick_limits_are_accepted)
{
	boot();
	for (long tick : {9000l, 11000l, 10000l}) {
		struct timex t = {};
		t.tick = tick;
		EXPECT_EQ(adjtimex_modes(ADJ_TICK, &t), TIME_ERROR) << tick;
		EXPECT_EQ(t.tick, tick);
	}
}

// The query's bits include those of an offset and of the nanosecond
// switch: neither may take effect.
TEST(ntp, adjtime_query_changes_nothing)
{
	boot();
	struct timex t = {};
	t.status = STA_PLL;
	t.maxerror = 0; // else unsynchronised after the first second
	ASSERT_EQ(adjtimex_modes(ADJ_STATUS | ADJ_MAXERROR, &t), TIME_OK);
	t.offset = 1200;
	ASSERT_EQ(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, &t), TIME_OK);
	for (int i = 0; i < 2; i++) {
		struct timex q = {};
		q.offset = 400000;
		EXPECT_EQ(adjtimex_modes(ADJ_OFFSET_SS_READ, &q), TIME_OK);
		EXPECT_EQ(q.offset, 1200);
		EXPECT_EQ(q.status, STA_PLL); // still in microseconds
	}
	struct timex r = {};
	ASSERT_EQ(adjtimex_modes(0, &r), TIME_OK);
	EXPECT_EQ(r.offset, 0); // no phase offset was taken
	EXPECT_EQ(next_second_extra(), 500000);
	// A new one-shot slew replaces the rest and reports it.
	t.offset = -20;
	ASSERT_EQ(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, &t), TIME_OK);
	EXPECT_EQ(t.offset, 700);
	EXPECT_EQ(next_second_extra(), -20000);
}

TEST(ntp, time_constant_is_clamped)
{
	struct row {
		const char *name;
		bool nano;
		long constant;
		long stored;
	} rows[] = {
		{"micro_2", false, 2, 6},   {"micro_20", false, 20, 10}, {"micro_minus_5", false, -5, 0},
		{"micro_6", false, 6, 10},  {"nano_2", true, 2, 2},      {"nano_minus_1", true, -1, 0},
		{"nano_huge", true, 1l << 62, 10}, {"micro_very_negative", false, -(1l << 62), 0},
	};
	boot();
	for (const row &r : rows) {
		struct timex t = {};
		t.constant = r.constant;
		EXPECT_EQ(adjtimex_modes(ADJ_TIMECONST | (r.nano ? ADJ_NANO : ADJ_MICRO), &t), TIME_ERROR) << r.name;
		EXPECT_EQ(t.constant, r.stored) << r.name;
		EXPECT_EQ(!!(t.status & STA_NANO), r.nano) << r.name;
	}
}

// Phase offsets: clamped, reported in the record's unit, slewed out at
// 1/2^(constant + 4) of what is left each second.
TEST(ntp, pll_offset_is_clamped_and_slewed)
{
	struct row {
		const char *name;
		bool nano;
		long offset;
		long reported;
		s64 first_second; // ns gained in the first second
	} rows[] = {
		{"1ms", false, 1000, 1000, 15625},
		{"minus_1ms", false, -1000, -1000, -15625},
		{"over_the_limit", false, 600000, 500000, 7812500},
		{"nano_1ms", true, 1000000, 1000000, 15625},
		{"nano_under_the_limit", true, -600000000, -500000000, -7812500},
	};
	boot();
	for (const row &r : rows) {
		struct timex t = {};
		t.status = STA_PLL | STA_FREQHOLD | (r.nano ? STA_NANO : 0);
		t.offset = r.offset;
		EXPECT_EQ(adjtimex_modes(ADJ_STATUS | ADJ_OFFSET | (r.nano ? ADJ_NANO : ADJ_MICRO), &t), TIME_OK) << r.name;
		EXPECT_EQ(t.offset, r.reported) << r.name;
		EXPECT_EQ(next_second_extra(), r.first_second) << r.name;
	}
}

// The interval between updates turns the offset into a frequency change:
// the phase-locked loop for short ones, the frequency-locked one from 256 s
// when asked and always beyond 2048 s.
TEST(ntp, offset_updates_steer_the_frequency)
{
	struct row {
		const char *name;
		int status;
		long interval;
		long freq; // ppm << 16 after the second update
		bool fll;
	} rows[] = {
		{"pll_100s", STA_PLL, 100, 100000, false},
		{"pll_255s_fll_asked", STA_PLL | STA_FLL, 255, 255000, false},
		{"fll_256s_asked", STA_PLL | STA_FLL, 256, 256000 + 64000, true},
		{"pll_2048s", STA_PLL, 2048, 2048000, false},
		{"fll_2049s", STA_PLL, 2049, 2049000 + 7996, true},
		{"clamped_after_a_year", STA_PLL, 31536000, 500 << 16, true},
		{"freq_hold", STA_PLL | STA_FREQHOLD, 100, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		boot();
		struct timex t = {};
		t.status = r.status;
		t.offset = 1000; // µs, constant 2
		t.freq = 0;
		ASSERT_EQ(adjtimex_modes(ADJ_STATUS | ADJ_FREQUENCY | ADJ_OFFSET, &t), TIME_OK);
		EXPECT_EQ(t.freq, 0);
		fake_now.tv_sec += r.interval;
		ASSERT_EQ(adjtimex_modes(ADJ_OFFSET, &t), TIME_OK);
		EXPECT_NEAR(t.freq, r.freq, 2);
		EXPECT_EQ(!!(t.status & STA_MODE), r.fll);
	}
}

TEST(ntp, maximum_error_grows_until_the_clock_is_unsynchronised)
{
	boot();
	struct timex t = {};
	t.status = STA_PLL;
	t.maxerror = 0;
	ASSERT_EQ(adjtimex_modes(ADJ_STATUS | ADJ_MAXERROR, &t), TIME_OK);
	for (int i = 0; i < 32000; i++)
		second_overflow(fake_now.tv_sec);
	ASSERT_EQ(adjtimex_modes(0, &t), TIME_OK);
	EXPECT_EQ(t.maxerror, 16000000);
	second_overflow(fake_now.tv_sec);
	EXPECT_EQ(adjtimex_modes(0, &t), TIME_ERROR);
	EXPECT_EQ(t.maxerror, 16000000);
	EXPECT_EQ(t.status, STA_PLL | STA_UNSYNC);
}

// 2008-12-31 ended with a leap second; the midnight is 1230768000.
TEST(ntp, inserted_leap_second_repeats_the_last_second)
{
	boot();
	struct timex t = {};
	t.status = STA_PLL | STA_INS;
	ASSERT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_INS);
	ASSERT_TRUE(leap_armed);
	EXPECT_EQ(leap->expires, 1230768000ll * 1000000000);

	leap_armed = false;
	fake_now.tv_sec = 1230768000;
	host_log.clear();
	EXPECT_EQ(leap->function(leap), HRTIMER_RESTART);
	EXPECT_EQ(fake_now.tv_sec, 1230767999);
	EXPECT_EQ(host_log, "<5>Clock: inserting leap second 23:59:60 UTC\n");
	EXPECT_EQ(leap->expires, 1230768001ll * 1000000000);
	EXPECT_EQ(adjtimex_modes(0, &t), TIME_OOP);

	// A status change in the leap second keeps the timer's expiry.
	leap_armed = true;
	t.status = STA_PLL | STA_INS;
	EXPECT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_OOP);
	EXPECT_TRUE(leap_armed);
	EXPECT_EQ(leap->expires, 1230768001ll * 1000000000);

	EXPECT_EQ(leap->function(leap), HRTIMER_NORESTART);
	EXPECT_EQ(adjtimex_modes(0, &t), TIME_WAIT);
	EXPECT_EQ(t.tai, 1);
	EXPECT_EQ(fake_now.tv_sec, 1230767999);

	t.status = STA_PLL;
	EXPECT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_OK);
}

TEST(ntp, deleted_leap_second_skips_the_last_second)
{
	boot();
	struct timex t = {};
	t.constant = 34;
	ASSERT_EQ(adjtimex_modes(ADJ_TAI, &t), TIME_ERROR);
	t.status = STA_PLL | STA_DEL;
	ASSERT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_DEL);
	EXPECT_EQ(leap->expires, 1230767999ll * 1000000000);

	fake_now.tv_sec = 1230767999;
	host_log.clear();
	EXPECT_EQ(leap->function(leap), HRTIMER_NORESTART);
	EXPECT_EQ(fake_now.tv_sec, 1230768000);
	EXPECT_EQ(host_log, "<5>Clock: deleting leap second 23:59:59 UTC\n");
	EXPECT_EQ(adjtimex_modes(0, &t), TIME_WAIT);
	EXPECT_EQ(t.tai, 33);

	// Still asked for: the next one is scheduled at once.
	t.status = STA_PLL | STA_DEL;
	EXPECT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_DEL);
	EXPECT_EQ(leap->expires, (1230768000ll + 86399) * 1000000000);
}

TEST(ntp, leap_state_resets)
{
	struct row {
		const char *name;
		int status; // the second status, after an insert was asked for
		int result;
		bool armed;
	} rows[] = {
		{"insert_withdrawn", STA_PLL, TIME_OK, false},
		{"turned_into_delete", STA_PLL | STA_DEL, TIME_DEL, true},
		{"pll_off", STA_INS, TIME_INS, true},
		{"pll_off_no_leap", 0, TIME_OK, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		boot();
		struct timex t = {};
		t.status = STA_PLL | STA_INS;
		ASSERT_EQ(adjtimex_modes(ADJ_STATUS, &t), TIME_INS);
		t.status = r.status;
		EXPECT_EQ(adjtimex_modes(ADJ_STATUS, &t), r.result);
		EXPECT_EQ(leap_armed, r.armed);
	}
	// A timer that fires with nothing asked for changes nothing.
	boot();
	long before = fake_now.tv_sec;
	EXPECT_EQ(leap->function(leap), HRTIMER_NORESTART);
	EXPECT_EQ(fake_now.tv_sec, before);
}

TEST(ntp, write_back_aims_at_the_half_second)
{
	struct row {
		const char *name;
		long nsec;
		int write_result;
		bool written;
		unsigned long wait; // jiffies to the next run, roughly
	} rows[] = {
		{"at_the_half_second", 500000000, 0, true, 660100},
		{"half_a_tick_late", 500499924, 0, true, 660100},
		{"write_refused", 500000000, -1, true, 1000},
		{"too_early", 100000000, 0, false, 400},
		{"too_late", 600000000, 0, false, 900},
	};
	boot();
	for (const row &r : rows) {
		rtc_writes.clear();
		rtc_write_result = r.write_result;
		fake_now.tv_nsec = r.nsec;
		rtc_timer->function(rtc_timer->data);
		EXPECT_EQ(rtc_writes.size(), r.written ? 1u : 0u) << r.name;
		if (r.written && !rtc_writes.empty()) {
			EXPECT_EQ(rtc_writes[0], (unsigned long)fake_now.tv_sec) << r.name;
		}
		EXPECT_NEAR((double)(rtc_timer->expires - jiffies), (double)r.wait, 2) << r.name;
	}
	// Every adjtimex, even a query, asks for a write-back a tick later.
	struct timex t = {};
	ASSERT_EQ(adjtimex_modes(0, &t), TIME_ERROR);
	EXPECT_EQ(rtc_timer->expires, jiffies + 1);
}

// "ntp_tick_adj=" adds nanoseconds to every second, in any base.
TEST(ntp, tick_adj_option_lengthens_the_second)
{
	struct row {
		const char *text;
		s64 adj;
	} rows[] = {
		{"1000000", 1000000},
		{"0x7a120", 500000},
		{"-2000", -2000},
		{"0100", 64},
		{"0", 0},
	};
	boot();
	for (const row &r : rows) {
		char text[32];
		strcpy(text, r.text);
		EXPECT_EQ(ntp_tick_adj_setup(text), 1) << r.text;
		ntp_reset();
		EXPECT_EQ(ntp_tick_length, (u64)((1000000000ll + r.adj) << 32) / 1000) << r.text;
	}
}

} // namespace
