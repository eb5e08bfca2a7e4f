#pragma once
// I/O cookies: one handle for registers in port space or memory space,
// decoded on every access; BAR mappings and their managed forms.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct device;
struct pci_dev;

EXTERN_C_BEGIN
unsigned int ioread8(void *addr);
unsigned int ioread16(void *addr);
unsigned int ioread16be(void *addr);
unsigned int ioread32(void *addr);
unsigned int ioread32be(void *addr);
void iowrite8(u8 val, void *addr);
void iowrite16(u16 val, void *addr);
void iowrite16be(u16 val, void *addr);
void iowrite32(u32 val, void *addr);
void iowrite32be(u32 val, void *addr);
void ioread8_rep(void *addr, void *dst, unsigned long count);
void ioread16_rep(void *addr, void *dst, unsigned long count);
void ioread32_rep(void *addr, void *dst, unsigned long count);
void iowrite8_rep(void *addr, const void *src, unsigned long count);
void iowrite16_rep(void *addr, const void *src, unsigned long count);
void iowrite32_rep(void *addr, const void *src, unsigned long count);
void *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void *addr);
// The bad-access reports still allowed.
extern int iomap_bad_io_budget;

void *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void *addr);
void *devm_ioremap(struct device *dev, u64 offset, unsigned long size);
void *devm_ioremap_nocache(struct device *dev, u64 offset, unsigned long size);
void devm_iounmap(struct device *dev, void *addr);
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void *addr);
void **pcim_iomap_table(struct pci_dev *pdev);
void *pcim_iomap(struct pci_dev *pdev, int bar, unsigned long maxlen);
void pcim_iounmap(struct pci_dev *pdev, void *addr);
int pcim_iomap_regions(struct pci_dev *pdev, u16 mask, const char *name);
int pcim_iomap_regions_request_all(struct pci_dev *pdev, u16 mask, const char *name);
void pcim_iounmap_regions(struct pci_dev *pdev, u16 mask);

// Managed enabling: the device is disabled again when its driver goes,
// unless pinned.
[[nodiscard]] int pcim_enable_device(struct pci_dev *pdev);
void pcim_pin_device(struct pci_dev *pdev);
[[nodiscard]] int pci_set_dma_mask(struct pci_dev *dev, u64 mask);
[[nodiscard]] int pci_set_consistent_dma_mask(struct pci_dev *dev, u64 mask);
// The first 64 bytes of configuration space, kept until restored.
int pci_save_state(struct pci_dev *dev);
int pci_restore_state(struct pci_dev *dev);
EXTERN_C_END
