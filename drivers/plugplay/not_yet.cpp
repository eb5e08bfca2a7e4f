// Stand-ins for what the conflict checks and the board quirk ask of PCI,
// which is not built yet: no PCI device uses an IRQ or a range. Each goes
// when PCI lands.
#include <quarn/pnp.h>

EXTERN_C_BEGIN
// PCI devices: none yet, so none uses an IRQ.
const char *pnp_pci_irq_user(unsigned int irq) { return nullptr; }
// PCI devices: none yet, so no legacy IDE controller.
const char *pnp_pci_legacy_ide_user(unsigned int irq) { return nullptr; }
// PCI devices: none yet, so no ranges.
void pnp_pci_for_each_range(void *data, void (*fn)(void *data, unsigned long type, u64 start, u64 end, int bar,
						   const char *name))
{
}
// PCI interrupt routing: not built, so nothing to penalise.
void pcibios_penalize_isa_irq(int irq, int active) {}
EXTERN_C_END
