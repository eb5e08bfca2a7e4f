/*
 * Exception entry. Every stub builds an entry_regs frame and calls its
 * handler with the frame and the error code. The ordinary entry trusts the
 * code selector to tell whose GS base is loaded; the paranoid entry, for
 * exceptions that may arrive anywhere (even between an entry and its
 * swapgs), asks the GS-base register itself.
 */
#include <asm/ptrace.h>
#include <asm/entry_frame.h>
#include <asm/tss.h>
#include <quarn/extable.h>
#include <generated/asm-offsets.h>

#include <asm/msr-index.h>
#define TSS_DEBUG_IST (TSS_IST + (DEBUG_STACK - 1) * 8)

	.macro STUB_START sym section=.text
	.section \section, "ax"
	.globl \sym
	.type \sym, @function
	.balign 16
\sym:
	.endm

	/* The processor left an error code where orig_rax goes. */
	.macro errorentry sym handler
	STUB_START \sym
	subq $ER_ORIG_RAX, %rsp
	movq %rax, ER_RAX(%rsp)
	leaq \handler(%rip), %rax
	jmp error_entry
	.size \sym, . - \sym
	.endm

	.macro zeroentry sym handler
	STUB_START \sym
	pushq $0
	subq $ER_ORIG_RAX, %rsp
	movq %rax, ER_RAX(%rsp)
	leaq \handler(%rip), %rax
	jmp error_entry
	.size \sym, . - \sym
	.endm

	/* code: what stands in for a missing error code (none: the
	 * processor gave one). debug_ist: lower that stack while the
	 * handler runs, so that a nested debug exception gets a fresh half. */
	.macro paranoidentry sym handler code=none debug_ist=0 section=.text lost=none
	STUB_START \sym \section
	.ifnc \code, none
	pushq $\code
	.endif
	subq $ER_ORIG_RAX, %rsp
	movq %rax, ER_RAX(%rsp)
	call paranoid_save
	.if \debug_ist
	movl %gs:PDA_CPUNUMBER, %eax
	imulq $TSS_SIZE, %rax
	subq $EXCEPTION_STACK_SIZE, init_tss + TSS_DEBUG_IST(%rax)
	.endif
	movq %rsp, %rdi
	movq ER_ORIG_RAX(%rsp), %rsi
	movq $-1, ER_ORIG_RAX(%rsp)
	/* lost: the handler for a trap taken at this entry's own first
	 * instruction, whose frame overwrote the one it interrupted. */
	.ifnc \lost, none
	testl $3, ER_CS(%rsp)
	jnz .Lintact_\@
	leaq \sym(%rip), %rax
	cmpq %rax, ER_RIP(%rsp)
	jne .Lintact_\@
	movl %ebx, %esi
	call \lost
	jmp .Lhandled_\@
.Lintact_\@:
	.endif
	call \handler
.Lhandled_\@:
	.if \debug_ist
	movl %gs:PDA_CPUNUMBER, %eax
	imulq $TSS_SIZE, %rax
	addq $EXCEPTION_STACK_SIZE, init_tss + TSS_DEBUG_IST(%rax)
	.endif
	jmp paranoid_exit
	.size \sym, . - \sym
	.endm

/*
 * rax: the handler. Frame below the error code, rax already saved.
 */
	.text
	.balign 16
error_entry:
	cld
	SAVE_REST_AFTER_RAX
	testl $3, ER_CS(%rsp)
	jz error_kernelspace
error_swapgs:
	swapgs
error_call:
	movq %rsp, %rdi
	movq ER_ORIG_RAX(%rsp), %rsi
	movq $-1, ER_ORIG_RAX(%rsp)
	call *%rax
	cli
	testl $3, ER_CS(%rsp)
	jz restore_and_iret
	/* Back to user mode: the signal the trap raised, and any other
	 * work, is done as on the interrupt return. */
	RESTORE_CALLEE
	jmp retint_check
	.globl restore_and_iret
restore_and_iret:
	RESTORE_ALL
	.globl irq_return
irq_return:
	iretq
	_ASM_EXTABLE(irq_return, bad_iret)

	/* A kernel-mode fault that still runs on the user's GS base: the
	 * return to user mode (also as the processor may report it, cut to
	 * 32 bits) and the selector load of native_load_gs_index. */
error_kernelspace:
	leaq irq_return(%rip), %rcx
	cmpq %rcx, ER_RIP(%rsp)
	je error_swapgs
	movl %ecx, %ecx
	cmpq %rcx, ER_RIP(%rsp)
	je error_swapgs
	leaq gs_change(%rip), %rcx
	cmpq %rcx, ER_RIP(%rsp)
	je error_swapgs
	jmp error_call

	/* The return to user mode faulted: report it against the user
	 * program as a general protection fault of its own. */
	.section .text.fixup, "ax"
bad_iret:
	pushq $0
	swapgs
	jmp general_protection
	.text

/*
 * Saves the rest of the frame (our return address sits below it) and
 * leaves ebx 1 when the kernel's GS base was already loaded, else swaps
 * it in and leaves ebx 0.
 */
	/* What a breakpoint or debug trap runs before its handler: never
	 * probed (the probe trap path lives there). */
	.pushsection .kprobes.text, "ax"
	.balign 16
paranoid_save:
	cld
	movq %rdi, ER_RDI + 8(%rsp)
	movq %rsi, ER_RSI + 8(%rsp)
	movq %rdx, ER_RDX + 8(%rsp)
	movq %rcx, ER_RCX + 8(%rsp)
	movq %r8, ER_R8 + 8(%rsp)
	movq %r9, ER_R9 + 8(%rsp)
	movq %r10, ER_R10 + 8(%rsp)
	movq %r11, ER_R11 + 8(%rsp)
	movq %rbx, ER_RBX + 8(%rsp)
	movq %rbp, ER_RBP + 8(%rsp)
	movq %r12, ER_R12 + 8(%rsp)
	movq %r13, ER_R13 + 8(%rsp)
	movq %r14, ER_R14 + 8(%rsp)
	movq %r15, ER_R15 + 8(%rsp)
	movl $1, %ebx
	movl $MSR_GS_BASE, %ecx
	rdmsr
	testl %edx, %edx
	js 1f
	swapgs
	xorl %ebx, %ebx
1:	ret

paranoid_exit:
	cli
	testl %ebx, %ebx
	jnz restore_and_iret
	testl $3, ER_CS(%rsp)
	jnz paranoid_userspace
	swapgs
	jmp restore_and_iret

	/* Back to user mode: the return work may sleep, which it must not
	 * do on an interrupt stack, so the frame moves to the task's own
	 * stack first, where an entry from user mode would have put it. */
paranoid_userspace:
	movq %rsp, %rsi
	movq %gs:PDA_KERNELSTACK, %rdi
	subq $ER_RIP, %rdi
	movq %rdi, %rsp
	movl $ER_SIZE / 8, %ecx
	rep movsq
	RESTORE_CALLEE
	jmp retint_check
	.popsection

	zeroentry divide_error, do_divide_error
	paranoidentry debug, do_debug, code=0, debug_ist=1, section=.kprobes.text, lost=debug_frame_lost
	paranoidentry nmi, nmi_stub_handler, code=-1
	paranoidentry int3, do_int3, code=0, debug_ist=1, section=.kprobes.text
	zeroentry overflow, do_overflow
	zeroentry bounds, do_bounds
	zeroentry invalid_op, do_invalid_op
	zeroentry device_not_available, device_not_available_handler
	paranoidentry double_fault, do_double_fault
	zeroentry coprocessor_segment_overrun, do_coprocessor_segment_overrun
	errorentry invalid_TSS, do_invalid_TSS
	errorentry segment_not_present, do_segment_not_present
	paranoidentry stack_segment, do_stack_segment
	errorentry general_protection, do_general_protection
	errorentry page_fault, page_fault_handler
	zeroentry spurious_interrupt_bug, do_spurious_interrupt_bug
	zeroentry coprocessor_error, do_coprocessor_error
	errorentry alignment_check, do_alignment_check
	paranoidentry machine_check, handle_machine_check, code=0
	zeroentry simd_coprocessor_error, do_simd_coprocessor_error

	.text
nmi_stub_handler:
	jmp nmi_entry_handler
device_not_available_handler:
	jmp math_state_restore

/*
 * Loads a GS selector without losing the kernel's GS base: the load
 * itself replaces the base, so it happens with the user's base swapped in.
 * A bad selector loads the null one instead.
 */
	.globl native_load_gs_index
	.type native_load_gs_index, @function
	.balign 16
native_load_gs_index:
	pushfq
	cli
	swapgs
	.globl gs_change
gs_change:
	movl %edi, %gs
2:	mfence
	swapgs
	popfq
	ret
	.size native_load_gs_index, . - native_load_gs_index
	_ASM_EXTABLE(gs_change, bad_gs)

	.section .text.fixup, "ax"
bad_gs:
	swapgs
	xorl %eax, %eax
	movl %eax, %gs
	jmp 2b
	.text

/*
 * Interrupt entry. Each stub pushes the complement of its vector where
 * orig_rax goes and jumps to the common entry. The common entry saves only
 * the registers a C call may clobber and runs the handler on this
 * processor's interrupt stack; the rest of the frame is saved only when
 * signal work is due on the way out to user mode.
 */
#include <asm/hw_irq.h>
#include <asm/thread_info.h>

/* Work bits that stop the return to user mode, and those of them that are
 * signal work. */
#define RETINT_WORK_MASK WORK_USER_RETURN
#define RETINT_SIGNAL_MASK WORK_NOTIFY

	/* Stubs of vectors below 0x80 push an 8-bit immediate (7 bytes),
	 * the others a 32-bit one (10 bytes). The jump is always the long
	 * form so that the sizes do not depend on the distance. */
	.section .rodata, "a"
	.balign 8
	.globl interrupt
	.type interrupt, @object
interrupt:
	.text
	.balign 16
	.globl irq_entries_start
irq_entries_start:
	vector = FIRST_EXTERNAL_VECTOR
	.rept NR_EXTERNAL_VECTORS
1:	pushq $(~vector)
	.byte 0xe9
	.long common_interrupt - (. + 4)
	.section .rodata, "a"
	.quad 1b
	.text
	vector = vector + 1
	.endr
	.globl irq_entries_end
irq_entries_end:
	.section .rodata, "a"
	.size interrupt, . - interrupt
	.text

	/* From the vector word on: the frame, the interrupt stack on the
	 * first level, and the handler called with the frame. */
	.macro interrupt_body handler
	cld
	subq $ER_ORIG_RAX, %rsp
	movq %rdi, ER_RDI(%rsp)
	movq %rsi, ER_RSI(%rsp)
	movq %rdx, ER_RDX(%rsp)
	movq %rcx, ER_RCX(%rsp)
	movq %rax, ER_RAX(%rsp)
	movq %r8, ER_R8(%rsp)
	movq %r9, ER_R9(%rsp)
	movq %r10, ER_R10(%rsp)
	movq %r11, ER_R11(%rsp)
	/* The profiler's user call chains start at the interrupted frame. */
	movq %rbp, ER_RBP(%rsp)
	movq %rsp, %rdi
	testl $3, ER_CS(%rsp)
	jz 1f
	swapgs
	/* The count is -1 outside interrupts: reaching 0 means the first
	 * level, which switches stacks; nested levels stay where they are.
	 * The interrupted stack pointer sits at the top of the interrupt
	 * stack, where the stack dump looks for it. */
1:	incl %gs:PDA_IRQCOUNT
	cmoveq %gs:PDA_IRQSTACKPTR, %rsp
	pushq %rdi
	call \handler
	.endm

	/* A processor vector with its own handler; same frame and return. */
	.macro system_vector name vector handler
	.balign 16
	.globl \name
	.type \name, @function
\name:
	pushq $~(\vector)
	interrupt_body \handler
	jmp ret_from_intr
	.size \name, . - \name
	.endm

	system_vector apic_timer_entry LOCAL_TIMER_VECTOR smp_apic_timer_interrupt
	system_vector irq_move_cleanup_entry IRQ_MOVE_CLEANUP_VECTOR irq_move_cleanup_interrupt
	system_vector thermal_entry THERMAL_APIC_VECTOR thermal_interrupt
	system_vector threshold_entry THRESHOLD_APIC_VECTOR smp_threshold_interrupt
	system_vector error_apic_entry ERROR_APIC_VECTOR apic_error_interrupt
	system_vector spurious_apic_entry SPURIOUS_APIC_VECTOR apic_spurious_interrupt
	system_vector reschedule_entry RESCHEDULE_VECTOR smp_reschedule_interrupt
	system_vector call_function_entry CALL_FUNCTION_VECTOR smp_call_function_interrupt
	system_vector call_function_single_entry CALL_FUNCTION_SINGLE_VECTOR smp_call_function_single_interrupt
	system_vector uv_bau_message_entry UV_BAU_MESSAGE uv_bau_message_interrupt

	/* The shoot-down vectors, one per sender slot: one handler, which
	 * takes the slot from the vector word. */
	.irp n, 0, 1, 2, 3, 4, 5, 6, 7
	system_vector invalidate_interrupt\n INVALIDATE_TLB_VECTOR_START+\n smp_invalidate_interrupt
	.endr
	.section .rodata, "a"
	.balign 8
	.globl invalidate_entries
invalidate_entries:
	.irp n, 0, 1, 2, 3, 4, 5, 6, 7
	.quad invalidate_interrupt\n
	.endr
	.size invalidate_entries, . - invalidate_entries
	.text

	.balign 16
	.globl common_interrupt
	.type common_interrupt, @function
common_interrupt:
	interrupt_body do_IRQ

	.globl ret_from_intr
ret_from_intr:
	cli
	decl %gs:PDA_IRQCOUNT
	popq %rdi
	movq %rdi, %rsp
	testl $3, ER_CS(%rsp)
	jz retint_restore_args

	/* Back to user mode: loop until no work bit is left, with
	 * interrupts off between the check and the return. */
retint_check:
	movq %gs:PDA_KERNELSTACK, %rcx
	movl TI_flags + THREAD_STACK_OFFSET - THREAD_SIZE(%rcx), %edx
	andl $RETINT_WORK_MASK, %edx
	jnz retint_careful
retint_swapgs:
	swapgs
retint_restore_args:
	RESTORE_ARGS
	/* The one IRET whose faults the exception entry knows about. */
	jmp irq_return

retint_careful:
	btl $TI_NEED_RESCHED, %edx
	jnc retint_signal
	sti
	call schedule
	cli
	jmp retint_check

	/* A pending signal is delivered with orig_rax -1, so that no
	 * interrupted system call is restarted through this road. */
retint_signal:
	testl $RETINT_SIGNAL_MASK, %edx
	jz retint_swapgs
	sti
	SAVE_CALLEE
	movq $-1, ER_ORIG_RAX(%rsp)
	movq %rsp, %rdi
	xorl %esi, %esi
	call do_notify_resume
	RESTORE_CALLEE
	cli
	jmp retint_check
	.size common_interrupt, . - common_interrupt

/*
 * Runs the software-interrupt loop on the interrupt stack, switching to it
 * only from outside any interrupt level. Called with interrupts disabled.
 */
	.globl call_softirq
	.type call_softirq, @function
	.balign 16
call_softirq:
	pushq %rbp
	movq %rsp, %rbp
	incl %gs:PDA_IRQCOUNT
	cmoveq %gs:PDA_IRQSTACKPTR, %rsp
	pushq %rbp
	call __do_softirq
	leaveq
	decl %gs:PDA_IRQCOUNT
	ret
	.size call_softirq, . - call_softirq

	.section .note.GNU-stack, "", @progbits
