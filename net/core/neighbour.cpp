// The neighbour cache: tables and their hashes, entry creation and
// destruction, the reachability state machine with its timers, the output
// paths, cached link headers, garbage collection and parameter records.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/etherdevice.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/netlink_abi.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include "neighbour_internal.h"

// Timers write these locks from softirqs: every holder keeps interrupts off.
using table_read = read_lock_guard<irq_mode::save>;
using table_write = write_lock_guard<irq_mode::save>;
using entry_read = read_lock_guard<irq_mode::save>;
using entry_write = write_lock_guard<irq_mode::save>;

extern "C" {
struct neigh_table *neigh_tables;
// Guards the chain of tables, not their contents; each table has its own lock for its hash and
// parameter records.
DEFINE_IRQ_RWLOCK(neigh_tbl_lock);
}

namespace {

#define NEIGH_STAT_INC(tbl, field) (per_cpu_ptr((tbl)->stats, smp_processor_id())->field++)

// Output starts from the network header, whatever a caller pushed before it.
void neigh_to_network_header(struct skbuff *skb)
{
	// With a 14-byte link header already pushed, delta is 14 and the header is cut off again. A
	// second call finds delta 0, so a packet can pass through the output paths more than once.
	long delta = skb_network_header(skb) - skb->data;
	skb->data += delta;
	skb->len -= (u32)delta;
}

// The mask works because the bucket count is a power of two. Growth changes both seed and mask, so
// the result holds only while the table lock is held.
u32 neigh_bucket(const struct neigh_table *tbl, const void *key, const struct netdevice *dev)
{
	return tbl->hash(key, dev) & tbl->bucket_mask;
}

// The smallest order whose pages hold the bytes: 12000 bytes pass 4096 and 8192 and stop at 16384,
// order 2.
unsigned neigh_pages_order(size_t bytes)
{
	unsigned order = 0;
	while ((4096ul << order) < bytes)
		order++;
	return order;
}

struct neighbour **neigh_buckets_alloc(unsigned count)
{
	size_t bytes = count * sizeof(struct neighbour *);
	// The size alone decides between slab and pages, and neigh_buckets_free decides the same way,
	// so it must be given the count used here. With 8-byte pointers 512 buckets still come from
	// the slab and 1024 take pages.
	if (bytes <= 4096)
		return (struct neighbour **)kzalloc(bytes, GFP_ATOMIC);
	return (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, neigh_pages_order(bytes));
}

void neigh_buckets_free(struct neighbour **b, unsigned count)
{
	size_t bytes = count * sizeof(struct neighbour *);
	if (bytes <= 4096)
		kfree(b);
	else
		free_pages((unsigned long)b, neigh_pages_order(bytes));
}

// Runs under the table's write lock. If the allocation fails the old buckets simply stay in use
// with longer chains.
void neigh_buckets_grow(struct neigh_table *tbl, unsigned count)
{
	NEIGH_STAT_INC(tbl, hash_grows);
	BUG_ON(count & (count - 1));
	struct neighbour **fresh = neigh_buckets_alloc(count);
	if (!fresh)
		return;
	unsigned old_count = tbl->bucket_mask + 1;
	// The seed changes only once the new buckets exist: the entries in the old ones were placed
	// under the old seed.
	get_random_bytes(&tbl->hash_seed, sizeof(tbl->hash_seed));
	for (unsigned i = 0; i < old_count; i++) {
		struct neighbour *n = tbl->buckets[i];
		while (n) {
			struct neighbour *next = n->next;
			u32 h = tbl->hash(n->key, n->dev) & (count - 1);
			n->next = fresh[h];
			fresh[h] = n;
			n = next;
		}
	}
	struct neighbour **old = tbl->buckets;
	tbl->buckets = fresh;
	tbl->bucket_mask = count - 1;
	neigh_buckets_free(old, old_count);
}

// The timer of a timed entry holds a reference on it.
void neigh_timer_start(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (mod_timer(&n->timer, when)) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
	}
}

// The timer's reference is dropped only if the timer was really removed; a handler already running
// releases it itself at its end. The test reads n->state, so call this before changing the state.
int neigh_timer_stop(struct neighbour *n)
{
	if ((n->state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return 1;
	}
	return 0;
}

// Moves the entry and its cached headers to the slow path, where the next packet meets
// neigh_event_send and can start a new check of the address.
void neigh_mark_suspect(struct neighbour *n)
{
	n->output = n->ops->slow_output;
	for (struct link_hdr_cache *hc = n->hdr_caches; hc; hc = hc->next)
		hc->output = n->ops->slow_output;
}

// The reverse of neigh_mark_suspect: packets skip the state check until the entry is marked
// suspect again.
void neigh_mark_connected(struct neighbour *n)
{
	n->output = n->ops->fast_output;
	for (struct link_hdr_cache *hc = n->hdr_caches; hc; hc = hc->next)
		hc->output = n->ops->cached_output;
}

struct neighbour *neigh_entry_new(struct neigh_table *tbl)
{
	// The entry counts itself before it exists, so parallel creations see each other. With
	// thresholds 512 and 1024, a count of 600 collects at most every 5 seconds and creates anyway;
	// at 1024 it collects at once and fails if nothing was freed.
	int before = atomic_inc_return(&tbl->entry_count) - 1;
	unsigned long now = jiffies;
	if (before >= tbl->gc_thresh3 ||
	    (before >= tbl->gc_thresh2 && time_after(now, tbl->last_forced_gc + 5 * HZ))) {
		if (!neigh_gc_now(tbl) && before >= tbl->gc_thresh3) {
			atomic_dec(&tbl->entry_count);
			return (struct neighbour *)ERR_PTR(-ENOBUFS);
		}
	}
	auto *n = (struct neighbour *)kmem_cache_zalloc(tbl->cache, GFP_ATOMIC);
	if (!n) {
		atomic_dec(&tbl->entry_count);
		return (struct neighbour *)ERR_PTR(-ENOBUFS);
	}
	skb_queue_init(&n->unres_queue);
	__rwlock_init(&n->lock.raw, "&n->lock", nullptr);
	n->state = NUD_NONE;
	n->output = neigh_drop_output;
	n->used = n->updated = now;
	// The entry starts on the table's own parameters with a reference on them; neigh_destroy puts
	// whichever record n->params names by then.
	n->params = &tbl->params;
	atomic_inc(&tbl->params.refcnt);
	init_timer(&n->timer);
	n->timer.function = neigh_state_timer_run;
	n->timer.data = (unsigned long)n;
	NEIGH_STAT_INC(tbl, allocs);
	n->table = tbl;
	atomic_set(&n->refcnt, 1);
	// Dead until neigh_create links it into the hash. An entry that fails on the way can then be
	// released, as neigh_destroy refuses one not marked dead.
	n->dead = 1;
	return n;
}

// Entries taken out of the hash wait on a chain through their hash link
// for the table lock's release: the deletion report cannot go out with
// interrupts off.
void neigh_release_unlinked(struct neighbour *chain)
{
	while (struct neighbour *n = chain) {
		chain = n->next;
		n->next = nullptr;
		neigh_unlink_release(n);
	}
}

// Moves the entry's waiting packets onto dropped, for the caller to free once
// it holds no interrupt-saving lock: the last reference of a packet's
// connection may go with it, and that teardown takes bottom-half locks.
void neigh_queue_take(struct neighbour *n, struct packet_queue *dropped)
{
	while (struct skbuff *skb = skb_dequeue(&n->unres_queue))
		skb_queue_tail(dropped, skb);
}

// Takes every entry of dev (all when none) out of the hash, onto the
// returned chain; their waiting packets go to dropped. Table lock held as
// writer.
struct neighbour *neigh_drop_dev_entries(struct neigh_table *tbl, struct netdevice *dev,
					 struct packet_queue *dropped)
{
	struct neighbour *gone = nullptr;
	for (u32 i = 0; i <= tbl->bucket_mask; i++) {
		struct neighbour **np = &tbl->buckets[i];
		while (struct neighbour *n = *np) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			{
				entry_write g(n->lock);
				neigh_timer_stop(n);
				n->dead = 1;
				// One reference is the hash's own, and it passes to the returned chain. Any more
				// belong to users who may still send through the entry.
				if (atomic_read(&n->refcnt) != 1) {
					// Someone still holds it: it must carry no more packets.
					neigh_queue_take(n, dropped);
					n->output = neigh_drop_output;
					n->state = (n->state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
				}
			}
			n->next = gone;
			gone = n;
		}
	}
	return gone;
}

void neigh_periodic_gc_run(unsigned long data) { neigh_periodic_gc((struct neigh_table *)data); }

// Drops the reference the record was created with. Neighbours may hold others, so the record can
// outlive the grace period.
void neigh_parms_free_rcu(struct rcu_head *head)
{
	neigh_parms_put(container_of(head, struct neigh_parms, rcu_head));
}

} // namespace

extern "C" {

// Frees every entry that only the hash refers to, unless it is permanent, and returns 1 if there
// was one. An armed timer holds a reference of its own, so timed entries are spared. It takes the
// table lock itself, so the caller must not hold it.
int neigh_gc_now(struct neigh_table *tbl)
{
	int freed = 0;
	struct neighbour *gone = nullptr;
	NEIGH_STAT_INC(tbl, forced_gc_runs);
	table_write g(tbl->lock);
	for (u32 i = 0; i <= tbl->bucket_mask; i++) {
		struct neighbour **np = &tbl->buckets[i];
		while (struct neighbour *n = *np) {
			bool drop = false;
			{
				entry_write eg(n->lock);
				// The count cannot rise through a lookup here, since lookups need the table lock
				// that is held as writer.
				if (atomic_read(&n->refcnt) == 1 && !(n->state & NUD_PERMANENT)) {
					*np = n->next;
					n->dead = 1;
					drop = true;
				}
			}
			if (drop) {
				freed = 1;
				n->next = gone;
				gone = n;
				continue;
			}
			np = &n->next;
		}
	}
	// Noted even when nothing was freed, so that neigh_entry_new does not repeat a fruitless walk
	// for each entry between the two upper thresholds.
	tbl->last_forced_gc = jiffies;
	g.unlock();
	neigh_release_unlinked(gone);
	return freed;
}

void neigh_periodic_gc(struct neigh_table *tbl)
{
	NEIGH_STAT_INC(tbl, periodic_gc_runs);
	unsigned long now = jiffies;
	struct neighbour *gone = nullptr;
	table_write g(tbl->lock);
	// Every 300 seconds each parameter record draws a new reachable time, so entries do not keep
	// expiring in step.
	if (time_after(now, tbl->last_reach_draw + 300 * HZ)) {
		tbl->last_reach_draw = now;
		for (struct neigh_parms *p = &tbl->params; p; p = p->next)
			p->reachable_time = (int)neigh_rand_reach_time(p->base_reachable_time);
	}
	// Each run cleans a single bucket and leaves the next one for the following run, which keeps
	// the time under the lock short.
	struct neighbour **np = &tbl->buckets[tbl->gc_bucket];
	tbl->gc_bucket = (tbl->gc_bucket + 1) & tbl->bucket_mask;
	while (struct neighbour *n = *np) {
		bool drop = false;
		{
			entry_write eg(n->lock);
			if (!(n->state & (NUD_PERMANENT | NUD_IN_TIMER))) {
				// A confirmation counts as use, so an entry confirmed recently is not aged out for
				// want of packets.
				if (time_before(n->used, n->confirmed))
					n->used = n->confirmed;
				if (atomic_read(&n->refcnt) == 1 &&
				    (n->state == NUD_FAILED || time_after(now, n->used + n->params->gc_stale_time))) {
					*np = n->next;
					n->dead = 1;
					drop = true;
				}
			}
		}
		if (drop) {
			n->next = gone;
			gone = n;
			continue;
		}
		np = &n->next;
	}
	// Spreads one round of the table over half the base reachable time. With HZ 1000, a base of
	// 30000 ticks and 16 buckets, the next run is 937 ticks away; with 2 buckets 7500 ticks are
	// rounded to 8000, whole seconds.
	unsigned long next = (unsigned long)(tbl->params.base_reachable_time / 2) / (tbl->bucket_mask + 1);
	if (next < 1)
		next = 1;
	if (next > HZ)
		next = (next + HZ / 2) / HZ * HZ;
	mod_timer(&tbl->gc_timer, now + next);
	g.unlock();
	neigh_release_unlinked(gone);
}

void neigh_state_timer_run(unsigned long data) { neigh_state_timer((struct neighbour *)data); }

// Runs on the reference the armed timer held and gives it back at the end; arming again takes a
// new one. Packets, solicitations and reports are handled after the lock is released.
void neigh_state_timer(struct neighbour *n)
{
	unsigned long now = jiffies;
	unsigned long next = now + HZ;
	bool notify = false;
	struct skbuff *solicit_copy = nullptr;
	bool solicit = false;
	struct packet_queue dropped;
	skb_queue_init(&dropped);
	unsigned long irqf = _write_lock_irqsave(&n->lock.raw);
	struct neigh_parms *p = n->params;
	u8 state = n->state;
	// The state may have changed between the timer firing and the lock being taken, when
	// neigh_timer_stop came too late to remove it.
	if (!(state & NUD_IN_TIMER))
		goto out;
	if (state & NUD_REACHABLE) {
		// The timer is not moved at each confirmation. It fires at the old time, sees the newer
		// one and sleeps on until that runs out.
		if (time_before_eq(now, n->confirmed + p->reachable_time)) {
			next = n->confirmed + p->reachable_time;
		} else if (time_before_eq(now, n->used + p->delay_first_probe_time)) {
			n->state = NUD_DELAY;
			n->updated = now;
			neigh_mark_suspect(n);
			next = now + p->delay_first_probe_time;
		} else {
			n->state = NUD_STALE;
			n->updated = now;
			neigh_mark_suspect(n);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		// A confirmation during the delay, such as from traffic in the other direction, saves the
		// probes altogether.
		if (time_before_eq(now, n->confirmed + p->delay_first_probe_time)) {
			n->state = NUD_REACHABLE;
			n->updated = now;
			neigh_mark_connected(n);
			notify = true;
			next = n->confirmed + p->reachable_time;
		} else {
			n->state = NUD_PROBE;
			n->updated = now;
			atomic_set(&n->probes, 0);
			next = now + p->retrans_time;
		}
	} else {
		next = now + p->retrans_time;
	}
	if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
		// An incomplete entry starts with its count at ucast_solicit, so only the other probes
		// remain. With ucast 3, app 0 and mcast 3 the limit is 6 and the count starts at 3: three
		// tries. A probed entry counts from 0 up to 3.
		int limit = p->ucast_solicit;
		if (n->state & NUD_INCOMPLETE)
			limit += p->app_solicit + p->mcast_solicit;
		if (atomic_read(&n->probes) >= limit) {
			n->state = NUD_FAILED;
			n->updated = now;
			notify = true;
			NEIGH_STAT_INC(n->table, res_failed);
			// The report may come back to this entry, hence without the lock.
			struct skbuff *skb;
			// The state is tested again on each round because the lock was given up in between and
			// an update may have changed it.
			while (n->state == NUD_FAILED && (skb = skb_dequeue(&n->unres_queue))) {
				_write_unlock_irqrestore(&n->lock.raw, irqf);
				n->ops->report_unreachable(n, skb);
				irqf = _write_lock_irqsave(&n->lock.raw);
			}
			neigh_queue_take(n, &dropped);
		}
	}
	if (n->state & NUD_IN_TIMER) {
		// However short the configured times are, the timer waits at least half a second.
		if (time_before(next, now + HZ / 2))
			next = now + HZ / 2;
		// mod_timer returns 0 when the timer was not pending, and only then is there a new timer
		// that needs a reference.
		if (!mod_timer(&n->timer, next))
			neigh_hold(n);
	}
	if (n->state & (NUD_INCOMPLETE | NUD_PROBE)) {
		// The solicitation gets a copy because the queued packet may be sent or dropped by others
		// as soon as the lock is released.
		if (struct skbuff *first = skb_queue_first(&n->unres_queue))
			solicit_copy = skb_copy(first, GFP_ATOMIC);
		solicit = true;
	}
out:
	_write_unlock_irqrestore(&n->lock.raw, irqf);
	skb_queue_purge(&dropped);
	if (solicit) {
		n->ops->send_solicit(n, solicit_copy);
		atomic_inc(&n->probes);
		if (solicit_copy)
			kfree_skb(solicit_copy);
	}
	if (notify)
		neigh_report_update(n);
	neigh_release(n);
}

unsigned long neigh_rand_reach_time(unsigned long base)
{
	// Spread from half to one and a half times the base: 30000 gives 15000 to 44999. A base of 0
	// is handled apart, as it cannot divide.
	return base ? (random32() % base) + (base >> 1) : 0;
}
EXPORT_SYMBOL(neigh_rand_reach_time);

// The entry comes back with a reference the caller must release. It is taken under the table lock,
// which keeps the collectors from freeing the entry first.
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *key, struct netdevice *dev)
{
	NEIGH_STAT_INC(tbl, lookups);
	table_read g(tbl->lock);
	for (struct neighbour *n = tbl->buckets[neigh_bucket(tbl, key, dev)]; n; n = n->next)
		if (n->dev == dev && !memcmp(n->key, key, tbl->key_bytes)) {
			neigh_hold(n);
			NEIGH_STAT_INC(tbl, hits);
			return n;
		}
	return nullptr;
}
EXPORT_SYMBOL(neigh_lookup);

struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net_namespace *net, const void *key)
{
	NEIGH_STAT_INC(tbl, lookups);
	table_read g(tbl->lock);
	// The bucket is computed without a device, so this finds entries only in tables whose hash
	// gives the same bucket with and without one.
	for (struct neighbour *n = tbl->buckets[neigh_bucket(tbl, key, nullptr)]; n; n = n->next)
		if (!memcmp(n->key, key, tbl->key_bytes) && n->dev->net == net) {
			neigh_hold(n);
			NEIGH_STAT_INC(tbl, hits);
			return n;
		}
	return nullptr;
}
EXPORT_SYMBOL(neigh_lookup_nodev);

// Builds the entry without the table lock, then takes the lock to link it. Returns a referenced
// entry, which may be one that another caller linked first, or an error pointer and never null.
struct neighbour *neigh_create(struct neigh_table *tbl, const void *key, struct netdevice *dev)
{
	struct neighbour *n = neigh_entry_new(tbl);
	if (IS_ERR(n))
		return n;
	memcpy(n->key, key, tbl->key_bytes);
	n->dev = dev;
	// Held before the steps that can fail, because releasing the entry puts the device in
	// neigh_destroy.
	dev_hold(dev);
	if (tbl->entry_init) {
		if (int err = tbl->entry_init(n); err < 0) {
			neigh_release(n);
			return (struct neighbour *)ERR_PTR(err);
		}
	}
	if (n->params->setup) {
		if (int err = n->params->setup(n); err < 0) {
			neigh_release(n);
			return (struct neighbour *)ERR_PTR(err);
		}
	}
	// Twice the base lies beyond the longest reachable time that can be drawn, so a new entry does
	// not pass for a confirmed one.
	n->confirmed = jiffies - (2ul * n->params->base_reachable_time);

	table_write g(tbl->lock);
	// Keeps about one entry per bucket: the third entry of a table with 2 buckets makes it 4. The
	// new entry is already in the count.
	if ((u32)atomic_read(&tbl->entry_count) > tbl->bucket_mask + 1)
		neigh_buckets_grow(tbl, (tbl->bucket_mask + 1) << 1);
	// The record may have been released while the entry was being set up. The flag is set under
	// this same lock, so no entry is linked on a dead record.
	if (n->params->dead) {
		g.unlock();
		neigh_release(n);
		return (struct neighbour *)ERR_PTR(-EINVAL);
	}
	// Computed after the possible growth, which changes the seed and the mask.
	u32 h = neigh_bucket(tbl, key, dev);
	// Another caller may have created the same neighbour meanwhile; that entry wins and the new
	// one is thrown away.
	for (struct neighbour *o = tbl->buckets[h]; o; o = o->next)
		if (o->dev == dev && !memcmp(o->key, key, tbl->key_bytes)) {
			neigh_hold(o);
			g.unlock();
			neigh_release(n);
			return o;
		}
	n->next = tbl->buckets[h];
	tbl->buckets[h] = n;
	n->dead = 0;
	// The first reference now belongs to the hash, this second one to the caller.
	neigh_hold(n);
	return n;
}
EXPORT_SYMBOL(neigh_create);

// Learns from a neighbour's own request. A missing entry is created only if the address is known
// or the device uses none. The address is taken over but left stale, since a request does not
// prove that the way back works. A failed creation returns null, and an entry found comes with a
// reference.
struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *key,
				 struct netdevice *dev)
{
	struct neighbour *n = neigh_lookup(tbl, key, dev);
	if (!n && (lladdr || !dev->addr_len)) {
		n = neigh_create(tbl, key, dev);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (n)
		(void)neigh_update(n, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return n;
}
EXPORT_SYMBOL(neigh_event_ns);

// The callback runs with the table lock held and interrupts off, so it must not sleep, nor change
// the table.
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	table_read g(tbl->lock);
	for (u32 i = 0; i <= tbl->bucket_mask; i++)
		for (struct neighbour *n = tbl->buckets[i]; n; n = n->next)
			cb(n, cookie);
}
EXPORT_SYMBOL(neigh_for_each);

// Changes the hash links without taking the table lock, so the caller must hold it as writer. The
// callback runs under the entry's lock and returns nonzero to have the entry removed.
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	for (u32 i = 0; i <= tbl->bucket_mask; i++) {
		struct neighbour **np = &tbl->buckets[i];
		while (struct neighbour *n = *np) {
			bool drop;
			{
				entry_write eg(n->lock);
				drop = cb(n) != 0;
				if (drop) {
					*np = n->next;
					n->dead = 1;
				}
			}
			if (drop) {
				neigh_unlink_release(n);
				continue;
			}
			np = &n->next;
		}
	}
}
EXPORT_SYMBOL(__neigh_for_each_release);

// Returns 0 when the caller may send the packet now, and 1 when it may not; the packet then has
// been queued or freed and must not be touched again.
int __neigh_event_send(struct neighbour *n, struct skbuff *skb)
{
	unsigned long now = jiffies;
	entry_write g(n->lock);
	if (n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		return 0;
	struct neigh_parms *p = n->params;
	if (!(n->state & (NUD_STALE | NUD_INCOMPLETE))) {
		if (p->mcast_solicit + p->app_solicit > 0) {
			// Unicast probes make no sense without an address, so they count as already spent;
			// neigh_state_timer sets its limit to match.
			atomic_set(&n->probes, p->ucast_solicit);
			n->state = NUD_INCOMPLETE;
			n->updated = now;
			// The first solicitation is sent by the timer a tick later, not from the sender's
			// path.
			neigh_timer_start(n, now + 1);
		} else {
			n->state = NUD_FAILED;
			n->updated = now;
			g.unlock();
			if (skb)
				kfree_skb(skb);
			return 1;
		}
	} else if (n->state & NUD_STALE) {
		// A stale address is still used: the packet goes out at once, and probing begins only if
		// no confirmation arrives during the delay.
		n->state = NUD_DELAY;
		n->updated = now;
		neigh_timer_start(n, now + p->delay_first_probe_time);
	}
	if (n->state == NUD_INCOMPLETE) {
		if (skb) {
			struct skbuff *old = nullptr;
			// A full queue loses its oldest packet in favour of the new one: with unres_qlen 3 the
			// fourth arrival pushes out the first.
			if (skb_queue_len(&n->unres_queue) >= (u32)p->unres_qlen) {
				old = skb_dequeue(&n->unres_queue);
				NEIGH_STAT_INC(n->table, unresolved_discards);
			}
			skb_queue_tail(&n->unres_queue, skb);
			// The oldest may hold its connection's last reference.
			g.unlock();
			if (old)
				kfree_skb(old);
		}
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(__neigh_event_send);

// Brings in a new state and address, from a protocol or an administrator. It settles first which
// address and state win, then moves the timer, the address with its cached headers and the output
// path, and at last sends what was waiting. Returns 0 also when a different address is ignored for
// want of an override flag.
int neigh_update(struct neighbour *n, const u8 *lladdr, u8 state, u32 flags)
{
	unsigned long now = jiffies;
	struct netdevice *dev = n->dev;
	bool notify = false;
	bool update_router = false;
	int err = -EPERM;
	struct packet_queue dropped;
	skb_queue_init(&dropped);
	unsigned long irqf = _write_lock_irqsave(&n->lock.raw);
	u8 old = n->state;
	// Fixed entries yield only to an administrator.
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT)))
		goto out;

	// A state without a usable address just stops the timer; the address stored so far is not
	// touched.
	if (!(state & NUD_VALID)) {
		neigh_timer_stop(n);
		if (old & NUD_CONNECTED)
			neigh_mark_suspect(n);
		n->state = state;
		notify = old & NUD_VALID;
		err = 0;
		goto out;
	}

	{
		bool changed = true;
		// Devices without link addresses have nothing to compare, so whatever was passed counts as
		// unchanged.
		if (!dev->addr_len) {
			lladdr = n->hw_addr;
			changed = false;
		} else if (lladdr) {
			if ((old & NUD_VALID) && !memcmp(lladdr, n->hw_addr, dev->addr_len))
				changed = false;
		} else {
			err = -EINVAL;
			if (!(old & NUD_VALID))
				goto out;
			lladdr = n->hw_addr;
			changed = false;
		}
		if (state & NUD_CONNECTED)
			n->confirmed = now;
		n->updated = now;
		err = 0;
		update_router = flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
		if (old & NUD_VALID) {
			// A different address without the override flag is not taken over. With the weak flag
			// a connected entry keeps its address but turns stale, so that it is checked;
			// otherwise the update ends here.
			if (changed && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
				update_router = false;
				if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
					lladdr = n->hw_addr;
					changed = false;
					state = NUD_STALE;
				} else {
					goto out;
				}
			} else if (!changed && state == NUD_STALE &&
				   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
				state = old;
			}
		}
		if (state != old) {
			// The stop has to see the old state to know whether a timer runs, so the new state is
			// stored only afterwards.
			neigh_timer_stop(n);
			if (state & NUD_IN_TIMER)
				neigh_timer_start(n, now + ((state & NUD_REACHABLE) ? n->params->reachable_time : 0));
			n->state = state;
		}
		if (changed) {
			memcpy(n->hw_addr, lladdr, dev->addr_len);
			if (dev->header_ops && dev->header_ops->cache_update)
				for (struct link_hdr_cache *hc = n->hdr_caches; hc; hc = hc->next) {
					// Senders copy cached headers without the entry's lock; the sequence count
					// lets them notice a rewrite and read again.
					_spin_lock(&hc->lock.lock);
					__seq_write_begin(&hc->lock.sequence);
					dev->header_ops->cache_update(hc, dev, n->hw_addr);
					__seq_write_end(&hc->lock.sequence);
					_spin_unlock(&hc->lock.lock);
				}
			// Confirmations of the old address say nothing about the new one, so the time is set
			// back beyond any reachable time.
			if (!(state & NUD_CONNECTED))
				n->confirmed = now - (2ul * n->params->base_reachable_time);
			notify = true;
		}
		if (state != old) {
			if (state & NUD_CONNECTED)
				neigh_mark_connected(n);
			else
				neigh_mark_suspect(n);
			if (!(old & NUD_VALID)) {
				// Output may come back to this entry: send without its lock.
				struct skbuff *skb;
				while ((n->state & NUD_VALID) && (skb = skb_dequeue(&n->unres_queue))) {
					// The packet's route may name another neighbour than the one that was
					// resolved, and that one knows how to send it.
					struct neighbour *via = (skb->route && skb->route->neighbour) ? skb->route->neighbour : n;
					_write_unlock_irqrestore(&n->lock.raw, irqf);
					via->output(skb);
					irqf = _write_lock_irqsave(&n->lock.raw);
				}
				neigh_queue_take(n, &dropped);
			}
		}
	}
out:
	if (update_router)
		n->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (n->flags | NTF_ROUTER) : (n->flags & ~NTF_ROUTER);
	_write_unlock_irqrestore(&n->lock.raw, irqf);
	skb_queue_purge(&dropped);
	if (notify)
		neigh_report_update(n);
	return err;
}
EXPORT_SYMBOL(neigh_update);

int neigh_drop_output(struct skbuff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}
EXPORT_SYMBOL(neigh_drop_output);

void hdr_cache_free(struct link_hdr_cache *hc) { kfree(hc); }

// Attaches the link header for this protocol to the route, building it on first use. The caller
// holds the entry's lock as writer. If there is no memory or the device cannot cache the header,
// the route stays without one and packets have theirs built singly.
void neigh_hdr_cache_bind(struct neighbour *n, struct dst *dst, u16 protocol)
{
	struct link_hdr_cache *hc = n->hdr_caches;
	while (hc && hc->protocol != protocol)
		hc = hc->next;
	if (!hc) {
		hc = (struct link_hdr_cache *)kzalloc(sizeof(*hc), GFP_ATOMIC);
		if (!hc)
			return;
		seqlock_init(&hc->lock);
		hc->protocol = protocol;
		hc->len = 0;
		if (dst->dev->header_ops->cache(n, hc)) {
			kfree(hc);
			return;
		}
		// This reference is for the neighbour's list; the one below is for the route, so a header
		// can outlive its neighbour.
		atomic_inc(&hc->refcnt);
		hc->next = n->hdr_caches;
		n->hdr_caches = hc;
		hc->output = (n->state & NUD_CONNECTED) ? n->ops->cached_output : n->ops->slow_output;
	}
	atomic_inc(&hc->refcnt);
	dst->hdr_cache = hc;
}
EXPORT_SYMBOL(neigh_hdr_cache_bind);

int neigh_resolve_output(struct skbuff *skb)
{
	struct dst *dst = skb->route;
	struct neighbour *n = dst ? dst->neighbour : nullptr;
	if (!n) {
		printk("neigh_resolve_output: dst=%p neigh=%p\n", (void *)dst, (void *)nullptr);
		kfree_skb(skb);
		return -EINVAL;
	}
	neigh_to_network_header(skb);
	// Nonzero means the packet is waiting in the queue or already freed, so it is no longer ours.
	if (neigh_event_send(n, skb, jiffies))
		return 0;
	struct netdevice *dev = n->dev;
	int err;
	if (dev->header_ops && dev->header_ops->cache && !dst->hdr_cache) {
		entry_write g(n->lock);
		// Tested again under the lock, as another sender on the same route may have bound a header
		// since the first test.
		if (!dst->hdr_cache)
			neigh_hdr_cache_bind(n, dst, dst->ops->protocol);
		err = dev->header_ops->create(skb, dev, eth_htons(skb->protocol), n->hw_addr, nullptr, skb->len);
	} else {
		entry_read g(n->lock);
		err = dev->header_ops->create(skb, dev, eth_htons(skb->protocol), n->hw_addr, nullptr, skb->len);
	}
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return n->ops->xmit(skb);
}
EXPORT_SYMBOL(neigh_resolve_output);

// Sends without asking for the state, so it belongs only to entries that neigh_mark_connected has
// switched over. The lock keeps the address from changing while it is copied into the header.
int neigh_connected_output(struct skbuff *skb)
{
	struct neighbour *n = skb->route->neighbour;
	struct netdevice *dev = n->dev;
	neigh_to_network_header(skb);
	int err;
	{
		entry_read g(n->lock);
		err = dev->header_ops->create(skb, dev, eth_htons(skb->protocol), n->hw_addr, nullptr, skb->len);
	}
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return n->ops->xmit(skb);
}
EXPORT_SYMBOL(neigh_connected_output);

int neigh_compat_output(struct skbuff *skb)
{
	struct netdevice *dev = skb->dev;
	neigh_to_network_header(skb);
	if (dev->header_ops->create(skb, dev, eth_htons(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
	    dev->header_ops->rebuild(skb))
		return 0;
	return dev_queue_xmit(skb);
}
EXPORT_SYMBOL(neigh_compat_output);

// Runs when the last reference is gone. An entry still linked in the hash is reported and left
// alone, since freeing it would leave the hash pointing at freed memory.
void neigh_destroy(struct neighbour *n)
{
	NEIGH_STAT_INC(n->table, destroys);
	if (!n->dead) {
		printk(KERN_WARNING "Destroying alive neighbour %p\n", (void *)n);
		dump_stack();
		return;
	}
	// A pending timer holds a reference, so none can be left once the count has reached zero.
	if (neigh_timer_stop(n))
		printk(KERN_WARNING "Impossible event.\n");
	while (struct link_hdr_cache *hc = n->hdr_caches) {
		n->hdr_caches = hc->next;
		_spin_lock(&hc->lock.lock);
		__seq_write_begin(&hc->lock.sequence);
		// Routes may still hold this header, so it is made to drop packets before the list's
		// reference goes.
		hc->output = neigh_drop_output;
		__seq_write_end(&hc->lock.sequence);
		_spin_unlock(&hc->lock.lock);
		hdr_cache_put(hc);
	}
	skb_queue_purge(&n->unres_queue);
	dev_put(n->dev);
	neigh_parms_put(n->params);
	struct neigh_table *tbl = n->table;
	// An entry taken out of the hash but still held counts towards the table's limits until here.
	atomic_dec(&tbl->entry_count);
	kmem_cache_free(tbl->cache, n);
}
EXPORT_SYMBOL(neigh_destroy);

// Takes over the reference the hash held. The report needs the entry intact, so the release comes
// last.
void neigh_unlink_release(struct neighbour *n)
{
	if (n->params->cleanup)
		n->params->cleanup(n);
	neigh_send_event(n, RTM_DELNEIGH, 0);
	neigh_release(n);
}

// Removes the device's neighbours and proxy entries; a null device means all neighbours. Packets
// and entries are released after the lock, with interrupts back as the caller had them.
int neigh_ifdown(struct neigh_table *tbl, struct netdevice *dev)
{
	struct neighbour *gone;
	struct packet_queue dropped;
	skb_queue_init(&dropped);
	{
		table_write g(tbl->lock);
		gone = neigh_drop_dev_entries(tbl, dev, &dropped);
		pneigh_ifdown(tbl, dev);
	}
	skb_queue_purge(&dropped);
	neigh_release_unlinked(gone);
	// Waits for a running handler, so that it is not at work on the queue while that is emptied.
	del_timer_sync(&tbl->proxy_timer);
	proxy_queue_purge(tbl);
	return 0;
}
EXPORT_SYMBOL(neigh_ifdown);

// Cached neighbours go because they were learned under the old address; proxy entries stay, unlike
// in neigh_ifdown.
void neigh_changeaddr(struct neigh_table *tbl, struct netdevice *dev)
{
	struct neighbour *gone;
	struct packet_queue dropped;
	skb_queue_init(&dropped);
	{
		table_write g(tbl->lock);
		gone = neigh_drop_dev_entries(tbl, dev, &dropped);
	}
	skb_queue_purge(&dropped);
	neigh_release_unlinked(gone);
}
EXPORT_SYMBOL(neigh_changeaddr);

void neigh_parms_free(struct neigh_parms *p) { kfree(p); }

// Gives a device its own copy of the table's default record. The driver may adjust the copy or
// refuse it by returning nonzero, which is why this happens before the device is held and the
// record linked.
struct neigh_parms *neigh_parms_alloc(struct netdevice *dev, struct neigh_table *tbl)
{
	struct neigh_parms *tmpl = &tbl->params;
	while (tmpl && tmpl->dev)
		tmpl = tmpl->next;
	if (!tmpl)
		return nullptr;
	auto *p = (struct neigh_parms *)kmalloc(sizeof(struct neigh_parms), GFP_KERNEL);
	if (!p)
		return nullptr;
	*p = *tmpl;
	p->table = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time(p->base_reachable_time);
	if (dev->op_neigh_setup && dev->op_neigh_setup(dev, p)) {
		kfree(p);
		return nullptr;
	}
	dev_hold(dev);
	p->dev = dev;
	p->net = dev->net;
	p->sysctl_state = nullptr;
	p->dead = 0;
	table_write g(tbl->lock);
	p->next = tbl->params.next;
	tbl->params.next = p;
	return p;
}
EXPORT_SYMBOL(neigh_parms_alloc);

// Unlinks the record and marks it dead in one step under the table lock. Neighbours already using
// it keep their references, and it goes away with the last of them. The table's own record is
// never released this way.
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	if (!parms || parms == &tbl->params)
		return;
	{
		table_write g(tbl->lock);
		for (struct neigh_parms **pp = &tbl->params.next; *pp; pp = &(*pp)->next)
			if (*pp == parms) {
				*pp = parms->next;
				parms->dead = 1;
				g.unlock();
				if (parms->dev)
					dev_put(parms->dev);
				call_rcu(&parms->rcu_head, neigh_parms_free_rcu);
				return;
			}
	}
	printk("neigh_parms_release: not found\n");
}
EXPORT_SYMBOL(neigh_parms_release);

void neigh_table_init_no_netlink(struct neigh_table *tbl)
{
	unsigned long now = jiffies;
	tbl->params.net = &init_net;
	atomic_set(&tbl->params.refcnt, 1);
	tbl->params.reachable_time = (int)neigh_rand_reach_time(tbl->params.base_reachable_time);
	tbl->params.table = tbl;
	// A table may bring its own cache; otherwise one is made for its entry size.
	if (!tbl->cache)
		tbl->cache = kmem_cache_create(tbl->id, (size_t)tbl->entry_bytes, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	tbl->stats = alloc_percpu(struct neigh_stats);
	if (!tbl->stats)
		panic("cannot create neighbour cache statistics");
	if (neigh_proc_create(tbl))
		panic("cannot create neighbour proc dir entry");
	// Starts with two buckets and leaves the rest to neigh_create. The mask must match the count,
	// here 2 - 1.
	tbl->bucket_mask = 1;
	tbl->buckets = neigh_buckets_alloc(2);
	tbl->proxy_buckets = (struct proxy_entry **)kzalloc(sizeof(struct proxy_entry *) * (PNEIGH_HASHMASK + 1), GFP_KERNEL);
	if (!tbl->buckets || !tbl->proxy_buckets)
		panic("cannot allocate neighbour cache hashes");
	get_random_bytes(&tbl->hash_seed, sizeof(tbl->hash_seed));
	__rwlock_init(&tbl->lock.raw, "&tbl->lock", nullptr);
	init_timer(&tbl->gc_timer);
	tbl->gc_timer.function = neigh_periodic_gc_run;
	tbl->gc_timer.data = (unsigned long)tbl;
	mod_timer(&tbl->gc_timer, now + 1);
	init_timer(&tbl->proxy_timer);
	tbl->proxy_timer.function = neigh_proxy_timer_run;
	tbl->proxy_timer.data = (unsigned long)tbl;
	skb_queue_init(&tbl->proxy_pending);
	tbl->last_forced_gc = now;
	// Set ahead of now, which puts off the first new draw: a reachable time of 30 seconds makes it
	// 600 + 300 = 900 seconds after the start.
	tbl->last_reach_draw = now + 20ul * tbl->params.reachable_time;
}
EXPORT_SYMBOL(neigh_table_init_no_netlink);

void neigh_table_init(struct neigh_table *tbl)
{
	neigh_table_init_no_netlink(tbl);
	table_write g(neigh_tbl_lock);
	for (struct neigh_table *t = neigh_tables; t; t = t->next)
		if (t->family == tbl->family) {
			printk(KERN_ERR "NEIGH: Registering multiple tables for family %d\n", tbl->family);
			dump_stack();
			// A second table for a family is only reported; it is still linked, ahead of the
			// first.
			break;
		}
	tbl->next = neigh_tables;
	neigh_tables = tbl;
}
EXPORT_SYMBOL(neigh_table_init);

// Takes the table down in order: timers first, so nothing walks the hash, then all entries, and
// the buckets, statistics and cache after them.
int neigh_table_clear(struct neigh_table *tbl)
{
	del_timer_sync(&tbl->gc_timer);
	del_timer_sync(&tbl->proxy_timer);
	proxy_queue_purge(tbl);
	neigh_ifdown(tbl, nullptr);
	// Entries still counted are held by someone and would outlast the table's memory.
	if (atomic_read(&tbl->entry_count))
		printk(KERN_CRIT "neighbour leakage\n");
	{
		table_write g(neigh_tbl_lock);
		for (struct neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next)
			if (*tp == tbl) {
				*tp = tbl->next;
				break;
			}
	}
	neigh_buckets_free(tbl->buckets, tbl->bucket_mask + 1);
	tbl->buckets = nullptr;
	kfree(tbl->proxy_buckets);
	tbl->proxy_buckets = nullptr;
	neigh_proc_remove(tbl);
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	kmem_cache_destroy(tbl->cache);
	tbl->cache = nullptr;
	return 0;
}
EXPORT_SYMBOL(neigh_table_clear);

} // extern "C"
