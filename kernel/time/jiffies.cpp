// The last-resort clock source: the tick count itself. Its shift of 8
// leaves room for NTP to steer a multiplier of one jiffy's 999847 ns.
#include <quarn/compiler.h>
#include <quarn/clocksource.h>
#include <quarn/jiffies.h>
#include <quarn/init.h>

static u64 jiffies_read(void) { return jiffies; }

#define JIFFIES_SHIFT 8
#define NSEC_PER_JIFFY 999847u

struct clocksource clocksource_jiffies = {
	.name = "jiffies",
	.rating = 1,
	.read = jiffies_read,
	.mask = 0xffffffff,
	.mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
};
static_assert(NSEC_PER_JIFFY << JIFFIES_SHIFT == 0x0f41a700);

static int __init init_jiffies_clocksource(void) { return clocksource_register(&clocksource_jiffies); }
pre_smp_initcall(init_jiffies_clocksource);
