// Chipset corrections found by a walk of the configuration space before
// ACPI and the APICs are set up: timer overrides that some boards' tables
// get wrong, the IOMMU aperture on VIA, and the HyperTransport broadcast of
// extended APIC ids.
#include <quarn/acpi.h>
#include <quarn/compiler.h>
#include <quarn/dma-mapping.h>
#include <quarn/printk.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/pci_x86.h>

#define ANY_ID 0xffffffffu
#define QUIRK_APPLY_ONCE 1u
#define QUIRK_APPLIED 2u

#define CLASS_BRIDGE_PCI 0x0604
#define CLASS_BRIDGE_HOST 0x0600
#define CLASS_SERIAL_SMBUS 0x0c05

struct chipset_quirk {
	u32 vendor, device, cls, cls_mask;
	u32 flags;
	void (*action)(u8 bus, u8 slot, u8 func);
};

static int no_handler(struct acpi_table_header *) { return 0; }

static void timer_override_note(void)
{
	printk(KERN_INFO "If you got timer trouble try acpi_use_timer_override\n");
}

// Boards without an HPET table carry a bogus IRQ 0 override.
static void nvidia_timer_check(u8, u8, u8)
{
	if (acpi_use_timer_override)
		return;
	if (acpi_table_parse_by_id("HPET", no_handler)) {
		acpi_skip_timer_override = 1;
		printk(KERN_INFO "Nvidia board detected. Ignoring ACPI timer override.\n");
		timer_override_note();
	}
}

// The aperture breaks on these chipsets once memory lies above 4 GiB.
static void via_iommu_check(u8, u8, u8)
{
	if ((highest_ram_pfn > 0x100000 || dma_force_remap) && !iommu_aperture_allowed) {
		printk(KERN_INFO "Looks like a VIA chipset. Disabling IOMMU. Override with iommu=allowed\n");
		iommu_aperture_disabled = 1;
	}
}

#define HT_LINK_CONTROL 0x68
#define HT_EXTENDED_APIC_IDS (1u << 18)
#define HT_EXTENDED_BROADCAST (1u << 17)

// Firmware that turns extended ids on but not their broadcast leaves the
// high CPUs deaf to broadcast interrupts.
static void ht_extended_apic_check(u8 bus, u8 slot, u8 func)
{
	u32 v = early_pci_conf1_read32(bus, slot, func, HT_LINK_CONTROL);
	if (!(v & HT_EXTENDED_APIC_IDS))
		return;
	printk(KERN_INFO "Detected use of extended apic ids on hypertransport bus\n");
	if (!(v & HT_EXTENDED_BROADCAST)) {
		printk(KERN_INFO "Enabling hypertransport extended apic interrupt broadcast\n");
		printk(KERN_INFO "Note this is a bios bug, please contact your hw vendor\n");
		early_pci_conf1_write32(bus, slot, func, HT_LINK_CONTROL, v | HT_EXTENDED_BROADCAST);
	}
}

static void report_ati_timer(const char *chip, u8 rev)
{
	if (!acpi_skip_timer_override)
		return;
	printk(KERN_INFO "%s revision 0x%x\n", chip, rev);
	printk(KERN_INFO "Ignoring ACPI timer override.\n");
	timer_override_note();
}

// Early revisions, or IRQ 0 not swapped to pin 2: the override is wrong.
static void sb4x0_timer_check(u8 bus, u8 slot, u8 func)
{
	if (acpi_use_timer_override)
		return;
	u8 b = early_pci_conf1_read8(bus, slot, func, 0xac);
	early_pci_conf1_write8(bus, slot, func, 0xac, b & ~0x20);
	u32 d = early_pci_conf1_read32(bus, slot, func, 0x70);
	early_pci_conf1_write32(bus, slot, func, 0x70, d | 0x100);
	u8 rev = early_pci_conf1_read8(bus, slot, func, 0x08);
	if (rev <= 0x81) {
		acpi_skip_timer_override = 1;
	} else {
		outb(0x72, 0xcd6);
		if (!(inb(0xcd7) & 0x2))
			acpi_skip_timer_override = 1;
	}
	report_ati_timer("SB4X0", rev);
}

static void sb600_timer_check(u8 bus, u8 slot, u8 func)
{
	if (acpi_use_timer_override)
		return;
	u32 d = early_pci_conf1_read32(bus, slot, func, 0x70);
	early_pci_conf1_write32(bus, slot, func, 0x70, d & ~0x100u);
	u8 rev = early_pci_conf1_read8(bus, slot, func, 0x08);
	early_pci_conf1_write32(bus, slot, func, 0x70, d);
	if (rev > 0x13)
		return;
	if (!(early_pci_conf1_read32(bus, slot, func, 0x64) & (1u << 14)))
		acpi_skip_timer_override = 1;
	report_ati_timer("SB600", rev);
}

// Tried in this order; a walk marks those it applied.
static struct chipset_quirk chipset_quirks[] = {
	{0x10de, ANY_ID, CLASS_BRIDGE_PCI, ANY_ID, QUIRK_APPLY_ONCE, nvidia_timer_check},
	{0x1106, ANY_ID, CLASS_BRIDGE_PCI, ANY_ID, QUIRK_APPLY_ONCE, via_iommu_check},
	{0x1022, 0x1100, CLASS_BRIDGE_HOST, ANY_ID, 0, ht_extended_apic_check},
	{0x1002, 0x4372, CLASS_SERIAL_SMBUS, ANY_ID, 0, sb4x0_timer_check},
	{0x1002, 0x4385, CLASS_SERIAL_SMBUS, ANY_ID, 0, sb600_timer_check},
};

static void check_function(u8 bus, u8 slot, u8 func, u16 cls)
{
	u16 vendor = early_pci_conf1_read16(bus, slot, func, 0x00);
	u16 device = early_pci_conf1_read16(bus, slot, func, 0x02);
	for (auto &q : chipset_quirks) {
		if ((q.vendor != ANY_ID && q.vendor != vendor) || (q.device != ANY_ID && q.device != device))
			continue;
		if ((cls ^ q.cls) & q.cls_mask & 0xffff)
			continue;
		if (!((q.flags & QUIRK_APPLY_ONCE) && (q.flags & QUIRK_APPLIED)))
			q.action(bus, slot, func);
		q.flags |= QUIRK_APPLIED;
	}
}

extern "C" void early_chipset_quirks(void)
{
	if (!early_pci_conf1_enabled())
		return;
	for (auto &q : chipset_quirks)
		q.flags &= ~QUIRK_APPLIED;
	for (unsigned int bus = 0; bus < 32; bus++)
		for (unsigned int slot = 0; slot < 32; slot++)
			for (unsigned int func = 0; func < 8; func++) {
				u16 cls = early_pci_conf1_read16((u8)bus, (u8)slot, (u8)func, 0x0a);
				if (cls == 0xffff)
					break;
				check_function((u8)bus, (u8)slot, (u8)func, cls);
				// Only a multi-function device has functions past 0.
				if (!(early_pci_conf1_read8((u8)bus, (u8)slot, (u8)func, 0x0e) & 0x80))
					break;
			}
}
