// Pipes, FIFOs and splice in the running kernel. Each case runs as a
// kernel-side process of its own (its own descriptor table, fs_struct and
// signal state) on a ramfs it mounts itself; kernel buffers stand for user
// ones under the kernel's address limit. Reads and writes go straight to
// the ends' aio methods through a synchronous kiocb.
#include <quarn/pipe_fs.h>
#include <quarn/splice.h>
#include <quarn/resource.h>
#include <asm/processor.h>
#include <quarn/aio.h>
#include <quarn/fcntl.h>
#include <quarn/completion.h>
#include <quarn/dcache.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/kthread.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/path.h>
#include <quarn/ramfs.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/super.h>
#include <quarn/syscalls.h>
#include <quarn/uio.h>
#include <quarn/vmalloc.h>
#include <quarn/mutex.h>
#include "../vfs_internal.h"
#include "../../mm/tests/mm_harness.h"

namespace {

constexpr size_t P = PAGE_SIZE;

ssize_t file_io(struct file *f, void *buf, size_t len, bool write, loff_t pos = 0)
{
	struct iovec iov = {buf, len};
	struct kiocb k;
	init_sync_kiocb(&k, f);
	k.position = pos;
	return write ? f->f_op->aio_write(&k, &iov, 1, pos) : f->f_op->aio_read(&k, &iov, 1, pos);
}

ssize_t put(struct file *f, const void *buf, size_t len) { return file_io(f, const_cast<void *>(buf), len, true); }
ssize_t get(struct file *f, void *buf, size_t len) { return file_io(f, buf, len, false); }

struct pipe_inode_info *pipe_of(struct file *f) { return file_inode(f)->i_pipe; }

// A pipe's two ends as files, without descriptors.
struct pipe_ends {
	struct file *r = nullptr, *w = nullptr;
	pipe_ends(struct ktest *t, int flags = 0)
	{
		struct file *fw = pipe_write_end_create(flags);
		KEXPECT(t, !IS_ERR(fw));
		if (IS_ERR(fw))
			return;
		struct file *fr = pipe_read_end_create(fw, flags);
		KEXPECT(t, !IS_ERR(fr));
		if (IS_ERR(fr)) {
			pipe_write_end_free(fw);
			return;
		}
		r = fr;
		w = fw;
	}
	~pipe_ends()
	{
		close_read();
		close_write();
	}
	void close_read()
	{
		if (r)
			fput(r);
		r = nullptr;
	}
	void close_write()
	{
		if (w)
			fput(w);
		w = nullptr;
	}
	bool ok() const { return r && w; }
	struct pipe_inode_info *pipe() { return pipe_of(w ? w : r); }
};

// Buffers of a few pages, filled with a pattern the reads check.
struct pages_buf {
	char *p;
	size_t size;
	explicit pages_buf(size_t n) : p(static_cast<char *>(vmalloc(n * P))), size(n * P) {}
	~pages_buf() { vfree(p); }
	void fill(char seed)
	{
		for (size_t i = 0; i < size; i++)
			p[i] = (char)(seed + i % 251);
	}
	bool holds(char seed, size_t n, size_t from = 0) const
	{
		for (size_t i = 0; i < n; i++)
			if (p[i] != (char)(seed + (from + i) % 251))
				return false;
		return true;
	}
};

int fionread(struct file *f)
{
	int n = -1;
	long err = f->f_op->unlocked_ioctl(f, FIONREAD, (unsigned long)&n);
	return err ? (int)err : n;
}

// Runs a case body as a kernel-side process of its own.
struct process_case {
	struct ktest *t;
	void (*body)(struct ktest *t);
};

// The table every process starts from; kernel threads have none.
struct files_struct *new_files_table(void)
{
	static struct files_struct empty;
	memset(&empty, 0, sizeof(empty));
	atomic_set(&empty.count, 1);
	spin_lock_init(&empty.file_lock);
	empty.fdtab.max_fds = NR_OPEN_DEFAULT;
	empty.fdtab.fd = empty.fd_array;
	empty.fdtab.open_fds = empty.open_fds_init;
	empty.fdtab.close_on_exec = empty.close_on_exec_init;
	empty.fdt = &empty.fdtab;
	if (!files_cachep)
		// made by the process caches' start-up step once it is there
		files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct), 64, 0, nullptr);
	int err;
	return files_struct_dup(&empty, &err);
}

// Exit closes whatever the case left in its table.
int process_case_run(void *data)
{
	auto *c = static_cast<process_case *>(data);
	struct files_struct *files = new_files_table();
	KEXPECT(c->t, files);
	if (!files)
		return 1;
	{
		spin_guard g(current->alloc_lock);
		current->files = files;
	}
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
	c->body(c->t);
	return 0;
}

void in_process(struct ktest *t, void (*body)(struct ktest *t))
{
	process_case c = {t, body};
	KTEST_RUN_PROCESS(t, process_case_run, &c, 0);
}

// Signals the process keeps pending for the case to look at.
void hold_signal(int sig)
{
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->sighand->action[sig - 1].sa.sa_handler = SIG_KTHREAD;
	}
	sigset_t m = sigmask(sig);
	(void)sigprocmask(SIG_BLOCK, &m, nullptr);
}

bool signal_held(int sig) { return sigismember(&current->pending.signal, sig); }

// A ramfs the case mounts for itself, and nodes made in its root by the
// directory's own mknod.
struct ramfs_tree {
	struct vfsmount *mnt;
	explicit ramfs_tree(struct ktest *t) : mnt(vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", nullptr))
	{
		KEXPECT(t, !IS_ERR(mnt));
		if (IS_ERR(mnt))
			mnt = nullptr;
	}
	~ramfs_tree()
	{
		if (mnt)
			mntput(mnt);
	}
	struct dentry *mknod(const char *name, int mode)
	{
		struct dentry *root = mnt->mnt_root;
		struct dentry *d = d_alloc_name(root, name);
		// Hashed, as a lookup leaves a name it did not find.
		if (d)
			d_rehash(d);
		if (d && root->d_inode->i_op->mknod(root->d_inode, d, mode, 0)) {
			dput(d);
			d = nullptr;
		}
		return d;
	}
	// What the open code does with a found dentry: the file with its
	// write access, through the inode's open operation. The file or an
	// error pointer.
	struct file *open(struct dentry *d, int flags)
	{
		unsigned int mode = ((flags + 1) & O_ACCMODE) | FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
		struct inode *inode = d->d_inode;
		struct file *f = alloc_file(mnt, dget(d), mode, inode->i_fop);
		if (!f) {
			dput(d);
			return (struct file *)ERR_PTR(-ENFILE);
		}
		if (mode & FILE_MODE_WRITE)
			atomic_inc(&inode->i_writecount);
		f->f_flags = (unsigned int)flags;
		file_ra_state_init(&f->f_ra, f->f_mapping);
		if (f->f_op && f->f_op->open) {
			if (int err = f->f_op->open(inode, f); err) {
				f->f_op = nullptr;
				fput(f);
				return (struct file *)ERR_PTR(err);
			}
		}
		return f;
	}
};

int install(struct file *f)
{
	int fd = get_unused_fd();
	if (fd >= 0)
		fd_install((unsigned int)fd, f);
	return fd;
}

// pipe2 and the ends it makes.

void pipe2_flags_body(struct ktest *t)
{
	int fds[2] = {-1, -1};
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, 1), -EINVAL);
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, O_CLOEXEC | O_NONBLOCK), 0);
	struct fdtable *fdt = files_fdtable(current->files);
	struct file *r = fdt->fd[fds[0]], *w = fdt->fd[fds[1]];
	KEXPECT(t, r && w && file_inode(r) == file_inode(w));
	if (!r || !w)
		return;
	KEXPECT(t, r->f_op == &pipe_read_fops && w->f_op == &pipe_write_fops);
	KEXPECT_EQ(t, r->f_flags, O_RDONLY | O_NONBLOCK);
	KEXPECT_EQ(t, w->f_flags, O_WRONLY | O_NONBLOCK);
	KEXPECT(t, test_bit(fds[0], fdt->close_on_exec) && test_bit(fds[1], fdt->close_on_exec));
	KEXPECT_EQ(t, r->f_op->llseek(r, 0, 0), -ESPIPE);
	char c = 'x';
	KEXPECT_EQ(t, r->f_op->write(r, &c, 1, &r->f_pos), -EBADF);
	KEXPECT_EQ(t, w->f_op->read(w, &c, 1, &w->f_pos), -EBADF);
	char name[64], want[64];
	snprintf(want, sizeof(want), "pipe:[%lu]", file_inode(r)->i_ino);
	char *at = d_path(&r->f_path, name, sizeof(name));
	KEXPECT(t, !IS_ERR(at) && strcmp(at, want) == 0);
	KEXPECT_EQ(t, file_inode(r)->i_mode, S_IFIFO | 0600);
	KEXPECT_EQ(t, sys_close((unsigned int)fds[0]), 0);
	KEXPECT_EQ(t, sys_close((unsigned int)fds[1]), 0);

	// The copy out faults: both descriptors are closed again.
	unsigned long open_before = files_fdtable(current->files)->open_fds[0];
	KEXPECT_EQ(t, sys_pipe2(as_user{(int *)~0ul}, 0), -EFAULT);
	KEXPECT_EQ(t, files_fdtable(current->files)->open_fds[0], open_before);
}

void pipe2_refuses_bad_flags_and_marks_both_ends(struct ktest *t) { in_process(t, pipe2_flags_body); }

// Filling, merging and blocking.

struct blocked_io {
	struct file *f;
	void *buf;
	size_t len;
	bool write;
	ssize_t result;
	struct completion done;
};

int blocked_io_thread(void *data)
{
	auto *b = static_cast<blocked_io *>(data);
	b->result = file_io(b->f, b->buf, b->len, b->write);
	complete(&b->done);
	ktest_wait_until_stopped();
	return 0;
}

// Starts the transfer in a thread and waits until it sleeps in the pipe.
struct task_struct *start_blocked(struct ktest *t, struct blocked_io *b, bool (*asleep)(struct blocked_io *))
{
	init_completion(&b->done);
	struct task_struct *k = kthread_run(blocked_io_thread, b, "ktest-pipe");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return nullptr;
	(void)ktest_wait_until([&] { return READ_ONCE(k->state) == TASK_INTERRUPTIBLE && asleep(b); });
	KEXPECT(t, k->state == TASK_INTERRUPTIBLE && asleep(b));
	return k;
}

bool writer_waits(struct blocked_io *b) { return pipe_of(b->f)->waiting_writers == 1; }

void sixteen_page_writes_fill_a_pipe(struct ktest *t)
{
	pipe_ends p(t, O_NONBLOCK);
	pages_buf b(17);
	if (!p.ok() || !b.p)
		return;
	b.fill('a');
	for (int i = 0; i < PIPE_BUFFERS; i++)
		KEXPECT_EQ(t, put(p.w, b.p + i * P, P), (ssize_t)P);
	KEXPECT_EQ(t, p.pipe()->buffer_count, 16u);
	KEXPECT_EQ(t, put(p.w, b.p + 16 * P, P), -EAGAIN);
	KEXPECT_EQ(t, put(p.w, b.p, 1), -EAGAIN);
	KEXPECT_EQ(t, fionread(p.r), 16 * (int)P);

	// Blocking now: the 17th sleeps until a read frees a slot.
	p.w->f_flags &= ~O_NONBLOCK;
	static blocked_io w;
	w = {p.w, b.p + 16 * P, P, true, 0, {}};
	struct task_struct *k = start_blocked(t, &w, writer_waits);
	if (!k)
		return;
	KEXPECT(t, !completion_done(&w.done));
	pages_buf back(17);
	KEXPECT_EQ(t, get(p.r, back.p, P), (ssize_t)P);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, (ssize_t)P);
	kthread_stop(k);
	KEXPECT_EQ(t, get(p.r, back.p + P, 16 * P), 16 * (ssize_t)P);
	KEXPECT(t, back.holds('a', 17 * P));
	KEXPECT_EQ(t, p.pipe()->buffer_count, 0u);
	// The last page freed is kept for the next write.
	KEXPECT(t, p.pipe()->spare_page);
}

void small_writes_merge_into_the_last_page(struct ktest *t)
{
	pipe_ends p(t, O_NONBLOCK);
	pages_buf b(2);
	if (!p.ok() || !b.p)
		return;
	b.fill('m');
	for (size_t i = 0; i < P; i++)
		if (put(p.w, b.p + i, 1) != 1) {
			ktest_fail(t, __FILE__, __LINE__, "one-byte write %zu refused", i);
			return;
		}
	KEXPECT_EQ(t, p.pipe()->buffer_count, 1u);
	KEXPECT_EQ(t, fionread(p.r), (int)P);
	pages_buf back(2);
	KEXPECT_EQ(t, get(p.r, back.p, 2 * P), (ssize_t)P);
	KEXPECT(t, back.holds('m', P));

	// A page-sized write behind one byte takes a slot of its own; its head
	// part is 0. A write of one byte less tops up the byte's page.
	struct case_row {
		const char *name;
		size_t second;
		u32 slots;
	} rows[] = {{"a whole page", P, 2}, {"a page less one byte", P - 1, 1}};
	for (const case_row &row : rows) {
		KEXPECT_EQ(t, put(p.w, b.p, 1), 1);
		KEXPECT_EQ(t, put(p.w, b.p + 1, row.second), (ssize_t)row.second);
		if (p.pipe()->buffer_count != row.slots)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u slots, wanted %u", row.name, p.pipe()->buffer_count,
				   row.slots);
		KEXPECT_EQ(t, get(p.r, back.p, 2 * P), (ssize_t)(1 + row.second));
		KEXPECT(t, back.holds('m', 1 + row.second));
	}
}

void empty_reads_body(struct ktest *t)
{
	pipe_ends p(t, O_NONBLOCK);
	char c;
	if (!p.ok())
		return;
	KEXPECT_EQ(t, get(p.r, &c, 1), -EAGAIN);
	KEXPECT_EQ(t, get(p.r, &c, 0), 0);
	p.close_write();
	KEXPECT_EQ(t, get(p.r, &c, 1), 0);
}

void an_empty_pipe_reads_eof_without_writers_else_would_block(struct ktest *t) { empty_reads_body(t); }

// A non-blocking reader still waits while a writer waits for room.
void nonblocking_reader_waits_for_a_waiting_writer(struct ktest *t)
{
	pipe_ends p(t);
	pages_buf b(17), back(17);
	if (!p.ok() || !b.p || !back.p)
		return;
	b.fill('w');
	static blocked_io w;
	w = {p.w, b.p, 17 * P, true, 0, {}};
	struct task_struct *k = start_blocked(t, &w, writer_waits);
	if (!k)
		return;
	p.r->f_flags |= O_NONBLOCK;
	KEXPECT_EQ(t, get(p.r, back.p, 17 * P), 17 * (ssize_t)P);
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, 17 * (ssize_t)P);
	kthread_stop(k);
	KEXPECT(t, back.holds('w', 17 * P));
}

void write_without_reader_body(struct ktest *t)
{
	hold_signal(SIGPIPE);
	pipe_ends p(t);
	pages_buf b(17);
	if (!p.ok() || !b.p)
		return;
	p.close_read();
	KEXPECT_EQ(t, put(p.w, b.p, 1), -EPIPE);
	KEXPECT(t, signal_held(SIGPIPE));
	flush_signals(current);

	// The last reader leaves while a writer sleeps with part written.
	pipe_ends q(t);
	if (!q.ok())
		return;
	for (int i = 0; i < 15; i++)
		KEXPECT_EQ(t, put(q.w, b.p, P), (ssize_t)P);
	static blocked_io w;
	w = {q.w, b.p, 2 * P, true, 0, {}};
	struct task_struct *k = start_blocked(t, &w, writer_waits);
	if (!k)
		return;
	q.close_read();
	wait_for_completion(&w.done);
	KEXPECT_EQ(t, w.result, (ssize_t)P);
	kthread_stop(k);
}

void a_write_without_reader_raises_sigpipe(struct ktest *t) { in_process(t, write_without_reader_body); }

void fionread_counts_bytes_and_refuses_other_commands(struct ktest *t)
{
	pipe_ends p(t, O_NONBLOCK);
	char buf[100] = {};
	if (!p.ok())
		return;
	KEXPECT_EQ(t, fionread(p.r), 0);
	KEXPECT_EQ(t, put(p.w, buf, 100), 100);
	KEXPECT_EQ(t, get(p.r, buf, 30), 30);
	KEXPECT_EQ(t, fionread(p.w), 70);
	KEXPECT_EQ(t, p.r->f_op->unlocked_ioctl(p.r, FIONREAD + 1, (unsigned long)buf), -EINVAL);
}

// The first queued entry of sig in the process's shared queue, or null.
struct siginfo *queued(int sig)
{
	struct sigqueue *q;
	list_for_each_entry(q, &current->signal->shared_pending.list, list)
		if (q->info.si_signo == sig)
			return &q->info;
	return nullptr;
}

// The reader's owner hears of new data: its chosen signal with the band
// of POLL_IN and the descriptor, or plain SIGIO; the writer's owner hears
// of room.
void sigio_body(struct ktest *t)
{
	const int chosen = SIGRTMIN + 1;
	hold_signal(SIGIO);
	hold_signal(chosen);
	pipe_ends p(t, O_NONBLOCK);
	if (!p.ok())
		return;
	struct row {
		const char *what;
		int signum;
	} rows[] = {{"with F_SETSIG", chosen}, {"without", 0}};
	char c = 'x';
	struct file *ends[] = {p.r, p.w};
	for (const row &r : rows) {
		int failures = t->failures;
		for (struct file *f : ends) {
			KEXPECT_EQ(t, __f_setown(f, task_pid(current), PIDTYPE_PID, 1), 0);
			f->f_owner.signum = r.signum;
			KEXPECT_EQ(t, f->f_op->fasync(7, f, 1), 0);
		}
		KEXPECT_EQ(t, put(p.w, &c, 1), 1);
		struct siginfo *si = queued(chosen);
		if (r.signum) {
			KEXPECT(t, si);
			if (si) {
				KEXPECT_EQ(t, si->si_band, POLLIN | POLLRDNORM);
				KEXPECT_EQ(t, si->si_code, POLL_IN);
				KEXPECT_EQ(t, si->si_fd, 7);
			}
		} else {
			KEXPECT(t, !si);
			KEXPECT(t, sigismember(&current->signal->shared_pending.signal, SIGIO));
		}
		flush_signals(current);
		KEXPECT_EQ(t, get(p.r, &c, 1), 1);
		si = queued(chosen);
		if (r.signum)
			KEXPECT(t, si && si->si_band == (POLLOUT | POLLWRNORM | POLLWRBAND) && si->si_code == POLL_OUT);
		else
			KEXPECT(t, !si && sigismember(&current->signal->shared_pending.signal, SIGIO));
		flush_signals(current);
		if (t->failures != failures)
			ktest_fail(t, __FILE__, __LINE__, "%s", r.what);
		for (struct file *f : ends)
			KEXPECT_EQ(t, f->f_op->fasync(7, f, 0), 0);
	}
	// Off again: nothing more is sent.
	KEXPECT_EQ(t, put(p.w, &c, 1), 1);
	KEXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGIO));
}

void owners_get_sigio_or_their_chosen_signal_with_its_band(struct ktest *t) { in_process(t, sigio_body); }

// What a reopen through /proc does: a new file on the pipe's own path,
// opened by the inode's operations, counts as one more end of its kind.
void reopening_an_end_counts_it_until_its_release(struct ktest *t)
{
	pipe_ends p(t, O_NONBLOCK);
	if (!p.ok())
		return;
	struct inode *inode = file_inode(p.w);
	struct file *f = alloc_file(p.w->f_path.mnt, dget(p.w->f_path.dentry), FILE_MODE_READ, inode->i_fop);
	KEXPECT(t, f);
	if (!f)
		return;
	f->f_flags = O_RDONLY | O_NONBLOCK;
	KEXPECT_EQ(t, f->f_op->open(inode, f), 0);
	KEXPECT_EQ(t, p.pipe()->readers, 2u);
	p.close_read();
	// The reopened end still reads what is written.
	char c = 0;
	KEXPECT_EQ(t, put(p.w, "r", 1), 1);
	KEXPECT_EQ(t, get(f, &c, 1), 1);
	KEXPECT_EQ(t, c, 'r');
	fput(f);
	KEXPECT_EQ(t, p.pipe()->readers, 0u);
	KEXPECT_EQ(t, p.pipe()->writers, 1u);
}

// FIFOs on ramfs.

struct fifo_open_job {
	ramfs_tree *tree;
	struct dentry *d;
	int flags;
	struct file *result;
	struct completion done;
};

int fifo_open_thread(void *data)
{
	auto *j = static_cast<fifo_open_job *>(data);
	j->result = j->tree->open(j->d, j->flags);
	complete(&j->done);
	ktest_wait_until_stopped();
	return 0;
}

void fifo_open_rules(struct ktest *t)
{
	ramfs_tree tree(t);
	if (!tree.mnt)
		return;
	struct dentry *d = tree.mknod("fifo", S_IFIFO | 0600);
	KEXPECT(t, d && d->d_inode->i_fop == &fifo_default_fops);
	if (!d)
		return;
	struct inode *inode = d->d_inode;

	// No reader: a non-blocking writer is refused and nothing stays attached.
	struct file *f = tree.open(d, O_WRONLY | O_NONBLOCK);
	KEXPECT_EQ(t, PTR_ERR(f), -ENXIO);
	KEXPECT(t, !inode->i_pipe);
	KEXPECT_EQ(t, tree.open(d, O_ACCMODE), ERR_PTR(-EINVAL));
	KEXPECT(t, !inode->i_pipe);

	// A non-blocking reader opens at once and sees no hang-up until a
	// writer has come and gone.
	struct file *r = tree.open(d, O_RDONLY | O_NONBLOCK);
	KEXPECT(t, !IS_ERR(r));
	if (IS_ERR(r))
		goto out;
	KEXPECT(t, r->f_op == &pipe_read_fops);
	KEXPECT_EQ(t, r->f_op->poll(r, nullptr), 0u);
	{
		struct file *w = tree.open(d, O_WRONLY | O_NONBLOCK);
		KEXPECT(t, !IS_ERR(w));
		if (!IS_ERR(w)) {
			KEXPECT_EQ(t, w->f_op->poll(w, nullptr), POLLOUT | POLLWRNORM);
			KEXPECT_EQ(t, put(w, "ab", 2), 2);
			KEXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLIN | POLLRDNORM);
			fput(w);
		}
		KEXPECT_EQ(t, r->f_op->poll(r, nullptr), POLLIN | POLLRDNORM | POLLHUP);
	}
	fput(r);
	// The last close drops the pipe and what it held.
	KEXPECT(t, !inode->i_pipe);

	// A read-write open never blocks.
	{
		struct file *rw = tree.open(d, O_RDWR);
		KEXPECT(t, !IS_ERR(rw) && rw->f_op == &pipe_rdwr_fops);
		if (!IS_ERR(rw)) {
			KEXPECT(t, inode->i_pipe->readers == 1 && inode->i_pipe->writers == 1);
			fput(rw);
		}
	}

	// A blocking reader waits for a writer.
	{
		static fifo_open_job j;
		j = {&tree, d, O_RDONLY, nullptr, {}};
		init_completion(&j.done);
		struct task_struct *k = kthread_run(fifo_open_thread, &j, "ktest-fifo");
		KEXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			goto out;
		(void)ktest_wait_until([&] {
			return inode->i_pipe && inode->i_pipe->readers == 1 && READ_ONCE(k->state) == TASK_INTERRUPTIBLE;
		});
		KEXPECT(t, !completion_done(&j.done));
		struct file *w = tree.open(d, O_WRONLY);
		KEXPECT(t, !IS_ERR(w));
		wait_for_completion(&j.done);
		kthread_stop(k);
		KEXPECT(t, !IS_ERR(j.result));
		if (!IS_ERR(j.result)) {
			if (!IS_ERR(w))
				KEXPECT_EQ(t, put(w, "xyz", 3), 3);
			char buf[4] = {};
			KEXPECT_EQ(t, get(j.result, buf, 4), 3);
			KEXPECT(t, !strcmp(buf, "xyz"));
			fput(j.result);
		}
		if (!IS_ERR(w))
			fput(w);
	}
out:
	dput(d);
}

// A reader waiting for a writer is interrupted: the open fails and takes
// its count back, and the pipe goes with the last count.
struct interrupted_open {
	ramfs_tree *tree;
	struct dentry *d;
	long result;
};

int interrupted_open_process(void *data)
{
	auto *j = static_cast<interrupted_open *>(data);
	{
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->sighand->action[SIGUSR1 - 1].sa.sa_handler = SIG_KTHREAD;
	}
	struct file *f = j->tree->open(j->d, O_RDONLY);
	j->result = IS_ERR(f) ? PTR_ERR(f) : 0;
	if (!IS_ERR(f))
		fput(f);
	return 0;
}

void an_interrupted_fifo_open_takes_its_count_back(struct ktest *t)
{
	ramfs_tree tree(t);
	if (!tree.mnt)
		return;
	struct dentry *d = tree.mknod("fifo", S_IFIFO | 0600);
	KEXPECT(t, d);
	if (!d)
		return;
	struct inode *inode = d->d_inode;
	static interrupted_open j;
	j = {&tree, d, 1};
	long pid = kernel_thread(interrupted_open_process, &j, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid > 0) {
		(void)ktest_wait_until([&] { return inode->i_pipe && inode->i_pipe->readers == 1; });
		KEXPECT(t, inode->i_pipe && inode->i_pipe->readers == 1);
		KEXPECT_EQ(t, sys_kill((int)pid, SIGUSR1), 0);
		int status = -1;
		KEXPECT_EQ(t, sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr}), pid);
		KEXPECT_EQ(t, j.result, -ERESTARTSYS);
		KEXPECT(t, !inode->i_pipe);
	}
	dput(d);
}

// Splice and tee through descriptors.

struct file *ramfs_file_with(struct ktest *t, ramfs_tree &tree, const char *name, const void *data, size_t len)
{
	struct dentry *d = tree.mknod(name, S_IFREG | 0644);
	if (!d)
		return nullptr;
	struct file *f = tree.open(d, O_RDWR);
	dput(d);
	if (IS_ERR(f))
		return nullptr;
	if (len)
		KEXPECT_EQ(t, file_io(f, const_cast<void *>(data), len, true, 0), (ssize_t)len);
	return f;
}

void splice_body(struct ktest *t)
{
	ramfs_tree tree(t);
	pages_buf src(25), back(25);
	if (!tree.mnt || !src.p || !back.p)
		return;
	src.fill('s');
	constexpr size_t big = 100000;
	struct file *in = ramfs_file_with(t, tree, "in", src.p, big);
	struct file *out = ramfs_file_with(t, tree, "out", nullptr, 0);
	KEXPECT(t, in && out);
	if (!in || !out)
		return;
	int fin = install(in), fout = install(out), fds[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, 0), 0);
	struct file *pr = files_fdtable(current->files)->fd[fds[0]];

	// 10 bytes from the middle of a page are one slot of 10 bytes.
	loff_t off = 5000;
	KEXPECT_EQ(t, sys_splice(fin, as_user{&off}, fds[1], as_user{nullptr}, 10, 0), 10);
	KEXPECT_EQ(t, off, 5010);
	KEXPECT_EQ(t, pipe_of(pr)->buffer_count, 1u);
	KEXPECT_EQ(t, pipe_of(pr)->slots[pipe_of(pr)->first_buffer].length, 10u);
	KEXPECT(t, pipe_of(pr)->slots[pipe_of(pr)->first_buffer].ops == &splice_cache_buf_ops);
	KEXPECT_EQ(t, get(pr, back.p, 10), 10);
	KEXPECT(t, back.holds('s', 10, 5000));

	// At or past the end there is nothing to move.
	off = big;
	KEXPECT_EQ(t, sys_splice(fin, as_user{&off}, fds[1], as_user{nullptr}, 10, 0), 0);
	off = big + 1;
	KEXPECT_EQ(t, sys_splice(fin, as_user{&off}, fds[1], as_user{nullptr}, 10, 0), 0);

	// The whole file moves at most a ring's worth at a time, out into
	// the other file through the pipe.
	in->f_pos = 0;
	size_t moved = 0;
	long n = sys_splice(fin, as_user{nullptr}, fds[1], as_user{nullptr}, big, 0);
	KEXPECT_EQ(t, n, (long)(PIPE_BUFFERS * P));
	while (n > 0) {
		long m = sys_splice(fds[0], as_user{nullptr}, fout, as_user{nullptr}, (size_t)n, 0);
		KEXPECT_EQ(t, m, n);
		if (m != n)
			break;
		moved += (size_t)n;
		n = sys_splice(fin, as_user{nullptr}, fds[1], as_user{nullptr}, big - moved, SPLICE_F_NONBLOCK);
	}
	KEXPECT_EQ(t, moved, big);
	KEXPECT_EQ(t, file_inode(out)->i_size, (loff_t)big);
	KEXPECT_EQ(t, file_io(out, back.p, big, false, 0), (ssize_t)big);
	KEXPECT(t, back.holds('s', big));

	// The refusals.
	loff_t zero = 0;
	KEXPECT_EQ(t, sys_splice(fds[0], as_user{&zero}, fout, as_user{nullptr}, 1, 0), -ESPIPE);
	int fds2[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{fds2}, 0), 0);
	KEXPECT_EQ(t, put(files_fdtable(current->files)->fd[fds[1]], "p", 1), 1);
	KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, fds2[1], as_user{nullptr}, 1, 0), -EINVAL);
	KEXPECT_EQ(t, sys_splice(fin, as_user{nullptr}, fout, as_user{nullptr}, 1, 0), -EINVAL);
	out->f_flags |= O_APPEND;
	KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, fout, as_user{nullptr}, 1, 0), -EINVAL);
	out->f_flags &= ~O_APPEND;
	KEXPECT_EQ(t, sys_splice(fds[1], as_user{nullptr}, fout, as_user{nullptr}, 1, 0), -EBADF);
	// At a given offset: it moves on, the file's own position stays.
	loff_t at = 10, f_pos = out->f_pos;
	KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, fout, as_user{&at}, 1, 0), 1);
	KEXPECT_EQ(t, at, 11);
	KEXPECT_EQ(t, out->f_pos, f_pos);
	char c = 0;
	KEXPECT_EQ(t, file_io(out, &c, 1, false, 10), 1);
	KEXPECT_EQ(t, c, 'p');
	KEXPECT_EQ(t, sys_splice(fin, as_user{nullptr}, fout, as_user{nullptr}, 0, 0), 0);

	// No reader: SIGPIPE and -EPIPE.
	hold_signal(SIGPIPE);
	KEXPECT_EQ(t, sys_close((unsigned int)fds2[0]), 0);
	KEXPECT_EQ(t, sys_splice(fin, as_user{&zero}, fds2[1], as_user{nullptr}, 10, 0), -EPIPE);
	KEXPECT(t, signal_held(SIGPIPE));
}

void splice_moves_a_file_through_a_pipe_into_another(struct ktest *t) { in_process(t, splice_body); }

// A send-page output stands in for a socket: it takes what it is given and
// notes the "more" flag of each call.
struct sendpage_log {
	int calls;
	size_t bytes;
	int more[PIPE_BUFFERS];
} sent;

ssize_t record_sendpage(struct file *file, struct page *page, int offset, size_t size, loff_t *pos, int more)
{
	if (sent.calls < PIPE_BUFFERS)
		sent.more[sent.calls] = more;
	sent.calls++;
	sent.bytes += size;
	return (ssize_t)size;
}

const struct file_operations sendpage_fops = {
	.sendpage = record_sendpage,
	.splice_write = generic_splice_sendpage,
};

void sendpage_body(struct ktest *t)
{
	ramfs_tree tree(t);
	if (!tree.mnt)
		return;
	struct file *out = ramfs_file_with(t, tree, "sock", nullptr, 0);
	KEXPECT(t, out);
	if (!out)
		return;
	out->f_op = &sendpage_fops;
	int fout = install(out), fds[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, O_NONBLOCK), 0);
	struct file *pw = files_fdtable(current->files)->fd[fds[1]];
	pages_buf b(2);
	if (!b.p)
		return;
	// Two pages; "more" is set while the request wants more than the
	// buffer in hand, and always with SPLICE_F_MORE.
	struct row {
		const char *what;
		unsigned int flags;
		int more0, more1;
	} rows[] = {{"plain", 0, 1, 0}, {"SPLICE_F_MORE", SPLICE_F_MORE, 1, 1}};
	for (const row &r : rows) {
		sent = {};
		KEXPECT_EQ(t, put(pw, b.p, P), (ssize_t)P);
		KEXPECT_EQ(t, put(pw, b.p, P), (ssize_t)P);
		KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, fout, as_user{nullptr}, 2 * P, r.flags), 2 * (long)P);
		if (sent.calls != 2 || sent.bytes != 2 * P || sent.more[0] != r.more0 || sent.more[1] != r.more1)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d calls, %zu bytes, more %d %d", r.what, sent.calls,
				   sent.bytes, sent.more[0], sent.more[1]);
	}
}

void splice_to_a_sendpage_output_flags_more_until_the_last_buffer(struct ktest *t) { in_process(t, sendpage_body); }

void tee_body(struct ktest *t)
{
	int a[2], b[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{a}, O_NONBLOCK), 0);
	KEXPECT_EQ(t, sys_pipe2(as_user{b}, O_NONBLOCK), 0);
	struct fdtable *fdt = files_fdtable(current->files);
	struct file *ar = fdt->fd[a[0]], *aw = fdt->fd[a[1]], *br = fdt->fd[b[0]], *bw = fdt->fd[b[1]];
	KEXPECT_EQ(t, sys_tee(a[0], a[1], 10, 0), -EINVAL);
	KEXPECT_EQ(t, sys_tee(a[0], b[1], 10, SPLICE_F_NONBLOCK), -EAGAIN);
	KEXPECT_EQ(t, put(aw, "abc", 3), 3);
	KEXPECT_EQ(t, sys_tee(a[0], b[1], 10, 0), 3);
	// Both pipes hold the one page now; each pipe's later bytes are its own.
	KEXPECT_EQ(t, put(bw, "XYZ", 3), 3);
	KEXPECT_EQ(t, put(aw, "123", 3), 3);
	char got[16] = {};
	KEXPECT_EQ(t, get(ar, got, sizeof(got)), 6);
	KEXPECT(t, !strcmp(got, "abc123"));
	memset(got, 0, sizeof(got));
	KEXPECT_EQ(t, get(br, got, sizeof(got)), 6);
	KEXPECT(t, !strcmp(got, "abcXYZ"));

	// Tee takes no more than asked and leaves its input as it was.
	KEXPECT_EQ(t, put(aw, "hello", 5), 5);
	KEXPECT_EQ(t, sys_tee(a[0], b[1], 2, 0), 2);
	memset(got, 0, sizeof(got));
	KEXPECT_EQ(t, get(br, got, sizeof(got)), 2);
	KEXPECT(t, !strcmp(got, "he"));
	memset(got, 0, sizeof(got));
	KEXPECT_EQ(t, get(ar, got, sizeof(got)), 5);
	KEXPECT(t, !strcmp(got, "hello"));
}

void tee_then_writes_to_both_pipes_keep_each_pipes_bytes(struct ktest *t) { in_process(t, tee_body); }

void vmsplice_refusals_body(struct ktest *t)
{
	int fds[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, O_NONBLOCK), 0);
	static char page_buf[2 * PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));
	struct iovec iov = {page_buf + 1, P};
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{&iov}, 1, SPLICE_F_GIFT), -EINVAL);
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{&iov}, VMSPLICE_MAX_SEGMENTS + 1, 0), -EINVAL);
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{&iov}, 0, 0), 0);
	KEXPECT_EQ(t, pipe_of(files_fdtable(current->files)->fd[fds[1]])->buffer_count, 0u);
}

void vmsplice_refuses_unaligned_gifts_and_too_many_segments(struct ktest *t)
{
	in_process(t, vmsplice_refusals_body);
}

// The page is gone from the file by the time it leaves the pipe.
void truncated_body(struct ktest *t)
{
	ramfs_tree tree(t);
	pages_buf src(1);
	if (!tree.mnt || !src.p)
		return;
	src.fill('t');
	struct file *in = ramfs_file_with(t, tree, "in", src.p, P);
	struct file *out = ramfs_file_with(t, tree, "out", nullptr, 0);
	KEXPECT(t, in && out);
	if (!in || !out)
		return;
	int fin = install(in), fout = install(out), fds[2];
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, O_NONBLOCK), 0);
	KEXPECT_EQ(t, sys_splice(fin, as_user{nullptr}, fds[1], as_user{nullptr}, 100, 0), 100);
	struct inode *inode = file_inode(in);
	{
		mutex_guard g(inode->i_mutex);
		inode->i_size = 0;
		truncate_inode_pages(inode->i_mapping, 0);
	}
	KEXPECT_EQ(t, sys_splice(fds[0], as_user{nullptr}, fout, as_user{nullptr}, 100, SPLICE_F_NONBLOCK), 0);
	KEXPECT_EQ(t, file_inode(out)->i_size, 0);
}

void a_truncated_page_cache_buffer_splices_as_end_of_data(struct ktest *t) { in_process(t, truncated_body); }

// The direct splice goes through the task's own pipe, made once and
// freed when the task exits.
void direct_body(struct ktest *t)
{
	ramfs_tree tree(t);
	pages_buf src(3), back(3);
	if (!tree.mnt || !src.p || !back.p)
		return;
	src.fill('d');
	struct file *in = ramfs_file_with(t, tree, "in", src.p, 3 * P);
	struct file *out = ramfs_file_with(t, tree, "out", nullptr, 0);
	KEXPECT(t, in && out);
	if (!in || !out)
		goto out;
	{
		KEXPECT(t, !current->splice_pipe);
		loff_t pos = 0;
		KEXPECT_EQ(t, splice_direct(in, &pos, out, 3 * P, 0), 3 * (long)P);
		KEXPECT_EQ(t, pos, 3 * (loff_t)P);
		struct pipe_inode_info *own = current->splice_pipe;
		KEXPECT(t, own && !own->inode && own->buffer_count == 0);
		KEXPECT_EQ(t, file_io(out, back.p, 3 * P, false, 0), 3 * (ssize_t)P);
		KEXPECT(t, back.holds('d', 3 * P));
		pos = 0;
		KEXPECT_EQ(t, splice_direct(in, &pos, out, P, 0), (long)P);
		KEXPECT(t, current->splice_pipe == own);
		// Only regular files and block devices feed it.
		pipe_ends p(t);
		if (p.ok())
			KEXPECT_EQ(t, splice_direct(p.r, &pos, out, 1, 0), -EINVAL);
	}
out:
	if (in)
		fput(in);
	if (out)
		fput(out);
}

void direct_splice_uses_the_tasks_own_pipe(struct ktest *t) { in_process(t, direct_body); }

// vmsplice with user memory: a space of the case's own, the pipe's
// descriptors in a table of its own.
constexpr unsigned long user_base = 0x10000000;
constexpr unsigned long user_rw = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

void vmsplice_user_body(struct ktest *t, struct mm_struct *mm, void *)
{
	test_vma_add(mm, user_base, user_base + 8 * P, user_rw, nullptr);
	struct files_struct *files = new_files_table();
	KEXPECT(t, files);
	if (!files)
		return;
	{
		spin_guard g(current->alloc_lock);
		current->files = files;
	}
	current->signal->rlim[RLIMIT_NOFILE].rlim_cur = 1024;
	char *src = (char *)user_base, *dst = (char *)user_base + 4 * P;
	auto *iov = (struct iovec *)(user_base + 7 * P);
	for (size_t i = 0; i < 3 * P; i++)
		src[i] = (char)('u' + i % 251);
	iov[4].iov_base = (void *)-1l;
	int *fds = (int *)(iov + 4);
	KEXPECT_EQ(t, sys_pipe2(as_user{fds}, O_NONBLOCK), 0);
	if (fds[0] < 0)
		return;
	struct pipe_inode_info *pipe = pipe_of(files_fdtable(current->files)->fd[fds[0]]);

	// 5000 bytes from offset 100: two pages, by reference.
	iov[0] = {src + 100, 5000};
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{iov}, 1, 0), 5000);
	KEXPECT_EQ(t, pipe->buffer_count, 2u);
	struct pipe_buffer *first = &pipe->slots[pipe->first_buffer];
	KEXPECT(t, first->ops == &splice_user_buf_ops && first->offset == 100 && first->length == P - 100);
	KEXPECT(t, first->page == test_page_at(mm, user_base, nullptr));
	KEXPECT(t, !(first->flags & PIPE_BUF_FLAG_GIFT));

	// Out again into user memory, in two segments.
	iov[0] = {dst, 3000};
	iov[1] = {dst + 3000, 3000};
	KEXPECT_EQ(t, sys_vmsplice(fds[0], as_user{iov}, 2, 0), 5000);
	bool same = true;
	for (size_t i = 0; i < 5000; i++)
		same = same && dst[i] == (char)('u' + (100 + i) % 251);
	KEXPECT(t, same);
	KEXPECT_EQ(t, pipe->buffer_count, 0u);

	// A gift of whole pages is marked as one.
	iov[0] = {src, P};
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{iov}, 1, SPLICE_F_GIFT), (long)P);
	KEXPECT(t, pipe->slots[pipe->first_buffer].flags & PIPE_BUF_FLAG_GIFT);
	// A segment outside user memory fails before anything moves.
	iov[0] = {(void *)~0ul, 10};
	KEXPECT_EQ(t, sys_vmsplice(fds[1], as_user{iov}, 1, 0), -EFAULT);
	KEXPECT_EQ(t, pipe->buffer_count, 1u);
}

void vmsplice_moves_user_pages_by_reference(struct ktest *t) { mm_harness_run(t, vmsplice_user_body, nullptr); }

} // namespace

// The bench suite's one-byte round trip between two threads over two pipes.
namespace {

struct round_trip {
	struct file *ping_r, *ping_w, *pong_r, *pong_w;
	int runs;
};

int round_trip_partner(void *data)
{
	auto *rt = static_cast<round_trip *>(data);
	char c;
	for (int i = 0; i < rt->runs; i++)
		if (get(rt->ping_r, &c, 1) != 1 || put(rt->pong_w, &c, 1) != 1)
			break;
	ktest_wait_until_stopped();
	return 0;
}

} // namespace

extern "C" int pipe_round_trip_samples(struct ktest *t, u64 *samples, int runs)
{
	pipe_ends ping(t), pong(t);
	if (!ping.ok() || !pong.ok())
		return 0;
	static round_trip rt;
	rt = {ping.r, ping.w, pong.r, pong.w, runs};
	struct task_struct *k = kthread_run(round_trip_partner, &rt, "bench-pipe");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return 0;
	int n = 0;
	char c = 'b';
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		if (put(ping.w, &c, 1) != 1 || get(pong.r, &c, 1) != 1)
			break;
		samples[n] = rdtsc() - t0;
	}
	kthread_stop(k);
	return n;
}

KTEST_SUITE(pipes, "pipes", KTEST_LATE,
	    {"pipe2_refuses_bad_flags_and_marks_both_ends", pipe2_refuses_bad_flags_and_marks_both_ends},
	    {"sixteen_page_writes_fill_a_pipe", sixteen_page_writes_fill_a_pipe},
	    {"small_writes_merge_into_the_last_page", small_writes_merge_into_the_last_page},
	    {"an_empty_pipe_reads_eof_without_writers_else_would_block",
	     an_empty_pipe_reads_eof_without_writers_else_would_block},
	    {"nonblocking_reader_waits_for_a_waiting_writer", nonblocking_reader_waits_for_a_waiting_writer},
	    {"a_write_without_reader_raises_sigpipe", a_write_without_reader_raises_sigpipe},
	    {"fionread_counts_bytes_and_refuses_other_commands", fionread_counts_bytes_and_refuses_other_commands},
	    {"owners_get_sigio_or_their_chosen_signal_with_its_band",
	     owners_get_sigio_or_their_chosen_signal_with_its_band},
	    {"reopening_an_end_counts_it_until_its_release", reopening_an_end_counts_it_until_its_release},
	    {"fifo_open_rules", fifo_open_rules},
	    {"an_interrupted_fifo_open_takes_its_count_back", an_interrupted_fifo_open_takes_its_count_back},
	    {"splice_moves_a_file_through_a_pipe_into_another", splice_moves_a_file_through_a_pipe_into_another},
	    {"splice_to_a_sendpage_output_flags_more_until_the_last_buffer",
	     splice_to_a_sendpage_output_flags_more_until_the_last_buffer},
	    {"tee_then_writes_to_both_pipes_keep_each_pipes_bytes", tee_then_writes_to_both_pipes_keep_each_pipes_bytes},
	    {"vmsplice_refuses_unaligned_gifts_and_too_many_segments",
	     vmsplice_refuses_unaligned_gifts_and_too_many_segments},
	    {"vmsplice_moves_user_pages_by_reference", vmsplice_moves_user_pages_by_reference},
	    {"a_truncated_page_cache_buffer_splices_as_end_of_data", a_truncated_page_cache_buffer_splices_as_end_of_data},
	    {"direct_splice_uses_the_tasks_own_pipe", direct_splice_uses_the_tasks_own_pipe});
