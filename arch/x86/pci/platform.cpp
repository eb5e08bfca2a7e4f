// The x86 answers to enabling a function: decode only what was claimed,
// route its interrupt, and keep its latency timer within bounds.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <asm/pci_x86.h>

// Enabling a function turns on decoding for the BARs picked by a mask, provided each is already
// claimed in a resource tree, and then routes its interrupt through a hook if one is set.
// Functions with msi_on skip both hooks. Setting a bus master raises a latency timer below 16 and
// caps larger ones at this limit.
constinit int pci_max_latency = 255;
// Set by the interrupt routing: the router's, or the ACPI layer's.
constinit pci_irq_enable_fn pci_irq_enable_hook;
constinit pci_irq_disable_fn pci_irq_disable_hook;

extern "C" int pcibios_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd = 0, old;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old = cmd;
	for (int idx = 0; idx < PCI_NUM_RESOURCES; idx++) {
		if (!(mask & (1 << idx)))
			continue;
		struct resource *r = &dev->resource[idx];
		if (!(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		if (idx == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		// No parent means the range was never claimed. Returning here leaves the command register
		// unwritten, even for BARs accepted earlier in the loop.
		if (!r->parent) {
			dev_printk(KERN_ERR, &dev->dev, "device not available because of BAR %d [%#llx-%#llx] collisions\n",
				   idx, (unsigned long long)r->start, (unsigned long long)r->end);
			return -EINVAL;
		}
		cmd |= (r->flags & IORESOURCE_IO) ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
	}
	if (cmd != old) {
		dev_printk(KERN_INFO, &dev->dev, "enabling device (%04x -> %04x)\n", old, cmd);
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

extern "C" int pcibios_enable_device(struct pci_dev *dev, int mask)
{
	if (int err = pcibios_enable_resources(dev, mask); err < 0)
		return err;
	if (!dev->msi_on && pci_irq_enable_hook)
		return pci_irq_enable_hook(dev);
	return 0;
}

extern "C" void pcibios_disable_device(struct pci_dev *dev)
{
	if (!dev->msi_on && pci_irq_disable_hook)
		pci_irq_disable_hook(dev);
}

extern "C" void pcibios_set_master(struct pci_dev *dev)
{
	u8 lat = 0;
	(void)pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	int nw = lat;
	// With the cap at 32, a timer of 8 or 200 becomes 32 and 24 is left unwritten; with 255, 8
	// becomes 64.
	if (lat < 16)
		nw = pci_max_latency < 64 ? pci_max_latency : 64;
	else if (lat > pci_max_latency)
		nw = pci_max_latency;
	else
		return;
	dev_printk(KERN_DEBUG, &dev->dev, "setting latency timer to %d\n", nw);
	(void)pci_write_config_byte(dev, PCI_LATENCY_TIMER, (u8)nw);
}
