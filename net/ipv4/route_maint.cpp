// Upkeep of the route cache: eviction when it grows, the background expiry
// scan, invalidation by generations, redirects and path-MTU reports, the
// IPv4 destination operations, and the tunables under net/ipv4/route.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/snmp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/jiffies.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>
#include <quarn/workqueue.h>
#include "route_internal.h"

// Keeps the route cache within bounds and removes entries that are out of date. A collector frees
// entries under pressure, a periodic scan visits a share of the buckets, and a generation counter
// per namespace makes older entries stale at one stroke. Entries are unlinked under the bucket
// lock and freed after an RCU grace period. A redirect replaces an entry by a changed copy, while
// path-MTU reports alter its metrics in place and give it an expiry. rt_cache_maint_init must run
// before the first lookup and before rt_cache_ns_init.
EXTERN_C unsigned long num_physpages;

int ip_rt_max_size;
int ip_rt_gc_timeout = 300 * HZ;
int ip_rt_gc_interval = 60 * HZ;
int ip_rt_gc_min_interval = HZ / 2;
int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = HZ / 50;
// The redirect load doubled ten times: with HZ at 1000 that is 20 << 10, or 20480 ticks. It is
// computed from the defaults and does not follow later changes of the two tunables above.
int ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
int ip_rt_error_cost = HZ;
int ip_rt_error_burst = 5 * HZ;
int ip_rt_gc_elasticity = 8;
int ip_rt_mtu_expires = 10 * 60 * HZ;
int ip_rt_min_pmtu = 512 + 20 + 20;
int ip_rt_min_advmss = 256;
int ip_rt_secret_interval = 10 * 60 * HZ;

namespace {

#define NIPQUAD_FMT "%u.%u.%u.%u"
#define NIPQUAD(a) ((const u8 *)&(a))[0], ((const u8 *)&(a))[1], ((const u8 *)&(a))[2], ((const u8 *)&(a))[3]

// The collector's estimates; concurrent runs only make them coarser.
unsigned long gc_expire = 300 * HZ;
unsigned long gc_last_run;
unsigned int gc_rover;
int gc_equilibrium;
unsigned int expire_rover;
unsigned long rhash_entries;

struct delayed_work expire_work;

struct rt_expiry_view view_of(const struct rt_cache_entry *rt)
{
	return {atomic_read(&rt->dst.refcnt), rt->dst.expires, rt->dst.last_used, rt->rt_flags, rt_is_input_route(rt),
		rt->dst.next == nullptr};
}

int entry_count() { return atomic_read(&rt_cache_dst_ops.entry_count); }

void rt_cache_free_rcu(struct rcu_head *head)
{
	auto *d = (struct dst *)((char *)head - __builtin_offsetof(struct dst, rcu_head));
	dst_free_or_defer(d);
}

// Only brings an expiry forward; a later one than the entry already has is ignored. Zero in
// expires means no expiry, so a sum that wraps to 0 is stored as 1. A timeout of 0 means now.
void set_expires(struct dst *d, int timeout)
{
	unsigned long expires = jiffies + timeout;
	if (!expires)
		expires = 1;
	if (!d->expires || (long)(d->expires - expires) > 0)
		d->expires = expires;
}

bool devconf_or_all(struct in_device *in_dev, int n)
{
	return ipv4_devconf_get(in_dev, n) || ipv4_devconf_all(in_dev->dev->net, n);
}

void rt_cache_expire_work(struct work_struct *)
{
	rt_cache_expire_scan();
	schedule_delayed_work(&expire_work, (unsigned long)ip_rt_gc_interval);
}

} // namespace

// Visits enough buckets per pass to cover the table about once per gc_timeout. With the defaults
// of 60 and 300 seconds a pass takes a fifth, 819 of 4096 buckets. The rover remembers where the
// pass stopped, and the next goes on from there.
extern "C" void rt_cache_expire_scan(void)
{
	u64 mult = (u64)ip_rt_gc_interval << rt_hash_log;
	if (ip_rt_gc_timeout > 1)
		mult /= (u64)ip_rt_gc_timeout;
	u64 goal = mult > rt_hash_mask + 1ull ? rt_hash_mask + 1ull : mult;
	unsigned int i = expire_rover;
	for (; goal > 0; goal--) {
		unsigned long tmo = (unsigned long)ip_rt_gc_timeout;
		i = (i + 1) & rt_hash_mask;
		_cond_resched();
		if (!rt_hash_table[i].chain)
			continue;
		spin_bh_guard g(*rt_hash_lock_of(i));
		struct rt_cache_entry **rthp = &rt_hash_table[i].chain;
		while (struct rt_cache_entry *rt = *rthp) {
			bool drop;
			// Stale entries and those past a set expiry are unlinked even while referenced; the
			// idle-age rule in the last branch spares referenced ones.
			if (rt_cache_is_stale(rt))
				drop = true;
			else if (rt->dst.expires)
				drop = (long)(jiffies - rt->dst.expires) > 0;
			else
				drop = rt_cache_may_expire(view_of(rt), jiffies, tmo, (unsigned long)ip_rt_gc_timeout);
			if (!drop) {
				// Each survivor halves the idle time allowed to those behind it: by default 300
				// seconds for the first, 150 for the second, 75 for the third. Long chains are
				// thinned towards the tail this way.
				tmo >>= 1;
				rthp = (struct rt_cache_entry **)&rt->dst.next;
				continue;
			}
			*rthp = rt_of_dst(rt->dst.next);
			rt_cache_free(rt);
		}
	}
	expire_rover = i;
}

namespace {

// Adds 1 to 256, never 0, so the namespace's existing entries turn stale at once without the table
// being touched. The generation is also hashed, so new entries spread over the buckets
// differently.
void rt_cache_new_generation(struct net_namespace *net)
{
	u8 r;
	get_random_bytes(&r, 1);
	atomic_add(r + 1, &net->ipv4.rt_generation);
}

void rt_secret_timer_tick(unsigned long data)
{
	auto *net = (struct net_namespace *)data;
	rt_cache_new_generation(net);
	mod_timer(&net->ipv4.rt_secret_timer, jiffies + ip_rt_secret_interval);
}

int rt_secret_timer_start(struct net_namespace *net)
{
	u32 pages = (u32)num_physpages, now = (u32)jiffies;
	atomic_set(&net->ipv4.rt_generation, (int)(pages ^ (pages >> 8) ^ now ^ (u32)(jiffies >> 7)));
	init_timer_deferrable(&net->ipv4.rt_secret_timer);
	net->ipv4.rt_secret_timer.function = rt_secret_timer_tick;
	net->ipv4.rt_secret_timer.data = (unsigned long)net;
	// The first change comes between one and two intervals from now. An interval of 0 leaves the
	// timer off.
	if (ip_rt_secret_interval)
		mod_timer(&net->ipv4.rt_secret_timer,
			  jiffies + random32() % (u32)ip_rt_secret_interval + ip_rt_secret_interval);
	return 0;
}

void rt_secret_timer_stop(struct net_namespace *net)
{
	while (del_timer_sync(&net->ipv4.rt_secret_timer))
		;
}

// Shifts a running timer by the change of interval, so time already waited still counts. With 200
// seconds left, going from 600 to 900 leaves 500; going from 600 to 300 gives -100, which becomes
// 0 and fires at once. A timer that was off starts with a full interval, and an interval of 0
// leaves it off.
int rt_secret_rearm_one(struct net_namespace *net, void *data)
{
	int old = *(int *)data;
	struct wheel_timer *t = &net->ipv4.rt_secret_timer;
	bool pending = timer_pending(t);
	long left = pending ? (long)(t->expires - jiffies) : 0;
	del_timer_sync(t);
	if (!ip_rt_secret_interval)
		return 0;
	long time = ip_rt_secret_interval;
	if (pending) {
		time = left <= 0 ? 0 : left + (ip_rt_secret_interval - old);
		if (time < 0)
			time = 0;
	}
	mod_timer(t, jiffies + time);
	return 0;
}

} // namespace

extern "C" void rt_secret_timer_rearm_all(int old)
{
	if (old == ip_rt_secret_interval)
		return;
	rtnl_lock();
	(void)for_each_net_namespace(rt_secret_rearm_one, &old);
	rtnl_unlock();
}

namespace {

int secret_interval_proc(struct ctl_table *ctl, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos)
{
	// Saved before the handler overwrites it, since the timers are moved by the difference between
	// old and new.
	int old = ip_rt_secret_interval;
	int ret = proc_dointvec_jiffies(ctl, write, filp, buffer, lenp, ppos);
	if (write && !ret)
		rt_secret_timer_rearm_all(old);
	return ret;
}

int secret_interval_strategy(struct ctl_table *ctl, int *name, int nlen, void *oldval, size_t *oldlenp,
			     void *newval, size_t newlen)
{
	int old = ip_rt_secret_interval;
	int ret = sysctl_jiffies(ctl, name, nlen, oldval, oldlenp, newval, newlen);
	if (ret >= 0 && newval)
		rt_secret_timer_rearm_all(old);
	return ret;
}

int flush_proc(struct ctl_table *ctl, int write, struct file *filp, void *buffer, size_t *lenp, long long *ppos)
{
	if (!write)
		return -EINVAL;
	int delay = 0;
	// The shared row has no storage of its own, so a copy of it points the parser at the local
	// delay. The namespace to flush comes from extra1.
	struct ctl_table row = *ctl;
	row.data = &delay;
	row.maxlen = sizeof(delay);
	int ret = proc_dointvec(&row, write, filp, buffer, lenp, ppos);
	if (ret)
		return ret;
	rt_cache_purge((struct net_namespace *)ctl->extra1, delay);
	return 0;
}

int flush_strategy(struct ctl_table *ctl, int *name, int nlen, void *oldval, size_t *oldlenp, void *newval,
		   size_t newlen)
{
	if (newlen != sizeof(int))
		return -EINVAL;
	int delay;
	if (copy_from_user(&delay, newval, sizeof(delay)))
		return -EFAULT;
	rt_cache_purge((struct net_namespace *)ctl->extra1, delay);
	return 0;
}

#define ROUTE_INT(num, name, var, handler, strat)                                                           \
	{.ctl_name = num, .procname = name, .data = &var, .maxlen = sizeof(int), .mode = 0644,                  \
	 .proc_handler = handler, .strategy = strat}

// These rows act on variables shared by every namespace. gc_min_interval has two names for one
// variable, so a write to either shows in both.
struct ctl_table route_table[] = {
	ROUTE_INT(4, "gc_thresh", rt_cache_dst_ops.gc_threshold, proc_dointvec, nullptr),
	ROUTE_INT(5, "max_size", ip_rt_max_size, proc_dointvec, nullptr),
	ROUTE_INT(6, "gc_min_interval", ip_rt_gc_min_interval, proc_dointvec_jiffies, sysctl_jiffies),
	ROUTE_INT(19, "gc_min_interval_ms", ip_rt_gc_min_interval, proc_dointvec_ms_jiffies, sysctl_ms_jiffies),
	ROUTE_INT(7, "gc_timeout", ip_rt_gc_timeout, proc_dointvec_jiffies, sysctl_jiffies),
	ROUTE_INT(8, "gc_interval", ip_rt_gc_interval, proc_dointvec_jiffies, sysctl_jiffies),
	ROUTE_INT(9, "redirect_load", ip_rt_redirect_load, proc_dointvec, nullptr),
	ROUTE_INT(10, "redirect_number", ip_rt_redirect_number, proc_dointvec, nullptr),
	ROUTE_INT(11, "redirect_silence", ip_rt_redirect_silence, proc_dointvec, nullptr),
	ROUTE_INT(12, "error_cost", ip_rt_error_cost, proc_dointvec, nullptr),
	ROUTE_INT(13, "error_burst", ip_rt_error_burst, proc_dointvec, nullptr),
	ROUTE_INT(14, "gc_elasticity", ip_rt_gc_elasticity, proc_dointvec, nullptr),
	ROUTE_INT(15, "mtu_expires", ip_rt_mtu_expires, proc_dointvec_jiffies, sysctl_jiffies),
	ROUTE_INT(16, "min_pmtu", ip_rt_min_pmtu, proc_dointvec, nullptr),
	ROUTE_INT(17, "min_adv_mss", ip_rt_min_advmss, proc_dointvec, nullptr),
	ROUTE_INT(18, "secret_interval", ip_rt_secret_interval, secret_interval_proc, secret_interval_strategy),
	{},
};

struct ctl_table flush_table[] = {
	{.ctl_name = 1, .procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
	 .proc_handler = flush_proc, .strategy = flush_strategy, .extra1 = &init_net},
	{},
};

const struct ctl_path route_path[] = {{"net", 3}, {"ipv4", 5}, {"route", 18}, {}};

// The initial namespace uses the static table. Others get a copy, because extra1 must name the
// namespace that a write flushes. The copy is freed here if registration fails, otherwise in
// flush_sysctl_exit.
int flush_sysctl_init(struct net_namespace *net)
{
	struct ctl_table *tbl = flush_table;
	if (net != &init_net) {
		tbl = (struct ctl_table *)kmemdup(flush_table, sizeof(flush_table), GFP_KERNEL);
		if (!tbl)
			return -ENOMEM;
		tbl[0].extra1 = net;
	}
	net->ipv4.route_hdr = register_net_sysctl_table(net, route_path, tbl);
	if (!net->ipv4.route_hdr) {
		if (tbl != flush_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void flush_sysctl_exit(struct net_namespace *net)
{
	// Read before unregistering, after which the header must not be used.
	struct ctl_table *tbl = net->ipv4.route_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->ipv4.route_hdr);
	if (tbl != flush_table)
		kfree(tbl);
}

int rt_cache_net_init(struct net_namespace *net)
{
	rt_secret_timer_start(net);
	if (rt_proc_net_init(net))
		printk(KERN_ERR "Unable to create route proc files\n");
	return flush_sysctl_init(net);
}

void rt_cache_net_exit(struct net_namespace *net)
{
	flush_sysctl_exit(net);
	rt_proc_net_exit(net);
	rt_secret_timer_stop(net);
}

struct pernet_ops rt_cache_net_ops = {.init = rt_cache_net_init, .exit = rt_cache_net_exit};

struct dst *rt_cache_dst_check(struct dst *, u32) { return nullptr; }

void rt_cache_dst_destroy(struct dst *d)
{
	struct rt_cache_entry *rt = rt_of_dst(d);
	if (struct inet_peer *peer = rt->peer) {
		rt->peer = nullptr;
		inet_peer_release(peer);
	}
	if (struct in_device *idev = rt->idev) {
		rt->idev = nullptr;
		in_dev_put(idev);
	}
}

void rt_cache_ifdown(struct dst *d, struct netdevice *dev, int unregistering)
{
	struct rt_cache_entry *rt = rt_of_dst(d);
	// As the destination cache does: a dying loopback's entries go to
	// the initial namespace's.
	struct netdevice *lo = dev->net->loopback_dev;
	if (!lo || lo == dev)
		lo = init_net.loopback_dev;
	if (dev == lo || !rt->idev || rt->idev->dev != dev)
		return;
	// The new state is held before the old one is released, and that hold passes to the entry. If
	// loopback has no state, the entry keeps what it had.
	struct in_device *lo_idev = in_dev_get(lo);
	if (!lo_idev)
		return;
	struct in_device *old = rt->idev;
	rt->idev = lo_idev;
	in_dev_put(old);
}

// Uses up the caller's reference whenever it returns null: an obsolete entry is put here, while a
// redirected or expiring one goes to rt_cache_del, which puts it. Otherwise the entry comes back
// with its reference intact. The index must be the one it was filed under, iif for input and oif
// for output, or the wrong bucket is searched.
struct dst *rt_cache_negative_advice(struct dst *d)
{
	struct rt_cache_entry *rt = rt_of_dst(d);
	if (!rt)
		return nullptr;
	if (d->obsolete) {
		ip_rt_put(rt);
		return nullptr;
	}
	if ((rt->rt_flags & RT_F_REDIRECTED) || d->expires) {
		int ifindex = rt_is_input_route(rt) ? rt->fl.iif : rt->fl.oif;
		rt_cache_del(rt_cache_hash(rt->fl.dst, rt->fl.src, ifindex, rt->generation, rt_hash_mask), rt);
		return nullptr;
	}
	return d;
}

void rt_cache_link_failure(struct skbuff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (skb->route)
		set_expires(skb->route, 0);
}

// Accepts only a decrease, and ignores reports under 68 or on a locked metric. With the default
// floor of 552, a report of 500 is stored as 552 and the metric locked, so later reports have no
// effect on this entry; 1400 is stored as it is. The expiry limits how long the lower value lasts.
void rt_cache_update_pmtu(struct dst *d, u32 mtu)
{
	if (mtu >= dst_metric(d, RTAX_MTU) || mtu < 68 || dst_metric_locked(d, RTAX_MTU))
		return;
	bool lock;
	mtu = rt_pmtu_floor(mtu, (u32)ip_rt_min_pmtu, &lock);
	if (lock)
		d->metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
	d->metrics[RTAX_MTU - 1] = mtu;
	set_expires(d, ip_rt_mtu_expires);
	call_netevent_notifiers(NETEVENT_PMTU_UPDATE, d);
}

} // namespace

// The threshold and the slab cache start empty and are filled in by rt_cache_maint_init, which
// therefore has to come before the first entry is allocated.
struct dst_ops rt_cache_dst_ops = {
	.family = 2,
	.protocol = 0x0008,
	.gc_threshold = 0,
	.gc = rt_cache_gc,
	.check = rt_cache_dst_check,
	.destroy = rt_cache_dst_destroy,
	.dev_down = rt_cache_ifdown,
	.negative_advice = rt_cache_negative_advice,
	.link_failure = rt_cache_link_failure,
	.update_pmtu = rt_cache_update_pmtu,
	.local_out = ip_local_output,
	.entry_bytes = sizeof(struct rt_cache_entry),
	.entry_count = ATOMIC_INIT(0),
	.cache = nullptr,
};

extern "C" {

bool rt_cache_is_stale(const struct rt_cache_entry *rt) { return rt->generation != rt_genid(rt->dst.dev->net); }

// The entry must already be unlinked under its bucket lock. Lookups may still be standing on it,
// so the release waits for a grace period.
void rt_cache_free(struct rt_cache_entry *rt) { call_rcu_bh(&rt->dst.rcu_head, rt_cache_free_rcu); }

// For an entry that its maker still holds and that is not in the table: gives up that reference,
// then frees it as above.
void rt_cache_drop(struct rt_cache_entry *rt)
{
	ip_rt_put(rt);
	call_rcu_bh(&rt->dst.rcu_head, rt_cache_free_rcu);
}

// Returns 1 only if the cache is still at or over max_size after the attempt, otherwise 0. A call
// that comes too soon after the last run is ignored unless the cache has reached that size.
int rt_cache_gc(struct dst_ops *ops)
{
	unsigned long now = jiffies;
	int buckets = (int)rt_hash_mask + 1;
	RT_CACHE_STAT_INC(gc_total);
	if (now - gc_last_run < (unsigned long)ip_rt_gc_min_interval && entry_count() < ip_rt_max_size) {
		RT_CACHE_STAT_INC(gc_ignored);
		return 0;
	}
	// With 1024 buckets and elasticity 8 the limit is 8192. At 12000 entries the excess is 3808,
	// so 1904 are to go. At 2000 entries with an equilibrium of 1024, the excess of 976 is split:
	// the equilibrium rises by 488 to 1512 and 488 entries are to go.
	int goal = entry_count() - (ip_rt_gc_elasticity << rt_hash_log);
	if (goal <= 0) {
		if (gc_equilibrium < (int)ops->gc_threshold)
			gc_equilibrium = (int)ops->gc_threshold;
		goal = entry_count() - gc_equilibrium;
		if (goal > 0) {
			gc_equilibrium += min(goal / 2, buckets);
			goal = entry_count() - gc_equilibrium;
		}
	} else {
		// Far too big: aim to halve the excess.
		goal = max(goal / 2, buckets);
		gc_equilibrium = entry_count() - goal;
	}
	if (now - gc_last_run >= (unsigned long)ip_rt_gc_min_interval)
		gc_last_run = now;
	if (goal <= 0) {
		// The goal is zero or negative here, so this lowers the equilibrium to the entry count
		// just read.
		gc_equilibrium += goal;
		goto work_done;
	}
	// Each round walks the table from the rover until the goal is met. A round that falls short
	// halves gc_expire. Another follows only while the cache is at its maximum, outside softirq
	// and within the tick in which the run began, which bounds the time spent here.
	do {
		unsigned int k = gc_rover;
		for (int i = (int)rt_hash_mask; i >= 0; i--) {
			unsigned long tmo = gc_expire;
			k = (k + 1) & rt_hash_mask;
			spin_bh_guard g(*rt_hash_lock_of(k));
			struct rt_cache_entry **rthp = &rt_hash_table[k].chain;
			while (struct rt_cache_entry *rt = *rthp) {
				if (!rt_cache_is_stale(rt) && !rt_cache_may_expire(view_of(rt), jiffies, tmo, gc_expire)) {
					tmo >>= 1;
					rthp = (struct rt_cache_entry **)&rt->dst.next;
					continue;
				}
				*rthp = rt_of_dst(rt->dst.next);
				rt_cache_free(rt);
				goal--;
			}
			if (goal <= 0)
				break;
		}
		gc_rover = k;
		if (goal <= 0)
			goto work_done;
		RT_CACHE_STAT_INC(gc_goal_miss);
		if (!gc_expire)
			break;
		gc_expire >>= 1;
		if (entry_count() < ip_rt_max_size)
			return 0;
	} while (!in_softirq() && jiffies == now);
	if (entry_count() < ip_rt_max_size)
		return 0;
	if (net_ratelimit())
		printk(KERN_WARNING "dst cache overflow\n");
	RT_CACHE_STAT_INC(gc_dst_overflow);
	return 1;

work_done:
	// Success relaxes the idle limit step by step up to gc_timeout, undoing what earlier pressure
	// halved. Below the threshold it returns there at once.
	gc_expire += (unsigned long)ip_rt_gc_min_interval;
	if (gc_expire > (unsigned long)ip_rt_gc_timeout || entry_count() < (int)ops->gc_threshold)
		gc_expire = (unsigned long)ip_rt_gc_timeout;
	return 0;
}

// The new generation alone makes the namespace's entries miss, so a negative delay stops there and
// leaves the unlinking to later scans and insertions. Zero or more also sweeps the table now. The
// sweep takes stale entries of other namespaces too, but no current ones.
void rt_cache_purge(struct net_namespace *net, int delay)
{
	rt_cache_new_generation(net);
	if (delay < 0)
		return;
	bool process = !in_softirq() && !in_interrupt();
	for (unsigned int i = 0; i <= rt_hash_mask; i++) {
		if (process)
			_cond_resched();
		if (!rt_hash_table[i].chain)
			continue;
		spin_bh_guard g(*rt_hash_lock_of(i));
		struct rt_cache_entry **rthp = &rt_hash_table[i].chain;
		while (struct rt_cache_entry *rt = *rthp) {
			if (!rt_cache_is_stale(rt)) {
				rthp = (struct rt_cache_entry **)&rt->dst.next;
				continue;
			}
			*rthp = rt_of_dst(rt->dst.next);
			rt_cache_free(rt);
		}
	}
}
EXPORT_SYMBOL(rt_cache_purge);

// Entries record whether a group was joined when they were made, so a change of membership makes
// them wrong.
void rt_cache_mc_changed(struct in_device *in_dev) { rt_cache_purge(in_dev->dev->net, 0); }

// Uses up the caller's reference to rt and clears stale entries from the chain on the way. If rt
// has already left the chain it is not freed a second time, since only what is found linked is
// unlinked.
void rt_cache_del(u32 bucket, struct rt_cache_entry *rt)
{
	spin_bh_guard g(*rt_hash_lock_of(bucket));
	ip_rt_put(rt);
	struct rt_cache_entry **rthp = &rt_hash_table[bucket].chain;
	while (struct rt_cache_entry *r = *rthp) {
		if (r != rt && !rt_cache_is_stale(r)) {
			rthp = (struct rt_cache_entry **)&r->dst.next;
			continue;
		}
		*rthp = rt_of_dst(r->dst.next);
		rt_cache_free(r);
	}
}

// Swaps a cached output route through old_gw, the sender of the redirect, for a copy through
// new_gw. The forwarding table itself is not changed, so the effect lasts only as long as the
// cached entry.
void rt_cache_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, struct netdevice *dev)
{
	struct in_device *in_dev = in_dev_get(dev);
	if (!in_dev)
		return;
	struct net_namespace *net = dev->net;
	bool forwarding = ipv4_devconf_get(in_dev, IPV4_DEVCONF_FORWARDING);
	bool accept_dev = ipv4_devconf_get(in_dev, IPV4_DEVCONF_ACCEPT_REDIRECTS);
	bool accept_all = ipv4_devconf_all(net, IPV4_DEVCONF_ACCEPT_REDIRECTS);
	// With forwarding on, both settings must allow redirects; with it off, either one is enough.
	bool accepted = forwarding ? accept_dev && accept_all : accept_dev || accept_all;
	if (new_gw == old_gw || !accepted || ipv4_is_multicast(new_gw) || ipv4_is_lbcast(new_gw) ||
	    ipv4_is_zeronet(new_gw))
		goto refused;
	// Without shared media the new gateway must be on link together with the old one, and with
	// secure redirects it must also pass the forwarding table's gateway check. With shared media a
	// unicast address is enough.
	if (!devconf_or_all(in_dev, IPV4_DEVCONF_SHARED_MEDIA)) {
		if (!in_dev_addr_onlink(in_dev, new_gw, old_gw))
			goto refused;
		if (devconf_or_all(in_dev, IPV4_DEVCONF_SECURE_REDIRECTS) && !fib_check_gateway_on_dev(new_gw, dev))
			goto refused;
	} else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
		goto refused;
	}

	{
		// Entries are filed under the key that was asked, in which device and source may each have
		// been left 0, so four combinations can hold the route.
		const int oifs[] = {dev->ifindex, 0};
		const u32 skeys[] = {saddr, 0};
		for (int oif : oifs) {
			for (u32 skey : skeys) {
				u32 hash = rt_cache_hash(daddr, skey, oif, rt_genid(net), rt_hash_mask);
				rcu_read_lock();
				struct rt_cache_entry *rt = rcu_dereference(rt_hash_table[hash].chain);
				for (; rt; rt = rt_of_dst(rcu_dereference(rt->dst.next))) {
					if (rt->fl.dst != daddr || rt->fl.src != skey || rt->fl.oif != oif || rt->fl.iif != 0 ||
					    rt->dst.dev->net != net || rt_cache_is_stale(rt))
						continue;
					break;
				}
				// The redirect counts only for a route that resolved to these addresses and goes
				// through the gateway that sent it, on the device it came in by.
				if (!rt || rt->rt_dst != daddr || rt->rt_src != saddr || rt->dst.error || rt->rt_gateway != old_gw ||
				    rt->dst.dev != dev) {
					rcu_read_unlock();
					continue;
				}
				dst_hold(&rt->dst);
				rcu_read_unlock();

				auto *nrt = (struct rt_cache_entry *)dst_alloc(&rt_cache_dst_ops);
				if (!nrt) {
					ip_rt_put(rt);
					goto out;
				}
				// The copy answers the same key through the new gateway.
				memcpy((char *)nrt, (const char *)rt, sizeof(*nrt));
				// The raw copy brought along the old links, and pointers it has no references for.
				// The device, inet state and peer are kept and get holds of their own; the chain
				// link, neighbour and header cache are cleared.
				nrt->dst.child = nullptr;
				nrt->dst.next = nullptr;
				atomic_set(&nrt->dst.refcnt, 1);
				nrt->dst.use = 1;
				nrt->dst.last_used = jiffies;
				nrt->dst.path = &nrt->dst;
				nrt->dst.neighbour = nullptr;
				nrt->dst.hdr_cache = nullptr;
				nrt->dst.obsolete = 0;
				dev_hold(nrt->dst.dev);
				if (nrt->idev)
					atomic_inc(&nrt->idev->refcnt);
				// The old entry holds the peer, so it is off the idle list.
				if (nrt->peer)
					atomic_inc(&nrt->peer->refcnt);
				nrt->generation = rt_genid(net);
				nrt->rt_flags |= RT_F_REDIRECTED;
				nrt->rt_gateway = new_gw;
				if (rt->dst.neighbour)
					rt->dst.neighbour->confirmed = jiffies;
				// The switch is made only if the new gateway's link address is already known.
				// Otherwise its resolution is started and the old route stays in place.
				if (arp_attach_neighbour(nrt) || !nrt->dst.neighbour || !(nrt->dst.neighbour->state & NUD_VALID)) {
					if (nrt->dst.neighbour)
						neigh_event_send(nrt->dst.neighbour, nullptr, jiffies);
					ip_rt_put(rt);
					rt_cache_drop(nrt);
					goto out;
				}
				struct netevent_redirect ev = {&rt->dst, &nrt->dst};
				call_netevent_notifiers(NETEVENT_REDIRECT, &ev);
				// The old entry must go first: rt_cache_insert would find its equal key, keep it
				// and drop the copy. This also gives back the hold taken above.
				rt_cache_del(hash, rt);
				struct rt_cache_entry *cached;
				// Nobody here uses the cached entry, so the insertion's reference is returned; on
				// failure the copy has already been dropped.
				if (!rt_cache_insert(hash, nrt, &cached))
					ip_rt_put(cached);
				goto out;
			}
		}
	}
out:
	in_dev_put(in_dev);
	return;

refused:
	if (devconf_or_all(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && net_ratelimit())
		printk(KERN_INFO "Redirect from " NIPQUAD_FMT " on %s about " NIPQUAD_FMT " ignored.\n"
				 "  Advised path = " NIPQUAD_FMT " -> " NIPQUAD_FMT "\n",
		       NIPQUAD(old_gw), dev->name, NIPQUAD(new_gw), NIPQUAD(saddr), NIPQUAD(daddr));
	in_dev_put(in_dev);
}
EXPORT_SYMBOL(rt_cache_redirect);

u16 rt_cache_frag_needed(struct net_namespace *net, const struct iphdr *iph, u16 new_mtu, struct netdevice *dev)
{
	if (ipv4_config.no_pmtu_disc)
		return 0;
	const u8 *h = (const u8 *)iph;
	// Total length and header length of the datagram quoted in the report: bytes 0x05 0xdc give
	// 1500, and a first byte of 0x45 gives 5 * 4 = 20.
	u32 old_mtu = (u32)h[2] << 8 | h[3];
	u32 hdr_len = (h[0] & 0xf) * 4u;
	u32 daddr, saddr;
	memcpy(&saddr, h + 12, 4);
	memcpy(&daddr, h + 16, 4);
	u16 est_mtu = 0;
	const int oifs[] = {dev->ifindex, 0};
	const u32 skeys[] = {saddr, 0};
	for (int oif : oifs) {
		for (u32 skey : skeys) {
			u32 hash = rt_cache_hash(daddr, skey, oif, rt_genid(net), rt_hash_mask);
			rcu_read_lock();
			for (struct rt_cache_entry *rt = rcu_dereference(rt_hash_table[hash].chain); rt;
			     rt = rt_of_dst(rcu_dereference(rt->dst.next))) {
				if (rt->fl.dst != daddr || rt->fl.src != skey || rt->rt_dst != daddr || rt->rt_src != saddr ||
				    rt->fl.oif != oif || rt->fl.iif != 0 || rt->dst.dev->net != net || rt_cache_is_stale(rt) ||
				    dst_metric_locked(&rt->dst, RTAX_MTU))
					continue;
				u32 route_mtu = dst_metric(&rt->dst, RTAX_MTU);
				u32 mtu = rt_pmtu_estimate(new_mtu, old_mtu, hdr_len, route_mtu);
				// A report can only lower the MTU. An equal estimate changes nothing in the entry
				// but still counts as the answer.
				if (mtu > route_mtu)
					continue;
				if (mtu < route_mtu) {
					if (rt->dst.neighbour)
						rt->dst.neighbour->confirmed = jiffies;
					bool lock;
					mtu = rt_pmtu_floor(mtu, (u32)ip_rt_min_pmtu, &lock);
					if (lock)
						rt->dst.metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
					rt->dst.metrics[RTAX_MTU - 1] = mtu;
					set_expires(&rt->dst, ip_rt_mtu_expires);
				}
				est_mtu = (u16)mtu;
			}
			rcu_read_unlock();
		}
	}
	return est_mtu ? est_mtu : new_mtu;
}
EXPORT_SYMBOL(rt_cache_frag_needed);

void ip_send_redirect(struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct in_device *in_dev = in_dev_get(rt->dst.dev);
	if (!in_dev)
		return;
	if (!devconf_or_all(in_dev, IPV4_DEVCONF_SEND_REDIRECTS)) {
		in_dev_put(in_dev);
		return;
	}
	unsigned long now = jiffies;
	struct dst *d = &rt->dst;
	// rate_tokens counts the redirects sent, and the next one waits load << tokens: with HZ at
	// 1000, 20 << 3 is 160 ticks after the third. Once redirect_number is reached nothing more is
	// sent, and each further packet renews rate_last, so the count restarts only after a full
	// redirect_silence without such packets.
	if ((long)(now - (d->rate_last + ip_rt_redirect_silence)) > 0)
		d->rate_tokens = 0;
	if (d->rate_tokens >= (u32)ip_rt_redirect_number) {
		d->rate_last = now;
	} else if (d->rate_tokens == 0 ||
		   (long)(now - (d->rate_last + ((unsigned long)ip_rt_redirect_load << d->rate_tokens))) > 0) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->rt_gateway);
		d->rate_last = now;
		++d->rate_tokens;
		if (devconf_or_all(in_dev, IPV4_DEVCONF_LOG_MARTIANS) && d->rate_tokens == (u32)ip_rt_redirect_number &&
		    net_ratelimit())
			printk(KERN_WARNING "host " NIPQUAD_FMT "/if%d ignores redirects for " NIPQUAD_FMT
					    " to " NIPQUAD_FMT ".\n",
			       NIPQUAD(rt->rt_src), rt->rt_iif, NIPQUAD(rt->rt_dst), NIPQUAD(rt->rt_gateway));
	}
	in_dev_put(in_dev);
}
EXPORT_SYMBOL(ip_send_redirect);

int ip_route_error_input(struct skbuff *skb)
{
	struct rt_cache_entry *rt = skb_rt(skb);
	struct dst *d = &rt->dst;
	int code;
	switch (d->error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case ENETUNREACH:
		code = ICMP_NET_UNREACH;
		ip_inc_stats_bh(d->dev->net, IP_MIB_INNOROUTES);
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		kfree_skb(skb);
		return 0;
	}
	unsigned long now = jiffies;
	// A token bucket filled by time and counted in ticks. With the defaults an error costs one
	// second and the bucket holds five, so after a quiet spell five errors can go out together,
	// then one per second.
	d->rate_tokens += (u32)(now - d->rate_last);
	if (d->rate_tokens > (u32)ip_rt_error_burst)
		d->rate_tokens = (u32)ip_rt_error_burst;
	d->rate_last = now;
	if (d->rate_tokens >= (u32)ip_rt_error_cost) {
		d->rate_tokens -= (u32)ip_rt_error_cost;
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	}
	kfree_skb(skb);
	return 0;
}

void route_pick_source_address(u8 *addr, struct rt_cache_entry *rt)
{
	u32 src;
	// An input entry's rt_src is the remote sender, so a local address is looked up by the entry's
	// key instead: the route's preferred source, the default for its next hop, or, when no route
	// matches, an address of the entry's device.
	if (rt_is_output_route(rt)) {
		src = rt->rt_src;
	} else {
		struct fib_lookup_result res = {};
		struct net_namespace *net = rt->dst.dev->net;
		rcu_read_lock();
		if (ipv4_fib_lookup(net, &rt->fl, &res) == 0) {
			src = res.fi->prefsrc ? res.fi->prefsrc : fib_result_default_source(&res);
			fib_result_release(&res);
		} else {
			src = inet_select_addr(rt->dst.dev, rt->rt_gateway, RT_SCOPE_UNIVERSE);
		}
		rcu_read_unlock();
	}
	memcpy(addr, &src, 4);
}

void ip_route_sysctl_init(void)
{
	static bool done;
	if (done)
		return;
	done = true;
	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	static struct ctl_table empty[] = {{}};
	static struct ctl_table neigh_dir[] = {{.ctl_name = 17, .procname = "neigh", .mode = 0555, .child = empty}, {}};
	static struct ctl_table ipv4_dirs[] = {
		{.ctl_name = 18, .procname = "route", .mode = 0555, .child = route_table},
		{},
	};
	(void)register_net_sysctl_rotable(path, ipv4_dirs);
	(void)register_net_sysctl_rotable(path, neigh_dir);
}

// The table, its mask and the locks must be complete before the expiry work is scheduled, since
// the scan uses all three. The limits follow the table size: 4096 buckets give a collection
// threshold of 4096 entries and a maximum of 65536.
void rt_cache_maint_init(void)
{
	rt_cache_dst_ops.cache = kmem_cache_create("ip_dst_cache", sizeof(struct rt_cache_entry), 0,
						    SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	unsigned int shift = 0, mask = 0;
	rt_hash_table = (struct rt_hash_bucket *)alloc_system_hash_table(
		"IP route cache", sizeof(struct rt_hash_bucket), rhash_entries, num_physpages >= 128 * 1024 ? 15 : 17, 0,
		&shift, &mask, 0);
	memset(rt_hash_table, 0, (mask + 1ul) * sizeof(struct rt_hash_bucket));
	rt_hash_log = shift;
	rt_hash_mask = mask;
	// With more than 4096 buckets several share a lock: bucket 4097 uses lock 1.
	rt_hash_locks = (bh_spinlock_t *)kmalloc(RT_HASH_LOCK_COUNT * sizeof(bh_spinlock_t), GFP_KERNEL);
	if (!rt_hash_locks)
		panic("IP: failed to allocate rt_hash_locks\n");
	for (int i = 0; i < RT_HASH_LOCK_COUNT; i++)
		__spin_lock_init(&rt_hash_locks[i].raw, "&rt_hash_locks[i]", nullptr);
	rt_cache_dst_ops.gc_threshold = rt_hash_mask + 1;
	ip_rt_max_size = (int)(rt_hash_mask + 1) * 16;
	INIT_DELAYED_WORK(&expire_work, rt_cache_expire_work);
	schedule_delayed_work(&expire_work, (unsigned long)ip_rt_gc_interval + random32() % (u32)ip_rt_gc_interval);
	ip_route_sysctl_init();
}

void rt_cache_ns_init(void)
{
	if (register_pernet_subsys(&rt_cache_net_ops))
		printk(KERN_ERR "Unable to setup rt_secret_timer\n");
	rt_cache_report_register();
}

} // extern "C"

static int rhash_entries_setup(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0. The value is handed
	// to the table's allocation in rt_cache_maint_init.
	rhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("rhash_entries=", rhash_entries_setup);
