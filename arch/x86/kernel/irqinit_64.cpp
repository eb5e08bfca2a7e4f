// Boot-time interrupt set-up: every line in its initial state, the legacy
// lines on the 8259A, every external vector's gate on its stub, and the
// processors' own vectors on their entries.
#include <quarn/irq.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/acpi.h>
#include <asm/apic.h>
#include <asm/desc.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>

static irqreturn_t cascade_handler(int irq, void *dev_id) { return IRQ_NONE; }

// Keeps the cascade line claimed, and so unmasked, for the slave's lines.
static struct irqaction irq2 = {
	.handler = cascade_handler,
	.name = "cascade",
};

static void __init init_irq_descs(void)
{
	for (unsigned int irq = 0; irq < NR_IRQS; irq++) {
		struct irq_desc *desc = &irq_desc[irq];
		desc->status = IRQ_DISABLED;
		desc->action = nullptr;
		desc->depth = 1;
		if (irq < NR_IRQS_LEGACY)
			set_irq_chip_and_flow_name(irq, &i8259A_chip, handle_level_irq, "XT");
		else
			desc->chip = &no_irq_chip;
	}
}

// A vector reserved for the processors, with its gate on entry.
static void __init system_vector(int vector, void (*entry)(void))
{
	alloc_system_vector(vector);
	set_intr_gate(vector, (const void *)entry);
}

extern "C" void __init init_IRQ(void)
{
	init_boot_apic_virtual_wire();
	init_8259A(0);
	init_irq_descs();
	// 0x80 stays the 32-bit system-call gate.
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++)
		if (v != IA32_SYSCALL_VECTOR)
			set_intr_gate(v, (const void *)interrupt[v - FIRST_EXTERNAL_VECTOR]);

	system_vector(RESCHEDULE_VECTOR, reschedule_entry);
	for (int v = INVALIDATE_TLB_VECTOR_START; v <= INVALIDATE_TLB_VECTOR_END; v++)
		system_vector(v, invalidate_entries[v - INVALIDATE_TLB_VECTOR_START]);
	system_vector(CALL_FUNCTION_VECTOR, call_function_entry);
	system_vector(CALL_FUNCTION_SINGLE_VECTOR, call_function_single_entry);
	set_intr_gate(IRQ_MOVE_CLEANUP_VECTOR, (const void *)irq_move_cleanup_entry);
	system_vector(THERMAL_APIC_VECTOR, thermal_entry);
	system_vector(THRESHOLD_APIC_VECTOR, threshold_entry);
	system_vector(LOCAL_TIMER_VECTOR, apic_timer_entry);
	system_vector(SPURIOUS_APIC_VECTOR, spurious_apic_entry);
	system_vector(ERROR_APIC_VECTOR, error_apic_entry);

	if (!acpi_ioapic)
		WARN_ON(install_irq_action(2, &irq2) < 0);
}
