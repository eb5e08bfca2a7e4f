// Configuration access of the bus core: the bus accessors behind one lock,
// the user accessors that honour a driver's block, the capability walks and
// Vital Product Data.
#include <quarn/pci.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/wait.h>

// Serves configuration reads and writes by calling the bus's own ops under one interrupt-disabling
// lock, which also guards each device's user_cfg_blocked flag. Bus accessors ignore that flag;
// user accessors sleep on a shared wait queue until it clears, so they need a context that may
// sleep. The capability walks give a config offset, or 0 for not found. VPD finds its registers by
// such a walk, then runs its transactions through the user accessors under a per-device mutex.
DEFINE_IRQ_SPINLOCK(pci_cfg_lock);
EXPORT_SYMBOL(pci_cfg_lock);
static DECLARE_WAIT_QUEUE_HEAD(pci_cfg_unblock_wait);

// T sets the width and the alignment mask: for u32 the mask is 3, so pos 0x06 is refused, while
// u16 accepts it. A refused read leaves *value untouched; otherwise *value is stored whatever the
// op returns.
template <class T> static int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, T *value)
{
	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	spin_lock_guard<irq_mode::save> g(pci_cfg_lock);
	int res = bus->ops->read(bus, devfn, pos, (int)sizeof(T), &data);
	*value = (T)data;
	return res;
}

template <class T> static int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, T value)
{
	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	spin_lock_guard<irq_mode::save> g(pci_cfg_lock);
	return bus->ops->write(bus, devfn, pos, (int)sizeof(T), value);
}

extern "C" int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
	return bus_read(bus, devfn, pos, value);
}
extern "C" int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
	return bus_read(bus, devfn, pos, value);
}
extern "C" int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
	return bus_read(bus, devfn, pos, value);
}
extern "C" int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
	return bus_write(bus, devfn, pos, value);
}
extern "C" int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
	return bus_write(bus, devfn, pos, value);
}
extern "C" int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
	return bus_write(bus, devfn, pos, value);
}
EXPORT_SYMBOL(pci_bus_read_config_byte);
EXPORT_SYMBOL(pci_bus_read_config_word);
EXPORT_SYMBOL(pci_bus_read_config_dword);
EXPORT_SYMBOL(pci_bus_write_config_byte);
EXPORT_SYMBOL(pci_bus_write_config_word);
EXPORT_SYMBOL(pci_bus_write_config_dword);

// Makes later user accesses sleep until pci_unblock_user_cfg_access. An access already past its
// check holds the lock until it is done, so none is in flight once this returns.
extern "C" void pci_block_user_cfg_access(struct pci_dev *dev)
{
	unsigned long flags = spin_ops::lock_irqsave(&pci_cfg_lock);
	bool was_blocked = dev->user_cfg_blocked;
	dev->user_cfg_blocked = 1;
	// Released before the check, so that a BUG does not leave the lock held with interrupts off.
	spin_ops::unlock_irqrestore(&pci_cfg_lock, flags);
	// Blocks do not nest.
	BUG_ON(was_blocked);
}
EXPORT_SYMBOL(pci_block_user_cfg_access);

extern "C" void pci_unblock_user_cfg_access(struct pci_dev *dev)
{
	// Waiters queue themselves under this same lock, so none can miss the wakeup. Sleepers for
	// other devices wake too, because the queue is shared.
	spin_lock_guard<irq_mode::save> g(pci_cfg_lock);
	WARN_ON(!dev->user_cfg_blocked);
	dev->user_cfg_blocked = 0;
	wake_up_all(&pci_cfg_unblock_wait);
}
EXPORT_SYMBOL(pci_unblock_user_cfg_access);

// Called and returns with pci_cfg_lock held and interrupts off.
static void pci_wait_user_cfg(struct pci_dev *dev)
{
	DEFINE_WAIT(wait);
	// The caller has already seen the flag set, hence the test at the end. Queueing comes before
	// the unlock: an unblock that slips in ahead of schedule() then makes this task runnable
	// again. The flag is tested anew because the wakeup may concern another device.
	do {
		prepare_to_wait(&pci_cfg_unblock_wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_ops::unlock_irq(&pci_cfg_lock);
		schedule();
		spin_ops::lock_irq(&pci_cfg_lock);
	} while (dev->user_cfg_blocked);
	finish_wait(&pci_cfg_unblock_wait, &wait);
}

// Ends with unlock_irq, which turns interrupts on whatever their state was before, so callers must
// come in with them enabled and be able to sleep.
template <class T> static int user_read(struct pci_dev *dev, int pos, T *val)
{
	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = ~0u;
	spin_ops::lock_irq(&pci_cfg_lock);
	if (dev->user_cfg_blocked)
		pci_wait_user_cfg(dev);
	int ret = dev->bus->ops->read(dev->bus, dev->dev_fn, pos, (int)sizeof(T), &data);
	spin_ops::unlock_irq(&pci_cfg_lock);
	*val = (T)data;
	return ret;
}

template <class T> static int user_write(struct pci_dev *dev, int pos, T val)
{
	if (pos & (int)(sizeof(T) - 1))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	spin_ops::lock_irq(&pci_cfg_lock);
	if (dev->user_cfg_blocked)
		pci_wait_user_cfg(dev);
	int ret = dev->bus->ops->write(dev->bus, dev->dev_fn, pos, (int)sizeof(T), val);
	spin_ops::unlock_irq(&pci_cfg_lock);
	return ret;
}

extern "C" int pci_user_cfg_read8(struct pci_dev *dev, int pos, u8 *val) { return user_read(dev, pos, val); }
extern "C" int pci_user_cfg_read16(struct pci_dev *dev, int pos, u16 *val) { return user_read(dev, pos, val); }
extern "C" int pci_user_cfg_read32(struct pci_dev *dev, int pos, u32 *val) { return user_read(dev, pos, val); }
extern "C" int pci_user_cfg_write8(struct pci_dev *dev, int pos, u8 val) { return user_write(dev, pos, val); }
extern "C" int pci_user_cfg_write16(struct pci_dev *dev, int pos, u16 val) { return user_write(dev, pos, val); }
extern "C" int pci_user_cfg_write32(struct pci_dev *dev, int pos, u32 val) { return user_write(dev, pos, val); }

// The bounded walk of the standard list: a looping list ends after ttl steps.
static int pci_find_next_cap_bounded(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
	u8 id;
	// pos is the offset of a pointer byte, not of a capability. With 0x34 holding 0x50, the first
	// step checks the ID at 0x50 and, on a mismatch, moves on to the pointer byte at 0x51. A
	// pointer below 0x40 would lie in the standard header and ends the list.
	while ((*ttl)--) {
		(void)pci_bus_read_config_byte(bus, devfn, pos, &pos);
		if (pos < 0x40)
			break;
		pos &= ~3;
		(void)pci_bus_read_config_byte(bus, devfn, pos + PCI_CAP_LIST_ID, &id);
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos += PCI_CAP_LIST_NEXT;
	}
	return 0;
}

static int pci_find_next_cap(struct pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	return pci_find_next_cap_bounded(bus, devfn, pos, cap, &ttl);
}

static int pci_find_cap_start(struct pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status;
	(void)pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status);
	if (!(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return PCI_CB_CAPABILITY_LIST;
	default:
		return 0;
	}
}

extern "C" int pci_find_next_capability(struct pci_dev *dev, u8 pos, int cap)
{
	// pos is a capability found earlier; starting from its next-pointer byte skips it, so repeated
	// calls find duplicates in turn.
	return pci_find_next_cap(dev->bus, dev->dev_fn, (u8)(pos + PCI_CAP_LIST_NEXT), cap);
}
EXPORT_SYMBOL(pci_find_next_capability);

extern "C" int pci_find_capability(struct pci_dev *dev, int cap)
{
	int pos = pci_find_cap_start(dev->bus, dev->dev_fn, dev->header_type);
	return pos ? pci_find_next_cap(dev->bus, dev->dev_fn, (u8)pos, cap) : 0;
}
EXPORT_SYMBOL(pci_find_capability);

extern "C" int pci_bus_find_capability(struct pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type;
	(void)pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type);
	// Bit 7 marks a multi-function device and is masked off to leave the layout type.
	int pos = pci_find_cap_start(bus, devfn, hdr_type & 0x7f);
	return pos ? pci_find_next_cap(bus, devfn, (u8)pos, cap) : 0;
}
EXPORT_SYMBOL(pci_bus_find_capability);

extern "C" int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	if (dev->config_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	int pos = PCI_CFG_SPACE_SIZE;
	u32 header;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL || header == 0)
		return 0;
	for (int ttl = PCI_EXT_CAP_TTL; ttl > 0; ttl--) {
		if ((int)(header & 0xffff) == cap)
			return pos;
		// Bits 31 to 20 hold the next offset. A header of 0x14010001 has ID 1 and leads to 0x140;
		// an offset of 0 ends the walk.
		pos = (int)((header >> 20) & 0xffc);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}
EXPORT_SYMBOL(pci_find_ext_capability);

static int pci_find_next_ht_cap_at(struct pci_dev *dev, u8 pos, int ht_cap)
{
	// One budget covers the whole search, so the repeated calls below cannot restart the count on
	// a looping list.
	int ttl = PCI_FIND_CAP_TTL;
	// Slave/primary and host/secondary have 3-bit type codes, the rest 5.
	u8 mask = ht_cap == HT_CAPTYPE_SLAVE || ht_cap == HT_CAPTYPE_HOST ? HT_3BIT_CAP_MASK : HT_5BIT_CAP_MASK;
	pos = (u8)pci_find_next_cap_bounded(dev->bus, dev->dev_fn, pos, PCI_CAP_ID_HT, &ttl);
	while (pos) {
		u8 cap;
		if (pci_read_config_byte(dev, pos + 3, &cap) != PCIBIOS_SUCCESSFUL)
			break;
		// ht_cap is compared unshifted, so it must be given as it stands in the upper bits of this
		// byte.
		if ((cap & mask) == ht_cap)
			return pos;
		pos = (u8)pci_find_next_cap_bounded(dev->bus, dev->dev_fn, (u8)(pos + PCI_CAP_LIST_NEXT), PCI_CAP_ID_HT, &ttl);
	}
	return 0;
}

extern "C" int pci_find_next_ht_capability(struct pci_dev *dev, int pos, int ht_cap)
{
	return pci_find_next_ht_cap_at(dev, (u8)(pos + PCI_CAP_LIST_NEXT), ht_cap);
}
EXPORT_SYMBOL(pci_find_next_ht_capability);

extern "C" int pci_find_ht_capability(struct pci_dev *dev, int ht_cap)
{
	int pos = pci_find_cap_start(dev->bus, dev->dev_fn, dev->header_type);
	return pos ? pci_find_next_ht_cap_at(dev, (u8)pos, ht_cap) : 0;
}
EXPORT_SYMBOL(pci_find_ht_capability);

// Polls the F bit of the outstanding transaction: about 100 us for a read,
// 10 ms for a write.
extern "C" int pci_vpd_wait(struct pci_dev *dev)
{
	struct pci_vpd *vpd = dev->vpd;
	// busy survives a timeout or a failed read, so the next access first waits again for the old
	// transaction.
	if (!vpd->busy)
		return 0;
	// Hardware sets F when read data is ready and clears it when a write is done, so the awaited
	// value depends on the direction.
	u16 expect = vpd->flag ? PCI_VPD_ADDR_F : 0;
	int budget = vpd->flag ? 10 : 1000;
	for (;;) {
		u16 status;
		int ret = pci_user_cfg_read16(dev, vpd->cap + PCI_VPD_ADDR, &status);
		if (ret < 0)
			return ret;
		if ((status & PCI_VPD_ADDR_F) == expect) {
			vpd->busy = false;
			return 0;
		}
		if (budget-- == 0)
			return -ETIMEDOUT;
		udelay(10);
	}
}

static int pci_vpd_pci22_read(struct pci_dev *dev, int pos, int size, char *buf)
{
	struct pci_vpd *vpd = dev->vpd;
	if (pos < 0 || (u32)pos > vpd->len || size < 0 || (u32)size > vpd->len - (u32)pos)
		return -EINVAL;
	if (size == 0)
		return 0;
	u32 val;
	{
		mutex_guard g(vpd->lock);
		int ret = pci_vpd_wait(dev);
		if (ret < 0)
			return ret;
		ret = pci_user_cfg_write16(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
		if (ret < 0)
			return ret;
		vpd->busy = true;
		vpd->flag = true;
		ret = pci_vpd_wait(dev);
		if (ret < 0)
			return ret;
		ret = pci_user_cfg_read32(dev, vpd->cap + PCI_VPD_DATA, &val);
		if (ret < 0)
			return ret;
	}
	// At most the rest of one dword is returned. For pos 6 and size 8 the dword at 4 was read,
	// skip is 2 and end is 4: bits 16 to 31 go to buf[0] and buf[1], and 2 is returned.
	int skip = pos & 3, end = skip + size < 4 ? skip + size : 4;
	for (int i = skip; i < end; i++)
		buf[i - skip] = (char)(val >> (8 * i));
	return end - skip;
}

static int pci_vpd_pci22_write(struct pci_dev *dev, int pos, int size, const char *buf)
{
	struct pci_vpd *vpd = dev->vpd;
	// Unlike a read, a write needs an aligned pos and at least 4 bytes, of which 4 are written.
	if (pos < 0 || (u32)pos > vpd->len || (pos & 3) || size < 0 || (u32)size > vpd->len - (u32)pos || size < 4)
		return -EINVAL;
	// Through u8 first, since a signed char of 0x82 would otherwise widen to 0xffffff82 and spoil
	// the upper bytes.
	u32 val = (u32)(u8)buf[0] | (u32)(u8)buf[1] << 8 | (u32)(u8)buf[2] << 16 | (u32)(u8)buf[3] << 24;
	mutex_guard g(vpd->lock);
	int ret = pci_vpd_wait(dev);
	if (ret < 0)
		return ret;
	// Data goes before the address, because the address write with F set is what starts the
	// transfer.
	ret = pci_user_cfg_write32(dev, vpd->cap + PCI_VPD_DATA, val);
	if (ret < 0)
		return ret;
	ret = pci_user_cfg_write16(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
	if (ret < 0)
		return ret;
	vpd->busy = true;
	vpd->flag = false;
	ret = pci_vpd_wait(dev);
	return ret < 0 ? ret : 4;
}

static void pci_vpd_pci22_release(struct pci_dev *dev)
{
	kfree(dev->vpd);
	dev->vpd = nullptr;
}

static constexpr struct pci_vpd_ops pci_vpd_pci22_ops = {
	.read = pci_vpd_pci22_read,
	.write = pci_vpd_pci22_write,
	.release = pci_vpd_pci22_release,
};

extern "C" int pci_vpd_pci22_init(struct pci_dev *dev)
{
	int cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
	if (!cap)
		return -ENODEV;
	auto *vpd = (struct pci_vpd *)kzalloc(sizeof(struct pci_vpd), GFP_ATOMIC);
	if (!vpd)
		return -ENOMEM;
	vpd->len = PCI_VPD_PCI22_SIZE;
	vpd->ops = &pci_vpd_pci22_ops;
	// A mutex, not a spinlock: the user accessors sleep while a driver
	// blocks access, and a transaction may wait 10 ms.
	mutex_init(&vpd->lock);
	vpd->cap = (u8)cap;
	vpd->busy = false;
	dev->vpd = vpd;
	return 0;
}
