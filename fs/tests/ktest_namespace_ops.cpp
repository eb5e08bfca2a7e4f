// The namespace, attribute and working-directory calls on a ramfs of the
// case's own, grafted below rootfs: each case runs as a process of its own
// (its own descriptor table, fs_struct and credentials) rooted at that
// ramfs, passes kernel strings as the user arguments, and must leave the
// mount unused so that it unmounts.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/ktest.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/utime.h>

namespace {

// Serves as both uid and gid of the unprivileged user. The cases also use user_id + 1 and user_id
// + 2 as owners that can be told apart from it.
constexpr u32 user_id = 1000;

// One row's result against what it should be, named.
void expect_result(struct ktest *t, int line, const char *what, long got, long want)
{
	// A matching row reports nothing. The text in what has to identify a failing row, because rows
	// checked through check_rows all report the same line.
	if (got != want)
		ktest_fail(t, __FILE__, line, "%s: %ld, wanted %ld", what, got, want);
}
// A macro, so that __LINE__ is the line of the use and not a line inside expect_result.
#define EXPECT_RESULT(t, what, got, want) expect_result((t), __LINE__, (what), (got), (want))

// Ordinary user 1000, no capabilities; or back to the boot credentials.
void as_plain_user()
{
	struct task_struct *me = current;
	// The ids are written straight into the task, not through the set*id calls, so as_root can
	// bring the privileges back later in the same process. That would otherwise be impossible once
	// the permitted set is empty.
	me->uid = me->euid = me->suid = me->fsuid = user_id;
	me->gid = me->egid = me->sgid = me->fsgid = user_id;
	me->cap_effective = __cap_empty_set;
	me->cap_permitted = __cap_empty_set;
}
void as_root()
{
	struct task_struct *me = current;
	me->uid = me->euid = me->suid = me->fsuid = 0;
	me->gid = me->egid = me->sgid = me->fsgid = 0;
	me->cap_effective = __cap_init_eff_set;
	me->cap_permitted = __cap_full_set;
}

// What a failed lookup shows: every field zero, so that the checks after
// it fail instead of faulting.
struct inode missing_inode;

// A looked-up path for a scope.
struct found {
	// p must stay declared before err. Members are initialised in declaration order, and err's
	// initialiser is the lookup that fills p; with the order swapped, the {} would wipe the path
	// just found.
	struct path p = {};
	int err;
	explicit found(const char *name, unsigned int flags = WALK_FOLLOW) : err(user_path_at(AT_FDCWD, user_in<char>(name), flags, &p)) {}
	~found()
	{
		// A failed lookup holds no references, so there is nothing to put.
		if (!err)
			path_put(&p);
	}
	// Callers keep this pointer after the temporary found is gone and its reference dropped. That
	// relies on something else, such as a remaining name on the ramfs, keeping the inode alive.
	struct inode *inode() const { return err ? &missing_inode : p.dentry->d_inode; }
	// Null after a failed lookup, so two failed lookups compare equal; a caller comparing dentries
	// has to check err as well.
	struct dentry *parent() const { return err ? nullptr : p.dentry->d_parent; }
	struct dentry *dentry() const { return err ? nullptr : p.dentry; }
	// A copy would put the same path a second time.
	found(const found &) = delete;
};

// With flags 0 a final symbolic link is not followed, so a link whose target is gone still exists.
// Any lookup error counts as absent, not just -ENOENT.
bool exists(const char *name) { return found(name, 0).err == 0; }

// A descriptor on the named object with the given file mode, made without
// any open operation (released when the case's process exits).
int open_fd(struct ktest *t, const char *name, unsigned int fmode, unsigned int flags = O_LARGEFILE)
{
	struct path p;
	if (int err = user_path_at(AT_FDCWD, user_in<char>(name), WALK_FOLLOW, &p); err) {
		ktest_fail(t, __FILE__, __LINE__, "no %s: %d", name, err);
		return -1;
	}
	struct inode *inode = p.dentry->d_inode;
	// The file is built directly on the inode's operations and no open method runs. A FIFO can
	// therefore be opened for writing without waiting for a reader, and a device node needs no
	// driver behind it.
	struct file *f = alloc_file(p.mnt, p.dentry, fmode, inode->i_fop);
	mntput(p.mnt); // the file took its own
	// A descriptor number is reserved only once there is a file to put in it; -ENOMEM stands in
	// otherwise, so that the test below sees a failure either way.
	int fd = f ? alloc_fd(0, 0) : -ENOMEM;
	if (!f || fd < 0) {
		ktest_fail(t, __FILE__, __LINE__, "no descriptor for %s", name);
		if (f)
			fput(f);
		else
			dput(p.dentry);
		return -1;
	}
	// Without this the final put would take the count down to -1, the value the truncation case
	// sets by hand to stand for a file being executed.
	if (fmode & FILE_MODE_WRITE)
		atomic_inc(&inode->i_writecount); // the final put gives it back
	// The default O_LARGEFILE keeps the 2 GiB limit out of the way; the truncation case passes 0
	// to meet that limit.
	f->f_flags = flags;
	// Installed last, when the file is complete, because the descriptor can be used from here on.
	fd_install((unsigned int)fd, f);
	return fd;
}

// A second ramfs grafted on a directory of the case's tree, unmounted at
// the end of the scope.
struct second_mount {
	struct ktest *t;
	const char *where;
	bool attached = false;
	second_mount(struct ktest *t, const char *where) : t(t), where(where)
	{
		// The directory is made here and stays behind after the unmount, so where must be a name
		// not yet in use in the case's tree.
		KEXPECT_EQ(t, sys_mkdir(as_user{where}, 0755), 0);
		struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
		KEXPECT(t, !IS_ERR(mnt));
		// Looked up before the mount is attached, so this is the directory underneath. The same
		// lookup afterwards would cross into the new ramfs, which is how mnt() and the destructor
		// find it.
		found at(where);
		if (IS_ERR(mnt) || at.err)
			return;
		// Records whether there is anything for the destructor to unmount.
		attached = do_add_mount(mnt, &at.p, 0, nullptr) == 0;
		KEXPECT(t, attached);
	}
	struct vfsmount *mnt() const
	{
		// The lookup crosses the mount point and so yields the second mount. The pointer is
		// returned without a reference and is good only while this object keeps the mount
		// attached.
		found root(where);
		return root.err ? nullptr : root.p.mnt;
	}
	~second_mount()
	{
		if (!attached)
			return;
		struct path root;
		// The name is resolved again at the end of the scope, so it must still be reachable from
		// the process's root by then. A plain path is used in place of found because mount_umount
		// is handed the references; found's destructor would put them a second time.
		if (user_path_at(AT_FDCWD, user_in<char>(where), WALK_FOLLOW, &root) == 0)
			KEXPECT_EQ(t, mount_umount(&root, 0), 0);
	}
};

// Carries on_tree's arguments through the single void pointer a process function gets. It lives on
// on_tree's stack, so the process must be finished before on_tree returns.
struct case_run {
	struct ktest *t;
	struct vfsmount *mnt;
	void (*body)(struct ktest *t);
};

int case_process(void *data)
{
	auto *c = static_cast<struct case_run *>(data);
	struct path root = {c->mnt, c->mnt->mnt_root};
	// Root and working directory both move to the ramfs, so absolute and relative names alike
	// resolve inside the case's tree, and ".." at the top stays there.
	fs_set_root(current->fs, &root);
	fs_set_pwd(current->fs, &root);
	// Fixed, because the cases depend on it: mkdir with 0777 gives 0755, and a case that needs the
	// full bits follows up with a chmod, which ignores the umask.
	current->fs->umask = 022;
	// Each body starts from full privileges, whatever the new process inherited.
	as_root();
	c->body(c->t);
	// The exit value says nothing about the outcome; failures are recorded through t.
	return 0;
}

// The case on a fresh ramfs; the unmount afterwards fails if the case
// left a reference behind.
template <void (*body)(struct ktest *t)> void on_tree(struct ktest *t)
{
	long made = sys_mkdir(as_user{"/nsops"}, 0755);
	// The cases share this directory and none removes it, so every case after the first to run
	// finds it present.
	KEXPECT(t, made == 0 || made == -EEXIST);
	struct vfsmount *mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(mnt));
	if (IS_ERR(mnt))
		return;
	{
		// The inner scope drops the reference on the rootfs directory before the case runs.
		found at("/nsops");
		KEXPECT_EQ(t, at.err, 0);
		if (at.err || do_add_mount(mnt, &at.p, 0, nullptr)) {
			ktest_fail(t, __FILE__, __LINE__, "no tree for the case");
			return;
		}
	}
	struct case_run c = {t, mnt, body};
	// The process's exit closes its descriptors and releases its root and working directory. The
	// unmount below depends on that, since any of these would still pin the mount.
	KTEST_RUN_PROCESS(t, case_process, &c, 0);
	// References are taken for mount_umount to use up, as the destructor of second_mount does with
	// the ones from its lookup.
	struct path root = {mntget(mnt), dget(mnt->mnt_root)};
	// With flags 0 a mount still in use is refused, so a leaked path, file or working directory
	// shows up here as a failure of the case.
	KEXPECT_EQ(t, mount_umount(&root, 0), 0);
}

// got is a finished result, not a call to be made. The system calls run while the braced list of
// rows is being built, and the language evaluates such a list left to right, so a row may rely on
// the effect of the rows above it.
struct call_row {
	const char *what;
	long got;
	long want;
};

template <unsigned long n> void check_rows(struct ktest *t, const call_row (&rows)[n])
{
	// All the calls have been made by the time the first is compared. A mismatch does not stop the
	// loop, so one run shows every wrong row.
	for (const call_row &row : rows)
		EXPECT_RESULT(t, row.what, row.got, row.want);
}

// Removal refuses the wrong kind of object and the special names, and
// leaves everything in place when it does.
void removal_refusals(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d/sub"}, 0755), 0);
	// A mode without type bits makes a regular file.
	KEXPECT_EQ(t, sys_mknod(as_user{"/f"}, 0644, 0), 0);
	// The special last names have errors of their own: "." gives -EINVAL, ".." gives -ENOTEMPTY
	// and the root gives -EBUSY. A trailing slash on unlink reports what was found: -ENOTDIR for a
	// file, -EISDIR for a directory, -ENOENT for nothing. The stray flag must give -EINVAL and not
	// the -ENOTDIR that AT_REMOVEDIR on a file would earn, which shows that flags are checked
	// first.
	check_rows(t, {
		{"rmdir .", sys_rmdir(as_user{"."}), -EINVAL},
		{"rmdir /d/.", sys_rmdir(as_user{"/d/."}), -EINVAL},
		{"rmdir /d/..", sys_rmdir(as_user{"/d/.."}), -ENOTEMPTY},
		{"rmdir /", sys_rmdir(as_user{"/"}), -EBUSY},
		{"rmdir of a file", sys_rmdir(as_user{"/f"}), -ENOTDIR},
		{"rmdir of a full directory", sys_rmdir(as_user{"/d"}), -ENOTEMPTY},
		{"rmdir of nothing", sys_rmdir(as_user{"/none"}), -ENOENT},
		{"unlink of a directory", sys_unlink(as_user{"/d"}), -EISDIR},
		{"unlinkat without AT_REMOVEDIR", sys_unlinkat(AT_FDCWD, as_user{"/d/sub"}, 0), -EISDIR},
		{"unlinkat with a stray flag", sys_unlinkat(AT_FDCWD, as_user{"/f"}, AT_REMOVEDIR | 1), -EINVAL},
		{"unlink .", sys_unlink(as_user{"/d/."}), -EISDIR},
		{"unlink of a file with a slash", sys_unlink(as_user{"/f/"}), -ENOTDIR},
		{"unlink of a directory with a slash", sys_unlink(as_user{"/d/"}), -EISDIR},
		{"unlink of nothing with a slash", sys_unlink(as_user{"/none/"}), -ENOENT},
		{"unlink of nothing", sys_unlink(as_user{"/none"}), -ENOENT},
		{"mkdir over a directory", sys_mkdir(as_user{"/d"}, 0755), -EEXIST},
		{"mkdir over a file", sys_mkdir(as_user{"/f"}, 0755), -EEXIST},
		{"mknod over a file", sys_mknod(as_user{"/f"}, 0644, 0), -EEXIST},
	});
	KEXPECT(t, exists("/d") && exists("/d/sub") && exists("/f"));
	// The order matters: /d can be removed only after /d/sub has gone.
	check_rows(t, {
		{"rmdir of an empty directory", sys_rmdir(as_user{"/d/sub"}), 0},
		{"unlinkat with AT_REMOVEDIR", sys_unlinkat(AT_FDCWD, as_user{"/d"}, AT_REMOVEDIR), 0},
		{"unlink of a file", sys_unlink(as_user{"/f"}), 0},
	});
	KEXPECT(t, !exists("/d/sub") && !exists("/d") && !exists("/f"));
}

void renames(struct ktest *t)
{
	// Parents come before their children, since the loop creates them in this order.
	const char *const dirs[] = {"/a", "/a/b", "/a/b/c", "/full", "/full/x", "/empty"};
	for (const char *dir : dirs)
		KEXPECT_EQ(t, sys_mkdir(as_user{dir}, 0755), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/f"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/g"}, 0600, 0), 0);
	// A second name for the same inode, used twice below: for a rename between two links of one
	// file, and to keep the inode alive once /f is replaced.
	KEXPECT_EQ(t, sys_link(as_user{"/f"}, as_user{"/h"}), 0);
	struct inode *f_inode = found("/f").inode(), *g_inode = found("/g").inode();
	// A target below the source would cut the tree loose, hence -EINVAL. An ancestor as the target
	// is simply a directory that is not empty. The last row succeeds without doing anything: when
	// both names are links to one inode, rename leaves both in place, and the check after the rows
	// confirms it.
	check_rows(t, {
		{"a directory into its own child", sys_rename(as_user{"/a"}, as_user{"/a/b/n"}), -EINVAL},
		{"a directory into itself", sys_rename(as_user{"/a"}, as_user{"/a/n"}), -EINVAL},
		{"onto an ancestor of the source", sys_rename(as_user{"/a/b/c"}, as_user{"/a"}), -ENOTEMPTY},
		{"over a directory that is not empty", sys_rename(as_user{"/empty"}, as_user{"/full"}), -ENOTEMPTY},
		{"a directory over a file", sys_rename(as_user{"/empty"}, as_user{"/f"}), -ENOTDIR},
		{"a file over a directory", sys_rename(as_user{"/f"}, as_user{"/empty"}), -EISDIR},
		{"a file with a slash", sys_rename(as_user{"/f/"}, as_user{"/z"}), -ENOTDIR},
		{"a file to a name with a slash", sys_rename(as_user{"/f"}, as_user{"/z/"}), -ENOTDIR},
		{"nothing", sys_rename(as_user{"/nothing"}, as_user{"/z"}), -ENOENT},
		{"a dot", sys_rename(as_user{"/a/."}, as_user{"/z"}), -EBUSY},
		{"onto a dot", sys_rename(as_user{"/f"}, as_user{"/a/."}), -EBUSY},
		{"onto a hard link of itself", sys_rename(as_user{"/f"}, as_user{"/h"}), 0},
	});
	KEXPECT(t, found("/f").inode() == f_inode && found("/h").inode() == f_inode);
	KEXPECT(t, exists("/a/b/c") && exists("/full/x") && exists("/empty"));
	// Slashes are accepted here because the source is a directory. The third row moves the /moved
	// that the first one made, and the second replaces /f with /g's inode.
	check_rows(t, {
		{"a directory with slashes", sys_rename(as_user{"/empty/"}, as_user{"/moved/"}), 0},
		{"a file over a file", sys_rename(as_user{"/g"}, as_user{"/f"}), 0},
		{"across directories", sys_renameat(AT_FDCWD, as_user{"/moved"}, AT_FDCWD, as_user{"/a/b/moved"}), 0},
	});
	KEXPECT(t, !exists("/empty") && exists("/a/b/moved") && !exists("/g"));
	KEXPECT(t, found("/f").inode() == g_inode);
	KEXPECT(t, found("/h").inode() == f_inode);
	// The count was 2 for /f and /h; replacing /f took one away, and /h is what remains.
	KEXPECT_EQ(t, f_inode->i_nlink, 1u);
	// The moved directory's parent is the new one.
	found moved("/a/b/moved"), b("/a/b");
	// The err test is needed because both pointers would be null, and so equal, if both lookups
	// failed.
	KEXPECT(t, moved.err == 0 && moved.parent() == b.dentry());
}

void links_and_mount_points(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/f"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), 0);
	// Destroyed when the function returns, so the second ramfs is unmounted while the process
	// still has its root in the case's tree.
	second_mount other(t, "/m");
	KEXPECT_EQ(t, sys_mknod(as_user{"/m/g"}, 0644, 0), 0);
	// The stray flag is one that other *at calls take: linkat knows AT_SYMLINK_FOLLOW, not its
	// opposite. A mount point is busy both as the source and as the target of a rename, and for
	// rmdir.
	check_rows(t, {
		{"link across mounts", sys_link(as_user{"/f"}, as_user{"/m/f"}), -EXDEV},
		{"link back across mounts", sys_link(as_user{"/m/g"}, as_user{"/g"}), -EXDEV},
		{"rename across mounts", sys_rename(as_user{"/f"}, as_user{"/m/f"}), -EXDEV},
		{"link of a directory", sys_link(as_user{"/d"}, as_user{"/d2"}), -EPERM},
		{"link of nothing", sys_link(as_user{"/none"}, as_user{"/x"}), -ENOENT},
		{"linkat with a stray flag", sys_linkat(AT_FDCWD, as_user{"/f"}, AT_FDCWD, as_user{"/x"}, AT_SYMLINK_NOFOLLOW), -EINVAL},
		{"link", sys_link(as_user{"/f"}, as_user{"/f2"}), 0},
		{"link onto an existing name", sys_link(as_user{"/f"}, as_user{"/f2"}), -EEXIST},
		{"rmdir of a mount point", sys_rmdir(as_user{"/m"}), -EBUSY},
		{"rename of a mount point", sys_rename(as_user{"/m"}, as_user{"/m2"}), -EBUSY},
		{"rename onto a mount point", sys_rename(as_user{"/d"}, as_user{"/m"}), -EBUSY},
	});
	// /f and /f2 make two. A refused link that had still raised the count would show here.
	KEXPECT_EQ(t, found("/f").inode()->i_nlink, 2u);
	KEXPECT(t, found("/f").inode() == found("/f2").inode());
	KEXPECT(t, !exists("/m/f") && !exists("/g") && exists("/d"));
	KEXPECT_EQ(t, sys_unlink(as_user{"/m/g"}), 0);
}

void sticky_directory_keeps_others_files(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mkdir(as_user{"/tmp"}, 01777), 0);
	// mkdir applied the umask, 01777 & ~022 = 01755, which would leave user 1000 unable to write
	// here and hide the sticky rule behind -EACCES.
	KEXPECT_EQ(t, sys_chmod(as_user{"/tmp"}, 01777), 0); // past the umask
	KEXPECT_EQ(t, sys_mkdir(as_user{"/closed"}, 0755), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/tmp/roots"}, 0666, 0), 0);
	// The file's own 0666 must not help: removing a name is decided by the directory, which is
	// 0755 and belongs to root.
	KEXPECT_EQ(t, sys_mknod(as_user{"/closed/roots"}, 0666, 0), 0);
	as_plain_user();
	KEXPECT_EQ(t, sys_mknod(as_user{"/tmp/mine"}, 0644, 0), 0);
	// Two different refusals. /tmp is writable, so it is the sticky bit that says no, with -EPERM;
	// /closed is not writable at all and gives -EACCES. Renaming over a file removes it, so the
	// sticky rule covers the target as well.
	check_rows(t, {
		{"unlink of another's file", sys_unlink(as_user{"/tmp/roots"}), -EPERM},
		{"rename of another's file", sys_rename(as_user{"/tmp/roots"}, as_user{"/tmp/taken"}), -EPERM},
		{"rename over another's file", sys_rename(as_user{"/tmp/mine"}, as_user{"/tmp/roots"}), -EPERM},
		{"unlink in a directory without write permission", sys_unlink(as_user{"/closed/roots"}), -EACCES},
		{"mknod in a directory without write permission", sys_mknod(as_user{"/closed/x"}, 0644, 0), -EACCES},
		{"unlink of one's own file", sys_unlink(as_user{"/tmp/mine"}), 0},
	});
	KEXPECT(t, exists("/tmp/roots") && !exists("/tmp/taken") && !exists("/tmp/mine"));
	as_root();
	KEXPECT_EQ(t, sys_unlink(as_user{"/tmp/roots"}), 0);
}

void mknod_types_devices_and_the_umask(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mkdir(as_user{"/u"}, 0777), 0);
	// Opens /u to user 1000, so that the -EPERM for devices below can come only from the missing
	// capability and not from the directory.
	KEXPECT_EQ(t, sys_chmod(as_user{"/u"}, 0777), 0);
	// Mode 0 means a regular file with no permission bits. The device number packs the minor in
	// two pieces around the major: in 0x00500107 the low byte 0x07 and the top bits 0x005 join to
	// minor 0x507, and the 0x001 between them is major 1.
	check_rows(t, {
		{"mknod of a directory", sys_mknod(as_user{"/dir"}, S_IFDIR | 0755, 0), -EPERM},
		{"mknod of an unknown type", sys_mknod(as_user{"/bad"}, 0xe000 | 0644, 0), -EINVAL},
		{"mknod with mode 0", sys_mknod(as_user{"/plain"}, 0, 0), 0},
		{"mknod of a character device", sys_mknod(as_user{"/c"}, S_IFCHR | 0600, 0x00500107), 0},
		{"mknod of a FIFO", sys_mknod(as_user{"/p"}, S_IFIFO | 0666, 0x1234), 0},
		{"mkdir", sys_mkdir(as_user{"/m"}, 0777), 0},
	});
	KEXPECT(t, !exists("/dir") && !exists("/bad"));
	KEXPECT_EQ(t, found("/plain").inode()->i_mode, S_IFREG);
	KEXPECT_EQ(t, found("/c").inode()->i_rdev, MKDEV(1, 0x507));
	// The 0x1234 passed for the FIFO is dropped, since only device nodes carry a number.
	KEXPECT_EQ(t, found("/p").inode()->i_rdev, 0u);
	// 0666 & ~022 = 0644; the mkdir below likewise goes from 0777 to 0755.
	KEXPECT_EQ(t, found("/p").inode()->i_mode, S_IFIFO | 0644);
	KEXPECT_EQ(t, found("/m").inode()->i_mode, S_IFDIR | 0755);
	as_plain_user();
	check_rows(t, {
		{"a device without CAP_MKNOD", sys_mknod(as_user{"/u/c"}, S_IFCHR | 0600, 0x0101), -EPERM},
		{"a block device without CAP_MKNOD", sys_mknod(as_user{"/u/b"}, S_IFBLK | 0600, 0x0101), -EPERM},
		{"a FIFO without CAP_MKNOD", sys_mknod(as_user{"/u/p"}, S_IFIFO | 0600, 0), 0},
	});
	KEXPECT_EQ(t, found("/u/p").inode()->i_uid, user_id);
}

void mkdir_in_a_removed_directory(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mkdir(as_user{"/gone"}, 0755), 0);
	KEXPECT_EQ(t, sys_chdir(as_user{"/gone"}), 0);
	// The working directory keeps the directory itself alive after its name is gone, so the
	// lookups below still have a parent to start from, but nothing may be created in it.
	KEXPECT_EQ(t, sys_rmdir(as_user{"/gone"}), 0);
	check_rows(t, {
		{"mkdir in it", sys_mkdir(as_user{"x"}, 0755), -ENOENT},
		{"mknod in it", sys_mknod(as_user{"y"}, 0644, 0), -ENOENT},
	});
	KEXPECT_EQ(t, sys_chdir(as_user{"/"}), 0);
}

// link and the l* and *at forms act on a symbolic link itself unless told
// to follow it.
void symbolic_links_themselves(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/f"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_symlink(as_user{"/f"}, as_user{"/s"}), 0);
	EXPECT_RESULT(t, "symlink over a name", sys_symlink(as_user{"/elsewhere"}, as_user{"/s"}), -EEXIST);
	struct inode *file = found("/f").inode(), *link = found("/s", 0).inode();
	KEXPECT(t, file != link && S_ISREG(file->i_mode) && S_ISLNK(link->i_mode));
	// /l becomes a second name of the link's own inode, so lchown on /s and fchownat on /l change
	// the same owner, first to 1000 and then to 1001. The plain chown goes through /s and gives
	// the file 1002. A group of 0xffffffff, that is -1, leaves the group alone.
	check_rows(t, {
		{"link of a link", sys_link(as_user{"/s"}, as_user{"/l"}), 0},
		{"linkat following the link", sys_linkat(AT_FDCWD, as_user{"/s"}, AT_FDCWD, as_user{"/l2"}, AT_SYMLINK_FOLLOW), 0},
		{"lchown", sys_lchown(as_user{"/s"}, user_id, 0xffffffffu), 0},
		{"fchownat without following", sys_fchownat(AT_FDCWD, as_user{"/l"}, user_id + 1, 0xffffffffu, AT_SYMLINK_NOFOLLOW),
		 0},
		{"chown through the link", sys_chown(as_user{"/s"}, user_id + 2, 0xffffffffu), 0},
	});
	KEXPECT(t, found("/l", 0).inode() == link && found("/l2", 0).inode() == file);
	KEXPECT_EQ(t, link->i_uid, user_id + 1);
	KEXPECT_EQ(t, file->i_uid, user_id + 2);
	const struct timespec set[2] = {{21, 0}, {22, 0}};
	KEXPECT_EQ(t, sys_utimensat(AT_FDCWD, as_user{"/s"}, as_user{set}, AT_SYMLINK_NOFOLLOW), 0);
	// The second half shows that the target's time was not touched.
	KEXPECT(t, timespec_equal(&link->i_mtime, &set[1]) && !timespec_equal(&file->i_mtime, &set[1]));
	KEXPECT_EQ(t, sys_unlink(as_user{"/s"}), 0);
	// The link's inode lives on through /l, as any file with another hard link does.
	KEXPECT(t, exists("/f") && exists("/l") && !exists("/s"));

	// A body is a name copy: 4095 characters at most.
	static char body[PATH_MAX + 1];
	// Fills 4096 bytes and leaves the last one of the array zero as the terminator, so the string
	// is one character too long. The array is static because it is too large for a kernel stack.
	memset(body, 'a', PATH_MAX);
	EXPECT_RESULT(t, "a body of 4096 characters", sys_symlink(as_user{body}, as_user{"/long"}), -ENAMETOOLONG);
	// Cuts the string to 4095 characters, which with the terminator is exactly PATH_MAX bytes.
	body[PATH_MAX - 1] = 0;
	EXPECT_RESULT(t, "a body of 4095 characters", sys_symlink(as_user{body}, as_user{"/long"}), 0);
	// The size of a symbolic link is the length of its body, without the terminator.
	KEXPECT_EQ(t, found("/long", 0).inode()->i_size, PATH_MAX - 1);
}

struct timespec times_of(const char *name, bool modification)
{
	struct inode *inode = found(name).inode();
	// Returned by value, so the result does not depend on the inode any longer.
	return modification ? inode->i_mtime : inode->i_atime;
}

bool times_are(const char *name, struct timespec atime, struct timespec mtime)
{
	struct inode *inode = found(name).inode();
	return timespec_equal(&inode->i_atime, &atime) && timespec_equal(&inode->i_mtime, &mtime);
}

void utimensat_rules(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/t"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/w"}, 0644, 0), 0);
	// Gives user 1000 write permission without ownership; /t, at 0644, gives neither. The rows
	// below turn on that difference.
	KEXPECT_EQ(t, sys_chmod(as_user{"/w"}, 0666), 0);
	const struct timespec omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}}, now[2] = {{1, UTIME_NOW}, {2, UTIME_NOW}};
	const struct timespec set[2] = {{5, 6}, {7, 8}}, one_now[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
	// Nanoseconds run from 0 to 999999999, so the first value is one too large and the second one
	// too small.
	const struct timespec bad[2] = {{0, 1000000000}, {0, 0}}, negative[2] = {{0, -1}, {0, 0}};
	as_plain_user();
	// With both times omitted there is nothing to do, and the call succeeds without even finding
	// the name. Both now is the same request as no times and needs just write permission (-EACCES
	// without it). Any other combination, one now and one omitted included, is for the owner and
	// gives -EPERM.
	check_rows(t, {
		{"both omitted on nothing", sys_utimensat(AT_FDCWD, as_user{"/nothing"}, as_user{omit}, 0), 0},
		{"both now with write permission", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{now}, 0), 0},
		{"no times with write permission", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{nullptr}, 0), 0},
		{"both now without write permission", sys_utimensat(AT_FDCWD, as_user{"/t"}, as_user{now}, 0), -EACCES},
		{"no times without write permission", sys_utimensat(AT_FDCWD, as_user{"/t"}, as_user{nullptr}, 0), -EACCES},
		{"an explicit time by a non-owner", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{set}, 0), -EPERM},
		{"one now, one omitted, by a non-owner", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{one_now}, 0), -EPERM},
		{"a second of nanoseconds", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{bad}, 0), -EINVAL},
		{"negative nanoseconds", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{negative}, 0), -EINVAL},
		{"a stray flag", sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{now}, AT_REMOVEDIR), -EINVAL},
		{"both now on nothing", sys_utimensat(AT_FDCWD, as_user{"/nothing"}, as_user{now}, 0), -ENOENT},
	});
	as_root();
	const struct timespec keep_atime[2] = {{0, UTIME_OMIT}, {9, 0}};
	check_rows(t, {
		{"explicit times by the owner", sys_utimensat(AT_FDCWD, as_user{"/t"}, as_user{set}, 0), 0},
	});
	KEXPECT(t, times_are("/t", set[0], set[1]));
	KEXPECT_EQ(t, sys_utimensat(AT_FDCWD, as_user{"/t"}, as_user{keep_atime}, 0), 0);
	// The access time is still {5, 6} from the call before; only the modification time moved, to 9
	// seconds.
	KEXPECT(t, times_are("/t", set[0], keep_atime[1]));

	const struct timeval usec_over[2] = {{0, 1000000}, {0, 0}}, usec_under[2] = {{0, 0}, {0, -1}};
	const struct timeval usec[2] = {{1, 2}, {3, 999999}};
	check_rows(t, {
		{"futimesat with a second of microseconds", sys_futimesat(AT_FDCWD, as_user{"/t"}, as_user{usec_over}), -EINVAL},
		{"utimes with negative microseconds", sys_utimes(as_user{"/t"}, as_user{usec_under}), -EINVAL},
		{"utimes", sys_utimes(as_user{"/t"}, as_user{usec}), 0},
	});
	// Microseconds are stored as nanoseconds: 2 becomes 2000 and 999999 becomes 999999000. The two
	// refused calls left no trace.
	KEXPECT(t, times_are("/t", {1, 2000}, {3, 999999000}));
	const struct utimbuf secs = {11, 12};
	KEXPECT_EQ(t, sys_utime(as_user{"/t"}, as_user{&secs}), 0);
	// utime carries whole seconds, so the nanoseconds of the previous call must be cleared too.
	KEXPECT(t, times_are("/t", {11, 0}, {12, 0}));

	// Through a descriptor and no name.
	int fd = open_fd(t, "/w", FILE_MODE_READ);
	// With a null name the call acts on the descriptor's own file. A read-only descriptor is
	// enough, as the right to set times comes from owning the file. There is no name to follow or
	// not, so the flag is refused.
	check_rows(t, {
		{"a descriptor and no name", sys_utimensat(fd, as_user{nullptr}, as_user{set}, 0), 0},
		{"a descriptor, no name, AT_SYMLINK_NOFOLLOW",
		 sys_utimensat(fd, as_user{nullptr}, as_user{set}, AT_SYMLINK_NOFOLLOW), -EINVAL},
		{"no descriptor and no name", sys_utimensat(99, as_user{nullptr}, as_user{set}, 0), -EBADF},
	});
	KEXPECT(t, times_are("/w", set[0], set[1]));
	// Both now: the current time, not the values that came with UTIME_NOW.
	KEXPECT_EQ(t, sys_utimensat(AT_FDCWD, as_user{"/w"}, as_user{now}, 0), 0);
	struct timespec atime = times_of("/w", false), mtime = times_of("/w", true);
	// Equal because one reading of the clock serves both times.
	KEXPECT(t, timespec_equal(&atime, &mtime));
	KEXPECT(t, !timespec_equal(&atime, &set[0]) && atime.tv_nsec != UTIME_NOW);
}

void chmod_and_chown(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/t"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/u"}, 0777), 0);
	KEXPECT_EQ(t, sys_chmod(as_user{"/u"}, 0777), 0);
	struct inode *ti = found("/t").inode();
	const struct timespec long_ago = {1, 1};
	// A marker no real clock reading would match, written straight into the inode, so that an
	// update of the change time can be seen.
	ti->i_ctime = long_ago;
	// A mode of -1 keeps the mode, but still counts as a change and moves the change time.
	check_rows(t, {
		{"chmod keeping the mode", sys_chmod(as_user{"/t"}, 0xffffffffu), 0},
	});
	KEXPECT_EQ(t, ti->i_mode, S_IFREG | 0644);
	KEXPECT(t, !timespec_equal(&ti->i_ctime, &long_ago));
	// The type bits in the argument are ignored: S_IFDIR | 0600 on this file leaves S_IFREG |
	// 0600.
	check_rows(t, {
		{"chmod keeps the type", sys_chmod(as_user{"/t"}, S_IFDIR | 0600), 0},
		{"fchownat with a stray flag", sys_fchownat(AT_FDCWD, as_user{"/t"}, 0, 0, AT_REMOVEDIR), -EINVAL},
		{"fchown of no descriptor", sys_fchown(99, 0, 0), -EBADF},
		{"fchmod of no descriptor", sys_fchmod(99, 0600), -EBADF},
	});
	KEXPECT_EQ(t, ti->i_mode, S_IFREG | 0600);

	as_plain_user();
	KEXPECT_EQ(t, sys_mknod(as_user{"/u/mine"}, 0755, 0), 0);
	// Without capabilities an owner may name itself as the owner again and choose a group it
	// belongs to. Giving the file away or picking group 0 is -EPERM.
	check_rows(t, {
		{"chmod of another's file", sys_chmod(as_user{"/t"}, 0666), -EPERM},
		{"chown of another's file to oneself", sys_chown(as_user{"/t"}, user_id, 0xffffffffu), -EPERM},
		{"chown to the current owner", sys_chown(as_user{"/u/mine"}, user_id, 0xffffffffu), 0},
		{"chown away", sys_chown(as_user{"/u/mine"}, 0, 0xffffffffu), -EPERM},
		{"chgrp to one's own group", sys_lchown(as_user{"/u/mine"}, 0xffffffffu, user_id), 0},
		{"chgrp to a foreign group", sys_chown(as_user{"/u/mine"}, 0xffffffffu, 0), -EPERM},
	});
	KEXPECT_EQ(t, ti->i_mode, S_IFREG | 0600);
	as_root();
	// Done as root because the owner was just refused this very change; it sets up the
	// set-group-id check that follows.
	KEXPECT_EQ(t, sys_chown(as_user{"/u/mine"}, 0xffffffffu, 0), 0);
	as_plain_user();
	// Not in group 0 any more: the owner's set-group-id silently goes.
	KEXPECT_EQ(t, sys_chmod(as_user{"/u/mine"}, 02755), 0);
	// The call reports success although the bit was dropped, so the mode has to be read back.
	KEXPECT_EQ(t, found("/u/mine").inode()->i_mode, S_IFREG | 0755);
	int fd = open_fd(t, "/u/mine", FILE_MODE_READ);
	// A descriptor open for reading will do, since fchmod asks who owns the file and not how it
	// was opened.
	KEXPECT_EQ(t, sys_fchmod(fd, 0700), 0);
	KEXPECT_EQ(t, found("/u/mine").inode()->i_mode, S_IFREG | 0700);
	as_root();

	// A chown clears a file's set-id bits, even to the current owner; a
	// directory keeps them.
	KEXPECT_EQ(t, sys_chmod(as_user{"/t"}, 06755), 0);
	KEXPECT_EQ(t, sys_chown(as_user{"/t"}, 0, 0xffffffffu), 0);
	KEXPECT_EQ(t, ti->i_mode, S_IFREG | 0755);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/sd"}, 0755), 0);
	KEXPECT_EQ(t, sys_chmod(as_user{"/sd"}, 06755), 0);
	// Both ids are -1, so no owner changes; the point is that the set-id bits survive on a
	// directory.
	KEXPECT_EQ(t, sys_chown(as_user{"/sd"}, 0xffffffffu, 0xffffffffu), 0);
	KEXPECT_EQ(t, found("/sd").inode()->i_mode, S_IFDIR | 06755);
	fd = open_fd(t, "/t", FILE_MODE_READ);
	KEXPECT_EQ(t, sys_fchown(fd, user_id, user_id), 0);
	KEXPECT(t, ti->i_uid == user_id && ti->i_gid == user_id);
	// Immutable: refused even with every capability.
	ti->i_flags |= INODE_IMMUTABLE;
	KEXPECT_EQ(t, sys_chmod(as_user{"/t"}, 0644), -EPERM);
	KEXPECT_EQ(t, sys_chown(as_user{"/t"}, 0, 0), -EPERM);
	ti->i_flags &= ~INODE_IMMUTABLE;
}

void truncation(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/t"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/p"}, S_IFIFO | 0666, 0), 0);
	struct inode *ti = found("/t").inode();
	check_rows(t, {
		{"truncate extending", sys_truncate(as_user{"/t"}, 10000), 0},
	});
	// Growing needs no write: the size changes and the new range reads as zeros.
	KEXPECT_EQ(t, ti->i_size, 10000);
	check_rows(t, {
		{"truncate shrinking", sys_truncate(as_user{"/t"}, 5), 0},
	});
	KEXPECT_EQ(t, ti->i_size, 5);
	check_rows(t, {
		{"truncate to a negative length", sys_truncate(as_user{"/t"}, -1), -EINVAL},
		{"truncate of a directory", sys_truncate(as_user{"/d"}, 0), -EISDIR},
		{"truncate of a FIFO", sys_truncate(as_user{"/p"}, 0), -EINVAL},
		{"truncate of nothing", sys_truncate(as_user{"/none"}, 0), -ENOENT},
	});
	// A file being executed denies writers.
	atomic_set(&ti->i_writecount, -1);
	EXPECT_RESULT(t, "truncate of a file being executed", sys_truncate(as_user{"/t"}, 0), -ETXTBSY);
	// Put back before the next checks, since a negative count would go on refusing every truncate
	// with -ETXTBSY.
	atomic_set(&ti->i_writecount, 0);
	ti->i_flags |= INODE_APPEND_ONLY;
	EXPECT_RESULT(t, "truncate of an append-only file", sys_truncate(as_user{"/t"}, 0), -EPERM);
	ti->i_flags &= ~INODE_APPEND_ONLY;
	as_plain_user();
	EXPECT_RESULT(t, "truncate without write permission", sys_truncate(as_user{"/t"}, 0), -EACCES);
	as_root();
	KEXPECT_EQ(t, ti->i_size, 5);
	// Both the successful and the refused truncates must have given back any write count they
	// took.
	KEXPECT_EQ(t, atomic_read(&ti->i_writecount), 0);

	int ro = open_fd(t, "/t", FILE_MODE_READ), rw = open_fd(t, "/t", FILE_MODE_READ | FILE_MODE_WRITE);
	// small has no O_LARGEFILE, so its sizes stop at 0x7fffffff.
	int small = open_fd(t, "/t", FILE_MODE_READ | FILE_MODE_WRITE, 0), dir = open_fd(t, "/d", FILE_MODE_READ);
	// ftruncate reports a descriptor not open for writing as -EINVAL; fallocate, in the next case,
	// says -EBADF. 0x80000000 is 2 GiB, one byte past what small may reach.
	check_rows(t, {
		{"ftruncate of a read-only descriptor", sys_ftruncate(ro, 0), -EINVAL},
		{"ftruncate of a directory", sys_ftruncate(dir, 0), -EINVAL},
		{"ftruncate of no descriptor", sys_ftruncate(99, 0), -EBADF},
		{"ftruncate to a negative length", sys_ftruncate(rw, (unsigned long)-1l), -EINVAL},
		{"ftruncate past 2 GiB without O_LARGEFILE", sys_ftruncate(small, 0x80000000ul), -EINVAL},
		{"ftruncate", sys_ftruncate(rw, 100), 0},
	});
	KEXPECT_EQ(t, ti->i_size, 100);
	// The largest size allowed without O_LARGEFILE, accepted right at the limit.
	KEXPECT_EQ(t, sys_ftruncate(small, 0x7fffffff), 0);
	KEXPECT_EQ(t, ti->i_size, 0x7fffffff);
}

void fallocate_checks(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/t"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/p"}, S_IFIFO | 0666, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/c"}, S_IFCHR | 0666, 0x0101), 0);
	int rw = open_fd(t, "/t", FILE_MODE_READ | FILE_MODE_WRITE), ro = open_fd(t, "/t", FILE_MODE_READ);
	// Opened for writing, so that these two get past the check of the file mode and are refused
	// for their type.
	int fifo = open_fd(t, "/p", FILE_MODE_WRITE), dev = open_fd(t, "/c", FILE_MODE_WRITE);
	const long top = 0x7fffffffffffffffl;
	// ramfs has no fallocate operation, so -EOPNOTSUPP in the last two rows means that the earlier
	// checks let the request through. An end of top - 9 + 20 is top + 11, which wraps to a
	// negative number and must still give -EFBIG; top - 10 + 10 is exactly top and is allowed.
	check_rows(t, {
		{"length 0", sys_fallocate(rw, 0, 0, 0), -EINVAL},
		{"a negative offset", sys_fallocate(rw, 0, -1, 10), -EINVAL},
		{"mode 2", sys_fallocate(rw, 2, 0, 10), -EOPNOTSUPP},
		{"no descriptor", sys_fallocate(99, 0, 0, 10), -EBADF},
		{"a read-only descriptor", sys_fallocate(ro, 0, 0, 10), -EBADF},
		{"a FIFO", sys_fallocate(fifo, 0, 0, 10), -ESPIPE},
		{"a device", sys_fallocate(dev, 0, 0, 10), -ENODEV},
		{"an end past the largest size (wrapping)", sys_fallocate(rw, 0, top - 9, 20), -EFBIG},
		{"a filesystem without the operation", sys_fallocate(rw, FALLOC_FL_KEEP_SIZE, 0, 10), -EOPNOTSUPP},
		{"an end at the largest size", sys_fallocate(rw, 0, top - 10, 10), -EOPNOTSUPP},
	});
}

void access_for_the_real_user(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mknod(as_user{"/secret"}, 0600, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/open"}, 0644, 0), 0);
	second_mount other(t, "/m");
	KEXPECT_EQ(t, sys_mknod(as_user{"/m/f"}, 0755, 0), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/m/c"}, S_IFCHR | 0666, 0x0101), 0);
	// The mode may hold the read, write and execute bits, 0 to 7, so 8 is the first value refused.
	// 0 asks just whether the name exists.
	check_rows(t, {
		{"mode 8", sys_access(as_user{"/open"}, 8), -EINVAL},
		{"root reads", sys_access(as_user{"/secret"}, PERM_READ), 0},
		{"existence", sys_faccessat(AT_FDCWD, as_user{"/open"}, 0), 0},
		{"nothing", sys_access(as_user{"/none"}, 0), -ENOENT},
	});
	// A set-user-id-root program run by user 1000: asked for its real id.
	struct task_struct *me = current;
	// Only the real ids change. The effective and filesystem ids stay 0 and the capabilities stay
	// raised, so an ordinary permission check would still grant everything.
	me->uid = user_id;
	me->gid = user_id;
	check_rows(t, {
		{"read for the real user", sys_access(as_user{"/secret"}, PERM_READ), -EACCES},
		{"read of a readable file", sys_access(as_user{"/open"}, PERM_READ), 0},
		{"write for the real user", sys_access(as_user{"/open"}, PERM_WRITE), -EACCES},
	});
	// The call has to answer with borrowed credentials, so it must put the filesystem ids and the
	// effective capabilities back, after a refusal as well.
	KEXPECT(t, me->fsuid == 0 && me->fsgid == 0 && cap_raised(me->cap_effective, CAP_DAC_OVERRIDE));
	as_root();

	struct vfsmount *mnt = other.mnt();
	KEXPECT(t, mnt);
	// The flags below are written through this pointer, so the case stops here if the mount was
	// not found.
	if (!mnt)
		return;
	// Set directly on the mount, without a remount. The flag has to be cleared before the unlinks
	// at the end, which write to this mount.
	mnt->mnt_flags |= MOUNT_READONLY;
	// Writing to a device goes to the device and not to the filesystem, so a read-only mount does
	// not forbid it.
	check_rows(t, {
		{"write on a read-only mount", sys_access(as_user{"/m/f"}, PERM_WRITE), -EROFS},
		{"write of a device on a read-only mount", sys_access(as_user{"/m/c"}, PERM_WRITE), 0},
		{"read on a read-only mount", sys_access(as_user{"/m/f"}, PERM_READ), 0},
	});
	mnt->mnt_flags &= ~MOUNT_READONLY;
	mnt->mnt_flags |= MOUNT_NOEXEC;
	// No-exec concerns running files; the same bit on a directory means search and is unaffected.
	check_rows(t, {
		{"execute on a no-exec mount", sys_access(as_user{"/m/f"}, PERM_EXEC), -EACCES},
		{"search on a no-exec mount", sys_access(as_user{"/m"}, PERM_EXEC), 0},
	});
	mnt->mnt_flags &= ~MOUNT_NOEXEC;
	// The same request succeeds once the flag is off, so the refusal above came from the mount and
	// not from the file's mode.
	KEXPECT_EQ(t, sys_access(as_user{"/m/f"}, PERM_EXEC), 0);
	KEXPECT_EQ(t, sys_unlink(as_user{"/m/f"}), 0);
	KEXPECT_EQ(t, sys_unlink(as_user{"/m/c"}), 0);
}

void working_and_root_directories(struct ktest *t)
{
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d/x"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/shut"}, 0700), 0);
	KEXPECT_EQ(t, sys_mknod(as_user{"/f"}, 0644, 0), 0);
	KEXPECT_EQ(t, sys_chdir(as_user{"/d"}), 0);
	// A relative name is how the case sees where the working directory is: x is found only from
	// /d.
	KEXPECT_EQ(t, sys_access(as_user{"x"}, 0), 0);
	KEXPECT_EQ(t, sys_chdir(as_user{".."}), 0);
	KEXPECT_EQ(t, sys_access(as_user{"d/x"}, 0), 0);
	int dir = open_fd(t, "/d", FILE_MODE_READ), file = open_fd(t, "/f", FILE_MODE_READ);
	// The refused calls must leave the working directory at the root; the last row then moves it
	// to /d, as the lookup of x after the rows shows.
	check_rows(t, {
		{"chdir to a file", sys_chdir(as_user{"/f"}), -ENOTDIR},
		{"chdir to nothing", sys_chdir(as_user{"/none"}), -ENOENT},
		{"chroot to a file", sys_chroot(as_user{"/f"}), -ENOTDIR},
		{"fchdir to a file", sys_fchdir(file), -ENOTDIR},
		{"fchdir to no descriptor", sys_fchdir(99), -EBADF},
		{"fchdir", sys_fchdir(dir), 0},
	});
	KEXPECT_EQ(t, sys_access(as_user{"x"}, 0), 0);
	as_plain_user();
	check_rows(t, {
		{"chroot without CAP_SYS_CHROOT", sys_chroot(as_user{"/d"}), -EPERM},
		{"chdir without search permission", sys_chdir(as_user{"/shut"}), -EACCES},
	});
	// Still in /d: the refused chdir did not move the process.
	KEXPECT_EQ(t, sys_access(as_user{"x"}, 0), 0);
	as_root();
	// From here /d is the root, and ".." there does not climb: "/../x" is /x and exists, while
	// "/../d" looks for a d inside the old /d and finds none.
	KEXPECT_EQ(t, sys_chroot(as_user{"/d"}), 0);
	// ".." at the new root stays there.
	check_rows(t, {
		{"the new root's child", sys_access(as_user{"/x"}, 0), 0},
		{"above the new root", sys_access(as_user{"/../x"}, 0), 0},
		{"the old root's child", sys_access(as_user{"/../d"}, 0), -ENOENT},
		{"the old root's file", sys_access(as_user{"/../../f"}, 0), -ENOENT},
	});
}


} // namespace

// Each body becomes a separate instance of on_tree, which gives it the signature the table needs.
// The cases mount on the same directory one after another, so each unmount also clears the way for
// the next case.
KTEST_SUITE(files_namespace_ops, "files", KTEST_LATE,
	    {"removal_refuses_the_wrong_kind_and_special_names", on_tree<removal_refusals>},
	    {"rename_rules", on_tree<renames>},
	    {"links_across_mounts_and_busy_mount_points", on_tree<links_and_mount_points>},
	    {"sticky_directory_keeps_others_files", on_tree<sticky_directory_keeps_others_files>},
	    {"mknod_types_devices_and_the_umask", on_tree<mknod_types_devices_and_the_umask>},
	    {"mkdir_in_a_removed_directory", on_tree<mkdir_in_a_removed_directory>},
	    {"symbolic_links_are_acted_on_unless_followed", on_tree<symbolic_links_themselves>},
	    {"utimensat_now_omit_and_ownership", on_tree<utimensat_rules>},
	    {"chmod_and_chown_permissions_and_set_id_bits", on_tree<chmod_and_chown>},
	    {"truncate_extends_shrinks_and_refuses", on_tree<truncation>},
	    {"fallocate_checks", on_tree<fallocate_checks>},
	    {"access_answers_for_the_real_user", on_tree<access_for_the_real_user>},
	    {"chdir_chroot_and_dotdot", on_tree<working_and_root_directories>}, );
