#pragma once
// The walk's parts that the open path shares with the lookup code.
#include <quarn/fs.h>
#include <quarn/namei.h>

// Devices, FIFOs and sockets: writing them does not write the filesystem.
static inline bool special_inode(const struct inode *inode)
{
	unsigned int m = inode->i_mode;
	return S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m);
}

EXTERN_C_BEGIN
// Down through everything mounted on the entry; owns_mnt says whether the
// starting mount reference is the caller's to drop. True when it moved.
bool walk_follow_mounts(struct path *p, bool owns_mnt);
// A found path that shares the nameidata's mount unless it crossed one:
// it replaces the current path, or is dropped.
void path_to_nameidata(struct path *found, struct nameidata *nd);
void path_put_conditional(struct path *found, struct nameidata *nd);
// The walk over a string from the current path, retried once with
// WALK_REVAL after -ESTALE.
int path_walk_retry(const char *name, struct nameidata *nd);
// A link's follow operation and its body's walk, without the nesting
// checks and counters; consumes the link path's references.
int link_follow_body(struct path *link, struct nameidata *nd);
// A name missing from the cache, asked of the directory's filesystem.
struct dentry *lookup_miss(struct dentry *parent, struct qstr *name, struct nameidata *nd);
// A name under a directory whose mutex the caller holds.
struct dentry *lookup_in_dir(struct qstr *name, struct dentry *base, struct nameidata *nd);
int path_lookup_with_intent(int dfd, const char *name, unsigned int flags, struct nameidata *nd, int open_flags,
			    int create_mode);
EXTERN_C_END
