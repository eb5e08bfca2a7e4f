// The x86 start-up of the PCI subsystem: root buses from the legacy probe
// of bus 0 and of peer buses, or on behalf of the ACPI root bridges, the
// bus fix-up and the final set-up.
#include <quarn/pci.h>
#include <quarn/acpi.h>
#include <quarn/acpi_bus.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/io_apic.h>
#include <asm/pci_x86.h>
#include <asm/processor.h>

// Set once a scan of root buses has been counted (ACPI or legacy).
constinit int pcibios_scanned;
// The cache line size in 32-bit words that the bus core programs.
constinit u8 pci_cache_line_size;

extern "C" int pcibios_assign_all_busses(void) { return (pci_probe_flags & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0; }

// Runs for a bus whose devices are already on its list. The ROM pass below happens only when
// PCI_NOASSIGN_ROMS is set; otherwise the work ends with the bridge windows.
extern "C" void pcibios_fixup_bus(struct pci_bus *b)
{
	pci_read_bridge_bases(b);
	if (!(pci_probe_flags & PCI_NOASSIGN_ROMS))
		return;
	struct pci_dev *dev;
	list_for_each_entry(dev, &b->devices, bus_link) {
		struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
		// An unprogrammed ROM stays out of every later assignment.
		if (!r->parent && !r->start) {
			r->start = r->end = 0;
			r->flags = 0;
		}
	}
}

// Takes over sd: the new bus keeps it as its sysdata, and a failed scan frees it. After a null
// return the caller must neither use nor free it.
static struct pci_bus *pci_scan_with_sysdata(int busnr, struct pci_ops *ops, struct pci_root_sysdata *sd)
{
	struct pci_bus *b = pci_scan_bus_parented(nullptr, busnr, ops, sd);
	if (!b)
		kfree(sd);
	return b;
}

// Returns a bus that is already known instead of scanning it again. It does not add the devices,
// which is left to the caller, as pci_legacy_probe does for bus 0.
extern "C" struct pci_bus *pcibios_scan_root(int busnr)
{
	if (struct pci_bus *b = pci_find_bus(0, busnr))
		return b;
	auto *sd = (struct pci_root_sysdata *)kzalloc(sizeof(struct pci_root_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, not probing PCI bus %02x\n", busnr);
		return nullptr;
	}
	sd->node = 0;
	printk(KERN_DEBUG "PCI: Probing PCI hardware (bus %02x)\n", busnr);
	return pci_scan_with_sysdata(busnr, &pci_root_cfg_ops, sd);
}

// Unlike pcibios_scan_root, this adds the devices itself and does not look for an existing bus, so
// a caller that may meet a known bus number has to check first.
extern "C" struct pci_bus *pci_scan_root_bus_on_node(int busnr, struct pci_ops *ops, int node)
{
	auto *sd = (struct pci_root_sysdata *)kzalloc(sizeof(struct pci_root_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, skipping PCI bus %02x\n", busnr);
		return nullptr;
	}
	sd->node = node;
	struct pci_bus *b = pci_scan_with_sysdata(busnr, ops, sd);
	if (b)
		pci_bus_add_devices(b);
	return b;
}

extern "C" struct pci_bus *pci_scan_root_bus(int busnr)
{
	return pci_scan_root_bus_on_node(busnr, &pci_root_cfg_ops, -1);
}

// Returns null for an unsupported domain, a failed allocation or a failed scan. The devices of the
// returned bus are not added here.
extern "C" struct pci_bus *pci_acpi_scan_root(struct acpi_device *device, int domain, int busnr)
{
	if (domain && !pci_domains_supported) {
		printk(KERN_WARNING "PCI: Multiple domains not supported (dom %d, bus %d)\n", domain, busnr);
		return nullptr;
	}
	auto *sd = (struct pci_root_sysdata *)kzalloc(sizeof(struct pci_root_sysdata), GFP_KERNEL);
	if (!sd) {
		printk(KERN_ERR "PCI: OOM, not probing PCI bus %02x\n", busnr);
		return nullptr;
	}
	sd->domain = domain;
	sd->node = 0;
	struct pci_bus *b = pci_find_bus(domain, busnr);
	if (b) {
		// The bus exists already, so its sysdata is overwritten in place and the pointer to it
		// stays valid; the temporary copy is then freed.
		memcpy(b->sysdata, sd, sizeof(*sd));
		kfree(sd);
	} else {
		b = pci_scan_with_sysdata(busnr, &pci_root_cfg_ops, sd);
		if (!b)
			return nullptr;
	}
	printk(KERN_DEBUG "bus %02x -> node %d\n", busnr, 0);
	if (pci_probe_flags & PCI_USE__CRS)
		pci_acpi_root_windows(device, b);
	return b;
}

static void pci_acpi_irq_init(void)
{
	if (pcibios_scanned || acpi_irq_routing_off || !acpi_pci_irq_routing_available())
		return;
	printk(KERN_INFO "PCI: Using ACPI for IRQ routing\n");
	acpi_link_penalties_init();
	// Counting the scan here is what makes pci_legacy_probe return early, so ACPI routing and the
	// legacy probe exclude each other.
	pcibios_scanned++;
	pci_irq_enable_hook = acpi_pci_irq_enable;
	pci_irq_disable_hook = acpi_pci_irq_disable;
	if (pci_route_all_irqs) {
		printk(KERN_INFO "PCI: Routing PCI interrupts for all devices because \"pci=routeirq\" specified\n");
		struct pci_dev *dev = nullptr;
		while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
			(void)acpi_pci_irq_enable(dev);
	}
	// The IO-APIC set-up left its print to now, when the links are routed.
	if (acpi_ioapic)
		print_io_apic();
}

static void pci_legacy_probe(void)
{
	if (!pci_base_cfg_ops) {
		printk("PCI: System does not support PCI\n");
		return;
	}
	// Tests and counts in one step: 0 goes on and leaves 1, while a count already made by the ACPI
	// path ends the probe.
	if (pcibios_scanned++)
		return;
	printk("PCI: Probing PCI hardware\n");
	if (struct pci_bus *b = pcibios_scan_root(0))
		pci_bus_add_devices(b);
	// Peer buses are looked for only when the last bus number lies between 1 and 255.
	if (pci_last_bus <= 0 || pci_last_bus > 0xff)
		return;
	for (int n = 0; n <= pci_last_bus; n++) {
		// Buses found behind bridges of an earlier scan are known by now and must not be scanned
		// twice.
		if (pci_find_bus(0, n))
			continue;
		// Steps of 8 visit function 0 of each of the 32 devices. A vendor ID of 0 or 0xffff means
		// that nothing answers, and the first real one is enough to scan the whole bus.
		for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
			u32 l;
			if (pci_raw_cfg_read(0, (unsigned int)n, devfn, PCI_VENDOR_ID, 2, &l) || l == 0 || l == 0xffff)
				continue;
			printk(KERN_INFO "PCI: Discovered peer bus %02x\n", n);
			(void)pci_scan_root_bus_on_node(n, &pci_root_cfg_ops, 0);
			break;
		}
	}
}

static void pci_x86_late_init(void)
{
	if (!pci_base_cfg_ops) {
		printk(KERN_WARNING "PCI: System does not support PCI\n");
		return;
	}
	// Sizes are turned from bytes into 32-bit words: 8 by default, 16 for AMD from family 6 and 32
	// for Intel from family 7.
	pci_cache_line_size = 32 >> 2;
	if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 6)
		pci_cache_line_size = 64 >> 2;
	else if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 >= 7)
		pci_cache_line_size = 128 >> 2;
	pci_cacheline_dwords = pci_cache_line_size;
	pci_resource_survey();
	if (pci_bf_sort_mode >= pci_force_bf)
		pci_sort_breadthfirst();
}

// The order matters: the ACPI step decides whether the legacy probe runs, and the resource survey
// in the last step needs the buses to be there.
static int __init pci_x86_subsys_init(void)
{
	pci_acpi_irq_init();
	pci_legacy_probe();
	(void)pirq_routing_init();
	pci_x86_late_init();
	return 0;
}
subsys_initcall(pci_x86_subsys_init);
