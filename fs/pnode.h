/*
 * Declares the clone, copy, propagate and unmount operations on vfsmount trees and defines small
 * inline tests of a mount's state. The tests read the mount's own fields: sharing is a flag bit,
 * slavery a non-null mnt_master, and newness a null mnt_ns. The inline helpers take no lock, so
 * the caller must keep the mount stable around them.
 */
#pragma once
// What the mount code and the propagation code share inside this folder.
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/mnt_namespace.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>

EXTERN_C_BEGIN
// Serialises every change of the tree; the mount tables read under it.
extern struct rwsem namespace_sem;

struct vfsmount *mount_clone(struct vfsmount *old, struct dentry *root, int flag);
struct vfsmount *mount_tree_copy(struct vfsmount *mnt, struct dentry *dentry, int flag);
void mount_set_mountpoint(struct vfsmount *mnt, struct dentry *dentry, struct vfsmount *child);
// Under vfsmount_lock.
void mount_tree_umount(struct vfsmount *mnt, int propagate, struct list_head *kill);
void mounts_release(struct list_head *head);

struct vfsmount *propagation_step(struct vfsmount *m, struct vfsmount *origin);
[[nodiscard]] int propagation_mount(struct vfsmount *dest, struct dentry *dentry, struct vfsmount *source,
				    struct list_head *tree_list);
int propagation_umount(struct list_head *list);
[[nodiscard]] int mount_group_id_alloc(struct vfsmount *mnt);
void mount_group_id_release(struct vfsmount *mnt);
[[nodiscard]] int mount_group_ids_invent(struct vfsmount *mnt, int recurse);
void mount_group_ids_cleanup(struct vfsmount *mnt, struct vfsmount *end);
EXTERN_C_END

static inline int mount_is_shared(const struct vfsmount *m) { return m->mnt_flags & MOUNT_SHARED; }
static inline int mount_is_slave(const struct vfsmount *m) { return m->mnt_master != nullptr; }
// The masked bit itself comes back, so test it for non-zero rather than compare it with 1.
static inline int mount_is_unbindable(const struct vfsmount *m) { return m->mnt_flags & MOUNT_UNBINDABLE; }
static inline int mount_is_new(const struct vfsmount *m) { return !m->mnt_ns; }
// Clearing the whole propagation group first makes shared replace the earlier type instead of
// joining it.
static inline void mount_set_shared(struct vfsmount *m)
{
	m->mnt_flags = (m->mnt_flags & ~MOUNT_PROPAGATION_FLAGS) | MOUNT_SHARED;
}
// A mount whose mnt_share points to itself gets itself back.
static inline struct vfsmount *next_peer(struct vfsmount *m)
{
	return list_entry(m->mnt_share.next, struct vfsmount, mnt_share);
}
