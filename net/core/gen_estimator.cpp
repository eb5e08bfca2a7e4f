// Rate estimators: one timer per sampling interval walks its estimators and
// folds the counters' growth into averages scaled by 2^5 (bytes) and 2^10
// (packets), published as per-second figures.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/list.h>
#include <quarn/rculist.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/timer.h>

namespace {

// One estimator sits in the slot list of its interval. It borrows the counters, the rate record
// and the lock from its owner, and owns just the last readings and the running averages.
struct rate_estimator {
	struct list_head list;
	struct gnet_stats_basic *bstats; // none once killed
	struct gnet_stats_rate_est *rate_est;
	bh_spinlock_t *stats_lock;
	int ewma_log;
	u64 last_bytes;
	u32 last_packets;
	u32 avpps; // scaled by 2^10
	u32 avbps; // scaled by 2^5
	struct rcu_head rcu;
};

constexpr int nr_slots = 6; // interval exponents -2..3

struct est_slot {
	struct wheel_timer timer;
	struct list_head list; // newest first
	bool ready;
};
est_slot slots[nr_slots];

// Orders killing against sampling: a sample never writes a killed
// estimator's rate record.
DEFINE_IRQ_RWLOCK(est_lock);

// Doubles per slot: slot 0 samples every quarter second, slot 2 every second, slot 5 every eight.
unsigned long period(int slot) { return (HZ / 4) << slot; }

void est_timer(unsigned long data)
{
	int s = (int)data;
	rcu_read_lock();
	rate_estimator *e;
	list_for_each_entry_rcu(e, &slots[s].list, list)
	{
		// The owner's lock keeps bytes and packets consistent with each other; est_lock is taken
		// inside it and holds off gen_kill_estimator until this sample is written.
		spin_bh_guard g(*e->stats_lock);
		read_lock_guard<irq_mode::irq> r(est_lock);
		if (!e->bstats)
			continue;
		u64 nbytes = e->bstats->bytes;
		u32 npackets = e->bstats->packets;
		// The shift scales to per second and by 2^5 at once. In slot 0, 1000 new bytes give 1000
		// << 7 = 128000, which is 4000 bytes a second times 32.
		u32 rate = (u32)(nbytes - e->last_bytes) << (7 - s);
		e->last_bytes = nbytes;
		// The difference is signed so a falling rate pulls the average down: average 6400, rate
		// 3200 and ewma_log 2 give -3200 >> 2 = -800, hence 5600.
		e->avbps += (u32)(((s64)rate - (s64)e->avbps) >> e->ewma_log);
		e->rate_est->bps = (e->avbps + 0xF) >> 5;
		rate = (npackets - e->last_packets) << (12 - s);
		e->last_packets = npackets;
		e->avpps += (u32)(((s64)rate - (s64)e->avpps) >> e->ewma_log);
		e->rate_est->pps = (e->avpps + 0x1FF) >> 10;
	}
	// An empty slot lets its timer lapse; gen_new_estimator arms it again with the next first
	// entry.
	if (!list_empty(&slots[s].list))
		(void)mod_timer(&slots[s].timer, jiffies + period(s));
	rcu_read_unlock();
}

void est_free(struct rcu_head *head) { kfree(container_of(head, rate_estimator, rcu)); }

} // namespace

EXTERN_C_BEGIN

int gen_new_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
		      bh_spinlock_t *stats_lock, const struct netlink_attribute *opt)
{
	if (nla_len(opt) < 2)
		return -EINVAL;
	const auto *parm = (const s8 *)nla_data(opt);
	int interval = parm[0];
	if (interval < -2 || interval > 3)
		return -EINVAL;
	auto *e = (rate_estimator *)kzalloc(sizeof(rate_estimator), GFP_KERNEL);
	if (!e)
		return -ENOBUFS;
	int s = interval + 2;
	e->bstats = bstats;
	e->rate_est = rate_est;
	e->stats_lock = stats_lock;
	e->ewma_log = (u8)parm[1];
	// Starting from the present counts keeps traffic from before the estimator out of its first
	// sample, and the averages carry on from the rates already in the record.
	e->last_bytes = bstats->bytes;
	e->last_packets = bstats->packets;
	e->avbps = rate_est->bps << 5;
	e->avpps = rate_est->pps << 10;
	est_slot *slot = &slots[s];
	// A slot is set up on first use; until then its list head is not valid, which is why
	// gen_kill_estimator skips slots that are not ready.
	if (!slot->ready) {
		init_timer(&slot->timer);
		slot->timer.function = est_timer;
		slot->timer.data = (unsigned long)s;
		INIT_LIST_HEAD(&slot->list);
		slot->ready = true;
	}
	if (list_empty(&slot->list))
		(void)mod_timer(&slot->timer, jiffies + period(s));
	list_add_rcu(&e->list, &slot->list);
	return 0;
}
EXPORT_SYMBOL(gen_new_estimator);

void gen_kill_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est)
{
	for (est_slot &slot : slots) {
		if (!slot.ready)
			continue;
		rate_estimator *e, *n;
		// The pair may have been added more than once or under several intervals, so the walk goes
		// on after a match and removes them all.
		list_for_each_entry_safe(e, n, &slot.list, list)
		{
			if (e->rate_est != rate_est || e->bstats != bstats)
				continue;
			{
				write_lock_guard<irq_mode::irq> w(est_lock);
				e->bstats = nullptr;
			}
			list_del_rcu(&e->list);
			// The timer may still be standing on this entry in its RCU walk, so the memory goes
			// only after a grace period.
			call_rcu(&e->rcu, est_free);
		}
	}
}
EXPORT_SYMBOL(gen_kill_estimator);

int gen_replace_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
			  bh_spinlock_t *stats_lock, const struct netlink_attribute *opt)
{
	// The old estimator goes first, so when the new options are refused the counters are left with
	// none.
	gen_kill_estimator(bstats, rate_est);
	return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}
EXPORT_SYMBOL(gen_replace_estimator);

EXTERN_C_END
