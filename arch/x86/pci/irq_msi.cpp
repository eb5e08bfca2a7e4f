// The x86 side of message interrupts: a dynamic interrupt with its vector
// per descriptor, the message the local APICs decode, and the "PCI-MSI"
// and "PCI-HT" chips.
#include <quarn/pci.h>
#include <quarn/msi.h>
#include <quarn/htirq.h>
#include <quarn/errno.h>
#include <quarn/irq.h>
#include <asm/genapic.h>
#include <asm/hw_irq.h>
#include <asm/io_apic.h>

// Builds the interrupt messages that PCI devices send to the local APICs and gives each interrupt
// its chip. Set-up gets a vector from assign_irq_vector, narrows the destination to the CPUs in
// the domain of irq_cfg, writes the message and installs an edge flow handler. An affinity change
// takes much the same path and rewrites the message of a live interrupt. MSI creates its own irq
// number and gives it back on failure, while the HyperTransport side works on a number its caller
// owns.
#define MSI_ADDR_BASE_LO 0xfee00000u
#define MSI_ADDR_DEST_ID_SHIFT 12
#define MSI_ADDR_DEST_ID_MASK 0x000ff000u
#define MSI_ADDR_REDIRECTION_LOWPRI (1u << 3)
#define MSI_ADDR_DEST_MODE_LOGICAL (1u << 2)
#define MSI_DATA_LEVEL_ASSERT (1u << 14)
#define MSI_DATA_DELIVERY_LOWPRI (1u << 8)
#define MSI_DATA_VECTOR_MASK 0xffu

// With vector 0x31, dest 3, logical mode and lowest-priority delivery, the address comes out as
// 0xfee0300c and the data as 0x4131.
extern "C" void msi_compose_msg(u8 vector, u32 dest, struct msi_msg *msg)
{
	bool lowest = genapic->delivery_mode == APIC_DELIVERY_LOWEST;
	msg->address_hi = 0;
	msg->address_lo = MSI_ADDR_BASE_LO | (genapic->dest_mode ? MSI_ADDR_DEST_MODE_LOGICAL : 0) |
			  (lowest ? MSI_ADDR_REDIRECTION_LOWPRI : 0) | ((dest << MSI_ADDR_DEST_ID_SHIFT) & MSI_ADDR_DEST_ID_MASK);
	msg->data = MSI_DATA_LEVEL_ASSERT | (lowest ? MSI_DATA_DELIVERY_LOWPRI : 0) | vector;
}

static int msi_msg_for(unsigned int irq, cpumask_t mask, struct msi_msg *msg)
{
	if (int err = assign_irq_vector((int)irq, mask); err)
		return err;
	struct irq_cfg *cfg = &irq_cfg[irq];
	cpumask_t tmp;
	// The vector holds only on the CPUs of cfg->domain, so the destination is cut to those that
	// were also asked for. assign_irq_vector has to run first because it settles both.
	cpus_and(tmp, cfg->domain, mask);
	msi_compose_msg(cfg->vector, genapic->mask_to_dest(tmp), msg);
	return 0;
}

// Moves the vector: the new message is written before the old vector goes.
static void set_msi_irq_affinity(unsigned int irq, u64 mask)
{
	cpumask_t m = {{mask}}, tmp;
	// A mask without an online CPU changes nothing: the interrupt keeps its vector and message.
	cpus_and(tmp, m, cpu_online_map);
	if (cpus_empty(tmp))
		return;
	struct msi_msg msg;
	if (msi_msg_for(irq, m, &msg))
		return;
	write_msi_msg(irq, &msg);
	irq_desc[irq].affinity = mask;
}

static int msi_retrigger_irq(unsigned int irq) { return apic_retrigger_irq(irq); }

static struct irq_chip msi_chip = {
	.name = "PCI-MSI",
	.ack = ack_apic_edge,
	.mask = msi_vector_mask,
	.unmask = msi_vector_unmask,
	.set_affinity = set_msi_irq_affinity,
	.retrigger = msi_retrigger_irq,
};

extern "C" int arch_setup_msi_irq(struct pci_dev *dev, struct msi_desc *desc)
{
	int irq = create_irq();
	if (irq < 0)
		return irq;
	// write_msi_msg is handed only the irq number, so the descriptor is tied to it before a
	// message is written.
	if (int err = set_irq_msi((unsigned int)irq, desc); err) {
		destroy_irq((unsigned int)irq);
		return err;
	}
	struct msi_msg msg;
	if (int err = msi_msg_for((unsigned int)irq, genapic->target_cpus(), &msg); err) {
		(void)set_irq_msi((unsigned int)irq, nullptr);
		// Stops the descriptor from naming an irq number that is about to be released.
		desc->irq = 0;
		destroy_irq((unsigned int)irq);
		return err;
	}
	write_msi_msg((unsigned int)irq, &msg);
	set_irq_chip_and_flow_name((unsigned int)irq, &msi_chip, handle_edge_irq, "edge");
	return 0;
}

extern "C" void arch_teardown_msi_irq(unsigned int irq) { destroy_irq(irq); }

// A HyperTransport interrupt message: vector and destination in the low
// half, masked until the flow handler unmasks it.
static void ht_compose_msg(u8 vector, u32 dest, struct ht_irq_msg *msg)
{
	// Destination 0x123 is split: 0x1 goes here and 0x23 into bits 8 to 15 below, next to the
	// vector in bits 16 to 23.
	msg->address_hi = dest >> 8;
	msg->address_lo = 0xf8000000u | (u32)vector << 16 | (dest & 0xff) << 8 | (genapic->dest_mode ? 0x40u : 0) |
			  (genapic->delivery_mode == APIC_DELIVERY_LOWEST ? 0x4u : 0) | HT_IRQ_LOW_MASK;
}

static void set_ht_irq_affinity(unsigned int irq, u64 mask)
{
	cpumask_t m = {{mask}}, tmp;
	cpus_and(tmp, m, cpu_online_map);
	if (cpus_empty(tmp) || assign_irq_vector((int)irq, m))
		return;
	struct irq_cfg *cfg = &irq_cfg[irq];
	cpus_and(tmp, cfg->domain, m);
	struct ht_irq_msg msg;
	fetch_ht_irq_msg(irq, &msg);
	u32 dest = genapic->mask_to_dest(tmp);
	// Replaces just the vector and the low destination byte. The other bits come from the fetched
	// message, so a masked interrupt stays masked while it moves.
	msg.address_lo = (msg.address_lo & ~(0xffu << 16 | 0xffu << 8)) | (u32)cfg->vector << 16 | (dest & 0xff) << 8;
	msg.address_hi = dest >> 8;
	write_ht_irq_msg(irq, &msg);
	irq_desc[irq].affinity = mask;
}

static struct irq_chip ht_irq_chip = {
	.name = "PCI-HT",
	.ack = ack_apic_edge,
	.mask = mask_ht_irq,
	.unmask = unmask_ht_irq,
	.set_affinity = set_ht_irq_affinity,
	.retrigger = msi_retrigger_irq,
};

extern "C" int arch_setup_ht_irq(unsigned int irq, struct pci_dev *dev)
{
	cpumask_t targets = genapic->target_cpus();
	if (int err = assign_irq_vector((int)irq, targets); err)
		return err;
	struct irq_cfg *cfg = &irq_cfg[irq];
	cpumask_t tmp;
	cpus_and(tmp, cfg->domain, targets);
	struct ht_irq_msg msg;
	ht_compose_msg(cfg->vector, genapic->mask_to_dest(tmp), &msg);
	write_ht_irq_msg(irq, &msg);
	set_irq_chip_and_flow_name(irq, &ht_irq_chip, handle_edge_irq, "edge");
	return 0;
}
