// Processor mask searches and the system's processor maps.
#include <quarn/cpumask.h>
#include <quarn/export.h>

// Filled by start-up, processor bring-up and hot-plug; the boot processor
// enters them first.
constinit cpumask_t cpu_possible_map = CPU_MASK_NONE;
constinit cpumask_t cpu_present_map = CPU_MASK_NONE;
EXPORT_SYMBOL(cpu_present_map);
constinit cpumask_t cpu_online_map = CPU_MASK_NONE;
constinit cpumask_t cpu_active_map = CPU_MASK_NONE;
constinit int nr_cpu_ids = NR_CPUS;
EXPORT_SYMBOL(cpu_possible_map);
EXPORT_SYMBOL(cpu_online_map);

extern "C" int __first_cpu(const cpumask_t *srcp)
{
	return (int)find_first_bit(srcp->bits, NR_CPUS);
}
EXPORT_SYMBOL(__first_cpu);

extern "C" int __next_cpu(int n, const cpumask_t *srcp)
{
	if (n < -1 || n >= NR_CPUS - 1)
		return NR_CPUS;
	return (int)find_next_bit(srcp->bits, NR_CPUS, n + 1);
}
EXPORT_SYMBOL(__next_cpu);

extern "C" int __any_online_cpu(const cpumask_t *mask)
{
	cpumask_t both;
	cpus_and(both, *mask, cpu_online_map);
	return first_cpu(both);
}
