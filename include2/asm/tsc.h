#pragma once
// The time-stamp counter as a clock: its measurement at start-up, the
// scheduler clock built on it, and its retirement when it cannot be trusted.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/percpu.h>

// sched_clock: nanoseconds = cycles * tsc_ns_scale >> this.
#define TSC_NS_SCALE_SHIFT 10
DECLARE_PER_CPU(unsigned long, tsc_ns_scale);

// What one measurement reads. Start-up passes the machine's timers; tests
// pass scripted readings.
struct tsc_calib_hw {
	u64 (*read_tsc)(void);
	void (*pit_start)(void);	// PIT channel 2 counts down 50 ms
	int (*pit_expired)(void);	// its output went high
	int use_hpet;			// the reference is the HPET, else the PM timer
	u32 (*hpet_counter)(void);	// low half of the main counter
	u32 hpet_period;		// femtoseconds per HPET tick
	u32 (*pm_counter)(void);	// 24-bit PM timer count, empty without one
};

// What the core-clock measurement reads: model-specific registers and the
// TSC's low half. Start-up passes the processor's; tests pass a script.
struct core_clock_hw {
	u64 (*read_msr)(u32 msr);
	void (*write_msr)(u32 msr, u64 value);
	u32 (*tsc_low)(void);
};

EXTERN_C_BEGIN
// The processor clock in kHz, 0 until calibrated.
extern unsigned int cpu_khz;
// The TSC's rate in kHz, 0 until measured.
extern unsigned int tsc_khz;
u64 native_read_tsc(void);
void tsc_setup(void);
// kHz measured against the PIT and the reference, 0 when neither worked.
unsigned long tsc_calibrate_with(const struct tsc_calib_hw *hw);
// The core clock in kHz of a processor whose TSC runs at a fixed rate
// (tsc_khz), counted by a performance counter; 0 when it did not count.
unsigned long core_clock_calibrate_with(const struct core_clock_hw *hw);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int tsc_unsynchronized(void);
void set_tsc_ns_scale(unsigned long khz, int cpu);
// Frequency-change listener: rescales the calibration when the processor
// clock changes (record: struct cpufreq_transition).
struct notifier_block;
int tsc_freq_change(struct notifier_block *nb, unsigned long event, void *data);
// The current frequency of a processor as frequency scaling knows it (0
// when it does not); set by frequency scaling at its start-up.
extern unsigned int (*cpuinfo_cur_khz)(unsigned int cpu);
// Processor bring-up: the boot processor's and the new processor's halves
// of the check that their counters agree; a warp marks the TSC unstable.
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
extern struct clocksource clocksource_tsc;
EXTERN_C_END

// -1 until set-up, 1 after "notsc", 0 once the counter is in use.
extern int tsc_off;

EXTERN_C unsigned long long sched_clock(void);

// sched_clock for a caller that already has interrupts off: the per-CPU
// scale then needs no guard, and the scheduler's paths save a call.
static inline unsigned long long sched_clock_irqs_off(void)
{
#ifndef QUARN_HOST
	if (likely(!tsc_off)) {
		u32 lo, hi;
		__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
		return ((((u64)hi << 32) | lo) * __get_cpu_var(tsc_ns_scale)) >> TSC_NS_SCALE_SHIFT;
	}
#endif
	return sched_clock();
}
extern int tsc_is_unstable;
