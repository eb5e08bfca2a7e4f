// The inotify core: watches tie a handle to an inode; the file code sends
// events to an inode's watches and to those of the directory holding an
// entry. Lock order: the inode's inotify_mutex, then the handle's mutex.
// Super-block locks are taken only with the handle's mutex released, so a
// removal pins the super block first and checks the watch again after.
#include <quarn/inotify.h>
#include <quarn/fsnotify.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/file.h>
#include <quarn/super.h>
#include <quarn/rwsem.h>

#include "vfs_internal.h"

namespace {

// Delivers inode events to watches and manages how watches are added, found and removed. A watch
// sits on its inode's list, on its handle's list and in the handle's descriptor map, and holds a
// reference on both inode and handle until its last put. Senders first make a cheap unlocked test,
// then walk the inode's list under both mutexes and call the handle's handle_event. Removal by
// descriptor or by destroying the handle starts from the handle, so it pins the super block,
// retakes the mutexes in lock order and looks the watch up again before unlinking it.
constinit atomic_t inotify_cookie = ATOMIC_INIT(0);

void get_inotify_handle(struct inotify_handle *ih) { atomic_inc(&ih->count); }

// The creator holds one reference and each added watch another, so the map and the handle outlive
// inotify_destroy while a watch is still referenced.
void put_inotify_handle(struct inotify_handle *ih)
{
	if (atomic_dec_and_test(&ih->count)) {
		idr_destroy(&ih->idr);
		kfree(ih);
	}
}

// Sets or clears the parent-watched bit of every child of the inode's
// entries, so that senders on the children find the watches cheaply.
void inotify_set_children_flags(struct inode *inode, bool on)
{
	spin_guard g(dcache_lock);
	struct dentry *alias;
	list_for_each_entry(alias, &inode->i_dentry, d_alias) {
		struct dentry *child;
		list_for_each_entry(child, &alias->d_subdirs, d_u.d_child) {
			// Negative entries are skipped; inotify_d_instantiate sets their bit once they get an
			// inode.
			if (!child->d_inode)
				continue;
			spin_guard cg(child->d_lock);
			if (on)
				child->d_flags |= DENTRY_INOTIFY_PARENT_WATCHED;
			else
				child->d_flags &= ~DENTRY_INOTIFY_PARENT_WATCHED;
		}
	}
}

// Off both lists and out of the map; the watch's references stay.
void inotify_watch_unlink(struct inotify_watch *watch, struct inotify_handle *ih)
{
	list_del(&watch->h_list);
	list_del(&watch->i_list);
	// Tested after the watch has left the list, so that removing the last one clears the
	// children's bits.
	if (list_empty(&watch->inode->inotify_watches))
		inotify_set_children_flags(watch->inode, false);
	// Once the descriptor is out of the map, the idr_find checks of a concurrent removal fail,
	// which keeps a watch from being unlinked twice.
	idr_remove(&ih->idr, watch->wd);
}

// The smallest free descriptor above the last one handed out, so a removed
// descriptor is not given again soon.
int inotify_wd_alloc(struct inotify_handle *ih, struct inotify_watch *watch)
{
	int wd, err;
	do {
		// Callers hold inotify_mutex here, so the allocation must not enter filesystem code.
		// Failure is reported as -ENOSPC, and -EAGAIN from the map means another round of
		// preallocation.
		if (!idr_pre_get(&ih->idr, GFP_NO_FS))
			return -ENOSPC;
		// With last_wd at 5 the search starts at 6, even if 3 has been freed.
		err = idr_get_new_above(&ih->idr, watch, ih->last_wd + 1, &wd);
	} while (err == -EAGAIN);
	if (err)
		return err;
	ih->last_wd = wd;
	watch->wd = wd;
	return 0;
}

// The senders' unlocked test. A list never set up (an inode record made
// outside the inode cache, zeroed) has no watches either.
bool inode_watched(const struct inode *inode)
{
	return inode->inotify_watches.next && !list_empty(&inode->inotify_watches);
}

// An active super block carries S_BIAS in s_count, on top of the plain references counted one by
// one.
bool sb_is_active(struct super_block *sb) { return sb->s_count >= S_BIAS; }

// With the handle's mutex held; releases it on every path. 1: an active
// super-block reference and a watch reference taken; 2: a plain reference
// with s_umount read-held and a watch reference; 0: the watch is dead.
int inotify_pin_for_kill(struct inotify_handle *ih, struct inotify_watch *watch)
{
	struct super_block *sb = watch->inode->i_sb;
	s32 wd = watch->wd;
	spin_lock(&sb_lock);
	// The test and the s_active increment share one sb_lock section, so the super block cannot
	// turn inactive between them.
	if (sb_is_active(sb)) {
		atomic_inc(&sb->s_active);
		spin_unlock(&sb_lock);
		get_inotify_watch(watch);
		mutex_unlock(&ih->mutex);
		return 1;
	}
	// Unmounting has begun, so only the structure can be held. Waiting for s_umount may sleep
	// behind the unmount, which itself may need the handle's mutex to remove watches; hence the
	// mutex goes first.
	sb->s_count++;
	spin_unlock(&sb_lock);
	mutex_unlock(&ih->mutex);
	down_read(&sb->s_umount);
	if (!sb->s_root) {
		drop_super(sb); // up_read and the reference
		return 0;
	}
	mutex_lock(&ih->mutex);
	// The watch may have been freed meanwhile. The map lookup compares only the pointer, and the
	// watch is dereferenced only if that still matches.
	if (idr_find(&ih->idr, wd) != watch || watch->inode->i_sb != sb) {
		mutex_unlock(&ih->mutex);
		drop_super(sb);
		return 0;
	}
	get_inotify_watch(watch);
	mutex_unlock(&ih->mutex);
	return 2;
}

void inotify_unpin_after_kill(struct inotify_watch *watch, int kind)
{
	// Read first, since the put may free the watch. The watch goes before the super block because
	// its last put calls iput, which needs the super block alive.
	struct super_block *sb = watch->inode->i_sb;
	put_inotify_watch(watch);
	if (kind == 1)
		deactivate_super(sb);
	else
		drop_super(sb);
}

} // namespace

EXTERN_C_BEGIN

u32 inotify_get_cookie(void) { return (u32)atomic_inc_return(&inotify_cookie); }
EXPORT_SYMBOL(inotify_get_cookie);

void fsnotify_close(struct file *file)
{
	struct dentry *dentry = file->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	// The choice follows the open mode, not whether anything was written. The parent's watches get
	// the entry's name, the inode's own watches get none.
	u32 mask = (file->f_mode & FILE_MODE_WRITE) ? IN_CLOSE_WRITE : IN_CLOSE_NOWRITE;
	if (S_ISDIR(inode->i_mode))
		mask |= IN_ISDIR;
	inotify_dentry_parent_queue_event(dentry, mask, 0, dentry->d_name.name);
	inotify_inode_queue_event(inode, mask, 0, nullptr, nullptr);
}

void inotify_d_instantiate(struct dentry *entry, struct inode *inode)
{
	if (!inode)
		return;
	// d_lock keeps the parent steady and protects d_flags while the bit is set.
	spin_guard g(entry->d_lock);
	struct dentry *parent = entry->d_parent;
	if (parent && parent->d_inode && inode_watched(parent->d_inode))
		entry->d_flags |= DENTRY_INOTIFY_PARENT_WATCHED;
}

// Unlike inotify_d_instantiate this also clears the bit, since the new parent may be unwatched. It
// takes no lock, so the caller must keep d_parent and d_flags steady.
void inotify_d_move(struct dentry *entry)
{
	struct dentry *parent = entry->d_parent;
	if (parent && parent->d_inode && inode_watched(parent->d_inode))
		entry->d_flags |= DENTRY_INOTIFY_PARENT_WATCHED;
	else
		entry->d_flags &= ~DENTRY_INOTIFY_PARENT_WATCHED;
}

// Every read and write asks; an unwatched inode answers before anything
// is set up for the delivery.
static noinline void inode_deliver_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
					 struct inode *n_inode)
{
	mutex_guard g(inode->inotify_mutex);
	struct inotify_watch *watch, *next;
	// The safe walk is needed because a one-shot watch leaves the list inside the loop. The
	// handler runs with both mutexes held and must not take either again.
	list_for_each_entry_safe(watch, next, &inode->inotify_watches, i_list) {
		if (!(watch->mask & mask))
			continue;
		struct inotify_handle *ih = watch->ih;
		mutex_guard hg(ih->mutex);
		// Unlinked before the handler runs, so the watch fires once; its wd field stays readable
		// for the event.
		if (watch->mask & IN_ONESHOT)
			inotify_watch_unlink(watch, ih);
		ih->in_ops->handle_event(watch, (u32)watch->wd, mask, cookie, (const char *)name, n_inode);
	}
}

void inotify_inode_queue_event(struct inode *inode, u32 mask, u32 cookie, const unsigned char *name,
			       struct inode *n_inode)
{
	if (inode_watched(inode))
		inode_deliver_event(inode, mask, cookie, name, n_inode);
}
EXPORT_SYMBOL(inotify_inode_queue_event);

void inotify_dentry_parent_queue_event(struct dentry *dentry, u32 mask, u32 cookie, const unsigned char *name)
{
	// An unlocked hint that spares unwatched parents the lock; the real state is checked again
	// under d_lock.
	if (!(dentry->d_flags & DENTRY_INOTIFY_PARENT_WATCHED))
		return;
	spin_lock(&dentry->d_lock);
	struct dentry *parent = dentry->d_parent;
	struct inode *inode = parent ? parent->d_inode : nullptr;
	if (inode && inode_watched(inode)) {
		BUG_ON(!atomic_read(&parent->d_count));
		// The reference keeps the parent and its inode after d_lock is dropped, which must happen
		// before delivery because that takes sleeping mutexes.
		dget(parent);
		spin_unlock(&dentry->d_lock);
		inotify_inode_queue_event(inode, mask, cookie, name, dentry->d_inode);
		dput(parent);
	} else {
		spin_unlock(&dentry->d_lock);
	}
}
EXPORT_SYMBOL(inotify_dentry_parent_queue_event);

void inotify_inode_is_dead(struct inode *inode)
{
	if (!inode_watched(inode))
		return;
	mutex_guard g(inode->inotify_mutex);
	struct inotify_watch *watch, *next;
	// Each removal unlinks the current watch, so the next one is fetched beforehand.
	list_for_each_entry_safe(watch, next, &inode->inotify_watches, i_list) {
		struct inotify_handle *ih = watch->ih;
		mutex_guard hg(ih->mutex);
		inotify_remove_watch_locked(ih, watch);
	}
}
EXPORT_SYMBOL(inotify_inode_is_dead);

// With icache_lock held, which is dropped around each inode: references on
// this inode and the next keep the walk's place.
void inotify_unmount_inodes(struct list_head *list)
{
	struct inode *inode, *next_i, *need_iput = nullptr;
	list_for_each_entry_safe(inode, next_i, list, i_sb_list) {
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
			continue;
		// A watch holds an inode reference, so an inode with a zero count has none to remove.
		if (!atomic_read(&inode->i_count))
			continue;
		struct inode *need_iput_tmp = need_iput;
		need_iput = nullptr;
		// If the previous round already pinned this inode, that reference is used and the iput at
		// the end of this round drops it. For A then B: A's round pins both, B's round adds
		// nothing and releases B.
		if (inode != need_iput_tmp)
			atomic_inc(&inode->i_count); // __iget: icache_lock is held
		else
			need_iput_tmp = nullptr;
		// At the end of the list next_i is computed from the list head and is no real inode, so
		// that is tested before its fields are read.
		if (&next_i->i_sb_list != list && atomic_read(&next_i->i_count) &&
		    !(next_i->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))) {
			atomic_inc(&next_i->i_count);
			need_iput = next_i;
		}
		// iput and the inotify mutexes may sleep, so they have to wait until the spinlock is
		// released.
		spin_unlock(&icache_lock);
		if (need_iput_tmp)
			iput(need_iput_tmp);
		{
			mutex_guard g(inode->inotify_mutex);
			struct inotify_watch *watch, *next_w;
			list_for_each_entry_safe(watch, next_w, &inode->inotify_watches, i_list) {
				struct inotify_handle *ih = watch->ih;
				mutex_guard hg(ih->mutex);
				// The handler gets IN_UNMOUNT first, then IN_IGNORED from the removal.
				ih->in_ops->handle_event(watch, (u32)watch->wd, IN_UNMOUNT, 0, nullptr, nullptr);
				inotify_remove_watch_locked(ih, watch);
			}
		}
		iput(inode);
		spin_lock(&icache_lock);
	}
}
EXPORT_SYMBOL(inotify_unmount_inodes);

struct inotify_handle *inotify_init(const struct inotify_operations *ops)
{
	auto *ih = (struct inotify_handle *)kmalloc(sizeof(struct inotify_handle), GFP_KERNEL_NORMAL);
	if (!ih)
		return (struct inotify_handle *)ERR_PTR(-ENOMEM);
	idr_init(&ih->idr);
	INIT_LIST_HEAD(&ih->watches);
	mutex_init(&ih->mutex);
	// Makes 1 the first descriptor handed out.
	ih->last_wd = 0;
	ih->in_ops = ops;
	// The creator's reference, dropped by inotify_destroy. A failed allocation gives an error
	// pointer, not null.
	atomic_set(&ih->count, 1);
	return ih;
}
EXPORT_SYMBOL(inotify_init);

void inotify_init_watch(struct inotify_watch *watch)
{
	INIT_LIST_HEAD(&watch->h_list);
	INIT_LIST_HEAD(&watch->i_list);
	// This first reference becomes the one the lists hold. The fields ih and inode are filled only
	// by inotify_add_watch or inotify_watch_clone.
	atomic_set(&watch->count, 1);
}
EXPORT_SYMBOL(inotify_init_watch);

void get_inotify_watch(struct inotify_watch *watch) { atomic_inc(&watch->count); }
EXPORT_SYMBOL(get_inotify_watch);

void put_inotify_watch(struct inotify_watch *watch)
{
	if (atomic_dec_and_test(&watch->count)) {
		// Kept in a local because destroy_watch may free the watch, while its handle reference is
		// still to be dropped.
		struct inotify_handle *ih = watch->ih;
		iput(watch->inode);
		ih->in_ops->destroy_watch(watch);
		put_inotify_handle(ih);
	}
}
EXPORT_SYMBOL(put_inotify_watch);

void inotify_destroy(struct inotify_handle *ih)
{
	// Starts from the head each round, because the handle's mutex is released in between and the
	// list may change. A kind of 0 means the watch went away by itself, so the loop looks again.
	for (;;) {
		mutex_lock(&ih->mutex);
		if (list_empty(&ih->watches)) {
			mutex_unlock(&ih->mutex);
			break;
		}
		auto *watch = list_first_entry(&ih->watches, struct inotify_watch, h_list);
		int kind = inotify_pin_for_kill(ih, watch);
		if (!kind)
			continue;
		struct inode *inode = watch->inode;
		mutex_lock(&inode->inotify_mutex);
		mutex_lock(&ih->mutex);
		// Another path may have removed the watch while no mutex was held; then the list's
		// reference is not dropped here. No IN_IGNORED event is sent on this path.
		bool still = idr_find(&ih->idr, watch->wd) == watch;
		if (still)
			inotify_watch_unlink(watch, ih);
		mutex_unlock(&ih->mutex);
		mutex_unlock(&inode->inotify_mutex);
		if (still)
			put_inotify_watch(watch); // the list's reference
		inotify_unpin_after_kill(watch, kind);
	}
	put_inotify_handle(ih);
}
EXPORT_SYMBOL(inotify_destroy);

s32 inotify_find_watch(struct inotify_handle *ih, struct inode *inode, struct inotify_watch **watchp)
{
	mutex_guard g(inode->inotify_mutex);
	mutex_guard hg(ih->mutex);
	struct inotify_watch *watch;
	list_for_each_entry(watch, &inode->inotify_watches, i_list) {
		if (watch->ih == ih) {
			// The caller gets its own reference and must drop it with put_inotify_watch.
			get_inotify_watch(watch);
			*watchp = watch;
			return watch->wd;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL(inotify_find_watch);

s32 inotify_find_update_watch(struct inotify_handle *ih, struct inode *inode, u32 mask)
{
	u32 kept = mask & IN_WATCH_MASK;
	if (!kept)
		return -EINVAL;
	mutex_guard g(inode->inotify_mutex);
	mutex_guard hg(ih->mutex);
	struct inotify_watch *watch;
	list_for_each_entry(watch, &inode->inotify_watches, i_list) {
		if (watch->ih != ih)
			continue;
		// With IN_MASK_ADD, a watch for IN_CLOSE_WRITE updated with IN_CLOSE_NOWRITE reports both;
		// without it, only the latter. The flag is tested in the caller's mask, not in the
		// filtered one.
		if (mask & IN_MASK_ADD)
			watch->mask |= kept;
		else
			watch->mask = kept;
		return watch->wd;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(inotify_find_update_watch);

s32 inotify_add_watch(struct inotify_handle *ih, struct inotify_watch *watch, struct inode *inode, u32 mask)
{
	mask &= IN_WATCH_MASK;
	if (!mask)
		return -EINVAL;
	watch->mask = mask;
	mutex_guard g(inode->inotify_mutex);
	mutex_guard hg(ih->mutex);
	// Done before any reference is taken, so a failure needs no undoing.
	if (int err = inotify_wd_alloc(ih, watch); err)
		return err;
	get_inotify_handle(ih);
	watch->ih = ih;
	watch->inode = igrab(inode);
	// Must be read before list_add. Later watches find the children's bits already set.
	bool first = list_empty(&inode->inotify_watches);
	list_add(&watch->h_list, &ih->watches);
	list_add(&watch->i_list, &inode->inotify_watches);
	if (first)
		inotify_set_children_flags(inode, true);
	return watch->wd;
}
EXPORT_SYMBOL(inotify_add_watch);

s32 inotify_watch_clone(struct inotify_watch *old, struct inotify_watch *new_watch)
{
	struct inotify_handle *ih = old->ih;
	new_watch->mask = old->mask;
	new_watch->ih = ih;
	// Only the handle's mutex is taken, so the caller must hold the inotify_mutex of the old
	// watch's inode. The old watch must still be linked; its presence means the children's bits
	// are already set.
	mutex_guard hg(ih->mutex);
	if (int err = inotify_wd_alloc(ih, new_watch); err)
		return err;
	get_inotify_handle(ih);
	new_watch->inode = igrab(old->inode);
	list_add(&new_watch->h_list, &ih->watches);
	list_add(&new_watch->i_list, &old->inode->inotify_watches);
	return new_watch->wd;
}
EXPORT_SYMBOL(inotify_watch_clone);

void inotify_watch_evict(struct inotify_watch *watch)
{
	// Keeps the watch alive through the unlocks even if the handler drops the list's reference.
	// The watch must still be linked, as no map lookup checks it here.
	get_inotify_watch(watch);
	mutex_lock(&watch->inode->inotify_mutex);
	mutex_lock(&watch->ih->mutex);
	struct inotify_handle *ih = watch->ih;
	struct inode *inode = watch->inode;
	inotify_remove_watch_locked(ih, watch);
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	put_inotify_watch(watch);
}
EXPORT_SYMBOL(inotify_watch_evict);

int inotify_watch_pin_sb(struct inotify_watch *watch)
{
	struct super_block *sb = watch->inode->i_sb;
	// Under sb_lock an active super block cannot lose that state before s_active is raised. A
	// return of 0 takes no references; 1 must be paired with inotify_watch_unpin_sb.
	spin_guard g(sb_lock);
	if (!sb_is_active(sb))
		return 0;
	atomic_inc(&sb->s_active);
	get_inotify_watch(watch);
	return 1;
}
EXPORT_SYMBOL(inotify_watch_pin_sb);

void inotify_watch_unpin_sb(struct inotify_watch *watch)
{
	// Same order as in inotify_unpin_after_kill: the watch and its inode go before the super
	// block.
	struct super_block *sb = watch->inode->i_sb;
	put_inotify_watch(watch);
	deactivate_super(sb);
}
EXPORT_SYMBOL(inotify_watch_unpin_sb);

// Needs both the inode's inotify_mutex and the handle's mutex. It drops no reference itself;
// IN_IGNORED tells the handler that the watch is unlinked.
void inotify_remove_watch_locked(struct inotify_handle *ih, struct inotify_watch *watch)
{
	inotify_watch_unlink(watch, ih);
	ih->in_ops->handle_event(watch, (u32)watch->wd, IN_IGNORED, 0, nullptr, nullptr);
}
EXPORT_SYMBOL(inotify_remove_watch_locked);

int inotify_rm_wd(struct inotify_handle *ih, u32 wd)
{
	mutex_lock(&ih->mutex);
	auto *watch = (struct inotify_watch *)idr_find(&ih->idr, (int)wd);
	if (!watch) {
		mutex_unlock(&ih->mutex);
		return -EINVAL;
	}
	int kind = inotify_pin_for_kill(ih, watch);
	// A watch that vanished while being pinned counts as removed, so this is success, whereas an
	// unknown descriptor gives -EINVAL.
	if (!kind)
		return 0;
	struct inode *inode = watch->inode;
	mutex_lock(&inode->inotify_mutex);
	mutex_lock(&ih->mutex);
	// The handle's mutex was released to take the inode's first, so the descriptor may meanwhile
	// have been removed.
	if (idr_find(&ih->idr, (int)wd) == watch)
		inotify_remove_watch_locked(ih, watch);
	mutex_unlock(&ih->mutex);
	mutex_unlock(&inode->inotify_mutex);
	inotify_unpin_after_kill(watch, kind);
	return 0;
}
EXPORT_SYMBOL(inotify_rm_wd);

int inotify_rm_watch(struct inotify_handle *ih, struct inotify_watch *watch) { return inotify_rm_wd(ih, (u32)watch->wd); }
EXPORT_SYMBOL(inotify_rm_watch);

EXTERN_C_END

static int inotify_cookie_init(void)
{
	// The first cookie is then 1, since the counter is read after its increment; close, unmount
	// and ignored events pass 0.
	atomic_set(&inotify_cookie, 0);
	return 0;
}
fs_initcall(inotify_cookie_init);
