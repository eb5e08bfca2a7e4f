// The once-a-stat_interval fold of each processor's counter deltas, and
// its hot-plug handling: the work stops before its processor goes down
// and starts again when it comes back.
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/notifier.h>
#include <quarn/percpu.h>
#include <quarn/vmstat.h>
#include <quarn/workqueue.h>
#include <asm/pda.h>

// Each processor folds its own deltas once a stat_interval, so that a
// counter that stopped moving still reaches the sums. The timer is
// deferrable: an idle processor is not woken for it.
static DEFINE_PER_CPU(struct delayed_work, vmstat_work);

static void vmstat_update(struct work_struct *work)
{
	int cpu = smp_processor_id();
	cpu_zone_stats_fold_resched(cpu);
	(void)schedule_delayed_work_on(cpu, &per_cpu(vmstat_work, cpu), (unsigned long)stat_interval);
}

// Staggered by the processor's number, so that they do not all fold in
// the same tick.
extern "C" void vmstat_work_start(int cpu)
{
	struct delayed_work *work = &per_cpu(vmstat_work, cpu);
	INIT_DELAYED_WORK_DEFERRABLE(work, vmstat_update);
	(void)schedule_delayed_work_on(cpu, work, 1000 + (unsigned long)cpu);
}

extern "C" long vmstat_work_due(int cpu)
{
	const struct delayed_work *work = &per_cpu(vmstat_work, cpu);
	if (timer_pending(&work->timer)) {
		long left = (long)(READ_ONCE(work->timer.expires) - jiffies);
		return left < 0 ? 0 : left;
	}
	return delayed_work_pending(work) ? 0 : -1;
}

extern "C" int vmstat_cpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	int cpu = (int)(unsigned long)hcpu;
	switch (action) {
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
	case CPU_DOWN_FAILED:
	case CPU_DOWN_FAILED | CPU_TASKS_FROZEN:
		vmstat_work_start(cpu);
		break;
	case CPU_DOWN_PREPARE:
	case CPU_DOWN_PREPARE | CPU_TASKS_FROZEN:
		(void)cancel_delayed_work_sync(&per_cpu(vmstat_work, cpu));
		per_cpu(vmstat_work, cpu).work.func = nullptr;
		break;
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		zone_stat_thresholds_refresh();
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block vmstat_cpu_nb = {.notifier_call = vmstat_cpu_callback};

extern "C" int __init vmstat_init(void)
{
	zone_stat_thresholds_refresh();
	(void)register_cpu_notifier(&vmstat_cpu_nb); // cannot fail
	int cpu;
	for_each_online_cpu(cpu)
		vmstat_work_start(cpu);
	return 0;
}
core_initcall(vmstat_init);
