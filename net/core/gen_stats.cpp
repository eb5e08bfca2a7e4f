// Statistics dumps: counter records as attributes nested in one open
// attribute, with an optional copy in the older combined layout, all under
// the owner's statistics lock.
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <quarn/export.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

namespace {

// A full message ends the dump: the lock goes with it.
int put_or_fail(struct gnet_dump *d, int type, const void *data, int len)
{
	// The room is checked for the whole attribute, not just len, before anything is written, so a
	// failed call leaves the message as it was.
	if (nl_tailroom(d->skb) < nla_total_size(len)) {
		spin_unlock_bh(d->lock);
		return -1;
	}
	__nla_put(d->skb, type, len, data);
	return 0;
}

} // namespace

EXTERN_C_BEGIN

int gnet_stats_start_copy_compat(struct skbuff *skb, int type, int tc_stats_type, int xstats_type,
				 bh_spinlock_t *lock, struct gnet_dump *d)
{
	// Clearing the record matters later: tail stays null without an outer attribute, and combined
	// fields that no copy call fills go out as 0.
	memset(d, 0, sizeof(*d));
	// The lock stays held across the following copy calls until gnet_stats_finish_copy or the
	// first failure. After a -1 the caller must make no further call on this dump, since the lock
	// is already released.
	spin_lock_bh(lock);
	d->lock = lock;
	d->skb = skb;
	d->compat_tc_stats = tc_stats_type;
	d->compat_xstats = xstats_type;
	if (type) {
		// The position is taken before the put moves the message's end, and stored only once the
		// attribute is really there.
		auto *open = (struct netlink_attribute *)nl_tail(skb);
		if (put_or_fail(d, type, nullptr, 0))
			return -1;
		d->tail = open;
	}
	return 0;
}
EXPORT_SYMBOL(gnet_stats_start_copy_compat);

int gnet_stats_start_copy(struct skbuff *skb, int type, bh_spinlock_t *lock, struct gnet_dump *d)
{
	// Zero for both older types turns the combined copy off.
	return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}
EXPORT_SYMBOL(gnet_stats_start_copy);

int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic *b)
{
	if (d->compat_tc_stats) {
		d->tc_stats.bytes = b->bytes;
		d->tc_stats.packets = b->packets;
	}
	// Without an outer attribute nothing is written now; the values reach the message only through
	// the combined record at the end.
	return d->tail ? put_or_fail(d, TCA_STATS_BASIC, b, sizeof(*b)) : 0;
}
EXPORT_SYMBOL(gnet_stats_copy_basic);

int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_rate_est *r)
{
	if (d->compat_tc_stats) {
		d->tc_stats.bps = r->bps;
		d->tc_stats.pps = r->pps;
	}
	return d->tail ? put_or_fail(d, TCA_STATS_RATE_EST, r, sizeof(*r)) : 0;
}
EXPORT_SYMBOL(gnet_stats_copy_rate_est);

int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *q)
{
	if (d->compat_tc_stats) {
		d->tc_stats.drops = q->drops;
		d->tc_stats.qlen = q->qlen;
		d->tc_stats.backlog = q->backlog;
		d->tc_stats.overlimits = q->overlimits;
	}
	return d->tail ? put_or_fail(d, TCA_STATS_QUEUE, q, sizeof(*q)) : 0;
}
EXPORT_SYMBOL(gnet_stats_copy_queue);

int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len)
{
	if (d->compat_xstats) {
		// Only the pointer is kept, so st must stay valid until gnet_stats_finish_copy.
		d->xstats = st;
		d->xstats_len = len;
	}
	return d->tail ? put_or_fail(d, TCA_STATS_APP, st, len) : 0;
}
EXPORT_SYMBOL(gnet_stats_copy_app);

int gnet_stats_finish_copy(struct gnet_dump *d)
{
	// The outer attribute was opened with no payload; its length now grows to cover everything
	// nested since. This comes before the older records are added, which belong beside it and not
	// inside.
	if (d->tail)
		d->tail->length = (u16)(nl_tail(d->skb) - (unsigned char *)d->tail);
	if (d->compat_tc_stats && put_or_fail(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)))
		return -1;
	if (d->compat_xstats && d->xstats && put_or_fail(d, d->compat_xstats, d->xstats, d->xstats_len))
		return -1;
	spin_unlock_bh(d->lock);
	return 0;
}
EXPORT_SYMBOL(gnet_stats_finish_copy);

EXTERN_C_END
