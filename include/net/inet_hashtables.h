#pragma once
// The connection-socket tables: established chains (with their time-wait
// chains), the listening chains and the bind buckets of local ports.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/wait.h>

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
	spinlock_t lock;
	struct hlist_head chain;
};

#define INET_LISTEN_CHAINS 32

struct inet_hash_tables {
	struct ehash_bucket *ehash_buckets;
	rwlock_t *ehash_locks;
	unsigned int ehash_bucket_count;
	unsigned int ehash_lock_index_mask;
	struct bind_hash_head *bhash;
	unsigned int bhash_count;
	struct hlist_head listen_chains[INET_LISTEN_CHAINS];
	rwlock_t listen_chains_lock;
	atomic_t listen_readers;
	struct wait_queue_head listen_writers_wait;
	struct kmem_cache *bind_bucket_cache;
};

EXTERN_C_BEGIN
extern struct inet_hash_tables tcp_hashinfo;
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
// Leaves the bind bucket and clears the local port.
void inet_put_port(struct sock *sk);
void __inet_inherit_port(struct sock *sk, struct sock *child);
EXTERN_C_END
