#pragma once
// The batch machinery behind call_rcu: one control block per flavour, one
// record per processor and flavour. Grace periods are numbered batches; a
// batch ends once every processor that was online when it began has passed
// a quiescent state.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>

struct softirq_action;
struct notifier_block;

struct rcu_ctrlblk {
	s64 current_batch;   // the batch being collected
	s64 completed_batch; // the last batch that ended
	u32 batch_requested; // a further batch is wanted
	u32 resched_sent;    // processors were pushed to reschedule this batch
	// Starting a batch and owing_cpus; apart from the counters above,
	// which processors read on every tick.
	irq_spinlock_t lock __aligned(64); // the RCU softirq and hot-plug both take it
	// under lock:
	cpumask_t owing_cpus; // still owe a quiescent state for current_batch
};

// Touched only by its own processor with interrupts off (queueing comes
// from any context), except after the processor died.
struct rcu_data {
	s64 qs_batch;  // batch whose quiescent state is being collected
	int qs_seen;   // a quiescent state since qs_batch began
	int qs_owed;   // the core still waits for this processor
	s64 wait_batch; // the batch whose end releases waiting_list
	struct rcu_head *new_list, **new_tail; // queued since the last request
	long queued;   // callbacks on all three lists
	struct rcu_head *waiting_list, **waiting_tail;
	struct rcu_head *done_list, **done_tail; // grace period over
	long run_limit; // most callbacks run per software-interrupt pass
	int cpu;
	struct rcu_head barrier_head;
} __aligned(64);

// Batch numbers start here so that their wrap-around is met early.
#define RCU_FIRST_BATCH (-300)
// A run limit that no queue reaches: run everything at once.
#define RCU_RUN_ALL 2147483647l

EXTERN_C_BEGIN
extern struct rcu_ctrlblk rcu_control, rcu_bh_control;
// Use rcu_cpu_data()/rcu_bh_cpu_data() rather than the tables.
struct rcu_data *rcu_cpu_data(int cpu);
struct rcu_data *rcu_bh_cpu_data(int cpu);
// The RCU software interrupt's work for the running processor.
void rcu_process_callbacks(struct softirq_action *unused);
// The CPU hot-plug callback: prepares a processor before it comes up and
// takes over a dead one's callbacks.
int rcu_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);
EXTERN_C_END
