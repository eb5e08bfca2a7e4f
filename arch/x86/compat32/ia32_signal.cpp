// Signals of 32-bit tasks: the i386 frames delivery builds on the user
// stack, the two returns that read them back, and the 32-bit signal
// calls. Every user record is read whole into the kernel before anything
// changes, and the native bodies are called with kernel records only.
#include <quarn/errno.h>
#include <quarn/mm_types.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_ptr.h>
#include <asm/compat.h>
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/ia32_signal.h>
#include <asm/ptrace.h>
#include <asm/sigframe.h>
#include <asm/thread_info.h>
#include <asm/traps.h>

namespace {

enum seg { seg_gs, seg_fs, seg_es, seg_ds };

u16 read_selector(seg which)
{
	u16 v = 0;
	switch (which) {
	case seg_gs: __asm__ __volatile__("movw %%gs, %0" : "=r"(v)); break;
	case seg_fs: __asm__ __volatile__("movw %%fs, %0" : "=r"(v)); break;
	case seg_es: __asm__ __volatile__("movw %%es, %0" : "=r"(v)); break;
	case seg_ds: __asm__ __volatile__("movw %%ds, %0" : "=r"(v)); break;
	}
	return v;
}

// A selector load the processor may refuse: the refusal comes back here
// through the exception table and the register keeps its old value.
#define LOAD_SEGMENT_CHECKED(reg, sel, err)                                        \
	__asm__ __volatile__("1:\tmovl %k1, %%" reg "\n\t"                          \
			     "xorl %0, %0\n\t"                                      \
			     "jmp 3f\n"                                             \
			     "2:\tmovl $-14, %0\n"                                  \
			     "3:\n"                                                 \
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t"       \
			     ".quad 1b, 2b\n.popsection"                            \
			     : "=r"(err)                                            \
			     : "r"((unsigned int)(sel)))

// 0, or -EFAULT when the selector cannot be loaded.
int load_selector(seg which, u16 sel)
{
	if (read_selector(which) == sel)
		return 0;
	int err = 0;
	switch (which) {
	case seg_gs:
		// A refused one is replaced by the null selector.
		native_load_gs_index(sel);
		return read_selector(seg_gs) == sel ? 0 : -EFAULT;
	case seg_fs: LOAD_SEGMENT_CHECKED("fs", sel, err); break;
	case seg_es: LOAD_SEGMENT_CHECKED("es", sel, err); break;
	case seg_ds: LOAD_SEGMENT_CHECKED("ds", sel, err); break;
	}
	return err;
}

bool on_alt_stack(unsigned long sp)
{
	struct task_struct *me = current;
	return sp > me->sas_ss_sp && sp - me->sas_ss_sp <= me->sas_ss_size;
}

unsigned long ia32_get_sigframe(struct k_sigaction *ka, struct entry_regs *regs, unsigned long size)
{
	struct task_struct *me = current;
	unsigned long sp = (u32)regs->sp;
	if (ka->sa.sa_flags & SA_ONSTACK) {
		if (me->sas_ss_size && !on_alt_stack(sp))
			sp = me->sas_ss_sp + me->sas_ss_size;
	} else if ((u16)regs->ss != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) && ka->sa.sa_restorer) {
		// The old way to switch stacks: the restorer field holds the new one.
		sp = (unsigned long)ka->sa.sa_restorer;
	}
	sp -= size;
	// As if the handler had just been called: its frame plus 4 is aligned.
	return ((sp + 4) & ~15ul) - 4;
}

int ia32_save_sigcontext(struct sigcontext32 *sc, struct fpstate32 *fp, struct entry_regs *regs, u32 mask)
{
	struct thread_state *t = &current->thread;
	sc->gs = read_selector(seg_gs), sc->fs = read_selector(seg_fs);
	sc->es = read_selector(seg_es), sc->ds = read_selector(seg_ds);
	sc->di = (u32)regs->di, sc->si = (u32)regs->si, sc->bp = (u32)regs->bp, sc->sp = (u32)regs->sp;
	sc->bx = (u32)regs->bx, sc->dx = (u32)regs->dx, sc->cx = (u32)regs->cx, sc->ax = (u32)regs->ax;
	sc->trapno = (u32)t->trap_number, sc->err = (u32)t->error_code;
	sc->ip = (u32)regs->ip, sc->cs = (u16)regs->cs, sc->flags = (u32)regs->flags;
	sc->sp_at_signal = (u32)regs->sp, sc->ss = (u16)regs->ss;
	sc->oldmask = mask, sc->cr2 = (u32)t->fault_address;
	int saved = save_fpu_ia32(fp);
	if (saved < 0)
		return -EFAULT;
	sc->fpstate = saved ? ptr_to_compat(fp) : 0;
	return 0;
}

// The delivery cannot go on: the task gets SIGSEGV (its default when the
// failed signal was SIGSEGV itself).
int frame_fault(int sig)
{
	(void)force_sigsegv(sig, current);
	return -EFAULT;
}

// The handler runs in compatibility mode on flat user segments.
int enter_handler(struct entry_regs *regs, unsigned long frame, struct k_sigaction *ka, int sig,
		  unsigned long dx, unsigned long cx)
{
	if (load_selector(seg_ds, __USER_DS) || load_selector(seg_es, __USER_DS))
		return -EFAULT;
	regs->sp = frame;
	regs->ip = (u32)(unsigned long)ka->sa.sa_handler;
	regs->ax = (unsigned long)sig;
	regs->dx = dx;
	regs->cx = cx;
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
	return 0;
}

// Where the handler returns to: its restorer, else the vDSO's entry, else
// the return code in the frame.
compat_uptr_t return_address(struct k_sigaction *ka, unsigned long vdso_offset, const u8 *retcode)
{
	struct mm_struct *mm = current->mm;
	if (ka->sa.sa_flags & SA_RESTORER)
		return ptr_to_compat((const void *)ka->sa.sa_restorer);
	if (mm && mm->context.vdso)
		return ptr_to_compat(mm->context.vdso) + (compat_uptr_t)vdso_offset;
	return ptr_to_compat(retcode);
}

int ia32_load_sigcontext(struct entry_regs *regs, const struct sigcontext32 *sc, unsigned long *ax)
{
	current_thread_info()->restart_block.fn = no_restart_syscall;
	// Never a privilege the program did not have: each selector's level
	// is forced to 3, and a selector the processor refuses is a bad frame.
	if (load_selector(seg_gs, (u16)(sc->gs | 3)) || load_selector(seg_fs, (u16)(sc->fs | 3)) ||
	    load_selector(seg_ds, (u16)(sc->ds | 3)) || load_selector(seg_es, (u16)(sc->es | 3)))
		return -EFAULT;
	regs->di = sc->di, regs->si = sc->si, regs->bp = sc->bp, regs->sp = sc->sp;
	regs->bx = sc->bx, regs->dx = sc->dx, regs->cx = sc->cx, regs->ip = sc->ip;
	// A code or stack selector the processor refuses faults at the
	// return to user mode, whose fix-up gives the task SIGSEGV.
	regs->cs = (u16)sc->cs | 3;
	regs->ss = (u16)sc->ss | 3;
	regs->flags = (regs->flags & ~SIGRETURN_FLAGS_MASK) | (sc->flags & SIGRETURN_FLAGS_MASK);
	regs->orig_ax = ~0ul;
	if (sc->fpstate) {
		auto *fp = (const struct fpstate32 *)compat_ptr(sc->fpstate);
		if (!access_ok(fp, sizeof(*fp)) || restore_fpu_ia32(fp))
			return -EFAULT;
	} else {
		drop_fpu_state(current);
	}
	*ax = sc->ax;
	return 0;
}

void set_blocked(sigset_t set)
{
	struct task_struct *me = current;
	sigdelsetmask(&set, SIG_KERNEL_ONLY_MASK);
	spin_lock_irq(&me->sighand->siglock);
	me->blocked = set;
	recalc_sigpending();
	spin_unlock_irq(&me->sighand->siglock);
}

int sigaltstack_kernel(const struct stack32 *in, struct stack32 *out, unsigned long sp)
{
	stack_t ss, oss;
	if (in) {
		ss.ss_sp = compat_ptr(in->ss_sp);
		ss.ss_flags = in->ss_flags;
		ss.ss_size = in->ss_size;
	}
	int err = do_sigaltstack(in ? &ss : nullptr, out ? &oss : nullptr, sp);
	if (!err && out) {
		out->ss_sp = ptr_to_compat(oss.ss_sp);
		out->ss_flags = oss.ss_flags;
		out->ss_size = (compat_size_t)oss.ss_size;
	}
	return err;
}

// Both sigaction forms: the record in, the native change, the old action out.
template <typename rec, void (*from)(struct k_sigaction *, const rec *), void (*to)(rec *, const struct k_sigaction *)>
long sigaction32(int sig, user_in<rec> act, user_out<rec> oact)
{
	struct k_sigaction new_ka, old_ka;
	if (!act.is_null()) {
		rec a;
		if (int err = copy_from(&a, act); err < 0)
			return err;
		from(&new_ka, &a);
	}
	if (int err = do_sigaction(sig, act.is_null() ? nullptr : &new_ka, oact.is_null() ? nullptr : &old_ka); err < 0)
		return err;
	if (oact.is_null())
		return 0;
	rec o;
	to(&o, &old_ka);
	return copy_to(oact, &o);
}

} // namespace

extern "C" int ia32_build_sigframe(int sig, struct k_sigaction *ka, sigset_t blocked, struct entry_regs *regs)
{
	unsigned long addr = ia32_get_sigframe(ka, regs, sizeof(struct sigframe32));
	auto *frame = (struct sigframe32 *)addr;
	if (!access_ok(frame, sizeof(*frame)))
		return frame_fault(sig);
	struct {
		compat_uptr_t pretcode;
		s32 sig;
		struct sigcontext32 sc;
	} head;
	static_assert(sizeof(head) == SF32_OFFSET(fpstate));
	struct {
		u32 extramask;
		u8 retcode[8];
	} tail = {(u32)(blocked >> 32), SIGFRAME32_RETCODE};
	static_assert(sizeof(tail) == sizeof(struct sigframe32) - SF32_OFFSET(extramask));
	head.sig = sig;
	if (ia32_save_sigcontext(&head.sc, &frame->fpstate, regs, (u32)blocked))
		return frame_fault(sig);
	head.pretcode = return_address(ka, VDSO32_SIGRETURN_OFFSET, frame->retcode);
	if (copy_to_user(frame, &head, sizeof(head)) || copy_to_user(&frame->extramask, &tail, sizeof(tail)))
		return frame_fault(sig);
	if (enter_handler(regs, addr, ka, sig, 0, 0))
		return frame_fault(sig);
	return 0;
}

extern "C" int ia32_build_rt_sigframe(int sig, struct k_sigaction *ka, struct siginfo *info, sigset_t blocked,
				      struct entry_regs *regs)
{
	struct task_struct *me = current;
	unsigned long addr = ia32_get_sigframe(ka, regs, sizeof(struct rt_sigframe32));
	auto *frame = (struct rt_sigframe32 *)addr;
	if (!access_ok(frame, sizeof(*frame)))
		return frame_fault(sig);
	struct {
		compat_uptr_t pretcode;
		s32 sig;
		compat_uptr_t pinfo, puc;
	} head;
	static_assert(sizeof(head) == RSF32_OFFSET(info));
	head.sig = sig;
	head.pinfo = ptr_to_compat(&frame->info);
	head.puc = ptr_to_compat(&frame->uc);
	head.pretcode = return_address(ka, VDSO32_RT_SIGRETURN_OFFSET, frame->retcode);

	struct ucontext32 uc;
	uc.uc_flags = 0;
	uc.uc_link = 0;
	uc.uc_stack.ss_sp = (compat_uptr_t)me->sas_ss_sp;
	uc.uc_stack.ss_flags = !me->sas_ss_size ? SS_DISABLE : on_alt_stack((u32)regs->sp) ? SS_ONSTACK : 0;
	uc.uc_stack.ss_size = (compat_size_t)me->sas_ss_size;
	uc.uc_sigmask = sigset_to_compat(blocked);
	static const u8 retcode[8] = RT_SIGFRAME32_RETCODE;
	if (ia32_save_sigcontext(&uc.uc_mcontext, &frame->fpstate, regs, (u32)blocked))
		return frame_fault(sig);
	if (copy_to_user(frame, &head, sizeof(head)) || siginfo_to_user32(user_out<struct compat_siginfo>(&frame->info), info) ||
	    copy_to_user(&frame->uc, &uc, sizeof(uc)) || copy_to_user(frame->retcode, retcode, sizeof(retcode)))
		return frame_fault(sig);
	if (enter_handler(regs, addr, ka, sig, head.pinfo, head.puc))
		return frame_fault(sig);
	return 0;
}

extern "C" long ia32_sys_sigreturn(struct entry_regs *regs)
{
	// The handler's return popped the return address, the return code the number.
	auto *frame = (struct sigframe32 *)((u32)regs->sp - 8ul);
	struct sigcontext32 sc;
	u32 extramask;
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)) || copy_from_user(&sc, &frame->sc, sizeof(sc)) ||
	    copy_from_user(&extramask, &frame->extramask, sizeof(extramask)))
		goto bad;
	set_blocked(sc.oldmask | (sigset_t)extramask << 32);
	if (ia32_load_sigcontext(regs, &sc, &ax))
		goto bad;
	return (long)ax;
bad:
	signal_fault(regs, frame, "32bit sigreturn");
	return 0;
}

extern "C" long ia32_sys_rt_sigreturn(struct entry_regs *regs)
{
	auto *frame = (struct rt_sigframe32 *)((u32)regs->sp - 4ul);
	struct ucontext32 uc;
	unsigned long ax;
	if (!access_ok(frame, sizeof(*frame)) || copy_from_user(&uc, &frame->uc, sizeof(uc)))
		goto bad;
	set_blocked(sigset_from_compat(&uc.uc_sigmask));
	if (ia32_load_sigcontext(regs, &uc.uc_mcontext, &ax))
		goto bad;
	// Its refusals (on the stack now, bad flags or size) leave the stack
	// as it was, as a sigaltstack call would.
	(void)sigaltstack_kernel(&uc.uc_stack, nullptr, regs->sp);
	return (long)ax;
bad:
	signal_fault(regs, frame, "32bit rt sigreturn");
	return 0;
}

extern "C" long ia32_sys_sigaltstack(user_in<struct stack32> uss, user_out<struct stack32> uoss, struct entry_regs *regs)
{
	struct stack32 ss, oss;
	if (!uss.is_null())
		if (int err = copy_from(&ss, uss); err < 0)
			return err;
	if (int err = sigaltstack_kernel(uss.is_null() ? nullptr : &ss, uoss.is_null() ? nullptr : &oss, (u32)regs->sp); err < 0)
		return err;
	if (!uoss.is_null())
		return copy_to(uoss, &oss);
	return 0;
}

extern "C" long sys32_sigaction(int sig, user_in<struct classic_sigaction32> act, user_out<struct classic_sigaction32> oact)
{
	return sigaction32<classic_sigaction32, sigaction_from_classic32, sigaction_to_classic32>(sig, act, oact);
}

extern "C" long sys32_rt_sigaction(int sig, user_in<struct rt_sigaction32> act, user_out<struct rt_sigaction32> oact,
				   unsigned int sigsetsize)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	return sigaction32<rt_sigaction32, sigaction_from_rt32, sigaction_to_rt32>(sig, act, oact);
}

extern "C" long sys32_rt_sigprocmask(int how, user_in<compat_sigset_t> set, user_out<compat_sigset_t> oset,
				     unsigned int sigsetsize)
{
	if (sigsetsize != sizeof(compat_sigset_t))
		return -EINVAL;
	sigset_t new_set, old_set;
	if (!set.is_null()) {
		compat_sigset_t s;
		if (int err = copy_from(&s, set); err < 0)
			return err;
		new_set = sigset_from_compat(&s);
	}
	if (long err = do_sigprocmask(how, set.is_null() ? nullptr : &new_set, &old_set); err < 0)
		return err;
	if (!oset.is_null()) {
		compat_sigset_t o = sigset_to_compat(old_set);
		return copy_to(oset, &o);
	}
	return 0;
}

extern "C" long sys32_rt_sigpending(user_out<compat_sigset_t> set, unsigned int sigsetsize)
{
	if (sigsetsize > sizeof(compat_sigset_t))
		return -EINVAL;
	sigset_t pending;
	do_sigpending(&pending);
	compat_sigset_t p = sigset_to_compat(pending);
	return copy_to(set.as<u8>(), (const u8 *)&p, sigsetsize);
}

extern "C" long sys32_rt_sigqueueinfo(int pid, int sig, user_in<struct compat_siginfo> uinfo)
{
	struct siginfo info;
	if (int err = siginfo_from_user32(&info, uinfo); err < 0)
		return err;
	// Only the kernel sends with a non-negative code.
	if (info.si_code >= 0)
		return -EPERM;
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

extern "C" long sys32_sigsuspend(int, int, compat_sigset_word mask)
{
	const sigset_t set = mask;
	return do_sigsuspend(&set);
}
