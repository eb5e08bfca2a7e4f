#pragma once
// Read-copy-update: readers walk shared structures without locks, writers
// publish new versions and defer freeing old ones until every reader that
// could still see them has finished.
//
// The kernel is not preempted, so a read-side section is any stretch of
// code that does not sleep: entering and leaving one costs nothing but a
// compiler barrier. A context switch, a tick in user mode or in the idle
// loop is a quiescent state. The bottom-half flavour's sections are those
// run with bottom halves disabled: any point outside software-interrupt
// context is quiescent for it.
#include <quarn/compiler.h>

struct rcu_head {
	struct rcu_head *next;
	void (*func)(struct rcu_head *head);
};

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }

// A reader loads a published pointer once; what it points to was filled
// before it was published (dependency ordering).
#define rcu_dereference(p) __atomic_load_n(&(p), __ATOMIC_CONSUME)

// A writer publishes a pointer only after the record it points to is
// filled in: release ordering keeps those stores ahead of this one.
#define rcu_assign_pointer(p, v)                                   \
	({                                                         \
		__typeof__(p) __rcu_v = (v);                       \
		__atomic_store_n(&(p), __rcu_v, __ATOMIC_RELEASE); \
		__rcu_v;                                           \
	})

EXTERN_C_BEGIN
// Queue func(head) to run after a grace period of the normal or the
// bottom-half flavour. Any context; never sleep.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *head));
// Task context, outside any read-side section: returns after a grace period.
void synchronize_rcu(void);
// Task context: return once every callback queued before the call, on
// every processor, has run (sched is the normal flavour here).
void rcu_barrier(void);
void rcu_barrier_bh(void);
void rcu_barrier_sched(void);
// The last batch that ended.
long rcu_batches_completed(void);
long rcu_batches_completed_bh(void);
// 1 when either flavour has work for this processor.
int rcu_has_work(int cpu);
// The per-tick check; user_tick is set when the tick interrupted user mode.
void rcu_tick(int cpu, int user_tick);
// The scheduler's note of a context switch: a quiescent state.
void rcu_note_context_switch(int cpu);
// The software-interrupt loop's note, for the bottom-half flavour.
void rcu_bh_qsctr_inc(int cpu);
// Start-up, once the trap gates are set.
void rcu_start_up(void);
EXTERN_C_END
