// The dentry cache: every entry looked up, created or handed over by a
// filesystem, hashed by (parent, name) and kept on its super block's
// unused list once nobody holds it.
#include <quarn/fs.h>
#include <quarn/cdev.h>
#include <quarn/blockdev.h>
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
#include <quarn/err.h>
#include <quarn/vmstat.h>
#include <quarn/inotify.h>
#include <quarn/dnotify.h>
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
	if (!inode->i_nlink) {
		inotify_inode_queue_event(inode, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(inode);
	}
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

// Lock-free lookups may stand on the entry: its forward link stays, so they
// walk on; the poisoned back link marks it as once hashed.
static void dcache_hash_del(struct dentry *dentry)
{
	__hlist_del(&dentry->d_hash);
	dentry->d_hash.pprev = (struct hlist_node **)LIST_POISON2;
}

static void __d_drop(struct dentry *dentry)
{
	if (!(dentry->d_flags & DENTRY_UNHASHED)) {
		dentry->d_flags |= DENTRY_UNHASHED;
		dcache_hash_del(dentry);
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

// Drops a reference that is not the last, as the lock-free step of
// atomic_dec_and_lock does; false when the count is 1.
static __always_inline bool dput_not_last(struct dentry *dentry)
{
	int c = __atomic_load_n(&dentry->d_count.counter, __ATOMIC_RELAXED);
	while (likely(c != 1)) {
		if (likely(__atomic_compare_exchange_n(&dentry->d_count.counter, &c, c - 1, false,
						       __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)))
			return true;
	}
	return false;
}

static noinline void dput_slow(struct dentry *dentry);

extern "C" void dput(struct dentry *dentry)
{
	// Most drops leave the entry in use: done without a frame or a call.
	if (!dentry || likely(dput_not_last(dentry)))
		return;
	dput_slow(dentry);
}
EXPORT_SYMBOL(dput);

static noinline void dput_slow(struct dentry *dentry)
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
	__spin_lock_init(&dentry->d_lock, "&dentry->d_lock", nullptr);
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

// dcache_lock held.
static void __d_instantiate(struct dentry *entry, struct inode *inode)
{
	if (inode)
		list_add(&entry->d_alias, &inode->i_dentry);
	entry->d_inode = inode;
	inotify_d_instantiate(entry, inode);
}

extern "C" void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	__d_instantiate(entry, inode);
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

// Names are short: a loop in place costs less than the call.
static __always_inline bool same_bytes(const unsigned char *a, const unsigned char *b, u32 n)
{
	for (u32 i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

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
					same_bytes(dentry->d_name.name, name->name, name->len);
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

// Unhashes an entry whether or not it is busy: its users keep it until
// their last reference, and no look-up finds it again.
extern "C" void d_drop(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}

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

// The parent's watchers hear of the removal once the entry is settled.
static void dcache_notify_removal(struct dentry *dentry, bool isdir)
{
	dnotify_parent(dentry, DN_DELETE);
	inotify_dentry_parent_queue_event(dentry, isdir ? IN_DELETE | IN_ISDIR : IN_DELETE, 0, dentry->d_name.name);
}

extern "C" void d_delete(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	bool isdir = dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode);
	if (atomic_read(&dentry->d_count) == 1) {
		// The name stays cached as missing.
		dentry_release_inode(dentry);
		dcache_notify_removal(dentry, isdir);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	dcache_notify_removal(dentry, isdir);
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

// Moves, aliases and teardown.

template <typename T> static void swap_fields(T &a, T &b)
{
	T tmp = a;
	a = b;
	b = tmp;
}

static bool dname_external(const struct dentry *dentry) { return dentry->d_name.name != dentry->d_iname; }

// An external buffer changes owner; inline bytes are copied across.
static void switch_names(struct dentry *dentry, struct dentry *target)
{
	const unsigned char *dname = dentry->d_name.name, *tname = target->d_name.name;
	if (dname_external(dentry) && dname_external(target)) {
		dentry->d_name.name = tname;
		target->d_name.name = dname;
	} else if (dname_external(target)) {
		memcpy(target->d_iname, dname, dentry->d_name.len + 1);
		dentry->d_name.name = tname;
		target->d_name.name = target->d_iname;
	} else if (dname_external(dentry)) {
		memcpy(dentry->d_iname, tname, target->d_name.len + 1);
		target->d_name.name = dname;
		dentry->d_name.name = dentry->d_iname;
	} else {
		unsigned char tmp[DNAME_INLINE_LEN];
		memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
		memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
		memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
	}
	swap_fields(dentry->d_name.len, target->d_name.len);
	swap_fields(dentry->d_name.hash, target->d_name.hash);
}

// dcache_lock held; takes the rename sequence for writing.
static void d_move_locked(struct dentry *dentry, struct dentry *target)
{
	if (!dentry->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	write_seqlock(&rename_lock);
	struct dentry *first = dentry < target ? dentry : target;
	spin_lock(&first->d_lock);
	spin_lock(&(first == dentry ? target : dentry)->d_lock);

	if (!d_unhashed(dentry))
		dcache_hash_del(dentry);
	__d_rehash(dentry, d_hash(target->d_parent, target->d_name.hash));
	__d_drop(target); // its last dput frees it

	list_del(&dentry->d_u.d_child);
	list_del(&target->d_u.d_child);
	switch_names(dentry, target);
	if (IS_ROOT(dentry)) {
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		INIT_LIST_HEAD(&target->d_u.d_child);
	} else {
		swap_fields(dentry->d_parent, target->d_parent);
		list_add(&target->d_u.d_child, &target->d_parent->d_subdirs);
	}
	list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);

	spin_unlock(&target->d_lock);
	inotify_d_move(dentry);
	spin_unlock(&dentry->d_lock);
	write_sequnlock(&rename_lock);
}

extern "C" void d_move(struct dentry *dentry, struct dentry *target)
{
	spin_lock(&dcache_lock);
	d_move_locked(dentry, target);
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_move);

// dcache_lock held. An alias of the inode under the same name in the same
// directory, referenced, or none after binding entry to inode.
static struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	if (!inode) {
		entry->d_inode = nullptr;
		return nullptr;
	}
	struct dentry *alias;
	list_for_each_entry(alias, &inode->i_dentry, d_alias) {
		if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent ||
		    alias->d_name.len != entry->d_name.len ||
		    memcmp(alias->d_name.name, entry->d_name.name, entry->d_name.len))
			continue;
		return dget_locked(alias);
	}
	__d_instantiate(entry, inode);
	return nullptr;
}

extern "C" struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	struct dentry *result = __d_instantiate_unique(entry, inode);
	spin_unlock(&dcache_lock);
	if (!result) {
		security_d_instantiate(entry, inode);
		return nullptr;
	}
	BUG_ON(!d_unhashed(result));
	iput(inode);
	return result;
}
EXPORT_SYMBOL(d_instantiate_unique);

extern "C" struct dentry *d_alloc_anon(struct inode *inode)
{
	static const struct qstr anonstring = {0, 0, (const unsigned char *)""};
	if (!inode)
		return nullptr;
	struct dentry *res = d_find_alias(inode);
	if (res) {
		iput(inode);
		return res;
	}
	struct dentry *tmp = d_alloc(nullptr, &anonstring);
	if (!tmp)
		return nullptr;
	tmp->d_parent = tmp;

	spin_lock(&dcache_lock);
	res = dcache_find_alias_locked(inode, false);
	if (!res) {
		res = tmp;
		tmp = nullptr;
		spin_lock(&res->d_lock);
		res->d_sb = inode->i_sb;
		res->d_inode = inode;
		res->d_flags |= DENTRY_DISCONNECTED;
		res->d_flags &= ~DENTRY_UNHASHED;
		list_add(&res->d_alias, &inode->i_dentry);
		hlist_add_head(&res->d_hash, &inode->i_sb->s_anon);
		spin_unlock(&res->d_lock);
		inode = nullptr; // the new root holds the reference
	}
	spin_unlock(&dcache_lock);
	if (inode)
		iput(inode);
	if (tmp)
		dput(tmp);
	return res;
}
EXPORT_SYMBOL(d_alloc_anon);

extern "C" struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (!inode || !S_ISDIR(inode->i_mode)) {
		d_add(dentry, inode);
		return nullptr;
	}
	spin_lock(&dcache_lock);
	struct dentry *new_d = dcache_find_alias_locked(inode, true);
	if (new_d) {
		BUG_ON(!(new_d->d_flags & DENTRY_DISCONNECTED));
		spin_unlock(&dcache_lock);
		security_d_instantiate(new_d, inode);
		d_rehash(dentry);
		d_move(new_d, dentry);
		iput(inode);
		return new_d;
	}
	__d_instantiate(dentry, inode);
	spin_unlock(&dcache_lock);
	security_d_instantiate(dentry, inode);
	d_rehash(dentry);
	return nullptr;
}
EXPORT_SYMBOL(d_splice_alias);

extern "C" struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	struct dentry *found = d_hash_lookup(dentry->d_parent, name);
	if (!found) {
		struct dentry *new_d = d_alloc(dentry->d_parent, name);
		if (!new_d) {
			iput(inode);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
		found = d_splice_alias(inode, new_d);
		if (found) {
			dput(new_d);
			return found;
		}
		return new_d;
	}
	if (found->d_inode) {
		// Only two bad inodes may stand for one name.
		if (unlikely(found->d_inode != inode))
			BUG_ON(!is_bad_inode(inode) || !is_bad_inode(found->d_inode));
		iput(inode);
		return found;
	}
	spin_lock(&dcache_lock);
	if (!S_ISDIR(inode->i_mode) || list_empty(&inode->i_dentry)) {
		__d_instantiate(found, inode);
		spin_unlock(&dcache_lock);
		security_d_instantiate(found, inode);
		return found;
	}
	// A directory keeps one alias: its disconnected entry takes the name.
	struct dentry *alias = dget_locked(list_entry(inode->i_dentry.next, struct dentry, d_alias));
	spin_unlock(&dcache_lock);
	security_d_instantiate(found, inode);
	d_move(alias, found);
	iput(inode);
	dput(found);
	return alias;
}
EXPORT_SYMBOL(d_add_ci);

// Grafts the disconnected root anon into dentry's place; dentry becomes the
// root. dcache_lock and anon's lock held; no rename sequence, as no hashed
// entry changes its name.
static void d_graft_anon(struct dentry *dentry, struct dentry *anon)
{
	struct dentry *dparent = dentry->d_parent, *aparent = anon->d_parent;
	switch_names(dentry, anon);
	dentry->d_parent = aparent == anon ? dentry : aparent;
	list_del(&dentry->d_u.d_child);
	if (!IS_ROOT(dentry))
		list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);
	else
		INIT_LIST_HEAD(&dentry->d_u.d_child);
	anon->d_parent = dparent == dentry ? anon : dparent;
	list_del(&anon->d_u.d_child);
	if (!IS_ROOT(anon))
		list_add(&anon->d_u.d_child, &anon->d_parent->d_subdirs);
	else
		INIT_LIST_HEAD(&anon->d_u.d_child);
	anon->d_flags &= ~DENTRY_DISCONNECTED;
	__d_drop(anon); // off the anonymous list
}

static bool d_is_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
		if (p->d_parent == p1)
			return true;
	return false;
}

// Moves the connected directory alias into dentry's place. Elsewhere in the
// tree the move needs the locks a rename would hold, which are only tried.
// dcache_lock held on entry, released on return.
static struct dentry *d_unalias(struct dentry *dentry, struct dentry *alias)
{
	struct mutex *m1 = nullptr, *m2 = nullptr;
	struct dentry *ret;
	if (alias->d_parent != dentry->d_parent) {
		ret = (struct dentry *)ERR_PTR(-ELOOP);
		if (d_is_ancestor(alias, dentry))
			goto out;
		ret = (struct dentry *)ERR_PTR(-EBUSY);
		if (!mutex_trylock(&dentry->d_sb->s_vfs_rename_mutex))
			goto out;
		m1 = &dentry->d_sb->s_vfs_rename_mutex;
		if (!mutex_trylock(&alias->d_parent->d_inode->i_mutex))
			goto out;
		m2 = &alias->d_parent->d_inode->i_mutex;
	}
	d_move_locked(alias, dentry);
	ret = alias;
out:
	spin_unlock(&dcache_lock);
	if (m2)
		mutex_unlock(m2);
	if (m1)
		mutex_unlock(m1);
	return ret;
}

extern "C" struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(!d_unhashed(dentry));
	struct dentry *actual;
	spin_lock(&dcache_lock);
	if (!inode) {
		actual = dentry;
		dentry->d_inode = nullptr;
		spin_lock(&actual->d_lock);
		goto found;
	}
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias = dcache_find_alias_locked(inode, false);
		if (alias) {
			actual = alias;
			if (IS_ROOT(alias)) {
				spin_lock(&alias->d_lock);
				d_graft_anon(dentry, alias);
				goto found;
			}
			actual = d_unalias(dentry, alias);
			if (IS_ERR(actual))
				dput(alias);
			goto out_nolock;
		}
	}
	actual = __d_instantiate_unique(dentry, inode);
	if (!actual)
		actual = dentry;
	else
		BUG_ON(!d_unhashed(actual));
	spin_lock(&actual->d_lock);
found:
	__d_rehash(actual, d_hash(actual->d_parent, actual->d_name.hash));
	spin_unlock(&actual->d_lock);
	spin_unlock(&dcache_lock);
out_nolock:
	if (actual == dentry) {
		security_d_instantiate(dentry, inode);
		return nullptr;
	}
	iput(inode);
	return actual;
}
EXPORT_SYMBOL(d_materialise_unique);

extern "C" int d_validate(struct dentry *dentry, struct dentry *dparent)
{
	if (!kmem_ptr_validate(dentry_cache, dentry) || dentry->d_parent != dparent)
		return 0;
	spin_lock(&dcache_lock);
	struct hlist_node *lhp;
	hlist_for_each(lhp, d_hash(dparent, dentry->d_name.hash)) {
		if (dentry == hlist_entry(lhp, struct dentry, d_hash)) {
			atomic_inc(&dentry->d_count);
			spin_unlock(&dcache_lock);
			return 1;
		}
	}
	spin_unlock(&dcache_lock);
	return 0;
}
EXPORT_SYMBOL(d_validate);

// For in-memory trees whose entries hold a reference for the filesystem: a
// directory gives its reference up once its children have.
extern "C" void d_genocide(struct dentry *root)
{
	struct dentry *this_parent = root;
	spin_lock(&dcache_lock);
	struct list_head *next = this_parent->d_subdirs.next;
	for (;;) {
		while (next != &this_parent->d_subdirs) {
			struct dentry *dentry = list_entry(next, struct dentry, d_u.d_child);
			next = next->next;
			if (d_unhashed(dentry) || !dentry->d_inode)
				continue;
			if (!list_empty(&dentry->d_subdirs)) {
				this_parent = dentry;
				next = this_parent->d_subdirs.next;
				continue;
			}
			atomic_dec(&dentry->d_count);
		}
		if (this_parent == root)
			break;
		next = this_parent->d_u.d_child.next;
		atomic_dec(&this_parent->d_count);
		this_parent = this_parent->d_parent;
	}
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(d_genocide);

extern "C" void dentry_unhash(struct dentry *dentry)
{
	dget(dentry);
	shrink_dcache_parent(dentry);
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	if (atomic_read(&dentry->d_count) == 2)
		__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
}
EXPORT_SYMBOL(dentry_unhash);

// Unmount: nothing can reach the tree any more, so it comes down without
// the usual care, leaves first.
static void dcache_destroy_subtree(struct dentry *dentry)
{
	BUG_ON(!IS_ROOT(dentry));
	unsigned detached = 0;
	spin_lock(&dcache_lock);
	dentry_lru_del_init(dentry);
	__d_drop(dentry);
	spin_unlock(&dcache_lock);
	for (;;) {
		while (!list_empty(&dentry->d_subdirs)) {
			struct dentry *loop;
			spin_lock(&dcache_lock);
			list_for_each_entry(loop, &dentry->d_subdirs, d_u.d_child) {
				dentry_lru_del_init(loop);
				__d_drop(loop);
				cond_resched_lock(&dcache_lock);
			}
			spin_unlock(&dcache_lock);
			dentry = list_entry(dentry->d_subdirs.next, struct dentry, d_u.d_child);
		}
		struct dentry *parent;
		do {
			if (atomic_read(&dentry->d_count)) {
				struct super_block *sb = dentry->d_sb;
				printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
				       dentry, dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry->d_name.name,
				       atomic_read(&dentry->d_count), sb->s_type ? sb->s_type->name : "", sb->s_id);
				BUG();
			}
			parent = IS_ROOT(dentry) ? nullptr : dentry->d_parent;
			if (parent)
				atomic_dec(&parent->d_count);
			list_del(&dentry->d_u.d_child);
			detached++;
			if (struct inode *inode = dentry->d_inode) {
				dentry->d_inode = nullptr;
				list_del_init(&dentry->d_alias);
				if (dentry->d_op && dentry->d_op->d_iput)
					dentry->d_op->d_iput(dentry, inode);
				else
					iput(inode);
			}
			dentry_free(dentry);
			if (!parent)
				goto out;
			dentry = parent;
		} while (list_empty(&dentry->d_subdirs));
		dentry = list_entry(dentry->d_subdirs.next, struct dentry, d_u.d_child);
	}
out:
	spin_lock(&dcache_lock);
	dcache_counters.nr_dentry -= detached;
	spin_unlock(&dcache_lock);
}

// With s_umount held for writing.
extern "C" void dcache_shrink_for_umount(struct super_block *sb)
{
	// The unmounter holds s_umount for writing: nothing else walks this tree.
	BUG_ON(down_read_trylock(&sb->s_umount));
	struct dentry *dentry = sb->s_root;
	sb->s_root = nullptr;
	atomic_dec(&dentry->d_count);
	dcache_destroy_subtree(dentry);
	while (!hlist_empty(&sb->s_anon))
		dcache_destroy_subtree(hlist_entry(sb->s_anon.first, struct dentry, d_hash));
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
		// list its successor is unknown, so walk again (and the pin may
		// have been its last reference).
		if (super_put_restart(sb)) {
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
	bdev_fs_setup();	// the records of block devices, in their own filesystem
	chrdev_map_setup(); // which driver serves a character-device number
}
