// Per-processor counters.
#include <quarn/percpu_counter.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/notifier.h>
#include <quarn/cpu.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

// Every live counter, for the hot-plug fold. Only short list changes and
// that fold run under it, so a spinlock serves.
static constinit DEFINE_SPINLOCK(percpu_counters_lock);
static constinit LIST_HEAD(percpu_counters);

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	spin_guard g(fbc->lock);
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

// The kernel does not preempt kernel code, so this processor's slot cannot
// change under us between the read and the write.
// A slot that reached the batch folds into the shared count. Out of line,
// so that the common add needs no frame.
static noinline void percpu_counter_fold(struct percpu_counter *fbc, s32 *slot, s64 count)
{
	spin_guard g(fbc->lock);
	fbc->count += count;
	*slot = 0;
}

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 *slot = per_cpu_ptr(fbc->counters, smp_processor_id());
	s64 count = *slot + amount;
	if (likely(count < batch && count > -batch)) {
		*slot = (s32)count;
		return;
	}
	percpu_counter_fold(fbc, slot, count);
}

s64 __percpu_counter_sum(struct percpu_counter *fbc, int set)
{
	spin_guard g(fbc->lock);
	s64 ret = fbc->count;
	int cpu;
	for_each_online_cpu(cpu) {
		s32 *slot = per_cpu_ptr(fbc->counters, cpu);
		ret += *slot;
		if (set)
			*slot = 0;
	}
	if (set)
		fbc->count = ret;
	return ret;
}

static int percpu_counter_setup(struct percpu_counter *fbc, s64 amount)
{
	spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = alloc_percpu(s32);
	if (!fbc->counters)
		return -ENOMEM;
	spin_guard g(percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	return 0;
}

int percpu_counter_init(struct percpu_counter *fbc, s64 amount)
{
	return percpu_counter_setup(fbc, amount);
}

int percpu_counter_init_irq(struct percpu_counter *fbc, s64 amount)
{
	return percpu_counter_setup(fbc, amount);
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	{
		spin_guard g(percpu_counters_lock);
		list_del(&fbc->list);
	}
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	if (action != CPU_DEAD)
		return NOTIFY_OK;
	unsigned long cpu = (unsigned long)hcpu;
	spin_guard lg(percpu_counters_lock);
	for (struct list_head *p = percpu_counters.next; p != &percpu_counters; p = p->next) {
		struct percpu_counter *fbc = container_of(p, struct percpu_counter, list);
		irqsave_guard g(fbc->lock);
		s32 *slot = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *slot;
		*slot = 0;
	}
	return NOTIFY_OK;
}
