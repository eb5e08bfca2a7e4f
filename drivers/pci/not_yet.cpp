// Stand-ins for parts of the PCI layer that are not built yet; each goes
// when its part lands.
#include <quarn/pci.h>

// The quirk table: no quirks are applied.
extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev) {}
// Power management: PME# generation is left as the firmware set it.
extern "C" void pci_pme_active(struct pci_dev *dev, bool enable) {}
// The sysfs attributes and /proc/bus/pci: none are made.
extern "C" void pci_publish_files(struct pci_dev *dev) {}
extern "C" void pci_withdraw_files(struct pci_dev *dev) {}
// MSI: a function never has message descriptors yet.
extern "C" void pci_free_msi_descs(struct pci_dev *dev) {}
