#pragma once
// A 64-bit count that many processors update without sharing a cache line:
// each processor gathers a delta in its own slot and folds it into the
// shared count only when it reaches the batch. The cheap read may be off by
// up to the batch times the number of processors; the sum is exact.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

struct percpu_counter {
	spinlock_t lock;
	// under lock:
	s64 count;
	// under the list lock:
	struct list_head list;
	// each slot only by its own processor:
	s32 *counters;
};

// Twice the processors the build supports.
#define PERCPU_COUNTER_BATCH 128

struct notifier_block;

EXTERN_C_BEGIN
[[nodiscard]] int percpu_counter_init(struct percpu_counter *fbc, s64 amount);
// For counters also updated from interrupt handlers.
[[nodiscard]] int percpu_counter_init_irq(struct percpu_counter *fbc, s64 amount);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc, int set);
// Folds a dead processor's slot of every counter into its count. The
// processor hot-plug code calls it for the "dead" event (7).
int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
EXTERN_C_END

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, PERCPU_COUNTER_BATCH);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }

static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc, 0); }
static inline s64 percpu_counter_sum_and_set(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc, 1); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc, 0);
	return ret < 0 ? 0 : ret;
}

static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return READ_ONCE(fbc->count); }

// Never below 1, since a count that the slots have yet to bring up is
// still something.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = READ_ONCE(fbc->count);
	return ret >= 0 ? ret : 1;
}
