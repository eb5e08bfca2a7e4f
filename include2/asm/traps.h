#pragma once
// Exception handlers, oops reports, stack dumps and the NMI path.
#include <quarn/compiler.h>
#include <asm/ptrace.h>

// Events of the die notifier chain.
enum die_event {
	DIE_EVENT_OOPS = 1,
	DIE_EVENT_INT3 = 2,
	DIE_EVENT_DEBUG = 3,
	DIE_EVENT_NMI = 5,
	DIE_EVENT_NMI_WATCHDOG = 7,
	DIE_EVENT_TRAP = 9,
	DIE_EVENT_GPF = 10,
	DIE_EVENT_NMI_IPI = 12,
	DIE_EVENT_NMI_UNKNOWN = 14,
};

// What dump_trace reports to its caller. stack returns < 0 to stop.
struct stacktrace_ops {
	void (*warning)(void *data, const char *msg);
	void (*warning_symbol)(void *data, const char *msg, unsigned long symbol);
	int (*stack)(void *data, const char *name);
	void (*address)(void *data, unsigned long addr, int reliable);
};

struct task_struct;

EXTERN_C_BEGIN
// Entry stubs (entry_64.S).
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);
void native_load_gs_index(unsigned int selector);

// The handlers the stubs call with the frame and the error code.
void do_divide_error(struct entry_regs *regs, long error_code);
void do_debug(struct entry_regs *regs, long error_code);
void do_int3(struct entry_regs *regs, long error_code);
void do_overflow(struct entry_regs *regs, long error_code);
void do_bounds(struct entry_regs *regs, long error_code);
void do_invalid_op(struct entry_regs *regs, long error_code);
void do_double_fault(struct entry_regs *regs, long error_code);
void do_coprocessor_segment_overrun(struct entry_regs *regs, long error_code);
void do_invalid_TSS(struct entry_regs *regs, long error_code);
void do_segment_not_present(struct entry_regs *regs, long error_code);
void do_stack_segment(struct entry_regs *regs, long error_code);
void do_general_protection(struct entry_regs *regs, long error_code);
void do_spurious_interrupt_bug(struct entry_regs *regs, long error_code);
void do_coprocessor_error(struct entry_regs *regs, long error_code);
void do_alignment_check(struct entry_regs *regs, long error_code);
void do_simd_coprocessor_error(struct entry_regs *regs, long error_code);
// Owned by the memory manager and the FPU code.
void page_fault_handler(struct entry_regs *regs, long error_code);
// Work on the way back to user mode: signal delivery and its kin.
void do_notify_resume(struct entry_regs *regs, void *unused, unsigned int thread_info_flags);
void math_state_restore(void);

void trap_init(void);
void die(const char *str, struct entry_regs *regs, long err);
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct entry_regs *regs, int signr);
int oops_report(const char *str, struct entry_regs *regs, long err);
extern int die_counter;
extern int kstack_depth_to_print;
extern int code_bytes;
extern int show_unhandled_signals;

// Stack dumps (dumpstack.cpp).
void dump_trace(struct task_struct *task, struct entry_regs *regs, unsigned long *stack,
		unsigned long bp, const struct stacktrace_ops *ops, void *data);
void show_trace(struct task_struct *task, struct entry_regs *regs, unsigned long *stack,
		unsigned long bp);
void print_stack_words(struct task_struct *task, struct entry_regs *regs, unsigned long *sp,
		       unsigned long bp);
void print_oops_registers(struct entry_regs *regs);
void show_regs(struct entry_regs *regs);
void show_regs_body(struct entry_regs *regs);
int code_bytes_setup(char *s);

// NMIs (nmi.cpp).
void nmi_entry_handler(struct entry_regs *regs);
void nmi_dispatch(struct entry_regs *regs);
void die_nmi(const char *str, struct entry_regs *regs, int do_panic);
void nmi_ignore_begin(void);
void nmi_ignore_end(void);
// The appliance's hook, run first on every NMI; non-zero: handled.
extern int (*zor_itco_exception)(struct entry_regs *regs);
extern int ignore_nmis;
extern int panic_on_unrecovered_nmi;
EXTERN_C_END
