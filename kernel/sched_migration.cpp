// Migration threads, affinity changes and the scheduler's part of
// processor hot-plug. A task is moved only by the processor it is queued
// on, or under both run-queue locks: each processor's "migration/N" thread
// executes the move requests queued on its run queue.
#include "sched_rq.h"
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kthread.h>
#include <quarn/list.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/sched_cpupri.h>
#include <asm/irqflags.h>

// On the requester's stack, in the target run queue's migration_queue.
struct migration_req {
	struct list_head list;
	struct task_struct *task;
	int dest_cpu;
	struct completion done;
};

// The task's run-queue lock is held. 0: moved at once; 1: req was queued
// for the migration thread.
static int migrate_task(struct task_struct *p, int dest_cpu, struct migration_req *req)
{
	struct rq *rq = task_rq(p);

	if (!p->se.on_rq && !task_is_current(p)) {
		set_task_cpu(p, dest_cpu);
		return 0;
	}
	init_completion(&req->done);
	req->task = p;
	req->dest_cpu = dest_cpu;
	list_add(&req->list, &rq->migration_queue);
	return 1;
}

// Interrupts off. 1 when done or when the task has already left src;
// 0 when the move is not possible.
static int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu)
{
	if (unlikely(!cpu_active(dest_cpu)))
		return 0;

	struct rq *rq_src = cpu_rq(src_cpu);
	struct rq *rq_dest = cpu_rq(dest_cpu);
	int ret = 0;

	double_rq_lock(rq_src, rq_dest);
	if (task_cpu(p) != src_cpu) {
		ret = 1;
	} else if (cpu_isset(dest_cpu, p->cpus_allowed)) {
		int on_rq = p->se.on_rq;
		if (on_rq)
			deactivate_task(rq_src, p, 0);
		set_task_cpu(p, dest_cpu);
		if (on_rq) {
			activate_task(rq_dest, p, 0);
			check_preempt_curr(rq_dest, p);
		}
		ret = 1;
	}
	double_rq_unlock(rq_src, rq_dest);
	return ret;
}

extern "C" int set_cpus_allowed_ptr(struct task_struct *p, const cpumask_t *new_mask)
{
	struct migration_req req;
	unsigned long flags;
	int ret = 0;

	struct rq *rq = task_rq_lock(p, &flags);
	if (!cpus_intersects(*new_mask, cpu_online_map)) {
		ret = -EINVAL;
		goto out;
	}
	// A thread bound to its processor keeps it against other tasks.
	if (unlikely((p->flags & TASK_CPU_BOUND) && p != current && !cpus_equal(p->cpus_allowed, *new_mask))) {
		ret = -EINVAL;
		goto out;
	}

	if (p->sched_class->set_cpus_allowed) {
		p->sched_class->set_cpus_allowed(p, new_mask);
	} else {
		p->cpus_allowed = *new_mask;
		p->rt.nr_cpus_allowed = cpus_weight(*new_mask);
	}

	if (cpu_isset(task_cpu(p), *new_mask))
		goto out;

	if (migrate_task(p, any_online_cpu(*new_mask), &req)) {
		struct task_struct *mt = rq->migration_thread;
		task_rq_unlock(rq, &flags);
		wake_up_process(mt);
		wait_for_completion(&req.done);
		return 0;
	}
out:
	task_rq_unlock(rq, &flags);
	return ret;
}
EXPORT_SYMBOL_GPL(set_cpus_allowed_ptr);

// At exec the task carries the least state it ever will: a good moment to
// move it to a quieter processor.
extern "C" void sched_exec(void)
{
	int this_cpu = smp_processor_id();
	int new_cpu = sched_balance_self(this_cpu, SD_BALANCE_EXEC);
	if (new_cpu == this_cpu)
		return;

	struct task_struct *p = current;
	struct migration_req req;
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	if (cpu_isset(new_cpu, p->cpus_allowed) && cpu_active(new_cpu) && migrate_task(p, new_cpu, &req)) {
		struct task_struct *mt = rq->migration_thread;
		get_task_struct(mt);
		task_rq_unlock(rq, &flags);
		wake_up_process(mt);
		put_task_struct(mt);
		wait_for_completion(&req.done);
		return;
	}
	task_rq_unlock(rq, &flags);
}

// On a processor going down: its idle task runs before anything else, so
// that the processor reaches it and can be finished.
extern "C" void sched_idle_next(void)
{
	int this_cpu = smp_processor_id();
	struct rq *rq = cpu_rq(this_cpu);
	struct task_struct *p = rq->idle;
	unsigned long flags;

	BUG_ON(cpu_online(this_cpu));
	spin_lock_irqsave(&rq->lock, flags);
	__setscheduler(rq, p, POLICY_FIFO, MAX_RT_PRIO - 1);
	update_rq_clock(rq);
	activate_task(rq, p, 0);
	spin_unlock_irqrestore(&rq->lock, flags);
}

static int migration_thread(void *data)
{
	int cpu = (int)(long)data;
	struct rq *rq = cpu_rq(cpu);

	BUG_ON(rq->migration_thread != current);

	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		spin_lock_irq(&rq->lock);
		if (!cpu_online(cpu)) {
			spin_unlock_irq(&rq->lock);
			goto wait_to_die;
		}
		if (rq->active_balance) {
			active_load_balance(rq, cpu);
			rq->active_balance = 0;
		}

		struct list_head *head = &rq->migration_queue;
		if (list_empty(head)) {
			spin_unlock_irq(&rq->lock);
			schedule();
			set_current_state(TASK_INTERRUPTIBLE);
			continue;
		}
		struct migration_req *req = list_entry(head->next, struct migration_req, list);
		list_del_init(head->next);

		spin_unlock(&rq->lock);
		__migrate_task(req->task, cpu, req->dest_cpu);
		local_irq_enable();
		complete(&req->done);
	}
	__set_current_state(TASK_RUNNING);
	return 0;

wait_to_die:
	// The processor went away; CPU_DEAD stops us. The state is set before
	// the check, so a stop in between is not slept through.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static int __migrate_task_irq(struct task_struct *p, int src_cpu, int dest_cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = __migrate_task(p, src_cpu, dest_cpu);
	local_irq_restore(flags);
	return ret;
}

static void move_task_off_dead_cpu(int dead_cpu, struct task_struct *p)
{
	int dest_cpu;
	do {
		cpumask_t mask;
		cpus_and(mask, p->cpus_allowed, cpu_online_map);
		dest_cpu = first_cpu(mask);
		if (dest_cpu >= NR_CPUS) {
			// Nowhere it may run is left: let it run anywhere.
			unsigned long flags;
			struct rq *rq = task_rq_lock(p, &flags);
			// Through the class, which counts its queued tasks that
			// may move.
			if (p->sched_class->set_cpus_allowed) {
				p->sched_class->set_cpus_allowed(p, &cpu_possible_map);
			} else {
				p->cpus_allowed = cpu_possible_map;
				p->rt.nr_cpus_allowed = cpus_weight(cpu_possible_map);
			}
			dest_cpu = any_online_cpu(p->cpus_allowed);
			task_rq_unlock(rq, &flags);
			if (p->mm && printk_ratelimit())
				printk(KERN_INFO "process %d (%s) no longer affine to cpu%d\n", p->pid, p->comm,
				       dead_cpu);
		}
	} while (!__migrate_task_irq(p, dead_cpu, dest_cpu));
}

static void migrate_live_tasks(int src_cpu)
{
	struct task_struct *p;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p == current)
			continue;
		if (task_cpu(p) == src_cpu)
			move_task_off_dead_cpu(src_cpu, p);
	}
	read_unlock(&tasklist_lock);
}

// The dead run queue's lock is held with interrupts off; it is dropped
// around the move.
static void migrate_dead(int dead_cpu, struct task_struct *p)
{
	struct rq *rq = cpu_rq(dead_cpu);

	// Only tasks on their way out can still be queued here.
	BUG_ON(!p->exit_state);
	BUG_ON(p->state == TASK_DEAD);

	get_task_struct(p);
	spin_unlock_irq(&rq->lock);
	move_task_off_dead_cpu(dead_cpu, p);
	spin_lock_irq(&rq->lock);
	put_task_struct(p);
}

static void migrate_dead_tasks(int dead_cpu)
{
	struct rq *rq = cpu_rq(dead_cpu);
	while (rq->nr_running) {
		update_rq_clock(rq);
		struct task_struct *next = pick_next_task(rq, rq->curr);
		if (!next)
			break;
		if (next->sched_class->put_prev)
			next->sched_class->put_prev(rq, next);
		migrate_dead(dead_cpu, next);
	}
}

// Only the sum over processors means anything, so fold the dead one's.
static void migrate_nr_uninterruptible(struct rq *rq_src)
{
	struct rq *rq_dest = cpu_rq(first_cpu(cpu_online_map));
	unsigned long flags;

	local_irq_save(flags);
	double_rq_lock(rq_src, rq_dest);
	rq_dest->nr_uninterruptible += rq_src->nr_uninterruptible;
	rq_src->nr_uninterruptible = 0;
	double_rq_unlock(rq_src, rq_dest);
	local_irq_restore(flags);
}

static void set_rq_online_checked(struct rq *rq, int cpu, bool online)
{
	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	if (rq->root) {
		BUG_ON(!cpu_isset(cpu, rq->root->span));
		if (online)
			set_rq_online(rq);
		else
			set_rq_offline(rq);
	}
	spin_unlock_irqrestore(&rq->lock, flags);
}

static int migration_call(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;

	switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
	case CPU_UP_PREPARE: {
		struct task_struct *p = kthread_create(migration_thread, hcpu, "migration/%d", cpu);
		if (IS_ERR(p))
			return NOTIFY_BAD;
		kthread_bind(p, cpu);
		struct rq *prq = task_rq_lock(p, &flags);
		__setscheduler(prq, p, POLICY_FIFO, MAX_RT_PRIO - 1);
		task_rq_unlock(prq, &flags);
		rq->migration_thread = p;
		break;
	}
	case CPU_ONLINE:
		wake_up_process(rq->migration_thread);
		set_rq_online_checked(rq, cpu, true);
		break;
	case CPU_UP_CANCELED:
		if (!rq->migration_thread)
			break;
		// Never woken, so it can still be bound where it can run.
		kthread_bind(rq->migration_thread, any_online_cpu(cpu_online_map));
		kthread_stop(rq->migration_thread);
		rq->migration_thread = nullptr;
		break;
	case CPU_DEAD:
		migrate_live_tasks(cpu);
		kthread_stop(rq->migration_thread);
		rq->migration_thread = nullptr;

		// The idle task was raised to run first while the processor went
		// down; give it back its idle place.
		spin_lock_irq(&rq->lock);
		update_rq_clock(rq);
		deactivate_task(rq, rq->idle, 0);
		rq->idle->static_prio = MAX_PRIO;
		__setscheduler(rq, rq->idle, POLICY_NORMAL, 0);
		rq->idle->sched_class = &idle_sched_class;
		migrate_dead_tasks(cpu);
		spin_unlock_irq(&rq->lock);
		migrate_nr_uninterruptible(rq);
		BUG_ON(rq->nr_running != 0);

		// Requests queued meanwhile are answered without being run, so
		// that their requesters return.
		spin_lock_irq(&rq->lock);
		while (!list_empty(&rq->migration_queue)) {
			struct migration_req *req = list_entry(rq->migration_queue.next, struct migration_req, list);
			list_del_init(&req->list);
			complete(&req->done);
		}
		spin_unlock_irq(&rq->lock);
		break;
	case CPU_DYING:
		set_rq_online_checked(rq, cpu, false);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block migration_notifier = {.notifier_call = migration_call};

extern "C" int __init migration_init(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	int err = migration_call(&migration_notifier, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	migration_call(&migration_notifier, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&migration_notifier); // cannot fail
	return 0;
}
pre_smp_initcall(migration_init);
