// The sysfs node tree: nodes, their active references, the add/remove
// bracket and the directories of kernel objects.
//
// Lock order: sysfs_move_mutex, inode mutexes (parent before child), then
// sysfs_tree_mutex, then the spinlocks. sysfs_tree_mutex is never held
// across a call into a driver; active references guard those instead.
#include "sysfs.h"
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/idr.h>
#include <quarn/kobject.h>
#include <quarn/kstrdup.h>
#include <quarn/libfs.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Keeps a tree of nodes that mirrors kernel objects and presents it to the VFS through look-up,
// directory reading and dentry operations. Changes run inside a begin/end bracket: begin locks the
// parent, add and remove edit its child list, and end unlocks and then finishes off the removed
// nodes. A node carries two counts, one for its memory and one for callers currently inside driver
// code; removal drains the second before it drops its hold on the first. Renames and moves also
// take sysfs_move_mutex, so that paths stay put while dentries are looked up.
DEFINE_MUTEX(sysfs_tree_mutex);
DEFINE_MUTEX(sysfs_move_mutex);
DEFINE_SPINLOCK(sysfs_kobject_lock);
static DEFINE_SPINLOCK(sysfs_ino_lock);
static DEFINE_IDA(sysfs_ino_ida);
struct kmem_cache *sysfs_dir_cachep;

// The root has no parent, which ends upward walks and makes sysfs_active_get_two fail on it. Its
// inode number is fixed and lies below those handed out by sysfs_alloc_ino.
struct sysfs_dirent sysfs_root_node = {
	.s_count = ATOMIC_INIT(1),
	.s_name = "",
	.s_flags = SYSFS_DIR,
	.s_ino = 1,
	.s_mode = S_IFDIR | 0755,
};

static int sysfs_alloc_ino(unsigned int *pino)
{
	int ino, rc;
	// ida_pre_get may sleep, so it sets memory aside before the spinlock is taken. Another thread
	// can use that memory up first, which shows as -EAGAIN and means trying again.
	do {
		if (!ida_pre_get(&sysfs_ino_ida, GFP_KERNEL))
			return -ENOMEM;
		spin_lock(&sysfs_ino_lock);
		// Numbers start at 2: the root owns 1, and sysfs_readdir uses positions 0 and 1 for the
		// dot entries.
		rc = ida_get_new_above(&sysfs_ino_ida, 2, &ino);
		spin_unlock(&sysfs_ino_lock);
	} while (rc == -EAGAIN);
	if (rc)
		return rc;
	*pino = (unsigned int)ino;
	return 0;
}

static void sysfs_free_ino(unsigned int ino)
{
	spin_lock(&sysfs_ino_lock);
	ida_remove(&sysfs_ino_ida, (int)ino);
	spin_unlock(&sysfs_ino_lock);
}

// Returns an unlinked node with one reference, or null when memory or inode numbers run out. A
// successful add leaves that reference to the tree; after a failed add the caller must put it.
// Without SYSFS_COPY_NAME the node keeps the caller's string, which must then live as long as the
// node.
extern "C" struct sysfs_dirent *sysfs_dirent_new(const char *name, u16 mode, int type)
{
	char *dup_name = nullptr;
	if (type & SYSFS_COPY_NAME) {
		dup_name = kstrdup(name, GFP_KERNEL);
		if (!dup_name)
			return nullptr;
		name = dup_name;
	}
	auto *sd = (struct sysfs_dirent *)kmem_cache_zalloc(sysfs_dir_cachep, GFP_KERNEL);
	if (!sd)
		goto err_name;
	if (sysfs_alloc_ino(&sd->s_ino))
		goto err_sd;
	atomic_set(&sd->s_count, 1);
	atomic_set(&sd->s_active, 0);
	sd->s_name = name;
	sd->s_mode = mode;
	sd->s_flags = (unsigned int)type;
	return sd;
err_sd:
	kmem_cache_free(sysfs_dir_cachep, sd);
err_name:
	// Still null when the name wasn't copied, which kfree accepts.
	kfree(dup_name);
	return nullptr;
}

extern "C" struct sysfs_dirent *sysfs_dirent_get(struct sysfs_dirent *sd)
{
	if (sd)
		atomic_inc(&sd->s_count);
	return sd;
}

extern "C" void sysfs_dirent_put(struct sysfs_dirent *sd)
{
	// A linked node holds a reference on its parent, so freeing it may free the parent as well.
	// The loop climbs the tree instead of recursing, and it stops at a node that is still in use
	// or at a null parent, as in a node that was never linked.
	while (sd && atomic_dec_and_test(&sd->s_count)) {
		struct sysfs_dirent *parent = sd->s_parent;
		// A link owns a reference on its target, which goes with it.
		if (sysfs_type(sd) == SYSFS_KOBJ_LINK)
			sysfs_dirent_put(sd->s_symlink.target_sd);
		if (sysfs_type(sd) & SYSFS_COPY_NAME)
			kfree(sd->s_name);
		kfree(sd->saved_attributes);
		sysfs_free_ino(sd->s_ino);
		kmem_cache_free(sysfs_dir_cachep, sd);
		sd = parent;
	}
}
EXPORT_SYMBOL(sysfs_dirent_put);

// Fails once removal began: no new caller may enter.
extern "C" bool sysfs_active_get(struct sysfs_dirent *sd)
{
	if (!sd)
		return false;
	int v = atomic_read(&sd->s_active);
	// The count goes up only if it is still the non-negative value just read. A plain increment
	// could slip in after the remover has added its bias and let a caller into a node that is
	// going away.
	while (v >= 0) {
		int t = atomic_cmpxchg(&sd->s_active, v, v + 1);
		if (t == v)
			return true;
		v = t;
	}
	return false;
}

extern "C" void sysfs_active_put(struct sysfs_dirent *sd)
{
	if (!sd)
		return;
	// The result equals the bare bias only when removal has begun and this was the last caller
	// inside.
	int v = atomic_dec_return(&sd->s_active);
	if (v != SD_DEACTIVATED_BIAS)
		return;
	// The remover left its completion here before biasing the count.
	complete((struct completion *)sd->s_sibling);
}

// Takes the parent as well because callbacks are handed the parent's kernel object. Either both
// references are held on return or neither is.
extern "C" bool sysfs_active_get_two(struct sysfs_dirent *sd)
{
	if (!sysfs_active_get(sd->s_parent))
		return false;
	if (sysfs_active_get(sd))
		return true;
	sysfs_active_put(sd->s_parent);
	return false;
}

extern "C" void sysfs_active_put_two(struct sysfs_dirent *sd)
{
	// Read before the first put: that put can let a waiting remover go on and free sd.
	struct sysfs_dirent *parent = sd->s_parent;
	sysfs_active_put(sd);
	sysfs_active_put(parent);
}

// Waits until the callers inside the node have left, and keeps new ones out. With two callers
// inside, the addition gives the bias plus 2; their puts bring it to the bias plus 1 and then to
// the bias, which completes the wait. A callback must not remove its own node this way, since it
// would wait for itself.
static void sysfs_deactivate(struct sysfs_dirent *sd)
{
	DECLARE_COMPLETION(wait);
	BUG_ON(sd->s_sibling || !(sd->s_flags & SYSFS_FLAG_REMOVED));
	// The node is off every list by now, so its sibling field is free to carry the completion. It
	// must be set before the bias, because a put may look for it straight after.
	sd->s_sibling = (struct sysfs_dirent *)&wait;
	int v = atomic_add_return(SD_DEACTIVATED_BIAS, &sd->s_active);
	if (v != SD_DEACTIVATED_BIAS)
		wait_for_completion(&wait);
	// The completion lives on this stack frame, so no pointer to it may stay behind.
	sd->s_sibling = nullptr;
}

static void sysfs_link_sibling(struct sysfs_dirent *sd)
{
	// Children stay sorted by inode number, which sysfs_readdir relies on to resume a walk.
	struct sysfs_dirent **pos = &sd->s_parent->s_dir.children;
	while (*pos && (*pos)->s_ino < sd->s_ino)
		pos = &(*pos)->s_sibling;
	sd->s_sibling = *pos;
	*pos = sd;
}

static void sysfs_unlink_sibling(struct sysfs_dirent *sd)
{
	for (struct sysfs_dirent **pos = &sd->s_parent->s_dir.children; *pos; pos = &(*pos)->s_sibling) {
		if (*pos == sd) {
			*pos = sd->s_sibling;
			sd->s_sibling = nullptr;
			return;
		}
	}
}

static int ino_matches(struct inode *inode, void *arg) { return inode->i_ino == *(unsigned long *)arg; }

// The cached inode of a node, if one is fully built; never waits.
static struct inode *sysfs_cached_inode(struct sysfs_dirent *sd)
{
	// Before sysfs has a super block there are no inodes to find.
	if (!sysfs_sb)
		return nullptr;
	// Widened copy: ino_matches reads an unsigned long, while s_ino is an unsigned int.
	unsigned long ino = sd->s_ino;
	struct inode *inode = ilookup5_nowait(sysfs_sb, ino, ino_matches, &ino);
	// An inode still being set up counts as not cached. Waiting for it here would mean sleeping
	// with the tree mutex held.
	if (inode && (inode->i_state & I_NEW)) {
		iput(inode);
		return nullptr;
	}
	return inode;
}

// Opens a change to the children of parent_sd and must be paired with sysfs_change_end. It returns
// with the tree mutex held and, if the parent has a cached inode, with that inode referenced and
// its mutex held.
extern "C" void sysfs_change_begin(struct sysfs_change_ctx *ctx, struct sysfs_dirent *parent_sd)
{
	memset(ctx, 0, sizeof(*ctx));
	ctx->parent_sd = parent_sd;
	mutex_lock(&sysfs_tree_mutex);
	struct inode *inode = sysfs_cached_inode(parent_sd);
	if (inode) {
		ctx->parent_inode = inode;
		// Inode mutexes come before the tree mutex.
		if (!mutex_trylock(&inode->i_mutex)) {
			// The reference taken above keeps the inode alive while no tree lock is held. The tree
			// may change in this gap, so callers look up names only after this function returns.
			mutex_unlock(&sysfs_tree_mutex);
			mutex_lock(&inode->i_mutex);
			mutex_lock(&sysfs_tree_mutex);
		}
	}
}

extern "C" int __sysfs_change_add(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd)
{
	if (sysfs_dirent_find(ctx->parent_sd, sd->s_name))
		return -EEXIST;
	// Dropped by sysfs_dirent_put when the child itself is freed, so a parent outlives its
	// children.
	sd->s_parent = sysfs_dirent_get(ctx->parent_sd);
	// A subdirectory's dot-dot entry is a link to the parent. With no cached inode there is no
	// count to adjust.
	if (sysfs_type(sd) == SYSFS_DIR && ctx->parent_inode)
		ctx->parent_inode->i_nlink++;
	ctx->cnt++;
	sysfs_link_sibling(sd);
	return 0;
}

extern "C" int sysfs_change_add(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd)
{
	int ret = __sysfs_change_add(ctx, sd);
	if (ret == -EEXIST)
		WARN(1, KERN_WARNING "sysfs: duplicate filename '%s' can not be created\n", sd->s_name);
	return ret;
}

// Only unlinks and marks the node. The parts that may wait are left to sysfs_change_end, once the
// locks are gone.
extern "C" void sysfs_change_remove(struct sysfs_change_ctx *ctx, struct sysfs_dirent *sd)
{
	BUG_ON(sd->s_flags & SYSFS_FLAG_REMOVED);
	sysfs_unlink_sibling(sd);
	sd->s_flags |= SYSFS_FLAG_REMOVED;
	// Unlinked nodes are chained through their sibling field, so removal needs no memory and can't
	// fail for lack of it.
	sd->s_sibling = ctx->removed;
	ctx->removed = sd;
	if (sysfs_type(sd) == SYSFS_DIR && ctx->parent_inode)
		ctx->parent_inode->i_nlink--;
	ctx->cnt++;
}

// Unhashes the cached dentries of an inode so that no new look-up
// reaches them; open files keep theirs.
static void sysfs_unhash(struct inode *inode)
{
	while (struct dentry *d = d_find_alias(inode)) {
		// Meeting an alias that was unhashed already ends the loop; otherwise d_find_alias could
		// keep returning the same one.
		bool done = d_unhashed(d);
		if (!done)
			d_drop(d);
		dput(d);
		if (done)
			break;
	}
	d_prune_aliases(inode);
}

// A removed node: its dentries go, its inode loses its links.
static void sysfs_drop_dentry(struct sysfs_dirent *sd)
{
	struct inode *inode = sysfs_cached_inode(sd);
	if (!inode)
		return;
	sysfs_unhash(inode);
	mutex_lock(&inode->i_mutex);
	inode->i_ctime = current_fs_time(inode->i_sb);
	// A directory loses its entry in the parent and its own dot entry, any other node just its
	// entry. The result stops at zero: a count of 1 less 2 gives 0, not a huge unsigned number.
	unsigned int links = sysfs_type(sd) == SYSFS_DIR ? 2 : 1;
	inode->i_nlink = inode->i_nlink > links ? inode->i_nlink - links : 0;
	mutex_unlock(&inode->i_mutex);
	iput(inode);
}

extern "C" void sysfs_change_end(struct sysfs_change_ctx *ctx)
{
	// Everything is unlocked before the removed nodes are handled: deactivation waits for driver
	// callbacks, and those may need these same mutexes.
	mutex_unlock(&sysfs_tree_mutex);
	if (struct inode *inode = ctx->parent_inode) {
		if (ctx->cnt)
			inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
		mutex_unlock(&inode->i_mutex);
		iput(inode);
	}
	while (struct sysfs_dirent *sd = ctx->removed) {
		ctx->removed = sd->s_sibling;
		sd->s_sibling = nullptr;
		sysfs_drop_dentry(sd);
		// Must come before the put, which gives up the tree's reference and may free the node that
		// callers are still using.
		sysfs_deactivate(sd);
		sysfs_dirent_put(sd);
	}
}

// Under sysfs_tree_mutex.
extern "C" struct sysfs_dirent *sysfs_dirent_find(struct sysfs_dirent *parent_sd, const char *name)
{
	for (struct sysfs_dirent *sd = parent_sd->s_dir.children; sd; sd = sd->s_sibling)
		if (!strcmp(sd->s_name, name))
			return sd;
	return nullptr;
}

extern "C" struct sysfs_dirent *sysfs_dirent_lookup_get(struct sysfs_dirent *parent_sd, const char *name)
{
	if (!parent_sd)
		return nullptr;
	mutex_lock(&sysfs_tree_mutex);
	// The reference is taken under the mutex, so the node can't be removed and freed between being
	// found and being pinned. A name that isn't there passes through as null.
	struct sysfs_dirent *sd = sysfs_dirent_get(sysfs_dirent_find(parent_sd, name));
	mutex_unlock(&sysfs_tree_mutex);
	return sd;
}
EXPORT_SYMBOL(sysfs_dirent_lookup_get);

static int create_dir(struct kobject *kobj, struct sysfs_dirent *parent_sd, const char *name,
		      struct sysfs_dirent **p_sd)
{
	struct sysfs_dirent *sd = sysfs_dirent_new(name, S_IFDIR | 0755, SYSFS_DIR);
	if (!sd)
		return -ENOMEM;
	sd->s_dir.kobj = kobj;
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, parent_sd);
	int rc = sysfs_change_add(&ctx, sd);
	sysfs_change_end(&ctx);
	// The put waits until the bracket is closed, since freeing the node also releases its name and
	// inode number.
	if (rc) {
		sysfs_dirent_put(sd);
		return rc;
	}
	*p_sd = sd;
	return 0;
}

extern "C" int sysfs_subdir_create(struct kobject *kobj, const char *name, struct sysfs_dirent **p_sd)
{
	return create_dir(kobj, kobj->sd, name, p_sd);
}

extern "C" int sysfs_dir_create(struct kobject *kobj)
{
	BUG_ON(!kobj);
	// An object without a parent, or whose parent has no directory, lands directly under the root.
	struct sysfs_dirent *parent_sd = kobj->parent && kobj->parent->sd ? kobj->parent->sd : &sysfs_root_node;
	struct sysfs_dirent *sd = nullptr;
	int err = create_dir(kobj, parent_sd, kobject_name(kobj), &sd);
	if (!err)
		kobj->sd = sd;
	return err;
}
EXPORT_SYMBOL(sysfs_dir_create);

static void remove_dir(struct sysfs_dirent *sd)
{
	struct sysfs_change_ctx ctx;
	// The bracket is opened on the parent, because it is the parent's child list and link count
	// that change.
	sysfs_change_begin(&ctx, sd->s_parent);
	sysfs_change_remove(&ctx, sd);
	sysfs_change_end(&ctx);
}

extern "C" void sysfs_subdir_remove(struct sysfs_dirent *sd) { remove_dir(sd); }

extern "C" void sysfs_dir_remove(struct kobject *kobj)
{
	// Clearing the pointer under the lock lets just one caller take the directory; a second one
	// finds null and returns.
	spin_lock(&sysfs_kobject_lock);
	struct sysfs_dirent *dir_sd = kobj->sd;
	kobj->sd = nullptr;
	spin_unlock(&sysfs_kobject_lock);
	if (!dir_sd)
		return;
	// Subdirectories belong to other objects and stay until they go.
	struct sysfs_change_ctx ctx;
	sysfs_change_begin(&ctx, dir_sd);
	// Removing a child unlinks it, so *pos already names the next one, and pos moves on only past
	// a subdirectory that stays.
	for (struct sysfs_dirent **pos = &dir_sd->s_dir.children; *pos;) {
		struct sysfs_dirent *sd = *pos;
		if (sysfs_type(sd) != SYSFS_DIR)
			sysfs_change_remove(&ctx, sd);
		else
			pos = &sd->s_sibling;
	}
	sysfs_change_end(&ctx);
	// The directory goes last, in a bracket of its own, after the first has drained the callers of
	// its attributes.
	remove_dir(dir_sd);
}
EXPORT_SYMBOL(sysfs_dir_remove);

// Under sysfs_move_mutex, which keeps the path from the root still. A
// reference the caller drops.
extern "C" struct dentry *sysfs_dirent_dentry(struct sysfs_dirent *sd)
{
	if (!sysfs_sb)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *dentry = dget(sysfs_sb->s_root);
	while (dentry->d_fsdata != sd) {
		auto *at = (struct sysfs_dirent *)dentry->d_fsdata;
		// Climbs from sd to the ancestor that sits directly under the dentry reached so far. For a
		// node at a/b/c the rounds look up a, then b, then c. The node must hang below the root,
		// or the climb would run off the top.
		struct sysfs_dirent *step = sd;
		while (step->s_parent != at)
			step = step->s_parent;
		struct inode *dir = dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		struct dentry *next = lookup_one_unchecked(step->s_name, dentry);
		mutex_unlock(&dir->i_mutex);
		dput(dentry);
		if (IS_ERR(next))
			return next;
		dentry = next;
	}
	return dentry;
}

// Renames and moves carry the node's cached dentry along (d_move), so open
// files and working directories inside it see the new name and place.
extern "C" int sysfs_dir_rename(struct kobject *kobj, const char *new_name)
{
	struct sysfs_dirent *sd = kobj->sd;
	if (!sd) // not in sysfs: only the name changes
		return kobject_set_name(kobj, "%s", new_name);
	mutex_lock(&sysfs_move_mutex);
	int error = 0;
	// The name is compared under the move mutex, so another rename can't change it meanwhile.
	if (strcmp(sd->s_name, new_name) == 0) {
		mutex_unlock(&sysfs_move_mutex);
		return 0;
	}
	struct dentry *old_dentry = sysfs_dirent_dentry(sd);
	if (IS_ERR(old_dentry)) {
		mutex_unlock(&sysfs_move_mutex);
		return (int)PTR_ERR(old_dentry);
	}
	struct dentry *parent = old_dentry->d_parent;
	struct dentry *new_dentry = nullptr;
	char *dup_name = nullptr;
	mutex_lock(&parent->d_inode->i_mutex);
	mutex_lock(&sysfs_tree_mutex);
	error = -EEXIST;
	// Checked with both the inode and tree mutexes held, so no other node can take the name before
	// the switch below.
	if (sysfs_dirent_find(sd->s_parent, new_name))
		goto out_unlock;
	error = -ENOMEM;
	new_dentry = d_alloc_name(parent, new_name);
	if (!new_dentry)
		goto out_unlock;
	dup_name = kstrdup(new_name, GFP_KERNEL);
	if (!dup_name)
		goto out_unlock;
	// The last step that can fail. Up to here the node and its dentry are unchanged, so an error
	// needs no undoing.
	error = kobject_set_name(kobj, "%s", new_name);
	if (error)
		goto out_unlock;
	{
		// The two strings change places so that one kfree serves both outcomes: it frees the old
		// name after success and the unused copy after a failure. The node keeps its place among
		// its siblings, which are ordered by inode number and not by name.
		const char *old_name = sd->s_name;
		sd->s_name = dup_name;
		dup_name = const_cast<char *>(old_name); // freed below
	}
	// The new name is hashed as a negative dentry first, to give d_move a target to take over.
	d_add(new_dentry, nullptr);
	d_move(old_dentry, new_dentry);
out_unlock:
	mutex_unlock(&sysfs_tree_mutex);
	mutex_unlock(&parent->d_inode->i_mutex);
	kfree(dup_name);
	if (new_dentry)
		dput(new_dentry);
	dput(old_dentry);
	mutex_unlock(&sysfs_move_mutex);
	return error;
}
EXPORT_SYMBOL(sysfs_dir_rename);

extern "C" int sysfs_dir_move(struct kobject *kobj, struct kobject *new_parent_kobj)
{
	struct sysfs_dirent *sd = kobj->sd;
	if (!sd)
		return -ENOENT;
	struct sysfs_dirent *new_parent_sd = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : &sysfs_root_node;
	mutex_lock(&sysfs_move_mutex);
	int error = 0;
	struct dentry *old_dentry = nullptr, *new_parent = nullptr, *new_dentry = nullptr;
	struct dentry *old_parent = nullptr;
	struct sysfs_dirent *old_parent_sd = nullptr;
	BUG_ON(!sd->s_parent);
	// Already in place. Going on would also lock the same inode mutex twice.
	if (sd->s_parent == new_parent_sd)
		goto out;
	old_dentry = sysfs_dirent_dentry(sd);
	if (IS_ERR(old_dentry)) {
		error = (int)PTR_ERR(old_dentry);
		// Cleared so that the exit path doesn't put an error pointer.
		old_dentry = nullptr;
		goto out;
	}
	new_parent = sysfs_dirent_dentry(new_parent_sd);
	if (IS_ERR(new_parent)) {
		error = (int)PTR_ERR(new_parent);
		new_parent = nullptr;
		goto out;
	}
	// Taken before d_move, which gives old_dentry a new parent; the old one is still needed for
	// its link count and its mutex.
	old_parent = old_dentry->d_parent;
	// Two unrelated directories: the second by try-lock, starting over
	// when it is taken.
	for (;;) {
		mutex_lock(&old_parent->d_inode->i_mutex);
		if (mutex_trylock(&new_parent->d_inode->i_mutex))
			break;
		// Waiting for the second mutex with the first one held could deadlock against a task that
		// takes them the other way round.
		mutex_unlock(&old_parent->d_inode->i_mutex);
		cond_resched();
	}
	mutex_lock(&sysfs_tree_mutex);
	error = -EEXIST;
	if (sysfs_dirent_find(new_parent_sd, sd->s_name))
		goto out_unlock;
	error = -ENOMEM;
	new_dentry = d_alloc_name(new_parent, sd->s_name);
	if (!new_dentry)
		goto out_unlock;
	error = 0;
	d_add(new_dentry, nullptr);
	d_move(old_dentry, new_dentry);
	dput(new_dentry);
	sysfs_unlink_sibling(sd);
	// Remembered for the put after unlocking. It stays null if the move stopped earlier, and
	// putting null does nothing.
	old_parent_sd = sd->s_parent;
	sd->s_parent = sysfs_dirent_get(new_parent_sd);
	// The moved directory's dot-dot entry now counts as a link to the new parent instead of the
	// old one.
	old_parent->d_inode->i_nlink--;
	new_parent->d_inode->i_nlink++;
	// Linked by inode number again, so the new parent's list stays sorted.
	sysfs_link_sibling(sd);
out_unlock:
	mutex_unlock(&sysfs_tree_mutex);
	mutex_unlock(&new_parent->d_inode->i_mutex);
	mutex_unlock(&old_parent->d_inode->i_mutex);
	// Put after relinking: the old parent may be freed with it.
	sysfs_dirent_put(old_parent_sd);
out:
	if (new_parent)
		dput(new_parent);
	if (old_dentry)
		dput(old_dentry);
	mutex_unlock(&sysfs_move_mutex);
	return error;
}
EXPORT_SYMBOL(sysfs_dir_move);

// Look-ups never leave a negative entry behind: a name made later must
// reach the filesystem again.
static struct dentry *sysfs_lookup(struct inode *dir, struct dentry *dentry, struct nameidata *nd)
{
	auto *parent_sd = (struct sysfs_dirent *)dentry->d_parent->d_fsdata;
	struct dentry *ret = nullptr;
	mutex_lock(&sysfs_tree_mutex);
	struct sysfs_dirent *sd = sysfs_dirent_find(parent_sd, (const char *)dentry->d_name.name);
	if (!sd) {
		ret = (struct dentry *)ERR_PTR(-ENOENT);
		goto out;
	}
	// Still under the tree mutex, so the node can't be unlinked between being found and being tied
	// to the dentry.
	if (struct inode *inode = sysfs_dirent_inode(dir->i_sb, sd)) {
		dentry->d_op = &sysfs_dentry_ops;
		// The dentry owns this reference until sysfs_d_iput. A node that has been removed
		// therefore stays readable for sysfs_d_revalidate.
		dentry->d_fsdata = sysfs_dirent_get(sd);
		d_instantiate(dentry, inode);
		d_rehash(dentry);
	} else {
		ret = (struct dentry *)ERR_PTR(-ENOMEM);
	}
out:
	mutex_unlock(&sysfs_tree_mutex);
	return ret;
}

const struct inode_operations sysfs_dir_inode_operations = {
	.lookup = sysfs_lookup,
	.setattr = sysfs_setattr,
};

// Positions are inode numbers, so a walk resumed after removals neither
// repeats nor skips the survivors.
static int sysfs_readdir(struct file *filp, void *dirent, filldir_t filldir)
{
	struct dentry *dentry = filp->f_path.dentry;
	auto *parent_sd = (struct sysfs_dirent *)dentry->d_fsdata;
	if (filp->f_pos == 0) {
		if (filldir(dirent, ".", 1, 0, parent_sd->s_ino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	if (filp->f_pos == 1) {
		// The root has no parent and is its own dot-dot.
		unsigned int ino = parent_sd->s_parent ? parent_sd->s_parent->s_ino : parent_sd->s_ino;
		if (filldir(dirent, "..", 2, 1, ino, 4) < 0)
			return 0;
		filp->f_pos++;
	}
	if ((u64)filp->f_pos > 1 && filp->f_pos < 0x7fffffff) {
		mutex_lock(&sysfs_tree_mutex);
		struct sysfs_dirent *pos = parent_sd->s_dir.children;
		// Picks up at the first child whose number is not below the position, so the child
		// returned last need not exist any more.
		while (pos && pos->s_ino < filp->f_pos)
			pos = pos->s_sibling;
		// With children 5, 9 and 12 and a buffer that fills after 9, the position is left at 10
		// and the next call starts at 12. The shift turns the mode's file type into a directory
		// entry type: S_IFDIR gives 4, the value used for the dot entries above.
		for (; pos; pos = pos->s_sibling) {
			if (filldir(dirent, pos->s_name, (int)strlen(pos->s_name), pos->s_ino, pos->s_ino,
				    (pos->s_mode >> 12) & 15) < 0)
				break;
			filp->f_pos = pos->s_ino + 1;
		}
		// Reached the end: this position makes later calls return nothing until the file is
		// repositioned.
		if (!pos)
			filp->f_pos = 0x7fffffff;
		mutex_unlock(&sysfs_tree_mutex);
	}
	return 0;
}

const struct file_operations sysfs_dir_operations = {
	.read = generic_read_dir,
	.readdir = sysfs_readdir,
};

static int sysfs_d_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	auto *sd = (struct sysfs_dirent *)dentry->d_fsdata;
	// Zero tells the VFS that the cached dentry is stale and the name must be looked up again.
	return sd && !(sd->s_flags & SYSFS_FLAG_REMOVED);
}

static void sysfs_d_iput(struct dentry *dentry, struct inode *inode)
{
	// Gives back the reference taken in sysfs_lookup. The field is cleared so that nothing follows
	// it to a freed node.
	sysfs_dirent_put((struct sysfs_dirent *)dentry->d_fsdata);
	dentry->d_fsdata = nullptr;
	iput(inode);
}

const struct dentry_operations sysfs_dentry_ops = {
	.d_revalidate = sysfs_d_revalidate,
	.d_iput = sysfs_d_iput,
};
