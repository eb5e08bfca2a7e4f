// The built-in queueing disciplines (noop, noqueue, pfifo_fast), the
// runner that hands their packets to the driver, queue activation with
// the carrier, and the transmit watchdog.
#include <quarn/netdevice.h>
#include <quarn/device.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "dev_internal.h"

// Moves packets from queueing disciplines to the driver and swaps the disciplines as a device goes
// up and down. Each transmit queue has two pointers: qdisc_sleeping is the discipline set up for
// it, qdisc the one in use, which dev_activate sets to the former and dev_deactivate turns back to
// a built-in one. qdisc_run lets one CPU at a time drain a discipline, giving up its lock around
// each driver call. The watchdog timer holds a device reference while armed. A device goes through
// dev_init_scheduler, dev_activate, dev_deactivate and dev_shutdown in that order.
static int noop_enqueue(struct skbuff *skb, struct qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_CN;
}

static struct skbuff *noop_dequeue(struct qdisc *) { return nullptr; }

static int noop_requeue(struct skbuff *skb, struct qdisc *)
{
	if (net_ratelimit())
		printk(KERN_DEBUG "%s deferred output. It is buggy.\n", skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return NET_XMIT_CN;
}

static const struct qdisc_ops noop_ops = {
	.id = "noop",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.requeue = noop_requeue,
};
static const struct qdisc_ops noqueue_ops = {
	.id = "noqueue",
	.priv_size = 0,
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.requeue = noop_requeue,
};

// Neither placeholder queue has a device, so code that follows dev_queue->dev must first rule out
// the built-in disciplines, as qdisc_destroy does.
static struct dev_queue noop_queue = {.xmit_lock = __BH_SPIN_LOCK_UNLOCKED(noop_queue.xmit_lock), .xmit_lock_owner = -1};
static struct dev_queue noqueue_queue = {.xmit_lock = __BH_SPIN_LOCK_UNLOCKED(noqueue_queue.xmit_lock),
					 .xmit_lock_owner = -1};

EXTERN_C_BEGIN
struct qdisc noop_qdisc = {
	.enqueue = noop_enqueue,
	.dequeue = noop_dequeue,
	.flags = QDISC_BUILTIN,
	.ops = &noop_ops,
	.refcnt = ATOMIC_INIT(1),
	.lock = __BH_SPIN_LOCK_UNLOCKED(noop_qdisc.lock),
	.dev_queue = &noop_queue,
};
EXPORT_SYMBOL(noop_qdisc);
// The enqueue pointer is null here although noqueue_ops has one, so a sender must test it before
// calling; null means that the device does not queue.
struct qdisc noqueue_qdisc = {
	.enqueue = nullptr,
	.dequeue = noop_dequeue,
	.flags = QDISC_BUILTIN,
	.ops = &noqueue_ops,
	.refcnt = ATOMIC_INIT(1),
	.lock = __BH_SPIN_LOCK_UNLOCKED(noqueue_qdisc.lock),
	.dev_queue = &noqueue_queue,
};
EXPORT_SYMBOL(noqueue_qdisc);
// Shared by all devices: the first timeout on any of them sets it, and later ones are not logged.
bool netdev_watchdog_reported;
EXTERN_C_END

// pfifo_fast: three bands, band 0 served first.
static constexpr u8 prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
// For each band, head and tail are both null or both set; enqueue, dequeue and requeue each keep
// this up.
struct pfifo_fast_priv {
	struct skbuff *head[3], *tail[3];
	u32 len[3];
};

static int pfifo_fast_enqueue(struct skbuff *skb, struct qdisc *q)
{
	auto *p = (pfifo_fast_priv *)q->priv;
	// Only the low four bits of the priority count: 6 and 22 both pick entry 6, which is band 0.
	int band = prio2band[skb->priority & 15];
	// The limit holds per band, not for the whole discipline: with tx_queue_len 1000, up to 3000
	// packets can wait. The packet is consumed either way, so the caller must not use it after a
	// drop.
	if (p->len[band] >= q->dev_queue->dev->tx_queue_len) {
		kfree_skb(skb);
		q->qstats.drops++;
		return NET_XMIT_DROP;
	}
	skb->next = nullptr;
	if (p->tail[band])
		p->tail[band]->next = skb;
	else
		p->head[band] = skb;
	p->tail[band] = skb;
	p->len[band]++;
	q->qlen++;
	q->qstats.backlog += skb->len;
	q->bstats.bytes += skb->len;
	q->bstats.packets++;
	return NET_XMIT_SUCCESS;
}

static struct skbuff *pfifo_fast_dequeue(struct qdisc *q)
{
	auto *p = (pfifo_fast_priv *)q->priv;
	// Strict priority: band 2 is served only while bands 0 and 1 are empty.
	for (int band = 0; band < 3; band++) {
		struct skbuff *skb = p->head[band];
		if (!skb)
			continue;
		p->head[band] = skb->next;
		if (!p->head[band])
			p->tail[band] = nullptr;
		skb->next = nullptr;
		p->len[band]--;
		q->qlen--;
		q->qstats.backlog -= skb->len;
		return skb;
	}
	return nullptr;
}

static int pfifo_fast_requeue(struct skbuff *skb, struct qdisc *q)
{
	auto *p = (pfifo_fast_priv *)q->priv;
	int band = prio2band[skb->priority & 15];
	// Goes back to the front of its band, so it leaves before the packets that came after it. The
	// limit is not applied, and bstats is left alone because enqueue has already counted the
	// packet.
	skb->next = p->head[band];
	p->head[band] = skb;
	if (!p->tail[band])
		p->tail[band] = skb;
	p->len[band]++;
	q->qlen++;
	q->qstats.requeues++;
	q->qstats.backlog += skb->len;
	return NET_XMIT_SUCCESS;
}

static void pfifo_fast_reset(struct qdisc *q)
{
	while (struct skbuff *skb = pfifo_fast_dequeue(q))
		kfree_skb(skb);
	q->qlen = q->qstats.backlog = 0;
}

static int pfifo_fast_init(struct qdisc *q)
{
	memset(q->priv, 0, sizeof(pfifo_fast_priv));
	return 0;
}

EXTERN_C_BEGIN

const struct qdisc_ops pfifo_fast_ops = {
	.id = "pfifo_fast",
	.priv_size = sizeof(pfifo_fast_priv),
	.enqueue = pfifo_fast_enqueue,
	.dequeue = pfifo_fast_dequeue,
	.requeue = pfifo_fast_requeue,
	.init = pfifo_fast_init,
	.reset = pfifo_fast_reset,
};
EXPORT_SYMBOL(pfifo_fast_ops);

struct qdisc *qdisc_create_dflt(struct netdevice *dev, struct dev_queue *dq, const struct qdisc_ops *ops, u32 parent)
{
	// Rounds the record up to a multiple of 32 so that the private area behind it starts aligned:
	// 200 bytes would become 224. Both parts are one allocation and go with a single kfree.
	size_t record = (sizeof(struct qdisc) + 31) & ~(size_t)31;
	auto *q = (struct qdisc *)kzalloc(record + (size_t)ops->priv_size, GFP_KERNEL);
	if (!q)
		return nullptr;
	q->priv = (char *)q + record;
	bh_spin_lock_init(&q->lock);
	q->enqueue = ops->enqueue;
	q->dequeue = ops->dequeue;
	q->ops = ops;
	q->dev_queue = dq;
	q->parent = parent;
	atomic_set(&q->refcnt, 1);
	// The discipline keeps its device alive until qdisc_destroy gives this reference back.
	dev_hold(dev);
	if (ops->init && ops->init(q)) {
		dev_put(dev);
		kfree(q);
		return nullptr;
	}
	return q;
}
EXPORT_SYMBOL(qdisc_create_dflt);

void qdisc_reset(struct qdisc *q)
{
	if (q->ops->reset)
		q->ops->reset(q);
	// The packet held back by qdisc_run_loop lies outside the discipline's own queue, so the ops'
	// reset does not reach it.
	if (struct skbuff *held = q->requeued_segs) {
		q->requeued_segs = nullptr;
		kfree_skb(held);
	}
}
EXPORT_SYMBOL(qdisc_reset);

void qdisc_destroy(struct qdisc *q)
{
	// Built-in disciplines are static and shared, so they return before their count is touched.
	// For others only the last reference goes on.
	if ((q->flags & QDISC_BUILTIN) || !atomic_dec_and_test(&q->refcnt))
		return;
	// The estimator works on q->bstats, so it is stopped before anything is torn down. The device
	// reference is found through q and must be dropped before q is freed.
	gen_kill_estimator(&q->bstats, &q->rate_est);
	qdisc_reset(q);
	if (q->ops->destroy)
		q->ops->destroy(q);
	dev_put(q->dev_queue->dev);
	kfree(q);
}
EXPORT_SYMBOL(qdisc_destroy);

EXTERN_C_END

// Gives the dequeued packets to the driver until the queue stops, the
// discipline empties, the tick changes or the task must yield. Entered
// with bottom halves off, the discipline lock held and the running bit
// set; leaves the bit clear.
static void qdisc_run_loop(struct qdisc *q)
{
	unsigned long start = jiffies;
	for (;;) {
		// A packet held back earlier goes out before a new one is dequeued, which keeps the order.
		struct skbuff *skb = q->requeued_segs;
		if (skb)
			q->requeued_segs = nullptr;
		else
			skb = q->dequeue(q);
		if (!skb)
			break;
		struct netdevice *dev = skb->dev;
		struct dev_queue *txq = netdev_get_tx_queue(dev, skb->tx_queue);
		// The discipline lock is dropped so that other CPUs can enqueue during the driver call;
		// the running bit still keeps them from dequeuing. The raw lock calls suffice since bottom
		// halves are already off.
		_spin_unlock(&q->lock.raw);
		int ret = NETDEV_TX_BUSY;
		bool lockless = dev->features & NETIF_F_LLTX;
		if (!lockless) {
			_spin_lock(&txq->xmit_lock.raw);
			txq->xmit_lock_owner = smp_processor_id();
		}
		// With the queue stopped or frozen, ret stays NETDEV_TX_BUSY and the packet is put back
		// below.
		if (!(txq->state & ((1ul << __QUEUE_STATE_XOFF) | (1ul << __QUEUE_STATE_FROZEN))))
			ret = dev_xmit_to_driver(skb, dev, txq);
		if (!lockless) {
			txq->xmit_lock_owner = -1;
			_spin_unlock(&txq->xmit_lock.raw);
		}
		_spin_lock(&q->lock.raw);
		if (ret == NETDEV_TX_LOCKED && txq->xmit_lock_owner == smp_processor_id()) {
			// The driver's lock is held by this very CPU further up the
			// stack: a requeue would spin here forever.
			kfree_skb(skb);
			if (net_ratelimit())
				printk(KERN_WARNING "Dead loop on netdevice %s, fix it urgently!\n", dev->name);
			ret = NETDEV_TX_OK;
		}
		if (ret == NETDEV_TX_OK) {
			if ((!q->qlen && !q->requeued_segs) || (txq->state & 3))
				break;
			// Packets still wait at this point, so the discipline is scheduled again before
			// leaving; otherwise they would sit until something else ran it.
			if (need_resched() || jiffies != start) {
				__netif_schedule(q);
				break;
			}
			continue;
		}
		if (ret == NETDEV_TX_LOCKED) {
			netdev_rx_stats(smp_processor_id())->tx_collisions++;
		} else if (ret != NETDEV_TX_BUSY && net_ratelimit()) {
			printk(KERN_WARNING "BUG %s code %d qlen %d\n", dev->name, ret, q->qlen);
		}
		// The ops' requeue links packets through next, which holds the
		// segments still to send.
		if (skb->next)
			q->requeued_segs = skb;
		else
			q->ops->requeue(skb, q);
		__netif_schedule(q);
		break;
	}
	// Each way out of the loop holds the discipline lock, so the next CPU to take it finds the bit
	// clear and can start a run.
	clear_bit(__QDISC_STATE_RUNNING, &q->state);
}

void qdisc_run(struct qdisc *q)
{
	// The stopped test must come first: setting the bit and then not entering the loop would leave
	// it set and block later runs. The caller holds the discipline lock.
	if (!netif_tx_queue_stopped(q->dev_queue) && !test_and_set_bit(__QDISC_STATE_RUNNING, &q->state))
		qdisc_run_loop(q);
}

static void netdev_watchdog_start(struct netdevice *dev)
{
	if (!dev->op_tx_timeout)
		return;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 5 * HZ;
	unsigned long when = jiffies + (unsigned long)dev->watchdog_timeo;
	// Rounds up to a whole second, so that such timers expire together: with HZ 1000, 12300
	// becomes 13000.
	when = (when + HZ - 1) / HZ * HZ;
	// mod_timer returns 0 if the timer was not pending, and only then is a reference taken;
	// rearming a pending timer keeps the one it has.
	if (!mod_timer(&dev->watchdog_timer, when))
		dev_hold(dev);
}

static void netdev_freeze_queues(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *q = &dev->tx_queues[i];
		// Taking the lock waits for a transmit under way on this queue; after that the frozen bit
		// keeps qdisc_run_loop from calling the driver.
		_spin_lock(&q->xmit_lock.raw);
		set_bit(__QUEUE_STATE_FROZEN, &q->state);
		_spin_unlock(&q->xmit_lock.raw);
	}
}

static void netdev_thaw_queues(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *q = &dev->tx_queues[i];
		clear_bit(__QUEUE_STATE_FROZEN, &q->state);
		// A run that met the frozen bit has put its packet back, so each queue that is not stopped
		// is scheduled again.
		if (!netif_tx_queue_stopped(q))
			__netif_schedule(q->qdisc);
	}
}

static const char *driver_name_of(struct netdevice *dev)
{
	return dev->parent && dev->parent->driver && dev->parent->driver->name ? dev->parent->driver->name : "";
}

static void netdev_tx_watchdog(unsigned long data)
{
	auto *dev = (struct netdevice *)data;
	spin_bh_guard g(dev->tx_global_lock);
	netdev_freeze_queues(dev);
	bool active = false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		if (dev->tx_queues[i].qdisc != &noop_qdisc)
			active = true;
	if (active && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
		bool stopped = false;
		for (unsigned int i = 0; i < dev->num_tx_queues; i++)
			if (netif_tx_queue_stopped(&dev->tx_queues[i]))
				stopped = true;
		// One stopped queue is enough, but the age is taken from the device's single trans_start.
		// With a start of 10000 and a timeout of 5000 ticks, it fires from tick 15001 on.
		if (stopped && time_after(jiffies, dev->trans_start + (unsigned long)dev->watchdog_timeo)) {
			if (!netdev_watchdog_reported) {
				netdev_watchdog_reported = true;
				printk(KERN_INFO "NETDEV WATCHDOG: %s (%s): transmit timed out\n", dev->name, driver_name_of(dev));
				WARN_ON(1);
			}
			dev->op_tx_timeout(dev);
		}
		// The timer is no longer pending here, so this takes a new reference, while the dev_put
		// below returns the one of the run now ending. Without carrier the timer is left to lapse.
		netdev_watchdog_start(dev);
	}
	netdev_thaw_queues(dev);
	// The lock lives in the device, so it is released before the reference that keeps the device
	// alive.
	g.unlock();
	dev_put(dev);
}

// A queueless device keeps noqueue even while down, so that sending on
// it then fails as the device being down rather than as a discard.
static struct qdisc *idle_qdisc(const struct netdevice *dev)
{
	return dev->tx_queue_len ? &noop_qdisc : &noqueue_qdisc;
}

void dev_init_scheduler(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++)
		dev->tx_queues[i].qdisc = dev->tx_queues[i].qdisc_sleeping = idle_qdisc(dev);
	dev->rx_queue.qdisc = dev->rx_queue.qdisc_sleeping = &noop_qdisc;
	init_timer(&dev->watchdog_timer);
	dev->watchdog_timer.function = netdev_tx_watchdog;
	dev->watchdog_timer.data = (unsigned long)dev;
}

// Queues wait for carrier before their disciplines become active.
void dev_activate(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *dq = &dev->tx_queues[i];
		// A discipline left from an earlier activation is kept, so going down and up again does
		// not replace it.
		if (dq->qdisc_sleeping != &noop_qdisc)
			continue;
		if (!dev->tx_queue_len) {
			dq->qdisc_sleeping = &noqueue_qdisc;
			continue;
		}
		struct qdisc *q = qdisc_create_dflt(dev, dq, &pfifo_fast_ops, 0xFFFFFFFF);
		if (!q) {
			printk(KERN_INFO "%s: activation failed\n", dev->name);
			continue;
		}
		dq->qdisc_sleeping = q;
	}
	// Without carrier the disciplines are only prepared. A later call finds them in qdisc_sleeping
	// and goes on to put them in use.
	if (!netif_carrier_ok(dev))
		return;
	bool queued = false;
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *dq = &dev->tx_queues[i];
		struct qdisc *q = dq->qdisc_sleeping;
		if (!(q->flags & QDISC_BUILTIN))
			clear_bit(__QDISC_STATE_DEACTIVATED, &q->state);
		{
			spin_bh_guard g(q->lock);
			dq->qdisc = q;
		}
		if (q != &noqueue_qdisc)
			queued = true;
	}
	dev->rx_queue.qdisc = dev->rx_queue.qdisc_sleeping;
	if (queued) {
		// Starts the watchdog's clock afresh, so that time spent inactive does not count as a
		// transmit timeout.
		dev->trans_start = jiffies;
		netdev_watchdog_start(dev);
	}
}

void dev_deactivate(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *dq = &dev->tx_queues[i];
		struct qdisc *old = dq->qdisc;
		// The swap and the reset happen under the old discipline's lock, so no enqueue under that
		// lock falls between them.
		spin_bh_guard g(old->lock);
		if (!(old->flags & QDISC_BUILTIN))
			set_bit(__QDISC_STATE_DEACTIVATED, &old->state);
		dq->qdisc = dq->qdisc_sleeping == &noqueue_qdisc ? &noqueue_qdisc : &noop_qdisc;
		qdisc_reset(old);
	}
	dev->rx_queue.qdisc = &noop_qdisc;
	{
		spin_bh_guard g(dev->tx_global_lock);
		netdev_freeze_queues(dev);
		// Only a timer that was still pending gives its reference back here; a handler already
		// running drops its own.
		if (del_timer(&dev->watchdog_timer))
			dev_put(dev);
		netdev_thaw_queues(dev);
	}
	// Waits for RCU readers that may have picked up the old discipline before the swap, so that
	// the bits tested below show what they started.
	synchronize_rcu();
	// A discipline still running or scheduled elsewhere finishes first.
	for (unsigned int i = 0; i < dev->num_tx_queues;) {
		struct qdisc *q = dev->tx_queues[i].qdisc_sleeping;
		bool busy;
		{
			spin_bh_guard g(q->lock);
			busy = test_bit(__QDISC_STATE_RUNNING, &q->state) || test_bit(__QDISC_STATE_SCHED, &q->state);
		}
		// Built-in disciplines are shared between devices, so their bits say nothing about this
		// one and are not waited for.
		if (busy && !(q->flags & QDISC_BUILTIN)) {
			yield();
			// Other queues may have changed during the yield, so the check starts over from the
			// first.
			i = 0;
			continue;
		}
		i++;
	}
}

void dev_shutdown(struct netdevice *dev)
{
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct dev_queue *dq = &dev->tx_queues[i];
		struct qdisc *old = dq->qdisc_sleeping;
		dq->qdisc = dq->qdisc_sleeping = &noop_qdisc;
		// Drops the queue's own reference, after both pointers have left the discipline. Built-in
		// ones pass through unharmed.
		qdisc_destroy(old);
	}
	dev->rx_queue.qdisc = dev->rx_queue.qdisc_sleeping = &noop_qdisc;
	// dev_deactivate must have run before, as it stops the timer; a pending one would still hold a
	// device reference.
	WARN_ON(timer_pending(&dev->watchdog_timer));
}

EXTERN_C_BEGIN

void netif_tx_stop_queue(struct dev_queue *q) { set_bit(__QUEUE_STATE_XOFF, &q->state); }
EXPORT_SYMBOL(netif_tx_stop_queue);

// Only clears the bit; where packets may already be waiting, netif_tx_wake_queue also schedules
// the discipline.
void netif_tx_start_queue(struct dev_queue *q) { clear_bit(__QUEUE_STATE_XOFF, &q->state); }
EXPORT_SYMBOL(netif_tx_start_queue);

void netif_tx_wake_queue(struct dev_queue *q)
{
	// Only the call that really ends the stop schedules, so repeated wakes cost nothing more.
	if (test_and_clear_bit(__QUEUE_STATE_XOFF, &q->state) && q->qdisc)
		__netif_schedule(q->qdisc);
}
EXPORT_SYMBOL(netif_tx_wake_queue);

void netif_carrier_on(struct netdevice *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		linkwatch_fire_event(dev);
		// The watchdog does not rearm itself without carrier, so it has to be started again here.
		if (netif_running(dev))
			netdev_watchdog_start(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_on);

void netif_carrier_off(struct netdevice *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state))
		linkwatch_fire_event(dev);
}
EXPORT_SYMBOL(netif_carrier_off);

// A device coming back (attach) restarts the watchdog it let lapse.
void __netdev_watchdog_up(struct netdevice *dev) { netdev_watchdog_start(dev); }
EXPORT_SYMBOL(__netdev_watchdog_up);

void netif_dormant_on(struct netdevice *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}
EXPORT_SYMBOL(netif_dormant_on);

void netif_dormant_off(struct netdevice *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}
EXPORT_SYMBOL(netif_dormant_off);

EXTERN_C_END
