// The mount, umount2 and pivot_root calls: copying their arguments in and
// looking their names up; the steps after the lookups are namespace.cpp's.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/mm.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include "vfs_internal.h"

namespace {

// Fills *path only on success; the caller then owes a path_put.
int lookup_followed(const char *name, unsigned int flags, struct path *path)
{
	struct nameidata nd;
	int err = path_lookup(name, flags | WALK_FOLLOW, &nd);
	if (!err)
		*path = nd.path;
	return err;
}

// A bind or a move names its source by the device name. Without the
// capability or without a name the steps refuse it themselves, so an
// unprivileged caller learns nothing of the source.
bool wants_source(unsigned long flags, const char *dev_name)
{
	// The split removes the magic number from the word first, so its bits can't pass for request
	// flags.
	unsigned long word = mount_word_split(flags).sb_flags;
	if (word & MS_REMOUNT)
		return false;
	// Remount outranks bind, bind outranks a propagation change, and that outranks a move. MS_BIND
	// | MS_PRIVATE still needs a source, while MS_PRIVATE | MS_MOVE does not.
	if (!(word & MS_BIND) && ((word & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE)) || !(word & MS_MOVE)))
		return false;
	return dev_name && *dev_name && capable(CAP_SYS_ADMIN);
}

// Everything here is in kernel memory: the pages and the directory name.
long mount_by_names(char *dev_name, const char *dir_name, char *type_page, unsigned long flags, void *data_page)
{
	// The name is used as a string from here on, so a page without a terminating zero is refused
	// before anything reads past its end.
	if (dev_name && !memchr(dev_name, 0, MOUNT_PAGE_SIZE))
		return -EINVAL;
	struct path path, source;
	long err = lookup_followed(dir_name, 0, &path);
	if (err)
		return err;
	// Kept in a variable because it decides both whether source is passed on and whether it is
	// put; source is uninitialised otherwise.
	bool with_source = wants_source(flags, dev_name);
	if (with_source) {
		err = lookup_followed(dev_name, 0, &source);
		if (err) {
			path_put(&path);
			return err;
		}
	}
	err = mount_request(dev_name, &path, type_page, flags, data_page, with_source ? &source : nullptr);
	if (with_source)
		path_put(&source);
	path_put(&path);
	return err;
}

// A mount with no namespace, or a task without an nsproxy, counts as not the caller's.
bool in_callers_namespace(struct vfsmount *mnt)
{
	return mnt->mnt_ns && current->nsproxy && mnt->mnt_ns == current->nsproxy->mnt_ns;
}

} // namespace

extern "C" {

// Copies the arguments in one at a time; each failure jumps to the label that frees just what was
// obtained before it. Success falls through the same labels with err holding the result.
long mount_copied(user_in<char> dev_name, user_in<char> dir_name, user_in<char> type, unsigned long flags,
		  user_in<void> data, void (*widen)(const char *type, void *page))
{
	unsigned long type_page, dev_page = 0, data_page = 0;
	long err = mount_options_copy_in(type.as<u8>(), &type_page);
	if (err)
		return err;
	char *dir = getname(dir_name);
	if (IS_ERR(dir)) {
		err = PTR_ERR(dir);
		goto out_type;
	}
	err = mount_options_copy_in(dev_name.as<u8>(), &dev_page);
	if (err)
		goto out_dir;
	err = mount_options_copy_in(data.as<u8>(), &data_page);
	if (err)
		goto out_dev;
	// widen rewrites the data page in place, so it runs on the kernel copy and before the mount
	// reads it. Either page may be 0, and then there is nothing to convert.
	if (widen && type_page && data_page)
		widen((const char *)type_page, (void *)data_page);
	// Copying from user memory is over by now; the lock covers the lookups and the mount itself.
	lock_kernel();
	err = mount_by_names((char *)dev_page, dir, (char *)type_page, flags, (void *)data_page);
	unlock_kernel();
	free_page(data_page);
out_dev:
	free_page(dev_page);
out_dir:
	putname(dir);
out_type:
	free_page(type_page);
	return err;
}

long sys_mount(user_in<char> dev_name, user_in<char> dir_name, user_in<char> type, unsigned long flags, user_in<void> data)
{
	return mount_copied(dev_name, dir_name, type, flags, data, nullptr);
}

long sys_umount(user_in<char> name, int flags)
{
	struct path path;
	long err = user_path_at(AT_FDCWD, name, WALK_FOLLOW, &path);
	if (err)
		return err;
	return mount_umount(&path, flags);
}

long sys_umount_old(user_in<char> name) { return sys_umount(name, 0); }

long sys_pivot_root(user_in<char> new_root, user_in<char> put_old)
{
	// Checked before the lookups, so a caller without the capability gets -EPERM whatever the
	// names are.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct path new_path, old_path, root;
	long err = user_path_at(AT_FDCWD, new_root, WALK_FOLLOW | WALK_DIRECTORY, &new_path);
	if (err)
		return err;
	err = -EINVAL;
	// Tested before put_old is looked up, so a foreign new_root gives -EINVAL even if put_old
	// doesn't exist.
	if (!in_callers_namespace(new_path.mnt))
		goto out_new;
	err = user_path_at(AT_FDCWD, put_old, WALK_FOLLOW | WALK_DIRECTORY, &old_path);
	if (err)
		goto out_new;
	// The reference is taken under the lock, so a concurrent change of root can't drop the old one
	// between the copy and path_get.
	read_lock(&current->fs->lock);
	root = current->fs->root;
	path_get(&root);
	read_unlock(&current->fs->lock);
	err = mount_pivot_root(&new_path, &old_path, &root);
	path_put(&root);
	path_put(&old_path);
out_new:
	path_put(&new_path);
	return err;
}

} // extern "C"
