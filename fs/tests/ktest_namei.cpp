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
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/nsproxy.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <asm/processor.h>

namespace {

struct mnt_namespace *ns(void) { return current->nsproxy->mnt_ns; }

// A directory of rootfs to graft on, made once and kept.
struct dentry *rootfs_dir(const char *name)
{
	struct dentry *root = ns()->root->mnt_root;
	struct inode *dir = root->d_inode;
	mutex_lock(&dir->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, root);
	if (!IS_ERR(d) && !d->d_inode && dir->i_op->mkdir(dir, d, 0755)) {
		dput(d);
		d = nullptr;
	}
	mutex_unlock(&dir->i_mutex);
	return IS_ERR(d) ? nullptr : d;
}

// An object under dir made through its inode operations (the namespace
// calls are not part of this suite); ramfs pins the entry itself.
int make(struct dentry *dir, const char *name, int mode, const char *target = nullptr)
{
	struct inode *inode = dir->d_inode;
	mutex_lock(&inode->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, dir);
	if (IS_ERR(d)) {
		mutex_unlock(&inode->i_mutex);
		return (int)PTR_ERR(d);
	}
	int err;
	if (target)
		err = inode->i_op->symlink(inode, d, target);
	else if (S_ISDIR(mode))
		err = inode->i_op->mkdir(inode, d, mode & 07777);
	else
		err = inode->i_op->create(inode, d, mode & 07777, nullptr);
	mutex_unlock(&inode->i_mutex);
	dput(d);
	return err;
}

struct dentry *child(struct dentry *dir, const char *name)
{
	mutex_lock(&dir->d_inode->i_mutex);
	struct dentry *d = lookup_one_unchecked(name, dir);
	mutex_unlock(&dir->d_inode->i_mutex);
	return IS_ERR(d) ? nullptr : d;
}

struct files_struct empty_files;

struct files_struct *new_files()
{
	if (!files_cachep)
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
	memset(&empty_files, 0, sizeof(empty_files));
	atomic_set(&empty_files.count, 1);
	spin_lock_init(&empty_files.file_lock);
	empty_files.fdtab.max_fds = NR_OPEN_DEFAULT;
	empty_files.fdtab.fd = empty_files.fd_array;
	empty_files.fdtab.open_fds = empty_files.open_fds_init;
	empty_files.fdtab.close_on_exec = empty_files.close_on_exec_init;
	empty_files.fdt = &empty_files.fdtab;
	int err;
	return files_struct_dup(&empty_files, &err);
}

// The case's tree: a ramfs at rootfs /names as the task's root and working
// directory, its own descriptor table; everything undone at the end.
struct names_env {
	struct ktest *t;
	struct dentry *graft = nullptr;
	struct vfsmount *mnt = nullptr;
	struct fs_struct fs = {};
	struct fs_struct *saved_fs = nullptr;
	struct files_struct *saved_files = nullptr;
	bool ok = false;

	explicit names_env(struct ktest *t) : t(t)
	{
		graft = rootfs_dir("names");
		KEXPECT(t, graft);
		if (!graft)
			return;
		struct path at = {ns()->root, graft};
		char type[] = "ramfs";
		KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);
		mnt = lookup_mnt(ns()->root, graft);
		KEXPECT(t, mnt);
		if (!mnt)
			return;
		atomic_set(&fs.count, 1);
		rwlock_init(&fs.lock);
		fs.umask = 022;
		fs.root = {mntget(mnt), dget(mnt->mnt_root)};
		fs.pwd = {mntget(mnt), dget(mnt->mnt_root)};
		struct files_struct *files = new_files();
		KEXPECT(t, files);
		if (!files)
			return;
		saved_fs = current->fs;
		current->fs = &fs;
		saved_files = current->files;
		current->files = files;
		ok = true;
	}
	~names_env()
	{
		if (saved_files) {
			put_files_struct(current->files);
			current->files = saved_files;
		}
		if (saved_fs) {
			current->fs = saved_fs;
			path_put(&fs.root);
			path_put(&fs.pwd);
		}
		if (mnt) {
			struct path p = {mnt, dget(mnt->mnt_root)};
			KEXPECT_EQ(t, mount_umount(&p, MNT_DETACH), 0);
		}
		dput(graft);
	}
	struct dentry *root() { return mnt->mnt_root; }
	void set_pwd(struct vfsmount *m, struct dentry *d)
	{
		struct path p = {m, d};
		fs_set_pwd(&fs, &p);
	}
};

// Where a lookup leads: 0 and the place, or the error.
struct found {
	int err;
	struct path path;
	int last_type;
};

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

bool at(const found &f, struct vfsmount *mnt, struct dentry *d) { return !f.err && f.path.mnt == mnt && f.path.dentry == d; }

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
	e.set_pwd(e.mnt, d);
	KEXPECT(t, at(lookup("."), e.mnt, d));
	KEXPECT(t, at(lookup(".."), e.mnt, root));

	// a second ramfs on /m: down into it and back up across its root
	struct vfsmount *inner = do_kern_mount("ramfs", 0, "ramfs", nullptr);
	KEXPECT(t, !IS_ERR(inner));
	if (IS_ERR(inner))
		goto out;
	{
		struct path mp = {e.mnt, m};
		KEXPECT_EQ(t, do_add_mount(mntget(inner), &mp, 0, nullptr), 0);
		KEXPECT(t, at(lookup("/m"), inner, inner->mnt_root));
		KEXPECT(t, at(lookup("/m/."), inner, inner->mnt_root));
		KEXPECT(t, at(lookup("/m/.."), e.mnt, root));
		e.set_pwd(inner, inner->mnt_root);
		KEXPECT(t, at(lookup(".."), e.mnt, root));
		KEXPECT(t, at(lookup("../d"), e.mnt, d));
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
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, empty, 0, &p), -ENOENT);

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
	static char path[128];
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
	KEXPECT(t, at(lookup("abs"), e.mnt, file));
	// without WALK_FOLLOW the final link itself is the result
	struct dentry *abs = child(root, "abs");
	KEXPECT(t, at(lookup("abs", 0), e.mnt, abs));
	KEXPECT_EQ(t, current->link_count, 0);
	dput(abs);
	dput(file);
}

void name_length_limit(struct ktest *t)
{
	names_env e(t);
	if (!e.ok)
		return;
	KEXPECT_EQ(t, make(e.root(), "f", S_IFREG | 0644), 0);
	static char path[PATH_MAX + 2];
	for (int i = 0; i < 2047; i++)
		memcpy(path + 2 * i, "./", 2);
	strcpy(path + 4094, "f"); // 4095 characters and the NUL
	struct path p;
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, path, WALK_FOLLOW, &p), 0);
	path_put(&p);
	strcpy(path + 4094, "ff"); // no NUL within 4096 bytes
	KEXPECT_EQ(t, user_path_at(AT_FDCWD, path, WALK_FOLLOW, &p), -ENAMETOOLONG);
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
	KEXPECT(t, lookup_one_len("a\0b", root, 3) == ERR_PTR(-EACCES));
	struct dentry *f = lookup_one_len("f", root, 1);
	KEXPECT(t, !IS_ERR(f) && f->d_inode);
	if (!IS_ERR(f))
		dput(f);

	struct {
		const char *path;
		int is_dir;
		int err;
	} rows[] = {{"f", 0, -EEXIST}, {"new/", 0, -ENOENT}, {"new/", 1, 0}, {"new", 0, 0}, {"..", 0, -EEXIST}};
	for (auto &r : rows) {
		struct nameidata nd;
		KEXPECT_EQ(t, path_lookup(r.path, WALK_PARENT, &nd), 0);
		struct dentry *d = lookup_create(&nd, r.is_dir);
		// the parent's mutex is held whatever the result
		KEXPECT(t, mutex_is_locked(&root->d_inode->i_mutex));
		mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
		int err = IS_ERR(d) ? (int)PTR_ERR(d) : 0;
		if (err != r.err)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.path, err, r.err);
		if (!IS_ERR(d)) {
			KEXPECT(t, !d->d_inode);
			dput(d);
		}
		path_put(&nd.path);
	}
}

} // namespace

KTEST_SUITE(names, "files", KTEST_LATE,
	    {"dot_and_dotdot_at_the_task_root_and_a_mount_root", dot_and_dotdot_at_roots},
	    {"walk_errors_trailing_slash_missing_empty", walk_errors},
	    {"links_8_nested_and_40_in_one_walk", link_limits},
	    {"names_of_4095_characters_and_no_more", name_length_limit},
	    {"single_names_and_create_lookups", single_names_and_create_lookups});
