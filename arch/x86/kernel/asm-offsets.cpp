// The offsets and sizes that the entry assembly uses, taken from the C++
// records. Compiled to assembly only: each DEFINE leaves a "->NAME value"
// line that tools/asm_offsets.py turns into generated/asm-offsets.h.
#include <quarn/compiler.h>
#include <asm/pda.h>
#include <asm/ptrace.h>
#include <asm/thread_info.h>
#include <asm/tss.h>

#define DEFINE(sym, val) __asm__ __volatile__("\n.ascii \"->" #sym " %c0\"" : : "i"(val))
#define OFFSET(sym, type, member) DEFINE(sym, __builtin_offsetof(type, member))

EXTERN_C void asm_offsets(void)
{
	OFFSET(ER_R15, entry_regs, r15);
	OFFSET(ER_R14, entry_regs, r14);
	OFFSET(ER_R13, entry_regs, r13);
	OFFSET(ER_R12, entry_regs, r12);
	OFFSET(ER_RBP, entry_regs, bp);
	OFFSET(ER_RBX, entry_regs, bx);
	OFFSET(ER_R11, entry_regs, r11);
	OFFSET(ER_R10, entry_regs, r10);
	OFFSET(ER_R9, entry_regs, r9);
	OFFSET(ER_R8, entry_regs, r8);
	OFFSET(ER_RAX, entry_regs, ax);
	OFFSET(ER_RCX, entry_regs, cx);
	OFFSET(ER_RDX, entry_regs, dx);
	OFFSET(ER_RSI, entry_regs, si);
	OFFSET(ER_RDI, entry_regs, di);
	OFFSET(ER_ORIG_RAX, entry_regs, orig_ax);
	OFFSET(ER_RIP, entry_regs, ip);
	OFFSET(ER_CS, entry_regs, cs);
	OFFSET(ER_EFLAGS, entry_regs, flags);
	OFFSET(ER_RSP, entry_regs, sp);
	OFFSET(ER_SS, entry_regs, ss);
	DEFINE(ER_SIZE, sizeof(entry_regs));

	OFFSET(PDA_KERNELSTACK, x8664_pda, kernelstack);
	OFFSET(PDA_IRQCOUNT, x8664_pda, irqcount);
	OFFSET(PDA_CPUNUMBER, x8664_pda, cpunumber);
	OFFSET(PDA_IRQSTACKPTR, x8664_pda, irqstackptr);
	OFFSET(PDA_OLDRSP, x8664_pda, oldrsp);

	OFFSET(TI_flags, thread_info, flags);
	OFFSET(TI_status, thread_info, status);
	OFFSET(TI_sysenter_return, thread_info, sysenter_return);

	OFFSET(TSS_IST, tss_struct, ist);
}
