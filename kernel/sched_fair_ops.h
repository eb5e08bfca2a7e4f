#pragma once
// The fair class's queue operations, inline: the class table's slots wrap
// them (sched_fair.cpp), and schedule and the wake-up call them directly
// when the task is fair, without the indirect calls and their frames.
// Everything here runs under the rq lock with interrupts off.
#include "sched_rq.h"
#include <quarn/list.h>
#include <quarn/bug.h>
#include <quarn/profile.h>
#include <asm/processor.h>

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

static inline u64 sched_period(u64 nr_running)
{
	if (nr_running > sched_nr_latency)
		return (u64)sysctl_sched_min_granularity * nr_running;
	return sysctl_sched_latency;
}

// The entity's share of the period: period * weight / queue weight;
// also the interval the policy calls report for a fair task.
static __always_inline u64 slice_of(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct load_weight *lw = &cfs_rq->load;
	if (!lw->inv_weight) {
		struct load_weight *m = cfs_rq->inv_memo;
		if (lw->weight == m[0].weight) {
			lw->inv_weight = m[0].inv_weight;
		} else if (lw->weight == m[1].weight) {
			lw->inv_weight = m[1].inv_weight;
		} else {
			m[1] = m[0];
			m[0] = {lw->weight, inverse_weight(lw->weight)};
			lw->inv_weight = m[0].inv_weight;
		}
	}
	return __scale_delta(sched_period(cfs_rq->nr_running), se->load.weight, lw);
}


// d * queue weight / entity weight.
static __always_inline u64 calc_delta_weighted(u64 delta, struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __scale_delta(delta, cfs_rq->load.weight, &se->load);
}

// Light entities are treated as nice 0 with the difference added to the
// queue, so that they do not preempt more easily than heavy ones.
static inline u64 calc_delta_asym(u64 delta, struct cfs_rq *cfs_rq, struct sched_entity *se)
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
static __always_inline void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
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

// rb_next of the leftmost node, which has no left child and is the left
// child of each of its ancestors: the first of its right subtree, else
// its parent.
static __always_inline struct rb_node *leftmost_successor(struct rb_node *n)
{
	struct rb_node *next = n->rb_right;
	if (!next)
		return rb_parent(n);
	while (next->rb_left)
		next = next->rb_left;
	return next;
}

static __always_inline void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->leftmost == &se->tree_node) {
		struct rb_node *next = leftmost_successor(&se->tree_node);
		cfs_rq->leftmost = next;
		if (next)
			cfs_rq->min_vruntime = max_vruntime(cfs_rq->min_vruntime, se_of(next)->vruntime);
	}
	if (cfs_rq->next == se)
		cfs_rq->next = nullptr;
	rb_erase(&se->tree_node, &cfs_rq->timeline);
}

static __always_inline void check_spread(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	s64 d = (s64)(se->vruntime - cfs_rq->min_vruntime);
	if (d < 0)
		d = -d;
	if (d > 3 * (s64)sysctl_sched_latency)
		cfs_rq->nr_spread_over++;
}

static __always_inline void update_stats_wait_end(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 waited = rq_of(cfs_rq)->clock - se->wait_start;
	if (waited > se->wait_max)
		se->wait_max = waited;
	se->wait_count++;
	se->wait_sum += waited;
	se->wait_start = 0;
}

static __always_inline void end_sleep(u64 now, u64 *start, u64 *max, u64 *sum)
{
	s64 delta = (s64)(now - *start);
	if (delta < 0)
		delta = 0;
	if ((u64)delta > *max)
		*max = (u64)delta;
	*sum += (u64)delta;
	*start = 0;
}

static __always_inline void enqueue_sleeper(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 now = rq_of(cfs_rq)->clock;
	if (se->sleep_start)
		end_sleep(now, &se->sleep_start, &se->sleep_max, &se->sum_sleep_runtime);
	if (se->block_start) {
		u64 start = se->block_start;
		end_sleep(now, &se->block_start, &se->block_max, &se->sum_sleep_runtime);
		// Sleep profiling charges the block's length, in units of about
		// a millisecond, to where the task waited.
		if (unlikely(prof_on == SLEEP_PROFILING)) {
			s64 delta = (s64)(now - start);
			if (delta > 0)
				profile_hits(SLEEP_PROFILING, (void *)get_wchan(task_of(se)),
					     (unsigned int)((u64)delta >> 20));
		}
	}
}

static inline void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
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


// The high-resolution tick set to the end of p's slice, so that a slice
// ends when it is used up rather than at the next periodic tick. Inline up
// to the feature bit, which is off unless set.
void hrtick_start_slice(struct rq *rq, struct task_struct *p);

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


static __always_inline void fair_enqueue(struct rq *rq, struct task_struct *p, int wakeup)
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

static __always_inline void fair_dequeue(struct rq *rq, struct task_struct *p, int sleep)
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

static __always_inline void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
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
static __always_inline struct task_struct *fair_pick_next(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (!cfs_rq->nr_running || !cfs_rq->leftmost)
		return nullptr;
	struct sched_entity *se = se_of(cfs_rq->leftmost);
	if (cfs_rq->next && slice_of(cfs_rq, cfs_rq->next) >= rq->clock - cfs_rq->pair_start)
		se = cfs_rq->next;
	else
		cfs_rq->pair_start = rq->clock;
	set_next_entity(cfs_rq, se);
	struct task_struct *p = task_of(se);
	hrtick_start_fair(rq, p);
	return p;
}


// A task that goes to sleep was dequeued already: that case makes no call.
void put_prev_queued(struct rq *rq, struct sched_entity *se);
static __always_inline void fair_put_prev(struct rq *rq, struct task_struct *prev)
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


static __always_inline void fair_check_preempt(struct rq *rq, struct task_struct *p)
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

// The fair class's wake-up CPU. Without domains on either side (one
// processor) every path of the domain walk keeps the task where it was:
// that answer comes without the walk.
int select_task_rq_domains(struct task_struct *p, int sync);
static __always_inline int fair_select_rq_on(struct rq *prev_rq, struct task_struct *p, int sync)
{
#ifdef QUARN_HOST
	// The host's CPUs share one rq.
	if (!__atomic_load_n(&cpu_rq((int)smp_processor_id())->domain, __ATOMIC_ACQUIRE) &&
	    !__atomic_load_n(&prev_rq->domain, __ATOMIC_ACQUIRE))
		return task_cpu(p);
#else
	if (!__atomic_load_n(&this_rq()->domain, __ATOMIC_ACQUIRE) &&
	    !__atomic_load_n(&prev_rq->domain, __ATOMIC_ACQUIRE))
		return prev_rq->cpu;
#endif
	return select_task_rq_domains(p, sync);
}

static __always_inline int fair_select_rq(struct task_struct *p, int sync)
{
	return fair_select_rq_on(task_rq(p), p, sync);
}
