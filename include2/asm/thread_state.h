#pragma once
// The processor state every task carries: what the context switch saves
// and loads besides the general registers.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <asm/i387.h>

struct thread_state {
	u64 tls_slots[3];
	unsigned long kernel_stack_top;
	unsigned long kernel_sp;
	unsigned long user_sp;
	u16 es_sel, ds_sel, fs_sel, gs_sel;
	unsigned long fs_base, gs_base;
	unsigned long dr0, dr1, dr2, dr3, dr6, dr7;
	unsigned long fault_address, trap_number, error_code;
	// The FPU's share (xstate, PF_USED_MATH, TST_USED_FPU, slices).
	struct task_fpu_state fpu;
	unsigned long *io_bitmap;
	u32 io_bitmap_bytes;
	u64 debugctl;
	u64 ds_area;
};

// Assembly saves and loads kernel_sp at this offset.
#define THREAD_kernel_sp 32
static_assert(__builtin_offsetof(thread_state, kernel_sp) == THREAD_kernel_sp);
