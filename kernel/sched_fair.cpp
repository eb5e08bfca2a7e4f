// The fair class: runnable tasks ordered by virtual run time in a
// red-black tree; the one furthest behind runs next. There is no group
// scheduling, so every entity is a task and its queue is its CPU's.
// Everything here runs under the rq lock with interrupts off.
#include "sched_fair_ops.h"
#include <quarn/list.h>
#include <quarn/bug.h>
#include <quarn/sysctl.h>

unsigned int sysctl_sched_latency = 100000000u;
unsigned int sysctl_sched_min_granularity = 20000000u;
unsigned int sysctl_sched_wakeup_granularity = 5000000u;
unsigned int sysctl_sched_child_runs_first = 1;
unsigned int sysctl_sched_compat_yield = 0;
unsigned int sysctl_sched_features = 0x1e7c;
unsigned int sysctl_sched_shares_ratelimit = 250000;
// Balancing: how long a task stays cache-hot (ns), tasks a pass examines.
unsigned int sysctl_sched_migration_cost = 500000;
unsigned int sysctl_sched_nr_migrate = 32;
// Tasks that fit in one latency with at least the minimum slice each.
unsigned int sched_nr_latency = 5;

static_assert(0x1e7c == (SCHED_FEAT_WAKEUP_PREEMPT | SCHED_FEAT_START_DEBIT | SCHED_FEAT_AFFINE_WAKEUPS |
			 SCHED_FEAT_CACHE_HOT_BUDDY | SCHED_FEAT_SYNC_WAKEUPS | SCHED_FEAT_ASYM_GRAN |
			 SCHED_FEAT_LB_BIAS | SCHED_FEAT_LB_WAKEUP_UPDATE | SCHED_FEAT_ASYM_EFF_LOAD));

// A rejected write leaves the count as it was: the bounds keep the
// divisor at 100000 or more.
extern "C" int sched_nr_latency_handler(struct ctl_table *table, int write, struct file *filp,
					void *buffer, size_t *lenp, long long *ppos)
{
	int ret = proc_dointvec_minmax(table, write, filp, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	sched_nr_latency = (sysctl_sched_latency + sysctl_sched_min_granularity - 1) /
			   sysctl_sched_min_granularity;
	return 0;
}
extern "C" u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se) { return slice_of(cfs_rq, se); }

noinline void hrtick_start_slice(struct rq *rq, struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (!hrtick_enabled(rq) || cfs_rq->nr_running < 2)
		return;
	struct sched_entity *se = &p->se;
	s64 delta = (s64)sched_slice(cfs_rq, se) - (s64)(se->sum_exec_runtime - se->slice_start);
	if (delta < 0) {
		if (rq->curr == p)
			resched_task(p);
		return;
	}
	// A task not yet running has not started its slice: not too soon.
	if (rq->curr != p && delta < 10000)
		delta = 10000;
	hrtick_start(rq, (u64)delta);
}

noinline void put_prev_queued(struct rq *rq, struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_curr(cfs_rq);
	check_spread(cfs_rq, se);
	se->wait_start = rq->clock;
	__enqueue_entity(cfs_rq, se);
	cfs_rq->curr = nullptr;
}

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int wakeup) { fair_enqueue(rq, p, wakeup); }
static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int sleep) { fair_dequeue(rq, p, sleep); }
static struct task_struct *pick_next_task_fair(struct rq *rq) { return fair_pick_next(rq); }
static void put_prev_task_fair(struct rq *rq, struct task_struct *prev) { fair_put_prev(rq, prev); }
static void check_preempt_wakeup(struct rq *rq, struct task_struct *p) { fair_check_preempt(rq, p); }
static void set_curr_task_fair(struct rq *rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

static void task_tick_fair(struct rq *rq, struct task_struct *curr, int queued)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &curr->se;

	update_curr(cfs_rq);
	if (queued) {
		resched_task(rq->curr);
		return;
	}
	// The high-resolution tick ends the slice unless told to double it.
	if (!sched_feat(DOUBLE_TICK) && hrtimer_active(&rq->hrtick_timer))
		return;
	if (cfs_rq->nr_running < 2 && sched_feat(WAKEUP_PREEMPT))
		return;
	if (se->sum_exec_runtime - se->slice_start > sched_slice(cfs_rq, se))
		resched_task(rq->curr);
}

static void task_new_fair(struct rq *rq, struct task_struct *p)
{
	struct cfs_rq *cfs_rq = &task_rq(p)->cfs;
	struct sched_entity *se = &p->se, *curr = cfs_rq->curr;

	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq->clock;
	update_curr(cfs_rq);
	place_entity(cfs_rq, se, 1);
	if (sysctl_sched_child_runs_first && task_cpu(p) == (int)smp_processor_id() && curr &&
	    curr->vruntime < se->vruntime) {
		u64 v = curr->vruntime;
		curr->vruntime = se->vruntime;
		se->vruntime = v;
	}
	enqueue_task_fair(rq, p, 0);
	resched_task(rq->curr);
}

static void yield_task_fair(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &curr->se;

	if (cfs_rq->nr_running == 1)
		return;
	if (!sysctl_sched_compat_yield && curr->policy != POLICY_BATCH) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		return;
	}
	struct rb_node *last = rb_last(&cfs_rq->timeline);
	if (!last || se_of(last)->vruntime < se->vruntime)
		return;
	se->vruntime = se_of(last)->vruntime + 1;
}

// Pulls up to max_load_move of weight from busiest, most recently queued
// first, examining at most sysctl_sched_nr_migrate + 1 tasks. Both rq
// locks are held.
static unsigned long load_balance_fair(struct rq *this_rq, int this_cpu, struct rq *busiest,
				       unsigned long max_load_move, struct sched_domain *sd, int idle,
				       int *all_pinned, int *this_best_prio)
{
	int pinned = 0, pulled = 0;
	unsigned int loops = 0;
	long rem_load_move = (long)max_load_move;
	if (max_load_move) {
		pinned = 1;
		struct sched_entity *se, *tmp;
		list_for_each_entry_safe(se, tmp, &busiest->cfs.tasks, rq_link) {
			if (loops++ > sysctl_sched_nr_migrate)
				break;
			struct task_struct *p = task_of(se);
			if ((long)(se->load.weight >> 1) > rem_load_move ||
			    !can_migrate_task(p, busiest, this_cpu, sd, idle, &pinned))
				continue;
			pull_task(busiest, p, this_rq, this_cpu);
			pulled++;
			rem_load_move -= (long)se->load.weight;
			if (rem_load_move <= 0)
				break;
			if (p->prio < *this_best_prio)
				*this_best_prio = p->prio;
		}
		sd->lb_gained[idle] += (u32)pulled;
	}
	*all_pinned = pinned;
	return max_load_move - (unsigned long)rem_load_move;
}

static int move_one_task_fair(struct rq *this_rq, int this_cpu, struct rq *busiest,
			      struct sched_domain *sd, int idle)
{
	int pinned = 0;
	struct sched_entity *se;
	list_for_each_entry(se, &busiest->cfs.tasks, rq_link) {
		struct task_struct *p = task_of(se);
		if (!can_migrate_task(p, busiest, this_cpu, sd, idle, &pinned))
			continue;
		pull_task(busiest, p, this_rq, this_cpu);
		sd->lb_gained[idle]++;
		return 1;
	}
	return 0;
}

static void switched_to_fair(struct rq *rq, struct task_struct *p, int running)
{
	if (running)
		resched_task(rq->curr);
	else
		check_preempt_curr(rq, p);
}

static void prio_changed_fair(struct rq *rq, struct task_struct *p, int oldprio, int running)
{
	if (running) {
		if (p->prio > oldprio)
			resched_task(rq->curr);
	} else {
		check_preempt_curr(rq, p);
	}
}

constinit const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue = enqueue_task_fair,
	.dequeue = dequeue_task_fair,
	.yield = yield_task_fair,
	.select_rq = select_task_rq_fair,
	.check_preempt = check_preempt_wakeup,
	.pick_next = pick_next_task_fair,
	.put_prev = put_prev_task_fair,
	.load_balance = load_balance_fair,
	.move_one = move_one_task_fair,
	.set_curr = set_curr_task_fair,
	.tick = task_tick_fair,
	.task_new = task_new_fair,
	.switched_to = switched_to_fair,
	.prio_changed = prio_changed_fair,
};
