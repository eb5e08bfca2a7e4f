// Path-name lookup: from a string to a place in the tree, one component at
// a time through the dentry cache, asking the filesystem only on a miss,
// crossing mounts both ways and following links within the task's limits.
#include <quarn/namei.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/identity.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/pagemap.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/user_ptr.h>
#include "namei_internal.h"
#include <quarn/mm.h>
#include <quarn/writeback.h>

namespace {

// Where user memory ends for the calling task, or 0 for a kernel caller
// whose copies may reach anything.
unsigned long user_name_top()
{
	// Under KERNEL_ADDR_LIMIT names may lie in kernel memory, so getname must not clip them; it
	// reads 0 as no limit.
	if (current_thread_info()->addr_limit == KERNEL_ADDR_LIMIT)
		return 0;
	// The two 32-bit limits are 3 GiB and 8 KiB short of 4 GiB.
	if (test_ti_thread_flag(current_thread_info(), TI_IA32))
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000ul : 0xffffe000ul;
	return TASK_SIZE_64;
}

// The references are taken while fs->lock is held. Otherwise another thread sharing the fs_struct
// could change the path and drop its last reference between the copy and path_get.
void set_path_from_fs(struct path *to, bool root)
{
	struct fs_struct *fs = current->fs;
	read_lock(&fs->lock);
	*to = root ? fs->root : fs->pwd;
	path_get(to);
	read_unlock(&fs->lock);
}

// Both halves must match, since one dentry can be reached through several mounts.
bool is_task_root(const struct path *p)
{
	struct fs_struct *fs = current->fs;
	read_lock(&fs->lock);
	bool at_root = p->dentry == fs->root.dentry && p->mnt == fs->root.mnt;
	read_unlock(&fs->lock);
	return at_root;
}

// One step up, never above the task's root. At the root of a mount it first moves to the mount
// point in the parent mount and tries again, so ".." from a filesystem mounted on /mnt ends in /.
void walk_dotdot(struct nameidata *nd)
{
	for (;;) {
		struct dentry *old = nd->path.dentry;
		if (is_task_root(&nd->path))
			break;
		spin_lock(&dcache_lock);
		if (old != nd->path.mnt->mnt_root) {
			nd->path.dentry = dget(old->d_parent);
			spin_unlock(&dcache_lock);
			dput(old);
			break;
		}
		spin_unlock(&dcache_lock);
		spin_lock(&vfsmount_lock);
		struct vfsmount *parent = nd->path.mnt->mnt_parent;
		// A mount that is its own parent is the top of its tree, so ".." stays where it is.
		if (parent == nd->path.mnt) {
			spin_unlock(&vfsmount_lock);
			break;
		}
		// New references are taken under the lock and before the old ones go. The loop then
		// repeats, as the mount point may be the task's root or the root of its own mount.
		mntget(parent);
		nd->path.dentry = dget(nd->path.mnt->mnt_mountpoint);
		spin_unlock(&vfsmount_lock);
		dput(old);
		mntput(nd->path.mnt);
		nd->path.mnt = parent;
	}
	// The place reached may itself be covered by a mount. nd owns its mount reference, hence true.
	walk_follow_mounts(&nd->path, true);
}

// Search permission inline, for directories without their own check.
int walk_exec_permission(struct inode *inode)
{
	// Only the first class that fits counts. An owner facing mode 0070 gets 0070 >> 6 = 0 and is
	// refused despite the group bits, unless a capability below helps.
	unsigned int mode = inode->i_mode;
	if (current->fsuid == inode->i_uid)
		mode >>= 6;
	else if (in_group_p(inode->i_gid))
		mode >>= 3;
	// CAP_DAC_OVERRIDE needs some execute bit except on a directory; CAP_DAC_READ_SEARCH helps on
	// directories only.
	if (!(mode & PERM_EXEC) && !((inode->i_mode & 0111) && capable(CAP_DAC_OVERRIDE)) &&
	    !(S_ISDIR(inode->i_mode) && (capable(CAP_DAC_OVERRIDE) || capable(CAP_DAC_READ_SEARCH))))
		return -EACCES;
	return security_inode_permission(inode, PERM_EXEC);
}

// A cached entry checked by its filesystem: kept, dropped (null, so the
// caller asks the filesystem) or an error.
struct dentry *do_revalidate(struct dentry *dentry, struct nameidata *nd)
{
	int status = dentry->d_op->d_revalidate(dentry, nd);
	if (status > 0)
		return dentry;
	if (status < 0) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(status);
	}
	// A non-zero result means the entry could not be dropped, so it stays in use.
	if (!d_invalidate(dentry)) {
		dput(dentry);
		return nullptr;
	}
	return dentry;
}

// Lets a filesystem replace the plain byte hash, which one that ignores case must do. It has to
// run before d_lookup, which searches by that hash.
int component_rehash(struct dentry *dir, struct qstr *name)
{
	if (dir->d_op && dir->d_op->d_hash)
		return dir->d_op->d_hash(dir, name);
	return 0;
}

bool needs_revalidate(struct dentry *dentry) { return dentry->d_op && dentry->d_op->d_revalidate; }

// A miss: under the directory's mutex, look again and else ask the
// filesystem.
struct dentry *lookup_from_fs(struct dentry *parent, struct qstr *name, struct nameidata *nd)
{
	struct inode *dir = parent->d_inode;
	mutex_lock(&dir->i_mutex);
	// Another task may have added the name while this one waited for the mutex; without a second
	// look the same name could get two dentries.
	struct dentry *result = d_lookup(parent, name);
	if (!result) {
		result = lookup_miss(parent, name, nd);
		mutex_unlock(&dir->i_mutex);
		return result;
	}
	mutex_unlock(&dir->i_mutex);
	// Done after the mutex is released. If this entry is dropped as well, the lookup ends with
	// -ENOENT instead of trying again.
	if (needs_revalidate(result)) {
		result = do_revalidate(result, nd);
		if (!result)
			result = (struct dentry *)ERR_PTR(-ENOENT);
	}
	return result;
}

// Finds one component without moving nd. found owns its dentry, which may be negative, but borrows
// nd's mount unless a mount was crossed. That is why path_to_nameidata and path_put_conditional
// compare the two mounts.
int walk_lookup(struct nameidata *nd, struct qstr *name, struct path *found)
{
	int err = component_rehash(nd->path.dentry, name);
	if (err < 0)
		return err;
	struct dentry *dentry = d_lookup(nd->path.dentry, name);
	if (dentry && needs_revalidate(dentry))
		dentry = do_revalidate(dentry, nd);
	if (!dentry)
		dentry = lookup_from_fs(nd->path.dentry, name, nd);
	if (IS_ERR(dentry))
		return (int)PTR_ERR(dentry);
	found->mnt = nd->path.mnt;
	found->dentry = dentry;
	walk_follow_mounts(found, false);
	return 0;
}

// link_count is the nesting and falls again on return; total_link_count only grows during a walk,
// so a long chain of links ends in -ELOOP too. link's references are used up in every case, and
// nd's path as well on an error.
int walk_follow_link(struct path *link, struct nameidata *nd)
{
	struct task_struct *tsk = current;
	int err = -ELOOP;
	if (tsk->link_count >= MAX_NESTED_LINKS || tsk->total_link_count >= MAX_TOTAL_LINKS)
		goto loop;
	BUG_ON(nd->depth >= MAX_NESTED_LINKS);
	cond_resched();
	err = security_inode_follow_link(link->dentry, nd);
	if (err)
		goto loop;
	tsk->link_count++;
	tsk->total_link_count++;
	nd->depth++;
	err = link_follow_body(link, nd);
	tsk->link_count--;
	nd->depth--;
	return err;
loop:
	path_put_conditional(link, nd);
	path_put(&nd->path);
	return err;
}

// A walk that ends on "." or ".." (or on its start) revalidates where it
// ended on filesystems that ask for it: 0, or -ESTALE with nd's path let go.
static int revalidate_end(struct nameidata *nd)
{
	struct dentry *d = nd->path.dentry;
	// Only a 0 from d_revalidate counts as stale. The -ESTALE makes path_walk_retry start over
	// with WALK_REVAL.
	if (d && d->d_sb && (d->d_sb->s_type->fs_flags & FS_REVAL_DOT) && d->d_op && d->d_op->d_revalidate &&
	    !d->d_op->d_revalidate(d, nd)) {
		path_put(&nd->path);
		return -ESTALE;
	}
	return 0;
}

// Reads the component *name starts with into comp (its hash too) and
// moves *name past it. Returns the byte that ends it: '/' or 0.
static unsigned int read_component(const char **name, struct qstr *comp)
{
	// The first byte is taken without a test, so *name must not be empty or start with '/'. For
	// "usr/bin" comp gets length 3 and '/' is returned. comp points into the string and copies
	// nothing.
	const char *p = *name;
	comp->name = (const unsigned char *)p;
	unsigned int c = (unsigned char)*p;
	u32 hash = 0;
	do {
		p++;
		hash = partial_name_hash(c, hash);
		c = (unsigned char)*p;
	} while (c && c != '/');
	comp->len = (u32)(p - (const char *)comp->name);
	comp->hash = hash;
	*name = p;
	return c;
}

// Steps nd into the directory comp names, through a symbolic link if it is
// one. 0 with its inode in *inodep, or the error with nd's path let go.
static int walk_inner_component(struct nameidata *nd, struct qstr *comp, struct inode **inodep)
{
	struct path next;
	int err = walk_lookup(nd, comp, &next);
	if (err)
		goto put;
	{
		err = -ENOENT;
		struct inode *inode = next.dentry->d_inode;
		// A negative dentry: the cache knows that the name doesn't exist.
		if (!inode)
			goto out_dput;
		err = -ENOTDIR;
		if (!inode->i_op)
			goto out_dput;
		if (inode->i_op->follow_link) {
			// A failed follow has let nd's path go.
			if ((err = walk_follow_link(&next, nd)))
				return err;
			err = -ENOENT;
			inode = nd->path.dentry->d_inode;
			if (!inode)
				goto put;
			err = -ENOTDIR;
			if (!inode->i_op)
				goto put;
		} else {
			path_to_nameidata(&next, nd);
		}
		err = -ENOTDIR;
		// More components follow, so the place reached must be able to look names up.
		if (!inode->i_op->lookup)
			goto put;
		*inodep = inode;
		return 0;
	}
out_dput:
	path_put_conditional(&next, nd);
put:
	path_put(&nd->path);
	return err;
}

// The walk's last component under lookup_flags: its parent kept for
// WALK_PARENT, else nd moved onto it (following a link for WALK_FOLLOW,
// which must be a directory for WALK_DIRECTORY). 0, or the error with
// nd's path let go.
static int walk_last_component(struct nameidata *nd, struct qstr *comp, unsigned int lookup_flags)
{
	// Clears WALK_CONTINUE for the last component, unless lookup_flags carries it: the end of a
	// link body met midway in an outer walk is not the end of that walk.
	nd->flags &= lookup_flags | ~WALK_CONTINUE;
	if (lookup_flags & WALK_PARENT) {
		// last points into the walked string, which must therefore outlive its use.
		nd->last = *comp;
		nd->last_type = COMPONENT_NORMAL;
		if (comp->name[0] != '.' || comp->len > 2)
			return 0;
		if (comp->len == 1)
			nd->last_type = COMPONENT_DOT;
		else if (comp->name[1] == '.')
			nd->last_type = COMPONENT_DOTDOT;
		else
			return 0;
		return revalidate_end(nd);
	}
	if (comp->name[0] == '.' && comp->len <= 2) {
		if (comp->len == 1)
			return revalidate_end(nd);
		if (comp->name[1] == '.') {
			walk_dotdot(nd);
			return revalidate_end(nd);
		}
	}
	struct path next;
	int err = walk_lookup(nd, comp, &next);
	if (err)
		goto put;
	{
		struct inode *inode = next.dentry->d_inode;
		// Without WALK_FOLLOW nd ends on the link itself. A missing name also takes the else
		// branch, and the check after it turns that into -ENOENT.
		if ((lookup_flags & WALK_FOLLOW) && inode && inode->i_op && inode->i_op->follow_link) {
			if ((err = walk_follow_link(&next, nd)))
				return err;
			inode = nd->path.dentry->d_inode;
		} else {
			path_to_nameidata(&next, nd);
		}
		err = -ENOENT;
		if (!inode)
			goto put;
		err = -ENOTDIR;
		if ((lookup_flags & WALK_DIRECTORY) && (!inode->i_op || !inode->i_op->lookup))
			goto put;
	}
	return 0;
put:
	path_put(&nd->path);
	return err;
}

// Walks name from nd's start, one component at a time, with nd's flags
// for the last. 0 with nd on the result (or its parent), or the error
// with nd's path let go.
int path_walk_components(const char *name, struct nameidata *nd)
{
	// Kept apart because the loop sets WALK_CONTINUE in nd->flags, and walks of link bodies change
	// those flags too.
	unsigned int lookup_flags = nd->flags;
	while (*name == '/')
		name++;
	if (!*name)
		return revalidate_end(nd);
	struct inode *inode = nd->path.dentry->d_inode;
	// The start is held to what a later component is: a directory a walk
	// can go through (an inotify instance's root passes for a directory
	// but cannot look names up).
	if (!inode->i_op || !inode->i_op->lookup) {
		path_put(&nd->path);
		return -ENOTDIR;
	}
	// Inside a link body the outer walk's wishes, such as WALK_PARENT, don't apply: the body is
	// resolved to its end, links included.
	if (nd->depth)
		lookup_flags = WALK_FOLLOW | (nd->flags & WALK_CONTINUE);

	for (;;) {
		nd->flags |= WALK_CONTINUE;
		// Search permission is checked on the current directory before every component, "." and
		// ".." included.
		int err = inode->i_op && inode->i_op->permission ? vfs_permission(nd, PERM_EXEC)
								  : walk_exec_permission(inode);
		if (err) {
			path_put(&nd->path);
			return err;
		}
		struct qstr comp;
		if (!read_component(&name, &comp))
			return walk_last_component(nd, &comp, lookup_flags);
		while (*++name == '/')
			;
		// Only slashes were left: in "a/b/" the last component is b, which must be a directory and
		// is followed if it is a link.
		if (!*name)
			return walk_last_component(nd, &comp, lookup_flags | WALK_FOLLOW | WALK_DIRECTORY);
		if (comp.name[0] == '.' && comp.len <= 2) {
			if (comp.len == 1)
				continue;
			if (comp.name[1] == '.') {
				walk_dotdot(nd);
				inode = nd->path.dentry->d_inode;
				continue;
			}
		}
		if ((err = walk_inner_component(nd, &comp, &inode)))
			return err;
	}
}

// Resets the count of links for a new walk. Link bodies enter through path_walk_retry instead, so
// they add to the same count.
int walk_path(const char *name, struct nameidata *nd)
{
	current->total_link_count = 0;
	return path_walk_retry(name, nd);
}

// A single name for lookup_one_len and its unchecked form.
int name_check(const char *name, int len, struct qstr *q)
{
	q->name = (const unsigned char *)name;
	q->len = (u32)len;
	if (!len)
		return -EACCES;
	u32 hash = 0;
	// Hashes as read_component does, so both ways of naming an entry find the same dentry. A '/'
	// or a NUL within len gives -EACCES.
	while (len--) {
		unsigned int c = (unsigned char)*name++;
		if (c == '/' || c == '\0')
			return -EACCES;
		hash = partial_name_hash(c, hash);
	}
	q->hash = hash;
	return 0;
}

// An absolute name ignores dfd. After an error nd->path holds no references, so there is nothing
// for the caller to release.
int nd_init_start(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	nd->last_type = COMPONENT_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	if (*name == '/') {
		set_path_from_fs(&nd->path, true);
		return 0;
	}
	if (dfd == AT_FDCWD) {
		set_path_from_fs(&nd->path, false);
		return 0;
	}
	int fput_needed;
	struct file *file = fget_fast((unsigned int)dfd, &fput_needed);
	if (!file)
		return -EBADF;
	int err = -ENOTDIR;
	if (S_ISDIR(file->f_dentry->d_inode->i_mode))
		err = file_permission(file, PERM_EXEC);
	if (!err) {
		// nd takes its own references before the file is let go below.
		nd->path = file->f_path;
		path_get(&nd->path);
	}
	if (fput_needed)
		fput(file);
	return err;
}

// The last component's page goes away with its link: copy the name.
int keep_last_name(struct nameidata *nd)
{
	char *name = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!name) {
		path_put(&nd->path);
		return -ENOMEM;
	}
	// Copies up to the NUL, so a slash after the component can still be seen at name[len]. The
	// copy comes from names_cachep, so putname is what frees it.
	strcpy(name, (const char *)nd->last.name);
	nd->last.name = (const unsigned char *)name;
	return 0;
}

struct page *link_page_get(struct dentry *dentry)
{
	struct address_space *mapping = dentry->d_inode->i_mapping;
	page_filler_t filler = [](void *data, struct page *page) {
		struct address_space *m = (struct address_space *)data;
		return m->a_ops->readpage(nullptr, page);
	};
	return read_cache_page(mapping, 0, filler, mapping);
}

} // namespace

// The walk's parts the open path shares.
void path_to_nameidata(struct path *found, struct nameidata *nd)
{
	dput(nd->path.dentry);
	// With equal mounts found only borrowed nd's reference; dropping it would take away the one nd
	// goes on using.
	if (nd->path.mnt != found->mnt)
		mntput(nd->path.mnt);
	nd->path = *found;
}

// Must run while nd->path is still held, since the comparison tells whether found owns its mount.
void path_put_conditional(struct path *found, struct nameidata *nd)
{
	dput(found->dentry);
	if (found->mnt != nd->path.mnt)
		mntput(found->mnt);
}

static noinline bool walk_mounts_down(struct path *p, bool owns_mnt);

// Few entries are mount points: the test comes before any frame.
bool walk_follow_mounts(struct path *p, bool owns_mnt)
{
	if (likely(!d_mountpoint(p->dentry)))
		return false;
	return walk_mounts_down(p, owns_mnt);
}

static noinline bool walk_mounts_down(struct path *p, bool owns_mnt)
{
	bool crossed = false;
	while (d_mountpoint(p->dentry)) {
		// d_mountpoint only says that something is mounted on this dentry in some mount; the
		// lookup decides for p->mnt.
		struct vfsmount *mounted = mount_lookup(p->mnt, p->dentry);
		if (!mounted)
			break;
		dput(p->dentry);
		if (owns_mnt)
			mntput(p->mnt);
		// p->mnt now holds a reference of its own, which the next turn must drop. Two filesystems
		// stacked on one directory take two turns.
		owns_mnt = crossed = true;
		p->mnt = mounted;
		p->dentry = dget(mounted->mnt_root);
	}
	return crossed;
}

// The caller holds the directory's i_mutex, as lookup_from_fs and lookup_create do; this keeps two
// tasks from adding the same name at once.
struct dentry *lookup_miss(struct dentry *parent, struct qstr *name, struct nameidata *nd)
{
	struct inode *dir = parent->d_inode;
	if (dir->i_flags & INODE_DEAD)
		return (struct dentry *)ERR_PTR(-ENOENT);
	// Callers that start below the walk (lookup_one_len) meet the same rule.
	if (!dir->i_op || !dir->i_op->lookup)
		return (struct dentry *)ERR_PTR(-ENOTDIR);
	struct dentry *dentry = d_alloc(parent, name);
	if (!dentry)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	// Null means the filesystem used the dentry it was given. Otherwise an existing dentry or an
	// error takes its place, and the new one is dropped.
	struct dentry *result = dir->i_op->lookup(dir, dentry, nd);
	if (!result)
		return dentry;
	dput(dentry);
	return result;
}

int path_walk_retry(const char *name, struct nameidata *nd)
{
	// A failed walk uses up nd's references, so a second pair is held for another try from the
	// same start. There is one retry; a second -ESTALE goes to the caller.
	struct path save = nd->path;
	path_get(&save);
	int result = path_walk_components(name, nd);
	if (result == -ESTALE) {
		nd->path = save;
		path_get(&nd->path);
		nd->flags |= WALK_REVAL;
		result = path_walk_components(name, nd);
	}
	path_put(&save);
	return result;
}

int link_follow_body(struct path *link, struct nameidata *nd)
{
	struct dentry *dentry = link->dentry;
	touch_atime(link->mnt, dentry);
	nd_set_link(nd, nullptr);
	// On different mounts nd takes over link's references, and dget gives link its dentry back.
	// The mntget below then covers both cases, a mount handed over or one only borrowed, so that
	// path_put(link) at the end balances.
	if (link->mnt != nd->path.mnt) {
		path_to_nameidata(link, nd);
		dget(dentry);
	}
	mntget(link->mnt);
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, nd);
	int err;
	if (IS_ERR(cookie)) {
		// the walk owns the current path still: drop it so a failed
		// follow leaves nothing behind
		err = (int)PTR_ERR(cookie);
		path_put(&nd->path);
	} else {
		// A null body means there is no text left to walk and nd stays where follow_link put it.
		// put_link comes after the walk because the body may lie in a page the cookie holds.
		char *body = nd_get_link(nd);
		err = body ? vfs_follow_link(nd, body) : 0;
		if (dentry->d_inode->i_op->put_link)
			dentry->d_inode->i_op->put_link(dentry, nd, cookie);
	}
	path_put(link);
	return err;
}

extern "C" {

// Returns a kernel copy that the caller frees with putname, or an error pointer that must not be
// passed to it.
char *getname(user_in<char> filename)
{
	char *buf = (char *)kmem_cache_alloc(names_cachep, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	long limit = PATH_MAX;
	long err = 0;
	if (unsigned long top = user_name_top()) {
		// Keeps the copy inside user memory: a name that starts 10 bytes below top gets a limit of
		// 10 instead of PATH_MAX.
		unsigned long at = filename.addr();
		if (at >= top)
			err = -EFAULT;
		else if (top - at < PATH_MAX)
			limit = (long)(top - at);
	}
	if (!err) {
		// An empty name gives -ENOENT. A count that reaches the limit means no terminator was
		// found in time, hence -ENAMETOOLONG.
		long n = strncpy_from(buf, filename, limit);
		if (n < 0)
			err = n;
		else if (n == 0)
			err = -ENOENT;
		else if (n >= limit)
			err = -ENAMETOOLONG;
	}
	if (err) {
		putname(buf);
		return (char *)ERR_PTR(err);
	}
	return buf;
}
EXPORT_SYMBOL(getname);

void putname(const char *name) { kmem_cache_free(names_cachep, (void *)name); }
EXPORT_SYMBOL(putname);

int path_lookup_at(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
	int err = nd_init_start(dfd, name, flags, nd);
	if (err)
		return err;
	return walk_path(name, nd);
}

int path_lookup(const char *name, unsigned int flags, struct nameidata *nd)
{
	return path_lookup_at(AT_FDCWD, name, flags, nd);
}
EXPORT_SYMBOL(path_lookup);

// Starts at the given place instead of the task's own, with references of its own, so the caller
// keeps its pair.
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name, unsigned int flags,
		    struct nameidata *nd)
{
	nd->last_type = COMPONENT_ROOT;
	nd->flags = flags;
	nd->depth = 0;
	nd->path.dentry = dget(dentry);
	nd->path.mnt = mntget(mnt);
	return walk_path(name, nd);
}
EXPORT_SYMBOL(vfs_path_lookup);

int user_path_at(int dfd, user_in<char> name, unsigned int flags, struct path *path)
{
	// With WALK_PARENT nd.last would point into tmp, which is freed before returning.
	BUG_ON(flags & WALK_PARENT);
	char *tmp = getname(name);
	if (IS_ERR(tmp))
		return (int)PTR_ERR(tmp);
	struct nameidata nd;
	int err = path_lookup_at(dfd, tmp, flags, &nd);
	putname(tmp);
	if (!err)
		*path = nd.path;
	return err;
}
EXPORT_SYMBOL(user_path_at);

// On success nd->last points into *name_out, so the caller must keep that string until it is done
// with nd->last and then free it with putname.
int lookup_user_parent(int dfd, user_in<char> name, struct nameidata *nd, char **name_out)
{
	char *s = getname(name);
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	int err = path_lookup_at(dfd, s, WALK_PARENT, nd);
	if (err)
		putname(s);
	else
		*name_out = s;
	return err;
}

// Walks a link's text from nd's path, the directory holding the link, or from the task's root if
// the text starts with '/'. On any error nd's path has been let go.
int vfs_follow_link(struct nameidata *nd, const char *link)
{
	if (IS_ERR(link)) {
		path_put(&nd->path);
		return (int)PTR_ERR(link);
	}
	if (*link == '/') {
		path_put(&nd->path);
		set_path_from_fs(&nd->path, true);
	}
	int res = path_walk_retry(link, nd);
	// walk_follow_link raises depth, so 0 means that some other caller is following a final link.
	// Only then can the last name be needed after the link's text is gone.
	if (nd->depth || res || nd->last_type != COMPONENT_NORMAL)
		return res;
	return keep_last_name(nd);
}
EXPORT_SYMBOL(vfs_follow_link);

// Reaches lookup_miss without taking i_mutex, so the caller must hold base's. nd may be null, as
// it is from lookup_one_len.
struct dentry *lookup_in_dir(struct qstr *name, struct dentry *base, struct nameidata *nd)
{
	int err = component_rehash(base, name);
	if (err < 0)
		return (struct dentry *)ERR_PTR(err);
	struct dentry *dentry = d_lookup(base, name);
	if (dentry && needs_revalidate(dentry))
		dentry = do_revalidate(dentry, nd);
	if (!dentry)
		dentry = lookup_miss(base, name, nd);
	return dentry;
}

struct dentry *lookup_last_component(struct nameidata *nd)
{
	int err = inode_permission(nd->path.dentry->d_inode, PERM_EXEC);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_in_dir(&nd->last, nd->path.dentry, nd);
}

struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
	struct qstr q;
	int err = name_check(name, len, &q);
	if (!err)
		err = inode_permission(base->d_inode, PERM_EXEC);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_in_dir(&q, base, nullptr);
}
EXPORT_SYMBOL(lookup_one_len);

// Differs from lookup_one_len in skipping the search permission check on base.
struct dentry *lookup_one_unchecked(const char *name, struct dentry *base)
{
	struct qstr q;
	int err = name_check(name, (int)strlen(name), &q);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	return lookup_in_dir(&q, base, nullptr);
}
EXPORT_SYMBOL(lookup_one_unchecked);

struct dentry *lookup_create(struct nameidata *nd, int is_dir)
{
	// The mutex stays held on return, errors included, so the caller unlocks it in every case.
	mutex_lock(&nd->path.dentry->d_inode->i_mutex);
	if (nd->last_type != COMPONENT_NORMAL)
		return (struct dentry *)ERR_PTR(-EEXIST);
	nd->flags &= ~WALK_PARENT;
	nd->flags |= WALK_CREATE;
	nd->intent.open.flags = O_EXCL;
	struct dentry *dentry = lookup_last_component(nd);
	if (IS_ERR(dentry))
		return dentry;
	if (dentry->d_inode) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-EEXIST);
	}
	// Making a non-directory as "foo/" is refused: last is "foo" with length 3, and the byte at
	// index 3 is the slash.
	if (!is_dir && nd->last.name[nd->last.len]) {
		dput(dentry);
		return (struct dentry *)ERR_PTR(-ENOENT);
	}
	return dentry;
}
EXPORT_SYMBOL(lookup_create);

int path_lookup_with_intent(int dfd, const char *name, unsigned int flags, struct nameidata *nd, int open_flags,
			    int create_mode)
{
	struct file *filp = get_empty_filp();
	if (!filp)
		return -ENFILE;
	nd->intent.open.file = filp;
	nd->intent.open.flags = open_flags;
	nd->intent.open.create_mode = create_mode;
	int err = path_lookup_at(dfd, name, flags | WALK_OPEN, nd);
	// The lookup may have replaced the file with an error pointer. The walk itself then succeeded,
	// so nd's path has to be dropped here; if the walk failed, it is already gone.
	if (IS_ERR(nd->intent.open.file)) {
		if (!err) {
			err = (int)PTR_ERR(nd->intent.open.file);
			path_put(&nd->path);
		}
	} else if (err) {
		open_intent_release(nd);
	}
	return err;
}

int path_lookup_for_open(int dfd, const char *name, unsigned int flags, struct nameidata *nd, int open_flags)
{
	return path_lookup_with_intent(dfd, name, flags, nd, open_flags, 0);
}

void open_intent_release(struct nameidata *nd)
{
	struct file *file = nd->intent.open.file;
	// Without a dentry the file was never opened, so the normal fput path doesn't apply.
	if (!file->f_path.dentry)
		file_put_unopened(file);
	else
		fput(file);
}
EXPORT_SYMBOL(open_intent_release);

// Links in the page cache.
int vfs_readlink(struct dentry *dentry, user_out<char> buffer, int buflen, const char *link)
{
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	// Longer text is cut without an error and no terminator is written: "hello" into 4 bytes gives
	// "hell" and returns 4.
	size_t len = strlen(link);
	if (len > (size_t)buflen)
		len = (size_t)buflen;
	if (copy_to(buffer, link, len))
		return -EFAULT;
	return (int)len;
}
EXPORT_SYMBOL(vfs_readlink);

int generic_readlink(struct dentry *dentry, user_out<char> buffer, int buflen)
{
	// Only the link text is wanted, so nd serves as a holder for nd_set_link and its path is never
	// set or used.
	struct nameidata nd;
	nd.depth = 0;
	void *cookie = dentry->d_inode->i_op->follow_link(dentry, &nd);
	if (IS_ERR(cookie))
		return (int)PTR_ERR(cookie);
	int res = vfs_readlink(dentry, buffer, buflen, nd_get_link(&nd));
	if (dentry->d_inode->i_op->put_link)
		dentry->d_inode->i_op->put_link(dentry, &nd, cookie);
	return res;
}
EXPORT_SYMBOL(generic_readlink);

int page_readlink(struct dentry *dentry, user_out<char> buffer, int buflen)
{
	struct page *page = link_page_get(dentry);
	if (IS_ERR(page))
		return (int)PTR_ERR(page);
	int res = vfs_readlink(dentry, buffer, buflen, (const char *)page_address(page));
	page_cache_release(page);
	return res;
}
EXPORT_SYMBOL(page_readlink);

void *page_follow_link_light(struct dentry *dentry, struct nameidata *nd)
{
	struct page *page = link_page_get(dentry);
	// The error travels as the link text with a null cookie. vfs_follow_link and vfs_readlink find
	// it there, and page_put_link has no page to release.
	if (IS_ERR(page)) {
		nd_set_link(nd, (char *)page);
		return nullptr;
	}
	nd_set_link(nd, (char *)page_address(page));
	return page;
}
EXPORT_SYMBOL(page_follow_link_light);

void page_put_link(struct dentry *dentry, struct nameidata *nd, void *cookie)
{
	if (cookie)
		page_cache_release((struct page *)cookie);
}
EXPORT_SYMBOL(page_put_link);

int __page_symlink(struct inode *inode, const char *symname, int len, int nofs)
{
	struct address_space *mapping = inode->i_mapping;
	unsigned int flags = WRITE_UNINTERRUPTIBLE | (nofs ? WRITE_NOFS : 0);
	// len is one more than the bytes stored: a len of 4 writes 3.
	unsigned int body = (unsigned int)len - 1;
	for (;;) {
		struct page *page;
		void *fsdata;
		int err = pagecache_write_begin(nullptr, mapping, 0, body, flags, &page, &fsdata);
		if (err)
			return err;
		memcpy(page_address(page), symname, body);
		err = pagecache_write_end(nullptr, mapping, 0, body, body, page, fsdata);
		if (err < 0)
			return err;
		// A short write goes round again and rewrites the whole text from offset 0.
		if ((unsigned int)err >= body)
			break;
	}
	__mark_inode_dirty(inode, I_DIRTY);
	return 0;
}
EXPORT_SYMBOL(__page_symlink);

int page_symlink(struct inode *inode, const char *symname, int len)
{
	// A mapping whose allocations may not enter the filesystem has no __GFP_FS in its mask, which
	// makes nofs 1.
	return __page_symlink(inode, symname, len, !(mapping_gfp_mask(inode->i_mapping) & __GFP_FS));
}
EXPORT_SYMBOL(page_symlink);

const struct inode_operations page_symlink_inode_operations = {
	.readlink = generic_readlink,
	.follow_link = page_follow_link_light,
	.put_link = page_put_link,
};
EXPORT_SYMBOL(page_symlink_inode_operations);

} // extern "C"
