// Waiting for descriptors: poll, select and epoll woken by another
// thread's write or interrupted by its signal, the masks ppoll and pselect6
// install and give back, epoll's triggering modes, loops of sets and a
// faulting event array, and the three event descriptors. Each case runs as
// a kernel-side process of its own: its own descriptor table (closed when
// it exits) and signal state; kernel buffers stand for user memory.
#include <quarn/anon_inodes.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/eventfd.h>
#include <quarn/eventpoll.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/jiffies.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/ktime.h>
#include <quarn/personality.h>
#include <quarn/poll.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/signalfd.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/time.h>
#include <quarn/user.h>
#include <quarn/vmalloc.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

namespace {

// What a descriptor's file does for read and write, without the calls
// that are not there yet.
long fd_read(int fd, void *buf, size_t n)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	long r = f->f_op->read ? f->f_op->read(f, (char *)buf, n, &f->f_pos) : -EINVAL;
	fput(f);
	return r;
}

long fd_write(int fd, const void *buf, size_t n)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	long r = f->f_op->write ? f->f_op->write(f, (const char *)buf, n, &f->f_pos) : -EINVAL;
	fput(f);
	return r;
}

long add_count(int fd, u64 v) { return fd_write(fd, &v, sizeof(v)); }

// The count read, or the error as a (negative) value.
long long take_count(int fd)
{
	u64 v = 0;
	long r = fd_read(fd, &v, sizeof(v));
	return r == sizeof(v) ? (long long)v : r;
}

void fd_close(int fd)
{
	struct files_struct *files = current->files;
	struct file *f;
	{
		spin_guard g(files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		f = fdt->fd[fd];
		rcu_assign_pointer(fdt->fd[fd], (struct file *)nullptr);
	}
	put_unused_fd(fd);
	if (f)
		fput(f);
}

const char *fd_name(int fd)
{
	struct file *f = fget(fd);
	if (!f)
		return "";
	const char *name = (const char *)f->f_dentry->d_name.name;
	fput(f);
	return name;
}

long epoll_add(int epfd, int fd, u32 events, u64 data)
{
	struct epoll_event ev = {events, data};
	return sys_epoll_ctl(epfd, EPOLL_CTL_ADD, fd, as_user{&ev});
}

// Another thread that, after a delay, adds to an event counter or sends a
// signal, then waits to be stopped.
struct actor {
	struct file *file; // with a reference, or none
	struct task_struct *target; // to signal, or none
	int sig;
	long delay;
	struct task_struct *task;
};

int actor_thread(void *data)
{
	auto *a = static_cast<actor *>(data);
	schedule_timeout_uninterruptible(a->delay);
	if (a->file) {
		u64 one = 1;
		(void)a->file->f_op->write(a->file, (const char *)&one, sizeof(one), &a->file->f_pos);
	}
	if (a->target)
		(void)send_sig(a->sig, a->target, 1);
	ktest_wait_until_stopped();
	return 0;
}

bool start_actor(struct ktest *t, actor *a)
{
	a->task = kthread_create(actor_thread, a, "ktest-waits");
	KEXPECT(t, !IS_ERR(a->task));
	if (IS_ERR(a->task)) {
		a->task = nullptr;
		return false;
	}
	wake_up_process(a->task);
	return true;
}

void stop_actor(actor *a)
{
	if (a->task)
		(void)kthread_stop(a->task);
	if (a->file)
		fput(a->file);
	a->task = nullptr;
	a->file = nullptr;
}

// A writer of 1 to the counter behind fd after delay jiffies.
bool start_writer(struct ktest *t, actor *a, int fd, long delay)
{
	*a = {};
	a->file = fget(fd);
	a->delay = delay;
	return start_actor(t, a);
}

bool start_signaller(struct ktest *t, actor *a, int sig, long delay)
{
	*a = {};
	a->target = current;
	a->sig = sig;
	a->delay = delay;
	return start_actor(t, a);
}

// Caught and let through, so that it interrupts a wait.
void set_handler(int sig, __sighandler_t handler)
{
	{
		spin_irq_guard g(current->sighand->siglock);
		current->sighand->action[sig - 1].sa.sa_handler = handler;
	}
	sigset_t set = sigmask(sig);
	(void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void take_back_signals()
{
	flush_signals(current);
	current_thread_info()->status &= ~TST_RESTORE_SIGMASK;
}

// A descriptor table of its own for the case's process, dropped (and
// every descriptor in it closed) when the process exits.
struct files_struct empty_files;

// The table in use before, which the caller puts back or drops.
bool own_table(struct ktest *t, struct files_struct **old)
{
	if (!files_cachep)
		// made by the process caches' start-up step once it is there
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
	struct files_struct *mine = files_struct_dup(&empty_files, &err);
	KEXPECT(t, mine);
	if (!mine)
		return false;
	*old = current->files;
	current->files = mine;
	return true;
}

#define PROCESS_CASE(name)                                                \
	int name##_body(struct ktest *t);                                 \
	int name##_run(void *data)                                        \
	{                                                                 \
		auto *t = static_cast<struct ktest *>(data);              \
		struct files_struct *old;                                 \
		if (!own_table(t, &old))                                  \
			return 0;                                         \
		if (old)                                                  \
			put_files_struct(old);                            \
		return name##_body(t);                                    \
	}                                                                 \
	void name(struct ktest *t) { KTEST_RUN_PROCESS(t, name##_run, t, 0); } \
	int name##_body(struct ktest *t)

PROCESS_CASE(poll_select_and_epoll_woken_by_a_write)
{
	int efd = (int)sys_eventfd2(0, 0);
	KEXPECT(t, efd >= 0);
	if (efd < 0)
		return 0;
	actor a;

	struct pollfd pfd = {efd, POLLIN, 0};
	// Woken by the write, not by the time-out, which only a hang reaches.
	unsigned long before = jiffies;
	if (start_writer(t, &a, efd, 20)) {
		KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, jiffies_to_msecs(KTEST_HANG_TICKS)), 1);
		KEXPECT_EQ(t, pfd.revents, POLLIN);
		KEXPECT(t, jiffies - before < KTEST_HANG_TICKS);
		stop_actor(&a);
	}
	KEXPECT_EQ(t, take_count(efd), 1);

	unsigned long rd[1] = {1ul << efd};
	struct timeval tv = {10, 0};
	if (start_writer(t, &a, efd, 20)) {
		KEXPECT_EQ(t, sys_select(efd + 1, as_user{rd}, as_user{nullptr}, as_user{nullptr}, as_user{&tv}), 1);
		KEXPECT_EQ(t, rd[0], 1ul << efd);
		// What was left is written back, less than what was given.
		KEXPECT(t, tv.tv_sec < 10 && tv.tv_sec >= 0);
		stop_actor(&a);
	}
	KEXPECT_EQ(t, take_count(efd), 1);

	int epfd = (int)sys_epoll_create(1);
	KEXPECT(t, epfd >= 0);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 42), 0);
	struct epoll_event ev[4] = {};
	if (start_writer(t, &a, efd, 20)) {
		KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{ev}, 4, 10000), 1);
		KEXPECT_EQ(t, ev[0].events, POLLIN);
		KEXPECT_EQ(t, ev[0].data, 42);
		stop_actor(&a);
	}
	KEXPECT_STR_CONTAINS(t, fd_name(epfd), "[eventpoll]");
	KEXPECT_STR_CONTAINS(t, fd_name(efd), "[eventfd]");
	return 0;
}

// More registrations than fit inline take pages of entries; all of them
// are gone when the call returns.
PROCESS_CASE(poll_of_many_descriptors_woken_by_one)
{
	constexpr int nr = 40;
	struct pollfd pfds[nr];
	for (int i = 0; i < nr; i++) {
		pfds[i] = {(int)sys_eventfd2(0, 0), POLLIN, 0};
		KEXPECT(t, pfds[i].fd >= 0);
		if (pfds[i].fd < 0)
			return 0;
	}
	actor a;
	if (start_writer(t, &a, pfds[nr - 5].fd, 20)) {
		KEXPECT_EQ(t, sys_poll(as_user{pfds}, nr, 10000), 1);
		stop_actor(&a);
	}
	for (int i = 0; i < nr; i++) {
		KEXPECT_EQ(t, pfds[i].revents, i == nr - 5 ? POLLIN : 0);
		struct file *f = fget(pfds[i].fd);
		auto *ctx = (struct eventfd_ctx *)f->private_data;
		KEXPECT(t, !waitqueue_active(&ctx->wqh));
		// The table's reference and this one: no registration kept any.
		KEXPECT_EQ(t, file_count(f), 2);
		fput(f);
	}
	return 0;
}

PROCESS_CASE(poll_and_select_edge_cases)
{
	int efd = (int)sys_eventfd2(0, 0);
	KEXPECT(t, efd >= 0);
	KEXPECT_EQ(t, sys_poll(as_user{nullptr}, 0, 0), 0);
	unsigned long nofile = current->signal->rlim[RLIMIT_NOFILE].rlim_cur;
	KEXPECT_EQ(t, sys_poll(as_user{nullptr}, (unsigned int)nofile + 1, 0), -EINVAL);

	// Ignored, closed, and writable: the closed one counts as ready.
	struct pollfd pfds[3] = {{-1, POLLIN, 0x7}, {efd + 1, 0, 0}, {efd, POLLIN | POLLOUT, 0}};
	KEXPECT_EQ(t, sys_poll(as_user{pfds}, 3, 0), 2);
	KEXPECT_EQ(t, pfds[0].revents, 0);
	KEXPECT_EQ(t, pfds[1].revents, POLLNVAL);
	KEXPECT_EQ(t, pfds[2].revents, POLLOUT);

	// A time-out of 1 ms sleeps at most 2 jiffies; 2^32 ms at most 1.
	struct pollfd idle = {efd, POLLIN, 0};
	unsigned long missed = ktest_missed_ticks();
	unsigned long before = jiffies;
	KEXPECT_EQ(t, sys_poll(as_user{&idle}, 1, 1), 0);
	KEXPECT(t, jiffies - before <= 2 + 1 + ktest_missed_since(missed));
	missed = ktest_missed_ticks();
	before = jiffies;
	KEXPECT_EQ(t, sys_poll(as_user{&idle}, 1, 4294967296l), 0);
	KEXPECT(t, jiffies - before <= 1 + 1 + ktest_missed_since(missed));

	unsigned long rd[2] = {1ul << (efd + 1), 0};
	struct timeval zero = {0, 0};
	KEXPECT_EQ(t, sys_select(efd + 2, as_user{rd}, as_user{nullptr}, as_user{nullptr}, as_user{&zero}), -EBADF);
	struct timeval neg = {0, -1};
	KEXPECT_EQ(t, sys_select(efd + 1, as_user{nullptr}, as_user{nullptr}, as_user{nullptr}, as_user{&neg}), -EINVAL);
	// A count past the table is cut to it, and the write set answers.
	unsigned long wr[2] = {1ul << efd, 0};
	KEXPECT_EQ(t, sys_select(1 << 20, as_user{nullptr}, as_user{wr}, as_user{nullptr}, as_user{&zero}), 1);
	KEXPECT_EQ(t, wr[0], 1ul << efd);

	unsigned long sigarg[2] = {0, 16};
	sigset_t set = 0;
	sigarg[0] = (unsigned long)&set;
	struct timespec ts0 = {0, 0};
	KEXPECT_EQ(t, sys_pselect6(0, as_user{nullptr}, as_user{nullptr}, as_user{nullptr}, as_user{&ts0}, as_user{sigarg}), -EINVAL);
	KEXPECT_EQ(t, sys_ppoll(as_user{&idle}, 1, as_user{&ts0}, as_user{&set}, 16), -EINVAL);
	return 0;
}

// A signal with a handler ends every wait with what the signal path
// expects of each call.
PROCESS_CASE(a_signal_interrupts_every_wait)
{
	set_handler(SIGUSR1, SIG_KTHREAD);
	int efd = (int)sys_eventfd2(0, 0);
	int epfd = (int)sys_epoll_create1(0);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 0), 0);
	actor a;

	struct pollfd pfd = {efd, POLLIN, 0};
	if (start_signaller(t, &a, SIGUSR1, 20)) {
		KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, -1), -ERESTART_RESTARTBLOCK);
		KEXPECT(t, current_thread_info()->restart_block.arg1 == 1);
		stop_actor(&a);
	}
	take_back_signals();

	unsigned long rd[1] = {1ul << efd};
	if (start_signaller(t, &a, SIGUSR1, 20)) {
		KEXPECT_EQ(t, sys_select(efd + 1, as_user{rd}, as_user{nullptr}, as_user{nullptr}, as_user{nullptr}), -ERESTARTNOHAND);
		stop_actor(&a);
	}
	take_back_signals();

	// With sticky time-outs the time is left as given and the call is
	// not restarted.
	current->personality |= STICKY_TIMEOUTS;
	struct timeval tv = {100, 0};
	if (start_signaller(t, &a, SIGUSR1, 20)) {
		KEXPECT_EQ(t, sys_select(efd + 1, as_user{rd}, as_user{nullptr}, as_user{nullptr}, as_user{&tv}), -EINTR);
		KEXPECT(t, tv.tv_sec == 100 && tv.tv_usec == 0);
		stop_actor(&a);
	}
	current->personality &= ~STICKY_TIMEOUTS;
	take_back_signals();

	struct epoll_event ev;
	if (start_signaller(t, &a, SIGUSR1, 20)) {
		KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{&ev}, 1, -1), -EINTR);
		stop_actor(&a);
	}
	take_back_signals();

	u64 v;
	if (start_signaller(t, &a, SIGUSR1, 20)) {
		KEXPECT_EQ(t, fd_read(efd, &v, sizeof(v)), -ERESTARTSYS);
		stop_actor(&a);
	}
	take_back_signals();
	return 0;
}

// The temporary mask is given back at once when no signal came, and left
// for the signal path to give back when one did.
PROCESS_CASE(ppoll_and_pselect_give_the_signal_mask_back)
{
	set_handler(SIGUSR1, SIG_KTHREAD);
	sigset_t before = sigmask(SIGUSR1) | sigmask(SIGUSR2);
	KEXPECT_EQ(t, sigprocmask(SIG_SETMASK, &before, nullptr), 0);
	int efd = (int)sys_eventfd2(0, 0);
	// Everything but SIGUSR1: SIGKILL and SIGSTOP are never blocked.
	sigset_t temp = ~sigmask(SIGUSR1);
	const sigset_t installed = temp & ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
	struct pollfd pfd = {efd, POLLIN, 0};
	struct timespec ts0 = {0, 0};
	unsigned long sigarg[2] = {(unsigned long)&temp, sizeof(sigset_t)};

	KEXPECT_EQ(t, sys_ppoll(as_user{&pfd}, 1, as_user{&ts0}, as_user{&temp}, sizeof(sigset_t)), 0);
	KEXPECT_EQ(t, current->blocked, before);
	KEXPECT(t, !(current_thread_info()->status & TST_RESTORE_SIGMASK));
	KEXPECT_EQ(t, sys_pselect6(0, as_user{nullptr}, as_user{nullptr}, as_user{nullptr}, as_user{&ts0}, as_user{sigarg}), 0);
	KEXPECT_EQ(t, current->blocked, before);

	struct {
		const char *what;
		int call;
	} rows[] = {{"ppoll", 0}, {"pselect6", 1}, {"epoll_pwait", 2}};
	int epfd = (int)sys_epoll_create1(0);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 0), 0);
	for (const auto &r : rows) {
		actor a;
		if (!start_signaller(t, &a, SIGUSR1, 20))
			continue;
		long ret;
		unsigned long rd[1] = {1ul << efd};
		struct epoll_event ev;
		if (r.call == 0)
			ret = sys_ppoll(as_user{&pfd}, 1, as_user{nullptr}, as_user{&temp}, sizeof(sigset_t));
		else if (r.call == 1)
			ret = sys_pselect6(efd + 1, as_user{rd}, as_user{nullptr}, as_user{nullptr}, as_user{nullptr}, as_user{sigarg});
		else
			ret = sys_epoll_pwait(epfd, as_user{&ev}, 1, -1, as_user{&temp}, sizeof(sigset_t));
		stop_actor(&a);
		long want = r.call == 2 ? -EINTR : -ERESTARTNOHAND;
		if (ret != want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", r.what, ret, want);
		if (current->blocked != installed || current->saved_sigmask != before ||
		    !(current_thread_info()->status & TST_RESTORE_SIGMASK))
			ktest_fail(t, __FILE__, __LINE__, "%s: blocked %#llx saved %#llx", r.what,
				   (unsigned long long)current->blocked, (unsigned long long)current->saved_sigmask);
		take_back_signals();
		KEXPECT_EQ(t, sigprocmask(SIG_SETMASK, &before, nullptr), 0);
	}
	KEXPECT_EQ(t, sys_epoll_pwait(epfd, as_user{nullptr}, 1, 0, as_user{&temp}, 16), -EINVAL);
	return 0;
}

PROCESS_CASE(epoll_level_edge_and_one_shot)
{
	int efd = (int)sys_eventfd2(1, 0);
	struct {
		const char *what;
		u32 events;
		int second, after_write, after_mod;
	} rows[] = {
		{"level", POLLIN, 1, 1, 1},
		{"edge", POLLIN | EPOLLET, 0, 1, 1},
		{"one shot", POLLIN | EPOLLONESHOT, 0, 0, 1},
	};
	for (const auto &r : rows) {
		int epfd = (int)sys_epoll_create1(EPOLL_CLOEXEC);
		KEXPECT_EQ(t, epoll_add(epfd, efd, r.events, 7), 0);
		struct epoll_event ev[2];
		long first = sys_epoll_wait(epfd, as_user{ev}, 2, 0);
		long second = sys_epoll_wait(epfd, as_user{ev}, 2, 0);
		KEXPECT_EQ(t, add_count(efd, 1), 8);
		long after_write = sys_epoll_wait(epfd, as_user{ev}, 2, 0);
		struct epoll_event mod = {r.events, 8};
		KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_MOD, efd, as_user{&mod}), 0);
		long after_mod = sys_epoll_wait(epfd, as_user{ev}, 2, 0);
		if (first != 1 || second != r.second || after_write != r.after_write || after_mod != r.after_mod)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld %ld %ld %ld", r.what, first, second, after_write,
				   after_mod);
		if (after_mod == 1)
			KEXPECT_EQ(t, ev[0].data, 8);
		fd_close(epfd);
	}
	return 0;
}

// A file that is always readable and, each time it is asked without a
// table (as a transfer asks), wakes its own queue: a wake-up that arrives
// while the set hands out events.
wait_queue_head_t busy_queue;
int busy_polls;

unsigned int busy_poll(struct file *file, poll_table *pt)
{
	poll_wait(file, &busy_queue, pt);
	if (!pt) {
		busy_polls++;
		wake_up(&busy_queue);
	}
	return POLLIN;
}

const struct file_operations busy_fops = {.poll = busy_poll};

PROCESS_CASE(epoll_wake_up_during_a_transfer_is_kept)
{
	init_waitqueue_head(&busy_queue);
	busy_polls = 0;
	int fd = anon_inode_getfd("[busy]", &busy_fops, nullptr, 0);
	int epfd = (int)sys_epoll_create1(0);
	KEXPECT_EQ(t, epoll_add(epfd, fd, POLLIN | EPOLLET, 5), 0);
	struct epoll_event ev;
	// Edge-triggered: only the wake-up during each transfer brings it back.
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{&ev}, 1, 0), 1);
		KEXPECT_EQ(t, ev.data, 5);
	}
	KEXPECT_EQ(t, busy_polls, 3);
	return 0;
}

PROCESS_CASE(epoll_refusals_and_watch_counts)
{
	KEXPECT_EQ(t, sys_epoll_create(0), -EINVAL);
	KEXPECT_EQ(t, sys_epoll_create1(1), -EINVAL);
	int epfd = (int)sys_epoll_create1(0);
	int efd = (int)sys_eventfd2(0, 0);
	static const struct file_operations no_poll_fops = {};
	int plain = anon_inode_getfd("[plain]", &no_poll_fops, nullptr, 0);
	KEXPECT(t, plain >= 0);
	int watches = atomic_read(&current->user->epoll_watches);

	KEXPECT_EQ(t, epoll_add(epfd, epfd, POLLIN, 0), -EINVAL);
	KEXPECT_EQ(t, epoll_add(efd, epfd, POLLIN, 0), -EINVAL);
	KEXPECT_EQ(t, epoll_add(epfd, plain, POLLIN, 0), -EPERM);
	KEXPECT_EQ(t, epoll_add(epfd, efd + 100, POLLIN, 0), -EBADF);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 0), 0);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 0), -EEXIST);
	KEXPECT_EQ(t, atomic_read(&current->user->epoll_watches), watches + 1);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_DEL, plain, as_user{nullptr}), -EPERM);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_DEL, epfd + 50, as_user{nullptr}), -EBADF);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, 4, efd, as_user{nullptr}), -EFAULT);
	struct epoll_event ev = {POLLIN, 0};
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, 4, efd, as_user{&ev}), -EINVAL);
	struct epoll_event events[1];
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 0, 0), -EINVAL);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 178956971, 0), -EINVAL);
	KEXPECT_EQ(t, sys_epoll_wait(efd, as_user{events}, 1, 0), -EINVAL);

	// Closing the watched file's last descriptor ends its item.
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_DEL, efd, as_user{nullptr}), 0);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_DEL, efd, as_user{nullptr}), -ENOENT);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_MOD, efd, as_user{&ev}), -ENOENT);
	// Another descriptor of the same open file keeps the item alive.
	int again = (int)sys_dup(efd);
	KEXPECT(t, again >= 0);
	KEXPECT_EQ(t, epoll_add(epfd, efd, POLLIN, 9), 0);
	fd_close(efd);
	KEXPECT_EQ(t, atomic_read(&current->user->epoll_watches), watches + 1);
	KEXPECT_EQ(t, add_count(again, 1), 8);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 1, 0), 1);
	KEXPECT_EQ(t, events[0].data, 9);
	fd_close(again);
	KEXPECT_EQ(t, atomic_read(&current->user->epoll_watches), watches);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 1, 0), 0);

	// At the per-user limit nothing is added and nothing is charged.
	int other = (int)sys_eventfd2(1, 0);
	atomic_set(&current->user->epoll_watches, 0x7fffffff);
	KEXPECT_EQ(t, epoll_add(epfd, other, POLLIN, 0), -ENOSPC);
	KEXPECT_EQ(t, atomic_read(&current->user->epoll_watches), 0x7fffffff);
	atomic_set(&current->user->epoll_watches, watches);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 1, 0), 0);
	KEXPECT_EQ(t, sys_epoll_ctl(epfd, EPOLL_CTL_DEL, other, as_user{nullptr}), -ENOENT);
	fd_close(epfd);
	return 0;
}

// Sets may watch each other: a wake-up that goes round the loop stops at
// the queue it started from, and readiness still climbs the chain.
PROCESS_CASE(epoll_loop_of_sets_does_not_recurse)
{
	int ep1 = (int)sys_epoll_create1(0), ep2 = (int)sys_epoll_create1(0), ep3 = (int)sys_epoll_create1(0);
	int efd = (int)sys_eventfd2(0, 0);
	KEXPECT_EQ(t, epoll_add(ep1, ep2, POLLIN, 2), 0);
	KEXPECT_EQ(t, epoll_add(ep2, ep1, POLLIN, 1), 0);
	KEXPECT_EQ(t, epoll_add(ep2, ep3, POLLIN, 3), 0);
	KEXPECT_EQ(t, epoll_add(ep3, ep1, POLLIN, 1), 0);
	KEXPECT_EQ(t, epoll_add(ep3, efd, POLLIN, 4), 0);
	struct epoll_event ev[4];
	KEXPECT_EQ(t, sys_epoll_wait(ep1, as_user{ev}, 4, 0), 0);
	KEXPECT_EQ(t, add_count(efd, 1), 8);
	KEXPECT_EQ(t, sys_epoll_wait(ep1, as_user{ev}, 4, 0), 1);
	KEXPECT_EQ(t, ev[0].data, 2);
	KEXPECT_EQ(t, sys_epoll_wait(ep3, as_user{ev}, 4, 0), 2);
	// The sets go in any order, each taking its watches with it.
	fd_close(ep2);
	fd_close(efd);
	KEXPECT_EQ(t, sys_epoll_wait(ep1, as_user{ev}, 4, 0), 0);
	fd_close(ep1);
	KEXPECT_EQ(t, sys_epoll_wait(ep3, as_user{ev}, 4, 0), 0);
	fd_close(ep3);
	return 0;
}

// The first event fits before the guard page, the second does not: one
// comes back and the other item, edge-triggered, is still ready.
PROCESS_CASE(epoll_array_ending_in_a_guard_page)
{
	char *page = static_cast<char *>(vmalloc(PAGE_SIZE));
	KEXPECT(t, page);
	if (!page)
		return 0;
	auto *events = reinterpret_cast<struct epoll_event *>(page + PAGE_SIZE - sizeof(struct epoll_event));
	int epfd = (int)sys_epoll_create1(0);
	int a = (int)sys_eventfd2(1, 0), b = (int)sys_eventfd2(1, 0);
	KEXPECT_EQ(t, epoll_add(epfd, a, POLLIN | EPOLLET, 1), 0);
	KEXPECT_EQ(t, epoll_add(epfd, b, POLLIN | EPOLLET, 2), 0);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events}, 2, 0), 1);
	KEXPECT_EQ(t, events[0].data, 1);
	struct epoll_event rest[2] = {};
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{rest}, 2, 0), 1);
	KEXPECT_EQ(t, rest[0].data, 2);
	// Nothing fits at all: -EFAULT, and the item stays ready.
	KEXPECT_EQ(t, add_count(a, 1), 8);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{events + 1}, 1, 0), -EFAULT);
	KEXPECT_EQ(t, sys_epoll_wait(epfd, as_user{rest}, 2, 0), 1);
	vfree(page);
	return 0;
}

PROCESS_CASE(timerfd_counts_expiries)
{
	KEXPECT_EQ(t, sys_timerfd_create(2, 0), -EINVAL);
	KEXPECT_EQ(t, sys_timerfd_create(CLOCK_MONOTONIC, 1), -EINVAL);
	int tfd = (int)sys_timerfd_create(CLOCK_MONOTONIC, O_NONBLOCK);
	KEXPECT(t, tfd >= 0);
	if (tfd < 0)
		return 0;
	KEXPECT_STR_CONTAINS(t, fd_name(tfd), "[timerfd]");
	KEXPECT_EQ(t, take_count(tfd), -EAGAIN);
	u64 v;
	KEXPECT_EQ(t, fd_read(tfd, &v, 7), -EINVAL);

	struct itimerspec bad = {{0, 0}, {0, 1000000000}};
	KEXPECT_EQ(t, sys_timerfd_settime(tfd, 0, as_user{&bad}, as_user{nullptr}), -EINVAL);
	struct itimerspec ms = {{0, 1000000}, {0, 1000000}};
	KEXPECT_EQ(t, sys_timerfd_settime(tfd, 2, as_user{&ms}, as_user{nullptr}), -EINVAL);
	// The start and the read each lie between two clock reads, which a
	// busy host may hold apart: the count must fit the times they allow.
	ktime_t start0 = ktime_get();
	KEXPECT_EQ(t, sys_timerfd_settime(tfd, 0, as_user{&ms}, as_user{nullptr}), 0);
	ktime_t start1 = ktime_get();
	schedule_timeout_uninterruptible(10);
	while (ktime_get() - start1 < 10 * NSEC_PER_MSEC)
		schedule_timeout_uninterruptible(1);
	ktime_t read0 = ktime_get();
	long long n = take_count(tfd);
	ktime_t read1 = ktime_get();
	long long lo = (read0 - start1) / NSEC_PER_MSEC - 1, hi = (read1 - start0) / NSEC_PER_MSEC + 1;
	if (n < lo || n > hi)
		ktest_fail(t, __FILE__, __LINE__, "%lld expiries, wanted %lld to %lld", n, lo, hi);

	struct itimerspec cur;
	KEXPECT_EQ(t, sys_timerfd_gettime(tfd, as_user{&cur}), 0);
	KEXPECT_EQ(t, cur.it_interval.tv_nsec, 1000000);
	KEXPECT(t, cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec <= 1000000);

	// An absolute expiry 2 ms ahead: a blocking read waits for it.
	int bfd = (int)sys_timerfd_create(CLOCK_MONOTONIC, 0);
	struct itimerspec abs = {{0, 0}, ns_to_timespec(ktime_get() + 2 * NSEC_PER_MSEC)};
	KEXPECT_EQ(t, sys_timerfd_settime(bfd, 1, as_user{&abs}, as_user{nullptr}), 0);
	KEXPECT_EQ(t, take_count(bfd), 1);
	KEXPECT(t, ktime_get() >= timespec_to_ns(&abs.it_value));

	// A zero value disarms; the old setting comes back.
	struct itimerspec off = {}, old;
	KEXPECT_EQ(t, sys_timerfd_settime(tfd, 0, as_user{&off}, as_user{&old}), 0);
	KEXPECT_EQ(t, old.it_interval.tv_nsec, 1000000);
	schedule_timeout_uninterruptible(3);
	KEXPECT_EQ(t, take_count(tfd), -EAGAIN);
	struct pollfd pfd = {tfd, POLLIN, 0};
	KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, 0), 0);
	return 0;
}

PROCESS_CASE(signalfd_takes_a_blocked_pending_signal)
{
	set_handler(SIGUSR1, SIG_KTHREAD);
	sigset_t usr1 = sigmask(SIGUSR1);
	KEXPECT_EQ(t, sigprocmask(SIG_BLOCK, &usr1, nullptr), 0);
	KEXPECT_EQ(t, sys_signalfd4(-1, as_user{&usr1}, 16, 0), -EINVAL);
	KEXPECT_EQ(t, sys_signalfd4(-1, as_user{&usr1}, 8, 1), -EINVAL);
	sigset_t with_kill = usr1 | sigmask(SIGKILL);
	int sfd = (int)sys_signalfd4(-1, as_user{&with_kill}, 8, SFD_NONBLOCK);
	KEXPECT(t, sfd >= 0);
	if (sfd < 0)
		return 0;
	KEXPECT_STR_CONTAINS(t, fd_name(sfd), "[signalfd]");
	struct signalfd_siginfo info[2];
	KEXPECT_EQ(t, fd_read(sfd, info, sizeof(info)), -EAGAIN);

	KEXPECT_EQ(t, send_sig(SIGUSR1, current, 0), 0);
	struct pollfd pfd = {sfd, POLLIN, 0};
	KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, 0), 1);
	KEXPECT_EQ(t, fd_read(sfd, info, 127), -EINVAL);
	KEXPECT_EQ(t, fd_read(sfd, info, sizeof(info)), (long)sizeof(struct signalfd_siginfo));
	KEXPECT_EQ(t, info[0].ssi_signo, SIGUSR1);
	KEXPECT_EQ(t, info[0].ssi_pid, (u32)current->tgid);
	KEXPECT(t, !sigismember(&current->pending.signal, SIGUSR1));
	KEXPECT(t, !sigismember(&current->signal->shared_pending.signal, SIGUSR1));
	KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, 0), 0);

	// Changing the set keeps the descriptor; SIGUSR2 is taken now.
	sigset_t usr2 = sigmask(SIGUSR2);
	KEXPECT_EQ(t, sigprocmask(SIG_BLOCK, &usr2, nullptr), 0);
	KEXPECT_EQ(t, sys_signalfd4(sfd, as_user{&usr2}, 8, 0), sfd);
	KEXPECT_EQ(t, send_sig(SIGUSR1, current, 0), 0);
	KEXPECT_EQ(t, fd_read(sfd, info, sizeof(info)), -EAGAIN);
	KEXPECT_EQ(t, send_sig(SIGUSR2, current, 0), 0);
	KEXPECT_EQ(t, fd_read(sfd, info, sizeof(info)), (long)sizeof(struct signalfd_siginfo));
	KEXPECT_EQ(t, info[0].ssi_signo, SIGUSR2);
	int efd = (int)sys_eventfd2(0, 0);
	KEXPECT_EQ(t, sys_signalfd4(efd, as_user{&usr2}, 8, 0), -EINVAL);
	take_back_signals();
	return 0;
}

PROCESS_CASE(eventfd_counter)
{
	// Only close-on-exec and non-blocking exist; a semaphore form does not.
	KEXPECT_EQ(t, sys_eventfd2(0, 1), -EINVAL);
	int efd = (int)sys_eventfd2(5, EFD_NONBLOCK);
	KEXPECT(t, efd >= 0);
	if (efd < 0)
		return 0;
	KEXPECT_EQ(t, take_count(efd), 5);
	KEXPECT_EQ(t, take_count(efd), -EAGAIN);
	u64 v = 1;
	KEXPECT_EQ(t, fd_read(efd, &v, 7), -EINVAL);
	KEXPECT_EQ(t, fd_write(efd, &v, 7), -EINVAL);
	KEXPECT_EQ(t, add_count(efd, ~0ull), -EINVAL);
	KEXPECT_EQ(t, add_count(efd, 3), 8);
	KEXPECT_EQ(t, add_count(efd, 4), 8);
	KEXPECT_EQ(t, take_count(efd), 7);
	KEXPECT_EQ(t, add_count(efd, ~0ull - 1), 8);
	KEXPECT_EQ(t, add_count(efd, 1), -EAGAIN);

	// The kernel's signal is cut at the top and shows as an error.
	struct file *f = eventfd_file_get(efd);
	KEXPECT(t, !IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(t, eventfd_counter_add(f, -1), -EINVAL);
		KEXPECT_EQ(t, eventfd_counter_add(f, 5), 1);
		fput(f);
	}
	struct pollfd pfd = {efd, POLLIN | POLLOUT, 0};
	KEXPECT_EQ(t, sys_poll(as_user{&pfd}, 1, 0), 1);
	KEXPECT_EQ(t, pfd.revents, POLLIN | POLLERR);
	KEXPECT_EQ(t, take_count(efd), (long long)~0ull);
	int epfd = (int)sys_epoll_create1(0);
	KEXPECT_EQ(t, PTR_ERR(eventfd_file_get(epfd)), -EINVAL);
	KEXPECT_EQ(t, PTR_ERR(eventfd_file_get(epfd + 30)), -EBADF);

	// A blocked writer waits for room, and a read makes it.
	int bfd = (int)sys_eventfd2(0, 0);
	KEXPECT_EQ(t, add_count(bfd, ~0ull - 1), 8);
	actor a = {};
	a.file = fget(bfd);
	a.delay = 0;
	// The actor's write of 1 blocks until this read.
	if (start_actor(t, &a)) {
		schedule_timeout_uninterruptible(20);
		KEXPECT_EQ(t, take_count(bfd), (long long)(~0ull - 1));
		KEXPECT_EQ(t, take_count(bfd), 1);
		stop_actor(&a);
	}
	return 0;
}

} // namespace

// A zero-time-out poll of 8 descriptors, none ready (the bench suite,
// kernel/tests/ktest_bench.cpp).
EXTERN_C int waits_poll_8_samples(struct ktest *t, u64 *samples, int runs)
{
	struct files_struct *old;
	if (!own_table(t, &old))
		return 0;
	struct pollfd pfds[8];
	int n = 0;
	for (int i = 0; i < 8; i++) {
		pfds[i] = {(int)sys_eventfd2(0, 0), POLLIN, 0};
		if (pfds[i].fd < 0) {
			ktest_fail(t, __FILE__, __LINE__, "eventfd %d: %d", i, pfds[i].fd);
			goto out;
		}
	}
	for (; n < runs; n++) {
		u64 t0 = rdtsc();
		long ready = sys_poll(as_user{pfds}, 8, 0);
		samples[n] = rdtsc() - t0;
		if (ready != 0) {
			ktest_fail(t, __FILE__, __LINE__, "poll gave %ld", ready);
			break;
		}
	}
out:
	// Closes the counters.
	put_files_struct(current->files);
	current->files = old;
	return n;
}

KTEST_SUITE(waits, "waits", KTEST_LATE,
	    {"poll_select_and_epoll_woken_by_a_write", poll_select_and_epoll_woken_by_a_write},
	    {"poll_of_many_descriptors_woken_by_one", poll_of_many_descriptors_woken_by_one},
	    {"poll_and_select_edge_cases", poll_and_select_edge_cases},
	    {"a_signal_interrupts_every_wait", a_signal_interrupts_every_wait},
	    {"ppoll_and_pselect_give_the_signal_mask_back", ppoll_and_pselect_give_the_signal_mask_back},
	    {"epoll_level_edge_and_one_shot", epoll_level_edge_and_one_shot},
	    {"epoll_wake_up_during_a_transfer_is_kept", epoll_wake_up_during_a_transfer_is_kept},
	    {"epoll_refusals_and_watch_counts", epoll_refusals_and_watch_counts},
	    {"epoll_loop_of_sets_does_not_recurse", epoll_loop_of_sets_does_not_recurse},
	    {"epoll_array_ending_in_a_guard_page", epoll_array_ending_in_a_guard_page},
	    {"timerfd_counts_expiries", timerfd_counts_expiries},
	    {"signalfd_takes_a_blocked_pending_signal", signalfd_takes_a_blocked_pending_signal},
	    {"eventfd_counter", eventfd_counter});
