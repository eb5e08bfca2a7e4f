// The counter's rate and the scheduler clock built on it: what the rest of
// the kernel reads, apart from the measurement that fills it in.
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/kernel_stat.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/tsc.h>

#ifdef QUARN_HOST
EXTERN_C unsigned long host_rdtsc(void);
#endif


unsigned int cpu_khz;
EXPORT_SYMBOL(cpu_khz);
unsigned int tsc_khz;
EXPORT_SYMBOL(tsc_khz);
int tsc_off = -1;
DEFINE_PER_CPU(unsigned long, tsc_ns_scale);

u64 native_read_tsc(void)
{
#ifdef QUARN_HOST
	return host_rdtsc();
#else
	return rdtsc();
#endif
}
EXPORT_SYMBOL(native_read_tsc);

// While the counter is not in use the clock counts ticks since boot.
extern "C" unsigned long long sched_clock(void)
{
	if (tsc_off)
		return (jiffies_64 - INITIAL_JIFFIES) * 1000000ull;
	unsigned long flags;
	local_irq_save(flags);
	unsigned long scale = __get_cpu_var(tsc_ns_scale);
	local_irq_restore(flags);
	return (native_read_tsc() * scale) >> TSC_NS_SCALE_SHIFT;
}
