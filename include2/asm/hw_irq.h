#pragma once
// Vectors and the interrupt entry's view of them.
#include <quarn/compiler.h>

#define FIRST_EXTERNAL_VECTOR 0x20
#define NR_VECTORS 256
#define IA32_SYSCALL_VECTOR 0x80
// The 8259A lines after their move away from the exception vectors.
#define IRQ0_VECTOR 0x30
#define IRQ15_VECTOR (IRQ0_VECTOR + 15)

struct entry_regs;

EXTERN_C_BEGIN
// Interrupt number of each vector on each processor; -1 for none.
extern int vector_irq[NR_VECTORS];
unsigned int do_IRQ(struct entry_regs *regs);
struct entry_regs *get_irq_regs(void);
struct entry_regs *set_irq_regs(struct entry_regs *regs);
void init_IRQ(void);
EXTERN_C_END
