// The idle class: only a CPU's idle task, run when no other class has
// anything. Any task preempts it.
#include "sched_rq.h"
#include <quarn/printk.h>
#include <quarn/spinlock.h>


static int select_task_rq_idle(struct task_struct *p, int sync) { return task_cpu(p); }

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p) { resched_task(rq->idle); }

static struct task_struct *pick_next_task_idle(struct rq *rq)
{
	rq->sched_goidle++;
	return rq->idle;
}

// The idle task never sleeps; reaching here is a bug in the caller, so it
// is reported and the CPU carries on.
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int sleep)
{
	spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev) {}
static void set_curr_task_idle(struct rq *rq) {}
static void task_tick_idle(struct rq *rq, struct task_struct *curr, int queued) {}

static unsigned long load_balance_idle(struct rq *this_rq, int this_cpu, struct rq *busiest,
				       unsigned long max_load_move, struct sched_domain *sd, int idle,
				       int *all_pinned, int *this_best_prio)
{
	return 0;
}

static int move_one_task_idle(struct rq *this_rq, int this_cpu, struct rq *busiest,
			      struct sched_domain *sd, int idle)
{
	return 0;
}

static void switched_to_idle(struct rq *rq, struct task_struct *p, int running)
{
	if (running)
		resched_task(rq->curr);
	else
		check_preempt_curr(rq, p);
}

static void prio_changed_idle(struct rq *rq, struct task_struct *p, int oldprio, int running)
{
	if (running) {
		if (p->prio > oldprio)
			resched_task(rq->curr);
	} else {
		check_preempt_curr(rq, p);
	}
}

constinit const struct sched_class idle_sched_class = {
	.next = nullptr,
	.dequeue = dequeue_task_idle,
	.select_rq = select_task_rq_idle,
	.check_preempt = check_preempt_curr_idle,
	.pick_next = pick_next_task_idle,
	.put_prev = put_prev_task_idle,
	.load_balance = load_balance_idle,
	.move_one = move_one_task_idle,
	.set_curr = set_curr_task_idle,
	.tick = task_tick_idle,
	.switched_to = switched_to_idle,
	.prio_changed = prio_changed_idle,
};
