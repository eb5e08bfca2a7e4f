// The signal system calls: actions, masks, sending, waiting and the
// alternate stack. Each reads and checks its arguments before it changes
// anything.
#include <quarn/signal.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/pid.h>
#include <quarn/security.h>
#include <quarn/string.h>
#include <quarn/time.h>
#include <quarn/user_ptr.h>
#include <asm/thread_info.h>

extern "C" {

// Carries out the signal system calls on the current task's actions, blocked mask, pending sets
// and alternate stack, and sends signals to processes, groups and threads. The sys_ entry points
// copy user arguments into locals and hand kernel copies to the do_ helpers; results go back to
// user memory after the locks are dropped. The siglock in sighand covers changes to the actions
// and the blocked mask, and code that changes that mask calls recalc_sigpending before unlocking,
// so that the pending state matches the new mask. Code that walks or looks up tasks here holds
// tasklist_lock until it has finished with them.
int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t);
void rm_from_group_queues(struct task_struct *p, sigset_t mask);

// With a null act this only reads the action, which is allowed even for a signal whose action may
// not be changed. Signal 0 is refused because it has no slot in the table.
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct task_struct *t = current;
	// Signals count from 1 and slots from 0, so signal 1 uses slot 0. The index is in range only
	// because of the check above.
	struct k_sigaction *k = &t->sighand->action[sig - 1];
	spin_lock_irq(&t->sighand->siglock);
	// Copied before the new action is stored, under the same lock, so the caller gets exactly the
	// action it replaced.
	if (oact)
		*oact = *k;
	if (act) {
		// This edits the caller's structure, so act must point to a kernel copy. A handler's mask
		// therefore never holds the unblockable signals.
		sigdelsetmask(&act->sa.sa_mask, SIG_KERNEL_ONLY_MASK);
		*k = *act;
		// An ignored signal cannot stay pending anywhere in the group.
		__sighandler_t h = act->sa.sa_handler;
		// SIG_DFL counts as ignoring only where the default is to ignore: SIGCHLD set to SIG_DFL
		// loses its pending instances, SIGTERM keeps them.
		if (h == SIG_IGN || (h == SIG_DFL && sig_kernel_ignore(sig)))
			rm_from_group_queues(t, sigmask(sig));
	}
	spin_unlock_irq(&t->sighand->siglock);
	return 0;
}

long sys_rt_sigaction(int sig, user_in<struct sigaction> act, user_out<struct sigaction> oact, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	struct k_sigaction new_ka, old_ka;
	if (!act.is_null())
		if (int err = copy_from(&new_ka.sa, act); err < 0)
			return err;
	// Null user pointers become null kernel pointers, so one call can set, read, do both or merely
	// check the signal number.
	int ret = do_sigaction(sig, !act.is_null() ? &new_ka : nullptr, !oact.is_null() ? &old_ka : nullptr);
	// old_ka is filled only on success. If this copy fails, the error is returned although the new
	// action is already in force.
	if (!ret && !oact.is_null())
		return copy_to(oact, &old_ka.sa);
	return ret;
}

long sys_signal(int sig, __sighandler_t handler)
{
	struct k_sigaction new_sa, old_sa;
	new_sa.sa.sa_handler = handler;
	// The action falls back to the default once the signal is delivered, and the signal is not
	// blocked while its handler runs.
	new_sa.sa.sa_flags = SA_RESETHAND | SA_NODEFER;
	new_sa.sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa.sa_mask);
	int ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (long)(unsigned long)old_sa.sa.sa_handler;
}

// Doesn't filter the set: callers that pass on a user's mask go through do_sigprocmask, which
// strips the unblockable signals. An unknown how leaves the mask as it was, but oldset is still
// written.
int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *t = current;
	int error = 0;
	spin_lock_irq(&t->sighand->siglock);
	if (oldset)
		*oldset = t->blocked;
	// With signals 1 and 2 blocked and a set of 2 and 3, SIG_BLOCK gives 1, 2, 3; SIG_UNBLOCK
	// gives 1; SIG_SETMASK gives 2, 3.
	switch (how) {
	case SIG_BLOCK:
		sigaddsetmask(&t->blocked, *set);
		break;
	case SIG_UNBLOCK:
		sigdelsetmask(&t->blocked, *set);
		break;
	case SIG_SETMASK:
		t->blocked = *set;
		break;
	default:
		error = -EINVAL;
	}
	// Unblocking can make a waiting signal deliverable and blocking can hide the last one, so the
	// pending state is worked out again before the lock goes.
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	return error;
}
EXPORT_SYMBOL(sigprocmask);

// A null set means read only: how is then ignored, even if invalid, and oldset must not be null.
long do_sigprocmask(int how, const sigset_t *set, sigset_t *oldset)
{
	if (!set) {
		spin_lock_irq(&current->sighand->siglock);
		*oldset = current->blocked;
		spin_unlock_irq(&current->sighand->siglock);
		return 0;
	}
	sigset_t new_set = *set;
	sigdelsetmask(&new_set, SIG_KERNEL_ONLY_MASK);
	return sigprocmask(how, &new_set, oldset);
}

long sys_sigprocmask(int how, user_in<sigset_t> set, user_out<sigset_t> oset)
{
	sigset_t new_set, old_set;
	if (!set.is_null())
		if (int err = copy_from(&new_set, set); err < 0)
			return err;
	if (long err = do_sigprocmask(how, set.is_null() ? nullptr : &new_set, &old_set); err < 0)
		return err;
	if (!oset.is_null())
		return copy_to(oset, &old_set);
	return 0;
}

long sys_rt_sigprocmask(int how, user_in<sigset_t> set, user_out<sigset_t> oset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	return sys_sigprocmask(how, set, oset);
}

long sys_sgetmask(void) { return (long)current->blocked; }

long sys_ssetmask(int newmask)
{
	struct task_struct *t = current;
	spin_lock_irq(&t->sighand->siglock);
	sigset_t old = t->blocked;
	t->blocked = (sigset_t)(long)newmask & ~SIG_KERNEL_ONLY_MASK;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	return (int)old;
}

// Reports signals that are pending and blocked, from the thread's own set and the group's shared
// one. With 10 private, 12 and 15 shared, and 10 and 15 blocked, the result is 10 and 15.
void do_sigpending(sigset_t *set)
{
	struct task_struct *t = current;
	spin_lock_irq(&t->sighand->siglock);
	*set = (t->pending.signal | t->signal->shared_pending.signal) & t->blocked;
	spin_unlock_irq(&t->sighand->siglock);
}

// A size below the full set is accepted and copies just that many leading bytes; a larger one
// would read past the local variable.
static long sigpending_to_user(user_out<sigset_t> set, size_t sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t pending;
	do_sigpending(&pending);
	return copy_to(set.as<u8>(), (const u8 *)&pending, sigsetsize);
}

long sys_rt_sigpending(user_out<sigset_t> set, size_t sigsetsize) { return sigpending_to_user(set, sigsetsize); }

long sys_sigpending(sigset_t *set) { return sigpending_to_user(user_out<sigset_t>(set), sizeof(*set)); }

// A set from user memory, without the signals nobody may block or wait for.
static int read_user_set(sigset_t *set, user_in<sigset_t> uset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	if (int err = copy_from(set, uset); err < 0)
		return err;
	sigdelsetmask(set, SIG_KERNEL_ONLY_MASK);
	return 0;
}

static void user_info(struct siginfo *info, int sig, int code)
{
	// Cleared first because callers pass an uninitialized record from their stack, and only four
	// fields are set below.
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_code = code;
	info->si_pid = pid_vnr(task_tgid(current));
	info->si_uid = current->uid;
}

// kill(-1): every process but process 1 and the caller's own.
static int kill_every_process(int sig, struct siginfo *info)
{
	// retval keeps the last result other than -EPERM. Results of 0, -EPERM, 0 give count 3 and
	// refused 1, so the call returns 0.
	int retval = 0, count = 0, refused = 0;
	read_lock(&tasklist_lock);
	struct task_struct *p;
	for_each_process(p) {
		if (pid_vnr(task_pid(p)) <= 1 || p->tgid == current->tgid)
			continue;
		int err = group_send_sig_info(sig, info, p);
		++count;
		if (err == -EPERM)
			refused++;
		else
			retval = err;
	}
	read_unlock(&tasklist_lock);
	if (!count)
		return -ESRCH;
	// Refused everywhere is a failure, not the success it would read as.
	return refused == count ? -EPERM : retval;
}

long sys_kill(int pid, int sig)
{
	struct siginfo info;
	user_info(&info, sig, SI_USER);
	if (pid > 0)
		return kill_proc_info(sig, &info, pid);
	if (pid == -1)
		return kill_every_process(sig, &info);
	read_lock(&tasklist_lock);
	// Here pid is 0, for the caller's own group, or below -1: -25 addresses group 25.
	int ret = __kill_pgrp_info(sig, &info, pid ? find_vpid(-pid) : task_pgrp(current));
	read_unlock(&tasklist_lock);
	return ret;
}

static long do_tkill(int tgid, int pid, int sig)
{
	struct siginfo info;
	user_info(&info, sig, SI_TKILL);
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	int error = -ESRCH;
	// A positive tgid must match the thread's group, so a thread id reused by another process
	// gives -ESRCH. Signal 0 stops after the permission check and sends nothing.
	if (p && (tgid <= 0 || pid_vnr(task_tgid(p)) == tgid)) {
		error = check_kill_permission(sig, &info, p);
		// send_sig_info takes the siglock itself; tasklist_lock keeps the
		// actions from going away meanwhile.
		if (!error && sig && p->sighand)
			error = send_sig_info(sig, &info, p);
	}
	read_unlock(&tasklist_lock);
	return error;
}

long sys_tkill(int pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

long sys_tgkill(int tgid, int pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

long sys_rt_sigqueueinfo(int pid, int sig, user_in<struct siginfo> uinfo)
{
	struct siginfo info;
	if (int err = copy_from(&info, uinfo); err < 0)
		return err;
	// Only the kernel sends with a non-negative code.
	if (info.si_code >= 0)
		return -EPERM;
	// The user's record may name another signal; this makes it agree with the one sent.
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

long do_sigtimedwait(const sigset_t *these, struct siginfo *info, const struct timespec *ts)
{
	// dequeue_signal takes the signals to leave alone, so the wanted set is inverted.
	sigset_t mask = ~*these;
	struct task_struct *t = current;
	long timeout = 0;
	spin_lock_irq(&t->sighand->siglock);
	int sig = dequeue_signal(t, &mask, info);
	if (!sig) {
		timeout = MAX_SCHEDULE_TIMEOUT;
		// A nonzero time gets one extra tick, because the current tick is already partly over and
		// the sleep must not end early. A zero time stays 0 and only polls; a null ts waits
		// without limit.
		if (ts)
			timeout = (long)timespec_to_jiffies(ts) + (ts->tv_sec || ts->tv_nsec);
		if (timeout) {
			// The wanted signals wake the sleep even when blocked.
			t->real_blocked = t->blocked;
			sigdelsetmask(&t->blocked, *these);
			recalc_sigpending();
			spin_unlock_irq(&t->sighand->siglock);
			timeout = schedule_timeout_interruptible(timeout);
			spin_lock_irq(&t->sighand->siglock);
			// Taken before the old mask returns and under the same lock, so a wanted signal is
			// collected here rather than delivered to a handler.
			sig = dequeue_signal(t, &mask, info);
			t->blocked = t->real_blocked;
			sigemptyset(&t->real_blocked);
			recalc_sigpending();
		}
	}
	spin_unlock_irq(&t->sighand->siglock);
	if (sig)
		return sig;
	// Time left over means that something else ended the sleep. Zero means that the time ran out
	// or the caller only polled.
	return timeout ? -EINTR : -EAGAIN;
}

long sys_rt_sigtimedwait(user_in<sigset_t> uthese, user_out<struct siginfo> uinfo, user_in<struct timespec> uts,
			 size_t sigsetsize)
{
	sigset_t these;
	if (int err = read_user_set(&these, uthese, sigsetsize); err < 0)
		return err;
	struct timespec ts;
	if (!uts.is_null()) {
		if (int err = copy_from(&ts, uts); err < 0)
			return err;
		if (ts.tv_nsec >= 1000000000l || ts.tv_nsec < 0 || ts.tv_sec < 0)
			return -EINVAL;
	}
	struct siginfo info;
	long sig = do_sigtimedwait(&these, &info, !uts.is_null() ? &ts : nullptr);
	if (sig > 0 && !uinfo.is_null() && copy_siginfo_to_user(uinfo, &info))
		return -EFAULT;
	return sig;
}

long sys_pause(void)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	return -ERESTARTNOHAND;
}

long sys_rt_sigsuspend(user_in<sigset_t> unewset, size_t sigsetsize)
{
	sigset_t newset;
	if (int err = read_user_set(&newset, unewset, sigsetsize); err < 0)
		return err;
	return do_sigsuspend(&newset);
}

long do_sigsuspend(const sigset_t *mask)
{
	sigset_t newset = *mask;
	sigdelsetmask(&newset, SIG_KERNEL_ONLY_MASK);
	struct task_struct *t = current;
	spin_lock_irq(&t->sighand->siglock);
	// Kept so that the caller's own mask can return after the wait; blocked holds the temporary
	// one until then.
	t->saved_sigmask = t->blocked;
	t->blocked = newset;
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	t->state = TASK_INTERRUPTIBLE;
	schedule();
	// The mask comes back once the handler's frame is built.
	current_thread_info()->status |= TST_RESTORE_SIGMASK;
	set_thread_flag(TI_SIGPENDING);
	return -ERESTARTNOHAND;
}

// The stack grows down from its top, so the top counts as inside and the base does not: with base
// 1000 and size 500, sp 1500 is on it and 1000 is not. Size 0 is never a match.
static int on_sig_stack(unsigned long sp)
{
	struct task_struct *t = current;
	return sp > t->sas_ss_sp && sp - t->sas_ss_sp <= t->sas_ss_size;
}

int do_sigaltstack(const stack_t *in, stack_t *out, unsigned long sp)
{
	struct task_struct *t = current;
	stack_t oss;
	// The old settings are gathered before any change, so out reports the previous stack even when
	// in replaces it.
	oss.ss_sp = (void *)t->sas_ss_sp;
	oss.ss_size = t->sas_ss_size;
	oss.ss_flags = !t->sas_ss_size ? SS_DISABLE : on_sig_stack(sp) ? SS_ONSTACK : 0;
	if (in) {
		stack_t ss = *in;
		// A stack that is in use cannot be replaced, since the running handler's frames are on it.
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0)
			return -EINVAL;
		// Size 0 is how the task records that it has no alternate stack; line by line, the
		// SS_DISABLE report above relies on it.
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = nullptr;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		t->sas_ss_sp = (unsigned long)ss.ss_sp;
		t->sas_ss_size = ss.ss_size;
	}
	if (out)
		*out = oss;
	return 0;
}

long no_restart_syscall(struct restart_block *param) { return -EINTR; }

long sys_restart_syscall(void)
{
	// The call that was interrupted left its continuation in restart_block; fn picks it up with
	// the saved arguments.
	struct restart_block *restart = &current_thread_info()->restart_block;
	return restart->fn(restart);
}

} // extern "C"
