// The enabling of a function's INTx through the routing table: a fixed
// GSI, or an interrupt link's IRQ, looked up through the bridges above
// when its bus has none.
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

// Resolver for a routing entry found by the lookup. With a link handle the IRQ comes from the link
// device, which also reports trigger, polarity and name. Without one, index is itself the GSI, and
// the PCI default of level, active low applies.
int allocate_irq(void *entry, int *triggering, int *polarity, char **link)
{
	auto *e = (acpi_prt_entry *)entry;
	if (e->link.handle) {
		int irq = acpi_pci_link_allocate_irq(e->link.handle, (int)e->link.index, triggering, polarity, link);
		if (irq < 0) {
			printk(KERN_WARNING "ACPI: Invalid IRQ link routing entry\n");
			return -1;
		}
		return irq;
	}
	*triggering = ACPI_LEVEL_SENSITIVE;
	*polarity = ACPI_ACTIVE_LOW;
	return (int)e->link.index;
}

// Has the same signature as allocate_irq, so that find_gsi can walk the same path for release. The
// trigger, polarity and link arguments are left untouched.
int free_irq(void *entry, int *, int *, char **)
{
	auto *e = (acpi_prt_entry *)entry;
	if (e->link.handle)
		return acpi_pci_link_free_irq(e->link.handle);
	return (int)e->link.index;
}

int pci_domain(struct pci_dev *dev) { return pci_domain_nr(dev->bus); }

// The pin swizzled up through bridges until a bus with an entry answers.
int derive(struct pci_dev *dev, int pin, int *triggering, int *polarity, char **link, acpi_prt_resolver resolver)
{
	// Kept because pin is rewritten on the way up, while the warning must name the pin first asked
	// for.
	int asked = pin;
	int irq = -1;
	struct pci_dev *d = dev;
	// The root bus has no bridge above it, so self is null there and the walk ends.
	while (irq < 0 && d->bus->self) {
		// Each bridge rotates the pins by the slot behind it: INTA (0) in slot 5 becomes (0 + 5) %
		// 4 = 1, INTB.
		pin = (pin + (int)PCI_SLOT(d->dev_fn)) % 4;
		struct pci_dev *bridge = d->bus->self;
		// A CardBus bridge raises its own interrupt pin for the cards behind it, so that pin
		// replaces the rotated one. The register counts from 1, with 0 meaning none.
		if ((bridge->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS) {
			u8 bpin = 0;
			(void)pci_read_config_byte(bridge, PCI_INTERRUPT_PIN, &bpin);
			if (!bpin)
				return -1;
			pin = bpin - 1;
		}
		irq = acpi_pci_irq_lookup(pci_domain(bridge), bridge->bus->number, (int)PCI_SLOT(bridge->dev_fn), pin,
					  triggering, polarity, link, resolver);
		d = bridge;
	}
	if (irq < 0) {
		dev_printk(KERN_WARNING, &dev->dev, "can't derive routing for PCI INT %c\n", 'A' + asked);
		return -1;
	}
	return irq;
}

// pin counts from 0 here. An entry for the function's own bus wins, and the bridges are tried only
// when the lookup gives a negative answer.
int find_gsi(struct pci_dev *dev, int pin, int *triggering, int *polarity, char **link, acpi_prt_resolver resolver)
{
	int gsi = acpi_pci_irq_lookup(pci_domain(dev), dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin, triggering,
				      polarity, link, resolver);
	if (gsi < 0)
		gsi = derive(dev, pin, triggering, polarity, link, resolver);
	return gsi;
}

} // namespace

// Having no pin or finding no GSI is not an error: 0 is returned and dev->irq stays as it was.
// Negative results are left for a missing device or bus and a failed registration.
extern "C" int acpi_pci_irq_enable(struct pci_dev *dev)
{
	if (!dev)
		return -EINVAL;
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return 0;
	// The register's 1 to 4 become 0 to 3, as the lookup, the rotation and the 'A' + pin messages
	// expect.
	pin--;
	if (!dev->bus) {
		dev_printk(KERN_ERR, &dev->dev, "invalid (NULL) 'bus' field\n");
		return -ENODEV;
	}
	int triggering = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
	char *link = nullptr;
	int gsi = find_gsi(dev, pin, &triggering, &polarity, &link, allocate_irq);
	if (gsi < 0) {
		// Legacy-mode IDE uses the ISA interrupts 14 and 15.
		if ((dev->class_code >> 8) == 0x0101 && !(dev->class_code & 5))
			return 0;
		// Without a routing entry, an IRQ from 1 to 15 already noted in the device is kept and
		// registered with the PCI defaults.
		if (dev->irq >= 1 && dev->irq <= 15) {
			dev_printk(KERN_WARNING, &dev->dev, "PCI INT %c: no GSI - using IRQ %d\n", 'A' + pin, dev->irq);
			(void)acpi_register_gsi(dev->irq, ACPI_LEVEL_SENSITIVE, ACPI_ACTIVE_LOW);
		} else {
			dev_printk(KERN_WARNING, &dev->dev, "PCI INT %c: no GSI\n", 'A' + pin);
		}
		return 0;
	}
	int irq = acpi_register_gsi((u32)gsi, triggering, polarity);
	if (irq < 0) {
		dev_printk(KERN_WARNING, &dev->dev, "PCI INT %c: failed to register GSI\n", 'A' + pin);
		return irq;
	}
	// Drivers request this number, which need not equal the GSI.
	dev->irq = (unsigned int)irq;
	// A four-letter link name such as LNKA takes 14 characters and fits; a longer one is cut by
	// snprintf.
	char via[16] = "";
	if (link)
		snprintf(via, sizeof(via), " -> Link[%s]", link);
	dev_printk(KERN_INFO, &dev->dev, "PCI INT %c%s -> GSI %u (%s, %s) -> IRQ %d\n", 'A' + pin, via, (u32)gsi,
		   triggering == ACPI_LEVEL_SENSITIVE ? "level" : "edge", polarity == ACPI_ACTIVE_LOW ? "low" : "high",
		   irq);
	return 0;
}

extern "C" void acpi_pci_irq_disable(struct pci_dev *dev)
{
	if (!dev || !dev->bus)
		return;
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return;
	pin--;
	int triggering = ACPI_LEVEL_SENSITIVE, polarity = ACPI_ACTIVE_LOW;
	char *link = nullptr;
	// The same search as on enabling, with free_irq as resolver so that a link is told of the
	// release. dev->irq is not changed.
	if (find_gsi(dev, pin, &triggering, &polarity, &link, free_irq) < 0)
		return;
	dev_printk(KERN_INFO, &dev->dev, "PCI INT %c disabled\n", 'A' + pin);
}

// ACPI routing is in use once the root bridges were found through it.
extern "C" int acpi_pci_irq_routing_available(void)
{
	return !acpi_disabled && !acpi_irq_routing_off && acpi_pci_root_count > 0;
}
