// NTFS file handles in the running kernel, on a volume of the image tool
// attached as the first disk (fs/ntfs/tests/ntfs_export_check.py): a handle
// of another generation is stale, parents come from the names.
#include <quarn/dcache.h>
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/fs.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/stat.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>

namespace {

constexpr const char *node = "/ktest_ntfs_dev", *dir = "/ktest_ntfs";

struct ntfs_mount {
	struct ktest *t;
	bool mounted = false;
	explicit ntfs_mount(struct ktest *t_) : t(t_)
	{
		kernel_limit_guard guard;
		(void)sys_mkdir(as_user{dir}, 0755);
		(void)sys_mknod(as_user{node}, S_IFBLK | 0600, new_encode_dev(MKDEV(8, 0)));
		long err = -ENXIO;
		// The disk may still be coming up when late suites start.
		for (int i = 0; i < 50 && err; i++) {
			err = sys_mount(as_user{node}, as_user{dir}, as_user{"ntfs"}, MS_RDONLY, as_user{""});
			if (err)
				msleep(100);
		}
		KEXPECT_EQ(t, err, 0l);
		mounted = !err;
	}
	~ntfs_mount()
	{
		kernel_limit_guard guard;
		if (mounted)
			KEXPECT_EQ(t, sys_umount(as_user{dir}, 0), 0l);
		(void)sys_unlink(as_user{node});
		(void)sys_rmdir(as_user{dir});
	}
};

struct dentry *lookup(struct ktest *t, const char *path, struct nameidata *nd)
{
	int err = path_lookup(path, WALK_FOLLOW, nd);
	KEXPECT_EQ(t, err, 0);
	return err ? nullptr : nd->path.dentry;
}

// A handle names record and sequence number: the same record with
// another sequence number is a reused record, so stale.
void stale_generation(struct ktest *t)
{
	ntfs_mount m(t);
	struct nameidata nd;
	struct dentry *d = m.mounted ? lookup(t, "/ktest_ntfs/d1/d2/d3/d4/deep.txt", &nd) : nullptr;
	if (!d)
		return;
	struct super_block *sb = d->d_sb;
	const struct export_operations *ops = sb->s_export_op;
	u32 fh[4];
	int len = 4;
	int type = ops->encode_fh(d, fh, &len, 0);
	KEXPECT_EQ(t, type, 1);
	KEXPECT_EQ(t, len, 2);
	unsigned long ino = d->d_inode->i_ino;
	struct dentry *back = ops->fh_to_dentry(sb, fh, len, type);
	KEXPECT(t, !IS_ERR(back) && back && back->d_inode && back->d_inode->i_ino == ino);
	if (!IS_ERR(back) && back)
		dput(back);
	fh[1] += 1;
	struct dentry *stale = ops->fh_to_dentry(sb, fh, len, type);
	KEXPECT_EQ(t, IS_ERR(stale) ? PTR_ERR(stale) : 0l, (long)-ESTALE);
	if (!IS_ERR(stale) && stale)
		dput(stale);
	// Connectable: the parent's record rides along and resolves.
	len = 4;
	fh[1] -= 1;
	type = ops->encode_fh(d, fh, &len, 1);
	KEXPECT_EQ(t, type, 2);
	struct dentry *parent = type == 2 ? ops->fh_to_parent(sb, fh, len, type) : nullptr;
	KEXPECT(t, !IS_ERR(parent) && parent && parent->d_inode && parent->d_inode->i_ino == d->d_parent->d_inode->i_ino);
	if (!IS_ERR(parent) && parent)
		dput(parent);
	path_put(&nd.path);
}

// get_parent of a subdirectory is the directory its name is in; of a
// directory in the root, the root.
void parents_from_names(struct ktest *t)
{
	ntfs_mount m(t);
	struct nameidata d1_nd, d2_nd;
	struct dentry *d1 = m.mounted ? lookup(t, "/ktest_ntfs/d1", &d1_nd) : nullptr;
	if (!d1)
		return;
	struct dentry *d2 = lookup(t, "/ktest_ntfs/d1/d2", &d2_nd);
	if (d2) {
		const struct export_operations *ops = d1->d_sb->s_export_op;
		struct dentry *p = ops->get_parent(d2);
		KEXPECT(t, !IS_ERR(p) && p && p->d_inode && p->d_inode->i_ino == d1->d_inode->i_ino);
		if (!IS_ERR(p) && p)
			dput(p);
		p = ops->get_parent(d1);
		KEXPECT(t, !IS_ERR(p) && p && p->d_inode && p->d_inode->i_ino == 5);
		if (!IS_ERR(p) && p)
			dput(p);
		path_put(&d2_nd.path);
	}
	path_put(&d1_nd.path);
}

} // namespace

KTEST_SUITE_EXPLICIT(ntfs_export, "ntfs_export", KTEST_LATE, {"stale_generation", stale_generation},
		     {"parents_from_names", parents_from_names});
