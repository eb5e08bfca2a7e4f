// The calls that change a file's mode, owner or size, reserve its space,
// test access as the real user, and move the caller's working or root
// directory. Each resolves its object, takes what it needs and gives it
// all back in reverse order, whatever the outcome.
#include <quarn/fs.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/file_lock.h>
#include <quarn/fs_struct.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>

// Requests come by name or by descriptor and meet in shared helpers that work on a path, whose
// reference is held until the change is done. Mode and owner changes take write access to the
// mount first, then the inode's i_mutex, and end in notify_change; size changes pass the mandatory
// lock check and end in truncate_dentry. The access test borrows the task's own credentials for
// the length of one lookup, and the directory calls touch current->fs only once search permission
// is granted. The first error met is the one returned.
#define MAX_NON_LFS 0x7fffffffl

static long chmod_path(struct path *path, unsigned int mode)
{
	struct inode *inode = path->dentry->d_inode;
	if (int err = mnt_want_write(path->mnt); err)
		return err;
	mutex_lock(&inode->i_mutex);
	// All ones means keep the present mode, read under i_mutex so that no other chmod slips in
	// between. Otherwise only the low twelve bits are taken from the caller: 04755 on a regular
	// file of mode 0100644 gives 0104755.
	if (mode == 0xffffffffu)
		mode = inode->i_mode;
	// The file type never changes.
	struct iattr req = {.ia_valid = IATTR_MODE | IATTR_CTIME,
			    .ia_mode = (unsigned short)((mode & 07777) | (inode->i_mode & ~07777))};
	int err = notify_change(path->dentry, &req);
	mutex_unlock(&inode->i_mutex);
	mnt_drop_write(path->mnt);
	return err;
}

extern "C" long sys_fchmodat(int dfd, user_in<char> filename, unsigned int mode)
{
	struct path path;
	if (int err = user_path_at(dfd, filename, WALK_FOLLOW, &path); err)
		return err;
	long err = chmod_path(&path, mode);
	path_put(&path);
	return err;
}

extern "C" long sys_chmod(user_in<char> filename, unsigned int mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

extern "C" long sys_fchmod(unsigned int fd, unsigned int mode)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long err = chmod_path(&file->f_path, mode);
	fput(file);
	return err;
}

// A chown with both ids -1 still updates the change time and clears a
// file's set-id bits.
extern "C" int chown_dentry(struct dentry *dentry, u32 user, u32 group)
{
	struct inode *inode = dentry->d_inode;
	struct iattr req = {.ia_valid = IATTR_CTIME};
	if (user != 0xffffffffu) {
		req.ia_valid |= IATTR_UID;
		req.ia_uid = user;
	}
	if (group != 0xffffffffu) {
		req.ia_valid |= IATTR_GID;
		req.ia_gid = group;
	}
	// notify_change turns the two set-id kill flags into a mode change, so 06755 becomes 0755. It
	// insists that they never come together with IATTR_MODE, which is why no mode is set in this
	// request. Directories keep their bits.
	if (!S_ISDIR(inode->i_mode))
		req.ia_valid |= IATTR_KILL_SUID | IATTR_KILL_SGID | IATTR_KILL_PRIV;
	mutex_lock(&inode->i_mutex);
	int err = notify_change(dentry, &req);
	mutex_unlock(&inode->i_mutex);
	return err;
}

static long chown_path(struct path *path, u32 user, u32 group)
{
	if (int err = mnt_want_write(path->mnt); err)
		return err;
	long err = chown_dentry(path->dentry, user, group);
	mnt_drop_write(path->mnt);
	return err;
}

static long chown_name(int dfd, user_in<char> filename, unsigned int walk, u32 user, u32 group)
{
	struct path path;
	if (int err = user_path_at(dfd, filename, walk, &path); err)
		return err;
	long err = chown_path(&path, user, group);
	path_put(&path);
	return err;
}

extern "C" long sys_chown(user_in<char> filename, u32 user, u32 group)
{
	return chown_name(AT_FDCWD, filename, WALK_FOLLOW, user, group);
}

extern "C" long sys_lchown(user_in<char> filename, u32 user, u32 group)
{
	// Without WALK_FOLLOW a final symbolic link is itself the object whose owner changes.
	return chown_name(AT_FDCWD, filename, 0, user, group);
}

extern "C" long sys_fchownat(int dfd, user_in<char> filename, u32 user, u32 group, int flag)
{
	if (flag & ~AT_SYMLINK_NOFOLLOW)
		return -EINVAL;
	return chown_name(dfd, filename, (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW, user, group);
}

extern "C" long sys_fchown(unsigned int fd, u32 user, u32 group)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long err = chown_path(&file->f_path, user, group);
	fput(file);
	return err;
}

// Set-group-id without group execute on a filesystem that allows it.
static bool mandatory_locking(const struct inode *inode)
{
	return (inode->i_sb->s_flags & MS_MANDLOCK) && (inode->i_mode & (S_ISGID | S_IXGRP)) == S_ISGID;
}

// A size change must not cut into or grow over a range someone else holds
// a mandatory lock on: the range between the old and the new size.
static int truncate_locks_check(struct inode *inode, struct file *filp, loff_t length)
{
	if (!inode->i_flock || !mandatory_locking(inode))
		return 0;
	// The range starts at the smaller size and spans the difference. Cutting 1000 bytes to 400
	// checks 600 bytes from 400; growing 1000 to 1500 checks 500 bytes from 1000.
	loff_t from = length < inode->i_size ? length : inode->i_size;
	loff_t count = length < inode->i_size ? inode->i_size - length : length - inode->i_size;
	return locks_mandatory_area(FLOCK_VERIFY_WRITE, inode, filp, from, (size_t)count);
}

extern "C" long sys_truncate(user_in<char> pathname, long length)
{
	if (length < 0)
		return -EINVAL;
	struct path path;
	if (int err = user_path_at(AT_FDCWD, pathname, WALK_FOLLOW, &path); err)
		return err;
	struct inode *inode = path.dentry->d_inode;
	long err;
	if (S_ISDIR(inode->i_mode))
		err = -EISDIR;
	else if (!S_ISREG(inode->i_mode))
		err = -EINVAL;
	else
		err = mnt_want_write(path.mnt);
	// Write access to the mount is not held on this path, so only the path reference is returned.
	// Past this point both must be given back.
	if (err) {
		path_put(&path);
		return err;
	}
	err = inode_permission(inode, PERM_WRITE);
	if (!err && (inode->i_flags & INODE_APPEND_ONLY))
		err = -EPERM;
	if (!err)
		err = get_write_access(inode);
	// The writer count stays raised while a lease is broken and the size changes; it is dropped
	// only here, where get_write_access succeeded.
	if (!err) {
		if (inode->i_flock)
			err = __break_lease(inode, FILE_MODE_WRITE);
		if (!err)
			err = truncate_locks_check(inode, nullptr, length);
		if (!err)
			err = truncate_dentry(path.dentry, length, 0, nullptr);
		writer_count_put(inode);
	}
	mnt_drop_write(path.mnt);
	path_put(&path);
	return err;
}

extern "C" long sys_ftruncate(unsigned int fd, unsigned long length)
{
	if ((long)length < 0)
		return -EINVAL;
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct inode *inode = file_inode(file);
	// Without O_LARGEFILE the new length may be at most MAX_NON_LFS: 0x7fffffff passes and
	// 0x80000000 is refused. A negative length was refused above, so the later casts to loff_t
	// keep the value.
	long err = 0;
	// Read-only is -EINVAL here, not -EBADF.
	if (!S_ISREG(inode->i_mode) || !(file->f_mode & FILE_MODE_WRITE))
		err = -EINVAL;
	else if (!(file->f_flags & O_LARGEFILE) && length > MAX_NON_LFS)
		err = -EINVAL;
	else if (inode->i_flags & INODE_APPEND_ONLY)
		err = -EPERM;
	if (!err)
		err = truncate_locks_check(inode, file, (loff_t)length);
	if (!err)
		err = truncate_dentry(file->f_dentry, (loff_t)length, IATTR_MTIME | IATTR_CTIME, file);
	fput(file);
	return err;
}

static long fallocate_file(struct file *file, int mode, loff_t offset, loff_t len)
{
	// The order of the tests settles which error a caller sees: a descriptor not open for writing
	// gives -EBADF even when it is a FIFO. Directories pass the type test and are left to the
	// filesystem's own fallocate.
	if (!(file->f_mode & FILE_MODE_WRITE))
		return -EBADF;
	if (int err = security_file_permission(file, PERM_WRITE); err)
		return err;
	struct inode *inode = file_inode(file);
	if (S_ISFIFO(inode->i_mode))
		return -ESPIPE;
	if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
		return -ENODEV;
	// Computed unsigned: both are non-negative, so the sum wraps at most
	// into the sign bit, never past zero.
	u64 end = (u64)offset + (u64)len;
	// The signed test catches a sum that reached the sign bit: offset and len of
	// 0x4000000000000000 each give 0x8000000000000000, negative as s64.
	if (end > inode->i_sb->s_maxbytes || (s64)end < 0)
		return -EFBIG;
	if (!inode->i_op || !inode->i_op->fallocate)
		return -EOPNOTSUPP;
	return inode->i_op->fallocate(inode, mode, offset, len);
}

extern "C" long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
	// The sum in fallocate_file relies on this: neither value is negative there, and len is at
	// least 1.
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode && !(mode & FALLOC_FL_KEEP_SIZE))
		return -EOPNOTSUPP;
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	long err = fallocate_file(file, mode, offset, len);
	fput(file);
	return err;
}

static bool special_file(unsigned short mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

extern "C" long sys_faccessat(int dfd, user_in<char> filename, int mode)
{
	if (mode & ~(PERM_READ | PERM_WRITE | PERM_EXEC))
		return -EINVAL;
	// Answered for the real ids, as a set-id program's caller would be.
	struct task_struct *me = current;
	// From here to the restore below there must be no early return, or the task would go on
	// running with the borrowed ids and capabilities.
	u32 old_fsuid = me->fsuid, old_fsgid = me->fsgid;
	me->fsuid = me->uid;
	me->fsgid = me->gid;
	bool fix_caps = !(me->securebits & issecure_mask(SECURE_NO_SETUID_FIXUP));
	kernel_cap_t old_caps = me->cap_effective;
	// The effective set follows the real uid: uid 1000 is tested with no capabilities, uid 0 with
	// all it is permitted. fix_caps is decided once, so the restore matches what was done here.
	if (fix_caps)
		me->cap_effective = me->uid ? __cap_empty_set : me->cap_permitted;

	struct path path;
	// The walk runs under the real ids too, so they must also be able to search the directories on
	// the way.
	long err = user_path_at(dfd, filename, WALK_FOLLOW, &path);
	if (!err) {
		struct inode *inode = path.dentry->d_inode;
		// A noexec mount matters for regular files only; on a directory the execute bit means
		// search and is still judged by inode_permission.
		if ((mode & PERM_EXEC) && S_ISREG(inode->i_mode) && (path.mnt->mnt_flags & MOUNT_NOEXEC))
			err = -EACCES;
		else
			err = inode_permission(inode, mode | PERM_ACCESS);
		// A device, FIFO or socket is written elsewhere than on the mount.
		if (!err && (mode & PERM_WRITE) && !special_file(inode->i_mode) && __mnt_is_readonly(path.mnt))
			err = -EROFS;
		path_put(&path);
	}

	me->fsuid = old_fsuid;
	me->fsgid = old_fsgid;
	if (fix_caps)
		me->cap_effective = old_caps;
	return err;
}

extern "C" long sys_access(user_in<char> filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// A directory the caller may search, looked up for chdir or chroot.
static long searchable_dir(user_in<char> filename, struct path *path)
{
	// On success the caller owns the reference in path and must put it; on failure nothing is left
	// to release.
	if (int err = user_path_at(AT_FDCWD, filename, WALK_FOLLOW | WALK_DIRECTORY, path); err)
		return err;
	if (int err = inode_permission(path->dentry->d_inode, PERM_EXEC | PERM_ACCESS); err) {
		path_put(path);
		return err;
	}
	return 0;
}

extern "C" long sys_chdir(user_in<char> filename)
{
	struct path path;
	if (long err = searchable_dir(filename, &path); err)
		return err;
	fs_set_pwd(current->fs, &path);
	path_put(&path);
	return 0;
}

extern "C" long sys_fchdir(unsigned int fd)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	struct inode *inode = file_inode(file);
	// Stands as the answer unless the descriptor turns out to be a directory.
	long err = -ENOTDIR;
	if (S_ISDIR(inode->i_mode)) {
		err = inode_permission(inode, PERM_EXEC | PERM_ACCESS);
		if (!err)
			fs_set_pwd(current->fs, &file->f_path);
	}
	fput(file);
	return err;
}

extern "C" long sys_chroot(user_in<char> filename)
{
	struct path path;
	if (long err = searchable_dir(filename, &path); err)
		return err;
	// The capability is asked for after the lookup, so a name that doesn't resolve reports its own
	// error rather than -EPERM.
	long err = -EPERM;
	if (capable(CAP_SYS_CHROOT)) {
		fs_set_root(current->fs, &path);
		err = 0;
	}
	path_put(&path);
	return err;
}
