// Corrections of option lists that some devices report wrongly, run as a
// device is added.
#include <quarn/errno.h>
#include <quarn/pnp.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "pnp_internal.h"

namespace {

// Matches a device against a table of ids and runs the quirk of each matching entry, in table
// order. Most quirks edit the option list, by widening or narrowing a rule or by adding cloned
// options, so they must run before resources are assigned from it. The board quirk instead
// disables current resources that collide with PCI ranges. Clones are separate allocations linked
// into the device's own list, which frees them with the other options.
struct pnp_option *clone_after(struct pnp_option *src, struct list_head *after)
{
	auto *o = static_cast<struct pnp_option *>(kmalloc(sizeof(struct pnp_option), GFP_KERNEL));
	if (!o)
		return nullptr;
	*o = *src;
	list_add(&o->list, after);
	return o;
}

// Cards that decode their ports at three 0x400 steps.
void add_shifted_port_copy(struct pnp_dev *dev, struct pnp_option *option, unsigned int offset)
{
	struct pnp_option *n = clone_after(option, &option->list);
	if (!n) {
		pnp_printk(KERN_ERR, dev, "couldn't add ioport region to option set %d\n", pnp_option_set(option));
		return;
	}
	// The clone carries the same option flags and so joins the same set; only its window moves.
	n->u.port.min += offset;
	n->u.port.max += offset;
	pnp_printk(KERN_INFO, dev, "added ioport region %#lx-%#lx to set %d\n", n->u.port.min, n->u.port.max,
		   pnp_option_set(n));
}

void quirk_shifted_port_copies(struct pnp_dev *dev)
{
	struct pnp_option *option;
	int have = 0;
	unsigned int set = 0;
	list_for_each_entry(option, &dev->options, list) {
		// Only the first option of each dependent set is looked at, whatever its type. This relies
		// on the options of a set standing next to each other in the list.
		if (!pnp_option_is_dependent(option) || (have && pnp_option_set(option) == set))
			continue;
		have = 1;
		set = pnp_option_set(option);
		if (option->type != IORESOURCE_IO)
			continue;
		// Each copy goes directly after the original, so adding 0x800 first leaves the order
		// original, +0x400, +0x800. An original at 0x620 is followed by 0xa20 and 0xe20.
		add_shifted_port_copy(dev, option, 0x800);
		add_shifted_port_copy(dev, option, 0x400);
		// Skip the two copies just made.
		option = list_entry(option->list.next->next, struct pnp_option, list);
	}
}

// Replaces the IRQ choice in every dependent set, but the DMA mask only for 8-bit rules;
// independent options stay as reported.
void quirk_fixed_irq_dma_sets(struct pnp_dev *dev)
{
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (!pnp_option_is_dependent(option))
			continue;
		unsigned int set = pnp_option_set(option);
		if (option->type == IORESOURCE_IRQ) {
			bitmap_zero(option->u.irq.map, PNP_IRQ_NR);
			__set_bit(5, option->u.irq.map);
			__set_bit(7, option->u.irq.map);
			__set_bit(10, option->u.irq.map);
			pnp_printk(KERN_INFO, dev, "set possible IRQs in option set %d to 5, 7, 10\n", set);
		} else if (option->type == IORESOURCE_DMA) {
			struct pnp_dma *dma = &option->u.dma;
			// 0x0A has bits 1 and 3 set, which are the channels named in the message.
			if ((dma->flags & IORESOURCE_DMA_TYPE_MASK) == IORESOURCE_DMA_8BIT && dma->map != 0x0A) {
				pnp_printk(KERN_INFO, dev,
					   "changing possible DMA channel mask in option set %d from %#02x to 0x0A (1, 3)\n",
					   set, dma->map);
				dma->map = 0x0A;
			}
		}
	}
}

// Widens the third port option in each run of options with equal flags, and only if it allows a
// single address.
void quirk_widen_third_port(struct pnp_dev *dev)
{
	struct pnp_option *option;
	int have = 0, count = 0;
	u32 prev = 0;
	list_for_each_entry(option, &dev->options, list) {
		// A change of flags starts a new run and restarts the count; independent options form runs
		// too.
		if (!have || option->flags != prev) {
			prev = option->flags;
			have = 1;
			count = 0;
		}
		if (option->type != IORESOURCE_IO)
			continue;
		if (++count != 3)
			continue;
		struct pnp_port *port = &option->u.port;
		if (port->min == port->max) {
			// max limits the start address, so a fixed 0x388 may afterwards be placed from 0x388
			// up to 0x3f8 in steps of the rule's align.
			port->max += 0x70;
			pnp_printk(KERN_INFO, dev, "increased option port range from %#lx-%#lx to %#lx-%#lx\n",
				   port->min, port->min, port->min, port->max);
		}
	}
}

void quirk_optional_independent_irq(struct pnp_dev *dev)
{
	struct pnp_option *option, *irq = nullptr;
	int n = 0;
	list_for_each_entry(option, &dev->options, list)
		if (!pnp_option_is_dependent(option) && option->type == IORESOURCE_IRQ) {
			irq = option;
			n++;
		}
	// With none or several independent IRQs it is unclear which one is meant, so nothing changes.
	if (n != 1)
		return;
	irq->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
	pnp_printk(KERN_INFO, dev, "made independent IRQ optional\n");
}

// Adds a twin of every dependent set in which the IRQ may be left out. The twins get higher
// numbers, so assignment reaches them only after all original sets have failed.
void quirk_optional_irq_sets(struct pnp_dev *dev)
{
	struct pnp_option *option, *tail = nullptr;
	list_for_each_entry(option, &dev->options, list)
		if (pnp_option_is_dependent(option))
			tail = option;
	if (!tail) {
		pnp_printk(KERN_ERR, dev, "no dependent option sets\n");
		return;
	}
	// Taken before the loop, because the count grows with each twin. Two sets, 0 and 1, gain twins
	// 2 and 3, and the twins are not cloned in turn.
	unsigned int max = dev->num_dependent_sets;
	for (unsigned int i = 0; i < max; i++) {
		unsigned int set = dev->num_dependent_sets;
		u32 flags = pnp_new_dependent_set(set, PNP_RES_PRIORITY_FUNCTIONAL);
		struct pnp_option *pos = list_entry(dev->options.next, struct pnp_option, list);
		int ok = 1;
		for (; &pos->list != &dev->options; pos = list_entry(pos->list.next, struct pnp_option, list)) {
			if (!pnp_option_is_dependent(pos) || pnp_option_set(pos) != i)
				continue;
			// Placing each copy after the last one keeps the order of the original, on which the
			// pairing of options and resources by index depends. The walk may meet the copies, but
			// their set number is not i.
			struct pnp_option *copy = clone_after(pos, &tail->list);
			if (!copy) {
				ok = 0;
				break;
			}
			copy->flags = flags;
			if (copy->type == IORESOURCE_IRQ)
				copy->u.irq.flags |= IORESOURCE_IRQ_OPTIONAL;
			dbg_pnp_show_option(dev, copy);
			tail = copy;
		}
		if (!ok) {
			pnp_printk(KERN_ERR, dev, "couldn't clone dependent set %d\n", i);
			return;
		}
		// Counted only once complete: a twin cut short by lack of memory keeps a number that
		// automatic configuration never tries.
		dev->num_dependent_sets++;
		pnp_printk(KERN_INFO, dev, "added dependent option set %d (same as set %d except IRQ optional)\n", set, i);
	}
}

// Board resources that cut into a PCI BAR would keep the PCI device from
// its range: the overlapping ones are switched off.
struct overlap_walk {
	// Carries the device through the untyped data pointer of the PCI range walk.
	struct pnp_dev *dev;
};

void disable_overlapping(void *data, unsigned long type, u64 start, u64 end, int bar, const char *name)
{
	struct pnp_dev *dev = static_cast<overlap_walk *>(data)->dev;
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list) {
		struct resource *res = &r->res;
		if ((res->flags & IORESOURCE_TYPE_BITS) != type || (res->start == 0 && res->end == 0))
			continue;
		if (res->flags & IORESOURCE_DISABLED)
			continue;
		int overlaps = res->start <= end && start <= res->end;
		int encloses = res->start <= start && res->end >= end;
		// A resource that wholly covers the BAR is kept. Against a BAR at 0x1000-0x10ff,
		// 0x1080-0x117f is disabled, while 0x1000-0x1fff stays.
		if (overlaps && !encloses) {
			pnp_printk(KERN_WARNING, dev, "%s resource (0x%lx-0x%lx) overlaps %s BAR %d (0x%lx-0x%lx), disabling\n",
				   type == IORESOURCE_IO ? "io" : "mem", res->start, res->end, name, bar, start, end);
			res->flags |= IORESOURCE_DISABLED;
		}
	}
}

void quirk_board_pci_overlaps(struct pnp_dev *dev)
{
	overlap_walk w{dev};
	pnp_pci_for_each_range(&w, disable_overlapping);
}

struct pnp_fixup {
	char id[PNP_ID_LEN];
	void (*quirk)(struct pnp_dev *dev);
	const char *name;
};

#define FIXUP(id, fn) {id, fn, #fn}
const struct pnp_fixup pnp_fixups[] = {
	FIXUP("CTL0021", quirk_shifted_port_copies),
	FIXUP("CTL0022", quirk_shifted_port_copies),
	FIXUP("CTL0023", quirk_shifted_port_copies),
	FIXUP("@X@0001", quirk_fixed_irq_dma_sets),
	FIXUP("CTL0001", quirk_widen_third_port),
	FIXUP("CTL0031", quirk_widen_third_port),
	FIXUP("CTL0041", quirk_widen_third_port),
	FIXUP("CTL0042", quirk_widen_third_port),
	FIXUP("CTL0043", quirk_widen_third_port),
	FIXUP("CTL0044", quirk_widen_third_port),
	FIXUP("CTL0045", quirk_widen_third_port),
	FIXUP("ADS7151", quirk_optional_independent_irq),
	FIXUP("ADS7181", quirk_optional_irq_sets),
	FIXUP("AZT0002", quirk_optional_irq_sets),
	FIXUP("PNP0c01", quirk_board_pci_overlaps),
	FIXUP("PNP0c02", quirk_board_pci_overlaps),
};
#undef FIXUP

} // namespace

EXTERN_C_BEGIN
void pnp_fixup_device(struct pnp_dev *dev)
{
	// There is no break after a match, so a device with several listed ids gets several quirks.
	for (const struct pnp_fixup &f : pnp_fixups)
		if (pnp_id_compare(dev, f.id)) {
			pnp_printk(KERN_DEBUG, dev, "%s: calling %s\n", f.id, f.name);
			f.quirk(dev);
		}
}
EXTERN_C_END
