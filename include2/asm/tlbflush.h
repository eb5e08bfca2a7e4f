#pragma once
// TLB flushes of an address space: the local TLB and every processor in
// the space's mask.
#include <quarn/compiler.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>

struct mm_struct;
struct vm_area_struct;
struct entry_regs;

// A shoot-down's target address that asks for every entry.
#define FLUSH_ALL_ADDR (~0ul)

// The shoot-down in flight from one sender slot (a processor number mod
// 8); a cache line of its own, in the per-CPU area of the slot's number.
struct flush_state {
	cpumask_t pending;	// processors that still have to flush
	struct mm_struct *mm;
	unsigned long addr;	// FLUSH_ALL_ADDR: every entry
	spinlock_t tlbstate_lock; // serialises the senders sharing the slot
} __attribute__((aligned(128)));
static_assert(sizeof(struct flush_state) == 128);
DECLARE_PER_CPU(struct flush_state, flush_state);

EXTERN_C_BEGIN
void flush_tlb_mm(struct mm_struct *mm);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end);
void flush_tlb_current_mm(void);
// On a lazy processor only: out of its borrowed space's mask, onto the
// kernel's tables.
void leave_mm(int cpu);
// Makes every processor of the mask flush mm's entries for addr and waits
// until each has; on return the mask holds what the hub left to do.
void flush_tlb_remote(cpumask_t *mask, struct mm_struct *mm, unsigned long addr);
// The handler of the shoot-down vectors; the slot is the vector's.
void smp_invalidate_interrupt(struct entry_regs *regs);
int tlb_flush_state_init(void);
EXTERN_C_END
