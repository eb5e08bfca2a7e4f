// How many processors may ever run: those the firmware listed plus the
// spares for hot-plug that "additional_cpus=" or the disabled entries ask for.
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <asm/apic.h>
#include <asm/smp.h>

EXTERN_C_BEGIN
extern int disabled_cpu_count;
s32 additional_cpus_count = -1;
EXTERN_C_END

extern "C" int parse_additional_cpus(const char *s, s32 *count)
{
	long v;
	// A negative count would leave fewer possible processors than present.
	if (!s || strict_strtol(s, 0, &v) || v < 0)
		return -EINVAL;
	*count = v > NR_CPUS ? NR_CPUS : (s32)v;
	return 0;
}

static int __init additional_cpus_option(char *s) { return parse_additional_cpus(s, &additional_cpus_count); }
early_param("additional_cpus", additional_cpus_option);

extern "C" int possible_cpu_count(unsigned int processors, s32 additional, int disabled)
{
	if (processors == 0)
		processors = 1;
	if (additional == -1)
		additional = disabled;
	long possible = (long)processors + additional;
	return possible > NR_CPUS ? NR_CPUS : (int)possible;
}

extern "C" void __init fill_possible_cpus(void)
{
	if (num_processors == 0)
		num_processors = 1;
	int possible = possible_cpu_count(num_processors, additional_cpus_count, disabled_cpu_count);
	int hotplug = possible - (int)num_processors;
	printk(KERN_INFO "SMP: Allowing %d CPUs, %d hotplug CPUs\n", possible, hotplug < 0 ? 0 : hotplug);
	for (int cpu = 0; cpu < possible; cpu++)
		cpu_set(cpu, cpu_possible_map);
	nr_cpu_ids = possible;
}
