// Carrier and dormancy changes reported by drivers become the operational
// state, queue activation and a state-change event: batched to one pass a
// second, except a device that got carrier and waits for its queues.
#include <quarn/netdevice.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/workqueue.h>
#include "dev_internal.h"

static irq_spinlock_t lweventlist_lock = __IRQ_SPIN_LOCK_UNLOCKED(lweventlist_lock);
// under lweventlist_lock:
static struct netdevice *lweventlist;
static unsigned long linkwatch_nextevent;
static bool linkwatch_urgent;

static void linkwatch_work_fn(struct work_struct *);
static struct delayed_work linkwatch_work;

// Missing carrier outranks dormancy. A device whose iflink names another device reports that the
// layer below is down, rather than itself.
static u8 operstate_compute(const struct netdevice *dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

// Urgent means the device runs with carrier while some transmit queue still has a qdisc other than
// the one meant for it, so traffic waits for dev_activate.
static bool linkwatch_urgent_event(const struct netdevice *dev)
{
	if (!netif_running(dev) || !netif_carrier_ok(dev))
		return false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		if (dev->tx_queues[i].qdisc != dev->tx_queues[i].qdisc_sleeping)
			return true;
	return false;
}

static void linkwatch_schedule(bool urgent)
{
	unsigned long delay = 0;
	if (!urgent) {
		// The subtraction is unsigned, so a time already past becomes huge and is cut to 0. With
		// HZ 1000, 300 ticks ahead waits 300, and 5 ticks past runs at once.
		delay = linkwatch_nextevent - jiffies;
		if (time_after(jiffies, linkwatch_nextevent) || delay > HZ)
			delay = 0;
	} else if (delayed_work_pending(&linkwatch_work)) {
		// Work that is still pending would make the new scheduling a no-op and leave the urgent
		// event waiting out the old delay.
		cancel_delayed_work(&linkwatch_work);
	}
	schedule_delayed_work(&linkwatch_work, delay);
}

static void linkwatch_event_apply(struct netdevice *dev)
{
	// The bit is cleared before the state is read: a change arriving from here on queues a new
	// event, where clearing it later could lose that change.
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	u8 state = operstate_compute(dev);
	if (state == IF_OPER_UP && dev->link_mode == 1)
		state = IF_OPER_DORMANT;
	if (state != dev->operstate) {
		write_lock_guard<irq_mode::bh> g(dev_base_lock);
		dev->operstate = state;
	}
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	// Gives back the reference linkwatch_fire_event took when it queued the device.
	dev_put(dev);
}

// Runs the events taken off the list; the configuration lock is held.
static void linkwatch_run(bool urgent_only)
{
	struct netdevice *list;
	{
		irqsave_guard g(lweventlist_lock);
		if (!urgent_only)
			linkwatch_nextevent = jiffies + HZ;
		else if (time_after(linkwatch_nextevent, jiffies + HZ))
			linkwatch_nextevent = jiffies;
		linkwatch_urgent = false;
		// The whole list is taken in one step, so drivers can queue new events while these are
		// applied without the lock.
		list = lweventlist;
		lweventlist = nullptr;
	}
	while (list) {
		struct netdevice *dev = list;
		// The link is read before the event is applied, because clearing the pending bit lets the
		// device be queued again and its link rewritten.
		list = dev->link_watch_next;
		dev->link_watch_next = nullptr;
		if (urgent_only && !linkwatch_urgent_event(dev)) {
			irqsave_guard g(lweventlist_lock);
			// A device that can wait goes back with its pending bit and reference untouched, for
			// the pass scheduled below.
			dev->link_watch_next = lweventlist;
			lweventlist = dev;
			continue;
		}
		linkwatch_event_apply(dev);
	}
	bool left;
	{
		irqsave_guard g(lweventlist_lock);
		left = lweventlist != nullptr;
	}
	if (left)
		linkwatch_schedule(false);
}

static void linkwatch_work_fn(struct work_struct *)
{
	rtnl_lock();
	// Before the next regular pass is due, only urgent devices are handled.
	linkwatch_run(time_after(linkwatch_nextevent, jiffies));
	rtnl_unlock();
}

void linkwatch_run_queue(void) { linkwatch_run(false); }

void linkwatch_init(void) { INIT_DELAYED_WORK(&linkwatch_work, linkwatch_work_fn); }

void linkwatch_fire_event(struct netdevice *dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	// The pending bit keeps a device on the list at most once. A repeated event adds nothing, but
	// an urgent one still goes on to bring the pass forward.
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state)) {
		dev_hold(dev);
		irqsave_guard g(lweventlist_lock);
		dev->link_watch_next = lweventlist;
		lweventlist = dev;
	} else if (!urgent) {
		return;
	}
	{
		irqsave_guard g(lweventlist_lock);
		if (urgent) {
			// An earlier urgent event has already scheduled an immediate pass, and linkwatch_run
			// clears the flag when it takes the list.
			if (linkwatch_urgent)
				return;
			linkwatch_urgent = true;
		}
	}
	linkwatch_schedule(urgent);
}
