#pragma once
// Time-wait sockets: what is left of an actively closed connection until
// its time-wait period ends, and the death row that kills them on time.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/workqueue.h>

struct bind_bucket;
struct inet_hash_tables;
struct kmem_cache;
struct net_namespace;
struct transport_protocol;

struct inet_timewait_sock {
	// the leading fields of a sock, at the same offsets, so the table
	// walks read either through the same fields
	u16 family;
	u8 state; // always TCP_TIME_WAIT
	u8 reuse;
	int bound_ifindex;
	struct hlist_node hash_link; // in its established bucket's time-wait chain
	struct hlist_node bind_link; // in its bind bucket's owners
	atomic_t refcnt;
	u32 hash;
	struct transport_protocol *prot;
	struct net_namespace *net;

	int tw_timeout; // the transport's
	u8 tw_prior_state; // the substate: FIN-WAIT-2 or TIME-WAIT
	u8 tw_recv_scale;
	u16 tw_source_port; // network order
	u32 tw_dest_addr, tw_bound_addr; // network order
	u16 tw_dest_port;  // network order
	u16 tw_local_port; // host order
	u16 tw_ipv6only : 1;
	u16 tw_addr6_offset; // from the start: remote then bound IPv6 address
	unsigned long tw_death_time;
	struct bind_bucket *tw_bucket;
	struct hlist_node tw_death_link; // unhashed while off death row
};
static_assert(__builtin_offsetof(struct inet_timewait_sock, family) == __builtin_offsetof(struct sock, family));
static_assert(__builtin_offsetof(struct inet_timewait_sock, state) == __builtin_offsetof(struct sock, state));
static_assert(__builtin_offsetof(struct inet_timewait_sock, reuse) == __builtin_offsetof(struct sock, reuse));
static_assert(__builtin_offsetof(struct inet_timewait_sock, bound_ifindex) ==
	      __builtin_offsetof(struct sock, bound_ifindex));
static_assert(__builtin_offsetof(struct inet_timewait_sock, hash_link) == __builtin_offsetof(struct sock, hash_link));
static_assert(__builtin_offsetof(struct inet_timewait_sock, bind_link) == __builtin_offsetof(struct sock, bind_link));
static_assert(__builtin_offsetof(struct inet_timewait_sock, refcnt) == __builtin_offsetof(struct sock, refcnt));
static_assert(__builtin_offsetof(struct inet_timewait_sock, hash) == __builtin_offsetof(struct sock, hash));
static_assert(__builtin_offsetof(struct inet_timewait_sock, prot) == __builtin_offsetof(struct sock, prot));
static_assert(__builtin_offsetof(struct inet_timewait_sock, net) == __builtin_offsetof(struct sock, net));

static inline struct inet_timewait_sock *inet_twsk(struct sock *sk) { return (struct inet_timewait_sock *)sk; }
static inline const u32 *inet_twsk_addr6(const struct inet_timewait_sock *tw) // remote, then bound
{
	return (const u32 *)((const char *)tw + tw->tw_addr6_offset);
}

// A transport's time-wait operations (transport_protocol.timewait_ops).
struct timewait_sock_ops {
	struct kmem_cache *slab;
	char *slab_name; // "tw_sock_" and the protocol's name
	unsigned int obj_size;
	// non-zero when a connect of sk may take over tw's four-tuple; it then
	// holds a reference on tw for the caller
	int (*twsk_unique)(struct sock *sk, struct inet_timewait_sock *tw);
	void (*twsk_destructor)(struct inet_timewait_sock *tw);
};

#define INET_TWDR_RECYCLE_SLOTS_LOG 5
#define INET_TWDR_RECYCLE_SLOTS (1 << INET_TWDR_RECYCLE_SLOTS_LOG)
#define INET_TWDR_RECYCLE_TICK 7 // a calendar slot is 128 jiffies
#define INET_TWDR_TWKILL_SLOTS 8
#define INET_TWDR_TWKILL_QUOTA 100

struct inet_timewait_death_row {
	// under death_row_lock:
	int calendar_hand; // -1: the calendar is idle
	unsigned long calendar_start;
	struct wheel_timer calendar_timer;
	struct hlist_head calendar_slots[INET_TWDR_RECYCLE_SLOTS];
	bh_spinlock_t death_row_lock;
	int doomed_count;
	int period; // jiffies per slow slot
	u32 work_slots; // slow slots handed to kill_work
	struct work_struct kill_work;
	struct wheel_timer slow_slot_timer;
	int slot;
	struct hlist_head cells[INET_TWDR_TWKILL_SLOTS];
	// constant:
	struct inet_hash_tables *hashinfo;
	// settings:
	int tcp_tw_recycle;
	int tcp_max_tw_buckets;
};

EXTERN_C_BEGIN
extern struct inet_timewait_death_row tcp_death_row;
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, int substate);
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hash_tables *hashinfo);
void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr, unsigned long timeo,
			unsigned long timewait_len);
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr);
void inet_twsk_put(struct inet_timewait_sock *tw);
void inet_twsk_purge(struct net_namespace *net, struct inet_hash_tables *hashinfo,
		     struct inet_timewait_death_row *twdr, int family);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twcal_tick(unsigned long data);
void inet_twdr_twkill_work(struct work_struct *work);
// Sets up a death row's timers, work and lock (its settings are kept).
void inet_twdr_init(struct inet_timewait_death_row *twdr, struct inet_hash_tables *hashinfo);
EXTERN_C_END
