#pragma once
// A place in the file tree: a mount and a directory entry on it, each
// holding a reference while the path is kept.
#include <quarn/compiler.h>

struct vfsmount;
struct dentry;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};

EXTERN_C_BEGIN
// A mount and entry reference each.
void path_get(struct path *path);
void path_put(struct path *path);
EXTERN_C_END
