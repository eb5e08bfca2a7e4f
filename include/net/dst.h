#pragma once
// The destination cache: a cached routing decision that packets and
// sockets reference. Families embed a dst at the start of their entries
// and keep them hashed; this core frees unhashed entries once unreferenced.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/rcupdate.h>
#include <quarn/types.h>
#include <quarn/netlink_abi.h>

struct netdevice;
struct neighbour;
struct link_hdr_cache;
struct skbuff;
struct kmem_cache;
struct notifier_block;
struct dst_ops;

// Metrics are kept by their netlink attribute number less one (RTAX_*,
// 1 to RTAX_MAX); RTAX_LOCK's word is the mask of locked metrics (bit n
// locks metric n).

// flags
#define DST_F_HOST 0x1
#define DST_F_NOXFRM 0x2
#define DST_F_NOPOLICY 0x4
#define DST_F_NOHASH 0x8 // lives only as another entry's child

struct dst {
	struct dst *child;
	struct netdevice *dev;
	short error; // positive errno
	short obsolete; // 2: with the collector
	int flags;
	unsigned long expires; // 0: never
	struct dst *path; // last entry of a stack; itself when plain
	u32 rate_tokens;
	unsigned long rate_last;
	struct neighbour *neighbour;
	struct link_hdr_cache *hdr_cache;
	int (*input)(struct skbuff *skb);
	int (*output)(struct skbuff *skb);
	u32 metrics[RTAX_MAX];
	unsigned short header_len; // room the family's output needs before the network header
	unsigned short trailer_len; // room it needs after the data of a packet's last piece
	struct dst_ops *ops;
	struct rcu_head rcu_head; // families free through a grace period
	atomic_t refcnt;
	int use;
	unsigned long last_used;
	struct dst *next; // garbage and busy lists; the family's hash chain
};

struct dst_ops {
	u16 family;
	u16 protocol; // network order
	u32 gc_threshold;
	int (*gc)(struct dst_ops *ops); // non-zero: no room
	struct dst *(*check)(struct dst *dst, u32 cookie);
	void (*destroy)(struct dst *dst);
	void (*dev_down)(struct dst *dst, struct netdevice *dev, int unregistering);
	// Used by the family's own routing and transport code only.
	struct dst *(*negative_advice)(struct dst *dst);
	void (*link_failure)(struct skbuff *skb);
	void (*update_pmtu)(struct dst *dst, u32 mtu);
	int (*local_out)(struct skbuff *skb);
	int entry_bytes;
	atomic_t entry_count;
	struct kmem_cache *cache;
};

// Collector timing, in ticks.
#define DST_GC_MIN 100
#define DST_GC_INC 500
#define DST_GC_MAX 120000

EXTERN_C_BEGIN
void *dst_alloc(struct dst_ops *ops);
int dst_discard(struct skbuff *skb);
void dst_hold(struct dst *dst);
void dst_release(struct dst *dst);
void __dst_free(struct dst *dst);
void dst_free_or_defer(struct dst *dst);
void dst_mark_dead(struct dst *dst);
struct dst *dst_destroy(struct dst *dst);
int dst_device_notice(struct notifier_block *nb, unsigned long event, void *ptr);
void dst_device_gone(struct dst *dst, struct netdevice *dev, int unregistering);
void dst_collector_run(void);
// Network start-up: the device-event handler.
void dst_start(void);
EXTERN_C_END

static inline u32 dst_metric(const struct dst *dst, int metric) { return dst->metrics[metric - 1]; }
static inline bool dst_metric_locked(const struct dst *dst, int metric)
{
	return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}
static inline struct dst *dst_clone(struct dst *dst)
{
	if (dst)
		atomic_inc(&dst->refcnt);
	return dst;
}
static inline void dst_use(struct dst *dst, unsigned long now)
{
	dst_hold(dst);
	dst->use++;
	dst->last_used = now;
}
