// Path-name lookup and opening by name on a ramfs of each case's own,
// grafted under rootfs and made the task's root and working directory,
// with a descriptor table of the case's own.
#include <quarn/namei.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/cdev.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/nsproxy.h>
#include <quarn/pagemap.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include "ktest_case_tree.h"

namespace {

// An object under dir made through its inode operations (the namespace
// calls are not part of this suite); ramfs pins the entry itself.
int make(struct dentry *dir, const char *name, int mode, const char *target = nullptr, u32 dev = 0x0501)
{
	struct inode *inode = dir->d_inode;
	// The directory's mutex covers both the lookup and the creation, so the entry cannot gain an
	// inode between the two. Each way out has to release it.
	mutex_lock(&inode->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, dir);
	if (IS_ERR(d)) {
		mutex_unlock(&inode->i_mutex);
		return (int)PTR_ERR(d);
	}
	int err;
	// The target decides before the mode does: symlink callers pass mode 0, and the mode is not
	// looked at. A mode that is neither a character device nor a directory makes a regular file.
	if (target)
		err = inode->i_op->symlink(inode, d, target);
	else if (S_ISCHR(mode))
		err = inode->i_op->mknod(inode, d, mode, dev);
	else if (S_ISDIR(mode))
		err = inode->i_op->mkdir(inode, d, mode & 07777);
	else
		err = inode->i_op->create(inode, d, mode & 07777, nullptr);
	mutex_unlock(&inode->i_mutex);
	// Drops the lookup's reference whether or not the creation worked.
	dput(d);
	return err;
}

// The entry comes back with a reference that the caller must dput. A name that does not exist
// gives an entry without an inode rather than null, so callers check d_inode where it matters;
// null means that the lookup itself failed.
struct dentry *child(struct dentry *dir, const char *name)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, dir);
	mutex_unlock(&dir->d_inode->i_mutex);
	return IS_ERR(d) ? nullptr : d;
}

struct names_env : ktest_case_tree {
	explicit names_env(struct ktest *t) : ktest_case_tree(t, "names") {}
};

// Where a lookup leads: 0 and the place, or the error.
struct found {
	int err;
	struct path path;
	int last_type;
};

// The references are dropped before the return, so the path in the result is for comparing with
// entries that something else keeps alive. On an error, path and last_type stay zero.
found lookup(const char *name, unsigned int flags = WALK_FOLLOW)
{
	struct nameidata nd;
	found f = {path_lookup(name, flags, &nd), {}, 0};
	if (!f.err) {
		f.path = nd.path;
		f.last_type = nd.last_type;
		path_put(&nd.path);
	}
	return f;
}

// A failed lookup compares as false, so callers need not check the error first.
bool at(const found &f, struct vfsmount *mnt, struct dentry *d) { return !f.err && f.path.mnt == mnt && f.path.dentry == d; }

// The descriptor table's state: what a failed open must leave as it was.
struct table_state {
	// The first word of the bitmap, enough for the few low descriptors that these cases open.
	unsigned long open_fds;
	int next_fd;
	bool operator==(const table_state &o) const { return open_fds == o.open_fds && next_fd == o.next_fd; }
};

table_state table_now()
{
	struct files_struct *files = current->files;
	return {files_fdtable(files)->open_fds[0], files->next_fd};
}

// Credentials of an unprivileged task, for the permission cases.
struct unprivileged {
	u32 fsuid, fsgid;
	kernel_cap_t caps;
	// The old values are saved by the initializer list before the body overwrites them; the
	// destructor restores them at the end of the scope.
	unprivileged() : fsuid(current->fsuid), fsgid(current->fsgid), caps(current->cap_effective)
	{
		// The id must differ from the owner of the files that make() creates, so that the
		// permission bits for others decide. open_creates_and_checks also expects 1000 as the
		// owner of a file made under it.
		current->fsuid = 1000;
		current->fsgid = 1000;
		current->cap_effective = CAP_EMPTY_SET;
	}
	~unprivileged()
	{
		current->fsuid = fsuid;
		current->fsgid = fsgid;
		current->cap_effective = caps;
	}
};

void dot_and_dotdot_at_roots(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	KEXPECT_EQ(t, make(root, "d", S_IFDIR | 0755), 0);
	KEXPECT_EQ(t, make(root, "m", S_IFDIR | 0755), 0);
	struct dentry *d = child(root, "d"), *m = child(root, "m");

	found slash = lookup("/");
	KEXPECT(t, at(slash, e.mnt, root) && slash.last_type == COMPONENT_ROOT);
	KEXPECT(t, at(lookup("."), e.mnt, root));
	// the task's root holds even though rootfs lies above it
	KEXPECT(t, at(lookup(".."), e.mnt, root));
	KEXPECT(t, at(lookup("/../.."), e.mnt, root));
	KEXPECT(t, at(lookup("/d/../d/."), e.mnt, d));
	// From here relative names start at d, so ".." leads to the root entry without running into
	// the task's root.
	e.set_pwd(e.mnt, d);
	KEXPECT(t, at(lookup("."), e.mnt, d));
	KEXPECT(t, at(lookup(".."), e.mnt, root));

	// a second ramfs on /m: down into it and back up across its root
	struct vfsmount *inner = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(inner));
	if (IS_ERR(inner))
		goto out;
	{
		// The braces are needed for the goto above: C++ forbids a jump past an initialized
		// variable into its scope, and mp and p end here, before the label.
		struct path mp = {e.mnt, m};
		// The added mount gets a reference of its own, so inner stays valid for the comparisons
		// below, until the mntput after the detach.
		KEXPECT_EQ(t, do_add_mount(mntget(inner), &mp, 0, nullptr), 0);
		KEXPECT(t, at(lookup("/m"), inner, inner->mnt_root));
		KEXPECT(t, at(lookup("/m/."), inner, inner->mnt_root));
		// The ".." at the inner root first steps from inner to the directory it covers and then to
		// that directory's parent, so it ends at root and not at m.
		KEXPECT(t, at(lookup("/m/.."), e.mnt, root));
		// a create that meets a mount on the name does not cross it
		// when told not to follow
		KEXPECT_EQ(t, sys_open(as_user{"/m"}, O_CREAT | O_NOFOLLOW | O_RDONLY, 0644), -ELOOP);
		// Without O_NOFOLLOW the walk crosses onto the mounted root, which is a directory and
		// cannot be opened with O_CREAT.
		KEXPECT_EQ(t, sys_open(as_user{"/m"}, O_CREAT | O_RDONLY, 0644), -EISDIR);
		e.set_pwd(inner, inner->mnt_root);
		KEXPECT(t, at(lookup(".."), e.mnt, root));
		KEXPECT(t, at(lookup("../d"), e.mnt, d));
		// Brings the working directory out of inner before that mount is detached.
		e.set_pwd(e.mnt, root);
		struct path p = {mntget(inner), dget(inner->mnt_root)};
		KEXPECT_EQ(t, mount_umount(&p, MNT_DETACH), 0);
		mntput(inner);
	}
out:
	dput(d);
	dput(m);
}

void walk_errors(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, make(e.root(), "f", S_IFREG | 0644), 0);
	KEXPECT_EQ(t, make(e.root(), "d", S_IFDIR | 0755), 0);
	// Trailing slashes ask for a directory by themselves: "/f//" fails with flags 0 just as "f"
	// does with WALK_DIRECTORY. Repeated slashes count as one, so "//d//" is simply d.
	struct {
		const char *path;
		unsigned int flags;
		int err;
	} rows[] = {
		{"f/", WALK_FOLLOW, -ENOTDIR},	   {"/f//", 0, -ENOTDIR},      {"f/x", WALK_FOLLOW, -ENOTDIR},
		{"d/", WALK_FOLLOW, 0},		   {"missing", 0, -ENOENT},    {"missing/x", 0, -ENOENT},
		{"f", WALK_DIRECTORY, -ENOTDIR}, {"//d//", 0, 0},	       {"d/../f", 0, 0},
	};
	for (auto &r : rows) {
		int err = lookup(r.path, r.flags).err;
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.path, err, r.err);
	}
	struct path p;
	char empty[] = "";
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, user_in<char>(empty), 0, &p), -ENOENT);
	// a user task's name may not start at the top of its address space
	unsigned long limit = current_thread_info()->addr_limit;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	char *name = getname(user_in<char>((const char *)TASK_SIZE_64));
	current_thread_info()->addr_limit = limit;
	KEXPECT(t, name == ERR_PTR(-EFAULT));

	// relative to a descriptor: a directory's, never a file's
	long ffd = sys_open(as_user{"f"}, O_RDONLY, 0), dfd = sys_open(as_user{"d"}, O_RDONLY | O_DIRECTORY, 0);
	KEXPECT(t, ffd >= 0 && dfd >= 0);
	struct nameidata nd;
	// The starting point is checked before the name: x does not exist, yet the answer is -ENOTDIR
	// and not -ENOENT.
	KEXPECT_EQ(t, path_lookup_at((int)ffd, "x", 0, &nd), -ENOTDIR);
	// Descriptor 60 is not open here; the case has opened just two.
	KEXPECT_EQ(t, path_lookup_at(60, "x", 0, &nd), -EBADF);
	long gfd = sys_openat((int)dfd, as_user{"g"}, O_CREAT | O_WRONLY, 0644);
	KEXPECT(t, gfd >= 0);
	// Kept without a reference: the open descriptor dfd keeps the directory's entry alive.
	struct dentry *d = lookup("d").path.dentry;
	// Starts at d, climbs to its parent and comes back down, so the descriptor is a starting point
	// and not a limit.
	KEXPECT_EQ(t, path_lookup_at((int)dfd, "../d/g", 0, &nd), 0);
	KEXPECT(t, nd.path.dentry->d_parent == d);
	path_put(&nd.path);
	long fds[] = {ffd, dfd, gfd};
	for (long fd : fds)
		if (fd >= 0)
			KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

void link_limits(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	KEXPECT_EQ(t, make(root, "file", S_IFREG | 0644), 0);
	// c1 -> c2 -> ... -> c9 -> file: from c2 eight nested links, from c1 nine
	char name[8], body[8];
	// Links may be made before their targets exist. c2 passes through c2 to c9, which is 8 links;
	// c1 adds one more and is refused.
	for (int i = 1; i <= 9; i++) {
		snprintf(name, sizeof(name), "c%d", i);
		if (i < 9)
			snprintf(body, sizeof(body), "c%d", i + 1);
		else
			strcpy(body, "file");
		KEXPECT_EQ(t, make(root, name, 0, body), 0);
	}
	struct dentry *file = child(root, "file");
	KEXPECT(t, at(lookup("c2"), e.mnt, file));
	KEXPECT_EQ(t, lookup("c1").err, -ELOOP);
	// a link "s" to "." met 40 times in one walk, never nested
	KEXPECT_EQ(t, make(root, "s", 0, "."), 0);
	// The longest name is 41 times "s/" and then "file": 82 + 4 characters and the NUL, 87 bytes
	// of the 128.
	static char path[128];
	// Each link leads back to the same directory and is finished before the next begins, so this
	// counts the links of a whole walk while the nesting stays at one.
	auto through = [&](int links) {
		path[0] = 0;
		for (int i = 0; i < links; i++)
			strcat(path, "s/");
		strcat(path, "file");
		return lookup(path);
	};
	KEXPECT(t, at(through(40), e.mnt, file));
	KEXPECT_EQ(t, through(41).err, -ELOOP);
	// a body from the root starts at the task's root
	KEXPECT_EQ(t, make(root, "abs", 0, "/file"), 0);
	// "/file" exists in the case's tree, so reaching it shows that the body was resolved from the
	// task's root and not from rootfs above.
	KEXPECT(t, at(lookup("abs"), e.mnt, file));
	// without WALK_FOLLOW the final link itself is the result
	struct dentry *abs = child(root, "abs");
	KEXPECT(t, at(lookup("abs", 0), e.mnt, abs));
	// The nesting count must be back at zero, also after the walks that ended in -ELOOP, or later
	// lookups by this task would reach the limit too early.
	KEXPECT_EQ(t, current->link_count, 0);
	dput(abs);
	dput(file);
}

// A final "." on a filesystem that asks for it is revalidated, and a
// rejection is retried once with WALK_REVAL before it stands.
int revalidations;
// Gathers the flags of all calls with OR, so it tells that WALK_REVAL was seen at least once; the
// count tells how many calls there were.
unsigned int reval_flags;
// An answer of 0 from d_revalidate means that the entry is no longer valid.
int reject(struct dentry *dentry, struct nameidata *nd)
{
	revalidations++;
	reval_flags |= nd->flags;
	return 0;
}
const struct dentry_operations rejecting_dops = {.d_revalidate = reject};

void stale_dot_is_retried_once(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	struct file_system_type *type = root->d_sb->s_type;
	revalidations = 0;
	reval_flags = 0;
	// Taken before the walks, to be compared with the count after them; a walk that failed without
	// dropping its reference would leave it higher.
	int refs = atomic_read(&root->d_count);
	root->d_op = &rejecting_dops;
	KEXPECT_EQ(t, lookup(".").err, 0); // the type does not ask
	KEXPECT_EQ(t, revalidations, 0);
	// fs_flags belongs to the type and so to every ramfs mounted, not just to this case's. It is
	// set around a single lookup and cleared before the checks.
	type->fs_flags |= FS_REVAL_DOT;
	// The first walk is rejected, the second runs with WALK_REVAL and is rejected too, and then
	// the error stands. That makes the two calls counted below.
	KEXPECT_EQ(t, lookup(".").err, -ESTALE);
	type->fs_flags &= ~FS_REVAL_DOT;
	root->d_op = nullptr;
	KEXPECT(t, revalidations == 2 && (reval_flags & WALK_REVAL));
	KEXPECT_EQ(t, atomic_read(&root->d_count), refs); // both walks gave theirs back
}

void links_read_back(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, make(e.root(), "l", 0, "some/target"), 0);
	struct dentry *l = child(e.root(), "l");
	char buf[32];
	// The filling shows where the copy stops: the compares below take in one byte beyond the text
	// and expect it still to be x, so no terminator was written.
	memset(buf, 'x', sizeof(buf));
	// A short buffer cuts the body to its first 4 bytes and is no error.
	KEXPECT_EQ(t, page_readlink(l, user_out<char>(buf), 4), 4);
	KEXPECT(t, !memcmp(buf, "somex", 5));
	KEXPECT_EQ(t, generic_readlink(l, user_out<char>(buf), sizeof(buf)), 11);
	KEXPECT(t, !memcmp(buf, "some/targetx", 12));
	KEXPECT_EQ(t, l->d_inode->i_size, 11);
	dput(l);
}

void name_length_limit(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, make(e.root(), "f", S_IFREG | 0644), 0);
	// The second name needs 4094 + 2 characters and a NUL, 4097 bytes, which PATH_MAX + 2 leaves
	// room for.
	static char path[PATH_MAX + 2];
	// 2047 times "./" makes 4094 characters that lead nowhere, so the length of the name is tested
	// without a deep tree.
	for (int i = 0; i < 2047; i++)
		memcpy(path + 2 * i, "./", 2);
	strcpy(path + 4094, "f"); // 4095 characters and the NUL
	struct path p;
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, user_in<char>(path), WALK_FOLLOW, &p), 0);
	path_put(&p);
	strcpy(path + 4094, "ff"); // no NUL within 4096 bytes
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, user_in<char>(path), WALK_FOLLOW, &p), -ENAMETOOLONG);
}

void single_names_and_create_lookups(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	KEXPECT_EQ(t, make(root, "f", S_IFREG | 0644), 0);
	KEXPECT(t, lookup_one_len("", root, 0) == ERR_PTR(-EACCES));
	KEXPECT(t, lookup_one_len("a/b", root, 3) == ERR_PTR(-EACCES));
	// The length is passed separately, so the NUL counts as a character of the name and is refused
	// like the slash.
	KEXPECT(t, lookup_one_len("a\0b", root, 3) == ERR_PTR(-EACCES));
	struct dentry *f = lookup_one_len("f", root, 1);
	KEXPECT(t, !IS_ERR(f) && f->d_inode);
	if (!IS_ERR(f))
		dput(f);

	// A trailing slash on a new name is accepted when a directory is to be made and refused
	// otherwise. ".." is no name that can be created, so it answers -EEXIST. Nothing is made here,
	// which is why "new" can still succeed after "new/" did.
	struct {
		const char *path;
		int is_dir;
		int err;
	} rows[] = {{"f", 0, -EEXIST}, {"new/", 0, -ENOENT}, {"new/", 1, 0}, {"new", 0, 0}, {"..", 0, -EEXIST}};
	for (auto &r : rows) {
		struct nameidata nd;
		// WALK_PARENT stops before the last component, so nd.path is the directory and the last
		// name waits in nd for lookup_create.
		KEXPECT_EQ(t, path_lookup(r.path, WALK_PARENT, &nd), 0);
		struct dentry *d = lookup_create(&nd, r.is_dir);
		// the parent's mutex is held whatever the result
		KEXPECT(t, mutex_is_locked(&root->d_inode->i_mutex));
		// Has to happen on the error rows as well, or the next row would block on the mutex.
		mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
		int err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.path, err, r.err);
		if (!IS_ERR(d)) {
			// Success gives an entry without an inode, ready to be created.
			KEXPECT(t, !d->d_inode);
			dput(d);
		}
		path_put(&nd.path);
	}
}

// A file whose operations count their open and release calls; its flush
// answers what the case asks for.
int opens, releases, flush_result;
int counting_open(struct inode *inode, struct file *file)
{
	opens++;
	return 0;
}
int counting_release(struct inode *inode, struct file *file)
{
	releases++;
	return 0;
}
// Answers whatever flush_result holds at the close, so a case that sets it has to put it back to 0
// before its later closes.
int answering_flush(struct file *file, struct files_struct *id) { return flush_result; }
const struct file_operations counting_fops = {
	.open = counting_open, .flush = answering_flush, .release = counting_release};

long open_k(const char *path, int flags, int mode = 0) { return sys_open(as_user{path}, flags, mode); }

void open_refusals(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	KEXPECT_EQ(t, make(root, "f", S_IFREG | 0644), 0);
	KEXPECT_EQ(t, make(root, "d", S_IFDIR | 0755), 0);
	KEXPECT_EQ(t, make(root, "link", 0, "f"), 0);
	KEXPECT_EQ(t, make(root, "dangling", 0, "nowhere"), 0);
	KEXPECT_EQ(t, make(root, "secret", S_IFREG | 0600), 0);
	KEXPECT_EQ(t, make(root, "closed", S_IFDIR | 0700), 0);
	struct dentry *closed = child(root, "closed");
	// The file itself is readable by others, so the refusal of "closed/in" can come only from the
	// 0700 directory.
	KEXPECT_EQ(t, make(closed, "in", S_IFREG | 0644), 0);
	dput(closed);
	long fd0 = open_k("f", O_RDONLY); // a descriptor in use below the failures
	// Descriptor 0 shows that the case began with an empty table, which the expected 1 further
	// down relies on.
	KEXPECT_EQ(t, fd0, 0);
	// An exclusive create refuses "dangling" although its target is missing: the link itself
	// counts as the existing name. The O_NOATIME row opens a file that others may read, so its
	// -EPERM comes from not being the owner.
	struct {
		const char *path;
		int flags;
		bool unprivileged;
		int err;
	} rows[] = {
		{"f", O_CREAT | O_EXCL | O_WRONLY, false, -EEXIST},
		{"dangling", O_CREAT | O_EXCL | O_WRONLY, false, -EEXIST},
		{"link", O_RDONLY | O_NOFOLLOW, false, -ELOOP},
		{"link", O_CREAT | O_RDONLY | O_NOFOLLOW, false, -ELOOP},
		{"f", O_RDONLY | O_DIRECTORY, false, -ENOTDIR},
		{"link", O_RDONLY | O_DIRECTORY, false, -ENOTDIR},
		{"d", O_WRONLY, false, -EISDIR},
		{"d", O_CREAT | O_RDONLY, false, -EISDIR},
		{"new/", O_CREAT | O_WRONLY, false, -EISDIR},
		{"missing", O_RDONLY, false, -ENOENT},
		{"secret", O_RDONLY, true, -EACCES},
		{"f", O_WRONLY, true, -EACCES},
		{"closed/in", O_RDONLY, true, -EACCES},
		{"f", O_RDONLY | O_NOATIME, true, -EPERM},
		{"f", O_RDONLY | O_DIRECT, false, -EINVAL},
	};
	for (auto &r : rows) {
		table_state before = table_now();
		long fd;
		if (r.unprivileged) {
			// The credentials cover the open alone and are back before the comparison, the report
			// and any close.
			unprivileged u;
			fd = open_k(r.path, r.flags, 0644);
		} else {
			fd = open_k(r.path, r.flags, 0644);
		}
		if (fd != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s %#x: %ld, not %d", r.path, r.flags, fd, r.err);
		if (!(table_now() == before))
			ktest_fail(t, __FILE__, __LINE__, "%s %#x changed the descriptor table", r.path, r.flags);
		// An open that should have failed is closed again, so that it does not shift the
		// descriptors of the following rows.
		if (fd >= 0)
			(void)sys_close((unsigned int)fd);
	}
	// The refused open of "new/" with O_CREAT must not have left a file behind.
	KEXPECT(t, lookup("new").err == -ENOENT);
	// the next open still gets the lowest free descriptor
	long fd1 = open_k("f", O_RDONLY);
	KEXPECT_EQ(t, fd1, 1);
	KEXPECT_EQ(t, sys_close((unsigned int)fd1), 0);
	KEXPECT_EQ(t, sys_close((unsigned int)fd0), 0);
	KEXPECT_EQ(t, sys_close((unsigned int)fd0), -EBADF);
}

void open_creates_through_dangling_links(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	// l1 -> l2 -> ... -> l33 -> "target", which does not exist
	char name[8], body[8];
	// l1 goes through 33 links and l2 through 32, the most that a create accepts.
	for (int i = 1; i <= 33; i++) {
		snprintf(name, sizeof(name), "l%d", i);
		if (i < 33)
			snprintf(body, sizeof(body), "l%d", i + 1);
		else
			strcpy(body, "target");
		KEXPECT_EQ(t, make(root, name, 0, body), 0);
	}
	table_state before = table_now();
	KEXPECT_EQ(t, open_k("l1", O_CREAT | O_WRONLY, 0644), -ELOOP);
	KEXPECT(t, table_now() == before);
	// The refused create must not have made the target at the end of the chain.
	KEXPECT_EQ(t, lookup("target").err, -ENOENT);
	long fd = open_k("l2", O_CREAT | O_WRONLY, 0644); // 32 links
	// 0 is the lowest descriptor, so the failed open before has given its own back.
	KEXPECT_EQ(t, fd, 0);
	struct dentry *target = child(root, "target");
	KEXPECT(t, target && target->d_inode && S_ISREG(target->d_inode->i_mode));
	if (target)
		dput(target);
	if (fd >= 0)
		KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
}

void open_creates_and_checks(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	// Lets the unprivileged task below create files in a directory that it does not own.
	root->d_inode->i_mode = S_IFDIR | 0777;
	{
		// a new file is not checked for writing: the creator writes 0444
		unprivileged u;
		long fd = open_k("ro", O_CREAT | O_WRONLY | O_TRUNC, 0444);
		KEXPECT_EQ(t, fd, 0);
		if (fd >= 0) {
			struct file *f = fget((unsigned int)fd);
			// O_CREAT and O_TRUNC matter for the open alone and are not kept in the file's flags.
			KEXPECT(t, f && (f->f_mode & FILE_MODE_WRITE) && !(f->f_flags & (O_CREAT | O_TRUNC)));
			KEXPECT_EQ(t, file_inode(f)->i_mode, S_IFREG | 0444);
			KEXPECT_EQ(t, file_inode(f)->i_uid, 1000u);
			fput(f);
			KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
		}
		// The exemption ends with the creating open: the file now exists, and mode 0444 refuses
		// even its owner.
		KEXPECT_EQ(t, open_k("ro", O_WRONLY), -EACCES);
	}
	// the mask applies to a created file's mode
	long fd = open_k("masked", O_CREAT | O_RDWR, 0666);
	KEXPECT_EQ(t, fd, 0);
	struct dentry *masked = child(root, "masked");
	// 0666 becomes 0644, so the case relies on a task mask that takes away write for group and
	// others, 022.
	KEXPECT(t, masked && masked->d_inode && masked->d_inode->i_mode == (S_IFREG | 0644));
	if (fd >= 0) {
		static const char data[100] = {};
		KEXPECT_EQ(t, sys_write((unsigned int)fd, as_user{data}, sizeof(data)), (long)sizeof(data));
		KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	}
	// O_TRUNC cuts an existing file to nothing
	if (masked && masked->d_inode) {
		// Shows that there are 100 bytes to cut, so that the size of 0 after the next open means
		// something.
		KEXPECT_EQ(t, masked->d_inode->i_size, 100l);
		fd = open_k("masked", O_WRONLY | O_TRUNC);
		KEXPECT_EQ(t, fd, 0);
		KEXPECT_EQ(t, masked->d_inode->i_size, 0l);
		if (fd >= 0)
			KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	}
	if (masked)
		dput(masked);
	// access mode 3 opens for neither reading nor writing
	fd = open_k("masked", 3);
	KEXPECT_EQ(t, fd, 0);
	if (fd >= 0) {
		struct file *f = fget((unsigned int)fd);
		KEXPECT(t, f && !(f->f_mode & (FILE_MODE_READ | FILE_MODE_WRITE)));
		fput(f);
		KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	}
}

void busy_text_and_direct_io(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	struct dentry *root = e.root();
	KEXPECT_EQ(t, make(root, "prog", S_IFREG | 0755), 0);
	KEXPECT_EQ(t, make(root, "dev", S_IFREG | 0644), 0);
	// a file being executed refuses writers, and a written one refuses
	// execution
	struct file *prog = filp_open("prog", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(prog));
	if (!IS_ERR(prog)) {
		// Denying writers takes i_writecount from 0 to -1, and opens for writing fail while it is
		// below zero.
		KEXPECT_EQ(t, write_access_deny(prog), 0);
		table_state before = table_now();
		KEXPECT_EQ(t, open_k("prog", O_WRONLY), -ETXTBSY);
		KEXPECT_EQ(t, open_k("prog", O_RDWR | O_TRUNC), -ETXTBSY);
		KEXPECT(t, table_now() == before);
		// Lifts the denial by hand, from -1 back to 0. The open below then makes it 1 and its
		// close 0 again, as checked at the end.
		atomic_inc(&file_inode(prog)->i_writecount);
		long fd = open_k("prog", O_WRONLY);
		KEXPECT_EQ(t, fd, 0);
		KEXPECT_EQ(t, write_access_deny(prog), -ETXTBSY);
		if (fd >= 0)
			KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
		KEXPECT_EQ(t, atomic_read(&file_inode(prog)->i_writecount), 0);
		KEXPECT_EQ(t, filp_close(prog, current->files), 0);
	}

	// O_DIRECT on a mapping without direct I/O: open, then release
	struct dentry *dev = child(root, "dev");
	// The inode's operations are swapped so that opens and releases can be counted; the old ones
	// are kept to be put back at the end of the case.
	const struct file_operations *ramfs_fops = dev->d_inode->i_fop;
	dev->d_inode->i_fop = &counting_fops;
	opens = releases = 0;
	table_state before = table_now();
	KEXPECT_EQ(t, open_k("dev", O_RDWR | O_DIRECT), -EINVAL);
	// The refusal comes after the open method has run, so release has to be called to undo it, and
	// the write count taken for O_RDWR goes back to 0 as well.
	KEXPECT(t, opens == 1 && releases == 1);
	KEXPECT(t, table_now() == before);
	KEXPECT_EQ(t, atomic_read(&dev->d_inode->i_writecount), 0);
	// a close whose flush is interrupted still frees the descriptor
	long fd = open_k("dev", O_RDONLY);
	KEXPECT_EQ(t, fd, 0);
	flush_result = -ERESTARTSYS;
	// The restart code becomes -EINTR: the descriptor is already free, so a restarted close would
	// hit -EBADF or a descriptor opened since.
	KEXPECT_EQ(t, sys_close((unsigned int)fd), -EINTR);
	flush_result = 0;
	KEXPECT(t, opens == 2 && releases == 2);
	KEXPECT_EQ(t, sys_close((unsigned int)fd), -EBADF);

	// dentry_open without a mount keeps the caller's entry reference
	ktest_capture_start();
	struct file *f = dentry_open(dev, nullptr, O_RDONLY);
	const char *log = ktest_capture_stop();
	KEXPECT(t, f == ERR_PTR(-EINVAL));
	KEXPECT_STR_CONTAINS(t, log, "dentry_open called with NULL vfsmount\n");
	// Still 2, so the call was turned down before the open method. The reference in dev is still
	// the case's, and dget below builds on it.
	KEXPECT(t, opens == 2);
	// with one the entry and mount references are consumed
	f = dentry_open(dget(dev), mntget(e.mnt), O_RDONLY);
	KEXPECT(t, !IS_ERR(f) && opens == 3);
	if (!IS_ERR(f))
		fput(f);
	dev->d_inode->i_fop = ramfs_fops;
	dput(dev);
}

void read_only_mount_refuses_file_writers_only(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	// A driver of the case's own, so that the device opens.
	static const struct file_operations driver_fops = {};
	// Major 0 asks for a free number, which comes back as a positive result and is used for the
	// device node below.
	const int major = register_chrdev(0, "ktest_rofs", &driver_fops);
	KEXPECT(t, major > 0);
	KEXPECT_EQ(t, make(e.root(), "f", S_IFREG | 0644), 0);
	KEXPECT_EQ(t, make(e.root(), "dev", S_IFCHR | 0666, nullptr, MKDEV(major, 0)), 0);
	// Set directly on the mount after the files are made, and cleared before the teardown.
	e.mnt->mnt_flags |= MOUNT_READONLY;
	table_state before = table_now();
	KEXPECT_EQ(t, open_k("f", O_WRONLY), -EROFS);
	// Truncation counts as a write even when the file is opened for reading.
	KEXPECT_EQ(t, open_k("f", O_RDONLY | O_TRUNC), -EROFS);
	KEXPECT_EQ(t, open_k("new", O_CREAT | O_WRONLY, 0644), -EROFS);
	KEXPECT(t, table_now() == before);
	// a device is written elsewhere, and its truncation is no write here
	long fd = open_k("dev", O_WRONLY | O_TRUNC);
	KEXPECT_EQ(t, fd, 0);
	if (fd >= 0)
		KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	fd = open_k("f", O_RDONLY);
	KEXPECT_EQ(t, fd, 0);
	if (fd >= 0)
		KEXPECT_EQ(t, sys_close((unsigned int)fd), 0);
	e.mnt->mnt_flags &= ~MOUNT_READONLY;
	if (major > 0)
		unregister_chrdev((unsigned int)major, "ktest_rofs");
}

void large_files_and_hang_up(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, make(e.root(), "big", S_IFREG | 0644), 0);
	struct file *f = filp_open("big", O_RDONLY, 0);
	KEXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct inode *inode = file_inode(f);
	// Only the size field is changed, to 2147483648, and no data is behind it. It goes back to 0
	// before the close.
	inode->i_size = 1ll << 31;
	KEXPECT_EQ(t, generic_file_open(inode, f), -EOVERFLOW);
	f->f_flags |= O_LARGEFILE;
	KEXPECT_EQ(t, generic_file_open(inode, f), 0);
	// The limit itself is still allowed without O_LARGEFILE; the flag is taken off again so that
	// this is what gets tested.
	inode->i_size = MAX_NON_LFS;
	f->f_flags &= ~O_LARGEFILE;
	KEXPECT_EQ(t, generic_file_open(inode, f), 0);
	inode->i_size = 0;
	KEXPECT_EQ(t, filp_close(f, current->files), 0);
	{
		unprivileged u;
		KEXPECT_EQ(t, sys_vhangup(), -EPERM);
	}
	KEXPECT_EQ(t, sys_vhangup(), 0);
}

} // namespace

// The bench suite's open+close of a three-component ramfs path.
extern "C" int names_open_close_samples(struct ktest *t, u64 *samples, int runs)
{
	// Gives the number of samples filled in, from the front of the array, which must have room for
	// runs of them. It is 0 if the tree could not be made, and less than runs if an open or close
	// failed.
	names_env e(t);
	if (!e.ok)
		return 0;
	KEXPECT_EQ(t, make(e.root(), "a", S_IFDIR | 0755), 0);
	struct dentry *a = child(e.root(), "a");
	KEXPECT_EQ(t, make(a, "b", S_IFDIR | 0755), 0);
	struct dentry *b = child(a, "b");
	KEXPECT_EQ(t, make(b, "c", S_IFREG | 0644), 0);
	// The references are dropped before the timing starts; the entries stay because ramfs pins
	// them.
	dput(b);
	dput(a);
	int n = 0;
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		long fd = open_k("/a/b/c", O_RDONLY);
		// The close runs only after a successful open, and its time is part of the sample. If the
		// close is what failed, the number reported is the descriptor.
		if (fd < 0 || sys_close((unsigned int)fd)) {
			ktest_fail(t, __FILE__, __LINE__, "open+close failed: %ld", fd);
			break;
		}
		samples[n] = rdtsc() - t0;
	}
	return n;
}

KTEST_SUITE(names, "files", KTEST_LATE,
	    {"dot_and_dotdot_at_the_task_root_and_a_mount_root", dot_and_dotdot_at_roots},
	    {"walk_errors_trailing_slash_missing_empty_descriptor", walk_errors},
	    {"links_8_nested_and_40_in_one_walk", link_limits},
	    {"names_of_4095_characters_and_no_more", name_length_limit},
	    {"stale_dot_is_retried_once", stale_dot_is_retried_once},
	    {"links_read_back", links_read_back},
	    {"single_names_and_create_lookups", single_names_and_create_lookups},
	    {"open_refusals_leave_the_table_unchanged", open_refusals},
	    {"open_creates_through_up_to_32_dangling_links", open_creates_through_dangling_links},
	    {"open_creates_unchecked_and_masked", open_creates_and_checks},
	    {"busy_text_direct_io_and_close", busy_text_and_direct_io},
	    {"read_only_mount_refuses_file_writers_only", read_only_mount_refuses_file_writers_only},
	    {"large_files_and_hang_up", large_files_and_hang_up});
