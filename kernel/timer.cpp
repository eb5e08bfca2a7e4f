// The tick count and the timer wheel. Each processor has its own base of
// five levels; a timer is filed by how far its expiry lies ahead of the
// base's clock, and the coarse levels are cascaded into the finer ones as
// that clock reaches them, so every operation is O(1).
#include <quarn/compiler.h>
#include <quarn/timer.h>
#include <quarn/interrupt.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/notifier.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/hardirq.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <quarn/hrtimer.h>
#include <quarn/cpu.h>
#include <quarn/export.h>

// In the vsyscall page, where user mode reads it too.
__section(".vsyscall_jiffies") __aligned(64) volatile u64 jiffies_64 = INITIAL_JIFFIES;
EXPORT_SYMBOL(jiffies_64);
#ifdef QUARN_HOST
// The image's linker script makes jiffies the same word.
extern "C" volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
#endif
EXPORT_SYMBOL(jiffies);

#define TVR_BITS 8
#define TVN_BITS 6
#define TVR_SIZE (1 << TVR_BITS)
#define TVN_SIZE (1 << TVN_BITS)
#define TVR_MASK (TVR_SIZE - 1)
#define TVN_MASK (TVN_SIZE - 1)

// The wheel's poison for the prev link of a timer it let go of.
#define TIMER_POISON ((struct list_head *)0x200200)

struct timer_wheel_base {
	irq_spinlock_t lock; // the tick and the timer softirq take it
	// under lock:
	struct wheel_timer *running_timer;
	unsigned long timer_jiffies; // the next jiffy still to process
	struct list_head tv1[TVR_SIZE];
	struct list_head tv2[TVN_SIZE];
	struct list_head tv3[TVN_SIZE];
	struct list_head tv4[TVN_SIZE];
	struct list_head tv5[TVN_SIZE];
};
// Bit 0 of a timer's base pointer is a flag.
static_assert(alignof(timer_wheel_base) >= 2);

static timer_wheel_base boot_tvec_bases;
// Each processor's base; a processor that went down keeps its base for
// its next start.
static timer_wheel_base *tvec_bases[NR_CPUS] = {&boot_tvec_bases};
static bool tvec_base_done[NR_CPUS];
static bool boot_base_taken;

static inline timer_wheel_base *base_ptr(timer_wheel_base *b)
{
	return (timer_wheel_base *)((unsigned long)b & ~TIMER_DEFERRABLE_FLAG);
}

static inline unsigned long base_flag(timer_wheel_base *b) { return (unsigned long)b & TIMER_DEFERRABLE_FLAG; }

static inline timer_wheel_base *with_flag(timer_wheel_base *b, unsigned long flag)
{
	return (timer_wheel_base *)((unsigned long)b | flag);
}

static void wheel_enqueue(timer_wheel_base *base, wheel_timer *t)
{
	unsigned long expires = t->expires;
	unsigned long idx = expires - base->timer_jiffies;
	struct list_head *vec;

	if (idx < TVR_SIZE) {
		vec = base->tv1 + (expires & TVR_MASK);
	} else if (idx < 1ul << (TVR_BITS + TVN_BITS)) {
		vec = base->tv2 + ((expires >> TVR_BITS) & TVN_MASK);
	} else if (idx < 1ul << (TVR_BITS + 2 * TVN_BITS)) {
		vec = base->tv3 + ((expires >> (TVR_BITS + TVN_BITS)) & TVN_MASK);
	} else if (idx < 1ul << (TVR_BITS + 3 * TVN_BITS)) {
		vec = base->tv4 + ((expires >> (TVR_BITS + 2 * TVN_BITS)) & TVN_MASK);
	} else if ((long)idx < 0) {
		// Already due: the next pass takes it.
		vec = base->tv1 + (base->timer_jiffies & TVR_MASK);
	} else {
		// The outermost level spans 2^32 jiffies; anything further is
		// filed at that distance and re-filed by the cascades.
		if (idx > 0xfffffffful)
			expires = base->timer_jiffies + 0xfffffffful;
		vec = base->tv5 + ((expires >> (TVR_BITS + 3 * TVN_BITS)) & TVN_MASK);
	}
	list_add_tail(&t->link, vec);
}

// Unlinks a pending timer; the wheel's own removals also empty next, the
// re-arming ones leave it set because the timer is linked again at once.
static inline void detach_timer(wheel_timer *t, bool clear_pending)
{
	__list_del(t->link.prev, t->link.next);
	if (clear_pending)
		t->link.next = nullptr;
	t->link.prev = TIMER_POISON;
}

static inline void timer_set_start_info(wheel_timer *t, void *site)
{
	if (t->start_site)
		return;
	t->start_site = site;
	memcpy(t->start_comm, current->comm, sizeof(t->start_comm));
	t->start_pid = current->pid;
}

// Locks the base the timer is on, following it if it moves meanwhile.
static timer_wheel_base *wheel_lock_timer_base(wheel_timer *t, unsigned long *flags)
{
	for (;;) {
		timer_wheel_base *prelock = READ_ONCE(t->base);
		timer_wheel_base *base = base_ptr(prelock);
		if (likely(base != nullptr)) {
			spin_lock_irqsave(&base->lock, *flags);
			if (likely(prelock == READ_ONCE(t->base)))
				return base;
			spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

extern "C" void init_timer(struct wheel_timer *t)
{
	t->link.next = nullptr;
	t->base = tvec_bases[smp_processor_id()];
	t->start_site = nullptr;
	t->start_pid = -1;
	memset(t->start_comm, 0, sizeof(t->start_comm));
}
EXPORT_SYMBOL(init_timer);

extern "C" void init_timer_deferrable(struct wheel_timer *t)
{
	init_timer(t);
	t->base = with_flag(t->base, TIMER_DEFERRABLE_FLAG);
}
EXPORT_SYMBOL(init_timer_deferrable);

static int mod_timer_at(wheel_timer *t, unsigned long expires, void *site)
{
	timer_set_start_info(t, site);
	BUG_ON(!t->function);

	unsigned long flags;
	timer_wheel_base *base = wheel_lock_timer_base(t, &flags);
	int ret = 0;
	if (timer_pending(t)) {
		detach_timer(t, false);
		ret = 1;
	}

	timer_wheel_base *new_base = tvec_bases[smp_processor_id()];
	if (base != new_base && base->running_timer != t) {
		// A running handler keeps its timer on the old base, where
		// try_to_del_timer_sync looks for it.
		unsigned long flag = base_flag(t->base);
		t->base = (timer_wheel_base *)flag;
		spin_unlock_irqs_off(&base->lock);
		base = new_base;
		spin_lock_irqs_off(&base->lock);
		t->base = with_flag(base, flag);
	}

	t->expires = expires;
	wheel_enqueue(base, t);
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

extern "C" int __mod_timer(struct wheel_timer *t, unsigned long expires)
{
	return mod_timer_at(t, expires, __builtin_return_address(0));
}
EXPORT_SYMBOL(__mod_timer);

extern "C" int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	timer_set_start_info(t, __builtin_return_address(0));
	BUG_ON(!t->function);
	// Re-arming with the same expiry takes no lock.
	if (t->expires == expires && timer_pending(t))
		return 1;
	return mod_timer_at(t, expires, __builtin_return_address(0));
}
EXPORT_SYMBOL(mod_timer);

extern "C" void queue_timer_on_cpu(struct wheel_timer *t, int cpu)
{
	timer_set_start_info(t, __builtin_return_address(0));
	BUG_ON(timer_pending(t) || !t->function);
	timer_wheel_base *base = tvec_bases[cpu];
	irqsave_guard guard(base->lock);
	t->base = with_flag(base, base_flag(t->base));
	wheel_enqueue(base, t);
}

extern "C" int del_timer(struct wheel_timer *t)
{
	t->start_site = nullptr;
	if (!timer_pending(t))
		return 0;
	unsigned long flags;
	timer_wheel_base *base = wheel_lock_timer_base(t, &flags);
	int ret = 0;
	if (timer_pending(t)) {
		detach_timer(t, true);
		ret = 1;
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}
EXPORT_SYMBOL(del_timer);

extern "C" int try_to_del_timer_sync(struct wheel_timer *t)
{
	unsigned long flags;
	timer_wheel_base *base = wheel_lock_timer_base(t, &flags);
	int ret = -1;
	if (base->running_timer != t) {
		ret = 0;
		if (timer_pending(t)) {
			detach_timer(t, true);
			ret = 1;
		}
	}
	spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}
EXPORT_SYMBOL(try_to_del_timer_sync);

extern "C" int del_timer_sync(struct wheel_timer *t)
{
	for (;;) {
		int ret = try_to_del_timer_sync(t);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}
EXPORT_SYMBOL(del_timer_sync);

// Files a slot's timers again, one level finer. The caller goes on to
// the next level only when this one came round to slot 0.
static int wheel_cascade(timer_wheel_base *base, struct list_head *tv, int index)
{
	struct list_head work;
	list_replace_init(tv + index, &work);
	for (wheel_timer &t : list_items_safe(&work, struct wheel_timer, link)) {
		BUG_ON(base_ptr(t.base) != base);
		wheel_enqueue(base, &t);
	}
	return index;
}

static inline int level_index(unsigned long tj, int level)
{
	return (tj >> (TVR_BITS + level * TVN_BITS)) & TVN_MASK;
}

// A handler must leave the preemption count as it found it: a lock or
// bottom-half disable it forgot would otherwise outlive it unnoticed.
static void call_timer_fn(void (*fn)(unsigned long), unsigned long data)
{
	unsigned int before = preempt_count();
	fn(data);
	unsigned int after = preempt_count();
	if (before != after) {
		printk(KERN_ERR "huh, entered %p with preempt_count %08x, exited with %08x?\n", (void *)fn,
		       before, after);
		BUG();
	}
}

static void wheel_expire(timer_wheel_base *base)
{
	spin_lock_irq(&base->lock);
	while (time_after_eq(jiffies, base->timer_jiffies)) {
		struct list_head work;
		int index = base->timer_jiffies & TVR_MASK;

		if (!index && !wheel_cascade(base, base->tv2, level_index(base->timer_jiffies, 0)) &&
		    !wheel_cascade(base, base->tv3, level_index(base->timer_jiffies, 1)) &&
		    !wheel_cascade(base, base->tv4, level_index(base->timer_jiffies, 2)))
			wheel_cascade(base, base->tv5, level_index(base->timer_jiffies, 3));
		base->timer_jiffies++;
		list_replace_init(base->tv1 + index, &work);
		while (!list_empty(&work)) {
			wheel_timer *t = container_of(work.next, struct wheel_timer, link);
			void (*fn)(unsigned long) = t->function;
			unsigned long data = t->data;

			timer_stats_account(t, t->start_pid, t->start_site, (void *)fn, t->start_comm,
					    base_flag(t->base));
			base->running_timer = t;
			detach_timer(t, true);
			spin_unlock_irq(&base->lock);
			call_timer_fn(fn, data);
			spin_lock_irq(&base->lock);
		}
	}
	base->running_timer = nullptr;
	spin_unlock_irq(&base->lock);
}

extern "C" void run_timer_softirq(struct softirq_action *h)
{
	hrtimer_run_pending();
	timer_wheel_base *base = tvec_bases[smp_processor_id()];
	if (time_after_eq(jiffies, base->timer_jiffies))
		wheel_expire(base);
}

static int timer_cpu_prepare(int cpu)
{
	if (!tvec_base_done[cpu]) {
		timer_wheel_base *base;
		if (boot_base_taken) {
			base = (timer_wheel_base *)kzalloc(sizeof(*base), GFP_KERNEL);
			if (!base)
				return NOTIFY_BAD;
			if ((unsigned long)base & TIMER_DEFERRABLE_FLAG) {
				WARN_ON(1);
				kfree(base);
				return NOTIFY_BAD;
			}
		} else {
			base = &boot_tvec_bases;
			boot_base_taken = true;
		}
		tvec_bases[cpu] = base;
		tvec_base_done[cpu] = true;
	}

	timer_wheel_base *base = tvec_bases[cpu];
	irq_spin_lock_init(&base->lock);
	for (int i = 0; i < TVR_SIZE; i++)
		INIT_LIST_HEAD(base->tv1 + i);
	for (int i = 0; i < TVN_SIZE; i++) {
		INIT_LIST_HEAD(base->tv2 + i);
		INIT_LIST_HEAD(base->tv3 + i);
		INIT_LIST_HEAD(base->tv4 + i);
		INIT_LIST_HEAD(base->tv5 + i);
	}
	base->running_timer = nullptr;
	base->timer_jiffies = jiffies;
	return NOTIFY_OK;
}

static void migrate_timer_list(timer_wheel_base *new_base, struct list_head *head)
{
	while (!list_empty(head)) {
		wheel_timer *t = container_of(head->next, struct wheel_timer, link);
		detach_timer(t, false);
		t->base = with_flag(new_base, base_flag(t->base));
		wheel_enqueue(new_base, t);
	}
}

static void migrate_timers(int cpu)
{
	BUG_ON(cpu_isset(cpu, cpu_online_map));
	timer_wheel_base *old_base = tvec_bases[cpu];

	local_irq_disable();
	timer_wheel_base *new_base = tvec_bases[smp_processor_id()];
	// The surviving processor's lock first, always.
	spin_lock_irqs_off(&new_base->lock);
	spin_lock_irqs_off(&old_base->lock);
	BUG_ON(old_base->running_timer);
	for (int i = 0; i < TVR_SIZE; i++)
		migrate_timer_list(new_base, old_base->tv1 + i);
	for (int i = 0; i < TVN_SIZE; i++) {
		migrate_timer_list(new_base, old_base->tv2 + i);
		migrate_timer_list(new_base, old_base->tv3 + i);
		migrate_timer_list(new_base, old_base->tv4 + i);
		migrate_timer_list(new_base, old_base->tv5 + i);
	}
	spin_unlock_irqs_off(&old_base->lock);
	spin_unlock_irqs_off(&new_base->lock);
	local_irq_enable();
}

extern "C" int timer_cpu_notify(struct notifier_block *nb, unsigned long event, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (event) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		return timer_cpu_prepare(cpu);
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		migrate_timers(cpu);
		break;
	}
	return NOTIFY_OK;
}

static struct notifier_block timers_nb = {.notifier_call = timer_cpu_notify};

extern "C" void __init init_timers(void)
{
	int err = timer_cpu_notify(&timers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	init_timer_stats();
	BUG_ON(err == NOTIFY_BAD);
	(void)register_cpu_notifier(&timers_nb); // cannot fail
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}
