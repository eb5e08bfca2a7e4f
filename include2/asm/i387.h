#pragma once
// The FPU and SSE register image of a task and its lazy switching: the
// registers are loaded when the task first touches the FPU in a time
// slice (the device-not-available trap) and saved at the next switch
// only if they were loaded.
#include <quarn/compiler.h>
#include <asm/thread_info.h>

// The processor's FXSAVE64 image.
struct i387_fxsave_struct {
	u16 cwd;
	u16 swd; // bit 7: exception summary
	u16 twd; // abridged: one bit per register, 1 = valid
	u16 fop;
	u64 rip;
	u64 rdp;
	u32 mxcsr;
	u32 mxcsr_mask;
	u32 st_space[32];  // ST0-ST7, 10 bytes used of each 16
	u32 xmm_space[64]; // XMM0-XMM15
	u32 padding[24];
} __aligned(16);
static_assert(__builtin_offsetof(i387_fxsave_struct, rip) == 0x08);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr) == 0x18);
static_assert(__builtin_offsetof(i387_fxsave_struct, mxcsr_mask) == 0x1c);
static_assert(__builtin_offsetof(i387_fxsave_struct, st_space) == 0x20);
static_assert(__builtin_offsetof(i387_fxsave_struct, xmm_space) == 0xa0);
static_assert(sizeof(i387_fxsave_struct) == 512);

union task_xstate {
	struct i387_fxsave_struct fxsave;
};

#define PF_USED_MATH 0x2000 // task flag: the task has FPU state

// The FPU's share of a task. The task record and its thread_info will
// hold these fields; until they do, task_fpu finds them.
struct task_fpu_state {
	union task_xstate *xstate; // none until the task first needs one
	unsigned long flags;	   // PF_USED_MATH
	unsigned int status;	   // TST_USED_FPU
	u8 fpu_slices;		   // consecutive slices that used the FPU
};

struct task_struct;

EXTERN_C_BEGIN
extern unsigned int xstate_size;
extern u32 mxcsr_feature_mask;
struct task_fpu_state *task_fpu(struct task_struct *tsk);
void fpu_init(void);
void arch_task_cache_init(void);
void free_task_xstate(struct task_struct *tsk);
[[nodiscard]] int init_fpu(struct task_struct *tsk);
void unlazy_fpu(struct task_struct *tsk);
void math_state_restore(void);
// The current task's image for a signal frame: 1 written, 0 no state, -1
// fault. The handler then starts without FPU state.
int save_fpu_to_user(struct i387_fxsave_struct *buf);
// Back from a frame at sigreturn: 0 or a negated error, which drops the state.
[[nodiscard]] int restore_fpu_from_user(const struct i387_fxsave_struct *buf);
// Forgets the current task's FPU state, live registers included.
void drop_fpu_state(struct task_struct *tsk);
EXTERN_C_END

// The 32-bit forms: the legacy x87 environment of 32-bit tools and the
// FPU image of 32-bit signal frames (records in <asm/compat.h>).
struct i387_env;
struct fpstate32;
EXTERN_C_BEGIN
void convert_from_fxsr(struct i387_env *env, struct task_struct *tsk);
void convert_to_fxsr(struct task_struct *tsk, const struct i387_env *env);
// 1 written, 0 no state, -1 fault; the handler then starts without FPU state.
int save_fpu_ia32(struct fpstate32 *buf);
// 0; a negated error when no area can be had; 1 when buf cannot be read.
[[nodiscard]] int restore_fpu_ia32(const struct fpstate32 *buf);
EXTERN_C_END
