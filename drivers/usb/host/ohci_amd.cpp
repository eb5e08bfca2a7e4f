// The AMD SB700/SB800 quirks of the OHCI driver: on SB700 parts the
// isochronous schedule needs the chipset's PLL switched to its isochronous
// mode while it has users, and SB800 parts want the controller's prefetch
// on. The SMBus device and the host bridge that hold the switches are
// shared by every controller; they are taken and released only at reset
// and stop.
#include "ohci.h"
#include <quarn/pci.h>
#include <asm/io.h>

namespace {

constexpr u16 VENDOR_ATI = 0x1002, AMD_SMBUS_DEVICE = 0x4385, AMD_HOST_BRIDGE = 0x9600;
constexpr int AMD_PM_IO_BASE = 0xf0, AMD_HB_INDEX = 0xe0, AMD_HB_DATA = 0xe4, OHCI_PREFETCH = 0x50;

struct pci_dev *amd_smbus_dev;
struct pci_dev *amd_hb_dev;
int amd_pll_users;

u32 set_bits(u32 x, u32 bits, bool on) { return on ? x | bits : x & ~bits; }

void release_amd_devices()
{
	if (amd_smbus_dev)
		pci_dev_put(amd_smbus_dev);
	if (amd_hb_dev)
		pci_dev_put(amd_hb_dev);
	amd_smbus_dev = amd_hb_dev = nullptr;
}

} // namespace

u8 amd_pm_pll_byte(u8 x, bool normal)
{
	// Bit 9 of the switch lies outside the byte-wide data port.
	return (u8)(set_bits(set_bits(x & ~0x18u, 1u << 3, normal), 1u << 4, !normal));
}

u32 amd_hb_pll_word(u32 x, bool normal)
{
	x &= ~(1u << 0 | 1u << 3 | 1u << 4 | 1u << 9 | 1u << 12);
	return set_bits(set_bits(x, 1u << 0 | 1u << 3 | 1u << 12, normal), 1u << 4 | 1u << 9, !normal);
}

// normal: the PLL's ordinary mode; otherwise the isochronous one.
void ohci_amd_pll_switch(bool normal)
{
	if (!amd_smbus_dev)
		return;
	u32 base;
	pci_read_config_dword(amd_smbus_dev, AMD_PM_IO_BASE, &base);
	u16 port = (u16)base;
	outb(0x30, port);
	outb(0x40, port + 4);
	outb(0x34, port);
	outb(amd_pm_pll_byte(inb(port + 4), normal), port + 4);
	if (!amd_hb_dev)
		return;
	u32 x;
	pci_write_config_dword(amd_hb_dev, AMD_HB_INDEX, 0x00010040);
	pci_read_config_dword(amd_hb_dev, AMD_HB_DATA, &x);
	pci_write_config_dword(amd_hb_dev, AMD_HB_DATA, amd_hb_pll_word(x, normal));
	pci_write_config_dword(amd_hb_dev, AMD_HB_INDEX, 0x00010002);
	pci_read_config_dword(amd_hb_dev, AMD_HB_DATA, &x);
	pci_write_config_dword(amd_hb_dev, AMD_HB_DATA, set_bits(x, 1u << 8, normal));
}

void ohci_amd_prefetch(struct ohci_hcd *ohci, bool on)
{
	struct pci_dev *pdev = to_pci_dev(ohci_dev(ohci));
	u16 word;
	pci_read_config_word(pdev, OHCI_PREFETCH, &word);
	pci_write_config_word(pdev, OHCI_PREFETCH, on ? word | 0x0300 : word & 0xfcff);
}

// The first isochronous URB starting (iso true) or the last one ending.
void ohci_amd_iso_mode(struct ohci_hcd *ohci, bool iso)
{
	if (ohci->flags & OHCI_QUIRK_AMD_PLL)
		ohci_amd_pll_switch(!iso);
	if (ohci->flags & OHCI_QUIRK_AMD_PREFETCH)
		ohci_amd_prefetch(ohci, iso);
}

void ohci_quirk_amd(struct ohci_hcd *ohci)
{
	if (!amd_smbus_dev)
		amd_smbus_dev = pci_get_device(VENDOR_ATI, AMD_SMBUS_DEVICE, nullptr);
	if (!amd_smbus_dev)
		return;
	u8 rev;
	pci_read_config_byte(amd_smbus_dev, PCI_REVISION_ID, &rev);
	if (rev >= 0x40 && rev <= 0x4f)
		ohci->flags |= OHCI_QUIRK_AMD_PREFETCH;
	if (rev >= 0x30 && rev <= 0x3b) {
		amd_pll_users++;
		if (!amd_hb_dev)
			amd_hb_dev = pci_get_device(PCI_VENDOR_ID_AMD, AMD_HOST_BRIDGE, nullptr);
		ohci->flags |= OHCI_QUIRK_AMD_PLL;
		return;
	}
	// Another controller may still switch the PLL through it.
	if (!amd_pll_users)
		release_amd_devices();
}

void ohci_amd_stop(struct ohci_hcd *ohci)
{
	if (!(ohci->flags & OHCI_QUIRK_AMD_PLL))
		return;
	ohci->flags &= ~OHCI_QUIRK_AMD_PLL;
	if (--amd_pll_users == 0)
		release_amd_devices();
}
