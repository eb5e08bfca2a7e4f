// Peer records in an AVL tree: lookups descend without recursion with a
// bounded path stack; idle records wait on a list until their TTL passes.
#include <net/inetpeer.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/mm.h>

// Keeps one record per IPv4 address, shared through a reference count. inet_peer_lookup finds or
// creates a record; when its last holder calls inet_peer_release, it joins the tail of
// unused_peers but stays in the tree, where a lookup can pick it up again. inet_peer_prune_one
// removes the oldest idle record, both for lookups that reach the threshold and for the periodic
// timer. peer_pool_lock guards the tree and inet_peer_unused_lock the idle list; neither is taken
// while the other is held.
EXTERN_C unsigned long num_physpages;
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include "inetpeer_tree.h"

static struct kmem_cache *peer_cachep;

// Stands for every empty subtree. Its height of 0 and its links to itself let the tree code read
// children and heights without null tests.
struct inet_peer peer_fake_node = {&peer_fake_node, &peer_fake_node, 0, 0, 0, {}, 0, {}, {}, 0, 0};
#define peer_avl_empty (&peer_fake_node)
struct inet_peer *peer_root = peer_avl_empty;
// Readers run in packet processing; every holder keeps bottom halves off.
static constinit rwlock_t peer_pool_lock = __RW_LOCK_UNLOCKED(peer_pool_lock);
// A path through n records needs n + 1 entries, so 40 suffice up to height 39. An AVL tree of
// height 40 holds at least 267,914,295 records.
#define PEER_MAXDEPTH 40
static long peer_total;

#define PEER_THRESHOLD_DEFAULT (65536 + 128)
int inet_peer_threshold = PEER_THRESHOLD_DEFAULT;
int inet_peer_minttl = 120 * 1000;
int inet_peer_maxttl = 10 * 60 * 1000;
int inet_peer_gc_mintime = 10 * 1000;
int inet_peer_gc_maxtime = 120 * 1000;

static LIST_HEAD(unused_peers);
static constinit bh_spinlock_t inet_peer_unused_lock = __BH_SPIN_LOCK_UNLOCKED(inet_peer_unused_lock);
static struct wheel_timer peer_periodic_timer;

long inet_peer_total(void) { return peer_total; }

// Small machines get a smaller pool: 3000 pages give 65664 >> 2, or 16416 records.
int inet_peer_threshold_for(unsigned long pages)
{
	if (pages <= 2048)
		return PEER_THRESHOLD_DEFAULT >> 4;
	if (pages <= 4096)
		return PEER_THRESHOLD_DEFAULT >> 2;
	if (pages <= 8192)
		return PEER_THRESHOLD_DEFAULT >> 1;
	return PEER_THRESHOLD_DEFAULT;
}

static void unlink_from_unused(struct inet_peer *p)
{
	spin_bh_guard g(inet_peer_unused_lock);
	if (!list_empty(&p->unused))
		list_del_init(&p->unused);
}

static inline int node_height(const struct inet_peer *n) { return n->avl_height; }

// Descends to daddr recording the links passed; the record or the sentinel.
static struct inet_peer *lookup_path(u32 daddr, struct inet_peer ***stack, struct inet_peer ****stackptr)
{
	// Each entry is the address of a link, starting with the root's. The last one is thus the link
	// to the record found, or the empty link where daddr belongs.
	struct inet_peer **v = &peer_root;
	struct inet_peer ***sp = stack;
	*sp++ = &peer_root;
	for (struct inet_peer *u = peer_root; u != peer_avl_empty; u = *v) {
		if (daddr == u->v4daddr) {
			*stackptr = sp;
			return u;
		}
		v = daddr < u->v4daddr ? &u->avl_left : &u->avl_right;
		*sp++ = v;
	}
	*stackptr = sp;
	return peer_avl_empty;
}

// Finds the largest address below start's, which can take start's place without upsetting the
// order. start must have a left subtree.
static struct inet_peer *lookup_rightmost(struct inet_peer *start, struct inet_peer ***&sp)
{
	struct inet_peer *u = start, **v = &start->avl_left;
	*sp++ = v;
	for (u = *v; u->avl_right != peer_avl_empty;) {
		v = &u->avl_right;
		*sp++ = v;
		u = *v;
	}
	return u;
}

// Works from the deepest link up to the root, because each height is derived from the children's,
// and restores the rule that sibling heights differ by at most one.
static void peer_avl_rebalance(struct inet_peer ***stack, struct inet_peer ***stackend)
{
	while (stackend > stack) {
		struct inet_peer **nodep = *--stackend;
		struct inet_peer *node = *nodep;
		struct inet_peer *l = node->avl_left, *r = node->avl_right;
		int lh = node_height(l), rh = node_height(r);
		if (lh > rh + 1) {
			struct inet_peer *ll = l->avl_left, *lr = l->avl_right;
			int lrh = node_height(lr);
			// A single rotation does when the outer side is at least as high. With r 1, l 3, ll 2
			// and lr 1, node gets height 2 and l, now on top, 3.
			if (lrh <= node_height(ll)) {
				node->avl_left = lr;
				node->avl_right = r;
				node->avl_height = lrh + 1;
				l->avl_left = ll;
				l->avl_right = node;
				l->avl_height = node->avl_height + 1;
				*nodep = l;
			} else {
				// The inner side is higher, so lr rises above both. With r 1, ll 1 and lr 2, node
				// and l get height 2 and lr 3.
				struct inet_peer *lrl = lr->avl_left, *lrr = lr->avl_right;
				node->avl_left = lrr;
				node->avl_right = r;
				node->avl_height = rh + 1;
				l->avl_left = ll;
				l->avl_right = lrl;
				l->avl_height = rh + 1;
				lr->avl_left = l;
				lr->avl_right = node;
				lr->avl_height = rh + 2;
				*nodep = lr;
			}
		} else if (rh > lh + 1) {
			// The mirror image of the two cases above.
			struct inet_peer *rr = r->avl_right, *rl = r->avl_left;
			int rlh = node_height(rl);
			if (rlh <= node_height(rr)) {
				node->avl_right = rl;
				node->avl_left = l;
				node->avl_height = rlh + 1;
				r->avl_right = rr;
				r->avl_left = node;
				r->avl_height = node->avl_height + 1;
				*nodep = r;
			} else {
				struct inet_peer *rlr = rl->avl_right, *rll = rl->avl_left;
				node->avl_right = rll;
				node->avl_left = l;
				node->avl_height = lh + 1;
				r->avl_right = rr;
				r->avl_left = rlr;
				r->avl_height = lh + 1;
				rl->avl_right = r;
				rl->avl_left = node;
				rl->avl_height = lh + 2;
				*nodep = rl;
			}
		} else {
			node->avl_height = (lh > rh ? lh : rh) + 1;
		}
	}
}

// Removes p from the tree when no one but the caller holds it.
static bool unlink_from_pool(struct inet_peer *p)
{
	write_lock_guard<irq_mode::bh> g(peer_pool_lock);
	// One is the caller's own reference. A higher count means a lookup has picked the record up
	// again, so it must stay.
	if (atomic_read(&p->refcnt) != 1)
		return false;
	struct inet_peer **stack[PEER_MAXDEPTH];
	struct inet_peer ***sp;
	if (lookup_path(p->v4daddr, stack, &sp) != p)
		return false; // cannot happen: a pruned record is in the tree
	struct inet_peer ***delp = sp - 1; // *delp[0] == p
	if (p->avl_left == peer_avl_empty) {
		*delp[0] = p->avl_right;
		--sp;
	} else {
		// The rightmost node of the left subtree takes p's place.
		struct inet_peer *t = lookup_rightmost(p, sp);
		**--sp = t->avl_left;
		*delp[0] = t;
		// Copied only after t was unhooked: when t is p's own left child, unhooking it changes
		// p->avl_left, and an earlier copy would make t its own child.
		t->avl_left = p->avl_left;
		t->avl_right = p->avl_right;
		t->avl_height = p->avl_height;
		// The path ran through a link inside p. Without this, rebalancing would update p, which is
		// leaving the tree.
		delp[1] = &t->avl_left; // was &p->avl_left
	}
	peer_avl_rebalance(stack, sp);
	peer_total--;
	return true;
}

int inet_peer_prune_one(int ttl)
{
	struct inet_peer *p;
	{
		spin_bh_guard g(inet_peer_unused_lock);
		if (list_empty(&unused_peers))
			return -1;
		p = list_first_entry(&unused_peers, struct inet_peer, unused);
		// Unsigned 32-bit subtraction keeps the age right when jiffies wraps. Releases append to
		// the tail, so if the first record is too young, the later ones need no look.
		if ((int)((u32)jiffies - p->dtime) < ttl)
			return -1;
		list_del_init(&p->unused);
		// Holds the record until its removal is decided. On refusal inet_peer_release gives this
		// reference back and requeues the record if no one else holds it.
		atomic_inc(&p->refcnt);
	}
	if (unlink_from_pool(p))
		kmem_cache_free(peer_cachep, p);
	else
		inet_peer_release(p);
	return 0;
}

struct inet_peer *inet_peer_lookup(u32 daddr, int create)
{
	struct inet_peer **stack[PEER_MAXDEPTH], ***sp;
	struct inet_peer *p;
	{
		read_lock_guard<irq_mode::bh> g(peer_pool_lock);
		p = lookup_path(daddr, stack, &sp);
		if (p != peer_avl_empty)
			atomic_inc(&p->refcnt);
	}
	if (p != peer_avl_empty) {
		unlink_from_unused(p);
		return p;
	}
	if (!create)
		return nullptr;

	struct inet_peer *n = (struct inet_peer *)kmem_cache_alloc(peer_cachep, GFP_ATOMIC);
	if (!n)
		return nullptr;
	n->v4daddr = daddr;
	atomic_set(&n->refcnt, 1);
	atomic_set(&n->rid, 0);
	n->ip_id_count = secure_ipv4_id(daddr);
	n->tcp_ts_stamp = 0;
	n->tcp_ts = 0;
	n->dtime = 0;
	{
		write_lock_guard<irq_mode::bh> g(peer_pool_lock);
		// The first path is stale, as the tree may have changed while no lock was held.
		p = lookup_path(daddr, stack, &sp);
		if (p != peer_avl_empty) {
			// Another creator won: use its record.
			atomic_inc(&p->refcnt);
			g.unlock();
			unlink_from_unused(p);
			kmem_cache_free(peer_cachep, n);
			return p;
		}
		n->avl_left = n->avl_right = peer_avl_empty;
		n->avl_height = 1;
		*sp[-1] = n;
		peer_avl_rebalance(stack, sp);
		INIT_LIST_HEAD(&n->unused);
		peer_total++;
	}
	// A ttl of 0 accepts even a record released just now. If none is idle, the pool grows past the
	// threshold.
	if (peer_total >= inet_peer_threshold)
		inet_peer_prune_one(0);
	return n;
}

void inet_peer_release(struct inet_peer *p)
{
	spin_bh_guard g(inet_peer_unused_lock);
	if (atomic_dec_and_test(&p->refcnt)) {
		list_add_tail(&p->unused, &unused_peers);
		p->dtime = (u32)jiffies;
	}
}

static void peer_check_expire(unsigned long dummy)
{
	unsigned long now = jiffies;
	int ttl;
	// The fuller the pool, the shorter the wait. With the default settings and 32832 of 65664
	// records, the ttl is 600000 - 240000 = 360000 jiffies, and the next run comes after 120000 -
	// 55000 = 65000.
	if (peer_total >= inet_peer_threshold)
		ttl = inet_peer_minttl;
	else
		ttl = inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / 1000 * peer_total /
						 inet_peer_threshold * 1000;
	// At most one tick of work per run.
	while (!inet_peer_prune_one(ttl))
		if (jiffies != now)
			break;
	if (peer_total >= inet_peer_threshold)
		peer_periodic_timer.expires = jiffies + inet_peer_gc_mintime;
	else
		peer_periodic_timer.expires = jiffies + inet_peer_gc_maxtime -
					      (inet_peer_gc_maxtime - inet_peer_gc_mintime) / 1000 * peer_total /
						      inet_peer_threshold * 1000;
	mod_timer(&peer_periodic_timer, peer_periodic_timer.expires);
}

void inet_peer_init(void)
{
	inet_peer_threshold = inet_peer_threshold_for(num_physpages);
	peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(struct inet_peer), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	init_timer(&peer_periodic_timer);
	peer_periodic_timer.function = peer_check_expire;
	mod_timer(&peer_periodic_timer, jiffies + inet_peer_gc_maxtime + random32() % inet_peer_gc_maxtime);
}
