// Cross-processor function calls: the per-processor single-call queues,
// the global queue of calls to several processors, and the handlers the
// call-function vectors run.
#include <quarn/smp.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>

struct call_single_queue {
	irq_spinlock_t lock;
	struct list_head list;
};

static DEFINE_PER_CPU(struct call_single_queue, call_single_queue);

// One call to several processors.
struct call_function_data {
	struct call_single_data csd;
	spinlock_t lock;
	// under lock:
	int refs; // targets that have not run func yet
	cpumask_t cpumask; // the same targets
	struct rcu_head rcu_head;
};

// Added to and removed from under call_function_lock; the handler walks it
// without the lock, so links change in reader-safe order and records are
// freed only after a grace period.
static LIST_HEAD(call_function_queue);
static DEFINE_IRQ_SPINLOCK(call_function_lock);

static inline void full_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static void list_add_tail_rcu(struct list_head *entry, struct list_head *head)
{
	struct list_head *prev = head->prev;
	entry->next = head;
	entry->prev = prev;
	__atomic_store_n(&prev->next, entry, __ATOMIC_RELEASE);
	head->prev = entry;
}

// A reader standing on the entry can still step to its successor.
static void list_del_rcu(struct list_head *entry)
{
	entry->next->prev = entry->prev;
	__atomic_store_n(&entry->prev->next, entry->next, __ATOMIC_RELEASE);
	entry->prev = LIST_POISON2;
}

extern "C" int __init init_call_single_data(void)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		struct call_single_queue *q = &per_cpu(call_single_queue, cpu);
		irq_spin_lock_init(&q->lock);
		INIT_LIST_HEAD(&q->list);
	}
	return 0;
}
pre_smp_initcall(init_call_single_data);

static void csd_flag_wait(struct call_single_data *data)
{
	for (;;) {
		full_barrier();
		if (!(__atomic_load_n(&data->flags, __ATOMIC_ACQUIRE) & CSD_WAIT))
			break;
		cpu_relax();
	}
}

static void generic_exec_single(int cpu, struct call_single_data *data)
{
	struct call_single_queue *dst = &per_cpu(call_single_queue, cpu);
	int wait = data->flags & CSD_WAIT;
	bool ipi;
	{
		irqsave_guard guard(dst->lock);
		ipi = list_empty(&dst->list);
		list_add_tail(&data->list, &dst->list);
	}
	// A queue that was not empty already has an interrupt on the way.
	if (ipi)
		arch_send_call_function_single_ipi(cpu);
	if (wait)
		csd_flag_wait(data);
}

extern "C" void generic_smp_call_function_single_interrupt(void)
{
	struct call_single_queue *q = &__get_cpu_var(call_single_queue);
	LIST_HEAD(list);

	full_barrier();
	while (!list_empty(&q->list)) {
		spin_lock_irqs_off(&q->lock);
		list_splice_init(&q->list, &list);
		spin_unlock_irqs_off(&q->lock);

		while (!list_empty(&list)) {
			struct call_single_data *data = list_entry(list.next, struct call_single_data, list);
			list_del(&data->list);
			// Once CSD_WAIT is clear the record may be gone.
			u32 flags = data->flags;
			data->func(data->info);
			if (flags & CSD_WAIT) {
				__atomic_thread_fence(__ATOMIC_RELEASE);
				__atomic_fetch_and(&data->flags, ~(u32)CSD_WAIT, __ATOMIC_RELEASE);
			} else if (flags & CSD_ALLOCATED) {
				kfree(data);
			}
		}
		full_barrier();
	}
}

static void rcu_free_call_data(struct rcu_head *head)
{
	kfree(container_of(head, struct call_function_data, rcu_head));
}

extern "C" void generic_smp_call_function_interrupt(void)
{
	int cpu = smp_processor_id();
	struct list_head *pos;

	rcu_read_lock();
	for (pos = __atomic_load_n(&call_function_queue.next, __ATOMIC_ACQUIRE); pos != &call_function_queue;
	     pos = __atomic_load_n(&pos->next, __ATOMIC_ACQUIRE)) {
		struct call_function_data *data = container_of(pos, struct call_function_data, csd.list);
		if (!cpu_isset(cpu, data->cpumask))
			continue;

		data->csd.func(data->csd.info);

		int refs;
		{
			spin_guard guard(data->lock);
			cpu_clear(cpu, data->cpumask);
			WARN_ON(data->refs == 0);
			refs = --data->refs;
		}
		if (refs)
			continue;

		{
			irqs_off_guard guard(call_function_lock);
			list_del_rcu(&data->csd.list);
		}
		u32 flags = data->csd.flags;
		if (flags & CSD_WAIT) {
			__atomic_thread_fence(__ATOMIC_RELEASE);
			__atomic_fetch_and(&data->csd.flags, ~(u32)CSD_WAIT, __ATOMIC_RELEASE);
		}
		if (flags & CSD_ALLOCATED)
			call_rcu(&data->rcu_head, rcu_free_call_data);
	}
	rcu_read_unlock();
}

extern "C" int smp_call_function_single(int cpu, void (*func)(void *info), void *info, int wait)
{
	struct call_single_data d;
	int me = smp_processor_id();

	WARN_ON(irqs_disabled());
	if (cpu == me) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= NR_CPUS || !cpu_online(cpu))
		return -ENXIO;

	struct call_single_data *data = nullptr;
	if (!wait) {
		data = (struct call_single_data *)kmalloc(sizeof(*data), GFP_ATOMIC);
		if (data)
			data->flags = CSD_ALLOCATED;
	}
	// Without memory the call still happens, as a waiting one.
	if (!data) {
		data = &d;
		data->flags = CSD_WAIT;
	}
	data->func = func;
	data->info = info;
	generic_exec_single(cpu, data);
	return 0;
}
EXPORT_SYMBOL(smp_call_function_single);

extern "C" void __smp_call_function_single(int cpu, struct call_single_data *data)
{
	// Two processors waiting on each other with interrupts off never return.
	WARN_ON((data->flags & CSD_WAIT) && irqs_disabled());
	generic_exec_single(cpu, data);
}

static void quiesce_dummy(void *info) {}

// After a call made from a record on our stack: every target has left the
// call-function handler once it has run a later single call.
static void quiesce_stack_record(const cpumask_t &mask)
{
	int cpu;
	for_each_cpu_mask(cpu, mask) {
		struct call_single_data data = {};
		data.func = quiesce_dummy;
		data.flags = CSD_WAIT;
		generic_exec_single(cpu, &data);
	}
}

extern "C" int smp_call_function_mask(cpumask_t mask, void (*func)(void *info), void *info, int wait)
{
	struct call_function_data d;
	int cpu = smp_processor_id();
	bool slowpath = false;

	WARN_ON(irqs_disabled());

	cpumask_t targets = cpu_online_map;
	cpu_clear(cpu, targets);
	cpus_and(targets, targets, mask);
	int num_cpus = cpus_weight(targets);
	if (num_cpus == 0)
		return 0;
	if (num_cpus == 1)
		return smp_call_function_single(first_cpu(targets), func, info, wait);

	struct call_function_data *data = (struct call_function_data *)kmalloc(sizeof(*data), GFP_ATOMIC);
	if (data) {
		data->csd.flags = CSD_ALLOCATED;
		if (wait)
			data->csd.flags |= CSD_WAIT;
	} else {
		data = &d;
		data->csd.flags = CSD_WAIT;
		wait = 1;
		slowpath = true;
	}
	spin_lock_init(&data->lock);
	data->csd.func = func;
	data->csd.info = info;
	data->refs = num_cpus;
	data->cpumask = targets;

	{
		irqsave_guard guard(call_function_lock);
		list_add_tail_rcu(&data->csd.list, &call_function_queue);
	}
	arch_send_call_function_ipi(targets);

	if (wait) {
		csd_flag_wait(&data->csd);
		if (unlikely(slowpath))
			quiesce_stack_record(targets);
	}
	return 0;
}
EXPORT_SYMBOL(smp_call_function_mask);

extern "C" int smp_call_function(void (*func)(void *info), void *info, int wait)
{
	return smp_call_function_mask(cpu_online_map, func, info, wait);
}
EXPORT_SYMBOL(smp_call_function);

extern "C" int on_each_cpu(void (*func)(void *info), void *info, int wait)
{
	int ret = smp_call_function(func, info, wait);
	local_irq_disable();
	func(info);
	local_irq_enable();
	return ret;
}
EXPORT_SYMBOL(on_each_cpu);

extern "C" void ipi_call_lock(void) { spin_lock_irqs_off(&call_function_lock); }
extern "C" void ipi_call_unlock(void) { spin_unlock_irqs_off(&call_function_lock); }
extern "C" void ipi_call_lock_irq(void) { spin_lock_irq(&call_function_lock); }
extern "C" void ipi_call_unlock_irq(void) { spin_unlock_irq(&call_function_lock); }
