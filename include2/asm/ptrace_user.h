#pragma once
// The user area a tracer's PEEKUSR and POKEUSR address: the general
// registers as the user-visible record, then the debug registers; and
// the 32-bit tracer's smaller one.
#include <quarn/regset.h>
#include <asm/irqflags.h>

// Offsets of the 64-bit record (struct user_regs_struct).
#define UREG_R15 0
#define UREG_BP 32
#define UREG_BX 40
#define UREG_AX 80
#define UREG_CX 88
#define UREG_DX 96
#define UREG_SI 104
#define UREG_DI 112
#define UREG_ORIG_AX 120
#define UREG_IP 128
#define UREG_CS 136
#define UREG_EFLAGS 144
#define UREG_SP 152
#define UREG_SS 160
#define UREG_FS_BASE 168
#define UREG_GS_BASE 176
#define UREG_DS 184
#define UREG_ES 192
#define UREG_FS 200
#define UREG_GS 208
#define USER_AREA_SIZE 0x3a0
#define USER_DEBUGREG 0x350

// The 32-bit area: the 17 registers, the debug registers at 0xfc, and
// words up to 0x11c that read as 0.
#define USER32_DEBUGREG 0xfc
#define USER32_AREA_END 0x11c

// The flags a tracer may change: CF, PF, AF, ZF, SF, TF, DF, OF, NT, RF, AC.
#define USER_FLAGS_MASK 0x54dd5ul

#define USER_OFFSET_OF(f) __builtin_offsetof(struct user_regs_struct, f)
static_assert(USER_OFFSET_OF(bp) == UREG_BP && USER_OFFSET_OF(bx) == UREG_BX && USER_OFFSET_OF(ax) == UREG_AX);
static_assert(USER_OFFSET_OF(cx) == UREG_CX && USER_OFFSET_OF(dx) == UREG_DX && USER_OFFSET_OF(si) == UREG_SI);
static_assert(USER_OFFSET_OF(di) == UREG_DI && USER_OFFSET_OF(orig_ax) == UREG_ORIG_AX);
static_assert(USER_OFFSET_OF(ip) == UREG_IP && USER_OFFSET_OF(cs) == UREG_CS && USER_OFFSET_OF(flags) == UREG_EFLAGS);
static_assert(USER_OFFSET_OF(sp) == UREG_SP && USER_OFFSET_OF(ss) == UREG_SS);
static_assert(USER_OFFSET_OF(fs_base) == UREG_FS_BASE && USER_OFFSET_OF(gs_base) == UREG_GS_BASE);
static_assert(USER_OFFSET_OF(ds) == UREG_DS && USER_OFFSET_OF(es) == UREG_ES && USER_OFFSET_OF(fs) == UREG_FS &&
	      USER_OFFSET_OF(gs) == UREG_GS);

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
// Whether a program (privilege 3) can load a selector naming this 8-byte
// descriptor into ds, es, fs or gs: present, data or readable code, and
// of privilege 3 unless conforming code.
bool user_data_descriptor_loadable(u64 desc);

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
// The same with the trap's kind in the code: debuggers tell a hit of a
// debug address register (TRAP_HWBKPT) from a breakpoint or a step.
void send_debug_trap_signal(struct task_struct *t, struct entry_regs *frame, int error_code, int code);
long trace_syscall_entry(struct entry_regs *regs);
void trace_syscall_exit(struct entry_regs *regs);
EXTERN_C_END
