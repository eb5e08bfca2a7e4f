// Extended attributes: the calls by path, by link and by descriptor, the
// permission rules of each namespace, and the dispatch to a filesystem's
// handlers by name prefix.
#include <quarn/xattr.h>
#include <quarn/capability.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/inotify.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/path.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>
#include <quarn/vmalloc.h>

// Carries attribute requests from system calls down to an inode's own operations or the security
// module. xattr_on_path or xattr_on_fd turns the path or descriptor into a dentry and holds its
// reference, plus write access to the mount for changes, while an xattr_*_user helper moves names
// and values between user and kernel buffers. The helper calls a vfs_* function, which applies the
// permission and security checks before dispatching. The generic_* functions share the operations'
// signatures and choose a handler by name prefix from the super block's table. For get and list, a
// size of zero asks for the length alone.
static bool has_prefix(const char *name, const char *prefix, size_t len) { return !strncmp(name, prefix, len); }

// Returns 0 or a negative errno for one name; access is PERM_READ or PERM_WRITE. The order
// matters: the namespace rules return early, so a test placed after them would not cover security,
// system or trusted names.
static int xattr_access_check(struct inode *inode, const char *name, int access)
{
	// Tested before the namespaces, so even an administrator's trusted attribute cannot change on
	// an immutable or append-only inode.
	if ((access & PERM_WRITE) && (inode->i_flags & (INODE_IMMUTABLE | INODE_APPEND_ONLY)))
		return -EPERM;
	// The filesystem and the security module decide these; the
	// administrator's own need no file permission.
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) ||
	    has_prefix(name, XATTR_SYSTEM_PREFIX, XATTR_SYSTEM_PREFIX_LEN))
		return 0;
	// Reads need the capability too: without it a trusted name gives -EPERM whatever the access.
	if (has_prefix(name, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))
		return capable(CAP_SYS_ADMIN) ? 0 : -EPERM;
	if (has_prefix(name, XATTR_USER_PREFIX, XATTR_USER_PREFIX_LEN)) {
		// A link's or a device's bits say nothing about its owner's data.
		if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
			return -EPERM;
		// In a sticky directory others may have write permission without owning it. A write there
		// needs the owner or CAP_FOWNER; a read goes on to the ordinary check.
		if (S_ISDIR(inode->i_mode) && (inode->i_mode & S_ISVTX) && (access & PERM_WRITE) &&
		    current->fsuid != inode->i_uid && !capable(CAP_FOWNER))
			return -EPERM;
	}
	// Reached by user names that passed the tests above and by names with none of the four
	// prefixes.
	return inode_permission(inode, access);
}

// Queues two events for one change: the parent's watchers get the entry's name, the inode's own
// watchers get none. Call it only after the change has succeeded.
static void xattr_notify(struct dentry *dentry)
{
	u32 mask = IN_ATTRIB;
	if (S_ISDIR(dentry->d_inode->i_mode))
		mask |= IN_ISDIR;
	inotify_dentry_parent_queue_event(dentry, mask, 0, dentry->d_name.name);
	inotify_inode_queue_event(dentry->d_inode, mask, 0, nullptr, nullptr);
}

extern "C" int vfs_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	if (int err = xattr_access_check(inode, name, PERM_WRITE); err)
		return err;
	// Held over the security hook and the store, so both happen within one critical section; the
	// notification is queued before it is released.
	mutex_lock(&inode->i_mutex);
	int err = security_inode_setxattr(dentry, name, value, size, flags);
	if (!err) {
		// A filesystem with its own setxattr takes security names as well. The module's store
		// below is a fallback for inodes without that operation, and is given the name without its
		// prefix.
		if (inode->i_op && inode->i_op->setxattr) {
			err = inode->i_op->setxattr(dentry, name, value, size, flags);
			if (!err) {
				xattr_notify(dentry);
				security_inode_post_setxattr(dentry, name, value, size, flags);
			}
		} else if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
			err = security_inode_setsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size, flags);
			if (!err)
				xattr_notify(dentry);
		} else {
			err = -EOPNOTSUPP;
		}
	}
	mutex_unlock(&inode->i_mutex);
	return err;
}

// The name comes without its "security." prefix. Returns the value's length, or -ERANGE when it
// does not fit in size bytes.
extern "C" ssize_t xattr_getsecurity(struct inode *inode, const char *name, void *value, size_t size)
{
	void *text = nullptr;
	// A length query passes false for the last argument and has no text to release, unlike the
	// path below.
	if (!value || !size)
		return security_inode_getsecurity(inode, name, &text, false);
	ssize_t len = security_inode_getsecurity(inode, name, &text, true);
	if (len < 0)
		return len;
	// len is not negative here, so the cast keeps its value: a length of 30 against a size of 16
	// gives -ERANGE, and nothing is copied.
	ssize_t ret = (size_t)len > size ? -ERANGE : len;
	if (ret >= 0)
		memcpy(value, text, (size_t)len);
	// Runs after a -ERANGE as well; returning early above would leak the module's text.
	security_release_secctx((char *)text, (u32)len);
	return ret;
}

extern "C" ssize_t vfs_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	if (int err = xattr_access_check(inode, name, PERM_READ); err)
		return err;
	if (int err = security_inode_getxattr(dentry, name); err)
		return err;
	if (has_prefix(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN)) {
		ssize_t ret = xattr_getsecurity(inode, name + XATTR_SECURITY_PREFIX_LEN, value, size);
		// Only -EOPNOTSUPP passes the question on to the filesystem. Any other result, errors
		// included, is final.
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	if (!inode->i_op || !inode->i_op->getxattr)
		return -EOPNOTSUPP;
	return inode->i_op->getxattr(dentry, name, value, size);
}

extern "C" ssize_t vfs_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	if (int err = security_inode_listxattr(dentry); err)
		return err;
	// The filesystem's list is returned as it is; the module is asked for its names only when the
	// inode has no listxattr.
	if (inode->i_op && inode->i_op->listxattr)
		return inode->i_op->listxattr(dentry, list, size);
	ssize_t ret = security_inode_listsecurity(inode, list, size);
	// The module may report more than the buffer holds: 30 for a size of 16 becomes -ERANGE, while
	// 30 for a size of 0 is the answer to a length query.
	if (size && ret > (ssize_t)size)
		return -ERANGE;
	return ret;
}

extern "C" int vfs_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	// Tested first, so an inode without the operation gives -EOPNOTSUPP even when it is immutable.
	// Unlike setting, removal has no fallback to the security module.
	if (!inode->i_op || !inode->i_op->removexattr)
		return -EOPNOTSUPP;
	if (int err = xattr_access_check(inode, name, PERM_WRITE); err)
		return err;
	if (int err = security_inode_removexattr(dentry, name); err)
		return err;
	mutex_lock(&inode->i_mutex);
	int err = inode->i_op->removexattr(dentry, name);
	mutex_unlock(&inode->i_mutex);
	if (!err)
		xattr_notify(dentry);
	return err;
}

// Handler dispatch.

static const struct xattr_handler *xattr_handler_find(const struct xattr_handler *const *table, const char **name)
{
	// An empty name or a missing table finds no handler, which the callers report as -EOPNOTSUPP.
	if (!*name || !**name || !table)
		return nullptr;
	// One pass over each prefix (every write asks for a capability
	// attribute through here).
	for (; *table; table++) {
		// The table ends with a null pointer and the first matching prefix wins. With a prefix
		// "user." the name "user.foo" leaves n at "foo", which *name then becomes; without a match
		// *name is unchanged.
		const char *prefix = (*table)->prefix, *n = *name;
		while (*prefix && *prefix == *n) {
			prefix++;
			n++;
		}
		if (!*prefix) {
			*name = n;
			return *table;
		}
	}
	return nullptr;
}

extern "C" ssize_t generic_getxattr(struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler = xattr_handler_find(inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	// The lookup has moved name past the prefix, so the handler sees only the rest.
	return handler->get(inode, name, value, size);
}

extern "C" int generic_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler = xattr_handler_find(inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	// An empty value is an attribute, not a removal.
	if (!size)
		value = "";
	return handler->set(inode, name, value, size, flags);
}

extern "C" int generic_removexattr(struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *handler = xattr_handler_find(inode->i_sb->s_xattr, &name);
	if (!handler)
		return -EOPNOTSUPP;
	// Removal is a set with a null value and size 0, which is why generic_setxattr replaces the
	// value when size is 0. XATTR_REPLACE asks for an attribute that already exists.
	return handler->set(inode, name, nullptr, 0, XATTR_REPLACE);
}

extern "C" ssize_t generic_listxattr(struct dentry *dentry, char *list, size_t size)
{
	struct inode *inode = dentry->d_inode;
	const struct xattr_handler *const *table = inode->i_sb->s_xattr;
	if (!table)
		return 0;
	size_t total = 0;
	// A null list only adds up the lengths, with no limit to check.
	if (!list) {
		for (; *table; table++)
			total += (*table)->list(inode, nullptr, 0, nullptr, 0);
		return (ssize_t)total;
	}
	for (; *table; table++) {
		// total never exceeds size, so this cannot wrap. With size 20 and 12 bytes used, room is
		// 8; a handler that reports 9 ends the call with -ERANGE.
		size_t room = size - total;
		size_t len = (*table)->list(inode, list + total, room, nullptr, 0);
		if (len > room)
			return -ERANGE;
		total += len;
	}
	return (ssize_t)total;
}

// The calls: copy the name and value in, act, copy the result out.

// A 64 KiB buffer need not be physically contiguous.
static void *xattr_buffer(size_t size, bool zero)
{
	// The size alone selects the allocator, and xattr_buffer_free repeats the same comparison, so
	// it must be given the size used here.
	void *p = size > PAGE_SIZE ? vmalloc(size) : kmalloc(size, GFP_KERNEL);
	if (p && zero)
		memset(p, 0, size);
	return p;
}

static void xattr_buffer_free(void *p, size_t size)
{
	if (size > PAGE_SIZE)
		vfree(p);
	else
		kfree(p);
}

// kname holds XATTR_NAME_MAX + 1 bytes.
static int xattr_copy_name(char *kname, user_in<char> name)
{
	long len = strncpy_from(kname, name, XATTR_NAME_MAX + 1);
	if (len < 0)
		return (int)len;
	// strncpy_from's length leaves out the NUL, so a result of XATTR_NAME_MAX + 1 means the buffer
	// filled before one was found. Empty names are refused with the same -ERANGE.
	if (len == 0 || len >= XATTR_NAME_MAX + 1)
		return -ERANGE;
	return 0;
}

static long xattr_set_user(struct dentry *dentry, user_in<char> name, user_in<u8> value, size_t size, int flags)
{
	// Unknown flag bits are refused before anything is copied in.
	if (flags & ~(XATTR_CREATE | XATTR_REPLACE))
		return -EINVAL;
	char kname[XATTR_NAME_MAX + 1];
	if (int err = xattr_copy_name(kname, name); err)
		return err;
	void *kvalue = nullptr;
	if (size) {
		// Checked before allocating, so the caller's size cannot ask for more than XATTR_SIZE_MAX
		// bytes. A size of 0 allocates nothing and passes a null value on.
		if (size > XATTR_SIZE_MAX)
			return -E2BIG;
		kvalue = xattr_buffer(size, false);
		if (!kvalue)
			return -ENOMEM;
		if (copy_from((u8 *)kvalue, value, size)) {
			xattr_buffer_free(kvalue, size);
			return -EFAULT;
		}
	}
	long err = vfs_setxattr(dentry, kname, kvalue, size, flags);
	if (kvalue)
		xattr_buffer_free(kvalue, size);
	return err;
}

static long xattr_get_user(struct dentry *dentry, user_in<char> name, user_out<u8> value, size_t size)
{
	char kname[XATTR_NAME_MAX + 1];
	if (int err = xattr_copy_name(kname, name); err)
		return err;
	void *kvalue = nullptr;
	if (size) {
		// A larger buffer is legal for reading, so size is cut rather than refused. The cut size
		// is also the one later used to free the buffer.
		if (size > XATTR_SIZE_MAX)
			size = XATTR_SIZE_MAX;
		// Zeroed, so that bytes a handler counts but does not write reach the user as zeros, not
		// as old kernel memory.
		kvalue = xattr_buffer(size, true);
		if (!kvalue)
			return -ENOMEM;
	}
	ssize_t ret = vfs_getxattr(dentry, kname, kvalue, size);
	// With size 0 ret is the length wanted and nothing is copied. A failed copy replaces the
	// length with -EFAULT.
	if (ret > 0 && size && copy_to(value, (const u8 *)kvalue, (size_t)ret))
		ret = -EFAULT;
	// The value is longer than any buffer a caller could pass.
	else if (ret == -ERANGE && size >= XATTR_SIZE_MAX)
		ret = -E2BIG;
	if (kvalue)
		xattr_buffer_free(kvalue, size);
	return ret;
}

static long xattr_list_user(struct dentry *dentry, user_out<char> list, size_t size)
{
	char *klist = nullptr;
	if (size) {
		// Cut as in xattr_get_user; a -ERANGE at this limit becomes -E2BIG below, since a larger
		// buffer would not help.
		if (size > XATTR_LIST_MAX)
			size = XATTR_LIST_MAX;
		klist = (char *)xattr_buffer(size, false);
		if (!klist)
			return -ENOMEM;
	}
	ssize_t ret = vfs_listxattr(dentry, klist, size);
	if (ret > 0 && size && copy_to(list, klist, (size_t)ret))
		ret = -EFAULT;
	else if (ret == -ERANGE && size >= XATTR_LIST_MAX)
		ret = -E2BIG;
	if (klist)
		xattr_buffer_free(klist, size);
	return ret;
}

static long xattr_remove_user(struct dentry *dentry, user_in<char> name)
{
	char kname[XATTR_NAME_MAX + 1];
	if (int err = xattr_copy_name(kname, name); err)
		return err;
	return vfs_removexattr(dentry, kname);
}

// The body of every call: the object by path (walk flags) or descriptor,
// with write access to its mount held for the calls that change it.
template <typename Body> static long xattr_on_path(user_in<char> pathname, unsigned int walk, bool write, Body body)
{
	struct path path;
	if (int err = user_path_at(AT_FDCWD, pathname, walk, &path); err)
		return err;
	// Without write access to the mount, body does not run and there is nothing to drop; the path
	// reference is put either way.
	long err = write ? mnt_want_write(path.mnt) : 0;
	if (!err) {
		err = body(path.dentry);
		if (write)
			mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return err;
}

template <typename Body> static long xattr_on_fd(int fd, bool write, Body body)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	// The mode the file was opened with is not consulted: the mount's write access and the checks
	// on the inode decide.
	long err = write ? mnt_want_write(file->f_path.mnt) : 0;
	if (!err) {
		err = body(file->f_path.dentry);
		if (write)
			mnt_drop_write(file->f_path.mnt);
	}
	fput(file);
	return err;
}

extern "C" long sys_setxattr(user_in<char> pathname, user_in<char> name, user_in<u8> value, size_t size, int flags)
{
	return xattr_on_path(pathname, WALK_FOLLOW, true,
			     [&](struct dentry *d) { return xattr_set_user(d, name, value, size, flags); });
}

extern "C" long sys_lsetxattr(user_in<char> pathname, user_in<char> name, user_in<u8> value, size_t size, int flags)
{
	// Without WALK_FOLLOW a final symbolic link is itself the object, so xattr_access_check
	// refuses user names on it with -EPERM.
	return xattr_on_path(pathname, 0, true,
			     [&](struct dentry *d) { return xattr_set_user(d, name, value, size, flags); });
}

extern "C" long sys_fsetxattr(int fd, user_in<char> name, user_in<u8> value, size_t size, int flags)
{
	return xattr_on_fd(fd, true, [&](struct dentry *d) { return xattr_set_user(d, name, value, size, flags); });
}

extern "C" long sys_getxattr(user_in<char> pathname, user_in<char> name, user_out<u8> value, size_t size)
{
	return xattr_on_path(pathname, WALK_FOLLOW, false,
			     [&](struct dentry *d) { return xattr_get_user(d, name, value, size); });
}

extern "C" long sys_lgetxattr(user_in<char> pathname, user_in<char> name, user_out<u8> value, size_t size)
{
	return xattr_on_path(pathname, 0, false, [&](struct dentry *d) { return xattr_get_user(d, name, value, size); });
}

extern "C" long sys_fgetxattr(int fd, user_in<char> name, user_out<u8> value, size_t size)
{
	return xattr_on_fd(fd, false, [&](struct dentry *d) { return xattr_get_user(d, name, value, size); });
}

extern "C" long sys_listxattr(user_in<char> pathname, user_out<char> list, size_t size)
{
	return xattr_on_path(pathname, WALK_FOLLOW, false,
			     [&](struct dentry *d) { return xattr_list_user(d, list, size); });
}

extern "C" long sys_llistxattr(user_in<char> pathname, user_out<char> list, size_t size)
{
	return xattr_on_path(pathname, 0, false, [&](struct dentry *d) { return xattr_list_user(d, list, size); });
}

extern "C" long sys_flistxattr(int fd, user_out<char> list, size_t size)
{
	// Listing goes through no per-name permission check, only the security module's hook in
	// vfs_listxattr.
	return xattr_on_fd(fd, false, [&](struct dentry *d) { return xattr_list_user(d, list, size); });
}

extern "C" long sys_removexattr(user_in<char> pathname, user_in<char> name)
{
	return xattr_on_path(pathname, WALK_FOLLOW, true, [&](struct dentry *d) { return xattr_remove_user(d, name); });
}

extern "C" long sys_lremovexattr(user_in<char> pathname, user_in<char> name)
{
	return xattr_on_path(pathname, 0, true, [&](struct dentry *d) { return xattr_remove_user(d, name); });
}

extern "C" long sys_fremovexattr(int fd, user_in<char> name)
{
	// Removal changes the inode, so it asks for write access to the mount just as setting does.
	return xattr_on_fd(fd, true, [&](struct dentry *d) { return xattr_remove_user(d, name); });
}
