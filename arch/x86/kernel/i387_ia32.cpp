// The FPU image in the forms 32-bit programs see: the legacy x87
// environment (tag word of two bits per register, selectors beside the
// offsets) and the image inside 32-bit signal frames.
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/regset.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/compat.h>
#include <asm/i387.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>

namespace {

enum : u32 { tag_valid = 0, tag_zero = 1, tag_special = 2, tag_empty = 3 };

// The full tag of one register, from its 80-bit value.
u32 fp_tag(const u8 *reg)
{
	u16 sig[4], exp;
	memcpy(sig, reg, sizeof(sig));
	memcpy(&exp, reg + 8, sizeof(exp));
	exp &= 0x7fff;
	if (exp == 0x7fff)
		return tag_special;
	if (exp == 0)
		return (sig[0] | sig[1] | sig[2] | sig[3]) ? tag_special : tag_zero;
	return (sig[3] & 0x8000) ? tag_valid : tag_special;
}

struct entry_regs *user_frame(struct task_struct *tsk)
{
	return (struct entry_regs *)((unsigned long)tsk->stack + THREAD_SIZE) - 1;
}

} // namespace

extern "C" void convert_from_fxsr(struct i387_env *env, struct task_struct *tsk)
{
	const struct i387_fxsave_struct *fx = &task_fpu(tsk)->xstate->fxsave;
	env->cwd = fx->cwd | 0xffff0000u;
	env->swd = fx->swd | 0xffff0000u;
	// The image's tags are by physical register, its values by stack slot.
	unsigned int top = (fx->swd >> 11) & 7;
	u32 twd = 0xffff0000u;
	for (unsigned int i = 0; i < 8; i++) {
		u32 tag = tag_empty;
		if (fx->twd & (1u << i))
			tag = fp_tag((const u8 *)fx->st_space + 16 * ((i - top) & 7));
		twd |= tag << (2 * i);
	}
	env->twd = twd;
	env->fip = (u32)fx->rip;
	env->fdp = (u32)fx->rdp;
	u16 ds;
	if (tsk == current) {
#ifndef QUARN_HOST
		__asm__("movw %%ds, %0" : "=r"(ds));
#else
		ds = tsk->thread.ds_sel;
#endif
		env->fds = ds;
	} else {
		env->fds = tsk->thread.ds_sel | 0xffff0000u;
	}
	// The code selector is the program's, never the kernel's own.
	env->fcs = (u16)user_frame(tsk)->cs | (u32)fx->fop << 16;
	for (unsigned int i = 0; i < 8; i++)
		memcpy(env->st_space + 10 * i, (const u8 *)fx->st_space + 16 * i, 10);
}

extern "C" void convert_to_fxsr(struct task_struct *tsk, const struct i387_env *env)
{
	struct i387_fxsave_struct *fx = &task_fpu(tsk)->xstate->fxsave;
	fx->cwd = (u16)env->cwd;
	fx->swd = (u16)env->swd;
	u16 twd = 0;
	for (unsigned int i = 0; i < 8; i++)
		if (((env->twd >> (2 * i)) & 3) != tag_empty)
			twd |= (u16)(1u << i);
	fx->twd = twd;
	fx->fop = (u16)(env->fcs >> 16);
	fx->rip = env->fip;
	fx->rdp = env->fdp;
	for (unsigned int i = 0; i < 8; i++)
		memcpy((u8 *)fx->st_space + 16 * i, env->st_space + 10 * i, 10);
}

#ifndef QUARN_HOST
extern "C" int save_fpu_ia32(struct fpstate32 *buf)
{
	struct task_struct *me = current;
	struct task_fpu_state *f = task_fpu(me);
	if (!(f->flags & PF_USED_MATH))
		return 0;
	f->flags &= ~PF_USED_MATH;
	unlazy_fpu(me);
	struct {
		struct i387_env env;
		u16 status, magic;
	} head;
	static_assert(sizeof(head) == __builtin_offsetof(struct fpstate32, fxsave));
	convert_from_fxsr(&head.env, me);
	head.status = f->xstate->fxsave.swd;
	head.magic = FPSTATE32_MAGIC_FXSR;
	if (copy_to_user(buf, &head, sizeof(head)) ||
	    copy_to_user(buf->fxsave, &f->xstate->fxsave, sizeof(buf->fxsave)))
		return -1;
	return 1;
}

extern "C" int restore_fpu_ia32(const struct fpstate32 *buf)
{
	struct task_struct *me = current;
	drop_fpu_state(me);
	if (int err = init_fpu(me); err)
		return err;
	struct i387_fxsave_struct *fx = &task_fpu(me)->xstate->fxsave;
	unsigned long left = copy_from_user(fx, buf->fxsave, sizeof(buf->fxsave));
	fx->mxcsr &= mxcsr_feature_mask;
	if (left)
		return 1;
	struct i387_env env;
	if (copy_from_user(&env, &buf->env, sizeof(env)))
		return 1;
	convert_to_fxsr(me, &env);
	return 0;
}

// The dumping task's legacy environment for a 32-bit core: 1 when it has
// FPU state and the environment was made, else 0.
extern "C" int dump_fpu(struct entry_regs *regs, struct i387_env *fpu)
{
	struct task_struct *me = current;
	if (!(task_fpu(me)->flags & PF_USED_MATH))
		return 0;
	return fpregs_get(me, nullptr, 0, sizeof(*fpu), fpu) == 0;
}
EXPORT_SYMBOL(dump_fpu);
#endif
