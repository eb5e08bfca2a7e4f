// Exception gates and handlers, and the oops report. In this system every
// kernel-mode trap without an exception-table fixup ends in an oops, and
// every oops in a panic unless panic_on_oops was cleared; then the task
// ends instead. A user program's trap becomes a signal to it.
#include <quarn/kexec.h>
#include <quarn/kprobes.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/extable.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <asm/desc.h>
#include <asm/fault.h>
#include <asm/hw_irq.h>
#include <asm/ia32.h>
#include <asm/irqflags.h>
#include <asm/pda.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/ptrace_user.h>
#include <asm/tss.h>

static DEFINE_SPINLOCK(die_lock);
static int die_owner = -1;
static unsigned int die_nest_count;

EXTERN_C_BEGIN
int die_counter;
int show_unhandled_signals = 1;
EXTERN_C_END
EXPORT_SYMBOL(native_load_gs_index);

static void set_gate(unsigned n, void (*entry)(void), unsigned dpl, unsigned ist)
{
	pack_gate(&idt_table[n], GATE_INTERRUPT, (unsigned long)entry, dpl, ist, __KERNEL_CS);
}

extern "C" void __init trap_init(void)
{
	set_gate(0, divide_error, 0, 0);
	set_gate(1, debug, 0, DEBUG_STACK);
	set_gate(2, nmi, 0, NMI_STACK);
	set_gate(3, int3, 3, DEBUG_STACK);
	set_gate(4, overflow, 3, 0);
	set_gate(5, bounds, 0, 0);
	set_gate(6, invalid_op, 0, 0);
	set_gate(7, device_not_available, 0, 0);
	set_gate(8, double_fault, 0, DOUBLEFAULT_STACK);
	set_gate(9, coprocessor_segment_overrun, 0, 0);
	set_gate(10, invalid_TSS, 0, 0);
	set_gate(11, segment_not_present, 0, 0);
	set_gate(12, stack_segment, 0, STACKFAULT_STACK);
	set_gate(13, general_protection, 0, 0);
	set_gate(14, page_fault, 0, 0);
	set_gate(15, spurious_interrupt_bug, 0, 0);
	set_gate(16, coprocessor_error, 0, 0);
	set_gate(17, alignment_check, 0, 0);
	set_gate(18, machine_check, 0, MCE_STACK);
	set_gate(19, simd_coprocessor_error, 0, 0);
	set_gate(IA32_SYSCALL_VECTOR, ia32_syscall, 3, 0);
	cpu_init();
}

extern "C" unsigned long oops_begin(void)
{
	oops_report_enter();
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	if (!spin_trylock(&die_lock)) {
		// The owner's nested oops goes on without waiting for itself.
		if (cpu != die_owner)
			spin_lock(&die_lock);
	}
	die_nest_count++;
	die_owner = cpu;
	if (console_loglevel)
		console_loglevel = 15;
	bust_console_locks(1);
	return flags;
}

extern "C" void oops_end(unsigned long flags, struct entry_regs *regs, int signr)
{
	die_owner = -1;
	bust_console_locks(0);
	if (--die_nest_count == 0)
		spin_unlock(&die_lock);
	local_irq_restore(flags);
	if (!regs) {
		oops_report_exit();
		return;
	}
	if (panic_on_oops)
		panic("Fatal exception");
	oops_report_exit();
	do_exit(signr);
}

extern "C" int oops_report(const char *str, struct entry_regs *regs, long err)
{
	printk(KERN_EMERG "%s: %04lx [%u] ", str, err & 0xffff, ++die_counter);
	printk("SMP ");
	printk("\n");
	if (notify_die(DIE_EVENT_OOPS, str, regs, err, 0, SIGSEGV) == NOTIFY_STOP)
		return 1;
	print_oops_registers(regs);
	add_taint(TAINT_DIE);
	printk(KERN_ALERT "RIP ");
	printk(" [<%016lx>] %pS\n", regs->ip, (void *)regs->ip);
	printk(" RSP <%016lx>\n", regs->sp);
	if (kexec_should_crash(current))
		crash_kexec(regs);
	return 0;
}

extern "C" void die(const char *str, struct entry_regs *regs, long err)
{
	unsigned long flags = oops_begin();
	// Only a readable ud2 is looked up: a fault on a wild instruction
	// pointer must not fault again in its own report.
	u8 insn[2];
	if (!user_mode(regs) && !read_kernel_byte(regs->ip, &insn[0]) &&
	    !read_kernel_byte(regs->ip + 1, &insn[1]) && insn[0] == 0x0f && insn[1] == 0x0b)
		report_bug(regs->ip, regs);
	if (oops_report(str, regs, err))
		regs = nullptr;
	oops_end(flags, regs, SIGSEGV);
}

static void conditional_sti(struct entry_regs *regs)
{
	if (regs->flags & X86_EFLAGS_IF)
		local_irq_enable();
}

static void record_trap(struct entry_regs *regs, int trapnr, long error_code)
{
	current->thread.trap_number = trapnr;
	current->thread.error_code = error_code;
}

// A user program's trap becomes a signal to it; the log tells of one that
// nobody handles.
static void signal_user_trap(int signr, const char *what, struct entry_regs *regs, long error_code,
			     struct siginfo *info)
{
	struct task_struct *tsk = current;
	if (show_unhandled_signals && unhandled_signal(tsk, signr) && printk_ratelimit()) {
		printk(KERN_INFO "%s[%d] %s ip:%lx sp:%lx error:%lx", tsk->comm, tsk->pid, what, regs->ip, regs->sp,
		       error_code);
		// Naming the mapping may sleep, which a trap on an exception
		// stack must not: another trap would reuse that stack.
		unsigned long here = (unsigned long)&here, stack = (unsigned long)tsk->stack;
		if (here - stack < THREAD_SIZE)
			print_fault_vma(" in ", regs->ip);
		printk("\n");
	}
	if (info)
		(void)force_sig_info(signr, info, tsk);
	else
		force_sig(signr, tsk);
}

static void trap_signal_or_die(int trapnr, int signr, const char *str, struct entry_regs *regs,
			       long error_code, struct siginfo *info)
{
	if (user_mode(regs)) {
		record_trap(regs, trapnr, error_code);
		char what[48];
		snprintf(what, sizeof(what), "trap %s", str);
		signal_user_trap(signr, what, regs, error_code, info);
		return;
	}
	if (apply_exception_fixup(regs))
		return;
	record_trap(regs, trapnr, error_code);
	die(str, regs, error_code);
}

static void fault_info(struct siginfo *info, int signr, int code, unsigned long addr)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = signr;
	info->si_code = code;
	info->si_addr = (void *)addr;
}

static void do_trap(int trapnr, int signr, const char *str, struct entry_regs *regs,
		    long error_code, struct siginfo *info)
{
	if (notify_die(DIE_EVENT_TRAP, str, regs, error_code, trapnr, signr) == NOTIFY_STOP)
		return;
	conditional_sti(regs);
	trap_signal_or_die(trapnr, signr, str, regs, error_code, info);
}

#define DO_TRAP(name, trapnr, signr, str)                                         \
	extern "C" void name(struct entry_regs *regs, long error_code)          \
	{                                                                        \
		do_trap(trapnr, signr, str, regs, error_code, nullptr);          \
	}

#define DO_TRAP_INFO(name, trapnr, signr, str, code, addr)                        \
	extern "C" void name(struct entry_regs *regs, long error_code)          \
	{                                                                        \
		struct siginfo info;                                             \
		fault_info(&info, signr, code, addr);                            \
		do_trap(trapnr, signr, str, regs, error_code, &info);            \
	}

DO_TRAP_INFO(do_divide_error, 0, SIGFPE, "divide error", FPE_INTDIV, regs->ip)
DO_TRAP(do_overflow, 4, SIGSEGV, "overflow")
DO_TRAP(do_bounds, 5, SIGSEGV, "bounds")
DO_TRAP(do_coprocessor_segment_overrun, 9, SIGFPE, "coprocessor segment overrun")
DO_TRAP(do_invalid_TSS, 10, SIGSEGV, "invalid TSS")
DO_TRAP(do_segment_not_present, 11, SIGBUS, "segment not present")
DO_TRAP(do_stack_segment, 12, SIGBUS, "stack segment")
DO_TRAP_INFO(do_alignment_check, 17, SIGBUS, "alignment check", BUS_ADRALN, 0)
#undef DO_TRAP
#undef DO_TRAP_INFO

extern "C" void do_invalid_op(struct entry_regs *regs, long error_code)
{
	// A warning site reports and goes on after its ud2; an assertion
	// is reported by die.
	if (!user_mode(regs)) {
		const struct bug_entry *b = bug_table_find(regs->ip);
		if (b && (b->flags & BUGFLAG_WARNING) &&
		    report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
			regs->ip += 2;
			return;
		}
	}
	struct siginfo info;
	fault_info(&info, SIGILL, ILL_ILLOPN, regs->ip);
	do_trap(6, SIGILL, "invalid opcode", regs, error_code, &info);
}

extern "C" void do_double_fault(struct entry_regs *regs, long error_code)
{
	notify_die(DIE_EVENT_TRAP, "double fault", regs, error_code, 8, SIGSEGV);
	// Nothing can be resumed from here.
	for (;;)
		die("double fault", regs, error_code);
}

extern "C" __kprobes void do_general_protection(struct entry_regs *regs, long error_code)
{
	conditional_sti(regs);
	if (user_mode(regs)) {
		record_trap(regs, 13, error_code);
		signal_user_trap(SIGSEGV, "general protection", regs, error_code, nullptr);
		return;
	}
	// A probe's stepped copy faulted: its handler moves the frame back to
	// the probed instruction first, so the fixup found is that one's.
	bool told = kprobe_running();
	if (told && notify_die(DIE_EVENT_GPF, "general protection fault", regs, error_code, 13, SIGSEGV) ==
			    NOTIFY_STOP)
		return;
	if (apply_exception_fixup(regs))
		return;
	record_trap(regs, 13, error_code);
	if (!told && notify_die(DIE_EVENT_GPF, "general protection fault", regs, error_code, 13, SIGSEGV) ==
			     NOTIFY_STOP)
		return;
	die("general protection fault", regs, error_code);
}

extern "C" __kprobes void do_int3(struct entry_regs *regs, long error_code)
{
	if (notify_die(DIE_EVENT_INT3, "int3", regs, error_code, 3, SIGTRAP) == NOTIFY_STOP)
		return;
	conditional_sti(regs);
	trap_signal_or_die(3, SIGTRAP, "int3", regs, error_code, nullptr);
	local_irq_disable();
}

static __kprobes unsigned long read_dr6(void)
{
	unsigned long v;
	__asm__ __volatile__("mov %%db6, %0" : "=r"(v));
	return v;
}

static void write_dr7(unsigned long v) { __asm__ __volatile__("mov %0, %%db7" : : "r"(v)); }

// The processor only ever sets status bits: left in the register, an old
// step's bit would make a later watchpoint hit look like a step.
static __kprobes unsigned long take_dr6(void)
{
	unsigned long v = read_dr6();
	__asm__ __volatile__("mov %0, %%db6" : : "r"(0ul));
	return v;
}

// Some emulators deliver a watchpoint hit on a stepped instruction as a
// second debug trap, at the first instruction of this handler and on the
// same exception stack: the first trap's frame is overwritten. There is
// nothing to return to, so rather than run the handler on its own copy
// for ever, a user program is ended (its registers are gone); the return
// to it goes through a frame of its last kernel entry, never reached.
extern "C" __kprobes void debug_frame_lost(struct entry_regs *regs, int gs_was_kernel)
{
	struct task_struct *tsk = current;
	(void)take_dr6();
	write_dr7(0);
	if (gs_was_kernel)
		panic("debug trap lost the kernel frame it interrupted");
	const struct entry_regs *last = (const struct entry_regs *)((unsigned long)tsk->stack + THREAD_SIZE) - 1;
	regs->ip = last->ip;
	regs->cs = last->cs;
	regs->flags = (last->flags & ~0x100ul) | X86_EFLAGS_IF;
	regs->sp = last->sp;
	regs->ss = last->ss;
	printk(KERN_ERR "%s[%d] debug trap lost the frame it interrupted: killed\n", tsk->comm, tsk->pid);
	force_sig(SIGKILL, tsk);
}

extern "C" __kprobes void do_debug(struct entry_regs *regs, long error_code)
{
	struct task_struct *tsk = current;
	unsigned long condition = take_dr6();
	// The processor cleared the branch-trap bit; a block step is armed anew.
	if (test_tsk_thread_flag(tsk, TI_DEBUGCTLMSR)) {
		clear_ti_thread_flag(task_thread_info(tsk), TI_DEBUGCTLMSR);
		tsk->thread.debugctl = 0;
	}
	if (notify_die(DIE_EVENT_DEBUG, "debug", regs, (long)condition, error_code, SIGTRAP) ==
	    NOTIFY_STOP)
		return;
	conditional_sti(regs);
	// A breakpoint left by another task's registers: nothing of ours.
	if ((condition & 0xf) && !tsk->thread.dr7) {
		write_dr7(0);
		goto out;
	}
	tsk->thread.dr6 = condition;
	// A step into the kernel (through SYSCALL) goes on at the return.
	if ((condition & (1ul << 14)) && !user_mode(regs)) {
		set_ti_thread_flag(task_thread_info(tsk), TI_SINGLESTEP);
		regs->flags &= ~0x100ul;
		goto out;
	}
	send_debug_trap_signal(tsk, regs, (int)error_code, (condition & 0xf) ? TRAP_HWBKPT : TRAP_BRKPT);
	write_dr7(0);
out:
	local_irq_disable();
}

static int kernel_fpu_fault(struct entry_regs *regs, const char *str, int trapnr)
{
	if (apply_exception_fixup(regs))
		return 1;
	notify_die(DIE_EVENT_GPF, str, regs, 0, trapnr, SIGFPE);
	die(str, regs, 0);
	return 0;
}

// The code of the first unmasked exception among the six status bits.
static int math_error_code(unsigned int unmasked)
{
	if (unmasked & 0x01)
		return FPE_FLTINV;
	if (unmasked & 0x12)
		return FPE_FLTUND;
	if (unmasked & 0x04)
		return FPE_FLTDIV;
	if (unmasked & 0x08)
		return FPE_FLTOVF;
	if (unmasked & 0x20)
		return FPE_FLTRES;
	return __SI_FAULT;
}

static void user_math_error(struct entry_regs *regs, int trapnr, unsigned int unmasked)
{
	record_trap(regs, trapnr, 0);
	struct siginfo info;
	fault_info(&info, SIGFPE, math_error_code(unmasked), regs->ip);
	(void)force_sig_info(SIGFPE, &info, current);
}

extern "C" void do_coprocessor_error(struct entry_regs *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		kernel_fpu_fault(regs, "kernel x87 math error", 16);
		return;
	}
	u16 cwd, swd;
	__asm__ __volatile__("fnstcw %0; fnstsw %1; fnclex" : "=m"(cwd), "=m"(swd));
	user_math_error(regs, 16, swd & ~cwd & 0x3f);
}

extern "C" void do_simd_coprocessor_error(struct entry_regs *regs, long error_code)
{
	conditional_sti(regs);
	if (!user_mode(regs)) {
		kernel_fpu_fault(regs, "kernel simd math error", 19);
		return;
	}
	u32 mxcsr;
	__asm__ __volatile__("stmxcsr %0" : "=m"(mxcsr));
	user_math_error(regs, 19, mxcsr & ~(mxcsr >> 7) & 0x3f);
}

extern "C" void do_spurious_interrupt_bug(struct entry_regs *regs, long error_code) {}

