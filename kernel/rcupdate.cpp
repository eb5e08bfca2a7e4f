// Read-copy-update for processors that are never preempted.
//
// Callbacks are queued per processor on new_list. The RCU software
// interrupt moves them to waiting_list, asks for the batch after the current
// one (a callback queued while batch N is in progress may have been queued
// inside a reader that batch N does not wait for) and, once that batch has
// ended, to done_list, from where it runs them. A batch ends when every
// processor that was online at its start has reported a quiescent state
// seen after it learnt of the batch.
//
// Two flavours share the code: the normal one, whose quiescent states are
// context switches and ticks in user mode or the idle loop, and the
// bottom-half one, for which any point outside software-interrupt context
// is quiescent.
#include <quarn/rcuclassic.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/interrupt.h>
#include <quarn/mutex.h>
#include <quarn/notifier.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

#define MODULE_PARAM_PREFIX "rcuclassic."
#include <quarn/moduleparam.h>


namespace {

int blimit = 10;
int qhimark = 10000;
int qlowmark = 100;

} // namespace

// Boot parameters only: no sysfs files.
#ifndef QUARN_HOST
module_param(blimit, int, 0);
module_param(qhimark, int, 0);
module_param(qlowmark, int, 0);
#endif

namespace {

inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void smp_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

class irq_off {
public:
	irq_off() { local_irq_save(flags_); }
	~irq_off() { local_irq_restore(flags_); }
	irq_off(const irq_off &) = delete;
	irq_off &operator=(const irq_off &) = delete;

private:
	unsigned long flags_;
};

// Signed difference, so that the numbers may wrap.
inline bool batch_before(s64 a, s64 b) { return (s64)((u64)a - (u64)b) < 0; }

inline bool mask_empty(const cpumask_t &m)
{
	for (unsigned long w : m.bits)
		if (w)
			return false;
	return true;
}

struct rcu_data_table {
	struct rcu_data cpu[NR_CPUS];
};

// Every record is usable before rcu_start_up: empty lists whose tails point at
// them, collecting for the first batch.
constexpr rcu_data_table rcu_data_table_init(rcu_data_table *self)
{
	rcu_data_table t{};
	for (int i = 0; i < NR_CPUS; i++) {
		rcu_data &d = t.cpu[i];
		d.qs_batch = RCU_FIRST_BATCH;
		d.wait_batch = RCU_FIRST_BATCH;
		d.new_tail = &self->cpu[i].new_list;
		d.waiting_tail = &self->cpu[i].waiting_list;
		d.done_tail = &self->cpu[i].done_list;
		d.run_limit = 10;
		d.cpu = i;
	}
	return t;
}

constinit rcu_data_table rcu_cpu = rcu_data_table_init(&rcu_cpu);
constinit rcu_data_table rcu_bh_cpu = rcu_data_table_init(&rcu_bh_cpu);

} // namespace

#define RCU_CTRLBLK_INIT(name)                                                                    \
	{RCU_FIRST_BATCH, RCU_FIRST_BATCH, 0, 0, __IRQ_SPIN_LOCK_UNLOCKED(name.lock), CPU_MASK_NONE}

constinit struct rcu_ctrlblk rcu_control = RCU_CTRLBLK_INIT(rcu_control);
constinit struct rcu_ctrlblk rcu_bh_control = RCU_CTRLBLK_INIT(rcu_bh_control);

struct rcu_data *rcu_cpu_data(int cpu) { return &rcu_cpu.cpu[cpu]; }
struct rcu_data *rcu_bh_cpu_data(int cpu) { return &rcu_bh_cpu.cpu[cpu]; }

namespace {

// Push every processor that still owes this batch to reschedule, once per
// batch, so that a long queue drains.
void force_quiescent_state(struct rcu_data *rdp, struct rcu_ctrlblk *rcp)
{
	set_tsk_need_resched(current);
	if (READ_ONCE(rcp->resched_sent))
		return;
	WRITE_ONCE(rcp->resched_sent, 1);
	smp_mb();
	cpumask_t owing = rcp->owing_cpus; // a stale copy only sends a spare interrupt
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu != rdp->cpu && cpu_isset(cpu, owing) && cpu_online(cpu))
			smp_send_reschedule(cpu);
}

void queue_rcu(struct rcu_head *head, void (*func)(struct rcu_head *), struct rcu_ctrlblk *rcp,
	       rcu_data_table &table)
{
	head->func = func;
	head->next = nullptr;
	irq_off irq;
	struct rcu_data *rdp = &table.cpu[smp_processor_id()];
	*rdp->new_tail = head;
	rdp->new_tail = &head->next;
	if (unlikely(++rdp->queued > qhimark)) {
		rdp->run_limit = RCU_RUN_ALL;
		force_quiescent_state(rdp, rcp);
	}
}

// Under rcp->lock.
void rcu_start_batch(struct rcu_ctrlblk *rcp)
{
	if (!rcp->batch_requested || rcp->completed_batch != rcp->current_batch)
		return;
	rcp->batch_requested = 0;
	// Whoever sees the new batch number also sees the request cleared.
	smp_wmb();
	WRITE_ONCE(rcp->current_batch, rcp->current_batch + 1);
	smp_mb();
	// No processor is ever tickless-idle in this kernel, so all online
	// ones owe the batch.
	rcp->owing_cpus = cpu_online_map;
	rcp->resched_sent = 0;
}

// Under rcp->lock.
void cpu_quiet(int cpu, struct rcu_ctrlblk *rcp)
{
	cpu_clear(cpu, rcp->owing_cpus);
	if (mask_empty(rcp->owing_cpus)) {
		WRITE_ONCE(rcp->completed_batch, rcp->current_batch);
		rcu_start_batch(rcp);
	}
}

void rcu_check_quiescent_state(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->qs_batch != READ_ONCE(rcp->current_batch)) {
		// A quiescent state counts only once it follows the batch's start.
		rdp->qs_owed = 1;
		rdp->qs_seen = 0;
		rdp->qs_batch = rcp->current_batch;
		return;
	}
	if (!rdp->qs_owed || !READ_ONCE(rdp->qs_seen))
		return;
	rdp->qs_owed = 0;
	irqsave_guard g(rcp->lock);
	if (rdp->qs_batch == rcp->current_batch)
		cpu_quiet(rdp->cpu, rcp);
}

void rcu_do_batch(struct rcu_data *rdp)
{
	struct rcu_head *list = rdp->done_list;
	long count = 0;
	while (list) {
		struct rcu_head *next = list->next;
		list->func(list);
		list = next;
		if (++count >= rdp->run_limit)
			break;
	}
	rdp->done_list = list;
	{
		irq_off irq;
		rdp->queued -= count;
	}
	if (rdp->run_limit == RCU_RUN_ALL && rdp->queued <= qlowmark)
		rdp->run_limit = blimit;
	if (!rdp->done_list)
		rdp->done_tail = &rdp->done_list;
	else
		raise_softirq(RCU_SOFTIRQ);
}

void __rcu_process_callbacks(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->waiting_list && !batch_before(READ_ONCE(rcp->completed_batch), rdp->wait_batch)) {
		*rdp->done_tail = rdp->waiting_list;
		rdp->done_tail = rdp->waiting_tail;
		rdp->waiting_list = nullptr;
		rdp->waiting_tail = &rdp->waiting_list;
	}

	if (rdp->new_list && !rdp->waiting_list) {
		{
			irq_off irq;
			rdp->waiting_list = rdp->new_list;
			rdp->waiting_tail = rdp->new_tail;
			rdp->new_list = nullptr;
			rdp->new_tail = &rdp->new_list;
			// The batch in progress may have begun after some of these
			// were queued inside readers: wait for the next one.
			rdp->wait_batch = READ_ONCE(rcp->current_batch) + 1;
		}
		smp_rmb();
		if (!READ_ONCE(rcp->batch_requested)) {
			irqsave_guard g(rcp->lock);
			rcp->batch_requested = 1;
			rcu_start_batch(rcp);
		}
	}

	rcu_check_quiescent_state(rcp, rdp);
	if (rdp->done_list)
		rcu_do_batch(rdp);
}

int __rcu_has_work(struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	if (rdp->waiting_list && !batch_before(READ_ONCE(rcp->completed_batch), rdp->wait_batch))
		return 1;
	if (!rdp->waiting_list && rdp->new_list)
		return 1;
	if (rdp->done_list)
		return 1;
	if (rdp->qs_batch != READ_ONCE(rcp->current_batch) || rdp->qs_owed)
		return 1;
	return 0;
}

} // namespace

extern "C" {

void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	queue_rcu(head, func, &rcu_control, rcu_cpu);
}
EXPORT_SYMBOL_GPL(call_rcu);

void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	queue_rcu(head, func, &rcu_bh_control, rcu_bh_cpu);
}
EXPORT_SYMBOL_GPL(call_rcu_bh);

long rcu_batches_completed(void) { return READ_ONCE(rcu_control.completed_batch); }
EXPORT_SYMBOL_GPL(rcu_batches_completed);

long rcu_batches_completed_bh(void) { return READ_ONCE(rcu_bh_control.completed_batch); }
EXPORT_SYMBOL_GPL(rcu_batches_completed_bh);

int rcu_has_work(int cpu)
{
	return __rcu_has_work(&rcu_control, &rcu_cpu.cpu[cpu]) ||
	       __rcu_has_work(&rcu_bh_control, &rcu_bh_cpu.cpu[cpu]);
}

void rcu_process_callbacks(struct softirq_action *unused)
{
	int cpu = smp_processor_id();
	__rcu_process_callbacks(&rcu_control, &rcu_cpu.cpu[cpu]);
	__rcu_process_callbacks(&rcu_bh_control, &rcu_bh_cpu.cpu[cpu]);
}

void rcu_tick(int cpu, int user_tick)
{
	// Only the tick's own hard interrupt may be open: a nested one could
	// have interrupted a reader.
	if (user_tick || (idle_cpu(cpu) && !in_softirq() &&
			  (preempt_count() & HARDIRQ_MASK) <= HARDIRQ_OFFSET)) {
		smp_mb();
		WRITE_ONCE(rcu_cpu.cpu[cpu].qs_seen, 1);
		WRITE_ONCE(rcu_bh_cpu.cpu[cpu].qs_seen, 1);
	} else if (!in_softirq()) {
		smp_mb();
		WRITE_ONCE(rcu_bh_cpu.cpu[cpu].qs_seen, 1);
	}
	raise_softirq(RCU_SOFTIRQ);
}

void rcu_note_context_switch(int cpu) { WRITE_ONCE(rcu_cpu.cpu[cpu].qs_seen, 1); }

void rcu_bh_qsctr_inc(int cpu) { WRITE_ONCE(rcu_bh_cpu.cpu[cpu].qs_seen, 1); }

} // extern "C"

// Processor hot-plug.

namespace {

void rcu_init_percpu_data(int cpu, struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	irqsave_guard g(rcp->lock);
	*rdp = {};
	rdp->new_tail = &rdp->new_list;
	rdp->waiting_tail = &rdp->waiting_list;
	rdp->done_tail = &rdp->done_list;
	rdp->qs_batch = rcp->completed_batch;
	rdp->wait_batch = rcp->completed_batch;
	rdp->cpu = cpu;
	rdp->run_limit = blimit;
}

void rcu_move_batch(struct rcu_data *this_rdp, struct rcu_head *list, struct rcu_head **tail)
{
	irq_off irq;
	*this_rdp->new_tail = list;
	if (list)
		this_rdp->new_tail = tail;
}

void __rcu_offline_cpu(struct rcu_data *this_rdp, struct rcu_ctrlblk *rcp, struct rcu_data *rdp)
{
	// Interrupts off keeps this processor's software interrupts out too.
	{
		irqsave_guard g(rcp->lock);
		if (rcp->current_batch != rcp->completed_batch)
			cpu_quiet(rdp->cpu, rcp);
	}
	rcu_move_batch(this_rdp, rdp->done_list, rdp->done_tail);
	rcu_move_batch(this_rdp, rdp->waiting_list, rdp->waiting_tail);
	rcu_move_batch(this_rdp, rdp->new_list, rdp->new_tail);
	rdp->done_list = rdp->waiting_list = rdp->new_list = nullptr;
	rdp->done_tail = &rdp->done_list;
	rdp->waiting_tail = &rdp->waiting_list;
	rdp->new_tail = &rdp->new_list;
	irq_off irq;
	this_rdp->queued += rdp->queued;
	rdp->queued = 0;
}

struct notifier_block rcu_nb = {.notifier_call = rcu_cpu_notify};

} // namespace

extern "C" int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		rcu_init_percpu_data(cpu, &rcu_control, &rcu_cpu.cpu[cpu]);
		rcu_init_percpu_data(cpu, &rcu_bh_control, &rcu_bh_cpu.cpu[cpu]);
		open_softirq(RCU_SOFTIRQ, rcu_process_callbacks);
		break;
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN: {
		int this_cpu = smp_processor_id();
		__rcu_offline_cpu(&rcu_cpu.cpu[this_cpu], &rcu_control, &rcu_cpu.cpu[cpu]);
		__rcu_offline_cpu(&rcu_bh_cpu.cpu[this_cpu], &rcu_bh_control, &rcu_bh_cpu.cpu[cpu]);
		break;
	}
	}
	return NOTIFY_OK;
}

extern "C" void __init rcu_start_up(void)
{
	rcu_cpu_notify(&rcu_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	(void)register_cpu_notifier(&rcu_nb); // cannot fail
}

// Waiting for grace periods.

namespace {

// Until the start-up thread has made the first threads (or where there is
// no scheduler at all), nobody could wake a sleeper and the tick may not
// run yet. The caller is then the only code running, on the only online
// processor, outside every read-side section: it passes the quiescent
// states of both flavours itself and pushes the batches along.
bool rcu_boot_single_threaded()
{
	return !READ_ONCE(scheduler_running) || !READ_ONCE(boot_threads_started);
}

void rcu_drive_until(struct completion *done)
{
	while (!READ_ONCE(done->done)) {
		irq_off irq;
		int cpu = smp_processor_id();
		rcu_cpu.cpu[cpu].qs_seen = 1;
		rcu_bh_cpu.cpu[cpu].qs_seen = 1;
		rcu_process_callbacks(nullptr);
	}
	done->done--;
}

void rcu_wait(struct completion *done)
{
	if (rcu_boot_single_threaded())
		rcu_drive_until(done);
	else
		wait_for_completion(done);
}

struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

void wakeme_after_rcu(struct rcu_head *head)
{
	complete(&container_of(head, rcu_synchronize, head)->completion);
}

enum rcu_barrier_type { RCU_BARRIER_STD, RCU_BARRIER_BH, RCU_BARRIER_SCHED };

// Barriers share each processor's barrier_head, so they run one at a time.
constinit DEFINE_MUTEX(rcu_barrier_mutex);
constinit struct completion rcu_barrier_completion = COMPLETION_INITIALIZER(rcu_barrier_completion);
constinit atomic_t rcu_barrier_cpu_count;

void rcu_barrier_callback(struct rcu_head *unused)
{
	if (atomic_dec_and_test(&rcu_barrier_cpu_count))
		complete(&rcu_barrier_completion);
}

// On each processor, with interrupts off: the barrier's callback goes
// behind everything queued there so far.
void rcu_barrier_func(void *type)
{
	int cpu = smp_processor_id();
	atomic_inc(&rcu_barrier_cpu_count);
	switch ((rcu_barrier_type)(long)type) {
	case RCU_BARRIER_STD:
	case RCU_BARRIER_SCHED:
		call_rcu(&rcu_cpu.cpu[cpu].barrier_head, rcu_barrier_callback);
		break;
	case RCU_BARRIER_BH:
		call_rcu_bh(&rcu_bh_cpu.cpu[cpu].barrier_head, rcu_barrier_callback);
		break;
	}
}

void _rcu_barrier(rcu_barrier_type type)
{
	BUG_ON(in_interrupt());
	mutex_lock(&rcu_barrier_mutex);
	INIT_COMPLETION(rcu_barrier_completion);
	// Counted from 1 so that the first processor's callback cannot
	// complete the barrier before the others have queued theirs.
	atomic_set(&rcu_barrier_cpu_count, 1);
	// The cross-processor call turns interrupts on when it is done,
	// which start-up code must not have yet; there is one processor then.
	if (!rcu_boot_single_threaded()) {
		(void)on_each_cpu(rcu_barrier_func, (void *)(long)type, 1); // online processors only: cannot fail
	} else {
		irq_off irq;
		rcu_barrier_func((void *)(long)type);
	}
	if (atomic_dec_and_test(&rcu_barrier_cpu_count))
		complete(&rcu_barrier_completion);
	rcu_wait(&rcu_barrier_completion);
	mutex_unlock(&rcu_barrier_mutex);
}

} // namespace

extern "C" {

void synchronize_rcu(void)
{
	rcu_synchronize rcu = {{}, COMPLETION_INITIALIZER(rcu.completion)};
	call_rcu(&rcu.head, wakeme_after_rcu);
	rcu_wait(&rcu.completion);
}
EXPORT_SYMBOL_GPL(synchronize_rcu);

void rcu_barrier(void) { _rcu_barrier(RCU_BARRIER_STD); }
EXPORT_SYMBOL_GPL(rcu_barrier);

void rcu_barrier_bh(void) { _rcu_barrier(RCU_BARRIER_BH); }
EXPORT_SYMBOL_GPL(rcu_barrier_bh);

void rcu_barrier_sched(void) { _rcu_barrier(RCU_BARRIER_SCHED); }
EXPORT_SYMBOL_GPL(rcu_barrier_sched);

} // extern "C"
