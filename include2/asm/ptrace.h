#pragma once
// The frame every entry from user mode or hardware saves on the kernel
// stack, lowest address first. The entry code stores it by the ER_*
// offsets generated from the record (generated/asm-offsets.h).
#ifndef __ASSEMBLY__
#include <quarn/compiler.h>

struct entry_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax; // error code or system-call number; -1 otherwise
	unsigned long ip, cs, flags, sp, ss;
};

// The processor's own interrupt frame is the top five words.
static_assert(__builtin_offsetof(entry_regs, ip) == 128);
static_assert(sizeof(entry_regs) == 168);

static inline bool user_mode(const struct entry_regs *regs) { return regs->cs & 3; }
#endif
