// Processes from creation to collection: what each clone flag shares or
// copies, the limits a fork meets, and the tasks the start-up leaves.
#include <quarn/completion.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/fs_struct.h>
#include <quarn/identity.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/pid_namespace.h>
#include <quarn/printk.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/user.h>

namespace {

// What a child saw of itself, for its parent to compare.
struct child_view {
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
	complete(&v->seen);
	wait_for_completion(&v->go);
	return 0;
}

int exit_at_once(void *data) { return 0; }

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
	KEXPECT_EQ(t, current->pid, 1);
	read_lock(&tasklist_lock);
	struct task_struct *kthreadd = find_task_by_vpid(2);
	read_unlock(&tasklist_lock);
	KEXPECT(t, kthreadd && !strcmp(kthreadd->comm, "kthreadd"));
	KEXPECT(t, init_pid_ns.child_reaper == current);
	static const char *const kthreadd_children[] = {"ksoftirqd/0", "events/0", "migration/0"};
	for (const char *name : kthreadd_children) {
		struct task_struct *p = task_named(name);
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
	for (const auto &row : rows) {
		static child_view v;
		init_completion(&v.seen);
		init_completion(&v.go);
		int before = atomic_read(&current->fs->count);
		long pid = kernel_thread(record_and_wait, &v, row.flags);
		KEXPECT(t, pid > 0);
		if (pid <= 0)
			continue;
		wait_for_completion(&v.seen);
		if ((v.fs == current->fs) != row.shared || v.fs_count != (row.shared ? before + 1 : 1))
			ktest_fail(t, __FILE__, __LINE__, "flags %#lx: fs %s, count %d (parent's had %d)", row.flags,
				   v.fs == current->fs ? "shared" : "copied", v.fs_count, before);
		if (!row.shared)
			KEXPECT_EQ(t, v.fs->umask, current->fs->umask);
		complete(&v.go);
	}
}

// Refused before anything is made: no thread, no number, no charge. (The
// thread and mount-namespace rows are the kthread suite's.)
void sighand_without_vm_refused(struct ktest *t)
{
	int threads = nr_threads;
	// kernel_thread always adds CLONE_VM, so the check is reached directly.
	KEXPECT_EQ(t, PTR_ERR(copy_process(CLONE_SIGHAND, 0, nullptr, 0, nullptr, 0, 0)), -EINVAL);
	KEXPECT_EQ(t, nr_threads, threads);
}

void thread_limit_binds_even_root(struct ktest *t)
{
	int saved = max_threads;
	max_threads = nr_threads;
	long ret = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	max_threads = saved;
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
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
	r->as_root = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	// The uid change meets the limit too.
	current->signal->rlim[RLIMIT_NPROC].rlim_cur = RLIM_INFINITY;
	if (sys_setresuid(1000, 1000, 1000) == 0) {
		current->signal->rlim[RLIMIT_NPROC].rlim_cur = atomic_read(&current->user->processes);
		r->as_1000 = kernel_thread(exit_at_once, nullptr, SIGCHLD);
		cap_raise(&current->cap_effective, CAP_SYS_RESOURCE);
		r->with_resource = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	}
	complete(&r->done);
	return 0;
}

void process_limit_spares_root_and_resource_cap(struct ktest *t)
{
	static nproc_result r;
	init_completion(&r.done);
	r.as_root = r.as_1000 = r.with_resource = 0;
	long pid = kernel_thread(fork_at_process_limit, &r, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&r.done);
	KEXPECT(t, r.as_root > 0);
	KEXPECT_EQ(t, r.as_1000, -EAGAIN);
	KEXPECT(t, r.with_resource > 0);
}

void umask_exchanges_masked_value(struct ktest *t)
{
	int old = current->fs->umask;
	KEXPECT_EQ(t, sys_umask(01777), old);
	KEXPECT_EQ(t, current->fs->umask, 0777);
	KEXPECT_EQ(t, sys_umask(old), 0777);
}

void set_tid_address_returns_own_id(struct ktest *t)
{
	int *saved = current->clear_child_tid;
	static int word;
	KEXPECT_EQ(t, sys_set_tid_address(&word), current->pid);
	KEXPECT(t, current->clear_child_tid == &word);
	current->clear_child_tid = saved;
}

} // namespace

KTEST_SUITE(process, "process", KTEST_LATE,
	    {"start_up_leaves_init_and_kthreadd", start_up_leaves_init_and_kthreadd},
	    {"clone_fs_shares_or_copies", clone_fs_shares_or_copies},
	    {"sighand_without_vm_refused", sighand_without_vm_refused},
	    {"thread_limit_binds_even_root", thread_limit_binds_even_root},
	    {"process_limit_spares_root_and_resource_cap", process_limit_spares_root_and_resource_cap},
	    {"umask_exchanges_masked_value", umask_exchanges_masked_value},
	    {"set_tid_address_returns_own_id", set_tid_address_returns_own_id});
