// The connection table's sizing, allocation and resizing, and the core's
// start-up and teardown.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include "nf_conntrack_internal.h"

#define MODULE_PARAM_PREFIX "nf_conntrack."
#include <quarn/moduleparam.h>

static unsigned int pages_order(unsigned long bytes)
{
	unsigned int order = 0;
	while ((4096ul << order) < bytes)
		order++;
	return order;
}

EXTERN_C_BEGIN

struct hlist_head *nf_ct_alloc_hashtable(unsigned int *sizep, int *vmalloced)
{
	*vmalloced = 0;
	unsigned int size = *sizep = conntrack_rounded_size(*sizep);
	unsigned long bytes = (unsigned long)size * sizeof(struct hlist_head);
	auto hash = (struct hlist_head *)__get_free_pages(GFP_KERNEL | __GFP_NOWARN, pages_order(bytes));
	if (!hash) {
		printk(KERN_WARNING "nf_conntrack: falling back to vmalloc.\n");
		hash = (struct hlist_head *)vmalloc(bytes);
		*vmalloced = 1;
	}
	if (hash) {
		for (unsigned int i = 0; i < size; i++)
			INIT_HLIST_HEAD(&hash[i]);
	}
	return hash;
}
EXPORT_SYMBOL(nf_ct_alloc_hashtable);

void nf_ct_free_hashtable(struct hlist_head *hash, int vmalloced, unsigned int size)
{
	if (vmalloced)
		vfree(hash);
	else
		free_pages((unsigned long)hash, pages_order((unsigned long)size * sizeof(struct hlist_head)));
}
EXPORT_SYMBOL(nf_ct_free_hashtable);

// Moves every node onto the new table; caller holds the lock.
static void conntrack_rehash(struct hlist_head *hash, unsigned int size, u32 rnd)
{
	for (unsigned int i = 0; i < nf_conntrack_htable_size; i++) {
		while (struct hlist_node *n = nf_conntrack_hash[i].first) {
			auto h = hlist_entry(n, struct conntrack_tuple_hash, node);
			__hlist_del(n);
			hlist_add_head(n, &hash[conntrack_hash_tuple(&h->tuple, size, rnd)]);
		}
	}
}

int nf_conntrack_set_hashsize(char *val, const struct kernel_param *kp)
{
	if (!nf_conntrack_htable_size)
		return param_set_uint(val, kp);
	if (!val)
		return -EINVAL;
	unsigned int size = (unsigned int)simple_strtoul(val, nullptr, 0);
	if (!size)
		return -EINVAL;
	int vmalloced;
	struct hlist_head *hash = nf_ct_alloc_hashtable(&size, &vmalloced);
	if (!hash)
		return -ENOMEM;
	u32 rnd;
	get_random_bytes(&rnd, sizeof(rnd));
	struct hlist_head *old_hash;
	unsigned int old_size;
	int old_vmalloced;
	{
		spin_bh_guard g(nf_conntrack_lock);
		conntrack_rehash(hash, size, rnd);
		old_size = nf_conntrack_htable_size;
		old_vmalloced = nf_conntrack_vmalloc;
		old_hash = nf_conntrack_hash;
		nf_conntrack_htable_size = size;
		nf_conntrack_vmalloc = vmalloced;
		nf_conntrack_hash = hash;
		conntrack_hash_random = rnd;
	}
	synchronize_rcu();
	nf_ct_free_hashtable(old_hash, old_vmalloced, old_size);
	return 0;
}
EXPORT_SYMBOL(nf_conntrack_set_hashsize);

EXTERN_C_END

module_param_call(hashsize, nf_conntrack_set_hashsize, param_get_uint, &nf_conntrack_htable_size, 0600);

static int conntrack_size_table(void)
{
	int factor = conntrack_table_sizing(num_physpages, &nf_conntrack_htable_size);
	nf_conntrack_hash = nf_ct_alloc_hashtable(&nf_conntrack_htable_size, &nf_conntrack_vmalloc);
	if (!nf_conntrack_hash) {
		printk(KERN_ERR "Unable to create nf_conntrack_hash\n");
		return -ENOMEM;
	}
	nf_conntrack_max = factor * (int)nf_conntrack_htable_size;
	printk("nf_conntrack version %s (%u buckets, %d max)\n", NF_CT_VERSION, nf_conntrack_htable_size,
	       nf_conntrack_max);
	return 0;
}

static void conntrack_free_table(void)
{
	nf_ct_free_hashtable(nf_conntrack_hash, nf_conntrack_vmalloc, nf_conntrack_htable_size);
	nf_conntrack_hash = nullptr;
}

int conntrack_core_init(void)
{
	int err = conntrack_size_table();
	if (err)
		return err;
	nf_conntrack_cachep = kmem_cache_create("nf_conntrack", sizeof(struct nf_conn), 0, 0, nullptr);
	if (!nf_conntrack_cachep) {
		printk(KERN_ERR "Unable to create nf_conn slab cache\n");
		goto err_table;
	}
	if (conntrack_proto_init())
		goto err_cache;
	if (conntrack_expect_init())
		goto err_proto;
	if (conntrack_helper_init())
		goto err_expect;
	if (conntrack_acct_init())
		goto err_helper;
	conntrack_install_hooks();
	conntrack_untracked_init();
	return 0;
err_helper:
	conntrack_helper_fini();
err_expect:
	conntrack_expect_fini();
err_proto:
	conntrack_proto_fini();
err_cache:
	kmem_cache_destroy(nf_conntrack_cachep);
err_table:
	conntrack_free_table();
	return -ENOMEM;
}

void conntrack_cleanup(void)
{
	conntrack_uninstall_attach();
	synchronize_net();
	while (atomic_read(&nf_conntrack_count) > 0) {
		nf_conntrack_flush();
		yield();
	}
	while (atomic_read(&nf_conntrack_untracked.refs) > 1)
		yield();
	conntrack_uninstall_destroy();
	rcu_barrier();
	kmem_cache_destroy(nf_conntrack_cachep);
	conntrack_free_table();
	conntrack_acct_fini();
	conntrack_expect_fini();
	conntrack_helper_fini();
	conntrack_proto_fini();
}
