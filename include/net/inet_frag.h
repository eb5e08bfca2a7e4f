#pragma once
// The protocol-independent reassembly core: queues hashed per family,
// memory accounted per namespace, the oldest queues evicted first under
// pressure, and a hash key changed periodically.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>

struct skbuff;

// One namespace's queues of one protocol.
struct frag_netns {
	atomic_t nqueues;
	atomic_t mem; // queue records plus the true sizes of queued fragments
	struct list_head lru_list; // oldest first, under the family's lock
	int queue_timeout; // ticks
	int mem_high; // eviction starts above this
	int mem_low; // and stops at or below this
};

// seen_flags
#define INET_FRAG_COMPLETE 4
#define INET_FRAG_FIRST_IN 2
#define INET_FRAG_LAST_IN 1

// The head of each protocol's queue record.
struct frag_queue_base {
	bh_spinlock_t lock; // the expiry timer takes it
	// under lock:
	struct skbuff *fragment_list; // sorted by offset, linked through next
	s64 last_time; // stamp of the last queued fragment
	int total_len;
	int held_bytes;
	u8 seen_flags;
	// under the family's lock:
	struct hlist_node bucket_link;
	struct list_head lru_link;
	// constant after creation:
	struct frag_netns *net;
	atomic_t refcnt; // the hash, the timer and each caller
	struct wheel_timer timer;
};

#define INETFRAGS_HASHSZ 64

struct frag_family {
	irq_rwlock_t lock; // buckets and every namespace's LRU list; softirqs and timers take it
	struct hlist_head hash[INETFRAGS_HASHSZ];
	u32 hash_key;
	int queue_charge; // bytes charged per queue
	unsigned long rekey_interval; // ticks
	struct wheel_timer rekey_timer;

	unsigned int (*bucket_of)(struct frag_queue_base *q);
	void (*init_queue)(struct frag_queue_base *q, void *key);
	void (*free_queue)(struct frag_queue_base *q);
	void (*release_fragment)(struct skbuff *skb); // may be empty
	bool (*matches)(struct frag_queue_base *q, void *key);
	void (*expire)(unsigned long data);
};

EXTERN_C_BEGIN
void inet_frags_init(struct frag_family *f);
void inet_frags_fini(struct frag_family *f);
void inet_frags_init_net(struct frag_netns *nf);
void inet_frags_exit_net(struct frag_netns *nf, struct frag_family *f);
// A queue with a reference for the caller, or none when no memory is left.
// Enters with f->lock read-held (_read_lock of its raw lock) and leaves
// with it released.
struct frag_queue_base *inet_frag_find(struct frag_netns *nf, struct frag_family *f, void *key, unsigned int hash);
void inet_frag_kill(struct frag_queue_base *q, struct frag_family *f);
void inet_frag_destroy(struct frag_queue_base *q, struct frag_family *f, int *work);
int inet_frag_evictor(struct frag_netns *nf, struct frag_family *f);
EXTERN_C_END

static inline void inet_frag_put(struct frag_queue_base *q, struct frag_family *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f, nullptr);
}
