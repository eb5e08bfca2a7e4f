#pragma once
// The connection-socket tables: established chains (with their time-wait
// chains), the listening chains and the bind buckets of local ports.
#include <quarn/jhash.h>
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct inet_timewait_death_row;
struct inet_timewait_sock;
struct kmem_cache;
struct net_namespace;
struct sock;

// One local port in use in one namespace.
struct bind_bucket {
	struct net_namespace *net;
	u16 port; // host order
	s16 reuse_state; // 1 reusers only, 0 check conflicts, -1 made by connect
	struct hlist_node link; // in its bind head's chain
	struct hlist_head owners; // sockets and time-wait sockets on the port
};

struct ehash_bucket {
	struct hlist_head chain;
	struct hlist_head twchain;
};
static_assert(sizeof(struct ehash_bucket) == 16);

struct bind_hash_head {
	bh_spinlock_t lock;
	struct hlist_head chain;
};

#define INET_LISTEN_CHAINS 32

struct inet_hash_tables {
	struct ehash_bucket *ehash_buckets;
	irq_rwlock_t *ehash_locks; // read from the receive softirq
	unsigned int ehash_bucket_count;
	unsigned int ehash_lock_index_mask;
	struct bind_hash_head *bhash;
	unsigned int bhash_count;
	struct hlist_head listen_chains[INET_LISTEN_CHAINS];
	irq_rwlock_t listen_chains_lock;
	atomic_t listen_readers;
	struct wait_queue_head listen_writers_wait;
	struct kmem_cache *bind_bucket_cache;
};

// Each namespace's contribution to the table hashes.
static inline u32 net_hash_mix(const struct net_namespace *net) { return (u32)((unsigned long)net >> 7); }


static inline unsigned int inet_lhashfn(const struct net_namespace *net, unsigned short port)
{
	return (port + net_hash_mix(net)) & (INET_LISTEN_CHAINS - 1);
}
static inline unsigned int inet_bhashfn(const struct net_namespace *net, unsigned short port, unsigned int size)
{
	return (port + net_hash_mix(net)) & (size - 1);
}
static inline struct ehash_bucket *inet_ehash_bucket(struct inet_hash_tables *h, u32 hash)
{
	return &h->ehash_buckets[hash & (h->ehash_bucket_count - 1)];
}
static inline irq_rwlock_t *inet_ehash_lockp(struct inet_hash_tables *h, u32 hash)
{
	return &h->ehash_locks[hash & h->ehash_lock_index_mask];
}

EXTERN_C_BEGIN
extern struct inet_hash_tables tcp_hashinfo;
// laddr and faddr network order, lport host order, fport network order.
u32 inet_ehashfn(const struct net_namespace *net, u32 laddr, u16 lport, u32 faddr, u16 fport);
void inet_hash(struct sock *sk);
void __inet_hash_nolisten(struct sock *sk);
void inet_unhash(struct sock *sk);
struct sock *__inet_lookup_established(struct net_namespace *net, struct inet_hash_tables *hashinfo, u32 saddr,
				       u16 sport, u32 daddr, u16 hnum, int dif);
struct sock *__inet_lookup_listener(struct net_namespace *net, struct inet_hash_tables *hashinfo, u32 daddr,
				    u16 hnum, int dif);
// Established first, then listening; dport network order.
struct sock *inet_lookup(struct net_namespace *net, struct inet_hash_tables *hashinfo, u32 saddr, u16 sport,
			 u32 daddr, u16 dport, int dif);
[[nodiscard]] int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
[[nodiscard]] int inet_connect_port_select(struct inet_timewait_death_row *death_row, struct sock *sk,
					   u32 port_offset,
					   int (*check_established)(struct inet_timewait_death_row *, struct sock *,
								    u16, struct inet_timewait_sock **),
					   void (*hash)(struct sock *sk));
[[nodiscard]] int inet_connect_unique_check(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
					    struct inet_timewait_sock **twp);
// Leaves the bind bucket and clears the local port.
void inet_put_port(struct sock *sk);
void __inet_inherit_port(struct sock *sk, struct sock *child);
struct bind_bucket *bind_bucket_create(struct kmem_cache *cachep, struct net_namespace *net,
				       struct bind_hash_head *head, unsigned short port);
void bind_bucket_destroy(struct kmem_cache *cachep, struct bind_bucket *tb);
void bind_bucket_add_owner(struct sock *sk, struct bind_bucket *tb, unsigned short port);
// Write-locks the listening chains once no reader holds them across a
// sleep; interrupts are off until inet_listen_unlock_exclusive.
unsigned long inet_listen_lock_exclusive(struct inet_hash_tables *hashinfo);
void inet_listen_unlock_exclusive(struct inet_hash_tables *hashinfo, unsigned long flags);
// Sizes and fills tcp_hashinfo and the limits that follow its size.
void tcp_hash_tables_init(void);
void tcp_limits_for_bind_size(unsigned int bhash_count, int *max_tw, int *max_orphans, int *max_syn);
EXTERN_C_END
