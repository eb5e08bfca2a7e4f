// Identities and capabilities in the running kernel: the start-up
// thread's own ids, another task's sets read by number, and a thread of
// its own leaving root (the start-up thread keeps its credentials, since
// the suites after this one run in it).
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/user.h>

namespace {

// The suite's functions run in the start-up thread itself, so these calls report that thread's own
// numbers.
void startup_thread_reads_its_own_ids(struct ktest *t)
{
	KEXPECT_EQ(t, sys_getpid(), 1);
	KEXPECT_EQ(t, sys_gettid(), 1);
	KEXPECT_EQ(t, sys_getppid(), 0); // its parent is the boot task
	KEXPECT_EQ(t, sys_getuid(), 0);
	KEXPECT_EQ(t, sys_getegid(), 0);
	// A size of zero with a null buffer asks only for the number of supplementary groups. With
	// none listed, the match for group 0 below has to come from the thread's own group id.
	KEXPECT_EQ(t, sys_getgroups(0, as_user{nullptr}), 0);
	KEXPECT(t, in_group_p(0));
	KEXPECT(t, !in_group_p(1));
}

void capget_reads_another_task_by_number(struct ktest *t)
{
	// A version 3 header takes each capability set as two 32-bit words, hence two data elements
	// compared word by word with kthreadd_task, expected to be pid 2.
	struct __user_cap_header_struct header = {QUARN_CAPABILITY_VERSION_3, 2};
	struct __user_cap_data_struct data[2] = {};
	KEXPECT_EQ(t, sys_capget(as_user{&header}, as_user{data}), 0);
	for (int i = 0; i < 2; i++) {
		KEXPECT_EQ(t, data[i].effective, kthreadd_task->cap_effective.cap[i]);
		KEXPECT_EQ(t, data[i].permitted, kthreadd_task->cap_permitted.cap[i]);
		KEXPECT_EQ(t, data[i].inheritable, kthreadd_task->cap_inheritable.cap[i]);
	}
	// The lookup fails only as long as no task holds this number.
	header.pid = 32767;
	KEXPECT_EQ(t, sys_capget(as_user{&header}, as_user{data}), -ESRCH);
}

// Lives on the test's stack. The thread fills it before complete(), and the test reads it only
// after waiting, so no lock is needed.
struct leaver {
	struct completion done;
	long result;
	u32 uid, euid, suid, fsuid, record_uid;
	kernel_cap_t effective, permitted;
};

int leave_root(void *data)
{
	auto *l = static_cast<leaver *>(data);
	// Setting the three ids moves fsuid along with the effective id. Root is left completely,
	// which is what empties both sets.
	l->result = sys_setresuid(1000, 1000, 1000);
	l->uid = current->uid, l->euid = current->euid, l->suid = current->suid, l->fsuid = current->fsuid;
	l->record_uid = current->user->uid;
	l->effective = current->cap_effective;
	l->permitted = current->cap_permitted;
	complete(&l->done);
	// Staying alive keeps the thread charged to its new user while the test reads root's process
	// count.
	ktest_wait_until_stopped();
	return 0;
}

void leaving_root_empties_permitted_and_effective(struct ktest *t)
{
	struct leaver l = {};
	init_completion(&l.done);
	// Taken before the thread exists: creating it adds one to root's count and the id change takes
	// that one away, so the two readings match. A charge left behind would show as one more.
	int root_processes = atomic_read(&root_user.processes);
	struct task_struct *k = kthread_run(leave_root, &l, "ktest-setresuid");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	wait_for_completion(&l.done);
	KEXPECT_EQ(t, l.result, 0);
	KEXPECT(t, l.uid == 1000 && l.euid == 1000 && l.suid == 1000 && l.fsuid == 1000);
	KEXPECT_EQ(t, l.record_uid, 1000u);
	KEXPECT(t, cap_isclear(l.effective));
	KEXPECT(t, cap_isclear(l.permitted));
	KEXPECT_EQ(t, atomic_read(&root_user.processes), root_processes); // charged to 1000 now
	KEXPECT_EQ(t, kthread_stop(k), 0);
	KEXPECT_EQ(t, current->uid, 0u);
	KEXPECT(t, cap_raised(current->cap_effective, CAP_SETUID));
}

} // namespace

KTEST_SUITE(identity, "identity", KTEST_LATE,
	    {"the start-up thread reads its own ids", startup_thread_reads_its_own_ids},
	    {"capget reads another task by number", capget_reads_another_task_by_number},
	    {"leaving root empties the permitted and effective sets", leaving_root_empties_permitted_and_effective});
