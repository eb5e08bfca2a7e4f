// Tick broadcast: one global clock-event device that serves the processors
// whose own device stops in deep idle or is a placeholder. Its interrupt
// runs the local tick handler and sends the tick on to the others.
#include <quarn/compiler.h>
#include <quarn/tick.h>
#include <quarn/clockchips.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include <quarn/printk.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include "internal.h"
#include <quarn/smp.h>

// Guards everything below; taken with interrupts saved.
static DEFINE_IRQ_SPINLOCK(tick_broadcast_lock); // the tick takes it
// Starts zeroed: no device, and periodic mode until tick_broadcast_switch_to_oneshot changes it.
static struct tick_device broadcast_tick_device;
// Processors that depend on the broadcast device at all.
static cpumask_t tick_broadcast_mask;
// Processors that the one-shot handler has to wake, because their own device is shut down for deep
// idle or they were moved over at the switch to one-shot.
static cpumask_t tick_broadcast_oneshot_mask;
// Once a processor forced broadcast, requests to switch it off are ignored.
int broadcast_forced;

extern "C" struct tick_device *tick_get_broadcast_device(void) { return &broadcast_tick_device; }
extern "C" cpumask_t *tick_get_broadcast_mask(void) { return &tick_broadcast_mask; }
extern "C" cpumask_t *tick_get_broadcast_oneshot_mask(void) { return &tick_broadcast_oneshot_mask; }

extern "C" int tick_is_broadcast_device(struct clock_event_device *dev)
{
	// The null test keeps a null dev from matching while no broadcast device is installed.
	return dev && broadcast_tick_device.evtdev == dev;
}

extern "C" int tick_broadcast_oneshot_active(void)
{
	// Takes no lock: tick_start_periodic asks this while functions here hold tick_broadcast_lock,
	// and taking it again would deadlock.
	return broadcast_tick_device.mode == TICKDEV_MODE_ONESHOT;
}

static bool stops_in_deep_idle(const struct clock_event_device *dev)
{
	return dev->features & CLOCK_EVT_FEAT_C3STOP;
}

extern "C" int tick_offer_broadcast_device(struct clock_event_device *dev)
{
	irqsave_guard guard(tick_broadcast_lock);
	struct clock_event_device *cur = broadcast_tick_device.evtdev;
	// On equal ratings the present device stays. A device that stops in deep idle is refused, as
	// it would stop along with the processors it has to wake.
	if ((cur && cur->rating >= dev->rating) || stops_in_deep_idle(dev))
		return 0;
	clockevent_exchange(nullptr, dev);
	broadcast_tick_device.evtdev = dev;
	// With nobody waiting the device stays idle; the first processor to enter the mask starts it
	// in tick_broadcast_on_off_local.
	if (!cpus_empty(tick_broadcast_mask))
		tick_start_periodic(dev, 1);
	return 1;
}

extern "C" int tick_broadcast_takes_cpu(struct clock_event_device *dev, int cpu)
{
	irqsave_guard guard(tick_broadcast_lock);
	// A placeholder gives no interrupts itself. It still needs a handler, because
	// tick_deliver_broadcast calls it through the device. The result 1 tells tick_install_device
	// not to arm the device.
	if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
		dev->event_handler = tick_handle_periodic;
		cpu_set(cpu, tick_broadcast_mask);
		if (broadcast_tick_device.evtdev)
			tick_start_periodic(broadcast_tick_device.evtdev, 1);
		return 1;
	}
	// A device that keeps running needs no help, so leftover bits from its predecessor go. One
	// that stops in deep idle keeps its bits as they are.
	if (!stops_in_deep_idle(dev)) {
		cpu_clear(cpu, tick_broadcast_mask);
		cpu_clear(cpu, tick_broadcast_oneshot_mask);
	}
	return 0;
}

// Under the lock. The local handler is called directly; the others get
// one broadcast call for all of them.
static void tick_deliver_broadcast(cpumask_t mask)
{
	int cpu = smp_processor_id();
	if (cpu_isset(cpu, mask)) {
		// mask is a copy, so this drops the processor from this delivery only and not from the
		// shared masks.
		cpu_clear(cpu, mask);
		struct clock_event_device *td = tick_get_device(cpu)->evtdev;
		td->event_handler(td);
	}
	if (!cpus_empty(mask)) {
		struct clock_event_device *td = tick_get_device(first_cpu(mask))->evtdev;
		if (td && td->broadcast)
			td->broadcast(mask);
	}
}

static void tick_deliver_periodic(void)
{
	cpumask_t mask;
	// Offline processors may still have a bit set and must not be sent a tick.
	cpus_and(mask, cpu_online_map, tick_broadcast_mask);
	tick_deliver_broadcast(mask);
}

extern "C" void tick_handle_periodic_broadcast(struct clock_event_device *dev)
{
	irqsave_guard guard(tick_broadcast_lock);
	tick_deliver_periodic();
	// Periodic hardware repeats by itself; only a one-shot device has to be armed again below.
	if (dev->mode == CLOCK_EVT_MODE_PERIODIC)
		return;
	// A missed period is delivered, not skipped.
	for (ktime_t next = dev->next_event;;) {
		// Counted from the planned time, not from now, so delays do not add up. With a period of
		// 10, an event due at 100 and handled at 125: 110 and 120 are refused and delivered at
		// once, then 130 is armed.
		next += tick_period_ns;
		if (!clockevent_program(dev, next, ktime_get()))
			return;
		tick_deliver_periodic();
	}
}

extern "C" void tick_handle_oneshot_broadcast(struct clock_event_device *dev)
{
	irqsave_guard guard(tick_broadcast_lock);
	for (;;) {
		// Marks the device as unarmed. If nothing is left to arm, a later ENTER then finds its own
		// event earlier and programs the device.
		dev->next_event = KTIME_MAX;
		ktime_t next = KTIME_MAX;
		cpumask_t mask = CPU_MASK_NONE;
		ktime_t now = ktime_get();
		int cpu;
		for_each_cpu_mask(cpu, tick_broadcast_oneshot_mask) {
			struct clock_event_device *td = tick_get_device(cpu)->evtdev;
			// Splits the waiting processors. At time 50, events at 40 and 50 are due, while 80 and
			// 70 make 70 the next time to arm. The bits stay set until the processor itself
			// reports EXIT.
			if (td->next_event <= now)
				cpu_set(cpu, mask);
			else if (td->next_event < next)
				next = td->next_event;
		}
		tick_deliver_broadcast(mask);
		// The time may have passed while the handlers ran: scan again.
		if (next == KTIME_MAX || !tick_dev_program(dev, next, 0))
			return;
	}
}

// Under the lock.
static void tick_broadcast_setup_oneshot(struct clock_event_device *bc)
{
	// Already set up: going on would overwrite next_event while processors wait for it.
	if (bc->event_handler == tick_handle_oneshot_broadcast)
		return;
	bc->event_handler = tick_handle_oneshot_broadcast;
	// Read before the mode is changed on the next line.
	bool was_periodic = bc->mode == CLOCK_EVT_MODE_PERIODIC;
	clockevent_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);

	int this_cpu = smp_processor_id();
	timekeeping_cpu = this_cpu;
	// The other processors lived on this device's periodic tick, so they count as waiting and the
	// one-shot handler serves them. This one is running and needs no wake-up.
	cpumask_t mask = tick_broadcast_mask;
	cpu_clear(this_cpu, mask);
	cpus_or(tick_broadcast_oneshot_mask, tick_broadcast_oneshot_mask, mask);

	// Each waiting processor gets the next tick as its event, since the handler looks only at
	// next_event to find who is due.
	if (was_periodic && !cpus_empty(mask)) {
		int cpu;
		for_each_cpu_mask(cpu, mask)
			tick_get_device(cpu)->evtdev->next_event = next_tick_time;
		(void)tick_dev_program(bc, next_tick_time, 1);
	} else {
		bc->next_event = KTIME_MAX;
	}
}

static void tick_broadcast_on_off_local(void *why)
{
	// Points to the caller's local variable, which stays valid because the cross-call waits for
	// completion.
	unsigned long reason = *(unsigned long *)why;
	int cpu = smp_processor_id();
	irqsave_guard guard(tick_broadcast_lock);

	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	struct clock_event_device *bc = broadcast_tick_device.evtdev;
	if (!dev || !stops_in_deep_idle(dev) || (dev->features & CLOCK_EVT_FEAT_DUMMY))
		return;

	// Taken before the switch, so the end of the function can tell the first processor entering
	// from the last one leaving.
	bool was_empty = cpus_empty(tick_broadcast_mask);
	switch (reason) {
	case CLOCK_EVT_NOTIFY_BROADCAST_ON:
	case CLOCK_EVT_NOTIFY_BROADCAST_FORCE:
		if (!cpu_isset(cpu, tick_broadcast_mask)) {
			cpu_set(cpu, tick_broadcast_mask);
			// In periodic mode the broadcast now delivers the tick, and the processor's own device
			// would add a second one. In one-shot mode the device runs on until ENTER.
			if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC)
				clockevent_shutdown(dev);
		}
		if (reason == CLOCK_EVT_NOTIFY_BROADCAST_FORCE)
			broadcast_forced = 1;
		break;
	case CLOCK_EVT_NOTIFY_BROADCAST_OFF:
		if (!broadcast_forced && cpu_isset(cpu, tick_broadcast_mask)) {
			cpu_clear(cpu, tick_broadcast_mask);
			if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC)
				tick_start_periodic(dev, 0);
		}
		break;
	}
	if (!bc)
		return;
	if (cpus_empty(tick_broadcast_mask)) {
		if (!was_empty)
			clockevent_shutdown(bc);
	} else if (was_empty) {
		if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC)
			tick_start_periodic(bc, 1);
		else
			tick_broadcast_setup_oneshot(bc);
	}
}

extern "C" void tick_broadcast_on_off(unsigned long reason, int *oncpu)
{
	if (!cpu_isset(*oncpu, cpu_online_map)) {
		printk(KERN_ERR "tick-broadcast: ignoring broadcast for offline CPU #%d\n", *oncpu);
		return;
	}
	if (*oncpu == smp_processor_id()) {
		unsigned long flags;
		// Gives the local call the same state as a cross-call, which runs with interrupts off.
		local_irq_save(flags);
		tick_broadcast_on_off_local(&reason);
		local_irq_restore(flags);
		return;
	}
	(void)smp_call_function_single(*oncpu, tick_broadcast_on_off_local, &reason, 1); // gone offline: nothing to do
}

extern "C" void tick_broadcast_oneshot_control(unsigned long reason)
{
	irqsave_guard guard(tick_broadcast_lock);
	// In periodic mode processors in the mask already get their tick from the broadcast device, so
	// there is nothing to hand over.
	if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC)
		return;
	int cpu = smp_processor_id();
	struct clock_event_device *dev = tick_get_device(cpu)->evtdev;
	struct clock_event_device *bc = broadcast_tick_device.evtdev;
	if (!dev || !stops_in_deep_idle(dev))
		return;

	if (reason == CLOCK_EVT_NOTIFY_BROADCAST_ENTER) {
		if (!cpu_isset(cpu, tick_broadcast_oneshot_mask)) {
			cpu_set(cpu, tick_broadcast_oneshot_mask);
			// next_event has to survive this: the comparison below, the handler's scan and EXIT
			// all read it.
			clockevent_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
			// Only an earlier event moves the device. With 900 armed, an event at 700 reprograms
			// it; one at 950 is found by the scan at 900.
			if (bc && dev->next_event < bc->next_event)
				(void)tick_dev_program(bc, dev->next_event, 1);
		}
	} else if (reason == CLOCK_EVT_NOTIFY_BROADCAST_EXIT) {
		if (cpu_isset(cpu, tick_broadcast_oneshot_mask)) {
			cpu_clear(cpu, tick_broadcast_oneshot_mask);
			clockevent_set_mode(dev, CLOCK_EVT_MODE_ONESHOT);
			// KTIME_MAX means that no event is pending, so there is nothing to arm.
			if (dev->next_event != KTIME_MAX)
				(void)tick_dev_program(dev, dev->next_event, 1);
		}
	}
}

extern "C" void tick_broadcast_switch_to_oneshot(void)
{
	irqsave_guard guard(tick_broadcast_lock);
	// Set even without a device, so that later starts take the one-shot path.
	broadcast_tick_device.mode = TICKDEV_MODE_ONESHOT;
	if (broadcast_tick_device.evtdev)
		tick_broadcast_setup_oneshot(broadcast_tick_device.evtdev);
}

extern "C" void tick_suspend_broadcast(void)
{
	irqsave_guard guard(tick_broadcast_lock);
	if (broadcast_tick_device.evtdev)
		clockevent_shutdown(broadcast_tick_device.evtdev);
}

extern "C" int tick_resume_broadcast(void)
{
	irqsave_guard guard(tick_broadcast_lock);
	struct clock_event_device *bc = broadcast_tick_device.evtdev;
	if (!bc)
		return 0;
	clockevent_set_mode(bc, CLOCK_EVT_MODE_RESUME);
	if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC) {
		if (cpus_empty(tick_broadcast_mask))
			return 0;
		tick_start_periodic(bc, 1);
		// Nonzero makes tick_resume leave this processor's own device alone, as the broadcast
		// drives its tick.
		return cpu_isset(smp_processor_id(), tick_broadcast_mask);
	}
	clockevent_set_mode(bc, CLOCK_EVT_MODE_ONESHOT);
	return 0;
}

extern "C" void tick_broadcast_cpu_dead(int cpu)
{
	{
		irqsave_guard guard(tick_broadcast_lock);
		cpu_clear(cpu, tick_broadcast_oneshot_mask);
	}
	irqsave_guard guard(tick_broadcast_lock);
	cpu_clear(cpu, tick_broadcast_mask);
	struct clock_event_device *bc = broadcast_tick_device.evtdev;
	// In one-shot mode the device is left as it is; an event still armed just finds one processor
	// fewer to wake.
	if (broadcast_tick_device.mode == TICKDEV_MODE_PERIODIC && bc && cpus_empty(tick_broadcast_mask))
		clockevent_shutdown(bc);
}
