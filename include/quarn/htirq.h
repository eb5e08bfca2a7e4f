#pragma once
// HyperTransport interrupts: the interrupt capability's message registers,
// reached through its index and data pair.
#include <quarn/pci.h>

struct ht_irq_msg {
	u32 address_lo;
	u32 address_hi;
};

typedef void(ht_irq_update_t)(struct pci_dev *dev, int irq, struct ht_irq_msg *msg);

// One interrupt's record: its handler data.
struct ht_irq_cfg {
	struct pci_dev *dev;
	ht_irq_update_t *update;
	unsigned int pos; // the capability
	unsigned int idx; // index of the message's low half
	struct ht_irq_msg msg;
};

#define HT_CAPTYPE_IRQ 0x80
#define HT_IRQ_LOW_MASK 0x1

EXTERN_C_BEGIN
int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update);
int ht_create_irq(struct pci_dev *dev, int idx);
void ht_destroy_irq(unsigned int irq);
void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg);
void mask_ht_irq(unsigned int irq);
void unmask_ht_irq(unsigned int irq);
[[nodiscard]] int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev);
EXTERN_C_END
