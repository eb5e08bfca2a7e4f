// The interrupts processors send each other: a reschedule, a queued
// function call and the flush of every TLB, which also makes a lazy
// processor leave the space it borrows.
#include <quarn/cpumask.h>
#include <quarn/hardirq.h>
#include <quarn/smp.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/mm_types.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

EXTERN_C_BEGIN
void smp_send_reschedule(int cpu) { genapic->send_ipi_mask(cpumask_of_cpu(cpu), RESCHEDULE_VECTOR); }

void arch_send_call_function_single_ipi(int cpu)
{
	genapic->send_ipi_mask(cpumask_of_cpu(cpu), CALL_FUNCTION_SINGLE_VECTOR);
}

void arch_send_call_function_ipi(cpumask_t mask) { genapic->send_ipi_mask(mask, CALL_FUNCTION_VECTOR); }

// The sender set the flag already; the way out of the interrupt schedules.
void smp_reschedule_interrupt(struct entry_regs *regs)
{
	ack_APIC_irq();
	write_pda(irq_resched_count, read_pda(irq_resched_count) + 1);
}

void smp_call_function_interrupt(struct entry_regs *regs)
{
	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_interrupt();
	write_pda(irq_call_count, read_pda(irq_call_count) + 1);
	irq_exit();
}

void smp_call_function_single_interrupt(struct entry_regs *regs)
{
	ack_APIC_irq();
	irq_enter();
	generic_smp_call_function_single_interrupt();
	write_pda(irq_call_count, read_pda(irq_call_count) + 1);
	irq_exit();
}

// A lazy processor stops borrowing the space: later shoot-downs skip it,
// and switch_mm reloads the tables should it come back to the space.
void leave_mm(int cpu)
{
	BUG_ON(read_pda(mmu_state) == TLBSTATE_OK);
	// A processor that never ran a user space has none recorded.
	if (struct mm_struct *mm = read_pda(active_mm))
		cpu_clear(cpu, mm->cpu_vm_mask);
	__asm__ __volatile__("mov %0, %%cr3" : : "r"(__pa(init_level4_pgt)) : "memory");
}
EXPORT_SYMBOL_GPL(leave_mm);

static void do_flush_tlb_all(void *unused)
{
	__flush_tlb_all();
	if (read_pda(mmu_state) == TLBSTATE_LAZY)
		leave_mm(smp_processor_id());
	write_pda(irq_tlb_count, read_pda(irq_tlb_count) + 1);
}

// Safe with interrupts off while this is the only processor online, as
// early boot and page-attribute changes call it.
void flush_tlb_all(void)
{
	if (num_online_cpus() > 1)
		(void)smp_call_function(do_flush_tlb_all, nullptr, 1); // the online ones all answer
	unsigned long flags;
	local_irq_save(flags);
	do_flush_tlb_all(nullptr);
	local_irq_restore(flags);
}
EXTERN_C_END
