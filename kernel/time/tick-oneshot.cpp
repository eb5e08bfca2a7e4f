// The tick in one-shot mode: switching a processor's tick device over
// when high-resolution timers take charge, programming it with retries,
// and the tick itself emulated by a per-processor hrtimer.
#include <quarn/compiler.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/hrtimer.h>
#include <quarn/time.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/bitops.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <asm/ptrace.h>
#include <asm/pda.h>
#include "internal.h"
#include <quarn/profile.h>
#include <quarn/sched.h>
#include <asm/hw_irq.h>

static struct tick_sched_state tick_cpu_sched[NR_CPUS];

// Time of the last jiffies advance by the emulated tick; 0 until it starts.
ktime_t last_jiffies_time; // under xtime_lock

extern "C" struct tick_sched_state *tick_get_tick_sched(int cpu) { return &tick_cpu_sched[cpu]; }

extern "C" void tick_mark_check_clocks(void) { set_bit(0, &tick_cpu_sched[smp_processor_id()].check_clocks); }

extern "C" void tick_mark_check_clocks_all(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &tick_cpu_sched[cpu].check_clocks);
}

extern "C" int tick_dev_program(struct clock_event_device *dev, ktime_t expires, int force)
{
	ktime_t now = ktime_get();
	for (int failures = 0;;) {
		int ret = clockevent_program(dev, expires, now);
		if (!ret || !force)
			return ret;
		// A device that keeps refusing gets a wider minimum, so that a
		// forced programming always ends.
		if (++failures > 2) {
			if (!dev->min_delta_ns)
				dev->min_delta_ns = 5000;
			else
				dev->min_delta_ns += dev->min_delta_ns >> 1;
			printk(KERN_WARNING "CE: %s increasing min_delta_ns to %lu nsec\n",
			       dev->name ? dev->name : "?", (unsigned long)(dev->min_delta_ns << 1));
			failures = 0;
		}
		now = ktime_get();
		expires = now + dev->min_delta_ns;
	}
}

extern "C" int tick_program_this_cpu(ktime_t expires, int force)
{
	struct clock_event_device *dev = tick_get_device(smp_processor_id())->evtdev;
	if (unlikely(!dev))
		return -ENODEV;
	return tick_dev_program(dev, expires, force);
}

extern "C" int tick_switch_to_oneshot(void (*handler)(struct clock_event_device *dev))
{
	struct tick_device *td = tick_get_device(smp_processor_id());
	struct clock_event_device *dev = td->evtdev;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		printk(KERN_INFO "Clockevents: could not switch to one-shot mode:");
		if (!dev)
			printk(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			printk(" %s is not functional.\n", dev->name);
		else
			printk(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevent_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

extern "C" int tick_init_highres(void) { return tick_switch_to_oneshot(hrtimer_interrupt); }

extern "C" int tick_highres_possible(int allow_nohz)
{
	int cpu = smp_processor_id();
	struct tick_sched_state *ts = &tick_cpu_sched[cpu];

	if (!test_and_clear_bit(0, &ts->check_clocks))
		return 0;
	if (ts->nohz_mode)
		return 0;
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	if (!clock_valid_for_hres() || !dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return 0;
	// The tick is never stopped here: allowing that leaves the switch out.
	return !allow_nohz;
}

// Advances jiffies by the whole periods since the last advance.
static void tick_do_update_jiffies64(ktime_t now)
{
	if (now - last_jiffies_time < tick_period_ns)
		return;
	write_seqlock(&xtime_lock);
	ktime_t delta = now - last_jiffies_time;
	if (delta >= tick_period_ns) {
		delta -= tick_period_ns;
		last_jiffies_time += tick_period_ns;
		unsigned long ticks = 0;
		// Missed periods are caught up in one call.
		if (delta >= tick_period_ns) {
			ticks = delta / tick_period_ns;
			last_jiffies_time += (s64)ticks * tick_period_ns;
		}
		do_timer(ticks + 1);
		next_tick_time = last_jiffies_time + tick_period_ns;
	}
	write_sequnlock(&xtime_lock);
}

extern "C" enum hrtimer_restart tick_sched_timer(struct hrtimer *timer)
{
	struct tick_sched_state *ts = container_of(timer, struct tick_sched_state, sched_timer);
	ktime_t now = ktime_get();

	if (timekeeping_cpu == smp_processor_id())
		tick_do_update_jiffies64(now);

	// Periods this processor did not run through (interrupts held off,
	// or a host that did not run it) are charged with this one, as the
	// periodic tick replays them: the processor's time is kept by the
	// clock, not by how many interrupts reached it.
	unsigned long periods = 1;
	if (!ts->tick_stopped)
		periods = hrtimer_forward(timer, now, tick_period_ns);
	struct entry_regs *regs = get_irq_regs();
	// Outside an interrupt (the hrtimer software interrupt) there is no
	// interrupted task to charge.
	if (regs) {
		if (ts->tick_stopped) {
			touch_softlockup_watchdog();
			ts->idle_jiffies++;
		}
		if (periods > 1) {
			account_process_ticks(current, user_mode(regs), periods - 1);
			WRITE_ONCE(ts->missed_periods, ts->missed_periods + periods - 1);
		}
		update_process_times(user_mode(regs));
		profile_tick(1);
	}
	return ts->tick_stopped ? HRTIMER_NORESTART : HRTIMER_RESTART;
}

extern "C" void tick_setup_sched_timer(void)
{
	int cpu = smp_processor_id();
	struct tick_sched_state *ts = &tick_cpu_sched[cpu];

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	ts->sched_timer.function = tick_sched_timer;
	ts->sched_timer.cb_mode = HRTIMER_CB_IRQSAFE_PERCPU;

	write_seqlock(&xtime_lock);
	if (!last_jiffies_time)
		last_jiffies_time = next_tick_time;
	ktime_t expires = last_jiffies_time;
	write_sequnlock(&xtime_lock);

	// Spread the processors' ticks over the first half of the period so
	// they do not all contend for xtime_lock at once.
	int ncpus = num_possible_cpus();
	s64 offset = (tick_period_ns / 2) / (ncpus ? ncpus : 1) * cpu;
	ts->sched_timer.expires = expires + offset;

	ktime_t now = ktime_get();
	for (;;) {
		hrtimer_forward(&ts->sched_timer, now, tick_period_ns);
		hrtimer_start(&ts->sched_timer, ts->sched_timer.expires, HRTIMER_MODE_ABS);
		if (hrtimer_active(&ts->sched_timer))
			break;
		now = ktime_get();
	}
}

extern "C" void tick_emulation_cancel(int cpu)
{
	struct tick_sched_state *ts = &tick_cpu_sched[cpu];
	if (ts->sched_timer.base)
		hrtimer_cancel(&ts->sched_timer);
	ts->nohz_mode = 0;
}
