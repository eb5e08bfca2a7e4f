// The clock-event device registry and the device operations the tick
// layer builds on. New devices are announced on a notifier chain; the
// tick layer takes the ones it wants and the rest stay registered.
#include <quarn/compiler.h>
#include <quarn/clockchips.h>
#include <quarn/notifier.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <asm/irqflags.h>

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
RAW_NOTIFIER_HEAD(clockevents_chain);
// Guards both lists and the chain.
static DEFINE_SPINLOCK(clockevents_lock);

extern "C" u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *dev)
{
	if (unlikely(!dev->mult)) {
		dev->mult = 1;
		WARN_ON(1);
	}
	// A full-width divisor: a fast device's multiplier may not fit 32 bits.
	u64 clc = ((u64)latch << dev->shift) / dev->mult;
	// The hardware cannot take events closer than a microsecond.
	if (clc < 1000)
		clc = 1000;
	if (clc > (u64)KTIME_MAX)
		clc = KTIME_MAX;
	return clc;
}

extern "C" void clockevent_set_mode(struct clock_event_device *dev, enum clock_event_mode mode)
{
	if (dev->mode != mode) {
		dev->set_mode(mode, dev);
		dev->mode = mode;
	}
}

extern "C" void clockevent_shutdown(struct clock_event_device *dev)
{
	clockevent_set_mode(dev, CLOCK_EVT_MODE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

extern "C" int clockevent_program(struct clock_event_device *dev, ktime_t expires, ktime_t now)
{
	if (unlikely(expires < 0)) {
		WARN_ON_ONCE(1);
		return -ETIME;
	}
	s64 delta = expires - now;
	if (delta <= 0)
		return -ETIME;
	dev->next_event = expires;
	if (dev->mode == CLOCK_EVT_MODE_SHUTDOWN)
		return 0;
	if ((u64)delta > dev->max_delta_ns)
		delta = dev->max_delta_ns;
	if ((u64)delta < dev->min_delta_ns)
		delta = dev->min_delta_ns;
	unsigned long clc = ((u64)delta * dev->mult) >> dev->shift;
	return dev->set_next_event(clc, dev);
}

extern "C" int clockevents_register_notifier(struct notifier_block *nb)
{
	spin_guard guard(clockevents_lock);
	return raw_notifier_chain_register(&clockevents_chain, nb);
}

static void clockevents_do_notify(unsigned long reason, void *dev)
{
	raw_notifier_call_chain(&clockevents_chain, reason, dev);
}

// Offers the devices an exchange released to the chain again.
static void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			container_of(clockevents_released.next, struct clock_event_device, list);
		list_del(&dev->list);
		list_add(&dev->list, &clockevent_devices);
		clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	}
}

extern "C" void clockevents_register_device(struct clock_event_device *dev)
{
	BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
	if (unlikely(!dev->mult)) {
		dev->mult = 1;
		WARN_ON(1);
	}
	spin_guard guard(clockevents_lock);
	list_add(&dev->list, &clockevent_devices);
	clockevents_do_notify(CLOCK_EVT_NOTIFY_ADD, dev);
	clockevents_notify_released();
}

extern "C" void clockevent_noop_handler(struct clock_event_device *dev) {}

extern "C" void clockevent_exchange(struct clock_event_device *old, struct clock_event_device *dev)
{
	unsigned long flags;
	local_irq_save(flags);
	if (old) {
		clockevent_set_mode(old, CLOCK_EVT_MODE_UNUSED);
		list_del(&old->list);
		list_add(&old->list, &clockevents_released);
	}
	if (dev) {
		BUG_ON(dev->mode != CLOCK_EVT_MODE_UNUSED);
		clockevent_shutdown(dev);
	}
	local_irq_restore(flags);
}

extern "C" void clockevents_notify(unsigned long reason, void *arg)
{
	spin_guard guard(clockevents_lock);
	clockevents_do_notify(reason, arg);
	if (reason == CLOCK_EVT_NOTIFY_CPU_DEAD) {
		// Devices of a processor that went away are forgotten.
		while (!list_empty(&clockevents_released))
			list_del(clockevents_released.next);
	}
}
EXPORT_SYMBOL(clockevents_notify);
