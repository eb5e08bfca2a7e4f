// The internal tmpfs files that shared mappings and locked segments use.
#include <quarn/atomic.h>
#include <quarn/err.h>
#include <quarn/dcache.h>
#include <quarn/errno.h>
#include <quarn/exportfs.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/shmem_fs.h>
#include <quarn/uaccess.h>
#include <quarn/user.h>
#include <quarn/user_namespace.h>

namespace {

void create_file_takes_sizes_up_to_the_largest_index(struct ktest *t)
{
	static const struct {
		long long size;
		long error;
	} rows[] = {{-1, -EINVAL}, {SHMEM_MAX_BYTES + 1, -EINVAL}, {SHMEM_MAX_BYTES, 0}, {0, 0}, {4097, 0}};
	for (const auto &r : rows) {
		struct file *f = shmem_create_file("k", r.size, 0);
		if (r.error) {
			KEXPECT_EQ(t, IS_ERR(f) ? PTR_ERR(f) : 0, r.error);
			continue;
		}
		KEXPECT(t, !IS_ERR(f));
		if (IS_ERR(f))
			continue;
		struct inode *inode = f->f_path.dentry->d_inode;
		KEXPECT_EQ(t, inode->i_size, r.size);
		KEXPECT_EQ(t, inode->i_nlink, 0);
		KEXPECT_EQ(t, inode->i_mode, S_IFREG | 0777);
		fput(f);
	}
}

// A write far out takes its page and an index page; a read by the kernel
// itself fills the hole it reads (what it maps stays put), and reads zeros.
void kernel_reads_fill_holes(struct ktest *t)
{
	struct file *f = shmem_create_file("k", 0, 0);
	KEXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct inode *inode = f->f_path.dentry->d_inode;
	struct shmem_inode *info = SHMEM_I(inode);
	char buf[8] = "xxxxxxx";
	{
		kernel_limit_guard kernel;
		loff_t pos = 20 * 4096;
		KEXPECT_EQ(t, f->f_op->write(f, "abcdefg", 8, &pos), 8);
		KEXPECT_EQ(t, inode->i_size, 20 * 4096 + 8);
		KEXPECT_EQ(t, info->alloced, 1);
		KEXPECT_EQ(t, info->next_index, 21);
		KEXPECT(t, info->indirect != nullptr);
		pos = 4096;
		KEXPECT_EQ(t, f->f_op->read(f, buf, 8, &pos), 8);
		KEXPECT_EQ(t, info->alloced, 2);
		for (char c : buf)
			KEXPECT_EQ(t, c, 0);
		pos = 20 * 4096 + 4;
		KEXPECT_EQ(t, f->f_op->read(f, buf, 8, &pos), 4);
		KEXPECT(t, buf[0] == 'e' && buf[3] == 0);
	}
	fput(f);
}

// On a user record of its own: root's count and charge move with every
// other task of root's, whatever this case does.
void lock_charges_the_user_once(struct ktest *t)
{
	struct user_struct *u = alloc_uid(&init_user_ns, 0x7ffe5e11);
	KEXPECT(t, u != nullptr);
	if (!u)
		return;
	struct file *f = shmem_create_file("k", 5 * 4096 + 1, 0);
	KEXPECT(t, !IS_ERR(f));
	if (IS_ERR(f)) {
		free_uid(u);
		return;
	}
	const int refs = atomic_read(&u->count);
	KEXPECT_EQ(t, u->locked_shm, 0);
	KEXPECT_EQ(t, shmem_lock_file(f, 1, u), 0);
	KEXPECT_EQ(t, shmem_lock_file(f, 1, u), 0); // already locked: no second charge
	KEXPECT_EQ(t, u->locked_shm, 6);
	KEXPECT_EQ(t, atomic_read(&u->count), refs + 1);
	KEXPECT_EQ(t, shmem_lock_file(f, 0, nullptr), 0); // no user: stays locked
	KEXPECT_EQ(t, u->locked_shm, 6);
	KEXPECT_EQ(t, shmem_lock_file(f, 0, u), 0);
	KEXPECT_EQ(t, u->locked_shm, 0);
	KEXPECT_EQ(t, atomic_read(&u->count), refs);
	fput(f);
	free_uid(u);
}

} // namespace

// A handle names the file by generation and number: too little room gives
// 255, a handle found again is a dentry of the same inode, a wrong
// generation or a short handle finds nothing, and no parent is known.
void handles_find_the_file_again(struct ktest *t)
{
	struct file *f = shmem_create_file("h", 4096, 0);
	KEXPECT(t, !IS_ERR(f));
	if (IS_ERR(f))
		return;
	struct dentry *dentry = f->f_path.dentry;
	struct inode *inode = dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	KEXPECT(t, sb->s_export_op && sb->s_export_op->encode_fh == shmem_encode_handle);
	u32 fh[4] = {};
	int len = 2;
	KEXPECT_EQ(t, shmem_encode_handle(dentry, fh, &len, 0), 255);
	len = 4;
	KEXPECT_EQ(t, shmem_encode_handle(dentry, fh, &len, 0), 1);
	KEXPECT_EQ(t, len, 3);
	KEXPECT_EQ(t, fh[0], inode->i_generation);
	KEXPECT_EQ(t, ((u64)fh[2] << 32 | fh[1]), (u64)inode->i_ino);
	// Encoding again leaves the inode hashed once.
	len = 3;
	KEXPECT_EQ(t, shmem_encode_handle(dentry, fh, &len, 0), 1);
	struct dentry *found = shmem_handle_to_dentry(sb, fh, 3, 1);
	KEXPECT(t, found && !IS_ERR(found) && found->d_inode == inode);
	if (found && !IS_ERR(found))
		dput(found);
	KEXPECT(t, shmem_handle_to_dentry(sb, fh, 2, 1) == nullptr);
	u32 stale[3] = {fh[0] + 1, fh[1], fh[2]};
	KEXPECT(t, shmem_handle_to_dentry(sb, stale, 3, 1) == nullptr);
	struct dentry *parent = shmem_handle_parent(dentry);
	KEXPECT_EQ(t, IS_ERR(parent) ? PTR_ERR(parent) : 0, -ESTALE);
	fput(f);
}

KTEST_SUITE(shmem, "shmem", KTEST_LATE, {"create_file takes sizes up to the largest index", create_file_takes_sizes_up_to_the_largest_index},
	    {"kernel reads fill holes", kernel_reads_fill_holes},
	    {"lock charges the user once", lock_charges_the_user_once},
	    {"handles find the file again", handles_find_the_file_again});
