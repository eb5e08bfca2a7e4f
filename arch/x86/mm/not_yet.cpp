// Stand-ins for the memory-management routines of this folder that are not
// built yet. Each goes when its owner lands.
#include <quarn/extable.h>
#include <quarn/printk.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

EXTERN_C_BEGIN
// The fault handler: a kernel fault is covered by a fixup or is an oops.
void page_fault_handler(struct entry_regs *regs, long error_code)
{
	if (!user_mode(regs) && apply_exception_fixup(regs))
		return;
	printk(KERN_ALERT "page fault at %016lx\n", read_cr2());
	die("page fault", regs, error_code);
}

// Copies of the kernel's dynamic mappings: one address space, nothing to copy.
void sync_kernel_mappings(void) {}

EXTERN_C_END
