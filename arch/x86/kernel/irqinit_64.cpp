// Boot-time interrupt set-up: every line in its initial state, the legacy
// lines on the 8259A, and every external vector's gate on its stub.
#include <quarn/irq.h>
#include <quarn/init.h>
#include <quarn/bug.h>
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

extern "C" void __init init_IRQ(void)
{
	init_8259A(0);
	init_irq_descs();
	// 0x80 stays the 32-bit system-call gate.
	for (unsigned int v = FIRST_EXTERNAL_VECTOR; v < NR_VECTORS; v++)
		if (v != IA32_SYSCALL_VECTOR)
			set_intr_gate(v, (const void *)interrupt[v - FIRST_EXTERNAL_VECTOR]);
	// The system vectors get their own entries with the local APIC; until
	// then they reach do_IRQ like any unassigned vector.
	WARN_ON(install_irq_action(2, &irq2) < 0);
}
