#pragma once
// The ACPI power-management timer: a 24-bit counter at 3579545 Hz behind
// the port pmtmr_ioport names (0: none).
#include <quarn/compiler.h>
#include <quarn/types.h>

#define ACPI_PM_HZ 3579545u
#define ACPI_PM_MASK 0xffffffu

struct clocksource;

EXTERN_C_BEGIN
extern struct clocksource clocksource_acpi_pm;
// Set by "acpi_pm_good": chipset workarounds leave the plain read alone.
extern int acpi_pm_good;
// One port read, masked to 24 bits; for calibrations too.
u32 acpi_pm_read(void);
// Three reads in order, for chipsets whose timer misreads now and then.
u32 acpi_pm_timer_read_checked(void);
// Checks that the timer counts, then registers it: 0 or a negated error.
[[nodiscard]] int init_acpi_pm_clocksource(void);
EXTERN_C_END
