// The scheduler's main road: schedule, wake-ups, the fork hooks and the
// tick, over the run queues and classes of sched.cpp.
#include "sched_fair_ops.h"
#include <quarn/rcupdate.h>
#include <quarn/hardirq.h>
#include <quarn/interrupt.h>
#include <quarn/bottom_half.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kallsyms.h>
#include <quarn/kprobes.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <quarn/profile.h>
#include <quarn/kernel_stat.h>
#include <quarn/module.h>
#include <asm/mmu_context.h>
#include <asm/hw_irq.h>
#include <asm/traps.h>

// Decides which task runs on a processor and carries out the change. schedule() takes prev off the
// queue if it is going to sleep, picks the next task through the scheduling classes and switches
// stacks; the lock taken by one task is released by the next in finish_task_switch(), which a new
// task reaches through schedule_tail(). try_to_wake_up() and wake_up_new_task() put tasks on a
// queue and ask whether the running one should give way. The tick updates the load averages and
// the class's accounting. The cond_resched helpers call schedule() when the need-resched flag is
// set.
#define PREEMPT_ACTIVE 0x10000000u


extern "C" struct task_struct *switch_cpu_context(struct task_struct *prev, struct task_struct *next);
extern "C" void ret_from_fork(void);

extern "C" unsigned int *preempt_count_ptr(void) { return &current_thread_info()->preempt_count; }

// Saves the frame pointer and flags on prev's stack, moves to next's and
// lets the processor half run; a task that never ran goes on in the
// fork-return path. Every other register is clobbered for the compiler
// to save.
static __always_inline struct task_struct *switch_to(struct task_struct *prev, struct task_struct *next)
{
	// The task switched away from, as seen after the switch. If A switches to B and later C
	// switches back to A, A resumes here with its own old locals, and only this value tells it
	// that C came before.
	struct task_struct *last;
	__asm__ __volatile__("pushfq\n\t"
			     "pushq %%rbp\n\t"
			     "movq %%rsp, %P[ksp](%[prev])\n\t"
			     "movq %P[ksp](%[next]), %%rsp\n\t"
			     "call switch_cpu_context\n\t"
			     "movq %%gs:%P[kstack], %%r8\n\t"
			     "lock btrq %[fork], %P[tiflags](%%r8)\n\t"
			     "jc ret_from_fork\n\t"
			     "popq %%rbp\n\t"
			     "popfq"
			     : "=a"(last), [prev] "+D"(prev), [next] "+S"(next)
			     : [ksp] "i"(__builtin_offsetof(struct task_struct, thread.kernel_sp)),
			       [kstack] "i"(__builtin_offsetof(struct x8664_pda, kernelstack)),
			       [tiflags] "i"(__builtin_offsetof(struct thread_info, flags) + THREAD_STACK_OFFSET - THREAD_SIZE),
			       [fork] "i"(TI_FORK)
			     : "memory", "cc", "rbx", "rcx", "rdx", "r8", "r9", "r10", "r11", "r12", "r13",
			       "r14", "r15");
	return last;
}

static __always_inline void finish_task_switch(struct rq *rq, struct task_struct *prev)
{
	struct mm_struct *mm = rq->retired_mm;
	rq->retired_mm = nullptr;
	// Read before the unlock: afterwards prev may be woken, run and die on another processor, and
	// a TASK_DEAD seen then would drop its reference twice.
	long prev_state = prev->state;
	struct task_struct *me = current;
	// The lock was taken by the task switched away from.
	rq->lock.owner = me;
	spin_unlock_irq(&rq->lock);
	if (me->sched_class->post_sched)
		me->sched_class->post_sched(rq);
	if (mm)
		mmdrop(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		// Its stack is gone: no return probe can come back through it.
		kprobe_flush_task(prev);
		put_task_struct(prev);
	}
}

static __always_inline void context_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	struct mm_struct *mm = next->mm, *oldmm = prev->active_mm;
	// A kernel thread has no mm and borrows the previous one. For user task A, kernel threads K1
	// and K2, then user task B: A to K1 takes a reference, K1 to K2 passes it on, and K2 to B
	// parks it in retired_mm.
	if (!mm) {
		next->active_mm = oldmm;
		enter_lazy_tlb(oldmm, next);
		if (!prev->mm) {
			// One borrower hands the borrowed space to the next: the
			// reference moves with it.
			prev->active_mm = nullptr;
		} else if (oldmm) {
			mmgrab(oldmm);
		}
	} else {
		switch_mm(oldmm, mm, next);
		if (!prev->mm) {
			prev->active_mm = nullptr;
			rq->retired_mm = oldmm;
		}
	}
	// Code after this runs when the task is switched back in, possibly on another processor, hence
	// the fresh this_rq() and the new prev.
	prev = switch_to(prev, next);
	finish_task_switch(this_rq(), prev);
}

// The class calls of the queueing steps, the fair class's made in place:
// nearly every task that sleeps and wakes is fair.
struct fair_first_calls {
	static __always_inline void enqueue(struct rq *rq, struct task_struct *p, int wakeup)
	{
		if (likely(p->sched_class == &fair_sched_class))
			fair_enqueue(rq, p, wakeup);
		else
			p->sched_class->enqueue(rq, p, wakeup);
	}
	static __always_inline void dequeue(struct rq *rq, struct task_struct *p, int sleep)
	{
		if (likely(p->sched_class == &fair_sched_class))
			fair_dequeue(rq, p, sleep);
		else
			p->sched_class->dequeue(rq, p, sleep);
	}
};

static __always_inline void class_put_prev(struct rq *rq, struct task_struct *prev)
{
	if (likely(prev->sched_class == &fair_sched_class))
		fair_put_prev(rq, prev);
	else
		prev->sched_class->put_prev(rq, prev);
}

static __always_inline void class_check_preempt(struct rq *rq, struct task_struct *p)
{
	const struct sched_class *c = rq->curr->sched_class;
	if (likely(c == &fair_sched_class))
		fair_check_preempt(rq, p);
	else
		c->check_preempt(rq, p);
}

static noinline void report_atomic_schedule(struct task_struct *prev)
{
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	print_modules();
	struct entry_regs *regs = get_irq_regs();
	if (in_irq() && regs)
		show_regs(regs);
	else
		dump_stack();
}

// caller is schedule()'s own caller: the hit is charged to the sleeper.
static __always_inline void schedule_debug(struct rq *rq, struct task_struct *prev, void *caller)
{
	// PREEMPT_ACTIVE marks a preemption and is masked out: a count of 0x10000000 passes,
	// 0x10000001 is reported. An exiting task is exempt.
	if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) && !prev->exit_state))
		report_atomic_schedule(prev);
	if (unlikely(prof_on == SCHED_PROFILING))
		profile_hits(SCHED_PROFILING, caller, 1);
	rq->sched_count++;
	if (prev->lock_depth >= 0) {
		rq->bkl_count++;
		prev->sched_info.bkl_count++;
	}
}

static __always_inline struct task_struct *pick_next(struct rq *rq)
{
	if (likely(rq->nr_running == rq->cfs.nr_running)) {
		struct task_struct *p = fair_pick_next(rq);
		if (likely(p))
			return p;
	}
	// There is no end test: the loop relies on some class in the chain returning a task even when
	// the queue is empty.
	for (const struct sched_class *c = sched_class_highest;; c = c->next) {
		struct task_struct *p = c->pick_next(rq);
		if (p)
			return p;
	}
}

extern "C" struct task_struct *pick_next_task(struct rq *rq, struct task_struct *prev) { return pick_next(rq); }

static void sched_info_switch(struct rq *rq, struct task_struct *prev, struct task_struct *next)
{
	if (prev != rq->idle) {
		// With an arrival at 100 and the clock at 130, 30 is charged. If prev is still runnable,
		// its wait starts at 130, and being picked at 150 adds a run_delay of 20.
		u64 ran = rq->clock - prev->sched_info.last_arrival;
		prev->sched_info.cpu_time += ran;
		rq->rq_sched_info.cpu_time += ran;
		if (prev->state == TASK_RUNNING && !prev->sched_info.last_queued)
			prev->sched_info.last_queued = rq->clock;
	}
	if (next != rq->idle) {
		u64 delay = next->sched_info.last_queued ? rq->clock - next->sched_info.last_queued : 0;
		next->sched_info.run_count++;
		next->sched_info.run_delay += delay;
		next->sched_info.last_queued = 0;
		next->sched_info.last_arrival = rq->clock;
		rq->rq_sched_info.run_delay += delay;
		rq->rq_sched_info.run_count++;
	}
}

// Returns when the caller is chosen again, or at once if it stays the best choice. The big kernel
// lock, if held, is given up on the way in and retaken on the way out.
extern "C" void __sched schedule(void)
{
need_resched:
	// this_rq() rather than cpu_rq(cpu): no table look-up, and one
	// register less live across the switch.
	struct rq *rq = this_rq();
	rcu_note_context_switch(rq->cpu);
	struct task_struct *prev = rq->curr;
	u64 *switch_count = &prev->nr_involuntary_switches;
	bool voluntary = false;
	if (prev->lock_depth >= 0)
		release_kernel_lock(prev);
need_resched_nonpreemptible:
	schedule_debug(rq, prev, __builtin_return_address(0));
	if (sysctl_sched_features & SCHED_FEAT_HRTICK)
		hrtick_clear(rq);

	local_irq_disable();
	update_this_rq_clock(rq);
	spin_lock(&rq->lock);
	// Cleared before the pick, so a request that arrives later is still seen by the test at the
	// end.
	clear_tsk_need_resched(prev);

	// Only prev and wakers under rq->lock write prev's state: read once.
	long state = prev->state;
	// A preempted task may have set a sleeping state but not yet tested its condition; dequeuing
	// it could lose the wake-up. With PREEMPT_ACTIVE set it therefore stays queued whatever its
	// state.
	if (state && !(preempt_count() & PREEMPT_ACTIVE)) {
		// A pending signal cancels an interruptible sleep; a TASK_WAKEKILL sleep is cancelled by a
		// fatal one alone.
		if ((state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) && test_tsk_thread_flag(prev, TI_SIGPENDING) &&
		    ((state & TASK_INTERRUPTIBLE) || fatal_signal_pending(prev)))
			prev->state = TASK_RUNNING;
		else
			__deactivate_task<fair_first_calls>(rq, prev, 1);
		switch_count = &prev->nr_voluntary_switches;
		voluntary = true;
	}
	if (prev->sched_class->pre_sched)
		prev->sched_class->pre_sched(rq, prev);
	if (unlikely(!rq->nr_running))
		idle_balance(rq->cpu, rq);
	// prev goes back to its class first, so that it can compete in the pick if still runnable.
	class_put_prev(rq, prev);
	struct task_struct *next = pick_next(rq);

	if (likely(prev != next)) {
		sched_info_switch(rq, prev, next);
		rq->nr_switches++;
		rq->curr = next;
		++*switch_count;
		context_switch(rq, prev, next);
	} else {
		spin_unlock_irq(&rq->lock);
	}

	struct task_struct *me = current;
	if (unlikely(me->lock_depth >= 0 && reacquire_kernel_lock(me) < 0)) {
		// Back from the switch, perhaps on another processor. Nothing
		// computed before the switch is reused (prev is current again),
		// so that the compiler keeps none of it in memory across.
		rq = this_rq();
		prev = me;
		switch_count = voluntary ? &prev->nr_voluntary_switches : &prev->nr_involuntary_switches;
		goto need_resched_nonpreemptible;
	}
	if (unlikely(test_tsk_need_resched(me)))
		goto need_resched;
}

// A new task does not return through context_switch(), so it finishes the switch here and releases
// the queue lock its predecessor took.
extern "C" void schedule_tail(struct task_struct *prev)
{
	finish_task_switch(this_rq(), prev);
	if (current->set_child_tid) {
		int pid = current->pid;
		(void)copy_to(user_out<int>(current->set_child_tid), &pid); // as in fork, a fault is ignored
	}
}

// Charged to the closest domain of the waker's processor that holds the
// wakee's.
static noinline void count_remote_wakeup(int this_cpu, int cpu)
{
	struct sched_domain *sd;
	for_each_domain(this_cpu, sd) {
		if (cpu_isset(cpu, sd->span)) {
			sd->ttwu_wake_remote++;
			break;
		}
	}
}

// Returns 1 when p was put on a queue by this call, 0 when its state did not match or it was
// queued already.
extern "C" int try_to_wake_up(struct task_struct *p, unsigned int state, int sync)
{
	if (!(sysctl_sched_features & SCHED_FEAT_SYNC_WAKEUPS))
		sync = 0;
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	int success = 0;
	int cpu, orig_cpu, this_cpu;
	if (!(p->state & state))
		goto out;
	if (p->se.on_rq)
		goto out_running;

	cpu = orig_cpu = task_cpu(p);
	this_cpu = smp_processor_id();
	if (p != rq->curr) {
		const struct sched_class *c = p->sched_class;
		if (likely(c == &fair_sched_class))
			cpu = fair_select_rq_on(rq, p, sync); // rq is p's, locked
		else
			cpu = c->select_rq ? c->select_rq(p, sync) : orig_cpu;
		if (cpu != orig_cpu) {
			set_task_cpu(p, cpu);
			// The old queue's lock is let go before the new one's is taken. In between another
			// waker may have queued p or its state may have changed, so both tests are repeated
			// and the processor numbers read again.
			task_rq_unlock(rq, &flags);
			rq = task_rq_lock(p, &flags);
			if (!(p->state & state))
				goto out;
			if (p->se.on_rq)
				goto out_running;
			this_cpu = smp_processor_id();
			cpu = task_cpu(p);
		}
		rq->ttwu_count++;
		if (cpu == this_cpu)
			rq->ttwu_local++;
		else
			count_remote_wakeup(this_cpu, cpu);
	}
	p->se.nr_wakeups++;
	if (sync)
		p->se.nr_wakeups_sync++;
	if (orig_cpu != cpu)
		p->se.nr_wakeups_migrate++;
	if (cpu == this_cpu)
		p->se.nr_wakeups_local++;
	else
		p->se.nr_wakeups_remote++;
	// Interrupts are off under the rq lock: only the rq's processor matters.
	if (cpu == this_cpu)
		update_this_rq_clock(rq);
	else
		update_rq_clock(rq);
	__activate_task<fair_first_calls>(rq, p, 1);
	success = 1;

out_running:
	class_check_preempt(rq, p); // check_preempt_curr, in place
	p->state = TASK_RUNNING;
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
out:
	current->se.last_wakeup = current->se.sum_exec_runtime;
	task_rq_unlock(rq, &flags);
	return success;
}

extern "C" int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_ANY_STATE, 0); }
extern "C" int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

extern "C" void sched_fork(struct task_struct *p, unsigned long clone_flags)
{
	int cpu = smp_processor_id();
	struct sched_entity *se = &p->se;
	se->exec_start = se->sum_exec_runtime = se->slice_start = 0;
	se->last_wakeup = se->avg_overlap = 0;
	se->wait_start = se->wait_max = se->wait_count = se->wait_sum = 0;
	se->sleep_start = se->sleep_max = se->sum_sleep_runtime = 0;
	se->block_start = se->block_max = 0;
	se->exec_max = se->slice_max = 0;
	INIT_LIST_HEAD(&p->rt.run_list);
	se->on_rq = 0;
	INIT_LIST_HEAD(&se->rq_link);
	// TASK_RUNNING is 0 and matches no state mask, so try_to_wake_up() leaves the child alone
	// until wake_up_new_task() queues it.
	p->state = TASK_RUNNING;
	cpu = sched_balance_self(cpu, SD_BALANCE_FORK);
	set_task_cpu(p, cpu);
	// The parent's normal priority, without a boost. A fair parent lent a real-time priority thus
	// yields a fair child, and the copied class is corrected below.
	p->prio = current->normal_prio;
	if (p->prio >= MAX_RT_PRIO)
		p->sched_class = &fair_sched_class;
	p->sched_info = {}; // a few stores, not a call
}

extern "C" void wake_up_new_task(struct task_struct *p, unsigned long clone_flags)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	BUG_ON(p->state != TASK_RUNNING);
	update_rq_clock(rq);
	p->prio = effective_prio(p);
	if (!p->sched_class->task_new || !current->se.on_rq) {
		activate_task(rq, p, 0);
	} else {
		p->sched_class->task_new(rq, p);
		rq->nr_running++;
	}
	check_preempt_curr(rq, p);
	if (p->sched_class->task_woken)
		p->sched_class->task_woken(rq, p);
	task_rq_unlock(rq, &flags);
}

extern "C" void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;
	sched_clock_tick();

	spin_lock(&rq->lock);
	update_rq_clock(rq);
	u64 this_load = rq->load.weight;
	rq->nr_load_updates++;
	for (int i = 0; i < 5; i++) {
		// Each average keeps (2^i - 1) / 2^i of its old value; for i = 2, old 1000 and load 2000
		// give (3000 + 2003) >> 2 = 1250.
		u64 scale = 1ul << i, old = rq->cpu_load[i], nw = this_load;
		// Rounds up while the load rises, or the shift would stop it short: for i = 2, old 1023
		// and load 1024 give 1024 instead of staying at 1023.
		if (nw > old)
			nw += scale - 1;
		rq->cpu_load[i] = (old * (scale - 1) + nw) >> i;
	}
	if (curr->sched_class->tick)
		curr->sched_class->tick(rq, curr, 0);
	spin_unlock(&rq->lock);

	rq->idle_at_tick = idle_cpu(cpu);
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
}

extern "C" void kick_process(struct task_struct *p)
{
	int cpu = task_cpu(p);
	if (cpu != (int)smp_processor_id() && task_is_current(p))
		smp_send_reschedule(cpu);
}

// Waits until p is off its processor and queue, then returns its switch count, or 0 if its state
// is not match_state. A match_state of 0 accepts any state.
extern "C" unsigned long wait_task_inactive(struct task_struct *p, long match_state)
{
	for (;;) {
		while (task_is_current(p)) {
			if (match_state && unlikely(p->state != match_state))
				return 0;
			cpu_relax();
		}
		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);
		int running = task_is_current(p);
		int on_rq = p->se.on_rq;
		unsigned long ncsw = 0;
		if (!match_state || p->state == match_state) {
			ncsw = p->nr_voluntary_switches + p->nr_involuntary_switches;
			// Zero means failure, so a task that has never switched reports 1.
			if (!ncsw)
				ncsw = 1;
		}
		task_rq_unlock(rq, &flags);
		if (!ncsw)
			return 0;
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(on_rq)) {
			// Preempted but still queued, it may wait long for its turn, so sleep a tick instead
			// of spinning.
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return ncsw;
	}
}

extern "C" char __sched_text_start[], __sched_text_end[];
extern "C" char __lock_text_start[], __lock_text_end[];

extern "C" int in_sched_functions(unsigned long addr)
{
	return (addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

extern "C" void __might_sleep(const char *file, int line)
{
	static unsigned long prev_jiffy;
	// The atomic-context test first: it is the one that normally fails.
	if (!((preempt_count() & ~PREEMPT_ACTIVE) || irqs_disabled()))
		return;
	if ((current->flags & TASK_EXITING) || system_state != SYSTEM_RUNNING || oops_in_progress)
		return;
	if (prev_jiffy && time_before(jiffies, prev_jiffy + HZ))
		return;
	// 0 stands for no report yet, so a jiffies of 0 is stored as 1. Reports are at least HZ ticks,
	// one second, apart.
	prev_jiffy = jiffies ? jiffies : 1;
	printk(KERN_ERR "BUG: sleeping function called from invalid context at %s:%d\n", file, line);
	printk(KERN_ERR "in_atomic():%d, irqs_disabled():%d\n", (preempt_count() & ~PREEMPT_ACTIVE) != 0,
	       irqs_disabled() != 0);
	dump_stack();
}

static void __sched __cond_resched(void)
{
	__might_sleep(__FILE__, __LINE__);
	do {
		// Makes schedule() treat this as a preemption, so a caller that has set a sleeping state
		// stays on the queue.
		preempt_count() += PREEMPT_ACTIVE;
		schedule();
		preempt_count() -= PREEMPT_ACTIVE;
	} while (need_resched());
}

extern "C" int __sched _cond_resched(void)
{
	// Adding PREEMPT_ACTIVE twice would give 0x20000000, in which the tested bit is clear, so a
	// nested call is turned away.
	if (need_resched() && !(preempt_count() & PREEMPT_ACTIVE) && system_state == SYSTEM_RUNNING) {
		__cond_resched();
		return 1;
	}
	return 0;
}

// Returns 1 whenever the lock was let go, rescheduled or not: the caller
// must re-check what it read under it.
extern "C" int __sched cond_resched_lock(spinlock_t *lock)
{
	if (!need_resched() || system_state != SYSTEM_RUNNING)
		return 0;
	spin_unlock(lock);
	if (need_resched())
		__cond_resched();
	else
		cpu_relax();
	spin_lock(lock);
	return 1;
}

extern "C" int __sched cond_resched_softirq(void)
{
	BUG_ON(!in_softirq());
	if (need_resched() && system_state == SYSTEM_RUNNING) {
		// Softirqs are enabled around the switch, since their disable count would make schedule()
		// report an atomic context.
		local_bh_enable();
		__cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}
