// The TSC measurement over scripted timers: a counter that advances a fixed
// step per read, a PIT channel 2 that expires after a number of polls, and
// a reference (PM timer or HPET) that counts as if the TSC ran at a rate of
// the case's choosing.
#include <quarn/acpi.h>
#include <quarn/clocksource.h>
#include <quarn/cpumask.h>
#include <quarn/cpufreq.h>
#include <quarn/string.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/tsc.h>
#include "host_shims.h"
#include <gtest/gtest.h>
#include <string>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

// The counter's neighbours: one Intel processor, no HPET, a registry that
// only records rating changes.
extern "C" {
struct cpu_info boot_cpu_data;
struct cpu_info cpu_info_of[64];
u32 pmtmr_ioport;
volatile u64 jiffies_64;
unsigned long lpj_from_tsc;
int rating_changes;
void clocksource_change_rating(struct clocksource *cs, int rating)
{
	cs->rating = rating;
	rating_changes++;
}
bool apic_clustered_box(void) { return false; }
int is_hpet_enabled(void) { return 0; }
u32 hpet_read_reg(unsigned long offset) { return 0; }
void select_tsc_delay(void) {}
void sched_clock_idle_sleep_event(void) {}
void sched_clock_idle_wakeup_event(u64 delta_ns) {}
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
int registrations;
int clocksource_register(struct clocksource *cs)
{
	registrations++;
	return 0;
}
void touch_nmi_watchdog(void) {}
// The counter reservation: the cases say which counter is free and record
// what was taken and given back.
int free_counter = -1;
std::vector<std::string> reservations;
int avail_to_resrv_perfctr_nmi_bit(unsigned int counter) { return (int)counter == free_counter; }
int reserve_perfctr_nmi(unsigned int msr)
{
	reservations.push_back("reserve counter " + std::to_string(msr - 0xc0010004));
	return 1;
}
void release_perfctr_nmi(unsigned int msr) { reservations.push_back("release counter " + std::to_string(msr - 0xc0010004)); }
int reserve_evntsel_nmi(unsigned int msr)
{
	reservations.push_back("reserve select " + std::to_string(msr - 0xc0010000));
	return 1;
}
void release_evntsel_nmi(unsigned int msr) { reservations.push_back("release select " + std::to_string(msr - 0xc0010000)); }
// Each thread of the synchronisation cases reads the host's counter moved
// by its own skew, fenced as the kernel's read is on processors that
// reorder it. A warp shows only where the side whose counter lags reads
// after the other side's read: the lagging side starts once the leading
// one made its first read under the lock, however the host schedules them.
thread_local u64 tsc_skew;
enum sync_role { no_role, leading, lagging };
thread_local sync_role tsc_role;
thread_local bool tsc_started;
std::atomic<int> leading_reads;
unsigned long host_rdtsc(void)
{
	if (tsc_role == lagging && !tsc_started)
		while (leading_reads.load() < 2)
			std::this_thread::yield();
	tsc_started = true;
	__builtin_ia32_lfence();
	u64 t = __builtin_ia32_rdtsc();
	__builtin_ia32_lfence();
	if (tsc_role == leading)
		leading_reads++;
	return t + tsc_skew;
}
}

namespace {

// Femtoseconds per tick of the scripted HPET (100 MHz).
constexpr u32 hpet_fs = 10000000;

struct machine {
	u64 tsc = 0;
	u64 step = 5000;
	unsigned long pit_polls = 10000; // polls before channel 2 expires
	unsigned long spike_at = 0;	 // the PIT loop's read that is held up, 0 for none
	u64 ref_khz = 1000000;		 // the TSC rate as the reference sees it
	u64 ref_offset = 0;		 // where the reference counter starts
	bool pm_present = true;
	bool ref_frozen = false;
	bool smi = false; // every reference read is slow

	unsigned long polls = 0;
	bool in_pit = false;
};

machine m;

u64 scripted_tsc(void)
{
	m.tsc += m.step;
	if (m.in_pit && m.spike_at && m.polls == m.spike_at)
		m.tsc += 20 * m.step;
	return m.tsc;
}

void scripted_pit_start(void)
{
	m.polls = 0;
	m.in_pit = true;
}

int scripted_pit_expired(void)
{
	if (++m.polls <= m.pit_polls)
		return 0;
	m.in_pit = false;
	return 1;
}

u64 ref_ticks(u64 per_sec)
{
	if (m.smi)
		m.tsc += 60000;
	if (m.ref_frozen)
		return m.ref_offset;
	return m.ref_offset + (u64)((unsigned __int128)m.tsc * per_sec / (m.ref_khz * 1000));
}

u32 scripted_pm(void) { return m.pm_present ? (u32)ref_ticks(PMTMR_HZ) & PMTMR_MASK : 0; }
u32 scripted_hpet(void) { return (u32)ref_ticks(1000000000000000ull / hpet_fs); }

struct calib_case {
	const char *name;
	machine setup;
	bool hpet;
	unsigned long expect; // the kHz result
	unsigned long slack;  // how far a reference result may round
	std::vector<std::string> lines;
};

machine with(void (*edit)(machine &))
{
	machine s;
	edit(s);
	return s;
}

// The PIT sees pit_polls * step / 50 kHz; the reference sees ref_khz.
const calib_case calib_cases[] = {
	{"pit_3_percent_below_pm_timer_is_confirmed", with([](machine &s) { s.pit_polls = 9700; }), false, 970000, 0,
	 {"<6>TSC: PIT calibration confirmed by PMTIMER.\n", "<6>TSC: using PIT calibration value\n"}},
	{"pit_10_percent_below_deviates", with([](machine &s) { s.pit_polls = 9000; }), true, 900000, 0,
	 {"<4>TSC: PIT calibration deviates from HPET: 900000 1000000.\n", "<6>TSC: Using PIT calibration value\n"}},
	{"ratio_95_is_still_confirmed", with([](machine &s) { s.pit_polls = 9500; }), true, 950000, 0,
	 {"<6>TSC: PIT calibration confirmed by HPET.\n", "<6>TSC: using PIT calibration value\n"}},
	{"ratio_105_is_still_confirmed_and_takes_the_reference", with([](machine &s) { s.pit_polls = 10500; }), true,
	 1000000, 0, {"<6>TSC: PIT calibration confirmed by HPET.\n", "<6>TSC: using HPET calibration value\n"}},
	{"ratio_106_deviates", with([](machine &s) { s.pit_polls = 10600; }), true, 1060000, 0,
	 {"<4>TSC: PIT calibration deviates from HPET: 1060000 1000000.\n", "<6>TSC: Using PIT calibration value\n"}},
	{"too_few_pit_reads_use_the_reference", with([](machine &s) { s.pit_polls = 4999; }), true, 1000000, 0,
	 {"<4>TSC: Unable to calibrate against PIT\n", "<6>TSC: using HPET reference calibration\n"}},
	{"one_held_up_pit_read_uses_the_reference", with([](machine &s) { s.spike_at = 300; }), false, 1000000, 20,
	 {"<4>TSC: Unable to calibrate against PIT\n", "<6>TSC: using PMTIMER reference calibration\n"}},
	{"no_pm_timer_takes_the_pit", with([](machine &s) { s.pm_present = false; }), false, 1000000, 0,
	 {"<6>TSC: Using PIT calibration value\n"}},
	{"no_pm_timer_and_no_pit_gives_nothing",
	 with([](machine &s) {
		 s.pm_present = false;
		 s.pit_polls = 100;
	 }),
	 false, 0, 0, {"<4>TSC: Unable to calibrate against PIT\n", "TSC: No reference (HPET/PMTIMER) available\n"}},
	{"smi_on_every_reference_read_takes_the_pit", with([](machine &s) { s.smi = true; }), false, 1000000, 0,
	 {"<4>TSC: HPET/PMTIMER calibration failed due to SMI disturbance. Using PIT calibration\n"}},
	{"smi_and_no_pit_gives_nothing",
	 with([](machine &s) {
		 s.smi = true;
		 s.pit_polls = 10;
	 }),
	 true, 0, 0,
	 {"<4>TSC: Unable to calibrate against PIT\n", "<4>TSC: HPET/PMTIMER calibration failed due to SMI disturbance.\n"}},
	// A reference that never moves fails its attempts instead of dividing by 0.
	{"frozen_pm_timer_fails_its_attempts",
	 with([](machine &s) {
		 s.ref_frozen = true;
		 s.ref_offset = 0x1234;
	 }),
	 false, 1000000, 0, {"<4>TSC: HPET/PMTIMER calibration failed due to SMI disturbance. Using PIT calibration\n"}},
	{"frozen_hpet_and_no_pit_gives_nothing",
	 with([](machine &s) {
		 s.ref_frozen = true;
		 s.pit_polls = 10;
	 }),
	 true, 0, 0,
	 {"<4>TSC: Unable to calibrate against PIT\n", "<4>TSC: HPET/PMTIMER calibration failed due to SMI disturbance.\n"}},
	// The counters start just below their wrap, which every attempt crosses.
	{"pm_timer_wrap_is_counted",
	 with([](machine &s) {
		 s.ref_offset = 0xffff00;
		 s.pit_polls = 9700;
	 }),
	 false, 970000, 0, {"<6>TSC: PIT calibration confirmed by PMTIMER.\n", "<6>TSC: using PIT calibration value\n"}},
	{"hpet_wrap_is_counted", with([](machine &s) { s.ref_offset = 0xffffff00; }), true, 1000000, 0,
	 {"<6>TSC: PIT calibration confirmed by HPET.\n", "<6>TSC: using PIT calibration value\n"}},
};

class calibration : public testing::TestWithParam<calib_case> {};

TEST_P(calibration, decides)
{
	const calib_case &c = GetParam();
	m = c.setup;
	struct tsc_calib_hw hw = {
		.read_tsc = scripted_tsc,
		.pit_start = scripted_pit_start,
		.pit_expired = scripted_pit_expired,
		.use_hpet = c.hpet,
		.hpet_counter = scripted_hpet,
		.hpet_period = hpet_fs,
		.pm_counter = scripted_pm,
	};
	host_log.clear();
	unsigned long khz = tsc_calibrate_with(&hw);
	EXPECT_NEAR((double)khz, (double)c.expect, (double)c.slack) << host_log;
	std::string want;
	for (const auto &l : c.lines)
		want += l;
	EXPECT_EQ(host_log, want);
}

INSTANTIATE_TEST_SUITE_P(tsc, calibration, testing::ValuesIn(calib_cases),
			 [](const testing::TestParamInfo<calib_case> &i) { return std::string(i.param.name); });

TEST(tsc, marking_unstable_reports_once_and_drops_the_rating)
{
	host_log.clear();
	clocksource_tsc.mult = 0; // not registered
	mark_tsc_unstable("TSCs unsynchronized");
	mark_tsc_unstable("cpufreq changes");
	EXPECT_EQ(host_log, "Marking TSC unstable due to TSCs unsynchronized\n");
	EXPECT_EQ(clocksource_tsc.rating, 0);
	EXPECT_EQ(rating_changes, 0);
	EXPECT_EQ(check_tsc_unstable(), 1);
}

// The rows run in order: the references are taken from the first event
// with a known frequency.
TEST(tsc, frequency_change_rescales_from_the_first_known_frequency)
{
	struct row {
		const char *name;
		unsigned long event;
		unsigned old, new_freq;
		u8 flags;
		unsigned long lpj;
		unsigned khz;
	} rows[] = {
		{"unknown old frequency: nothing to scale from", 0, 0, 1000000, 0, 5000, 2000000},
		{"slow-down announced: applied after", 0, 2000000, 1000000, 0, 5000, 2000000},
		{"slow-down done", 1, 2000000, 1000000, 0, 2500, 1000000},
		{"speed-up announced: applied before", 0, 1000000, 2000000, 0, 5000, 2000000},
		{"speed-up done: already applied", 1, 1000000, 2000000, 0, 5000, 2000000},
		{"resume with constant loops: the loops stay", 8, 2000000, 1000000, CPUFREQ_CONST_LOOPS, 5000, 1000000},
	};
	cpu_data(0).loops_per_jiffy = 5000;
	tsc_khz = 2000000;
	clear_cpu_cap(&cpu_data(0), X86_FEATURE_CONSTANT_TSC);
	for (const row &r : rows) {
		struct cpufreq_transition t = {0, r.old, r.new_freq, r.flags};
		EXPECT_EQ(tsc_freq_change(nullptr, r.event, &t), 0) << r.name;
		EXPECT_EQ(cpu_data(0).loops_per_jiffy, r.lpj) << r.name;
		EXPECT_EQ(tsc_khz, r.khz) << r.name;
	}
	// A counter at a constant rate is left alone.
	set_cpu_cap(&cpu_data(0), X86_FEATURE_CONSTANT_TSC);
	struct cpufreq_transition t = {0, 1000000, 2000000, 0};
	EXPECT_EQ(tsc_freq_change(nullptr, 0, &t), 0);
	EXPECT_EQ(tsc_khz, 1000000u);
	clear_cpu_cap(&cpu_data(0), X86_FEATURE_CONSTANT_TSC);
}

// The bring-up check on two host threads, the new processor's counter
// skewed against the boot processor's.
struct sync_case {
	const char *name;
	u64 target_skew;
	bool unstable_before; // the counter was distrusted already
	const char *log;
	int unstable_after;
};

const sync_case sync_cases[] = {
    {"equal_counters_pass", 0, false, "<6>checking TSC synchronization [CPU#0 -> CPU#1]: passed.\n", 0},
    {"target_ahead_warps", 1000000000, false,
     "<6>checking TSC synchronization [CPU#0 -> CPU#1]:\n<4>Measured", 1},
    // Unsigned: the target's counter lags by the same amount.
    {"target_behind_warps", (u64)-1000000000ll, false,
     "<6>checking TSC synchronization [CPU#0 -> CPU#1]:\n<4>Measured", 1},
    {"unsynchronized_skips", 0, true, "", 1},
};

class tsc_sync : public testing::TestWithParam<sync_case> {};

TEST_P(tsc_sync, source_and_target_agree_or_retire_the_counter)
{
	const sync_case &c = GetParam();
	set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
	cpus_clear(cpu_possible_map);
	cpu_set(0, cpu_possible_map);
	cpu_set(1, cpu_possible_map);
	tsc_khz = 100000; // a 20 ms check is 2000000 host cycles
	tsc_is_unstable = c.unstable_before;
	clocksource_tsc.mult = 0;
	clocksource_tsc.rating = 300;
	host_log.clear();

	leading_reads = 0;
	sync_role target_role = (s64)c.target_skew > 0 ? leading : (s64)c.target_skew < 0 ? lagging : no_role;
	sync_role source_role = target_role == leading ? lagging : target_role == lagging ? leading : no_role;
	std::thread target([&] {
		tsc_skew = c.target_skew;
		tsc_role = target_role;
		check_tsc_sync_target();
	});
	std::thread source([&] {
		tsc_role = source_role;
		check_tsc_sync_source(1);
	});
	source.join();
	target.join();

	EXPECT_EQ(host_log.substr(0, strlen(c.log)), c.log);
	if (c.unstable_after && !c.unstable_before) {
		EXPECT_NE(host_log.find(" cycles TSC warp between CPUs, turning off TSC clock.\n"
					"Marking TSC unstable due to check_tsc_sync_source failed\n"),
			  std::string::npos)
		    << host_log;
		EXPECT_EQ(clocksource_tsc.rating, 0);
	}
	EXPECT_EQ(check_tsc_unstable(), c.unstable_after);

	// The state is reset for the next processor: a second check with equal
	// counters passes, unless the counter is distrusted for good.
	if (!c.unstable_after) {
		host_log.clear();
		std::thread again([] { check_tsc_sync_target(); });
		check_tsc_sync_source(1);
		again.join();
		EXPECT_EQ(host_log, c.log);
	}
	tsc_is_unstable = 0;
	clocksource_tsc.rating = 300;
}

INSTANTIATE_TEST_SUITE_P(tsc, tsc_sync, testing::ValuesIn(sync_cases),
			 [](const testing::TestParamInfo<sync_case> &i) { return std::string(i.param.name); });

// Whose counters are trusted across processors. A distrusted one is left
// for the caller to mark, so that the reason is reported.
TEST(tsc, unsynchronized_by_vendor_and_count)
{
	static const struct {
		int vendor;
		int cpus;
		bool constant_rate;
		int result;
	} cases[] = {
	    {X86_VENDOR_AMD, 2, false, 1},
	    {X86_VENDOR_AMD, 1, false, 0},
	    {X86_VENDOR_AMD, 2, true, 0},
	    {X86_VENDOR_INTEL, 2, false, 0},
	};
	for (const auto &c : cases) {
		tsc_is_unstable = 0;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		if (c.constant_rate)
			set_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
		else
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
		boot_cpu_data.x86_vendor = c.vendor;
		cpus_clear(cpu_possible_map);
		for (int cpu = 0; cpu < c.cpus; cpu++)
			cpu_set(cpu, cpu_possible_map);
		EXPECT_EQ(tsc_unsynchronized(), c.result) << c.vendor << " " << c.cpus << " " << c.constant_rate;
		EXPECT_EQ(check_tsc_unstable(), 0);
	}
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_CONSTANT_TSC);
	boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
}

// The core clock of an AMD processor with a fixed-rate TSC, counted by a
// performance counter over 100000000 TSC cycles: AMD's four counters as
// registers in a map, the counter counting `per_read` at each read.
struct core_msrs {
	std::map<u32, u64> regs;
	u64 per_read = 0;
	u32 tsc = 0;
} core;

u64 core_read_msr(u32 msr)
{
	if (msr >= 0xc0010004 && msr < 0xc0010008 && core.regs[msr - 4] == 0x430076)
		core.regs[msr] += core.per_read;
	return core.regs[msr];
}
void core_write_msr(u32 msr, u64 v) { core.regs[msr] = v; }
u32 core_tsc_low(void) { return core.tsc += 1000000; }

struct core_case {
	const char *name;
	int free_counter; // -1: none
	u64 per_read;	  // counts per million TSC cycles
	unsigned long khz;
	std::vector<std::string> reservations;
};

const core_case core_cases[] = {
    {"free_counter_is_reserved_and_released", 1, 2000000, 2000000,
     {"reserve counter 1", "reserve select 1", "release counter 1", "release select 1"}},
    {"none_free_borrows_the_last_and_restores_it", -1, 1500000, 1500000, {}},
    // A counter that does not count (an emulator without them) gives 0:
    // start-up then keeps the TSC's rate as the core clock.
    {"counter_that_does_not_count_gives_0", 0, 0, 0,
     {"reserve counter 0", "reserve select 0", "release counter 0", "release select 0"}},
};

class core_clock : public testing::TestWithParam<core_case> {};

TEST_P(core_clock, counts_cycles_against_the_tsc)
{
	const core_case &c = GetParam();
	core = {};
	core.per_read = c.per_read;
	// What another user left in counter 3.
	core.regs[0xc0010003] = 0x12345;
	core.regs[0xc0010007] = 0x6789;
	free_counter = c.free_counter;
	reservations.clear();
	tsc_khz = 1000000;
	struct core_clock_hw hw = {.read_msr = core_read_msr, .write_msr = core_write_msr, .tsc_low = core_tsc_low};
	EXPECT_EQ(core_clock_calibrate_with(&hw), c.khz);
	EXPECT_EQ(reservations, c.reservations);
	EXPECT_EQ(core.regs[0xc0010003], 0x12345u);
	EXPECT_EQ(core.regs[0xc0010007], 0x6789u);
	if (c.free_counter >= 0) {
		EXPECT_EQ(core.regs[0xc0010000 + c.free_counter], 0x430076u);
	}
}

INSTANTIATE_TEST_SUITE_P(tsc, core_clock, testing::ValuesIn(core_cases),
			 [](const testing::TestParamInfo<core_case> &i) { return std::string(i.param.name); });

} // namespace
