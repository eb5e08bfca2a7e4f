// Sleepable read-copy-update.
//
// A grace period waits for the normal flavour first, so that every reader
// that picked the old parity has also made its increment visible; flips the
// parity; waits again, so that no reader still uses the parity it read
// before the flip; polls the old parity's counts down to zero; and waits a
// third time so that the readers' critical sections are ordered before
// whatever the caller does next.
#include <quarn/srcu.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/percpu.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <asm/pda.h>

namespace {

int readers_active_idx(struct srcu_struct *sp, int idx)
{
	int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += READ_ONCE(per_cpu_ptr(sp->reader_counts, cpu)->c[idx]);
	return sum;
}

inline int next_generation(int g) { return (int)((unsigned)g + 1); }

} // namespace

extern "C" {

int init_srcu_struct(struct srcu_struct *sp)
{
	sp->generation = 0;
	__mutex_init(&sp->gp_mutex, "&sp->mutex", nullptr);
	sp->reader_counts = alloc_percpu(struct srcu_struct_array);
	return sp->reader_counts ? 0 : -ENOMEM;
}
EXPORT_SYMBOL_GPL(init_srcu_struct);

void cleanup_srcu_struct(struct srcu_struct *sp)
{
	int sum = readers_active_idx(sp, 0) + readers_active_idx(sp, 1);
	if (WARN_ON(sum))
		return; // freeing under readers would be worse than the leak
	free_percpu(sp->reader_counts);
	sp->reader_counts = nullptr;
}
EXPORT_SYMBOL_GPL(cleanup_srcu_struct);

// One locked instruction each: an interrupt handler's reader on the same
// processor cannot lose an update.
int srcu_read_lock(struct srcu_struct *sp)
{
	int idx = READ_ONCE(sp->generation) & 1;
	barrier();
	__atomic_fetch_add(&per_cpu_ptr(sp->reader_counts, smp_processor_id())->c[idx], 1,
			   __ATOMIC_RELAXED);
	barrier();
	return idx;
}
EXPORT_SYMBOL_GPL(srcu_read_lock);

void srcu_read_unlock(struct srcu_struct *sp, int idx)
{
	barrier();
	__atomic_fetch_sub(&per_cpu_ptr(sp->reader_counts, smp_processor_id())->c[idx], 1,
			   __ATOMIC_RELAXED);
}
EXPORT_SYMBOL_GPL(srcu_read_unlock);

void synchronize_srcu(struct srcu_struct *sp)
{
	int start = READ_ONCE(sp->generation);
	mutex_guard g(sp->gp_mutex);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// Two flips since we looked: a whole grace period began and ended
	// after our call, done by someone else.
	if ((int)((unsigned)READ_ONCE(sp->generation) - (unsigned)start) >= 2)
		return;

	synchronize_rcu();
	int idx = sp->generation & 1;
	WRITE_ONCE(sp->generation, next_generation(sp->generation));
	synchronize_rcu();
	while (readers_active_idx(sp, idx))
		schedule_timeout_interruptible(1);
	synchronize_rcu();
}
EXPORT_SYMBOL_GPL(synchronize_srcu);

long srcu_batches_completed(struct srcu_struct *sp) { return READ_ONCE(sp->generation); }
EXPORT_SYMBOL_GPL(srcu_batches_completed);

} // extern "C"
