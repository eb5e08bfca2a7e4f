// TLB flushes of user address spaces: this processor's TLB always (a test
// may have loaded a space by hand), then every other processor that may
// hold the space's translations, through the shoot-down vectors; a lazy
// one leaves the space instead.
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/smp.h>
#include <quarn/export.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/pda.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>
#include <asm/tlbflush.h>
#include <asm/uv_hub.h>

// Usable before the initcall names the locks: the first shoot-downs come
// with the secondary processors.
DEFINE_PER_CPU(struct flush_state, flush_state) = {{}, nullptr, 0, __SPIN_LOCK_UNLOCKED(tlbstate_lock)};

static bool pending_empty(const struct flush_state *f)
{
	for (const auto &w : f->pending.bits)
		if (__atomic_load_n(&w, __ATOMIC_ACQUIRE))
			return false;
	return true;
}

EXTERN_C_BEGIN
void flush_tlb_remote(cpumask_t *mask, struct mm_struct *mm, unsigned long addr)
{
	if (is_uv_system() && uv_flush_tlb_others(mask, mm, addr))
		return;
	int slot = smp_processor_id() % NUM_INVALIDATE_TLB_VECTORS;
	struct flush_state *f = &per_cpu(flush_state, slot);
	spin_guard g(f->tlbstate_lock);
	f->mm = mm;
	f->addr = addr;
	cpus_or(f->pending, f->pending, *mask);
	genapic->send_ipi_mask(*mask, INVALIDATE_TLB_VECTOR_START + slot);
	while (!pending_empty(f))
		cpu_relax();
	f->mm = nullptr;
	f->addr = 0;
}

// The EOI comes first: once the bit is clear the sender may reuse the
// slot and send this vector again.
void smp_invalidate_interrupt(struct entry_regs *regs)
{
	int cpu = smp_processor_id();
	// Unused on the host, which has one copy of the per-CPU area.
	[[maybe_unused]] int slot = (int)((~regs->orig_ax & 0xff) - INVALIDATE_TLB_VECTOR_START);
	struct flush_state *f = &per_cpu(flush_state, slot);
	if (cpu_isset(cpu, f->pending) && f->mm == read_pda(active_mm)) {
		if (read_pda(mmu_state) != TLBSTATE_OK)
			leave_mm(cpu);
		else if (f->addr == FLUSH_ALL_ADDR)
			__flush_tlb();
		else
			__flush_tlb_one(f->addr);
	}
	ack_APIC_irq();
	cpu_clear(cpu, f->pending);
	write_pda(irq_tlb_count, read_pda(irq_tlb_count) + 1);
}
EXTERN_C_END

// A processor only borrowing the space lazily leaves it rather than
// flush, so that it is not asked again.
static void flush_here(struct mm_struct *mm, unsigned long addr)
{
	if (read_pda(active_mm) == mm && read_pda(mmu_state) == TLBSTATE_LAZY) {
		leave_mm(smp_processor_id());
		return;
	}
	if (addr == FLUSH_ALL_ADDR)
		__flush_tlb();
	else
		__flush_tlb_one(addr);
}

// Only online processors answer: one that went down with its bit still
// in the space's mask would keep the sender spinning.
static void flush_others(struct mm_struct *mm, unsigned long addr)
{
	cpumask_t others = mm->cpu_vm_mask;
	cpu_clear(smp_processor_id(), others);
	cpus_and(others, others, cpu_online_map);
	if (!cpus_empty(others))
		flush_tlb_remote(&others, mm, addr);
}

EXTERN_C_BEGIN
void flush_tlb_current_mm(void)
{
	struct mm_struct *mm = current->mm;
	__flush_tlb();
	if (mm)
		flush_others(mm, FLUSH_ALL_ADDR);
}
EXPORT_SYMBOL(flush_tlb_current_mm);

void flush_tlb_mm(struct mm_struct *mm)
{
	flush_here(mm, FLUSH_ALL_ADDR);
	flush_others(mm, FLUSH_ALL_ADDR);
}
EXPORT_SYMBOL(flush_tlb_mm);

void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	flush_here(vma->vm_mm, addr);
	flush_others(vma->vm_mm, addr);
}
EXPORT_SYMBOL(flush_tlb_page);

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	__flush_tlb();
	flush_others(vma->vm_mm, FLUSH_ALL_ADDR);
}

int tlb_flush_state_init(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		__spin_lock_init(&per_cpu(flush_state, cpu).tlbstate_lock, "&per_cpu(flush_state, i).tlbstate_lock",
				 nullptr);
	return 0;
}
EXTERN_C_END
pre_smp_initcall(tlb_flush_state_init);
