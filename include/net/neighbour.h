#pragma once
// The neighbour cache: network-layer addresses of directly reachable hosts
// mapped to link-layer addresses, with the reachability state machine, the
// queue of packets awaiting resolution, cached link headers and proxies.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/rcupdate.h>
#include <quarn/seqlock.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <quarn/timer.h>
#include <quarn/types.h>

struct netdevice;
struct net_namespace;
struct kmem_cache;
struct proc_dir_entry;
struct notifier_block;
struct dst;

// Reachability states, one bit each.
enum : u8 {
	NUD_NONE = 0x00,
	NUD_INCOMPLETE = 0x01,
	NUD_REACHABLE = 0x02,
	NUD_STALE = 0x04,
	NUD_DELAY = 0x08,
	NUD_PROBE = 0x10,
	NUD_FAILED = 0x20,
	NUD_NOARP = 0x40,
	NUD_PERMANENT = 0x80,
};
#define NUD_VALID 0xde // all but none, incomplete and failed
#define NUD_CONNECTED 0xc2 // reachable, no-resolution, permanent
#define NUD_IN_TIMER 0x1b // states that own a running timer

// neighbour flags
#define NTF_PROXY 0x08
#define NTF_ROUTER 0x80

// neigh_update flags
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001u
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002u
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004u
#define NEIGH_UPDATE_F_ISROUTER 0x40000000u
#define NEIGH_UPDATE_F_ADMIN 0x80000000u

#define NEIGH_HW_ADDR_BYTES 32
// Room for the longest link header of any device; the header sits at its end.
#define HDR_CACHE_DATA_BYTES 32

struct link_hdr_cache {
	struct link_hdr_cache *next;
	atomic_t refcnt;
	// what the transmit path reads:
	u16 protocol; // network order
	u16 len;
	int (*output)(struct skbuff *skb);
	seqlock_t lock; // guards data
	u8 data[HDR_CACHE_DATA_BYTES];
};

struct neighbour;

struct neigh_ops {
	int family;
	void (*send_solicit)(struct neighbour *n, struct skbuff *skb);
	void (*report_unreachable)(struct neighbour *n, struct skbuff *skb);
	int (*slow_output)(struct skbuff *skb);
	int (*fast_output)(struct skbuff *skb);
	int (*cached_output)(struct skbuff *skb);
	int (*xmit)(struct skbuff *skb);
};

struct neigh_table;

struct neigh_parms {
	struct net_namespace *net;
	struct netdevice *dev; // none for the table's default
	struct neigh_parms *next;
	int (*setup)(struct neighbour *n);
	void (*cleanup)(struct neighbour *n);
	struct neigh_table *table;
	void *sysctl_state;
	int dead;
	atomic_t refcnt;
	struct rcu_head rcu_head;
	// times in ticks:
	int base_reachable_time;
	int retrans_time;
	int gc_stale_time;
	int reachable_time; // the current random draw
	int delay_first_probe_time;
	int unres_qlen;
	int ucast_solicit;
	int app_solicit;
	int mcast_solicit;
	int anycast_delay;
	int proxy_delay;
	int proxy_qlen;
	int locktime;
};

struct neighbour {
	struct neighbour *next; // hash chain, under the table lock
	struct neigh_table *table;
	struct neigh_parms *params;
	struct netdevice *dev;
	// under lock:
	unsigned long used;
	unsigned long confirmed;
	unsigned long updated;
	u8 flags;
	u8 state;
	u8 type;
	u8 dead; // 1 while not in the hash
	atomic_t probes;
	irq_rwlock_t lock; // timers and the receive path write it
	u8 hw_addr[NEIGH_HW_ADDR_BYTES];
	struct link_hdr_cache *hdr_caches;
	atomic_t refcnt; // the hash holds one
	int (*output)(struct skbuff *skb);
	struct packet_queue unres_queue;
	struct wheel_timer timer;
	const struct neigh_ops *ops;
	alignas(8) u8 key[];
};

struct proxy_entry {
	struct proxy_entry *next;
	struct net_namespace *net;
	struct netdevice *dev; // none: every device
	u8 flags;
	alignas(4) u8 key[];
};

struct neigh_stats {
	u64 allocs;
	u64 destroys;
	u64 hash_grows;
	u64 res_failed;
	u64 lookups;
	u64 hits;
	u64 rcv_probes_mcast;
	u64 rcv_probes_ucast;
	u64 periodic_gc_runs;
	u64 forced_gc_runs;
	u64 unresolved_discards;
};

#define PNEIGH_HASHMASK 0xf

struct neigh_table {
	struct neigh_table *next;
	int family;
	int entry_bytes; // a neighbour with its key
	int key_bytes;
	u32 (*hash)(const void *key, const struct netdevice *dev);
	int (*entry_init)(struct neighbour *n);
	int (*proxy_init)(struct proxy_entry *pe);
	void (*proxy_fini)(struct proxy_entry *pe);
	void (*proxy_answer)(struct skbuff *skb);
	const char *id;
	struct neigh_parms params;
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_forced_gc;
	struct wheel_timer gc_timer;
	struct wheel_timer proxy_timer;
	struct packet_queue proxy_pending;
	atomic_t entry_count;
	irq_rwlock_t lock; // timers write it
	unsigned long last_reach_draw;
	struct kmem_cache *cache;
	struct neigh_stats *stats; // per CPU
	struct neighbour **buckets;
	u32 bucket_mask;
	u32 hash_seed;
	u32 gc_bucket;
	struct proxy_entry **proxy_buckets;
	struct proc_dir_entry *proc_entry;
};

// The first bytes of a packet's control area while it waits on the proxy queue.
struct neigh_proxy_cb {
	unsigned long due;
	unsigned int flags;
};
#define NEIGH_CB_QUEUED_LOCALLY 0x1
#define NEIGH_CB(skb) ((struct neigh_proxy_cb *)(skb)->control)

// Routing netlink records of neighbour messages.
struct neigh_msg {
	u8 family;
	u8 pad1;
	u16 pad2;
	s32 ifindex;
	u16 state;
	u8 flags;
	u8 type;
};
static_assert(sizeof(struct neigh_msg) == 12);
enum { NDA_UNSPEC, NDA_DST, NDA_LLADDR, NDA_CACHEINFO, NDA_PROBES, NDA_MAX = NDA_PROBES };
struct neigh_cacheinfo {
	u32 confirmed, used, updated, refcnt; // times in 1/100 s
};
static_assert(sizeof(struct neigh_cacheinfo) == 16);
#define RTNLGRP_NEIGH 3

struct neigh_table_msg {
	u8 family;
	u8 pad1;
	u16 pad2;
};
static_assert(sizeof(struct neigh_table_msg) == 4);
enum {
	NDTA_UNSPEC,
	NDTA_NAME,
	NDTA_THRESH1,
	NDTA_THRESH2,
	NDTA_THRESH3,
	NDTA_CONFIG,
	NDTA_PARMS,
	NDTA_STATS,
	NDTA_GC_INTERVAL,
	NDTA_MAX = NDTA_GC_INTERVAL,
};
enum {
	NDTPA_UNSPEC,
	NDTPA_IFINDEX,
	NDTPA_REFCNT,
	NDTPA_REACHABLE_TIME,
	NDTPA_BASE_REACHABLE_TIME,
	NDTPA_RETRANS_TIME,
	NDTPA_GC_STALETIME,
	NDTPA_DELAY_PROBE_TIME,
	NDTPA_QUEUE_LEN,
	NDTPA_APP_PROBES,
	NDTPA_UCAST_PROBES,
	NDTPA_MCAST_PROBES,
	NDTPA_ANYCAST_DELAY,
	NDTPA_PROXY_DELAY,
	NDTPA_PROXY_QLEN,
	NDTPA_LOCKTIME,
	NDTPA_MAX = NDTPA_LOCKTIME,
};
struct neigh_table_config {
	u16 key_len;
	u16 entry_size;
	u32 entries;
	u32 last_flush; // ms since the last forced collection
	u32 last_rand; // ms since the last draw of reachable times
	u32 hash_rnd;
	u32 hash_mask;
	u32 hash_chain_gc;
	u32 proxy_qlen;
};
static_assert(sizeof(struct neigh_table_config) == 32);
struct neigh_table_stats {
	u64 allocs, destroys, hash_grows, res_failed, lookups, hits, rcv_probes_mcast, rcv_probes_ucast,
		periodic_gc_runs, forced_gc_runs;
};
static_assert(sizeof(struct neigh_table_stats) == 80);

// A protocol's /proc listing of a table; its open puts this record at the
// start of the sequence's private data and sets net (and accept, to filter).
struct seq_file;
struct neigh_walk_state {
	struct net_namespace *net;
	struct neigh_table *tbl;
	bool (*accept)(struct neigh_walk_state *st, struct neighbour *n);
	u32 bucket;
	unsigned flags;
	unsigned long irqflags;
};
#define NEIGH_SEQ_NEIGH_ONLY 0x1
#define NEIGH_SEQ_IS_PROXY 0x2
#define NEIGH_SEQ_SKIP_NOARP 0x4
// Position 0 is the header token ((void *)1); the table lock is held
// from start to stop.
#define NEIGH_SEQ_HEADER ((void *)1)

EXTERN_C_BEGIN
void *neigh_seq_start(struct seq_file *seq, s64 *pos, struct neigh_table *tbl, unsigned flags);
void *neigh_seq_next(struct seq_file *seq, void *v, s64 *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
int neigh_fill_message(struct skbuff *skb, struct neighbour *n, u32 port_id, u32 seq, int type, unsigned flags);
void neigh_table_init_no_netlink(struct neigh_table *tbl);
void neigh_table_init(struct neigh_table *tbl);
int neigh_table_clear(struct neigh_table *tbl);

struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *key, struct netdevice *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net_namespace *net, const void *key);
// A referenced entry or an error pointer.
struct neighbour *neigh_create(struct neigh_table *tbl, const void *key, struct netdevice *dev);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *key,
				 struct netdevice *dev);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));

[[nodiscard]] int neigh_update(struct neighbour *n, const u8 *lladdr, u8 state, u32 flags);
int __neigh_event_send(struct neighbour *n, struct skbuff *skb);

int neigh_resolve_output(struct skbuff *skb);
int neigh_connected_output(struct skbuff *skb);
int neigh_compat_output(struct skbuff *skb);
int neigh_drop_output(struct skbuff *skb);
void neigh_hdr_cache_bind(struct neighbour *n, struct dst *dst, u16 protocol);

void neigh_destroy(struct neighbour *n);
void neigh_unlink_release(struct neighbour *n);
int neigh_ifdown(struct neigh_table *tbl, struct netdevice *dev);
void neigh_changeaddr(struct neigh_table *tbl, struct netdevice *dev);

unsigned long neigh_rand_reach_time(unsigned long base);
struct neigh_parms *neigh_parms_alloc(struct netdevice *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);

struct proxy_entry *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				  struct netdevice *dev, int create);
struct proxy_entry *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				    struct netdevice *dev);
int pneigh_remove(struct neigh_table *tbl, struct net_namespace *net, const void *key, struct netdevice *dev);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct skbuff *skb);

// The list of tables; the neighbour messages walk it as readers.
extern struct neigh_table *neigh_tables;
extern irq_rwlock_t neigh_tbl_lock;

// Reports of neighbour changes to other subsystems.
int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long event, void *data);
#define NETEVENT_NEIGH_UPDATE 1
#define NETEVENT_PMTU_UPDATE 2
#define NETEVENT_REDIRECT 3
void neigh_report_update(struct neighbour *n);
void neigh_send_event(struct neighbour *n, int type, int flags);
// The parameters' sysctl directory; handler and strategy, when given, serve
// the retransmit and reachable times.
int neigh_sysctl_register(struct netdevice *dev, struct neigh_parms *p, int protocol_id, int dir_id,
			  const char *protocol_name, proc_handler_t *handler, ctl_handler_t *strategy);
void neigh_sysctl_unregister(struct neigh_parms *p);
// Network start-up: the neighbour messages of routing netlink.
void neigh_start(void);
void hdr_cache_free(struct link_hdr_cache *hc);
void neigh_parms_free(struct neigh_parms *p);
EXTERN_C_END

static inline struct neighbour *neigh_hold(struct neighbour *n)
{
	atomic_inc(&n->refcnt);
	return n;
}
static inline void neigh_release(struct neighbour *n)
{
	if (atomic_dec_and_test(&n->refcnt))
		neigh_destroy(n);
}
static inline void hdr_cache_put(struct link_hdr_cache *hc)
{
	if (atomic_dec_and_test(&hc->refcnt))
		hdr_cache_free(hc);
}
static inline void neigh_parms_put(struct neigh_parms *p)
{
	if (atomic_dec_and_test(&p->refcnt))
		neigh_parms_free(p);
}
// Callers set used and come here only when the address is not trusted.
static inline int neigh_event_send(struct neighbour *n, struct skbuff *skb, unsigned long now)
{
	n->used = now;
	if (!(n->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(n, skb);
	return 0;
}
