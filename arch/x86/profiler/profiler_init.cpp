// The profiler's start-up: counter mode when the processor has a model,
// else the NMI watchdog's tick, else (or when asked) the timer tick.
#include "counter_model.h"
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/moduleparam.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/profile.h>
#include <quarn/profiler.h>
#include <quarn/rcupdate.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/nmi.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/topology.h>
#include <asm/traps.h>

#undef MODULE_PARAM_PREFIX
// Picks the sampling source at boot and fills prof_driver to match before registering the
// profiler. Counter mode is tried first, then the watchdog's NMI; if both fail, or the timer
// parameter is set, the tick hooks replace whatever was installed. A failed registration takes
// counter mode down again.
#define MODULE_PARAM_PREFIX "oprofile."

static int timer = 0;
module_param(timer, int, 0644);
static int p4force = 0;
// Passed to choose_counter_model to accept a processor it would refuse: the tests show family 15,
// model 7 taken only with this set.
module_param(p4force, int, 0);

EXTERN_C void nmi_mode_install(struct counter_model *m, const char *cpu_type);
EXTERN_C void sampling_exit(void);

// The first processor of a hyper-thread pair is sibling 0.
static int native_sibling_index(void)
{
	// A processor alone in its map is its own first and gets 0, so its counter numbers stay
	// unshifted.
	int cpu = smp_processor_id();
	return cpu == first_cpu(per_cpu(cpu_sibling_map, cpu)) ? 0 : 1;
}

static int nmi_mode_init(void)
{
	struct cpu_info *c = &boot_cpu_data;
	if (!cpu_has(c, X86_FEATURE_APIC))
		return -ENODEV;
	struct cpu_choice choice;
	int siblings = smp_num_siblings > 0 ? smp_num_siblings : 1;
	if (choose_counter_model(c->x86_vendor, c->x86, c->x86_model, siblings, p4force, &choice)) {
		if (choice.message) {
			printk(KERN_INFO "%s", choice.message);
			printk(KERN_INFO "oprofile: Reverting to timer mode.\n");
		}
		return -ENODEV;
	}
	// The P4 model calls this pointer without a null check, so it is set before the hooks that
	// lead there are installed.
	p4_sibling_index = native_sibling_index;
	p4_cpu_model = c->x86_model;
	nmi_mode_install(choice.model, choice.cpu_type);
	printk(KERN_INFO "oprofile: using NMI interrupt.\n");
	return 0;
}

static int nmi_tick_notify(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event != DIE_EVENT_NMI)
		return NOTIFY_DONE;
	record_sample(((struct die_args *)data)->regs, 0);
	return NOTIFY_STOP;
}
static struct notifier_block nmi_tick_nb = {.notifier_call = nmi_tick_notify};

static int nmi_tick_begin(void) { return register_die_notifier(&nmi_tick_nb); }
static void nmi_tick_end(void)
{
	(void)unregister_die_notifier(&nmi_tick_nb);
	// Waits for handlers already walking the notifier chain on other processors, so none still
	// runs after the return.
	synchronize_rcu();
}

static int nmi_tick_mode_init(void)
{
	// The tick comes from the watchdog, so it must be in I/O APIC mode and actually running.
	if (nmi_watchdog != NMI_IO_APIC || atomic_read(&nmi_active) <= 0)
		return -ENODEV;
	prof_driver.begin = nmi_tick_begin;
	prof_driver.end = nmi_tick_end;
	prof_driver.cpu_type = "timer";
	printk(KERN_INFO "oprofile: using NMI timer interrupt.\n");
	return 0;
}

static int tick_sample(struct entry_regs *regs)
{
	record_sample(regs, 0);
	return 0;
}
static int tick_begin(void) { return register_timer_hook(tick_sample); }
static void tick_end(void) { unregister_timer_hook(tick_sample); }

static void tick_mode_init(void)
{
	// With the timer parameter set, counter mode may have filled these already; left in place,
	// prepare would still claim and program the counters.
	prof_driver.make_files = nullptr;
	prof_driver.prepare = nullptr;
	prof_driver.teardown = nullptr;
	prof_driver.begin = tick_begin;
	prof_driver.end = tick_end;
	prof_driver.cpu_type = "timer";
}

static int sampling_init(void)
{
	int ret = nmi_mode_init();
	if (ret)
		ret = nmi_tick_mode_init();
	// Set even when both NMI modes failed, since timer samples walk stacks too.
	prof_driver.walk_stack = stack_walk;
	return ret;
}

static int __init profiler_init(void)
{
	int ret = sampling_init();
	if (ret < 0 || timer) {
		printk(KERN_INFO "oprofile: using timer interrupt.\n");
		tick_mode_init();
	}
	ret = profs_register();
	// Does nothing unless counter mode was installed.
	if (ret)
		sampling_exit();
	return ret;
}
device_initcall(profiler_init);
