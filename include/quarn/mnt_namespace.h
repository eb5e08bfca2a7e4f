#pragma once
// The mount namespace: the tree of mounts a set of tasks shares.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/wait.h>

struct fs_struct;
struct vfsmount;

struct mnt_namespace {
	atomic_t count;
	struct vfsmount *root;
	struct list_head list; // every mount, in tree order, under mount_lock
	wait_queue_head_t poll; // readers of the mount tables waiting for a change
	int event;
};

EXTERN_C_BEGIN
// A copy of ns for new_fs with CLONE_NEWNS, else ns with a reference; or an
// error pointer.
struct mnt_namespace *mount_ns_copy(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs);
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
void mnt_ns_free(struct mnt_namespace *ns);
// The boot namespace, around rootfs.
extern struct mnt_namespace *init_mnt_ns;
EXTERN_C_END
