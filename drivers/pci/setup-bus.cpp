// Address assignment: bridge windows sized bottom-up, then every unclaimed
// resource placed top-down, largest alignment first, and the bridges
// programmed with their windows.
#include <quarn/pci.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/ioport.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <asm/e820.h>

// Gives bridge windows and BARs their addresses. Sizing recurses to the deepest bus first and
// stores each window as a size and an alignment in the bridge's own resources; assignment then
// works from the root down and turns these into addresses, so a window is placed on its parent bus
// just like a BAR. Flags of zero take a resource out of use: sizing and failed assignment both set
// them, and pci_setup_bridge then programs a closed window. A resource with a parent is already
// placed and is left alone.
#define PCI_CLASS_NOT_DEFINED 0x0000
#define PCI_CLASS_SYSTEM_PIC 0x0800
#define PCI_CB_BRIDGE_CTL_PREFETCH_MEM0 0x100
#define PCI_BRIDGE_CONTROL_REG 0x3e

// A cleared resource has start and end both 0, which the plain formula would count as one byte.
static u64 res_size(const struct resource *r) { return (r->start == 0 && r->end == 0) ? 0 : r->end - r->start + 1; }

extern "C" int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, u64 size, u64 align, u64 min,
				      unsigned long type_mask, resource_align_fn alignf, void *data)
{
	int ret = -ENOMEM;
	// I/O and memory always have to agree; the caller's mask can only add stricter bits such as
	// IORESOURCE_PREFETCH.
	type_mask |= IORESOURCE_IO | IORESOURCE_MEM;
	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++) {
		struct resource *r = bus->resource[i];
		if (!r)
			continue;
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// A non-prefetchable BAR never goes into a prefetchable window.
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		// A window with a start of its own sets the lower bound; min counts only for one that
		// begins at 0.
		ret = allocate_resource(r, res, size, r->start ? r->start : min, ~0ull, align, alignf, data);
		if (ret == 0)
			break;
	}
	return ret;
}
EXPORT_SYMBOL(pci_bus_alloc_resource);

// The range is read as a size before the allocation and holds the address after it. A prefetchable
// resource is tried in prefetchable windows first, then in plain memory windows too. Clearing the
// resource after a failure is left to the caller, as pbus_assign_resources_sorted does.
extern "C" int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	u64 size = res->end - res->start + 1;
	u64 min = (res->flags & IORESOURCE_IO) ? 0x1000 : pci_mem_start;
	u64 align = resource_alignment(res);
	if (!align) {
		dev_printk(KERN_ERR, &dev->dev, "BAR %d: can't allocate resource (bogus alignment) [%#llx-%#llx] flags %#lx\n",
			   resno, (unsigned long long)res->start, (unsigned long long)res->end, res->flags);
		return -EINVAL;
	}
	struct pci_bus *bus = dev->bus;
	int ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH, pcibios_align_resource, dev);
	if (ret < 0 && (res->flags & IORESOURCE_PREFETCH))
		ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
	if (ret) {
		dev_printk(KERN_ERR, &dev->dev, "BAR %d: can't allocate %s resource [%#llx-%#llx]\n", resno,
			   (res->flags & IORESOURCE_IO) ? "I/O" : "mem", (unsigned long long)res->start,
			   (unsigned long long)res->end);
		return ret;
	}
	// start now holds an address and must no longer be taken as the alignment.
	res->flags &= ~(unsigned long)IORESOURCE_STARTALIGN;
	// Bridge windows have no BAR; pci_setup_bridge or pci_setup_cardbus writes them later.
	if (resno < PCI_BRIDGE_RESOURCES)
		pci_update_resource(dev, res, resno);
	return 0;
}
EXPORT_SYMBOL(pci_assign_resource);

// An entry of the sorted work list, freed by pbus_assign_resources_sorted once its resource has
// been tried.
struct resource_list {
	struct resource_list *next;
	struct resource *res;
	struct pci_dev *dev;
};

static void pdev_sort_resources(struct pci_dev *dev, struct resource_list *head)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if ((r->flags & IORESOURCE_PCI_FIXED) || !r->flags || r->parent)
			continue;
		u64 align = resource_alignment(r);
		if (!align) {
			dev_printk(KERN_WARNING, &dev->dev, "BAR %d: bogus alignment [%#llx-%#llx] flags %#lx\n", i,
				   (unsigned long long)r->start, (unsigned long long)r->end, r->flags);
			continue;
		}
		struct resource_list *list = head;
		// Stops before the first smaller alignment, so the list runs from large to small and equal
		// ones keep their order. With 0x100000 and 0x1000 queued, 0x10000 goes between them and
		// another 0x1000 goes last.
		for (; list->next; list = list->next)
			if (resource_alignment(list->next->res) < align)
				break;
		auto *tmp = (struct resource_list *)kmalloc(sizeof(struct resource_list), GFP_KERNEL);
		if (!tmp) {
			// The resource stays unassigned; the machine goes on.
			printk(KERN_ERR "pdev_sort_resources(): kmalloc() failed!\n");
			continue;
		}
		tmp->res = r;
		tmp->dev = dev;
		tmp->next = list->next;
		list->next = tmp;
	}
}

static void pbus_assign_resources_sorted(struct pci_bus *bus)
{
	struct resource_list head = {};
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		u16 cls = (u16)(dev->class_code >> 8);
		if (cls == PCI_CLASS_NOT_DEFINED || cls == PCI_CLASS_BRIDGE_HOST)
			continue;
		// An interrupt controller that is already decoding may be in use, so its addresses are not
		// moved.
		if (cls == PCI_CLASS_SYSTEM_PIC) {
			u16 cmd = 0;
			(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
			if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
				continue;
		}
		pdev_sort_resources(dev, &head);
	}
	for (struct resource_list *list = head.next; list;) {
		struct resource *res = list->res;
		int idx = (int)(res - &list->dev->resource[0]);
		// Clearing a failed resource also covers bridge windows, which pci_setup_bridge then
		// closes.
		if (pci_assign_resource(list->dev, idx)) {
			res->start = res->end = 0;
			res->flags = 0;
		}
		struct resource_list *next = list->next;
		kfree(list);
		list = next;
	}
}

extern "C" void pci_setup_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	dev_printk(KERN_INFO, &bridge->dev, "CardBus bridge, secondary bus %04x:%02x\n", pci_domain_nr(bus),
		   bus->number);
	static constexpr struct {
		unsigned long type;
		int base, limit;
		const char *what;
	} win[4] = {{IORESOURCE_IO, 0x2c, 0x30, "IO"},
		    {IORESOURCE_IO, 0x34, 0x38, "IO"},
		    {IORESOURCE_MEM, 0x1c, 0x20, "PREFETCH"},
		    {IORESOURCE_MEM, 0x24, 0x28, "MEM"}};
	for (int i = 0; i < 4; i++) {
		struct resource *r = bus->resource[i];
		if (!r || !(r->flags & win[i].type))
			continue;
		dev_printk(KERN_INFO, &bridge->dev, "  %s window: %#08lx-%#08lx\n", win[i].what, (unsigned long)r->start,
			   (unsigned long)r->end);
		(void)pci_write_config_dword(bridge, win[i].base, (u32)r->start);
		(void)pci_write_config_dword(bridge, win[i].limit, (u32)r->end);
	}
}
EXPORT_SYMBOL(pci_setup_cardbus);

// Programs the I/O, memory and prefetchable windows from bus->resource[0], [1] and [2]; all three
// pointers must be set. An unused window is closed by a base above its limit. The prefetchable
// limit's upper half is zeroed before the lower halves change and gets its final value after the
// base.
static void pci_setup_bridge(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	dev_printk(KERN_INFO, &bridge->dev, "PCI bridge, secondary bus %04x:%02x\n", pci_domain_nr(bus), bus->number);
	struct resource *r = bus->resource[0];
	u32 l, io_upper16;
	if (r->flags & IORESOURCE_IO) {
		(void)pci_read_config_dword(bridge, 0x1c, &l);
		l &= 0xffff0000u;
		// The base goes in the low byte and the limit in the next, in 4 KiB steps: 0x2000-0x3fff
		// gives 0x20 | 0x3000 = 0x3020. The upper 16 bits belong to another register, so the value
		// read is kept there.
		l |= (u32)((r->start >> 8) & 0x00f0) | (u32)(r->end & 0xf000);
		io_upper16 = (u32)((r->end & 0xffff0000u) | (r->start >> 16));
		dev_printk(KERN_INFO, &bridge->dev, "  IO window: %#04lx-%#04lx\n", (unsigned long)r->start,
			   (unsigned long)r->end);
	} else {
		l = 0x00f0;
		io_upper16 = 0;
		dev_printk(KERN_INFO, &bridge->dev, "  IO window: disabled\n");
	}
	// The upper halves are set beyond the limit while the window moves.
	(void)pci_write_config_dword(bridge, 0x30, 0x0000ffff);
	(void)pci_write_config_dword(bridge, 0x1c, l);
	(void)pci_write_config_dword(bridge, 0x30, io_upper16);

	r = bus->resource[1];
	if (r->flags & IORESOURCE_MEM) {
		// Steps of 1 MiB, base in the low half: 0xe0000000-0xe01fffff gives 0xe000 | 0xe0100000 =
		// 0xe010e000.
		l = (u32)((r->start >> 16) & 0xfff0) | (u32)(r->end & 0xfff00000u);
		dev_printk(KERN_INFO, &bridge->dev, "  MEM window: %#08lx-%#08lx\n", (unsigned long)r->start,
			   (unsigned long)r->end);
	} else {
		l = 0x0000fff0;
		dev_printk(KERN_INFO, &bridge->dev, "  MEM window: disabled\n");
	}
	(void)pci_write_config_dword(bridge, 0x20, l);
	(void)pci_write_config_dword(bridge, 0x2c, 0);

	r = bus->resource[2];
	u32 upper_base = 0, upper_limit = 0;
	if (r->flags & IORESOURCE_PREFETCH) {
		l = (u32)((r->start >> 16) & 0xfff0) | (u32)(r->end & 0xfff00000u);
		upper_base = (u32)(r->start >> 32);
		upper_limit = (u32)(r->end >> 32);
		dev_printk(KERN_INFO, &bridge->dev, "  PREFETCH window: %#016llx-%#016llx\n",
			   (unsigned long long)r->start, (unsigned long long)r->end);
	} else {
		l = 0x0000fff0;
		dev_printk(KERN_INFO, &bridge->dev, "  PREFETCH window: disabled\n");
	}
	(void)pci_write_config_dword(bridge, 0x24, l);
	(void)pci_write_config_dword(bridge, 0x28, upper_base);
	(void)pci_write_config_dword(bridge, 0x2c, upper_limit);
	(void)pci_write_config_word(bridge, 0x3e, bus->bridge_control);
}

extern "C" void pci_bus_assign_resources(struct pci_bus *bus)
{
	// This bus goes first, because the bridge windows on it need addresses before anything behind
	// those bridges can be placed inside them.
	pbus_assign_resources_sorted(bus);
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		pci_bus_assign_resources(b);
		switch (dev->class_code >> 8) {
		case PCI_CLASS_BRIDGE_PCI:
			pci_setup_bridge(b);
			break;
		case PCI_CLASS_BRIDGE_CARDBUS:
			pci_setup_cardbus(b);
			break;
		default:
			dev_printk(KERN_INFO, &dev->dev, "not setting up bridge for bus %04x:%02x\n", pci_domain_nr(b),
				   b->number);
			break;
		}
	}
}
EXPORT_SYMBOL(pci_bus_assign_resources);

// Which windows the bridge implements.
static void pci_bridge_check_ranges(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	b_res[1].flags |= IORESOURCE_MEM;
	u16 io = 0;
	(void)pci_read_config_word(bridge, 0x1c, &io);
	// Zero can mean a missing window or one merely set to zero. A test value is written and read
	// back: if any bit sticks the window exists, and the register is put back to 0.
	if (!io) {
		(void)pci_write_config_word(bridge, 0x1c, 0xf0f0);
		(void)pci_read_config_word(bridge, 0x1c, &io);
		(void)pci_write_config_word(bridge, 0x1c, 0);
	}
	if (io)
		b_res[0].flags |= IORESOURCE_IO;
	// DECchip 21050 pass 2 errata: the bridge may not support prefetch.
	if (bridge->vendor == 0x1011 && bridge->device == 0x0001)
		return;
	u32 pmem = 0;
	(void)pci_read_config_dword(bridge, 0x24, &pmem);
	if (!pmem) {
		(void)pci_write_config_dword(bridge, 0x24, 0xfff0fff0u);
		(void)pci_read_config_dword(bridge, 0x24, &pmem);
		(void)pci_write_config_dword(bridge, 0x24, 0);
	}
	if (pmem)
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH;
}

static struct resource *find_free_bus_resource(struct pci_bus *bus, unsigned long type)
{
	return pci_find_free_bus_resource(bus, type);
}

// Sums the unplaced I/O of the bus and rounds it up to 4 KiB: 0x100 + 0x20 bytes become 0x1000,
// stored as 0x1000-0x1fff. start is an alignment here, not an address, which IORESOURCE_STARTALIGN
// marks. With nothing to hold, the window's flags are cleared.
static void pbus_size_io(struct pci_bus *bus)
{
	struct resource *b_res = find_free_bus_resource(bus, IORESOURCE_IO);
	if (!b_res)
		return;
	u64 size = 0, size1 = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || !(r->flags & IORESOURCE_IO))
				continue;
			u64 r_size = res_size(r);
			if (r_size < 0x400)
				size += r_size; // may share a 1 KiB block with the ISA aliases
			else
				size1 += r_size;
		}
	}
	size = (size + size1 + 4095) & ~4095ull;
	if (!size) {
		b_res->flags = 0;
		return;
	}
	b_res->start = 4096;
	b_res->end = b_res->start + size - 1;
	b_res->flags |= IORESOURCE_STARTALIGN;
}

// Returns false only if the bus has no free window of this type; an empty window is cleared and
// still gives true. pci_bus_size_bridges uses this to decide where prefetchable BARs are counted.
static bool pbus_size_mem(struct pci_bus *bus, unsigned long mask, unsigned long type)
{
	struct resource *b_res = find_free_bus_resource(bus, type);
	if (!b_res)
		return false;
	u64 aligns[12] = {};
	u64 size = 0;
	int max_order = 0;
	struct pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_link) {
		for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
			struct resource *r = &dev->resource[i];
			if (r->parent || (r->flags & mask) != type)
				continue;
			u64 r_size = res_size(r);
			u64 align = resource_alignment(r);
			int order = align ? __builtin_ctzll(align) - 20 : -1;
			// aligns has slots for 1 MiB (order 0) to 2 GiB (order 11). A 4 GiB alignment would be
			// order 12 and index past it, so that BAR is cleared.
			if (order > 11) {
				dev_printk(KERN_WARNING, &dev->dev, "BAR %d bad alignment %llx: %#016llx-%#016llx\n", i,
					   (unsigned long long)align, (unsigned long long)r->start,
					   (unsigned long long)r->end);
				r->flags = 0;
				continue;
			}
			size += r_size;
			if (order < 0)
				order = 0;
			// A resource larger than its alignment adds to size but is left out of the alignment
			// sums.
			if (r_size == align)
				aligns[order] += align;
			if (order > max_order)
				max_order = order;
		}
	}
	// Looks for an alignment below the largest BAR's, where smaller BARs help fill the gap before
	// it. For BARs of 1 and 16 MiB, min_align goes 1, 1, 2, 4, 8 MiB over orders 0 to 4, and the
	// total of 17 MiB rounds up to 24 MiB. A window at 8 MiB can then hold the small BAR at 8 MiB
	// and the large one at 16 MiB.
	u64 min_align = 0, s = 0;
	for (int order = 0; order <= max_order; order++) {
		u64 align1 = 1ull << (order + 20);
		if (!s)
			min_align = align1;
		else if (((s + min_align + min_align - 1) & ~(min_align - 1)) < align1)
			min_align = align1 >> 1;
		s += aligns[order];
	}
	size = (size + min_align - 1) & ~(min_align - 1);
	if (!size) {
		b_res->flags = 0;
		return true;
	}
	b_res->start = min_align;
	b_res->end = size + min_align - 1;
	b_res->flags |= IORESOURCE_STARTALIGN;
	return true;
}

// Uses fixed sizes instead of a sum over devices. IORESOURCE_SIZEALIGN makes the size serve as the
// alignment, so start can be 0.
static void pci_bus_size_cardbus(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct resource *b_res = &bridge->resource[PCI_BRIDGE_RESOURCES];
	for (int i = 0; i < 2; i++) {
		b_res[i].start = 0;
		b_res[i].end = pci_cardbus_io_size - 1;
		b_res[i].flags |= IORESOURCE_IO | IORESOURCE_SIZEALIGN;
	}
	u16 ctrl = 0;
	(void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL_REG, &ctrl);
	// The bit is set and read back, as a bridge may not keep it. If it sticks, a prefetchable and
	// a plain window are requested; otherwise one plain window of double size.
	if (!(ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0)) {
		ctrl |= PCI_CB_BRIDGE_CTL_PREFETCH_MEM0;
		(void)pci_write_config_word(bridge, PCI_BRIDGE_CONTROL_REG, ctrl);
		(void)pci_read_config_word(bridge, PCI_BRIDGE_CONTROL_REG, &ctrl);
	}
	if (ctrl & PCI_CB_BRIDGE_CTL_PREFETCH_MEM0) {
		b_res[2].start = 0;
		b_res[2].end = pci_cardbus_mem_size - 1;
		b_res[2].flags |= IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_SIZEALIGN;
		b_res[3].start = 0;
		b_res[3].end = pci_cardbus_mem_size - 1;
		b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
	} else {
		b_res[3].start = 0;
		b_res[3].end = pci_cardbus_mem_size * 2 - 1;
		b_res[3].flags |= IORESOURCE_MEM | IORESOURCE_SIZEALIGN;
	}
}

extern "C" void pci_bus_size_bridges(struct pci_bus *bus)
{
	struct pci_dev *dev;
	// Buses below come first, since their windows count as resources of the bridges on this bus.
	list_for_each_entry(dev, &bus->devices, bus_link) {
		struct pci_bus *b = dev->subordinate;
		if (!b)
			continue;
		if ((dev->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
			pci_bus_size_cardbus(b);
		else
			pci_bus_size_bridges(b);
	}
	if (!bus->self || (bus->self->class_code >> 8) == PCI_CLASS_BRIDGE_CARDBUS)
		return;
	pci_bridge_check_ranges(bus);
	pbus_size_io(bus);
	// Without a prefetchable window the mask ignores IORESOURCE_PREFETCH, so prefetchable BARs are
	// counted into the plain window as well.
	unsigned long mask = IORESOURCE_MEM, prefmask = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	if (pbus_size_mem(bus, prefmask, prefmask))
		mask = prefmask; // the plain window takes the non-prefetchable rest
	pbus_size_mem(bus, mask, IORESOURCE_MEM);
}
EXPORT_SYMBOL(pci_bus_size_bridges);

extern "C" void pci_assign_unassigned_resources(void)
{
	struct pci_bus *bus;
	list_for_each_entry(bus, &pci_root_buses, node)
		pci_bus_size_bridges(bus);
	// Starts only after every root bus is sized; bridges are enabled once their windows are
	// programmed.
	list_for_each_entry(bus, &pci_root_buses, node) {
		pci_bus_assign_resources(bus);
		pci_enable_bridges(bus);
	}
	list_for_each_entry(bus, &pci_root_buses, node)
		pci_bus_dump_resources(bus);
}
EXPORT_SYMBOL(pci_assign_unassigned_resources);
