// Signals as kernel-side processes meet them: queueing, the pending limit,
// job control, group deaths, forced faults, and the bodies' refusals. A case
// that signals or changes actions runs in a process of its own, which takes
// its signals through get_signal_to_deliver as a return to user mode would.
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/identity.h>
#include <quarn/kthread.h>
#include <quarn/ktest.h>
#include <quarn/panic.h>
#include <quarn/resource.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/string.h>
#include <quarn/sys.h>
#include <quarn/time.h>
#include <quarn/wait.h>
#include "ktest_signal_state.h"
#include <asm/desc.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace {

// Drives the signal code from both ends: a body in a child process sets up handlers and masks,
// sends signals and records what it saw, and the test function judges that record and the child's
// wait status. Most records are static structs that the test function resets before the child
// starts and reads once it has been reaped. Bodies that count pending signals block them first,
// look at the pending sets, and only then unblock and drain them through one shared helper. Where
// parent and child must alternate, completions fix the order. Bodies report a failed step as an
// exit code in the second byte of the status, so it cannot pass for death by a signal, which shows
// in the low byte.
int pump(struct siginfo *info)
{
	struct k_sigaction ka;
	return get_signal_to_deliver(info, &ka, nullptr, nullptr);
}

// Takes signals until one is handled, or gives up after about a second.
int pump_loop(void *)
{
	// A signal whose default is fatal never gets back here, as the process dies inside pump. A
	// handled one exits with its number, so SIGTERM (15) gives status 0x0f00 if handled but 0x000f
	// if it killed. Running out of rounds gives 0x0100.
	for (int i = 0; i < 1000; i++) {
		struct siginfo info;
		if (int sig = pump(&info))
			return sig << 8;
		schedule_timeout_interruptible(1);
	}
	return 1 << 8;
}

void block(sigset_t mask)
{
	// Failure is a BUG because every later check in a case depends on when its signals are let
	// through.
	if (sigprocmask(SIG_BLOCK, &mask, nullptr))
		BUG();
}

void unblock(sigset_t mask)
{
	if (sigprocmask(SIG_UNBLOCK, &mask, nullptr))
		BUG();
}

// Folds wait4's two results into one number to compare: the status word if this pid was reported,
// else the raw return, which is 0 for nothing to report under WNOHANG or a negative errno. The
// status starts at -1, so a report that never filled it in matches no expected value.
long reap(long pid, int options = 0)
{
	int status = -1;
	long ret = sys_wait4((int)pid, as_user{&status}, options, as_user{nullptr});
	return ret == pid ? status : ret;
}

struct queue_result {
	int classic_queued, rt_queued;
	int order[8], value[8], taken;
};

// Blocked, a classic signal sent five times is one; a real-time one is five.
int queue_while_blocked(void *data)
{
	auto *r = static_cast<queue_result *>(data);
	const sigset_t both = sigmask(SIGUSR1) | sigmask(SIGRTMIN);
	set_handler(SIGUSR1, SIG_KTHREAD);
	set_handler(SIGRTMIN, SIG_KTHREAD);
	// Both must be blocked before the first send, or deliveries could fall between sends and the
	// counts below would mean nothing.
	block(both);
	for (int i = 0; i < 5; i++) {
		struct siginfo si = {};
		// The code must be set: rt_sigqueueinfo refuses code 0 with -EPERM, as
		// bodies_refuse_bad_arguments checks.
		si.si_code = SI_QUEUE;
		si.si_int = i;
		if (sys_kill(current->pid, SIGUSR1) || sys_rt_sigqueueinfo(current->pid, SIGRTMIN, as_user{&si}))
			return 1 << 8;
	}
	r->classic_queued = queued(&current->signal->shared_pending, SIGUSR1);
	r->rt_queued = queued(&current->signal->shared_pending, SIGRTMIN);
	unblock(both);
	struct siginfo info;
	// The final 0 from pump is stored but not counted. The expected run leaves SIGUSR1 in
	// order[0], SIGRTMIN in order[1] to order[5], 0 in order[6], and taken at 6. The bound of 8
	// keeps surplus signals inside the arrays.
	while (r->taken < 8 && (r->order[r->taken] = pump(&info)))
		r->value[r->taken++] = info.si_int;
	return 0;
}

void classic_coalesces_real_time_queues(struct ktest *t)
{
	static queue_result r;
	r = {};
	KTEST_RUN_PROCESS(t, queue_while_blocked, &r, 0);
	KEXPECT_EQ(t, r.classic_queued, 1);
	KEXPECT_EQ(t, r.rt_queued, 5);
	KEXPECT_EQ(t, r.taken, 6);
	KEXPECT_EQ(t, r.order[0], SIGUSR1);
	// Entry 0 is SIGUSR1, so real-time entry i must carry value i - 1: entries 1 to 5 hold 0 to 4,
	// which proves they left in the order sent.
	for (int i = 1; i < r.taken; i++)
		if (r.order[i] != SIGRTMIN || r.value[i] != i - 1)
			ktest_fail(t, __FILE__, __LINE__, "dequeue %d: signal %d value %d", i, r.order[i], r.value[i]);
}

struct limit_result {
	long tgkill_ret, kill_ret, queue_ret;
	int self, tgkill_sender, kill_sender, kill_code;
	bool rt_pending;
};

// With no record to be had, a classic signal still pends.
int send_past_pending_limit(void *data)
{
	auto *r = static_cast<limit_result *>(data);
	const sigset_t all = sigmask(SIGUSR1) | sigmask(SIGUSR2) | sigmask(SIGRTMIN);
	set_handler(SIGUSR1, SIG_KTHREAD);
	set_handler(SIGUSR2, SIG_KTHREAD);
	set_handler(SIGRTMIN, SIG_KTHREAD);
	block(all);
	r->self = current->pid;
	// The limit belongs to this process's own signal state, so it needs no restoring. It must drop
	// before the first send.
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
	struct siginfo si = {};
	si.si_code = SI_QUEUE;
	r->tgkill_ret = sys_tgkill(current->tgid, current->pid, SIGUSR1);
	r->kill_ret = sys_kill(current->pid, SIGUSR2);
	r->queue_ret = sys_rt_sigqueueinfo(current->pid, SIGRTMIN, as_user{&si});
	// Sampled while still blocked, because the drain below would empty the set.
	r->rt_pending = sigismember(&current->signal->shared_pending.signal, SIGRTMIN);
	unblock(all);
	struct siginfo info;
	for (int sig; (sig = pump(&info));) {
		if (sig == SIGUSR1)
			r->tgkill_sender = info.si_pid;
		if (sig == SIGUSR2) {
			r->kill_sender = info.si_pid;
			r->kill_code = info.si_code;
		}
	}
	return 0;
}

void pending_limit_refuses_records_only(struct ktest *t)
{
	static limit_result r;
	r = {};
	// -1 means the signal was never taken. That keeps it apart from the 0 expected of tgkill,
	// whose signal arrives without a record and so names no sender, while kill's still names its
	// sender under the same limit.
	r.tgkill_sender = r.kill_sender = -1;
	KTEST_RUN_PROCESS(t, send_past_pending_limit, &r, 0);
	KEXPECT_EQ(t, r.tgkill_ret, 0);
	KEXPECT_EQ(t, r.tgkill_sender, 0);
	KEXPECT_EQ(t, r.kill_ret, 0);
	KEXPECT_EQ(t, r.kill_sender, r.self);
	KEXPECT_EQ(t, r.kill_code, SI_USER);
	KEXPECT_EQ(t, r.queue_ret, -EAGAIN);
	KEXPECT(t, !r.rt_pending);
}

struct stop_case {
	// Set by the parent while the child polls it, so volatile forces a fresh read each round.
	volatile bool done;
};

int run_until_done(void *data)
{
	auto *c = static_cast<stop_case *>(data);
	// The child stops and resumes inside pump. SIGCONT has no handler here, so pump then returns 0
	// and the loop goes on until done is set.
	while (!c->done) {
		struct siginfo info;
		if (int sig = pump(&info))
			return sig << 8;
		schedule_timeout_interruptible(1);
	}
	return 0;
}

// The parent sees the stop and the continue, the latter once.
void stop_and_continue_reported(struct ktest *t)
{
	static stop_case c;
	c.done = false;
	long pid = kernel_thread(run_until_done, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	KEXPECT_EQ(t, sys_kill((int)pid, SIGSTOP), 0);
	// A low byte of 0x7f means stopped, and the byte above holds the signal: 0x13 is 19, SIGSTOP.
	// The continue below has the fixed status 0xffff.
	KEXPECT_EQ(t, reap(pid, WUNTRACED), 0x137f);
	KEXPECT_EQ(t, sys_kill((int)pid, SIGCONT), 0);
	KEXPECT_EQ(t, reap(pid, WCONTINUED), 0xffff);
	int status = -1;
	// The wait above used up the continue report and the child is still running, so there is
	// nothing to report. WNOHANG makes that a 0 instead of a hang.
	KEXPECT_EQ(t, sys_wait4((int)pid, as_user{&status}, WCONTINUED | WUNTRACED | WNOHANG, as_user{nullptr}), 0);
	c.done = true;
	KEXPECT_EQ(t, reap(pid), 0);
}

struct tstp_result {
	int delivered;
	bool stopped;
};

// A new session's group has nobody outside it to continue it.
int stop_in_orphaned_group(void *data)
{
	auto *r = static_cast<tstp_result *>(data);
	// setsid fails for a process group leader, which a freshly made child is not.
	if (sys_setsid() < 0 || sys_kill(current->pid, SIGTSTP))
		return 1 << 8;
	struct siginfo info;
	r->delivered = pump(&info);
	r->stopped = current->signal->flags & SIGNAL_STOP_STOPPED;
	return 0;
}

void terminal_stop_ignored_in_orphaned_group(struct ktest *t)
{
	static tstp_result r;
	// -1 shows that the body never got as far as pump, since 0 is the result wanted.
	r = {-1, false};
	long pid = kernel_thread(stop_in_orphaned_group, &r, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	// WUNTRACED lets a wrong stop come back as a status; a plain wait would hang on the stopped
	// child. The branch below then kills and reaps it so that it does not linger.
	long status = reap(pid, WUNTRACED);
	if ((status & 0xff) == 0x7f) {
		ktest_fail(t, __FILE__, __LINE__, "the orphaned group stopped: %#lx", status);
		(void)sys_kill((int)pid, SIGKILL);
		status = reap(pid);
	}
	KEXPECT_EQ(t, status, 0);
	KEXPECT_EQ(t, r.delivered, 0);
	KEXPECT(t, !r.stopped);
}

struct group_case {
	struct completion up;
	long tids[2];
};

int leader_with_threads(void *data)
{
	auto *c = static_cast<group_case *>(data);
	// The ids are stored before the completion, so the tester reads them only after both are
	// written. A failed clone leaves a value of 0 or less, which the tester checks for.
	for (long &tid : c->tids)
		tid = kernel_thread(pump_loop, nullptr, CLONE_THREAD | CLONE_SIGHAND);
	complete(&c->up);
	return pump_loop(nullptr);
}

bool task_exists(long pid)
{
	read_lock(&tasklist_lock);
	// The pointer becomes a bool under the lock, so no task is touched after the lock is dropped.
	bool found = find_task_by_vpid((int)pid);
	read_unlock(&tasklist_lock);
	return found;
}

void fatal_default_kills_every_thread(struct ktest *t)
{
	static group_case c;
	init_completion(&c.up);
	long pid = kernel_thread(leader_with_threads, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&c.up);
	KEXPECT(t, c.tids[0] > 0 && c.tids[1] > 0);
	KEXPECT_EQ(t, sys_kill((int)pid, SIGTERM), 0);
	// A bare SIGTERM means the leader was killed, not that it exited. Its status is held back
	// until the other threads have gone, so they can be looked up at once.
	KEXPECT_EQ(t, reap(pid), SIGTERM);
	for (long tid : c.tids)
		if (tid > 0 && task_exists(tid))
			ktest_fail(t, __FILE__, __LINE__, "thread %ld outlived its group", tid);
}

struct unkillable_case {
	struct completion ready, sent;
	int after_kill;
	bool survived_segv;
};

int unkillable_body(void *data)
{
	auto *c = static_cast<unkillable_case *>(data);
	{
		// siglock guards the flags. The inner scope releases it before the completion, and the
		// flag is in place before the tester is told to send SIGKILL.
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		current->signal->flags |= SIGNAL_UNKILLABLE;
	}
	complete(&c->ready);
	wait_for_completion(&c->sent);
	struct siginfo info;
	// SIGKILL was sent before this call, so 0 means it was discarded. The second pump, after the
	// forced fault, must not return; survived_segv is set only if it does.
	c->after_kill = pump(&info);
	force_sig(SIGSEGV, current);
	(void)pump(&info);
	c->survived_segv = true;
	return 0;
}

void unkillable_group_dies_of_forced_fault(struct ktest *t)
{
	static unkillable_case c;
	init_completion(&c.ready);
	init_completion(&c.sent);
	c.after_kill = -1;
	c.survived_segv = false;
	long pid = kernel_thread(unkillable_body, &c, SIGCHLD);
	KEXPECT(t, pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&c.ready);
	KEXPECT_EQ(t, sys_kill((int)pid, SIGKILL), 0);
	complete(&c.sent);
	KEXPECT_EQ(t, reap(pid), SIGSEGV);
	KEXPECT_EQ(t, c.after_kill, 0);
	KEXPECT(t, !c.survived_segv);
}

int die_of(void *data)
{
	int sig = (int)(long)data;
	// The fault has to be forced, since a plain kill would not look like one to the parent. Either
	// way the signal is only pending here and takes effect in pump_loop.
	if (sig == SIGSEGV)
		force_sig(SIGSEGV, current);
	else if (sys_kill(current->pid, sig))
		return 1 << 8;
	return pump_loop(nullptr);
}

struct notify_result {
	long unprivileged, privileged;
	u8 flag_after_refusal, flag;
	long status[2];
	bool told[2];
};

// The parent of a child dying of a fault hears of it; of SIGTERM, not.
int notified_parent(void *data)
{
	auto *r = static_cast<notify_result *>(data);
	cap_lower(&current->cap_effective, CAP_SYS_ADMIN);
	r->unprivileged = sys_prctl(PR_SET_FAULT_NOTIFY, 0, 0, 0, 0);
	r->flag_after_refusal = current->fault_notify;
	cap_raise(&current->cap_effective, CAP_SYS_ADMIN);
	r->privileged = sys_prctl(PR_SET_FAULT_NOTIFY, 0, 0, 0, 0);
	r->flag = current->fault_notify;
	set_handler(SIGUSR1, SIG_KTHREAD);
	// Blocked, the notice stays pending, where the loop can look for it.
	block(sigmask(SIGUSR1));
	static const int deaths[] = {SIGSEGV, SIGTERM};
	for (int i = 0; i < 2; i++) {
		long pid = kernel_thread(die_of, (void *)(long)deaths[i], SIGCHLD);
		r->status[i] = pid > 0 ? reap(pid) : pid;
		// Read after the reap, by when the dying child has sent any notice. The flush then clears
		// it, or the SIGTERM round would find the one left by SIGSEGV.
		r->told[i] = sigismember(&current->pending.signal, SIGUSR1);
		flush_signals(current);
	}
	return 0;
}

void fault_notify_tells_parent_of_faults(struct ktest *t)
{
	static notify_result r;
	r = {};
	KTEST_RUN_PROCESS(t, notified_parent, &r, 0);
	KEXPECT_EQ(t, r.unprivileged, -EPERM);
	KEXPECT_EQ(t, r.flag_after_refusal, 0);
	KEXPECT_EQ(t, r.privileged, 0);
	KEXPECT_EQ(t, r.flag, 1);
	KEXPECT_EQ(t, r.status[0], SIGSEGV);
	KEXPECT(t, r.told[0]);
	KEXPECT_EQ(t, r.status[1], SIGTERM);
	KEXPECT(t, !r.told[1]);
}

struct trap_result {
	int sig, code;
	void *addr;
	int trap_number;
};

// A divide error in user mode becomes SIGFPE for the program.
int divide_in_user_mode(void *data)
{
	auto *r = static_cast<trap_result *>(data);
	set_handler(SIGFPE, SIG_KTHREAD);
	// A made-up trap frame: the user code segment makes the handler treat the fault as the
	// program's own, and ip must come back as the fault address.
	struct entry_regs regs = {};
	regs.cs = __USER_CS;
	regs.ip = 0x400123;
	do_divide_error(&regs, 0);
	r->trap_number = current->thread.trap_number;
	struct siginfo info;
	r->sig = pump(&info);
	r->code = info.si_code;
	r->addr = info.si_addr;
	return 0;
}

void user_divide_error_forces_sigfpe(struct ktest *t)
{
	static trap_result r;
	// trap_number starts at -1 because the divide error's vector is 0, which an untouched field
	// would otherwise match.
	r = {0, 0, nullptr, -1};
	KTEST_RUN_PROCESS(t, divide_in_user_mode, &r, 0);
	KEXPECT_EQ(t, r.sig, SIGFPE);
	KEXPECT_EQ(t, r.code, 0x30001);
	KEXPECT(t, r.addr == (void *)0x400123);
	KEXPECT_EQ(t, r.trap_number, 0);
}

int hit_bug(void *) { BUG(); }

int exit_at_once(void *) { return 0; }

// Without panic_on_oops the oops ends only the process that hit it.
void bug_ends_only_its_process(struct ktest *t)
{
	int saved = panic_on_oops;
	// Cleared before the child exists and put back only after it is reaped, so the oops cannot
	// happen under the saved setting.
	panic_on_oops = 0;
	long pid = kernel_thread(hit_bug, nullptr, SIGCHLD);
	long status = pid > 0 ? reap(pid) : pid;
	panic_on_oops = saved;
	KEXPECT_EQ(t, status, SIGSEGV);
	// A second child that starts and exits normally shows that process creation and reaping still
	// work after the oops.
	long after = kernel_thread(exit_at_once, nullptr, SIGCHLD);
	KEXPECT(t, after > 0);
	if (after > 0)
		KEXPECT_EQ(t, reap(after), 0);
}

void bodies_refuse_bad_arguments(struct ktest *t)
{
	struct sigaction act = {};
	act.sa_handler = SIG_IGN;
	struct siginfo si = {};
	si.si_code = 0;
	sigset_t these = sigmask(SIGUSR2);
	struct timespec zero = {0, 0};
	struct siginfo info;
	static char stack[2048];
	stack_t ss = {stack, 0, 2047};
	unsigned long sp = (unsigned long)__builtin_frame_address(0);
	// The calls run in order while this table is initialised; the loop only compares. They run in
	// the suite's own process, so each must leave nothing behind, which the last two checks look
	// for.
	const struct {
		const char *what;
		long got, want;
	} rows[] = {
		{"rt_sigaction of a 4-byte set", sys_rt_sigaction(SIGUSR2, as_user{&act}, as_user{nullptr}, 4), -EINVAL},
		{"rt_sigqueueinfo with code 0", sys_rt_sigqueueinfo(current->pid, SIGUSR2, as_user{&si}), -EPERM},
		{"rt_sigtimedwait for no time", sys_rt_sigtimedwait(as_user{&these}, as_user{&info}, as_user{&zero}, sizeof(these)), -EAGAIN},
		{"sigaltstack of 2047 bytes", do_sigaltstack(&ss, nullptr, sp), -ENOMEM},
	};
	for (const auto &row : rows)
		if (row.got != row.want)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, wanted %ld", row.what, row.got, row.want);
	KEXPECT(t, current->sighand->action[SIGUSR2 - 1].sa.sa_handler == SIG_DFL);
	KEXPECT(t, !sigismember(&current->pending.signal, SIGUSR2));
}

struct fault_result {
	long pending, action;
};

int kernel_address_at_user_limit(void *data)
{
	auto *r = static_cast<fault_result *>(data);
	// The limit is per thread and dies with this process. Both structs below lie on the kernel
	// stack, above the limit, so one call must fail copying out and the other copying in. Plain
	// stores through r are not affected.
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	sigset_t set;
	struct sigaction act = {};
	r->pending = sys_rt_sigpending(as_user{&set}, sizeof(set));
	r->action = sys_rt_sigaction(SIGUSR1, as_user{&act}, as_user{nullptr}, sizeof(sigset_t));
	return 0;
}

void kernel_address_faults_under_user_limit(struct ktest *t)
{
	static fault_result r;
	r = {};
	KTEST_RUN_PROCESS(t, kernel_address_at_user_limit, &r, 0);
	KEXPECT_EQ(t, r.pending, -EFAULT);
	KEXPECT_EQ(t, r.action, -EFAULT);
}

struct kill_all_case {
	struct completion up, go;
	long spared, refused;
	bool self_hit, other_hit;
};

int kill_all_target(void *data)
{
	auto *c = static_cast<kill_all_case *>(data);
	complete(&c->up);
	wait_for_completion(&c->go);
	// The child inherited the blocked mask, so a hit is still pending here rather than delivered.
	c->other_hit = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
	return 0;
}

// As uid 1000 without capabilities: its own child is the only target.
int kill_everyone(void *data)
{
	auto *c = static_cast<kill_all_case *>(data);
	if (sys_setresuid(1000, 1000, 1000))
		return 1 << 8;
	set_handler(SIGUSR1, SIG_KTHREAD);
	// Blocked before the child is made, so that the child inherits the mask and neither process
	// loses the evidence.
	block(sigmask(SIGUSR1));
	long pid = kernel_thread(kill_all_target, c, SIGCHLD);
	if (pid <= 0)
		return 2 << 8;
	wait_for_completion(&c->up);
	c->spared = sys_kill(-1, SIGUSR1);
	c->self_hit = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
	complete(&c->go);
	// The child must be gone before the second kill, which then finds no process it may signal and
	// gets -EPERM. Exit codes 1 to 3 tell which step failed.
	if (reap(pid) != 0)
		return 3 << 8;
	c->refused = sys_kill(-1, SIGUSR1);
	return 0;
}

void kill_every_process_spares_caller_and_init(struct ktest *t)
{
	static kill_all_case c;
	init_completion(&c.up);
	init_completion(&c.go);
	// 1 is neither result wanted, so a body that stops early cannot pass.
	c.spared = c.refused = 1;
	c.self_hit = c.other_hit = false;
	// Process 1 would let uid 1000 signal it: only sparing keeps it out.
	u32 saved_suid = current->suid;
	current->suid = 1000;
	long pid = kernel_thread(kill_everyone, &c, SIGCHLD);
	long status = pid > 0 ? reap(pid) : pid;
	current->suid = saved_suid;
	bool init_hit = sigismember(&current->signal->shared_pending.signal, SIGUSR1);
	if (init_hit) {
		spin_lock_guard<irq_mode::irq> g(current->sighand->siglock);
		// dequeue_signal takes the set to leave alone, so the complement of SIGUSR1 removes just
		// the stray signal and keeps it from later cases.
		sigset_t others = ~sigmask(SIGUSR1);
		struct siginfo info;
		(void)dequeue_signal(current, &others, &info);
	}
	KEXPECT_EQ(t, status, 0);
	KEXPECT_EQ(t, c.spared, 0);
	KEXPECT(t, c.other_hit);
	KEXPECT(t, !c.self_hit);
	KEXPECT(t, !init_hit);
	KEXPECT_EQ(t, c.refused, -EPERM);
}

struct timed_wait_result {
	long signalled, timed_out, ready;
};

// An interruptible timed wait ends at a pending signal, runs out when
// nothing comes, and returns the time left when the condition holds.
int timed_waits(void *data)
{
	auto *r = static_cast<timed_wait_result *>(data);
	DECLARE_WAIT_QUEUE_HEAD(wq);
	set_handler(SIGUSR1, SIG_KTHREAD);
	if (sys_kill(current->pid, SIGUSR1))
		return 1 << 8;
	volatile bool never = false;
	// The signal is already pending, so the wait ends at once; the long timeout keeps expiry from
	// being mistaken for that. It must be flushed before the next wait, which would otherwise end
	// the same way.
	r->signalled = wait_event_interruptible_timeout(wq, never, 10 * HZ);
	flush_signals(current);
	r->timed_out = wait_event_interruptible_timeout(wq, never, 2);
	volatile bool ready = true;
	// The condition already holds, so the wait returns its full 5 jiffies without sleeping.
	r->ready = wait_event_interruptible_timeout(wq, ready, 5);
	return 0;
}

void interruptible_timed_wait_ends_at_signal(struct ktest *t)
{
	static timed_wait_result r;
	r = {};
	KTEST_RUN_PROCESS(t, timed_waits, &r, 0);
	KEXPECT_EQ(t, r.signalled, -ERESTARTSYS);
	KEXPECT_EQ(t, r.timed_out, 0);
	KEXPECT_EQ(t, r.ready, 5);
}

} // namespace

KTEST_SUITE(signal, "signal", KTEST_LATE,
	    {"classic_coalesces_real_time_queues", classic_coalesces_real_time_queues},
	    {"pending_limit_refuses_records_only", pending_limit_refuses_records_only},
	    {"stop_and_continue_reported", stop_and_continue_reported},
	    {"terminal_stop_ignored_in_orphaned_group", terminal_stop_ignored_in_orphaned_group},
	    {"fatal_default_kills_every_thread", fatal_default_kills_every_thread},
	    {"unkillable_group_dies_of_forced_fault", unkillable_group_dies_of_forced_fault},
	    {"fault_notify_tells_parent_of_faults", fault_notify_tells_parent_of_faults},
	    {"user_divide_error_forces_sigfpe", user_divide_error_forces_sigfpe},
	    {"bodies_refuse_bad_arguments", bodies_refuse_bad_arguments},
	    {"kernel_address_faults_under_user_limit", kernel_address_faults_under_user_limit},
	    {"kill_every_process_spares_caller_and_init", kill_every_process_spares_caller_and_init},
	    {"bug_ends_only_its_process", bug_ends_only_its_process},
	    {"interruptible_timed_wait_ends_at_signal", interruptible_timed_wait_ends_at_signal});
