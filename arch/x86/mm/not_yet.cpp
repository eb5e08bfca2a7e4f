// Stand-ins for the memory-management routines of this folder that are not
// built yet. Each goes when its owner lands.
#include <quarn/extable.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/fault.h>

EXTERN_C_BEGIN
// Fault signals: every task shares one signal record until the process
// code gives each its own, so a forced fatal signal would end them all;
// the fault state is recorded and no signal is sent.
void send_fault_signal(int sig, int code, unsigned long addr, struct task_struct *tsk) {}

// Copies of the kernel's dynamic mappings: one address space, nothing to copy.
void sync_kernel_mappings(void) {}

EXTERN_C_END
