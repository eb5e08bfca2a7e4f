#pragma once
// Vectors and the interrupt entry's view of them.
#ifndef __ASSEMBLY__
#include <quarn/compiler.h>
#include <quarn/types.h>
#endif

#define FIRST_EXTERNAL_VECTOR 0x20
#define NR_VECTORS 256
#define NR_EXTERNAL_VECTORS (NR_VECTORS - FIRST_EXTERNAL_VECTOR)
#define IA32_SYSCALL_VECTOR 0x80
// The 8259A lines after their move away from the exception vectors.
#define IRQ0_VECTOR 0x30
#define IRQ15_VECTOR (IRQ0_VECTOR + 15)
#define NR_IRQS_LEGACY 16

#ifndef __ASSEMBLY__
#include <asm/pda.h>

struct entry_regs;

EXTERN_C_BEGIN
// Interrupt number of each vector; -1 for none. One table while there is
// one processor; it becomes per processor with the local APIC.
extern int vector_irq[NR_VECTORS];
// The stub of each vector from 0x20 up, in order.
extern void (*const interrupt[NR_EXTERNAL_VECTORS])(void);
// Interrupt errors: spurious 8259A interrupts, later APIC errors.
extern atomic_t irq_err_count;
// /proc/interrupts: the show of one position, and the sequence of them all.
struct seq_file;
struct seq_operations;
int show_interrupts(struct seq_file *p, void *v);
extern const struct seq_operations interrupts_op;

unsigned int do_IRQ(struct entry_regs *regs);
struct entry_regs *get_irq_regs(void);
struct entry_regs *set_irq_regs(struct entry_regs *regs);
void init_IRQ(void);
// Interrupts a processor took outside the numbered lines (the IRQ 0
// counter is not among them), and the error count, for statistics.
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);
// Runs __do_softirq on this processor's interrupt stack.
void call_softirq(void);
EXTERN_C_END
#endif
