// Helpers: per-protocol inspectors that a connection gets by its reply
// tuple (family, protocol, server port), and the helper area it carries.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/mutex.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/string.h>
#include "nf_conntrack_internal.h"

static DEFINE_MUTEX(conntrack_helper_mutex);
static struct hlist_head *conntrack_helper_hash;
static unsigned int conntrack_helper_hsize = 1;
static unsigned int conntrack_helper_count;
static int conntrack_helper_vmalloc;

static unsigned int conntrack_helper_hash_tuple(const struct conntrack_tuple *tuple)
{
	u16 sport;
	memcpy(&sport, &tuple->src_port, sizeof(sport));
	return ((((unsigned int)tuple->family << 8) | tuple->protocol) ^ sport) % conntrack_helper_hsize;
}

static struct conntrack_ext_type helper_extend = {
	.id = NF_CT_EXT_HELPER,
	.len = sizeof(struct conntrack_help),
	.align = alignof(struct conntrack_help),
};

EXTERN_C_BEGIN

struct conntrack_helper *__nf_ct_helper_find(const struct conntrack_tuple *tuple)
{
	if (!READ_ONCE(conntrack_helper_count))
		return nullptr;
	for (struct hlist_node *n = READ_ONCE(conntrack_helper_hash[conntrack_helper_hash_tuple(tuple)].first); n;
	     n = READ_ONCE(n->next)) {
		auto h = hlist_entry(n, struct conntrack_helper, hnode);
		if (h->tuple.src_port == tuple->src_port && h->tuple.family == tuple->family &&
		    h->tuple.protocol == tuple->protocol)
			return h;
	}
	return nullptr;
}
EXPORT_SYMBOL(__nf_ct_helper_find);

struct conntrack_helper *__nf_conntrack_helper_find_byname(const char *name)
{
	for (unsigned int i = 0; i < conntrack_helper_hsize; i++) {
		for (struct hlist_node *n = READ_ONCE(conntrack_helper_hash[i].first); n; n = READ_ONCE(n->next)) {
			auto h = hlist_entry(n, struct conntrack_helper, hnode);
			if (!strcmp(h->name, name))
				return h;
		}
	}
	return nullptr;
}
EXPORT_SYMBOL(__nf_conntrack_helper_find_byname);

struct conntrack_help *nf_ct_helper_ext_add(struct nf_conn *ct, gfp_t gfp)
{
	auto help = (struct conntrack_help *)__nf_ct_ext_add(ct, NF_CT_EXT_HELPER, gfp);
	if (help)
		INIT_HLIST_HEAD(&help->expectations);
	return help;
}
EXPORT_SYMBOL(nf_ct_helper_ext_add);

int nf_conntrack_helper_register(struct conntrack_helper *helper)
{
	BUG_ON(!helper->expect_policy || helper->expect_class_max >= NF_CT_MAX_EXPECT_CLASSES);
	mutex_guard g(conntrack_helper_mutex);
	ct_hlist_add_rcu(&helper->hnode, &conntrack_helper_hash[conntrack_helper_hash_tuple(&helper->tuple)]);
	WRITE_ONCE(conntrack_helper_count, conntrack_helper_count + 1);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_helper_register);

EXTERN_C_END

static void helper_detach(struct nf_conn *ct, const struct conntrack_helper *me)
{
	struct conntrack_help *help = nfct_help(ct);
	if (help && help->helper == me)
		rcu_assign_pointer(help->helper, nullptr);
}

// Under the lock: every expectation this helper made or gives.
static void helper_withdraw_expectations(const struct conntrack_helper *me)
{
	for (unsigned int i = 0; i < nf_ct_expect_hsize; i++) {
		struct hlist_node *n, *tmp;
		hlist_for_each_safe(n, tmp, &nf_ct_expect_hash[i])
		{
			auto exp = hlist_entry(n, struct conntrack_expectation, hash_node);
			struct conntrack_help *help = nfct_help(exp->parent);
			if (((help && help->helper == me) || exp->helper == me) && del_timer(&exp->timeout)) {
				nf_ct_unlink_expect(exp);
				nf_ct_expect_put(exp);
			}
		}
	}
}

EXTERN_C_BEGIN

void nf_conntrack_helper_unregister(struct conntrack_helper *me)
{
	{
		mutex_guard g(conntrack_helper_mutex);
		ct_hlist_del_rcu(&me->hnode);
		WRITE_ONCE(conntrack_helper_count, conntrack_helper_count - 1);
	}
	synchronize_rcu();
	spin_bh_guard g(nf_conntrack_lock);
	helper_withdraw_expectations(me);
	struct hlist_node *n;
	hlist_for_each(n, &conntrack_unconfirmed)
		helper_detach(nf_ct_tuplehash_to_ctrack(hlist_entry(n, struct conntrack_tuple_hash, node)), me);
	for (unsigned int i = 0; i < nf_conntrack_htable_size; i++) {
		hlist_for_each(n, &nf_conntrack_hash[i])
			helper_detach(nf_ct_tuplehash_to_ctrack(hlist_entry(n, struct conntrack_tuple_hash, node)), me);
	}
}
EXPORT_SYMBOL(nf_conntrack_helper_unregister);

int conntrack_helper_init(void)
{
	conntrack_helper_hash = nf_ct_alloc_hashtable(&conntrack_helper_hsize, &conntrack_helper_vmalloc);
	if (!conntrack_helper_hash)
		return -ENOMEM;
	if (int err = nf_ct_extend_register(&helper_extend); err) {
		nf_ct_free_hashtable(conntrack_helper_hash, conntrack_helper_vmalloc, conntrack_helper_hsize);
		return err;
	}
	return 0;
}

void conntrack_helper_fini(void)
{
	nf_ct_extend_unregister(&helper_extend);
	nf_ct_free_hashtable(conntrack_helper_hash, conntrack_helper_vmalloc, conntrack_helper_hsize);
}

EXTERN_C_END
