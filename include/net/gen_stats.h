#pragma once
// Statistics of packet counters as netlink attributes, and rate estimators
// that sample a byte and packet pair into averaged per-second figures.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>

struct skbuff;
struct netlink_attribute;

// Written into messages as they are in memory.
struct gnet_stats_basic {
	u64 bytes;
	u32 packets;
	u32 pad;
};
static_assert(sizeof(gnet_stats_basic) == 16);

struct gnet_stats_rate_est {
	u32 bps;
	u32 pps;
};
static_assert(sizeof(gnet_stats_rate_est) == 8);

struct gnet_stats_queue {
	u32 qlen, backlog, drops, requeues, overlimits;
};
static_assert(sizeof(gnet_stats_queue) == 20);

// The older combined layout.
struct tc_stats {
	u64 bytes;
	u32 packets, drops, overlimits, bps, pps, qlen, backlog;
	u32 pad;
};
static_assert(sizeof(tc_stats) == 40);

enum { TCA_STATS_BASIC = 1, TCA_STATS_RATE_EST = 2, TCA_STATS_QUEUE = 3, TCA_STATS_APP = 4 };

struct gnet_dump {
	bh_spinlock_t *lock; // held from start to finish
	struct skbuff *skb;
	struct netlink_attribute *tail; // the open attribute, or none
	int compat_tc_stats; // attribute type of the combined copy, 0 none
	int compat_xstats; // attribute type of the application copy, 0 none
	const void *xstats;
	int xstats_len;
	struct tc_stats tc_stats;
};

EXTERN_C_BEGIN
int gnet_stats_start_copy_compat(struct skbuff *skb, int type, int tc_stats_type, int xstats_type,
				 bh_spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_start_copy(struct skbuff *skb, int type, bh_spinlock_t *lock, struct gnet_dump *d);
int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic *b);
int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_rate_est *r);
int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *q);
int gnet_stats_copy_app(struct gnet_dump *d, const void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

// The option: a signed interval exponent (-2..3, 250 ms << (exponent + 2))
// then the weight shift.
int gen_new_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
		      bh_spinlock_t *stats_lock, const struct netlink_attribute *opt);
void gen_kill_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est);
int gen_replace_estimator(struct gnet_stats_basic *bstats, struct gnet_stats_rate_est *rate_est,
			  bh_spinlock_t *stats_lock, const struct netlink_attribute *opt);
EXTERN_C_END
