// Limits on what a function moves at once: the DMA segment size and
// boundary drivers declare, PCI-X's maximum memory read byte count and
// PCI Express's maximum read request size.
#include <quarn/pci.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/export.h>

#define PCI_X_CMD 2
#define PCI_X_CMD_MAX_READ 0x000c // bits 2..3
#define PCI_X_STATUS 4
#define PCI_X_STATUS_MAX_READ 0x00600000 // bits 21..22
#define PCI_EXP_DEVCTL_READRQ 0x7000 // bits 12..14

// Also the segment size a block queue takes for its scatter lists.
extern "C" int pci_set_dma_max_seg_size(struct pci_dev *dev, unsigned int size)
{
	auto *p = static_cast<struct device_dma_parameters *>(dev->dev.dma_parms);
	if (!p)
		return -EIO;
	p->max_segment_size = size;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_max_seg_size);

extern "C" int pci_set_dma_seg_boundary(struct pci_dev *dev, unsigned long mask)
{
	auto *p = static_cast<struct device_dma_parameters *>(dev->dev.dma_parms);
	if (!p)
		return -EIO;
	p->segment_boundary_mask = mask;
	return 0;
}
EXPORT_SYMBOL(pci_set_dma_seg_boundary);

extern "C" int pcix_get_max_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	u32 stat;
	if (!cap || pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat))
		return -EINVAL;
	return 512 << ((stat & PCI_X_STATUS_MAX_READ) >> 21);
}
EXPORT_SYMBOL(pcix_get_max_mmrbc);

extern "C" int pcix_get_mmrbc(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u16 cmd;
	if (int err = pci_read_config_word(dev, cap + PCI_X_CMD, &cmd); err)
		return err;
	return 512 << ((cmd & PCI_X_CMD_MAX_READ) >> 2);
}
EXPORT_SYMBOL(pcix_get_mmrbc);

static bool power_of_two_within(int v, int lo, int hi) { return v >= lo && v <= hi && !(v & (v - 1)); }

// Raising the byte count is refused behind a bridge that corrupts longer
// reads (a quirk marks its bus).
extern "C" int pcix_set_mmrbc(struct pci_dev *dev, int mmrbc)
{
	if (!power_of_two_within(mmrbc, 512, 4096))
		return -EINVAL;
	int cap = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!cap)
		return -EINVAL;
	u32 v = (u32)(__builtin_ctz((unsigned int)mmrbc) - 9);
	u32 stat;
	if (int err = pci_read_config_dword(dev, cap + PCI_X_STATUS, &stat); err)
		return err;
	if (v > (stat & PCI_X_STATUS_MAX_READ) >> 21)
		return -E2BIG;
	u16 cmd;
	int err = pci_read_config_word(dev, cap + PCI_X_CMD, &cmd);
	if (err)
		return err;
	u32 o = (cmd & PCI_X_CMD_MAX_READ) >> 2;
	if (o != v) {
		if (v > o && dev->bus && (dev->bus->bus_restrictions & PCI_BUS_FLAGS_NO_MMRBC))
			return -EIO;
		cmd = (u16)((cmd & ~PCI_X_CMD_MAX_READ) | v << 2);
		err = pci_write_config_word(dev, cap + PCI_X_CMD, cmd);
	}
	return err;
}
EXPORT_SYMBOL(pcix_set_mmrbc);

extern "C" int pcie_get_readrq(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!cap)
		return -EINVAL;
	u16 ctl;
	if (int err = pci_read_config_word(dev, cap + PCI_EXP_DEVCTL, &ctl); err)
		return err;
	return 128 << ((ctl & PCI_EXP_DEVCTL_READRQ) >> 12);
}
EXPORT_SYMBOL(pcie_get_readrq);

extern "C" int pcie_set_readrq(struct pci_dev *dev, int rq)
{
	if (!power_of_two_within(rq, 128, 4096))
		return -EINVAL;
	int cap = pci_find_capability(dev, PCI_CAP_ID_EXP);
	if (!cap)
		return -EINVAL;
	u16 v = (u16)((__builtin_ctz((unsigned int)rq) - 7) << 12);
	u16 ctl;
	int err = pci_read_config_word(dev, cap + PCI_EXP_DEVCTL, &ctl);
	if (err)
		return err;
	if ((ctl & PCI_EXP_DEVCTL_READRQ) != v)
		err = pci_write_config_word(dev, cap + PCI_EXP_DEVCTL, (u16)((ctl & ~PCI_EXP_DEVCTL_READRQ) | v));
	return err;
}
EXPORT_SYMBOL(pcie_set_readrq);
