// Signal delivery on the way back to user mode: the 64-bit frame on the
// user stack, the restart of interrupted calls, and the two calls that
// belong to frames (rt_sigreturn, sigaltstack).
#include <quarn/mce.h>
#include <quarn/utrace.h>
#include <quarn/errno.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/irqflags.h>
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/ia32_signal.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

#define X86_EFLAGS_DF 0x400ul

// The result as the interrupted call left it: a 32-bit call's only in
// the low half.
static long syscall_result(struct entry_regs *regs)
{
	if (current_thread_info()->status & TST_COMPAT)
		return (long)(int)regs->ax;
	return (long)regs->ax;
}

static void apply_restart(struct entry_regs *regs, bool handler, bool sa_restart)
{
	if ((long)regs->orig_ax < 0)
		return;
	bool rewind;
	long ax = syscall_restart_result(syscall_result(regs), (long)regs->orig_ax, handler, sa_restart,
					 test_thread_flag(TI_IA32), &rewind);
	regs->ax = (unsigned long)ax;
	if (rewind)
		regs->ip -= 2;
}

static void print_mapping_of(unsigned long ip)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = mm ? find_vma(mm, ip) : nullptr;
	if (vma && vma->vm_start <= ip)
		printk(" in [%lx+%lx]", vma->vm_start, vma->vm_end - vma->vm_start);
	else
		printk(" in [unknown]");
}

extern "C" void signal_fault(struct entry_regs *regs, void *frame, const char *where)
{
	struct task_struct *me = current;
	if (show_unhandled_signals && printk_ratelimit()) {
		printk(KERN_INFO "%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", me->comm, me->pid, where,
		       frame, regs->ip, regs->sp, regs->orig_ax);
		print_mapping_of(regs->ip);
		printk("\n");
	}
	force_sig(SIGSEGV, me);
}

extern "C" unsigned long get_stack_for_frame(struct k_sigaction *ka, struct entry_regs *regs, unsigned long size)
{
	struct task_struct *me = current;
	return sigframe_stack(regs->sp, ka->sa.sa_flags & SA_ONSTACK, me->sas_ss_sp, me->sas_ss_size, size);
}

static int alt_stack_flags(unsigned long sp)
{
	struct task_struct *me = current;
	if (!me->sas_ss_size)
		return SS_DISABLE;
	return (sp > me->sas_ss_sp && sp - me->sas_ss_sp <= me->sas_ss_size) ? SS_ONSTACK : 0;
}

static void fill_context(struct user_sigcontext *sc, struct entry_regs *regs, sigset_t mask, unsigned long fp)
{
	struct thread_state *t = &current->thread;
	sc->r8 = regs->r8, sc->r9 = regs->r9, sc->r10 = regs->r10, sc->r11 = regs->r11;
	sc->r12 = regs->r12, sc->r13 = regs->r13, sc->r14 = regs->r14, sc->r15 = regs->r15;
	sc->rdi = regs->di, sc->rsi = regs->si, sc->rbp = regs->bp, sc->rbx = regs->bx;
	sc->rdx = regs->dx, sc->rax = regs->ax, sc->rcx = regs->cx, sc->rsp = regs->sp;
	sc->rip = regs->ip, sc->eflags = regs->flags;
	sc->cs = (u16)regs->cs, sc->gs = 0, sc->fs = 0;
	sc->err = t->error_code, sc->trapno = t->trap_number;
	sc->oldmask = mask, sc->cr2 = t->fault_address;
	sc->fpstate = fp;
}

// 0, or -EFAULT when the frame cannot be written or has no way back.
static int setup_rt_frame(int sig, struct k_sigaction *ka, struct siginfo *info, sigset_t set,
			  struct entry_regs *regs)
{
	struct task_struct *me = current;
	unsigned long fp = 0, addr;
	if (me->thread.fpu.flags & PF_USED_MATH) {
		fp = get_stack_for_frame(ka, regs, FPSTATE_SIZE);
		addr = ((fp - sizeof(struct user_signal_frame)) & ~15ul) - 8;
		if (!access_ok((void *)fp, FPSTATE_SIZE))
			return -EFAULT;
		if (save_fpu_to_user((struct i387_fxsave_struct *)fp) < 0)
			return -EFAULT;
	} else {
		addr = get_stack_for_frame(ka, regs, sizeof(struct user_signal_frame)) - 8;
	}
	auto *frame = (struct user_signal_frame *)addr;
	if (!access_ok(frame, sizeof(*frame)))
		return -EFAULT;
	if ((ka->sa.sa_flags & SA_SIGINFO) && copy_siginfo_to_user(user_out<struct siginfo>(&frame->info), info))
		return -EFAULT;
	if (!(ka->sa.sa_flags & SA_RESTORER))
		return -EFAULT;

	// The head of the frame, up to the siginfo, is built here and
	// written at once; the unwritten words go out as zeros.
	struct {
		u64 pretcode;
		struct user_ucontext uc;
	} head;
	static_assert(sizeof(head) == SIGFRAME_OFFSET(info));
	memset(&head, 0, sizeof(head));
	head.pretcode = (u64)ka->sa.sa_restorer;
	head.uc.uc_stack.ss_sp = me->sas_ss_sp;
	head.uc.uc_stack.ss_flags = alt_stack_flags(regs->sp);
	head.uc.uc_stack.ss_size = me->sas_ss_size;
	fill_context(&head.uc.uc_mcontext, regs, set, fp);
	head.uc.uc_sigmask = set;
	if (copy_to_user(frame, &head, sizeof(head)))
		return -EFAULT;

	regs->ax = 0;
	regs->sp = addr;
	regs->cs = __USER_CS;
	regs->di = (unsigned long)sig;
	regs->si = (unsigned long)&frame->info;
	regs->dx = (unsigned long)&frame->uc;
	regs->ip = (unsigned long)ka->sa.sa_handler;
	return 0;
}

static void handle_signal(int sig, struct siginfo *info, struct k_sigaction *ka, sigset_t oldset,
			  struct entry_regs *regs)
{
	struct task_struct *me = current;
	apply_restart(regs, true, ka->sa.sa_flags & SA_RESTART);
	if ((regs->flags & X86_EFLAGS_TF) && test_and_clear_ti_thread_flag(current_thread_info(), TI_FORCED_TF))
		regs->flags &= ~X86_EFLAGS_TF;

	// A 32-bit task gets the i386 frames; their builders force SIGSEGV
	// themselves when the frame cannot be written.
	if (test_thread_flag(TI_IA32)) {
		int err = (ka->sa.sa_flags & SA_SIGINFO) ? ia32_build_rt_sigframe(sig, ka, info, oldset, regs)
							 : ia32_build_sigframe(sig, ka, oldset, regs);
		if (err)
			return;
	} else if (setup_rt_frame(sig, ka, info, oldset, regs)) {
		(void)force_sigsegv(sig, me); // the task dies of it; nothing to undo
		return;
	}
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	regs->flags &= ~(X86_EFLAGS_TF | X86_EFLAGS_DF);
	spin_lock_irq(&me->sighand->siglock);
	sigaddsetmask(&me->blocked, ka->sa.sa_mask);
	if (!(ka->sa.sa_flags & SA_NODEFER))
		sigaddset(&me->blocked, sig);
	recalc_sigpending();
	spin_unlock_irq(&me->sighand->siglock);
	if (me->utrace_flags)
		utrace_signal_handler(me, test_thread_flag(TI_SINGLESTEP));
	if (test_thread_flag(TI_SINGLESTEP))
		ptrace_notify(SIGTRAP);
	current_thread_info()->status &= ~TST_RESTORE_SIGMASK;
}

static void do_signal(struct entry_regs *regs)
{
	struct task_struct *me = current;
	if (!user_mode(regs))
		return;
	struct thread_info *ti = current_thread_info();
	sigset_t oldset = (ti->status & TST_RESTORE_SIGMASK) ? me->saved_sigmask : me->blocked;
	struct siginfo info;
	struct k_sigaction ka;
	int sig = get_signal_to_deliver(&info, &ka, regs, nullptr);
	if (sig > 0) {
		// Watchpoints come back before user code runs again.
		if (me->thread.dr7)
			__asm__ __volatile__("mov %0, %%db7" : : "r"(me->thread.dr7));
		handle_signal(sig, &info, &ka, oldset, regs);
		return;
	}
	apply_restart(regs, false, false);
	if (ti->status & TST_RESTORE_SIGMASK) {
		ti->status &= ~TST_RESTORE_SIGMASK;
		(void)sigprocmask(SIG_SETMASK, &me->saved_sigmask, nullptr); // SETMASK cannot fail
	}
}

extern "C" void do_notify_resume(struct entry_regs *regs, void *unused, unsigned int thread_info_flags)
{
	if (thread_info_flags & (1u << TI_MCE_NOTIFY))
		(void)announce_machine_checks();
	// Set only with the notification, by an error that the handler
	// pinned on this task's user code.
	if (test_and_clear_bit(TI_MCE_KILL, &current_thread_info()->flags))
		do_exit(SIGBUS);
	if (thread_info_flags & (1u << TI_SIGPENDING))
		do_signal(regs);
	if (thread_info_flags & (1u << TI_NOTIFY_RESUME)) {
		clear_thread_flag(TI_NOTIFY_RESUME);
		if (current->utrace_flags)
			utrace_resume(current, regs);
	}
}

extern "C" long sys_rt_sigreturn(struct entry_regs *regs)
{
	struct task_struct *me = current;
	auto *frame = (struct user_signal_frame *)(regs->sp - 8);
	struct user_ucontext uc;
	if (!access_ok(frame, sizeof(*frame)) || copy_from_user(&uc, &frame->uc, sizeof(uc)))
		goto bad;
	{
		sigset_t set = uc.uc_sigmask;
		sigdelsetmask(&set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		spin_lock_irq(&me->sighand->siglock);
		me->blocked = set;
		recalc_sigpending();
		spin_unlock_irq(&me->sighand->siglock);
	}
	current_thread_info()->restart_block.fn = no_restart_syscall;
	{
		const struct user_sigcontext *sc = &uc.uc_mcontext;
		regs->di = sc->rdi, regs->si = sc->rsi, regs->bp = sc->rbp, regs->sp = sc->rsp;
		regs->bx = sc->rbx, regs->dx = sc->rdx, regs->cx = sc->rcx, regs->ip = sc->rip;
		regs->r8 = sc->r8, regs->r9 = sc->r9, regs->r10 = sc->r10, regs->r11 = sc->r11;
		regs->r12 = sc->r12, regs->r13 = sc->r13, regs->r14 = sc->r14, regs->r15 = sc->r15;
		// Never a privilege the program did not have: the selector's
		// level is forced to 3, and IOPL and IF stay as they are.
		regs->cs = (sc->cs & ~3ul) | 3;
		regs->flags = (regs->flags & ~SIGRETURN_FLAGS_MASK) | (sc->eflags & SIGRETURN_FLAGS_MASK);
		regs->orig_ax = ~0ul;
		if (sc->fpstate) {
			auto *fp = (const struct i387_fxsave_struct *)sc->fpstate;
			if (!access_ok(fp, FPSTATE_SIZE) || restore_fpu_from_user(fp))
				goto bad;
		} else {
			drop_fpu_state(me);
		}
		regs->ax = sc->rax;
	}
	{
		// The copy taken above, not the frame again: the program may
		// change its memory meanwhile. Only the stack's own checks can
		// refuse it, and a refusal keeps the old stack.
		const stack_t ss = {(void *)uc.uc_stack.ss_sp, uc.uc_stack.ss_flags, uc.uc_stack.ss_size};
		(void)do_sigaltstack(&ss, nullptr, regs->sp);
	}
	return (long)regs->ax;
bad:
	signal_fault(regs, frame, "sigreturn");
	return 0;
}

extern "C" long sys_sigaltstack(user_in<struct sigaltstack> uss, user_out<struct sigaltstack> uoss, struct entry_regs *regs)
{
	stack_t ss, oss;
	if (!uss.is_null())
		if (int err = copy_from(&ss, uss); err < 0)
			return err;
	if (int err = do_sigaltstack(uss.is_null() ? nullptr : &ss, uoss.is_null() ? nullptr : &oss, regs->sp); err < 0)
		return err;
	if (!uoss.is_null())
		return copy_to(uoss, &oss);
	return 0;
}
