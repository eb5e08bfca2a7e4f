#pragma once
// The user area a tracer's PEEKUSR and POKEUSR address: the general
// registers as the user-visible record, then the debug registers; and
// the 32-bit tracer's smaller one.
#include <quarn/regset.h>

// Offsets of the 64-bit record (struct user_regs_struct).
#define USER_R15 0
#define USER_BP 32
#define USER_BX 40
#define USER_AX 80
#define USER_CX 88
#define USER_DX 96
#define USER_SI 104
#define USER_DI 112
#define USER_ORIG_AX 120
#define USER_IP 128
#define USER_CS 136
#define USER_EFLAGS 144
#define USER_SP 152
#define USER_SS 160
#define USER_FS_BASE 168
#define USER_GS_BASE 176
#define USER_DS 184
#define USER_ES 192
#define USER_FS 200
#define USER_GS 208
#define USER_AREA_SIZE 0x3a0
#define USER_DEBUGREG 0x350

// The 32-bit area: the 17 registers, the debug registers at 0xfc, and
// words up to 0x11c that read as 0.
#define USER32_DEBUGREG 0xfc
#define USER32_AREA_END 0x11c

// The flags a tracer may change: CF, PF, AF, ZF, SF, TF, DF, OF, NT, RF, AC.
#define USER_FLAGS_MASK 0x54dd5ul
#define X86_EFLAGS_TF 0x100ul

#define USER_OFFSET_OF(f) __builtin_offsetof(struct user_regs_struct, f)
static_assert(USER_OFFSET_OF(bp) == USER_BP && USER_OFFSET_OF(bx) == USER_BX && USER_OFFSET_OF(ax) == USER_AX);
static_assert(USER_OFFSET_OF(cx) == USER_CX && USER_OFFSET_OF(dx) == USER_DX && USER_OFFSET_OF(si) == USER_SI);
static_assert(USER_OFFSET_OF(di) == USER_DI && USER_OFFSET_OF(orig_ax) == USER_ORIG_AX);
static_assert(USER_OFFSET_OF(ip) == USER_IP && USER_OFFSET_OF(cs) == USER_CS && USER_OFFSET_OF(flags) == USER_EFLAGS);
static_assert(USER_OFFSET_OF(sp) == USER_SP && USER_OFFSET_OF(ss) == USER_SS);
static_assert(USER_OFFSET_OF(fs_base) == USER_FS_BASE && USER_OFFSET_OF(gs_base) == USER_GS_BASE);
static_assert(USER_OFFSET_OF(ds) == USER_DS && USER_OFFSET_OF(es) == USER_ES && USER_OFFSET_OF(fs) == USER_FS &&
	      USER_OFFSET_OF(gs) == USER_GS);

struct task_struct;
struct entry_regs;

EXTERN_C_BEGIN
// The rules on plain values, shared with the host tests.
unsigned long user_flags_merge(unsigned long old, unsigned long value);
// 0 with the kept bits of a DR7 value, or -EIO for an I/O breakpoint or an
// execution breakpoint longer than one byte.
int dr7_check(unsigned long value, unsigned long *kept);
// Whether the instruction in these bytes sets the trap flag itself.
bool bytes_set_trap_flag(const u8 *bytes, int n, bool long_mode);
// Whether writing value over the FS or GS selector sel (with its base)
// leaves it as it is, the base already naming the TLS segment.
bool selector_write_kept(u16 value, u16 sel, unsigned long base, u16 tls_sel);

unsigned long get_segment_selector(struct task_struct *t, unsigned long off);
int set_segment_selector(struct task_struct *t, unsigned long off, u16 value);
unsigned long get_user_flags(struct task_struct *t);
void set_user_flags(struct task_struct *t, unsigned long value);
unsigned long get_user_reg(struct task_struct *t, unsigned long off);
int put_user_reg(struct task_struct *t, unsigned long off, unsigned long value);
int get_user_reg32(struct task_struct *t, u32 off, u32 *val);
int put_user_reg32(struct task_struct *t, u32 off, u32 val);
int set_debug_register(struct task_struct *t, int n, unsigned long value);
// A whole set between a tracer's buffer and the tracee: -EIO when the
// buffer is not a user range, -EFAULT when it faults.
int regset_to_user(struct task_struct *child, const struct user_regset *rs, unsigned int size, void *data);
int regset_from_user(struct task_struct *child, const struct user_regset *rs, unsigned int size, const void *data);
// SIGTRAP as the debug trap sends it (code TRAP_BRKPT).
void send_trap_signal(struct task_struct *t, struct entry_regs *frame, int error_code);
long trace_syscall_entry(struct entry_regs *regs);
void trace_syscall_exit(struct entry_regs *regs);
EXTERN_C_END
