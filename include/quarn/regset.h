#pragma once
// A task's registers as sets: what traces read and cores write.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct task_struct;
struct entry_regs;
struct user_regset;

// Reads count bytes of the set from pos into a kernel buffer; 0 or an error.
typedef int user_regset_get_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, void *kbuf);
// Writes count bytes of the set at pos from a kernel buffer; 0 or an error.
typedef int user_regset_set_fn(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			       unsigned int count, const void *kbuf);
// Non-zero when the set holds anything for the task.
typedef int user_regset_active_fn(struct task_struct *target, const struct user_regset *regset);
// Puts back state the set keeps outside the task (immediate: at once,
// not on the way back to user mode); 0 or an error.
typedef int user_regset_writeback_fn(struct task_struct *target, const struct user_regset *regset, int immediate);

struct user_regset {
	user_regset_get_fn *get;
	user_regset_set_fn *set;
	user_regset_active_fn *active;
	user_regset_writeback_fn *writeback;
	unsigned int n, size, align, bias;
	unsigned int core_note_type;
};

struct user_regset_view {
	const char *name;
	const struct user_regset *regsets;
	unsigned int n;
	u16 e_machine;
	u32 e_flags;
};

// The 64-bit general set: the user-visible register record, 27 words.
struct user_regs_struct {
	unsigned long r15, r14, r13, r12, bp, bx, r11, r10, r9, r8, ax, cx, dx, si, di, orig_ax, ip, cs, flags,
	    sp, ss, fs_base, gs_base, ds, es, fs, gs;
};
static_assert(sizeof(struct user_regs_struct) == 216);

// The i386 view's general set: 17 words, as a 32-bit task's core holds
// them.
struct user_regs_struct32 {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(struct user_regs_struct32) == 68);

EXTERN_C_BEGIN
const struct user_regset_view *task_user_regset_view(struct task_struct *task);
int general_regs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		     unsigned int count, void *kbuf);
int xfpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		void *kbuf);
int xfpregs_active(struct task_struct *target, const struct user_regset *regset);
int general_regs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		     unsigned int count, const void *kbuf);
int xfpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
		const void *kbuf);
int general_regs32_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		       unsigned int count, const void *kbuf);
int fpregs_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos, unsigned int count,
	       const void *kbuf);
int fpregs_active(struct task_struct *target, const struct user_regset *regset);
// The i386 view: the registers of a frame as a 32-bit task sees them.
void ia32_regs_of_frame(struct task_struct *target, const struct entry_regs *frame, struct user_regs_struct32 *r);
int general_regs32_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
			  unsigned int count, void *kbuf);
// The i386 view's 108-byte FSAVE image.
int fpregs_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		    unsigned int count, void *kbuf);
// The current task's FSAVE image for a 32-bit core: 1 made, 0 no FPU state.
struct i387_env;
int dump_fpu(struct entry_regs *regs, struct i387_env *fpu);
// The three TLS slots as 16-byte segment records; active: the slots up to
// the last one in use.
int tls_regset_active(struct task_struct *target, const struct user_regset *regset);
int tls_regset_get(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, void *kbuf);
int tls_regset_set(struct task_struct *target, const struct user_regset *regset, unsigned int pos,
		   unsigned int count, const void *kbuf);
EXTERN_C_END
