// File locks between kernel threads, each with a descriptor table and an
// fs_struct of its own, on a ramfs the case mounts itself. The lock
// records are kernel buffers passed as the user arguments.
#include <quarn/file_lock.h>
#include <quarn/completion.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fs_struct.h>
#include <quarn/kernel.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/mount.h>
#include <quarn/mutex.h>
#include <quarn/namei.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>

namespace {

// A ramfs with one regular file, "f", and the means to open it.
struct locks_tree {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	struct dentry *file_dentry = nullptr;
	bool ok = false;

	locks_tree(struct ktest *t, int mode = S_IFREG | 0644) : t(t)
	{
		mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt)) {
			mnt = nullptr;
			return;
		}
		struct inode *dir = mnt->mnt_root->d_inode;
		file_dentry = d_alloc_name(mnt->mnt_root, "f");
		KEXPECT(t, file_dentry);
		if (!file_dentry)
			return;
		mutex_lock(&dir->i_mutex);
		struct dentry *found = dir->i_op->lookup(dir, file_dentry, nullptr);
		int err = found ? -EEXIST : dir->i_op->create(dir, file_dentry, mode & 07777, nullptr);
		mutex_unlock(&dir->i_mutex);
		KEXPECT_EQ(t, err, 0);
		ok = !err && file_dentry->d_inode;
	}
	~locks_tree()
	{
		if (ok)
			KEXPECT(t, !inode()->i_flock);
		if (file_dentry)
			dput(file_dentry);
		if (mnt)
			mntput(mnt);
	}
	struct inode *inode() { return file_dentry->d_inode; }
	struct file *open(int flags)
	{
		struct file *f = dentry_open(dget(file_dentry), mntget(mnt), flags);
		KEXPECT(t, !IS_ERR(f));
		return IS_ERR(f) ? nullptr : f;
	}
	// Whether the first lock on the inode has a request queued on it.
	bool first_lock_has_waiter()
	{
		lock_kernel();
		struct file_lock *fl = inode()->i_flock;
		bool waiting = fl && !list_empty(&fl->fl_block);
		unlock_kernel();
		return waiting;
	}
	// Waits up to a second for a request to queue on the first lock.
	bool wait_for_waiter()
	{
		for (int i = 0; i < 1000; i++) {
			if (first_lock_has_waiter())
				return true;
			msleep(1);
		}
		return false;
	}
};

// An empty table to copy from, shaped as every task's first one.
void init_empty_files(struct files_struct *files)
{
	memset(files, 0, sizeof(*files));
	atomic_set(&files->count, 1);
	spin_lock_init(&files->file_lock);
	files->fdtab.max_fds = NR_OPEN_DEFAULT;
	files->fdtab.fd = files->fd_array;
	files->fdtab.open_fds = files->open_fds_init;
	files->fdtab.close_on_exec = files->close_on_exec_init;
	files->fdt = &files->fdtab;
}

// The calling thread's own descriptor table and fs_struct, for its life.
struct own_tables {
	struct files_struct *saved_files = nullptr, *files = nullptr;
	struct fs_struct *saved_fs = nullptr, *fs = nullptr;

	own_tables()
	{
		if (!files_cachep)
			// made by the process caches' start-up step once it is there
			files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
		static struct files_struct empty;
		init_empty_files(&empty);
		int err;
		files = files_struct_dup(&empty, &err);
		fs = current->fs ? copy_fs_struct(current->fs) : nullptr;
		if (!files)
			return;
		spin_guard g(current->alloc_lock);
		saved_files = current->files;
		current->files = files;
		if (fs) {
			saved_fs = current->fs;
			current->fs = fs;
		}
	}
	~own_tables()
	{
		if (files) {
			{
				spin_guard g(current->alloc_lock);
				current->files = saved_files;
				if (fs)
					current->fs = saved_fs;
			}
			put_files_struct(files); // closes what is still open
		}
		if (fs)
			put_fs_struct(fs);
	}
	bool ok() const { return files; }
	int install(struct file *f)
	{
		int fd = get_unused_fd();
		if (fd >= 0)
			fd_install(fd, get_file(f));
		return fd;
	}
};

// What close does with a descriptor of table files, from any thread.
struct file *close_in(struct files_struct *files, int fd)
{
	struct file *f;
	{
		spin_guard g(files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		f = fdt->fd[fd];
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
		__clear_bit(fd, fdt->open_fds);
		if ((unsigned int)fd < (unsigned int)files->next_fd)
			files->next_fd = fd;
	}
	if (f)
		(void)filp_close(f, files);
	return f;
}

struct flock record(short type, short whence, loff_t start, loff_t len)
{
	struct flock l = {};
	l.l_type = type;
	l.l_whence = whence;
	l.l_start = start;
	l.l_len = len;
	return l;
}

int set_lock(int fd, struct file *f, unsigned int cmd, short type, loff_t start, loff_t len, short whence = 0)
{
	struct flock l = record(type, whence, start, len);
	return lock_set((unsigned int)fd, f, cmd, &l);
}

// ABBA: each thread holds one range and waits for the other's.
struct abba {
	struct file *file;
	struct completion a_holds, b_holds, b_done;
	int a_first, a_second, b_first, b_second, b_unlock;
};

int abba_a(void *data)
{
	auto *x = static_cast<struct abba *>(data);
	{
		own_tables own;
		int fd = own.ok() ? own.install(x->file) : -ENOMEM;
		x->a_first = fd < 0 ? fd : set_lock(fd, x->file, F_SETLKW, F_WRLCK, 0, 10);
		complete(&x->a_holds);
		wait_for_completion(&x->b_holds);
		// Waits for B's range until B gives up its own.
		x->a_second = fd < 0 ? fd : set_lock(fd, x->file, F_SETLKW, F_WRLCK, 10, 10);
		wait_for_completion(&x->b_done);
	}
	ktest_wait_until_stopped();
	return 0;
}

struct abba_b_args {
	struct abba *x;
	struct locks_tree *tree;
};

int abba_b(void *data)
{
	auto *args = static_cast<struct abba_b_args *>(data);
	struct abba *x = args->x;
	{
		own_tables own;
		int fd = own.ok() ? own.install(x->file) : -ENOMEM;
		wait_for_completion(&x->a_holds);
		x->b_first = fd < 0 ? fd : set_lock(fd, x->file, F_SETLKW, F_WRLCK, 10, 10);
		complete(&x->b_holds);
		// A's request queues on B's lock, the first on the list.
		bool queued = false;
		for (int i = 0; i < 1000 && !queued; i++) {
			lock_kernel();
			for (struct file_lock *fl = args->tree->inode()->i_flock; fl; fl = fl->fl_next)
				if (fl->fl_start == 10 && !list_empty(&fl->fl_block))
					queued = true;
			unlock_kernel();
			if (!queued)
				msleep(1);
		}
		x->b_second = !queued ? -ETIMEDOUT : fd < 0 ? fd : set_lock(fd, x->file, F_SETLKW, F_WRLCK, 0, 10);
		x->b_unlock = fd < 0 ? fd : set_lock(fd, x->file, F_SETLK, F_UNLCK, 10, 10);
	}
	complete_all(&x->b_done);
	ktest_wait_until_stopped();
	return 0;
}

void abba_waits_give_the_second_waiter_edeadlk(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct abba x = {};
	x.file = tree.open(O_RDWR);
	if (!x.file)
		return;
	init_completion(&x.a_holds);
	init_completion(&x.b_holds);
	init_completion(&x.b_done);
	struct abba_b_args bargs = {&x, &tree};
	struct task_struct *a = kthread_run(abba_a, &x, "locks_abba_a");
	struct task_struct *b = kthread_run(abba_b, &bargs, "locks_abba_b");
	KEXPECT(t, !IS_ERR(a) && !IS_ERR(b));
	if (!IS_ERR(a) && !IS_ERR(b))
		wait_for_completion(&x.b_done); // both are past their start
	if (!IS_ERR(a))
		KEXPECT_EQ(t, kthread_stop(a), 0);
	if (!IS_ERR(b))
		KEXPECT_EQ(t, kthread_stop(b), 0);
	KEXPECT_EQ(t, x.a_first, 0);
	KEXPECT_EQ(t, x.b_first, 0);
	KEXPECT_EQ(t, x.b_second, -EDEADLK);
	KEXPECT_EQ(t, x.b_unlock, 0);
	KEXPECT_EQ(t, x.a_second, 0); // granted once B let go
	fput(x.file);
}

// A waits for a range through a descriptor that another thread of its
// table closes meanwhile, after moving the shared position.
struct close_race {
	struct file *file;
	struct files_struct *files; // the waiter's table
	int fd;
	struct completion ready, done;
	int result;
};

int close_race_waiter(void *data)
{
	auto *x = static_cast<struct close_race *>(data);
	{
		own_tables own;
		x->files = own.files;
		x->fd = own.ok() ? own.install(x->file) : -ENOMEM;
		complete(&x->ready);
		// 10 bytes at the position: 100-109 when the request is made.
		x->result = x->fd < 0 ? x->fd : set_lock(x->fd, x->file, F_SETLKW, F_WRLCK, 0, 10, 1);
		complete(&x->done);
	}
	ktest_wait_until_stopped();
	return 0;
}

void a_wait_racing_a_close_leaves_no_lock(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *holder_file = tree.open(O_RDWR);
	struct close_race x = {};
	x.file = tree.open(O_RDWR);
	if (!holder_file || !x.file) {
		if (holder_file)
			fput(holder_file);
		if (x.file)
			fput(x.file);
		return;
	}
	x.file->f_pos = 100;
	init_completion(&x.ready);
	init_completion(&x.done);
	{
		own_tables holder;
		KEXPECT(t, holder.ok());
		int hfd = holder.ok() ? holder.install(holder_file) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 0, 0) : -1, 0);
		struct task_struct *k = kthread_run(close_race_waiter, &x, "locks_close_race");
		KEXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		wait_for_completion(&x.ready);
		KEXPECT(t, tree.wait_for_waiter());
		x.file->f_pos = 5000;
		if (x.fd >= 0)
			KEXPECT(t, close_in(x.files, x.fd) == x.file);
		KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_UNLCK, 0, 0), 0);
		wait_for_completion(&x.done);
		KEXPECT_EQ(t, x.result, 0);
		KEXPECT_EQ(t, kthread_stop(k), 0);
		// Nothing of the waiter's lock is left, so the last put finds
		// no POSIX lock to trip over.
		lock_kernel();
		struct file_lock *left = tree.inode()->i_flock;
		unlock_kernel();
		KEXPECT(t, !left);
		if (left) {
			ktest_fail(t, __FILE__, __LINE__, "a lock %lld-%lld outlived the close",
				   (long long)left->fl_start, (long long)left->fl_end);
			locks_remove_posix(x.file, left->fl_owner);
		}
	}
	fput(x.file);
	fput(holder_file);
}

void flock_through_two_opens_conflicts_without_waiting(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *one = tree.open(O_RDONLY), *two = tree.open(O_RDONLY);
	{
		own_tables own;
		KEXPECT(t, own.ok() && one && two);
		if (!own.ok() || !one || !two)
			goto out;
		int fd1 = own.install(one), fd2 = own.install(two);
		struct row {
			const char *what;
			int fd;
			unsigned int op;
			long want;
		} rows[] = {
			{"exclusive through the first", fd1, LOCK_EX, 0},
			{"exclusive again through the first", fd1, LOCK_EX, 0},
			{"exclusive through the second", fd2, LOCK_EX | LOCK_NB, -EAGAIN},
			{"shared through the second", fd2, LOCK_SH | LOCK_NB, -EAGAIN},
			{"a share mode passes", fd2, LOCK_MAND | LOCK_READ, 0},
			{"an unknown operation", fd2, 3, -EINVAL},
			{"no such descriptor", 60, LOCK_SH, -EBADF},
			{"shared through the first", fd1, LOCK_SH, 0},
			{"shared through the second beside it", fd2, LOCK_SH | LOCK_NB, 0},
			{"unlock through the first", fd1, LOCK_UN, 0},
		};
		for (const row &r : rows) {
			long got = sys_flock((unsigned int)r.fd, r.op);
			if (got != r.want)
				ktest_fail(t, __FILE__, __LINE__, "%s: %ld, not %ld", r.what, got, r.want);
		}
	}
out:
	// The last puts take the open files' locks with them.
	if (one)
		fput(one);
	if (two)
		fput(two);
}

// Another owner reads and waits over a range under a mandatory lock.
struct mandatory_reader {
	struct inode *inode;
	struct file *blocking, *nonblocking;
	struct completion tried, done;
	int nonblocking_result, blocking_result;
	bool returned;
};

int mandatory_reader_fn(void *data)
{
	auto *x = static_cast<struct mandatory_reader *>(data);
	{
		own_tables own;
		x->nonblocking_result = locks_mandatory_area(FLOCK_VERIFY_READ, x->inode, x->nonblocking, 10, 5);
		complete(&x->tried);
		x->blocking_result = locks_mandatory_area(FLOCK_VERIFY_READ, x->inode, x->blocking, 10, 5);
		WRITE_ONCE(x->returned, true);
		complete(&x->done);
	}
	ktest_wait_until_stopped();
	return 0;
}

void a_mandatory_lock_holds_off_another_owners_read(struct ktest *t)
{
	locks_tree tree(t, S_IFREG | S_ISGID | 0644);
	if (!tree.ok)
		return;
	tree.inode()->i_sb->s_flags |= MS_MANDLOCK;
	KEXPECT(t, mandatory_lock(tree.inode()));
	struct file *holder_file = tree.open(O_RDWR);
	struct mandatory_reader x = {};
	x.inode = tree.inode();
	x.blocking = tree.open(O_RDONLY);
	x.nonblocking = tree.open(O_RDONLY | O_NONBLOCK);
	init_completion(&x.tried);
	init_completion(&x.done);
	if (holder_file && x.blocking && x.nonblocking) {
		own_tables holder;
		int hfd = holder.ok() ? holder.install(holder_file) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 0, 100) : -1, 0);
		// The holder's own access passes.
		KEXPECT_EQ(t, locks_mandatory_area(FLOCK_VERIFY_WRITE, x.inode, holder_file, 10, 5), 0);
		KEXPECT_EQ(t, locks_verify_locked(x.inode), 0);
		struct task_struct *k = kthread_run(mandatory_reader_fn, &x, "locks_mandatory");
		KEXPECT(t, !IS_ERR(k));
		if (!IS_ERR(k)) {
			wait_for_completion(&x.tried);
			KEXPECT_EQ(t, x.nonblocking_result, -EAGAIN);
			KEXPECT(t, tree.wait_for_waiter());
			msleep(20);
			KEXPECT(t, !READ_ONCE(x.returned));
			KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_UNLCK, 0, 100), 0);
			wait_for_completion(&x.done);
			KEXPECT_EQ(t, x.blocking_result, 0);
			KEXPECT_EQ(t, kthread_stop(k), 0);
		}
	}
	tree.inode()->i_sb->s_flags &= ~MS_MANDLOCK;
	struct file *opened[] = {holder_file, x.blocking, x.nonblocking};
	for (struct file *f : opened)
		if (f)
			fput(f);
}

} // namespace

KTEST_SUITE(file_locks, "file_locks", KTEST_LATE,
	    {"abba waits give the second waiter edeadlk", abba_waits_give_the_second_waiter_edeadlk},
	    {"a wait racing a close leaves no lock", a_wait_racing_a_close_leaves_no_lock},
	    {"flock through two opens conflicts without waiting", flock_through_two_opens_conflicts_without_waiting},
	    {"a mandatory lock holds off another owner's read", a_mandatory_lock_holds_off_another_owners_read});
