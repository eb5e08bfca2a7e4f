// System control in the running kernel: reboot's checks and its
// ctrl-alt-del commands, a processor-time limit of 0, the nice clamp; and,
// asked for by name, the restart and the power-off without a hook.
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/init.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/reboot.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/sysctl.h>

namespace {

// One call to sys_reboot and its outcome. The magics are unsigned because values such as
// 0xfee1deaf do not fit an int; the call casts them.
struct reboot_case {
	const char *name;
	unsigned int magic1, magic2, cmd;
	long want;
	int cad_after; // the ctrl-alt-del setting afterwards
};

// Privileged callers; commands that return.
const struct reboot_case reboot_cases[] = {
	{"bad_magic1", 0xfee1deaf, REBOOT_MAGIC2, REBOOT_CMD_CAD_OFF, -EINVAL, 1},
	{"bad_magic2", REBOOT_MAGIC1, 0x20112001, REBOOT_CMD_CAD_OFF, -EINVAL, 1},
	{"unknown_command", REBOOT_MAGIC1, REBOOT_MAGIC2, 0x12345678, -EINVAL, 1},
	{"cad_off", REBOOT_MAGIC1, REBOOT_MAGIC2C, REBOOT_CMD_CAD_OFF, 0, 0},
	{"cad_on", REBOOT_MAGIC1, REBOOT_MAGIC2A, REBOOT_CMD_CAD_ON, 0, 1},
	{"cad_off_magic2b", REBOOT_MAGIC1, REBOOT_MAGIC2B, REBOOT_CMD_CAD_OFF, 0, 0},
};

// Each row starts with the setting at 1, so a refused call must leave 1 and a CAD_OFF that got
// through shows as 0.
void reboot_checks_magic_and_sets_ctrl_alt_del(struct ktest *t)
{
	for (const auto &c : reboot_cases) {
		ctrl_alt_del_restarts = 1;
		long ret = sys_reboot((int)c.magic1, (int)c.magic2, c.cmd, as_user{nullptr});
		if (ret != c.want || ctrl_alt_del_restarts != c.cad_after)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, setting %d", c.name, ret,
				   ctrl_alt_del_restarts);
	}
	// The last row leaves 0 behind.
	ctrl_alt_del_restarts = 1;
}

// Lies on the stack of the case, which waits for done before it reads ret and cad or returns.
struct unprivileged {
	struct completion done;
	long ret;
	int cad;
};

// Changes the credentials of its own thread only, so the runner keeps its privileges. Both the ids
// and the capability sets are dropped, leaving no ground on which the call could be allowed.
int unprivileged_reboot(void *data)
{
	auto *u = static_cast<struct unprivileged *>(data);
	current->uid = current->euid = current->suid = current->fsuid = 1000;
	current->cap_effective = CAP_EMPTY_SET;
	current->cap_permitted = CAP_EMPTY_SET;
	ctrl_alt_del_restarts = 1;
	// The same magics and command that succeed in the "cad_off" row, so -EPERM can only come from
	// the missing privilege.
	u->ret = sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2C, REBOOT_CMD_CAD_OFF, as_user{nullptr});
	u->cad = ctrl_alt_del_restarts;
	// Has to be the last use of u: once woken, the case may return and its stack frame is gone.
	complete(&u->done);
	return 0;
}

void reboot_unprivileged_is_refused(struct ktest *t)
{
	struct unprivileged u = {};
	init_completion(&u.done);
	struct task_struct *k = kthread_run(unprivileged_reboot, &u, "ktest-reboot");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	wait_for_completion(&u.done);
	KEXPECT_EQ(t, u.ret, -EPERM);
	KEXPECT_EQ(t, u.cad, 1);
}

// In a process of its own, whose CPU time is next to none: a limit of one
// second on the runner, which has run longer, would be enforced at once.
int rlimit_checks_in_a_fresh_process(void *arg)
{
	auto *t = static_cast<struct ktest *>(arg);
	struct rlimit saved, now;
	KEXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, as_user{&saved}), 0);
	// RLIM_NLIMITS is one past the last valid resource.
	KEXPECT_EQ(t, sys_getrlimit(RLIM_NLIMITS, as_user{&now}), -EINVAL);
	// Soft limit 2 above hard limit 1. Neither this nor the bad resource number may alter the
	// stored limit, which is read back below.
	struct rlimit inverted = {2, 1};
	KEXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, as_user{&inverted}), -EINVAL);
	KEXPECT_EQ(t, sys_setrlimit(RLIM_NLIMITS, as_user{&saved}), -EINVAL);
	KEXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, as_user{&now}), 0);
	KEXPECT(t, now.rlim_cur == saved.rlim_cur && now.rlim_max == saved.rlim_max);

	// Asks for a soft limit of 0 with the hard limit kept; what is stored is 1, while the hard
	// limit stays as it was.
	struct rlimit zero = {0, saved.rlim_max};
	KEXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, as_user{&zero}), 0);
	KEXPECT_EQ(t, sys_getrlimit(RLIMIT_CPU, as_user{&now}), 0);
	KEXPECT_EQ(t, now.rlim_cur, 1);
	KEXPECT(t, now.rlim_max == saved.rlim_max);
	unsigned long cur, max;
	// The kernel's own accessor has to agree with what the system call reported.
	KEXPECT_EQ(t, task_rlimit(current, RLIMIT_CPU, &cur, &max), 0);
	KEXPECT_EQ(t, cur, 1);
	KEXPECT_EQ(t, sys_setrlimit(RLIMIT_CPU, as_user{&saved}), 0);
	return 0;
}

void rlimit_checks_and_cpu_zero_stores_one(struct ktest *t)
{
	KTEST_RUN_PROCESS(t, rlimit_checks_in_a_fresh_process, t, 0);
}

// Gives the cases a live process to act on; it ends within about one sleep of kthread_stop.
int idle_until_stopped(void *data)
{
	while (!kthread_should_stop())
		msleep(1);
	return 0;
}

// getpriority returns 20 - nice, so that valid results are positive and cannot be taken for
// errors. 25 is clamped to 19 and reads as 1, -25 is clamped to -20 and reads as 40, and nice 0
// reads as 20.
void setpriority_clamps_nice(struct ktest *t)
{
	struct task_struct *k = kthread_run(idle_until_stopped, nullptr, "ktest-nice");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	KEXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, k->pid, 25), 0);
	KEXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, k->pid), 1);
	KEXPECT_EQ(t, task_nice(k), 19);
	KEXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, k->pid, -25), 0);
	KEXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, k->pid), 40);
	KEXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, k->pid, 0), 0);
	KEXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, k->pid), 20);
	// 3 and -1 lie just outside the valid kinds, which run from 0 to 2; the pid is a live one, so
	// only the kind can be at fault.
	KEXPECT_EQ(t, sys_setpriority(3, k->pid, 0), -EINVAL);
	KEXPECT_EQ(t, sys_getpriority(-1, k->pid), -EINVAL);
	kthread_stop(k); // -EINTR when it had not run yet
	KEXPECT_EQ(t, sys_getpriority(PRIO_PROCESS, 0x7ffffff0), -ESRCH);
	KEXPECT_EQ(t, sys_setpriority(PRIO_PROCESS, 0x7ffffff0, 0), -ESRCH);
}

// Kernel threads stay in the boot task's group and session, number 0.
void group_and_session_ids(struct ktest *t)
{
	struct task_struct *k = kthread_run(idle_until_stopped, nullptr, "ktest-pgid");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k))
		return;
	// A pid of 0 means the caller. The 0 that comes back is the id of the group or session, not
	// just a sign of success.
	KEXPECT_EQ(t, sys_getpgid(0), 0);
	KEXPECT_EQ(t, sys_getpgrp(), 0);
	KEXPECT_EQ(t, sys_getsid(0), 0);
	KEXPECT_EQ(t, sys_getpgid(k->pid), 0);
	KEXPECT_EQ(t, sys_getsid(k->pid), 0);
	kthread_stop(k);
	KEXPECT_EQ(t, sys_getpgid(0x7ffffff0), -ESRCH);
	KEXPECT_EQ(t, sys_getsid(0x7ffffff0), -ESRCH);
}

// Never returns: the machine restarts.
void restart_prints_and_resets(struct ktest *t)
{
	long ret = sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_RESTART, as_user{nullptr});
	ktest_fail(t, __FILE__, __LINE__, "restart returned %ld", ret);
}

struct power_off {
	long ret;
	bool returned;
};

// Returns 1 on purpose: if sys_reboot came back, the exit code would be 1 and not the 0 that the
// case expects from a thread ended inside the call.
int power_off_caller(void *data)
{
	auto *p = static_cast<struct power_off *>(data);
	p->ret = sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_POWER_OFF, as_user{nullptr});
	p->returned = true;
	return 1;
}

void power_off_without_hook_halts_and_exits(struct ktest *t)
{
	// The firmware's power-off (ACPI S5) is set aside for the case.
	void (*hook)(void) = pm_power_off;
	// With no hook set, the power-off command falls back to halting, which is what the state and
	// the log are checked for.
	pm_power_off = nullptr;
	struct power_off p = {};
	ktest_capture_start();
	struct task_struct *k = kthread_create(power_off_caller, &p, "ktest-poweroff");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k)) {
		ktest_capture_stop();
		pm_power_off = hook;
		return;
	}
	// The thread ends by itself, so a reference is taken before it is woken; without it the task
	// could be freed while exit_state is still being polled. put_task_struct at the end drops it.
	get_task_struct(k);
	wake_up_process(k);
	ktest_wait_until([&] { return k->exit_state == EXIT_DEAD; });
	pm_power_off = hook;
	// Read before it is overwritten below, as the check for SYSTEM_HALT comes later.
	int state = system_state;
	// The suites go on to their verdict.
	system_state = SYSTEM_RUNNING;
	const char *log = ktest_capture_stop();
	KEXPECT_EQ(t, k->exit_state, EXIT_DEAD);
	KEXPECT_EQ(t, k->exit_code, 0);
	KEXPECT(t, !p.returned);
	KEXPECT_EQ(t, state, SYSTEM_HALT);
	KEXPECT_STR_CONTAINS(t, log, "System halted.\n");
	KEXPECT(t, !strstr(log, "Power down."));
	put_task_struct(k);
}

// A table's removal waits for the use a reader still holds; meanwhile no
// new use is granted.
struct unregistering {
	struct ctl_table_header *head;
	struct completion done;
};

// Runs in its own thread because unregistering blocks while the case holds a use; done is
// completed only after the table is gone.
int unregister_table(void *data)
{
	auto *u = static_cast<unregistering *>(data);
	unregister_sysctl_table(u->head);
	complete(&u->done);
	return 0;
}

void sysctl_unregister_waits_for_the_reader(struct ktest *t)
{
	static int value;
	static struct ctl_table rows[] = {
		{0, "ktest_unregister_wait", &value, sizeof(value), 0644, nullptr, nullptr, proc_dointvec, nullptr,
		 nullptr, nullptr},
		{},
	};
	// Static, so the lambda passed to ktest_wait_until can read it without a capture.
	static unregistering u;
	init_completion(&u.done);
	u.head = register_sysctl_table(rows);
	KEXPECT(t, u.head != nullptr);
	if (!u.head)
		return;
	KEXPECT(t, sysctl_head_grab(u.head) == u.head);
	struct task_struct *k = kthread_run(unregister_table, &u, "ktest-unregister");
	KEXPECT(t, !IS_ERR(k));
	if (IS_ERR(k)) {
		// The case's own use has to be given back first, or the unregister below would wait for it
		// for ever.
		sysctl_head_finish(u.head);
		unregister_sysctl_table(u.head);
		return;
	}
	// The checks below mean something only once the removal has begun; before that a new grab
	// would still be granted.
	KEXPECT(t, ktest_wait_until([] { return READ_ONCE(u.head->unregistering) != nullptr; }));
	KEXPECT(t, IS_ERR(sysctl_head_grab(u.head)));
	KEXPECT(t, !completion_done(&u.done));
	// Gives back the last use, which lets the waiting thread finish the removal and complete done.
	sysctl_head_finish(u.head);
	wait_for_completion(&u.done);
}

} // namespace

KTEST_SUITE(sys, "sys", KTEST_LATE,
	    {"reboot_checks_magic_and_sets_ctrl_alt_del", reboot_checks_magic_and_sets_ctrl_alt_del},
	    {"reboot_unprivileged_is_refused", reboot_unprivileged_is_refused},
	    {"rlimit_checks_and_cpu_zero_stores_one", rlimit_checks_and_cpu_zero_stores_one},
	    {"setpriority_clamps_nice", setpriority_clamps_nice},
	    {"group_and_session_ids", group_and_session_ids},
	    {"sysctl_unregister_waits_for_the_reader", sysctl_unregister_waits_for_the_reader});
// A suite of its own, as no case could run after the restart.
KTEST_SUITE_EXPLICIT(sys_restart, "sys_restart", KTEST_LATE,
		     {"restart_prints_and_resets", restart_prints_and_resets});
KTEST_SUITE_EXPLICIT(sys_power_off, "sys_power_off", KTEST_LATE,
		     {"power_off_without_hook_halts_and_exits", power_off_without_hook_halts_and_exits});
