// The local APIC of each processor: its set-up, its timer as the tick
// device, its own interrupts, and the processors the firmware announces.
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/acpi.h>
#include <quarn/bootmem.h>
#include <asm/apic.h>
#include <asm/alternative.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>
#include <asm/irqflags.h>
#include <asm/mpspec.h>
#include <asm/nmi.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/setup.h>
#ifndef QUARN_HOST
#include <asm/fixmap.h>
#include <asm/io.h>
#endif

EXTERN_C_BEGIN
int apic_verbosity;
int disable_apic;
int disable_apic_timer;
int apic_calibrate_with_pm_timer;
int local_apic_timer_c2_ok;
unsigned long apic_phys;
unsigned int boot_cpu_physical_apicid = -1u;
unsigned int apic_timer_counts_per_tick;
unsigned long present_apic_ids[MAX_APICS / 64];
unsigned int max_apic_id;
unsigned int num_processors;
EXTERN_C_END
EXPORT_SYMBOL(local_apic_timer_c2_ok);
EXPORT_SYMBOL(boot_cpu_physical_apicid);


#define HZ_COUNTS_MIN (1000000 / HZ)
#define CALIBRATE_START_COUNT 250000000u
#define CALIBRATE_LIMIT 99999999u
#define CALIBRATE_PM_US 100000

#ifndef QUARN_HOST
static inline volatile u32 *apic_reg(u32 reg) { return (volatile u32 *)(fix_to_virt(FIX_APIC_BASE) + reg); }
u32 apic_read(u32 reg) { return *apic_reg(reg); }
// Processors with the local APIC store erratum need the store as an exchange.
void apic_write(u32 reg, u32 v)
{
	volatile u32 *addr = apic_reg(reg);
	asm volatile(ALTERNATIVE("movl %0, %1", "xchgl %0, %1", X86_FEATURE_11AP) : "+r"(v), "+m"(*addr) : : "memory");
}
#endif

u32 read_apic_id(void)
{
	// The UV types with wide ids add their high bits per processor once
	// such a hub is supported; QEMU has none.
	return apic_read(APIC_ID);
}

void wait_apic_icr_idle(void)
{
	while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
		cpu_relax();
}

u32 wait_apic_icr_idle_bounded(void)
{
	u32 pending = 0;
	for (int polls = 0; polls <= 1000; polls++) {
		pending = apic_read(APIC_ICR) & APIC_ICR_BUSY;
		if (!pending)
			break;
		udelay(100);
	}
	return pending;
}

int apic_max_lvt(void) { return (apic_read(APIC_LVR) >> 16) & 0xff; }

int verify_local_apic(void)
{
	u32 reg0 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg0);
	apic_write(APIC_LVR, reg0 ^ 0x00ff00ff);
	u32 reg1 = apic_read(APIC_LVR);
	apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg1);
	// The version register is read-only and names a real version.
	if (reg1 != reg0)
		return 0;
	u32 version = reg1 & 0xff;
	if (version == 0 || version == 0xff)
		return 0;
	int max_lvt = apic_max_lvt();
	if (max_lvt < 2 || max_lvt == 0xff)
		return 0;

	// The ID register must be writable.
	reg0 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg0);
	apic_write(APIC_ID, reg0 ^ 0xff000000u);
	reg1 = apic_read(APIC_ID);
	apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg1);
	apic_write(APIC_ID, reg0);
	if (reg1 != (reg0 ^ 0xff000000u))
		return 0;

	apic_printk(APIC_DEBUG, "Getting LVT0: %x\n", apic_read(APIC_LVT0));
	apic_printk(APIC_DEBUG, "Getting LVT1: %x\n", apic_read(APIC_LVT1));
	return 1;
}

static void enable_spurious_vector(void)
{
	u32 v = apic_read(APIC_SPIV);
	apic_write(APIC_SPIV, (v & ~0xffu) | APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR);
}

void init_boot_apic_virtual_wire(void)
{
	if (mp_config_found || !boot_cpu_has(X86_FEATURE_APIC))
		return;
	clear_local_apic();
	enable_spurious_vector();
	apic_write(APIC_LVT0, APIC_DM_EXTINT);
	apic_write(APIC_LVT1, APIC_DM_NMI);
}

void setup_local_apic(void)
{
	int cpu = smp_processor_id();
	BUG_ON(!genapic->id_registered());
	if (genapic->init_logical_dest)
		genapic->init_logical_dest();
	apic_write(APIC_TASKPRI, apic_read(APIC_TASKPRI) & ~0xffu);

	// Interrupts the firmware or a previous kernel left in service would
	// block their priority class for good.
	for (int i = 7; i >= 0; i--) {
		u32 isr = apic_read(APIC_ISR + i * 0x10);
		for (int bit = 31; bit >= 0; bit--)
			if (isr & (1u << bit))
				ack_APIC_irq();
	}
	enable_spurious_vector();

	// Only the boot processor takes the 8259A's virtual wire, and only if
	// the firmware left it on.
	u32 lvt0 = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
	if (cpu == 0 && !lvt0) {
		apic_write(APIC_LVT0, APIC_DM_EXTINT);
		apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
	} else {
		apic_write(APIC_LVT0, APIC_DM_EXTINT | APIC_LVT_MASKED);
		apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
	}
	apic_write(APIC_LVT1, cpu == 0 ? APIC_DM_NMI : APIC_DM_NMI | APIC_LVT_MASKED);
}

static bool apic_pm_active;

void finish_local_apic_setup(void)
{
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
	if (apic_max_lvt() > 3)
		apic_write(APIC_ESR, 0);
	setup_apic_nmi_watchdog(nullptr);
	apic_pm_active = true;
}

void clear_local_apic(void)
{
	if (!apic_phys)
		return;
	int maxlvt = apic_max_lvt();
	// Errors are masked first so that masking the others raises none.
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED);
	apic_write(APIC_LVT0, apic_read(APIC_LVT0) | APIC_LVT_MASKED);
	apic_write(APIC_LVT1, apic_read(APIC_LVT1) | APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, apic_read(APIC_LVTPC) | APIC_LVT_MASKED);
	apic_write(APIC_LVTT, APIC_LVT_MASKED);
	apic_write(APIC_LVT0, APIC_LVT_MASKED);
	apic_write(APIC_LVT1, APIC_LVT_MASKED);
	if (maxlvt >= 3)
		apic_write(APIC_LVTERR, APIC_LVT_MASKED);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, APIC_LVT_MASKED);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
}

void disable_local_apic(void)
{
	clear_local_apic();
	apic_write(APIC_SPIV, apic_read(APIC_SPIV) & ~APIC_SPIV_APIC_ENABLED);
}

void lapic_shutdown(void)
{
	if (!boot_cpu_has(X86_FEATURE_APIC))
		return;
	unsigned long flags;
	local_irq_save(flags);
	disable_local_apic();
	local_irq_restore(flags);
}

void disconnect_boot_apic(int virt_wire_setup)
{
	apic_write(APIC_SPIV, (apic_read(APIC_SPIV) & ~0xffu) | 0x10f);
	if (virt_wire_setup)
		apic_write(APIC_LVT0, APIC_LVT_MASKED);
	else
		apic_write(APIC_LVT0, (apic_read(APIC_LVT0) & 0xfffe08ffu) | 0x5700);
	apic_write(APIC_LVT1, (apic_read(APIC_LVT1) & 0xfffe08ffu) | 0x5400);
}

void sync_arbitration_ids(void)
{
	// Modern APICs arbitrate without it.
	if ((boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 > 14) ||
	    (apic_read(APIC_LVR) & 0xff) >= 0x14)
		return;
	wait_apic_icr_idle();
	apic_printk(APIC_DEBUG, "Synchronizing Arb IDs.\n");
	apic_write(APIC_ICR, 0x88500);
}

int setup_apic_eilvt_mce(u8 vector, u8 msg_type, u8 mask)
{
	apic_write(APIC_EILVT0, (u32)mask << 16 | (u32)msg_type << 8 | vector);
	return 0;
}

int setup_apic_eilvt_ibs(u8 vector, u8 msg_type, u8 mask)
{
	apic_write(APIC_EILVT0 + 0x10, (u32)mask << 16 | (u32)msg_type << 8 | vector);
	return 1;
}

// ---- The timer ----

static void program_apic_timer(unsigned int count, bool oneshot, bool irq_enabled)
{
	u32 lvt = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvt |= APIC_LVT_TIMER_PERIODIC;
	if (!irq_enabled)
		lvt |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvt);
	apic_write(APIC_TDCR, (apic_read(APIC_TDCR) & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, count);
}

void apic_timer_set_mode(int mode, struct clock_event_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	unsigned long flags;
	local_irq_save(flags);
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC:
	case CLOCK_EVT_MODE_ONESHOT:
		program_apic_timer(apic_timer_counts_per_tick, mode != CLOCK_EVT_MODE_PERIODIC, true);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
		break;
	case CLOCK_EVT_MODE_RESUME:
		break;
	}
	local_irq_restore(flags);
}

static void lapic_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	apic_timer_set_mode(mode, evt);
}

static int lapic_next_event(unsigned long delta, struct clock_event_device *evt)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

static void lapic_timer_broadcast(cpumask_t mask) { genapic->send_ipi_mask(mask, LOCAL_TIMER_VECTOR); }

struct clock_event_device lapic_clockevent = {
	.name = "lapic",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP |
		    CLOCK_EVT_FEAT_DUMMY,
	.shift = 32,
	.rating = 100,
	.irq = -1,
	.set_next_event = lapic_next_event,
	.set_mode = lapic_set_mode,
	.broadcast = lapic_timer_broadcast,
};

static DEFINE_PER_CPU(struct clock_event_device, apic_timer_events);

void register_apic_timer(void)
{
	int cpu = smp_processor_id();
	struct clock_event_device *levt = &per_cpu(apic_timer_events, cpu);
	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of_cpu(cpu);
	clockevents_register_device(levt);
}

void setup_secondary_apic_timer(void) { register_apic_timer(); }

// The reference the timer is measured against when the TSC's rate is not
// known: the ACPI PM timer.

static u32 pmtmr_read(void)
{
#ifdef QUARN_HOST
	return 0;
#else
	return inl((u16)pmtmr_ioport) & PMTMR_MASK;
#endif
}

// Returns the PM timer ticks that really passed, at least us worth, or 0
// when the timer does not count.
u64 pm_timer_wait_us(unsigned int us)
{
	if (!pmtmr_ioport)
		return 0;
	u64 want = PMTMR_HZ * us / 1000000;
	u32 last = pmtmr_read();
	u64 passed = 0;
	for (unsigned long reads = 0; passed < want; reads++) {
		if (reads > (1ul << 24) && passed < want / 16)
			return 0;
		u32 now = pmtmr_read();
		passed += (now - last) & PMTMR_MASK;
		last = now;
	}
	return passed;
}

// The timer against the PM timer, over CALIBRATE_PM_US. Both ends read the
// PM timer and then the APIC timer, so the time the two reads take falls
// into both spans alike; an emulated port read takes tens of microseconds,
// which a window of a few milliseconds would not hide. 0 when the PM timer
// does not count.
static long apic_timer_against_pm_timer(void)
{
	const u64 want = (u64)PMTMR_HZ * CALIBRATE_PM_US / 1000000;
	u32 last = pmtmr_read();
	u32 start = apic_read(APIC_TMCCT), end = start;
	u64 passed = 0;
	for (unsigned long reads = 0; passed < want; reads++) {
		if (reads > (1ul << 24) && passed < want / 16)
			return 0;
		u32 now = pmtmr_read();
		end = apic_read(APIC_TMCCT);
		passed += (now - last) & PMTMR_MASK;
		last = now;
	}
	return (long)((u64)(start - end) * PMTMR_HZ / passed);
}

// Counts per second of the timer, started periodic and masked from
// CALIBRATE_START_COUNT; 0 when nothing could measure it.
static long measure_apic_timer(void)
{
	if ((apic_calibrate_with_pm_timer || !tsc_khz) && pmtmr_ioport) {
		if (long result = apic_timer_against_pm_timer(); result)
			return result;
	}
	if (tsc_khz) {
		u64 tsc_start = rdtsc();
		u32 start = apic_read(APIC_TMCCT);
		u64 tsc_now;
		u32 counts;
		do {
			tsc_now = rdtsc();
			counts = start - apic_read(APIC_TMCCT);
		} while (tsc_now - tsc_start <= CALIBRATE_LIMIT && counts <= CALIBRATE_LIMIT);
		return (long)((u64)counts * tsc_khz * 1000 / (tsc_now - tsc_start));
	}
	// Neither a known TSC rate nor a PM timer: ten ticks of the global
	// clock-event device, which runs by now; a silent one gives up after
	// a second.
	unsigned long flags;
	local_save_flags(flags);
	local_irq_enable();
	unsigned long j = jiffies;
	for (int i = 0; i < 10000 && jiffies == j; i++)
		udelay(100);
	u32 start = apic_read(APIC_TMCCT);
	j = jiffies;
	for (int i = 0; i < 10000 && jiffies - j < 10; i++)
		udelay(100);
	u32 counts = start - apic_read(APIC_TMCCT);
	unsigned long ticks = jiffies - j;
	local_irq_restore(flags);
	if (ticks < 10)
		return 0;
	return (long)((u64)counts * HZ / ticks);
}

// Registers the record as a dummy when another processor may need the
// broadcast to stand in for it.
static void register_dummy_apic_timer(void)
{
	if (num_possible_cpus() > 1) {
		lapic_clockevent.mult = 1;
		register_apic_timer();
	}
}

// Everything after the measurement: the messages, the record's scale and
// whether it serves as a real tick device.
void apic_timer_calibrated(long result)
{
	printk(KERN_DEBUG "APIC timer calibration result %ld\n", result);
	printk(KERN_INFO "Detected %ld.%03ld MHz APIC timer.\n", result / 1000000, (result / 1000) % 1000);
	lapic_clockevent.mult = ((u64)result << lapic_clockevent.shift) / NSEC_PER_SEC;
	if (lapic_clockevent.mult) {
		lapic_clockevent.max_delta_ns = clockevent_delta2ns(0x7fffff, &lapic_clockevent);
		lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xf, &lapic_clockevent);
	}
	apic_timer_counts_per_tick = (unsigned int)(result / HZ);
	if (apic_timer_counts_per_tick < HZ_COUNTS_MIN) {
		printk(KERN_WARNING "APIC frequency too slow, disabling apic timer\n");
		register_dummy_apic_timer();
		return;
	}
	if (nmi_watchdog == NMI_IO_APIC)
		printk(KERN_WARNING "APIC timer registered as dummy, due to nmi_watchdog=%d!\n", nmi_watchdog);
	else
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	register_apic_timer();
}

void setup_boot_apic_timer(void)
{
	if (disable_apic_timer) {
		printk(KERN_INFO "Disabling APIC timer\n");
		register_dummy_apic_timer();
		return;
	}
	printk(KERN_INFO "Using local APIC timer interrupts.\n");
	unsigned long flags;
	local_irq_save(flags);
	program_apic_timer(CALIBRATE_START_COUNT, false, false);
	long result = measure_apic_timer();
	local_irq_restore(flags);
	apic_timer_calibrated(result);
}

// ---- The APIC's own interrupts ----

extern "C" void smp_apic_timer_interrupt(struct entry_regs *regs)
{
	struct entry_regs *old = set_irq_regs(regs);
	int cpu = smp_processor_id();
	struct clock_event_device *evt = &per_cpu(apic_timer_events, cpu);
	ack_APIC_irq();
	irq_enter();
	if (!evt->event_handler) {
		printk(KERN_WARNING "Spurious LAPIC timer interrupt on cpu %d\n", cpu);
		apic_timer_set_mode(CLOCK_EVT_MODE_SHUTDOWN, evt);
	} else {
		write_pda(apic_timer_irqs, read_pda(apic_timer_irqs) + 1);
		evt->event_handler(evt);
	}
	irq_exit();
	set_irq_regs(old);
}

extern "C" void apic_error_interrupt(struct entry_regs *regs)
{
	irq_enter();
	u32 v = apic_read(APIC_ESR);
	apic_write(APIC_ESR, 0);
	u32 v1 = apic_read(APIC_ESR);
	ack_APIC_irq();
	atomic_inc(&irq_err_count);
	printk(KERN_DEBUG "APIC error on CPU%d: %02x(%02x)\n", smp_processor_id(), v, v1);
	irq_exit();
}

extern "C" void apic_spurious_interrupt(struct entry_regs *regs)
{
	irq_enter();
	// A spurious interrupt is not in service and must not be acknowledged;
	// the vector in service is a real one that shares it.
	if (apic_read(APIC_ISR + 0x70) & (1u << 31))
		ack_APIC_irq();
	write_pda(irq_spurious_count, read_pda(irq_spurious_count) + 1);
	irq_exit();
}

// ---- Suspend ----

static struct {
	u32 id, taskpri, ldr, dfr, spiv, lvtt, lvtpc, lvt0, lvt1, lvterr, tmict, tdcr, thermal;
} apic_saved_state;

int apic_suspend(void)
{
	if (!apic_pm_active)
		return 0;
	int maxlvt = apic_max_lvt();
	auto &s = apic_saved_state;
	s.id = apic_read(APIC_ID);
	s.taskpri = apic_read(APIC_TASKPRI);
	s.ldr = apic_read(APIC_LDR);
	s.dfr = apic_read(APIC_DFR);
	s.spiv = apic_read(APIC_SPIV);
	s.lvtt = apic_read(APIC_LVTT);
	if (maxlvt >= 4)
		s.lvtpc = apic_read(APIC_LVTPC);
	s.lvt0 = apic_read(APIC_LVT0);
	s.lvt1 = apic_read(APIC_LVT1);
	s.lvterr = apic_read(APIC_LVTERR);
	s.tmict = apic_read(APIC_TMICT);
	s.tdcr = apic_read(APIC_TDCR);
	if (maxlvt >= 5)
		s.thermal = apic_read(APIC_LVTTHMR);
	unsigned long flags;
	local_irq_save(flags);
	disable_local_apic();
	local_irq_restore(flags);
	return 0;
}

#define MSR_IA32_APICBASE 0x1b
#define MSR_IA32_APICBASE_ENABLE 0x800

int apic_resume(void)
{
	if (!apic_pm_active)
		return 0;
	int maxlvt = apic_max_lvt();
	auto &s = apic_saved_state;
	unsigned long flags;
	local_irq_save(flags);
#ifndef QUARN_HOST
	u64 base = rdmsr(MSR_IA32_APICBASE);
	wrmsr(MSR_IA32_APICBASE, (base & 0xfff) | MSR_IA32_APICBASE_ENABLE | APIC_DEFAULT_PHYS_BASE);
#endif
	apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
	apic_write(APIC_ID, s.id);
	apic_write(APIC_DFR, s.dfr);
	apic_write(APIC_LDR, s.ldr);
	apic_write(APIC_TASKPRI, s.taskpri);
	apic_write(APIC_SPIV, s.spiv);
	apic_write(APIC_LVT0, s.lvt0);
	apic_write(APIC_LVT1, s.lvt1);
	if (maxlvt >= 5)
		apic_write(APIC_LVTTHMR, s.thermal);
	if (maxlvt >= 4)
		apic_write(APIC_LVTPC, s.lvtpc);
	apic_write(APIC_LVTT, s.lvtt);
	apic_write(APIC_TDCR, s.tdcr);
	apic_write(APIC_TMICT, s.tmict);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	apic_write(APIC_LVTERR, s.lvterr);
	apic_write(APIC_ESR, 0);
	(void)apic_read(APIC_ESR);
	local_irq_restore(flags);
	return 0;
}

// ---- Processors of the firmware tables ----

void generic_processor_info(int apicid, int version)
{
	if (num_processors >= NR_CPUS) {
		printk(KERN_WARNING "WARNING: NR_CPUS limit of %i reached. Processor ignored.\n", NR_CPUS);
		return;
	}
	// Wider ids do not fit the map of present ids.
	if (apicid < 0 || apicid >= MAX_APICS) {
		printk(KERN_WARNING "APIC id %d out of range. Processor ignored.\n", apicid);
		return;
	}
	num_processors++;
	// CPU 0 is the boot processor's whatever the order of the table.
	int cpu = 0;
	if ((unsigned int)apicid != boot_cpu_physical_apicid) {
		cpumask_t free;
		cpus_complement(free, cpu_present_map);
		cpu_clear(0, free);
		cpu = first_cpu(free);
		if (cpu >= NR_CPUS) {
			num_processors--;
			printk(KERN_WARNING "WARNING: NR_CPUS limit of %i reached. Processor ignored.\n", NR_CPUS);
			return;
		}
	}
	set_bit(apicid, present_apic_ids);
	if ((unsigned int)apicid > max_apic_id)
		max_apic_id = apicid;
	cpu_apicid_ref(cpu) = (u16)apicid;
	cpu_bios_apicid_ref(cpu) = (u16)apicid;
	cpu_set(cpu, cpu_possible_map);
	cpu_set(cpu, cpu_present_map);
}

// The tables' hand-over: each processor they list, enabled ones only.
extern "C" void mp_register_lapic(int id, u8 enabled)
{
	if (enabled)
		generic_processor_info(id, 0);
}

u64 mp_lapic_addr;

void early_map_local_apic(unsigned long address)
{
#ifndef QUARN_HOST
	fixmap_set(FIX_APIC_BASE, address, PAGE_KERNEL_NOCACHE);
#endif
	apic_phys = address;
	boot_cpu_physical_apicid = read_apic_id() >> 24;
}

extern "C" void mp_register_lapic_address(u64 address)
{
	mp_lapic_addr = address;
	if (boot_cpu_has(X86_FEATURE_APIC))
		early_map_local_apic(address);
}

// A zeroed boot page standing in for a chip that is not there.
static unsigned long boot_page_phys(void)
{
#ifdef QUARN_HOST
	return 0;
#else
	return __pa(bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0));
#endif
}

void map_local_apic(void)
{
	unsigned long address;
	if (mp_config_found) {
		address = mp_lapic_addr ? mp_lapic_addr : local_apic_phys_addr;
		if (!address)
			address = APIC_DEFAULT_PHYS_BASE;
	} else if (!boot_cpu_has(X86_FEATURE_APIC)) {
		printk(KERN_INFO "No local APIC present\n");
		// Register reads then give 0 instead of faulting.
		address = boot_page_phys();
	} else {
		address = APIC_DEFAULT_PHYS_BASE;
		boot_cpu_physical_apicid = 0;
	}
#ifndef QUARN_HOST
	fixmap_set(FIX_APIC_BASE, address, PAGE_KERNEL_NOCACHE);
#endif
	apic_phys = address;
#ifndef QUARN_HOST
	apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", fix_to_virt(FIX_APIC_BASE), address);
#endif
	boot_cpu_physical_apicid = read_apic_id() >> 24;
}

bool apic_clustered_box(void)
{
	// TSCs of one AMD system run in step unless it is a vSMP box.
	bool vsmp = is_vsmp_box();
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && !vsmp)
		return false;
	static unsigned long clusters_map[4096 / 64];
	bitmap_zero(clusters_map, 4096);
	int cpu;
	for_each_present_cpu(cpu) {
		u16 id = cpu_bios_apicid_ref(cpu);
		if (id != BAD_APICID)
			set_bit((id & 0xf0) >> 4, clusters_map);
	}
	int clusters = 0, zeros = 0;
	for (int i = 0; i < 4096; i++) {
		if (test_bit(i, clusters_map)) {
			clusters += 1 + zeros;
			zeros = 0;
		} else {
			zeros++;
		}
	}
	return vsmp ? clusters > 1 : clusters > 2;
}

int apic_init_uniprocessor(void)
{
	if (disable_apic) {
		printk(KERN_INFO "Apic disabled\n");
		return -1;
	}
	if (!boot_cpu_has(X86_FEATURE_APIC)) {
		disable_apic = 1;
		printk(KERN_INFO "Apic disabled by BIOS\n");
		return -1;
	}
	(void)verify_local_apic(); // a failed check is reported by what follows
	bitmap_zero(present_apic_ids, MAX_APICS);
	set_bit(boot_cpu_physical_apicid, present_apic_ids);
	apic_write(APIC_ID, boot_cpu_physical_apicid << 24);

	unsigned long flags;
	local_irq_save(flags);
	setup_local_apic();
	bool ioapics = mp_config_found && !skip_ioapic_setup && nr_ioapics;
	if (ioapics)
		enable_io_apic();
	else if (nmi_watchdog == NMI_IO_APIC)
		nmi_watchdog = NMI_LOCAL_APIC;
	finish_local_apic_setup();
	if (ioapics)
		setup_io_apic();
	else
		nr_ioapics = 0;
	local_irq_restore(flags);
	setup_boot_apic_timer();
	check_nmi_watchdog();
	return 0;
}

// ---- Options ----

static int __init apic_option(char *str)
{
	if (!str) {
		skip_ioapic_setup = 0;
		return 0;
	}
	if (!strcmp(str, "verbose")) {
		apic_verbosity = APIC_VERBOSE;
		return 0;
	}
	if (!strcmp(str, "debug")) {
		apic_verbosity = APIC_DEBUG;
		return 0;
	}
	printk(KERN_WARNING "APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", str);
	return -EINVAL;
}
early_param("apic", apic_option);

static int __init disable_apic_option(char *str)
{
	disable_apic = 1;
	clear_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
	return 0;
}
early_param("disableapic", disable_apic_option);

static int __init nolapic_option(char *str) { return disable_apic_option(str); }
early_param("nolapic", nolapic_option);

static int __init noapictimer_option(char *str)
{
	if (str[0] != '\0')
		return 0;
	disable_apic_timer = 1;
	return 1;
}
__setup("noapictimer", noapictimer_option);

static int __init apicpmtimer_option(char *str)
{
	apic_calibrate_with_pm_timer = 1;
	tsc_off = 1;
	return 1;
}
__setup("apicpmtimer", apicpmtimer_option);

static int __init lapic_timer_c2_ok_option(char *str)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", lapic_timer_c2_ok_option);

static struct resource lapic_resource = {
	.name = "Local APIC",
	.flags = IORESOURCE_MEM | IORESOURCE_BUSY,
};

static int __init register_apic_resource(void)
{
	if (!apic_phys)
		return 0;
	lapic_resource.start = apic_phys;
	lapic_resource.end = apic_phys + PAGE_SIZE - 1;
	return insert_resource(&iomem_resource, &lapic_resource);
}
late_initcall(register_apic_resource);
