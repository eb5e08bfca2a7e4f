// The PCI interrupt routing table read from every bridge's _PRT: entries
// of segment, bus, slot and pin naming an interrupt link or a fixed GSI.
#include <quarn/acpi_bus.h>
#include <quarn/dmi.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

// Keeps one global list of interrupt routing entries for all bridges, guarded by prt_lock.
// acpi_pci_irq_add_prt fetches a bridge's _PRT, corrects known firmware mistakes and appends an
// entry per record; acpi_pci_irq_del_prt drops the entries of one segment and bus.
// acpi_pci_irq_lookup finds the entry for a device and pin and leaves turning it into an interrupt
// to the caller's resolver.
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

void apply_quirks(struct acpi_pci_routing_table *prt, struct acpi_prt_entry *e)
{
	for (const prt_quirk &q : prt_quirks) {
		if (!dmi_check_system(q.system))
			continue;
		// The entry's pin counts from 0 while the table holds letters, so pin 0 matches 'A'. The
		// replacement is written over the old name inside the firmware's record, hence it must not
		// be longer than that name.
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
	// The first call offers no room and is expected to fail with AE_BUFFER_OVERFLOW, leaving the
	// needed size in b.length. Any other status means there is no usable table.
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
	// Records vary in size and are chained by their own length field; a length of zero ends the
	// table.
	while ((u8 *)prt + sizeof(u32) <= end && prt->length) {
		auto *e = (acpi_prt_entry *)kzalloc(sizeof(acpi_prt_entry), GFP_KERNEL);
		if (e) {
			// The address holds the device in its high half and the function in its low half:
			// 0x0009ffff gives device 9 and function 0xffff, which ACPI uses for all functions.
			e->id = {(u16)segment, (u16)bus, (u16)(prt->address >> 16), (u16)(prt->address & 0xffff)};
			e->pin = (u8)(prt->pin & 3);
			// This has to come before the source name is resolved, or the link handle would still
			// point at the wrong link.
			apply_quirks(prt, e);
			if (prt->source[0])
				(void)acpi_get_handle(handle, prt->source, &e->link.handle);
			// With an empty source name the handle stays null from kzalloc, and the index is then
			// the GSI itself.
			e->link.index = prt->source_index;
			// The lock is taken only for the list update, after the allocation, which may sleep.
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
	acpi_prt_entry *e, *n;
	// The safe walk saves the next entry before the current one is freed.
	list_for_each_entry_safe(e, n, &prt_list, node) {
		if (e->id.segment == segment && e->id.bus == bus) {
			list_del(&e->node);
			prt_count--;
			kfree(e);
		}
	}
}

// The first entry with the same segment, bus, device and pin wins; the function is not compared.
// Stored pins run from 0 to 3, so callers must count from 0 as well. Without a match the result is
// -1, otherwise it is whatever the resolver returns. The resolver runs after the spinlock is
// released, so the lock does not restrict what it may do.
extern "C" int acpi_pci_irq_lookup(int segment, int bus, int device, int pin, int *triggering, int *polarity,
				   char **link, acpi_prt_resolver resolver)
{
	acpi_prt_entry *found = nullptr;
	{
		spin_lock_guard<irq_mode::unchanged> g(prt_lock);
		if (!prt_initialised)
			return -1;
		acpi_prt_entry *e;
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

