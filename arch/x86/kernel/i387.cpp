// The FPU: per-processor start, each task's register image, and the lazy
// save and restore around the device-not-available trap.
#include <quarn/compiler.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/export.h>
#include <asm/alternative.h>
#include <asm/i387.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

#define X86_CR0_EM 0x4
#define X86_CR0_TS 0x8
#define X86_CR4_OSFXSR 0x200
#define X86_CR4_OSXMMEXCPT 0x400

// The FXSAVE64 image; set by the trap set-up, which may grow it.
unsigned int xstate_size = sizeof(struct i387_fxsave_struct);
// MXCSR bits the processor accepts (from FXSAVE's mask field).
u32 mxcsr_feature_mask = 0xffffffff;
static struct kmem_cache *task_xstate_cachep;

extern "C" struct task_fpu_state *task_fpu(struct task_struct *tsk) { return &tsk->thread.fpu; }

#ifndef QUARN_HOST
static inline void clts(void) { __asm__ __volatile__("clts" ::: "memory"); }
static inline void stts(void) { write_cr0(read_cr0() | X86_CR0_TS); }

static inline void fxsave(struct i387_fxsave_struct *fx)
{
	__asm__ __volatile__("fxsaveq %0" : "=m"(*fx));
}

// 0, or -1 when the image is one the processor refuses.
static inline int fxrstor_checking(const struct i387_fxsave_struct *fx)
{
	int err;
	__asm__ __volatile__("1:\tfxrstorq %1\n\t"
			     "xorl %0, %0\n\t"
			     "jmp 3f\n"
			     "2:\tmovl $-1, %0\n"
			     "3:\n"
			     ".pushsection __ex_table,\"a\"\n\t.balign 8\n\t.quad 1b, 2b\n.popsection"
			     : "=r"(err)
			     : "m"(*fx));
	return err;
}
#endif

// Saves live registers into the image and leaves the FPU trapping.
static void save_init_fpu(struct task_fpu_state *f)
{
#ifndef QUARN_HOST
	struct i387_fxsave_struct *fx = &f->xstate->fxsave;
	fxsave(fx);
	if (fx->swd & (1 << 7))
		__asm__ __volatile__("fnclex");
	// FXSAVE on these keeps the last x87 error pointers; loading a
	// known word drops another task's.
	__asm__ __volatile__(ALTERNATIVE(".byte 0x66, 0x66, 0x66, 0x90, 0x66, 0x66, 0x66, 0x90, 0x66, 0x90",
					 "emms\n\tfildl %%gs:0", X86_FEATURE_FXSAVE_LEAK)
			     : : : "memory");
	f->status &= ~TST_USED_FPU;
	stts();
#endif
}

extern "C" void unlazy_fpu(struct task_struct *tsk)
{
	struct task_fpu_state *f = task_fpu(tsk);
	if (f->status & TST_USED_FPU)
		save_init_fpu(f);
	else
		f->fpu_slices = 0;
}

extern "C" void arch_task_cache_init(void)
{
	task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size, 16, 0, nullptr);
	if (!task_xstate_cachep)
		panic("task_xstate: cannot create cache");
}

extern "C" void free_task_xstate(struct task_struct *tsk)
{
	struct task_fpu_state *f = task_fpu(tsk);
	if (f->xstate)
		kmem_cache_free(task_xstate_cachep, f->xstate);
	f->xstate = nullptr;
}

extern "C" int init_fpu(struct task_struct *tsk)
{
	struct task_fpu_state *f = task_fpu(tsk);
	if (f->flags & PF_USED_MATH) {
		if (tsk == current)
			unlazy_fpu(tsk);
		return 0;
	}
	if (!f->xstate) {
		// Before the process code creates the cache there is no area.
		if (!task_xstate_cachep)
			return -ENOMEM;
		f->xstate = (union task_xstate *)kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL);
		if (!f->xstate)
			return -ENOMEM;
	}
	memset(f->xstate, 0, xstate_size);
	f->xstate->fxsave.cwd = 0x37f;
	f->xstate->fxsave.mxcsr = 0x1f80;
	f->flags |= PF_USED_MATH;
	return 0;
}

#ifndef QUARN_HOST
extern "C" void math_state_restore(void)
{
	struct task_struct *me = current;
	struct task_fpu_state *f = task_fpu(me);

	if (!(f->flags & PF_USED_MATH)) {
		local_irq_enable();
		int err = init_fpu(me);
		local_irq_disable();
		// No state to give the task: the whole group ends.
		if (err)
			do_group_exit(SIGKILL);
	}
	clts();
	if (fxrstor_checking(&f->xstate->fxsave)) {
		stts();
		force_sig(SIGSEGV, me);
		return;
	}
	f->status |= TST_USED_FPU;
	f->fpu_slices++;
}
EXPORT_SYMBOL(math_state_restore);

static void drop_live_fpu(struct task_fpu_state *f)
{
	if (f->status & TST_USED_FPU) {
		__asm__ __volatile__("fwait");
		f->status &= ~TST_USED_FPU;
		stts();
	}
}

extern "C" void drop_fpu_state(struct task_struct *tsk)
{
	struct task_fpu_state *f = task_fpu(tsk);
	if (!(f->flags & PF_USED_MATH))
		return;
	drop_live_fpu(f);
	f->flags &= ~PF_USED_MATH;
}

// The image goes out through the task's own area: the registers, if live,
// are saved there first.
extern "C" int save_fpu_to_user(struct i387_fxsave_struct *buf)
{
	struct task_struct *me = current;
	struct task_fpu_state *f = task_fpu(me);
	if ((unsigned long)buf & 15)
		printk("save_i387: bad fpstate %p\n", buf);
	if (!(f->flags & PF_USED_MATH))
		return 0;
	unlazy_fpu(me);
	f->flags &= ~PF_USED_MATH;
	if (copy_to_user(buf, &f->xstate->fxsave, sizeof(*buf))) {
		(void)clear_user(buf, sizeof(*buf)); // -1 either way
		return -1;
	}
	return 1;
}

// The image is taken into the task's area and loaded at the next use, so
// a bad image is refused here rather than by the processor later.
extern "C" int restore_fpu_from_user(const struct i387_fxsave_struct *buf)
{
	struct task_struct *me = current;
	struct task_fpu_state *f = task_fpu(me);
	if (!(f->flags & PF_USED_MATH)) {
		if (int err = init_fpu(me); err)
			return err;
	}
	drop_live_fpu(f);
	if (copy_from_user(&f->xstate->fxsave, buf, sizeof(*buf))) {
		f->flags &= ~PF_USED_MATH;
		return -EFAULT;
	}
	f->xstate->fxsave.mxcsr &= mxcsr_feature_mask;
	return 0;
}

static void mxcsr_feature_mask_init(void)
{
	static_assert(alignof(struct i387_fxsave_struct) == 16);
	struct i387_fxsave_struct fx;
	clts();
	memset(&fx, 0, sizeof(fx));
	fxsave(&fx);
	u32 mask = fx.mxcsr_mask;
	// Processors that leave the field 0 accept the default set.
	if (!mask)
		mask = 0x0000ffbf;
	mxcsr_feature_mask &= mask;
	stts();
}

extern "C" unsigned long mmu_cr4_features;

extern "C" void fpu_init(void)
{
	// Kept in the saved mask too, which a processor coming up loads.
	mmu_cr4_features |= X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT;
	write_cr4(read_cr4() | X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);
	write_cr0(read_cr0() & ~(unsigned long)(X86_CR0_TS | X86_CR0_EM));
	mxcsr_feature_mask_init();
	struct task_fpu_state *f = task_fpu(current);
	f->status = 0;
	f->flags &= ~PF_USED_MATH;
}
#endif
