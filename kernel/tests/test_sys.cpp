// The system-control calls' argument checks on the host, under the real
// capability rules: who may reboot, which magic words pass, and which
// limit changes are refused before anything is stored; and the order of
// the shutdown steps before the machine stops.
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/notifier.h>
#include <quarn/reboot.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include "fake_tasks.h"
#include "host_shims.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// The machine is stopped only where a case allows it, and then only
// noted, as are the shutdown steps before it.
namespace {
// The stubs append here in the order the shutdown code calls them, so comparing the whole vector
// checks both the order and that no step is missing or repeated. It outlives a single run and has
// to be cleared before each one.
std::vector<std::string> steps;
// Starts false, so a test that reaches a machine stop by accident fails.
bool machine_may_stop;
// Unlike a real stop this returns, so the kernel function that called it returns to the test as
// well. ADD_FAILURE does not end the function, so a stop that was not allowed is still recorded in
// steps.
void machine_stops(const char *how)
{
	if (!machine_may_stop)
		ADD_FAILURE() << how;
	steps.push_back(how);
}
} // namespace
extern "C" {
// The shutdown code changes this, and the notifier copies its value into steps, so a test that
// stops the machine must put it back to 1.
int system_state = 1;
void (*pm_power_off)(void);
// The kexec command in the magic-word test expects this same -EINVAL.
int kernel_kexec(void) { return -EINVAL; }
void machine_restart(char *cmd) { machine_stops("machine_restart"); }
void machine_halt(void) { machine_stops("machine_halt"); }
void machine_power_off(void) { machine_stops("machine_power_off"); }
void device_shutdown_all(void) { steps.push_back("devices"); }
void sysdev_shutdown_all(void) { steps.push_back("system devices"); }
// No test expects this call or dump_stack, so reaching either one marks the running test as
// failed.
void machine_emergency_restart(void) { ADD_FAILURE() << "machine_emergency_restart"; }
void dump_stack(void) { ADD_FAILURE() << "dump_stack"; }
long schedule_timeout_interruptible(long timeout) { return schedule_timeout(timeout); }
// One caller at a time.
void lock_kernel(void) {}
void unlock_kernel(void) {}
// No other task: the process selectors find only the caller.
DEFINE_IRQ_RWLOCK(tasklist_lock);
// With both lookups returning null, a number never leads to a task.
struct task_struct *find_task_by_vpid(int nr) { return nullptr; }
struct pid *find_vpid(int nr) { return nullptr; }
int pid_vnr(struct pid *pid) { return 0; }
int task_nice(const struct task_struct *p) { return 0; }
int can_nice(const struct task_struct *p, int nice) { return 1; }
void set_user_nice(struct task_struct *p, long nice) {}
// The caller of do_exit does not expect it to return, so after noting the failure the stub ends
// the whole test process instead of letting execution run on.
void do_exit(long code)
{
	ADD_FAILURE() << "do_exit";
	abort();
}
}

namespace {

// Shared by the tests as the calling task. SetUp wipes it and caller_signal each time, so
// credentials, limits or a name changed in one test do not reach the next.
struct task_struct caller;
struct signal_struct caller_signal;

struct sys_calls : ::testing::Test {
	void SetUp() override
	{
		// A failed ASSERT in SetUp makes the framework skip the test body, so no case runs without
		// the capability rules in place.
		ASSERT_EQ(security_init(), 0);
		caller = {};
		// Limits are looked up through the group leader, and a task without one gets -ESRCH, so
		// the caller leads itself.
		caller.group_leader = &caller;
		// The assignment above zeroed the whole task, lock included, so the lock is initialised
		// after it.
		spin_lock_init(&caller.alloc_lock);
		// INIT_RLIMITS is a brace initialiser, which can fill a new array but cannot be assigned
		// to an existing member, hence the local copy and the memcpy.
		struct rlimit init[RLIM_NLIMITS] = INIT_RLIMITS;
		caller_signal = {};
		memcpy(caller_signal.rlim, init, sizeof(init));
		caller.signal = &caller_signal;
		// Each test starts fully privileged. A refusal seen before unprivileged() is called is
		// therefore about the arguments and not about rights.
		caller.cap_effective = caller.cap_permitted = caller.cap_bset = CAP_FULL_SET;
		host_pda.pcurrent = &caller;
		// Starts at 1 so that an accepted REBOOT_CMD_CAD_OFF shows up as a change to 0.
		ctrl_alt_del_restarts = 1;
	}
	void TearDown() override { host_pda.pcurrent = nullptr; }
	// Drops the user ids and the effective and permitted sets but leaves cap_bset full. Nothing
	// here raises them again; the next SetUp does.
	void unprivileged()
	{
		caller.uid = caller.euid = caller.suid = caller.fsuid = 1000;
		caller.cap_effective = caller.cap_permitted = CAP_EMPTY_SET;
	}
};

TEST_F(sys_calls, reboot_refuses_the_unprivileged_before_reading_magic)
{
	unprivileged();
	// The magic words are wrong here too, so -EPERM instead of -EINVAL shows that the capability
	// is checked first.
	EXPECT_EQ(sys_reboot(0, 0, REBOOT_CMD_CAD_OFF, user_in<void>(nullptr)), -EPERM);
	EXPECT_EQ(sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2C, REBOOT_CMD_CAD_OFF, user_in<void>(nullptr)), -EPERM);
	EXPECT_EQ(ctrl_alt_del_restarts, 1);
}

TEST_F(sys_calls, reboot_takes_only_the_four_second_magic_words)
{
	// The refused rows cover a second word one past an accepted value, the two words swapped, and
	// a wrong first word with a right second one.
	const struct {
		unsigned int magic1, magic2;
		long want;
	} rows[] = {
		{REBOOT_MAGIC1, REBOOT_MAGIC2, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2A, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2B, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2C, 0},
		{REBOOT_MAGIC1, REBOOT_MAGIC2C + 1, -EINVAL},
		{REBOOT_MAGIC2, REBOOT_MAGIC1, -EINVAL},
		{0, REBOOT_MAGIC2, -EINVAL},
	};
	for (const auto &r : rows) {
		// An accepted row leaves the flag at 0, so without this reset a later refused row would
		// appear to have changed it.
		ctrl_alt_del_restarts = 1;
		EXPECT_EQ(sys_reboot((int)r.magic1, (int)r.magic2, REBOOT_CMD_CAD_OFF, user_in<void>(nullptr)), r.want)
			<< std::hex << r.magic1 << " " << r.magic2;
		// Any nonzero want is a refusal, which must leave the flag at 1; want 0 means the command
		// ran and cleared it.
		EXPECT_EQ(ctrl_alt_del_restarts, r.want ? 1 : 0) << std::hex << r.magic2;
	}
	EXPECT_EQ(sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, 0x1, user_in<void>(nullptr)), -EINVAL);
	EXPECT_EQ(sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_KEXEC, user_in<void>(nullptr)), -EINVAL);
	EXPECT_EQ(sys_reboot((int)REBOOT_MAGIC1, (int)REBOOT_MAGIC2, REBOOT_CMD_CAD_ON, user_in<void>(nullptr)), 0);
	EXPECT_EQ(ctrl_alt_del_restarts, 1);
}

// Records the system state as it is while the chain runs, which is how the rows show that the
// notifiers are called before the state changes. NOTIFY_DONE lets the chain carry on.
int note_reboot_event(struct notifier_block *, unsigned long event, void *)
{
	steps.push_back("chain " + std::to_string(event) + " state " + std::to_string(system_state));
	return NOTIFY_DONE;
}

void note_power_off_prepare() { steps.push_back("power-off prepare"); }

TEST_F(sys_calls, devices_shut_down_before_system_devices_and_the_power_off_hook_between)
{
	// The block lives on this stack frame, so it must be unregistered before the test returns. The
	// loop uses only EXPECT, which does not return early, so the unregistration is reached.
	struct notifier_block nb = {.notifier_call = note_reboot_event};
	ASSERT_EQ(register_reboot_notifier(&nb), 0);
	machine_may_stop = true;
	using steps_t = std::vector<std::string>;
	// The hook is also set for restart and halt, where its step must not appear: only power-off
	// calls it. The last row leaves it null, and power-off must then skip that step and still
	// finish.
	const struct {
		void (*stop)();
		void (*prepare)();
		steps_t want;
		int state;
	} rows[] = {
		{[] { kernel_restart(nullptr); }, note_power_off_prepare,
		 {"chain 1 state 1", "devices", "system devices", "machine_restart"}, SYSTEM_RESTART},
		{kernel_halt, note_power_off_prepare, {"chain 2 state 1", "devices", "system devices", "machine_halt"},
		 SYSTEM_HALT},
		{kernel_power_off, note_power_off_prepare,
		 {"chain 3 state 1", "devices", "power-off prepare", "system devices", "machine_power_off"},
		 SYSTEM_POWER_OFF},
		{kernel_power_off, nullptr, {"chain 3 state 1", "devices", "system devices", "machine_power_off"},
		 SYSTEM_POWER_OFF},
	};
	for (const auto &r : rows) {
		steps.clear();
		system_state = 1;
		pm_power_off_prepare = r.prepare;
		r.stop();
		EXPECT_EQ(steps, r.want);
		EXPECT_EQ(system_state, r.state);
	}
	// These are globals, so the hook, the state and the permission to stop are put back for
	// whichever test runs next.
	pm_power_off_prepare = nullptr;
	system_state = 1;
	machine_may_stop = false;
	ASSERT_EQ(unregister_reboot_notifier(&nb), 0);
}

TEST_F(sys_calls, setrlimit_refusals_store_nothing)
{
	// Copied before any call, both to compare against after the refusals and to use later as the
	// attempt to raise the limit again.
	struct rlimit nofile = caller_signal.rlim[RLIMIT_NOFILE];
	// Each pair is soft limit, then hard limit. The inverted pair has a soft limit of 2048 above
	// its hard limit of 1024, which is invalid for any caller.
	struct rlimit inverted = {2048, 1024}, raised = {1024, 4096}, lowered = {512, 800};
	EXPECT_EQ(sys_setrlimit(RLIM_NLIMITS, user_in<struct rlimit>(&lowered)), -EINVAL);
	EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, user_in<struct rlimit>(&inverted)), -EINVAL);
	// Dropped only now, so the two -EINVAL results above cannot be mistaken for missing privilege.
	unprivileged();
	EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, user_in<struct rlimit>(&raised)), -EPERM);
	EXPECT_EQ(caller_signal.rlim[RLIMIT_NOFILE].rlim_cur, nofile.rlim_cur);
	EXPECT_EQ(caller_signal.rlim[RLIMIT_NOFILE].rlim_max, nofile.rlim_max);
	// Lowering needs no privilege, and then raising back does.
	EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, user_in<struct rlimit>(&lowered)), 0);
	EXPECT_EQ(caller_signal.rlim[RLIMIT_NOFILE].rlim_max, 800u);
	// The hard limit is 800 by now, so restoring the saved pair counts as a raise and is refused
	// even though those values were in force a moment ago.
	EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, user_in<struct rlimit>(&nofile)), -EPERM);
	struct rlimit got;
	EXPECT_EQ(sys_getrlimit(RLIMIT_NOFILE, user_out<struct rlimit>(&got)), 0);
	EXPECT_EQ(got.rlim_cur, 512u);
	EXPECT_EQ(sys_getrlimit(RLIM_NLIMITS, user_out<struct rlimit>(&got)), -EINVAL);
}

TEST_F(sys_calls, limits_are_the_group_leaders)
{
	// The thread's own signal pointer is null, so the limits read below can only come from its
	// leader.
	struct task_struct thread = {};
	thread.group_leader = &caller;
	unsigned long cur, max;
	ASSERT_EQ(task_rlimit(&thread, RLIMIT_STACK, &cur, &max), 0);
	// 8 shifted left by 20 is 8388608 bytes, the 8 MiB soft stack limit that SetUp copied from
	// INIT_RLIMITS.
	EXPECT_EQ(cur, 8ul << 20);
	EXPECT_EQ(max, RLIM_INFINITY);
	EXPECT_EQ(task_rlimit(&thread, RLIM_NLIMITS, &cur, &max), -EINVAL);
	thread.group_leader = nullptr;
	EXPECT_EQ(task_rlimit(&thread, RLIMIT_STACK, &cur, &max), -ESRCH);
}

TEST_F(sys_calls, priority_calls_refuse_unknown_selectors)
{
	EXPECT_EQ(sys_setpriority(3, 0, 0), -EINVAL);
	EXPECT_EQ(sys_setpriority(-1, 0, 0), -EINVAL);
	EXPECT_EQ(sys_getpriority(3, 0), -EINVAL);
}

TEST_F(sys_calls, prctl_options)
{
	// Signal 64 is the highest accepted and 65 the first refused; ~0ul checks that a huge unsigned
	// value is refused as well. PR_CAPBSET_READ gives 1 because SetUp fills the bounding set.
	const struct {
		int option;
		unsigned long arg2;
		long want;
	} rows[] = {
		{PR_SET_PDEATHSIG, 65, -EINVAL}, {PR_SET_PDEATHSIG, ~0ul, -EINVAL},
		{PR_SET_PDEATHSIG, 64, 0},	 {PR_GET_TIMING, 0, 0},
		{PR_SET_TIMING, 1, -EINVAL},	 {PR_SET_TIMING, 0, 0},
		{5, 0, -EINVAL},		 {6, 0, -EINVAL},
		{9, 0, -EINVAL},		 {12, 0, -EINVAL},
		{19, 0, -EINVAL},		 {20, 0, -EINVAL},
		{1000, 0, -EINVAL},		 {PR_CAPBSET_READ, CAP_KILL, 1},
	};
	for (const auto &r : rows)
		EXPECT_EQ(sys_prctl(r.option, r.arg2, 0, 0, 0), r.want) << r.option << " " << r.arg2;
	// Stored by the row with 64. The refused rows before it and the other options after it must
	// not have touched the field.
	EXPECT_EQ(caller.pdeath_signal, 64);
	int sig = 0;
	EXPECT_EQ(sys_prctl(PR_GET_PDEATHSIG, (unsigned long)&sig, 0, 0, 0), 0);
	EXPECT_EQ(sig, 64);
}

TEST_F(sys_calls, prctl_name_keeps_fifteen_bytes)
{
	strcpy(caller.comm, "before");
	// The name has 19 characters. The first 15 are kept, which leaves the last byte of comm for
	// the NUL.
	EXPECT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)"twenty-byte-name-xy", 0, 0, 0), 0);
	EXPECT_STREQ(caller.comm, "twenty-byte-nam");
	char out[TASK_COMM_LEN];
	// The fill is nonzero, so the NUL found by the comparison below must have been written by the
	// call.
	memset(out, 0xaa, sizeof(out));
	EXPECT_EQ(sys_prctl(PR_GET_NAME, (unsigned long)out, 0, 0, 0), 0);
	EXPECT_EQ(memcmp(out, "twenty-byte-nam", TASK_COMM_LEN), 0);
}

} // namespace
