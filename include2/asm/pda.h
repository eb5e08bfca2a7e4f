/*
 * Gives each processor a 128-byte record and lets code read or write a field of its own record
 * with one GS-relative move, without looking up the processor number. Other processors' records
 * are reached through the pointer table behind cpu_pda. The GS forms work only once the GS base
 * points at the running processor's record. Host builds use one plain global record instead.
 */
#pragma once
// The per-CPU data area at the GS base. Entry code reaches its fields by
// fixed offsets, so the layout is checked below.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>

struct task_struct;
struct mm_struct;

struct x8664_pda {
	struct task_struct *pcurrent;
	unsigned long data_offset;
	unsigned long kernelstack;
	unsigned long oldrsp;
	int irqcount;
	unsigned int cpunumber;
	char *irqstackptr;
	short nodenumber;
	short in_bootmem;
	unsigned int __softirq_pending;
	unsigned int __nmi_count;
	short mmu_state;
	short isidle;
	struct mm_struct *active_mm;
	unsigned apic_timer_irqs;
	unsigned irq0_irqs;
	unsigned irq_resched_count;
	unsigned irq_call_count;
	unsigned irq_tlb_count;
	unsigned irq_thermal_count;
	unsigned irq_threshold_count;
	unsigned irq_spurious_count;
} __aligned(64);

static_assert(__builtin_offsetof(x8664_pda, data_offset) == 0x08);
static_assert(__builtin_offsetof(x8664_pda, kernelstack) == 0x10);
static_assert(__builtin_offsetof(x8664_pda, oldrsp) == 0x18);
static_assert(__builtin_offsetof(x8664_pda, irqcount) == 0x20);
static_assert(__builtin_offsetof(x8664_pda, cpunumber) == 0x24);
static_assert(__builtin_offsetof(x8664_pda, irqstackptr) == 0x28);
static_assert(__builtin_offsetof(x8664_pda, nodenumber) == 0x30);
static_assert(__builtin_offsetof(x8664_pda, __softirq_pending) == 0x34);
static_assert(__builtin_offsetof(x8664_pda, __nmi_count) == 0x38);
static_assert(__builtin_offsetof(x8664_pda, mmu_state) == 0x3c);
static_assert(__builtin_offsetof(x8664_pda, active_mm) == 0x40);
static_assert(__builtin_offsetof(x8664_pda, apic_timer_irqs) == 0x48);
static_assert(__builtin_offsetof(x8664_pda, irq_spurious_count) == 0x64);
// The last counter ends at 0x64 + 4 = 0x68 (104 bytes); the 64-byte alignment rounds that up to
// 128, so adjacent array elements share no 64-byte line.
static_assert(sizeof(x8664_pda) == 128);

EXTERN_C_BEGIN
extern struct x8664_pda **_cpu_pda;
extern struct x8664_pda *boot_cpu_pda_ptrs[NR_CPUS];
extern struct x8664_pda boot_cpu_pdas[NR_CPUS];
void pda_setup(int cpu);
EXTERN_C_END

#define cpu_pda(i) (_cpu_pda[i])

#ifdef QUARN_HOST
EXTERN_C struct x8664_pda host_pda;
#define read_pda(field) (host_pda.field)
#define write_pda(field, v) (host_pda.field = (v))
#else
// %c1 prints the constant offset without an immediate sign, so it forms an address. The field's
// type sets the width: nodenumber moves 2 bytes, data_offset 8. Two reads can hit different
// records if the thread changes processor in between.
#define read_pda(field)                                                              \
	({                                                                           \
		__typeof__(((struct x8664_pda *)0)->field) __v;                      \
		__asm__ __volatile__("mov %%gs:%c1, %0"                              \
				     : "=r"(__v)                                     \
				     : "i"(__builtin_offsetof(struct x8664_pda, field)));  \
		__v;                                                                 \
	})
// Converting v to the field's type first keeps the store from spilling into the next field.
#define write_pda(field, v)                                                          \
	do {                                                                         \
		__typeof__(((struct x8664_pda *)0)->field) __v = (v);                \
		__asm__ __volatile__("mov %0, %%gs:%c1"                              \
				     :                                               \
				     : "r"(__v),                                     \
				       "i"(__builtin_offsetof(struct x8664_pda, field))  \
				     : "memory");                                    \
	} while (0)
#endif

// The result goes stale once the caller can move to another processor.
#define smp_processor_id() ((int)read_pda(cpunumber))
