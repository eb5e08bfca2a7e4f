// The HPET: its main counter as the "hpet" clock source and timer 0, on
// the legacy route, as the clock-event device behind interrupt 0.
#include <quarn/clockchips.h>
#include <quarn/clocksource.h>
#include <quarn/cpumask.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hpet_dev.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/bug.h>
#include <asm/hpet.h>
#include <asm/pda.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/processor.h>
#include <asm/timer.h>
#include <asm/tsc.h>
#include <asm/fixmap.h>
#include <asm/vsyscall.h>

#define HPET_BLOCK_LEN 1024
#define HPET_MIN_DELTA_NS 5000
#define HPET_MAX_TICKS 0x7fffffff
#define HPET_CFG_READS 1001
// A counter that does not move within this many TSC cycles is dead.
#define HPET_COUNT_CHECK_CYCLES 200000

int hpet_boot_disabled;
int hpet_force_requested;
static void *hpet_regs;
static u32 hpet_period;
static int hpet_legacy_routed;

u32 hpet_read_reg(unsigned long offset) { return readl((char *)hpet_regs + offset); }
void hpet_write_reg(u32 v, unsigned long offset) { writel(v, (char *)hpet_regs + offset); }

int is_hpet_enabled(void) { return !hpet_boot_disabled && hpet_address && hpet_legacy_routed; }
EXPORT_SYMBOL(is_hpet_enabled);

static u64 hpet_counter_read(void) { return hpet_read_reg(HPET_COUNTER); }

// The same in user mode, in the vsyscall page, through the registers' own
// user-readable mapping.
extern "C" __vsyscall_vread u64 hpet_vread(void)
{
	return *(const volatile u32 *)(fix_to_virt(FIX_HPET_BASE) + HPET_COUNTER);
}

static void hpet_restart_counter(void)
{
	u32 cfg = hpet_read_reg(HPET_CFG);
	hpet_write_reg(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
	hpet_write_reg(0, HPET_COUNTER);
	hpet_write_reg(0, HPET_COUNTER + 4);
	hpet_write_reg(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

// A chipset quirk's switch is lost across a sleep.
static void hpet_resume_counter(void)
{
	hpet_force_resume();
	hpet_restart_counter();
}

struct clocksource clocksource_hpet = {
	.name = "hpet",
	.rating = 250,
	.read = hpet_counter_read,
	.mask = 0xffffffff,
	.shift = 22,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.resume = hpet_resume_counter,
};

static void hpet_legacy_route(void)
{
	hpet_write_reg(hpet_read_reg(HPET_CFG) | HPET_CFG_LEGACY, HPET_CFG);
	hpet_legacy_routed = 1;
}

static void hpet_set_mode(enum clock_event_mode mode, struct clock_event_device *evt)
{
	u32 cfg;
	switch (mode) {
	case CLOCK_EVT_MODE_PERIODIC: {
		u32 delta = (u32)(((u64)(NSEC_PER_SEC / HZ) * evt->mult) >> evt->shift);
		u32 now = hpet_read_reg(HPET_COUNTER);
		cfg = hpet_read_reg(HPET_T0_CFG);
		cfg |= HPET_TN_ENABLE | HPET_TN_PERIODIC | HPET_TN_SETVAL | HPET_TN_32BIT;
		hpet_write_reg(cfg, HPET_T0_CFG);
		// With the accumulator bit set the first write is the start,
		// the second the period.
		hpet_write_reg(now + delta, HPET_T0_CMP);
		udelay(1);
		hpet_write_reg(delta, HPET_T0_CMP);
		break;
	}
	case CLOCK_EVT_MODE_ONESHOT:
		cfg = hpet_read_reg(HPET_T0_CFG);
		cfg = (cfg & ~HPET_TN_PERIODIC) | HPET_TN_ENABLE | HPET_TN_32BIT;
		hpet_write_reg(cfg, HPET_T0_CFG);
		break;
	case CLOCK_EVT_MODE_UNUSED:
	case CLOCK_EVT_MODE_SHUTDOWN:
		hpet_write_reg(hpet_read_reg(HPET_T0_CFG) & ~HPET_TN_ENABLE, HPET_T0_CFG);
		break;
	case CLOCK_EVT_MODE_RESUME:
		hpet_legacy_route();
		break;
	}
}

static int hpet_next_event(unsigned long delta, struct clock_event_device *evt)
{
	u32 cnt = hpet_read_reg(HPET_COUNTER) + (u32)delta;
	hpet_write_reg(cnt, HPET_T0_CMP);
	WARN_ON_ONCE(hpet_read_reg(HPET_T0_CMP) != cnt);
	// Already passed: the interrupt will not come.
	return (s32)(hpet_read_reg(HPET_COUNTER) - cnt) >= 0 ? -ETIME : 0;
}

struct clock_event_device hpet_clockevent = {
	.name = "hpet",
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT,
	.shift = 32,
	.rating = 50,
	.irq = 0,
	.set_next_event = hpet_next_event,
	.set_mode = hpet_set_mode,
};

static int hpet_fail(void)
{
	iounmap(hpet_regs);
	hpet_regs = nullptr;
	hpet_boot_disabled = 1;
	return 0;
}

int __init hpet_start(void)
{
	if (hpet_boot_disabled || !hpet_address)
		return 0;
	hpet_regs = ioremap_nocache(hpet_address, HPET_BLOCK_LEN);
	if (!hpet_regs) {
		printk(KERN_WARNING "HPET: cannot map the registers at %#lx. Disabling HPET\n", hpet_address);
		hpet_boot_disabled = 1;
		return 0;
	}
	hpet_period = hpet_read_reg(HPET_PERIOD);
	u32 cfg = 0xffffffff;
	for (int i = 0; i < HPET_CFG_READS && cfg == 0xffffffff; i++)
		cfg = hpet_read_reg(HPET_CFG);
	if (cfg == 0xffffffff) {
		printk(KERN_WARNING "HPET config register value = 0xFFFFFFFF. Disabling HPET\n");
		return hpet_fail();
	}
	if (hpet_period < HPET_MIN_PERIOD || hpet_period > HPET_MAX_PERIOD)
		return hpet_fail();
	u32 id = hpet_read_reg(HPET_ID);
	if (!(id & HPET_ID_NUMBER))
		return hpet_fail();
	hpet_restart_counter();

	u32 start = hpet_read_reg(HPET_COUNTER);
	u64 t0 = native_read_tsc();
	while (native_read_tsc() - t0 < HPET_COUNT_CHECK_CYCLES)
		cpu_relax();
	if (hpet_read_reg(HPET_COUNTER) == start) {
		printk(KERN_WARNING "HPET counter not counting. HPET disabled\n");
		return hpet_fail();
	}

	clocksource_hpet.mult = (u32)(((u64)hpet_period << clocksource_hpet.shift) / 1000000);
	// Read-only and uncached for user mode, for hpet_vread; only once the
	// block proved to be a counting HPET, so that a bad table never shows
	// user mode another page. The mapping is of whole pages.
	if (!(hpet_address & ~PAGE_MASK)) {
		fixmap_set(FIX_HPET_BASE, hpet_address,
			   __pgprot(_PAGE_PRESENT | _PAGE_USER | _PAGE_ACCESSED | _PAGE_PCD | _PAGE_PWT));
		clocksource_hpet.vread = VSYSCALL_USER_ADDR(hpet_vread);
	}
	if (int err = clocksource_register(&clocksource_hpet); err)
		printk(KERN_WARNING "HPET: clock source not registered: %d\n", err);
	// Without the legacy route the PIT keeps interrupt 0.
	if (!(id & HPET_ID_LEGSUP))
		return 0;

	hpet_legacy_route();
	hpet_clockevent.mult = (1000000ull << hpet_clockevent.shift) / hpet_period;
	hpet_clockevent.max_delta_ns = clockevent_delta2ns(HPET_MAX_TICKS, &hpet_clockevent);
	hpet_clockevent.min_delta_ns = HPET_MIN_DELTA_NS;
	hpet_clockevent.cpumask = cpumask_of_cpu(smp_processor_id());
	clockevents_register_device(&hpet_clockevent);
	global_clock_event = &hpet_clockevent;
	printk(KERN_DEBUG "hpet clockevent registered\n");
	return 1;
}

void hpet_disable(void)
{
	if (hpet_boot_disabled || !hpet_address || !hpet_regs)
		return;
	u32 cfg = hpet_read_reg(HPET_CFG);
	if (hpet_legacy_routed) {
		cfg &= ~HPET_CFG_LEGACY;
		hpet_legacy_routed = 0;
	}
	hpet_write_reg(cfg & ~HPET_CFG_ENABLE, HPET_CFG);
}

static int __init nohpet_option(char *str)
{
	hpet_boot_disabled = 1;
	return 1;
}
__setup("nohpet", nohpet_option);

static int __init hpet_option(char *str)
{
	if (!strncmp("disable", str, 7))
		hpet_boot_disabled = 1;
	if (!strncmp("force", str, 5))
		hpet_force_requested = 1;
	return 1;
}
__setup("hpet=", hpet_option);

// The block goes to the /dev/hpet driver with timers 0 and 1 kept for the
// tick and the CMOS clock's emulation; another timer's interrupt is its
// route field, where 0 means it has none.
static int __init hpet_platform_register(void)
{
	if (hpet_boot_disabled)
		return -ENODEV;
	// No table, but a chipset quirk switched one on.
	if (!hpet_address && hpet_forced_address) {
		hpet_address = hpet_forced_address;
		(void)hpet_start();
	}
	if (!hpet_regs)
		return -ENODEV;
	struct hpet_desc hd = {};
	hd.hd_phys_address = hpet_address;
	hd.hd_address = hpet_regs;
	unsigned int ntimer = ((hpet_read_reg(HPET_ID) & HPET_ID_NUMBER) >> 8) + 1;
	hd.hd_nirqs = (u16)(ntimer > HPET_MAX_IRQ ? HPET_MAX_IRQ : ntimer);
	hd.hd_flags = HPET_DATA_PLATFORM;
	hd.hd_state = 0x3;
	hd.hd_irq[0] = 2;
	hd.hd_irq[1] = 8;
	for (unsigned int i = 2; i < hd.hd_nirqs; i++)
		hd.hd_irq[i] = (hpet_read_reg(HPET_T0_CFG + 0x20 * i) >> 9) & 0x1f;
	(void)hpet_alloc(&hd); // without the device the tick still runs on the HPET
	return 0;
}
device_initcall(hpet_platform_register);
