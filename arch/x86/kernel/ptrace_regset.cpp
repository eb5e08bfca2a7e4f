// The "x86_64" and "i386" register-set views: the general registers as
// the user-visible record and the FXSAVE image; i386 adds the FSAVE image
// and the TLS segments.
#include <quarn/elf.h>
#include <quarn/errno.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/compat.h>
#include <asm/i387.h>
#include <asm/ldt.h>
#include <asm/ptrace.h>
#include <asm/ptrace_user.h>
#include <asm/thread_info.h>

namespace {


// Serves reads of a task's registers through two tables of handlers, and picks the table by
// whether the task runs 32-bit code. Each handler gets a byte position and count within its set,
// checks them, and fills the caller's buffer from the saved frame, the FPU image or the TLS slots.
// Both FPU formats come from one FXSAVE image, which is brought up to date before it is copied or
// converted. Segment selectors need care: for the running task they are read from the processor,
// for others from the saved thread state.
unsigned long live_selector(struct task_struct *t, u16 saved, int which)
{
	if (t != current)
		return saved;
	u16 v = 0;
	switch (which) {
	case 0: __asm__("movw %%ds, %0" : "=r"(v)); break;
	case 1: __asm__("movw %%es, %0" : "=r"(v)); break;
	case 2: __asm__("movw %%fs, %0" : "=r"(v)); break;
	default: __asm__("movw %%gs, %0" : "=r"(v)); break;
	}
	return v;
}

} // namespace

int general_regs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		     unsigned int count, void *kbuf)
{
	if (pos % 8 || count % 8 || pos + count > sizeof(struct user_regs_struct))
		return -EIO;
	// Word by word, as the user area shows them: a flag the step forced
	// stays hidden, a TLS-backed base reads as the base.
	unsigned long *out = (unsigned long *)kbuf;
	// The position is also the register's offset in the record: pos 16 with count 24 reads offsets
	// 16, 24 and 32 into the first three words of kbuf.
	for (unsigned int off = pos; off < pos + count; off += 8)
		*out++ = get_user_reg(target, off);
	return 0;
}

int xfpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	// All or nothing: the full slot count once the task has used the FPU, else 0. Both views share
	// this, so n differs: the 512-byte image is 64 slots of 8 bytes or 128 of 4.
	return (target->thread.fpu.flags & PF_USED_MATH) ? (int)regset->n : 0;
}

// The task's FXSAVE image brought up to date; a task that never used the
// FPU is given the initial one, so it reads as the processor would start.
static int fxsave_image(struct task_struct *target, const struct i387_fxsave_struct **fx)
{
	// On failure *fx stays unset, so callers must return before using it.
	if (int err = init_fpu(target); err)
		return err;
	*fx = &target->thread.fpu.xstate->fxsave;
	return 0;
}

int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		void *kbuf)
{
	if (pos + count > sizeof(struct i387_fxsave_struct))
		return -EIO;
	const struct i387_fxsave_struct *fx;
	if (int err = fxsave_image(target, &fx); err)
		return err;
	memcpy(kbuf, (const char *)fx + pos, count);
	return 0;
}

static const struct user_regset x86_64_regsets[] = {
    {general_regs_get, general_regs_set, nullptr, nullptr, sizeof(struct user_regs_struct) / 8, 8, 8, 0, NT_PRSTATUS},
    {xfpregs_get, xfpregs_set, xfpregs_active, nullptr, sizeof(struct i387_fxsave_struct) / 8, 8, 8, 0, NT_PRFPREG},
};

static const struct user_regset_view x86_64_view = {"x86_64", x86_64_regsets, 2, EM_X86_64, 0};

// The initialiser is positional, so its order must stay that of user_regs_struct32. Frame values
// are cut to their low 32 bits.
void ia32_regs_of_frame(struct task_struct *target, const struct entry_regs *f, struct user_regs_struct32 *r)
{
	const struct thread_state *th = &target->thread;
	*r = {(u32)f->bx,
	      (u32)f->cx,
	      (u32)f->dx,
	      (u32)f->si,
	      (u32)f->di,
	      (u32)f->bp,
	      (u32)f->ax,
	      (u32)live_selector(target, th->ds_sel, 0),
	      (u32)live_selector(target, th->es_sel, 1),
	      (u32)live_selector(target, th->fs_sel, 2),
	      (u32)live_selector(target, th->gs_sel, 3),
	      (u32)f->orig_ax,
	      (u32)f->ip,
	      (u32)f->cs,
	      (u32)f->flags,
	      (u32)f->sp,
	      (u32)f->ss};
}

int general_regs32_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		       unsigned int count, void *kbuf)
{
	if (pos % 4 || count % 4 || pos + count > sizeof(struct user_regs_struct32))
		return -EIO;
	u32 *out = (u32 *)kbuf;
	// An error stops the loop midway, leaving the words already read in kbuf.
	for (unsigned int off = pos; off < pos + count; off += 4)
		if (int err = get_user_reg32(target, off, out++); err)
			return err;
	return 0;
}

int tls_regset_active(struct task_struct *target, const struct user_regset *regset)
{
	// Scans down from the top, so empty slots below the last used one still count: with only slot
	// 1 filled the result is 2.
	int n = GDT_ENTRY_TLS_ENTRIES;
	while (n > 0 && !target->thread.tls_slots[n - 1])
		n--;
	return n;
}

int tls_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf)
{
	const unsigned int size = sizeof(struct segment_record);
	if (pos > GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size ||
	    pos + count > GDT_ENTRY_TLS_ENTRIES * size)
		return -EINVAL;
	auto *out = (struct segment_record *)kbuf;
	// Slots count from 0 but records carry GDT entry numbers: starting one record in, the first is
	// slot 1, entry GDT_ENTRY_TLS_MIN + 1.
	for (unsigned int i = pos / size; i < (pos + count) / size; i++)
		*out++ = descriptor_to_record(target->thread.tls_slots[i], GDT_ENTRY_TLS_MIN + i);
	return 0;
}

int tls_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf)
{
	const unsigned int size = sizeof(struct segment_record);
	if (pos > GDT_ENTRY_TLS_ENTRIES * size || pos % size || count % size ||
	    pos + count > GDT_ENTRY_TLS_ENTRIES * size)
		return -EINVAL;
	store_tls_records(target, GDT_ENTRY_TLS_MIN + (int)(pos / size), (const struct segment_record *)kbuf,
			  (int)(count / size));
	return 0;
}

// The legacy FSAVE image of i386 tools, made from the FXSAVE one.
int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		    unsigned int count, void *kbuf)
{
	if (pos + count > sizeof(struct i387_env))
		return -EIO;
	const struct i387_fxsave_struct *fx;
	// Called for its effect: the conversion below takes the task, not fx, and needs the image
	// current.
	if (int err = fxsave_image(target, &fx); err)
		return err;
	if (pos == 0 && count == sizeof(struct i387_env)) {
		convert_from_fxsr((struct i387_env *)kbuf, target);
		return 0;
	}
	// The conversion writes a whole i387_env, which would overrun a shorter kbuf, so a partial
	// read goes through a local copy.
	struct i387_env env;
	convert_from_fxsr(&env, target);
	memcpy(kbuf, (const char *)&env + pos, count);
	return 0;
}

// NT_PRFPREG names the FSAVE image here, so the FXSAVE one needs its own note type.
static const struct user_regset i386_regsets[] = {
    {general_regs32_get, general_regs32_set, nullptr, nullptr, sizeof(struct user_regs_struct32) / 4, 4, 4, 0, NT_PRSTATUS},
    {fpregs_get, fpregs_set, fpregs_active, nullptr, sizeof(struct i387_env) / 4, 4, 4, 0, NT_PRFPREG},
    {xfpregs_get, xfpregs_set, xfpregs_active, nullptr, sizeof(struct i387_fxsave_struct) / 4, 4, 4, 0, NT_PRXFPREG},
    {tls_regset_get, tls_regset_set, tls_regset_active, nullptr, GDT_ENTRY_TLS_ENTRIES, sizeof(struct segment_record),
     sizeof(struct segment_record), GDT_ENTRY_TLS_MIN, NT_386_TLS},
};

// The 4 must match the rows of i386_regsets.
static const struct user_regset_view i386_view = {"i386", i386_regsets, 4, EM_386, 0};

const struct user_regset_view *task_user_regset_view(struct task_struct *task)
{
	// The target's mode decides, not the caller's.
	return test_tsk_thread_flag(task, TI_IA32) ? &i386_view : &x86_64_view;
}
