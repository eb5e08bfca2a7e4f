// A function's configuration kept across a reset or a sleep: the header,
// the Express and PCI-X control registers and the message interrupts.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/msi.h>
#include <quarn/printk.h>

// Copies configuration registers into the device record and writes them back. Both directions look
// up per-capability buffers through pci_find_saved_cap; none is allocated here, so they must be on
// saved_caps before pci_save_state runs. A missing buffer ends the save with -ENOMEM, with the
// header already stored, while the restore just skips that capability. pci_restore_state relies on
// an earlier save and does not check for one.
static struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, u8 cap)
{
	struct pci_cap_saved_state *s;
	list_for_each_entry(s, &dev->saved_caps, next)
		if (s->cap_nr == cap)
			return s;
	return nullptr;
}

// Device, link, slot and root control of the Express capability.
static constexpr int pcie_saved_regs[] = {8, 0x10, 0x18, 0x1c};

extern "C" int pci_save_state(struct pci_dev *dev)
{
	// Sixteen dwords cover the 64-byte header, offsets 0 to 0x3c.
	for (int i = 0; i < 16; i++)
		(void)pci_read_config_dword(dev, i * 4, &dev->saved_header[i]);
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_EXP)) {
		struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
		if (!s) {
			dev_printk(KERN_ERR, &dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
			return -ENOMEM;
		}
		auto *regs = (u16 *)s->data;
		// regs[i] pairs with pcie_saved_regs[i], so the restore has to walk the same table. The
		// buffer needs room for four u16 values.
		for (int i = 0; i < 4; i++)
			(void)pci_read_config_word(dev, pos + pcie_saved_regs[i], &regs[i]);
	}
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX)) {
		struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
		if (!s) {
			dev_printk(KERN_ERR, &dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
			return -ENOMEM;
		}
		(void)pci_read_config_word(dev, pos + 2, (u16 *)s->data);
	}
	return 0;
}
EXPORT_SYMBOL(pci_save_state);

extern "C" int pci_restore_state(struct pci_dev *dev)
{
	int pos = pci_find_capability(dev, PCI_CAP_ID_EXP);
	struct pci_cap_saved_state *s = pci_find_saved_cap(dev, PCI_CAP_ID_EXP);
	if (pos && s)
		for (int i = 0; i < 4; i++)
			(void)pci_write_config_word(dev, pos + pcie_saved_regs[i], ((u16 *)s->data)[i]);
	// Backwards: the command register goes last, once the BARs are back.
	for (int i = 15; i >= 0; i--) {
		u32 val = 0;
		(void)pci_read_config_dword(dev, i * 4, &val);
		// Dwords that kept their value are not written again. At i = 4 this compares offset 0x10,
		// the first BAR.
		if (val == dev->saved_header[i])
			continue;
		dev_printk(KERN_DEBUG, &dev->dev, "restoring config space at offset %#x (was %#x, writing %#x)\n", i, val,
			   dev->saved_header[i]);
		(void)pci_write_config_dword(dev, i * 4, dev->saved_header[i]);
	}
	pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	s = pci_find_saved_cap(dev, PCI_CAP_ID_PCIX);
	if (pos && s)
		(void)pci_write_config_word(dev, pos + 2, *(u16 *)s->data);
	pci_restore_msi_state(dev);
	return 0;
}
EXPORT_SYMBOL(pci_restore_state);
