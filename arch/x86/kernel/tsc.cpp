// The raw scheduler clock. Until the time-stamp counter is calibrated it
// counts ticks since boot.
#include <quarn/kernel_stat.h>
#include <quarn/jiffies.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

// -1 until set-up, 1 after "notsc", 0 once the counter is in use.
int tsc_off = -1;
DEFINE_PER_CPU(unsigned long, tsc_ns_scale);

extern "C" unsigned long long sched_clock(void)
{
	if (tsc_off)
		return (jiffies_64 - INITIAL_JIFFIES) * 1000000ull;
	unsigned long flags;
	local_irq_save(flags);
	unsigned long scale = __get_cpu_var(tsc_ns_scale);
	local_irq_restore(flags);
	return (rdtsc() * scale) >> 10;
}
