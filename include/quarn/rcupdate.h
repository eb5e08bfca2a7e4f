#pragma once
// Read-copy-update: readers walk shared structures without locks, writers
// publish new versions and defer freeing old ones until every reader that
// could still see them has finished.
//
// The kernel is not preempted, so a read-side section is any stretch of
// code that does not sleep: entering and leaving one costs nothing but a
// compiler barrier.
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
// Queue func(head) to run after a grace period. Any context; never sleeps.
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
// Task context, outside any read-side section: returns after a grace period.
void synchronize_rcu(void);
// Task context: returns once every callback queued before it has run.
void rcu_barrier(void);
// 1 when callbacks wait on this processor.
int rcu_has_work(int cpu);
// The per-tick check; user_tick is set when the tick interrupted user mode.
void rcu_tick(int cpu, int user_tick);
// The scheduler's note of a context switch: a quiescent state.
void rcu_note_context_switch(int cpu);
EXTERN_C_END
