// Propagation between mounts: peer groups (shared), masters and slaves,
// private and unbindable mounts, and the walks that make, find and check
// the copies of a mount on the other members.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/idr.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include "pnode.h"

namespace {

// Ids from 1; 0 is "no group". Guarded by vfsmount_lock.
struct ida mount_group_ids = IDA_INIT(mount_group_ids);

// The slave list must not be empty: with an empty one, the head inside p itself would be taken for
// a mount.
struct vfsmount *first_slave(struct vfsmount *p)
{
	return list_entry(p->mnt_slave_list.next, struct vfsmount, mnt_slave);
}

// Valid only while p is not the last slave, whose next link leads to the list head in the master.
// propagation_step tests for that first.
struct vfsmount *next_slave(struct vfsmount *p) { return list_entry(p->mnt_slave.next, struct vfsmount, mnt_slave); }

// A peer with the same root, else any other peer, else none.
struct vfsmount *get_peer_under_root(struct vfsmount *mnt)
{
	struct vfsmount *m = mnt;
	while ((m = next_peer(m)) != mnt)
		if (m->mnt_root == mnt->mnt_root)
			return m;
	return nullptr;
}

// Takes mnt out of its peer group and hands its slaves to its new master: a peer if there is one,
// else the master it already had. With peers A and B and a slave S of A, turning A into a slave
// leaves both A and S under B.
int do_make_slave(struct vfsmount *mnt)
{
	struct vfsmount *peer = mnt, *master = mnt->mnt_master;
	peer = get_peer_under_root(mnt);
	// No peer has the same root, so any will do. The list test keeps a lone mount from becoming
	// its own master.
	if (!peer && !list_empty(&mnt->mnt_share))
		peer = next_peer(mnt);
	// The last member gives the group id back. This must come before the unlinking, after which
	// every mount looks peerless, and before the id is zeroed.
	if (mount_is_shared(mnt) && list_empty(&mnt->mnt_share))
		mount_group_id_release(mnt);
	list_del_init(&mnt->mnt_share);
	mnt->mnt_group_id = 0;
	if (peer)
		master = peer;
	if (master) {
		struct vfsmount *s;
		// Repoint the slaves while they are still on a list of their own; after the splice they
		// are mixed with the master's other slaves.
		list_for_each_entry(s, &mnt->mnt_slave_list, mnt_slave)
			s->mnt_master = master;
		list_move(&mnt->mnt_slave, &master->mnt_slave_list);
		list_splice(&mnt->mnt_slave_list, master->mnt_slave_list.prev);
		// list_splice leaves the old head pointing at entries that now belong to the master.
		INIT_LIST_HEAD(&mnt->mnt_slave_list);
	} else {
		// With neither peer nor master to inherit them, the slaves are cut loose and receive
		// nothing further.
		while (!list_empty(&mnt->mnt_slave_list)) {
			struct vfsmount *s = first_slave(mnt);
			list_del_init(&s->mnt_slave);
			s->mnt_master = nullptr;
		}
	}
	mnt->mnt_master = master;
	mnt->mnt_flags &= ~MOUNT_SHARED;
	return 0;
}

// Climbs from m through its masters in step with its copies, to the
// level below dest's master.
struct vfsmount *get_source(struct vfsmount *dest, struct vfsmount *last_dest, struct vfsmount *last_src, int *type)
{
	struct vfsmount *p_last_src = nullptr, *p_last_dest = nullptr;
	// Say A and B are peers without a master and S, a slave of A, was copied last. For dest B the
	// climb goes S, A, null, and leaves A and A's copy in the p_ pair. For dest S straight after A
	// the loop does not run, and the copy becomes a slave of A's.
	while (last_dest != dest->mnt_master) {
		p_last_dest = last_dest;
		p_last_src = last_src;
		last_dest = last_dest->mnt_master;
		last_src = last_src->mnt_master;
	}
	if (p_last_dest) {
		// New peers are passed over because propagation_mount makes no copy for them.
		do {
			p_last_dest = next_peer(p_last_dest);
		} while (mount_is_new(p_last_dest));
	}
	if (dest == p_last_dest) {
		*type = CL_MAKE_SHARED;
		return p_last_src;
	}
	*type = CL_SLAVE;
	// A shared dest starts a peer group of its own below the master, so its copy is both slave and
	// shared.
	if (mount_is_shared(dest))
		*type |= CL_MAKE_SHARED;
	return last_src;
}

// Moves childless copies of mnt found on the members into the list before it.
void umount_one(struct vfsmount *mnt, struct list_head *head)
{
	struct vfsmount *parent = mnt->mnt_parent;
	struct dentry *mountpoint = mnt->mnt_mountpoint;
	BUG_ON(parent == mnt);
	for (struct vfsmount *m = propagation_step(parent, parent); m; m = propagation_step(m, parent)) {
		struct vfsmount *child = mount_hash_find(m, mountpoint, 0);
		if (child && list_empty(&child->mnt_mounts))
			list_move_tail(&child->mnt_hash, &mnt->mnt_hash);
	}
}

int users(struct vfsmount *m) { return atomic_read(&m->mnt_count) - m->mnt_ghosts; }

// Under vfsmount_lock: is (mnt, dentry) reachable from the reader's root?
bool reachable(struct vfsmount *mnt, struct dentry *dentry, const struct path *root)
{
	// Each climb replaces dentry with the mountpoint in the parent, so the final test compares two
	// dentries within root's mount. A mount that is its own parent is the top.
	while (mnt != root->mnt) {
		if (mnt->mnt_parent == mnt)
			return false;
		dentry = mnt->mnt_mountpoint;
		mnt = mnt->mnt_parent;
	}
	return dentry_is_below(dentry, root->dentry);
}

} // namespace

extern "C" {

// Walks depth first without a stack: down to the slaves, across siblings, up through mnt_master,
// then on to the next peer of origin. With peers A and B and a slave S of A, starting at A gives
// S, B, null. Callers pass origin as m to begin, and origin itself is not returned.
struct vfsmount *propagation_step(struct vfsmount *m, struct vfsmount *origin)
{
	if (!mount_is_new(m) && !list_empty(&m->mnt_slave_list))
		return first_slave(m);
	for (;;) {
		struct vfsmount *next;
		struct vfsmount *master = m->mnt_master;
		// Same master as origin means the walk is back at the top level, where the peer ring ends
		// on reaching origin.
		if (master == origin->mnt_master) {
			next = next_peer(m);
			return next == origin ? nullptr : next;
		} else if (m->mnt_slave.next != &master->mnt_slave_list) {
			return next_slave(m);
		}
		m = master;
	}
}

int propagation_mount(struct vfsmount *dest_mnt, struct dentry *dest_dentry, struct vfsmount *source_mnt,
		      struct list_head *tree_list)
{
	struct vfsmount *prev_dest = dest_mnt, *prev_src = source_mnt;
	LIST_HEAD(tmp_list);
	LIST_HEAD(discard);
	int ret = 0;
	for (struct vfsmount *m = propagation_step(dest_mnt, dest_mnt); m; m = propagation_step(m, dest_mnt)) {
		if (mount_is_new(m))
			continue;
		int type;
		struct vfsmount *source = get_source(m, prev_dest, prev_src, &type);
		struct vfsmount *child = mount_tree_copy(source, source->mnt_root, type | CL_PROPAGATION);
		if (!child) {
			ret = -ENOMEM;
			// A failure undoes everything: copies already queued join the rejected ones, and the
			// caller gets tree_list back empty.
			list_splice_init(tree_list, &tmp_list);
			break;
		}
		if (dentry_is_below(dest_dentry, m->mnt_root)) {
			mount_set_mountpoint(m, dest_dentry, child);
			list_add_tail(&child->mnt_hash, tree_list);
		} else {
			// reached through a bind of a subdirectory that lacks the point
			list_add_tail(&child->mnt_hash, &tmp_list);
		}
		// get_source climbs from this pair, so both must advance together, even when the copy was
		// put on tmp_list.
		prev_dest = m;
		prev_src = child;
	}
	LIST_HEAD(kill);
	spin_lock(&vfsmount_lock);
	while (!list_empty(&tmp_list)) {
		struct vfsmount *child = list_first_entry(&tmp_list, struct vfsmount, mnt_hash);
		list_del_init(&child->mnt_hash);
		mount_tree_umount(child, 0, &kill);
	}
	spin_unlock(&vfsmount_lock);
	mounts_release(&kill);
	return ret;
}

int propagation_umount(struct list_head *list)
{
	struct vfsmount *mnt;
	// umount_one inserts the copies before mnt, behind this forward walk, so they are not visited
	// in turn.
	list_for_each_entry(mnt, list, mnt_hash)
		umount_one(mnt, list);
	return 0;
}

// Nonzero if mnt or a copy that would go with it is in use. refcnt is the number of references the
// caller accounts for on mnt; a copy is allowed one.
int propagation_mount_busy(struct vfsmount *mnt, int refcnt)
{
	struct vfsmount *parent = mnt->mnt_parent;
	if (mnt == parent)
		return users(mnt) > refcnt;
	if (!list_empty(&mnt->mnt_mounts) || users(mnt) > refcnt)
		return 1;
	for (struct vfsmount *m = propagation_step(parent, parent); m; m = propagation_step(m, parent)) {
		struct vfsmount *child = mount_hash_find(m, mnt->mnt_mountpoint, 0);
		// A copy with mounts on it does not count as busy, since umount_one would leave it in
		// place.
		if (child && list_empty(&child->mnt_mounts) && users(child) > 1)
			return 1;
	}
	return 0;
}

void propagation_change(struct vfsmount *mnt, unsigned long type)
{
	if (type == MS_SHARED) {
		mount_set_shared(mnt);
		return;
	}
	// Every type but shared first leaves the peer group as a slave; the others then also drop the
	// master that do_make_slave chose.
	do_make_slave(mnt);
	if (type != MS_SLAVE) {
		list_del_init(&mnt->mnt_slave);
		mnt->mnt_master = nullptr;
		if (type == MS_UNBINDABLE)
			mnt->mnt_flags |= MOUNT_UNBINDABLE;
		else
			mnt->mnt_flags &= ~MOUNT_UNBINDABLE;
	}
}

// Finds the nearest group up the master chain with a member in mnt's namespace that the reader can
// reach, and returns its id, or 0 if there is none.
int propagation_dominating_id(struct vfsmount *mnt, const struct path *root)
{
	for (struct vfsmount *m = mnt->mnt_master; m; m = m->mnt_master) {
		struct vfsmount *d = m;
		do {
			if (d->mnt_ns == mnt->mnt_ns && reachable(d, d->mnt_root, root))
				return d->mnt_group_id;
			d = next_peer(d);
		} while (d != m);
	}
	return 0;
}

int mount_change_type(struct path *path, unsigned long flag)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct vfsmount *mnt = path->mnt;
	if (path->dentry != mnt->mnt_root)
		return -EINVAL;
	int recurse = flag & MS_REC;
	unsigned long type = flag & ~MS_REC;
	down_write(&namespace_sem);
	if (type == MS_SHARED) {
		// Ids are allocated before the spinlock is taken because GFP_KERNEL may sleep. A failure
		// here leaves no mount's type changed.
		if (int err = mount_group_ids_invent(mnt, recurse); err) {
			up_write(&namespace_sem);
			return err;
		}
	}
	spin_lock(&vfsmount_lock);
	for (struct vfsmount *m = mnt; m; m = recurse ? mount_tree_next(m, mnt) : nullptr)
		propagation_change(m, type);
	spin_unlock(&vfsmount_lock);
	up_write(&namespace_sem);
	return 0;
}

int mount_group_id_alloc(struct vfsmount *mnt)
{
	int id, err;
	// ida_pre_get preloads memory outside the lock. Another caller may use it up first, which
	// shows as -EAGAIN and calls for another round.
	do {
		if (!ida_pre_get(&mount_group_ids, GFP_KERNEL))
			return -ENOMEM;
		spin_lock(&vfsmount_lock);
		err = ida_get_new_above(&mount_group_ids, 1, &id);
		spin_unlock(&vfsmount_lock);
	} while (err == -EAGAIN);
	if (err)
		return err;
	mnt->mnt_group_id = id;
	return 0;
}

// Call with vfsmount_lock held, which guards the ida.
void mount_group_id_release(struct vfsmount *mnt)
{
	ida_remove(&mount_group_ids, mnt->mnt_group_id);
	mnt->mnt_group_id = 0;
}

// Undoes a partial mount_group_ids_invent. An id on a mount that is not yet shared marks it as
// freshly given; end is excluded, as its allocation failed.
void mount_group_ids_cleanup(struct vfsmount *mnt, struct vfsmount *end)
{
	for (struct vfsmount *p = mnt; p != end; p = mount_tree_next(p, mnt)) {
		if (p->mnt_group_id && !mount_is_shared(p)) {
			spin_lock(&vfsmount_lock);
			mount_group_id_release(p);
			spin_unlock(&vfsmount_lock);
		}
	}
}

// Gives an id to each mount that has none, leaving shared ones with theirs. On error the ids
// handed out so far are taken back.
int mount_group_ids_invent(struct vfsmount *mnt, int recurse)
{
	for (struct vfsmount *p = mnt; p; p = recurse ? mount_tree_next(p, mnt) : nullptr) {
		if (!p->mnt_group_id && !mount_is_shared(p)) {
			if (int err = mount_group_id_alloc(p); err) {
				mount_group_ids_cleanup(mnt, p);
				return err;
			}
		}
	}
	return 0;
}

} // extern "C"
