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

#define NMI_VECTOR 2
// The first vector handed to devices, and the processors' own vectors.
#define FIRST_DEVICE_VECTOR 0x41
#define IRQ_MOVE_CLEANUP_VECTOR FIRST_EXTERNAL_VECTOR
#define LOCAL_TIMER_VECTOR 0xef
#define INVALIDATE_TLB_VECTOR_START 0xf0
#define INVALIDATE_TLB_VECTOR_END 0xf7
#define NUM_INVALIDATE_TLB_VECTORS 8
#define UV_BAU_MESSAGE 0xf8
#define THRESHOLD_APIC_VECTOR 0xf9
#define THERMAL_APIC_VECTOR 0xfa
#define CALL_FUNCTION_SINGLE_VECTOR 0xfb
#define CALL_FUNCTION_VECTOR 0xfc
#define RESCHEDULE_VECTOR 0xfd
#define ERROR_APIC_VECTOR 0xfe
#define SPURIOUS_APIC_VECTOR 0xff

#ifndef __ASSEMBLY__
#include <asm/pda.h>
#include <quarn/cpumask.h>
#include <quarn/irq.h>
#include <quarn/percpu.h>

struct entry_regs;

// Interrupt number of each vector on one processor; -1 for none.
typedef int vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);

// Where an interrupt's vector lives, and the move in progress.
struct irq_cfg {
	cpumask_t domain;
	cpumask_t old_domain;
	u32 move_cleanup_count;
	u8 vector;
	u8 move_in_progress : 1;
};

EXTERN_C_BEGIN
extern struct irq_cfg irq_cfg[NR_IRQS];
// Vectors from here up are the processors' own.
extern int first_system_vector;
int *vector_irq_of(int cpu);
[[nodiscard]] int assign_irq_vector(int irq, cpumask_t mask);
[[nodiscard]] int assign_irq_vector_locked(int irq, cpumask_t mask);
void clear_irq_vector(int irq);
void setup_vector_irq(int cpu);
void lock_vector_lock(void);
void unlock_vector_lock(void);
void irq_complete_move(unsigned int irq);
int apic_retrigger_irq(unsigned int irq);
int create_irq(void);
void destroy_irq(unsigned int irq);
void alloc_system_vector(int vector);
// Moves the interrupts of processors leaving map to those in it.
void fixup_irqs(cpumask_t map);

// The system vectors' entries and handlers.
void irq_move_cleanup_interrupt(struct entry_regs *regs);
void smp_threshold_interrupt(struct entry_regs *regs);
void apic_timer_entry(void);
void irq_move_cleanup_entry(void);
void threshold_entry(void);
void thermal_entry(void);
void error_apic_entry(void);
void spurious_apic_entry(void);
void reschedule_entry(void);
void call_function_entry(void);
void call_function_single_entry(void);
void smp_reschedule_interrupt(struct entry_regs *regs);
void smp_call_function_interrupt(struct entry_regs *regs);
void smp_call_function_single_interrupt(struct entry_regs *regs);
// The shoot-down entries, vector INVALIDATE_TLB_VECTOR_START + slot.
extern void (*const invalidate_entries[NUM_INVALIDATE_TLB_VECTORS])(void);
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
