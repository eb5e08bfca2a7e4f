// HyperTransport interrupts: one dynamic interrupt per index of a
// function's interrupt capability; message halves written only when they
// change.
#include <quarn/htirq.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/irq.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <asm/hw_irq.h>

// Creates HyperTransport interrupts and writes their messages. Creation checks the index against
// the capability, allocates a configuration record and stores it as the interrupt's handler data,
// from where the other functions fetch it. Masking and unmasking edit a copy of the cached message
// and pass it to write_ht_irq_msg. The registers are reached through an index and a data window,
// so this lock keeps the two accesses together.
static DEFINE_IRQ_SPINLOCK(ht_msg_lock);

static struct ht_irq_cfg *cfg_of(unsigned int irq) { return (struct ht_irq_cfg *)irq_desc[irq].handler_data; }

extern "C" void write_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg)
{
	struct ht_irq_cfg *cfg = cfg_of(irq);
	{
		spin_lock_guard<irq_mode::save> g(ht_msg_lock);
		if (cfg->msg.address_lo != msg->address_lo) {
			(void)pci_write_config_byte(cfg->dev, (int)cfg->pos + 2, (u8)cfg->idx);
			(void)pci_write_config_dword(cfg->dev, (int)cfg->pos + 4, msg->address_lo);
		}
		if (cfg->msg.address_hi != msg->address_hi) {
			(void)pci_write_config_byte(cfg->dev, (int)cfg->pos + 2, (u8)(cfg->idx + 1));
			(void)pci_write_config_dword(cfg->dev, (int)cfg->pos + 4, msg->address_hi);
		}
	}
	if (cfg->update)
		cfg->update(cfg->dev, (int)irq, msg);
	// The cache is what the next write compares against, so it must follow the hardware.
	cfg->msg = *msg;
}

extern "C" void fetch_ht_irq_msg(unsigned int irq, struct ht_irq_msg *msg) { *msg = cfg_of(irq)->msg; }

extern "C" void mask_ht_irq(unsigned int irq)
{
	struct ht_irq_msg msg = cfg_of(irq)->msg;
	msg.address_lo |= HT_IRQ_LOW_MASK;
	write_ht_irq_msg(irq, &msg);
}

extern "C" void unmask_ht_irq(unsigned int irq)
{
	struct ht_irq_msg msg = cfg_of(irq)->msg;
	msg.address_lo &= ~HT_IRQ_LOW_MASK;
	write_ht_irq_msg(irq, &msg);
}

extern "C" int __ht_create_irq(struct pci_dev *dev, int idx, ht_irq_update_t *update)
{
	int pos = pci_find_ht_capability(dev, HT_CAPTYPE_IRQ);
	if (!pos)
		return -EINVAL;
	u32 data = 0;
	{
		spin_lock_guard<irq_mode::save> g(ht_msg_lock);
		(void)pci_write_config_byte(dev, pos + 2, 1);
		(void)pci_read_config_dword(dev, pos + 4, &data);
	}
	// Bits 16 to 23 hold the highest valid index, not a count: 3 allows idx 0 to 3.
	int max_irq = (int)((data >> 16) & 0xff);
	if (idx < 0 || idx > max_irq)
		return -EINVAL;
	auto *cfg = (struct ht_irq_cfg *)kzalloc(sizeof(struct ht_irq_cfg), GFP_KERNEL);
	if (!cfg)
		return -ENOMEM;
	cfg->dev = dev;
	cfg->update = update;
	cfg->pos = (unsigned int)pos;
	// Two registers per interrupt, starting at 0x10: idx 3 uses 0x16 for the low half and 0x17 for
	// the high.
	cfg->idx = 0x10 + (unsigned int)idx * 2;
	// Both halves differ from anything written: the first write sends both.
	cfg->msg.address_lo = 0xffffffffu;
	cfg->msg.address_hi = 0xffffffffu;
	int irq = create_irq();
	if (irq < 0) {
		kfree(cfg);
		return -EBUSY;
	}
	(void)set_irq_data((unsigned int)irq, cfg);
	// The record must be attached before this call, as writing a message looks it up by irq. On
	// failure ht_destroy_irq frees both.
	if (arch_setup_ht_irq((unsigned int)irq, dev) < 0) {
		ht_destroy_irq((unsigned int)irq);
		return -EBUSY;
	}
	return irq;
}
EXPORT_SYMBOL(__ht_create_irq);

extern "C" int ht_create_irq(struct pci_dev *dev, int idx) { return __ht_create_irq(dev, idx, nullptr); }
EXPORT_SYMBOL(ht_create_irq);

extern "C" void ht_destroy_irq(unsigned int irq)
{
	// Fetched first, because the handler data is cleared before the record is freed.
	struct ht_irq_cfg *cfg = cfg_of(irq);
	(void)set_irq_chip(irq, nullptr);
	(void)set_irq_data(irq, nullptr);
	destroy_irq(irq);
	kfree(cfg);
}
EXPORT_SYMBOL(ht_destroy_irq);
