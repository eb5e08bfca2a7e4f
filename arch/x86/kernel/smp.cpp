// The interrupts processors send each other: a reschedule, a queued
// function call and the flush of every TLB.
#include <quarn/cpumask.h>
#include <quarn/hardirq.h>
#include <quarn/smp.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>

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

static void do_flush_tlb_all(void *unused)
{
	__flush_tlb_all();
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
