// The per-CPU statistics record, on its own so that the interrupt flows can
// count without linking the scheduler's clock.
#include <quarn/kernel_stat.h>
#include <quarn/export.h>

DEFINE_PER_CPU(struct kernel_stat, kstat);
EXPORT_SYMBOL(per_cpu__kstat);

extern "C" struct cpu_usage_stat *kstat_cpustat(int cpu) { return &kstat_cpu(cpu).cpustat; }
