// The quirk table: per pass of a function's life, rows of vendor and device
// ids with the workaround each runs. Only the rows built so far are here.
#include <quarn/pci.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/printk.h>

constinit int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);

struct pci_fixup {
	u16 vendor, device; // 0xffff matches any
	void (*hook)(struct pci_dev *dev);
};

// Exposes an I/O range the chip decodes without a BAR.
static void quirk_io_region(struct pci_dev *dev, unsigned int region, unsigned int size, int nr, const char *name)
{
	region &= ~(size - 1);
	if (!region)
		return;
	struct resource *res = &dev->resource[nr];
	res->name = pci_name(dev);
	res->start = region;
	res->end = region + size - 1;
	res->flags = IORESOURCE_IO;
	// The message goes out whether or not the claim succeeds.
	(void)pci_claim_resource(dev, nr);
	dev_printk(KERN_INFO, &dev->dev, "quirk: region %04x-%04x claimed by %s\n", (unsigned int)res->start,
		   (unsigned int)res->end, name);
}

// PIIX4 power management: the ACPI and SMBus blocks sit behind dwords 0x40
// and 0x90.
static void quirk_piix4_acpi(struct pci_dev *dev)
{
	u32 region = 0;
	(void)pci_read_config_dword(dev, 0x40, &region);
	quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
	region = 0;
	(void)pci_read_config_dword(dev, 0x90, &region);
	quirk_io_region(dev, region, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");
}

// ICH6 and later LPC bridges: ACPI/GPIO/TCO at dword 0x40, GPIO at 0x48.
static void quirk_ich6_lpc_acpi(struct pci_dev *dev)
{
	u32 region = 0;
	(void)pci_read_config_dword(dev, 0x40, &region);
	quirk_io_region(dev, region, 128, PCI_BRIDGE_RESOURCES, "ICH6 ACPI/GPIO/TCO");
	region = 0;
	(void)pci_read_config_dword(dev, 0x48, &region);
	quirk_io_region(dev, region, 64, PCI_BRIDGE_RESOURCES + 1, "ICH6 GPIO");
}

// The PIIX4 ACPI function's interrupt is wired to IRQ 9.
static void quirk_piix4_acpi_irq(struct pci_dev *dev) { dev->irq = 9; }

// Bridges that hang when ISA DMA runs alongside PCI traffic.
static void quirk_isa_dma_hangs(struct pci_dev *dev)
{
	if (!isa_dma_bridge_buggy) {
		isa_dma_bridge_buggy = 1;
		dev_printk(KERN_INFO, &dev->dev, "Activating ISA DMA hang workarounds\n");
	}
}

static constexpr struct pci_fixup fixups_header[] = {
	{0x8086, 0x2640, quirk_ich6_lpc_acpi}, {0x8086, 0x2641, quirk_ich6_lpc_acpi},
	{0x8086, 0x27b8, quirk_ich6_lpc_acpi}, {0x8086, 0x27b9, quirk_ich6_lpc_acpi},
	{0x8086, 0x27bd, quirk_ich6_lpc_acpi}, {0x8086, 0x2810, quirk_ich6_lpc_acpi},
	{0x8086, 0x2811, quirk_ich6_lpc_acpi}, {0x8086, 0x2812, quirk_ich6_lpc_acpi},
	{0x8086, 0x2814, quirk_ich6_lpc_acpi}, {0x8086, 0x2815, quirk_ich6_lpc_acpi},
	{0x8086, 0x2912, quirk_ich6_lpc_acpi}, {0x8086, 0x2914, quirk_ich6_lpc_acpi},
	{0x8086, 0x2916, quirk_ich6_lpc_acpi}, {0x8086, 0x2918, quirk_ich6_lpc_acpi},
	{0x8086, 0x7113, quirk_piix4_acpi},    {0x8086, 0x719b, quirk_piix4_acpi},
};

static constexpr struct pci_fixup fixups_final[] = {
	{0x8086, 0x7113, quirk_piix4_acpi_irq},
	{0x1033, 0x0001, quirk_isa_dma_hangs}, {0x1033, 0x002d, quirk_isa_dma_hangs},
	{0x1033, 0x003b, quirk_isa_dma_hangs}, {0x10b9, 0x1533, quirk_isa_dma_hangs},
	{0x8086, 0x7000, quirk_isa_dma_hangs}, {0x1106, 0x0586, quirk_isa_dma_hangs},
	{0x1106, 0x0596, quirk_isa_dma_hangs},
};

struct fixup_section {
	const struct pci_fixup *start;
	unsigned int count;
};

template <unsigned int N> static constexpr struct fixup_section section(const struct pci_fixup (&rows)[N])
{
	return {rows, N};
}

static constexpr struct fixup_section sections[] = {
	{nullptr, 0}, // early
	section(fixups_header),
	section(fixups_final),
	{nullptr, 0}, // enable
	{nullptr, 0}, // resume
	{nullptr, 0}, // suspend
	{nullptr, 0}, // resume early
};

extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	if ((unsigned int)pass >= sizeof(sections) / sizeof(sections[0]))
		return;
	const struct fixup_section &s = sections[pass];
	for (unsigned int i = 0; i < s.count; i++) {
		const struct pci_fixup &f = s.start[i];
		if ((f.vendor == dev->vendor || f.vendor == 0xffff) && (f.device == dev->device || f.device == 0xffff))
			f.hook(dev);
	}
}
EXPORT_SYMBOL(pci_fixup_device);

static int __init pci_apply_final_quirks(void)
{
	struct pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
		pci_fixup_device(pci_fixup_final, dev);
	return 0;
}
rootfs_initcall(pci_apply_final_quirks);
