// The CMOS clock and the PM timer on the machine: the wall clock started at
// the CMOS time and keeps to it; the PM timer counts at its rate and was
// registered exactly when a port is known.
#include <quarn/acpi.h>
#include <quarn/clocksource.h>
#include <quarn/delay.h>
#include <quarn/ktest.h>
#include <quarn/list.h>
#include <quarn/printk.h>
#include <quarn/time.h>
#include <asm/acpi_pm.h>
#include <asm/irqflags.h>
#include <asm/tsc.h>

static void wall_clock_starts_at_the_cmos_time(struct ktest *t)
{
	struct timespec boot;
	getboottime(&boot);
	printk(KERN_INFO "rtc: boot time %ld\n", (long)boot.tv_sec);
	long cmos = (long)persistent_clock_read();
	long wall = (long)get_seconds();
	printk(KERN_INFO "rtc: cmos %ld wall %ld\n", cmos, wall);
	// A clock counted in ticks falls behind when an emulating host is
	// loaded; a clock started elsewhere would be off by far more.
	KEXPECT(t, cmos - wall <= 5 && wall - cmos <= 5);
	KEXPECT(t, boot.tv_sec <= wall);
}

static void pm_timer_counts_at_its_rate(struct ktest *t)
{
	bool listed = clocksource_acpi_pm.list.next && !list_empty(&clocksource_acpi_pm.list);
	if (!pmtmr_ioport) {
		printk(KERN_INFO "acpi_pm: no timer port\n");
		KEXPECT(t, !listed);
		return;
	}
	printk(KERN_INFO "acpi_pm: registered %d, rating %d\n", listed, clocksource_acpi_pm.rating);
	KEXPECT(t, listed);
	// 10 ms by the TSC; under emulation only roughly the timer's 35795
	// ticks. Not the delay loop: its calibration counts what time a busy
	// host gave the processor then, while the TSC and this timer both
	// keep the emulator's time.
	u32 start = acpi_pm_read();
	if (tsc_khz) {
		u64 t0 = native_read_tsc();
		while (native_read_tsc() - t0 < (u64)tsc_khz * 10)
			cpu_relax();
	} else {
		mdelay(10);
	}
	u32 ticks = (acpi_pm_read() - start) & ACPI_PM_MASK;
	printk(KERN_INFO "acpi_pm: %u ticks in 10 ms\n", ticks);
	KEXPECT(t, ticks > ACPI_PM_HZ / 1000 && ticks < ACPI_PM_HZ);
	u32 a = acpi_pm_timer_read_checked(), b = acpi_pm_timer_read_checked();
	KEXPECT(t, ((b - a) & ACPI_PM_MASK) < ACPI_PM_HZ / 10);
}

KTEST_SUITE(rtc, "rtc", KTEST_LATE, {"wall clock starts at the cmos time", wall_clock_starts_at_the_cmos_time},
	    {"pm timer counts at its rate", pm_timer_counts_at_its_rate});
