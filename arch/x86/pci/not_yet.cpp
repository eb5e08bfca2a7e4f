// Stand-ins for parts of the x86 PCI layer that are not built yet; each
// goes when its part lands.
#include <quarn/pci.h>
#include <asm/pci_x86.h>

// Root-bus windows: a root bus decodes the whole I/O and memory spaces.
extern "C" void pcibios_root_bus_windows(struct pci_bus *bus) {}
