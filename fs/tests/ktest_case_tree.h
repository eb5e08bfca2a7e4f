#pragma once
// A case's own tree for the suites that work by name: a ramfs grafted on a
// directory of rootfs, made the task's root and working directory, with a
// descriptor table of its own; all of it, and whatever the case mounted
// below, taken down at the end.
#include <quarn/err.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/ktest.h>
#include <quarn/mnt_namespace.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/nsproxy.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include "ktest_empty_files.h"

static inline struct mnt_namespace *ktest_ns(void) { return current->nsproxy->mnt_ns; }

// A directory of rootfs to graft on, made once and kept.
static inline struct dentry *ktest_rootfs_dir(const char *name)
{
	struct dentry *root = ktest_ns()->root->mnt_root;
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

static inline struct files_struct *ktest_new_files(void)
{
	static struct files_struct empty_files;
	if (!files_cachep)
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
	ktest_init_empty_files(&empty_files);
	int err;
	return files_struct_dup(&empty_files, &err);
}

// Internal to each suite: shared inline members would be weak symbols.
namespace {
struct ktest_case_tree {
	struct ktest *t;
	struct dentry *graft = nullptr;
	struct vfsmount *mnt = nullptr;
	struct fs_struct fs = {};
	struct fs_struct *saved_fs = nullptr;
	struct files_struct *saved_files = nullptr;
	bool ok = false;

	ktest_case_tree(struct ktest *t, const char *graft_name) : t(t)
	{
		graft = ktest_rootfs_dir(graft_name);
		KEXPECT(t, graft);
		if (!graft)
			return;
		struct path at = {ktest_ns()->root, graft};
		char type[] = "ramfs";
		KEXPECT_EQ(t, mount_new(&at, type, 0, 0, type, nullptr), 0);
		mnt = lookup_mnt(ktest_ns()->root, graft);
		KEXPECT(t, mnt);
		if (!mnt)
			return;
		atomic_set(&fs.count, 1);
		rwlock_init(&fs.lock);
		fs.umask = 022;
		fs.root = {mntget(mnt), dget(mnt->mnt_root)};
		fs.pwd = {mntget(mnt), dget(mnt->mnt_root)};
		struct files_struct *files = ktest_new_files();
		KEXPECT(t, files);
		if (!files)
			return;
		saved_fs = current->fs;
		current->fs = &fs;
		saved_files = current->files;
		current->files = files;
		ok = true;
	}
	~ktest_case_tree()
	{
		if (saved_files) {
			put_files_struct(current->files);
			current->files = saved_files;
		}
		if (saved_fs)
			current->fs = saved_fs;
		if (mnt) {
			path_put(&fs.root);
			path_put(&fs.pwd);
		}
		// A pivot may have put another mount on the graft: whatever is
		// there now goes, with all below it.
		if (struct vfsmount *top = graft ? lookup_mnt(ktest_ns()->root, graft) : nullptr) {
			struct path p = {top, dget(top->mnt_root)};
			KEXPECT_EQ(t, mount_umount(&p, MNT_DETACH), 0);
		}
		if (mnt)
			mntput(mnt);
		dput(graft);
	}
	struct dentry *root() { return mnt->mnt_root; }
	void set_pwd(struct vfsmount *m, struct dentry *d)
	{
		struct path p = {m, d};
		fs_set_pwd(&fs, &p);
	}
};
} // namespace
