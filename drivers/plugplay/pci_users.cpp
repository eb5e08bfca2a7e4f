// What the conflict checks and the board quirk ask of PCI: which function
// holds an IRQ, which IDE controller decodes the legacy channels, which
// ranges the BARs cover.
#include <quarn/pci.h>
#include <quarn/pnp.h>

EXTERN_C_BEGIN
const char *pnp_pci_irq_user(unsigned int irq)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)))
		if (pdev->irq && pdev->irq == irq) { // 0: the function has no interrupt
			// The name lives as long as the function, which the bus keeps.
			const char *name = pci_name(pdev);
			pci_dev_put(pdev);
			return name;
		}
	return nullptr;
}

const char *pnp_pci_legacy_ide_user(unsigned int irq)
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev))) {
		// Bits 0 and 2 of the interface: native mode on channel 0 and 1.
		u8 progif = pdev->class_code & 0xff;
		if (pdev->class_code >> 8 == PCI_CLASS_STORAGE_IDE && (progif & 5) != 5) {
			const char *name = pci_name(pdev);
			pci_dev_put(pdev);
			return name;
		}
	}
	return nullptr;
}

void pnp_pci_for_each_range(void *data, void (*fn)(void *data, unsigned long type, u64 start, u64 end, int bar,
						   const char *name))
{
	struct pci_dev *pdev = nullptr;
	while ((pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, pdev)))
		for (int i = 0; i < PCI_NUM_RESOURCES + 1; i++) {
			const struct resource *r = &pdev->resource[i];
			unsigned long type = r->flags & (IORESOURCE_IO | IORESOURCE_MEM);
			if (!type || (r->start == 0 && r->end == 0) || r->end < r->start)
				continue;
			fn(data, type, r->start, r->end, i, pci_name(pdev));
		}
}
EXTERN_C_END
