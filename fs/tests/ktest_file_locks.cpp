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
#include <quarn/seq_file.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include "ktest_empty_files.h"

namespace {

// A ramfs with one regular file, "f", and the means to open it.
struct locks_tree {
	struct ktest *t;
	struct vfsmount *mnt = nullptr;
	struct dentry *file_dentry = nullptr;
	struct file *opened[4] = {};
	int nr_opened = 0;
	// Set only once the create has succeeded and the dentry has its inode. Cases return at once
	// when it is false, and the destructor looks at the inode only when it is true.
	bool ok = false;

	locks_tree(struct ktest *t, int mode = S_IFREG | 0644) : t(t)
	{
		mnt = do_kern_mount("ramfs", 0, "ramfs", nullptr);
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt)) {
			// The destructor tests mnt against null only, so an error pointer must not stay here.
			mnt = nullptr;
			return;
		}
		struct inode *dir = mnt->mnt_root->d_inode;
		file_dentry = d_alloc_name(mnt->mnt_root, "f");
		KEXPECT(t, file_dentry);
		if (!file_dentry)
			return;
		// The directory's i_mutex is held across both the lookup and the create, as the VFS
		// requires of anyone who changes a directory.
		mutex_lock(&dir->i_mutex);
		struct dentry *found = dir->i_op->lookup(dir, file_dentry, nullptr);
		// A null result from lookup means the dentry passed in is the one to use; anything else is
		// counted as a failure. The mask drops the file type but keeps the set-group-ID bit:
		// S_IFREG | S_ISGID | 0644 becomes 02644, which the mandatory lock cases depend on.
		int err = found ? -EEXIST : dir->i_op->create(dir, file_dentry, mode & 07777, nullptr);
		mutex_unlock(&dir->i_mutex);
		KEXPECT_EQ(t, err, 0);
		ok = !err && file_dentry->d_inode;
	}
	// The last puts of the opens take their flock locks with them.
	~locks_tree()
	{
		// The opens go before the check on i_flock, and the dentry and the mount after it, because
		// inode() reads through the dentry.
		while (nr_opened)
			fput(opened[--nr_opened]);
		if (ok)
			KEXPECT(t, !inode()->i_flock);
		if (file_dentry)
			dput(file_dentry);
		if (mnt)
			mntput(mnt);
	}
	struct inode *inode() { return file_dentry->d_inode; }
	// Open until the tree goes.
	struct file *open(int flags)
	{
		// At most four opens per tree. A fifth gets null without a failed expectation, so callers
		// test the result themselves.
		if (nr_opened == ARRAY_SIZE(opened))
			return nullptr;
		// The open gets references of its own to the dentry and the mount; the tree's own pair
		// stays for the destructor to drop.
		struct file *f = dentry_open(dget(file_dentry), mntget(mnt), flags);
		KEXPECT(t, !IS_ERR(f));
		if (IS_ERR(f))
			return nullptr;
		// From here the array owns the reference. A caller must not put the file itself; it takes
		// another with get_file for a descriptor slot.
		opened[nr_opened++] = f;
		return f;
	}
	// Whether the lock starting at start has a request queued on it.
	bool has_waiter(loff_t start = 0)
	{
		bool waiting = false;
		// The walk over i_flock runs under the kernel lock, so no lock can be added or freed
		// meanwhile. What is matched is the start of the lock being held, not that of the waiting
		// request.
		lock_kernel();
		for (struct file_lock *fl = inode()->i_flock; fl; fl = fl->fl_next)
			if (fl->fl_start == start && !list_empty(&fl->fl_block))
				waiting = true;
		unlock_kernel();
		return waiting;
	}
	// Waits up to a second for a request to queue there.
	bool wait_for_waiter(loff_t start = 0)
	{
		// Polling is needed because the requester sleeps inside the lock call and cannot announce
		// that it has queued. A false result fails nothing by itself, so callers wrap the call in
		// KEXPECT.
		for (int i = 0; i < 1000; i++) {
			if (has_waiter(start))
				return true;
			msleep(1);
		}
		return false;
	}
};

// The calling thread's own descriptor table and fs_struct, for its life.
struct own_tables {
	struct files_struct *saved_files = nullptr, *files = nullptr;
	struct fs_struct *saved_fs = nullptr, *fs = nullptr;

	own_tables()
	{
		if (!files_cachep)
			// made by the process caches' start-up step once it is there
			files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
		// One static template serves every thread and is set up again at each construction. Cases
		// build their own tables before start_worker, which returns only after the worker has
		// built its own, so the two constructions do not overlap.
		static struct files_struct empty;
		ktest_init_empty_files(&empty);
		int err;
		files = files_struct_dup(&empty, &err);
		fs = current->fs ? copy_fs_struct(current->fs) : nullptr;
		// Without a table the task is left untouched. A copied fs_struct is still released, since
		// the destructor tests fs separately.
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
				// The old pointers go back first, so the task never points at a table that is
				// being torn down. The guard's scope ends before put_files_struct because closing
				// files may sleep. Those closes also drop the POSIX locks the table owns, which is
				// why some cases end without unlocking.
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
		// The slot gets a reference of its own, so closing the descriptor leaves the caller's
		// reference intact. On failure the negative error is returned and no reference is taken.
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
		// The table is passed in because it need not be the caller's. There is no range check: fd
		// must be a descriptor known to lie within that table.
		spin_guard g(files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		f = fdt->fd[fd];
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
		__clear_bit(fd, fdt->open_fds);
		// next_fd is where the search for a free descriptor begins, so it has to drop to any lower
		// number that is freed. Closing 0 while it stands at 1 sets it to 0.
		if ((unsigned int)fd < (unsigned int)files->next_fd)
			files->next_fd = fd;
	}
	// Done outside the spinlock, since filp_close may sleep. The slot's reference is gone
	// afterwards, so the returned pointer is good for comparing unless the caller holds another
	// reference.
	if (f)
		(void)filp_close(f, files);
	return f;
}

struct flock record(short type, short whence, loff_t start, loff_t len)
{
	// Fields not named below stay zero. A length of 0 means up to the end of the file, however far
	// it grows.
	struct flock l = {};
	l.l_type = type;
	l.l_whence = whence;
	l.l_start = start;
	l.l_len = len;
	return l;
}

// whence defaults to 0, so start counts from the beginning of the file; 1 counts from the file
// position. The descriptor and the file both go to lock_set and must belong together in the
// calling thread's table, because that table is the owner of the lock.
int set_lock(int fd, struct file *f, unsigned int cmd, short type, loff_t start, loff_t len, short whence = 0)
{
	struct flock l = record(type, whence, start, len);
	return lock_set((unsigned int)fd, f, cmd, &l);
}

// A kernel thread that runs one call with tables of its own, for the
// cases where the other side is the case's thread.
struct worker {
	// Lives on the case's stack while the thread uses it, so a case that started a worker has to
	// call finish_worker before it returns.
	int (*fn)(void *arg);
	void *arg;
	struct task_struct *task;
	struct completion started, done;
	int result;
};

int worker_main(void *data)
{
	auto *w = static_cast<struct worker *>(data);
	// Stored before started is completed, so the case may use w->task, for instance to send a
	// signal, as soon as start_worker returns.
	w->task = current;
	{
		// The inner scope ends before done is completed. By the time finish_worker returns, the
		// worker's table has closed its files and released its POSIX locks.
		own_tables own;
		// Completed before fn runs and even when the tables could not be made, so start_worker
		// cannot hang. It does not tell that fn has reached its lock call; cases use
		// wait_for_waiter for that.
		complete(&w->started);
		w->result = own.ok() ? w->fn(w->arg) : -ENOMEM;
	}
	complete_all(&w->done);
	// The thread must not exit by itself, or kthread_stop would be handed a task that may already
	// be gone.
	ktest_wait_until_stopped();
	return 0;
}

bool start_worker(struct ktest *t, struct worker *w, int (*fn)(void *), void *arg)
{
	w->fn = fn;
	w->arg = arg;
	init_completion(&w->started);
	init_completion(&w->done);
	struct task_struct *k = kthread_run(worker_main, w, "locks_worker");
	KEXPECT(t, !IS_ERR(k));
	// After false there is no thread to complete done, so finish_worker must not be called.
	if (IS_ERR(k))
		return false;
	wait_for_completion(&w->started);
	return true;
}

int finish_worker(struct ktest *t, struct worker *w)
{
	// Waits for the call to end by itself before stopping the thread. Whatever blocks the worker
	// has to be released first, or this never returns. The 0 from kthread_stop is worker_main's
	// own return value; that of fn is in result.
	wait_for_completion(&w->done);
	KEXPECT_EQ(t, kthread_stop(w->task), 0);
	return w->result;
}

// ABBA: each thread holds one range and waits for the other's; A waits
// first, the case's thread (B) second.
struct abba {
	struct file *file;
	struct completion a_holds, b_holds;
	// Starts at 1, which is neither success nor an error number, so a request that was never made
	// shows up in the check.
	int a_first;
};

int abba_a(void *data)
{
	auto *x = static_cast<struct abba *>(data);
	int fd = get_unused_fd();
	if (fd >= 0) {
		fd_install(fd, get_file(x->file));
		x->a_first = set_lock(fd, x->file, F_SETLK, F_WRLCK, 0, 10);
	}
	// Completed even without a descriptor, since the case waits for it unconditionally.
	complete(&x->a_holds);
	if (fd < 0)
		return fd;
	wait_for_completion(&x->b_holds);
	// Asks for 10-19, which B holds by now, and sleeps until B unlocks it.
	return set_lock(fd, x->file, F_SETLKW, F_WRLCK, 10, 10);
}

void abba_waits_give_the_second_waiter_edeadlk(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct abba x = {tree.open(O_RDWR), {}, {}, 1};
	if (!x.file)
		return;
	init_completion(&x.a_holds);
	init_completion(&x.b_holds);
	// Both threads lock through the same open file. They conflict because a POSIX lock is owned by
	// the descriptor table, and each thread has its own.
	own_tables b;
	int bfd = b.ok() ? b.install(x.file) : -1;
	struct worker a;
	if (bfd < 0 || !start_worker(t, &a, abba_a, &x))
		return;
	wait_for_completion(&x.a_holds);
	KEXPECT_EQ(t, x.a_first, 0);
	KEXPECT_EQ(t, set_lock(bfd, x.file, F_SETLK, F_WRLCK, 10, 10), 0);
	complete(&x.b_holds);
	// A has to be queued on the lock starting at 10 before B makes its blocking request. Otherwise
	// B could become the first waiter and A the one to be refused.
	KEXPECT(t, tree.wait_for_waiter(10));
	// B holds 10-19 and asks for 0-9, whose holder A is waiting for B. Sleeping would close the
	// circle, so the call fails at once.
	KEXPECT_EQ(t, set_lock(bfd, x.file, F_SETLKW, F_WRLCK, 0, 10), -EDEADLK);
	KEXPECT_EQ(t, set_lock(bfd, x.file, F_SETLK, F_UNLCK, 10, 10), 0);
	KEXPECT_EQ(t, finish_worker(t, &a), 0); // granted once B let go
}

// A waits for a range through a descriptor that another thread of its
// table closes meanwhile, after moving the shared position.
struct close_race {
	struct file *file;
	struct files_struct *files; // the waiter's table
	int fd;
};

int wait_through_a_closing_descriptor(void *data)
{
	auto *x = static_cast<struct close_race *>(data);
	// The table and the descriptor are stored before the lock request. The case reads them only
	// after it has seen that request queued.
	x->files = current->files;
	x->fd = get_unused_fd();
	if (x->fd < 0)
		return x->fd;
	fd_install(x->fd, get_file(x->file));
	// 10 bytes at the position: 100-109 when the request is made.
	return set_lock(x->fd, x->file, F_SETLKW, F_WRLCK, 0, 10, 1);
}

void a_wait_racing_a_close_leaves_no_lock(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *holder_file = tree.open(O_RDWR);
	struct close_race x = {tree.open(O_RDWR), nullptr, -1};
	if (holder_file && x.file) {
		x.file->f_pos = 100;
		own_tables holder;
		int hfd = holder.ok() ? holder.install(holder_file) : -1;
		// Length 0 locks from 0 to the end of the file, so the request for 100-109 has to wait.
		// The waiter is then found at start 0, where the held lock begins.
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 0, 0) : -1, 0);
		struct worker w;
		if (hfd >= 0 && start_worker(t, &w, wait_through_a_closing_descriptor, &x)) {
			KEXPECT(t, tree.wait_for_waiter());
			// The request was fixed at 100-109 when it was made. If the clean-up after the close
			// worked out its range from the position again, it would unlock 5000-5009 and leave
			// 100-109 behind.
			x.file->f_pos = 5000;
			// At this point the waiter's table owns no lock yet, so the close has none to remove.
			// The lock is granted only by the unlock below, and the waiter itself must notice that
			// its descriptor is gone and drop it.
			KEXPECT(t, close_in(x.files, x.fd) == x.file);
			KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_UNLCK, 0, 0), 0);
			KEXPECT_EQ(t, finish_worker(t, &w), 0);
		}
		// Nothing of the waiter's lock is left, so the last put finds no
		// POSIX lock to trip over.
		lock_kernel();
		struct file_lock *left = tree.inode()->i_flock;
		unlock_kernel();
		if (left) {
			ktest_fail(t, __FILE__, __LINE__, "a lock %lld-%lld outlived the close",
				   (long long)left->fl_start, (long long)left->fl_end);
			// Removed under its recorded owner, so that a failure here does not spoil the last put
			// of the file as well.
			locks_remove_posix(x.file, static_cast<struct files_struct *>(left->fl_owner));
		}
	}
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
			return;
		// A flock lock belongs to the open file, not to the table or thread, so one thread with
		// two opens can conflict with itself. The rows build on each other: the first open holds
		// an exclusive lock until it turns it into a shared one, and only then does the second
		// open get its shared lock. Conflicting rows carry LOCK_NB, since a wait for the thread's
		// own lock would never end.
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
}

// Another owner reads over a range under a mandatory lock, first without
// waiting, then waiting.
struct mandatory_reader {
	struct inode *inode;
	struct file *blocking, *nonblocking;
	int nonblocking_result;
	bool returned;
};

int read_both_ways(void *data)
{
	auto *x = static_cast<struct mandatory_reader *>(data);
	// The non-blocking attempt comes first, so its result is stored by the time the blocking one
	// is seen in the queue. Both cover bytes 10-14, inside the holder's 0-99.
	x->nonblocking_result = locks_mandatory_area(FLOCK_VERIFY_READ, x->inode, x->nonblocking, 10, 5);
	int err = locks_mandatory_area(FLOCK_VERIFY_READ, x->inode, x->blocking, 10, 5);
	WRITE_ONCE(x->returned, true);
	return err;
}

void a_mandatory_lock_holds_off_another_owners_read(struct ktest *t)
{
	// Set-group-ID without group execute marks a file for mandatory locking. It takes effect only
	// together with MS_MANDLOCK on the super block, set below and cleared at the end.
	locks_tree tree(t, S_IFREG | S_ISGID | 0644);
	if (!tree.ok)
		return;
	tree.inode()->i_sb->s_flags |= MS_MANDLOCK;
	KEXPECT(t, mandatory_lock(tree.inode()));
	struct file *holder_file = tree.open(O_RDWR);
	struct mandatory_reader x = {tree.inode(), tree.open(O_RDONLY), tree.open(O_RDONLY | O_NONBLOCK), 1, false};
	if (holder_file && x.blocking && x.nonblocking) {
		own_tables holder;
		int hfd = holder.ok() ? holder.install(holder_file) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 0, 100) : -1, 0);
		// The holder's own access passes.
		KEXPECT_EQ(t, locks_mandatory_area(FLOCK_VERIFY_WRITE, x.inode, holder_file, 10, 5), 0);
		// Asks whether another owner has a lock on the file. The only one is the caller's own, so
		// the answer is 0.
		KEXPECT_EQ(t, locks_verify_locked(x.inode), 0);
		struct worker w;
		if (hfd >= 0 && start_worker(t, &w, read_both_ways, &x)) {
			KEXPECT(t, tree.wait_for_waiter());
			KEXPECT_EQ(t, x.nonblocking_result, -EAGAIN);
			// Leaves a reader that was wrongly let through time to set the flag before it is
			// checked.
			msleep(20);
			KEXPECT(t, !READ_ONCE(x.returned));
			KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_UNLCK, 0, 100), 0);
			KEXPECT_EQ(t, finish_worker(t, &w), 0);
		}
	}
	tree.inode()->i_sb->s_flags &= ~MS_MANDLOCK;
}

void lock_set_refuses_what_the_open_mode_or_the_record_does_not_allow(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	// Neither open has both modes, so each lock type has one open that must refuse it.
	struct file *reader = tree.open(O_RDONLY), *writer = tree.open(O_WRONLY);
	{
		own_tables own;
		KEXPECT(t, own.ok() && reader && writer);
		if (!own.ok() || !reader || !writer)
			return;
		int rfd = own.install(reader), wfd = own.install(writer);
		// In the overflow row the last byte would be LOCK_OFFSET_MAX - 5 + 99, which is 94 past
		// the largest offset. The unlock row succeeds although nothing is locked.
		struct row {
			const char *what;
			int fd;
			struct file *file;
			short type, whence;
			loff_t start, len;
			int want;
		} rows[] = {
			{"a write lock through a read-only open", rfd, reader, F_WRLCK, 0, 0, 10, -EBADF},
			{"a read lock through a write-only open", wfd, writer, F_RDLCK, 0, 0, 10, -EBADF},
			{"an unlock through either", rfd, reader, F_UNLCK, 0, 0, 10, 0},
			{"an unknown base", rfd, reader, F_RDLCK, 3, 0, 10, -EINVAL},
			{"a start before 0", wfd, writer, F_WRLCK, 0, -1, 10, -EINVAL},
			{"an end past the largest offset", wfd, writer, F_WRLCK, 0, LOCK_OFFSET_MAX - 5, 100, -EOVERFLOW},
			{"an unknown type", wfd, writer, 7, 0, 0, 10, -EINVAL},
		};
		for (const row &r : rows) {
			int got = set_lock(r.fd, r.file, F_SETLK, r.type, r.start, r.len, r.whence);
			if (got != r.want)
				ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.what, got, r.want);
			// Checked after every row, so a request that is refused but still leaves a record is
			// caught at the row that did it.
			KEXPECT(t, !tree.inode()->i_flock);
		}
		KEXPECT_EQ(t, lock_set((unsigned int)wfd, writer, F_SETLK, (struct flock *)16), -EFAULT);
		KEXPECT(t, !tree.inode()->i_flock);
	}
}

struct signalled_wait {
	struct file *file;
	struct locks_tree *tree;
	bool queued_at_end;
};

int wait_until_signalled(void *data)
{
	auto *x = static_cast<struct signalled_wait *>(data);
	// Kernel threads ignore signals unless they allow them, so without this the wait below would
	// not be interrupted.
	if (int err = allow_signal(SIGUSR1); err)
		return err;
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	fd_install(fd, get_file(x->file));
	int err = set_lock(fd, x->file, F_SETLKW, F_RDLCK, 0, 10);
	// Looked at while the holder still has its lock, so an empty queue means the interrupted
	// request removed itself.
	x->queued_at_end = x->tree->has_waiter();
	// A signal left pending would cut short later interruptible sleeps of this thread.
	flush_signals(current);
	(void)disallow_signal(SIGUSR1);
	return err;
}

void a_signal_ends_a_wait_and_unqueues_the_request(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *f = tree.open(O_RDWR);
	if (!f)
		return;
	{
		own_tables holder;
		int hfd = holder.ok() ? holder.install(f) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, f, F_SETLK, F_WRLCK, 0, 0) : -1, 0);
		// queued_at_end starts as true, so the last check passes only if the worker really looked.
		struct signalled_wait x = {f, &tree, true};
		struct worker w;
		if (hfd >= 0 && start_worker(t, &w, wait_until_signalled, &x)) {
			KEXPECT(t, tree.wait_for_waiter());
			KEXPECT_EQ(t, send_sig(SIGUSR1, w.task, 1), 0);
			// The lock call is made directly, with no return to user space that would turn this
			// code into a restart or -EINTR.
			KEXPECT_EQ(t, finish_worker(t, &w), -ERESTARTSYS);
			KEXPECT(t, !x.queued_at_end);
		}
	}
}

// Woken while mandatory locking has been switched off, a reader goes on
// even though the range is still locked.
struct mandatory_read {
	struct inode *inode;
	struct file *file;
};

int read_under_mandatory_lock(void *data)
{
	auto *x = static_cast<struct mandatory_read *>(data);
	return locks_mandatory_area(FLOCK_VERIFY_READ, x->inode, x->file, 10, 5);
}

void a_reader_woken_after_mandatory_locking_ends_reads_on(struct ktest *t)
{
	locks_tree tree(t, S_IFREG | S_ISGID | 0644);
	if (!tree.ok)
		return;
	struct inode *inode = tree.inode();
	inode->i_sb->s_flags |= MS_MANDLOCK;
	struct file *holder_file = tree.open(O_RDWR), *reader_file = tree.open(O_RDONLY);
	if (holder_file && reader_file) {
		own_tables holder;
		int hfd = holder.ok() ? holder.install(holder_file) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 0, 100) : -1, 0);
		// A shared writable mapping and a mandatory lock never meet.
		holder_file->f_mapping->shared_writable_maps++;
		// The count is raised by hand in place of a real mapping. Nothing else overlaps 200-209,
		// so the refusal can come only from the count, which is lowered again before any further
		// lock call.
		KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_WRLCK, 200, 10), -EAGAIN);
		holder_file->f_mapping->shared_writable_maps--;
		struct mandatory_read x = {inode, reader_file};
		struct worker w;
		if (hfd >= 0 && start_worker(t, &w, read_under_mandatory_lock, &x)) {
			KEXPECT(t, tree.wait_for_waiter());
			// Changed only once the reader is queued; a reader arriving later would not wait at
			// all. MS_MANDLOCK stays set, so it is the inode's mode alone that ends mandatory
			// locking here.
			inode->i_mode &= (unsigned short)~S_ISGID;
			// Shrinking the lock wakes its waiters; 10-14 stays locked.
			KEXPECT_EQ(t, set_lock(hfd, holder_file, F_SETLK, F_UNLCK, 50, 10), 0);
			KEXPECT_EQ(t, finish_worker(t, &w), 0);
			lock_kernel();
			struct file_lock *first = inode->i_flock;
			// Unlocking 50-59 splits 0-99 into 0-49 and 60-99. The first part still covers the
			// bytes 10-14 that were read.
			KEXPECT(t, first && first->fl_start == 0 && first->fl_end == 49 && first->fl_type == F_WRLCK);
			unlock_kernel();
		}
	}
	inode->i_sb->s_flags &= ~MS_MANDLOCK;
}

// A blocking flock waits for the other open's lock to go.
int flock_exclusive_waiting(void *data)
{
	auto *f = static_cast<struct file *>(data);
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	fd_install(fd, get_file(f));
	return (int)sys_flock((unsigned int)fd, LOCK_EX);
}

void a_blocking_flock_waits_for_the_unlock(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *one = tree.open(O_RDONLY), *two = tree.open(O_RDONLY);
	if (one && two) {
		own_tables own;
		int fd1 = own.ok() ? own.install(one) : -1;
		KEXPECT_EQ(t, fd1 >= 0 ? sys_flock((unsigned int)fd1, LOCK_SH) : -1, 0);
		struct worker w;
		if (fd1 >= 0 && start_worker(t, &w, flock_exclusive_waiting, two)) {
			KEXPECT(t, tree.wait_for_waiter());
			KEXPECT_EQ(t, sys_flock((unsigned int)fd1, LOCK_UN), 0);
			KEXPECT_EQ(t, finish_worker(t, &w), 0);
			// The worker's descriptor is closed by now, but the tree still holds a reference to
			// the second open. Its exclusive lock therefore lives on and refuses the shared
			// request.
			KEXPECT_EQ(t, sys_flock((unsigned int)fd1, LOCK_SH | LOCK_NB), -EAGAIN);
		}
	}
}

// The locks file read through its own operations, as /proc will serve it.
int wait_for_the_whole_file(void *data)
{
	auto *f = static_cast<struct file *>(data);
	int fd = get_unused_fd();
	if (fd < 0)
		return fd;
	fd_install(fd, get_file(f));
	return set_lock(fd, f, F_SETLKW, F_WRLCK, 0, 0);
}

void the_locks_file_lists_a_lock_and_its_waiter(struct ktest *t)
{
	locks_tree tree(t);
	if (!tree.ok)
		return;
	struct file *f = tree.open(O_RDWR);
	// A bare file record with no path or inode behind it, enough to carry the seq_file state
	// between open, read and release.
	struct file *reader = get_empty_filp();
	char *text = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	char *want = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	KEXPECT(t, reader && text && want);
	if (f && reader && text && want) {
		own_tables holder;
		int hfd = holder.ok() ? holder.install(f) : -1;
		KEXPECT_EQ(t, hfd >= 0 ? set_lock(hfd, f, F_SETLK, F_WRLCK, 0, 0) : -1, 0);
		struct worker w;
		if (hfd >= 0 && start_worker(t, &w, wait_for_the_whole_file, f)) {
			KEXPECT(t, tree.wait_for_waiter());
			reader->f_op = &proc_locks_operations;
			KEXPECT_EQ(t, reader->f_op->open(nullptr, reader), 0);
			s64 pos = 0;
			// One byte of the page is kept back for the terminating zero.
			ssize_t n = seq_read(reader, text, PAGE_SIZE - 1, &pos);
			KEXPECT(t, n > 0);
			text[n > 0 ? n : 0] = 0;
			(void)reader->f_op->release(nullptr, reader);
			struct inode *inode = tree.inode();
			unsigned int dev = inode->i_sb->s_dev;
			// The waiter's line repeats the number of the lock it waits for and adds an arrow. The
			// texts are compared in full, so a further lock in the listing would fail the case
			// too.
			snprintf(want, PAGE_SIZE,
				 "1: POSIX  ADVISORY  WRITE %d %02x:%02x:%ld 0 EOF\n"
				 "1: -> POSIX  ADVISORY  WRITE %d %02x:%02x:%ld 0 EOF\n",
				 current->tgid, MAJOR(dev), MINOR(dev), (long)inode->i_ino, w.task->tgid, MAJOR(dev),
				 MINOR(dev), (long)inode->i_ino);
			if (strcmp(text, want))
				ktest_fail(t, __FILE__, __LINE__, "read \"%s\", not \"%s\"", text, want);
			KEXPECT_EQ(t, set_lock(hfd, f, F_SETLK, F_UNLCK, 0, 0), 0);
			KEXPECT_EQ(t, finish_worker(t, &w), 0);
		}
	}
	// The record never went through a normal open, so it is given back without the full release.
	// kfree accepts null, so the buffers need no test.
	if (reader)
		file_put_unopened(reader);
	kfree(text);
	kfree(want);
}

} // namespace

KTEST_SUITE(file_locks, "file_locks", KTEST_LATE,
	    {"abba waits give the second waiter edeadlk", abba_waits_give_the_second_waiter_edeadlk},
	    {"a wait racing a close leaves no lock", a_wait_racing_a_close_leaves_no_lock},
	    {"flock through two opens conflicts without waiting", flock_through_two_opens_conflicts_without_waiting},
	    {"a mandatory lock holds off another owner's read", a_mandatory_lock_holds_off_another_owners_read},
	    {"lock_set refuses what the open mode or the record does not allow",
	     lock_set_refuses_what_the_open_mode_or_the_record_does_not_allow},
	    {"a signal ends a wait and unqueues the request", a_signal_ends_a_wait_and_unqueues_the_request},
	    {"a reader woken after mandatory locking ends reads on",
	     a_reader_woken_after_mandatory_locking_ends_reads_on},
	    {"a blocking flock waits for the unlock", a_blocking_flock_waits_for_the_unlock},
	    {"the locks file lists a lock and its waiter", the_locks_file_lists_a_lock_and_its_waiter});
