#pragma once
// What the route cache's files share: the table, its locks and counters,
// the tunables, and the pure rules of hashing, eviction and expiry.
#include <net/route.h>
#include <quarn/jhash.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>

struct net_namespace;

// The bucket of a key: input entries hash with the input interface,
// output ones with the requested output interface.
static inline u32 rt_cache_hash(u32 daddr, u32 saddr, int ifindex, u32 generation, u32 mask)
{
	return jhash_3words(daddr, saddr, (u32)ifindex, generation) & mask;
}

// Entries worth keeping past the normal idle age.
static inline bool rt_cache_valuable(u32 rt_flags, unsigned long expires)
{
	return (rt_flags & (RT_F_REDIRECTED | RT_F_NOTIFY)) || expires;
}

// Eviction score of an unreferenced entry at insertion: lowest goes first.
static inline u32 rt_cache_score(u32 rt_flags, unsigned long expires, bool output, unsigned long idle)
{
	u32 score = ~(u32)idle & ~(3u << 30);
	if (rt_cache_valuable(rt_flags, expires))
		score |= 1u << 31;
	if (output || !(rt_flags & (RT_F_LOCAL | RT_F_BROADCAST | RT_F_MULTICAST)))
		score |= 1u << 30;
	return score;
}

// Whether an entry may go: refs held never; an expiry reached always;
// otherwise by idle age against tmo1 (younger stays unless fast-clean,
// that is a broadcast or multicast input route with entries behind it)
// and tmo2 (older goes unless valuable).
struct rt_expiry_view {
	int refcnt;
	unsigned long expires, last_used;
	u32 rt_flags;
	bool input, last_in_chain;
};
static inline bool rt_cache_may_expire(const struct rt_expiry_view &e, unsigned long now, unsigned long tmo1,
				       unsigned long tmo2)
{
	if (e.refcnt)
		return false;
	if (e.expires && (long)(now - e.expires) >= 0)
		return true;
	unsigned long age = now - e.last_used;
	bool fast_clean = (e.rt_flags & (RT_F_BROADCAST | RT_F_MULTICAST)) && e.input && !e.last_in_chain;
	if (age <= tmo1 && !fast_clean)
		return false;
	if (age > tmo2)
		return true;
	return !rt_cache_valuable(e.rt_flags, e.expires);
}

EXTERN_C_BEGIN
// The path-MTU estimate for a "fragmentation needed" report of new_mtu on
// a datagram of old_mtu bytes with a hdr_len-byte header, on a route whose
// MTU is route_mtu.
u32 rt_pmtu_estimate(u32 new_mtu, u32 old_mtu, u32 hdr_len, u32 route_mtu);
// The plateau strictly below mtu (68 when none).
u32 rt_pmtu_plateau_below(u32 mtu);
// A learned MTU raised to the floor min_pmtu; *lock is set when it was.
u32 rt_pmtu_floor(u32 mtu, u32 min_pmtu, bool *lock);

struct rt_hash_bucket {
	struct rt_cache_entry *chain;
};
extern struct rt_hash_bucket *rt_hash_table;
extern unsigned int rt_hash_mask, rt_hash_log;
extern bh_spinlock_t *rt_hash_locks;
#define RT_HASH_LOCK_COUNT 4096
static inline bh_spinlock_t *rt_hash_lock_of(u32 bucket) { return &rt_hash_locks[bucket & (RT_HASH_LOCK_COUNT - 1)]; }

extern struct dst_ops rt_cache_dst_ops;

// Tunables of net/ipv4/route, in ticks where they are times.
extern int ip_rt_max_size, ip_rt_gc_timeout, ip_rt_gc_interval, ip_rt_gc_min_interval;
extern int ip_rt_redirect_number, ip_rt_redirect_load, ip_rt_redirect_silence;
extern int ip_rt_error_cost, ip_rt_error_burst, ip_rt_gc_elasticity, ip_rt_mtu_expires;
extern int ip_rt_min_pmtu, ip_rt_min_advmss, ip_rt_secret_interval;

DECLARE_PER_CPU(struct rt_cache_counters, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) (__get_cpu_var(rt_cache_stat).field++)

static inline u32 rt_genid(struct net_namespace *net);
bool rt_cache_is_stale(const struct rt_cache_entry *rt);
// Unlinked entries go through a grace period to the destination cache's release.
void rt_cache_free(struct rt_cache_entry *rt);
void rt_cache_drop(struct rt_cache_entry *rt);
int rt_cache_gc(struct dst_ops *ops);
int rt_cache_insert(u32 bucket, struct rt_cache_entry *rt, struct rt_cache_entry **result);
void rt_cache_del(u32 bucket, struct rt_cache_entry *rt);
int ip_route_error_input(struct skbuff *skb);
// One pass of the background expiry over its share of the buckets.
void rt_cache_expire_scan(void);
// After secret_interval changed from old: every namespace's timer follows.
void rt_secret_timer_rearm_all(int old);

// Boot-time pieces of the maintenance and reporting files.
void rt_cache_maint_init(void);
int rt_proc_net_init(struct net_namespace *net);
void rt_proc_net_exit(struct net_namespace *net);
void rt_cache_ns_init(void);
void rt_cache_report_register(void);
// The route message of the buffer's attached route: its length or -EMSGSIZE.
int rt_cache_fill_msg(struct skbuff *skb, u32 pid, u32 seq, int event, unsigned int flags);
EXTERN_C_END

#include <net/net_namespace.h>
static inline u32 rt_genid(struct net_namespace *net) { return (u32)atomic_read(&net->ipv4.rt_generation); }
