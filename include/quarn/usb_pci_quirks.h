#pragma once
// Taking USB host controllers from the boot firmware at PCI set-up, and
// the UHCI reset helpers it exports.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct pci_dev;

EXTERN_C_BEGIN
// The final PCI fixup for every device: acts on UHCI, OHCI and EHCI.
void usb_early_handoff_fixup(struct pci_dev *pdev);
void uhci_reset_hc(struct pci_dev *pdev, unsigned long base);
// 1 when it had to reset the controller, 0 when it was already safe.
int uhci_check_and_reset_hc(struct pci_dev *pdev, unsigned long base);
// Whether the legacy-support word and the two registers leave the
// controller unsafe (run, no configure flag, no global suspend, or an
// interrupt other than resume enabled).
int uhci_needs_reset(u16 legsup, u16 cmd, u16 intr);
int usb_mmio_enabled(struct pci_dev *pdev, int idx);
EXTERN_C_END
