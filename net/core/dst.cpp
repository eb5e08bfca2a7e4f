// The destination cache's family-independent core: allocation against the
// family's threshold, references, the collector of unhashed entries and
// the reaction to devices going down or away.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/mutex.h>
#include <quarn/netdevice.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>

namespace {

// __dst_free runs from packet and timer context, hence the bh lock.
struct dst_garbage {
	bh_spinlock_t lock;
	// under lock:
	struct dst *list;
	// Delay before the collector's next run, and the amount added to that delay when a run
	// achieves little.
	unsigned long gc_interval;
	unsigned long gc_step;
};
// The step starts at its maximum, the same state as a stopped collector, so the first __dst_free
// schedules a run.
constinit dst_garbage garbage = {__BH_SPIN_LOCK_UNLOCKED(garbage.lock), nullptr, DST_GC_MIN, DST_GC_MAX};

// Serialises the collector with device events; taken before garbage.lock.
DEFINE_MUTEX(dst_gc_mutex);
// under dst_gc_mutex: entries examined and still referenced.
struct dst *dst_busy_list;

void dst_collector_work(struct work_struct *work);
struct delayed_work dst_gc_work;
bool dst_gc_work_ready;

void dst_gc_schedule(unsigned long delay)
{
	// Both callers hold garbage.lock, so the work is set up only once.
	if (!dst_gc_work_ready) {
		INIT_DELAYED_WORK(&dst_gc_work, dst_collector_work);
		dst_gc_work_ready = true;
	}
	schedule_delayed_work(&dst_gc_work, delay);
}

void dst_collector_work(struct work_struct *) { dst_collector_run(); }

// Walks a chain of entries, destroying the unreferenced ones; the kept
// ones are linked in front of *kept.
void dst_walk_chain(struct dst *chain, struct dst **kept, unsigned &work, unsigned &delayed)
{
	while (struct dst *dst = chain) {
		chain = dst->next;
		for (;;) {
			// Entries here can no longer be looked up afresh, so one with no references is
			// destroyed at once; the others wait for a later run.
			if (atomic_read(&dst->refcnt)) {
				dst->next = *kept;
				*kept = dst;
				delayed++;
				break;
			}
			work++;
			struct dst *child = dst_destroy(dst);
			// A still-referenced child not yet with the collector joins it here.
			if (!child || child->obsolete > 1)
				break;
			dst_mark_dead(child);
			dst = child;
		}
	}
}

// Long delays are rounded to whole seconds: were HZ 1000, 4600 ticks would become 5000, while 4000
// or less stays as it is.
unsigned long dst_round_interval(unsigned long ticks)
{
	if (ticks > 4000)
		return (ticks + HZ / 2) / HZ * HZ;
	return ticks;
}

void dst_move_to_loopback(struct dst *dst, struct netdevice *dev)
{
	// The loopback itself leaving (its namespace dies) hands its entries
	// to the initial namespace's, which stays.
	struct netdevice *lo = dev->net->loopback_dev;
	if (!lo || lo == dev)
		lo = init_net.loopback_dev;
	// The entry's device reference moves with the pointer: one is taken on the loopback and one
	// dropped on dev. The neighbour holds its own reference and is moved the same way, or dev
	// could not be released.
	dst->dev = lo;
	dev_hold(lo);
	dev_put(dev);
	struct neighbour *n = dst->neighbour;
	if (n && n->dev == dev) {
		n->dev = lo;
		dev_hold(lo);
		dev_put(dev);
	}
}

struct notifier_block dst_device_block = {
	.notifier_call = dst_device_notice,
	.priority = 0,
};

} // namespace

extern "C" {

// The new entry has no references, points to itself as its path and discards packets both ways
// until the family fills it in. Above the threshold, a family collector that returns non-zero
// makes the allocation fail.
void *dst_alloc(struct dst_ops *ops)
{
	if (ops->gc && (u32)atomic_read(&ops->entry_count) > ops->gc_threshold) {
		if (ops->gc(ops))
			return nullptr;
	}
	auto *dst = (struct dst *)kmem_cache_zalloc(ops->cache, GFP_ATOMIC);
	if (!dst)
		return nullptr;
	atomic_set(&dst->refcnt, 0);
	dst->ops = ops;
	dst->last_used = jiffies;
	dst->path = dst;
	dst->input = dst_discard;
	dst->output = dst_discard;
	atomic_inc(&ops->entry_count);
	return dst;
}
EXPORT_SYMBOL(dst_alloc);

int dst_discard(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(dst_discard);

void dst_hold(struct dst *dst) { atomic_inc(&dst->refcnt); }
EXPORT_SYMBOL(dst_hold);

// Only drops the count and never frees; an entry given to the collector is destroyed when a later
// run finds it at zero.
void dst_release(struct dst *dst)
{
	if (!dst)
		return;
	WARN_ON(atomic_read(&dst->refcnt) < 1);
	atomic_dec(&dst->refcnt);
}
EXPORT_SYMBOL(dst_release);

void dst_mark_dead(struct dst *dst)
{
	// While the device is up, holders may go on using the entry's handlers; otherwise their
	// packets are discarded. An obsolete value above 1 marks an entry as already handed to the
	// collector.
	if (!dst->dev || !(dst->dev->flags & IFF_UP)) {
		dst->input = dst_discard;
		dst->output = dst_discard;
	}
	dst->obsolete = 2;
}

void __dst_free(struct dst *dst)
{
	spin_bh_guard g(garbage.lock);
	dst_mark_dead(dst);
	dst->next = garbage.list;
	garbage.list = dst;
	// A step equal to DST_GC_INC means that a run is already scheduled or in progress, so this
	// entry only needs to be on the list.
	if (garbage.gc_step > DST_GC_INC) {
		garbage.gc_step = DST_GC_INC;
		garbage.gc_interval = DST_GC_MIN;
		dst_gc_schedule(garbage.gc_interval);
	}
}
EXPORT_SYMBOL(__dst_free);

void dst_free_or_defer(struct dst *dst)
{
	if (dst->obsolete > 1)
		return;
	if (atomic_read(&dst->refcnt) == 0) {
		// A child returned by dst_destroy is still referenced and goes to the collector in its
		// parent's place.
		dst = dst_destroy(dst);
		if (!dst)
			return;
	}
	__dst_free(dst);
}
EXPORT_SYMBOL(dst_free_or_defer);

// Destroys the entry and then drops its reference on the child, going down the chain as long as
// each child is unhashed and loses its last reference. Returns an unhashed child that others still
// hold, which the caller must pass to the collector, or null.
struct dst *dst_destroy(struct dst *dst)
{
	for (;;) {
		struct dst *child = dst->child;
		if (struct link_hdr_cache *hc = dst->hdr_cache) {
			dst->hdr_cache = nullptr;
			hdr_cache_put(hc);
		}
		if (struct neighbour *n = dst->neighbour) {
			dst->neighbour = nullptr;
			neigh_release(n);
		}
		struct dst_ops *ops = dst->ops;
		atomic_dec(&ops->entry_count);
		if (ops->destroy)
			ops->destroy(dst);
		if (dst->dev)
			dev_put(dst->dev);
		kmem_cache_free(ops->cache, dst);
		if (!child)
			return nullptr;
		// Read before the reference is dropped, since the child may be freed by another holder
		// afterwards.
		bool nohash = child->flags & DST_F_NOHASH;
		if (atomic_dec_and_test(&child->refcnt)) {
			if (!nohash)
				return nullptr;
			dst = child;
			continue;
		}
		return nohash ? child : nullptr;
	}
}
EXPORT_SYMBOL(dst_destroy);

void dst_collector_run(void)
{
	mutex_lock(&dst_gc_mutex);
	unsigned work = 0, delayed = 0;
	struct dst *kept = nullptr;
	dst_walk_chain(dst_busy_list, &kept, work, delayed);
	_spin_lock_bh(&garbage.lock.raw);
	// Each batch is detached under the lock and walked without it, so entries can still be freed
	// meanwhile; the loop repeats until the list is found empty.
	while (struct dst *chain = garbage.list) {
		garbage.list = nullptr;
		_spin_unlock_bh(&garbage.lock.raw);
		dst_walk_chain(chain, &kept, work, delayed);
		_spin_lock_bh(&garbage.lock.raw);
	}
	dst_busy_list = kept;
	if (!kept) {
		// Stopped; the next __dst_free restarts it, as its step exceeds the increment.
		garbage.gc_step = DST_GC_MAX;
	} else {
		// Backs off when at most a tenth as many entries were destroyed as kept: 5 destroyed and
		// 60 kept gives 5 <= 6 and a longer delay. With fewer than 10 kept the quotient is 0, so a
		// single destroyed entry restores the shortest delay. As the step grows too, successive
		// idle runs add one, two, then three increments, up to DST_GC_MAX.
		if (work <= delayed / 10) {
			garbage.gc_interval += garbage.gc_step;
			if (garbage.gc_interval > DST_GC_MAX)
				garbage.gc_interval = DST_GC_MAX;
			garbage.gc_step += DST_GC_INC;
		} else {
			garbage.gc_step = DST_GC_INC;
			garbage.gc_interval = DST_GC_MIN;
		}
		// Scheduled before the lock is released, so a concurrent __dst_free sees a step that
		// matches the collector's real state.
		dst_gc_schedule(dst_round_interval(garbage.gc_interval));
	}
	_spin_unlock_bh(&garbage.lock.raw);
	mutex_unlock(&dst_gc_mutex);
}

void dst_device_gone(struct dst *dst, struct netdevice *dev, int unregistering)
{
	// Called before the device is compared, so the family also hears of entries that use other
	// devices.
	if (dst->ops->dev_down)
		dst->ops->dev_down(dst, dev, unregistering);
	if (dst->dev != dev)
		return;
	// A device that is merely down keeps its entries, which now discard; one being unregistered
	// must have its references released, so its entries move to the loopback.
	if (!unregistering) {
		dst->input = dst_discard;
		dst->output = dst_discard;
		return;
	}
	dst_move_to_loopback(dst, dev);
}

int dst_device_notice(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event != NETDEV_DOWN && event != NETDEV_UNREGISTER)
		return NOTIFY_DONE;
	auto *dev = (struct netdevice *)ptr;
	int unregistering = event == NETDEV_UNREGISTER;
	// Keeps the collector from destroying entries while both lists are walked.
	mutex_lock(&dst_gc_mutex);
	for (struct dst *dst = dst_busy_list; dst; dst = dst->next)
		dst_device_gone(dst, dev, unregistering);
	struct dst *taken;
	{
		spin_bh_guard g(garbage.lock);
		// The list is taken whole so that the family's dev_down hook runs without the spinlock.
		// The entries then join the busy list, which the collector's next run examines first.
		taken = garbage.list;
		garbage.list = nullptr;
	}
	if (taken) {
		struct dst *last = taken;
		for (struct dst *dst = taken; dst; dst = dst->next) {
			dst_device_gone(dst, dev, unregistering);
			last = dst;
		}
		last->next = dst_busy_list;
		dst_busy_list = taken;
	}
	mutex_unlock(&dst_gc_mutex);
	return NOTIFY_DONE;
}

void dst_start(void)
{
	if (register_netdevice_notifier(&dst_device_block))
		panic("dst_start: cannot register the device events\n");
}

} // extern "C"
