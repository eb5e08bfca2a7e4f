#pragma once
// Message-signalled interrupts: one descriptor per vector of a function.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/list.h>

struct pci_dev;

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

#define PCI_CAP_ID_MSI_TYPE 0x05
#define PCI_CAP_ID_MSIX_TYPE 0x11

struct msi_desc {
	struct {
		u8 type : 5; // 5 MSI, 0x11 MSI-X
		u8 can_mask : 1;
		u8 masked : 1;
		u8 addr64 : 1;
		u8 pos; // the capability
		u32 mask_bits_used; // MSI only
		u16 table_index; // MSI-X only
		u32 intx_irq; // the function's INTx number when this was made
	} msi_attrib;
	unsigned int irq;
	struct list_head list;
	void *mask_ref; // MSI-X: the mapped table; MSI: the mask register's offset
	struct pci_dev *dev;
	struct msi_msg msg;
};

// What a driver hands to pci_enable_msix.
struct msix_entry {
	u16 vector;
	u16 entry;
};

EXTERN_C_BEGIN
[[nodiscard]] int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);
[[nodiscard]] int pci_enable_msix(struct pci_dev *dev, struct msix_entry *entries, int nvec);
void pci_disable_msix(struct pci_dev *dev);
void pci_restore_msi_state(struct pci_dev *dev);
void pci_msi_forbid_all(void);
extern int pci_msi_allowed;

// For the platform's interrupt chip.
void msi_vector_mask(unsigned int irq);
void msi_vector_unmask(unsigned int irq);
// 1 when the entry can be masked, after setting the bits of mask to flag's.
int msi_mask_update(unsigned int irq, u32 mask, u32 flag);
void msix_flush(unsigned int irq);
void write_msi_msg(unsigned int irq, struct msi_msg *msg);
void read_msi_msg(unsigned int irq, struct msi_msg *msg);

// The platform: an interrupt for a descriptor, and its end.
[[nodiscard]] int arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc);
void arch_teardown_msi_irq(unsigned int irq);
// The message for a vector and destination, as the local APICs want it.
void msi_compose_msg(u8 vector, u32 dest, struct msi_msg *msg);
EXTERN_C_END
