// The ACPI PM timer as the "acpi_pm" clock source, with its options.
#include <quarn/acpi.h>
#include <quarn/clocksource.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/time.h>
#include <asm/acpi_pm.h>

#ifdef QUARN_HOST
// Host tests stand in for the port.
EXTERN_C u32 host_inl(u16 port);
static inline u32 pmtmr_inl(u16 port) { return host_inl(port); }
#else
#include <asm/io.h>
static inline u32 pmtmr_inl(u16 port) { return inl(port); }
#endif

#define ACPI_PM_SHIFT 22
#define ACPI_PM_RATING 200
// Passes of the start-up check, each after a longer wait.
#define ACPI_PM_CHECK_PASSES 10
#define ACPI_PM_CHECK_READS 10000
// A later value this small is the counter having wrapped, not run back.
#define ACPI_PM_WRAP_LIMIT 0xfff

int acpi_pm_good;

u32 acpi_pm_read(void) { return pmtmr_inl((u16)pmtmr_ioport) & ACPI_PM_MASK; }
EXPORT_SYMBOL(acpi_pm_read);

u32 acpi_pm_timer_read_checked(void)
{
	u32 a, b, c;
	do {
		a = acpi_pm_read();
		b = acpi_pm_read();
		c = acpi_pm_read();
		// In order, allowing one wrap between any two of them.
	} while ((a > b && a < c) || (b > c && b < a) || (c > a && c < b));
	return b;
}
EXPORT_SYMBOL(acpi_pm_timer_read_checked);

static u64 acpi_pm_read_cs(void) { return acpi_pm_read(); }

constinit struct clocksource clocksource_acpi_pm = {
	.name = "acpi_pm",
	.rating = ACPI_PM_RATING,
	.read = acpi_pm_read_cs,
	.mask = ACPI_PM_MASK,
	.shift = ACPI_PM_SHIFT,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// A timer that is stuck or runs backwards must never carry the time.
static int acpi_pm_check(void)
{
	for (unsigned int pass = 0; pass < ACPI_PM_CHECK_PASSES; pass++) {
		udelay(100 * pass);
		u64 first = clocksource_acpi_pm.read();
		u64 next = first;
		for (unsigned int i = 0; i < ACPI_PM_CHECK_READS && next == first; i++)
			next = clocksource_acpi_pm.read();
		if (next == first) {
			printk(KERN_INFO "PM-Timer failed consistency check  (0x%#llx) - aborting.\n",
			       (unsigned long long)first);
			return -ENODEV;
		}
		if (next < first && next >= ACPI_PM_WRAP_LIMIT) {
			printk(KERN_INFO "PM-Timer had inconsistent results: 0x%#llx, 0x%#llx - aborting.\n",
			       (unsigned long long)first, (unsigned long long)next);
			return -EINVAL;
		}
	}
	return 0;
}

int __init init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;
	clocksource_acpi_pm.mult = (u32)((((u64)NSEC_PER_SEC << ACPI_PM_SHIFT) + ACPI_PM_HZ / 2) / ACPI_PM_HZ);
	if (int err = acpi_pm_check(); err < 0)
		return err;
	return clocksource_register(&clocksource_acpi_pm);
}
fs_initcall(init_acpi_pm_clocksource);

static int __init parse_pmtmr(char *arg)
{
	unsigned long port;
	if (strict_strtoul(arg, 16, &port) || port > 0xffff)
		return -EINVAL;
	printk(KERN_INFO "PMTMR IOPort override: 0x%04x -> 0x%04lx\n", pmtmr_ioport, port);
	pmtmr_ioport = (u32)port;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

static int __init parse_acpi_pm_good(char *arg)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", parse_acpi_pm_good);

static int __init parse_nopmtimer(char *arg)
{
	pmtmr_ioport = 0;
	return 1;
}
__setup("nopmtimer", parse_nopmtimer);
