// The mount tree: records and their hash, references and write access,
// attaching and detaching trees, the mount requests after their lookups,
// unmounting, expiry, namespace copies and the mount tables.
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/cpumask.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/fs_struct.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/kstrdup.h>
#include <quarn/mm.h>
#include <quarn/nsproxy.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/ramfs.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/sysfs.h>
#include <asm/pda.h>
#include "pnode.h"

// Keeps mounted filesystems as a tree. A mount attached to a parent is on that parent's child list
// and on a hash chain keyed by parent and mountpoint, which path walks search; its namespace's
// list feeds the mount tables. Mount requests build or copy a tree apart, then graft it under the
// locks below; unmounting unlinks mounts onto a kill list and drops their references after the
// locks are released. The bucket is cut with a mask, so the hash size must stay a power of two.
#define MOUNT_HASH_SIZE 256

// Guards the tree links, hash chains, mount ids and the last drop of a reference. It is a
// spinlock, so nothing under it may sleep. It nests inside namespace_sem and inside the writer
// slot locks.
DEFINE_SPINLOCK(vfsmount_lock);
// Taken for writing around changes to the tree's shape and for reading by the mount tables and
// may_umount. It is taken before i_mutex and vfsmount_lock.
DECLARE_RWSEM(namespace_sem);

namespace {

// Change counter under vfsmount_lock. umount_steps raises it once, and mount_ns_touch_quiet then
// wakes a namespace on the first of its mounts to go but not on the rest, as their event values
// already match.
int mount_event;
struct ida mount_id_ids = IDA_INIT(mount_id_ids);
struct list_head *mount_hash;
struct kmem_cache *mnt_cache;

// One per processor: the mount this processor last wrote to and how many
// write accesses it holds there, so a run of writes touches no shared line.
struct mount_writer_slot {
	spinlock_t lock;
	// Invariant: a mount's real number of writers is its __mnt_writers plus the counts of the
	// slots that point at it. Neither part means much alone, and __mnt_writers may be negative.
	unsigned long count;
	struct vfsmount *mnt;
} mount_writer_slots[NR_CPUS];

unsigned long mount_hash_bucket(struct vfsmount *mnt, struct dentry *dentry)
{
	// The division drops low address bits that differ little between objects, and the shift folds
	// higher bits in. For mnt 0x8000 and dentry 0x4080: 256 + 129 = 385, plus 385 >> 8 = 1 gives
	// 386, and the mask leaves bucket 130.
	unsigned long t = (unsigned long)mnt / 128 + (unsigned long)dentry / 128;
	t = t + (t >> 8);
	return t & (MOUNT_HASH_SIZE - 1);
}

struct mount_writer_slot *this_slot(void) { return &mount_writer_slots[smp_processor_id()]; }

// Under the slot's lock: its count moves to its old mount first.
void slot_switch(struct mount_writer_slot *slot, struct vfsmount *mnt)
{
	if (slot->mnt == mnt)
		return;
	// The old mount's writers are still active, so their count is moved and not dropped. With 3
	// held on one mount, a want on another adds 3 to the first one's __mnt_writers and the slot
	// restarts at 0.
	if (slot->mnt)
		atomic_add((int)slot->count, &slot->mnt->__mnt_writers);
	slot->count = 0;
	slot->mnt = mnt;
}

// Takes the slot locks in array order and keeps them all, folding each count into its mount. On
// return __mnt_writers is exact for every mount, and no want or drop can change a slot until
// writers_unlock_all.
void writers_lock_all(void)
{
	for (auto &slot : mount_writer_slots) {
		spin_lock(&slot.lock);
		if (!slot.mnt)
			continue;
		atomic_add((int)slot.count, &slot.mnt->__mnt_writers);
		slot.count = 0;
		slot.mnt = nullptr;
	}
}

void writers_unlock_all(void)
{
	for (int i = NR_CPUS - 1; i >= 0; i--)
		spin_unlock(&mount_writer_slots[i].lock);
}

// Runs once the last reference is gone, without vfsmount_lock, since the drops below may sleep.
void __mntput(struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;
	for (auto &slot : mount_writer_slots) {
		spin_lock(&slot.lock);
		// A slot still pointing here must be emptied before the mount is freed, or a later
		// slot_switch would add its count to freed memory.
		if (slot.mnt == mnt) {
			atomic_add((int)slot.count, &mnt->__mnt_writers);
			slot.count = 0;
			slot.mnt = nullptr;
		}
		spin_unlock(&slot.lock);
	}
	if (atomic_read(&mnt->__mnt_writers))
		warn_slowpath("fs/namespace", 636, "writers count %d at the last reference\n",
			      atomic_read(&mnt->__mnt_writers));
	dput(mnt->mnt_root);
	free_vfsmnt(mnt);
	// The superblock goes last, after the root dentry that belongs to it; sb was saved because mnt
	// no longer exists here.
	deactivate_super(sb);
}

// With all slot locks held, no mnt_want_write can pass its read-only test between the count check
// and the setting of the flag. Any remaining writer gives -EBUSY and leaves the mount writable.
int mount_make_readonly(struct vfsmount *mnt)
{
	int ret = 0;
	writers_lock_all();
	if (atomic_read(&mnt->__mnt_writers) > 0) {
		ret = -EBUSY;
	} else {
		spin_lock(&vfsmount_lock);
		mnt->mnt_flags |= MOUNT_READONLY;
		spin_unlock(&vfsmount_lock);
	}
	writers_unlock_all();
	return ret;
}

void mount_make_writable(struct vfsmount *mnt)
{
	// No slot locks are needed to loosen the rule: a writer that reads the old flag merely gets
	// -EROFS.
	spin_lock(&vfsmount_lock);
	mnt->mnt_flags &= ~MOUNT_READONLY;
	spin_unlock(&vfsmount_lock);
}

struct mnt_namespace *caller_ns(void) { return current->nsproxy ? current->nsproxy->mnt_ns : nullptr; }
// A detached mount has a null mnt_ns. The first test rejects it even when the caller has no
// namespace, where comparing null with null would match.
int check_mnt(struct vfsmount *mnt) { return mnt->mnt_ns && mnt->mnt_ns == caller_ns(); }

// Under vfsmount_lock. A plain touch raises the event; one during unmounts
// copies it and wakes only on a change.
void mount_ns_touch(struct mnt_namespace *ns)
{
	if (!ns)
		return;
	ns->event = ++mount_event;
	wake_up_interruptible(&ns->poll);
}

void mount_ns_touch_quiet(struct mnt_namespace *ns)
{
	if (ns && ns->event != mount_event) {
		ns->event = mount_event;
		wake_up_interruptible(&ns->poll);
	}
}

// Under vfsmount_lock: returns the old place in old_path.
void mount_detach(struct vfsmount *mnt, struct path *old_path)
{
	// The references on the old parent and mountpoint are handed to old_path, not dropped. The
	// caller releases them with path_put once the spinlock is gone. mnt_ns and mnt_list stay as
	// they are, so the mount remains in its namespace.
	old_path->dentry = mnt->mnt_mountpoint;
	old_path->mnt = mnt->mnt_parent;
	mnt->mnt_parent = mnt;
	mnt->mnt_mountpoint = mnt->mnt_root;
	list_del_init(&mnt->mnt_child);
	list_del_init(&mnt->mnt_hash);
	old_path->dentry->d_mounted--;
}

void mount_attach(struct vfsmount *mnt, struct path *path)
{
	// Takes new references on the parent and mountpoint; the hash and child list links added next
	// take none.
	mount_set_mountpoint(path->mnt, path->dentry, mnt);
	list_add_tail(&mnt->mnt_hash, mount_hash + mount_hash_bucket(path->mnt, path->dentry));
	list_add_tail(&mnt->mnt_child, &path->mnt->mnt_mounts);
}

// Under vfsmount_lock: the tree joins its parent's namespace and the hash.
void mount_tree_commit(struct vfsmount *mnt)
{
	struct vfsmount *parent = mnt->mnt_parent;
	struct mnt_namespace *n = parent->mnt_ns;
	LIST_HEAD(head);
	// The tree's mounts are a ring through mnt_list without a head. Inserting a local head before
	// mnt turns the ring into an ordinary list that begins with mnt, which can be walked and then
	// spliced onto the namespace's list.
	list_add_tail(&head, &mnt->mnt_list);
	struct vfsmount *m;
	list_for_each_entry(m, &head, mnt_list)
		m->mnt_ns = n;
	list_splice_tail(&head, &n->list);
	// The top mount alone is linked here: those below it were linked to their parents when the
	// tree was copied.
	list_add_tail(&mnt->mnt_hash, mount_hash + mount_hash_bucket(parent, mnt->mnt_mountpoint));
	list_add_tail(&mnt->mnt_child, &parent->mnt_mounts);
	mount_ns_touch(n);
}

// Attaches source at path, plus a copy at each place the destination propagates to. With
// parent_path it moves a mount already in the tree and returns its old place there; with null it
// adds a new tree. Everything that can fail happens before vfsmount_lock is taken, so the tree
// never shows half an attach.
int mount_attach_recursive(struct vfsmount *source, struct path *path, struct path *parent_path)
{
	LIST_HEAD(tree_list);
	struct vfsmount *dest = path->mnt;
	struct dentry *dentry = path->dentry;
	int err;
	if (mount_is_shared(dest)) {
		// Group ids are reserved first because this can fail; the mounts are marked shared further
		// down, when failure is no longer possible.
		err = mount_group_ids_invent(source, 1);
		if (err)
			return err;
	}
	err = propagation_mount(dest, dentry, source, &tree_list);
	if (err) {
		if (mount_is_shared(dest))
			mount_group_ids_cleanup(source, nullptr);
		return err;
	}
	if (mount_is_shared(dest))
		for (struct vfsmount *p = source; p; p = mount_tree_next(p, source))
			mount_set_shared(p);

	spin_lock(&vfsmount_lock);
	// A moved mount keeps its namespace and list entries, so relinking is enough. A new tree must
	// also join the destination's namespace.
	if (parent_path) {
		mount_detach(source, parent_path);
		mount_attach(source, path);
		mount_ns_touch(parent_path->mnt->mnt_ns);
	} else {
		mount_set_mountpoint(dest, dentry, source);
		mount_tree_commit(source);
	}
	struct vfsmount *child, *tmp;
	// The propagated copies are strung together through mnt_hash, so each leaves this list before
	// mount_tree_commit uses the same link for the hash. The safe iteration is needed for that
	// reason.
	list_for_each_entry_safe(child, tmp, &tree_list, mnt_hash) {
		list_del_init(&child->mnt_hash);
		mount_tree_commit(child);
	}
	spin_unlock(&vfsmount_lock);
	return 0;
}

int mount_graft(struct vfsmount *mnt, struct path *path)
{
	struct inode *target = path->dentry->d_inode;
	// A directory can be covered only by a directory, and a non-directory only by a non-directory.
	if (!target || S_ISDIR(target->i_mode) != S_ISDIR(mnt->mnt_root->d_inode->i_mode))
		return -ENOTDIR;
	int err = -ENOENT;
	// Holding i_mutex keeps the target from being removed between the dead and unhashed checks and
	// the attach.
	mutex_lock(&target->i_mutex);
	if (target->i_flags & INODE_DEAD)
		goto out_unlock;
	err = security_sb_check_sb(mnt, path);
	if (err)
		goto out_unlock;
	err = -ENOENT;
	// A removed name is unhashed and could no longer be reached. A filesystem's root dentry is let
	// through even when unhashed.
	if (IS_ROOT(path->dentry) || !d_unhashed(path->dentry))
		err = mount_attach_recursive(mnt, path, nullptr);
out_unlock:
	mutex_unlock(&target->i_mutex);
	if (!err)
		security_sb_post_addmount(mnt, path);
	return err;
}

// Steps a held path down through everything mounted on it.
void path_follow_down(struct path *path)
{
	while (d_mountpoint(path->dentry) && follow_down(&path->mnt, &path->dentry))
		;
}

// Mounts of the subtree that are shrinkable, childless and idle go on the
// graveyard; a shrinkable mount with children is searched instead.
int select_submounts(struct vfsmount *parent, struct list_head *graveyard)
{
	struct vfsmount *this_parent = parent;
	struct list_head *next;
	int found = 0;
repeat:
	// Descends without recursion: this_parent is the level being scanned and next the place in its
	// child list.
	next = this_parent->mnt_mounts.next;
resume:
	while (next != &this_parent->mnt_mounts) {
		struct list_head *tmp = next;
		struct vfsmount *mnt = list_entry(tmp, struct vfsmount, mnt_child);
		next = tmp->next;
		if (!(mnt->mnt_flags & MOUNT_SHRINKABLE))
			continue;
		if (!list_empty(&mnt->mnt_mounts)) {
			this_parent = mnt;
			goto repeat;
		}
		if (!propagation_mount_busy(mnt, 1)) {
			list_move_tail(&mnt->mnt_expire, graveyard);
			found++;
		}
	}
	if (this_parent != parent) {
		// This level is done, so go on with the sibling after this_parent one level up. Stopping
		// at parent keeps the search inside the subtree.
		next = this_parent->mnt_child.next;
		this_parent = this_parent->mnt_parent;
		goto resume;
	}
	return found;
}

void shrink_submounts(struct vfsmount *mnt, struct list_head *kill)
{
	LIST_HEAD(graveyard);
	// A mount with children is never selected, so unmounting a round of leaves can make their
	// parents eligible. Rounds repeat until one finds nothing.
	while (select_submounts(mnt, &graveyard)) {
		while (!list_empty(&graveyard)) {
			// The list is re-read from its head each time because mount_tree_umount takes entries
			// off it, possibly several at once.
			struct vfsmount *m = list_first_entry(&graveyard, struct vfsmount, mnt_expire);
			mount_ns_touch(m->mnt_ns);
			mount_tree_umount(m, 1, kill);
		}
	}
}

// Characters that would break the space-separated, one-line records; seq_escape writes them in
// octal, a space as \040.
const char mount_escapes[] = " \t\n\\";

// The path of (mnt, dentry) as seen from root, built backwards in buf.
// A climb that never meets root gives null, or with to_top the path from
// the top of the tree.
char *mount_path_text(struct vfsmount *mnt, struct dentry *dentry, struct vfsmount *root_mnt,
		      struct dentry *root, char *buf, int buflen, bool to_top)
{
	char *end = buf + buflen;
	*--end = 0;
	int named = 0;
	for (;;) {
		if (dentry == root && mnt == root_mnt)
			break;
		// At the top of a mount no name is added: the climb goes on from the mountpoint in the
		// parent mount, whose name then stands for this root.
		if (dentry == mnt->mnt_root || IS_ROOT(dentry)) {
			if (mnt->mnt_parent == mnt) {
				if (to_top)
					break;
				return nullptr;
			}
			dentry = mnt->mnt_mountpoint;
			mnt = mnt->mnt_parent;
			continue;
		}
		int len = (int)dentry->d_name.len;
		// Room is needed for the name, its slash and one more byte, so a text that would only just
		// fit is refused as too long.
		if (end - buf < len + 2)
			return (char *)ERR_PTR(-ENAMETOOLONG);
		end -= len;
		memcpy(end, dentry->d_name.name, len);
		*--end = '/';
		named = 1;
		dentry = dentry->d_parent;
	}
	// No component was added, so the path is the root itself and is written as "/".
	if (!named) {
		if (end == buf)
			return (char *)ERR_PTR(-ENAMETOOLONG);
		*--end = '/';
	}
	return end;
}

// Returns 0 when the path was written, 1 when it is out of the reader's reach and nothing was
// written, or a negative value on failure. With to_top set, the result 1 cannot occur.
int seq_mount_point(struct seq_file *m, struct vfsmount *mnt, struct dentry *dentry, struct mounts_table *t,
		    bool to_top)
{
	char *buf = (char *)__get_free_page(GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	char *p = mount_path_text(mnt, dentry, t->root_mnt, t->root, buf, PAGE_SIZE, to_top);
	int res = 1; // not reachable from the reader's root
	if (IS_ERR(p))
		res = (int)PTR_ERR(p);
	else if (p)
		res = seq_escape(m, p, mount_escapes) ? -1 : 0;
	free_page((unsigned long)buf);
	return res;
}

void mount_show_type(struct seq_file *m, struct super_block *sb)
{
	seq_escape(m, sb->s_type->name, mount_escapes);
	if (sb->s_subtype && sb->s_subtype[0]) {
		seq_putc(m, '.');
		seq_escape(m, sb->s_subtype, mount_escapes);
	}
}

int super_show_flags(struct seq_file *m, struct super_block *sb)
{
	static const struct {
		unsigned long flag;
		const char *str;
	} words[] = {{MS_SYNCHRONOUS, ",sync"}, {MS_DIRSYNC, ",dirsync"}, {MS_MANDLOCK, ",mand"}};
	for (const auto &w : words)
		if (sb->s_flags & w.flag)
			seq_puts(m, w.str);
	return security_sb_show_options(m, sb);
}

void mount_show_flags(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} words[] = {{MOUNT_NOSUID, ",nosuid"},	    {MOUNT_NODEV, ",nodev"},
		     {MOUNT_NOEXEC, ",noexec"},	    {MOUNT_NOATIME, ",noatime"},
		     {MOUNT_NODIRATIME, ",nodiratime"}, {MOUNT_RELATIME, ",relatime"}};
	for (const auto &w : words)
		if (mnt->mnt_flags & w.flag)
			seq_puts(m, w.str);
}

void seq_devname(struct seq_file *m, struct vfsmount *mnt, const char *none)
{
	if (mnt->mnt_devname && mnt->mnt_devname[0])
		seq_escape(m, mnt->mnt_devname, mount_escapes);
	else
		seq_puts(m, none);
}

void *mounts_seq_start(struct seq_file *m, s64 *pos)
{
	auto *t = static_cast<struct mounts_table *>(m->priv);
	// The semaphore is held from start to stop, so the list cannot change while a batch of records
	// is produced. mounts_seq_stop releases it, whatever start returned.
	down_read(&namespace_sem);
	return seq_list_start(&t->ns->list, *pos);
}

void *mounts_seq_next(struct seq_file *m, void *v, s64 *pos)
{
	auto *t = static_cast<struct mounts_table *>(m->priv);
	return seq_list_next(v, &t->ns->list, pos);
}

void mounts_seq_stop(struct seq_file *m, void *v) { up_read(&namespace_sem); }

int mounts_seq_show(struct seq_file *m, void *v)
{
	auto *t = static_cast<struct mounts_table *>(m->priv);
	struct vfsmount *mnt = list_entry((struct list_head *)v, struct vfsmount, mnt_list);
	seq_devname(m, mnt, "none");
	seq_putc(m, ' ');
	// outside the reader's root the path from the top still names it
	int err = seq_mount_point(m, mnt->mnt_parent, mnt->mnt_mountpoint, t, true);
	if (err < 0)
		return err;
	seq_putc(m, ' ');
	mount_show_type(m, mnt->mnt_sb);
	// One word covers both causes: "ro" appears if either the mount or its superblock is
	// read-only. mountinfo prints the two separately.
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	err = super_show_flags(m, mnt->mnt_sb);
	if (err)
		return err;
	mount_show_flags(m, mnt);
	if (mnt->mnt_sb->s_op->show_options)
		err = mnt->mnt_sb->s_op->show_options(m, mnt);
	seq_puts(m, " 0 0\n");
	return err;
}

// Puts the mount's own state before the " - " separator and the superblock's after it. The
// propagation fields are optional, so a reader has to look for the separator and not count fields.
int mountinfo_seq_show(struct seq_file *m, void *v)
{
	auto *t = static_cast<struct mounts_table *>(m->priv);
	struct vfsmount *mnt = list_entry((struct list_head *)v, struct vfsmount, mnt_list);
	struct super_block *sb = mnt->mnt_sb;
	struct path root = {t->root_mnt, t->root};
	seq_printf(m, "%i %i %u:%u ", mnt->mnt_id, mnt->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	seq_dentry_path(m, mnt->mnt_root, mount_escapes);
	seq_putc(m, ' ');
	int err = seq_mount_point(m, mnt->mnt_parent, mnt->mnt_mountpoint, t, false);
	if (err)
		return err; // a positive result skips the record
	seq_puts(m, mnt->mnt_flags & MOUNT_READONLY ? " ro" : " rw");
	mount_show_flags(m, mnt);
	if (mount_is_shared(mnt))
		seq_printf(m, " shared:%i", mnt->mnt_group_id);
	if (mount_is_slave(mnt)) {
		int master = mnt->mnt_master->mnt_group_id;
		// The nearest dominating group visible under the reader's root is added only if there is
		// one and it differs from the direct master.
		int dom = propagation_dominating_id(mnt, &root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (mount_is_unbindable(mnt))
		seq_puts(m, " unbindable");
	seq_puts(m, " - ");
	mount_show_type(m, sb);
	seq_putc(m, ' ');
	seq_devname(m, mnt, "none");
	seq_puts(m, sb->s_flags & MS_RDONLY ? " ro" : " rw");
	err = super_show_flags(m, sb);
	if (!err && sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt);
	seq_putc(m, '\n');
	return err;
}

int mountstats_seq_show(struct seq_file *m, void *v)
{
	auto *t = static_cast<struct mounts_table *>(m->priv);
	struct vfsmount *mnt = list_entry((struct list_head *)v, struct vfsmount, mnt_list);
	seq_puts(m, "device ");
	seq_devname(m, mnt, "no device");
	seq_puts(m, " mounted on ");
	// As in mounts_seq_show, the path falls back to the one from the top of the tree, so mounts
	// outside the reader's root are still listed.
	int err = seq_mount_point(m, mnt->mnt_parent, mnt->mnt_mountpoint, t, true);
	if (err < 0)
		return err;
	seq_puts(m, " with fstype ");
	mount_show_type(m, mnt->mnt_sb);
	if (mnt->mnt_sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = mnt->mnt_sb->s_op->show_stats(m, mnt);
	}
	seq_putc(m, '\n');
	return err;
}

} // namespace

// The three tables walk the same namespace list under the same lock and differ just in how a
// record is shown.
const struct seq_operations mounts_op = {
	.start = mounts_seq_start, .stop = mounts_seq_stop, .next = mounts_seq_next, .show = mounts_seq_show};
const struct seq_operations mountinfo_op = {
	.start = mounts_seq_start, .stop = mounts_seq_stop, .next = mounts_seq_next, .show = mountinfo_seq_show};
const struct seq_operations mountstats_op = {
	.start = mounts_seq_start, .stop = mounts_seq_stop, .next = mounts_seq_next, .show = mountstats_seq_show};

struct mnt_namespace *init_mnt_ns;

extern "C" {

// Returns a mount with one reference, an id and empty lists, but without superblock, root or
// parent, which the caller must fill in. Null means that memory or an id could not be had.
struct vfsmount *alloc_vfsmnt(const char *name)
{
	auto *mnt = static_cast<struct vfsmount *>(kmem_cache_zalloc(mnt_cache, GFP_KERNEL));
	if (!mnt)
		return nullptr;
	int id, err;
	do {
		// The memory for an id is reserved before the spinlock because GFP_KERNEL may sleep.
		// Another processor can use up the reserve in between; ida_get_new then says -EAGAIN and
		// the loop refills it.
		if (!ida_pre_get(&mount_id_ids, GFP_KERNEL)) {
			err = -ENOMEM;
			break;
		}
		spin_lock(&vfsmount_lock);
		err = ida_get_new(&mount_id_ids, &id);
		spin_unlock(&vfsmount_lock);
	} while (err == -EAGAIN);
	if (err)
		goto out_free;
	mnt->mnt_id = id;
	if (name) {
		mnt->mnt_devname = kstrdup(name, GFP_KERNEL);
		if (!mnt->mnt_devname)
			goto out_free_id;
	}
	atomic_set(&mnt->mnt_count, 1);
	// Each link points at itself, so list_empty and list_del_init work on a mount that was never
	// attached, expired or shared.
	INIT_LIST_HEAD(&mnt->mnt_hash);
	INIT_LIST_HEAD(&mnt->mnt_child);
	INIT_LIST_HEAD(&mnt->mnt_mounts);
	INIT_LIST_HEAD(&mnt->mnt_list);
	INIT_LIST_HEAD(&mnt->mnt_expire);
	INIT_LIST_HEAD(&mnt->mnt_share);
	INIT_LIST_HEAD(&mnt->mnt_slave_list);
	INIT_LIST_HEAD(&mnt->mnt_slave);
	atomic_set(&mnt->__mnt_writers, 0);
	return mnt;

out_free_id:
	spin_lock(&vfsmount_lock);
	ida_remove(&mount_id_ids, mnt->mnt_id);
	spin_unlock(&vfsmount_lock);
out_free:
	kmem_cache_free(mnt_cache, mnt);
	return nullptr;
}

// Frees just the record, its name and its id. Root and superblock references must be gone already,
// or never taken, as on the early failures of mount_clone and vfs_kern_mount.
void free_vfsmnt(struct vfsmount *mnt)
{
	kfree(mnt->mnt_devname);
	spin_lock(&vfsmount_lock);
	ida_remove(&mount_id_ids, mnt->mnt_id);
	spin_unlock(&vfsmount_lock);
	kmem_cache_free(mnt_cache, mnt);
}

// Takes its own reference on the root dentry, but stores sb without one: the caller's active
// reference passes to the mount and is given back in __mntput.
int simple_set_mnt(struct vfsmount *mnt, struct super_block *sb)
{
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(sb->s_root);
	return 0;
}
EXPORT_SYMBOL(simple_set_mnt);

// Caller holds vfsmount_lock. Several mounts can share one parent and mountpoint; from_head picks
// the first on the chain, otherwise the last wins. No reference is taken.
struct vfsmount *mount_hash_find(struct vfsmount *mnt, struct dentry *dentry, int from_head)
{
	struct list_head *head = mount_hash + mount_hash_bucket(mnt, dentry);
	struct vfsmount *p, *found = nullptr;
	list_for_each_entry(p, head, mnt_hash) {
		if (p->mnt_parent == mnt && p->mnt_mountpoint == dentry) {
			found = p;
			if (from_head)
				break;
		}
	}
	return found;
}

struct vfsmount *mount_lookup(struct vfsmount *mnt, struct dentry *dentry)
{
	spin_lock(&vfsmount_lock);
	// The reference is taken under the lock that found the mount, so it cannot be freed in
	// between. mntget passes a null result through.
	struct vfsmount *child = mntget(mount_hash_find(mnt, dentry, 1));
	spin_unlock(&vfsmount_lock);
	return child;
}

struct vfsmount *lookup_mnt(struct vfsmount *mnt, struct dentry *dentry) { return mount_lookup(mnt, dentry); }

// Pre-order step: first child, else next sibling, else the next sibling of the closest ancestor
// that has one; null once the climb gets back to root. The tree must not change during the walk,
// so callers hold namespace_sem or vfsmount_lock.
struct vfsmount *mount_tree_next(struct vfsmount *p, struct vfsmount *root)
{
	struct list_head *next = p->mnt_mounts.next;
	if (next == &p->mnt_mounts) {
		for (;;) {
			if (p == root)
				return nullptr;
			next = p->mnt_child.next;
			if (next != &p->mnt_parent->mnt_mounts)
				break;
			p = p->mnt_parent;
		}
	}
	return list_entry(next, struct vfsmount, mnt_child);
}

// Moves a held path to the place its mount is attached to. At the top of the tree it returns 0 and
// leaves path as it was.
int follow_up(struct path *path)
{
	spin_lock(&vfsmount_lock);
	struct vfsmount *parent = path->mnt->mnt_parent;
	if (parent == path->mnt) {
		spin_unlock(&vfsmount_lock);
		return 0;
	}
	// The parent and mountpoint are pinned under the lock, before path->mnt is dropped, because
	// that mount's own references may be what keeps them alive.
	mntget(parent);
	struct dentry *mountpoint = dget(path->mnt->mnt_mountpoint);
	spin_unlock(&vfsmount_lock);
	dput(path->dentry);
	path->dentry = mountpoint;
	mntput(path->mnt);
	path->mnt = parent;
	return 1;
}

// One level only; mounts can be stacked on a root, so callers repeat it while it returns 1. The
// old references are swapped for new ones, and on 0 nothing changes.
int follow_down(struct vfsmount **mnt, struct dentry **dentry)
{
	struct vfsmount *mounted = mount_lookup(*mnt, *dentry);
	if (!mounted)
		return 0;
	mntput(*mnt);
	*mnt = mounted;
	dput(*dentry);
	*dentry = dget(mounted->mnt_root);
	return 1;
}

struct vfsmount *mntget(struct vfsmount *mnt)
{
	if (mnt)
		atomic_inc(&mnt->mnt_count);
	return mnt;
}
EXPORT_SYMBOL(mntget);

void mntput_no_expire(struct vfsmount *mnt)
{
	for (;;) {
		// The lock is taken only when the count reaches zero, so ordinary drops stay cheap.
		if (!atomic_dec_and_lock(&mnt->mnt_count, &vfsmount_lock))
			return;
		if (!mnt->mnt_pinned) {
			spin_unlock(&vfsmount_lock);
			__mntput(mnt);
			return;
		}
		// Pins do not count as references until now. With 2 pins the count goes from 0 to 3: one
		// reference for each pin and one that the next turn of the loop drops again.
		atomic_add(mnt->mnt_pinned + 1, &mnt->mnt_count);
		mnt->mnt_pinned = 0;
		spin_unlock(&vfsmount_lock);
		security_sb_umount_close(mnt);
	}
}
EXPORT_SYMBOL(mntput_no_expire);

void mntput(struct vfsmount *mnt)
{
	if (mnt) {
		// An ordinary drop shows that the mount was in use, so it clears the mark that an expiry
		// pass left. Requests that must not count as use call mntput_no_expire.
		mnt->mnt_expiry_mark = 0;
		mntput_no_expire(mnt);
	}
}
EXPORT_SYMBOL(mntput);

void mnt_pin(struct vfsmount *mnt)
{
	spin_lock(&vfsmount_lock);
	mnt->mnt_pinned++;
	spin_unlock(&vfsmount_lock);
}
EXPORT_SYMBOL(mnt_pin);

void mnt_unpin(struct vfsmount *mnt)
{
	spin_lock(&vfsmount_lock);
	// Trades a pin for a real reference, which the caller then drops with mntput. If the pins were
	// already turned into references by mntput_no_expire, there is nothing left to convert.
	if (mnt->mnt_pinned) {
		atomic_inc(&mnt->mnt_count);
		mnt->mnt_pinned--;
	}
	spin_unlock(&vfsmount_lock);
}
EXPORT_SYMBOL(mnt_unpin);

// A path is taken only from one already held: an entry nobody holds may be
// going away under the caller.
void path_get(struct path *path)
{
	BUG_ON(path->dentry && !atomic_read(&path->dentry->d_count));
	mntget(path->mnt);
	dget(path->dentry);
}

void path_put(struct path *path)
{
	dput(path->dentry);
	mntput(path->mnt);
}

int __mnt_is_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MOUNT_READONLY) || (mnt->mnt_sb->s_flags & MS_RDONLY);
}
EXPORT_SYMBOL(__mnt_is_readonly);

// Every success must be paired with one mnt_drop_write, on whichever processor. On -EROFS nothing
// was counted and no drop may follow.
int mnt_want_write(struct vfsmount *mnt)
{
	struct mount_writer_slot *slot = this_slot();
	int ret = 0;
	spin_lock(&slot->lock);
	// Tested under the slot lock, which mount_make_readonly also needs: either it sees this writer
	// in the count or this test sees the flag.
	if (__mnt_is_readonly(mnt)) {
		ret = -EROFS;
	} else {
		slot_switch(slot, mnt);
		slot->count++;
	}
	spin_unlock(&slot->lock);
	return ret;
}
EXPORT_SYMBOL(mnt_want_write);

void mnt_drop_write(struct vfsmount *mnt)
{
	struct mount_writer_slot *slot = this_slot();
	bool check = false;
	spin_lock(&slot->lock);
	slot_switch(slot, mnt);
	if (slot->count > 0) {
		slot->count--;
	} else {
		// The matching want was counted elsewhere. With a want on processor 0 and the drop on
		// processor 1, slot 0 holds 1 and __mnt_writers becomes -1, which together give 0.
		atomic_dec(&mnt->__mnt_writers);
		check = true;
	}
	spin_unlock(&slot->lock);
	// Another processor's slot may hold the matching want: only a large
	// deficit, counted with every slot folded in, is a real leak.
	if (!check || atomic_read(&mnt->__mnt_writers) >= -65536)
		return;
	// Slot locks come before vfsmount_lock, the same order as in mount_make_readonly.
	writers_lock_all();
	spin_lock(&vfsmount_lock);
	// The deficit may vanish once the slots are folded in, so it is tested again. The flag makes
	// the warning appear once per mount.
	if (atomic_read(&mnt->__mnt_writers) < 0 && !(mnt->mnt_flags & MOUNT_WRITE_HOLD)) {
		warn_slowpath("fs/namespace", 316, KERN_DEBUG "leak detected on mount(%p) writers count: %d\n", mnt,
			      atomic_read(&mnt->__mnt_writers));
		mnt->mnt_flags |= MOUNT_WRITE_HOLD;
	}
	spin_unlock(&vfsmount_lock);
	writers_unlock_all();
}
EXPORT_SYMBOL(mnt_drop_write);

void mount_set_mountpoint(struct vfsmount *mnt, struct dentry *dentry, struct vfsmount *child)
{
	// The child holds its parent and mountpoint from here on; mount_detach hands these references
	// back and mounts_release drops them. d_mounted tells path walks that a hash lookup is
	// worthwhile.
	child->mnt_parent = mntget(mnt);
	child->mnt_mountpoint = dget(dentry);
	dentry->d_mounted++;
}

// The copy shares the superblock and shows the tree from root, which may lie below old's root. It
// starts as its own parent, unattached and in no namespace. The propagation links follow flag and
// old's state.
struct vfsmount *mount_clone(struct vfsmount *old, struct dentry *root, int flag)
{
	struct super_block *sb = old->mnt_sb;
	struct vfsmount *mnt = alloc_vfsmnt(old->mnt_devname);
	if (!mnt)
		return nullptr;
	// A peer keeps old's group id; a slave or private copy leaves the group.
	if (!(flag & (CL_SLAVE | CL_PRIVATE)))
		mnt->mnt_group_id = old->mnt_group_id;
	// An id is needed only if none was inherited. No superblock or dentry reference is held yet,
	// so freeing the record undoes everything.
	if ((flag & CL_MAKE_SHARED) && !mnt->mnt_group_id && mount_group_id_alloc(mnt)) {
		free_vfsmnt(mnt);
		return nullptr;
	}
	mnt->mnt_flags = old->mnt_flags & ~MOUNT_PROPAGATION_FLAGS;
	atomic_inc(&sb->s_active);
	mnt->mnt_sb = sb;
	mnt->mnt_root = dget(root);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;

	// A slave copy hangs below old and receives its events. Otherwise, unless private, the copy
	// becomes a peer of a shared old and a fellow slave under the same master.
	if (flag & CL_SLAVE) {
		list_add(&mnt->mnt_slave, &old->mnt_slave_list);
		mnt->mnt_master = old;
	} else if (!(flag & CL_PRIVATE)) {
		if ((flag & CL_PROPAGATION) || mount_is_shared(old))
			list_add(&mnt->mnt_share, &old->mnt_share);
		if (mount_is_slave(old))
			list_add(&mnt->mnt_slave, &old->mnt_slave);
		mnt->mnt_master = old->mnt_master;
	}
	if (flag & CL_MAKE_SHARED)
		mount_set_shared(mnt);
	if ((flag & CL_EXPIRE) && !list_empty(&old->mnt_expire))
		list_add(&mnt->mnt_expire, &old->mnt_expire);
	return mnt;
}

// Copies mnt as seen from dentry with the mounts beneath it. Unbindable mounts are left out with
// their subtrees unless CL_COPY_ALL is given. The copies are chained through res->mnt_list, ready
// for mount_tree_commit. Null means no memory, or an unbindable top.
struct vfsmount *mount_tree_copy(struct vfsmount *mnt, struct dentry *dentry, int flag)
{
	if (!(flag & CL_COPY_ALL) && mount_is_unbindable(mnt))
		return nullptr;
	struct vfsmount *res = mount_clone(mnt, dentry, flag);
	if (!res)
		return nullptr;
	res->mnt_mountpoint = mnt->mnt_mountpoint;
	// p walks the source in pre-order, q its copy, in step.
	struct vfsmount *p = mnt, *q = res, *r;
	list_for_each_entry(r, &mnt->mnt_mounts, mnt_child) {
		// A mount attached elsewhere in the same filesystem lies outside the copied part.
		if (!dentry_is_below(r->mnt_mountpoint, dentry))
			continue;
		for (struct vfsmount *s = r; s; s = mount_tree_next(s, r)) {
			if (!(flag & CL_COPY_ALL) && mount_is_unbindable(s)) {
				// From the last mount of the skipped subtree, mount_tree_next goes on to what
				// follows it.
				while (!list_empty(&s->mnt_mounts)) // to the last of its subtree
					s = list_entry(s->mnt_mounts.prev, struct vfsmount, mnt_child);
				continue;
			}
			// The next mount may sit higher up, so both pointers climb together until p is its
			// parent; q is then the parent of the copy to be made.
			while (p != s->mnt_parent) {
				p = p->mnt_parent;
				q = q->mnt_parent;
			}
			p = s;
			struct path at = {q, p->mnt_mountpoint};
			q = mount_clone(p, p->mnt_root, flag);
			if (!q)
				goto out_nomem;
			spin_lock(&vfsmount_lock);
			list_add_tail(&q->mnt_list, &res->mnt_list);
			mount_attach(q, &at);
			spin_unlock(&vfsmount_lock);
		}
	}
	return res;

// Takes apart what was copied so far. The partial tree was never visible, so there is nothing to
// propagate.
out_nomem: {
	LIST_HEAD(kill);
	spin_lock(&vfsmount_lock);
	mount_tree_umount(res, 0, &kill);
	spin_unlock(&vfsmount_lock);
	mounts_release(&kill);
	return nullptr;
}
}

} // extern "C"

extern "C" {

// Caller holds vfsmount_lock. Unlinks the tree and, if asked, its propagated copies, and hands
// them over on kill through mnt_hash. No reference is dropped here because that may sleep; the
// caller passes kill to mounts_release after unlocking.
void mount_tree_umount(struct vfsmount *mnt, int propagate, struct list_head *kill)
{
	LIST_HEAD(tmp);
	for (struct vfsmount *p = mnt; p; p = mount_tree_next(p, mnt))
		list_move(&p->mnt_hash, &tmp);
	if (propagate)
		propagation_umount(&tmp);
	struct vfsmount *p;
	list_for_each_entry(p, &tmp, mnt_hash) {
		list_del_init(&p->mnt_expire);
		list_del_init(&p->mnt_list);
		mount_ns_touch_quiet(p->mnt_ns);
		p->mnt_ns = nullptr;
		list_del_init(&p->mnt_child);
		if (p->mnt_parent != p) {
			// The child still holds a reference on its parent until mounts_release; mnt_ghosts
			// records those owed to children already unlinked.
			p->mnt_parent->mnt_ghosts++;
			p->mnt_mountpoint->d_mounted--;
		}
		propagation_change(p, MS_PRIVATE);
	}
	list_splice(&tmp, kill);
}

void mounts_release(struct list_head *head)
{
	// Needs no lock held, since the drops may free mounts and put superblocks. Each entry gives up
	// its parent and mountpoint first and then the tree's own reference; if someone still uses the
	// mount, it lives on unattached.
	while (!list_empty(head)) {
		struct vfsmount *mnt = list_first_entry(head, struct vfsmount, mnt_hash);
		list_del_init(&mnt->mnt_hash);
		// Parent and mountpoint are reset under the lock, so follow_up never sees a parent whose
		// reference is already gone.
		if (mnt->mnt_parent != mnt) {
			spin_lock(&vfsmount_lock);
			struct dentry *dentry = mnt->mnt_mountpoint;
			struct vfsmount *m = mnt->mnt_parent;
			mnt->mnt_mountpoint = mnt->mnt_root;
			mnt->mnt_parent = mnt;
			m->mnt_ghosts--;
			spin_unlock(&vfsmount_lock);
			dput(dentry);
			mntput(m);
		}
		mntput(mnt);
	}
}

// Returns an unattached mount with one reference, or an ERR_PTR. A failure after get_sb succeeded
// must undo the root, the s_umount lock and the active superblock reference, in that order.
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = alloc_vfsmnt(name);
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	char *secdata = nullptr;
	int err;
	// Text options are passed through the security module, which copies out its own part; binary
	// data has no text to split.
	if (data && !(type->fs_flags & FS_BINARY_MOUNTDATA)) {
		secdata = (char *)get_zeroed_page(GFP_KERNEL);
		err = -ENOMEM;
		if (!secdata)
			goto out_mnt;
		err = security_sb_copy_data((char *)data, secdata);
		if (err)
			goto out_free_secdata;
	}
	err = type->get_sb(type, flags, name, data, mnt);
	if (err < 0)
		goto out_free_secdata;
	BUG_ON(!mnt->mnt_sb);
	err = security_sb_kern_mount(mnt->mnt_sb, secdata);
	if (err)
		goto out_sb;
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	// get_sb leaves s_umount held for writing, so the security check above ran before others could
	// use the superblock.
	up_write(&mnt->mnt_sb->s_umount);
	free_page((unsigned long)secdata);
	return mnt;

out_sb:
	dput(mnt->mnt_root);
	up_write(&mnt->mnt_sb->s_umount);
	deactivate_super(mnt->mnt_sb);
out_free_secdata:
	free_page((unsigned long)secdata);
out_mnt:
	free_vfsmnt(mnt);
	return (struct vfsmount *)ERR_PTR(err);
}
EXPORT_SYMBOL(vfs_kern_mount);

struct vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data)
{
	struct file_system_type *type = get_fs_type(fstype);
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
	// For "a.b" the subtype is "b", without a dot it is the empty string, and a trailing dot as in
	// "a." is refused. A subtype the filesystem has already set is kept.
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype) {
		const char *dot = strchr(fstype, '.');
		long err = 0;
		if (dot && !dot[1])
			err = -EINVAL;
		else if (!(mnt->mnt_sb->s_subtype = kstrdup(dot ? dot + 1 : "", GFP_KERNEL)))
			err = -ENOMEM;
		if (err) {
			mntput(mnt);
			mnt = (struct vfsmount *)ERR_PTR(err);
		}
	}
	fs_type_put(type);
	return mnt;
}
EXPORT_SYMBOL(do_kern_mount);

struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
	return vfs_kern_mount(type, (int)MS_KERNMOUNT, type->name, data);
}
EXPORT_SYMBOL(kern_mount_data);

// Null data is no error and leaves *where at 0. Otherwise *where gets a page that the caller must
// free; on failure it stays 0.
int mount_options_copy_in(user_in<u8> data, unsigned long *where)
{
	*where = 0;
	if (data.is_null())
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	// A page, or less where the address space ends sooner.
	unsigned long lo = 0, hi = PAGE_SIZE;
	// Binary search for the longest length whose range is valid. The middle is rounded up so that
	// the search always advances: with lo 5 and hi 6 it tries 6, while rounding down would try 5
	// forever.
	while (lo < hi) {
		unsigned long mid = (lo + hi + 1) / 2;
		if (user_range_ok(data, mid))
			lo = mid;
		else
			hi = mid - 1;
	}
	unsigned long size = lo;
	unsigned long copied = copy_from((u8 *)page, data, size) ? 0 : size;
	// The block copy stopped at a fault somewhere: go byte by byte up to
	// the first unreadable one.
	for (; copied < size; copied++) {
		if (copy_from((u8 *)page + copied, data.at(copied)))
			break;
	}
	// A short copy is accepted, as options often end near an unmapped page; only a copy of nothing
	// at all is a fault.
	if (!copied) {
		free_page((unsigned long)page);
		return -EFAULT;
	}
	// Clearing the tail keeps old page contents from being read as options.
	memset(page + copied, 0, PAGE_SIZE - copied);
	*where = (unsigned long)page;
	return 0;
}

// Uses up the caller's reference on newmnt: a success gives it to the tree, a failure drops it.
// With fslist the mount also joins that expiry list.
int do_add_mount(struct vfsmount *newmnt, struct path *path, int mnt_flags, struct list_head *fslist)
{
	struct path at = *path;
	// path_follow_down replaces the references it walks over, so it works on a copy that has its
	// own.
	path_get(&at);
	int err;
	down_write(&namespace_sem);
	path_follow_down(&at);
	err = -EINVAL;
	if (!check_mnt(at.mnt))
		goto unlock;
	err = -EBUSY;
	// The same filesystem is already the topmost mount at this place, and a second one would
	// merely hide it.
	if (at.mnt->mnt_sb == newmnt->mnt_sb && at.mnt->mnt_root == at.dentry)
		goto unlock;
	err = -EINVAL;
	if (newmnt->mnt_root->d_inode && S_ISLNK(newmnt->mnt_root->d_inode->i_mode))
		goto unlock;
	// A no-user file system is never mounted anew; a bind of a directory
	// of it (the root file system's /tmp) is an ordinary bind.
	if (newmnt->mnt_sb->s_flags & MS_NOUSER)
		goto unlock;
	// Flags are set before the graft, so the mount is never reachable without its restrictions.
	newmnt->mnt_flags = mnt_flags;
	err = mount_graft(newmnt, &at);
	if (!err && fslist)
		list_add_tail(&newmnt->mnt_expire, fslist);
unlock:
	up_write(&namespace_sem);
	path_put(&at);
	if (err)
		mntput(newmnt);
	return err;
}
EXPORT_SYMBOL(do_add_mount);

int mount_new(struct path *path, char *type, int flags, int mnt_flags, char *name, void *data)
{
	if (!type || !memchr(type, 0, PAGE_SIZE))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct vfsmount *mnt = do_kern_mount(type, flags, name, data);
	if (IS_ERR(mnt))
		return (int)PTR_ERR(mnt);
	return do_add_mount(mnt, path, mnt_flags, nullptr);
}

int mount_bind(struct path *path, struct path *source, int recursive)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!source || !source->mnt)
		return -EINVAL;
	int err = -EINVAL;
	struct vfsmount *mnt;
	down_write(&namespace_sem);
	// Both ends must belong to the caller's namespace, and an unbindable source may not be copied.
	if (mount_is_unbindable(source->mnt) || !check_mnt(path->mnt) || !check_mnt(source->mnt))
		goto out;
	err = -ENOMEM;
	// With the unbindable case excluded above, a null copy means lack of memory.
	mnt = recursive ? mount_tree_copy(source->mnt, source->dentry, 0) : mount_clone(source->mnt, source->dentry, 0);
	if (!mnt)
		goto out;
	err = mount_graft(mnt, path);
	if (err) {
		LIST_HEAD(kill);
		spin_lock(&vfsmount_lock);
		mount_tree_umount(mnt, 0, &kill);
		spin_unlock(&vfsmount_lock);
		mounts_release(&kill);
	}
out:
	up_write(&namespace_sem);
	return err;
}

// Relinks an attached mount with everything below it at a new place, and copies nothing unless the
// destination propagates.
int mount_move(struct path *path, struct path *source)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!source || !source->mnt)
		return -EINVAL;
	struct path at = *path, parent_path = {nullptr, nullptr};
	struct inode *dir;
	int err;
	path_get(&at);
	down_write(&namespace_sem);
	path_follow_down(&at);
	err = -EINVAL;
	if (!check_mnt(at.mnt) || !check_mnt(source->mnt))
		goto out;
	dir = at.dentry->d_inode;
	err = -ENOENT;
	if (!dir)
		goto out;
	mutex_lock(&dir->i_mutex);
	if (dir->i_flags & INODE_DEAD)
		goto out_unlock;
	if (!IS_ROOT(at.dentry) && d_unhashed(at.dentry))
		goto out_unlock;
	err = -EINVAL;
	// source must name the root of a mount, and that mount must have a parent to be taken from;
	// the top of a tree cannot be moved.
	if (source->dentry != source->mnt->mnt_root || source->mnt->mnt_parent == source->mnt)
		goto out_unlock;
	if (S_ISDIR(dir->i_mode) != S_ISDIR(source->dentry->d_inode->i_mode))
		goto out_unlock;
	if (mount_is_shared(source->mnt->mnt_parent))
		goto out_unlock;
	// A shared destination gets copies made for its peers, which an unbindable mount in the tree
	// rules out.
	if (mount_is_shared(at.mnt)) {
		for (struct vfsmount *p = source->mnt; p; p = mount_tree_next(p, source->mnt))
			if (mount_is_unbindable(p))
				goto out_unlock;
	}
	err = -ELOOP;
	// The destination may not lie inside the tree being moved: moving /a to /a/b would make a
	// mount its own ancestor.
	for (struct vfsmount *p = at.mnt; p->mnt_parent != p; p = p->mnt_parent)
		if (p == source->mnt)
			goto out_unlock;
	if (at.mnt == source->mnt)
		goto out_unlock;
	err = mount_attach_recursive(source->mnt, &at, &parent_path);
	// A mount placed by hand no longer expires automatically.
	if (!err)
		list_del_init(&source->mnt->mnt_expire);
out_unlock:
	mutex_unlock(&dir->i_mutex);
out:
	up_write(&namespace_sem);
	// The old place's references, returned by mount_detach, are dropped here, outside the locks.
	if (!err)
		path_put(&parent_path);
	path_put(&at);
	return err;
}

int mount_remount(struct path *path, int flags, int mnt_flags, void *data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!check_mnt(path->mnt) || path->dentry != path->mnt->mnt_root)
		return -EINVAL;
	struct super_block *sb = path->mnt->mnt_sb;
	int err = 0;
	down_write(&sb->s_umount);
	// With MS_BIND just this mount changes and the superblock is left alone, so other mounts of
	// the same filesystem stay writable. Turning read-only fails with -EBUSY while writers remain.
	if (flags & MS_BIND) {
		bool want_ro = mnt_flags & MOUNT_READONLY;
		bool is_ro = path->mnt->mnt_flags & MOUNT_READONLY;
		if (want_ro && !is_ro)
			err = mount_make_readonly(path->mnt);
		else if (!want_ro && is_ro)
			mount_make_writable(path->mnt);
	} else {
		err = remount_super(sb, flags, data, 0);
	}
	if (!err)
		path->mnt->mnt_flags = mnt_flags;
	up_write(&sb->s_umount);
	if (!err) {
		security_sb_post_remount(path->mnt, flags, data);
		spin_lock(&vfsmount_lock);
		mount_ns_touch(path->mnt->mnt_ns);
		spin_unlock(&vfsmount_lock);
	}
	return err;
}

// Sends a request to one handler, and the order of the tests matters. MS_REMOUNT | MS_BIND must
// reach mount_remount, which changes a single mount's flags; testing MS_BIND first would make a
// new bind of it.
long mount_request(char *dev_name, struct path *path, char *type_page, unsigned long flags, void *data_page,
		   struct path *source)
{
	struct mount_word w = mount_word_split(flags);
	if (dev_name && !memchr(dev_name, 0, PAGE_SIZE))
		return -EINVAL;
	mount_data_terminate((char *)data_page);
	if (int err = security_sb_mount(dev_name, path, type_page, w.sb_flags, data_page); err)
		return err;
	flags = w.sb_flags;
	if (flags & MS_REMOUNT)
		return mount_remount(path, (int)(flags & ~MS_REMOUNT), w.mnt_flags, data_page);
	if (flags & MS_BIND)
		return mount_bind(path, source, (flags & MS_REC) != 0);
	if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
		return mount_change_type(path, flags);
	if (flags & MS_MOVE)
		return mount_move(path, source);
	return mount_new(path, type_page, (int)flags, w.mnt_flags, dev_name, data_page);
}

// In an idle tree of n mounts there are n references of their own, n - 1 held by children on
// parents and one by the caller, 2n in all. A top with one child has 3 + 1 = 4, exactly the limit;
// more means in use.
int may_umount_tree(struct vfsmount *mnt)
{
	int actual = 0, minimum = 0;
	spin_lock(&vfsmount_lock);
	for (struct vfsmount *p = mnt; p; p = mount_tree_next(p, mnt)) {
		actual += atomic_read(&p->mnt_count);
		minimum += 2;
	}
	spin_unlock(&vfsmount_lock);
	return actual <= minimum;
}
EXPORT_SYMBOL(may_umount_tree);

int may_umount(struct vfsmount *mnt)
{
	down_read(&namespace_sem);
	spin_lock(&vfsmount_lock);
	// Two references are expected: the mount's own and the caller's.
	int busy = propagation_mount_busy(mnt, 2);
	spin_unlock(&vfsmount_lock);
	up_read(&namespace_sem);
	return !busy;
}
EXPORT_SYMBOL(may_umount);

static int umount_steps(struct path *path, int flags)
{
	struct vfsmount *mnt = path->mnt;
	struct super_block *sb = mnt->mnt_sb;
	int err;
	if (path->dentry != mnt->mnt_root || !check_mnt(mnt))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	err = security_sb_umount(mnt, flags);
	if (err)
		return err;
	// The caller's own root, which after a chroot or pivot_root is not
	// the namespace's: it is never expired, and without detach it only
	// goes read-only.
	bool is_root;
	{
		struct fs_struct *fs = current->fs;
		read_lock(&fs->lock);
		is_root = mnt == fs->root.mnt;
		read_unlock(&fs->lock);
	}
	if (flags & MNT_EXPIRE) {
		if (is_root || (flags & (MNT_FORCE | MNT_DETACH)))
			return -EINVAL;
		// The mount's own reference and the one in path; any more means it is busy.
		if (atomic_read(&mnt->mnt_count) != 2)
			return -EBUSY;
		// The first request sets the mark and gets -EAGAIN. A second goes on only if no mntput has
		// cleared the mark in the meantime.
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST))
			return -EAGAIN;
	}
	if ((flags & MNT_FORCE) && sb->s_op->umount_begin) {
		lock_kernel();
		sb->s_op->umount_begin(sb);
		unlock_kernel();
	}
	if (is_root && !(flags & MNT_DETACH)) {
		down_write(&sb->s_umount);
		if (!(sb->s_flags & MS_RDONLY)) {
			lock_kernel();
			err = remount_super(sb, MS_RDONLY, nullptr, 0);
			unlock_kernel();
		}
		up_write(&sb->s_umount);
		return err;
	}
	LIST_HEAD(kill);
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	mount_event++;
	// Idle shrinkable mounts below would make this one look busy, so they go first. A detach takes
	// the whole subtree anyway.
	if (!(flags & MNT_DETACH))
		shrink_submounts(mnt, &kill);
	err = -EBUSY;
	if ((flags & MNT_DETACH) || !propagation_mount_busy(mnt, 2)) {
		// Another unmount may have removed the mount while this one waited for the locks; that
		// counts as success.
		if (!list_empty(&mnt->mnt_list))
			mount_tree_umount(mnt, 1, &kill);
		err = 0;
	}
	spin_unlock(&vfsmount_lock);
	if (err)
		security_sb_umount_busy(mnt);
	up_write(&namespace_sem);
	mounts_release(&kill);
	return err;
}

int mount_umount(struct path *path, int flags)
{
	int err = umount_steps(path, flags);
	// The request itself is no use of the mount: its expiry mark stays.
	dput(path->dentry);
	mntput_no_expire(path->mnt);
	return err;
}

// A mount goes only after two passes without an mntput between them: the first pass marks it, the
// second finds the mark still there.
void mark_mounts_for_expiry(struct list_head *mounts)
{
	if (list_empty(mounts))
		return;
	LIST_HEAD(graveyard);
	LIST_HEAD(kill);
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	struct vfsmount *mnt, *next;
	list_for_each_entry_safe(mnt, next, mounts, mnt_expire) {
		// The exchange comes first so that each mount gets marked on every pass; the busy test
		// runs only for those marked before.
		if (!__atomic_exchange_n(&mnt->mnt_expiry_mark, 1, __ATOMIC_SEQ_CST) ||
		    propagation_mount_busy(mnt, 1))
			continue;
		list_move(&mnt->mnt_expire, &graveyard);
	}
	while (!list_empty(&graveyard)) {
		// One unmount can take further entries off the graveyard, so the head is read again each
		// time.
		mnt = list_first_entry(&graveyard, struct vfsmount, mnt_expire);
		mount_ns_touch(mnt->mnt_ns);
		mount_tree_umount(mnt, 1, &kill);
	}
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	mounts_release(&kill);
}
EXPORT_SYMBOL(mark_mounts_for_expiry);

// Every thread rooted or working at the old root moves to the new one;
// the caller's hold on the old root keeps the drops from freeing it.
static void pivot_fs_refs(struct path *old, struct path *new_root)
{
	read_lock(&tasklist_lock);
	struct task_struct *g = &init_task, *t;
	do {
		t = g;
		do {
			struct fs_struct *fs;
			{
				spin_guard tg(t->alloc_lock);
				fs = t->fs;
				// Raised under alloc_lock, so the fs_struct stays valid after unlocking even if
				// the thread exits.
				if (fs)
					atomic_inc(&fs->count);
			}
			if (!fs)
				continue;
			read_lock(&fs->lock);
			bool root = fs->root.mnt == old->mnt && fs->root.dentry == old->dentry;
			bool pwd = fs->pwd.mnt == old->mnt && fs->pwd.dentry == old->dentry;
			read_unlock(&fs->lock);
			if (root)
				fs_set_root(fs, new_root);
			if (pwd)
				fs_set_pwd(fs, new_root);
			put_fs_struct(fs);
		} while_each_thread(g, t);
	} while ((g = next_task(g)) != &init_task);
	read_unlock(&tasklist_lock);
}

// Swaps the caller's root mount with new_root. With the root at /, new_root /new and put_old
// /new/old, the new mount takes the place of / and the old root shows up at /old.
long mount_pivot_root(struct path *new_root, struct path *put_old, struct path *root)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!check_mnt(new_root->mnt))
		return -EINVAL;
	if (int err = security_sb_pivotroot(put_old, new_root); err)
		return err;
	struct path parent_path, root_parent, old = *root;
	struct vfsmount *tmp;
	path_get(&old);
	down_write(&namespace_sem);
	struct inode *dir = put_old->dentry->d_inode;
	mutex_lock(&dir->i_mutex);
	long err = -EINVAL;
	// The moves below propagate nothing, so shared mounts at the places involved are refused.
	if (mount_is_shared(put_old->mnt) || mount_is_shared(new_root->mnt->mnt_parent) ||
	    mount_is_shared(old.mnt->mnt_parent) || !check_mnt(old.mnt))
		goto out;
	err = -ENOENT;
	if (new_root->dentry->d_inode->i_flags & INODE_DEAD)
		goto out;
	if (d_unhashed(new_root->dentry) && !IS_ROOT(new_root->dentry))
		goto out;
	if (d_unhashed(put_old->dentry) && !IS_ROOT(put_old->dentry))
		goto out;
	err = -EBUSY;
	if (new_root->mnt == old.mnt || put_old->mnt == old.mnt)
		goto out;
	err = -EINVAL;
	// Both roots must be the top dentry of their mount, and both mounts must have a parent to be
	// detached from.
	if (old.mnt->mnt_root != old.dentry || old.mnt->mnt_parent == old.mnt)
		goto out;
	if (new_root->mnt->mnt_root != new_root->dentry || new_root->mnt->mnt_parent == new_root->mnt)
		goto out;
	spin_lock(&vfsmount_lock);
	tmp = put_old->mnt;
	// put_old must be reachable from new_root, or the old root would be lost. If it is on another
	// mount, climb to the one attached directly to new_root's mount and test that mountpoint
	// instead.
	if (tmp != new_root->mnt) {
		for (;;) {
			if (tmp->mnt_parent == tmp)
				goto out_unlock;
			if (tmp->mnt_parent == new_root->mnt)
				break;
			tmp = tmp->mnt_parent;
		}
		if (!dentry_is_below(tmp->mnt_mountpoint, new_root->dentry))
			goto out_unlock;
	} else if (!dentry_is_below(put_old->dentry, new_root->dentry)) {
		goto out_unlock;
	}
	// Both are detached before either is attached, since the old root ends up inside the new one
	// and would otherwise form a loop. The spinlock hides the steps between.
	mount_detach(new_root->mnt, &parent_path);
	mount_detach(old.mnt, &root_parent);
	mount_attach(old.mnt, put_old);
	mount_attach(new_root->mnt, &root_parent);
	mount_ns_touch(caller_ns());
	spin_unlock(&vfsmount_lock);
	pivot_fs_refs(&old, new_root);
	security_sb_post_pivotroot(&old, new_root);
	err = 0;
	// These drop the references on the old parents; the attaches took their own.
	path_put(&root_parent);
	path_put(&parent_path);
	goto out;
out_unlock:
	spin_unlock(&vfsmount_lock);
out:
	mutex_unlock(&dir->i_mutex);
	up_write(&namespace_sem);
	path_put(&old);
	return err;
}

void save_mount_options(struct super_block *sb, char *options)
{
	// The old string is freed first, so options must not point into it. If the copy fails,
	// s_options is null and generic_show_options prints nothing.
	kfree(sb->s_options);
	sb->s_options = kstrdup(options, GFP_KERNEL);
}
EXPORT_SYMBOL(save_mount_options);

int generic_show_options(struct seq_file *m, struct vfsmount *mnt)
{
	const char *options = mnt->mnt_sb->s_options;
	if (options && options[0]) {
		seq_putc(m, ',');
		seq_escape(m, options, mount_escapes);
	}
	return 0;
}
EXPORT_SYMBOL(generic_show_options);

struct mnt_namespace *mount_ns_copy(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs)
{
	if (!ns)
		return nullptr;
	// Without CLONE_NEWNS this is the reference being returned. Otherwise it keeps ns alive during
	// the copy and is dropped before returning.
	atomic_inc(&ns->count);
	if (!(flags & CLONE_NEWNS))
		return ns;
	auto *new_ns = static_cast<struct mnt_namespace *>(kmalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
	if (!new_ns) {
		put_mnt_ns(ns);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	atomic_set(&new_ns->count, 1);
	INIT_LIST_HEAD(&new_ns->list);
	init_waitqueue_head(&new_ns->poll);
	new_ns->event = 0;
	down_write(&namespace_sem);
	// CL_COPY_ALL includes unbindable mounts, without which the two trees would not match in the
	// walk below. CL_EXPIRE puts copies on the expiry lists of their originals.
	new_ns->root = mount_tree_copy(ns->root, ns->root->mnt_root, CL_COPY_ALL | CL_EXPIRE);
	if (!new_ns->root) {
		up_write(&namespace_sem);
		kfree(new_ns);
		put_mnt_ns(ns);
		return (struct mnt_namespace *)ERR_PTR(-ENOMEM);
	}
	spin_lock(&vfsmount_lock);
	list_add_tail(&new_ns->list, &new_ns->root->mnt_list);
	spin_unlock(&vfsmount_lock);
	// The trees have one shape: the new task's root and working
	// directory move onto the copies of their mounts.
	struct vfsmount *old_root = nullptr, *old_pwd = nullptr;
	for (struct vfsmount *p = ns->root, *q = new_ns->root; p && q;
	     p = mount_tree_next(p, ns->root), q = mount_tree_next(q, new_ns->root)) {
		q->mnt_ns = new_ns;
		if (!new_fs)
			continue;
		if (p == new_fs->root.mnt) {
			// Only the mount is switched: a copy shares its original's dentries, so the dentry in
			// root or pwd stays valid.
			new_fs->root.mnt = mntget(q);
			old_root = p;
		}
		if (p == new_fs->pwd.mnt) {
			new_fs->pwd.mnt = mntget(q);
			old_pwd = p;
		}
	}
	up_write(&namespace_sem);
	// The replaced references are dropped after namespace_sem is released, as mntput may sleep.
	if (old_root)
		mntput(old_root);
	if (old_pwd)
		mntput(old_pwd);
	put_mnt_ns(ns);
	return new_ns;
}

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs)
{
	return mount_ns_copy(flags, ns, new_fs);
}

// Runs when nobody refers to the namespace any more. A mount that is still open elsewhere is
// unlinked here and freed by its last mntput.
void mnt_ns_free(struct mnt_namespace *ns)
{
	LIST_HEAD(kill);
	struct vfsmount *root = ns->root;
	ns->root = nullptr;
	down_write(&namespace_sem);
	spin_lock(&vfsmount_lock);
	mount_tree_umount(root, 0, &kill);
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	mounts_release(&kill);
	kfree(ns);
}

void put_mnt_ns(struct mnt_namespace *ns)
{
	// atomic_dec_and_lock returns with the lock held when the count hits zero; mnt_ns_free takes
	// namespace_sem first, so the spinlock must be let go.
	if (ns && atomic_dec_and_lock(&ns->count, &vfsmount_lock)) {
		spin_unlock(&vfsmount_lock);
		mnt_ns_free(ns);
	}
}

} // extern "C"

namespace {

void __init init_mount_tree(void)
{
	struct vfsmount *mnt = do_kern_mount("rootfs", 0, "rootfs", nullptr);
	if (IS_ERR(mnt))
		panic("Can't create rootfs");
	auto *ns = static_cast<struct mnt_namespace *>(kmalloc(sizeof(struct mnt_namespace), GFP_KERNEL));
	if (!ns)
		panic("Can't allocate initial namespace");
	atomic_set(&ns->count, 1);
	INIT_LIST_HEAD(&ns->list);
	init_waitqueue_head(&ns->poll);
	ns->event = 0;
	list_add(&mnt->mnt_list, &ns->list);
	ns->root = mnt;
	mnt->mnt_ns = ns;
	init_mnt_ns = ns;
	init_nsproxy.mnt_ns = ns;
	// The namespace is stored in both init_mnt_ns and init_nsproxy, so its count becomes 2.
	atomic_inc(&ns->count);
	struct path root = {mnt, mnt->mnt_root};
	fs_set_pwd(current->fs, &root);
	fs_set_root(current->fs, &root);
}

} // namespace

struct kobject *fs_kobj;
EXPORT_SYMBOL_GPL(fs_kobj);

// The order matters: slot locks, record cache and hash must be ready before init_mount_tree makes
// the first mount. Sysfs and kobject failures are only logged, while a missing hash stops the
// boot.
extern "C" void __init mnt_init(void)
{
	for (auto &slot : mount_writer_slots)
		__spin_lock_init(&slot.lock, "&writer->lock", nullptr);
	// SLAB_PANIC makes a failure here fatal, so the result is not tested.
	mnt_cache = kmem_cache_create("mnt_cache", sizeof(struct vfsmount), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	// One page holds the whole table: 256 list heads of 16 bytes are 4096.
	mount_hash = (struct list_head *)__get_free_page(GFP_ATOMIC);
	if (!mount_hash)
		panic("Failed to allocate mount hash table\n");
	printk("Mount-cache hash table entries: %lu\n", PAGE_SIZE / sizeof(struct list_head));
	for (int i = 0; i < MOUNT_HASH_SIZE; i++)
		INIT_LIST_HEAD(&mount_hash[i]);
	if (int err = sysfs_init(); err)
		printk(KERN_WARNING "%s: sysfs_init error: %d\n", __func__, err);
	fs_kobj = kobject_create_and_add("fs", nullptr);
	if (!fs_kobj)
		printk(KERN_WARNING "%s: kobj create error\n", __func__);
	if (int err = rootfs_init(); err)
		printk(KERN_WARNING "%s: rootfs_init error: %d\n", __func__, err);
	init_mount_tree();
}
