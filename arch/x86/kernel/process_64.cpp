// The processor half of every task: the context switch, the idle loop
// and its routines, and the architecture steps of fork and exit.
#include <quarn/sched.h>
#include <quarn/init.h>
#include <quarn/notifier.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/string.h>
#include <quarn/gfp.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/cpumask.h>
#include <quarn/kernel_stat.h>
#include <quarn/clockchips.h>
#include <quarn/smp.h>
#include <asm/idle.h>
#include <asm/msr-index.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/smp.h>
#include <asm/timer.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/tss.h>
#include <quarn/bug.h>
#include <quarn/personality.h>
#include <quarn/random.h>
#include <quarn/syscalls.h>
#include <asm/desc.h>
#include <asm/ldt.h>
#include <asm/prctl.h>
#include <quarn/sys.h>
#include <quarn/user_ptr.h>

#define MSR_IA32_DS_AREA 0x600
#define MSR_K8_INT_PENDING_MSG 0xc0010055
#define K8_INTP_C1E_ACTIVE_MASK 0x18000000
#define X86_FEATURE_C1E (3 * 32 + 21)
#define TLS_SLOTS 3
#define IO_BITMAP_SIZE_BYTES 8192

#define TIF_NEXT_MASK 0x0e610000ul // NOTSC, DEBUG, IO_BITMAP, DEBUGCTLMSR, DS_AREA, BTS
#define TIF_PREV_MASK 0x0e410000ul

void (*pm_idle)(void);
EXPORT_SYMBOL(pm_idle);
int boot_option_idle_override;
EXPORT_SYMBOL(boot_option_idle_override);
unsigned long idle_halt;
EXPORT_SYMBOL(idle_halt);
unsigned long idle_nomwait;
EXPORT_SYMBOL(idle_nomwait);
// kernel_thread is written in assembly (entry_fork_64.S); its export lives here.
EXPORT_SYMBOL(kernel_thread);
static int mwait_forced;
static int c1e_seen;
static cpumask_t c1e_cpu_mask;

static ATOMIC_NOTIFIER_HEAD(idle_notifier_chain);

extern "C" void register_idle_notifier(struct notifier_block *n)
{
	(void)atomic_notifier_chain_register(&idle_notifier_chain, n); // cannot fail
}

extern "C" void idle_enter_notify(void)
{
	write_pda(isidle, 1);
	atomic_notifier_call_chain(&idle_notifier_chain, IDLE_NOTIFY_START, nullptr);
}

extern "C" void idle_exit_notify(void)
{
	// Interrupts that nest in the idle routine all come here: only the
	// first of them may end the idle period.
	bool was;
	__asm__ __volatile__("lock btrw $0, %%gs:%c1\n\tsetc %0"
			     : "=qm"(was)
			     : "i"(__builtin_offsetof(struct x8664_pda, isidle))
			     : "memory", "cc");
	if (was)
		atomic_notifier_call_chain(&idle_notifier_chain, IDLE_NOTIFY_END, nullptr);
}

extern "C" void exit_idle(void)
{
	if (current->pid)
		return;
	idle_exit_notify();
}

static inline void set_polling(void) { current_thread_info()->status |= TST_POLLING; }
static inline void clear_polling(void) { current_thread_info()->status &= ~TST_POLLING; }

extern "C" void idle_routine_halt(void)
{
	clear_polling();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!need_resched())
		native_safe_halt();
	else
		local_irq_enable();
	set_polling();
}

static void idle_routine_poll(void)
{
	local_irq_enable();
	cpu_relax();
}

static inline void monitor_flags(void)
{
	const void *addr = &current_thread_info()->flags;
	__asm__ __volatile__("monitor" : : "a"(addr), "c"(0), "d"(0));
}

extern "C" void mwait_with_hints(unsigned long hint, unsigned long ext)
{
	if (need_resched())
		return;
	monitor_flags();
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (!need_resched())
		__asm__ __volatile__("mwait" : : "a"(hint), "c"(ext));
}

static void idle_routine_mwait(void)
{
	if (!need_resched()) {
		monitor_flags();
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (!need_resched()) {
			__asm__ __volatile__("sti; mwait" : : "a"(0), "c"(0));
			return;
		}
	}
	local_irq_enable();
}

// Forgets that this CPU switched its clock events to broadcast, so that
// it announces the switch again when it comes back.
extern "C" void c1e_forget_cpu(int cpu) { cpu_clear(cpu, c1e_cpu_mask); }

static void idle_routine_c1e(void)
{
	// Every idle routine returns with interrupts on, this early exit too.
	if (need_resched()) {
		local_irq_enable();
		return;
	}
	if (!c1e_seen) {
		u64 v = rdmsr(MSR_K8_INT_PENDING_MSG);
		if (v & K8_INTP_C1E_ACTIVE_MASK) {
			c1e_seen = 1;
			if (!boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
				mark_tsc_unstable("TSC halt in AMD C1E");
			printk(KERN_INFO "System has AMD C1E enabled\n");
			cap_set(boot_cpu_data.x86_capability, X86_FEATURE_C1E);
		}
	}
	if (c1e_seen) {
		int cpu = smp_processor_id();
		if (!cpu_isset(cpu, c1e_cpu_mask)) {
			cpu_set(cpu, c1e_cpu_mask);
			local_irq_enable();
			clockevents_notify(3, &cpu);
			printk(KERN_INFO "Switch to broadcast mode on CPU%d\n", cpu);
			local_irq_disable();
		}
		clockevents_notify(4, &cpu);
		idle_routine_halt();
		local_irq_disable();
		clockevents_notify(5, &cpu);
		local_irq_enable();
		return;
	}
	idle_routine_halt();
}

static int mwait_usable(const struct cpu_info *c)
{
	if (mwait_forced)
		return 1;
	if (c->cpuid_level < 5)
		return 0;
	struct cpuid_regs r = native_cpuid(5, 0);
	if (!(r.ecx & 1))
		return 1;
	return (r.edx & 0xf0) != 0;
}

extern "C" void choose_idle_routine(const struct cpu_info *c)
{
	if (pm_idle == idle_routine_poll && smp_num_siblings > 1)
		printk(KERN_WARNING "WARNING: polling idle and HT enabled, performance may degrade.\n");
	if (pm_idle)
		return;
	if (cpu_has(c, X86_FEATURE_MWAIT) && mwait_usable(c)) {
		printk(KERN_INFO "using mwait in idle threads.\n");
		pm_idle = idle_routine_mwait;
	} else if (c->x86_vendor == X86_VENDOR_AMD &&
		   (c->x86 >= 0x10 || (c->x86 == 0xf && c->x86_model > 0x3f))) {
		printk(KERN_INFO "using C1E aware idle routine\n");
		pm_idle = idle_routine_c1e;
	} else {
		pm_idle = idle_routine_halt;
	}
}

static int __init idle_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "poll")) {
		printk("using polling idle threads.\n");
		pm_idle = idle_routine_poll;
		boot_option_idle_override = 1;
	} else if (!strcmp(str, "mwait")) {
		mwait_forced = 1;
		boot_option_idle_override = 1;
	} else if (!strcmp(str, "halt")) {
		pm_idle = idle_routine_halt;
		idle_halt = 1;
	} else if (!strcmp(str, "nomwait")) {
		idle_nomwait = 1;
	} else {
		return -1;
	}
	return 0;
}
early_param("idle", idle_setup);

static void do_nothing(void *unused) {}

extern "C" void cpu_idle_wait(void)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	(void)smp_call_function(do_nothing, nullptr, 1); // a processor gone offline has nothing to finish
}
EXPORT_SYMBOL(cpu_idle_wait);

static __noreturn void play_dead(void)
{
	idle_task_exit();
	c1e_forget_cpu(smp_processor_id());
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	cpu_set_state_dead(smp_processor_id());
	local_irq_disable();
	if (boot_cpu_has(X86_FEATURE_CLFLSH))
		__asm__ __volatile__("wbinvd" ::: "memory");
	for (;;)
		native_halt();
}

extern "C" __noreturn void idle_loop(void)
{
	set_polling();
	for (;;) {
		while (!need_resched()) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			if (!cpu_online(smp_processor_id()))
				play_dead();
			local_irq_disable();
			idle_enter_notify();
			(pm_idle ? pm_idle : idle_routine_halt)();
			idle_exit_notify();
		}
		schedule();
	}
}

// The context switch.

static inline u16 read_seg(int which)
{
	u16 v;
	switch (which) {
	case 0: __asm__ __volatile__("mov %%es, %0" : "=r"(v)); break;
	case 1: __asm__ __volatile__("mov %%ds, %0" : "=r"(v)); break;
	case 2: __asm__ __volatile__("mov %%fs, %0" : "=r"(v)); break;
	default: __asm__ __volatile__("mov %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

static void switch_extra_state(struct task_struct *prev, struct task_struct *next, struct tss_struct *tss)
{
	struct thread_state *p = &prev->thread, *n = &next->thread;
	u64 debugctl = p->debugctl;
	if (n->ds_area != p->ds_area) {
		wrmsr(MSR_IA32_DEBUGCTLMSR, 0);
		wrmsr(MSR_IA32_DS_AREA, n->ds_area);
		debugctl = 0;
	}
	if (n->debugctl != debugctl)
		wrmsr(MSR_IA32_DEBUGCTLMSR, n->debugctl);
	// The status is not loaded: it stays with the task for its tracer, and
	// the register is cleared whenever the trap handler reads it.
	if (test_tsk_thread_flag(next, TI_DEBUG)) {
		__asm__ __volatile__("mov %0, %%db0" : : "r"(n->dr0));
		__asm__ __volatile__("mov %0, %%db1" : : "r"(n->dr1));
		__asm__ __volatile__("mov %0, %%db2" : : "r"(n->dr2));
		__asm__ __volatile__("mov %0, %%db3" : : "r"(n->dr3));
		__asm__ __volatile__("mov %0, %%db7" : : "r"(n->dr7));
	}
	if (test_tsk_thread_flag(prev, TI_NOTSC) != test_tsk_thread_flag(next, TI_NOTSC)) {
		if (test_tsk_thread_flag(next, TI_NOTSC))
			write_cr4(read_cr4() | X86_CR4_TSD);
		else
			write_cr4(read_cr4() & ~(unsigned long)X86_CR4_TSD);
	}
	if (test_tsk_thread_flag(next, TI_IO_BITMAP)) {
		u32 bytes = n->io_bitmap_bytes > p->io_bitmap_bytes ? n->io_bitmap_bytes : p->io_bitmap_bytes;
		memcpy(tss->io_bitmap, n->io_bitmap, bytes);
	} else if (test_tsk_thread_flag(prev, TI_IO_BITMAP)) {
		memset(tss->io_bitmap, 0xff, p->io_bitmap_bytes);
	}
}

extern "C" struct task_struct *switch_cpu_context(struct task_struct *prev_p, struct task_struct *next_p)
{
	struct thread_state *prev = &prev_p->thread, *next = &next_p->thread;
	int cpu = smp_processor_id();
	struct tss_struct *tss = &init_tss[cpu];
	struct task_fpu_state *nfpu = &next->fpu;

	if (nfpu->fpu_slices > 5 && nfpu->xstate)
		__builtin_prefetch(nfpu->xstate);
	tss->sp0 = next->kernel_stack_top;

	// Next's TLS descriptors go in before any of its selectors is loaded,
	// since any of them may name a TLS slot. Each selector is the program's
	// own choice, perhaps of a descriptor since cleared: a refused one
	// loads the null selector.
	u16 fsindex = read_seg(2), gsindex = read_seg(3);
	u64 *gdt = (u64 *)cpu_gdt_pages[cpu];
	for (int i = 0; i < TLS_SLOTS; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = next->tls_slots[i];

	prev->es_sel = read_seg(0);
	if (next->es_sel || prev->es_sel)
		load_es_or_null(next->es_sel);
	prev->ds_sel = read_seg(1);
	if (next->ds_sel || prev->ds_sel)
		load_ds_or_null(next->ds_sel);

	if (unlikely(next->fs_sel | fsindex | prev->fs_base)) {
		load_fs_or_null(next->fs_sel);
		if (fsindex)
			prev->fs_base = 0;
	}
	if (next->fs_base)
		wrmsr(MSR_FS_BASE, next->fs_base);
	prev->fs_sel = fsindex;

	if (unlikely(next->gs_sel | gsindex | prev->gs_base)) {
		native_load_gs_index(next->gs_sel);
		if (gsindex)
			prev->gs_base = 0;
	}
	if (next->gs_base)
		wrmsr(MSR_KERNEL_GS_BASE, next->gs_base);
	prev->gs_sel = gsindex;

	// The lazy FPU step; only a task that used the FPU in this slice has
	// anything to save.
	if (prev->fpu.status & TST_USED_FPU)
		unlazy_fpu(prev_p);
	else
		prev->fpu.fpu_slices = 0;

	prev->user_sp = read_pda(oldrsp);
	write_pda(pcurrent, next_p);
	write_pda(oldrsp, next->user_sp);
	write_pda(kernelstack, (unsigned long)next_p->stack + THREAD_SIZE - THREAD_STACK_OFFSET);

	if (unlikely((task_thread_info(next_p)->flags & TIF_NEXT_MASK) ||
		     (task_thread_info(prev_p)->flags & TIF_PREV_MASK)))
		switch_extra_state(prev_p, next_p, tss);

	if ((nfpu->flags & PF_USED_MATH) && nfpu->fpu_slices > 5)
		math_state_restore();
	return prev_p;
}

// Fork and exit.

extern "C" void save_fpu_before_fork(struct task_struct *tsk) { unlazy_fpu(tsk); }

extern "C" int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	*dst = *src;
	// The copy shares neither the FPU area nor the I/O bitmap; the bitmap
	// is copied, if at all, with the rest of the thread state.
	dst->thread.io_bitmap = nullptr;
	dst->thread.fpu.xstate = nullptr;
	if (src->thread.fpu.xstate) {
		// With the used-math mark copied, init_fpu would take the area
		// as present and leave it unallocated.
		unsigned long used_math = dst->thread.fpu.flags & PF_USED_MATH;
		dst->thread.fpu.flags &= ~PF_USED_MATH;
		if (int err = init_fpu(dst); err < 0)
			return err;
		WARN_ON((unsigned long)dst->thread.fpu.xstate & 15); // FXSAVE needs 16-byte alignment
		memcpy(dst->thread.fpu.xstate, src->thread.fpu.xstate, xstate_size);
		dst->thread.fpu.flags = (dst->thread.fpu.flags & ~PF_USED_MATH) | used_math;
	}
	return 0;
}

extern "C" int copy_thread_state(int nr, unsigned long stack_size, unsigned long clone_flags, unsigned long sp,
				 struct task_struct *p, struct entry_regs *regs)
{
	unsigned long top = (unsigned long)p->stack + THREAD_SIZE;
	struct entry_regs *childregs = (struct entry_regs *)top - 1;
	*childregs = *regs;
	childregs->ax = 0;
	childregs->sp = sp == ~0ul ? (unsigned long)childregs : sp;

	p->thread.kernel_sp = (unsigned long)childregs;
	p->thread.kernel_stack_top = top;
	p->thread.user_sp = current->thread.user_sp;
	set_ti_thread_flag(task_thread_info(p), TI_FORK);

	p->thread.fs_base = current->thread.fs_base;
	p->thread.gs_base = current->thread.gs_base;
	p->thread.gs_sel = read_seg(3);
	p->thread.fs_sel = read_seg(2);
	p->thread.es_sel = read_seg(0);
	p->thread.ds_sel = read_seg(1);

	p->thread.io_bitmap = nullptr;
	if (test_tsk_thread_flag(current, TI_IO_BITMAP)) {
		p->thread.io_bitmap = (unsigned long *)kmalloc(IO_BITMAP_SIZE_BYTES, GFP_KERNEL);
		if (!p->thread.io_bitmap) {
			p->thread.io_bitmap_bytes = 0;
			return -ENOMEM;
		}
		memcpy(p->thread.io_bitmap, current->thread.io_bitmap, IO_BITMAP_SIZE_BYTES);
		set_ti_thread_flag(task_thread_info(p), TI_IO_BITMAP);
	}
	if (clone_flags & CLONE_SETTLS) {
		// A 32-bit thread brings a descriptor record (esi) for one of
		// the TLS slots; a 64-bit thread's base is in r8.
		int err = test_thread_flag(TI_IA32)
				  ? set_tls_slot(p, -1, user_inout<struct segment_record>((struct segment_record *)(unsigned long)(u32)regs->si), 0)
				  : (int)arch_prctl_task(p, ARCH_SET_FS, regs->r8);
		if (err) {
			kfree(p->thread.io_bitmap);
			p->thread.io_bitmap = nullptr;
			p->thread.io_bitmap_bytes = 0;
			return err;
		}
	}
	return 0;
}

extern "C" void thread_exit_cleanup(void)
{
	struct thread_state *t = &current->thread;
	if (t->io_bitmap) {
		kfree(t->io_bitmap);
		t->io_bitmap = nullptr;
		clear_thread_flag(TI_IO_BITMAP);
		memset(init_tss[smp_processor_id()].io_bitmap, 0xff, t->io_bitmap_bytes);
		t->io_bitmap_bytes = 0;
	}
}

extern "C" void release_thread(struct task_struct *dead)
{
	struct mm_struct *mm = dead->mm;
	if (mm && mm->context.ldt_size) {
		printk("WARNING: dead process %8s still has LDT? <%p/%d>\n", dead->comm, mm->context.ldt,
		       mm->context.ldt_size);
		BUG();
	}
}

extern "C" void free_thread_stack(struct thread_info *ti)
{
	// Still here only when the fork failed after copying the thread state.
	struct thread_state *t = &ti->task->thread;
	kfree(t->io_bitmap);
	t->io_bitmap = nullptr;
	free_task_xstate(ti->task);
	free_pages((unsigned long)ti, 1);
}

// The old program's debug registers, TLS slots and FPU state go, so that
// a chain of execs never runs out of TLS slots.
extern "C" void reset_thread_for_exec(void)
{
	struct task_struct *tsk = current;
	struct thread_info *ti = current_thread_info();
	struct thread_state *t = &tsk->thread;
	if (test_and_clear_ti_thread_flag(ti, TI_ABI_PENDING)) {
		if (test_ti_thread_flag(ti, TI_IA32)) {
			clear_ti_thread_flag(ti, TI_IA32);
		} else {
			set_ti_thread_flag(ti, TI_IA32);
			ti->status |= TST_COMPAT;
		}
	}
	// Loaded watchpoints would otherwise fire in the new program until
	// the next switch.
	if (test_and_clear_ti_thread_flag(ti, TI_DEBUG))
		__asm__ __volatile__("mov %0, %%db7" : : "r"(0ul));
	t->dr0 = t->dr1 = t->dr2 = t->dr3 = t->dr6 = t->dr7 = 0;
	// A selector naming a slot cleared here would be saved at the next
	// switch and fault when loaded again: the new program's loader may
	// sleep before start_thread clears the registers.
	__asm__ __volatile__("movl %0, %%fs" : : "r"(0));
	native_load_gs_index(0);
	t->fs_sel = t->gs_sel = 0;
	// Nor does the old program's thread pointer outlive it (a 32-bit
	// program could never hold it, and a tracer's write-back would fail).
	t->fs_base = t->gs_base = 0;
	wrmsr(MSR_FS_BASE, 0);
	wrmsr(MSR_KERNEL_GS_BASE, 0);
	memset(t->tls_slots, 0, sizeof(t->tls_slots));
	load_tls_slots(t, smp_processor_id());
	t->fpu.fpu_slices = 0;
	drop_fpu_state(tsk);
}

// A new program's first frame: user mode, interrupts on, no segment state
// and no FPU state left from the old one.
extern "C" void start_thread(struct entry_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	__asm__ __volatile__("movl %0, %%fs; movl %0, %%es; movl %0, %%ds" : : "r"(0));
	native_load_gs_index(0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	write_pda(oldrsp, new_sp);
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = 0x200;
	current_thread_info()->addr_limit = USER_ADDR_LIMIT;
	free_task_xstate(current);
	current->thread.fpu.flags &= ~PF_USED_MATH;
}

extern "C" void disable_user_tsc(void)
{
	if (!test_and_set_ti_thread_flag(current_thread_info(), TI_NOTSC))
		write_cr4(read_cr4() | X86_CR4_TSD);
}

static void enable_user_tsc(void)
{
	if (test_and_clear_ti_thread_flag(current_thread_info(), TI_NOTSC))
		write_cr4(read_cr4() & ~(unsigned long)X86_CR4_TSD);
}

extern "C" int set_user_tsc_mode(unsigned long mode)
{
	if (mode == PR_TSC_SIGSEGV)
		disable_user_tsc();
	else if (mode == PR_TSC_ENABLE)
		enable_user_tsc();
	else
		return -EINVAL;
	return 0;
}

extern "C" int get_user_tsc_mode(unsigned long addr)
{
	int mode = test_thread_flag(TI_NOTSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;
	return copy_to(user_out<int>((int *)addr), &mode);
}

extern "C" void set_64bit_personality(void)
{
	clear_thread_flag(TI_IA32);
	current->personality &= ~READ_IMPLIES_EXEC;
}

extern "C" unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
		sp -= random32() & 0x1fff;
	return sp & ~0xful;
}

extern "C" unsigned long randomize_brk(struct mm_struct *mm)
{
	constexpr unsigned long range = 0x2000000;
	unsigned long start = PAGE_ALIGN(mm->brk);
	unsigned long r = start + ((unsigned long)random32() % (range >> PAGE_SHIFT) << PAGE_SHIFT);
	return r ? r : mm->brk;
}

extern "C" long sys_fork(struct entry_regs *regs)
{
	return do_fork(SIGCHLD, regs->sp, regs, 0, user_out<int>(nullptr), user_out<int>(nullptr));
}

extern "C" long sys_vfork(struct entry_regs *regs)
{
	return do_fork(CLONE_VFORK | CLONE_VM | SIGCHLD, regs->sp, regs, 0, user_out<int>(nullptr), user_out<int>(nullptr));
}

extern "C" long sys_clone(unsigned long clone_flags, unsigned long newsp, user_out<int> parent_tid, user_out<int> child_tid,
			  struct entry_regs *regs)
{
	return do_fork(clone_flags, newsp ? newsp : regs->sp, regs, 0, parent_tid, child_tid);
}

// The wait channel: the first return address on a sleeping task's frame
// chain outside the scheduler and lock code.
extern "C" unsigned long get_wchan(struct task_struct *p)
{
	if (!p || p == current || p->state == TASK_RUNNING)
		return 0;
	unsigned long stack = (unsigned long)p->stack;
	unsigned long sp = p->thread.kernel_sp;
	if (sp < stack || sp >= stack + THREAD_SIZE)
		return 0;
	unsigned long fp = *(unsigned long *)sp;
	int count = 0;
	do {
		if (fp < stack || fp >= stack + THREAD_SIZE - sizeof(unsigned long))
			return 0;
		unsigned long ip = *(unsigned long *)(fp + sizeof(unsigned long));
		if (!in_sched_functions(ip))
			return ip;
		fp = *(unsigned long *)fp;
	} while (count++ < 16);
	return 0;
}
