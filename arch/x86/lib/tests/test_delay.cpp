// Delay arithmetic and the TSC wait, driven by a scripted counter, and the
// calibrations: those that need no tick, and those measured against a
// scripted tick on the same counter.
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <asm/pda.h>
#include "host_shims.h"

int lpj_setup(char *str);

namespace {

// The scripted TSC: each read advances it by step. At read number
// migrate_at the task moves to processor 1, whose counter starts at
// other_start; the read that notices still returns processor 0's value.
struct fake_tsc {
	u64 now[2];
	u64 step = 1;
	long reads = 0;
	long migrate_at = -1;
	u64 other_start = 0;
} tsc;

void reset_tsc(u64 start, u64 step)
{
	tsc = fake_tsc{};
	tsc.now[0] = start;
	tsc.step = step;
	host_pda.cpunumber = 0;
}

// Cycles spent waiting, over both processors.
u64 waited(u64 start0)
{
	u64 total = tsc.now[0] - start0;
	if (tsc.migrate_at >= 0 && tsc.reads > tsc.migrate_at)
		total += tsc.now[1] - tsc.other_start;
	return total;
}

// Loops a delay asked for: with a step of 1 the wait ends at the first
// read at least that far from the start.
u64 loops_of(void (*fn)(unsigned long), unsigned long arg)
{
	reset_tsc(1000, 1);
	fn(arg);
	return tsc.now[0] - 1000 - 1;
}

struct restore_state {
	unsigned long lpj = loops_per_jiffy, preset = preset_lpj, from_tsc = lpj_from_tsc;
	~restore_state()
	{
		loops_per_jiffy = lpj;
		preset_lpj = preset;
		lpj_from_tsc = from_tsc;
		host_pda.cpunumber = 0;
		host_log.clear();
	}
};

// The scripted machine of the calibrations: the current processor's
// counter is its clock, a jiffy lasts cycles_per_jiffy of it, a read of the tick count
// costs read_cost and a counted loop one cycle per loop.
struct fake_machine {
	u64 cycles_per_jiffy = 1000000;
	u64 read_cost = 10;
} machine;

// The BogoMIPS line for a value, as the calibration ends it.
std::string bogomips(unsigned long lpj)
{
	unsigned long frac = (lpj / 5) % 100;
	return std::to_string(lpj / 500) + (frac < 10 ? ".0" : ".") + std::to_string(frac) +
	       " BogoMIPS (lpj=" + std::to_string(lpj) + ")\n";
}

} // namespace

extern "C" unsigned long host_jiffies(void)
{
	u64 &now = tsc.now[host_pda.cpunumber];
	now += machine.read_cost;
	return INITIAL_JIFFIES + now / machine.cycles_per_jiffy;
}

extern "C" void host_loop_delay(unsigned long loops) { tsc.now[host_pda.cpunumber] += loops; }

extern "C" unsigned long host_rdtsc(void)
{
	int cpu = host_pda.cpunumber;
	u64 v = tsc.now[cpu];
	tsc.now[cpu] += tsc.step;
	if (++tsc.reads == tsc.migrate_at) {
		host_pda.cpunumber = 1;
		tsc.now[1] = tsc.other_start;
	}
	return v;
}

namespace {

// These two must run before any test selects the TSC delay (each test
// runs in its own process under ctest; in one run they come first).
TEST(delay, calibration_by_counted_loop_finds_the_loops_of_one_jiffy)
{
	restore_state keep;
	struct {
		const char *name;
		u64 cycles_per_jiffy;
	} rows[] = {
		{"1 GHz-like", 1000000},
		{"just above a power of two", 524289},
		{"slow machine", 50000},
		{"fast machine", 4997120},
	};
	for (auto &r : rows) {
		reset_tsc(0, 1);
		machine.cycles_per_jiffy = r.cycles_per_jiffy;
		preset_lpj = 0;
		lpj_from_tsc = 0;
		host_log.clear();
		calibrate_delay();
		// A delay of lpj loops fits in a jiffy; eight bits below the top
		// one are found, so it is short by less than two steps of the
		// last bit (the reads after the edge take some of the jiffy).
		u64 top = 1ull << (63 - __builtin_clzll(loops_per_jiffy));
		EXPECT_LE(loops_per_jiffy, r.cycles_per_jiffy) << r.name;
		EXPECT_GT(loops_per_jiffy + 2 * (top >> 8), r.cycles_per_jiffy) << r.name;
		EXPECT_EQ(host_log, "<6>Calibrating delay loop... " + bogomips(loops_per_jiffy)) << r.name;
	}
}

TEST(delay, timer_reads_only_after_tsc_delay_is_selected)
{
	unsigned long v = 0x5a5a;
	EXPECT_EQ(read_current_timer(&v), -1);
	EXPECT_EQ(v, 0x5a5aul) << "nothing stored without the TSC delay";
	__delay(0);
	__delay(1000);

	select_tsc_delay();
	reset_tsc(0x123456789ull, 1);
	EXPECT_EQ(read_current_timer(&v), 0);
	EXPECT_EQ(v, 0x123456789ul) << "the whole 64-bit counter";
}

void udelay_fn(unsigned long n) { udelay(n); }
void ndelay_fn(unsigned long n) { ndelay(n); }
void mdelay_fn(unsigned long n) { mdelay(n); }

TEST(delay, conversions_round_up_by_one_loop)
{
	restore_state keep;
	select_tsc_delay();
	struct {
		const char *name;
		void (*fn)(unsigned long);
		unsigned long arg, lpj;
		u64 loops;
	} rows[] = {
		// 1 us at 10^9 loops per second: 17180 * 250000000 >> 32 = 1000.
		{"udelay(1)", udelay_fn, 1, 1000000, 1001},
		{"udelay(0) still waits one loop", udelay_fn, 0, 1000000, 1},
		{"udelay(1000)", udelay_fn, 1000, 1000000, 1000008},
		// ndelay rounds 2^32 / 10^9 up to 5: about 16% long.
		{"ndelay(1000)", ndelay_fn, 1000, 1000000, 1165},
		{"ndelay(0)", ndelay_fn, 0, 1000000, 1},
		{"__const_udelay of 1 us", __const_udelay, 0x10c7, 1000000, 1001},
		// Three waits of 1001 loops, each after its own start read.
		{"mdelay(3) is three udelay(1000)", mdelay_fn, 3, 1000, 3 * (1001 + 1) - 1},
	};
	for (auto &r : rows) {
		loops_per_jiffy = r.lpj;
		EXPECT_EQ(loops_of(r.fn, r.arg), r.loops) << r.name << " lpj=" << r.lpj;
	}
}

TEST(delay, tsc_wait_does_not_end_early_at_a_32_bit_wrap)
{
	select_tsc_delay();
	for (u64 start : {0xffffff00ull, 0xfffffffeull, 0x1ffffff80ull}) {
		reset_tsc(start, 16);
		__delay(1000);
		EXPECT_GE(tsc.now[0] - start, 1000u) << "start " << std::hex << start;
		EXPECT_LE(tsc.now[0] - start, 1000u + 3 * 16) << "start " << std::hex << start;
	}
}

TEST(delay, tsc_wait_after_migration_waits_the_rest_on_the_new_processor)
{
	select_tsc_delay();
	// The new processor's counter far ahead of, and far behind, the old.
	for (u64 other : {0x80000000ull, 5ull}) {
		reset_tsc(0x10000, 1);
		tsc.migrate_at = 300;
		tsc.other_start = other;
		__delay(1000);
		EXPECT_EQ(host_pda.cpunumber, 1u);
		EXPECT_GE(waited(0x10000), 1000u) << "other counter at " << other;
		EXPECT_LE(waited(0x10000), 1010u) << "other counter at " << other;
		host_pda.cpunumber = 0;
	}
}

TEST(delay, calibration_without_tick)
{
	restore_state keep;
	struct {
		const char *name;
		unsigned long preset, from_tsc;
		unsigned int cpu;
		unsigned long lpj;
		const char *log;
	} rows[] = {
		{"preset wins", 4997120, 123456, 0, 4997120,
		 "<6>Calibrating delay loop (skipped) preset value.. 9994.24 BogoMIPS (lpj=4997120)\n"},
		{"preset on another processor", 1000, 0, 3, 1000,
		 "<6>Calibrating delay loop (skipped) preset value.. 2.00 BogoMIPS (lpj=1000)\n"},
		{"TSC value on the boot processor", 0, 2000005, 0, 2000005,
		 "<6>Calibrating delay loop (skipped), value calculated using timer frequency.. "
		 "4000.01 BogoMIPS (lpj=2000005)\n"},
	};
	for (auto &r : rows) {
		loops_per_jiffy = 4096;
		preset_lpj = r.preset;
		lpj_from_tsc = r.from_tsc;
		host_pda.cpunumber = r.cpu;
		host_log.clear();
		calibrate_delay();
		EXPECT_EQ(loops_per_jiffy, r.lpj) << r.name;
		EXPECT_EQ(host_log, r.log) << r.name;
	}
}

TEST(delay, lpj_option_parses_with_automatic_base)
{
	restore_state keep;
	struct {
		const char *text;
		unsigned long value;
	} rows[] = {{"4997120", 4997120}, {"0x1000", 0x1000}, {"010", 8}, {"0", 0}};
	for (auto &r : rows) {
		std::string s = r.text;
		preset_lpj = 77;
		EXPECT_EQ(lpj_setup(s.data()), 1) << r.text;
		EXPECT_EQ(preset_lpj, r.value) << r.text;
	}
}

TEST(delay, calibration_by_timer_measures_the_counter_rate)
{
	restore_state keep;
	select_tsc_delay();
	struct {
		const char *name;
		unsigned long from_tsc;
		unsigned int cpu;
		u64 cycles_per_jiffy, step;
	} rows[] = {
		{"nothing known on the boot processor", 0, 0, 1000000, 7},
		{"the TSC value is the boot processor's only", 2000005, 1, 2000000, 3},
		{"coarse counter still within bounds", 0, 0, 100000, 997},
	};
	for (auto &r : rows) {
		reset_tsc(5, r.step);
		machine.cycles_per_jiffy = r.cycles_per_jiffy;
		preset_lpj = 0;
		lpj_from_tsc = r.from_tsc;
		host_pda.cpunumber = r.cpu;
		host_log.clear();
		calibrate_delay();
		// Each bound is off by at most two reads over ten jiffies.
		EXPECT_GE(loops_per_jiffy, r.cycles_per_jiffy - r.step) << r.name;
		EXPECT_LE(loops_per_jiffy, r.cycles_per_jiffy + r.step) << r.name;
		EXPECT_EQ(host_log, "<6>Calibrating delay using timer specific routine.. " + bogomips(loops_per_jiffy))
			<< r.name;
	}
}

// A counter read that takes most of a jiffy never brackets the edges
// closely enough: the warning, then the counted calibration (here over the
// same counter, which spans a jiffy at every delay).
TEST(delay, calibration_by_timer_without_a_good_attempt_falls_back_to_the_loop)
{
	restore_state keep;
	select_tsc_delay();
	reset_tsc(5, 900);
	machine.cycles_per_jiffy = 1000;
	preset_lpj = 0;
	lpj_from_tsc = 0;
	host_log.clear();
	calibrate_delay();
	EXPECT_EQ(loops_per_jiffy, 4096ul);
	EXPECT_EQ(host_log, "<4>calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
			    "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n"
			    "<6>Calibrating delay loop... " +
				    bogomips(4096));
}

} // namespace
