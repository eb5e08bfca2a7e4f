#pragma once
// The mount namespace: the tree of mounts a set of tasks shares.
#include <quarn/compiler.h>

struct mnt_namespace;
struct fs_struct;

EXTERN_C_BEGIN
// A copy of ns for new_fs with CLONE_NEWNS, else ns with a reference; or an
// error pointer. ns is null until the root is mounted.
struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
EXTERN_C_END
