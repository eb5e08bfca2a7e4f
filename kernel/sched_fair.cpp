// The fair class: runnable tasks ordered by virtual run time in a
// red-black tree; the one furthest behind runs next. There is no group
// scheduling, so every entity is a task and its queue is its CPU's.
// Everything here runs under the rq lock with interrupts off.
#include "sched_rq.h"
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

static inline struct task_struct *task_of(struct sched_entity *se)
{
	return container_of(se, struct task_struct, se);
}
static inline struct rq *rq_of(struct cfs_rq *cfs_rq) { return container_of(cfs_rq, struct rq, cfs); }
static inline struct sched_entity *se_of(struct rb_node *n) { return rb_entry(n, struct sched_entity, tree_node); }

// Virtual times are compared by signed difference, so wrapping is harmless.
static inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }
static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

static u64 sched_period(u64 nr_running)
{
	if (nr_running > sched_nr_latency)
		return (u64)sysctl_sched_min_granularity * nr_running;
	return sysctl_sched_latency;
}

// The entity's share of the period: period * weight / queue weight;
// also the interval the policy calls report for a fair task.
extern "C" u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __scale_delta(sched_period(cfs_rq->nr_running), se->load.weight, &cfs_rq->load);
}

// d * queue weight / entity weight.
static __always_inline u64 calc_delta_weighted(u64 delta, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __scale_delta(delta, cfs_rq->load.weight, &se->load);
}

// Light entities are treated as nice 0 with the difference added to the
// queue, so that they do not preempt more easily than heavy ones.
static u64 calc_delta_asym(u64 delta, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (se->load.weight >= NICE_0_LOAD)
		return calc_delta_weighted(delta, cfs_rq, se);
	struct load_weight lw = {NICE_0_LOAD, 1ul << 22};
	return __scale_delta(delta, cfs_rq->load.weight + NICE_0_LOAD - se->load.weight, &lw);
}

static __always_inline void update_curr(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	if (!curr)
		return;
	u64 now = rq_of(cfs_rq)->clock;
	u64 delta = now - curr->exec_start;
	if (delta > curr->exec_max)
		curr->exec_max = delta;
	curr->sum_exec_runtime += delta;
	cfs_rq->exec_clock += delta;
	curr->vruntime += calc_delta_weighted(delta, cfs_rq, curr);
	curr->exec_start = now;
}

// Equal keys go right of the existing ones: first come, first served.
static void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->timeline.rb_node, *parent = nullptr;
	s64 key = entity_key(cfs_rq, se);
	bool leftmost = true;

	while (*link) {
		parent = *link;
		if (key < entity_key(cfs_rq, se_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost) {
		cfs_rq->leftmost = &se->tree_node;
		cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, se->vruntime);
	}
	rb_link_node(&se->tree_node, parent, link);
	rb_insert_color(&se->tree_node, &cfs_rq->timeline);
}

static void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->leftmost == &se->tree_node) {
		struct rb_node *next = rb_next(&se->tree_node);
		cfs_rq->leftmost = next;
		if (next)
			cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, se_of(next)->vruntime);
	}
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	rb_erase(&se->tree_node, &cfs_rq->timeline);
}

static void check_spread(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	s64 d = (s64)(se->vruntime - cfs_rq->min_vruntime);
	if (d < 0)
		d = -d;
	if (d > 3 * (s64)sysctl_sched_latency)
		cfs_rq->nr_spread_over++;
}

static void update_stats_wait_end(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 waited = rq_of(cfs_rq)->clock - se->wait_start;
	if (waited > se->wait_max)
		se->wait_max = waited;
	se->wait_count++;
	se->wait_sum += waited;
	se->wait_start = 0;
}

static void end_sleep(u64 now, u64 *start, u64 *max, u64 *sum)
{
	s64 delta = (s64)(now - *start);
	if (delta < 0)
		delta = 0;
	if ((u64)delta > *max)
		*max = (u64)delta;
	*sum += (u64)delta;
	*start = 0;
}

static void enqueue_sleeper(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 now = rq_of(cfs_rq)->clock;
	if (se->sleep_start)
		end_sleep(now, &se->sleep_start, &se->sleep_max, &se->sum_sleep_runtime);
	if (se->block_start)
		end_sleep(now, &se->block_start, &se->block_max, &se->sum_sleep_runtime);
}

static void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 v = cfs_rq->min_vruntime;
	if (cfs_rq->leftmost)
		v = min_vruntime(v, se_of(cfs_rq->leftmost)->vruntime);

	// A new task starts a period behind, so forking does not buy time.
	if (initial && sched_feat(START_DEBIT))
		v += sched_period(cfs_rq->nr_running + (se->on_rq ? 0 : 1));

	if (!initial) {
		if (sched_feat(NEW_FAIR_SLEEPERS)) {
			u64 thresh = sysctl_sched_latency;
			if (sched_feat(NORMALIZED_SLEEPER))
				thresh = calc_delta_weighted(thresh, cfs_rq, se);
			v -= thresh;
		}
		// Sleeping never earns more than that credit.
		v = max_vruntime(v, se->vruntime);
	}
	se->vruntime = v;
}

static noinline void hrtick_start_slice(struct rq *rq, struct task_struct *p);

// The high-resolution tick set to the end of p's slice, so that a slice
// ends when it is used up rather than at the next periodic tick. Inline up
// to the feature bit, which is off unless set.
// Whether p's rq is rq: by CPU number, which names one rq each, rather
// than through the per-CPU table. The host's tests share one rq among all
// CPUs, so they compare the rqs themselves.
static __always_inline bool on_this_rq(struct rq *rq, struct task_struct *p)
{
#ifdef QUARN_HOST
	return task_rq(p) == rq;
#else
	return task_cpu(p) == rq->cpu;
#endif
}

static __always_inline void hrtick_start_fair(struct rq *rq, struct task_struct *p)
{
	WARN_ON(!on_this_rq(rq, p));
	if (sched_feat(HRTICK))
		hrtick_start_slice(rq, p);
}

static noinline void hrtick_start_slice(struct rq *rq, struct task_struct *p)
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

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int wakeup)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;

	if (se->on_rq) {
		hrtick_start_fair(rq, rq->curr);
		return;
	}
	update_curr(cfs_rq);
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->load.inv_weight = 0;
	rq->load.weight += se->load.weight;
	rq->load.inv_weight = 0;
	cfs_rq->nr_running++;
	se->on_rq = 1;
	list_add(&se->rq_link, &cfs_rq->tasks);
	if (wakeup) {
		place_entity(cfs_rq, se, 0);
		enqueue_sleeper(cfs_rq, se);
	}
	if (se != cfs_rq->curr)
		se->wait_start = rq->clock;
	check_spread(cfs_rq, se);
	if (se != cfs_rq->curr)
		__enqueue_entity(cfs_rq, se);
	hrtick_start_fair(rq, rq->curr);
}

static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int sleep)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &p->se;

	update_curr(cfs_rq);
	if (se != cfs_rq->curr)
		update_stats_wait_end(cfs_rq, se);
	if (sleep) {
		if (p->state & TASK_INTERRUPTIBLE)
			se->sleep_start = rq->clock;
		if (p->state & TASK_UNINTERRUPTIBLE)
			se->block_start = rq->clock;
	}
	if (se != cfs_rq->curr)
		__dequeue_entity(cfs_rq, se);
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->load.inv_weight = 0;
	rq->load.weight -= se->load.weight;
	rq->load.inv_weight = 0;
	cfs_rq->nr_running--;
	list_del(&se->rq_link);
	se->on_rq = 0;
	hrtick_start_fair(rq, rq->curr);
}

static void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rq *rq = rq_of(cfs_rq);
	if (se->on_rq) {
		update_stats_wait_end(cfs_rq, se);
		__dequeue_entity(cfs_rq, se);
	}
	se->exec_start = rq->clock;
	cfs_rq->curr = se;
	// The longest slice only means something when others shared the CPU.
	if (rq->load.weight >= 2 * se->load.weight) {
		u64 slice = se->sum_exec_runtime - se->slice_start;
		if (slice > se->slice_max)
			se->slice_max = slice;
	}
	se->slice_start = se->sum_exec_runtime;
}

// The buddy (the task woken last) goes first while the pairing is younger
// than its slice, which keeps a waker and its wakee running back to back.
static struct task_struct *pick_next_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running || !cfs_rq->leftmost)
		return nullptr;
	struct sched_entity *se = se_of(cfs_rq->leftmost);
	if (cfs_rq->next && sched_slice(cfs_rq, cfs_rq->next) >= rq->clock - cfs_rq->pair_start)
		se = cfs_rq->next;
	else
		cfs_rq->pair_start = rq->clock;
	set_next_entity(cfs_rq, se);
	struct task_struct *p = task_of(se);
	hrtick_start_fair(rq, p);
	return p;
}

static noinline void put_prev_queued(struct rq *rq, struct sched_entity *se)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	update_curr(cfs_rq);
	check_spread(cfs_rq, se);
	se->wait_start = rq->clock;
	__enqueue_entity(cfs_rq, se);
	cfs_rq->curr = nullptr;
}

// A task that goes to sleep was dequeued already: that case makes no call.
static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	struct sched_entity *se = &prev->se;
	if (se->on_rq) {
		put_prev_queued(rq, se);
		return;
	}
	check_spread(cfs_rq, se);
	cfs_rq->curr = nullptr;
}

static void set_curr_task_fair(struct rq *rq) { set_next_entity(&rq->cfs, &rq->curr->se); }

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = &rq->cfs;

	if (p->prio < MAX_RT_PRIO) {
		update_rq_clock(rq);
		update_curr(cfs_rq);
		resched_task(curr);
		return;
	}
	if (p == curr)
		return;
	cfs_rq->next = &p->se;
	if (p->policy == POLICY_BATCH || !sched_feat(WAKEUP_PREEMPT))
		return;
	s64 vdiff = (s64)(curr->se.vruntime - p->se.vruntime);
	if (vdiff < 0)
		return;
	u64 gran = sched_feat(ASYM_GRAN)
			   ? calc_delta_asym(sysctl_sched_wakeup_granularity, cfs_rq, &curr->se)
			   : calc_delta_weighted(sysctl_sched_wakeup_granularity, cfs_rq, &curr->se);
	if (vdiff > (s64)gran)
		resched_task(curr);
}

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
