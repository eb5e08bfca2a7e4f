// Route tables as a hash of hashes: one zone per prefix length, searched
// from the longest prefix down, each zone a hash of its prefixes.
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "fib_lookup.h"

// Stores routes in zones, one per prefix length, whose buckets hold prefix nodes, each with a list
// of aliases sorted by falling TOS and then rising priority. Lookups take fib_hash_lock for
// reading; changes prepare memory outside it and hold it for writing just while relinking. Insert,
// delete and flush search the lists without the lock, so their callers must keep changes from
// overlapping, as ip_route_ioctl does with the RTNL lock. Structural changes raise fib_hash_genid
// under the write lock, which tells saved positions that they are stale. The counter is shared by
// the tables of all namespaces.
constinit rwlock_t fib_hash_lock = __RW_LOCK_UNLOCKED(fib_hash_lock);
int fib_hash_genid;
static struct kmem_cache *fn_hash_kmem, *fn_alias_kmem;

// The zone index sits directly behind the table header, in the extra space fib_hash_table
// allocates.
static inline struct fib_hash *table_hash(struct fib_route_table *tb) { return (struct fib_hash *)tb->tb_data; }

static u32 fz_key_hash(u32 key, const struct fib_zone *fz)
{
	u32 h = fz->fz_order ? ip_ntohl(key) >> (32 - fz->fz_order) : 0;
	h ^= h >> 20;
	h ^= h >> 10;
	h ^= h >> 5;
	return h & fz->fz_hashmask;
}

static struct hlist_head *fz_chain(u32 key, const struct fib_zone *fz) { return &fz->fz_hash[fz_key_hash(key, fz)]; }

// Expects a key already masked to the zone's length; a key with host bits set would find nothing.
static struct fib_prefix_node *fz_find_node(const struct fib_zone *fz, u32 key)
{
	struct fib_prefix_node *f;
	struct hlist_node *pos;
	hlist_for_each_entry(f, pos, fz_chain(key, fz), fn_hash)
	{
		if (f->fn_key == key)
			return f;
	}
	return nullptr;
}

// Enlarges a zone from 16 to 256 to 1024 buckets, then doubles. Failing is harmless to the
// contents: the old array stays in use and chains just get longer.
static void fz_grow(struct fib_zone *fz)
{
	int divisor;
	switch (fz->fz_divisor) {
	case 16: divisor = 256; break;
	case 256: divisor = 1024; break;
	default:
		if (fz->fz_divisor * 2 > 16 * 1024 * 1024) {
			printk(KERN_CRIT "route.c: bad divisor %d!\n", fz->fz_divisor * 2);
			return;
		}
		divisor = fz->fz_divisor * 2;
		break;
	}
	size_t bytes = divisor * sizeof(struct hlist_head);
	// Allocated before the lock is taken, so the time readers are shut out covers only the moving
	// of nodes.
	struct hlist_head *ht = fib_hash_array_alloc(bytes);
	if (!ht)
		return;
	struct hlist_head *old = fz->fz_hash;
	int old_divisor = fz->fz_divisor;
	{
		write_lock_guard<irq_mode::bh> g(fib_hash_lock);
		// The array, divisor and mask must change together and before the loop, since fz_chain
		// uses the new values to place each node.
		fz->fz_hash = ht;
		fz->fz_divisor = divisor;
		fz->fz_hashmask = divisor - 1;
		for (int i = 0; i < old_divisor; i++) {
			struct hlist_node *pos, *n;
			struct fib_prefix_node *f;
			hlist_for_each_entry_safe(f, pos, n, &old[i], fn_hash)
			{
				hlist_del(&f->fn_hash);
				hlist_add_head(&f->fn_hash, fz_chain(f->fn_key, fz));
			}
		}
		// Nodes now sit in other buckets, so a bucket number saved by the /proc iterator no longer
		// fits.
		fib_hash_genid++;
	}
	// Readers keep the read lock while they use the array, so after the write lock is dropped
	// nobody still looks at the old one.
	fib_hash_array_free(old, old_divisor * sizeof(struct hlist_head));
}

static struct fib_zone *fz_create(struct fib_hash *table, int z)
{
	struct fib_zone *fz = (struct fib_zone *)kzalloc(sizeof(*fz), GFP_KERNEL);
	if (!fz)
		return nullptr;
	// Length 0 has one possible key and gets one bucket; fn_hash_select_default relies on that.
	fz->fz_divisor = z ? 16 : 1;
	fz->fz_hashmask = fz->fz_divisor - 1;
	fz->fz_hash = fib_hash_array_alloc(fz->fz_divisor * sizeof(struct hlist_head));
	if (!fz->fz_hash) {
		kfree(fz);
		return nullptr;
	}
	fz->fz_order = z;
	fz->fz_mask = inet_make_mask(z);

	// The list runs from the longest prefix to the shortest.
	int i;
	// Finds the next longer zone in use. With zones 32 and 8 present, a new 24 stops at 32 and is
	// linked between them; if no longer zone exists, it becomes the head.
	for (i = z + 1; i <= 32; i++)
		if (table->fn_zones[i])
			break;
	write_lock_guard<irq_mode::bh> g(fib_hash_lock);
	if (i > 32) {
		fz->fz_next = table->fn_zone_list;
		table->fn_zone_list = fz;
	} else {
		fz->fz_next = table->fn_zones[i]->fz_next;
		table->fn_zones[i]->fz_next = fz;
	}
	table->fn_zones[z] = fz;
	fib_hash_genid++;
	return fz;
}

// Returns the first verdict from the longest matching prefix, 0 for a match or a negative error,
// and 1 if nothing matched. A positive result from fib_semantic_match means no alias fits, and the
// search falls back to shorter prefixes.
static int fn_hash_lookup(struct fib_route_table *tb, const struct flow_key *key, struct fib_lookup_result *res)
{
	struct fib_hash *t = table_hash(tb);
	read_lock_guard<irq_mode::unchanged> g(fib_hash_lock);
	for (struct fib_zone *fz = t->fn_zone_list; fz; fz = fz->fz_next) {
		u32 k = key->dst & fz->fz_mask;
		struct fib_prefix_node *f;
		struct hlist_node *pos;
		hlist_for_each_entry(f, pos, fz_chain(k, fz), fn_hash)
		{
			if (f->fn_key != k)
				continue;
			int err = fib_semantic_match(&f->fn_alias, key, res, fz->fz_order);
			if (err <= 0)
				return err;
		}
	}
	return 1;
}

// The first alias of a node with a TOS below tos, or with tos and a priority of at least prio.
static struct fib_route_alias *fib_route_alias_seek(struct list_head *fah, u8 tos, u32 prio)
{
	struct fib_route_alias *fa;
	// Relies on the sort order. With aliases (TOS 16, priority 0), (0, 0) and (0, 100), seeking
	// TOS 0 and priority 50 gives the third, and seeking TOS 8 gives the second. The result is the
	// place to insert before; null means the end of the list.
	list_for_each_entry(fa, fah, fa_list)
	{
		if (fa->fa_tos > tos)
			continue;
		if (fa->fa_info->priority >= prio || fa->fa_tos < tos)
			return fa;
	}
	return nullptr;
}

static void fn_free_node(struct fib_prefix_node *f) { kmem_cache_free(fn_hash_kmem, f); }

// Drops the alias's hold on its fib_info. The embedded alias is part of the node, so its slot is
// just marked free by clearing fa_info. This writes to f, so the node may be freed only
// afterwards.
static void fn_free_alias(struct fib_route_alias *fa, struct fib_prefix_node *f)
{
	fib_info_release_tree(fa->fa_info);
	if (fa == &f->fn_embedded_alias)
		fa->fa_info = nullptr;
	else
		kmem_cache_free(fn_alias_kmem, fa);
}

// Adds a route, or with NLM_F_REPLACE changes the first one of equal TOS and priority. The
// reference from fib_info_build passes to the alias on success and is released at out otherwise.
static int fn_hash_insert(struct fib_route_table *tb, struct fib_route_request *cfg)
{
	struct fib_hash *table = table_hash(tb);
	if (cfg->dst_len > 32)
		return -EINVAL;
	struct fib_zone *fz = table->fn_zones[cfg->dst_len];
	if (!fz && !(fz = fz_create(table, cfg->dst_len)))
		return -ENOBUFS;
	u32 key = 0;
	if (cfg->dst) {
		// Bits beyond the prefix length are an error here, not silently cleared.
		if (cfg->dst & ~fz->fz_mask)
			return -EINVAL;
		key = cfg->dst & fz->fz_mask;
	}
	struct fib_info *fi = fib_info_build(cfg);
	if (IS_ERR(fi))
		return PTR_ERR(fi);

	// Grows at more than two prefixes per bucket on average: 16 buckets grow once over 32 are
	// held. The last test stops growth when the zone cannot have more keys than buckets, so a /4
	// stays at 16 and the default zone at 1. This comes before the node lookup, as growing relinks
	// the chains.
	if (fz->fz_nent > (fz->fz_divisor << 1) && fz->fz_divisor < 16 * 1024 * 1024 &&
	    (cfg->dst_len == 32 || (1ull << cfg->dst_len) > (unsigned long long)fz->fz_divisor))
		fz_grow(fz);

	struct fib_prefix_node *f = fz_find_node(fz, key);
	struct fib_route_alias *fa = f ? fib_route_alias_seek(&f->fn_alias, cfg->tos, fi->priority) : nullptr;
	int err;

	// Routes with equal TOS and priority may coexist if their type, scope or route data differ; an
	// exact copy is refused.
	if (fa && fa->fa_tos == cfg->tos && fa->fa_info->priority == fi->priority) {
		err = -EEXIST;
		if (cfg->nlflags & NLM_F_EXCL)
			goto out;
		// fib_info records are shared: equal route data means the same record.
		struct fib_route_alias *first = fa, *match = nullptr, *last = fa;
		for (struct fib_route_alias *p = fa; &p->fa_list != &f->fn_alias;
		     p = list_entry(p->fa_list.next, struct fib_route_alias, fa_list)) {
			if (p->fa_tos != cfg->tos || p->fa_info->priority != fi->priority)
				break;
			last = p;
			if (!match && p->fa_type == cfg->type && p->fa_scope == cfg->scope && p->fa_info == fi)
				match = p;
		}
		if (cfg->nlflags & NLM_F_REPLACE) {
			if (match) {
				// If the wanted route is already first there is nothing to do, but if it stands
				// further back, replacing the first would create a duplicate.
				err = match == first ? 0 : -EEXIST;
				goto out;
			}
			struct fib_info *old = first->fa_info;
			u8 state;
			{
				// Readers see the old alias or the new one, not a mix of both. The old record is
				// released after the lock is dropped.
				write_lock_guard<irq_mode::bh> g(fib_hash_lock);
				first->fa_info = fi;
				first->fa_type = cfg->type;
				first->fa_scope = cfg->scope;
				state = first->fa_state;
				first->fa_state &= ~FA_S_ACCESSED;
				fib_hash_genid++;
			}
			fib_info_release_tree(old);
			if (state & FA_S_ACCESSED)
				rt_cache_purge(cfg->net, -1);
			fib_notify_route(24, key, first, cfg->dst_len, tb->tb_id, cfg, NLM_F_REPLACE);
			return 0;
		}
		if (match)
			goto out;
		// Appending places the route behind its equals and before the next entry: with A and B at
		// priority 100 and C at 200, a new 100 goes between B and C. Without the flag it goes in
		// front of A.
		if (cfg->nlflags & NLM_F_APPEND)
			fa = &last->fa_list == f->fn_alias.prev ? nullptr
								: list_entry(last->fa_list.next, struct fib_route_alias, fa_list);
		else
			fa = first;
	}

	{
		err = -ENOENT;
		// Checked only now, because a replace of an existing route does not need NLM_F_CREATE.
		if (!(cfg->nlflags & NLM_F_CREATE))
			goto out;
		err = -ENOBUFS;
		struct fib_prefix_node *new_f = nullptr;
		if (!f) {
			new_f = (struct fib_prefix_node *)kmem_cache_zalloc(fn_hash_kmem, GFP_KERNEL);
			if (!new_f)
				goto out;
			INIT_HLIST_NODE(&new_f->fn_hash);
			INIT_LIST_HEAD(&new_f->fn_alias);
			new_f->fn_key = key;
			f = new_f;
		}
		// The first alias of a prefix uses the space in its node, and more come from the slab. A
		// new node is zeroed, so its slot counts as free.
		struct fib_route_alias *new_fa = &f->fn_embedded_alias;
		if (new_fa->fa_info) {
			new_fa = (struct fib_route_alias *)kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL);
			if (!new_fa) {
				if (new_f)
					fn_free_node(new_f);
				goto out;
			}
		}
		new_fa->fa_info = fi;
		new_fa->fa_tos = cfg->tos;
		new_fa->fa_type = cfg->type;
		new_fa->fa_scope = cfg->scope;
		new_fa->fa_state = 0;
		{
			write_lock_guard<irq_mode::bh> g(fib_hash_lock);
			if (new_f)
				hlist_add_head(&new_f->fn_hash, fz_chain(key, fz));
			// Adding at the tail of fa's position inserts before fa, which keeps the list sorted;
			// with no fa it goes to the end of the node's list.
			list_add_tail(&new_fa->fa_list, fa ? &fa->fa_list : &f->fn_alias);
			fib_hash_genid++;
		}
		if (new_f)
			fz->fz_nent++;
		rt_cache_purge(cfg->net, -1);
		fib_notify_route(24, key, new_fa, cfg->dst_len, tb->tb_id, cfg, 0);
		return 0;
	}
out:
	fib_info_release_tree(fi);
	return err;
}

// Removes the first alias that fits the request. Type 0, protocol 0 and RT_SCOPE_NOWHERE match
// anything, whereas the TOS must be equal.
static int fn_hash_delete(struct fib_route_table *tb, struct fib_route_request *cfg)
{
	struct fib_hash *table = table_hash(tb);
	if (cfg->dst_len > 32)
		return -EINVAL;
	struct fib_zone *fz = table->fn_zones[cfg->dst_len];
	if (!fz)
		return -ESRCH;
	u32 key = 0;
	if (cfg->dst) {
		if (cfg->dst & ~fz->fz_mask)
			return -EINVAL;
		key = cfg->dst & fz->fz_mask;
	}
	struct fib_prefix_node *f = fz_find_node(fz, key);
	// Priority 0 is the lowest, so this finds the first alias with the TOS, or one with a lower
	// TOS if there is none, which the next test rejects.
	struct fib_route_alias *fa = f ? fib_route_alias_seek(&f->fn_alias, cfg->tos, 0) : nullptr;
	if (!fa || fa->fa_tos != cfg->tos)
		return -ESRCH;

	struct fib_route_alias *found = nullptr;
	for (struct fib_route_alias *p = fa; &p->fa_list != &f->fn_alias;
	     p = list_entry(p->fa_list.next, struct fib_route_alias, fa_list)) {
		if (p->fa_tos != cfg->tos)
			break;
		struct fib_info *fi = p->fa_info;
		if ((!cfg->type || p->fa_type == cfg->type) &&
		    (cfg->scope == RT_SCOPE_NOWHERE || p->fa_scope == cfg->scope) &&
		    (!cfg->protocol || fi->protocol == cfg->protocol) && fib_match_nexthops(cfg, fi) == 0) {
			found = p;
			break;
		}
	}
	if (!found)
		return -ESRCH;

	// Sent while the alias and its fib_info are still intact, since both may be released below.
	fib_notify_route(25, key, found, cfg->dst_len, tb->tb_id, cfg, 0);
	bool kill_fn = false;
	{
		write_lock_guard<irq_mode::bh> g(fib_hash_lock);
		list_del(&found->fa_list);
		// An empty node is unlinked under the same lock, so lookups do not meet prefixes without
		// routes.
		if (list_empty(&f->fn_alias)) {
			hlist_del(&f->fn_hash);
			kill_fn = true;
		}
		fib_hash_genid++;
	}
	// Read before fn_free_alias, which can free the alias. Without the accessed mark the cache
	// purge is skipped.
	if (found->fa_state & FA_S_ACCESSED)
		rt_cache_purge(cfg->net, -1);
	fn_free_alias(found, f);
	if (kill_fn) {
		fn_free_node(f);
		fz->fz_nent--;
	}
	return 0;
}

// Removes dead aliases from one bucket and returns how many. The lock is taken per alias, so
// lookups can run in between on a long sweep.
static int fn_flush_list(struct fib_zone *fz, int idx)
{
	int found = 0;
	struct hlist_node *pos, *n;
	struct fib_prefix_node *f;
	hlist_for_each_entry_safe(f, pos, n, &fz->fz_hash[idx], fn_hash)
	{
		struct fib_route_alias *fa, *fa_n;
		list_for_each_entry_safe(fa, fa_n, &f->fn_alias, fa_list)
		{
			if (!(fa->fa_info->flags & RTNH_F_DEAD))
				continue;
			bool kill_f = false;
			{
				write_lock_guard<irq_mode::bh> g(fib_hash_lock);
				list_del(&fa->fa_list);
				if (list_empty(&f->fn_alias)) {
					hlist_del(&f->fn_hash);
					kill_f = true;
				}
				fib_hash_genid++;
			}
			fn_free_alias(fa, f);
			found++;
			if (kill_f) {
				fn_free_node(f);
				fz->fz_nent--;
				// The alias list's head was inside the node just freed, so the inner loop must not
				// test it again.
				break;
			}
		}
	}
	return found;
}

static int fn_hash_flush(struct fib_route_table *tb)
{
	int found = 0;
	for (struct fib_zone *fz = table_hash(tb)->fn_zone_list; fz; fz = fz->fz_next)
		for (int i = fz->fz_divisor - 1; i >= 0; i--)
			found += fn_flush_list(fz, i);
	return found;
}

// Positions: args[1] zone, args[2] bucket, args[3] alias within the bucket.
static int fn_hash_dump(struct fib_route_table *tb, struct fib_dump_sink *sink, struct fib_dump_state *st)
{
	read_lock_guard<irq_mode::unchanged> g(fib_hash_lock);
	int m = 0;
	for (struct fib_zone *fz = table_hash(tb)->fn_zone_list; fz; fz = fz->fz_next, m++) {
		if (m < st->args[1])
			continue;
		// The saved bucket and alias belong to the zone where the dump stopped; later zones start
		// from the beginning.
		if (m > st->args[1]) {
			st->args[2] = 0;
			st->args[3] = 0;
		}
		for (int h = 0; h < fz->fz_divisor; h++) {
			if (h < st->args[2])
				continue;
			if (h > st->args[2])
				st->args[3] = 0;
			int i = 0;
			struct fib_prefix_node *f;
			struct hlist_node *pos;
			hlist_for_each_entry(f, pos, &fz->fz_hash[h], fn_hash)
			{
				struct fib_route_alias *fa;
				list_for_each_entry(fa, &f->fn_alias, fa_list)
				{
					// Counts aliases across all nodes of the bucket. If the third one does not
					// fit, 2 is saved, and the next call skips two and offers the third again.
					if (i < st->args[3]) {
						i++;
						continue;
					}
					if (sink->put(sink, tb->tb_id, fa->fa_type, fa->fa_scope, fa->fa_tos, f->fn_key,
						      fz->fz_order, fa->fa_info) < 0) {
						st->args[1] = m;
						st->args[2] = h;
						st->args[3] = i;
						return -1;
					}
					i++;
				}
			}
			st->args[2] = h + 1;
			st->args[3] = 0;
		}
	}
	// Set to the number of zones, so another call with this state skips them all and emits
	// nothing.
	st->args[1] = m;
	return 0;
}

static void fn_hash_select_default(struct fib_route_table *tb, const struct flow_key *key,
				   struct fib_lookup_result *res)
{
	struct fib_zone *fz = table_hash(tb)->fn_zones[0];
	if (!fz)
		return;
	read_lock_guard<irq_mode::unchanged> g(fib_hash_lock);
	// Zone 0 has a single bucket, so its chain holds all default routes. An empty bucket is passed
	// as null, which stands for no default routes.
	fib_select_default_in(tb, fz->fz_hash[0].first ? &fz->fz_hash[0] : nullptr, res);
}

// Walks the aliases of a main-table zone for /proc/net/route and the
// default-gateway choice.
void fib_hash_walk_aliases(struct hlist_head *chain, void (*fn)(struct fib_route_alias *fa, void *arg), void *arg)
{
	// Takes no lock, so the caller must keep the chain from changing. The callback must not unlink
	// aliases, because neither loop saves its next entry.
	struct fib_prefix_node *f;
	struct hlist_node *pos;
	hlist_for_each_entry(f, pos, chain, fn_hash)
	{
		struct fib_route_alias *fa;
		list_for_each_entry(fa, &f->fn_alias, fa_list)
			fn(fa, arg);
	}
}

int fib_hash_zone_divisor(struct fib_route_table *tb, int len)
{
	// Gives 0 both for a length outside 0 to 32 and for a zone not created yet.
	struct fib_zone *fz = len >= 0 && len <= 32 ? table_hash(tb)->fn_zones[len] : nullptr;
	return fz ? fz->fz_divisor : 0;
}

struct fib_hash *fib_table_zones(struct fib_route_table *tb) { return table_hash(tb); }

void fib_hash_init(void)
{
	// SLAB_PANIC stops the boot if a cache cannot be made, so the results are not tested.
	fn_hash_kmem = kmem_cache_create("ip_fib_hash", sizeof(struct fib_prefix_node), 0, SLAB_PANIC, nullptr);
	fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_route_alias), 0, SLAB_PANIC, nullptr);
}

struct fib_route_table *fib_hash_table(u32 id)
{
	struct fib_route_table *tb =
		(struct fib_route_table *)kzalloc(sizeof(*tb) + sizeof(struct fib_hash), GFP_KERNEL);
	if (!tb)
		return nullptr;
	tb->tb_id = id;
	tb->tb_default = -1;
	tb->tb_lookup = fn_hash_lookup;
	tb->tb_insert = fn_hash_insert;
	tb->tb_delete = fn_hash_delete;
	tb->tb_dump = fn_hash_dump;
	tb->tb_flush = fn_hash_flush;
	tb->tb_select_default = fn_hash_select_default;
	return tb;
}

// Frees a table that no longer holds any route.
void fib_hash_table_free(struct fib_route_table *tb)
{
	struct fib_hash *t = table_hash(tb);
	// Frees zones and bucket arrays but not nodes or aliases, so remaining routes would leak. The
	// next pointer is read before its zone is freed.
	for (struct fib_zone *fz = t->fn_zone_list, *n; fz; fz = n) {
		n = fz->fz_next;
		fib_hash_array_free(fz->fz_hash, fz->fz_divisor * sizeof(struct hlist_head));
		kfree(fz);
	}
	kfree(tb);
}
