// The x86 layer's rows of the quirk table, for tests whose functions are
// none of those chipsets.
#include <quarn/pci.h>
#include <asm/hpet.h>
#include <asm/pci_x86.h>

extern "C" {
void via_bridge_no_dac(struct pci_dev *) {}
void intel_irqbalance_quirk(struct pci_dev *) {}
void quirk_pm_timer_maybe_buggy(struct pci_dev *) {}
void quirk_pm_timer_piix4(struct pci_dev *) {}
void quirk_ich6_smbus_suspend(struct pci_dev *) {}
void quirk_ich6_smbus_resume_early(struct pci_dev *) {}
void quirk_ich6_smbus_resume(struct pci_dev *) {}
void quirk_e100_interrupt(struct pci_dev *) {}
void quirk_toshiba_firewire_header(struct pci_dev *) {}
void quirk_toshiba_firewire_enable(struct pci_dev *) {}
void quirk_msi_k8t_soundcard(struct pci_dev *) {}
void quirk_sis_latency(struct pci_dev *) {}
void quirk_i440kx_secondary_bus(struct pci_dev *) {}
void quirk_i450nx_buses(struct pci_dev *) {}
void quirk_amd8131_ioapic(struct pci_dev *) {}
void quirk_via_external_apic(struct pci_dev *) {}
void quirk_hpet_old_ich_force(struct pci_dev *) {}
void quirk_hpet_old_ich_force_on_request(struct pci_dev *) {}
void quirk_hpet_ich_force(struct pci_dev *) {}
void quirk_hpet_via_force(struct pci_dev *) {}
void quirk_hpet_nvidia_force(struct pci_dev *) {}
void quirk_hpet_ati_force(struct pci_dev *) {}
// What the USB hand-off row found when it ran: the rows before it have run.
int usb_handoff_calls, usb_handoff_saw_parity;
unsigned long usb_handoff_saw_rom_flags;
void usb_early_handoff_fixup(struct pci_dev *dev)
{
	usb_handoff_calls++;
	usb_handoff_saw_parity = dev->broken_parity_status;
	usb_handoff_saw_rom_flags = dev->resource[PCI_ROM_RESOURCE].flags;
}
}

// A quirk row can forbid MSI, which brings in the MSI code: no vectors here.
#include <quarn/errno.h>
#include <quarn/msi.h>
extern "C" {
int arch_setup_msi_irq(struct pci_dev *, struct msi_desc *) { return -ENOSPC; }
void arch_teardown_msi_irq(unsigned int) {}
}

// BAR files are mapped in user tests only.
#include <asm/pgtable.h>
extern "C" int remap_pfn_range(struct vm_area_struct *, unsigned long, unsigned long, unsigned long, pgprot_t)
{
	return -EAGAIN;
}
extern "C" int pci_mmap_page_range(struct pci_dev *, struct vm_area_struct *, int, int) { return -EAGAIN; }
