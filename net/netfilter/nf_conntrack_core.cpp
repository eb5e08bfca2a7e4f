// The connection table: records, their hash chains, the life of an entry
// from the first packet to its destruction, and packet classification.
#include <quarn/bottom_half.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/netfilter.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "nf_conntrack_internal.h"
#include "nf_conntrack_tcp_internal.h"

// Turns a packet into a tuple, finds or creates its connection and attaches it to the packet with
// a state. A new connection has one reference, its packet's, and waits on conntrack_unconfirmed
// until __nf_conntrack_confirm links both its tuples in the hash table and starts its timer, which
// holds a further reference. The timer's handler, or whoever stops the timer first, unlinks the
// entry, and the last reference to go destroys it. Lookups walk the chains under RCU while changes
// are made under nf_conntrack_lock, so memory is freed only after a grace period.
EXTERN_C_BEGIN
DEFINE_BH_SPINLOCK(nf_conntrack_lock);
EXPORT_SYMBOL(nf_conntrack_lock);
// Has nf_conntrack_htable_size chains. A confirmed connection stands in them twice, under its
// original and under its reply tuple, so that packets of both directions find it.
struct hlist_head *nf_conntrack_hash;
EXPORT_SYMBOL(nf_conntrack_hash);
unsigned int nf_conntrack_htable_size;
EXPORT_SYMBOL(nf_conntrack_htable_size);
int nf_conntrack_vmalloc;
// Counts an entry from its allocation until its memory is given back after the grace period, so it
// can exceed the number of connections in the table.
atomic_t nf_conntrack_count = ATOMIC_INIT(0);
EXPORT_SYMBOL(nf_conntrack_count);
// Zero means no limit.
int nf_conntrack_max;
EXPORT_SYMBOL(nf_conntrack_max);
// Linked through the original node only, and changed under the lock. Lookups by tuple do not see
// these connections.
struct hlist_head conntrack_unconfirmed;
struct nf_conn nf_conntrack_untracked;
EXPORT_SYMBOL(nf_conntrack_untracked);
// Goes into the bucket of a tuple, so it must not change while entries are linked: they would be
// searched for in the wrong chains.
u32 conntrack_hash_random;
bool conntrack_hash_rnd_initted;
struct kmem_cache *nf_conntrack_cachep;
DEFINE_PER_CPU(struct conntrack_stat, nf_conntrack_stat);
EXPORT_SYMBOL(per_cpu__nf_conntrack_stat);
const struct conntrack_l3_tracker *nf_ct_ipv4_inline_tracker;
EXPORT_SYMBOL(nf_ct_ipv4_inline_tracker);
EXTERN_C_END

// Lookups walk the chains without the lock: a node is published after its
// fields and keeps its next pointer when unlinked.
void ct_hlist_add_rcu(struct hlist_node *n, struct hlist_head *h)
{
	// Orders the writes that filled the tuple before the stores that link the node. Without the
	// fence a reader on another processor could follow the link and compare a tuple not yet
	// written.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	hlist_add_head(n, h);
}

void ct_hlist_del_rcu(struct hlist_node *n)
{
	__hlist_del(n);
	// Makes hlist_unhashed true for the node, which conntrack_destroy_entry relies on to tell
	// whether it still has to unlink it.
	n->pprev = nullptr;
}

EXTERN_C_BEGIN

static unsigned int ct_bucket(const struct conntrack_tuple *tuple)
{
	return conntrack_hash_tuple(tuple, nf_conntrack_htable_size, conntrack_hash_random);
}

bool nf_ct_get_tuple(const struct skbuff *skb, unsigned int nhoff, unsigned int dataoff, u16 family, u8 protocol,
		     struct conntrack_tuple *tuple, const struct conntrack_l3_tracker *l3,
		     const struct conntrack_l4_tracker *l4)
{
	// Clears the address bytes that a family leaves unused (IPv4 fills 4 of the 16), since tuples
	// are hashed and compared by content.
	__builtin_memset(tuple, 0, sizeof(*tuple));
	tuple->family = family;
	if (!l3->packet_to_tuple(skb, nhoff, tuple))
		return false;
	tuple->protocol = protocol;
	// Provisional, as a packet alone does not tell its direction. conntrack_resolve goes by the
	// direction stored in the entry it finds.
	tuple->direction = CT_DIR_ORIGINAL;
	return l4->packet_to_tuple(skb, dataoff, tuple);
}
EXPORT_SYMBOL(nf_ct_get_tuple);

bool nf_ct_get_tuplepr(const struct skbuff *skb, unsigned int nhoff, u16 family, struct conntrack_tuple *tuple)
{
	rcu_read_lock();
	// A family beyond the array falls back to slot 0. The trackers are used up to rcu_read_unlock,
	// so the whole extraction stays inside the read section.
	const struct conntrack_l3_tracker *l3 = rcu_dereference(nf_ct_l3protos[family < 35 ? family : 0]);
	unsigned int dataoff;
	u8 protonum;
	bool ok = false;
	if (l3->get_l4_protocol(skb, nhoff, &dataoff, &protonum) == NF_ACCEPT)
		ok = nf_ct_get_tuple(skb, nhoff, dataoff, family, protonum, tuple, l3,
				     __nf_ct_l4proto_find(family, protonum));
	rcu_read_unlock();
	return ok;
}
EXPORT_SYMBOL(nf_ct_get_tuplepr);

bool nf_ct_invert_tuple(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig,
			const struct conntrack_l3_tracker *l3, const struct conntrack_l4_tracker *l4)
{
	__builtin_memset(inverse, 0, sizeof(*inverse));
	inverse->family = orig->family;
	if (!l3->invert_tuple(inverse, orig))
		return false;
	// Directions are 0 and 1, so the negation gives the other one: the inverse of an original
	// tuple is marked as a reply.
	inverse->direction = !orig->direction;
	inverse->protocol = orig->protocol;
	return l4->invert_tuple(inverse, orig);
}
EXPORT_SYMBOL(nf_ct_invert_tuple);

bool nf_ct_invert_tuplepr(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig)
{
	rcu_read_lock();
	const struct conntrack_l3_tracker *l3 = rcu_dereference(nf_ct_l3protos[orig->family < 35 ? orig->family : 0]);
	bool ok = nf_ct_invert_tuple(inverse, orig, l3, __nf_ct_l4proto_find(orig->family, orig->protocol));
	rcu_read_unlock();
	return ok;
}
EXPORT_SYMBOL(nf_ct_invert_tuplepr);

EXTERN_C_END

// The buckets of the last two tuples looked up on this processor: packets
// of a flow come in runs (one way, or both ways in turn), and comparing a
// tuple costs a fraction of hashing it. An entry holds only while the
// table's size and random value are those it was hashed with.
struct ct_bucket_memo {
	struct {
		struct conntrack_tuple tuple;
		u32 rnd;
		unsigned int size, bucket;
	} slot[2];
	// The slot to overwrite next, 0 or 1.
	unsigned int next;
};
static DEFINE_PER_CPU(struct ct_bucket_memo, ct_bucket_memo);

// With interrupts off, so that the memo stays this processor's.
static __always_inline unsigned int ct_bucket_memoized(const struct conntrack_tuple *tuple)
{
	struct ct_bucket_memo &m = __get_cpu_var(ct_bucket_memo);
	// Size and random value are read once, so that the values compared, hashed with and stored are
	// the same.
	u32 rnd = READ_ONCE(conntrack_hash_random);
	unsigned int size = READ_ONCE(nf_conntrack_htable_size);
	for (unsigned int k = 0; k < 2; k++) {
		// next names the older slot, so next ^ 1 is the newer: with next 0 the loop tries slot 1,
		// then slot 0. A slot not yet filled has size 0 and matches no table that has buckets.
		const auto &e = m.slot[m.next ^ 1 ^ k]; // the newer first
		if (e.size == size && e.rnd == rnd && conntrack_tuple_equal(tuple, &e.tuple))
			return e.bucket;
	}
	auto &e = m.slot[m.next];
	// Two tuples taking turns, such as a flow and its replies, settle in one slot each, and from
	// then on both are found without hashing.
	m.next ^= 1;
	e.tuple = *tuple;
	e.rnd = rnd;
	e.size = size;
	e.bucket = conntrack_hash_tuple(tuple, size, rnd);
	return e.bucket;
}

EXTERN_C_BEGIN

EXTERN_C_END

static __always_inline struct conntrack_tuple_hash *ct_find(const struct conntrack_tuple *tuple)
{
	struct hlist_node *n;
	// Interrupts rather than bottom halves off: the counters and the memo
	// stay this processor's, and switching them back on is far cheaper.
	irq_off_guard g;
	unsigned int hash = ct_bucket_memoized(tuple);
	for (n = READ_ONCE(nf_conntrack_hash[hash].first); n; n = READ_ONCE(n->next)) {
		auto h = hlist_entry(n, struct conntrack_tuple_hash, node);
		if (conntrack_tuple_equal(tuple, &h->tuple)) {
			__get_cpu_var(nf_conntrack_stat).found++;
			// No reference is taken: the caller must be in an RCU read section and must not use
			// the entry beyond it.
			return h;
		}
		__get_cpu_var(nf_conntrack_stat).searched++;
	}
	return nullptr;
}

static __always_inline struct conntrack_tuple_hash *ct_find_get(const struct conntrack_tuple *tuple)
{
	rcu_read_lock();
	struct conntrack_tuple_hash *h = ct_find(tuple);
	// A reader can still come upon an entry whose last reference has gone. A count of zero must
	// not be raised again, since destruction has begun, so such an entry is treated as not found.
	if (h && !atomic_inc_not_zero(&nf_ct_tuplehash_to_ctrack(h)->refs))
		h = nullptr;
	rcu_read_unlock();
	return h;
}

EXTERN_C_BEGIN

struct conntrack_tuple_hash *__nf_conntrack_find(const struct conntrack_tuple *tuple) { return ct_find(tuple); }
EXPORT_SYMBOL(__nf_conntrack_find);

struct conntrack_tuple_hash *nf_conntrack_find_get(const struct conntrack_tuple *tuple) { return ct_find_get(tuple); }
EXPORT_SYMBOL(nf_conntrack_find_get);

// Tells whether a connection other than ignored has the tuple in the table. The chain is walked
// without the lock and unconfirmed connections are not seen, so the answer may be out of date when
// used; __nf_conntrack_confirm looks again under the lock.
int nf_conntrack_tuple_taken(const struct conntrack_tuple *tuple, const struct nf_conn *ignored)
{
	unsigned int hash = ct_bucket(tuple);
	rcu_read_lock();
	// Keeps the code on one processor while it raises that processor's counters.
	local_bh_disable();
	for (struct hlist_node *n = READ_ONCE(nf_conntrack_hash[hash].first); n; n = READ_ONCE(n->next)) {
		auto h = hlist_entry(n, struct conntrack_tuple_hash, node);
		if (nf_ct_tuplehash_to_ctrack(h) != ignored && conntrack_tuple_equal(tuple, &h->tuple)) {
			__get_cpu_var(nf_conntrack_stat).found++;
			local_bh_enable();
			rcu_read_unlock();
			return 1;
		}
		__get_cpu_var(nf_conntrack_stat).searched++;
	}
	local_bh_enable();
	rcu_read_unlock();
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_tuple_taken);

// Links both nodes at the front of their chains; caller holds the lock.
static void conntrack_hash_link(struct nf_conn *ct)
{
	ct_hlist_add_rcu(&ct->tuples[CT_DIR_ORIGINAL].node,
			 &nf_conntrack_hash[ct_bucket(&ct->tuples[CT_DIR_ORIGINAL].tuple)]);
	ct_hlist_add_rcu(&ct->tuples[CT_DIR_REPLY].node,
			 &nf_conntrack_hash[ct_bucket(&ct->tuples[CT_DIR_REPLY].tuple)]);
}

// Links the entry and nothing more. Unlike __nf_conntrack_confirm it does not look for duplicates,
// start the timer, set the confirmed bit or take a reference.
void nf_conntrack_hash_insert(struct nf_conn *ct)
{
	spin_bh_guard g(nf_conntrack_lock);
	conntrack_hash_link(ct);
}
EXPORT_SYMBOL(nf_conntrack_hash_insert);

static void conntrack_free_rcu(struct rcu_head *head)
{
	struct nf_conn *ct = container_of(head, struct nf_conn, rcu);
	// Lookups may have been reading the entry until the grace period ended, so the entry and its
	// extension area are freed only now.
	kfree(ct->ext);
	kmem_cache_free(nf_conntrack_cachep, ct);
	atomic_dec(&nf_conntrack_count);
}

// The extensions clean up at once, but the memory waits, because a reader may still be comparing
// the tuples. The entry must be off its lists by now.
void nf_conntrack_free(struct nf_conn *ct)
{
	__nf_ct_ext_destroy(ct);
	call_rcu(&ct->rcu, conntrack_free_rcu);
}
EXPORT_SYMBOL(nf_conntrack_free);

// Under the lock: unlinks both nodes and withdraws the expectations.
static void conntrack_clean_from_lists(struct nf_conn *ct)
{
	NF_CT_STAT_INC(delete_list);
	// Meant for confirmed entries, which have both nodes in the table; an unconfirmed one has only
	// its original node linked.
	ct_hlist_del_rcu(&ct->tuples[CT_DIR_ORIGINAL].node);
	ct_hlist_del_rcu(&ct->tuples[CT_DIR_REPLY].node);
	nf_ct_remove_expectations(ct);
}

// Takes a confirmed connection out of the table and gives back the timer's reference. It runs as
// the timer's function, or is called directly by code that has just stopped the timer. As
// del_timer succeeds for one caller only, an entry is not taken out twice.
void conntrack_timeout_expired(unsigned long data)
{
	struct nf_conn *ct = (struct nf_conn *)data;
	if (struct conntrack_help *help = nfct_help(ct)) {
		struct conntrack_helper *helper = rcu_dereference(help->helper);
		if (helper && helper->destroy)
			helper->destroy(ct);
	}
	{
		spin_bh_guard g(nf_conntrack_lock);
		conntrack_clean_from_lists(ct);
	}
	// Must come after the lock is released: if this is the last reference, conntrack_destroy_entry
	// takes the same lock.
	nf_ct_put(ct);
}

// Runs when the last reference has gone. A confirmed entry was unlinked before by
// conntrack_timeout_expired, while an unconfirmed one, for instance after its packet was dropped,
// is still on conntrack_unconfirmed and is unlinked here.
static void conntrack_destroy_entry(struct nf_conn *ct)
{
	nf_ct_set_bit(ct, CT_DYING_BIT);
	rcu_read_lock();
	const struct conntrack_l4_tracker *l4 = __nf_ct_l4proto_find(nf_ct_l3num(ct), nf_ct_protonum(ct));
	if (l4 && l4->destroy)
		l4->destroy(ct);
	rcu_read_unlock();
	{
		spin_bh_guard g(nf_conntrack_lock);
		// Expectations point to their parent without holding a reference, so they have to go
		// before the parent's memory does.
		nf_ct_remove_expectations(ct);
		if (!nf_ct_is_confirmed(ct) && !hlist_unhashed(&ct->tuples[CT_DIR_ORIGINAL].node))
			ct_hlist_del_rcu(&ct->tuples[CT_DIR_ORIGINAL].node);
		NF_CT_STAT_INC(del);
	}
	// Returns the reference taken in conntrack_link_new. This is done outside the lock, because
	// the parent may be destroyed in turn by this same function.
	if (ct->parent)
		nf_ct_put(ct->parent);
	nf_conntrack_free(ct);
}

void nf_conntrack_get(struct nf_conn *ct)
{
	if (ct)
		atomic_inc(&ct->refs);
}
EXPORT_SYMBOL(nf_conntrack_get);

void nf_conntrack_put(struct nf_conn *ct)
{
	// May run the whole destruction, which takes nf_conntrack_lock, so a caller holding that lock
	// must not give back the last reference.
	if (ct && atomic_dec_and_test(&ct->refs))
		nf_conntrack_destroy(ct);
}
EXPORT_SYMBOL(nf_conntrack_put);

// From bucket on, the last unassured connection of the first chains
// (8 nodes at most) is killed to make room.
static bool conntrack_early_drop(unsigned int hash)
{
	struct nf_conn *held = nullptr;
	unsigned int seen = 0;
	rcu_read_lock();
	// Goes round the table once at most, wrapping from the last bucket to bucket 0.
	for (unsigned int i = 0; i < nf_conntrack_htable_size; i++) {
		struct nf_conn *last = nullptr;
		for (struct hlist_node *n = READ_ONCE(nf_conntrack_hash[hash].first); n; n = READ_ONCE(n->next)) {
			struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(hlist_entry(n, struct conntrack_tuple_hash, node));
			// New nodes are linked at the front, so the last match in a chain is the one that was
			// linked first.
			if (!nf_ct_test_bit(ct, CT_ASSURED_BIT))
				last = ct;
			seen++;
		}
		// The reference keeps the victim alive after the read section. If its count is already
		// zero, the search moves on to the next bucket.
		if (last && atomic_inc_not_zero(&last->refs))
			held = last;
		// Tested between chains, so a chain once begun is read to its end: chains of 3, 4 and 5
		// nodes make 12, and the search stops after the third.
		if (held || seen >= 8)
			break;
		hash = (hash + 1) % nf_conntrack_htable_size;
	}
	rcu_read_unlock();
	if (!held)
		return false;
	bool dropped = false;
	// Stopping the timer gives the right to remove the entry. If the timer has already fired, its
	// handler does the removal and this call reports no drop.
	if (del_timer(&held->timeout)) {
		conntrack_timeout_expired((unsigned long)held);
		dropped = true;
		NF_CT_STAT_INC(early_drop);
	}
	nf_ct_put(held);
	return dropped;
}

EXTERN_C_END

// The first allocation draws the hash's random value, under the lock so
// that two first packets on two processors hash alike.
static void conntrack_draw_random(void)
{
	spin_bh_guard g(nf_conntrack_lock);
	if (conntrack_hash_rnd_initted)
		return;
	get_random_bytes(&conntrack_hash_random, sizeof(conntrack_hash_random));
	// Pairs with the acquire in nf_conntrack_alloc: a processor that sees the flag set also sees
	// the random value.
	__atomic_store_n(&conntrack_hash_rnd_initted, true, __ATOMIC_RELEASE);
}

EXTERN_C_BEGIN

struct nf_conn *nf_conntrack_alloc(const struct conntrack_tuple *orig, const struct conntrack_tuple *repl, gfp_t gfp)
{
	if (!__atomic_load_n(&conntrack_hash_rnd_initted, __ATOMIC_ACQUIRE))
		conntrack_draw_random();
	// Counted before the test, so that callers on several processors take account of one another.
	// With a limit of 1000 and 1000 entries the count becomes 1001, and an old connection has to
	// go first.
	atomic_inc(&nf_conntrack_count);
	if (nf_conntrack_max && atomic_read(&nf_conntrack_count) > nf_conntrack_max) {
		// After a successful drop the count is not tested again, since the victim stays counted
		// until its grace period ends.
		if (!conntrack_early_drop(ct_bucket(orig))) {
			atomic_dec(&nf_conntrack_count);
			if (net_ratelimit())
				printk(KERN_WARNING "nf_conntrack: table full, dropping packet.\n");
			return (struct nf_conn *)ERR_PTR(-ENOMEM);
		}
	}
	struct nf_conn *ct = (struct nf_conn *)kmem_cache_zalloc(nf_conntrack_cachep, gfp);
	if (!ct) {
		atomic_dec(&nf_conntrack_count);
		return (struct nf_conn *)ERR_PTR(-ENOMEM);
	}
	// The caller's reference, which conntrack_resolve passes on to the packet.
	atomic_set(&ct->refs, 1);
	ct->tuples[CT_DIR_ORIGINAL].tuple = *orig;
	ct->tuples[CT_DIR_REPLY].tuple = *repl;
	init_timer(&ct->timeout);
	// The timer is prepared but not started. Until confirmation its expires field holds a length
	// of time instead of a moment.
	ct->timeout.function = conntrack_timeout_expired;
	ct->timeout.data = (unsigned long)ct;
	return ct;
}
EXPORT_SYMBOL(nf_conntrack_alloc);

// Under the lock: gives a new connection its expectation's parent, or a
// helper for its reply tuple; links it as unconfirmed.
static struct conntrack_expectation *conntrack_link_new(struct nf_conn *ct, const struct conntrack_tuple *tuple)
{
	spin_bh_guard g(nf_conntrack_lock);
	struct conntrack_expectation *exp = conntrack_expect_find_for_packet(tuple);
	if (exp) {
		nf_ct_set_bit(ct, CT_EXPECTED_BIT);
		ct->parent = exp->parent;
		// Keeps ct->parent valid for the life of the child; conntrack_destroy_entry gives it back.
		nf_conntrack_get(ct->parent);
		ct->mark = exp->parent->mark;
		if (exp->helper) {
			// If the extension cannot be added, the connection carries on without a helper.
			if (struct conntrack_help *help = nf_ct_helper_ext_add(ct, GFP_ATOMIC))
				rcu_assign_pointer(help->helper, exp->helper);
		}
		NF_CT_STAT_INC(expect_new);
	} else {
		struct conntrack_helper *helper = __nf_ct_helper_find(&ct->tuples[CT_DIR_REPLY].tuple);
		if (helper) {
			if (struct conntrack_help *help = nf_ct_helper_ext_add(ct, GFP_ATOMIC))
				rcu_assign_pointer(help->helper, helper);
		}
		NF_CT_STAT_INC(new_conns);
	}
	// The reply node stays unlinked until __nf_conntrack_confirm.
	hlist_add_head(&ct->tuples[CT_DIR_ORIGINAL].node, &conntrack_unconfirmed);
	return exp;
}

// The first packet of a flow: a new unconfirmed connection, none when the
// packet may not start one, or an error pointer when there is no room.
static noinline struct conntrack_tuple_hash *conntrack_create_entry(const struct conntrack_tuple *tuple,
							   const struct conntrack_l3_tracker *l3,
							   const struct conntrack_l4_tracker *l4, struct skbuff *skb,
							   unsigned int dataoff)
{
	struct conntrack_tuple repl;
	if (!nf_ct_invert_tuple(&repl, tuple, l3, l4))
		return nullptr;
	// The caller is inside an RCU read section, so the allocation must not sleep.
	struct nf_conn *ct = nf_conntrack_alloc(tuple, &repl, GFP_ATOMIC);
	if (IS_ERR(ct))
		return (struct conntrack_tuple_hash *)ct;
	if (!l4->new_conn(ct, skb, dataoff)) {
		// The entry is on no list yet and nobody else knows it, so it is freed directly, without
		// going through its reference count.
		nf_conntrack_free(ct);
		return nullptr;
	}
	// A failure here is ignored: the connection then simply has no counters.
	if (nf_ct_acct)
		(void)__nf_ct_ext_add(ct, NF_CT_EXT_ACCT, GFP_ATOMIC);
	struct conntrack_expectation *exp = conntrack_link_new(ct, tuple);
	if (exp) {
		// Called after the lock is released, so it may call functions that take the lock, such as
		// nf_ct_expect_related.
		if (exp->expect_fn)
			exp->expect_fn(ct, exp);
		nf_ct_expect_put(exp);
	}
	return &ct->tuples[CT_DIR_ORIGINAL];
}

EXTERN_C_END

// Finds or creates the connection of tuple and stores it in the packet with
// its state; 0 when untracked, 1 when the tracker still runs, or minus a
// drop.
static __always_inline int conntrack_resolve(struct skbuff *skb, const struct conntrack_tuple *tuple, unsigned int dataoff,
			     const struct conntrack_l3_tracker *l3, const struct conntrack_l4_tracker *l4,
			     bool *set_reply)
{
	// One reference comes along either way: ct_find_get takes it, or a new entry starts with it.
	// It ends up in the packet's ct_entry.
	struct conntrack_tuple_hash *h = ct_find_get(tuple);
	if (__builtin_expect(!h, 0)) {
		h = conntrack_create_entry(tuple, l3, l4, skb, dataoff);
		if (!h)
			return 0;
		if (IS_ERR(h))
			return -1;
	}
	struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	enum conntrack_info info;
	// A reply is recognised by the stored tuple. In the original direction a seen reply outweighs
	// the expected bit, so an expected connection is CT_RELATED at first and CT_ESTABLISHED once
	// answered.
	if (h->tuple.direction == CT_DIR_REPLY) {
		info = CT_ESTABLISHED_REPLY;
		*set_reply = true;
	} else if (nf_ct_test_bit(ct, CT_SEEN_REPLY_BIT)) {
		info = CT_ESTABLISHED;
	} else if (nf_ct_test_bit(ct, CT_EXPECTED_BIT)) {
		info = CT_RELATED;
	} else {
		info = CT_NEW;
	}
	skb->ct_entry = ct;
	skb->ct_info = info;
	return 1;
}

// The steps after the header checks: look-up or creation, then the
// tracker's judgement. The tracker's packet step is called through judge.
template <class Judge>
static __always_inline unsigned int conntrack_track(struct skbuff *skb, const struct conntrack_tuple *tuple,
						    unsigned int dataoff, const struct conntrack_l3_tracker *l3,
						    const struct conntrack_l4_tracker *l4, Judge judge)
{
	// The caller has entered the RCU read section, and this function leaves it on both of its
	// paths, so the caller must not unlock again.
	bool set_reply = false;
	int ret = conntrack_resolve(skb, tuple, dataoff, l3, l4, &set_reply);
	if (__builtin_expect(ret <= 0, 0)) {
		rcu_read_unlock();
		// No connection was attached, so the packet passes untracked.
		if (ret == 0) {
			NF_CT_STAT_INC(invalid);
			return NF_ACCEPT;
		}
		NF_CT_STAT_INC(drop);
		return NF_DROP;
	}
	struct nf_conn *ct = skb->ct_entry;
	// A negative result is a verdict with its sign turned, and the packet loses its connection:
	// -NF_ACCEPT lets it pass without one. Zero or more is the verdict itself, and the connection
	// stays attached.
	ret = judge(ct, (enum conntrack_info)skb->ct_info);
	rcu_read_unlock();
	if (__builtin_expect(ret < 0, 0)) {
		nf_conntrack_put(skb->ct_entry);
		// Cleared so that the reference just given back is not given back again with the packet.
		skb->ct_entry = nullptr;
		NF_CT_STAT_INC(invalid);
		return (unsigned int)-ret;
	}
	// Waits for the tracker's judgement, so that a refused reply does not make the flow
	// established. The packet's reference keeps ct valid outside the read section.
	if (set_reply)
		nf_ct_set_bit(ct, CT_SEEN_REPLY_BIT);
	return (unsigned int)ret;
}

// Handles a packet through the registered trackers' function pointers: find the transport header,
// check it, build the tuple. A step that ends the handling returns minus the verdict, hence the
// changed sign in the returns.
static unsigned int conntrack_in_general(int family, unsigned int hooknum, struct skbuff *skb)
{
	rcu_read_lock();
	const struct conntrack_l3_tracker *l3 = rcu_dereference(nf_ct_l3protos[family < 35 ? family : 0]);
	unsigned int dataoff;
	u8 protonum;
	int ret = l3->get_l4_protocol(skb, nf_ct_network_offset(skb), &dataoff, &protonum);
	if (ret <= 0) {
		rcu_read_unlock();
		NF_CT_STAT_INC(error);
		NF_CT_STAT_INC(invalid);
		return (unsigned int)-ret;
	}
	const struct conntrack_l4_tracker *l4 = __nf_ct_l4proto_find((u16)family, protonum);
	enum conntrack_info info = CT_NEW;
	if (l4->error && (ret = l4->error(skb, dataoff, &info, family, hooknum)) <= 0) {
		rcu_read_unlock();
		NF_CT_STAT_INC(error);
		NF_CT_STAT_INC(invalid);
		return (unsigned int)-ret;
	}
	struct conntrack_tuple tuple;
	if (!nf_ct_get_tuple(skb, nf_ct_network_offset(skb), dataoff, (u16)family, protonum, &tuple, l3, l4)) {
		rcu_read_unlock();
		NF_CT_STAT_INC(invalid);
		return NF_ACCEPT;
	}
	return conntrack_track(skb, &tuple, dataoff, l3, l4, [&](struct nf_conn *ct, enum conntrack_info info) {
		return l4->packet(ct, skb, dataoff, info, family, hooknum);
	});
}

EXTERN_C_BEGIN

// Whether the len bytes at off lie in the linear part.
static inline bool ct_linear_holds(const struct skbuff *skb, unsigned int off, unsigned int len)
{
	unsigned int linear = skb_linear_len(skb);
	// Subtracts instead of adding off and len, as a sum could wrap. With 60 linear bytes, offset
	// 40 leaves 20: enough for a TCP header without options.
	return off <= linear && linear - off >= len;
}

// IPv4 UDP and TCP while the registered trackers are this system's own (the
// IPv4 one as its start-up names it): their checks and tuples done in
// place, with no indirect call. A packet whose headers are not linear, or
// that any check refuses, goes the general way from the start: nothing is
// counted before that point, and a checksum verified on the way is
// verified again to the same answer.
unsigned int nf_conntrack_in_ipv4(unsigned int hooknum, struct skbuff *skb)
{
	rcu_read_lock();
	const struct conntrack_l3_tracker *l3 = rcu_dereference(nf_ct_l3protos[NF_PF_INET]);
	unsigned int nhoff = nf_ct_network_offset(skb);
	if (l3 != READ_ONCE(nf_ct_ipv4_inline_tracker) || !ct_linear_holds(skb, nhoff, 20))
		goto general;
	{
		// The variables live in an inner block because C++ does not let a goto jump forward past
		// an initialisation into its scope.
		const u8 *iph = skb->data + nhoff;
		// Later fragments carry no transport header, so there are no ports to read in them.
		if (((iph[6] << 8 | iph[7]) & 0x1fff) != 0) // fragment offset
			goto general;
		// The header length is given in 32-bit words: the usual 5 puts the transport header 20
		// bytes after nhoff.
		unsigned int dataoff = nhoff + (iph[0] & 15) * 4u;
		u8 protonum = iph[9];
		const struct conntrack_l4_tracker *l4 = ct_l4_tracker(NF_PF_INET, protonum);
		if (l4 == &nf_conntrack_l4proto_udp4) {
			if (!ct_linear_holds(skb, dataoff, 8))
				goto general;
			const u8 *uh = skb->data + dataoff;
			unsigned int len = (unsigned int)uh[4] << 8 | uh[5];
			// The length is sent high byte first, so 0x00 0x1c is 28: it must fit in the rest of
			// the packet and cover the 8-byte header itself. The subtraction cannot wrap, since 8
			// bytes at dataoff were just found present.
			if (len > skb->len - dataoff || len < 8)
				goto general;
			// In UDP over IPv4 a checksum field of zero means that the sender computed none, so
			// there is nothing to verify.
			if ((uh[6] | uh[7]) && hooknum == NF_INET_PRE_ROUTING && nf_ct_checksum_due(NF_PF_INET, hooknum) &&
			    nf_ct_checksum(skb, NF_PF_INET, dataoff, protonum))
				goto general;
		} else if (l4 == &nf_conntrack_l4proto_tcp4) {
			if (!ct_linear_holds(skb, dataoff, 20))
				goto general;
			const u8 *th = skb->data + dataoff;
			// The upper four bits count 32-bit words: 5 gives the minimum of 20 bytes, 15 the
			// maximum of 60.
			unsigned int hdrlen = (th[12] >> 4) * 4u;
			if (hdrlen < 20 || hdrlen > skb->len - dataoff)
				goto general;
			if (hooknum == NF_INET_PRE_ROUTING && nf_ct_checksum_due(NF_PF_INET, hooknum) &&
			    nf_ct_checksum(skb, NF_PF_INET, dataoff, protonum))
				goto general;
			if (!tcp_valid_flag_sets(th[13]))
				goto general;
		} else {
			goto general;
		}
		struct conntrack_tuple tuple;
		// Has to give the same tuple as nf_ct_get_tuple would, unused bytes cleared included,
		// because both ways look in the same table.
		__builtin_memset(&tuple, 0, sizeof(tuple));
		__builtin_memcpy(&tuple.src_addr.ip, iph + 12, 4);
		__builtin_memcpy(&tuple.dst_addr.ip, iph + 16, 4);
		// UDP and TCP both begin with the source port and then the destination port, so one copy
		// serves the two.
		__builtin_memcpy(&tuple.src_port, skb->data + dataoff, 2);
		__builtin_memcpy(&tuple.dst_port, skb->data + dataoff + 2, 2);
		tuple.family = NF_PF_INET;
		tuple.protocol = protonum;
		tuple.direction = CT_DIR_ORIGINAL;
		// conntrack_track leaves the read section itself, so these returns need no unlock.
		if (l4 == &nf_conntrack_l4proto_udp4)
			return conntrack_track(skb, &tuple, dataoff, l3, l4,
					       [&](struct nf_conn *ct, enum conntrack_info info) {
						       return conntrack_udp_packet(ct, skb, info);
					       });
		return conntrack_track(skb, &tuple, dataoff, l3, l4, [&](struct nf_conn *ct, enum conntrack_info info) {
			return tcp_conntrack_packet(ct, skb, dataoff, info, NF_PF_INET, hooknum);
		});
	}
general:
	// conntrack_in_general enters a read section of its own and starts again from the packet.
	rcu_read_unlock();
	return conntrack_in_general(NF_PF_INET, hooknum, skb);
}
EXPORT_SYMBOL(nf_conntrack_in_ipv4);

unsigned int nf_conntrack_in(int family, unsigned int hooknum, struct skbuff *skb)
{
	return nf_ct_in(family, hooknum, skb);
}
EXPORT_SYMBOL(nf_conntrack_in);

unsigned int __nf_conntrack_in(int family, unsigned int hooknum, struct skbuff *skb)
{
	if (family == NF_PF_INET)
		return nf_conntrack_in_ipv4(hooknum, skb);
	return conntrack_in_general(family, hooknum, skb);
}
EXPORT_SYMBOL(__nf_conntrack_in);

// Under the lock: whether a connection in the table already has tuple.
static bool conntrack_chain_has(unsigned int hash, const struct conntrack_tuple *tuple)
{
	struct hlist_node *n;
	hlist_for_each(n, &nf_conntrack_hash[hash])
	{
		if (conntrack_tuple_equal(tuple, &hlist_entry(n, struct conntrack_tuple_hash, node)->tuple))
			return true;
	}
	return false;
}

unsigned int __nf_conntrack_confirm(struct skbuff *skb)
{
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	// Only the original direction confirms. A packet set up by conntrack_attach_related in answer
	// to an original one carries the reply direction and leaves the entry to the packet that
	// created it.
	if (nf_ct_dir(info) != CT_DIR_ORIGINAL)
		return NF_ACCEPT;
	unsigned int hash = ct_bucket(&ct->tuples[CT_DIR_ORIGINAL].tuple);
	unsigned int repl_hash = ct_bucket(&ct->tuples[CT_DIR_REPLY].tuple);
	spin_bh_guard g(nf_conntrack_lock);
	// Another packet of the same flow may have had its own entry confirmed since this one was
	// created. The later one loses: its packet is dropped, and its entry stays unconfirmed until
	// its last reference goes.
	if (conntrack_chain_has(hash, &ct->tuples[CT_DIR_ORIGINAL].tuple) ||
	    conntrack_chain_has(repl_hash, &ct->tuples[CT_DIR_REPLY].tuple)) {
		NF_CT_STAT_INC(insert_failed);
		return NF_DROP;
	}
	// The same node serves both lists, so it must leave conntrack_unconfirmed before
	// conntrack_hash_link puts it in a chain.
	ct_hlist_del_rcu(&ct->tuples[CT_DIR_ORIGINAL].node);
	// Turns the stored length into a moment: a timeout of 3000 confirmed at jiffies 100000 ends at
	// 103000.
	ct->timeout.expires += jiffies;
	(void)mod_timer(&ct->timeout, ct->timeout.expires);
	// The timer's reference. A timer firing at once cannot give it back too early, because
	// conntrack_timeout_expired needs the lock before it reaches nf_ct_put.
	atomic_inc(&ct->refs);
	nf_ct_set_bit(ct, CT_CONFIRMED_BIT);
	NF_CT_STAT_INC(insert);
	// Comes last: from here on other processors can find the entry, with its timer and confirmed
	// bit already set.
	conntrack_hash_link(ct);
	return NF_ACCEPT;
}
EXPORT_SYMBOL(__nf_conntrack_confirm);

// Under the lock: one packet more on the counter of its direction.
static void conntrack_account(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb)
{
	struct conntrack_counter *acct = nf_conn_acct_find(ct);
	if (!acct || !skb)
		return;
	acct[nf_ct_dir(info)].packets++;
	// Counts from the network header on: 98 bytes with that header at offset 14 add 84.
	acct[nf_ct_dir(info)].bytes += skb->len - nf_ct_network_offset(skb);
}

void __nf_ct_refresh_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb,
			  unsigned long extra_jiffies, int do_acct)
{
	if (nf_ct_refresh_changes_nothing(ct, extra_jiffies, do_acct))
		return; // and needs no lock to see it
	spin_bh_guard g(nf_conntrack_lock);
	if (!nf_ct_test_bit(ct, CT_FIXED_TIMEOUT_BIT)) {
		if (!nf_ct_is_confirmed(ct)) {
			// Only the length is stored; __nf_conntrack_confirm adds the current time.
			ct->timeout.expires = extra_jiffies;
		} else {
			unsigned long newtime = jiffies + extra_jiffies;
			// The difference is unsigned. With HZ 100 and a timer set for 5000, a new time of 5050
			// is skipped, 5100 is taken, and 4900 wraps to a huge value, so shortening also takes
			// effect. When del_timer fails, the timer is no longer pending and must not be armed
			// again, since the entry is on its way out.
			if (newtime - ct->timeout.expires >= HZ && del_timer(&ct->timeout))
				(void)mod_timer(&ct->timeout, newtime);
		}
	}
	if (do_acct)
		conntrack_account(ct, info, skb);
}
EXPORT_SYMBOL(__nf_ct_refresh_acct);

// Counts the final packet if asked, then removes the connection as if its time were up. The result
// is 1 if this call removed it and 0 if the timer was not pending.
int __nf_ct_kill_acct(struct nf_conn *ct, enum conntrack_info info, const struct skbuff *skb, int do_acct)
{
	if (do_acct) {
		spin_bh_guard g(nf_conntrack_lock);
		conntrack_account(ct, info, skb);
	}
	if (del_timer(&ct->timeout)) {
		conntrack_timeout_expired((unsigned long)ct);
		return 1;
	}
	return 0;
}
EXPORT_SYMBOL(__nf_ct_kill_acct);

// Under the lock, from *bucket on: the first selected connection, referenced.
static struct nf_conn *conntrack_get_next_selected(int (*iter)(struct nf_conn *, void *), void *data,
						    unsigned int *bucket)
{
	// The lock is released between calls, so each call starts at the head of *bucket again. With A
	// and B selected in one chain, the first call returns A and, once A is unlinked, the next
	// returns B. iter runs under the lock, so it must not sleep, and it may see a connection more
	// than once.
	spin_bh_guard g(nf_conntrack_lock);
	for (; *bucket < nf_conntrack_htable_size; (*bucket)++) {
		struct hlist_node *n;
		hlist_for_each(n, &nf_conntrack_hash[*bucket])
		{
			struct nf_conn *ct =
				nf_ct_tuplehash_to_ctrack(hlist_entry(n, struct conntrack_tuple_hash, node));
			if (iter(ct, data)) {
				atomic_inc(&ct->refs);
				return ct;
			}
		}
	}
	struct hlist_node *n;
	// Reached when no bucket has a match left. These entries have no running timer to stop, so
	// they are only marked.
	hlist_for_each(n, &conntrack_unconfirmed)
	{
		struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(hlist_entry(n, struct conntrack_tuple_hash, node));
		if (iter(ct, data))
			nf_ct_set_bit(ct, CT_DYING_BIT);
	}
	return nullptr;
}

void nf_ct_iterate_cleanup(int (*iter)(struct nf_conn *ct, void *data), void *data)
{
	unsigned int bucket = 0;
	struct nf_conn *ct;
	while ((ct = conntrack_get_next_selected(iter, data, &bucket))) {
		// If the timer has already fired, its handler unlinks the entry, and the loop may meet it
		// again until then.
		if (del_timer(&ct->timeout))
			conntrack_timeout_expired((unsigned long)ct);
		nf_ct_put(ct);
	}
}
EXPORT_SYMBOL(nf_ct_iterate_cleanup);

static int conntrack_select_all(struct nf_conn *, void *) { return 1; }

void nf_conntrack_flush(void) { nf_ct_iterate_cleanup(conntrack_select_all, nullptr); }
EXPORT_SYMBOL(nf_conntrack_flush);

// Replaces the reply tuple without moving its node to another chain. It is therefore for
// unconfirmed connections, whose reply node is in no chain yet.
void nf_conntrack_alter_reply(struct nf_conn *ct, const struct conntrack_tuple *reply)
{
	struct conntrack_help *help = nfct_help(ct);
	spin_bh_guard g(nf_conntrack_lock);
	ct->tuples[CT_DIR_REPLY].tuple = *reply;
	// A connection that was itself expected, or has expectations pending, keeps the helper it has.
	if (ct->parent || (help && help->expectations.first))
		return;
	struct conntrack_helper *helper = __nf_ct_helper_find(reply);
	if (!helper) {
		if (help)
			rcu_assign_pointer(help->helper, nullptr);
		return;
	}
	// An extension already present is reused, with its private area zeroed so that the new helper
	// does not read the state of the former one.
	if (!help)
		help = nf_ct_helper_ext_add(ct, GFP_ATOMIC);
	else
		memset(help->help_private, 0, sizeof(help->help_private));
	if (help)
		rcu_assign_pointer(help->helper, helper);
}
EXPORT_SYMBOL(nf_conntrack_alter_reply);

static void conntrack_attach_related(struct skbuff *nskb, struct skbuff *skb)
{
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	nskb->ct_entry = ct;
	// nskb travels against skb, so a packet of the original direction gets an answer marked as
	// related in the reply direction.
	nskb->ct_info = nf_ct_dir(info) == CT_DIR_ORIGINAL ? CT_RELATED_REPLY : CT_RELATED;
	nf_conntrack_get(ct);
}

// Does nothing when called; a module that refers to this exported symbol comes to depend on this
// one.
void need_conntrack(void) {}
EXPORT_SYMBOL(need_conntrack);

EXTERN_C_END

void conntrack_install_hooks(void)
{
	rcu_assign_pointer(ip_ct_attach, conntrack_attach_related);
	rcu_assign_pointer(nf_ct_destroy, conntrack_destroy_entry);
}

// The two hooks are cleared separately, so attaching can end while entries may still need
// conntrack_destroy_entry.
void conntrack_uninstall_attach(void) { rcu_assign_pointer(ip_ct_attach, nullptr); }
void conntrack_uninstall_destroy(void) { rcu_assign_pointer(nf_ct_destroy, nullptr); }

void conntrack_untracked_init(void)
{
	// This object is static and not from the slab cache, so its first reference must be kept: at
	// zero it would go the way of an allocated entry, to kmem_cache_free.
	atomic_set(&nf_conntrack_untracked.refs, 1);
	nf_ct_set_bit(&nf_conntrack_untracked, CT_CONFIRMED_BIT);
}
