#pragma once
// The frame every entry from user mode or hardware saves on the kernel
// stack, lowest address first. The entry code stores it by the ER_*
// offsets, which are checked against the record below.
#ifndef __ASSEMBLY__
#include <quarn/compiler.h>
#endif

#define ER_R15 0
#define ER_R14 8
#define ER_R13 16
#define ER_R12 24
#define ER_RBP 32
#define ER_RBX 40
#define ER_R11 48
#define ER_R10 56
#define ER_R9 64
#define ER_R8 72
#define ER_RAX 80
#define ER_RCX 88
#define ER_RDX 96
#define ER_RSI 104
#define ER_RDI 112
#define ER_ORIG_RAX 120 // error code or system-call number; -1 otherwise
#define ER_RIP 128	// from here up the processor's own interrupt frame
#define ER_CS 136
#define ER_EFLAGS 144
#define ER_RSP 152
#define ER_SS 160
#define ER_SIZE 168

#ifndef __ASSEMBLY__
struct entry_regs {
	unsigned long r15, r14, r13, r12, bp, bx;
	unsigned long r11, r10, r9, r8, ax, cx, dx, si, di;
	unsigned long orig_ax;
	unsigned long ip, cs, flags, sp, ss;
};

#define ER_CHECK(field, off) static_assert(__builtin_offsetof(entry_regs, field) == (off))
ER_CHECK(r15, ER_R15);
ER_CHECK(r14, ER_R14);
ER_CHECK(r13, ER_R13);
ER_CHECK(r12, ER_R12);
ER_CHECK(bp, ER_RBP);
ER_CHECK(bx, ER_RBX);
ER_CHECK(r11, ER_R11);
ER_CHECK(r10, ER_R10);
ER_CHECK(r9, ER_R9);
ER_CHECK(r8, ER_R8);
ER_CHECK(ax, ER_RAX);
ER_CHECK(cx, ER_RCX);
ER_CHECK(dx, ER_RDX);
ER_CHECK(si, ER_RSI);
ER_CHECK(di, ER_RDI);
ER_CHECK(orig_ax, ER_ORIG_RAX);
ER_CHECK(ip, ER_RIP);
ER_CHECK(cs, ER_CS);
ER_CHECK(flags, ER_EFLAGS);
ER_CHECK(sp, ER_RSP);
ER_CHECK(ss, ER_SS);
#undef ER_CHECK
static_assert(sizeof(entry_regs) == ER_SIZE);

static inline bool user_mode(const struct entry_regs *regs) { return regs->cs & 3; }
#endif
