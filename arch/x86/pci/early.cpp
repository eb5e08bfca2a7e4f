// Type-1 access before the bus core exists: early quirks, the aperture
// checks and the register dump of "pci=earlydump". No lock: start-up only.
#include <quarn/pci.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <asm/pci_x86.h>

// Selects a register through port 0xcf8 and then moves one, two or four bytes through 0xcfc, for
// code that runs before the operation tables are chosen. The accessors share those two ports
// without a lock, so they must not overlap with any other user of them. Callers are expected to
// ask early_pci_conf1_enabled first, as the full dump does; it walks every bus and prints each
// function it finds.
static inline void early_select(u8 bus, u8 slot, u8 func, u8 offset)
{
	pci_port_outl(0x80000000u | (u32)bus << 16 | (u32)slot << 11 | (u32)func << 8 | offset, 0xcf8);
}

extern "C" u32 early_pci_conf1_read32(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_select(bus, slot, func, offset);
	return pci_port_inl(0xcfc);
}

extern "C" u16 early_pci_conf1_read16(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_select(bus, slot, func, offset);
	return pci_port_inw((u16)(0xcfc + (offset & 2)));
}

extern "C" u8 early_pci_conf1_read8(u8 bus, u8 slot, u8 func, u8 offset)
{
	early_select(bus, slot, func, offset);
	return pci_port_inb((u16)(0xcfc + (offset & 3)));
}

extern "C" void early_pci_conf1_write32(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	early_select(bus, slot, func, offset);
	pci_port_outl(val, 0xcfc);
}

extern "C" void early_pci_conf1_write16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	early_select(bus, slot, func, offset);
	pci_port_outw(val, (u16)(0xcfc + (offset & 2)));
}

extern "C" void early_pci_conf1_write8(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	early_select(bus, slot, func, offset);
	pci_port_outb(val, (u16)(0xcfc + (offset & 3)));
}

extern "C" bool early_pci_conf1_enabled(void)
{
	// True only if type 1 is allowed and early access is not forbidden; "noearly" sets the second
	// bit and makes the comparison fail.
	return (pci_probe_flags & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

extern "C" void early_pci_dump_device(u8 bus, u8 slot, u8 func)
{
	printk(KERN_INFO "PCI: %02x:%02x:%02x\n", bus, slot, func);
	for (unsigned int row = 0; row < 256; row += 16) {
		// A row takes 5 characters for the offset, 16 times 3 for the bytes and a terminator, 54
		// in all, which fits in 56.
		char line[8 + 16 * 3];
		int n = snprintf(line, sizeof(line), "%04x:", row);
		for (unsigned int i = row; i < row + 16; i += 4) {
			u32 v = early_pci_conf1_read32(bus, slot, func, (u8)i);
			// Lowest byte first, so the bytes print in register order: 0x12378086 appears as 86 80
			// 37 12.
			for (unsigned int j = 0; j < 4; j++)
				n += snprintf(line + n, sizeof(line) - (size_t)n, " %02x", (v >> (8 * j)) & 0xff);
		}
		printk(KERN_INFO "%s\n", line);
	}
}

extern "C" void early_pci_dump_all(void)
{
	if (!pci_early_dump_regs || !early_pci_conf1_enabled())
		return;
	for (unsigned int bus = 0; bus < 256; bus++) {
		for (unsigned int slot = 0; slot < 32; slot++) {
			for (unsigned int func = 0; func < 8; func++) {
				// All ones is what a read returns when no function answers.
				if (early_pci_conf1_read32((u8)bus, (u8)slot, (u8)func, PCI_CLASS_REVISION) == 0xffffffffu)
					break;
				early_pci_dump_device((u8)bus, (u8)slot, (u8)func);
				u8 type = early_pci_conf1_read8((u8)bus, (u8)slot, (u8)func, PCI_HEADER_TYPE);
				// Bit 7 of function 0's header type marks a multi-function device; without it the
				// other seven numbers are not tried.
				if (func == 0 && !(type & 0x80))
					break;
			}
		}
	}
}
