// Stand-ins for parts of the PCI layer that are not built yet; each goes
// when its part lands.
#include <quarn/pci.h>

// The quirk table: no quirks are applied.
extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev) {}
// MSI: a function never has message descriptors yet.
extern "C" void pci_free_msi_descs(struct pci_dev *dev) {}
// MSI and MSI-X: never switched on yet, so nothing to switch off.
extern "C" void pci_msi_shutdown(struct pci_dev *dev) {}
extern "C" void pci_msix_shutdown(struct pci_dev *dev) {}
