// The dentry cache: every entry looked up, created or handed over by a
// filesystem, hashed by (parent, name) and kept on its super block's
// unused list once nobody holds it.
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/file.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/seqlock.h>
#include <quarn/sched.h>
#include <quarn/bug.h>
#include <quarn/security.h>
#include <quarn/export.h>
#include <quarn/errno.h>
#include <quarn/vmstat.h>
#include "vfs_internal.h"

DEFINE_SPINLOCK(dcache_lock);
EXPORT_SYMBOL(dcache_lock);
// Written only by entry moves; lookups that miss while it changes retry.
static DEFINE_SEQLOCK(rename_lock);

struct dentry_stat_t dcache_counters = {0, 0, 45, 0, {0, 0}};
int sysctl_vfs_cache_pressure = 100;
EXPORT_SYMBOL(sysctl_vfs_cache_pressure);

static struct kmem_cache *dentry_cache;

static unsigned int d_hash_shift, d_hash_mask;
static struct hlist_head *dentry_hashtable;
static unsigned long dhash_entries;

#define GOLDEN_RATIO_PRIME 0x9e37fffffffc0001ul

// The parent's cache line is mixed in, so equal names in different
// directories spread over the table.
static struct hlist_head *d_hash(const struct dentry *parent, unsigned long hash)
{
	hash += ((unsigned long)parent ^ GOLDEN_RATIO_PRIME) >> 7;
	hash = hash ^ ((hash ^ GOLDEN_RATIO_PRIME) >> d_hash_shift);
	return dentry_hashtable + (hash & d_hash_mask);
}

static void d_callback(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	if (dentry->d_name.name != dentry->d_iname)
		kfree(dentry->d_name.name);
	kmem_cache_free(dentry_cache, dentry);
}

// dcache_lock and d_lock are released. An entry that was ever hashed may
// still be walked by a lock-free lookup, so it waits a grace period.
static void dentry_free(struct dentry *dentry)
{
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	if (!dentry->d_hash.pprev)
		d_callback(&dentry->d_u.d_rcu);
	else
		call_rcu(&dentry->d_u.d_rcu, d_callback);
}

// Called with dcache_lock and d_lock held; releases both.
static void dentry_release_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (!inode) {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		return;
	}
	dentry->d_inode = nullptr;
	list_del_init(&dentry->d_alias);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

static void dentry_lru_add(struct dentry *dentry)
{
	list_add(&dentry->d_lru, &dentry->d_sb->s_dentry_lru);
	dentry->d_sb->s_nr_dentry_unused++;
	dcache_counters.nr_unused++;
}

static void dentry_lru_del_init(struct dentry *dentry)
{
	if (!list_empty(&dentry->d_lru)) {
		list_del_init(&dentry->d_lru);
		dentry->d_sb->s_nr_dentry_unused--;
		dcache_counters.nr_unused--;
	}
}

static void __d_drop(struct dentry *dentry)
{
	if (!(dentry->d_flags & DENTRY_UNHASHED)) {
		dentry->d_flags |= DENTRY_UNHASHED;
		hlist_del(&dentry->d_hash);
	}
}

// Both locks held, count 0: unlink, free, and hand back the parent whose
// reference this entry held (none for a root). Releases both locks.
static struct dentry *d_kill(struct dentry *dentry)
{
	list_del(&dentry->d_u.d_child);
	dcache_counters.nr_dentry--;
	dentry_release_inode(dentry);
	struct dentry *parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
	dentry_free(dentry);
	return parent;
}

extern "C" void dput(struct dentry *dentry)
{
	while (dentry) {
		if (atomic_read(&dentry->d_count) == 1)
			might_sleep();
		if (!atomic_dec_and_lock(&dentry->d_count, &dcache_lock))
			return;
		spin_lock(&dentry->d_lock);
		if (atomic_read(&dentry->d_count)) {
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			return;
		}
		if (dentry->d_op && dentry->d_op->d_delete && dentry->d_op->d_delete(dentry)) {
			__d_drop(dentry);
		} else if (!d_unhashed(dentry)) {
			if (list_empty(&dentry->d_lru)) {
				dentry->d_flags |= DENTRY_REFERENCED;
				dentry_lru_add(dentry);
			}
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			return;
		}
		dentry_lru_del_init(dentry);
		dentry = d_kill(dentry);
	}
}
EXPORT_SYMBOL(dput);

extern "C" struct dentry *dget_locked(struct dentry *dentry)
{
	atomic_inc(&dentry->d_count);
	dentry_lru_del_init(dentry);
	return dentry;
}
EXPORT_SYMBOL(dget_locked);

extern "C" struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		return nullptr;
	unsigned char *dname = dentry->d_iname;
	if (name->len > DNAME_INLINE_LEN - 1) {
		dname = (unsigned char *)kmalloc(name->len + 1, GFP_KERNEL);
		if (!dname) {
			kmem_cache_free(dentry_cache, dentry);
			return nullptr;
		}
	}
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	dentry->d_name.name = dname;
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;

	atomic_set(&dentry->d_count, 1);
	dentry->d_flags = DENTRY_UNHASHED;
	spin_lock_init(&dentry->d_lock);
	dentry->d_inode = nullptr;
	dentry->d_parent = nullptr;
	dentry->d_sb = nullptr;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_mounted = 0;
	dentry->d_cookie = nullptr;
	dentry->d_time = 0;
	dentry->d_hash.next = nullptr;
	dentry->d_hash.pprev = nullptr; // never hashed: freed without a grace period
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_LIST_HEAD(&dentry->d_alias);

	if (parent) {
		BUG_ON(!atomic_read(&parent->d_count));
		dentry->d_parent = dget(parent);
		dentry->d_sb = parent->d_sb;
	} else {
		INIT_LIST_HEAD(&dentry->d_u.d_child);
	}
	spin_lock(&dcache_lock);
	if (parent)
		list_add(&dentry->d_u.d_child, &parent->d_subdirs);
	dcache_counters.nr_dentry++;
	spin_unlock(&dcache_lock);
	return dentry;
}
EXPORT_SYMBOL(d_alloc);

extern "C" struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.len = (u32)strlen(name);
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}
EXPORT_SYMBOL(d_alloc_name);

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	if (inode)
		list_add(&entry->d_alias, &inode->i_dentry);
	entry->d_inode = inode;
	spin_unlock(&dcache_lock);
	security_d_instantiate(entry, inode);
}
EXPORT_SYMBOL(d_instantiate);

extern "C" struct dentry *d_alloc_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	static const struct qstr slash = {0, 1, (const unsigned char *)"/"};
	struct dentry *res = d_alloc(nullptr, &slash);
	if (res) {
		res->d_sb = root_inode->i_sb;
		res->d_parent = res;
		d_instantiate(res, root_inode);
	}
	return res;
}
EXPORT_SYMBOL(d_alloc_root);

static void __d_rehash(struct dentry *entry, struct hlist_head *list)
{
	entry->d_flags &= ~DENTRY_UNHASHED;
	hlist_add_head(&entry->d_hash, list);
}

extern "C" void d_rehash(struct dentry *entry)
{
	spin_lock(&dcache_lock);
	spin_lock(&entry->d_lock);
	__d_rehash(entry, d_hash(entry->d_parent, entry->d_name.hash));
	spin_unlock(&entry->d_lock);
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_rehash);

static struct dentry *dcache_lookup_hashed(struct dentry *parent, struct qstr *name)
{
	struct hlist_head *head = d_hash(parent, name->hash);
	rcu_read_lock();
	for (struct hlist_node *node = READ_ONCE(head->first); node; node = READ_ONCE(node->next)) {
		struct dentry *dentry = hlist_entry(node, struct dentry, d_hash);
		if (dentry->d_name.hash != name->hash || dentry->d_parent != parent)
			continue;
		spin_lock(&dentry->d_lock);
		bool match = dentry->d_parent == parent && !d_unhashed(dentry);
		if (match) {
			if (parent->d_op && parent->d_op->d_compare)
				match = !parent->d_op->d_compare(parent, &dentry->d_name, name);
			else
				match = dentry->d_name.len == name->len &&
					!memcmp(dentry->d_name.name, name->name, name->len);
		}
		if (match) {
			atomic_inc(&dentry->d_count);
			spin_unlock(&dentry->d_lock);
			rcu_read_unlock();
			return dentry;
		}
		spin_unlock(&dentry->d_lock);
	}
	rcu_read_unlock();
	return nullptr;
}

extern "C" struct dentry *d_lookup(struct dentry *parent, struct qstr *name)
{
	for (;;) {
		unsigned seq = read_seqbegin(&rename_lock);
		struct dentry *dentry = dcache_lookup_hashed(parent, name);
		if (dentry || !read_seqretry(&rename_lock, seq))
			return dentry;
	}
}
EXPORT_SYMBOL(d_lookup);

extern "C" struct dentry *d_hash_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name) < 0)
		return nullptr;
	return d_lookup(dir, name);
}

extern "C" unsigned long find_inode_number(struct dentry *dir, struct qstr *name)
{
	struct dentry *dentry = d_hash_lookup(dir, name);
	unsigned long ino = 0;
	if (dentry) {
		if (dentry->d_inode)
			ino = dentry->d_inode->i_ino;
		dput(dentry);
	}
	return ino;
}
EXPORT_SYMBOL(find_inode_number);

// Walks the aliases of an inode under dcache_lock; a disconnected root is
// the last resort.
static struct dentry *dcache_find_alias_locked(struct inode *inode, bool want_discon)
{
	struct dentry *discon = nullptr;
	struct dentry *alias;
	list_for_each_entry(alias, &inode->i_dentry, d_alias) {
		if (d_unhashed(alias) && !S_ISDIR(inode->i_mode))
			continue;
		if (IS_ROOT(alias) && (alias->d_flags & DENTRY_DISCONNECTED)) {
			discon = alias;
		} else if (!want_discon) {
			return dget_locked(alias);
		}
	}
	return discon ? dget_locked(discon) : nullptr;
}

extern "C" struct dentry *d_find_alias(struct inode *inode)
{
	if (list_empty(&inode->i_dentry))
		return nullptr;
	spin_lock(&dcache_lock);
	struct dentry *de = dcache_find_alias_locked(inode, false);
	spin_unlock(&dcache_lock);
	return de;
}
EXPORT_SYMBOL(d_find_alias);

extern "C" void d_prune_aliases(struct inode *inode)
{
restart:
	spin_lock(&dcache_lock);
	struct dentry *dentry;
	list_for_each_entry(dentry, &inode->i_dentry, d_alias) {
		spin_lock(&dentry->d_lock);
		if (!atomic_read(&dentry->d_count)) {
			dget_locked(dentry);
			__d_drop(dentry);
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			dput(dentry);
			goto restart;
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_prune_aliases);

// Frees an unused entry taken off its list and the parents that become
// unused with it. dcache_lock held on entry and on return.
static void prune_one_dentry(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	__d_drop(dentry);
	dentry = d_kill(dentry);
	spin_lock(&dcache_lock);
	while (dentry) {
		if (!atomic_dec_and_lock(&dentry->d_count, &dentry->d_lock))
			return;
		if (dentry->d_op && dentry->d_op->d_delete)
			dentry->d_op->d_delete(dentry);
		dentry_lru_del_init(dentry);
		__d_drop(dentry);
		dentry = d_kill(dentry);
		spin_lock(&dcache_lock);
	}
}

// count < 0: the whole list. Referenced entries get a second chance when
// asked for. dcache_lock held.
static void dcache_shrink_sb_list(struct super_block *sb, int *count, bool second_chance)
{
	LIST_HEAD(referenced);
	LIST_HEAD(tmp);
	int cnt = count ? *count : -1;
restart:
	if (!count) {
		list_splice_init(&sb->s_dentry_lru, &tmp);
	} else {
		while (!list_empty(&sb->s_dentry_lru)) {
			struct dentry *dentry = list_entry(sb->s_dentry_lru.prev, struct dentry, d_lru);
			BUG_ON(dentry->d_sb != sb);
			spin_lock(&dentry->d_lock);
			if (second_chance && (dentry->d_flags & DENTRY_REFERENCED)) {
				dentry->d_flags &= ~DENTRY_REFERENCED;
				list_move(&dentry->d_lru, &referenced);
				spin_unlock(&dentry->d_lock);
			} else {
				list_move_tail(&dentry->d_lru, &tmp);
				spin_unlock(&dentry->d_lock);
				if (!--cnt)
					break;
			}
			cond_resched_lock(&dcache_lock);
		}
	}
	while (!list_empty(&tmp)) {
		struct dentry *dentry = list_entry(tmp.prev, struct dentry, d_lru);
		list_del_init(&dentry->d_lru);
		sb->s_nr_dentry_unused--;
		dcache_counters.nr_unused--;
		spin_lock(&dentry->d_lock);
		if (atomic_read(&dentry->d_count)) {
			spin_unlock(&dentry->d_lock);
			continue;
		}
		spin_unlock(&dentry->d_lock);
		prune_one_dentry(dentry);
		cond_resched_lock(&dcache_lock);
	}
	if (count)
		*count = cnt > 0 ? cnt : 0;
	else if (!list_empty(&sb->s_dentry_lru))
		goto restart;
	list_splice(&referenced, &sb->s_dentry_lru);
}

extern "C" void shrink_dcache_sb(struct super_block *sb)
{
	spin_lock(&dcache_lock);
	dcache_shrink_sb_list(sb, nullptr, false);
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(shrink_dcache_sb);

// Visits every entry below parent depth-first, parents before children,
// until visit answers true; dcache_lock held. Answers whether it stopped.
template <typename F> static bool dentry_walk_below(struct dentry *parent, F visit)
{
	struct dentry *this_parent = parent;
	struct list_head *next = this_parent->d_subdirs.next;
	for (;;) {
		while (next != &this_parent->d_subdirs) {
			struct dentry *dentry = list_entry(next, struct dentry, d_u.d_child);
			next = next->next;
			if (visit(dentry))
				return true;
			if (!list_empty(&dentry->d_subdirs)) {
				this_parent = dentry;
				next = this_parent->d_subdirs.next;
			}
		}
		if (this_parent == parent)
			return false;
		next = this_parent->d_u.d_child.next;
		this_parent = this_parent->d_parent;
	}
}

// Moves every unused entry below parent to the tail of its super block's
// list and counts them, stopping early to let the caller reschedule.
// dcache_lock held.
static int select_parent(struct dentry *parent)
{
	int found = 0;
	dentry_walk_below(parent, [&found](struct dentry *dentry) {
		dentry_lru_del_init(dentry);
		if (!atomic_read(&dentry->d_count)) {
			list_add_tail(&dentry->d_lru, &dentry->d_sb->s_dentry_lru);
			dentry->d_sb->s_nr_dentry_unused++;
			dcache_counters.nr_unused++;
			found++;
		}
		return found && need_resched();
	});
	return found;
}

extern "C" void shrink_dcache_parent(struct dentry *parent)
{
	struct super_block *sb = parent->d_sb;
	for (;;) {
		spin_lock(&dcache_lock);
		int found = select_parent(parent);
		if (found)
			dcache_shrink_sb_list(sb, &found, false);
		spin_unlock(&dcache_lock);
		if (!found)
			return;
	}
}
EXPORT_SYMBOL(shrink_dcache_parent);

extern "C" int d_invalidate(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	if (d_unhashed(dentry)) {
		spin_unlock(&dcache_lock);
		return 0;
	}
	if (!list_empty(&dentry->d_subdirs)) {
		spin_unlock(&dcache_lock);
		shrink_dcache_parent(dentry);
		spin_lock(&dcache_lock);
	}
	spin_lock(&dentry->d_lock);
	if (atomic_read(&dentry->d_count) > 1 && dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		return -EBUSY;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	return 0;
}
EXPORT_SYMBOL(d_invalidate);

// Notification of removals reaches the watchers once they exist.
extern "C" void d_delete(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	if (atomic_read(&dentry->d_count) == 1) {
		// The name stays cached as missing.
		dentry_release_inode(dentry);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_delete);

extern "C" int have_submounts(struct dentry *parent)
{
	spin_lock(&dcache_lock);
	bool mounted = d_mountpoint(parent) ||
		       dentry_walk_below(parent, [](struct dentry *dentry) { return d_mountpoint(dentry) != 0; });
	spin_unlock(&dcache_lock);
	return mounted;
}
EXPORT_SYMBOL(have_submounts);

extern "C" int dentry_is_below(struct dentry *new_dentry, struct dentry *old_dentry)
{
	for (;;) {
		unsigned seq = read_seqbegin(&rename_lock);
		int result = 0;
		for (struct dentry *d = new_dentry;; d = d->d_parent) {
			if (d == old_dentry) {
				result = 1;
				break;
			}
			if (IS_ROOT(d))
				break;
		}
		if (!read_seqretry(&rename_lock, seq))
			return result;
	}
}

// Memory reclaim: unused entries of every super block in proportion to
// their share, skipping one that is being unmounted.
static void dcache_prune_unused(int count)
{
	int unused = dcache_counters.nr_unused;
	if (!count || !unused)
		return;
	spin_lock(&dcache_lock);
	int prune_ratio = count >= unused ? 1 : unused / count;
	spin_lock(&sb_lock);
restart:
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (!sb->s_nr_dentry_unused)
			continue;
		sb->s_count++;
		int w_count = prune_ratio == 1 ? sb->s_nr_dentry_unused : sb->s_nr_dentry_unused / prune_ratio + 1;
		int taken = w_count;
		spin_unlock(&sb_lock);
		// Never wait for an unmount: only try its semaphore.
		if (down_read_trylock(&sb->s_umount)) {
			if (sb->s_root && !list_empty(&sb->s_dentry_lru)) {
				int left = w_count;
				dcache_shrink_sb_list(sb, &left, true);
				taken = w_count - left;
			}
			up_read(&sb->s_umount);
		}
		count -= taken;
		spin_lock(&sb_lock);
		// The pin kept sb's memory, not its place: once it left the
		// list its successor is unknown, so walk again.
		sb->s_count--;
		if (list_empty(&sb->s_list)) {
			if (count > 0)
				goto restart;
			break;
		}
		if (count <= 0)
			break;
	}
	spin_unlock(&sb_lock);
	spin_unlock(&dcache_lock);
}

extern "C" int dcache_shrink_callback(int nr, gfp_t gfp_mask)
{
	if (nr) {
		if (!(gfp_mask & __GFP_FS))
			return -1;
		dcache_prune_unused(nr);
	}
	return (dcache_counters.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static struct shrinker dcache_shrinker = {
	.shrink = dcache_shrink_callback,
	.seeks = DEFAULT_SEEKS,
};

static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

extern "C" void __init dentry_hash_setup_early(void)
{
	dentry_hashtable = (struct hlist_head *)alloc_system_hash_table(
		"Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift,
		&d_hash_mask, 0);
	for (unsigned int i = 0; i <= d_hash_mask; i++)
		INIT_HLIST_HEAD(&dentry_hashtable[i]);
}

extern "C" void __init dcache_setup(void)
{
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 8,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD, nullptr);
	register_shrinker(&dcache_shrinker);
}

struct kmem_cache *names_cachep;
EXPORT_SYMBOL(names_cachep);

// The VFS caches, once the slab allocator runs. mempages is the number of
// physical pages; what the boot has used so far is held back from the
// sizes derived from it.
extern "C" void __init vfs_cache_setup(unsigned long mempages)
{
	long used = (long)mempages - (long)global_page_state(NR_FREE_PAGES);
	unsigned long reserve = min((unsigned long)(used > 0 ? used : 0) * 3 / 2, mempages - 1);
	mempages -= reserve;

	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	dcache_setup();
	icache_setup();
	open_files_limit_init(mempages);
	mnt_init(); // the mount hash and the first namespace, on rootfs
	// Still to come in this step, from their owners: the "bdev" pseudo
	// filesystem and the character-device map.
}
