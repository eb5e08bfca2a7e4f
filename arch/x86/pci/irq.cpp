// Legacy INTx routing: with the I/O-APIC described by the MP table, each
// function's pin is looked up there (through the bridges above it when its
// own bus has no entry); the interrupt router of the firmware's table is
// not driven yet.
#include <quarn/pci.h>
#include <quarn/acpi.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/pci_x86.h>

// The cost of giving a PCI link each ISA IRQ.
constinit int irq_penalty[16] = {1000000, 1000000, 1000000, 1000, 1000, 0, 1000, 1000,
				 0,       0,       0,       0,    1000, 100000, 100000, 100000};

static bool io_apic_routes_pci(void) { return mp_irq_entries && !skip_ioapic_setup && io_apic_irqs; }

// The MP table's IRQ for a zero-based pin, swizzled once through the
// bridge above when the function's own bus has no entry.
static int pci_ioapic_irq(struct pci_dev *dev, int pin)
{
	int irq = io_apic_get_pci_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin);
	if (irq >= 0 || !dev->bus->parent)
		return irq;
	struct pci_dev *bridge = dev->bus->self;
	pin = (pin + (int)PCI_SLOT(dev->dev_fn)) % 4;
	irq = io_apic_get_pci_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->dev_fn), pin);
	if (irq >= 0)
		dev_printk(KERN_WARNING, &dev->dev, "using bridge %s INT %c to get IRQ %d\n", pci_name(bridge), 'A' + pin,
			   irq);
	return irq;
}

static int pirq_enable_irq(struct pci_dev *dev)
{
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin || dev->irq)
		return 0;
	const char *msg = "";
	pin--;
	if (io_apic_routes_pci()) {
		struct pci_dev *temp = dev;
		int irq = io_apic_get_pci_irq_vector(dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin);
		while (irq < 0 && temp->bus->parent) {
			struct pci_dev *bridge = temp->bus->self;
			pin = (u8)((pin + PCI_SLOT(temp->dev_fn)) % 4);
			irq = io_apic_get_pci_irq_vector(bridge->bus->number, (int)PCI_SLOT(bridge->dev_fn), pin);
			if (irq >= 0)
				dev_printk(KERN_WARNING, &dev->dev, "using bridge %s INT %c to get IRQ %d\n",
					   pci_name(bridge), 'A' + pin, irq);
			temp = bridge;
		}
		if (irq >= 0) {
			dev_printk(KERN_INFO, &dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin, irq);
			dev->irq = (unsigned int)irq;
			return 0;
		}
		msg = "; probably buggy MP table";
	} else if (!(pci_probe_flags & PCI_BIOS_IRQ_SCAN)) {
		msg = "; please try using pci=biosirq";
	}
	// Legacy-mode IDE uses the ISA interrupts 14 and 15.
	u8 progif = (u8)dev->class_code;
	if ((dev->class_code >> 8) == 0x0101 && !(progif & 5))
		return 0;
	dev_printk(KERN_WARNING, &dev->dev, "can't find IRQ for PCI INT %c%s\n", 'A' + pin, msg);
	return 0;
}

extern "C" void pcibios_irq_init(void)
{
	if (pci_irq_enable_hook || !pci_base_cfg_ops)
		return;
	bool ioapic = io_apic_routes_pci();
	pci_irq_enable_hook = pirq_enable_irq;
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (dev->irq >= 16)
			dev->irq = 0;
		int &pen = irq_penalty[dev->irq];
		if (pen >= 100 && pen < 100000)
			pen = 0;
		pen++;
	}
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		u8 pin = 0;
		(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
		if (ioapic && pin) {
			pin--;
			int irq = pci_ioapic_irq(dev, pin);
			if (irq >= 0) {
				dev_printk(KERN_INFO, &dev->dev, "PCI->APIC IRQ transform: INT %c -> IRQ %d\n", 'A' + pin,
					   irq);
				dev->irq = (unsigned int)irq;
			}
		}
	}
}
