#pragma once
// The page-fault exception: its error-code bits and the handler's pieces
// that other code reaches.
#include <quarn/compiler.h>
#include <quarn/types.h>

// Error-code bits the processor pushes.
#define PF_PROT 0x1  // the page was present
#define PF_WRITE 0x2
#define PF_USER 0x4
#define PF_RSVD 0x8  // a reserved bit was set in an entry
#define PF_INSTR 0x10 // instruction fetch

struct entry_regs;
struct task_struct;

EXTERN_C_BEGIN
// The handler's body with the faulting address given: the entry passes
// CR2, tests pass what they fabricate.
void page_fault_at(struct entry_regs *regs, long error_code, unsigned long addr);
int exception_fixup(struct entry_regs *regs);
bool fault_was_prefetch(struct entry_regs *regs, unsigned long addr, long error_code);
bool stale_tlb_entry_check(long error_code, u64 entry);
void print_page_walk(unsigned long addr);
void print_fault_vma(const char *prefix, unsigned long ip);
[[noreturn]] void report_corrupt_table(unsigned long addr, struct entry_regs *regs, long error_code);
// Builds the signal record of a fault and forces the signal on the task.
void send_fault_signal(int sig, int code, unsigned long addr, struct task_struct *tsk);
// Copies to a kernel address that may be unmapped: 0, or -EFAULT when a
// byte could not be written (the bytes before it are).
[[nodiscard]] long probe_kernel_write(void *dst, const void *src, size_t size);
// Enables the segfault log line ("exception-trace").
extern int exception_trace;
EXTERN_C_END
