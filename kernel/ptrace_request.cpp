// The trace call: attaching and detaching, the check that a request
// addresses a stopped tracee of the caller, the requests every
// architecture shares, the event stops and the untracing at exit.
#include <quarn/ptrace.h>
#include <quarn/binfmts.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/memory.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/user_ptr.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/thread_info.h>

// A tracee in its tracing stop: woken by its tracer or by SIGKILL.
#define TRACED_STATE (TASK_TRACED | TASK_WAKEKILL)

// A tracee let go: a member of a stopped group goes back to the stop,
// any other runs on.
static void ptrace_untrace(struct task_struct *child)
{
	irqsave_guard g(child->sighand->siglock);
	if (child->state & TASK_TRACED) {
		if (child->signal->flags & SIGNAL_STOP_STOPPED)
			child->state = TASK_STOPPED | TASK_WAKEKILL;
		else
			(void)wake_up_state(child, TASK_TRACED);
	}
}

// Needs tasklist_lock held for writing, as ptrace_detach holds it. Clearing the whole ptrace word
// also drops the tracer's options, and the list entry is left empty because __ptrace_link insists
// on that for a later tracer.
extern "C" void __ptrace_unlink(struct task_struct *child)
{
	BUG_ON(!child->ptrace);
	child->ptrace = 0;
	child->parent = child->real_parent;
	list_del_init(&child->ptrace_entry);
	if (child->sighand && (child->state & TASK_TRACED))
		ptrace_untrace(child);
}

// The task-list lock for writing, taken while holding the task lock of a
// task: interrupts read it, so a try-lock with a spin keeps the two
// orders apart. False when the caller must drop the task lock and retry.
static bool tasklist_write_trylock(unsigned long *flags)
{
	local_irq_save(*flags);
	if (_write_trylock(&tasklist_lock.raw))
		return true;
	local_irq_restore(*flags);
	return false;
}

static void tasklist_write_unlock(unsigned long flags)
{
	write_unlock_irqrestore(&tasklist_lock, flags);
}

// Makes the caller a tracee of its real parent. When the list lock is not to be had, the task lock
// is dropped too, so each round must test PT_PTRACED afresh.
extern "C" int ptrace_traceme(void)
{
	struct task_struct *me = current;
	unsigned long flags;
	for (;;) {
		spin_lock(&me->alloc_lock);
		if (me->ptrace & PT_PTRACED) {
			spin_unlock(&me->alloc_lock);
			return -EPERM;
		}
		if (tasklist_write_trylock(&flags))
			break;
		spin_unlock(&me->alloc_lock);
		cpu_relax();
	}
	int ret = security_ptrace_traceme(me->parent);
	if (!ret) {
		me->ptrace |= PT_PTRACED;
		__ptrace_link(me, me->real_parent);
	}
	tasklist_write_unlock(flags);
	spin_unlock(&me->alloc_lock);
	return ret;
}

extern "C" int ptrace_attach(struct task_struct *task)
{
	// The attach's SIGSTOP would stop the first process for good, and
	// with it every orphan's reaping.
	if (same_thread_group(task, current) || same_thread_group(task, init_pid_ns.child_reaper))
		return -EPERM;
	unsigned long flags;
	for (;;) {
		spin_lock(&task->alloc_lock);
		if (tasklist_write_trylock(&flags))
			break;
		spin_unlock(&task->alloc_lock);
		cpu_relax();
	}
	int ret = -EPERM;
	// A task without an mm, or with a tracer already, is refused. __ptrace_may_access is called
	// directly because alloc_lock is held here and ptrace_may_access would take it again; its
	// error code is replaced by -EPERM.
	if (task->mm && !task->ptrace && !__ptrace_may_access(task, PTRACE_MODE_ATTACH)) {
		task->ptrace |= PT_PTRACED;
		if (capable(CAP_SYS_PTRACE))
			task->ptrace |= PT_PTRACE_CAP;
		__ptrace_link(task, current);
		// The stop is only requested, not awaited: until the tracee has stopped, requests other
		// than PTRACE_KILL get -ESRCH from ptrace_check_attach.
		force_sig_specific(SIGSTOP, task);
		ret = 0;
	}
	tasklist_write_unlock(flags);
	spin_unlock(&task->alloc_lock);
	return ret;
}

// Gives 0 only for a tracee of the caller, which must also be stopped unless kill is set. A
// job-control stop is turned into TRACED_STATE, so that SIGCONT cannot set the tracee running
// while the tracer works on it.
extern "C" int ptrace_check_attach(struct task_struct *child, int kill)
{
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if ((child->ptrace & PT_PTRACED) && child->parent == current) {
		ret = 0;
		if (child->sighand) {
			irqsave_guard g(child->sighand->siglock);
			if (child->state & TASK_STOPPED)
				child->state = TRACED_STATE;
			else if (!(child->state & TASK_TRACED) && !kill)
				ret = -ESRCH;
		} else if (!kill) {
			ret = -ESRCH;
		}
	}
	read_unlock(&tasklist_lock);
	// Done after the lock is dropped, since this may wait for the child to leave its CPU. A zero
	// result is taken to mean that it left the tracing stop.
	if (!ret && !kill && !wait_task_inactive(child, TRACED_STATE))
		ret = -ESRCH;
	return ret;
}

extern "C" int ptrace_detach(struct task_struct *child, unsigned int data)
{
	if (data > _NSIG)
		return -EIO;
	arch_ptrace_detach(child);
	clear_tsk_ti_flag(child, TI_SYSCALL_TRACE);
	write_lock_irq(&tasklist_lock);
	// The tracing may have ended before the lock was taken, and __ptrace_unlink has a BUG_ON for a
	// clear ptrace word. exit_code is stored before the unlink, which can already wake the child.
	if (child->ptrace) {
		child->exit_code = (int)data;
		__ptrace_unlink(child);
		if (!child->exit_state)
			(void)wake_up_process(child);
	}
	write_unlock_irq(&tasklist_lock);
	return 0;
}

// The modes are set anew each time, so none carries over from the last resume:
// PTRACE_SYSEMU_SINGLESTEP clears the syscall trace flag, sets the emulation flag and enables
// stepping, while PTRACE_CONT turns all three off. The wake comes last, because the child may run
// at once and must find its modes and signal in place.
static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (data > _NSIG)
		return -EIO;
	if (request == PTRACE_SYSCALL)
		set_tsk_ti_flag(child, TI_SYSCALL_TRACE);
	else
		clear_tsk_ti_flag(child, TI_SYSCALL_TRACE);
	if (request == PTRACE_SYSEMU || request == PTRACE_SYSEMU_SINGLESTEP)
		set_tsk_ti_flag(child, TI_SYSCALL_EMU);
	else
		clear_tsk_ti_flag(child, TI_SYSCALL_EMU);
	if (request == PTRACE_SINGLEBLOCK)
		user_enable_block_step(child);
	else if (request == PTRACE_SINGLESTEP || request == PTRACE_SYSEMU_SINGLESTEP)
		user_enable_single_step(child);
	else
		user_disable_single_step(child);
	child->exit_code = (int)data;
	(void)wake_up_process(child);
	return 0;
}

// The tracee's signal record of its stop, read or replaced under its
// signal lock.
static int ptrace_siginfo(struct task_struct *child, struct siginfo *info, bool set)
{
	// -ESRCH means the child has no signal state left, -EINVAL that it has no record to show. info
	// is kernel memory, since a user-space copy could sleep, which the locks held here forbid.
	int err = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->sighand) {
		irqsave_guard g(child->sighand->siglock);
		err = -EINVAL;
		if (child->last_siginfo) {
			if (set)
				*child->last_siginfo = *info;
			else
				*info = *child->last_siginfo;
			err = 0;
		}
	}
	read_unlock(&tasklist_lock);
	return err;
}

// Works through a 128-byte buffer: 300 bytes go as 128, 128 and 44. When the tracee's memory gives
// out, the count so far is returned, or -EIO if there is none; a fault on the caller's side
// returns -EFAULT even after earlier pieces went through.
extern "C" int ptrace_readdata(struct task_struct *tsk, unsigned long src, char *dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		int got = task_access_memory(tsk, src, buf, this_len, 0);
		if (!got)
			return copied ? copied : -EIO;
		if (copy_to_user(dst, buf, got))
			return -EFAULT;
		copied += got;
		src += got;
		dst += got;
		len -= got;
	}
	return copied;
}

extern "C" int ptrace_writedata(struct task_struct *tsk, char *src, unsigned long dst, int len)
{
	int copied = 0;
	while (len > 0) {
		char buf[128];
		int this_len = len > (int)sizeof(buf) ? (int)sizeof(buf) : len;
		if (copy_from_user(buf, src, this_len))
			return -EFAULT;
		int done = task_access_memory(tsk, dst, buf, this_len, 1);
		if (!done)
			return copied ? copied : -EIO;
		copied += done;
		src += done;
		dst += done;
		len -= done;
	}
	return copied;
}

extern "C" long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	switch (request) {
	case PTRACE_PEEKTEXT:
	case PTRACE_PEEKDATA: {
		unsigned long word;
		if (task_access_memory(child, addr, &word, sizeof(word), 0) != sizeof(word))
			return -EIO;
		// The word goes to the address in data, not into the return value, where it could pass for
		// an error code.
		return copy_to(user_out<unsigned long>((unsigned long *)data), &word);
	}
	case PTRACE_POKETEXT:
	case PTRACE_POKEDATA:
		if (task_access_memory(child, addr, &data, sizeof(data), 1) != sizeof(data))
			return -EIO;
		return 0;
	case PTRACE_CONT:
	case PTRACE_SYSCALL:
	case PTRACE_SINGLESTEP:
	case PTRACE_SYSEMU:
	case PTRACE_SYSEMU_SINGLESTEP:
	case PTRACE_SINGLEBLOCK:
		return ptrace_resume(child, request, data);
	case PTRACE_KILL:
		if (child->exit_state)
			return 0;
		return ptrace_resume(child, request, SIGKILL);
	case PTRACE_DETACH:
		return ptrace_detach(child, (unsigned int)data);
	case PTRACE_OLDSETOPTIONS:
	case PTRACE_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_GETEVENTMSG:
		return copy_to(user_out<unsigned long>((unsigned long *)data), &child->ptrace_message);
	case PTRACE_GETSIGINFO: {
		struct siginfo info;
		if (int err = ptrace_siginfo(child, &info, false); err)
			return err;
		return copy_siginfo_to_user(user_out<struct siginfo>((struct siginfo *)data), &info);
	}
	case PTRACE_SETSIGINFO: {
		struct siginfo info;
		if (copy_from(&info, user_in<struct siginfo>((const struct siginfo *)data)))
			return -EFAULT;
		return ptrace_siginfo(child, &info, true);
	}
	default:
		return -EIO;
	}
}

// The task of a pid, held, or none.
static struct task_struct *get_task_of_pid(long pid)
{
	// Checked before the cast to int, which would turn 0x100000001 into pid 1.
	if (pid <= 0 || pid > 0x7fffffff)
		return nullptr;
	read_lock(&tasklist_lock);
	struct task_struct *t = find_task_by_vpid((int)pid);
	if (t)
		get_task_struct(t);
	read_unlock(&tasklist_lock);
	return t;
}

// PTRACE_TRACEME ignores pid, and PTRACE_ATTACH skips the tracee check because there is no link
// yet. Any other request reaches arch only after ptrace_check_attach, so the child is stopped
// there unless the request is PTRACE_KILL.
extern "C" long ptrace_call(long request, long pid, long (*arch)(struct task_struct *, long, unsigned long, unsigned long),
		   unsigned long addr, unsigned long data)
{
	lock_kernel();
	long ret;
	if (request == PTRACE_TRACEME) {
		ret = ptrace_traceme();
	} else if (struct task_struct *child = get_task_of_pid(pid); !child) {
		ret = -ESRCH;
	} else {
		if (request == PTRACE_ATTACH)
			ret = ptrace_attach(child);
		else if ((ret = ptrace_check_attach(child, request == PTRACE_KILL)) == 0)
			ret = arch(child, request, addr, data);
		put_task_struct(child);
	}
	unlock_kernel();
	return ret;
}

static long arch_request64(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	// Keeps the low 32 bits and sign-extends them: 0xfffffff2 becomes -14.
	return (long)(int)arch_ptrace_request(child, request, addr, data);
}

extern "C" long sys_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	return ptrace_call(request, pid, arch_request64, addr, data);
}

// Events: a stop with (event << 8) | SIGTRAP when the tracer chose it.
extern "C" bool ptrace_event_wanted(int event)
{
	unsigned int p = current->ptrace;
	return (p & PT_PTRACED) && (p & PT_EVENT_FLAG(event));
}

extern "C" void ptrace_event(int event, unsigned long message)
{
	if (!ptrace_event_wanted(event))
		return;
	// Stored before the stop, so that the tracer can fetch it with PTRACE_GETEVENTMSG; event 3
	// stops with code 0x305.
	current->ptrace_message = message;
	ptrace_notify((event << 8) | SIGTRAP);
}

// The walk must be the kind that allows removal, because __ptrace_unlink takes each entry off the
// list. Detached zombies are gathered on dead, reusing the ptrace_entry just emptied, and are left
// to the caller.
extern "C" void exit_ptrace_tracees(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;
	bool ignoring = false, computed = false;
	list_for_each_entry_safe(p, n, &tracer->ptraced, ptrace_entry) {
		__ptrace_unlink(p);
		if (p->exit_state != EXIT_ZOMBIE)
			continue;
		// A zombie the tracer hid from its real parent is reported now.
		if (!task_detached(p) && thread_group_empty(p)) {
			if (!same_thread_group(p->real_parent, tracer)) {
				(void)do_notify_parent(p, p->exit_signal);
			} else {
				// Here the real parent is in the tracer's own group. Its SIGCHLD action is looked
				// up once, when first needed; if SIGCHLD is ignored, exit_signal -1 marks the
				// zombie detached for the test below.
				if (!computed) {
					const struct k_sigaction &act = tracer->sighand->action[SIGCHLD - 1];
					ignoring = act.sa.sa_handler == SIG_IGN || (act.sa.sa_flags & SA_NOCLDWAIT);
					computed = true;
				}
				if (ignoring)
					p->exit_signal = -1;
			}
		}
		if (task_detached(p)) {
			p->exit_state = EXIT_DEAD;
			list_add(&p->ptrace_entry, dead);
		}
	}
}
