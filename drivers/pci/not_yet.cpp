// Stand-ins for parts of the PCI layer that are not built yet; each goes
// when its part lands.
#include <quarn/pci.h>

// The quirk table: no quirks are applied.
extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev) {}
