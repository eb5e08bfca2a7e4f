// The scan: probing functions, decoding their headers and BARs, numbering
// and descending behind bridges, creating root and child buses.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Discovers the PCI tree by recursion: a root bus is created, its slots are probed, and bridges
// found there lead to child buses scanned the same way. pci_scan_child_bus drives this, with
// pci_scan_slot for the functions and pci_scan_bridge for what lies behind them; the highest bus
// number so far is handed down and comes back as the result. A function is decoded in
// pci_scan_device before pci_device_add initialises its device and links it to the bus. Changes to
// the bus and device lists are made under pci_bus_list_rwsem. Functions are not passed to
// device_add here.
#define PCI_PRIMARY_BUS 0x18
#define PCI_SUBORDINATE_BUS 0x1a
#define PCI_MEMORY_BASE 0x20
#define PCI_MEMORY_LIMIT 0x22
#define PCI_PREF_MEMORY_BASE 0x24
#define PCI_PREF_MEMORY_LIMIT 0x26
#define PCI_PREF_BASE_UPPER32 0x28
#define PCI_PREF_LIMIT_UPPER32 0x2c
#define PCI_IO_BASE_UPPER16 0x30
#define PCI_IO_LIMIT_UPPER16 0x32
#define PCI_BRIDGE_CTL_MASTER_ABORT 0x20
#define PCI_CB_SUBSYSTEM_VENDOR_ID 0x40
#define PCI_CB_SUBSYSTEM_ID 0x42
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_PM_PMC 2
#define CARDBUS_LATENCY_TIMER 176
#define CARDBUS_RESERVE_BUSNR 3

LIST_HEAD(pci_root_buses);
EXPORT_SYMBOL(pci_root_buses);
DECLARE_RWSEM(pci_bus_list_rwsem);

extern "C" int pci_domain_nr(struct pci_bus *bus)
{
	// Needs sysdata alone, so it works on a bus that is not yet numbered or listed, as
	// pci_create_bus requires.
	auto *sd = (int *)bus->sysdata; // the domain is the record's first field
	return sd ? *sd : 0;
}
EXPORT_SYMBOL(pci_domain_nr);

extern "C" struct pci_bus *pci_bus_alloc(void)
{
	auto *b = (struct pci_bus *)kzalloc(sizeof(struct pci_bus), GFP_KERNEL);
	if (b) {
		// An empty list head points to itself; the zeroes from kzalloc would break the first walk
		// or insertion.
		INIT_LIST_HEAD(&b->node);
		INIT_LIST_HEAD(&b->children);
		INIT_LIST_HEAD(&b->devices);
		INIT_LIST_HEAD(&b->slots);
	}
	return b;
}

extern "C" struct pci_dev *alloc_pci_dev(void)
{
	auto *dev = (struct pci_dev *)kzalloc(sizeof(struct pci_dev), GFP_KERNEL);
	if (dev) {
		INIT_LIST_HEAD(&dev->bus_link);
		INIT_LIST_HEAD(&dev->msi_descs);
		INIT_LIST_HEAD(&dev->saved_caps);
	}
	return dev;
}
EXPORT_SYMBOL(alloc_pci_dev);

// Returns the size less one, so that base plus the result is the inclusive end. Zero means there
// is no usable BAR.
extern "C" u64 pci_bar_size(u64 base, u64 maxbase, u64 mask)
{
	u64 size = mask & maxbase;
	if (!size)
		return 0;
	// Isolates the lowest set bit: a readback of 0xfffff000 gives 0x1000, so the result is 0xfff.
	size = (size & ~(size - 1)) - 1;
	// An all-ones BAR that does not answer with a whole mask decodes nothing.
	if (base == maxbase && ((base | size) & mask) != mask)
		return 0;
	return size;
}

// Sizes a register by writing ones and reading back which bits stick, then restores the old value,
// because in between the BAR holds a false address. Type 2 means an expansion ROM, whose resource
// flags the caller has preset.
extern "C" int pci_read_bar(struct pci_dev *dev, int type, struct resource *res, unsigned int pos)
{
	bool rom = type == 2;
	// For a ROM the enable bit is left out of the pattern, so sizing does not switch the ROM
	// decoder on.
	u32 mask32 = rom ? ~(u32)PCI_ROM_ADDRESS_ENABLE : ~0u;
	u32 l = 0, sz = 0;
	res->name = pci_name(dev);
	(void)pci_read_config_dword(dev, (int)pos, &l);
	(void)pci_write_config_dword(dev, (int)pos, mask32);
	(void)pci_read_config_dword(dev, (int)pos, &sz);
	(void)pci_write_config_dword(dev, (int)pos, l);
	// Zero means that no bit can be set, so no BAR is there; all ones means that nothing answered.
	if (!sz || sz == 0xffffffffu)
		goto fail;
	if (l == 0xffffffffu)
		l = 0;
	{
		bool is64 = false;
		u64 mask;
		if (!rom) {
			if (l & 1) {
				res->flags = (l & 3) | IORESOURCE_IO;
				l &= ~3u;
				// I/O BARs may leave the upper 16 bits at zero, so these are kept out of the
				// sizing: readbacks 0xffe1 and 0xffffffe1 both give 32 ports.
				mask = 0xfffc;
			} else {
				res->flags = (l & 0xf) | IORESOURCE_MEM;
				if (l & 8)
					res->flags |= IORESOURCE_PREFETCH;
				// Bit 2 marks a 64-bit BAR, whose upper half is in the next register.
				is64 = (l & 4) != 0;
				l &= ~0xfu;
				mask = 0xfffffff0u;
			}
			res->flags |= IORESOURCE_SIZEALIGN;
		} else {
			// Adds to the flags, since pci_read_bases has already stored the ROM's own.
			res->flags |= l & IORESOURCE_ROM_ENABLE;
			l &= PCI_ROM_ADDRESS_MASK;
			mask = PCI_ROM_ADDRESS_MASK;
		}
		if (is64) {
			u32 lh = 0, szh = 0;
			(void)pci_read_config_dword(dev, (int)pos + 4, &lh);
			(void)pci_write_config_dword(dev, (int)pos + 4, ~0u);
			(void)pci_read_config_dword(dev, (int)pos + 4, &szh);
			(void)pci_write_config_dword(dev, (int)pos + 4, lh);
			// The halves must be joined before sizing. A 4 GiB BAR reads back no address bits in
			// the low half and 0xffffffff in the high one; together the lowest set bit is bit 32
			// and the extent 0xffffffff.
			u64 base = (u64)lh << 32 | l, size64 = (u64)szh << 32 | (sz & mask);
			u64 size = pci_bar_size(base, size64, mask | 0xffffffff00000000ull);
			if (!size)
				goto fail;
			res->start = base;
			res->end = base + size;
			printk(KERN_DEBUG "PCI: %s reg %x 64bit mmio: [%llx, %llx]\n", pci_name(dev), pos,
			       (unsigned long long)res->start, (unsigned long long)res->end);
			// Tells pci_read_bases that the next register has been used up.
			return 1;
		}
		u64 size = pci_bar_size(l, sz, mask);
		if (!size)
			goto fail;
		res->start = l;
		res->end = l + size;
		printk(KERN_DEBUG "PCI: %s reg %x %s: [%llx, %llx]\n", pci_name(dev), pos,
		       (res->flags & IORESOURCE_IO) ? "io port" : "32bit mmio", (unsigned long long)res->start,
		       (unsigned long long)res->end);
		return 0;
	}
fail:
	// Zero flags mark the resource as unused.
	res->flags = 0;
	return 0;
}

static void pci_read_bases(struct pci_dev *dev, unsigned int howmany, int rom)
{
	// A 64-bit BAR at index 0 returns 1, so the loop goes on at index 2 and leaves resource[1]
	// untouched.
	for (unsigned int pos = 0; pos < howmany; pos++)
		pos += (unsigned int)pci_read_bar(dev, 0, &dev->resource[pos], PCI_BASE_ADDRESS_0 + (pos << 2));
	// rom is the ROM register's offset, which differs between header types; 0 means the header has
	// none.
	if (rom) {
		struct resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_reg = (u8)rom;
		// Set before the read, because pci_read_bar just adds the enable bit for a ROM and clears
		// the flags if sizing fails.
		res->flags = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_READONLY | IORESOURCE_CACHEABLE |
			     IORESOURCE_SIZEALIGN;
		(void)pci_read_bar(dev, 2, res, (unsigned int)rom);
	}
}

extern "C" void pci_read_bridge_bases(struct pci_bus *child)
{
	struct pci_dev *dev = child->self;
	// A root bus has no bridge device and so no windows to read.
	if (!dev)
		return;
	// A transparent bridge also forwards what its own windows do not claim, so the parent's
	// resources are usable too. They go in from index 3, behind the bridge's own three.
	if (dev->transparent) {
		dev_printk(KERN_INFO, &dev->dev, "transparent bridge\n");
		for (int i = 3; i < PCI_BUS_NUM_RESOURCES; i++)
			child->resource[i] = child->parent->resource[i - 3];
	}
	for (int i = 0; i < 3; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];

	struct resource *res = child->resource[0];
	u8 io_base_lo = 0, io_limit_lo = 0;
	(void)pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	(void)pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	// The upper nibble holds address bits 12 to 15. Base 0x20 and limit 0x30 give 0x2000 and
	// 0x3000, and with the 4 KiB granule added the window ends at 0x3fff.
	u64 base = (u64)(io_base_lo & 0xf0) << 8, limit = (u64)(io_limit_lo & 0xf0) << 8;
	// A low nibble of 1 means 32-bit I/O addressing, with the upper 16 bits in registers of their
	// own.
	if ((io_base_lo & 0xf) == 1) {
		u16 io_base_hi = 0, io_limit_hi = 0;
		(void)pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		(void)pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= (u64)io_base_hi << 16;
		limit |= (u64)io_limit_hi << 16;
	}
	// A base above the limit is how a bridge expresses a closed window; the resource is then left
	// as it was.
	if (base <= limit) {
		res->flags = (io_base_lo & 0xf) | IORESOURCE_IO;
		// A start or end that is already set is kept.
		if (!res->start)
			res->start = base;
		if (!res->end)
			res->end = limit + 0xfff;
		printk(KERN_DEBUG "PCI: bridge %s io port: [%llx, %llx]\n", pci_name(dev),
		       (unsigned long long)res->start, (unsigned long long)res->end);
	}

	res = child->resource[1];
	u16 mem_base_lo = 0, mem_limit_lo = 0;
	(void)pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	(void)pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	// These registers hold address bits 20 to 31: base 0xe000 and limit 0xe010 give 0xe0000000 to
	// 0xe01fffff, as the window covers the limit's whole megabyte.
	base = (u64)(mem_base_lo & 0xfff0) << 16;
	limit = (u64)(mem_limit_lo & 0xfff0) << 16;
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM;
		res->start = base;
		res->end = limit + 0xfffff;
		printk(KERN_DEBUG "PCI: bridge %s 32bit mmio: [%llx, %llx]\n", pci_name(dev),
		       (unsigned long long)res->start, (unsigned long long)res->end);
	}

	res = child->resource[2];
	(void)pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	(void)pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	base = (u64)(mem_base_lo & 0xfff0) << 16;
	limit = (u64)(mem_limit_lo & 0xfff0) << 16;
	// A low nibble of 1 marks a 64-bit prefetchable window, and the upper halves are then read as
	// well.
	if ((mem_base_lo & 0xf) == 1) {
		u32 mem_base_hi = 0, mem_limit_hi = 0;
		(void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		(void)pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		if (mem_base_hi <= mem_limit_hi) {
			base |= (u64)mem_base_hi << 32;
			limit |= (u64)mem_limit_hi << 32;
		}
	}
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | IORESOURCE_MEM | IORESOURCE_PREFETCH;
		res->start = base;
		res->end = limit + 0xfffff;
		printk(KERN_DEBUG "PCI: bridge %s %sbit mmio pref: [%llx, %llx]\n", pci_name(dev),
		       (res->flags & 1) ? "64" : "32", (unsigned long long)res->start, (unsigned long long)res->end);
	}
}

extern "C" int pci_cfg_space_size_ext(struct pci_dev *dev)
{
	u32 status;
	// A function without extended space may fail the read or answer all ones; either way the
	// 256-byte size is reported.
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL || status == 0xffffffffu)
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

static int pci_cfg_space_size(struct pci_dev *dev)
{
	if (pci_find_capability(dev, PCI_CAP_ID_EXP))
		return pci_cfg_space_size_ext(dev);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return PCI_CFG_SPACE_SIZE;
	u32 status = 0;
	(void)pci_read_config_dword(dev, pos + 4, &status);
	// 266 and 533 MHz PCI-X functions have the extended space.
	if (status & 0xc0000000u)
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

// Returns 0 when the capability is absent, since there is nothing to save; the one error is
// -ENOMEM.
extern "C" int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
	if (!pci_find_capability(dev, cap))
		return 0;
	// Header and data share one allocation, so the single kfree in pci_release_dev frees both.
	auto *save = (struct pci_cap_saved_state *)kzalloc(sizeof(struct pci_cap_saved_state) + size, GFP_KERNEL);
	if (!save)
		return -ENOMEM;
	save->cap_nr = (u8)cap;
	list_add(&save->next, &dev->saved_caps);
	return 0;
}

extern "C" void pci_alloc_cap_save_buffers(struct pci_dev *dev)
{
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, 4 * sizeof(u16)))
		dev_printk(KERN_ERR, &dev->dev, "unable to preallocate PCI Express save buffer\n");
	if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
		dev_printk(KERN_ERR, &dev->dev, "unable to preallocate PCI-X save buffer\n");
}

extern "C" void pci_pm_init(struct pci_dev *dev)
{
	dev->pm_cap_pos = 0;
	int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
	if (!pm)
		return;
	u16 pmc = 0;
	(void)pci_read_config_word(dev, pm + PCI_PM_PMC, &pmc);
	// The low three bits are the version. For one above 3, pm_cap_pos stays 0, as if there were no
	// such capability.
	if ((pmc & 7) > 3) {
		dev_printk(KERN_ERR, &dev->dev, "unsupported PM cap regs version (%u)\n", pmc & 7);
		return;
	}
	dev->pm_cap_pos = pm;
	dev->has_d1 = dev->has_d2 = 0;
	// D1 and D2 are ruled out by a flag on the function or on the bridge directly above it.
	bool forbid = dev->forbid_d1d2 || (dev->bus && dev->bus->self && dev->bus->self->forbid_d1d2);
	if (!forbid) {
		if (pmc & 0x200) {
			dev_printk(KERN_DEBUG, &dev->dev, "supports D1\n");
			dev->has_d1 = 1;
		}
		if (pmc & 0x400) {
			dev_printk(KERN_DEBUG, &dev->dev, "supports D2\n");
			dev->has_d2 = 1;
		}
	}
	u16 pme = pmc & 0xf800;
	if (pme) {
		dev_printk(KERN_INFO, &dev->dev, "PME# supported from%s%s%s%s%s\n", (pme & 0x0800) ? " D0" : "",
			   (pme & 0x1000) ? " D1" : "", (pme & 0x2000) ? " D2" : "", (pme & 0x4000) ? " D3hot" : "",
			   (pme & 0x8000) ? " D3cold" : "");
		// After the shift, bit 0 stands for D0 and bit 4 for D3cold. A pmc of 0xc803 gives 0x19:
		// PME# from D0, D3hot and D3cold.
		dev->pme_states = pme >> 11;
		dev->dev.power.can_wakeup = 1;
		// Wake-up is possible but starts switched off, and PME# is turned off in the hardware to
		// match.
		dev->dev.power.should_wakeup = 0;
		pci_pme_active(dev, false);
	} else {
		dev->pme_states = 0;
	}
}

// Runs when the last reference goes. The list walk has to be the safe kind, as each entry is freed
// while walking.
static void pci_release_dev(struct device *d)
{
	struct pci_dev *dev = to_pci_dev(d);
	if (dev->vpd)
		dev->vpd->ops->release(dev);
	struct pci_cap_saved_state *s, *n;
	list_for_each_entry_safe(s, n, &dev->saved_caps, next)
		kfree(s);
	kfree(dev);
}

static void pci_read_irq(struct pci_dev *dev)
{
	u8 irq = 0;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	// Pin 0 means that the function uses no interrupt pin, so the line register is not read and
	// irq stays 0.
	if (irq)
		(void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

static void pci_legacy_ide(struct pci_dev *dev)
{
	u8 progif = 0;
	(void)pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
	static constexpr struct {
		u8 native_bit;
		u64 cmd, ctl;
	} channels[] = {{1, 0x1f0, 0x3f6}, {4, 0x170, 0x376}};
	for (int c = 0; c < 2; c++) {
		// A clear bit means the channel runs in compatibility mode and decodes the fixed legacy
		// ports whatever its BARs say. Channel 0 then takes resources 0 and 1, channel 1 takes 2
		// and 3, replacing what pci_read_bases found.
		if (progif & channels[c].native_bit)
			continue;
		struct resource *r = &dev->resource[2 * c];
		r->start = channels[c].cmd;
		r->end = channels[c].cmd + 7;
		r->flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
		r[1].start = r[1].end = channels[c].ctl;
		r[1].flags = IORESOURCE_IO | IORESOURCE_PCI_FIXED;
	}
}

// Decodes the header; false drops the function.
static bool pci_setup_device(struct pci_dev *dev)
{
	u32 class_rev = 0;
	// The name comes first: the messages below print it and pci_read_bar stores it in the
	// resources.
	dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
		     PCI_SLOT(dev->dev_fn), PCI_FUNC(dev->dev_fn));
	(void)pci_read_config_dword(dev, PCI_CLASS_REVISION, &class_rev);
	dev->revision = (u8)class_rev;
	dev->class_code = class_rev >> 8;
	dev->power_state = PCI_UNKNOWN;
	pci_fixup_device(pci_fixup_early, dev);
	// Taken after the early fixups, so that a class corrected by one of them is used in the checks
	// below.
	u32 cls = dev->class_code >> 8;
	switch (dev->header_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (cls == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		(void)pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		(void)pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &dev->subsystem_device);
		if (cls == PCI_CLASS_STORAGE_IDE)
			pci_legacy_ide(dev);
		break;
	case PCI_HEADER_TYPE_BRIDGE:
		if (cls != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		dev->transparent = (dev->class_code & 0xff) == 1;
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		break;
	case PCI_HEADER_TYPE_CARDBUS:
		if (cls != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 1, 0);
		(void)pci_read_config_word(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, &dev->subsystem_vendor);
		(void)pci_read_config_word(dev, PCI_CB_SUBSYSTEM_ID, &dev->subsystem_device);
		break;
	default:
		dev_printk(KERN_ERR, &dev->dev, "unknown header type %02x, ignoring device\n", dev->header_type);
		return false;
	}
	return true;
bad:
	dev_printk(KERN_ERR, &dev->dev, "ignoring class %02x (doesn't match header type %02x)\n", cls,
		   dev->header_type);
	// The function is kept, but with class 0 a driver that matches by class will not pick it up.
	// The jump also skipped the reading of its BARs.
	dev->class_code = 0;
	return true;
}

// Reads the id word, waiting out Configuration Request Retry Status.
static bool pci_read_vendor(struct pci_bus *bus, int devfn, u32 *l)
{
	if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
		return false;
	// All ones means that nothing answered; the other three patterns are treated as an empty slot
	// as well.
	if (*l == 0xffffffffu || *l == 0 || *l == 0x0000ffffu || *l == 0xffff0000u)
		return false;
	unsigned int delay = 1;
	// This value is the retry status: vendor 0x0001 and device 0xffff. The sleeps double from 1
	// ms, and sixteen of them add up to 65535 ms, so one stuck function can hold up the scan for
	// over a minute.
	for (int tries = 1; *l == 0xffff0001u; tries++) {
		msleep(delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, (unsigned int)devfn, PCI_VENDOR_ID, l))
			return false;
		// Over half a minute of retries: the function is stuck, whatever
		// this last read said.
		if (tries == 16) {
			printk(KERN_WARNING "pci %04x:%02x:%02x.%d: not responding\n", pci_domain_nr(bus), bus->number,
			       PCI_SLOT(devfn), PCI_FUNC(devfn));
			return false;
		}
	}
	return true;
}

static struct pci_dev *pci_scan_device(struct pci_bus *bus, int devfn)
{
	u32 l;
	u8 hdr_type;
	if (!pci_read_vendor(bus, devfn, &l))
		return nullptr;
	if (pci_bus_read_config_byte(bus, (unsigned int)devfn, PCI_HEADER_TYPE, &hdr_type))
		return nullptr;
	struct pci_dev *dev = alloc_pci_dev();
	if (!dev)
		return nullptr;
	// The bus and dev_fn must be set before the first configuration access through dev, which is
	// the one in pci_cfg_space_size.
	dev->bus = bus;
	dev->sysdata = bus->sysdata;
	dev->dev.parent = bus->bridge;
	dev->dev.bus = &pci_bus_type;
	dev->dev_fn = (unsigned int)devfn;
	// Bit 7 is the multi-function flag and the rest selects the header layout, so it is masked off
	// before pci_setup_device compares the type.
	dev->header_type = hdr_type & 0x7f;
	dev->multi_function = !!(hdr_type & 0x80);
	dev->vendor = (u16)l;
	dev->device = (u16)(l >> 16);
	dev->config_size = pci_cfg_space_size(dev);
	dev->channel_state = 1;
	if (int pos = pci_find_capability(dev, PCI_CAP_ID_EXP)) {
		u16 flags = 0;
		(void)pci_read_config_word(dev, pos + 2, &flags);
		dev->express = 1;
		dev->express_type = (u8)((flags >> 4) & 0xf);
	}
	// Assumes 32-bit DMA until a driver calls pci_set_dma_mask.
	dev->dma_mask = 0xffffffffu;
	if (!pci_setup_device(dev)) {
		// The device has not been initialised for reference counting yet, so it is freed directly.
		kfree(dev);
		return nullptr;
	}
	return dev;
}

static void pci_device_add(struct pci_dev *dev, struct pci_bus *bus)
{
	// The count device_initialize starts with is the scan's reference.
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	dev->dev.dma_mask = &dev->dma_mask;
	dev->dev.dma_parms = &dev->dma_limits;
	dev->dev.coherent_dma_mask = 0xffffffffull;
	dev->dma_limits.max_segment_size = 65536;
	dev->dma_limits.segment_boundary_mask = 0xffffffffu;
	// Header fixups run before pci_pm_init, which can therefore honour flags they set, such as
	// forbid_d1d2.
	pci_fixup_device(pci_fixup_header, dev);
	pci_pm_init(dev);
	pci_alloc_cap_save_buffers(dev);
	// Linking comes last, so that a walker of the list finds the device already set up.
	down_write(&pci_bus_list_rwsem);
	list_add_tail(&dev->bus_link, &bus->devices);
	up_write(&pci_bus_list_rwsem);
}

extern "C" struct pci_dev *pci_scan_single_device(struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_scan_device(bus, devfn);
	if (!dev)
		return nullptr;
	(void)pci_vpd_pci22_init(dev);
	pci_device_add(dev, bus);
	return dev;
}
EXPORT_SYMBOL(pci_scan_single_device);

// Scans the eight functions of a slot, with devfn naming function 0, and returns how many were
// found.
extern "C" int pci_scan_slot(struct pci_bus *bus, int devfn)
{
	int nr = 0;
	for (int func = 0; func < 8; func++, devfn++) {
		struct pci_dev *dev = pci_scan_single_device(bus, devfn);
		if (!dev) {
			// Function 0 must exist in a used slot, so its absence ends the scan. Gaps among the
			// higher numbers are allowed and passed over.
			if (func == 0)
				break;
			continue;
		}
		nr++;
		if (!dev->multi_function) {
			if (func == 0)
				break;
			// A function above 0 is part of a multi-function device even if its own header does
			// not say so.
			dev->multi_function = 1;
		}
	}
	return nr;
}
EXPORT_SYMBOL(pci_scan_slot);

extern "C" struct pci_bus *pci_add_new_bus(struct pci_bus *parent, struct pci_dev *dev, int busnr)
{
	struct pci_bus *child = pci_bus_alloc();
	if (!child)
		return nullptr;
	child->self = dev;
	child->parent = parent;
	child->ops = parent->ops;
	child->sysdata = parent->sysdata;
	child->bus_restrictions = parent->bus_restrictions;
	// The child bus holds a reference on the bridge device for as long as it points to it.
	child->bridge = get_device(&dev->dev);
	device_initialize(&child->dev);
	child->dev.cls = pci_bus_class;
	dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr);
	child->number = child->secondary = (unsigned char)busnr;
	child->primary = parent->secondary;
	// Opened to the highest number so that buses found deeper down fall within the range;
	// pci_scan_bridge puts the real value in.
	child->subordinate = 0xff;
	for (int i = 0; i < 4; i++) {
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
		// Just the pointer is stored here. pci_scan_bridge fills in the text once the numbers are
		// settled.
		child->resource[i]->name = child->name;
	}
	dev->subordinate = child;
	down_write(&pci_bus_list_rwsem);
	list_add_tail(&child->node, &parent->children);
	up_write(&pci_bus_list_rwsem);
	return child;
}
EXPORT_SYMBOL(pci_add_new_bus);

static void pci_fixup_parent_subordinate_busnr(struct pci_bus *child, int max)
{
	struct pci_bus *parent = child->parent;
	if (!pcibios_assign_all_busses())
		return;
	// Widens each bridge above until one already covers max. The walk stops at the root bus, which
	// has no bridge register to write.
	while (parent->parent && parent->subordinate < max) {
		parent->subordinate = (unsigned char)max;
		(void)pci_write_config_byte(parent->self, PCI_SUBORDINATE_BUS, (u8)max);
		parent = parent->parent;
	}
}

// Called twice for each bridge. Pass 0 takes the bridges that firmware has numbered, and pass 1
// numbers the rest from max + 1, so new numbers start above those already in use. Returns the
// highest bus number used so far.
extern "C" int pci_scan_bridge(struct pci_bus *bus, struct pci_dev *dev, int max, int pass)
{
	u32 buses = 0;
	u16 bctl = 0;
	bool cardbus = dev->header_type == PCI_HEADER_TYPE_CARDBUS;
	struct pci_bus *child;
	(void)pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	// Probing empty buses must not end in a master abort that the bridge
	// reports as a system error.
	(void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);

	unsigned int secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
	// CardBus bridges are always renumbered here, even if firmware gave them numbers.
	if ((secondary || subordinate) && !pcibios_assign_all_busses() && !cardbus) {
		if (pass)
			goto out;
		if (pci_find_bus(pci_domain_nr(bus), (int)secondary)) {
			dev_printk(KERN_INFO, &dev->dev, "bus %04x:%02x already known\n", pci_domain_nr(bus), secondary);
			goto out;
		}
		child = pci_add_new_bus(bus, dev, (int)secondary);
		if (!child)
			goto out;
		child->primary = (unsigned char)(buses & 0xff);
		child->subordinate = (unsigned char)subordinate;
		child->bridge_control = bctl;
		unsigned int cmax = pci_scan_child_bus(child);
		if ((int)cmax > max)
			max = (int)cmax;
		// Firmware may have reserved more than the scan found: with subordinate 0x0f and buses up
		// to 0x0b, max becomes 0x0f so that the spare numbers are not handed out again.
		if (child->subordinate > max)
			max = child->subordinate;
	} else {
		if (!pass) {
			// Clearing the numbers on each bridge in pass 0 stops stale ranges from claiming
			// configuration cycles while pass 1 assigns new ones.
			if (pcibios_assign_all_busses())
				(void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
			goto out;
		}
		(void)pci_write_config_word(dev, PCI_STATUS, 0xffff);
		// The next number may already belong to a bus found elsewhere; the bridge is then left
		// without a child.
		if (pci_find_bus(pci_domain_nr(bus), max + 1))
			goto out;
		child = pci_add_new_bus(bus, dev, ++max);
		if (!child)
			goto out;
		// All three numbers go out in one dword write, so the bridge is never seen with a mix of
		// old and new ones. The top byte, the latency timer, is kept except for CardBus.
		buses = (buses & 0xff000000u) | (u32)child->primary | (u32)child->secondary << 8 |
			(u32)child->subordinate << 16;
		if (cardbus)
			buses = (buses & 0x00ffffffu) | (u32)CARDBUS_LATENCY_TIMER << 24;
		(void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
		if (!cardbus) {
			child->bridge_control = bctl;
			pci_fixup_parent_subordinate_busnr(child, max);
			max = (int)pci_scan_child_bus(child);
		} else {
			int i;
			// Reserves numbers for cards with bridges that are plugged in later. If max is 5 and
			// nothing is in the way, i ends at 3 and max at 8. If a parent's range ends at 7, the
			// clash shows at i of 2, which is halved to 1, and max becomes 6.
			for (i = 0; i < CARDBUS_RESERVE_BUSNR; i++) {
				if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool crowded = false;
				for (struct pci_bus *parent = bus; parent->parent; parent = parent->parent) {
					if (!pcibios_assign_all_busses() && parent->subordinate > max &&
					    parent->subordinate <= max + i) {
						crowded = true;
						break;
					}
				}
				if (crowded) {
					// A neighbour already uses part of the range.
					i /= 2;
					break;
				}
			}
			max += i;
			pci_fixup_parent_subordinate_busnr(child, max);
		}
		// Replaces the provisional 0xff, so that the bridge forwards just the numbers in use or
		// reserved below it.
		child->subordinate = (unsigned char)max;
		(void)pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}
	snprintf(child->name, sizeof(child->name), cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);
// Each exit passes here, so the bridge control value read at the start is put back on failure too.
out:
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}
EXPORT_SYMBOL(pci_scan_bridge);

// Returns the highest bus number at or below this bus, which is its own number if it has no
// bridges.
extern "C" unsigned int pci_scan_child_bus(struct pci_bus *bus)
{
	int max = bus->secondary;
	// The step of 8 goes from slot to slot, 32 in all; pci_scan_slot covers the functions within
	// each.
	for (int devfn = 0; devfn < 0x100; devfn += 8)
		(void)pci_scan_slot(bus, devfn);
	// The platform gets its turn after the functions are known and before the bridges are
	// followed.
	pcibios_fixup_bus(bus);
	for (int pass = 0; pass < 2; pass++) {
		struct pci_dev *dev;
		list_for_each_entry(dev, &bus->devices, bus_link)
			if (dev->header_type == PCI_HEADER_TYPE_BRIDGE || dev->header_type == PCI_HEADER_TYPE_CARDBUS)
				max = pci_scan_bridge(bus, dev, max, pass);
	}
	return (unsigned int)max;
}
EXPORT_SYMBOL(pci_scan_child_bus);

static void pci_release_host_bridge(struct device *d) { kfree(d); }

extern "C" struct pci_bus *pci_create_bus(struct device *parent, int busnr, struct pci_ops *ops, void *sysdata)
{
	struct pci_bus *b = pci_bus_alloc();
	auto *host = (struct device *)kzalloc(sizeof(struct device), GFP_KERNEL);
	if (!b || !host)
		goto err_alloc;
	b->sysdata = sysdata;
	b->ops = ops;
	// Needs sysdata and ops in place, since the domain comes from sysdata. A number already in use
	// in that domain gives null.
	if (pci_find_bus(pci_domain_nr(b), busnr))
		goto err_alloc;
	down_write(&pci_bus_list_rwsem);
	list_add_tail(&b->node, &pci_root_buses);
	up_write(&pci_bus_list_rwsem);

	host->parent = parent;
	host->release = pci_release_host_bridge;
	dev_set_name(host, "pci%04x:%02x", pci_domain_nr(b), busnr);
	if (device_register(host)) {
		// Even a failed device_register leaves a reference. Dropping it frees host through its
		// release function, so the pointer is cleared to keep the kfree below from freeing it
		// again.
		put_device(host);
		host = nullptr;
		goto err_unlink;
	}
	// A second reference, held for b->bridge; the error path drops it before unregistering the
	// host.
	b->bridge = get_device(host);
	device_initialize(&b->dev);
	b->dev.cls = pci_bus_class;
	b->dev.parent = b->bridge;
	dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), busnr);
	if (device_add(&b->dev))
		goto err_unregister;
	b->registered = 1;
	if (pci_bus_create_cpuaffinity(b))
		goto err_del;
	b->number = b->secondary = (unsigned char)busnr;
	// A root bus starts with the whole I/O and memory space as its windows.
	b->resource[0] = &ioport_resource;
	b->resource[1] = &iomem_resource;
	root_bus_apply_windows(b);
	return b;

// The labels undo the steps in reverse order, each falling into the next.
err_del:
	device_del(&b->dev);
err_unregister:
	put_device(b->bridge);
	device_unregister(host);
	host = nullptr;
err_unlink:
	down_write(&pci_bus_list_rwsem);
	list_del(&b->node);
	up_write(&pci_bus_list_rwsem);
err_alloc:
	// Either pointer may be null here, which kfree accepts.
	kfree(host);
	kfree(b);
	return nullptr;
}
EXPORT_SYMBOL(pci_create_bus);

extern "C" struct pci_bus *pci_scan_bus_parented(struct device *parent, int busnr, struct pci_ops *ops,
						 void *sysdata)
{
	struct pci_bus *b = pci_create_bus(parent, busnr, ops, sysdata);
	// The scan returns the highest number found below the root, which is where its range ends.
	if (b)
		b->subordinate = (unsigned char)pci_scan_child_bus(b);
	return b;
}
EXPORT_SYMBOL(pci_scan_bus_parented);
