// Bringing the scheduler up: every run queue, the boot task, and the idle
// task of each CPU.
#include "sched_rq.h"
#include <quarn/sched_cpupri.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/kernel_stat.h>
#include <quarn/mm.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/string.h>
#include <quarn/cpu.h>
#include <quarn/bug.h>
#include <quarn/notifier.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>

int scheduler_running;


extern "C" void __init sched_init(void)
{
	init_rootdomain(&def_root_domain);
	atomic_set(&def_root_domain.refcount, 1);
	init_rt_bandwidth_defaults();
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible(i))
			continue;
		struct rq *rq = cpu_rq(i);
		init_rq(rq, i);
		init_rt_rq(&rq->rt, rq);
		rq->next_balance = jiffies;
		rq_attach_root(rq, &def_root_domain);
	}
	set_load_weight(&init_task);
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	init_task_pi(&init_task);
	mmgrab(&init_mm);
	enter_lazy_tlb(&init_mm, current);
	init_idle(current, smp_processor_id());
	// It goes on as the start-up thread until rest_init makes it idle.
	current->sched_class = &fair_sched_class;
	scheduler_running = 1;
}

// A processor going down gives back the space its idle task borrowed, and
// leaves its mask, so that no flush waits for it.
extern "C" void idle_task_exit(void)
{
	struct mm_struct *mm = current->active_mm;
	BUG_ON(cpu_online(smp_processor_id()));
	if (!mm)
		return;
	if (mm != &init_mm)
		switch_mm(mm, &init_mm, current);
	current->active_mm = nullptr;
	mmdrop(mm);
}

extern "C" void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_entity *se = &idle->se;
	se->sum_exec_runtime = se->slice_start = se->last_wakeup = se->avg_overlap = 0;
	se->wait_start = se->wait_max = se->wait_count = se->wait_sum = 0;
	se->sleep_start = se->sleep_max = se->sum_sleep_runtime = 0;
	se->block_start = se->block_max = se->exec_max = se->slice_max = 0;
	se->on_rq = 0;
	INIT_LIST_HEAD(&se->rq_link);
	INIT_LIST_HEAD(&idle->rt.run_list);
	idle->state = TASK_RUNNING;
	memset(&idle->sched_info, 0, sizeof(idle->sched_info));
	se->exec_start = sched_clock();
	idle->prio = idle->normal_prio = MAX_PRIO;
	cpus_clear(idle->cpus_allowed);
	cpu_set(cpu, idle->cpus_allowed);
	__set_task_cpu(idle, cpu);

	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	rq->curr = rq->idle = idle;
	spin_unlock_irqrestore(&rq->lock, flags);
	task_thread_info(idle)->preempt_count = 0;
	idle->sched_class = &idle_sched_class;
}

extern "C" void init_idle_bootup_task(struct task_struct *idle) { idle->sched_class = &idle_sched_class; }

static unsigned int scaled(unsigned int v, unsigned int factor, bool capped)
{
	u64 r = (u64)v * factor;
	if (capped && r > 200000000ull)
		r = 200000000ull;
	return (unsigned int)r;
}

// Latency and slices grow with the number of CPUs (by 1 + log2 of it);
// the two a waiting task feels stop at 200 ms.
extern "C" void __init sched_init_smp(void)
{
	get_online_cpus();
	arch_init_sched_domains();
	put_online_cpus();

	cpumask_t non_isolated;
	cpus_andnot(non_isolated, cpu_possible_map, cpu_isolated_map);
	if (cpus_empty(non_isolated))
		cpu_set(smp_processor_id(), non_isolated);

	static struct notifier_block runtime_notifier = {.notifier_call = update_runtime};
	(void)register_cpu_notifier(&runtime_notifier); // cannot fail
	static struct notifier_block hrtick_notifier = {.notifier_call = hotplug_hrtick};
	(void)register_cpu_notifier(&hrtick_notifier); // cannot fail
	BUG_ON(set_cpus_allowed_ptr(current, &non_isolated) < 0);

	unsigned int factor = 1;
	for (unsigned int n = (unsigned int)num_online_cpus(); n > 1; n >>= 1)
		factor++;
	sysctl_sched_min_granularity = scaled(sysctl_sched_min_granularity, factor, true);
	sysctl_sched_latency = scaled(sysctl_sched_latency, factor, true);
	sysctl_sched_wakeup_granularity = scaled(sysctl_sched_wakeup_granularity, factor, false);
	sysctl_sched_shares_ratelimit = scaled(sysctl_sched_shares_ratelimit, factor, false);
}
