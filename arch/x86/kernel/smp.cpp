// The interrupts processors send each other: a reschedule, a queued
// function call and the flush of every TLB, which also makes a lazy
// processor leave the space it borrows.
#include <quarn/cpumask.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/smp.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/mm_types.h>
#include <quarn/printk.h>
#include <quarn/reboot.h>
#include <asm/apic.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/pda.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/smp.h>
#include <asm/tlbflush.h>

EXTERN_C_BEGIN
// Nothing to wake on a processor that is not there: the caller is told,
// unless the system is going down, whose stopped processors still hold
// the tasks a late wake-up may name.
void smp_send_reschedule(int cpu)
{
	if (!cpu_online(cpu)) {
		WARN_ON(system_state == SYSTEM_RUNNING || system_state == SYSTEM_BOOTING);
		return;
	}
	genapic->send_ipi_mask(cpumask_of_cpu(cpu), RESCHEDULE_VECTOR);
}

void arch_send_call_function_single_ipi(int cpu)
{
	genapic->send_ipi_mask(cpumask_of_cpu(cpu), CALL_FUNCTION_SINGLE_VECTOR);
}

// The all-but-self shorthand also reaches a processor that is still
// starting, which must not run the call yet.
void arch_send_call_function_ipi(cpumask_t mask)
{
	cpumask_t others = cpu_online_map;
	cpu_clear(smp_processor_id(), others);
	if (cpus_equal(mask, others) && cpus_equal(cpu_online_map, cpu_callout_mask))
		genapic->send_ipi_allbutself(CALL_FUNCTION_VECTOR);
	else
		genapic->send_ipi_mask(mask, CALL_FUNCTION_VECTOR);
}

void halt_this_cpu(void *unused)
{
	local_irq_disable();
	cpu_clear(smp_processor_id(), cpu_online_map);
	disable_local_apic();
	for (;;)
		native_halt();
}

void smp_send_stop(void)
{
	if (reboot_no_shutdown)
		return;
	if (int err = smp_call_function(halt_this_cpu, nullptr, 0))
		printk(KERN_ERR "smp_send_stop: the other processors not stopped (%d)\n", err);
	unsigned long flags;
	local_irq_save(flags);
	disable_local_apic();
	local_irq_restore(flags);
}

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
EXPORT_SYMBOL(leave_mm);

static void do_flush_tlb_all(void *unused)
{
	__flush_tlb_all();
	if (read_pda(mmu_state) == TLBSTATE_LAZY)
		leave_mm(smp_processor_id());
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
EXPORT_SYMBOL(flush_tlb_all);
EXTERN_C_END
