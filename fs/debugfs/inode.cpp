// debugfs: the filesystem type, creation, removal and rename. Each entry
// holds one pin of the internal mount, so the instance lives while any
// entry does.
#include <quarn/debugfs.h>
#include <quarn/dcache.h>
#include <quarn/dnotify.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/init.h>
#include <quarn/inotify.h>
#include <quarn/kobject.h>
#include <quarn/kstrdup.h>
#include <quarn/libfs.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Creation pins the internal mount, then looks the name up and makes the inode under the parent
// directory's i_mutex. Removal takes the entry out under that same mutex and drops one pin once
// the mutex is free. Both paths share debugfs_mount and debugfs_mount_count, so a successful
// creation must be matched by one simple_release_fs. Rename moves an entry and leaves the pin
// count alone.
static int debug_fill_super(struct super_block *sb, void *data, int silent)
{
	static const struct simple_tree_entry debug_files[] = {{""}};
	return simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
}

static int debug_get_sb(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
			struct vfsmount *mnt)
{
	// get_sb_single gives all mounts one superblock, so entries made through the internal mount
	// show up in a user's mount too.
	return get_sb_single(fs_type, flags, data, debug_fill_super, mnt);
}

static struct file_system_type debugfs_fs_type = {
	.name = "debugfs",
	.get_sb = debug_get_sb,
	.kill_sb = kill_litter_super,
};

// simple_pin_fs fills this on the first pin and the last release clears it, so it is null while no
// entry exists.
static struct vfsmount *debugfs_mount;
static int debugfs_mount_count;

static void *debugfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
	// Only the pointer is handed over, so the string in i_private must live as long as the link's
	// inode; the null return says there is nothing to free afterwards.
	nd_set_link(nd, (char *)dentry->d_inode->i_private);
	return nullptr;
}

static const struct inode_operations debugfs_link_operations = {
	.readlink = generic_readlink,
	.follow_link = debugfs_follow_link,
};

static int debugfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	return pinned_mknod(dir, dentry, mode, dev, &debugfs_link_operations);
}

// The mutex is held from the look-up until the inode is attached, so two creators of one name
// cannot both find it free.
static int debugfs_create_by_name(const char *name, int mode, struct dentry *parent, struct dentry **dentry)
{
	// A null parent means the root of the pinned mount, which is why the pin has to be taken
	// before this call.
	if (!parent)
		parent = debugfs_mount && debugfs_mount->mnt_sb ? debugfs_mount->mnt_sb->s_root : nullptr;
	if (!parent)
		return -EFAULT;
	struct inode *dir = parent->d_inode;
	mutex_lock(&dir->i_mutex);
	*dentry = lookup_one_len(name, parent, (int)strlen(name));
	int error;
	// An error pointer carries no reference, so it is replaced with null and the dput below is
	// skipped.
	if (IS_ERR(*dentry)) {
		error = (int)PTR_ERR(*dentry);
		*dentry = nullptr;
	} else {
		// A mode without type bits falls to the default: 0644 & S_IFMT is 0, and the entry becomes
		// S_IFREG | 0644.
		switch (mode & S_IFMT) {
		case S_IFDIR:
			error = debugfs_mknod(dir, *dentry, (mode & 01777) | S_IFDIR, 0);
			if (!error) {
				// The new directory's ".." is a link to its parent, so the parent's count rises by
				// one.
				dir->i_nlink++;
				dnotify_parent(*dentry, DN_CREATE);
				inotify_inode_queue_event(dir, IN_CREATE | IN_ISDIR, 0, (*dentry)->d_name.name, nullptr);
			}
			break;
		case S_IFLNK:
			error = debugfs_mknod(dir, *dentry, (mode & 07777) | S_IFLNK, 0);
			break;
		default:
			error = debugfs_mknod(dir, *dentry, (mode & 07777) | S_IFREG, 0);
			if (!error) {
				dnotify_parent(*dentry, DN_CREATE);
				inotify_inode_queue_event(dir, IN_CREATE, 0, (*dentry)->d_name.name, nullptr);
			}
			break;
		}
		dput(*dentry);
	}
	mutex_unlock(&dir->i_mutex);
	return error;
}

extern "C" struct dentry *debugfs_create_file(const char *name, u16 mode, struct dentry *parent, void *data,
					      const struct file_operations *fops)
{
	struct dentry *dentry = nullptr;
	if (simple_pin_fs(&debugfs_fs_type, &debugfs_mount, &debugfs_mount_count))
		return nullptr;
	// A failed creation gives its pin back at once; otherwise the count would exceed the entries
	// and the mount could not go away.
	if (debugfs_create_by_name(name, mode, parent, &dentry)) {
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
		return nullptr;
	}
	struct inode *inode = dentry->d_inode;
	inode->i_private = data;
	// Null fops leaves whatever operations the inode was made with, as debugfs_create_dir relies
	// on.
	if (fops)
		inode->i_fop = fops;
	return dentry;
}
EXPORT_SYMBOL(debugfs_create_file);

extern "C" struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
	return debugfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}
EXPORT_SYMBOL(debugfs_create_dir);

extern "C" struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
	// The link owns this copy, so the caller may free its own string; __debugfs_remove frees the
	// copy with the entry.
	char *link = kstrdup(target, GFP_KERNEL);
	if (!link)
		return nullptr;
	struct dentry *result = debugfs_create_file(name, S_IFLNK | 0777, parent, link, nullptr);
	// No inode took the copy over, so it is freed here.
	if (!result)
		kfree(link);
	return result;
}
EXPORT_SYMBOL(debugfs_create_symlink);

// An unhashed dentry was already removed even if someone still holds it and its inode.
static bool debugfs_positive(struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

// With the parent's mutex held; true when the entry went (and its pin
// with it is the caller's to drop).
static bool __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
	// Removing an entry twice gives false the second time, so its pin is not dropped twice.
	if (!debugfs_positive(dentry))
		return false;
	// simple_unlink and simple_rmdir drop a reference, so this extra one keeps the dentry usable
	// for d_delete.
	dget(dentry);
	int ret;
	switch (dentry->d_inode->i_mode & S_IFMT) {
	case S_IFDIR:
		// A directory that still has children is refused here, and the function then returns
		// false.
		ret = simple_rmdir(parent->d_inode, dentry);
		break;
	case S_IFLNK:
		kfree(dentry->d_inode->i_private);
		dentry->d_inode->i_private = nullptr;
		ret = simple_unlink(parent->d_inode, dentry);
		break;
	default:
		ret = simple_unlink(parent->d_inode, dentry);
		break;
	}
	if (!ret)
		d_delete(dentry);
	dput(dentry);
	return ret == 0;
}

// An entry that stays (a directory with children) keeps its pin: the
// instance must outlive it.
extern "C" void debugfs_remove(struct dentry *dentry)
{
	// Null is accepted, so the result of a failed creation can be passed straight in.
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	mutex_lock(&parent->d_inode->i_mutex);
	bool removed = __debugfs_remove(dentry, parent);
	mutex_unlock(&parent->d_inode->i_mutex);
	// The pin is dropped after the mutex is unlocked, since the last release can tear down the
	// mount and the parent's inode with it.
	if (removed)
		simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL(debugfs_remove);

// With the directory's mutex held: no positive child comes or goes, but
// unused negative ones may, so the list is walked under dcache_lock.
static struct dentry *first_positive_child(struct dentry *dir)
{
	struct dentry *child, *found = nullptr;
	spin_lock(&dcache_lock);
	list_for_each_entry(child, &dir->d_subdirs, d_u.d_child) {
		if (debugfs_positive(child)) {
			// No reference is taken: the child stays valid because the caller holds the
			// directory's mutex, which removal needs.
			found = child;
			break;
		}
	}
	spin_unlock(&dcache_lock);
	return found;
}

// Walks depth first with a loop instead of recursion, so deep trees use no extra stack. For a/b/c
// it goes down to b, removes c, climbs to a, removes b, and leaves a to debugfs_remove.
extern "C" void debugfs_remove_recursive(struct dentry *dentry)
{
	if (!dentry)
		return;
	struct dentry *parent = dentry->d_parent;
	if (!parent || !parent->d_inode)
		return;
	parent = dentry;
	mutex_lock(&parent->d_inode->i_mutex);
	for (;;) {
		struct dentry *child = first_positive_child(parent);
		// An empty directory ends the walk at the top; lower down the walk climbs, and the next
		// scan finds that directory childless and removes it.
		if (!child) {
			mutex_unlock(&parent->d_inode->i_mutex);
			if (parent == dentry)
				break;
			parent = parent->d_parent;
			mutex_lock(&parent->d_inode->i_mutex);
			continue;
		}
		// The parent's mutex is released before the child's is taken, so the walk holds one
		// directory at a time.
		if (first_positive_child(child)) {
			mutex_unlock(&parent->d_inode->i_mutex);
			parent = child;
			mutex_lock(&parent->d_inode->i_mutex);
			continue;
		}
		if (__debugfs_remove(child, parent)) {
			simple_release_fs(&debugfs_mount, &debugfs_mount_count);
		} else {
			// An entry that cannot go ends the walk.
			mutex_unlock(&parent->d_inode->i_mutex);
			return;
		}
	}
	debugfs_remove(dentry);
}
EXPORT_SYMBOL(debugfs_remove_recursive);

extern "C" struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
					 const char *new_name)
{
	// lock_rename orders the two mutexes to avoid deadlock and returns the dentry that must not be
	// moved, or moved onto, lest a directory end up beneath itself.
	struct dentry *trap = lock_rename(new_dir, old_dir);
	struct dentry *dentry = nullptr;
	const char *old_name = nullptr;
	int error;
	if (!old_dir->d_inode || !new_dir->d_inode)
		goto exit;
	if (!old_dentry->d_inode || old_dentry == trap || d_mountpoint(old_dentry))
		goto exit;
	dentry = lookup_one_len(new_name, new_dir, (int)strlen(new_name));
	// A target name that already has an inode is refused, so a rename does not overwrite an entry.
	if (IS_ERR(dentry) || dentry == trap || dentry->d_inode)
		goto exit;
	// d_move changes the dentry's name, and the IN_MOVED_FROM event below still needs the old one.
	old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
	if (!old_name)
		goto exit;
	error = simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry);
	if (error) {
		kfree(old_name);
		goto exit;
	}
	d_move(old_dentry, dentry);
	{
		bool isdir = S_ISDIR(old_dentry->d_inode->i_mode);
		// Both move events carry this cookie, which lets a listener pair them.
		u32 cookie = inotify_get_cookie();
		u32 dirflag = isdir ? IN_ISDIR : 0;
		inotify_inode_queue_event(old_dir->d_inode, IN_MOVED_FROM | dirflag, cookie,
					  (const unsigned char *)old_name, nullptr);
		inotify_inode_queue_event(new_dir->d_inode, IN_MOVED_TO | dirflag, cookie,
					  old_dentry->d_name.name, old_dentry->d_inode);
		inotify_inode_queue_event(old_dentry->d_inode, IN_MOVE_SELF, 0, nullptr, nullptr);
		if (old_dir == new_dir) {
			dnotify_parent(old_dentry, DN_RENAME);
		} else {
			// A move between directories is told to dnotify as a deletion in one and a creation in
			// the other.
			__inode_dir_notify(old_dir->d_inode, DN_DELETE);
			__inode_dir_notify(new_dir->d_inode, DN_CREATE);
		}
	}
	kfree(old_name);
	unlock_rename(new_dir, old_dir);
	dput(dentry);
	return old_dentry;
exit:
	// dentry may be null, an error pointer or a counted reference here; only the last needs a
	// dput.
	if (dentry && !IS_ERR(dentry))
		dput(dentry);
	unlock_rename(new_dir, old_dir);
	return nullptr;
}
EXPORT_SYMBOL(debugfs_rename);

static struct kobject *debug_kobj;

// After /sys/kernel exists, which a core start-up step makes.
static int __init debugfs_init(void)
{
	debug_kobj = kobject_create_and_add("debug", kernel_kobj);
	if (!debug_kobj)
		return -EINVAL;
	int retval = register_filesystem(&debugfs_fs_type);
	if (retval)
		kobject_put(debug_kobj);
	return retval;
}
postcore_initcall(debugfs_init);
