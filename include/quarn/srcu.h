#pragma once
// Sleepable read-copy-update: readers may sleep, and each domain waits
// only for its own readers. A reader counts itself on its processor under
// the domain's current generation parity; a grace period flips the parity
// and waits for the old parity's counts, summed over processors, to drain.
#include <quarn/compiler.h>
#include <quarn/mutex.h>

struct srcu_struct_array {
	int c[2];
};

struct srcu_struct {
	int generation; // grace periods ended; its parity picks readers' counters
	struct srcu_struct_array *reader_counts; // one pair per processor
	struct mutex gp_mutex; // one grace period at a time
};

EXTERN_C_BEGIN
// 0, or -ENOMEM when the counters cannot be allocated.
[[nodiscard]] int init_srcu_struct(struct srcu_struct *sp);
// Frees the counters unless readers remain (then a warning, and they leak).
void cleanup_srcu_struct(struct srcu_struct *sp);
// Returns the index to hand to srcu_read_unlock.
int srcu_read_lock(struct srcu_struct *sp);
void srcu_read_unlock(struct srcu_struct *sp, int idx);
// Task context: returns once every reader that began before it has ended.
void synchronize_srcu(struct srcu_struct *sp);
long srcu_batches_completed(struct srcu_struct *sp);
EXTERN_C_END
