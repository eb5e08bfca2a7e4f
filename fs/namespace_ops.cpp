// Making, linking, removing and renaming names: the generic rules every
// filesystem gets (existing and missing names, types, sticky directories,
// busy mount points, devices, loops), the directory locks in their fixed
// order, the dentry cache after the filesystem acted, the change events,
// and the system calls over them.
//
// Lock order: the super block's rename mutex, then directory mutexes (an
// ancestor before its descendant, else the new parent first), then the
// victim's or target's mutex. Mount write access is taken inside the
// locks and given back before they are released.
#include <quarn/fs.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/dnotify.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs_struct.h>
#include <quarn/inotify.h>
#include <quarn/kstrdup.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/syscalls.h>

// Events go only to directories whose requests ask for them.
static void dir_notify(struct inode *dir, unsigned long event)
{
	if (dir->i_dnotify_mask & event)
		__inode_dir_notify(dir, event);
}

// Runs only after the filesystem's own operation has returned 0, so a failed attempt raises no
// event. isdir is 0 or IN_ISDIR and is or-ed into the event mask.
static void notify_create(struct inode *dir, struct dentry *dentry, u32 isdir)
{
	dir_notify(dir, DN_CREATE);
	inotify_inode_queue_event(dir, IN_CREATE | isdir, 0, dentry->d_name.name, dentry->d_inode);
}

// Gate for every vfs_ maker here and for a rename onto a free name. The caller holds dir's mutex
// from lookup to the filesystem call; without it the name could be filled between this test and
// its use.
static int namespace_may_create(struct inode *dir, struct dentry *child)
{
	if (child->d_inode)
		return -EEXIST;
	// vfs_rmdir and rename_directory set INODE_DEAD under the directory's own mutex. A task that
	// found the directory earlier and then waited for that mutex is turned away here, instead of
	// adding a name to a removed directory.
	if (dir->i_flags & INODE_DEAD)
		return -ENOENT;
	return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// In a sticky directory only the owner of the entry or of the directory
// (or CAP_FOWNER) may remove or replace it.
static bool sticky_refuses(struct inode *dir, struct inode *inode)
{
	if (!(dir->i_mode & S_ISVTX))
		return false;
	// Either ownership is enough, and the capability is asked for only when both fail. In a
	// directory of mode 01777 owned by uid 0, a file of uid 1000 can be removed with fsuid 1000 or
	// 0, while fsuid 1001 needs CAP_FOWNER.
	if (inode->i_uid == current->fsuid || dir->i_uid == current->fsuid)
		return false;
	return !capable(CAP_FOWNER);
}

// Gate for unlink, rmdir, the source of a rename and an existing rename target. The first failing
// test decides the error, so reordering the tests changes what user programs see. The caller holds
// dir's mutex.
static int namespace_may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
	struct inode *inode = victim->d_inode;
	if (!inode)
		return -ENOENT;
	// The entry must still hang under the directory the caller locked. If it does not, the locks
	// held protect the wrong parent, so this stops rather than returning an error.
	BUG_ON(victim->d_parent->d_inode != dir);
	if (int err = inode_permission(dir, PERM_WRITE | PERM_EXEC); err)
		return err;
	// An append-only directory may gain names but not lose them, which is why namespace_may_create
	// has no such test.
	if (dir->i_flags & INODE_APPEND_ONLY)
		return -EPERM;
	if (sticky_refuses(dir, inode) || (inode->i_flags & (INODE_APPEND_ONLY | INODE_IMMUTABLE)))
		return -EPERM;
	// isdir is what the caller expects: true from rmdir, false from unlink, the source's type from
	// rename. So a directory can replace only a directory, and a file only something that is not
	// one.
	if (isdir) {
		if (!S_ISDIR(inode->i_mode))
			return -ENOTDIR;
		// A root is its own parent, so there is no name in another directory to take away.
		if (IS_ROOT(victim))
			return -EBUSY;
	} else if (S_ISDIR(inode->i_mode)) {
		return -EISDIR;
	}
	if (dir->i_flags & INODE_DEAD)
		return -ENOENT;
	// An entry kept aside stands for something still in use, so a second removal or a rename over
	// it is refused.
	if (victim->d_flags & DENTRY_KEPT_ASIDE)
		return -EBUSY;
	return 0;
}

extern "C" int vfs_create(struct inode *dir, struct dentry *dentry, int mode, struct nameidata *nd)
{
	if (int err = namespace_may_create(dir, dentry); err)
		return err;
	// A missing create operation gives -EACCES, while the other makers answer -EPERM for theirs.
	if (!dir->i_op || !dir->i_op->create)
		return -EACCES;
	// Any incoming type bits are replaced: a mode of 0644 without a type, which mknod_in may pass,
	// reaches the filesystem as S_IFREG | 0644.
	mode = (mode & 07777) | S_IFREG;
	if (int err = security_inode_create(dir, dentry, mode); err)
		return err;
	int err = dir->i_op->create(dir, dentry, mode, nd);
	if (!err)
		notify_create(dir, dentry, 0);
	return err;
}
EXPORT_SYMBOL(vfs_create);

extern "C" int vfs_mkdir(struct inode *dir, struct dentry *dentry, int mode)
{
	if (int err = namespace_may_create(dir, dentry); err)
		return err;
	if (!dir->i_op || !dir->i_op->mkdir)
		return -EPERM;
	// Keeps the permission and sticky bits and drops set-user-ID, set-group-ID and the type: 07755
	// becomes 01755.
	mode &= 01777;
	if (int err = security_inode_mkdir(dir, dentry, mode); err)
		return err;
	int err = dir->i_op->mkdir(dir, dentry, mode);
	if (!err)
		notify_create(dir, dentry, IN_ISDIR);
	return err;
}
EXPORT_SYMBOL(vfs_mkdir);

extern "C" int vfs_mknod(struct inode *dir, struct dentry *dentry, int mode, u32 dev)
{
	if (int err = namespace_may_create(dir, dentry); err)
		return err;
	// Only device nodes need the capability; FIFOs and sockets pass without it.
	if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
		return -EPERM;
	if (!dir->i_op || !dir->i_op->mknod)
		return -EPERM;
	if (int err = security_inode_mknod(dir, dentry, mode, dev); err)
		return err;
	int err = dir->i_op->mknod(dir, dentry, mode, dev);
	if (!err)
		notify_create(dir, dentry, 0);
	return err;
}
EXPORT_SYMBOL(vfs_mknod);

extern "C" int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
	if (int err = namespace_may_create(dir, dentry); err)
		return err;
	if (!dir->i_op || !dir->i_op->symlink)
		return -EPERM;
	if (int err = security_inode_symlink(dir, dentry, oldname); err)
		return err;
	int err = dir->i_op->symlink(dir, dentry, oldname);
	if (!err)
		notify_create(dir, dentry, 0);
	return err;
}
EXPORT_SYMBOL(vfs_symlink);

extern "C" int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
	struct inode *inode = old_dentry->d_inode;
	if (!inode)
		return -ENOENT;
	if (int err = namespace_may_create(dir, new_dentry); err)
		return err;
	// A hard link is a second name for an inode of the same filesystem. sys_linkat compares
	// mounts, which is stricter, but other callers of this exported function depend on this test.
	if (dir->i_sb != inode->i_sb)
		return -EXDEV;
	if (inode->i_flags & (INODE_APPEND_ONLY | INODE_IMMUTABLE))
		return -EPERM;
	if (!dir->i_op || !dir->i_op->link)
		return -EPERM;
	// A second name would give a directory two parents, while lock_rename finds ancestors by
	// following a single d_parent chain.
	if (S_ISDIR(inode->i_mode))
		return -EPERM;
	if (int err = security_inode_link(old_dentry, dir, new_dentry); err)
		return err;
	// Names of one inode may lie in different directories, so the parent's mutex does not
	// serialise changes to its link count. vfs_unlink takes this same inode mutex.
	mutex_lock(&inode->i_mutex);
	int err = dir->i_op->link(old_dentry, dir, new_dentry);
	mutex_unlock(&inode->i_mutex);
	if (!err) {
		dir_notify(dir, DN_CREATE);
		inotify_inode_queue_event(dir, IN_CREATE, 0, new_dentry->d_name.name, inode);
		inotify_inode_queue_event(inode, IN_ATTRIB, 0, nullptr, nullptr); // its link count
	}
	return err;
}
EXPORT_SYMBOL(vfs_link);

extern "C" int vfs_unlink(struct inode *dir, struct dentry *dentry)
{
	if (int err = namespace_may_delete(dir, dentry, false); err)
		return err;
	if (!dir->i_op || !dir->i_op->unlink)
		return -EPERM;
	struct inode *inode = dentry->d_inode;
	int err;
	mutex_lock(&inode->i_mutex);
	// Tested with the victim's mutex held and before the security hook and the filesystem are
	// called, so a busy mount point is left untouched.
	if (d_mountpoint(dentry)) {
		err = -EBUSY;
	} else {
		err = security_inode_unlink(dir, dentry);
		if (!err)
			err = dir->i_op->unlink(dir, dentry);
	}
	mutex_unlock(&inode->i_mutex);
	// An entry a network filesystem kept aside is still in use: it stays.
	if (!err && !(dentry->d_flags & DENTRY_KEPT_ASIDE)) {
		// Queued before d_delete, which may drop the entry's hold on the inode.
		inotify_inode_queue_event(inode, IN_ATTRIB, 0, nullptr, nullptr);
		d_delete(dentry);
	}
	return err;
}
EXPORT_SYMBOL(vfs_unlink);

extern "C" int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (int err = namespace_may_delete(dir, dentry, true); err)
		return err;
	if (!dir->i_op || !dir->i_op->rmdir)
		return -EPERM;
	struct inode *inode = dentry->d_inode;
	int err;
	mutex_lock(&inode->i_mutex);
	// Takes the entry out of the way of new lookups where it can, and takes a reference. That
	// reference has to be given back on every path below, the -EBUSY one included.
	dentry_unhash(dentry);
	if (d_mountpoint(dentry)) {
		err = -EBUSY;
	} else {
		err = security_inode_rmdir(dir, dentry);
		if (!err)
			err = dir->i_op->rmdir(dir, dentry);
		// Set before the mutex is released, so whoever waits for it to create something inside
		// finds the mark in namespace_may_create.
		if (!err)
			inode->i_flags |= INODE_DEAD;
	}
	mutex_unlock(&inode->i_mutex);
	if (!err)
		d_delete(dentry);
	dput(dentry); // dentry_unhash's reference
	return err;
}
EXPORT_SYMBOL(vfs_rmdir);

// False for filesystems whose rename operation moves the cache entries itself; the callers must
// then not call d_move a second time.
static bool rename_moves_entries(struct inode *old_dir)
{
	return !(old_dir->i_sb->s_type->fs_flags & FS_RENAME_DOES_D_MOVE);
}

// Renames a directory, with both parents locked by the caller. A replaced directory is treated as
// in vfs_rmdir: locked, unhashed and, on success, marked dead.
static int rename_directory(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			    struct dentry *new_dentry)
{
	// Moving to another parent rewrites the directory's "..".
	if (new_dir != old_dir) {
		if (int err = inode_permission(old_dentry->d_inode, PERM_WRITE); err)
			return err;
	}
	if (int err = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry); err)
		return err;
	struct inode *target = new_dentry->d_inode;
	if (target) {
		mutex_lock(&target->i_mutex);
		dentry_unhash(new_dentry);
	}
	int err;
	// A mount on either name refuses the rename. The error falls through to the cleanup below,
	// because the target may already be locked and unhashed.
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		err = -EBUSY;
	else
		err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	if (target) {
		if (!err)
			target->i_flags |= INODE_DEAD;
		mutex_unlock(&target->i_mutex);
		// dentry_unhash may have removed the entry from the hash. It goes back on failure too,
		// otherwise a target that still exists would stay hidden from cached lookups.
		if (d_unhashed(new_dentry))
			d_rehash(new_dentry);
		dput(new_dentry);
	}
	// Here the target's mutex is already released, unlike in rename_other; the parents' mutexes
	// still cover the move.
	if (!err && rename_moves_entries(old_dir))
		d_move(old_dentry, new_dentry);
	return err;
}

static int rename_other(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			struct dentry *new_dentry)
{
	if (int err = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry); err)
		return err;
	struct inode *target = new_dentry->d_inode;
	// Holds the entry across the filesystem call and d_move. It is taken even for a negative
	// entry, so the dput at the end needs no condition.
	dget(new_dentry);
	if (target)
		mutex_lock(&target->i_mutex);
	int err;
	if (d_mountpoint(old_dentry) || d_mountpoint(new_dentry))
		err = -EBUSY;
	else
		err = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
	// Moved while the target is still locked: nobody sees it half-replaced.
	if (!err && rename_moves_entries(old_dir))
		d_move(old_dentry, new_dentry);
	if (target)
		mutex_unlock(&target->i_mutex);
	dput(new_dentry);
	return err;
}

static void notify_move(struct inode *old_dir, struct inode *new_dir, const unsigned char *old_name,
			const unsigned char *new_name, u32 isdir, struct inode *target, struct inode *source)
{
	// A dnotify watcher sees a move inside one directory as a single rename, and a move between
	// two as a deletion in one and a creation in the other.
	if (old_dir == new_dir) {
		dir_notify(old_dir, DN_RENAME);
	} else {
		dir_notify(old_dir, DN_DELETE);
		dir_notify(new_dir, DN_CREATE);
	}
	// Both halves of the move carry the same cookie, so a reader can pair IN_MOVED_FROM with
	// IN_MOVED_TO even when they come from different directories.
	u32 cookie = inotify_get_cookie();
	inotify_inode_queue_event(old_dir, IN_MOVED_FROM | isdir, cookie, old_name, source);
	inotify_inode_queue_event(new_dir, IN_MOVED_TO | isdir, cookie, new_name, source);
	if (target) {
		// The event has to be queued first: the next call ends the watching of the replaced inode.
		inotify_inode_queue_event(target, IN_DELETE_SELF, 0, nullptr, nullptr);
		inotify_inode_is_dead(target);
	}
	if (source)
		inotify_inode_queue_event(source, IN_MOVE_SELF, 0, nullptr, nullptr);
}

// Needs a positive old_dentry and both parents locked through lock_rename. Loops are not tested
// here: the caller must compare the entries with lock_rename's result, as rename_locked does.
extern "C" int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	// A name onto a hard link of the same inode: nothing to do.
	if (old_dentry->d_inode == new_dentry->d_inode)
		return 0;
	bool isdir = S_ISDIR(old_dentry->d_inode->i_mode);
	if (int err = namespace_may_delete(old_dir, old_dentry, isdir); err)
		return err;
	// An existing target is about to be removed, so the deletion rules apply to it, sticky
	// directory included; a free name only needs the creation rules.
	int err = new_dentry->d_inode ? namespace_may_delete(new_dir, new_dentry, isdir)
				      : namespace_may_create(new_dir, new_dentry);
	if (err)
		return err;
	if (!old_dir->i_op || !old_dir->i_op->rename)
		return -EPERM;
	// The entries swap names below; the event needs the old one. Without
	// memory the rename goes on and the event carries no old name.
	char *old_name = kstrdup((const char *)old_dentry->d_name.name, GFP_KERNEL);
	if (isdir)
		err = rename_directory(old_dir, old_dentry, new_dir, new_dentry);
	else
		err = rename_other(old_dir, old_dentry, new_dir, new_dentry);
	// By now the entries have been moved. After renaming "a" to "b", old_dentry carries the name
	// "b" and the moved inode, while new_dentry leads to the replaced inode, if there was one.
	// Hence the saved copy supplies the old name and old_dentry the new one.
	if (!err)
		notify_move(old_dir, new_dir, (const unsigned char *)old_name, old_dentry->d_name.name,
			    isdir ? IN_ISDIR : 0, new_dentry->d_inode, old_dentry->d_inode);
	kfree(old_name);
	return err;
}
EXPORT_SYMBOL(vfs_rename);

// Locks two parents for a rename and returns the child of one that lies on the path to the other,
// or null if neither is above the other. With p1 = /a/b/c and p2 = /a, the walk from c reaches b,
// whose parent is p2: /a is locked, then c, and b is returned.
extern "C" struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
	// Inside one directory nothing changes its parent, so the rename mutex is not needed, and
	// taking the same directory mutex twice would deadlock.
	if (p1 == p2) {
		mutex_lock(&p1->d_inode->i_mutex);
		return nullptr;
	}
	// Held, no rename elsewhere in the filesystem can change who is an
	// ancestor of whom while the two are compared.
	mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	// The walk ends at the root, the entry that is its own parent.
	for (struct dentry *p = p1; p->d_parent != p; p = p->d_parent) {
		if (p->d_parent == p2) {
			mutex_lock(&p2->d_inode->i_mutex);
			mutex_lock(&p1->d_inode->i_mutex);
			return p;
		}
	}
	for (struct dentry *p = p2; p->d_parent != p; p = p->d_parent) {
		if (p->d_parent == p1) {
			mutex_lock(&p1->d_inode->i_mutex);
			mutex_lock(&p2->d_inode->i_mutex);
			return p;
		}
	}
	// Neither is above the other, so p1 goes first. Two such renames cannot deadlock on opposite
	// orders, because both would first need the rename mutex.
	mutex_lock(&p1->d_inode->i_mutex);
	mutex_lock(&p2->d_inode->i_mutex);
	return nullptr;
}
EXPORT_SYMBOL(lock_rename);

// Must get the same two parents as lock_rename, since their equality decides whether the rename
// mutex was taken.
extern "C" void unlock_rename(struct dentry *p1, struct dentry *p2)
{
	mutex_unlock(&p1->d_inode->i_mutex);
	if (p1 != p2) {
		mutex_unlock(&p2->d_inode->i_mutex);
		mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
	}
}
EXPORT_SYMBOL(unlock_rename);

// The system calls.

// The umask is the filesystem's own business when it keeps access lists.
static int masked_mode(struct nameidata *nd, int mode)
{
	if (nd->path.dentry->d_inode->i_sb->s_flags & MS_POSIXACL)
		return mode;
	// For example, mode 0666 with umask 022 becomes 0644.
	return mode & ~current->fs->umask;
}

// Characters after the last component: the name had a trailing slash.
static bool trailing_slash(const struct nameidata *nd) { return nd->last.name[nd->last.len] != 0; }

// change() with the mount's write access held around it.
template <typename F> static long with_write_access(struct vfsmount *mnt, F change)
{
	long err = mnt_want_write(mnt);
	// On failure change() is not run and there is no access to give back.
	if (err)
		return err;
	err = change();
	mnt_drop_write(mnt);
	return err;
}

// make(dir, entry) on the new negative entry of a parent lookup, under the
// parent's mutex; the entry, the lock and the parent's path are given back.
template <typename F> static long in_new_entry(struct nameidata *nd, int is_dir, F make)
{
	struct inode *dir = nd->path.dentry->d_inode;
	struct dentry *dentry = lookup_create(nd, is_dir);
	long err = PTR_ERR(dentry);
	if (!IS_ERR(dentry)) {
		err = make(dir, dentry);
		dput(dentry);
	}
	// Released even when the lookup failed: lookup_create has to return with the parent's mutex
	// held in both cases. The path is put afterwards because it keeps dir alive while its mutex is
	// being released.
	mutex_unlock(&dir->i_mutex);
	path_put(&nd->path);
	return err;
}

extern "C" long sys_mkdirat(int dfd, user_in<char> pathname, int mode)
{
	struct nameidata nd;
	char *name;
	if (int err = lookup_user_parent(dfd, pathname, &nd, &name); err)
		return err;
	long err = in_new_entry(&nd, 1, [&](struct inode *dir, struct dentry *dentry) {
		// Write access is asked for only after the lookup has succeeded, so a lookup error is
		// reported ahead of one from the mount.
		return with_write_access(nd.path.mnt, [&] { return vfs_mkdir(dir, dentry, masked_mode(&nd, mode)); });
	});
	putname(name);
	return err;
}

extern "C" long sys_mkdir(user_in<char> pathname, int mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

// A device number as user programs pass it: major in bits 8-19, the minor
// in bits 0-7 and 20-31.
static u32 decode_user_dev(u32 dev)
{
	u32 major = (dev & 0xfff00) >> 8;
	// Shifting by 12 moves bits 20-31 down to 8-19, just above the low byte. For 0x00100803 the
	// major is 8 and the minor is 0x03 | 0x100 = 259.
	u32 minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

// A mode without type bits counts as a regular file, as it does in mknod_in.
static int mknod_type_ok(int mode)
{
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		return 0;
	case S_IFDIR:
		return -EPERM;
	default:
		return -EINVAL;
	}
}

static int mknod_in(struct nameidata *nd, struct inode *dir, struct dentry *dentry, int mode, unsigned int dev)
{
	switch (mode & S_IFMT) {
	case 0:
	case S_IFREG:
		return vfs_create(dir, dentry, mode, nd);
	case S_IFCHR:
	case S_IFBLK:
		return vfs_mknod(dir, dentry, mode, decode_user_dev(dev));
	// mknod_type_ok has already refused everything else. The caller's dev is ignored for these
	// types.
	default: // FIFO or socket
		return vfs_mknod(dir, dentry, mode, 0);
	}
}

extern "C" long sys_mknodat(int dfd, user_in<char> filename, int mode, unsigned int dev)
{
	// Refused before the path is looked at, so this error wins over any fault in the name.
	if (S_ISDIR(mode))
		return -EPERM;
	struct nameidata nd;
	char *name;
	if (int err = lookup_user_parent(dfd, filename, &nd, &name); err)
		return err;
	long err = in_new_entry(&nd, 0, [&](struct inode *dir, struct dentry *dentry) -> long {
		int masked = masked_mode(&nd, mode);
		// Tested inside the callback, so an error from looking up the name is reported before one
		// about the type.
		if (int bad = mknod_type_ok(masked); bad)
			return bad;
		return with_write_access(nd.path.mnt, [&] { return mknod_in(&nd, dir, dentry, masked, dev); });
	});
	putname(name);
	return err;
}

extern "C" long sys_mknod(user_in<char> filename, int mode, unsigned int dev)
{
	return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

extern "C" long sys_symlinkat(user_in<char> oldname, int newdfd, user_in<char> newname)
{
	// The link's text is copied in as it stands and not looked up, so it may name something that
	// does not exist.
	char *from = getname(oldname);
	if (IS_ERR(from))
		return PTR_ERR(from);
	struct nameidata nd;
	char *to;
	long err = lookup_user_parent(newdfd, newname, &nd, &to);
	if (!err) {
		err = in_new_entry(&nd, 0, [&](struct inode *dir, struct dentry *dentry) {
			return with_write_access(nd.path.mnt, [&] { return vfs_symlink(dir, dentry, from); });
		});
		putname(to);
	}
	putname(from);
	return err;
}

extern "C" long sys_symlink(user_in<char> oldname, user_in<char> newname)
{
	return sys_symlinkat(oldname, AT_FDCWD, newname);
}

extern "C" long sys_linkat(int olddfd, user_in<char> oldname, int newdfd, user_in<char> newname, int flags)
{
	if (flags & ~AT_SYMLINK_FOLLOW)
		return -EINVAL;
	struct path old_path;
	// Without the flag, a symbolic link as the last component is not followed: the new name is for
	// the link itself.
	long err = user_path_at(olddfd, oldname, (flags & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0, &old_path);
	if (err)
		return err;
	struct nameidata nd;
	char *to;
	err = lookup_user_parent(newdfd, newname, &nd, &to);
	if (!err) {
		// Mounts are compared, not filesystems: two mounts of one filesystem also give -EXDEV.
		if (old_path.mnt != nd.path.mnt) {
			err = -EXDEV;
			// in_new_entry would have put the parent's path; it is not called on this branch.
			path_put(&nd.path);
		} else {
			err = in_new_entry(&nd, 0, [&](struct inode *dir, struct dentry *dentry) {
				return with_write_access(nd.path.mnt,
							 [&] { return vfs_link(old_path.dentry, dir, dentry); });
			});
		}
		putname(to);
	}
	path_put(&old_path);
	return err;
}

extern "C" long sys_link(user_in<char> oldname, user_in<char> newname)
{
	return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

static long do_rmdir(int dfd, user_in<char> pathname)
{
	struct nameidata nd;
	char *name;
	if (int err = lookup_user_parent(dfd, pathname, &nd, &name); err)
		return err;
	long err = 0;
	// Names that cannot be removed are answered before any lock is taken: "a/.." gives -ENOTEMPTY,
	// "a/." gives -EINVAL and "/" gives -EBUSY.
	switch (nd.last_type) {
	case COMPONENT_DOTDOT:
		err = -ENOTEMPTY;
		break;
	case COMPONENT_DOT:
		err = -EINVAL;
		break;
	case COMPONENT_ROOT:
		err = -EBUSY;
		break;
	}
	if (!err) {
		struct inode *dir = nd.path.dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		// A missing name may come back as a negative entry rather than an error; vfs_rmdir then
		// returns -ENOENT.
		struct dentry *dentry = lookup_last_component(&nd);
		err = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			err = with_write_access(nd.path.mnt, [&] { return vfs_rmdir(dir, dentry); });
			dput(dentry);
		}
		mutex_unlock(&dir->i_mutex);
	}
	path_put(&nd.path);
	putname(name);
	return err;
}

extern "C" long sys_rmdir(user_in<char> pathname) { return do_rmdir(AT_FDCWD, pathname); }

static long do_unlinkat(int dfd, user_in<char> pathname)
{
	struct nameidata nd;
	char *name;
	if (int err = lookup_user_parent(dfd, pathname, &nd, &name); err)
		return err;
	// The answer for ".", ".." and the root, which are directories; a normal last component
	// overwrites it.
	long err = -EISDIR;
	struct inode *victim = nullptr;
	if (nd.last_type == COMPONENT_NORMAL) {
		struct inode *dir = nd.path.dentry->d_inode;
		mutex_lock(&dir->i_mutex);
		struct dentry *dentry = lookup_last_component(&nd);
		err = PTR_ERR(dentry);
		if (!IS_ERR(dentry)) {
			struct inode *inode = dentry->d_inode;
			if (trailing_slash(&nd)) {
				// A trailing slash asks for a directory, which unlink does not remove: "missing/"
				// gives -ENOENT, "dir/" gives -EISDIR and "file/" gives -ENOTDIR.
				err = !inode ? -ENOENT : S_ISDIR(inode->i_mode) ? -EISDIR : -ENOTDIR;
			} else {
				// The extra reference keeps the inode alive past vfs_unlink and the dput, so that
				// its final release can happen after the unlock below.
				if (inode)
					victim = igrab(inode);
				err = with_write_access(nd.path.mnt, [&] { return vfs_unlink(dir, dentry); });
			}
			dput(dentry);
		}
		mutex_unlock(&dir->i_mutex);
	}
	// The last reference may truncate the file: outside the directory lock.
	if (victim)
		iput(victim);
	path_put(&nd.path);
	putname(name);
	return err;
}

extern "C" long sys_unlinkat(int dfd, user_in<char> pathname, int flag)
{
	if (flag & ~AT_REMOVEDIR)
		return -EINVAL;
	if (flag & AT_REMOVEDIR)
		return do_rmdir(dfd, pathname);
	return do_unlinkat(dfd, pathname);
}

extern "C" long sys_unlink(user_in<char> pathname) { return do_unlinkat(AT_FDCWD, pathname); }

// Both entries looked up under lock_rename; trap is the entry lock_rename
// found on the path between the two parents.
static long rename_locked(struct nameidata *oldnd, struct nameidata *newnd, struct dentry *trap)
{
	struct dentry *old_dir = oldnd->path.dentry, *new_dir = newnd->path.dentry;
	// The errors here return without unlocking; the directory locks, paths and names belong to
	// sys_renameat.
	struct dentry *old_dentry = lookup_last_component(oldnd);
	if (IS_ERR(old_dentry))
		return PTR_ERR(old_dentry);
	long err = 0;
	if (!old_dentry->d_inode)
		err = -ENOENT;
	else if (!S_ISDIR(old_dentry->d_inode->i_mode) && (trailing_slash(oldnd) || trailing_slash(newnd)))
		err = -ENOTDIR;
	else if (old_dentry == trap) // a directory into its own subtree
		err = -EINVAL;
	if (err) {
		dput(old_dentry);
		return err;
	}
	// With the source /a and the new name /a/b/c, trap is a and the source test above gives
	// -EINVAL. With the source /a/b/c and the new name /a/b, trap is b and matches this entry
	// instead.
	struct dentry *new_dentry = lookup_last_component(newnd);
	err = PTR_ERR(new_dentry);
	if (!IS_ERR(new_dentry)) {
		if (new_dentry == trap) // onto an ancestor of the source
			err = -ENOTEMPTY;
		else
			err = with_write_access(oldnd->path.mnt, [&] {
				// One write access covers both sides, because sys_renameat has made sure they are
				// on the same mount.
				return vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry);
			});
		dput(new_dentry);
	}
	dput(old_dentry);
	return err;
}

extern "C" long sys_renameat(int olddfd, user_in<char> oldname, int newdfd, user_in<char> newname)
{
	struct nameidata oldnd, newnd;
	char *from, *to;
	long err = lookup_user_parent(olddfd, oldname, &oldnd, &from);
	if (err)
		return err;
	err = lookup_user_parent(newdfd, newname, &newnd, &to);
	if (!err) {
		// Has to precede lock_rename, which takes the rename mutex of one super block only and so
		// relies on both parents sharing it.
		if (oldnd.path.mnt != newnd.path.mnt)
			err = -EXDEV;
		else if (oldnd.last_type != COMPONENT_NORMAL || newnd.last_type != COMPONENT_NORMAL)
			err = -EBUSY;
		if (!err) {
			struct dentry *old_dir = oldnd.path.dentry, *new_dir = newnd.path.dentry;
			// The new parent is passed first, which sets the lock order for unrelated directories.
			// A null result cannot match a looked-up entry, so rename_locked needs no special case
			// for it.
			struct dentry *trap = lock_rename(new_dir, old_dir);
			err = rename_locked(&oldnd, &newnd, trap);
			unlock_rename(new_dir, old_dir);
		}
		// The paths are put only after unlock_rename, which still reads both parents' inodes.
		path_put(&newnd.path);
		putname(to);
	}
	path_put(&oldnd.path);
	putname(from);
	return err;
}

extern "C" long sys_rename(user_in<char> oldname, user_in<char> newname)
{
	return sys_renameat(AT_FDCWD, oldname, AT_FDCWD, newname);
}
