// The open-by-name sequence: lookup with an open intent, creation of a
// missing file, the checks and truncation of an existing one, and the
// links met at the end of a create.
#include <quarn/namei.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/identity.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/spinlock.h>
#include "namei_internal.h"

namespace {

// Entered with the directory's i_mutex held, left with it released. Whether or not the create
// succeeds, nd->path gives up the directory and owns dentry instead, so the caller must not drop
// dentry a second time.
int open_create_entry(struct nameidata *nd, struct dentry *dentry, int flag, int mode)
{
	struct dentry *dir = nd->path.dentry;
	// The umask is applied here unless the superblock has MS_POSIXACL, in which case the full mode
	// goes down. Mode 0666 under umask 022 becomes 0644.
	if (!(dir->d_inode->i_sb->s_flags & MS_POSIXACL))
		mode &= ~current->fs->umask;
	int err = vfs_create(dir->d_inode, dentry, mode, nd);
	mutex_unlock(&dir->d_inode->i_mutex);
	dput(nd->path.dentry);
	nd->path.dentry = dentry;
	if (err)
		return err;
	// a new file is neither checked for writing nor truncated
	return open_permission_check(nd, 0, flag & ~O_TRUNC);
}

unsigned int open_lookup_flags(int flag)
{
	// With O_NOFOLLOW the walk ends on the link itself, which open_permission_check then turns
	// into -ELOOP.
	unsigned int f = (flag & O_NOFOLLOW) ? 0 : WALK_FOLLOW;
	if (flag & O_DIRECTORY)
		f |= WALK_DIRECTORY;
	return f;
}

} // namespace

extern "C" {

// Truncation comes last, so a refused open leaves the data untouched. flag is a local copy:
// clearing O_TRUNC for FIFOs, sockets and devices also exempts them from the append-only
// truncation test.
int open_permission_check(struct nameidata *nd, int acc_mode, int flag)
{
	struct dentry *dentry = nd->path.dentry;
	struct inode *inode = dentry->d_inode;
	if (!inode)
		return -ENOENT;
	unsigned int m = inode->i_mode;
	if (S_ISLNK(m))
		return -ELOOP;
	if (S_ISDIR(m) && (acc_mode & PERM_WRITE))
		return -EISDIR;
	if (S_ISFIFO(m) || S_ISSOCK(m)) {
		flag &= ~O_TRUNC;
	} else if (S_ISBLK(m) || S_ISCHR(m)) {
		if (nd->path.mnt->mnt_flags & MOUNT_NODEV)
			return -EACCES;
		flag &= ~O_TRUNC;
	}
	int err = vfs_permission(nd, acc_mode);
	if (err)
		return err;
	if (inode->i_flags & INODE_APPEND_ONLY) {
		if ((flag & FILE_MODE_WRITE) && !(flag & O_APPEND))
			return -EPERM;
		if (flag & O_TRUNC)
			return -EPERM;
	}
	if ((flag & O_NOATIME) && current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
		return -EPERM;
	if (inode->i_flock) {
		err = __break_lease(inode, (unsigned int)flag);
		if (err)
			return err;
	}
	if (flag & O_TRUNC) {
		// Write access is held just around the truncation and given back by writer_count_put, even
		// when the lock check fails.
		err = get_write_access(inode);
		if (err)
			return err;
		// Setgid without group execute marks a file for mandatory locking: 02644 & 02010 is 02000
		// and is checked, 02755 gives 02010 and is not.
		if ((inode->i_sb->s_flags & MS_MANDLOCK) && (m & 02010) == 02000)
			err = locks_mandatory_check(inode);
		if (!err)
			err = truncate_dentry(dentry, 0, IATTR_MTIME | IATTR_CTIME | IATTR_OPEN, nullptr);
		writer_count_put(inode);
	}
	return err;
}

struct file *open_by_name(int dfd, const char *pathname, int open_flag, int mode)
{
	struct nameidata nd;
	struct path path;
	struct dentry *dir;
	struct file *filp;
	int err, count = 0;
	int flag = open_flags_converted(open_flag);
	// In the converted flags bit 1 asks for reading and bit 2 for writing, so 3 asks for both.
	int acc_mode = PERM_OPEN | ((flag & 1) ? PERM_READ : 0) | ((flag & 2) ? PERM_WRITE : 0);
	// Truncating changes the file, so it needs write permission even on a read-only open.
	if (flag & O_TRUNC)
		acc_mode |= PERM_WRITE;
	if (flag & O_APPEND)
		acc_mode |= PERM_APPEND;

	if (!(flag & O_CREAT)) {
		err = path_lookup_for_open(dfd, pathname, open_lookup_flags(flag), &nd, flag);
		if (err)
			return (struct file *)ERR_PTR(err);
		goto open;
	}

	err = path_lookup_with_intent(dfd, pathname, WALK_PARENT | WALK_CREATE, &nd, flag, mode);
	if (err)
		return (struct file *)ERR_PTR(err);
	err = -EISDIR;
	// A character after the last component, as in "dir/new/", means the name asks for a directory,
	// which this path cannot create.
	if (nd.last_type != COMPONENT_NORMAL || nd.last.name[nd.last.len])
		goto exit;
	dir = nd.path.dentry;
	nd.flags &= ~WALK_PARENT;
	// The parent's mutex covers both the lookup and the create, so no one can add the name in
	// between.
	mutex_lock(&dir->d_inode->i_mutex);
	path.dentry = lookup_last_component(&nd);
	path.mnt = nd.path.mnt;

do_last:
	if (IS_ERR(path.dentry)) {
		err = (int)PTR_ERR(path.dentry);
		mutex_unlock(&dir->d_inode->i_mutex);
		goto exit;
	}
	if (IS_ERR(nd.intent.open.file)) {
		err = (int)PTR_ERR(nd.intent.open.file);
		mutex_unlock(&dir->d_inode->i_mutex);
		goto exit_dput;
	}
	if (!path.dentry->d_inode) {
		// Write access is kept until the file is opened, so the mount cannot turn read-only
		// between create and open.
		err = mnt_want_write(nd.path.mnt);
		if (err) {
			mutex_unlock(&dir->d_inode->i_mutex);
			goto exit_dput;
		}
		err = open_create_entry(&nd, path.dentry, flag, mode);
		if (err) {
			mnt_drop_write(nd.path.mnt);
			goto exit;
		}
		filp = nd_to_open_file(&nd, open_flag);
		mnt_drop_write(nd.path.mnt);
		return filp;
	}
	mutex_unlock(&dir->d_inode->i_mutex);
	err = -EEXIST;
	if (flag & O_EXCL)
		goto exit_dput;
	err = -ELOOP;
	if (walk_follow_mounts(&path, false) && (flag & O_NOFOLLOW))
		goto exit_dput;
	err = -ENOENT;
	if (!path.dentry->d_inode)
		goto exit_dput;
	if (path.dentry->d_inode->i_op && path.dentry->d_inode->i_op->follow_link)
		goto do_link;
	path_to_nameidata(&path, &nd);
	err = -EISDIR;
	if (S_ISDIR(path.dentry->d_inode->i_mode))
		goto exit;

open: {
	struct inode *inode = nd.path.dentry->d_inode;
	bool will_write = (flag & O_TRUNC) && !special_inode(inode);
	if (will_write) {
		err = mnt_want_write(nd.path.mnt);
		if (err)
			goto exit;
	}
	err = open_permission_check(&nd, acc_mode, flag);
	if (err) {
		if (will_write)
			mnt_drop_write(nd.path.mnt);
		goto exit;
	}
	filp = nd_to_open_file(&nd, open_flag);
	if (will_write)
		mnt_drop_write(nd.path.mnt);
	return filp;
}

// For errors while path still holds its own reference; once nd.path has taken the dentry over,
// exit alone is right.
exit_dput:
	path_put_conditional(&path, &nd);
exit:
	if (!IS_ERR(nd.intent.open.file))
		open_intent_release(&nd);
	path_put(&nd.path);
	return (struct file *)ERR_PTR(err);

do_link:
	err = -ELOOP;
	if (flag & O_NOFOLLOW)
		goto exit_dput;
	// the link's body names the file to create: stop at its parent
	nd.flags |= WALK_PARENT;
	err = security_inode_follow_link(path.dentry, &nd);
	if (err)
		goto exit_dput;
	err = link_follow_body(&path, &nd);
	if (err) {
		// the link and the current path are gone already
		if (!IS_ERR(nd.intent.open.file))
			open_intent_release(&nd);
		return (struct file *)ERR_PTR(err);
	}
	nd.flags &= ~WALK_PARENT;
	// The link led straight to an object and left no last name to look up.
	if (nd.last_type == COMPONENT_BIND)
		goto open;
	err = -EISDIR;
	if (nd.last_type != COMPONENT_NORMAL)
		goto exit;
	if (nd.last.name[nd.last.len]) {
		putname((const char *)nd.last.name);
		goto exit;
	}
	err = -ELOOP;
	// The test passes MAX_CREATE_LINKS links and fails on the next, which ends link loops.
	if (count++ == MAX_CREATE_LINKS) {
		putname((const char *)nd.last.name);
		goto exit;
	}
	dir = nd.path.dentry;
	mutex_lock(&dir->d_inode->i_mutex);
	path.dentry = lookup_last_component(&nd);
	path.mnt = nd.path.mnt;
	// After a link the last name is an allocated string owned here; on the first pass it lies in
	// pathname and is not freed.
	putname((const char *)nd.last.name);
	goto do_last;
}
EXPORT_SYMBOL(open_by_name);

struct file *filp_open(const char *filename, int flags, int mode)
{
	return open_by_name(AT_FDCWD, filename, flags, mode);
}
EXPORT_SYMBOL(filp_open);

} // extern "C"
