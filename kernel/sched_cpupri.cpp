// The CPU priority map of a root domain: which CPUs run work of each
// level, and which levels have any CPU, so that a push of a real-time task
// looks at a couple of bitmap words rather than at every run queue.
#include <quarn/sched_cpupri.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/bug.h>

extern "C" int cpupri_convert_prio(int prio)
{
	if (prio == CPUPRI_INVALID)
		return CPUPRI_INVALID;
	if (prio == MAX_PRIO)
		return CPUPRI_IDLE;
	if (prio >= MAX_RT_PRIO)
		return CPUPRI_NORMAL;
	return MAX_RT_PRIO - prio + 1;
}

// The answer is a hint read without locks: the caller checks it again
// under the run-queue locks before moving anything.
extern "C" int cpupri_find(struct cpupri *cp, struct task_struct *p, cpumask_t *lowest_mask)
{
	int task_pri = cpupri_convert_prio(p->prio);
	for (int idx = (int)find_first_bit(cp->pri_active, CPUPRI_NR_PRIORITIES);
	     idx < task_pri && idx < CPUPRI_NR_PRIORITIES;
	     idx = (int)find_next_bit(cp->pri_active, CPUPRI_NR_PRIORITIES, (unsigned long)idx + 1)) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[idx];
		if (!cpus_intersects(p->cpus_allowed, vec->mask))
			continue;
		cpus_and(*lowest_mask, p->cpus_allowed, vec->mask);
		return 1;
	}
	return 0;
}

extern "C" void cpupri_set(struct cpupri *cp, int cpu, int newpri)
{
	int oldpri = cp->cpu_to_pri[cpu];
	newpri = cpupri_convert_prio(newpri);
	BUG_ON(newpri >= CPUPRI_NR_PRIORITIES);
	if (newpri == oldpri)
		return;
	if (oldpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[oldpri];
		irqsave_guard g(vec->lock);
		cpu_clear(cpu, vec->mask);
		if (!--vec->count)
			clear_bit((unsigned long)oldpri, cp->pri_active);
	}
	if (newpri != CPUPRI_INVALID) {
		struct cpupri_vec *vec = &cp->pri_to_cpu[newpri];
		irqsave_guard g(vec->lock);
		cpu_set(cpu, vec->mask);
		if (!vec->count++)
			set_bit((unsigned long)newpri, cp->pri_active);
	}
	cp->cpu_to_pri[cpu] = newpri;
}

extern "C" void cpupri_init(struct cpupri *cp)
{
	memset(cp, 0, sizeof(*cp));
	for (auto *vec = cp->pri_to_cpu; vec != cp->pri_to_cpu + CPUPRI_NR_PRIORITIES; vec++)
		irq_spin_lock_init(&vec->lock);
	for (int i = 0; i < NR_CPUS; i++)
		cp->cpu_to_pri[i] = CPUPRI_INVALID;
}
