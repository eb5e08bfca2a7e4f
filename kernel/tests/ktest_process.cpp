// Processes from creation to collection: what each clone flag shares or
// copies, the limits a fork meets, and the tasks the start-up leaves.
#include <quarn/completion.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/hrtimer.h>
#include <quarn/identity.h>
#include <quarn/iocontext.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/pid_namespace.h>
#include <quarn/posix-timers.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/seccomp.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/user.h>
#include <quarn/utsname.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <asm/processor.h>

namespace {

// What a child saw of itself, for its parent to compare.
struct child_view {
	// A two-way handshake: the child completes seen once its fields are written, then blocks on
	// go, so its own references are still counted while the parent compares.
	struct completion seen, go;
	struct fs_struct *fs;
	int fs_count;
	int tgid;
	int exit_signal;
};

int record_and_wait(void *data)
{
	auto *v = static_cast<child_view *>(data);
	v->fs = current->fs;
	v->fs_count = atomic_read(&current->fs->count);
	v->tgid = current->tgid;
	v->exit_signal = current->exit_signal;
	// Comes after the last store to the view, because the parent starts to read as soon as this
	// wakes it.
	complete(&v->seen);
	wait_for_completion(&v->go);
	return 0;
}

int exit_at_once(void *data) { return 0; }

// Collects the child and gives its status, or the wait's error.
long reap(long pid)
{
	// The status comes back raw, not decoded: a child ending with code 3 gives 3 << 8 = 768. A
	// negative result is the wait's error, such as -ECHILD, so the two can't be confused.
	int status = -1;
	long ret = sys_wait4((int)pid, as_user{&status}, 0, as_user{nullptr});
	return ret == pid ? status : ret;
}

// The walk goes on after a match, so of several tasks with the same name the last in the list is
// returned, or null if there is none. The lock is dropped before the return and no reference is
// taken, so this suits tasks that stay alive, such as the start-up's threads.
struct task_struct *task_named(const char *name)
{
	struct task_struct *g = &init_task, *found = nullptr;
	read_lock(&tasklist_lock);
	for_each_process(g)
		if (!strcmp(g->comm, name))
			found = g;
	read_unlock(&tasklist_lock);
	return found;
}

void start_up_leaves_init_and_kthreadd(struct ktest *t)
{
	// The suite's tests run in the first process. Later tests lean on this: orphans are expected
	// to become children of current, and ids, limits and modes that can't be undone are changed in
	// a forked child.
	KEXPECT_EQ(t, current->pid, 1);
	read_lock(&tasklist_lock);
	struct task_struct *kthreadd = find_task_by_vpid(2);
	read_unlock(&tasklist_lock);
	KEXPECT(t, kthreadd && !strcmp(kthreadd->comm, "kthreadd"));
	KEXPECT(t, init_pid_ns.child_reaper == current);
	static const char *const kthreadd_children[] = {"ksoftirqd/0", "events/0", "migration/0"};
	for (const char *name : kthreadd_children) {
		struct task_struct *p = task_named(name);
		// One condition catches both faults, a missing task and a wrong parent; the message tells
		// them apart by whether p is null.
		if (!p || p->real_parent != kthreadd)
			ktest_fail(t, __FILE__, __LINE__, "%s: %s", name, p ? "not a child of kthreadd" : "missing");
	}
}

// Each row shares the file-system context or not; the count shows it.
void clone_fs_shares_or_copies(struct ktest *t)
{
	static const struct {
		unsigned long flags;
		bool shared;
	} rows[] = {{CLONE_FS | SIGCHLD, true}, {SIGCHLD, false}};
	// Taken before the first child exists, so that the last line can show that neither row left a
	// reference behind.
	int users = atomic_read(&current->fs->count);
	for (const auto &row : rows) {
		// One static view serves both rows, so its completions are set up again each time round.
		// The reap at the end of a row keeps this sound: the earlier child is gone before its
		// completions are reinitialised.
		static child_view v;
		init_completion(&v.seen);
		init_completion(&v.go);
		int before = atomic_read(&current->fs->count);
		long pid = kernel_thread(record_and_wait, &v, row.flags);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		wait_for_completion(&v.seen);
		// With a parent's count of 1, the sharing row wants the same pointer and a count of 2,
		// while the copying row wants another pointer and a count of 1, whatever the parent's
		// count was.
		if ((v.fs == current->fs) != row.shared || v.fs_count != (row.shared ? before + 1 : 1))
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: fs %s, count %d (parent's had %d)", row.flags,
				   v.fs == current->fs ? "shared" : "copied", v.fs_count, before);
		if (!row.shared)
			KEXPECT_EQ(t, v.fs->umask, current->fs->umask);
		// Must follow the umask comparison: in the copying row the child holds the only reference
		// to v.fs, and its exit would give that up.
		complete(&v.go);
		KEXPECT_EQ(t, reap(pid), 0);
	}
	KEXPECT_EQ(t, atomic_read(&current->fs->count), users); // the children's references are gone
}

// Refused before anything is made: no thread, no number, no charge. (The
// thread and mount-namespace rows are the kthread suite's.)
void sighand_without_vm_refused(struct ktest *t)
{
	// kernel_thread always adds CLONE_VM, so the check is reached directly.
	auto refuse = [&] {
		// CLONE_SIGHAND without CLONE_VM asks for shared signal handlers in separate address
		// spaces, where a handler's address would mean nothing. The null arguments are never
		// needed, since the flags are refused first.
		KEXPECT_EQ(t, PTR_ERR(copy_process(CLONE_SIGHAND, 0, nullptr, 0, user_out<int>(nullptr), 0, 0)),
			   -EINVAL);
	};
	KEXPECT(t, ktest_unmoved_by([] { return nr_threads; }, refuse));
}

void thread_limit_binds_even_root(struct ktest *t)
{
	// The limit is lowered to the number of threads that exist now, so one more is already too
	// many: with 60 threads the limit becomes 60 and the fork gets -EAGAIN. It is a global, so a
	// fork anywhere else in this window would meet it too.
	int saved = max_threads;
	max_threads = nr_threads;
	long ret = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	// Restored before the checks, so that nothing after the one fork runs under the lowered limit.
	max_threads = saved;
	// Shows that the refusal came although the caller holds the capability, which is the point of
	// the test.
	KEXPECT(t, capable(CAP_SYS_ADMIN));
	KEXPECT_EQ(t, ret, -EAGAIN);
}

struct nproc_result {
	struct completion done;
	long as_root, as_1000, with_resource;
};

// Runs as its own process: it changes its ids and limits.
int fork_at_process_limit(void *data)
{
	auto *r = static_cast<nproc_result *>(data);
	// The limits live in this process's own signal record, so the first process keeps its own. A
	// limit of 0 would stop a user bound by it from making even one process.
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
	r->as_root = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	if (r->as_root > 0)
		(void)reap(r->as_root);
	// The uid change meets the limit too.
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = RLIM_INFINITY;
	// Lifting the limit beforehand matters, as the 0 set above could make this call fail. Leaving
	// uid 0 also clears the effective capabilities, so the next fork is made without privilege.
	if (sys_setresuid(1000, 1000, 1000) == 0) {
		// The limit equals what the user already has. If this process is the only one of uid 1000,
		// the count is 1 and the limit 1, and the next fork would make a second.
		current->signal->rlim[RLIMIT_NPROC].rlim_cur = atomic_read(&current->user->processes);
		r->as_1000 = kernel_thread(exit_at_once, nullptr, SIGCHLD);
		// Set directly in the effective set, with uid and limit left as they were, so the
		// capability alone accounts for the different result of the same fork.
		cap_raise(&current->cap_effective, CAP_SYS_RESOURCE);
		r->with_resource = kernel_thread(exit_at_once, nullptr, SIGCHLD);
		if (r->with_resource > 0)
			(void)reap(r->with_resource);
	}
	complete(&r->done);
	return 0;
}

void process_limit_spares_root_and_resource_cap(struct ktest *t)
{
	static nproc_result r;
	init_completion(&r.done);
	// Zero satisfies none of the three checks below, so a step that was skipped, for instance
	// after a failed uid change, shows up as a failure.
	r.as_root = r.as_1000 = r.with_resource = 0;
	long pid = kernel_thread(fork_at_process_limit, &r, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&r.done);
	KEXPECT_EQ(t, reap(pid), 0);
	KEXPECT(t, r.as_root > 0);
	KEXPECT_EQ(t, r.as_1000, -EAGAIN);
	KEXPECT(t, r.with_resource > 0);
}

void umask_exchanges_masked_value(struct ktest *t)
{
	int old = current->fs->umask;
	// 01777 has a bit above the nine permission bits; 01777 & 0777 leaves 0777, which the next
	// line finds stored. The third call puts the old mask back and must hand out 0777.
	KEXPECT_EQ(t, sys_umask(01777), old);
	KEXPECT_EQ(t, current->fs->umask, 0777);
	KEXPECT_EQ(t, sys_umask(old), 0777);
}

void set_tid_address_returns_own_id(struct ktest *t)
{
	// The kernel writes to this address when the task ends, so the test's word must not stay
	// registered after the check.
	int *saved = current->clear_child_tid;
	static int word;
	KEXPECT_EQ(t, sys_set_tid_address(as_user{&word}), current->pid);
	KEXPECT(t, current->clear_child_tid == &word);
	current->clear_child_tid = saved;
}

// Sharing flags: each shares its record (one more user) and its absence
// copies it; a thread takes the caller's group id and reports to nobody.
struct share_view {
	// The same handshake as in child_view: the child is held on go so that its records and their
	// counts can be compared while it still uses them.
	struct completion seen, go;
	struct sighand_struct *sighand;
	struct signal_struct *signal;
	int sighand_count;
	int tgid, exit_signal;
	bool pending_empty;
};

int record_records(void *data)
{
	auto *v = static_cast<share_view *>(data);
	v->sighand = current->sighand;
	v->signal = current->signal;
	v->sighand_count = atomic_read(&current->sighand->count);
	v->tgid = current->tgid;
	v->exit_signal = current->exit_signal;
	// Both halves of the private queue are looked at, the list of queued entries and the set of
	// signal bits, as a signal can be in the set without an entry in the list.
	v->pending_empty = list_empty(&current->pending.list) && !current->pending.signal;
	complete(&v->seen);
	wait_for_completion(&v->go);
	return 0;
}

void sighand_and_thread_share_records(struct ktest *t)
{
	// The thread row carries CLONE_SIGHAND because CLONE_THREAD requires it, and no SIGCHLD
	// because a thread's end isn't reported to a parent.
	static const struct {
		unsigned long flags;
		bool shares_sighand, thread;
	} rows[] = {
		{SIGCHLD, false, false},
		{CLONE_SIGHAND | SIGCHLD, true, false},
		{CLONE_THREAD | CLONE_SIGHAND, true, true},
	};
	for (const auto &row : rows) {
		static share_view v;
		init_completion(&v.seen);
		init_completion(&v.go);
		int before = atomic_read(&current->sighand->count);
		long pid = kernel_thread(record_records, &v, row.flags);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		wait_for_completion(&v.seen);
		bool shared = v.sighand == current->sighand;
		// With a count of 1 before the fork, a sharing child must see 2. A copying child must see
		// 1 on a record of its own.
		if (shared != row.shares_sighand || v.sighand_count != (shared ? before + 1 : 1))
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: actions %s, count %d (before %d)", row.flags,
				   shared ? "shared" : "copied", v.sighand_count, before);
		// A copy starts with the same actions as the original. The child's table is read here
		// while the child is still held on go.
		if (!shared)
			KEXPECT(t, !memcmp(v.sighand->action, current->sighand->action, sizeof(v.sighand->action)));
		KEXPECT_EQ(t, v.signal == current->signal, row.thread);
		// A thread shows the caller's group id, whereas a new process leads a group numbered by
		// its own pid.
		KEXPECT_EQ(t, v.tgid, row.thread ? current->tgid : pid);
		KEXPECT_EQ(t, v.exit_signal, row.thread ? -1 : SIGCHLD);
		KEXPECT(t, v.pending_empty);
		complete(&v.go);
		// A thread can't be collected with wait4 by its creator, so only the process rows are
		// reaped.
		if (!row.thread)
			KEXPECT_EQ(t, reap(pid), 0);
	}
	// A thread reaps itself; wait until it has left the group.
	ktest_wait_until([&] { return thread_group_empty(current); });
	// Looked at again because the result of the wait above isn't used; a thread still in the group
	// after it must fail the test.
	KEXPECT(t, thread_group_empty(current));
}

void stopped_child_waits_in_stopped_state(struct ktest *t)
{
	long pid = kernel_thread(exit_at_once, nullptr, CLONE_STOPPED | SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	read_lock(&tasklist_lock);
	// The pointer is used after the unlock without a reference. It holds because the child hasn't
	// been collected yet; that happens only in the reap at the end.
	struct task_struct *p = find_task_by_vpid(pid);
	read_unlock(&tasklist_lock);
	// Gives a child that was wrongly started time to run and exit, which the state check would
	// then reveal.
	msleep(5);
	KEXPECT_EQ(t, p->state, TASK_STOPPED | TASK_WAKEKILL);
	KEXPECT(t, sigismember(&p->pending.signal, SIGSTOP));
	// SIGCONT cancels the pending SIGSTOP and wakes the child, which then runs its function for
	// the first time and exits with 0.
	KEXPECT_EQ(t, send_sig(SIGCONT, p, 1), 0);
	KEXPECT_EQ(t, reap(pid), 0);
}

struct pending_result {
	long ret;
	int threads_before, threads_after;
	bool children_left;
};

// A signal pending for the caller: the fork is refused and leaves nothing.
int fork_with_signal_pending(void *data)
{
	auto *r = static_cast<pending_result *>(data);
	{
		// The pending set may change only under the siglock, and the recalculation has to see the
		// set within the same hold.
		spin_irq_guard g(current->sighand->siglock);
		sigaddset(&current->pending.signal, SIGUSR1);
		// Brings the task's signal-pending mark in line with the set that was just changed by
		// hand.
		recalc_sigpending();
	}
	// Counted here and not in the parent, so that this process is in both numbers and only the
	// refused fork lies between them.
	r->threads_before = nr_threads;
	r->ret = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	r->threads_after = nr_threads;
	r->children_left = !list_empty(&current->children);
	// The signal was raised only to provoke the refusal; it is dropped so that the process ends
	// normally with status 0.
	flush_signals(current);
	return 0;
}

void fork_refused_while_signal_pending(struct ktest *t)
{
	static pending_result r;
	long pid = kernel_thread(fork_with_signal_pending, &r, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	// No completion is needed: the reap returns only after the child has ended, so the whole
	// result has been written by then.
	KEXPECT_EQ(t, reap(pid), 0);
	KEXPECT_EQ(t, r.ret, -ERESTARTNOINTR);
	KEXPECT_EQ(t, r.threads_after, r.threads_before);
	KEXPECT(t, !r.children_left);
}

struct unshare_result {
	struct completion thread_up, thread_go;
	long with_thread, alone, new_pid;
	bool fs_private;
};

int unshare_thread_body(void *data)
{
	auto *r = static_cast<unshare_result *>(data);
	complete(&r->thread_up);
	wait_for_completion(&r->thread_go);
	return 0;
}

int unshare_in_process(void *data)
{
	auto *r = static_cast<unshare_result *>(data);
	// A second thread in the group is what makes the first unshare impossible. It is held on
	// thread_go until that answer has been recorded.
	long tid = kernel_thread(unshare_thread_body, r, CLONE_THREAD | CLONE_SIGHAND);
	if (tid > 0) {
		wait_for_completion(&r->thread_up);
		r->with_thread = sys_unshare(CLONE_VM);
		complete(&r->thread_go);
		// The thread must have left the group before the next call, or that would meet the same
		// refusal. Completing thread_go only lets it start to exit.
		while (!thread_group_empty(current))
			msleep(1);
	}
	// The same flag as before now returns 0: a process with one thread has nobody in its group to
	// part from.
	r->alone = sys_unshare(CLONE_VM);
	r->new_pid = sys_unshare(CLONE_NEWPID);
	struct fs_struct *shared = current->fs;
	// Three conditions together: the call succeeded, the pointer changed, and the new record has
	// this process as its only user.
	r->fs_private = sys_unshare(CLONE_FS) == 0 && current->fs != shared && atomic_read(&current->fs->count) == 1;
	return 0;
}

void unshare_refuses_what_others_share(struct ktest *t)
{
	static unshare_result r;
	init_completion(&r.thread_up);
	init_completion(&r.thread_go);
	// CLONE_FS gives the child something to unshare. Without it the child would start with a
	// private record and the last check would prove nothing.
	long pid = kernel_thread(unshare_in_process, &r, CLONE_FS | SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	KEXPECT_EQ(t, reap(pid), 0);
	KEXPECT_EQ(t, r.with_thread, -EINVAL);
	KEXPECT_EQ(t, r.alone, 0);
	KEXPECT_EQ(t, r.new_pid, -EINVAL);
	KEXPECT(t, r.fs_private);
}

struct namespace_flags_result {
	long got[4];
	int threads_before, threads_after;
};

// Privileged first, then without the capability to administer the system.
int fork_with_namespace_flags(void *data)
{
	auto *r = static_cast<namespace_flags_result *>(data);
	// The order matches the rows in namespace_flags_refused_at_fork, which are compared by index,
	// so the two tables must be changed together.
	static const unsigned long flags[] = {CLONE_NEWIPC | CLONE_SYSVSEM, CLONE_NEWPID, CLONE_NEWPID, CLONE_NEWUTS};
	r->threads_before = nr_threads;
	for (int i = 0; i < 4; i++) {
		// Entries 0 and 1 run privileged, 2 and 3 without the capability. CLONE_NEWPID stands on
		// both sides of the change: it gives -EINVAL before and -EPERM after, so the privilege
		// check comes ahead of the other refusal.
		if (i == 2)
			cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
		r->got[i] = kernel_thread(exit_at_once, nullptr, flags[i] | SIGCHLD);
		// A fork that should have been refused is still collected, so it leaves no zombie; its
		// positive pid in got fails the comparison later.
		if (r->got[i] > 0)
			(void)reap(r->got[i]);
	}
	r->threads_after = nr_threads;
	return 0;
}

void namespace_flags_refused_at_fork(struct ktest *t)
{
	static namespace_flags_result r;
	KTEST_RUN_PROCESS(t, fork_with_namespace_flags, &r, 0);
	static const struct {
		const char *what;
		long want;
	} rows[] = {
		{"privileged NEWIPC|SYSVSEM", -EINVAL},
		{"privileged NEWPID", -EINVAL},
		{"unprivileged NEWPID", -EPERM},
		{"unprivileged NEWUTS", -EPERM},
	};
	for (int i = 0; i < 4; i++)
		if (r.got[i] != rows[i].want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", rows[i].what, r.got[i], rows[i].want);
	KEXPECT_EQ(t, r.threads_after, r.threads_before);
}

struct unshare_uts_result {
	long unshared, renamed;
	char own_name[__NEW_UTS_LEN + 1];
};

int unshare_uts_and_rename(void *data)
{
	auto *r = static_cast<unshare_uts_result *>(data);
	r->unshared = sys_unshare(CLONE_NEWUTS);
	static const char name[] = "unshared-host";
	// Skipped when the unshare failed, since the name would then be changed in the parent's
	// namespace. The length leaves out the terminator: sizeof(name) is 14, and 13 is passed.
	r->renamed = r->unshared ? -1 : sys_sethostname(as_user{name}, sizeof(name) - 1);
	memcpy(r->own_name, utsname()->nodename, sizeof(r->own_name));
	return 0;
}

void unshare_uts_leaves_parent_host_name(struct ktest *t)
{
	static unshare_uts_result r;
	char before[__NEW_UTS_LEN + 1];
	// Copied by value, because a pointer to the live name would compare equal to itself even if
	// the child had changed it.
	memcpy(before, utsname()->nodename, sizeof(before));
	KTEST_RUN_PROCESS(t, unshare_uts_and_rename, &r, 0);
	KEXPECT_EQ(t, r.unshared, 0);
	KEXPECT_EQ(t, r.renamed, 0);
	KEXPECT(t, !strcmp(r.own_name, "unshared-host"));
	KEXPECT(t, !strcmp(utsname()->nodename, before));
}

struct io_view {
	struct io_context *ioc;
	int refcount, nr_tasks;
};

int record_io_context(void *data)
{
	auto *v = static_cast<io_view *>(data);
	v->ioc = current->io_context;
	// With no context the counts keep the zeros set by the caller, and the null pointer is the
	// result.
	if (v->ioc) {
		v->refcount = atomic_read(&v->ioc->refcount);
		v->nr_tasks = atomic_read(&v->ioc->nr_tasks);
	}
	return 0;
}

struct io_result {
	io_view shared, copied;
	int refcount_after, nr_tasks_after;
};

// Runs as its own process, with a context of its own for the children to see.
int fork_with_io_context(void *data)
{
	auto *r = static_cast<io_result *>(data);
	// Static storage and not an allocated record, so its count must never fall to zero. The 1 set
	// below stands for this process's own reference.
	static struct io_context ioc;
	atomic_set(&ioc.refcount, 1);
	atomic_set(&ioc.nr_tasks, 1);
	ioc.ioprio = 0;
	current->io_context = &ioc;
	long pid = kernel_thread(record_io_context, &r->shared, CLONE_IO | SIGCHLD);
	if (pid > 0)
		(void)reap(pid);
	pid = kernel_thread(record_io_context, &r->copied, SIGCHLD);
	if (pid > 0)
		(void)reap(pid);
	// Read after both children have been collected: the count went from 1 to 2 for the sharing
	// child and has to be back at 1.
	r->refcount_after = atomic_read(&ioc.refcount);
	r->nr_tasks_after = atomic_read(&ioc.nr_tasks);
	// Detached before the exit, which would otherwise give back the last reference to an object
	// that was never allocated.
	current->io_context = nullptr;
	return 0;
}

// CLONE_IO shares the context (one more reference and task), which the
// child gives back at exit; without it a context with no priority class
// is not carried over.
void clone_io_shares_the_io_context(struct ktest *t)
{
	static io_result r;
	// The result is static, so it is cleared here: a child that never ran then leaves null and
	// zeros, not values from an earlier run.
	r = {};
	KTEST_RUN_PROCESS(t, fork_with_io_context, &r, 0);
	KEXPECT(t, r.shared.ioc != nullptr);
	KEXPECT_EQ(t, r.shared.refcount, 2);
	KEXPECT_EQ(t, r.shared.nr_tasks, 2);
	KEXPECT(t, !r.copied.ioc);
	KEXPECT_EQ(t, r.refcount_after, 1);
	KEXPECT_EQ(t, r.nr_tasks_after, 1);
}

// Only the low byte of the code is kept: 256 & 0xff is 0, so the parent sees a clean exit status
// of 0. There is no return because sys_exit doesn't come back.
int exit_with_256(void *data) { sys_exit(256); }

void exit_keeps_low_byte_only(struct ktest *t)
{
	long pid = kernel_thread(exit_with_256, nullptr, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid > 0)
		KEXPECT_EQ(t, reap(pid), 0);
}

// Leaves its real interval timer armed, repeating long after the exit.
int arm_real_timer_then_exit(void *data)
{
	// The first pair is the interval, the second the time to the first expiry. Both are 10
	// seconds, so the timer is still waiting when the process ends at once.
	struct itimerval every_10s = {{10, 0}, {10, 0}};
	// A function's return value becomes the raw wait status, so failure is given as exit code 1,
	// shifted into place, for the final reap to show.
	return do_setitimer(ITIMER_REAL, &every_10s, nullptr) ? 1 << 8 : 0;
}

// The group's exit stops an armed real timer: the zombie still has its
// signal record, and the timer in it must be off every queue before the
// record can be freed.
void exit_stops_an_armed_real_timer(struct ktest *t)
{
	long pid = kernel_thread(arm_real_timer_then_exit, nullptr, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	// The pid reference is only a step to the task and is dropped at once. The task reference
	// keeps p readable while its exit is watched; even a finished child is found here, as it
	// hasn't been collected.
	struct pid *id = find_get_pid((int)pid);
	struct task_struct *p = get_pid_task(id, PIDTYPE_PID);
	put_pid(id);
	KEXPECT(t, p != nullptr);
	if (p) {
		ktest_wait_until([&] { return READ_ONCE(p->exit_state) == EXIT_ZOMBIE; });
		KEXPECT_EQ(t, p->exit_state, EXIT_ZOMBIE);
		// Has to come before the reap, since collecting the child releases its signal record and
		// the timer inside it.
		if (p->exit_state == EXIT_ZOMBIE)
			KEXPECT(t, !hrtimer_active(&p->signal->real_timer));
		put_task_struct(p);
	}
	KEXPECT_EQ(t, reap(pid), 0);
}

int sleep_then_exit(void *data)
{
	// Gives the parent time to block in wait4, so that the child's end is what wakes it.
	msleep(20);
	return 0;
}


// The first two fields are input for the forked process; the other two are what it found.
struct ignore_result {
	unsigned long sa_flags;
	__sighandler_t handler;
	long wait_ret;
	bool sigchld_pending;
};

// Runs as its own process with its own actions.
int wait_while_children_reap_themselves(void *data)
{
	auto *r = static_cast<ignore_result *>(data);
	{
		// The action table changes under the siglock. Signal n is kept at index n - 1. The process
		// was forked without CLONE_SIGHAND, so this table is its own copy and the first process
		// still collects children normally.
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->sighand->action[SIGCHLD - 1].sa.sa_handler = r->handler;
		current->sighand->action[SIGCHLD - 1].sa.sa_flags = r->sa_flags;
	}
	long pid = kernel_thread(sleep_then_exit, nullptr, SIGCHLD);
	// Blocks until the child is gone by itself, then finds none left.
	r->wait_ret = pid > 0 ? sys_wait4(-1, as_user{nullptr}, 0, as_user{nullptr}) : pid;
	// SIGCHLD is sent to the whole process, so it is looked for in the shared set and not in the
	// task's private one.
	r->sigchld_pending = sigismember(&current->signal->shared_pending.signal, SIGCHLD);
	flush_signals(current);
	return 0;
}

void children_reap_themselves_when_ignored(struct ktest *t)
{
	// Both rows make children vanish without a wait, but only ignoring the signal also stops it
	// from being sent. With SA_NOCLDWAIT and another handler it still arrives.
	static const struct {
		const char *what;
		__sighandler_t handler;
		unsigned long sa_flags;
		bool sigchld_sent;
	} rows[] = {
		{"SIGCHLD ignored", SIG_IGN, 0, false},
		{"SA_NOCLDWAIT", SIG_KTHREAD, SA_NOCLDWAIT, true},
	};
	for (const auto &row : rows) {
		static ignore_result r;
		// The values follow the field order of ignore_result. The 0 for wait_ret isn't -ECHILD, so
		// a process that never got to its wait fails the row.
		r = {row.sa_flags, row.handler, 0, false};
		long pid = kernel_thread(wait_while_children_reap_themselves, &r, SIGCHLD);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		KEXPECT_EQ(t, reap(pid), 0);
		if (r.wait_ret != -ECHILD || r.sigchld_pending != row.sigchld_sent)
			ktest_fail(t, __FILE__, __LINE__, "%s: wait4 %ld, SIGCHLD %s", row.what, r.wait_ret,
				   r.sigchld_pending ? "sent" : "not sent");
	}
}

int wait_for_go(void *data)
{
	wait_for_completion(static_cast<struct completion *>(data));
	return 3 << 8;
}

// A non-zero pattern makes sure that a zero or a right value found afterwards was written by the
// call and wasn't there before.
void fill(struct siginfo *info) { memset(info, 0xaa, sizeof(*info)); }

void waitid_reports(struct ktest *t)
{
	static struct completion go;
	init_completion(&go);
	long pid = kernel_thread(wait_for_go, &go, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	struct siginfo info;
	fill(&info);
	// Nothing to report yet: 0 and the six fields zeroed.
	KEXPECT_EQ(t, sys_waitid(P_PID, (int)pid, as_user{&info}, WEXITED | WNOHANG, as_user{nullptr}), 0);
	KEXPECT(t, !info.si_signo && !info.si_errno && !info.si_code && !info.si_pid && !info.si_uid &&
			   !info.si_status);
	// Released only now, because the WNOHANG call above needs a child that exists but hasn't
	// ended.
	complete(&go);
	// WNOWAIT leaves the zombie for the next report.
	for (int round = 0; round < 2; round++) {
		// Filled again in each round, or the second report could pass on the values left by the
		// first.
		fill(&info);
		long ret = sys_waitid(P_PID, (int)pid, as_user{&info}, WEXITED | WNOWAIT, as_user{nullptr});
		// The caller receives only the low 16 bits of the code, hence the mask. si_status holds
		// the plain exit code 3, unlike the raw status 3 << 8 that wait4 gives in the reap below.
		if (ret || info.si_signo != SIGCHLD || info.si_code != (CLD_EXITED & 0xffff) || info.si_pid != pid ||
		    info.si_status != 3)
			ktest_fail(t, __FILE__, __LINE__, "report %d: %ld, signo %d code %d pid %d status %d", round,
				   ret, info.si_signo, info.si_code, info.si_pid, info.si_status);
	}
	// Proves that both WNOWAIT reports left the zombie in place. This one takes it, so the last
	// waitid finds no child.
	KEXPECT_EQ(t, reap(pid), 3 << 8);
	KEXPECT_EQ(t, sys_waitid(P_PID, (int)pid, as_user{&info}, WEXITED | WNOHANG, as_user{nullptr}), -ECHILD);
}

void wait_rejects_bad_arguments(struct ktest *t)
{
	struct siginfo info;
	// The calls are made while the table is initialised, so got already holds the answers when the
	// loop runs. Each row breaks one rule: an option wait4 doesn't take, an unknown kind of id, no
	// event to wait for, and a pid that isn't positive.
	static const struct {
		const char *what;
		long got, want;
	} rows[] = {
		{"wait4 option WEXITED", sys_wait4(-1, as_user{nullptr}, WEXITED, as_user{nullptr}), -EINVAL},
		{"waitid which 3", sys_waitid(3, 0, as_user{&info}, WEXITED, as_user{nullptr}), -EINVAL},
		{"waitid without an event", sys_waitid(P_ALL, 0, as_user{&info}, WNOHANG, as_user{nullptr}), -EINVAL},
		{"waitid pid 0", sys_waitid(P_PID, 0, as_user{&info}, WEXITED, as_user{nullptr}), -EINVAL},
	};
	for (const auto &row : rows)
		if (row.got != row.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", row.what, row.got, row.want);
}

struct leader_case {
	struct completion thread_up, thread_go;
};

int thread_waits(void *data)
{
	auto *c = static_cast<leader_case *>(data);
	complete_all(&c->thread_up); // the leader and the test both wait
	wait_for_completion(&c->thread_go);
	return 0;
}

// The leader ends first; its thread lives on.
int leader_exits_first(void *data)
{
	auto *c = static_cast<leader_case *>(data);
	// Waits until the thread is running, so that the leader can't end before the group has its
	// second member.
	if (kernel_thread(thread_waits, c, CLONE_THREAD | CLONE_SIGHAND) > 0)
		wait_for_completion(&c->thread_up);
	return 5 << 8;
}

void leader_reported_after_last_thread(struct ktest *t)
{
	static leader_case c;
	init_completion(&c.thread_up);
	init_completion(&c.thread_go);
	long pid = kernel_thread(leader_exits_first, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&c.thread_up);
	// Lets the leader get through its exit after the thread has reported in.
	msleep(10);
	int status = -1;
	// 0 means the child exists but has nothing to report: the dead leader is held back as long as
	// a thread of its group lives.
	KEXPECT_EQ(t, sys_wait4((int)pid, as_user{&status}, WNOHANG, as_user{nullptr}), 0);
	complete(&c.thread_go);
	// The status is the leader's own 5 << 8, not the 0 with which the last thread returned.
	KEXPECT_EQ(t, reap(pid), 5 << 8);
}

void zombie_pid_skipped_on_wrap(struct ktest *t)
{
	int saved_max = pid_max;
	// Numbers are handed out upwards from the last one used, so 400 makes 401 the next. The test
	// counts on 401 being free.
	init_pid_ns.last_pid = 400;
	long zombie = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	KEXPECT_EQ(t, zombie, 401);
	msleep(5); // let it become a zombie
	// The next number would be 401 again after the wrap.
	pid_max = 402;
	// With pid_max at 402 the highest number is 401, which the uncollected zombie still holds. The
	// search must wrap to a lower free number and not hand out 401 twice.
	init_pid_ns.last_pid = 400;
	long other = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	pid_max = saved_max;
	KEXPECT(t, other > 0 && other != zombie);
	KEXPECT_EQ(t, reap(zombie), 0);
	if (other > 0)
		KEXPECT_EQ(t, reap(other), 0);
	pid_max = 402;
	// The same setup once more, now that the zombie has been collected: 401 is free and must be
	// given out again. The fork in between moved last_pid, so it is set anew.
	init_pid_ns.last_pid = 400;
	long again = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	pid_max = saved_max;
	KEXPECT_EQ(t, again, zombie);
	if (again > 0)
		KEXPECT_EQ(t, reap(again), 0);
}

// Shared by the test, the parent it forks and that parent's child. child_go serves only the
// running child, child_task and hup_pending only the one that stops itself.
struct orphan_case {
	struct completion child_up, child_go;
	long child;
	bool stop_child;
	struct task_struct *child_task;
	bool hup_pending; // when the stopped child went on
};

int orphan_body(void *data)
{
	auto *c = static_cast<orphan_case *>(data);
	if (c->stop_child) {
		(void)sys_setpgid(0, 0); // a group of its own, in the parent's session
		// Stored before child_up is completed, because the parent follows this pointer as soon as
		// it wakes.
		c->child_task = current;
		complete(&c->child_up);
		// The task stops itself by setting its state and giving up the processor; it goes on after
		// schedule() only when something wakes it.
		set_current_state(TASK_STOPPED);
		schedule();
		// A signal sent to a process group lands in the shared set, one sent to a single task in
		// the private set, so both are joined before the test.
		sigset_t pending = current->pending.signal | current->signal->shared_pending.signal;
		c->hup_pending = sigismember(&pending, SIGHUP);
		flush_signals(current);
		return 0;
	}
	complete(&c->child_up);
	wait_for_completion(&c->child_go);
	return 0;
}

int parent_of_orphan(void *data)
{
	auto *c = static_cast<orphan_case *>(data);
	c->child = kernel_thread(orphan_body, c, SIGCHLD);
	if (c->child > 0)
		wait_for_completion(&c->child_up);
	// child_up is completed just before the child stops. If the parent ended in that gap, its
	// group would have no stopped member and no signals would be due.
	while (c->child > 0 && c->stop_child && !(c->child_task->state & TASK_STOPPED))
		msleep(1);
	return 0;
}

void orphans_go_to_the_first_process(struct ktest *t)
{
	static orphan_case c;
	init_completion(&c.child_up);
	init_completion(&c.child_go);
	c.stop_child = false;
	long pid = kernel_thread(parent_of_orphan, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	KEXPECT_EQ(t, reap(pid), 0);
	KEXPECT(t, c.child > 0);
	// The parent links can be changed by another task's exit, so both are read under the lock
	// along with the lookup. The child is still held on child_go and therefore can be found.
	read_lock(&tasklist_lock);
	struct task_struct *child = find_task_by_vpid((int)c.child);
	bool adopted = child && child->real_parent == current && child->parent == current;
	read_unlock(&tasklist_lock);
	KEXPECT(t, adopted);
	complete(&c.child_go);
	KEXPECT_EQ(t, reap(c.child), 0);
}

// The group of a stopped child loses its last outside link when the
// parent ends: it is told to hang up, then to continue.
void orphaned_group_with_stopped_member_is_woken(struct ktest *t)
{
	static orphan_case c;
	init_completion(&c.child_up);
	init_completion(&c.child_go);
	c.stop_child = true;
	c.hup_pending = false;
	long pid = kernel_thread(parent_of_orphan, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	KEXPECT_EQ(t, reap(pid), 0);
	// SIGCONT woke it, with the SIGHUP sent before waiting for it.
	KEXPECT_EQ(t, reap(c.child), 0);
	// Read only after the child has been collected, as the child records it between waking and
	// ending.
	KEXPECT(t, c.hup_pending);
}


// A new session, then the second call finds the caller already its leader.
int setsid_twice(void *data)
{
	long first = sys_setsid();
	long second = sys_setsid();
	// The new session and the new process group both carry the caller's own number, and the
	// process is marked as session leader.
	bool leads = current->signal->leader && task_session(current) == task_pid(current) &&
		     task_pgrp(current) == task_pid(current);
	return (first == current->pid && second == -EPERM && leads) ? 0 : 1 << 8;
}

void setsid_makes_a_session_once(struct ktest *t)
{
	long pid = kernel_thread(setsid_twice, nullptr, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid > 0)
		KEXPECT_EQ(t, reap(pid), 0);
}

int spin_a_little(void *data)
{
	// Spins and doesn't sleep, since only time on the processor is charged. 30 jiffies over three
	// ticks is 10 jiffies a tick, enough for the coarser clock of times() to show something.
	u64 until = jiffies_64 + 30; // three clock ticks of times()
	while (jiffies_64 < until)
		cpu_relax();
	return 0;
}

// A collected child's time shows in the children's usage and times.
void collected_child_counts_in_usage(struct ktest *t)
{
	struct rusage before, after;
	KEXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, as_user{&before}), 0);
	long pid = kernel_thread(spin_a_little, nullptr, SIGCHLD);
	KEXPECT(t, pid > 0);
	struct rusage child;
	memset(&child, 0xaa, sizeof(child));
	// Collecting the child is what adds its time to this process's children totals, so the second
	// getrusage has to come after it.
	KEXPECT_EQ(t, sys_wait4((int)pid, as_user{nullptr}, 0, as_user{&child}), pid);
	KEXPECT_EQ(t, sys_getrusage(RUSAGE_CHILDREN, as_user{&after}), 0);
	// User and system time are added up in microseconds, because the spin may be charged to
	// either: 0 s and 30000 us of system time alone count as 30000.
	long before_us = before.ru_utime.tv_sec * 1000000 + before.ru_utime.tv_usec + before.ru_stime.tv_sec * 1000000 +
			 before.ru_stime.tv_usec;
	long after_us = after.ru_utime.tv_sec * 1000000 + after.ru_utime.tv_usec + after.ru_stime.tv_sec * 1000000 +
			after.ru_stime.tv_usec;
	KEXPECT(t, after_us > before_us);
	KEXPECT_EQ(t, child.ru_maxrss, 0);
	// 5 is none of the values that select whose usage is wanted.
	KEXPECT_EQ(t, sys_getrusage(5, as_user{&after}), -EINVAL);
	struct tms tms;
	KEXPECT(t, sys_times(as_user{&tms}) > 0);
	KEXPECT(t, tms.tms_cutime + tms.tms_cstime > 0);
}

struct daemon_view {
	struct completion done;
	long allow_ret, allow_bad, disallow_bad, disallow_ret;
	__sighandler_t allowed_action, disallowed_action;
	bool unblocked;
	struct task_struct *parent;
	struct fs_struct *fs;
	int exit_signal;
};

int become_daemon(void *data)
{
	auto *v = static_cast<daemon_view *>(data);
	daemonize("ktest-%s", "daemon");
	v->allow_ret = allow_signal(SIGUSR1);
	// 65 lies just above the highest signal number, 64; the 0 passed to disallow_signal lies just
	// below the lowest. Both ends of the range are tried.
	v->allow_bad = allow_signal(65);
	// Taken between the two calls, since disallow_signal replaces this action and the second
	// reading below must differ.
	v->allowed_action = current->sighand->action[SIGUSR1 - 1].sa.sa_handler;
	// SIGUSR2 is the control: it was never asked for and must still be blocked.
	v->unblocked = !sigismember(&current->blocked, SIGUSR1) && sigismember(&current->blocked, SIGUSR2);
	v->disallow_ret = disallow_signal(SIGUSR1);
	v->disallow_bad = disallow_signal(0);
	v->disallowed_action = current->sighand->action[SIGUSR1 - 1].sa.sa_handler;
	v->parent = current->real_parent;
	v->fs = current->fs;
	v->exit_signal = current->exit_signal;
	complete(&v->done);
	return 0;
}

// A detached thread belongs to kthreadd, with the boot task's context, and
// lets through only the signals it asks for.
void daemonize_detaches_from_the_creator(struct ktest *t)
{
	static daemon_view v;
	init_completion(&v.done);
	long pid = kernel_thread(become_daemon, &v, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	// The completion is the only way to wait here: after daemonize the thread is another task's
	// child, and wait4 no longer finds it.
	wait_for_completion(&v.done);
	KEXPECT(t, v.parent == kthreadd_task);
	KEXPECT(t, v.fs == &init_fs);
	KEXPECT_EQ(t, v.exit_signal, SIGCHLD);
	KEXPECT_EQ(t, v.allow_ret, 0);
	KEXPECT_EQ(t, v.allow_bad, -EINVAL);
	KEXPECT(t, v.allowed_action == SIG_KTHREAD);
	KEXPECT(t, v.unblocked);
	KEXPECT_EQ(t, v.disallow_ret, 0);
	KEXPECT_EQ(t, v.disallow_bad, -EINVAL);
	KEXPECT(t, v.disallowed_action == SIG_IGN);
	// No longer this task's child: kthreadd's ignored SIGCHLD lets it go.
	KEXPECT_EQ(t, sys_wait4((int)pid, as_user{nullptr}, 0, as_user{nullptr}), -ECHILD);
}

// Secure computing: set once, and a child forked in mode 1 is in mode 1.
struct seccomp_view {
	long first, second;
	int child_mode;
	bool child_flag;
};

int report_seccomp(void *data)
{
	auto *v = static_cast<seccomp_view *>(data);
	v->child_mode = current->seccomp;
	v->child_flag = test_thread_flag(TI_SECCOMP);
	return 0;
}

int lock_into_seccomp(void *data)
{
	auto *v = static_cast<seccomp_view *>(data);
	// Done in a process of its own because the mode can't be left again; the first process must
	// stay outside it, as the test's last line checks.
	v->first = prctl_set_seccomp(SECCOMP_MODE_STRICT);
	v->second = prctl_set_seccomp(SECCOMP_MODE_STRICT);
	// The fork and the wait are direct calls within the kernel and don't pass the system call
	// entry, where strict mode is enforced, so they still work here.
	long pid = kernel_thread(report_seccomp, v, SIGCHLD);
	return pid > 0 && reap(pid) == 0 ? 0 : 1;
}

void seccomp_mode_is_set_once_and_inherited(struct ktest *t)
{
	// The -1 values match no expected result, so a step that never ran fails its check. The view
	// may live on the stack, because the reap below waits for the process that writes it, and that
	// process reaps its own child first.
	seccomp_view v = {-1, -1, -1, false};
	long pid = kernel_thread(lock_into_seccomp, &v, SIGCHLD);
	KEXPECT(t, pid > 0);
	KEXPECT_EQ(t, reap(pid), 0);
	KEXPECT_EQ(t, v.first, 0);
	KEXPECT_EQ(t, v.second, -EPERM);
	KEXPECT_EQ(t, v.child_mode, SECCOMP_MODE_STRICT);
	KEXPECT(t, v.child_flag);
	KEXPECT_EQ(t, current->seccomp, 0);
}

} // namespace

// Nothing else refers to the test functions, so a new test takes part only once it has a row here.
KTEST_SUITE(process, "process", KTEST_LATE,
	    {"start_up_leaves_init_and_kthreadd", start_up_leaves_init_and_kthreadd},
	    {"clone_fs_shares_or_copies", clone_fs_shares_or_copies},
	    {"sighand_without_vm_refused", sighand_without_vm_refused},
	    {"thread_limit_binds_even_root", thread_limit_binds_even_root},
	    {"process_limit_spares_root_and_resource_cap", process_limit_spares_root_and_resource_cap},
	    {"umask_exchanges_masked_value", umask_exchanges_masked_value},
	    {"set_tid_address_returns_own_id", set_tid_address_returns_own_id},
	    {"sighand_and_thread_share_records", sighand_and_thread_share_records},
	    {"stopped_child_waits_in_stopped_state", stopped_child_waits_in_stopped_state},
	    {"fork_refused_while_signal_pending", fork_refused_while_signal_pending},
	    {"unshare_refuses_what_others_share", unshare_refuses_what_others_share},
	    {"namespace_flags_refused_at_fork", namespace_flags_refused_at_fork},
	    {"unshare_uts_leaves_parent_host_name", unshare_uts_leaves_parent_host_name},
	    {"clone_io_shares_the_io_context", clone_io_shares_the_io_context},
	    {"exit_keeps_low_byte_only", exit_keeps_low_byte_only},
	    {"exit_stops_an_armed_real_timer", exit_stops_an_armed_real_timer},
	    {"children_reap_themselves_when_ignored", children_reap_themselves_when_ignored},
	    {"waitid_reports", waitid_reports},
	    {"wait_rejects_bad_arguments", wait_rejects_bad_arguments},
	    {"leader_reported_after_last_thread", leader_reported_after_last_thread},
	    {"zombie_pid_skipped_on_wrap", zombie_pid_skipped_on_wrap},
	    {"orphans_go_to_the_first_process", orphans_go_to_the_first_process},
	    {"orphaned_group_with_stopped_member_is_woken", orphaned_group_with_stopped_member_is_woken},
	    {"setsid_makes_a_session_once", setsid_makes_a_session_once},
	    {"collected_child_counts_in_usage", collected_child_counts_in_usage},
	    {"daemonize_detaches_from_the_creator", daemonize_detaches_from_the_creator},
	    {"seccomp_mode_is_set_once_and_inherited", seccomp_mode_is_set_once_and_inherited});

namespace {
// The first process may not end while it has no other thread to take over.
void first_process_exits(struct ktest *t) { do_exit(0); }
} // namespace

// Kept in a suite of its own: do_exit doesn't return, so no test could follow this one.
KTEST_SUITE_EXPLICIT(kill_init, "kill_init", KTEST_LATE, {"first_process_exits", first_process_exits});
