#pragma once
// A case's own tree with /proc mounted on it, and whole-file reads, for the
// suites that use /proc through the VFS entry points by name.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/namei.h>
#include "../../tests/ktest_case_tree.h"

namespace {

struct proc_mounted_tree : ktest_case_tree {
	proc_mounted_tree(struct ktest *t, const char *name) : ktest_case_tree(t, name)
	{
		if (!ok)
			return;
		struct inode *dir = root()->d_inode;
		mutex_lock(&dir->i_mutex);
		struct dentry *d = lookup_one_unchecked("proc", root());
		if (!IS_ERR(d) && !d->d_inode)
			KEXPECT_EQ(t, dir->i_op->mkdir(dir, d, 0555), 0);
		mutex_unlock(&dir->i_mutex);
		if (IS_ERR(d)) {
			ok = false;
			return;
		}
		struct path at = {mnt, d};
		char type[] = "proc";
		int err = mount_new(&at, type, 0, 0, type, nullptr);
		KEXPECT_EQ(t, err, 0);
		dput(d);
		ok = !err;
	}
};

// Reads a whole file in pieces of size bytes: its length or an error.
inline long proc_read_whole(const char *path, char *out, size_t cap, size_t size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	size_t got = 0;
	long ret = 0;
	for (;;) {
		size_t want = min_t(size_t, size, cap - got);
		if (!want)
			break;
		ssize_t n = vfs_read(f, out + got, want, &f->f_pos);
		if (n < 0) {
			ret = n;
			break;
		}
		if (!n)
			break;
		got += (size_t)n;
	}
	(void)filp_close(f, current->files);
	return ret < 0 ? ret : (long)got;
}

// Writes text at position 0 of a freshly opened file: the write's result.
inline long proc_write_text(const char *path, const char *text, size_t len)
{
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	long ret = vfs_write(f, text, len, &pos);
	(void)filp_close(f, current->files);
	return ret;
}

} // namespace
