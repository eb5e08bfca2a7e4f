// Expectations: a connection announcing, through its helper, a connection
// still to come (a tuple with a source mask), with limits and a lifetime.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/jhash.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/printk.h>
#include <quarn/proc_fs.h>
#include <quarn/random.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "nf_conntrack_internal.h"

// Keeps a table of announced connections, hashed by destination because their source may be left
// open. nf_ct_expect_related checks an expectation against its chain and the limits and inserts
// it; later a first packet claims it through conntrack_expect_find_for_packet, or its timer
// removes it. On insertion it has three references: the creator's, one for its two lists and one
// for the timer. Whoever stops the timer takes over the timer's reference and the duty to unlink.
// Changes are made under nf_conntrack_lock, while lookups and the proc listing can read under RCU.
#define MODULE_PARAM_PREFIX "nf_conntrack."
#include <quarn/moduleparam.h>

EXTERN_C_BEGIN
struct hlist_head *nf_ct_expect_hash;
EXPORT_SYMBOL(nf_ct_expect_hash);
unsigned int nf_ct_expect_hsize;
EXPORT_SYMBOL(nf_ct_expect_hsize);
// Changed under the lock. At zero the lookups return before hashing anything.
unsigned int conntrack_expect_count;
int nf_conntrack_expect_max;
EXPORT_SYMBOL(nf_conntrack_expect_max);
EXTERN_C_END

static unsigned int expect_hashsize_param;
module_param_named(expect_hashsize, expect_hashsize_param, uint, 0600);

static int nf_ct_expect_vmalloc;
static struct kmem_cache *nf_ct_expect_cachep;
static u32 conntrack_expect_random;
static bool conntrack_expect_rnd_initted;

static unsigned int conntrack_expect_dst_hash(const struct conntrack_tuple *tuple)
{
	if (!__atomic_load_n(&conntrack_expect_rnd_initted, __ATOMIC_ACQUIRE)) {
		get_random_bytes(&conntrack_expect_random, sizeof(conntrack_expect_random));
		__atomic_store_n(&conntrack_expect_rnd_initted, true, __ATOMIC_RELEASE);
	}
	u16 dport;
	memcpy(&dport, &tuple->dst_port, sizeof(dport));
	// The source is left out: a packet's tuple must reach the same bucket as an expectation whose
	// mask leaves the source open.
	u32 init = (((u32)(tuple->protocol ^ tuple->family) << 16) | dport) ^ conntrack_expect_random;
	u32 h = conntrack_hash_words(tuple->dst_addr.all, 4, init);
	// Scales the 32-bit hash to the table without a division, for sizes that need not be powers of
	// two. A hash of 0x80000000 with 256 buckets gives 128, and the result stays below the size.
	return (unsigned int)(((u64)h * nf_ct_expect_hsize) >> 32);
}

static bool expect_dst_equal(const struct conntrack_tuple *a, const struct conntrack_tuple *b)
{
	return a->family == b->family && a->protocol == b->protocol && a->dst_port == b->dst_port &&
	       !memcmp(&a->dst_addr, &b->dst_addr, sizeof(a->dst_addr));
}

static bool expect_mask_matches(const struct conntrack_expectation *exp, const struct conntrack_tuple *t)
{
	for (int i = 0; i < 4; i++) {
		// The XOR leaves the differing bits and the mask keeps those that matter: a mask of zero
		// lets every source pass, all ones demand the same address.
		if ((t->src_addr.all[i] ^ exp->tuple.src_addr.all[i]) & exp->mask.src_addr.all[i])
			return false;
	}
	return !((t->src_port ^ exp->tuple.src_port) & exp->mask.src_port) && expect_dst_equal(t, &exp->tuple);
}

// Both expectations could match one tuple.
static bool expect_clash(const struct conntrack_expectation *a, const struct conntrack_expectation *b)
{
	for (int i = 0; i < 4; i++) {
		// Only bits fixed by both masks can tell the two apart. If one wants source port 20 and
		// the other leaves the port open, the common mask is 0, so a packet from port 20 could
		// match both.
		if ((a->tuple.src_addr.all[i] ^ b->tuple.src_addr.all[i]) &
		    (a->mask.src_addr.all[i] & b->mask.src_addr.all[i]))
			return false;
	}
	return !((a->tuple.src_port ^ b->tuple.src_port) & (a->mask.src_port & b->mask.src_port)) &&
	       expect_dst_equal(&a->tuple, &b->tuple);
}

// Stricter than a clash, as parent, class and mask must agree too. This tells a repeated
// announcement, which is refreshed, from a conflicting one, which is refused.
static bool expect_same(const struct conntrack_expectation *a, const struct conntrack_expectation *b)
{
	return a->parent == b->parent && a->class_index == b->class_index &&
	       conntrack_tuple_equal(&a->tuple, &b->tuple) && !memcmp(&a->mask, &b->mask, sizeof(a->mask));
}

static void expect_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(nf_ct_expect_cachep, container_of(head, struct conntrack_expectation, rcu));
}

// Policy timeouts are in seconds. Without a helper the result is 0, and a timer set with it is due
// at once.
static unsigned long expect_class_timeout(const struct conntrack_expectation *exp)
{
	const struct conntrack_help *help = nfct_help(exp->parent);
	const struct conntrack_helper *helper = help ? help->helper : nullptr;
	return helper ? (unsigned long)helper->expect_policy[exp->class_index].timeout * HZ : 0;
}

EXTERN_C_BEGIN

void nf_ct_expect_put(struct conntrack_expectation *exp)
{
	// The memory waits for a grace period, because a lookup without the lock may still be reading
	// the expectation.
	if (atomic_dec_and_test(&exp->refs))
		call_rcu(&exp->rcu, expect_free_rcu);
}
EXPORT_SYMBOL(nf_ct_expect_put);

// The caller holds the lock and has stopped the timer or is its handler. This gives back the
// reference of the two lists, not the timer's, so exp is still valid for the caller afterwards.
void nf_ct_unlink_expect(struct conntrack_expectation *exp)
{
	struct conntrack_help *help = nfct_help(exp->parent);
	ct_hlist_del_rcu(&exp->hash_node);
	conntrack_expect_count--;
	hlist_del(&exp->list_node);
	if (help)
		help->expecting[exp->class_index]--;
	nf_ct_expect_put(exp);
	NF_CT_STAT_INC(expect_delete);
}
EXPORT_SYMBOL(nf_ct_unlink_expect);

EXTERN_C_END

static void conntrack_expect_timed_out(unsigned long data)
{
	auto exp = (struct conntrack_expectation *)data;
	{
		spin_bh_guard g(nf_conntrack_lock);
		nf_ct_unlink_expect(exp);
	}
	// The timer's own reference.
	nf_ct_expect_put(exp);
}

// Under the lock: withdraws exp if this caller stops its timer.
static void expect_withdraw(struct conntrack_expectation *exp)
{
	// If the timer has already fired, its handler does the unlinking once it gets the lock; doing
	// it here as well would unlink twice.
	if (del_timer(&exp->timeout)) {
		nf_ct_unlink_expect(exp);
		nf_ct_expect_put(exp);
	}
}

EXTERN_C_BEGIN

struct conntrack_expectation *nf_ct_expect_alloc(struct nf_conn *parent)
{
	auto exp = (struct conntrack_expectation *)kmem_cache_zalloc(nf_ct_expect_cachep, GFP_ATOMIC);
	if (!exp)
		return nullptr;
	// No reference is taken on the parent. Instead conntrack_destroy_entry withdraws the
	// expectations before the parent is freed.
	exp->parent = parent;
	atomic_set(&exp->refs, 1);
	return exp;
}
EXPORT_SYMBOL(nf_ct_expect_alloc);

// A null saddr or src leaves that part of the mask zero, so any source address or port will match.
// daddr and dst are read untested and must be given: the destination has no mask and has to match
// exactly.
void nf_ct_expect_init(struct conntrack_expectation *exp, unsigned int class_index, int family,
		       const union conntrack_addr *saddr, const union conntrack_addr *daddr, u8 proto,
		       const u16 *src, const u16 *dst)
{
	// Family 2 is IPv4, with 4 address bytes; otherwise 16 are copied.
	unsigned int len = family == 2 ? 4 : 16;
	exp->flags = 0;
	exp->class_index = class_index;
	exp->expect_fn = nullptr;
	exp->helper = nullptr;
	memset(&exp->tuple, 0, sizeof(exp->tuple));
	memset(&exp->mask, 0, sizeof(exp->mask));
	exp->tuple.family = (u16)family;
	if (saddr) {
		memcpy(&exp->tuple.src_addr, saddr, len);
		memset(&exp->mask.src_addr, 0xff, len);
	}
	if (src) {
		exp->tuple.src_port = *src;
		exp->mask.src_port = 0xffff;
	}
	memcpy(&exp->tuple.dst_addr, daddr, len);
	exp->tuple.dst_port = *dst;
	exp->tuple.protocol = proto;
}
EXPORT_SYMBOL(nf_ct_expect_init);

EXTERN_C_END

// Under the lock: 0 when an identical expectation was refreshed, 1 to
// insert, -16 on a clash.
static int expect_check_chain(struct conntrack_expectation *exp)
{
	struct hlist_node *n, *tmp;
	hlist_for_each_safe(n, tmp, &nf_ct_expect_hash[conntrack_expect_dst_hash(&exp->tuple)])
	{
		auto i = hlist_entry(n, struct conntrack_expectation, hash_node);
		if (expect_same(i, exp)) {
			// If the timer is no longer pending, its handler is about to remove i. The search then
			// goes on, and exp can be inserted as a new expectation.
			if (del_timer(&i->timeout)) {
				(void)mod_timer(&i->timeout, jiffies + expect_class_timeout(i));
				return 0;
			}
		} else if (expect_clash(i, exp)) {
			return -EBUSY;
		}
	}
	return 1;
}

// Under the lock: makes room for one more of exp's class, or -24.
static int expect_check_class_limit(struct conntrack_expectation *exp, struct conntrack_help *help)
{
	const struct conntrack_expect_policy *p = &help->helper->expect_policy[exp->class_index];
	// A limit of 0 means that the class has none.
	if (!p->max_expected || help->expecting[exp->class_index] < p->max_expected)
		return 0;
	struct conntrack_expectation *oldest = nullptr;
	struct hlist_node *n;
	hlist_for_each(n, &help->expectations)
	{
		auto i = hlist_entry(n, struct conntrack_expectation, list_node);
		// expect_insert adds at the front, so the last of the class in the list is the oldest.
		if (i->class_index == exp->class_index)
			oldest = i;
	}
	if (oldest)
		expect_withdraw(oldest);
	// The count is read again, since withdrawing lowers it: with a limit of 1 and one present, 0
	// remain and the new one fits. It stays full if the oldest's timer had already fired.
	return help->expecting[exp->class_index] >= p->max_expected ? -EMFILE : 0;
}

static void expect_insert(struct conntrack_expectation *exp, struct conntrack_help *help)
{
	// For the two lists together; nf_ct_unlink_expect gives it back.
	atomic_inc(&exp->refs);
	hlist_add_head(&exp->list_node, &help->expectations);
	help->expecting[exp->class_index]++;
	ct_hlist_add_rcu(&exp->hash_node, &nf_ct_expect_hash[conntrack_expect_dst_hash(&exp->tuple)]);
	conntrack_expect_count++;
	init_timer(&exp->timeout);
	exp->timeout.function = conntrack_expect_timed_out;
	exp->timeout.data = (unsigned long)exp;
	// For the timer, taken before it starts. An expectation fresh from nf_ct_expect_alloc now has
	// 3, and 2 remain when its creator puts its own.
	atomic_inc(&exp->refs);
	(void)mod_timer(&exp->timeout, jiffies + expect_class_timeout(exp));
	NF_CT_STAT_INC(expect_create);
}

EXTERN_C_BEGIN

int nf_ct_expect_related(struct conntrack_expectation *exp)
{
	spin_bh_guard g(nf_conntrack_lock);
	struct conntrack_help *help = nfct_help(exp->parent);
	if (!help || !help->helper)
		return -ESHUTDOWN;
	int ret = expect_check_chain(exp);
	// On 0 the caller sees success although exp itself was not inserted: the identical expectation
	// already in the table got a new lifetime.
	if (ret <= 0)
		return ret;
	if ((ret = expect_check_class_limit(exp, help)))
		return ret;
	// With a limit of 256 the 257th is refused. Unlike the class limit, this one does not push out
	// an older expectation.
	if ((int)conntrack_expect_count >= nf_conntrack_expect_max) {
		if (net_ratelimit())
			printk(KERN_WARNING "nf_conntrack: expectation table full\n");
		return -EMFILE;
	}
	expect_insert(exp, help);
	return 0;
}
EXPORT_SYMBOL(nf_ct_expect_related);

void nf_ct_unexpect_related(struct conntrack_expectation *exp)
{
	spin_bh_guard g(nf_conntrack_lock);
	expect_withdraw(exp);
}
EXPORT_SYMBOL(nf_ct_unexpect_related);

// The caller holds the lock. The walk keeps the next node in tmp, because expect_withdraw unlinks
// the current one.
void nf_ct_remove_expectations(struct nf_conn *ct)
{
	struct conntrack_help *help = nfct_help(ct);
	if (!help)
		return;
	struct hlist_node *n, *tmp;
	hlist_for_each_safe(n, tmp, &help->expectations) expect_withdraw(hlist_entry(n, struct conntrack_expectation, list_node));
}
EXPORT_SYMBOL(nf_ct_remove_expectations);

// The result carries no reference, so it holds only within the caller's RCU read section or under
// the lock. Inactive expectations are returned too, unlike in conntrack_expect_find_for_packet.
struct conntrack_expectation *__nf_ct_expect_find(const struct conntrack_tuple *tuple)
{
	if (!conntrack_expect_count)
		return nullptr;
	for (struct hlist_node *n = READ_ONCE(nf_ct_expect_hash[conntrack_expect_dst_hash(tuple)].first); n;
	     n = READ_ONCE(n->next)) {
		auto exp = hlist_entry(n, struct conntrack_expectation, hash_node);
		if (expect_mask_matches(exp, tuple))
			return exp;
	}
	return nullptr;
}
EXPORT_SYMBOL(__nf_ct_expect_find);

struct conntrack_expectation *nf_ct_expect_find_get(const struct conntrack_tuple *tuple)
{
	rcu_read_lock();
	struct conntrack_expectation *exp = __nf_ct_expect_find(tuple);
	// A count already at zero means the expectation is being freed, so it is treated as not found.
	if (exp && !atomic_inc_not_zero(&exp->refs))
		exp = nullptr;
	rcu_read_unlock();
	return exp;
}
EXPORT_SYMBOL(nf_ct_expect_find_get);

// Called under the lock by conntrack_link_new. The caller gets one reference in both cases: a
// permanent expectation stays in the table and gains one, another leaves the table and hands over
// its timer's.
struct conntrack_expectation *conntrack_expect_find_for_packet(const struct conntrack_tuple *tuple)
{
	if (!conntrack_expect_count)
		return nullptr;
	struct conntrack_expectation *found = nullptr;
	struct hlist_node *n;
	hlist_for_each(n, &nf_ct_expect_hash[conntrack_expect_dst_hash(tuple)])
	{
		auto exp = hlist_entry(n, struct conntrack_expectation, hash_node);
		if (!(exp->flags & NF_CT_EXPECT_INACTIVE) && expect_mask_matches(exp, tuple)) {
			found = exp;
			break;
		}
	}
	// While the parent is unconfirmed its expectation is not used, and the packet is handled as an
	// unexpected one.
	if (!found || !nf_ct_is_confirmed(found->parent))
		return nullptr;
	if (found->flags & NF_CT_EXPECT_PERMANENT) {
		atomic_inc(&found->refs);
		return found;
	}
	// The timer has already fired, so the expectation counts as expired and is left to the
	// handler.
	if (!del_timer(&found->timeout))
		return nullptr;
	nf_ct_unlink_expect(found);
	return found;
}

EXTERN_C_END

namespace {

// The bucket has to be remembered, since the last node of a chain does not tell which chain it
// ends.
struct expect_iter_state {
	unsigned int bucket;
};

struct hlist_node *expect_first_from(struct expect_iter_state *st)
{
	for (; st->bucket < nf_ct_expect_hsize; st->bucket++) {
		if (struct hlist_node *n = READ_ONCE(nf_ct_expect_hash[st->bucket].first))
			return n;
	}
	return nullptr;
}

struct hlist_node *expect_next(struct expect_iter_state *st, struct hlist_node *n)
{
	if (struct hlist_node *next = READ_ONCE(n->next))
		return next;
	st->bucket++;
	return expect_first_from(st);
}

void *expect_seq_start(struct seq_file *s, s64 *pos)
{
	auto st = (struct expect_iter_state *)s->priv;
	// Held across the whole run of the listing and released in expect_seq_stop, which seq_file
	// calls even when nothing was returned here.
	rcu_read_lock();
	st->bucket = 0;
	struct hlist_node *n = expect_first_from(st);
	// Finds the position by counting from the first node, so entries that come or go between two
	// reads can shift the listing.
	for (s64 i = 0; n && i < *pos; i++)
		n = expect_next(st, n);
	return n;
}

void *expect_seq_next(struct seq_file *s, void *v, s64 *pos)
{
	++*pos;
	return expect_next((struct expect_iter_state *)s->priv, (struct hlist_node *)v);
}

void expect_seq_stop(struct seq_file *, void *) { rcu_read_unlock(); }

int expect_seq_show(struct seq_file *s, void *v)
{
	auto exp = hlist_entry((struct hlist_node *)v, struct conntrack_expectation, hash_node);
	const struct conntrack_tuple *t = &exp->tuple;
	// Whole seconds, rounded down: 250 ticks left at HZ 100 print as 2.
	long left = timer_pending(&exp->timeout) ? (long)(exp->timeout.expires - jiffies) / HZ : 0;
	seq_printf(s, "%ld ", left);
	seq_printf(s, "l3proto = %u proto=%u ", t->family, t->protocol);
	rcu_dereference(nf_ct_l3protos[t->family < 35 ? t->family : 0])->print_tuple(s, t);
	__nf_ct_l4proto_find(t->family, t->protocol)->print_tuple(s, t);
	if (exp->flags & NF_CT_EXPECT_PERMANENT)
		seq_printf(s, "PERMANENT");
	// With both flags set the line ends in "PERMANENT,INACTIVE".
	if (exp->flags & NF_CT_EXPECT_INACTIVE)
		seq_printf(s, "%sINACTIVE", exp->flags & NF_CT_EXPECT_PERMANENT ? "," : "");
	seq_printf(s, "\n");
	return 0;
}

const struct seq_operations expect_seq_ops = {
	.start = expect_seq_start,
	.stop = expect_seq_stop,
	.next = expect_seq_next,
	.show = expect_seq_show,
};

int expect_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &expect_seq_ops, sizeof(struct expect_iter_state));
}

const struct file_operations expect_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = expect_open,
	.release = seq_release_private,
};

} // namespace

EXTERN_C_BEGIN

int conntrack_expect_init(void)
{
	nf_ct_expect_hsize = expect_hashsize_param;
	// Needs nf_conntrack_htable_size to be set already. This call and the next take the size by
	// address and may change it, so later code goes by nf_ct_expect_hsize, not by the parameter.
	nf_conntrack_expect_max = conntrack_expect_sizing(nf_conntrack_htable_size, &nf_ct_expect_hsize);
	nf_ct_expect_hash = nf_ct_alloc_hashtable(&nf_ct_expect_hsize, &nf_ct_expect_vmalloc);
	if (!nf_ct_expect_hash)
		return -ENOMEM;
	nf_ct_expect_cachep =
		kmem_cache_create("nf_conntrack_expect", sizeof(struct conntrack_expectation), 0, 0, nullptr);
	if (!nf_ct_expect_cachep)
		goto err_hash;
	if (!proc_net_fops_create(&init_net, "nf_conntrack_expect", 0440, &expect_file_ops))
		goto err_cache;
	return 0;
// The labels undo in reverse order what had succeeded before the failing step.
err_cache:
	kmem_cache_destroy(nf_ct_expect_cachep);
err_hash:
	nf_ct_free_hashtable(nf_ct_expect_hash, nf_ct_expect_vmalloc, nf_ct_expect_hsize);
	return -ENOMEM;
}

void conntrack_expect_fini(void)
{
	proc_net_remove(&init_net, "nf_conntrack_expect");
	// Waits for the pending expect_free_rcu calls, which return memory to the cache, so it must
	// come before the cache is destroyed. The proc file goes first, so that no new listing begins.
	rcu_barrier();
	kmem_cache_destroy(nf_ct_expect_cachep);
	nf_ct_free_hashtable(nf_ct_expect_hash, nf_ct_expect_vmalloc, nf_ct_expect_hsize);
}

EXTERN_C_END
