// The periodic tick: choosing each processor's tick device, running the
// tick from it, and what every tick does — jiffies, the wall time and the
// load averages on the timekeeping processor, the accounting, timers,
// RCU, log and scheduler steps on every processor.
#include <quarn/syspage.h>
#include <quarn/compiler.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/clocksource.h>
#include <quarn/interrupt.h>
#include <quarn/irq.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/time.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/rcupdate.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <asm/ptrace.h>
#include <asm/pda.h>
#include "internal.h"
#include <quarn/profile.h>
#include <quarn/kernel_stat.h>
#include <quarn/hrtimer.h>
#include <asm/hw_irq.h>

static struct tick_device tick_cpu_device[NR_CPUS];
// Guards the tick devices and timekeeping_cpu changes.
static DEFINE_SPINLOCK(tick_device_lock);

// -2 until the first tick device is installed; -1 when no processor is left.
int timekeeping_cpu = -2;
ktime_t tick_period_ns;
ktime_t next_tick_time; // under xtime_lock
unsigned long avenrun[3];
static int load_count = LOAD_FREQ;


// A shared device can serve one processor only if its line can be steered.
static bool irq_affinity_settable(unsigned int irq)
{
	return irq < NR_IRQS && irq_desc[irq].chip &&
	       irq_desc[irq].chip->set_affinity;
}

extern "C" struct tick_device *tick_get_device(int cpu) { return &tick_cpu_device[cpu]; }

static void calc_load(unsigned long ticks)
{
	load_count -= ticks;
	if (load_count >= 0)
		return;
	unsigned long active = nr_active() * FIXED_1;
	do {
		avenrun[0] = (avenrun[0] * EXP_1 + active * (FIXED_1 - EXP_1)) >> FSHIFT;
		avenrun[1] = (avenrun[1] * EXP_5 + active * (FIXED_1 - EXP_5)) >> FSHIFT;
		avenrun[2] = (avenrun[2] * EXP_15 + active * (FIXED_1 - EXP_15)) >> FSHIFT;
		load_count += LOAD_FREQ;
	} while (load_count < 0);
}

// Under xtime_lock, on the timekeeping processor.
extern "C" void do_timer(unsigned long ticks)
{
	jiffies_64 = jiffies_64 + ticks;
	syspage_systime_update(jiffies_64);
	update_wall_time();
	calc_load(ticks);
}

extern "C" void account_process_ticks(struct task_struct *p, int user_tick, unsigned long ticks)
{
	if (user_tick) {
		account_user_time(p, ticks);
		account_user_time_scaled(p, ticks);
	} else {
		account_system_time(p, HARDIRQ_OFFSET, ticks);
		account_system_time_scaled(p, ticks);
	}
}

extern "C" void account_process_tick(struct task_struct *p, int user_tick) { account_process_ticks(p, user_tick, 1); }

extern "C" void tick_run_local_timers(void)
{
	hrtimer_run_queues();
	raise_softirq(TIMER_SOFTIRQ);
	softlockup_check_tick();
}

extern "C" void update_process_times(int user_tick)
{
	struct task_struct *p = current;
	int cpu = smp_processor_id();

	account_process_tick(p, user_tick);
	syspage_task_times_update(p);
	tick_run_local_timers();
	if (rcu_has_work(cpu))
		rcu_tick(cpu, user_tick);
	log_reader_tick();
	scheduler_tick();
	run_posix_cpu_timers(p);
}

static void tick_periodic(int cpu)
{
	if (timekeeping_cpu == cpu) {
		write_seqlock(&xtime_lock);
		next_tick_time += tick_period_ns;
		do_timer(1);
		write_sequnlock(&xtime_lock);
	}
	struct entry_regs *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
	profile_tick(1);
}

static void count_missed_period(int cpu)
{
	struct tick_sched_state *ts = tick_get_tick_sched(cpu);
	WRITE_ONCE(ts->missed_periods, ts->missed_periods + 1);
}

// A periodic device gives one interrupt for all the periods a held-up
// processor did not run through. With a clock that can tell them, the
// timekeeping processor replays all but the last, whose interrupt may
// still be pending.
static void tick_replay_lost_periods(int cpu)
{
	if (cpu != timekeeping_cpu || !clock_valid_for_hres())
		return;
	ktime_t now = ktime_get();
	while (now - READ_ONCE(next_tick_time) >= tick_period_ns) {
		tick_periodic(cpu);
		count_missed_period(cpu);
	}
}

extern "C" void tick_handle_periodic(struct clock_event_device *dev)
{
	int cpu = smp_processor_id();
	tick_periodic(cpu);
	if (dev->mode != CLOCK_EVT_MODE_ONESHOT) {
		tick_replay_lost_periods(cpu);
		return;
	}
	// A device without a periodic mode is re-armed one period on.
	ktime_t next = dev->next_event + tick_period_ns;
	for (;;) {
		if (!clockevent_program(dev, next, ktime_get()))
			return;
		// Missed periods are replayed only with a clock that can tell
		// them; with "jiffies" the replay would feed itself.
		if (clock_valid_for_hres()) {
			tick_periodic(cpu);
			count_missed_period(cpu);
		}
		next += tick_period_ns;
	}
}

extern "C" void tick_start_periodic(struct clock_event_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevent_set_mode(dev, CLOCK_EVT_MODE_PERIODIC);
		return;
	}
	ktime_t next;
	unsigned seq;
	do {
		seq = read_seqbegin(&xtime_lock);
		next = next_tick_time;
	} while (read_seqretry(&xtime_lock, seq));
	clockevent_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	while (clockevent_program(dev, next, ktime_get()))
		next += tick_period_ns;
}

static bool is_per_cpu(const struct clock_event_device *dev, int cpu)
{
	cpumask_t mine = CPU_MASK_NONE;
	cpu_set(cpu, mine);
	return cpus_equal(dev->cpumask, mine);
}

static void tick_install_device(struct tick_device *td, struct clock_event_device *newdev, int cpu)
{
	void (*handler)(struct clock_event_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->evtdev) {
		if (timekeeping_cpu == -2) {
			timekeeping_cpu = cpu;
			next_tick_time = ktime_get();
			tick_period_ns = NSEC_PER_SEC / HZ;
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->evtdev->event_handler;
		next_event = td->evtdev->next_event;
		td->evtdev->event_handler = clockevent_noop_handler;
	}
	td->evtdev = newdev;
	if (!is_per_cpu(newdev, cpu))
		(void)set_irq_affinity(newdev->irq, 1ull << cpu);
	if (tick_broadcast_takes_cpu(newdev, cpu))
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC) {
		tick_start_periodic(newdev, 0);
	} else {
		// A one-shot tick carries on where the old device stood.
		newdev->event_handler = handler;
		clockevent_set_mode(newdev, CLOCK_EVT_MODE_ONESHOT);
		(void)tick_dev_program(newdev, next_event, 1);
	}
}

static int tick_consider_device(struct clock_event_device *newdev)
{
	int cpu = smp_processor_id();
	irqsave_guard guard(tick_device_lock);

	if (cpu_isset(cpu, newdev->cpumask)) {
		struct tick_device *td = &tick_cpu_device[cpu];
		struct clock_event_device *cur = td->evtdev;
		bool usable = true;

		if (!is_per_cpu(newdev, cpu)) {
			if (!irq_affinity_settable(newdev->irq))
				usable = false;
			else if (cur && is_per_cpu(cur, cpu))
				usable = false;
		}
		if (usable && cur) {
			if ((cur->features & CLOCK_EVT_FEAT_ONESHOT) &&
			    !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
				usable = false;
			else if (cur->rating >= newdev->rating)
				usable = false;
		}
		if (usable) {
			if (cur && tick_is_broadcast_device(cur)) {
				clockevent_shutdown(cur);
				cur = nullptr;
			}
			clockevent_exchange(cur, newdev);
			tick_install_device(td, newdev, cpu);
			if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
				tick_mark_check_clocks();
			return NOTIFY_STOP;
		}
	}
	if (tick_offer_broadcast_device(newdev))
		return NOTIFY_STOP;
	return NOTIFY_OK;
}

static void tick_shutdown(int cpu)
{
	irqsave_guard guard(tick_device_lock);
	struct tick_device *td = &tick_cpu_device[cpu];
	struct clock_event_device *dev = td->evtdev;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// The processor is gone: no hardware call.
		dev->mode = CLOCK_EVT_MODE_UNUSED;
		clockevent_exchange(dev, nullptr);
		td->evtdev = nullptr;
	}
	if (timekeeping_cpu == cpu) {
		int next = first_cpu(cpu_online_map);
		timekeeping_cpu = next < NR_CPUS ? next : -1;
	}
}

// On the dying processor, inside stop_machine: its tick stops here, and
// until CPU_DEAD nothing else would advance jiffies, so sleepers on the
// downing path (its wait for the processor to park) would never wake.
static void tick_handover_timekeeping(int cpu)
{
	irqsave_guard guard(tick_device_lock);
	if (timekeeping_cpu != cpu)
		return;
	cpumask_t others = cpu_online_map;
	cpu_clear(cpu, others);
	int next = first_cpu(others);
	timekeeping_cpu = next < NR_CPUS ? next : -1;
}

static void tick_suspend(void)
{
	{
		irqsave_guard guard(tick_device_lock);
		struct tick_device *td = &tick_cpu_device[smp_processor_id()];
		if (td->evtdev)
			clockevent_shutdown(td->evtdev);
	}
	tick_suspend_broadcast();
}

static void tick_resume(void)
{
	int broadcast = tick_resume_broadcast();
	irqsave_guard guard(tick_device_lock);
	struct tick_device *td = &tick_cpu_device[smp_processor_id()];
	if (!td->evtdev)
		return;
	clockevent_set_mode(td->evtdev, CLOCK_EVT_MODE_RESUME);
	if (broadcast)
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC) {
		tick_start_periodic(td->evtdev, 0);
	} else {
		clockevent_set_mode(td->evtdev, CLOCK_EVT_MODE_ONESHOT);
		(void)tick_program_this_cpu(ktime_get(), 1);
	}
}

static int tick_clockevent_notify(struct notifier_block *nb, unsigned long reason, void *arg)
{
	switch (reason) {
	case CLOCK_EVT_NOTIFY_ADD:
		return tick_consider_device((struct clock_event_device *)arg);
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		tick_broadcast_on_off(reason, (int *)arg);
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_ENTER:
	case CLOCK_EVT_NOTIFY_BROADCAST_EXIT:
		tick_broadcast_oneshot_control(reason);
		break;
	case CLOCK_EVT_NOTIFY_SUSPEND:
		tick_suspend();
		break;
	case CLOCK_EVT_NOTIFY_RESUME:
		tick_resume();
		break;
	case CLOCK_EVT_NOTIFY_CPU_DYING:
		tick_handover_timekeeping(*(int *)arg);
		break;
	case CLOCK_EVT_NOTIFY_CPU_DEAD:
		tick_broadcast_cpu_dead(*(int *)arg);
		tick_shutdown(*(int *)arg);
		break;
	}
	return NOTIFY_OK;
}

struct notifier_block tick_notifier = {.notifier_call = tick_clockevent_notify};

extern "C" void __init tick_init(void) { (void)clockevents_register_notifier(&tick_notifier); } // cannot fail
