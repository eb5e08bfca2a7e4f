// The scheduler's run queues, priority and weight scale, and the queueing
// operations every class and the migration code share. Picking, waking
// and switching are built on these elsewhere.
#include "sched_rq.h"
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <quarn/atomic.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <asm/irqflags.h>

// Weight of each nice level, -20 to 19: one level is about 1.25 times the
// next, so a level apart is about 10% of CPU time.
constexpr u32 nice_weight_table[40] = {
	88761, 71755, 56483, 46273, 36291, 29154, 23254, 18705, 14949, 11916,
	9548,  7620,  6100,  4904,  3906,  3121,  2501,  1991,  1586,  1277,
	1024,  820,   655,   526,   423,   335,   272,   215,   172,   137,
	110,   87,    70,    56,    45,    36,    29,    23,    18,    15,
};

// 2^32 / weight. A few rows are rounded down rather than to nearest; the
// table is kept as it is because time shares derive from it.
constexpr u32 nice_inverse_table[40] = {
	48388,     59856,     76040,     92818,     118348,    147320,    184698,    229616,
	287308,    360437,    449829,    563644,    704093,    875809,    1099582,   1376151,
	1717300,   2157191,   2708050,   3363326,   4194304,   5237765,   6557202,   8165337,
	10153587,  12820798,  15790321,  19976592,  24970740,  31350126,  39045157,  49367440,
	61356676,  76695844,  95443717,  119304647, 148102320, 186737708, 238609294, 286331153,
};

static_assert(nice_weight_table[20] == NICE_0_LOAD);
static_assert(nice_inverse_table[20] == (1ul << 32) / NICE_0_LOAD);
static_assert(WEIGHT_RT == 2 * nice_weight_table[0] && WMULT_RT == nice_inverse_table[0] / 2);

// The class tables keep these reachable in every image; until the clock
// and the cross-CPU interrupts exist the run-queue clock stays put and
// there is no other CPU to interrupt.


DEFINE_PER_CPU(struct rq, runqueues);

#ifdef QUARN_HOST
extern "C" struct rq *cpu_rq(int cpu) { return &per_cpu(runqueues, cpu); }
extern "C" struct rq *this_rq(void) { return &__get_cpu_var(runqueues); }
extern "C" struct rq *task_rq(struct task_struct *p) { return cpu_rq(task_cpu(p)); }
#endif

extern "C" int need_resched(void) { return unlikely(test_tsk_need_resched(current)); }

// Virtual time starts just below the wrap so that wrapping is exercised
// from the first seconds of every boot.
extern "C" void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	memset(cfs_rq, 0, sizeof(*cfs_rq));
	cfs_rq->timeline = RB_ROOT;
	INIT_LIST_HEAD(&cfs_rq->tasks);
	cfs_rq->min_vruntime = (u64)-(1ll << 20);
	cfs_rq->inv_memo[0].inv_weight = cfs_rq->inv_memo[1].inv_weight = inverse_weight(0);
}

extern "C" void init_rq(struct rq *rq, int cpu)
{
	memset(rq, 0, sizeof(*rq));
	__spin_lock_init(&rq->lock, "&rq->lock", nullptr);
	init_cfs_rq(&rq->cfs);
	rq->cpu = cpu;
	INIT_LIST_HEAD(&rq->migration_queue);
	atomic_set(&rq->nr_iowait, 0);
	init_rq_hrtick(rq);
}

#ifdef QUARN_HOST
extern "C" void update_rq_clock(struct rq *rq)
{
	rq->clock = sched_clock_cpu(rq->cpu);
}
#endif

extern "C" u64 scale_delta(u64 delta_exec, u64 weight, struct load_weight *lw)
{
	return __scale_delta(delta_exec, weight, lw);
}

static inline int rt_policy(unsigned int policy) { return policy == POLICY_FIFO || policy == POLICY_RR; }

extern "C" void set_load_weight(struct task_struct *p)
{
	if (rt_policy(p->policy)) {
		p->se.load.weight = WEIGHT_RT;
		p->se.load.inv_weight = WMULT_RT;
		return;
	}
	if (p->policy == POLICY_IDLE) {
		p->se.load.weight = WEIGHT_IDLEPRIO;
		p->se.load.inv_weight = WMULT_IDLEPRIO;
		return;
	}
	p->se.load.weight = nice_weight_table[p->static_prio - MAX_RT_PRIO];
	p->se.load.inv_weight = nice_inverse_table[p->static_prio - MAX_RT_PRIO];
}

extern "C" int normal_prio(struct task_struct *p)
{
	if (rt_policy(p->policy))
		return MAX_RT_PRIO - 1 - (int)p->rt_priority;
	return p->static_prio;
}

// A boosted or real-time prio stays until the boost ends.
extern "C" int effective_prio(struct task_struct *p)
{
	p->normal_prio = normal_prio(p);
	if (p->prio < MAX_RT_PRIO)
		return p->prio;
	return p->normal_prio;
}

extern "C" int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }
extern "C" int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }
extern "C" int idle_cpu(int cpu) { return cpu_rq(cpu)->curr == cpu_rq(cpu)->idle; }
extern "C" struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }
extern "C" int task_is_current(struct task_struct *p) { return task_rq(p)->curr == p; }

extern "C" void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup) { __enqueue_task(rq, p, wakeup); }
extern "C" void dequeue_task(struct rq *rq, struct task_struct *p, int sleep) { __dequeue_task(rq, p, sleep); }
extern "C" void activate_task(struct rq *rq, struct task_struct *p, int wakeup) { __activate_task(rq, p, wakeup); }
extern "C" void deactivate_task(struct rq *rq, struct task_struct *p, int sleep) { __deactivate_task(rq, p, sleep); }

// The stamps keep their age on the new clock, and the virtual time its
// distance from the queue's floor.
extern "C" void set_task_cpu(struct task_struct *p, int new_cpu)
{
	int old_cpu = task_cpu(p);
	struct rq *old_rq = cpu_rq(old_cpu), *new_rq = cpu_rq(new_cpu);
	u64 clock_offset = new_rq->clock - old_rq->clock;

	if (p->se.wait_start)
		p->se.wait_start += clock_offset;
	if (p->se.sleep_start)
		p->se.sleep_start += clock_offset;
	if (p->se.block_start)
		p->se.block_start += clock_offset;
	if (old_cpu != new_cpu) {
		p->se.nr_migrations++;
		if (task_hot(p, old_rq->clock, nullptr))
			p->se.nr_forced2_migrations++;
	}
	p->se.vruntime += new_rq->cfs.min_vruntime - old_rq->cfs.min_vruntime;
	__set_task_cpu(p, new_cpu);
}

// A CPU whose idle loop polls the flag sees it without an interrupt.
extern "C" void resched_task(struct task_struct *p)
{
	BUG_ON(!spin_is_locked(&task_rq(p)->lock));
	if (test_tsk_need_resched(p))
		return;
	set_tsk_need_resched(p);
	int cpu = task_cpu(p);
	if (cpu == (int)smp_processor_id())
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!tsk_is_polling(p))
		smp_send_reschedule(cpu);
}

extern "C" void check_preempt_curr(struct rq *rq, struct task_struct *p)
{
	rq->curr->sched_class->check_preempt(rq, p);
}

#ifdef QUARN_HOST
extern "C" struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		local_irq_save(*flags);
		struct rq *rq = task_rq(p);
		spin_lock(&rq->lock);
		if (likely(rq == task_rq(p)))
			return rq;
		spin_unlock(&rq->lock);
		local_irq_restore(*flags);
	}
}

extern "C" void task_rq_unlock(struct rq *rq, unsigned long *flags)
{
	spin_unlock(&rq->lock);
	local_irq_restore(*flags);
}
#endif

extern "C" void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < -20 || nice > 19 || task_nice(p) == nice)
		return;
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	update_rq_clock(rq);
	// A real-time task's share does not depend on nice; it only matters
	// once the task returns to the fair class.
	if (rt_policy(p->policy)) {
		p->static_prio = NICE_TO_PRIO((int)nice);
		task_rq_unlock(rq, &flags);
		return;
	}
	int on_rq = p->se.on_rq;
	if (on_rq)
		dequeue_task(rq, p, 0);
	p->static_prio = NICE_TO_PRIO((int)nice);
	set_load_weight(p);
	int old_prio = p->prio;
	p->prio = effective_prio(p);
	int delta = p->prio - old_prio;
	if (on_rq) {
		enqueue_task(rq, p, 0);
		if (delta < 0 || (delta > 0 && rq->curr == p))
			resched_task(rq->curr);
	}
	task_rq_unlock(rq, &flags);
}

// Two rq locks are taken lower address first, so that two CPUs locking
// the same pair cannot deadlock.
extern "C" void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		spin_lock(&rq1->lock);
		spin_lock(&rq2->lock);
	} else {
		spin_lock(&rq2->lock);
		spin_lock(&rq1->lock);
	}
	update_rq_clock(rq1);
	update_rq_clock(rq2);
}

extern "C" void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		spin_unlock(&rq2->lock);
}

// Returns 1 when this rq's lock was dropped on the way: the caller must
// then check again what it read under it.
extern "C" int double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	if (unlikely(!irqs_disabled())) {
		spin_unlock(&this_rq->lock);
		BUG_ON(1);
	}
	if (spin_trylock(&busiest->lock))
		return 0;
	if (busiest < this_rq) {
		spin_unlock(&this_rq->lock);
		spin_lock(&busiest->lock);
		spin_lock(&this_rq->lock);
		return 1;
	}
	spin_lock(&busiest->lock);
	return 0;
}

extern "C" int runqueue_is_locked(void) { return spin_is_locked(&this_rq()->lock); }

// The counters are read without locks; a CPU's nr_uninterruptible can be
// negative (a task slept here and woke elsewhere), only the sum is load.
extern "C" unsigned long nr_running(void)
{
	unsigned long sum = 0;
	int i;
	for_each_online_cpu(i)
		sum += cpu_rq(i)->nr_running;
	return sum;
}

extern "C" unsigned long nr_uninterruptible(void)
{
	s64 sum = 0;
	int i;
	for_each_possible_cpu(i)
		sum += (s64)cpu_rq(i)->nr_uninterruptible;
	return sum < 0 ? 0 : (unsigned long)sum;
}

extern "C" unsigned long nr_active(void)
{
	unsigned long running = 0;
	s64 unint = 0;
	int i;
	for_each_online_cpu(i) {
		running += cpu_rq(i)->nr_running;
		unint += (s64)cpu_rq(i)->nr_uninterruptible;
	}
	return running + (unint < 0 ? 0 : (unsigned long)unint);
}

extern "C" unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	int i;
	for_each_possible_cpu(i)
		sum += cpu_rq(i)->nr_switches;
	return sum;
}

extern "C" unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	int i;
	for_each_possible_cpu(i)
		sum += atomic_read(&cpu_rq(i)->nr_iowait);
	return sum;
}

extern "C" unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long n = READ_ONCE(rq->nr_running);
	rq->avg_load_per_task = n ? rq->load.weight / n : 0;
	return rq->avg_load_per_task;
}

extern "C" unsigned long weighted_cpuload(int cpu) { return cpu_rq(cpu)->load.weight; }

// The current task goes behind its peers as its class sees fit; the lock
// is dropped with interrupts still off, and schedule() turns them on.
extern "C" long __sched sys_sched_yield(void)
{
	local_irq_disable();
	struct rq *rq = this_rq();
	spin_lock(&rq->lock);
	rq->yld_count++;
	current->sched_class->yield(rq);
	spin_unlock(&rq->lock);
	schedule();
	return 0;
}

extern "C" void __sched yield(void)
{
	__set_current_state(TASK_RUNNING);
	(void)sys_sched_yield(); // always 0
}

// The count stays with the rq it was raised on, even if the task wakes
// on another CPU: only the sum is read.
extern "C" void __sched io_schedule(void)
{
	struct rq *rq = this_rq();
	atomic_inc(&rq->nr_iowait);
	schedule();
	atomic_dec(&rq->nr_iowait);
}

extern "C" long __sched io_schedule_timeout(long timeout)
{
	struct rq *rq = this_rq();
	atomic_inc(&rq->nr_iowait);
	long ret = schedule_timeout(timeout);
	atomic_dec(&rq->nr_iowait);
	return ret;
}
