// The time-stamp counter: measured at start-up against the PIT and a
// reference timer, then the scheduler clock and the "tsc" clock source.
#include <quarn/acpi.h>
#include <quarn/clocksource.h>
#include <quarn/cpufreq.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/dmi.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/kernel_stat.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/hpet.h>
#include <asm/nmi.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <asm/alternative.h>
#include <asm/tsc.h>
#include <asm/vsyscall.h>

// RDTSC may run ahead of or behind the code around it; processors that
// need it get a fence on each side.
static __always_inline void rdtsc_barrier(void)
{
#ifndef QUARN_HOST
	alternative(".byte 0x0f, 0x1f, 0x00", "mfence", X86_FEATURE_MFENCE_RDTSC);
	alternative(".byte 0x0f, 0x1f, 0x00", "lfence", X86_FEATURE_LFENCE_RDTSC);
#endif
}

#ifdef QUARN_HOST
EXTERN_C u8 host_inb(u16 port);
EXTERN_C void host_outb(u8 v, u16 port);
static inline u8 tsc_inb(u16 port) { return host_inb(port); }
static inline void tsc_outb(u8 v, u16 port) { host_outb(v, port); }
#else
#include <asm/io.h>
static inline u8 tsc_inb(u16 port) { return inb(port); }
static inline void tsc_outb(u8 v, u16 port) { outb(v, port); }
#endif

int tsc_is_unstable;

#define TSC_CS_SHIFT 22
#define CALIBRATE_ATTEMPTS 5
#define CALIBRATE_MS 50
// A reference read slower than this was struck by an SMI.
#define SMI_CYCLES 50000
#define PIT_MIN_READS 5000
#define PIT_CH2_GATE 0x61
#define PIT_CH2_OUT 0x20
#define PIT_CH2 0x42
// Channel 2, low then high byte, mode 0; 0xe90b counts are 50 ms.
#define PIT_CH2_MODE0 0xb0
#define PIT_CH2_50MS 0xe90b
#define NO_RESULT ULONG_MAX

static u64 tsc_read_with_reference(const struct tsc_calib_hw *hw, u32 *pm, u32 *hpet)
{
	for (int i = 0; i < 5; i++) {
		u64 t1 = hw->read_tsc();
		if (hw->use_hpet)
			*hpet = hw->hpet_counter();
		else
			*pm = hw->pm_counter ? hw->pm_counter() & PMTMR_MASK : 0;
		u64 t2 = hw->read_tsc();
		if (t2 - t1 < SMI_CYCLES)
			return t2;
	}
	return NO_RESULT;
}

// Fails when the loop was too short to trust or one read was held up.
static unsigned long pit_attempt(const struct tsc_calib_hw *hw)
{
	hw->pit_start();
	u64 first = hw->read_tsc(), last = first;
	u64 dmin = NO_RESULT, dmax = 0;
	unsigned long reads = 0;
	while (!hw->pit_expired()) {
		u64 now = hw->read_tsc();
		u64 d = now - last;
		last = now;
		dmin = min(dmin, d);
		dmax = max(dmax, d);
		reads++;
	}
	if (reads < PIT_MIN_READS || dmax > 10 * dmin)
		return NO_RESULT;
	return (last - first) / CALIBRATE_MS;
}

static unsigned long ref_attempt(const struct tsc_calib_hw *hw, u64 tsc1, u64 tsc2, u32 pm1, u32 pm2,
				 u32 hpet1, u32 hpet2)
{
	u64 ns;
	if (hw->use_hpet)
		ns = (u64)(u32)(hpet2 - hpet1) * hw->hpet_period / 1000000;
	else
		ns = (u64)((pm2 - pm1) & PMTMR_MASK) * 1000000000ull / PMTMR_HZ;
	// A reference that did not move measures nothing.
	if (!(u32)ns)
		return NO_RESULT;
	return (tsc2 - tsc1) * 1000000 / (u32)ns;
}

static unsigned long calibration_decision(unsigned long pit_min, unsigned long ref_min, bool no_ref,
					  const char *ref)
{
	if (pit_min == NO_RESULT) {
		printk(KERN_WARNING "TSC: Unable to calibrate against PIT\n");
		if (no_ref) {
			printk("TSC: No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (ref_min == NO_RESULT) {
			printk(KERN_WARNING "TSC: HPET/PMTIMER calibration failed due to SMI disturbance.\n");
			return 0;
		}
		printk(KERN_INFO "TSC: using %s reference calibration\n", ref);
		return ref_min;
	}
	if (no_ref) {
		printk(KERN_INFO "TSC: Using PIT calibration value\n");
		return pit_min;
	}
	if (ref_min == NO_RESULT) {
		printk(KERN_WARNING "TSC: HPET/PMTIMER calibration failed due to SMI disturbance. "
				    "Using PIT calibration\n");
		return pit_min;
	}
	unsigned long ratio = pit_min * 100 / ref_min;
	if (ratio < 95 || ratio > 105) {
		printk(KERN_WARNING "TSC: PIT calibration deviates from %s: %lu %lu.\n", ref, pit_min, ref_min);
		printk(KERN_INFO "TSC: Using PIT calibration value\n");
		return pit_min;
	}
	printk(KERN_INFO "TSC: PIT calibration confirmed by %s.\n", ref);
	printk(KERN_INFO "TSC: using %s calibration value\n", pit_min <= ref_min ? "PIT" : ref);
	return min(pit_min, ref_min);
}

unsigned long tsc_calibrate_with(const struct tsc_calib_hw *hw)
{
	unsigned long pit_min = NO_RESULT, ref_min = NO_RESULT;
	u32 pm1 = 0, pm2 = 0, hpet1 = 0, hpet2 = 0;
	for (int i = 0; i < CALIBRATE_ATTEMPTS; i++) {
		unsigned long flags;
		local_irq_save(flags);
		u64 tsc1 = tsc_read_with_reference(hw, &pm1, &hpet1);
		unsigned long pit_khz = pit_attempt(hw);
		u64 tsc2 = tsc_read_with_reference(hw, &pm2, &hpet2);
		local_irq_restore(flags);
		pit_min = min(pit_min, pit_khz);
		if ((!hw->use_hpet && !pm1 && !pm2) || tsc1 == NO_RESULT || tsc2 == NO_RESULT)
			continue;
		ref_min = min(ref_min, ref_attempt(hw, tsc1, tsc2, pm1, pm2, hpet1, hpet2));
	}
	return calibration_decision(pit_min, ref_min, !hw->use_hpet && !pm1 && !pm2,
				    hw->use_hpet ? "HPET" : "PMTIMER");
}

static void pit_ch2_start(void)
{
	// Gate on, speaker off.
	tsc_outb((tsc_inb(PIT_CH2_GATE) & ~0x03) | 0x01, PIT_CH2_GATE);
	tsc_outb(PIT_CH2_MODE0, PIT_MODE);
	tsc_outb(PIT_CH2_50MS & 0xff, PIT_CH2);
	tsc_outb(PIT_CH2_50MS >> 8, PIT_CH2);
}

static int pit_ch2_expired(void) { return tsc_inb(PIT_CH2_GATE) & PIT_CH2_OUT; }
static u32 hpet_counter_low(void) { return hpet_read_reg(HPET_COUNTER); }
static u32 pm_timer_count(void) { return pmtmr_ioport ? acpi_pm_timer_read_checked() : 0; }

static unsigned long tsc_calibrate(void)
{
	struct tsc_calib_hw hw = {
		.read_tsc = native_read_tsc,
		.pit_start = pit_ch2_start,
		.pit_expired = pit_ch2_expired,
		.use_hpet = is_hpet_enabled(),
		.hpet_counter = hpet_counter_low,
		.hpet_period = 0,
		.pm_counter = pm_timer_count,
	};
	if (hw.use_hpet)
		hw.hpet_period = hpet_read_reg(HPET_PERIOD);
	return tsc_calibrate_with(&hw);
}

// AMD's first counter and event select; cycles while not halted, in kernel
// and user mode, enabled.
#define K7_EVNTSEL0 0xc0010000u
#define K7_PERFCTR0 0xc0010004u
#define K7_CYCLES_EVENT 0x430076u
#define CORE_CLOCK_COUNTERS 4
#define CORE_CLOCK_TSC_CYCLES 100000000

unsigned long core_clock_calibrate_with(const struct core_clock_hw *hw)
{
	int i;
	for (i = 0; i < CORE_CLOCK_COUNTERS; i++)
		if (avail_to_resrv_perfctr_nmi_bit(i))
			break;
	bool borrowed = i == CORE_CLOCK_COUNTERS;
	u64 saved_sel = 0, saved_count = 0;
	if (borrowed) {
		// Nobody gave one up: take the last and give its state back.
		i = CORE_CLOCK_COUNTERS - 1;
		saved_sel = hw->read_msr(K7_EVNTSEL0 + i);
		hw->write_msr(K7_EVNTSEL0 + i, 0);
		saved_count = hw->read_msr(K7_PERFCTR0 + i);
	} else {
		(void)reserve_perfctr_nmi(K7_PERFCTR0 + i);
		(void)reserve_evntsel_nmi(K7_EVNTSEL0 + i);
	}

	unsigned long flags;
	local_irq_save(flags);
	hw->write_msr(K7_PERFCTR0 + i, 0);
	hw->write_msr(K7_EVNTSEL0 + i, K7_CYCLES_EVENT);
	u32 start = hw->tsc_low(), now;
	u64 count;
	do {
		count = hw->read_msr(K7_PERFCTR0 + i);
		now = hw->tsc_low();
	} while ((s32)(now - start) < CORE_CLOCK_TSC_CYCLES);
	local_irq_restore(flags);

	if (borrowed) {
		hw->write_msr(K7_EVNTSEL0 + i, 0);
		hw->write_msr(K7_PERFCTR0 + i, saved_count);
		hw->write_msr(K7_EVNTSEL0 + i, saved_sel);
	} else {
		release_perfctr_nmi(K7_PERFCTR0 + i);
		release_evntsel_nmi(K7_EVNTSEL0 + i);
	}
	return (unsigned long)(count * tsc_khz / (u32)(now - start));
}

static u64 core_clock_read_msr(u32 msr) { return rdmsr(msr); }
static void core_clock_write_msr(u32 msr, u64 value) { wrmsr(msr, value); }
static u32 core_clock_tsc_low(void) { return (u32)rdtsc(); }

static unsigned long core_clock_calibrate(void)
{
	static const struct core_clock_hw hw = {
		.read_msr = core_clock_read_msr,
		.write_msr = core_clock_write_msr,
		.tsc_low = core_clock_tsc_low,
	};
	return core_clock_calibrate_with(&hw);
}

void set_tsc_ns_scale(unsigned long khz, int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_idle_sleep_event();
	if (khz)
		per_cpu(tsc_ns_scale, cpu) = (1000000ul << TSC_NS_SCALE_SHIFT) / khz;
	sched_clock_idle_wakeup_event(0);
	local_irq_restore(flags);
}

// The calibration at the first known frequency, from which later
// frequencies rescale it.
static unsigned int tsc_ref_freq;
static unsigned long tsc_lpj_ref;
static unsigned int tsc_khz_ref;

// Speed-ups are applied before the change and slow-downs after it, so the
// delay loops never run short.
extern "C" int tsc_freq_change(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *freq = static_cast<struct cpufreq_transition *>(data);
	if (freq->cpu >= NR_CPUS || cpu_has(&cpu_data(freq->cpu), X86_FEATURE_CONSTANT_TSC))
		return 0;
	unsigned long dummy;
	bool const_loops = freq->flags & CPUFREQ_CONST_LOOPS;
	unsigned long *lpj = const_loops ? &dummy : &cpu_data(freq->cpu).loops_per_jiffy;
	if (const_loops)
		dummy = cpu_data(freq->cpu).loops_per_jiffy;
	// A driver that does not know its frequency reports old 0: there is
	// nothing to scale from until one it knows comes.
	if (!tsc_ref_freq) {
		tsc_ref_freq = freq->old;
		tsc_lpj_ref = *lpj;
		tsc_khz_ref = tsc_khz;
	}
	bool rescale = (event == CPUFREQ_PRECHANGE && freq->old < freq->new_freq) ||
		       (event == CPUFREQ_POSTCHANGE && freq->old > freq->new_freq) || event == CPUFREQ_RESUMECHANGE;
	if (rescale && tsc_ref_freq) {
		*lpj = (unsigned long)((u64)freq->new_freq * tsc_lpj_ref / tsc_ref_freq);
		tsc_khz = (unsigned int)((u64)freq->new_freq * tsc_khz_ref / tsc_ref_freq);
		if (!const_loops)
			mark_tsc_unstable("cpufreq changes");
	}
	set_tsc_ns_scale(tsc_khz, freq->cpu);
	return 0;
}

// Never below the last value timekeeping saw: a processor whose counter
// lags a little must not move time back.
static u64 tsc_clocksource_read(void)
{
	rdtsc_barrier();
	u64 now = native_read_tsc();
	rdtsc_barrier();
	u64 last = clocksource_tsc.last_cycles;
	return now < last ? last : now;
}

// The same in user mode, in the vsyscall page: never below the value the
// page's time data was last updated with.
extern "C" __vsyscall_vread u64 tsc_vread(void)
{
	u32 lo, hi;
	rdtsc_barrier();
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	rdtsc_barrier();
	u64 now = ((u64)hi << 32) | lo;
	u64 last = *(const volatile u64 *)(VSYSCALL_START + VSYSCALL_GTOD_OFFSET +
					   __builtin_offsetof(struct vsyscall_gtod_data, cycle_last));
	return now < last ? last : now;
}

struct clocksource clocksource_tsc = {
	.name = "tsc",
	.rating = 300,
	.read = tsc_clocksource_read,
	.mask = ~0ull,
	.shift = TSC_CS_SHIFT,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
};

int check_tsc_unstable(void) { return tsc_is_unstable; }
EXPORT_SYMBOL(check_tsc_unstable);

void mark_tsc_unstable(const char *reason)
{
	if (tsc_is_unstable)
		return;
	tsc_is_unstable = 1;
	printk("Marking TSC unstable due to %s\n", reason);
	// Registered once mult is set.
	if (clocksource_tsc.mult)
		clocksource_change_rating(&clocksource_tsc, 0);
	else
		clocksource_tsc.rating = 0;
}
EXPORT_SYMBOL(mark_tsc_unstable);

int tsc_unsynchronized(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC) || tsc_is_unstable)
		return 1;
	if (apic_clustered_box())
		return 1;
	if (boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
		return 0;
	// Counters of other vendors' processors drift apart. The caller marks
	// the counter unstable, so that the reason is reported.
	return boot_cpu_data.x86_vendor != X86_VENDOR_INTEL && num_possible_cpus() > 1;
}

static int __init bad_tsc_machine(const struct dmi_system_id *d)
{
	printk(KERN_NOTICE "%s detected: marking TSC unstable.\n", d->ident);
	tsc_is_unstable = 1;
	return 0;
}

static const struct dmi_system_id bad_tsc_machines[] = {
	{.callback = bad_tsc_machine,
	 .ident = "IBM Thinkpad 380XD",
	 .matches = {DMI_MATCH(DMI_BOARD_VENDOR, "IBM"), DMI_MATCH(DMI_BOARD_NAME, "2635FA0")}},
	{},
};

void __init tsc_setup(void)
{
	if (!boot_cpu_has(X86_FEATURE_TSC))
		return;
	tsc_khz = cpu_khz = tsc_calibrate();
	if (!tsc_khz) {
		mark_tsc_unstable("could not calculate TSC khz");
		return;
	}
	// A fixed-rate TSC need not run at the core clock. A counter that did
	// not count leaves the two equal: a core clock of 0 would stop the
	// scheduler clock.
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_has(X86_FEATURE_CONSTANT_TSC)) {
		if (unsigned long khz = core_clock_calibrate(); khz)
			cpu_khz = (unsigned int)khz;
	}
	printk("Detected %u.%03u MHz processor.\n", cpu_khz / 1000, cpu_khz % 1000);
	int cpu;
	for_each_possible_cpu(cpu)
		set_tsc_ns_scale(cpu_khz, cpu);
	if (tsc_off > 0)
		return;
	tsc_off = 0;
	lpj_from_tsc = (unsigned long)tsc_khz * 1000 / HZ;
	select_tsc_delay();
	(void)dmi_check_system(bad_tsc_machines);
	if (tsc_unsynchronized())
		mark_tsc_unstable("TSCs unsynchronized");
	clocksource_tsc.vread = VSYSCALL_USER_ADDR(tsc_vread);
	// Nanoseconds per cycle in 22-bit fixed point, rounded.
	clocksource_tsc.mult = (u32)((((u64)NSEC_PER_MSEC << TSC_CS_SHIFT) + tsc_khz / 2) / tsc_khz);
	if (tsc_is_unstable) {
		clocksource_tsc.rating = 0;
		clocksource_tsc.flags &= ~CLOCK_SOURCE_IS_CONTINUOUS;
	}
	if (int err = clocksource_register(&clocksource_tsc); err)
		printk(KERN_WARNING "TSC: clock source not registered: %d\n", err);
}

static int __init notsc_option(char *str)
{
	printk(KERN_WARNING "notsc: Kernel compiled with CONFIG_X86_TSC, cannot disable TSC completely.\n");
	tsc_off = 1;
	return 1;
}
__setup("notsc", notsc_option);
