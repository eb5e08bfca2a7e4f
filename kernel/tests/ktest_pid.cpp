// Process ids in the running kernel: the first threads' numbers, what a
// new thread is linked to and charged to, and a fork refused for want of
// a number giving everything back.
#include <quarn/delay.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/sched.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>
#include <quarn/user.h>

namespace {

int never_started(void *data) { return 0; }

struct task_struct *lookup(int nr)
{
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(nr);
	read_unlock(&tasklist_lock);
	return p;
}

// The suites run in the start-up thread.
void first_threads_are_pids_1_and_2(struct ktest *t)
{
	KEXPECT(t, lookup(1) == current);
	KEXPECT(t, is_container_init(current));
	KEXPECT(t, lookup(2) == kthreadd_task);
	KEXPECT(t, kthreadd_task && !strcmp(kthreadd_task->comm, "kthreadd"));
	KEXPECT(t, !is_container_init(kthreadd_task));
	KEXPECT_EQ(t, task_pid_nr_ns(kthreadd_task, &init_pid_ns), 2);
	KEXPECT(t, pid_task(find_vpid(2), PIDTYPE_PID) == kthreadd_task);
	KEXPECT(t, lookup(0) == nullptr);
	KEXPECT(t, task_pid(&init_task) == &init_struct_pid);
}

void new_thread_is_linked_and_charged(struct ktest *t)
{
	auto root_processes = []() -> long { return atomic_read(&root_user.processes); };
	long processes = ktest_steady(root_processes);
	struct task_struct *k = kthread_create(never_started, nullptr, "ktest-pid");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	int nr = k->pid;
	KEXPECT(t, lookup(nr) == k);
	KEXPECT_EQ(t, task_pid_nr_ns(k, &init_pid_ns), nr);
	KEXPECT_EQ(t, task_tgid_nr_ns(k, &init_pid_ns), nr);
	// Kernel threads stay in the boot task's process group and session.
	KEXPECT(t, task_pgrp(k) == &init_struct_pid);
	KEXPECT(t, task_session(k) == &init_struct_pid);
	KEXPECT_EQ(t, task_session_nr_ns(k, &init_pid_ns), 0);
	KEXPECT(t, k->user == &root_user);
	KEXPECT_EQ(t, (long)atomic_read(&root_user.processes), processes + 1);

	KEXPECT_EQ(t, kthread_stop(k), -EINTR);
	ktest_wait_until([&] { return lookup(nr) == nullptr; });
	KEXPECT(t, lookup(nr) == nullptr);
	rcu_read_lock();
	KEXPECT(t, find_vpid(nr) == nullptr);
	rcu_read_unlock();
	KEXPECT_EQ(t, ktest_settles_at(root_processes, processes), processes);
}

// With every number from the wrap point on taken, a fork fails with
// -ENOMEM and leaves no charge, thread or number behind.
void fork_without_a_number_gives_everything_back(struct ktest *t)
{
	static struct pid *held[PID_MAX_DEFAULT / 64];
	// Tasks released earlier drop their user reference only after a
	// grace period: let those land before counting.
	rcu_barrier();
	int saved_max = pid_max;
	int n = 0;
	pid_max = pid_max_min;
	while (n < (int)ARRAY_SIZE(held) && (held[n] = alloc_pid(&init_pid_ns)))
		n++;
	struct counts {
		int threads, processes, refs, free_numbers;
		bool operator==(const counts &) const = default;
	};
	auto read = [] {
		return counts{nr_threads, atomic_read(&root_user.processes), atomic_read(&root_user.count),
			      atomic_read(&init_pid_ns.pidmap[0].nr_free)};
	};
	long ret = 0;
	bool kept = ktest_unmoved_by(read, [&] { ret = kernel_thread(never_started, nullptr, SIGCHLD); });
	pid_max = saved_max;

	KEXPECT_EQ(t, ret, -ENOMEM);
	if (!kept) {
		const counts now = read();
		ktest_fail(t, __FILE__, __LINE__, "threads %d, root's processes %d and references %d, free numbers %d",
			   now.threads, now.processes, now.refs, now.free_numbers);
	}
	KEXPECT(t, n < (int)ARRAY_SIZE(held));
	for (int i = 0; i < n; i++)
		free_pid(held[i]);
}

} // namespace

KTEST_SUITE(pid, "pid", KTEST_LATE,
	    {"the first threads are pids 1 and 2", first_threads_are_pids_1_and_2},
	    {"a new thread is linked and charged", new_thread_is_linked_and_charged},
	    {"a fork without a number gives everything back", fork_without_a_number_gives_everything_back});
