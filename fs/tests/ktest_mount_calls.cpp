// The mount, umount2 and pivot_root calls by name, on a ramfs of each
// case's own made the task's root and working directory, with kernel
// buffers standing for the caller's memory.
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fcntl.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include "ktest_case_tree.h"
#include "../pnode.h"

namespace {

// pivot_root_by_name reaches this tree from rootfs as /calls, so a change of the name given here
// has to be made there too.
struct calls_env : ktest_case_tree {
	explicit calls_env(struct ktest *t) : ktest_case_tree(t, "calls") {}
};

struct mnt_namespace *ns(void) { return ktest_ns(); }

// The mount a name leads to, or null; no reference kept.
struct vfsmount *mount_at(const char *name)
{
	struct nameidata nd;
	// A failed lookup leaves nothing to put back, so this path returns without path_put.
	if (path_lookup(name, WALK_FOLLOW, &nd))
		return nullptr;
	// A name that resolves to a plain directory or file inside a mount gives null as well, so
	// !mount_at("/b") means that nothing is mounted there, not that /b is missing.
	struct vfsmount *m = nd.path.dentry == nd.path.mnt->mnt_root ? nd.path.mnt : nullptr;
	// The reference goes before the pointer is returned. The result is good for comparing, and for
	// reading only as long as the mount stays attached.
	path_put(&nd.path);
	return m;
}

// The empty string stands for no mount, so the caller can hand the result straight to strcmp.
const char *type_of(const char *name)
{
	struct vfsmount *m = mount_at(name);
	return m ? m->mnt_sb->s_type->name : "";
}

// The member initializer saves the capabilities before the constructor body clears them, and the
// destructor puts them back. The scope of the object is therefore the stretch that runs without
// them; the task's ids stay as they were.
struct unprivileged {
	kernel_cap_t caps = current->cap_effective;
	unprivileged() { current->cap_effective = CAP_EMPTY_SET; }
	~unprivileged() { current->cap_effective = caps; }
};

// Gives 0 or the first error met. The file is closed even when the write fails, so no descriptor
// stays behind to keep a mount busy in the cases that unmount or remount later.
long write_file(const char *name, const char *text)
{
	long fd = sys_open(as_user{name}, O_CREAT | O_WRONLY, 0644);
	if (fd < 0)
		return fd;
	long n = sys_write((unsigned int)fd, as_user{text}, strlen(text));
	long c = sys_close((unsigned int)fd);
	return n < 0 ? n : c;
}

// The steps build on each other: the mount on /m is the source of the binds, the move frees /b for
// the recursive bind, and the table at the end needs /m/f and the mount on /m still in place.
void mount_bind_and_move_by_name(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	static const char *const dirs[] = {"/m", "/b", "/c", "/m2"};
	for (const char *d : dirs)
		KEXPECT_EQ(t, sys_mkdir(as_user{d}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	struct vfsmount *m = mount_at("/m");
	KEXPECT(t, m && m != e.mnt);
	KEXPECT(t, !strcmp(type_of("/m"), "ramfs"));
	KEXPECT(t, m && !strcmp(m->mnt_devname, "none"));
	KEXPECT_EQ(t, write_file("/m/f", "bound"), 0);

	// a bind shows the same files; the source names it by path
	KEXPECT_EQ(t, sys_mount(as_user{"/m"}, as_user{"/b"}, as_user{nullptr}, MS_BIND, as_user{nullptr}), 0);
	struct vfsmount *bound = mount_at("/b");
	// A bind is a second vfsmount over the same superblock: the mount pointers differ while mnt_sb
	// is equal.
	KEXPECT(t, bound && bound != m && m && bound->mnt_sb == m->mnt_sb);
	long fd = sys_open(as_user{"/b/f"}, O_RDONLY, 0);
	char buf[8] = {};
	// The buffer has room for 8 bytes and the file holds 5, so the count shows where the file
	// ends.
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 5);
	KEXPECT(t, !memcmp(buf, "bound", 5));
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"/missing"}, as_user{"/b"}, as_user{nullptr}, MS_BIND, as_user{nullptr}), -ENOENT);
	// An empty source is -EINVAL, unlike the empty directory name in the table below, which is
	// -ENOENT.
	KEXPECT_EQ(t, sys_mount(as_user{""}, as_user{"/b"}, as_user{nullptr}, MS_BIND, as_user{nullptr}), -EINVAL);

	// a move takes the mount off /b and onto /c
	KEXPECT_EQ(t, sys_mount(as_user{"/b"}, as_user{"/c"}, as_user{nullptr}, MS_MOVE, as_user{nullptr}), 0);
	// The move keeps the vfsmount itself: the pointer seen at /b before is now found at /c.
	KEXPECT(t, bound && mount_at("/c") == bound);
	KEXPECT(t, !mount_at("/b"));
	// /m/f is a file inside a mount and not the root of one, so there is no mount to move.
	KEXPECT_EQ(t, sys_mount(as_user{"/m/f"}, as_user{"/b"}, as_user{nullptr}, MS_MOVE, as_user{nullptr}), -EINVAL);
	// a recursive bind takes the mounts below along; the plain one at /c
	// stays without them
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m/sub"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m/sub"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	// /b is a plain directory again since the move, so this bind lands on the directory and not on
	// top of an earlier mount.
	KEXPECT_EQ(t, sys_mount(as_user{"/m"}, as_user{"/b"}, as_user{nullptr}, MS_BIND | MS_REC, as_user{nullptr}), 0);
	// The mount below is copied, not shared: both names lead to a mount, but to two different
	// ones.
	KEXPECT(t, mount_at("/b/sub") && mount_at("/b/sub") != mount_at("/m/sub"));
	// /c shows the same superblock as /m, so the directory sub exists there too. It is not a mount
	// root, which is why mount_at gives null.
	KEXPECT(t, !mount_at("/c/sub"));
	// a propagation change by name, with no source
	KEXPECT_EQ(t, sys_mount(as_user{"/missing"}, as_user{"/b"}, as_user{nullptr}, MS_SHARED, as_user{nullptr}), 0);
	KEXPECT(t, mount_at("/b") && mount_is_shared(mount_at("/b")));
	// the old calling convention's tag changes nothing
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m2"}, as_user{"ramfs"}, MS_MGC_VAL | MS_RDONLY, as_user{nullptr}), 0);
	struct vfsmount *m2 = mount_at("/m2");
	KEXPECT(t, m2 && __mnt_is_readonly(m2));

	// Requests that must fail, with the exact error. A null type with no flags set is an ordinary
	// mount lacking its filesystem name, hence -EINVAL; /m/f is a file and cannot carry a
	// directory tree, hence -ENOTDIR.
	struct {
		const char *dev, *dir, *type;
		unsigned long flags;
		long err;
	} refused[] = {
		{"none", "/m", "nosuchfs", 0, -ENODEV},
		{"none", "/missing", "ramfs", 0, -ENOENT},
		{"none", "", "ramfs", 0, -ENOENT},
		{"none", "/m", nullptr, 0, -EINVAL},
		{"none", "/m/f", "ramfs", 0, -ENOTDIR},
	};
	for (auto &r : refused) {
		long err = sys_mount(as_user{r.dev}, as_user{r.dir}, as_user{r.type}, r.flags, as_user{nullptr});
		// The message is built from the row, since the line number is the same for the whole
		// table.
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "mount %s on %s: %ld, not %ld", r.type ? r.type : "(bind)", r.dir,
				   err, r.err);
	}
}

void mount_calls_need_the_capability(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/n"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	struct vfsmount *m = mount_at("/m");
	{
		// The tree and the mount on /m are made before this, while the task still has its
		// capabilities; the closing brace gives them back before the checks and the teardown of e.
		unprivileged u;
		KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/n"}, as_user{"ramfs"}, 0, as_user{nullptr}), -EPERM);
		// the source is not looked at: no answer tells of it
		KEXPECT_EQ(t, sys_mount(as_user{"/missing"}, as_user{"/n"}, as_user{nullptr}, MS_BIND, as_user{nullptr}), -EPERM);
		KEXPECT_EQ(t, sys_mount(as_user{"/m"}, as_user{"/n"}, as_user{nullptr}, MS_MOVE, as_user{nullptr}), -EPERM);
		// remount_read_only_by_name makes the same request with the capability and gets 0, so the
		// refusal here comes from the missing capability and not from the flags.
		KEXPECT_EQ(t, sys_mount(as_user{nullptr}, as_user{"/m"}, as_user{nullptr}, MS_REMOUNT | MS_BIND | MS_RDONLY, as_user{nullptr}), -EPERM);
		KEXPECT_EQ(t, sys_umount(as_user{"/m"}, 0), -EPERM);
		KEXPECT_EQ(t, sys_pivot_root(as_user{"/m"}, as_user{"/m"}), -EPERM);
	}
	// The errors alone do not prove that nothing happened: /m must still carry the same mount, /n
	// none, and the refused remount must not have made m read-only.
	KEXPECT(t, m && mount_at("/m") == m && !mount_at("/n"));
	KEXPECT(t, m && !__mnt_is_readonly(m));
}

void remount_read_only_by_name(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	struct vfsmount *m = mount_at("/m");
	KEXPECT(t, m);
	if (!m)
		return;
	// The descriptor stays open for writing across the first remount, which is what makes that one
	// fail with -EBUSY. It has to be closed before the later one can succeed.
	long fd = sys_open(as_user{"/m/f"}, O_CREAT | O_WRONLY, 0644);
	KEXPECT(t, fd >= 0);
	const unsigned long ro = MS_REMOUNT | MS_BIND | MS_RDONLY;
	KEXPECT_EQ(t, sys_mount(as_user{nullptr}, as_user{"/m"}, as_user{nullptr}, ro, as_user{nullptr}), -EBUSY);
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	// not the root of its mount
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m/d"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{nullptr}, as_user{"/m/d"}, as_user{nullptr}, ro, as_user{nullptr}), -EINVAL);
	KEXPECT_EQ(t, sys_mount(as_user{nullptr}, as_user{"/m"}, as_user{nullptr}, ro, as_user{nullptr}), 0);
	// A refused mnt_want_write takes no write access, so it needs no mnt_drop_write, unlike the
	// successful call at the end.
	KEXPECT_EQ(t, mnt_want_write(m), -EROFS);
	KEXPECT_EQ(t, sys_open(as_user{"/m/g"}, O_CREAT | O_WRONLY, 0644), -EROFS);
	// The same remount without MS_RDONLY makes the mount writable again: the flags given replace
	// the read-only state and do not add to it.
	KEXPECT_EQ(t, sys_mount(as_user{nullptr}, as_user{"/m"}, as_user{nullptr}, MS_REMOUNT | MS_BIND, as_user{nullptr}), 0);
	KEXPECT_EQ(t, mnt_want_write(m), 0);
	mnt_drop_write(m);
}

void umount2_busy_detached_and_expired(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/x"}, 0755), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/m"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	KEXPECT_EQ(t, write_file("/m/f", "kept"), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m/d"}, 0755), 0);
	// /m/d is a directory within the mount, and umount wants the root of one.
	KEXPECT_EQ(t, sys_umount(as_user{"/m/d"}, 0), -EINVAL);
	KEXPECT_EQ(t, sys_umount(as_user{"/missing"}, 0), -ENOENT);
	KEXPECT_EQ(t, sys_umount(as_user{"/m"}, MNT_EXPIRE | MNT_DETACH), -EINVAL);

	// This open file is what keeps the mount busy. It stays open through the detach, to show that
	// the file can still be read once the name /m no longer leads to the mount.
	long fd = sys_open(as_user{"/m/f"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	KEXPECT_EQ(t, sys_umount(as_user{"/m"}, 0), -EBUSY);
	KEXPECT(t, mount_at("/m"));
	KEXPECT_EQ(t, sys_umount(as_user{"/m"}, MNT_DETACH), 0);
	KEXPECT(t, !mount_at("/m"));
	char buf[8] = {};
	KEXPECT_EQ(t, sys_read((unsigned int)fd, as_user{buf}, sizeof(buf)), 4);
	KEXPECT(t, !memcmp(buf, "kept", 4));
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);

	// expiry: the first request marks, the second, with no use between,
	// unmounts; a use clears the mark
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/x"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	KEXPECT_EQ(t, sys_umount(as_user{"/x"}, MNT_EXPIRE), -EAGAIN);
	// This lookup is also a step of the case: it is the use that clears the mark. Without it the
	// next request would unmount and answer 0 instead of -EAGAIN.
	KEXPECT(t, mount_at("/x"));
	KEXPECT_EQ(t, sys_umount(as_user{"/x"}, MNT_EXPIRE), -EAGAIN);
	KEXPECT_EQ(t, sys_umount(as_user{"/x"}, MNT_EXPIRE), 0);
	KEXPECT(t, !mount_at("/x"));
}

// The case's tree is the task's root but not the namespace's: umount2 of
// it without detach only makes it read-only, and it never expires.
void umount2_of_the_callers_root_remounts_it_read_only(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sys_umount(as_user{"/"}, MNT_EXPIRE), -EINVAL);
	KEXPECT_EQ(t, sys_umount(as_user{"/"}, 0), 0);
	KEXPECT(t, mount_at("/") == e.mnt);
	// The flag is read from the superblock, not from the mount, so this differs from the per-mount
	// remount in remount_read_only_by_name.
	KEXPECT(t, e.mnt->mnt_sb->s_flags & MS_RDONLY);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), -EROFS);
	// Already read-only: nothing to do, still there.
	KEXPECT_EQ(t, sys_umount(as_user{"/"}, 0), 0);
	KEXPECT(t, mount_at("/") == e.mnt);
}

// A registered type that keeps what a mount request hands it and refuses.
struct seen_request {
	int flags;
	size_t data_len;
	char dev[16];
	bool called;
} seen;

// Answers -ENOSPC, which no other check in these cases expects, so that the result of sys_mount
// shows this method's own answer coming back. It sets up no superblock in mnt.
int recording_get_sb(struct file_system_type *type, int flags, const char *dev_name, void *data,
		     struct vfsmount *mnt)
{
	seen.called = true;
	seen.flags = flags;
	// The length is bounded, so data without a terminator would count as MOUNT_PAGE_SIZE, one more
	// than the case expects, instead of running on.
	seen.data_len = data ? strnlen((const char *)data, MOUNT_PAGE_SIZE) : 0;
	strlcpy(seen.dev, dev_name ? dev_name : "", sizeof(seen.dev));
	return -ENOSPC;
}

struct file_system_type recording_type = {.name = "mcrecord",
					  .get_sb = recording_get_sb,
					  .kill_sb = kill_anon_super,
					  .fs_supers = LIST_HEAD_INIT(recording_type.fs_supers)};

void mount_hands_on_data_cut_at_a_page(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, register_filesystem(&recording_type), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/m"}, 0755), 0);
	// Has to stay above MOUNT_PAGE_SIZE, or nothing would be cut and the length check would fail.
	const size_t big = 5000;
	char *data = (char *)vmalloc(big + 1);
	KEXPECT(t, data);
	if (data) {
		memset(data, 'o', big);
		data[big] = 0;
		seen = {};
		KEXPECT_EQ(t, sys_mount(as_user{"dev0"}, as_user{"/m"}, as_user{"mcrecord"}, MS_MGC_VAL | MS_SYNCHRONOUS | MS_NOSUID, as_user{data}),
			   -ENOSPC);
		KEXPECT(t, seen.called);
		// One less than the page, as its last byte holds the terminator.
		KEXPECT_EQ(t, seen.data_len, (size_t)MOUNT_PAGE_SIZE - 1);
		// the tag and the per-mount bits never reach the filesystem
		KEXPECT_EQ(t, seen.flags, (int)MS_SYNCHRONOUS);
		KEXPECT(t, !strcmp(seen.dev, "dev0"));
		KEXPECT(t, !mount_at("/m"));
		vfree(data);
	}
	// an unreadable argument fails the call before the filesystem sees it
	seen = {};
	// The limit is lowered for the three calls and put back before their results are checked,
	// which is why the results wait in locals.
	unsigned long limit = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	const char *beyond = (const char *)TASK_SIZE_64;
	long bad_type = sys_mount(as_user{"dev0"}, as_user{"/m"}, as_user{beyond}, 0, as_user{nullptr});
	long bad_dir = sys_mount(as_user{"dev0"}, as_user{beyond}, as_user{"mcrecord"}, 0, as_user{nullptr});
	long bad_data = sys_mount(as_user{"dev0"}, as_user{"/m"}, as_user{"mcrecord"}, 0, as_user{(void *)beyond});
	current_thread_info()->addr_limit = limit;
	KEXPECT_EQ(t, bad_type, -EFAULT);
	KEXPECT_EQ(t, bad_dir, -EFAULT);
	KEXPECT_EQ(t, bad_data, -EFAULT);
	KEXPECT(t, !seen.called);
	// recording_type must not stay registered after the case, or registering its name in another
	// run would collide.
	KEXPECT_EQ(t, unregister_filesystem(&recording_type), 0);
}

void pivot_root_by_name(struct ktest *t)
{
	calls_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, sys_mkdir(as_user{"/new"}, 0755), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/d"}, 0755), 0);
	KEXPECT_EQ(t, write_file("/f", "x"), 0);
	KEXPECT_EQ(t, sys_mount(as_user{"none"}, as_user{"/new"}, as_user{"ramfs"}, 0, as_user{nullptr}), 0);
	KEXPECT_EQ(t, sys_mkdir(as_user{"/new/old"}, 0755), 0);
	struct vfsmount *fresh = mount_at("/new");

	// These run before the pivot that succeeds, against one unchanged layout. A row that went
	// through would move the root and change what the names in the following rows mean.
	struct {
		const char *new_root, *put_old;
		long err;
	} refused[] = {
		// the new root on the current root's mount
		{"/d", "/new/old", -EBUSY},
		{"/new", "/d", -EBUSY},
		// the new root not the root of its mount
		{"/new/old", "/new/old", -EINVAL},
		{"/f", "/new/old", -ENOTDIR},
		{"/missing", "/new/old", -ENOENT},
	};
	for (auto &r : refused) {
		long err = sys_pivot_root(as_user{r.new_root}, as_user{r.put_old});
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "pivot_root %s %s: %ld, not %ld", r.new_root, r.put_old, err,
				   r.err);
	}

	KEXPECT_EQ(t, sys_pivot_root(as_user{"/new"}, as_user{"/new/old"}), 0);
	// The call changes the task's own fs_struct: the root, and the working directory that stood at
	// the old root, both move to the new mount.
	KEXPECT(t, e.fs.root.mnt == fresh && e.fs.root.dentry == fresh->mnt_root);
	KEXPECT(t, e.fs.pwd.mnt == fresh);
	KEXPECT(t, mount_at("/old") == e.mnt);
	long fd = sys_open(as_user{"/old/f"}, O_RDONLY, 0);
	KEXPECT(t, fd >= 0);
	KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	// Seen from the namespace, the new mount has taken the old tree's place at the point where
	// that was grafted.
	KEXPECT(t, lookup_mnt(ns()->root, e.graft) == fresh);
	if (fresh)
		mntput(fresh); // lookup_mnt's

	// from rootfs, a mount without a parent
	struct fs_struct *mine = current->fs;
	// A stand-alone fs_struct on the stack, with a count of 1 and paths that take no references.
	// The task's own must be back in current->fs before this one goes out of scope and before e is
	// torn down.
	struct fs_struct at_rootfs = {};
	atomic_set(&at_rootfs.count, 1);
	rwlock_init(&at_rootfs.lock);
	struct path top = {ns()->root, ns()->root->mnt_root};
	at_rootfs.root = top;
	at_rootfs.pwd = top;
	current->fs = &at_rootfs;
	// Both names exist from rootfs after the pivot, so the refusal does not come from a failed
	// lookup.
	KEXPECT_EQ(t, sys_pivot_root(as_user{"/calls"}, as_user{"/calls/old"}), -EINVAL);
	current->fs = mine;
}

} // namespace

KTEST_SUITE(mount_calls, "vfs", KTEST_LATE, {"mount bind and move by name", mount_bind_and_move_by_name},
	    {"mount calls need the capability", mount_calls_need_the_capability},
	    {"remount read-only by name", remount_read_only_by_name},
	    {"umount2 busy, detached and expired", umount2_busy_detached_and_expired},
	    {"umount2 of the caller's root remounts it read-only", umount2_of_the_callers_root_remounts_it_read_only},
	    {"mount hands on data cut at a page", mount_hands_on_data_cut_at_a_page},
	    {"pivot_root by name", pivot_root_by_name});
