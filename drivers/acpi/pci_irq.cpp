// The PCI interrupt routing table read from every bridge's _PRT, and the
// enabling of a function's INTx through it: a fixed GSI, or an interrupt
// link's IRQ, looked up through the bridges above when its bus has none.
#include <quarn/acpi_bus.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

struct prt_entry {
	struct list_head node;
	struct acpi_pci_id id;
	u8 pin;
	struct {
		acpi_handle handle;
		u32 index;
	} link;
};

LIST_HEAD(prt_list);
constinit int prt_count;
DEFINE_SPINLOCK(prt_lock);
constinit bool prt_initialised;

struct prt_quirk {
	const struct dmi_system_id *system;
	unsigned int segment, bus, device;
	unsigned char pin;
	const char *source;
	const char *actual_source;
};

const struct dmi_system_id medion_md9580[] = {
	{.ident = "Medion MD9580-F laptop",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "MEDIONNB"), DMI_MATCH(DMI_PRODUCT_NAME, "A555")}},
	{}};
const struct dmi_system_id dell_optiplex[] = {
	{.ident = "Dell Optiplex GX1",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Dell Computer Corporation"),
		     DMI_MATCH(DMI_PRODUCT_NAME, "OptiPlex GX1 600S+")}},
	{}};
const struct dmi_system_id hp_t5710[] = {
	{.ident = "HP t5710",
	 .matches = {DMI_MATCH(DMI_SYS_VENDOR, "Hewlett-Packard"), DMI_MATCH(DMI_PRODUCT_NAME, "hp t5000 series"),
		     DMI_MATCH(DMI_BOARD_NAME, "098Ch")}},
	{}};

// Machines whose _PRT names the wrong link.
const struct prt_quirk prt_quirks[] = {
	{medion_md9580, 0, 0, 9, 'A', "\\_SB_.PCI0.ISA_.LNKA", "\\_SB_.PCI0.ISA_.LNKB"},
	{dell_optiplex, 0, 0, 13, 'A', "\\_SB_.LNKB", "\\_SB_.LNKA"},
	{hp_t5710, 0, 0, 1, 'A', "\\_SB_.PCI0.LNK1", "\\_SB_.PCI0.LNK3"},
};

void apply_quirks(struct acpi_pci_routing_table *prt, struct prt_entry *e)
{
	for (const prt_quirk &q : prt_quirks) {
		if (!dmi_check_system(q.system))
			continue;
		if (e->id.segment != q.segment || e->id.bus != q.bus || e->id.device != q.device ||
		    e->pin + 'A' != q.pin || strcmp(prt->source, q.source) ||
		    strlen(q.actual_source) > strlen(prt->source))
			continue;
		printk(KERN_WARNING "ACPI: firmware reports %04x:%02x:%02x PCI INT %c connected to %s; changing to %s\n",
		       q.segment, q.bus, q.device, q.pin, prt->source, q.actual_source);
		strcpy(prt->source, q.actual_source);
	}
}

} // namespace

extern "C" int acpi_pci_irq_add_prt(acpi_handle handle, int segment, int bus)
{
	if (!prt_initialised) {
		INIT_LIST_HEAD(&prt_list);
		prt_count = 0;
		prt_initialised = true;
	}
	char *path = (char *)kzalloc(256, GFP_KERNEL);
	if (!path)
		return -ENOMEM;
	struct acpi_buffer pb = {256, path};
	(void)acpi_get_pathname(handle, &pb);
	printk(KERN_DEBUG "ACPI: PCI Interrupt Routing Table [%s._PRT]\n", path);
	struct acpi_buffer b = {0, nullptr};
	acpi_status s = acpi_get_irq_routing_table(handle, &b);
	if (s != AE_BUFFER_OVERFLOW) {
		acpi_exception("pci_irq", s, "Evaluating _PRT [%s]", path);
		kfree(path);
		return -ENODEV;
	}
	b.pointer = kzalloc(b.length, GFP_KERNEL);
	if (!b.pointer) {
		kfree(path);
		return -ENOMEM;
	}
	s = acpi_get_irq_routing_table(handle, &b);
	if (s != AE_OK) {
		acpi_exception("pci_irq", s, "Evaluating _PRT [%s]", path);
		kfree(path);
		kfree(b.pointer);
		return -ENODEV;
	}
	kfree(path);
	auto *prt = (struct acpi_pci_routing_table *)b.pointer;
	u8 *end = (u8 *)b.pointer + b.length;
	while ((u8 *)prt + sizeof(u32) <= end && prt->length) {
		auto *e = (prt_entry *)kzalloc(sizeof(prt_entry), GFP_KERNEL);
		if (e) {
			e->id = {(u16)segment, (u16)bus, (u16)(prt->address >> 16), (u16)(prt->address & 0xffff)};
			e->pin = (u8)(prt->pin & 3);
			apply_quirks(prt, e);
			if (prt->source[0])
				(void)acpi_get_handle(handle, prt->source, &e->link.handle);
			e->link.index = prt->source_index;
			spin_lock_guard<irq_mode::unchanged> g(prt_lock);
			list_add_tail(&e->node, &prt_list);
			prt_count++;
		}
		prt = (struct acpi_pci_routing_table *)((u8 *)prt + prt->length);
	}
	kfree(b.pointer);
	return 0;
}

extern "C" void acpi_pci_irq_del_prt(int segment, int bus)
{
	printk(KERN_DEBUG "ACPI: Delete PCI Interrupt Routing Table for %x:%x\n", segment, bus);
	spin_lock_guard<irq_mode::unchanged> g(prt_lock);
	if (!prt_initialised)
		return;
	prt_entry *e, *n;
	list_for_each_entry_safe(e, n, &prt_list, node) {
		if (e->id.segment == segment && e->id.bus == bus) {
			list_del(&e->node);
			prt_count--;
			kfree(e);
		}
	}
}

extern "C" int acpi_pci_irq_lookup(int segment, int bus, int device, int pin, int *triggering, int *polarity,
				   char **link, acpi_prt_resolver resolver)
{
	prt_entry *found = nullptr;
	{
		spin_lock_guard<irq_mode::unchanged> g(prt_lock);
		if (!prt_initialised)
			return -1;
		prt_entry *e;
		list_for_each_entry(e, &prt_list, node) {
			if (e->id.segment == segment && e->id.bus == bus && e->id.device == device && e->pin == pin) {
				found = e;
				break;
			}
		}
	}
	// Entries live until their bridge is unbound, which PCI drivers do not race.
	return found ? resolver(found, triggering, polarity, link) : -1;
}

namespace {

int allocate_irq(void *entry, int *triggering, int *polarity, char **link)
{
	auto *e = (prt_entry *)entry;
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

int free_irq(void *entry, int *, int *, char **)
{
	auto *e = (prt_entry *)entry;
	if (e->link.handle)
		return acpi_pci_link_free_irq(e->link.handle);
	return (int)e->link.index;
}

int pci_domain(struct pci_dev *dev) { return pci_domain_nr(dev->bus); }

// The pin swizzled up through bridges until a bus with an entry answers.
int derive(struct pci_dev *dev, int pin, int *triggering, int *polarity, char **link, acpi_prt_resolver resolver)
{
	int asked = pin;
	int irq = -1;
	struct pci_dev *d = dev;
	while (irq < 0 && d->bus->self) {
		pin = (pin + (int)PCI_SLOT(d->dev_fn)) % 4;
		struct pci_dev *bridge = d->bus->self;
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

int find_gsi(struct pci_dev *dev, int pin, int *triggering, int *polarity, char **link, acpi_prt_resolver resolver)
{
	int gsi = acpi_pci_irq_lookup(pci_domain(dev), dev->bus->number, (int)PCI_SLOT(dev->dev_fn), pin, triggering,
				      polarity, link, resolver);
	if (gsi < 0)
		gsi = derive(dev, pin, triggering, polarity, link, resolver);
	return gsi;
}

} // namespace

extern "C" int acpi_pci_irq_enable(struct pci_dev *dev)
{
	if (!dev)
		return -EINVAL;
	u8 pin = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (!pin)
		return 0;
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
	dev->irq = (unsigned int)irq;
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
	if (find_gsi(dev, pin, &triggering, &polarity, &link, free_irq) < 0)
		return;
	dev_printk(KERN_INFO, &dev->dev, "PCI INT %c disabled\n", 'A' + pin);
}

// ACPI routing is in use once the root bridges were found through it.
extern "C" int acpi_pci_irq_routing_available(void)
{
	return !acpi_disabled && !acpi_noirq && acpi_pci_root_count > 0;
}
