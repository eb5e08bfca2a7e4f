// Software interrupts, bottom-half disabling and tasklets. Everything is
// per processor and touched with local interrupts disabled.
#include <quarn/interrupt.h>
#include <quarn/rcupdate.h>
#include <quarn/hardirq.h>
#include <quarn/bottom_half.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/atomic.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/notifier.h>
#include <quarn/kthread.h>
#include <quarn/cpu.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

// Runs deferred work outside hard interrupt handlers. Raising a softirq sets a bit in the
// processor's pending word; do_softirq is called at interrupt exit, at the end of a bottom-half
// section or from a per-processor thread, and __do_softirq turns each bit into a call through this
// table. Tasklets build on this with two per-processor lists, each drained by its own softirq. The
// preempt count keeps runs from nesting, and a hotplug callback manages the threads and moves a
// dead processor's tasklets to a live one. softirq_init must come before any tasklet is queued, as
// it sets up the list tails.
static struct softirq_action softirq_vec[NR_SOFTIRQS];

static inline unsigned int local_softirq_pending(void) { return read_pda(__softirq_pending); }
static inline void set_softirq_pending(unsigned int v) { write_pda(__softirq_pending, v); }

// Empty before the processor's thread exists: pending work then waits
// for the next interrupt exit or bottom-half enable.
DEFINE_PER_CPU(struct task_struct *, ksoftirqd);
static void wakeup_softirqd(void)
{
	struct task_struct *tsk = __get_cpu_var(ksoftirqd); // state 0: running
	if (tsk && tsk->state != 0)
		wake_up_process(tsk);
}

void open_softirq(int nr, void (*action)(struct softirq_action *h)) { softirq_vec[nr].action = action; }

// Call with local interrupts disabled: the pending word is read and written back in two steps, and
// a bit raised by an interrupt in between would be lost.
void raise_softirq_irqoff(unsigned int nr)
{
	set_softirq_pending(local_softirq_pending() | (1u << nr));
	// Inside an interrupt or a bottom-half-disabled section, the way out checks the pending word.
	// Elsewhere no such exit is due, so the thread is woken.
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;
	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

static __always_inline void bh_enable_no_run(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE(!irqs_disabled());
	preempt_count() -= SOFTIRQ_OFFSET;
}

void _local_bh_enable(void) { bh_enable_no_run(); }
EXPORT_SYMBOL(_local_bh_enable);

// For inner sections only: it runs no pending work, and warns when it would drop the last softirq
// count.
void __local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	WARN_ON_ONCE((preempt_count() & SOFTIRQ_MASK) == SOFTIRQ_OFFSET);
	preempt_count() -= SOFTIRQ_OFFSET;
}
EXPORT_SYMBOL_GPL(__local_bh_enable);

#define MAX_SOFTIRQ_RESTART 10

void __do_softirq(void)
{
	unsigned int pending = local_softirq_pending();
	int cpu = smp_processor_id();
	int budget = MAX_SOFTIRQ_RESTART;

	// Makes in_interrupt() true, so an interrupt that arrives while handlers run does not start a
	// second run from irq_exit.
	preempt_count() += SOFTIRQ_OFFSET;
	do {
		// Cleared while interrupts are still off. Clearing after they are enabled would wipe out
		// bits raised in the meantime; now those show up in the next pass.
		set_softirq_pending(0);
		local_irq_enable();
		struct softirq_action *h = softirq_vec;
		// The lowest bit goes first: pending 5 calls entries 0 and 2 and skips entry 1.
		for (unsigned int p = pending; p; p >>= 1, h++) {
			if (p & 1) {
				h->action(h);
				rcu_bh_qsctr_inc(cpu);
			}
		}
		local_irq_disable();
		// Work raised during a pass is taken up at once, for at most 10 passes; the rest goes to
		// the thread so that a steady stream cannot hold up tasks forever.
		pending = local_softirq_pending();
	} while (pending && --budget);
	if (pending)
		wakeup_softirqd();
	// Interrupts have stayed off since the last look at the pending word, so no bit can slip in
	// before the count drops.
	bh_enable_no_run();
}

void local_bh_disable(void) { preempt_count() += SOFTIRQ_OFFSET; }

static __always_inline void bh_enable(void)
{
	WARN_ON_ONCE(in_irq() || irqs_disabled());
	// Keep one count so nothing preempts between the check and the run.
	preempt_count() -= SOFTIRQ_OFFSET - 1;
	if (!in_interrupt() && local_softirq_pending())
		do_softirq();
	// For an outermost section the count goes from SOFTIRQ_OFFSET to 1 and, after the run, to 0.
	preempt_count() -= 1;
}

void local_bh_enable_ip(unsigned long) { bh_enable(); }
EXPORT_SYMBOL(local_bh_enable_ip);

void local_bh_enable(void) { bh_enable(); }
EXPORT_SYMBOL(local_bh_enable);

void irq_enter(void) { preempt_count() += HARDIRQ_OFFSET; }

void irq_exit(void)
{
	preempt_count() -= HARDIRQ_OFFSET;
	// When this interrupt hit a softirq run or a bottom-half-disabled section, the bits are left
	// for that outer code.
	if (!in_interrupt() && local_softirq_pending())
		do_softirq();
}

// tail points to the link that the next entry goes into: head itself on an empty list, else the
// last entry's next. Appending thus needs no empty case, but an all-zero head is not usable.
struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};
static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

static void tasklet_append(struct tasklet_head &l, struct tasklet_struct *t)
{
	t->next = nullptr;
	*l.tail = t;
	l.tail = &t->next;
}

// The tasklet must arrive with TASKLET_STATE_SCHED set and not be on a list already: run_tasklets
// hits BUG_ON without the bit, and a second append would cut off the entries behind it.
void __tasklet_schedule(struct tasklet_struct *t)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_append(__get_cpu_var(tasklet_vec), t);
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__tasklet_schedule);

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	unsigned long flags;
	local_irq_save(flags);
	tasklet_append(__get_cpu_var(tasklet_hi_vec), t);
	raise_softirq_irqoff(HI_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__tasklet_hi_schedule);

static void run_tasklets(struct tasklet_head &l, unsigned int nr)
{
	local_irq_disable();
	// The whole list is detached in one step, so the handlers run with interrupts enabled and new
	// tasklets collect on a fresh list.
	struct tasklet_struct *list = l.head;
	l.head = nullptr;
	l.tail = &l.head;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;
		// Read before t is handled, since both its function and a requeue may change t->next.
		list = list->next;
		// A set RUN bit means that another processor is running this tasklet; it then goes back on
		// the list, so it never runs on two at once.
		if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
			if (!atomic_read(&t->count)) {
				// SCHED is cleared before the function runs, which lets the function schedule its
				// own tasklet again.
				BUG_ON(!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state));
				t->func(t->data);
				clear_bit(TASKLET_STATE_RUN, &t->state);
				continue;
			}
			clear_bit(TASKLET_STATE_RUN, &t->state);
		}
		// Reached when the tasklet is running elsewhere or its count is nonzero. SCHED stays set,
		// and the bit raised here brings another try.
		local_irq_disable();
		tasklet_append(l, t);
		set_softirq_pending(local_softirq_pending() | (1u << nr));
		local_irq_enable();
	}
}

static void tasklet_action(struct softirq_action *a) { run_tasklets(__get_cpu_var(tasklet_vec), TASKLET_SOFTIRQ); }
static void tasklet_hi_action(struct softirq_action *a) { run_tasklets(__get_cpu_var(tasklet_hi_vec), HI_SOFTIRQ); }

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		printk("Attempt to kill tasklet from interrupt\n");
	// Waits until a queued run has begun, then takes the SCHED bit itself to hold off new
	// scheduling. It yields, so the caller must be able to sleep, and a tasklet whose count stays
	// nonzero keeps it waiting.
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		do {
			yield();
		} while (test_bit(TASKLET_STATE_SCHED, &t->state));
	}
	// SCHED is cleared before the function is called, so the function may still be running at this
	// point.
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}
EXPORT_SYMBOL(tasklet_kill);

// For a processor that is gone: its list is left alone by everyone else
// until the dead-processor callback takes it over. The tasklet leaves the
// list idle, so that it may be queued or killed again later.
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));
	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;
	struct tasklet_head *l = &per_cpu(tasklet_vec, cpu);
	// i points to the link that leads to the entry, so removing the first one needs no special
	// case.
	for (struct tasklet_struct **i = &l->head; *i; i = &(*i)->next) {
		if (*i != t)
			continue;
		*i = t->next;
		// The last entry was removed, so tail must move back to this link or the next append would
		// write into t.
		if (!*i)
			l->tail = i;
		t->next = nullptr;
		clear_bit(TASKLET_STATE_SCHED, &t->state);
		return;
	}
	// SCHED was set but the tasklet is not on this list. The high-priority list is not searched.
	BUG();
}

void softirq_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).head = nullptr;
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).head = nullptr;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

// The per-processor threads that take over when softirqs keep coming.


static int ksoftirqd(void *bound_cpu)
{
	long cpu = (long)bound_cpu;
	// Set before the pending word is read, so a wake-up between that check and schedule() makes
	// the thread runnable again instead of being lost.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		if (!local_softirq_pending())
			schedule();
		__set_current_state(TASK_RUNNING);
		while (local_softirq_pending()) {
			if (!cpu_online(cpu))
				goto wait_to_die;
			do_softirq();
			_cond_resched();
		}
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;

// The processor is offline, so its work is no longer done here; the thread just sleeps until
// kthread_stop lets it return.
wait_to_die:
	set_current_state(TASK_INTERRUPTIBLE);
	while (!kthread_should_stop()) {
		schedule();
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

static void takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();
	struct tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
	// An empty list must be skipped: its tail points to its own head, and copying that would send
	// this processor's later appends to the dead list.
	if (dead->head) {
		*__get_cpu_var(tasklet_vec).tail = dead->head;
		__get_cpu_var(tasklet_vec).tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);
	dead = &per_cpu(tasklet_hi_vec, cpu);
	if (dead->head) {
		*__get_cpu_var(tasklet_hi_vec).tail = dead->head;
		__get_cpu_var(tasklet_hi_vec).tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);
	local_irq_enable();
}

static int ksoftirqd_cpu_callback(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	long cpu = (long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN: {
		struct task_struct *p = kthread_create(ksoftirqd, hcpu, "ksoftirqd/%d", (int)cpu);
		if (IS_ERR(p)) {
			printk("ksoftirqd for %i failed\n", (int)cpu);
			return NOTIFY_BAD;
		}
		kthread_bind(p, cpu);
		per_cpu(ksoftirqd, cpu) = p;
		break;
	}
	case CPU_ONLINE:
	case CPU_ONLINE | CPU_TASKS_FROZEN:
		wake_up_process(per_cpu(ksoftirqd, cpu));
		break;
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
		// The thread may never have been created, if preparation failed.
		if (!per_cpu(ksoftirqd, cpu))
			break;
		// Its processor did not come up, so the thread is moved to one where it can run and see
		// the stop request.
		kthread_bind(per_cpu(ksoftirqd, cpu), any_online_cpu(cpu_online_map));
		[[fallthrough]];
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN: {
		struct task_struct *p = per_cpu(ksoftirqd, cpu);
		per_cpu(ksoftirqd, cpu) = nullptr;
		if (!p)
			break;
		// A high real-time priority lets the thread run and exit even when busy tasks would keep
		// it waiting, as kthread_stop waits for it.
		struct sched_param param = {.sched_priority = MAX_RT_PRIO - 1};
		(void)sched_setscheduler_nocheck(p, POLICY_FIFO, &param);
		kthread_stop(p);
		takeover_tasklets(cpu);
		break;
	}
	}
	return NOTIFY_OK;
}

static struct notifier_block cpu_nfb = {.notifier_call = ksoftirqd_cpu_callback};

static int __init spawn_ksoftirqd(void)
{
	void *cpu = (void *)(long)smp_processor_id();
	// The boot processor is already running and the notifier is not yet registered, so both of its
	// steps are called by hand.
	int err = ksoftirqd_cpu_callback(&cpu_nfb, CPU_UP_PREPARE, cpu);
	BUG_ON(err == NOTIFY_BAD);
	ksoftirqd_cpu_callback(&cpu_nfb, CPU_ONLINE, cpu);
	(void)register_cpu_notifier(&cpu_nfb); // cannot fail
	return 0;
}
pre_smp_initcall(spawn_ksoftirqd);
