// Platform corrections of single PCI functions, run from the quirk table's
// final pass.
#include <quarn/compiler.h>
#include <quarn/dma-mapping.h>
#include <quarn/irq.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <asm/pci_x86.h>

// VIA bridges corrupt 64-bit (dual-address-cycle) transfers.
extern "C" void via_bridge_no_dac(struct pci_dev *dev)
{
	if ((dev->class_code >> 8) != PCI_CLASS_BRIDGE_PCI || dma_dac_policy != 0)
		return;
	printk(KERN_INFO "PCI: VIA PCI bridge detected.Disabling DAC.\n");
	dma_dac_policy = 1;
}

#define E7520_DEVICE8_SLOT 8
#define E7520_HIDE_DEVICE8 0xf4
#define E7520_IRQ_ROUTING 0x4c

// These memory controllers balance interrupts themselves unless device 8
// (hidden, made visible for the look) says that is off; moving them by
// hand then fights the hardware.
extern "C" void intel_irqbalance_quirk(struct pci_dev *dev)
{
	u8 rev, hidden;
	if (pci_read_config_byte(dev, PCI_REVISION_ID, &rev) || rev > 9)
		return;
	if (pci_read_config_byte(dev, E7520_HIDE_DEVICE8, &hidden))
		return;
	(void)pci_write_config_byte(dev, E7520_HIDE_DEVICE8, (u8)(hidden | 0x2)); // a failure shows in the read below
	// A failed read leaves the balancing alone.
	u16 word = 0xffff;
	(void)pci_bus_read_config_word(dev->bus, PCI_DEVFN(E7520_DEVICE8_SLOT, 0), E7520_IRQ_ROUTING, &word);
	if (!(word & (1u << 13))) {
		dev_printk(KERN_INFO, &dev->dev, "Intel E7520/7320/7525 detected; disabling irq balancing and affinity\n");
		irq_debug_off = true;
		irq_affinity_locked = true;
	}
	if (!(hidden & 0x2))
		(void)pci_write_config_byte(dev, E7520_HIDE_DEVICE8, hidden);
}
