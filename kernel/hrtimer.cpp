// High-resolution timers. Each processor keeps one red-black tree per
// clock, ordered by expiry with the earliest cached. Until the tick layer
// says a one-shot device and a high-resolution clock source exist, the
// trees are checked once a tick with the coarse time; after the switch
// the tick device is programmed for the earliest timer and
// hrtimer_interrupt runs what is due.
#include <quarn/compiler.h>
#include <quarn/hrtimer.h>
#include <quarn/timer.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/interrupt.h>
#include <quarn/notifier.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include <quarn/seqlock.h>
#include <quarn/sched.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/user_ptr.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/init.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>

int hrtimer_hres_enabled = 1;

namespace {

void account_hrtimer_stats(hrtimer *timer)
{
	timer_stats_account(timer, timer->start_pid, timer->start_site, (void *)timer->function,
			    timer->start_comm, 0);
}

// Index, clock and the tick-driven resolution are the same on every
// processor from the start; the rest is set up at up-prepare.
struct hrtimer_bases_table {
	hrtimer_cpu_base cpu[NR_CPUS];
	constexpr hrtimer_bases_table() : cpu{}
	{
		for (auto &b : cpu) {
			b.clock_base[CLOCK_REALTIME].index = CLOCK_REALTIME;
			b.clock_base[CLOCK_REALTIME].get_time = ktime_get_real;
			b.clock_base[CLOCK_REALTIME].resolution = HRTIMER_LOWRES_RESOLUTION;
			b.clock_base[CLOCK_MONOTONIC].index = CLOCK_MONOTONIC;
			b.clock_base[CLOCK_MONOTONIC].get_time = ktime_get;
			b.clock_base[CLOCK_MONOTONIC].resolution = HRTIMER_LOWRES_RESOLUTION;
		}
	}
};

constinit hrtimer_bases_table hrtimer_bases;

hrtimer_cpu_base *this_cpu_base() { return &hrtimer_bases.cpu[smp_processor_id()]; }

// The coarse wall time and wall_to_monotonic of the last tick, read
// together. wall_to_monotonic is minus the boot time and the time spent
// suspended.
void read_coarse_times(ktime_t *real, ktime_t *wtom)
{
	struct timespec xt, boot, slept;
	unsigned seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		xt = current_kernel_time();
		getboottime(&boot);
		slept = {0, 0};
		monotonic_to_bootbased(&slept);
	} while (read_seqretry(&xtime_lock, seq));
	*real = timespec_to_ns(&xt);
	*wtom = -timespec_to_ns(&boot) - timespec_to_ns(&slept);
}

// Spins while the timer moves between processors (base empty).
hrtimer_clock_base *hrtimer_lock_base(const hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		hrtimer_clock_base *base = READ_ONCE(timer->base);
		if (likely(base)) {
			spin_lock_irqsave(&base->cpu_base->lock, *flags);
			if (likely(base == timer->base))
				return base;
			spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

void unlock_hrtimer_base(const hrtimer *timer, unsigned long flags)
{
	spin_unlock_irqrestore(&timer->base->cpu_base->lock, flags);
}

// Under the lock of base's processor, with interrupts off.
void hrtimer_force_reprogram(hrtimer_cpu_base *cpu_base)
{
	ktime_t next = KTIME_MAX;
	for (auto &base : cpu_base->clock_base) {
		if (!base.first)
			continue;
		ktime_t e = rb_entry(base.first, hrtimer, node)->expires - base.offset;
		if (e < next)
			next = e;
	}
	cpu_base->expires_next = next;
	if (next != KTIME_MAX)
		(void)tick_program_this_cpu(next, 1);
}

// 0 when nothing was needed or the device is programmed, -ETIME when the
// expiry has passed already, or the device's error.
int hrtimer_reprogram(hrtimer *timer, hrtimer_clock_base *base)
{
	ktime_t *expires_next = &base->cpu_base->expires_next;
	ktime_t e = timer->expires - base->offset;

	WARN_ON_ONCE(timer->expires < 0);
	// Re-armed from its own handler: hrtimer_interrupt programs the
	// device once the handlers are done.
	if (hrtimer_callback_running(timer))
		return 0;
	if (e < 0)
		return -ETIME;
	if (e >= *expires_next)
		return 0;
	int res = tick_program_this_cpu(e, 0);
	if (!res)
		*expires_next = e;
	return res;
}

// A timer that became the earliest of its base but is due already:
// returns 1 when it was handled here instead of being queued.
int hrtimer_enqueue_reprogram(hrtimer *timer, hrtimer_clock_base *base)
{
	if (!base->cpu_base->hres_active || !hrtimer_reprogram(timer, base))
		return 0;
	switch (timer->cb_mode) {
	case HRTIMER_CB_SOFTIRQ:
	case HRTIMER_CB_IRQSAFE:
		timer->state = HRTIMER_STATE_PENDING;
		list_add_tail(&timer->cb_entry, &base->cpu_base->cb_pending);
		return 1;
	case HRTIMER_CB_IRQSAFE_NO_RESTART:
		BUG_ON(timer->function(timer) != HRTIMER_NORESTART);
		return 1;
	case HRTIMER_CB_IRQSAFE_PERCPU:
	case HRTIMER_CB_IRQSAFE_NO_SOFTIRQ:
		// The arming code notices the timer stayed inactive.
		return 1;
	default:
		BUG();
	}
	return 0;
}

// Under the base lock. Equal expiries keep their arrival order.
void hrtimer_enqueue(hrtimer *timer, hrtimer_clock_base *base, int reprogram)
{
	rb_node **link = &base->active.rb_node;
	rb_node *parent = nullptr;
	bool leftmost = true;

	while (*link) {
		parent = *link;
		hrtimer *entry = rb_entry(parent, hrtimer, node);
		if (timer->expires < entry->expires) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost) {
		if (reprogram && hrtimer_enqueue_reprogram(timer, base))
			return;
		base->first = &timer->node;
	}
	rb_link_node(&timer->node, parent, link);
	rb_insert_color(&timer->node, &base->active);
	timer->state |= HRTIMER_STATE_ENQUEUED;
}

// Under the base lock.
void hrtimer_remove(hrtimer *timer, hrtimer_clock_base *base, unsigned long new_state, int reprogram)
{
	if (timer->state & HRTIMER_STATE_PENDING) {
		list_del_init(&timer->cb_entry);
	} else {
		if (base->first == &timer->node) {
			base->first = rb_next(&timer->node);
			if (reprogram && base->cpu_base->hres_active)
				hrtimer_force_reprogram(base->cpu_base);
		}
		rb_erase(&timer->node, &base->active);
	}
	timer->state = new_state;
}

// 1 when the timer was queued or pending and is taken out. A handler
// that re-arms itself and is then cancelled keeps its running mark, so
// hrtimer_cancel still waits for it.
int remove_hrtimer(hrtimer *timer, hrtimer_clock_base *base)
{
	if (!hrtimer_is_queued(timer))
		return 0;
	timer->start_site = nullptr;
	int reprogram = base->cpu_base == this_cpu_base();
	hrtimer_remove(timer, base, timer->state & HRTIMER_STATE_CALLBACK, reprogram);
	return 1;
}

// Moves the timer to this processor's base of its clock, unless its
// handler runs now. Called and returns with the returned base locked.
hrtimer_clock_base *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_base *base)
{
	hrtimer_clock_base *new_base = &this_cpu_base()->clock_base[base->index];
	if (base == new_base || hrtimer_callback_running(timer))
		return base;
	timer->base = nullptr;
	spin_unlock_irqs_off(&base->cpu_base->lock);
	spin_lock_irqs_off(&new_base->cpu_base->lock);
	timer->base = new_base;
	return new_base;
}

// Base lock held on entry and exit.
void __run_hrtimer(hrtimer *timer)
{
	hrtimer_clock_base *base = timer->base;
	hrtimer_cpu_base *cpu_base = base->cpu_base;
	enum hrtimer_restart (*fn)(hrtimer *) = timer->function;
	enum hrtimer_restart restart;

	hrtimer_remove(timer, base, HRTIMER_STATE_CALLBACK, 0);
	account_hrtimer_stats(timer);
	if (timer->cb_mode == HRTIMER_CB_IRQSAFE_PERCPU || timer->cb_mode == HRTIMER_CB_IRQSAFE_NO_SOFTIRQ) {
		spin_unlock_irqs_off(&cpu_base->lock);
		restart = fn(timer);
		spin_lock_irqs_off(&cpu_base->lock);
	} else {
		restart = fn(timer);
	}
	if (restart != HRTIMER_NORESTART) {
		BUG_ON(timer->state != HRTIMER_STATE_CALLBACK);
		hrtimer_enqueue(timer, base, 0);
	}
	timer->state &= ~HRTIMER_STATE_CALLBACK;
}

void hrtimer_run_pending_list(hrtimer_cpu_base *cpu_base)
{
	if (list_empty(&cpu_base->cb_pending))
		return;
	spin_lock_irq(&cpu_base->lock);
	while (!list_empty(&cpu_base->cb_pending)) {
		hrtimer *timer = list_entry(cpu_base->cb_pending.next, hrtimer, cb_entry);
		enum hrtimer_restart (*fn)(hrtimer *) = timer->function;

		account_hrtimer_stats(timer);
		hrtimer_remove(timer, timer->base, HRTIMER_STATE_CALLBACK, 0);
		spin_unlock_irq(&cpu_base->lock);
		enum hrtimer_restart restart = fn(timer);
		spin_lock_irq(&cpu_base->lock);

		timer->state &= ~HRTIMER_STATE_CALLBACK;
		if (restart == HRTIMER_RESTART) {
			BUG_ON(hrtimer_active(timer));
			hrtimer_enqueue(timer, timer->base, 1);
		} else if (hrtimer_active(timer)) {
			// Re-armed meanwhile, perhaps from another processor, and
			// perhaps due already. Only a one-shot device can be asked.
			hrtimer_clock_base *base = timer->base;
			if (base->first == &timer->node && base->cpu_base->hres_active &&
			    hrtimer_reprogram(timer, base)) {
				hrtimer_remove(timer, base, HRTIMER_STATE_PENDING, 0);
				list_add_tail(&timer->cb_entry, &base->cpu_base->cb_pending);
			}
		}
	}
	spin_unlock_irq(&cpu_base->lock);
}

void run_hrtimer_softirq(struct softirq_action *h) { hrtimer_run_pending_list(this_cpu_base()); }

// Keeps the realtime base's offset current and the device programmed.
void hrtimer_retrigger(void *info)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (!cpu_base->hres_active)
		return;
	ktime_t real, wtom;
	read_coarse_times(&real, &wtom);
	spin_lock_irqs_off(&cpu_base->lock);
	cpu_base->clock_base[CLOCK_REALTIME].offset = -wtom;
	hrtimer_force_reprogram(cpu_base);
	spin_unlock_irqs_off(&cpu_base->lock);
}

void hrtimer_retrigger_irqoff(void)
{
	unsigned long flags;
	local_irq_save(flags);
	hrtimer_retrigger(nullptr);
	local_irq_restore(flags);
}

void hrtimer_switch_to_hres(void)
{
	int cpu = smp_processor_id();
	hrtimer_cpu_base *base = this_cpu_base();
	unsigned long flags;

	local_irq_save(flags);
	if (tick_init_highres()) {
		local_irq_restore(flags);
		printk(KERN_WARNING "Could not switch to high resolution mode on CPU %d\n", cpu);
		return;
	}
	base->hres_active = 1;
	for (auto &b : base->clock_base)
		b.resolution = 1;
	tick_setup_sched_timer();
	hrtimer_retrigger(nullptr);
	local_irq_restore(flags);
	printk(KERN_DEBUG "Switched to high resolution mode on CPU %d\n", cpu);
}

void init_hrtimers_cpu(int cpu)
{
	hrtimer_cpu_base *cpu_base = &hrtimer_bases.cpu[cpu];
	irq_spin_lock_init(&cpu_base->lock);
	for (auto &b : cpu_base->clock_base)
		b.cpu_base = cpu_base;
	INIT_LIST_HEAD(&cpu_base->cb_pending);
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->hres_active = 0;
}

// Takes the timers of a processor that went away, this processor's base
// locked first. Returns whether any went to the pending list.
bool migrate_hrtimer_list(hrtimer_clock_base *old_base, hrtimer_clock_base *new_base, int dead_cpu)
{
	bool raise = false;
	rb_node *node;
	while ((node = rb_first(&old_base->active))) {
		hrtimer *timer = rb_entry(node, hrtimer, node);
		BUG_ON(hrtimer_callback_running(timer));
		if (timer->cb_mode == HRTIMER_CB_IRQSAFE_PERCPU) {
			hrtimer_remove(timer, old_base, HRTIMER_STATE_INACTIVE, 0);
			printk(KERN_WARNING "hrtimer (%p %p)active but cpu %d dead\n", timer,
			       (void *)timer->function, dead_cpu);
			continue;
		}
		hrtimer_remove(timer, old_base, HRTIMER_STATE_MIGRATE, 0);
		timer->base = new_base;
		hrtimer_enqueue(timer, new_base, 1);
		if (timer->state == HRTIMER_STATE_MIGRATE) {
			// Due already and not queued: the software interrupt runs it.
			timer->state = HRTIMER_STATE_PENDING;
			list_add_tail(&timer->cb_entry, &new_base->cpu_base->cb_pending);
			raise = true;
		}
		timer->state &= ~HRTIMER_STATE_MIGRATE;
	}
	return raise;
}

bool migrate_hrtimer_pending(hrtimer_cpu_base *old_base, hrtimer_cpu_base *new_base)
{
	bool moved = false;
	while (!list_empty(&old_base->cb_pending)) {
		hrtimer *timer = list_entry(old_base->cb_pending.next, hrtimer, cb_entry);
		list_del_init(&timer->cb_entry);
		timer->base = &new_base->clock_base[timer->base->index];
		list_add_tail(&timer->cb_entry, &new_base->cb_pending);
		moved = true;
	}
	return moved;
}

void migrate_hrtimers(int dead_cpu)
{
	BUG_ON(cpu_online(dead_cpu));
	hrtimer_cpu_base *old_base = &hrtimer_bases.cpu[dead_cpu];
	tick_emulation_cancel(dead_cpu);

	local_irq_disable();
	hrtimer_cpu_base *new_base = this_cpu_base();
	bool raise = false;
	spin_lock_irqs_off(&new_base->lock);
	spin_lock_irqs_off(&old_base->lock);
	for (int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
		raise |= migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i], dead_cpu);
	raise |= migrate_hrtimer_pending(old_base, new_base);
	spin_unlock_irqs_off(&old_base->lock);
	spin_unlock_irqs_off(&new_base->lock);
	local_irq_enable();
	if (raise)
		raise_softirq(HRTIMER_SOFTIRQ);
}

struct notifier_block hrtimers_nb = {.notifier_call = hrtimer_cpu_notify};

} // namespace

extern "C" ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);
	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

extern "C" struct hrtimer_cpu_base *hrtimer_cpu_base_of(int cpu) { return &hrtimer_bases.cpu[cpu]; }

extern "C" void hrtimer_init(struct hrtimer *timer, int clock_id, enum hrtimer_mode mode)
{
	memset(timer, 0, sizeof(*timer));
	// Relative realtime timers do not follow changes of the wall clock.
	if (clock_id == CLOCK_REALTIME && mode != HRTIMER_MODE_ABS)
		clock_id = CLOCK_MONOTONIC;
	timer->base = &this_cpu_base()->clock_base[clock_id];
	INIT_LIST_HEAD(&timer->cb_entry);
	timer->start_site = nullptr;
	timer->start_pid = -1;
}

extern "C" int hrtimer_start(struct hrtimer *timer, ktime_t tim, enum hrtimer_mode mode)
{
	void *site = __builtin_return_address(0);
	unsigned long flags;
	hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);

	int ret = remove_hrtimer(timer, base);
	hrtimer_clock_base *new_base = switch_hrtimer_base(timer, base);
	if (mode == HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, new_base->get_time());
	timer->expires = tim;
	if (!timer->start_site) {
		timer->start_site = site;
		memcpy(timer->start_comm, current->comm, sizeof(timer->start_comm));
		timer->start_pid = current->pid;
	}
	// Only the local device may be programmed from here.
	hrtimer_enqueue(timer, new_base, new_base->cpu_base == this_cpu_base());
	bool raise = timer->state == HRTIMER_STATE_PENDING;
	unlock_hrtimer_base(timer, flags);
	if (raise)
		raise_softirq(HRTIMER_SOFTIRQ);
	return ret;
}

extern "C" int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	unsigned long flags;
	hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base);
	unlock_hrtimer_base(timer, flags);
	return ret;
}

extern "C" int hrtimer_cancel(struct hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

extern "C" ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	unsigned long flags;
	hrtimer_clock_base *base = hrtimer_lock_base(timer, &flags);
	ktime_t rem = timer->expires - base->get_time();
	unlock_hrtimer_base(timer, flags);
	return rem;
}

extern "C" int hrtimer_get_res(int which_clock, struct timespec *tp)
{
	*tp = ns_to_timespec(this_cpu_base()->clock_base[which_clock].resolution);
	return 0;
}

extern "C" unsigned long hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - timer->expires;
	if (delta < 0)
		return 0;
	if (interval < timer->base->resolution)
		interval = timer->base->resolution;

	unsigned long orun = 1;
	if (unlikely(delta >= interval)) {
		s64 incr = interval;
		orun = delta / incr;
		timer->expires += (s64)orun * incr;
		if (timer->expires > now)
			return orun;
		// One more step to get past now.
		orun++;
	}
	timer->expires = ktime_add_safe(timer->expires, interval);
	return orun;
}

extern "C" enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

extern "C" void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
	sl->timer.cb_mode = HRTIMER_CB_IRQSAFE_NO_SOFTIRQ;
}

// 1 when the time elapsed, 0 when a signal came first.
extern "C" int do_nanosleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	hrtimer_init_sleeper(t, current);
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_start(&t->timer, t->timer.expires, mode);
		// Due already: a sleeper is then left out rather than queued.
		if (!hrtimer_active(&t->timer))
			t->task = nullptr;
		if (likely(t->task))
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	return t->task == nullptr;
}

// The time left to the user: 0 when none is left, 1 when stored.
static int update_rmtp(struct hrtimer *timer, user_out<struct timespec> rmtp)
{
	ktime_t left = hrtimer_get_remaining(timer);
	if (left <= 0)
		return 0;
	struct timespec rmt = ns_to_timespec(left);
	if (int err = copy_to(rmtp, &rmt); err)
		return err;
	return 1;
}

extern "C" long hrtimer_nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, (int)restart->arg0, HRTIMER_MODE_ABS);
	t.timer.expires = (ktime_t)restart->arg3;
	if (do_nanosleep(&t, HRTIMER_MODE_ABS))
		return 0;
	// The restart block keeps where the time left goes as a number.
	if (const user_out<struct timespec> rmtp((struct timespec *)restart->arg1); !rmtp.is_null()) {
		if (int ret = update_rmtp(&t.timer, rmtp); ret <= 0)
			return ret;
	}
	return -ERESTART_RESTARTBLOCK;
}

extern "C" long hrtimer_nanosleep(struct timespec *rqtp, user_out<struct timespec> rmtp, enum hrtimer_mode mode,
				  int clockid)
{
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, clockid, mode);
	t.timer.expires = ktime_from_timespec(rqtp);
	if (do_nanosleep(&t, mode))
		return 0;
	// An absolute sleep is restarted unchanged.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	if (!rmtp.is_null()) {
		if (int ret = update_rmtp(&t.timer, rmtp); ret <= 0)
			return ret;
	}
	// The restarted sleep ends when this one would have: the clock, where
	// the time left goes (arg2 is the 32-bit interface's), the absolute end.
	struct restart_block *restart = &current_thread_info()->restart_block;
	restart->fn = hrtimer_nanosleep_restart;
	restart->arg0 = (unsigned long)t.timer.base->index;
	restart->arg1 = rmtp.addr();
	restart->arg2 = 0;
	restart->arg3 = (unsigned long)t.timer.expires;
	return -ERESTART_RESTARTBLOCK;
}

// Negative nanoseconds are refused with the ones too large: either would
// make a different time of the request.
extern "C" long sys_nanosleep(user_in<struct timespec> rqtp, user_out<struct timespec> rmtp)
{
	struct timespec tu;
	if (int err = copy_from(&tu, rqtp); err)
		return err;
	if (tu.tv_sec < 0 || tu.tv_nsec < 0 || tu.tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	return hrtimer_nanosleep(&tu, rmtp, HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

extern "C" void clock_was_set(void)
{
	(void)on_each_cpu(hrtimer_retrigger, nullptr, 1); // online processors only: cannot fail
}

extern "C" void hrtimers_resume(void)
{
	WARN_ON_ONCE(num_online_cpus() > 1);
	hrtimer_retrigger_irqoff();
}

// From the tick, interrupts off, in the tick-driven mode only.
extern "C" void hrtimer_run_queues(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (cpu_base->hres_active)
		return;

	bool have_time = false;
	for (auto &base : cpu_base->clock_base) {
		if (!base.first)
			continue;
		if (!have_time) {
			ktime_t real, wtom;
			read_coarse_times(&real, &wtom);
			cpu_base->clock_base[CLOCK_REALTIME].softirq_time = real;
			cpu_base->clock_base[CLOCK_MONOTONIC].softirq_time = real + wtom;
			have_time = true;
		}
		spin_lock_irqs_off(&cpu_base->lock);
		while (base.first) {
			hrtimer *timer = rb_entry(base.first, hrtimer, node);
			if (base.softirq_time < timer->expires)
				break;
			if (timer->cb_mode == HRTIMER_CB_SOFTIRQ) {
				hrtimer_remove(timer, &base, HRTIMER_STATE_PENDING, 0);
				list_add_tail(&timer->cb_entry, &cpu_base->cb_pending);
				continue;
			}
			__run_hrtimer(timer);
		}
		spin_unlock_irqs_off(&cpu_base->lock);
	}
}

// At the start of every TIMER software interrupt.
extern "C" void hrtimer_run_pending(void)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	if (!cpu_base->hres_active && tick_highres_possible(!hrtimer_hres_enabled))
		hrtimer_switch_to_hres();
	hrtimer_run_pending_list(cpu_base);
}

// The tick device's handler in high-resolution mode.
extern "C" void hrtimer_interrupt(struct clock_event_device *dev)
{
	hrtimer_cpu_base *cpu_base = this_cpu_base();
	BUG_ON(!cpu_base->hres_active);
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;
	bool raise = false;

	// Every pass runs what became due while the handlers ran.
	ktime_t expires_next;
	do {
		ktime_t now = ktime_get();
		expires_next = KTIME_MAX;
		for (auto &base : cpu_base->clock_base) {
			ktime_t basenow = now + base.offset;
			spin_lock_irqs_off(&cpu_base->lock);
			while (base.first) {
				hrtimer *timer = rb_entry(base.first, hrtimer, node);
				if (basenow < timer->expires) {
					ktime_t e = timer->expires - base.offset;
					if (e < expires_next)
						expires_next = e;
					break;
				}
				if (timer->cb_mode == HRTIMER_CB_SOFTIRQ) {
					hrtimer_remove(timer, &base, HRTIMER_STATE_PENDING, 0);
					list_add_tail(&timer->cb_entry, &cpu_base->cb_pending);
					raise = true;
					continue;
				}
				__run_hrtimer(timer);
			}
			spin_unlock_irqs_off(&cpu_base->lock);
		}
		cpu_base->expires_next = expires_next;
	} while (expires_next != KTIME_MAX && tick_program_this_cpu(expires_next, 0));

	if (raise)
		raise_softirq(HRTIMER_SOFTIRQ);
}

extern "C" int hrtimer_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	int cpu = (int)(long)hcpu;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN:
		init_hrtimers_cpu(cpu);
		break;
	case CPU_DYING:
	case CPU_DYING | CPU_TASKS_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DYING, &cpu);
		break;
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN:
		clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
		migrate_hrtimers(cpu);
		break;
	default:
		break;
	}
	return NOTIFY_OK;
}

extern "C" void __init hrtimers_init(void)
{
	hrtimer_cpu_notify(&hrtimers_nb, CPU_UP_PREPARE, (void *)(long)smp_processor_id());
	(void)register_cpu_notifier(&hrtimers_nb); // cannot fail
	open_softirq(HRTIMER_SOFTIRQ, run_hrtimer_softirq);
}

static int __init setup_hrtimer_hres(char *str)
{
	if (!strcmp(str, "off"))
		hrtimer_hres_enabled = 0;
	else if (!strcmp(str, "on"))
		hrtimer_hres_enabled = 1;
	else
		return 0;
	return 1;
}
__setup("highres=", setup_hrtimer_hres);
