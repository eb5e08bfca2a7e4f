#pragma once
// Long-lived records of remote IPv4 addresses: IP identification,
// reassembly sequence and the last TCP timestamp, kept in one tree for
// all namespaces.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct inet_peer {
	struct inet_peer *avl_left, *avl_right; // the shared sentinel for an empty subtree
	u32 v4daddr; // network order; compared as an unsigned number
	u16 avl_height;
	u16 ip_id_count;
	struct list_head unused; // on the idle list while no one holds it
	u32 dtime;		 // jiffies when it became idle
	atomic_t refcnt;
	atomic_t rid; // reassembly sequence
	u32 tcp_ts;
	unsigned long tcp_ts_stamp; // seconds; 0 none
};

EXTERN_C_BEGIN
extern int inet_peer_threshold, inet_peer_minttl, inet_peer_maxttl, inet_peer_gc_mintime, inet_peer_gc_maxtime;
void inet_peer_init(void);
// The referenced record of an address, made when create is set; none on failure.
struct inet_peer *inet_peer_lookup(u32 daddr, int create);
void inet_peer_release(struct inet_peer *p);
// The pool threshold for a machine of that many 4 KiB pages.
int inet_peer_threshold_for(unsigned long pages);
// Prunes the longest-idle record when idle at least ttl: 0, or -1 when nothing went.
int inet_peer_prune_one(int ttl);
long inet_peer_total(void);
EXTERN_C_END
