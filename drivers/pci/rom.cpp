// A function's expansion ROM mapped for reading: decoding switched on for
// the time of the mapping, and the size told by the images themselves.
#include <quarn/pci.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <asm/io.h>
#include <asm/ioremap.h>

// Maps a function's ROM and hands back a pointer and a byte count. pci_map_rom picks the source
// from the resource flags: the fixed shadow range, a copy already in memory, or the BAR itself,
// which has to be assigned and decoding first. pci_unmap_rom tests the same flags, so they must
// not change between the two calls, or a copy could reach iounmap or decoding stay on.
#define IORESOURCE_ROM_COPY 0x04
#define IORESOURCE_ROM_BIOS_COPY 0x08
#define ROM_SHADOW_START 0xc0000ul
#define ROM_SHADOW_SIZE 0x20000ul

static void pci_rom_decode(struct pci_dev *dev, bool on)
{
	u32 reg = 0;
	(void)pci_read_config_dword(dev, dev->rom_reg, &reg);
	// The address is rewritten along with the enable bit, because pci_update_resource leaves the
	// ROM register alone unless IORESOURCE_ROM_ENABLE is set.
	if (on)
		reg = (reg & ~PCI_ROM_ADDRESS_MASK) | ((u32)dev->resource[PCI_ROM_RESOURCE].start & PCI_ROM_ADDRESS_MASK) |
		      PCI_ROM_ADDRESS_ENABLE;
	else
		reg &= ~(u32)PCI_ROM_ADDRESS_ENABLE;
	(void)pci_write_config_dword(dev, dev->rom_reg, reg);
}

// The images' own lengths, never past the mapping.
static size_t pci_rom_image_size(struct pci_dev *dev, const volatile u8 *rom, size_t size)
{
	size_t at = 0;
	for (;;) {
		// This cannot wrap: a length beyond size - at ends the loop, so at never passes size. 0x1a
		// bytes reach through the pointer at 0x18.
		if (size - at < 0x1a)
			break;
		if (rom[at] != 0x55) {
			dev_printk(KERN_ERR, &dev->dev, "Invalid ROM contents\n");
			break;
		}
		if (rom[at + 1] != 0xaa)
			break;
		size_t data = at + (rom[at + 0x18] | (size_t)rom[at + 0x19] << 8);
		if (data + 0x16 > size)
			break;
		if (rom[data] != 'P' || rom[data + 1] != 'C' || rom[data + 2] != 'I' || rom[data + 3] != 'R')
			break;
		// The length counts 512-byte units: bytes 0x80, 0x00 give 128 * 512 = 65536. A zero or
		// oversized length makes the result the whole mapping.
		size_t length = (rom[data + 0x10] | (size_t)rom[data + 0x11] << 8) * 512;
		bool last = rom[data + 0x15] & 0x80;
		if (!length || length > size - at) {
			at = size;
			break;
		}
		at += length;
		if (last)
			break;
	}
	return at < size ? at : size;
}

extern "C" void *pci_map_rom(struct pci_dev *dev, size_t *size)
{
	struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
	u64 start;
	if (res->flags & IORESOURCE_ROM_SHADOW) {
		start = ROM_SHADOW_START;
		*size = ROM_SHADOW_SIZE;
	} else if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY)) {
		*size = (size_t)(res->end - res->start + 1);
		return (void *)(unsigned long)res->start;
	} else {
		if (!res->parent && pci_assign_resource(dev, PCI_ROM_RESOURCE))
			return nullptr;
		start = res->start;
		*size = res->end > res->start ? (size_t)(res->end - res->start + 1) : 0;
		if (!*size || !res->flags)
			return nullptr;
		pci_rom_decode(dev, true);
	}
	auto *rom = (volatile u8 *)ioremap_nocache((unsigned long)start, *size);
	if (!rom) {
		// Undoes the decoding switched on above, unless IORESOURCE_ROM_ENABLE wants it kept.
		if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW | IORESOURCE_ROM_COPY)))
			pci_rom_decode(dev, false);
		return nullptr;
	}
	*size = pci_rom_image_size(dev, rom, *size);
	return (void *)rom;
}
EXPORT_SYMBOL(pci_map_rom);

extern "C" void pci_unmap_rom(struct pci_dev *dev, void *rom)
{
	struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
	if (res->flags & (IORESOURCE_ROM_COPY | IORESOURCE_ROM_BIOS_COPY))
		return;
	iounmap(rom);
	if (!(res->flags & (IORESOURCE_ROM_ENABLE | IORESOURCE_ROM_SHADOW)))
		pci_rom_decode(dev, false);
}
EXPORT_SYMBOL(pci_unmap_rom);
