// The quirk table: per pass of a function's life, rows of vendor and device
// ids with the workaround each runs. Only the rows built so far are here.
#include <quarn/pci.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/printk.h>
#include <asm/pci_x86.h>


constinit int isa_dma_bridge_buggy;
EXPORT_SYMBOL(isa_dma_bridge_buggy);
// Chipset families whose peer-to-peer transfers are limited, one bit each.
constinit int pci_pci_problems;
EXPORT_SYMBOL(pci_pci_problems);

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

// Each chipset family is reported once.
static void limit_peer_transfers(struct pci_dev *dev, int bits)
{
	if (pci_pci_problems & bits)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Limiting direct PCI/PCI transfers\n");
	pci_pci_problems |= bits;
}
static void quirk_natoma(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_NATOMA); }
static void quirk_triton(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_TRITON); }
static void quirk_alimagik(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_ALIMAGIK | PCIPCI_TRITON); }
static void quirk_vialatency(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_VIAETBF); }
static void quirk_vsfx(struct pci_dev *dev) { limit_peer_transfers(dev, PCIPCI_VSFX); }

static void quirk_sis_peer(struct pci_dev *dev)
{
	if (pci_pci_problems & PCIPCI_FAIL)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Disabling direct PCI/PCI transfers\n");
	pci_pci_problems |= PCIPCI_FAIL;
}

static void quirk_amd_8151_agp(struct pci_dev *dev)
{
	if (dev->revision != 0x13)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
	pci_pci_problems |= PCIAGP_FAIL;
}

// The PIIX3 must release the bus while ISA cycles wait, or PCI masters stall.
static void quirk_passive_release(struct pci_dev *dev)
{
	struct pci_dev *d = nullptr;
	while ((d = pci_get_device(0x8086, 0x7000, d))) {
		u8 dlc = 0;
		(void)pci_read_config_byte(d, 0x82, &dlc);
		if (!(dlc & 2)) {
			dev_printk(KERN_ERR, &d->dev, "PIIX3: Enabling Passive Release\n");
			(void)pci_write_config_byte(d, 0x82, (u8)(dlc | 2));
		}
	}
}

static void quirk_broken_parity(struct pci_dev *dev) { dev->broken_parity_status = 1; }

// The VGA function the firmware brought up: its ROM is read from the shadow copy.
static void quirk_video(struct pci_dev *dev)
{
	if ((dev->class_code >> 8) != 0x0300)
		return;
	for (struct pci_bus *bus = dev->bus; bus; bus = bus->parent) {
		struct pci_dev *bridge = bus->self;
		if (!bridge)
			continue;
		if (bridge->header_type != PCI_HEADER_TYPE_BRIDGE && bridge->header_type != PCI_HEADER_TYPE_CARDBUS)
			continue;
		u16 ctl = 0;
		(void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_VGA))
			return;
	}
	u16 cmd = 0;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
		dev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
		dev_printk(KERN_DEBUG, &dev->dev, "Boot video device\n");
	}
}

static void quirk_mediagx_master(struct pci_dev *dev)
{
	u8 reg = 0;
	(void)pci_read_config_byte(dev, 0x41, &reg);
	if (!(reg & 2))
		return;
	reg &= (u8)~2;
	dev_printk(KERN_INFO, &dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
	(void)pci_write_config_byte(dev, 0x41, reg);
}

static void quirk_amd_ordering(struct pci_dev *dev)
{
	u32 pcic = 0;
	(void)pci_read_config_dword(dev, 0x4c, &pcic);
	if ((pcic & 6) != 6) {
		pcic |= 6;
		dev_printk(KERN_WARNING, &dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
		(void)pci_write_config_dword(dev, 0x4c, pcic);
		(void)pci_read_config_dword(dev, 0x84, &pcic);
		pcic |= 1u << 23;
		(void)pci_write_config_dword(dev, 0x84, pcic);
	}
}

static void quirk_via_8237_deassert(struct pci_dev *dev)
{
	u8 misc = 0;
	(void)pci_read_config_byte(dev, 0x5b, &misc);
	if (misc & 8)
		return;
	dev_printk(KERN_INFO, &dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
	(void)pci_write_config_byte(dev, 0x5b, (u8)(misc | 8));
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
	{0x8086, 0x7192, quirk_natoma}, {0x8086, 0x7191, quirk_natoma}, {0x8086, 0x7190, quirk_natoma},
	{0x8086, 0x7181, quirk_natoma}, {0x8086, 0x7180, quirk_natoma}, {0x8086, 0x1237, quirk_natoma},
	{0x10b9, 0x1651, quirk_alimagik}, {0x10b9, 0x1647, quirk_alimagik},
	{0x1106, 0x0576, quirk_vsfx}, {0x1106, 0x0597, quirk_vialatency},
	{0x8086, 0x7100, quirk_triton}, {0x8086, 0x1250, quirk_triton}, {0x8086, 0x7030, quirk_triton},
	{0x8086, 0x122d, quirk_triton},
	{0x1022, 0x7454, quirk_amd_8151_agp},
	{0x1039, 0x0496, quirk_sis_peer}, {0x1039, 0x5597, quirk_sis_peer},
	{0x8086, 0x1237, quirk_passive_release},
	{0x15b3, 0x5a46, quirk_broken_parity}, {0x15b3, 0x5a44, quirk_broken_parity},
	{0xffff, 0xffff, quirk_video},
	{0x1078, 0x0001, quirk_mediagx_master},
	{0x1022, 0x700c, quirk_amd_ordering},
	{0x1106, 0x3227, quirk_via_8237_deassert},
	{0x1106, 0xffff, via_bridge_no_dac},
	{0x8086, 0x3590, intel_irqbalance_quirk}, {0x8086, 0x359e, intel_irqbalance_quirk},
	{0x8086, 0x3592, intel_irqbalance_quirk},
};

// Chipset state a sleep loses.
static constexpr struct pci_fixup fixups_resume[] = {
	{0x8086, 0x1237, quirk_passive_release},
	{0x1078, 0x0001, quirk_mediagx_master},
};

static constexpr struct pci_fixup fixups_resume_early[] = {
	{0x1022, 0x700c, quirk_amd_ordering},
	{0x1106, 0x3227, quirk_via_8237_deassert},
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
	section(fixups_resume),
	{nullptr, 0}, // suspend
	section(fixups_resume_early),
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
