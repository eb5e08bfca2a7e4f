// The real-time class: FIFO and round-robin tasks in one list per
// priority, the highest always running; the class's CPU time limited to a
// runtime per period; surplus tasks of an overloaded CPU pushed to CPUs
// running less important work, found through the root domain's CPU
// priority map.
#include "sched_rq.h"
#include <quarn/sched_cpupri.h>
#include <quarn/hrtimer.h>
#include <quarn/sysctl.h>
#include <quarn/mutex.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>
#include <quarn/resource.h>
#include <quarn/signal.h>
#include <quarn/jiffies.h>
#include <quarn/time.h>
#include <quarn/kernel.h>

struct rt_bandwidth {
	spinlock_t rt_runtime_lock; // before any rq's rt_runtime_lock
	// under rt_runtime_lock:
	u64 rt_period; // ns
	s64 rt_runtime; // ns, RUNTIME_INF for no limit
	struct hrtimer rt_period_timer;
};

int sysctl_sched_rt_period = 1000000;
int sysctl_sched_rt_runtime = 950000;

static constinit struct rt_bandwidth def_rt_bandwidth = {
	.rt_runtime_lock = __SPIN_LOCK_UNLOCKED(def_rt_bandwidth.rt_runtime_lock),
	.rt_period = 1000000000ull,
	.rt_runtime = 950000000ll,
	.rt_period_timer = {},
};

// Not in every image: without the timer code the period never ends, and
// without the set-up the runtime is never handed out again.

// Tries at finding a push target before giving up on a task.
#define RT_MAX_TRIES 3

static inline struct rq *rq_of_rt_rq(struct rt_rq *rt_rq) { return container_of(rt_rq, struct rq, rt); }
static inline struct task_struct *rt_task_of(struct sched_rt_entity *rt_se)
{
	return container_of(rt_se, struct task_struct, rt);
}
static inline int on_rt_rq(const struct sched_rt_entity *rt_se) { return !list_empty(&rt_se->run_list); }
static inline int rt_task(const struct task_struct *p) { return p->prio < MAX_RT_PRIO; }
static inline int rt_policy(unsigned int policy) { return policy == POLICY_FIFO || policy == POLICY_RR; }
static inline int task_running(struct rq *rq, struct task_struct *p) { return rq->curr == p; }

static s64 global_rt_runtime(void)
{
	if (sysctl_sched_rt_runtime < 0)
		return RUNTIME_INF;
	return (s64)sysctl_sched_rt_runtime * 1000;
}
static u64 global_rt_period(void) { return (u64)sysctl_sched_rt_period * 1000; }

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer);

extern "C" void init_rt_bandwidth_defaults(void)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	__spin_lock_init(&rt_b->rt_runtime_lock, "&rt_b->rt_runtime_lock", nullptr);
	rt_b->rt_period = global_rt_period();
	rt_b->rt_runtime = global_rt_runtime();
	hrtimer_init(&rt_b->rt_period_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rt_b->rt_period_timer.function = sched_rt_period_timer;
	rt_b->rt_period_timer.cb_mode = HRTIMER_CB_IRQSAFE_NO_SOFTIRQ;
}

extern "C" void init_rt_rq(struct rt_rq *rt_rq, struct rq *rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(&array->queue[i]);
		__clear_bit(i, array->bitmap);
	}
	__set_bit(MAX_RT_PRIO, array->bitmap);
	rt_rq->rt_nr_running = 0;
	rt_rq->highest_prio = MAX_RT_PRIO;
	rt_rq->nr_migratory = 0;
	rt_rq->overloaded = 0;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
	rt_rq->rt_runtime = 0;
	__spin_lock_init(&rt_rq->rt_runtime_lock, "&rt_rq->rt_runtime_lock", nullptr);
	rt_rq->rt_runtime = def_rt_bandwidth.rt_runtime;
}

// The timer is started by the first real-time task of a period and stops
// once a period passes with nothing to account.
static void start_rt_bandwidth(struct rt_bandwidth *rt_b)
{
	struct hrtimer *timer = &rt_b->rt_period_timer;
	if (rt_b->rt_runtime == RUNTIME_INF || !timer->function || hrtimer_active(timer))
		return;
	spin_guard g(rt_b->rt_runtime_lock);
	while (!hrtimer_active(timer)) {
		ktime_t now = timer->base->get_time();
		hrtimer_forward(timer, now, (ktime_t)rt_b->rt_period);
		hrtimer_start(timer, timer->expires, HRTIMER_MODE_ABS);
	}
}

// Overloaded: more than one real-time task here and one of them could
// run elsewhere. Only an online rq is marked in its root domain.
static void rt_set_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	cpu_set(rq->cpu, rq->root->rto_mask);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	atomic_inc(&rq->root->rto_count);
}

static void rt_clear_overload(struct rq *rq)
{
	if (!rq->online)
		return;
	atomic_dec(&rq->root->rto_count);
	cpu_clear(rq->cpu, rq->root->rto_mask);
}

static void update_rt_migration(struct rq *rq)
{
	if (rq->rt.nr_migratory && rq->rt.rt_nr_running > 1) {
		if (!rq->rt.overloaded) {
			rt_set_overload(rq);
			rq->rt.overloaded = 1;
		}
	} else if (rq->rt.overloaded) {
		rt_clear_overload(rq);
		rq->rt.overloaded = 0;
	}
}

static void inc_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	int prio = rt_task_of(rt_se)->prio;
	WARN_ON(prio >= MAX_RT_PRIO);
	rt_rq->rt_nr_running++;
	if (prio < rt_rq->highest_prio) {
		rt_rq->highest_prio = prio;
		if (rq->online)
			cpupri_set(&rq->root->cpupri, rq->cpu, prio);
	}
	if (rt_se->nr_cpus_allowed > 1)
		rt_rq->nr_migratory++;
	update_rt_migration(rq);
	start_rt_bandwidth(&def_rt_bandwidth);
}

static void dec_rt_tasks(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	struct rq *rq = rq_of_rt_rq(rt_rq);
	int prio = rt_task_of(rt_se)->prio;
	int highest = rt_rq->highest_prio;
	WARN_ON(prio >= MAX_RT_PRIO);
	WARN_ON(!rt_rq->rt_nr_running);
	rt_rq->rt_nr_running--;
	if (rt_rq->rt_nr_running) {
		WARN_ON(prio < highest);
		if (prio == highest)
			rt_rq->highest_prio = (int)find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO);
	} else {
		rt_rq->highest_prio = MAX_RT_PRIO;
	}
	if (rt_se->nr_cpus_allowed > 1)
		rt_rq->nr_migratory--;
	if (rt_rq->highest_prio != highest && rq->online)
		cpupri_set(&rq->root->cpupri, rq->cpu, rt_rq->highest_prio);
	update_rt_migration(rq);
}

static void enqueue_rt_entity(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	int prio = rt_task_of(rt_se)->prio;
	list_add_tail(&rt_se->run_list, &rt_rq->active.queue[prio]);
	__set_bit(prio, rt_rq->active.bitmap);
	inc_rt_tasks(rt_se, rt_rq);
}

static void dequeue_rt_entity(struct sched_rt_entity *rt_se, struct rt_rq *rt_rq)
{
	if (!on_rt_rq(rt_se))
		return;
	int prio = rt_task_of(rt_se)->prio;
	list_del_init(&rt_se->run_list);
	if (list_empty(&rt_rq->active.queue[prio]))
		__clear_bit(prio, rt_rq->active.bitmap);
	dec_rt_tasks(rt_se, rt_rq);
}

static void inc_rq_load(struct rq *rq, u64 weight)
{
	rq->load.weight += weight;
	rq->load.inv_weight = 0;
}

static void dec_rq_load(struct rq *rq, u64 weight)
{
	rq->load.weight -= weight;
	rq->load.inv_weight = 0;
}

// Runtime borrowed from the other CPUs of the root domain: each gives a
// share of what it has left, up to a whole period for this one.
static int do_balance_runtime(struct rt_rq *rt_rq)
{
	struct root_domain *rd = this_rq()->root;
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	int more = 0, i;
	if (!rd)
		return 0;
	s64 weight = cpus_weight(rd->span);
	spin_guard g(rt_b->rt_runtime_lock);
	s64 rt_period = (s64)rt_b->rt_period;
	for_each_cpu_mask(i, rd->span) {
		struct rt_rq *iter = &cpu_rq(i)->rt;
		if (iter == rt_rq)
			continue;
		spin_guard gi(iter->rt_runtime_lock);
		if (iter->rt_runtime == RUNTIME_INF)
			continue;
		s64 diff = iter->rt_runtime - (s64)iter->rt_time;
		if (diff <= 0)
			continue;
		diff /= weight;
		if (rt_rq->rt_runtime + diff > rt_period)
			diff = rt_period - rt_rq->rt_runtime;
		iter->rt_runtime -= diff;
		rt_rq->rt_runtime += diff;
		more = 1;
		if (rt_rq->rt_runtime == rt_period)
			break;
	}
	return more;
}

// Called and returns with rt_rq's runtime lock held; drops it meanwhile,
// since the bandwidth lock comes first.
static int balance_runtime(struct rt_rq *rt_rq)
{
	int more = 0;
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_time > (u64)rt_rq->rt_runtime) {
		spin_unlock(&rt_rq->rt_runtime_lock);
		more = do_balance_runtime(rt_rq);
		spin_lock(&rt_rq->rt_runtime_lock);
	}
	return more;
}

// Under rt_runtime_lock: whether the class must stop running here.
static int sched_rt_runtime_exceeded(struct rt_rq *rt_rq)
{
	if (rt_rq->rt_throttled)
		return 1;
	if (rt_rq->rt_runtime == RUNTIME_INF || rt_rq->rt_runtime >= (s64)def_rt_bandwidth.rt_period)
		return 0;
	balance_runtime(rt_rq);
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return 0;
	if (rt_rq->rt_time > (u64)rt_rq->rt_runtime) {
		rt_rq->rt_throttled = 1;
		return 1;
	}
	return 0;
}

static void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct rt_rq *rt_rq = &rq->rt;
	if (!rt_policy(curr->policy))
		return;
	s64 delta = (s64)(rq->clock - curr->se.exec_start);
	if (delta < 0)
		delta = 0;
	if ((u64)delta > curr->se.exec_max)
		curr->se.exec_max = (u64)delta;
	curr->se.sum_exec_runtime += (u64)delta;
	curr->se.exec_start = rq->clock;

	spin_guard g(rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime == RUNTIME_INF)
		return;
	rt_rq->rt_time += (u64)delta;
	if (sched_rt_runtime_exceeded(rt_rq))
		resched_task(curr);
}

// Returns whether every online CPU is done with its runtime, so that the
// timer may stop.
static int do_sched_rt_period_timer(struct rt_bandwidth *rt_b, unsigned long overrun)
{
	int idle = 1, i;
	if (rt_b->rt_runtime == RUNTIME_INF)
		return 1;
	for_each_online_cpu(i) {
		struct rq *rq = cpu_rq(i);
		struct rt_rq *rt_rq = &rq->rt;
		int enqueue = 0;
		irqsave_guard g(rq->lock);
		if (rt_rq->rt_time) {
			spin_lock(&rt_rq->rt_runtime_lock);
			if (rt_rq->rt_throttled)
				balance_runtime(rt_rq);
			s64 runtime = rt_rq->rt_runtime;
			u64 refill = rt_rq->rt_time;
			if (runtime != RUNTIME_INF && overrun * (u64)runtime < refill)
				refill = overrun * (u64)runtime;
			rt_rq->rt_time -= refill;
			if (rt_rq->rt_throttled && (runtime == RUNTIME_INF || rt_rq->rt_time < (u64)runtime)) {
				rt_rq->rt_throttled = 0;
				enqueue = 1;
			}
			if (rt_rq->rt_time || rt_rq->rt_nr_running)
				idle = 0;
			spin_unlock(&rt_rq->rt_runtime_lock);
		} else if (rt_rq->rt_nr_running) {
			idle = 0;
		}
		if (enqueue && rt_rq->rt_nr_running)
			resched_task(rq->curr);
	}
	return idle;
}

static enum hrtimer_restart sched_rt_period_timer(struct hrtimer *timer)
{
	struct rt_bandwidth *rt_b = container_of(timer, struct rt_bandwidth, rt_period_timer);
	int idle = 0;
	for (;;) {
		ktime_t now = timer->base->get_time();
		unsigned long overrun = hrtimer_forward(timer, now, (ktime_t)rt_b->rt_period);
		if (!overrun)
			break;
		idle = do_sched_rt_period_timer(rt_b, overrun);
	}
	return idle ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

// Under the handler's row: the new value is parsed into a copy, checked,
// and only then stored, so that a rejected write never shows.
extern "C" int rt_bandwidth_sysctl_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
					   size_t *lenp, long long *ppos)
{
	static DEFINE_MUTEX(store_lock);
	mutex_guard g(store_lock);
	int value = *(int *)table->data;
	struct ctl_table row = *table;
	row.data = &value;
	int ret = proc_dointvec(&row, write, filp, buffer, lenp, ppos);
	if (ret || !write)
		return ret;

	int period = sysctl_sched_rt_period, runtime = sysctl_sched_rt_runtime;
	if (table->data == &sysctl_sched_rt_period)
		period = value;
	else
		runtime = value;
	// A period of no length, or a negative one, would keep the period
	// timer forwarding for ever.
	if (period <= 0)
		return -EINVAL;
	sysctl_sched_rt_period = period;
	sysctl_sched_rt_runtime = runtime;

	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	spin_guard gb(rt_b->rt_runtime_lock);
	rt_b->rt_runtime = global_rt_runtime();
	rt_b->rt_period = global_rt_period();
	int i;
	for_each_possible_cpu(i) {
		struct rt_rq *rt_rq = &cpu_rq(i)->rt;
		spin_guard gr(rt_rq->rt_runtime_lock);
		rt_rq->rt_runtime = rt_b->rt_runtime;
		// With no limit the period timer stops for good, and nothing
		// else would lift a throttle already in force.
		if (rt_rq->rt_runtime == RUNTIME_INF)
			rt_rq->rt_throttled = 0;
	}
	return 0;
}

// On an rq that comes online: its own share of the runtime, fresh.
static void __enable_runtime(struct rq *rq)
{
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct rt_rq *rt_rq = &rq->rt;
	if (!scheduler_running)
		return;
	spin_guard gb(rt_b->rt_runtime_lock);
	spin_guard gr(rt_rq->rt_runtime_lock);
	rt_rq->rt_runtime = rt_b->rt_runtime;
	rt_rq->rt_time = 0;
	rt_rq->rt_throttled = 0;
}

// On an rq that goes offline: what it borrowed goes back to the others,
// what it lent is taken back from them.
static void __disable_runtime(struct rq *rq)
{
	struct root_domain *rd = rq->root;
	struct rt_bandwidth *rt_b = &def_rt_bandwidth;
	struct rt_rq *rt_rq = &rq->rt;
	spin_guard gb(rt_b->rt_runtime_lock);
	spin_lock(&rt_rq->rt_runtime_lock);
	if (rt_rq->rt_runtime != RUNTIME_INF && rt_rq->rt_runtime != rt_b->rt_runtime) {
		s64 want = rt_b->rt_runtime - rt_rq->rt_runtime;
		spin_unlock(&rt_rq->rt_runtime_lock);
		int i;
		for_each_cpu_mask(i, rd->span) {
			struct rt_rq *iter = &cpu_rq(i)->rt;
			if (iter == rt_rq || iter->rt_runtime == RUNTIME_INF)
				continue;
			spin_guard gi(iter->rt_runtime_lock);
			s64 diff = want;
			if (want > 0 && iter->rt_runtime < want)
				diff = iter->rt_runtime;
			iter->rt_runtime -= diff;
			want -= diff;
			if (!want)
				break;
		}
		spin_lock(&rt_rq->rt_runtime_lock);
		BUG_ON(want);
	}
	rt_rq->rt_runtime = RUNTIME_INF;
	spin_unlock(&rt_rq->rt_runtime_lock);
}

// A CPU about to go gives back what it borrowed and lent; one that came
// (or stayed after all) starts afresh.
extern "C" int update_runtime(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	struct rq *rq = cpu_rq((int)(long)hcpu);
	void (*change)(struct rq *);
	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_DOWN_PREPARE:
		change = __disable_runtime;
		break;
	case CPU_DOWN_FAILED:
	case CPU_ONLINE:
		change = __enable_runtime;
		break;
	default:
		return NOTIFY_DONE;
	}
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	change(rq);
	spin_unlock_irqrestore(&rq->lock, flags);
	return NOTIFY_OK;
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int wakeup)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (wakeup)
		rt_se->timeout = 0;
	dequeue_rt_entity(rt_se, &rq->rt);
	enqueue_rt_entity(rt_se, &rq->rt);
	inc_rq_load(rq, p->se.load.weight);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int sleep)
{
	update_curr_rt(rq);
	dequeue_rt_entity(&p->rt, &rq->rt);
	dec_rq_load(rq, p->se.load.weight);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p, int head)
{
	struct sched_rt_entity *rt_se = &p->rt;
	if (!on_rt_rq(rt_se))
		return;
	struct list_head *queue = &rq->rt.active.queue[p->prio];
	if (head)
		list_move(&rt_se->run_list, queue);
	else
		list_move_tail(&rt_se->run_list, queue);
}

static void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr, 0); }

static int rq_cpupri_find(struct rq *rq, struct task_struct *p, cpumask_t *mask)
{
	return rq->root && cpupri_find(&rq->root->cpupri, p, mask);
}

// -1 when no CPU runs anything less important that the task may use.
static int find_lowest_rq(struct task_struct *task)
{
	cpumask_t lowest_mask;
	int this_cpu = (int)smp_processor_id();
	int cpu = task_cpu(task);
	if (task->rt.nr_cpus_allowed == 1)
		return -1;
	if (!rq_cpupri_find(task_rq(task), task, &lowest_mask))
		return -1;
	cpus_and(lowest_mask, lowest_mask, cpu_active_map);
	// The task's own CPU keeps its cache warm; failing that, the nearest
	// CPU by domain, preferring the one running this code.
	if (cpu_isset(cpu, lowest_mask))
		return cpu;
	if (this_cpu == cpu)
		this_cpu = -1;
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_AFFINE))
			continue;
		cpumask_t domain_mask;
		cpus_and(domain_mask, sd->span, lowest_mask);
		if (this_cpu != -1 && cpu_isset(this_cpu, domain_mask))
			return this_cpu;
		int best = first_cpu(domain_mask);
		if (best < NR_CPUS)
			return best;
	}
	if (this_cpu != -1 && cpu_isset(this_cpu, lowest_mask))
		return this_cpu;
	cpu = first_cpu(lowest_mask);
	return cpu < NR_CPUS ? cpu : -1;
}

static int select_task_rq_rt(struct task_struct *p, int sync)
{
	struct rq *rq = task_rq(p);
	if (rt_task(rq->curr) && p->rt.nr_cpus_allowed > 1) {
		int cpu = find_lowest_rq(p);
		return cpu == -1 ? task_cpu(p) : cpu;
	}
	return task_cpu(p);
}

// Equal priorities: the woken task goes first only when the running one
// could move elsewhere and the woken one could not.
static void check_preempt_equal_prio(struct rq *rq, struct task_struct *p)
{
	cpumask_t mask;
	if (rq->curr->rt.nr_cpus_allowed == 1)
		return;
	if (p->rt.nr_cpus_allowed != 1 && rq_cpupri_find(rq, p, &mask))
		return;
	if (!rq_cpupri_find(rq, rq->curr, &mask))
		return;
	requeue_task_rt(rq, p, 1);
	resched_task(rq->curr);
}

static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p)
{
	if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
		return;
	}
	if (p->prio == rq->curr->prio && !need_resched())
		check_preempt_equal_prio(rq, p);
}

static struct task_struct *pick_next_task_rt(struct rq *rq)
{
	struct rt_rq *rt_rq = &rq->rt;
	if (!rt_rq->rt_nr_running || rt_rq->rt_throttled)
		return nullptr;
	unsigned long idx = find_first_bit(rt_rq->active.bitmap, MAX_RT_PRIO + 1);
	BUG_ON(idx >= MAX_RT_PRIO);
	struct sched_rt_entity *rt_se = list_entry(rt_rq->active.queue[idx].next, struct sched_rt_entity, run_list);
	struct task_struct *p = rt_task_of(rt_se);
	p->se.exec_start = rq->clock;
	return p;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	p->se.exec_start = 0;
}

static int pick_rt_task(struct rq *rq, struct task_struct *p, int cpu)
{
	return !task_running(rq, p) && (cpu < 0 || cpu_isset(cpu, p->cpus_allowed)) && p->rt.nr_cpus_allowed > 1;
}

// The most important queued task that could run elsewhere (on cpu, when
// one is given).
static struct task_struct *pick_next_highest_task_rt(struct rq *rq, int cpu)
{
	struct rt_prio_array *array = &rq->rt.active;
	unsigned long idx;
	for (idx = find_first_bit(array->bitmap, MAX_RT_PRIO); idx < MAX_RT_PRIO;
	     idx = find_next_bit(array->bitmap, MAX_RT_PRIO, idx + 1)) {
		struct sched_rt_entity *rt_se;
		list_for_each_entry(rt_se, &array->queue[idx], run_list) {
			struct task_struct *p = rt_task_of(rt_se);
			if (pick_rt_task(rq, p, cpu))
				return p;
		}
	}
	return nullptr;
}

// Returns the target rq locked, or none. rq's lock may be dropped on the
// way, so the task is checked again once both are held.
static struct rq *find_lock_lowest_rq(struct task_struct *task, struct rq *rq)
{
	for (int tries = 0; tries < RT_MAX_TRIES; tries++) {
		int cpu = find_lowest_rq(task);
		if (cpu == -1 || cpu == rq->cpu)
			return nullptr;
		struct rq *lowest_rq = cpu_rq(cpu);
		if (double_lock_balance(rq, lowest_rq)) {
			if (task_rq(task) != rq || !cpu_isset(lowest_rq->cpu, task->cpus_allowed) ||
			    task_running(rq, task) || !task->se.on_rq) {
				spin_unlock(&lowest_rq->lock);
				return nullptr;
			}
		}
		if (lowest_rq->rt.highest_prio > task->prio)
			return lowest_rq;
		spin_unlock(&lowest_rq->lock);
	}
	return nullptr;
}

// rq locked. 1 when a task moved.
static int push_rt_task(struct rq *rq)
{
	if (!rq->rt.overloaded)
		return 0;
	struct task_struct *next = pick_next_highest_task_rt(rq, -1);
	if (!next)
		return 0;
	int paranoid = RT_MAX_TRIES;
	for (;;) {
		if (WARN_ON(next == rq->curr))
			return 0;
		// It would run here anyway, ahead of the current task.
		if (next->prio < rq->curr->prio) {
			resched_task(rq->curr);
			return 0;
		}
		get_task_struct(next);
		struct rq *lowest_rq = find_lock_lowest_rq(next, rq);
		if (lowest_rq) {
			deactivate_task(rq, next, 0);
			set_task_cpu(next, lowest_rq->cpu);
			activate_task(lowest_rq, next, 0);
			resched_task(lowest_rq->curr);
			spin_unlock(&lowest_rq->lock);
			put_task_struct(next);
			return 1;
		}
		// rq's lock may have been dropped: look again.
		struct task_struct *task = pick_next_highest_task_rt(rq, -1);
		put_task_struct(next);
		if (!task || task == next || !paranoid--)
			return 0;
		next = task;
	}
}

static void push_rt_tasks(struct rq *rq)
{
	while (push_rt_task(rq))
		;
}

// rq locked. 1 when this rq's queue changed.
static int pull_rt_task(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu, ret = 0, cpu;
	struct root_domain *rd = this_rq->root;
	if (!rd || likely(!atomic_read(&rd->rto_count)))
		return 0;
	struct task_struct *next = pick_next_task_rt(this_rq);
	for_each_cpu_mask(cpu, rd->rto_mask) {
		if (cpu == this_cpu)
			continue;
		struct rq *src_rq = cpu_rq(cpu);
		if (double_lock_balance(this_rq, src_rq)) {
			struct task_struct *old_next = next;
			next = pick_next_task_rt(this_rq);
			if (next != old_next)
				ret = 1;
		}
		if (src_rq->rt.rt_nr_running > 1) {
			struct task_struct *p = pick_next_highest_task_rt(src_rq, this_cpu);
			if (p && (!next || p->prio < next->prio)) {
				WARN_ON(p == src_rq->curr);
				WARN_ON(!p->se.on_rq);
				// The source is about to run it, or this rq has
				// something better queued anyway.
				if (p->prio >= src_rq->curr->prio && (!next || next->prio >= src_rq->curr->prio)) {
					deactivate_task(src_rq, p, 0);
					set_task_cpu(p, this_cpu);
					activate_task(this_rq, p, 0);
					ret = 1;
					next = p;
				}
			}
		}
		spin_unlock(&src_rq->lock);
	}
	return ret;
}

static void pre_schedule_rt(struct rq *rq, struct task_struct *prev)
{
	if (rt_task(prev) && rq->rt.highest_prio > prev->prio)
		pull_rt_task(rq);
}

static void post_schedule_rt(struct rq *rq)
{
	if (!rq->rt.overloaded)
		return;
	spin_lock_irq(&rq->lock);
	push_rt_tasks(rq);
	spin_unlock_irq(&rq->lock);
}

static void task_woken_rt(struct rq *rq, struct task_struct *p)
{
	if (!task_running(rq, p) && !test_tsk_need_resched(rq->curr) && rq->rt.overloaded)
		push_rt_tasks(rq);
}

static unsigned long load_balance_rt(struct rq *this_rq, int this_cpu, struct rq *busiest,
				     unsigned long max_load_move, struct sched_domain *sd, int idle,
				     int *all_pinned, int *this_best_prio)
{
	return 0;
}

static int move_one_task_rt(struct rq *this_rq, int this_cpu, struct rq *busiest, struct sched_domain *sd,
			    int idle)
{
	return 0;
}

static void set_curr_task_rt(struct rq *rq) { rq->curr->se.exec_start = rq->clock; }

// RLIMIT_RTTIME: the ticks run without sleeping; past the limit the
// CPU-time timers' tick check is made to look (it signals).
static void rt_watchdog(struct task_struct *p)
{
	// A thread that reaped itself runs on briefly without its records.
	struct signal_struct *sig = p->signal;
	if (!sig)
		return;
	unsigned long soft = sig->rlim[RLIMIT_RTTIME].rlim_cur, hard = sig->rlim[RLIMIT_RTTIME].rlim_max;
	if (soft == RLIM_INFINITY)
		return;
	p->rt.timeout++;
	if (p->rt.timeout > DIV_ROUND_UP(min(soft, hard), USEC_PER_SEC / HZ))
		p->it_sched_expires = p->se.sum_exec_runtime;
}

static void task_tick_rt(struct rq *rq, struct task_struct *p, int queued)
{
	update_curr_rt(rq);
	rt_watchdog(p);
	if (p->policy != POLICY_RR)
		return;
	// A slice never filled (0) counts as used up, rather than wrapping
	// round to a slice of weeks.
	if (p->rt.time_slice && --p->rt.time_slice)
		return;
	p->rt.time_slice = DEF_TIMESLICE;
	// Rotate only among peers: a lone task keeps running.
	if (p->rt.run_list.prev != p->rt.run_list.next) {
		requeue_task_rt(rq, p, 0);
		set_tsk_need_resched(p);
	}
}

static void set_cpus_allowed_rt(struct task_struct *p, const cpumask_t *new_mask)
{
	BUG_ON(!rt_task(p));
	int weight = cpus_weight(*new_mask);
	if (p->se.on_rq && weight != p->rt.nr_cpus_allowed) {
		struct rq *rq = task_rq(p);
		if (p->rt.nr_cpus_allowed <= 1 && weight > 1) {
			rq->rt.nr_migratory++;
		} else if (p->rt.nr_cpus_allowed > 1 && weight <= 1) {
			BUG_ON(!rq->rt.nr_migratory);
			rq->rt.nr_migratory--;
		}
		update_rt_migration(rq);
	}
	p->cpus_allowed = *new_mask;
	p->rt.nr_cpus_allowed = weight;
}

static void rq_online_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_set_overload(rq);
	__enable_runtime(rq);
	cpupri_set(&rq->root->cpupri, rq->cpu, rq->rt.highest_prio);
}

static void rq_offline_rt(struct rq *rq)
{
	if (rq->rt.overloaded)
		rt_clear_overload(rq);
	__disable_runtime(rq);
	cpupri_set(&rq->root->cpupri, rq->cpu, CPUPRI_INVALID);
}

static void switched_from_rt(struct rq *rq, struct task_struct *p, int running)
{
	if (!rq->rt.rt_nr_running)
		pull_rt_task(rq);
}

static void switched_to_rt(struct rq *rq, struct task_struct *p, int running)
{
	if (running)
		return;
	// Pushed to another CPU: its preemption check ran there.
	if (rq->rt.overloaded && push_rt_task(rq) && rq != task_rq(p))
		return;
	if (p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static void prio_changed_rt(struct rq *rq, struct task_struct *p, int oldprio, int running)
{
	if (running) {
		if (oldprio < p->prio)
			pull_rt_task(rq);
		if (p == rq->curr && p->prio > rq->rt.highest_prio)
			resched_task(p);
	} else if (p->prio < rq->curr->prio) {
		resched_task(rq->curr);
	}
}

constinit const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue = enqueue_task_rt,
	.dequeue = dequeue_task_rt,
	.yield = yield_task_rt,
	.select_rq = select_task_rq_rt,
	.check_preempt = check_preempt_curr_rt,
	.pick_next = pick_next_task_rt,
	.put_prev = put_prev_task_rt,
	.load_balance = load_balance_rt,
	.move_one = move_one_task_rt,
	.pre_sched = pre_schedule_rt,
	.post_sched = post_schedule_rt,
	.task_woken = task_woken_rt,
	.set_curr = set_curr_task_rt,
	.tick = task_tick_rt,
	.set_cpus_allowed = set_cpus_allowed_rt,
	.rq_online = rq_online_rt,
	.rq_offline = rq_offline_rt,
	.switched_from = switched_from_rt,
	.switched_to = switched_to_rt,
	.prio_changed = prio_changed_rt,
};
