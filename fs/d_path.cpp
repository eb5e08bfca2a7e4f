// Path names of cached entries. Every renderer builds its string backwards
// from the end of the caller's buffer and returns where it starts.
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/user_ptr.h>
#include <quarn/fs_struct.h>
#include <quarn/sched.h>
#include "vfs_internal.h"

namespace {

// The string grows towards the start of the buffer: pos is its first byte,
// room what is left before it.
struct backwards {
	char *pos;
	int room;

	backwards(char *buf, int buflen) : pos(buf + buflen), room(buflen) {}
	[[nodiscard]] bool put(const char *s, int len)
	{
		if (len > room)
			return false;
		room -= len;
		pos -= len;
		memcpy(pos, s, len);
		return true;
	}
	[[nodiscard]] bool put_name(const struct dentry *dentry)
	{
		return put((const char *)dentry->d_name.name, (int)dentry->d_name.len) && put("/", 1);
	}
};

// The NUL, the mark of an unlinked entry, and room for the slash that
// stands alone when the entry is a root.
bool start_path(backwards &b, const struct dentry *dentry, const char *deleted, int deleted_len)
{
	if (!b.put("", 1))
		return false;
	if (!IS_ROOT(dentry) && d_unhashed(dentry) && !b.put(deleted, deleted_len))
		return false;
	return b.room >= 1;
}

} // namespace

// dcache_lock held. A mount of null stands for the top of the tree, for
// entries not reached through any mount.
extern "C" char *dcache_render_path(struct dentry *dentry, struct vfsmount *vfsmnt, struct path *root,
				    char *buffer, int buflen)
{
	backwards b(buffer, buflen);
	if (!start_path(b, dentry, " (deleted)", 10))
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *tail = b.pos;
	spin_lock(&vfsmount_lock);
	for (;;) {
		if (dentry == root->dentry && vfsmnt == root->mnt)
			break;
		if ((vfsmnt && dentry == vfsmnt->mnt_root) || IS_ROOT(dentry)) {
			if (vfsmnt && vfsmnt->mnt_parent != vfsmnt) {
				dentry = vfsmnt->mnt_mountpoint;
				vfsmnt = vfsmnt->mnt_parent;
				continue;
			}
			// The top of the tree without meeting the root: its
			// entry's own name stands for the slash.
			if (b.pos != tail) {
				b.pos++;
				b.room++;
			}
			bool fits = b.put((const char *)dentry->d_name.name, (int)dentry->d_name.len);
			spin_unlock(&vfsmount_lock);
			if (!fits)
				return (char *)ERR_PTR(-ENAMETOOLONG);
			root->mnt = vfsmnt;
			root->dentry = dentry;
			return b.pos;
		}
		if (!b.put_name(dentry)) {
			spin_unlock(&vfsmount_lock);
			return (char *)ERR_PTR(-ENAMETOOLONG);
		}
		dentry = dentry->d_parent;
	}
	spin_unlock(&vfsmount_lock);
	if (b.pos == tail)
		*--b.pos = '/'; // start_path kept the room
	return b.pos;
}

// Referenced copies of the task's paths. Before a root is mounted, and
// for a task past exit_fs, they are empty: a path is then rendered from the
// top of the tree.
static void task_paths(struct path *root, struct path *pwd)
{
	*root = {};
	if (pwd)
		*pwd = {};
	struct fs_struct *fs = current->fs;
	if (!fs)
		return;
	read_lock(&fs->lock);
	*root = fs->root;
	path_get(root);
	if (pwd) {
		*pwd = fs->pwd;
		path_get(pwd);
	}
	read_unlock(&fs->lock);
}

extern "C" char *d_path(const struct path *path, char *buf, int buflen)
{
	struct dentry *dentry = path->dentry;
	if (dentry->d_op && dentry->d_op->d_dname)
		return dentry->d_op->d_dname(dentry, buf, buflen);
	struct path root;
	task_paths(&root, nullptr);
	struct path tmp = root;
	spin_lock(&dcache_lock);
	char *res = dcache_render_path(dentry, path->mnt, &tmp, buf, buflen);
	spin_unlock(&dcache_lock);
	path_put(&root);
	return res;
}
EXPORT_SYMBOL(d_path);

extern "C" char *dcache_dynamic_name(struct dentry *dentry, char *buffer, int buflen, const char *fmt, ...)
{
	char temp[64];
	va_list args;
	va_start(args, fmt);
	int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
	va_end(args);
	if (sz > (int)sizeof(temp) || sz > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	buffer += buflen - sz;
	return (char *)memcpy(buffer, temp, sz);
}

extern "C" char *dentry_path_in_fs(struct dentry *dentry, char *buf, int buflen)
{
	backwards b(buf, buflen);
	spin_lock(&dcache_lock);
	if (!start_path(b, dentry, "//deleted", 9))
		goto too_long;
	{
		char *tail = b.pos;
		for (; !IS_ROOT(dentry); dentry = dentry->d_parent)
			if (!b.put_name(dentry))
				goto too_long;
		if (b.pos == tail)
			*--b.pos = '/';
	}
	spin_unlock(&dcache_lock);
	return b.pos;
too_long:
	spin_unlock(&dcache_lock);
	return (char *)ERR_PTR(-ENAMETOOLONG);
}

extern "C" long dcache_getcwd(const struct path *root, const struct path *pwd, user_out<char> buf, unsigned long size)
{
	char *page = (char *)__get_free_page(GFP_USER);
	if (!page)
		return -ENOMEM;
	long error = -ENOENT;
	spin_lock(&dcache_lock);
	if (IS_ROOT(pwd->dentry) || !d_unhashed(pwd->dentry)) {
		struct path tmp = *root;
		char *cwd = dcache_render_path(pwd->dentry, pwd->mnt, &tmp, page, PAGE_SIZE);
		spin_unlock(&dcache_lock);
		error = PTR_ERR(cwd);
		if (!IS_ERR(cwd)) {
			unsigned long len = page + PAGE_SIZE - cwd;
			if (len > size)
				error = -ERANGE;
			else if (copy_to(buf, cwd, len))
				error = -EFAULT;
			else
				error = (long)len;
		}
	} else {
		spin_unlock(&dcache_lock);
	}
	free_page((unsigned long)page);
	return error;
}

extern "C" long sys_getcwd(user_out<char> buf, unsigned long size)
{
	struct path root, pwd;
	task_paths(&root, &pwd);
	long error = pwd.dentry ? dcache_getcwd(&root, &pwd, buf, size) : -ENOENT;
	path_put(&pwd);
	path_put(&root);
	return error;
}
EXPORT_SYMBOL(sys_getcwd);
