// What a PnP device could decode (its options) and what it decodes now
// (its current resources), the start-up reservations that keep ranges
// away from assignment, and the conflict checks assignment makes.
#include <quarn/cmdline.h>
#include <quarn/dma.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/irq.h>
#include <quarn/pnp.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include "pnp_internal.h"

// Keeps two lists per device: options, which say what could be assigned, and current resources,
// which say what is. The register functions append options, the add functions append resources,
// and the lookup counts resources of one type in list order, so insertion order matters. Before a
// resource is added, assignment passes a candidate to the check functions, which consult the
// reservation tables, the kernel's own claims and the other PnP devices. The tables start at -1,
// meaning unused, and are filled from the command line.
int pnp_reserve_irq[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_dma[8] = {-1, -1, -1, -1, -1, -1, -1, -1};
// Port and memory reservations are pairs of base and length, eight pairs in sixteen entries; the
// IRQ and DMA tables hold plain numbers.
int pnp_reserve_io[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
int pnp_reserve_mem[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};

EXTERN_C_BEGIN

// The test handler's flags: interrupts off, and sharing only probed.
#define PNP_IRQ_TEST_FLAGS (IRQA_IRQS_OFF | 0x100u)

// Options.

struct pnp_option *pnp_build_option(struct pnp_dev *dev, unsigned long type, u32 option_flags)
{
	auto *option = static_cast<struct pnp_option *>(kzalloc(sizeof(struct pnp_option), GFP_KERNEL));
	if (!option)
		return nullptr;
	option->flags = option_flags;
	option->type = type;
	// Added at the tail, because the position among options of one type decides which resource
	// index the option gets.
	list_add_tail(&option->list, &dev->options);
	return option;
}

int pnp_register_irq_resource(struct pnp_dev *dev, u32 option_flags, const unsigned long *map, u8 flags)
{
	struct pnp_option *option = pnp_build_option(dev, IORESOURCE_IRQ, option_flags);
	if (!option)
		return -ENOMEM;
	bitmap_copy(option->u.irq.map, map, PNP_IRQ_NR);
	option->u.irq.flags = flags;
	// Only the sixteen ISA IRQs are reported; higher ones in the map are left out.
	for (int i = 0; i < 16; i++)
			if (test_bit(i, map))
				pci_note_isa_irq_use(i, 0);
	dbg_pnp_show_option(dev, option);
	return 0;
}

int pnp_register_dma_resource(struct pnp_dev *dev, u32 option_flags, u8 map, u8 flags)
{
	struct pnp_option *option = pnp_build_option(dev, IORESOURCE_DMA, option_flags);
	if (!option)
		return -ENOMEM;
	option->u.dma.map = map;
	option->u.dma.flags = flags;
	dbg_pnp_show_option(dev, option);
	return 0;
}

static int register_range(struct pnp_dev *dev, unsigned long type, u32 option_flags, u64 min, u64 max, u64 align,
			  u64 size, u8 flags)
{
	struct pnp_option *option = pnp_build_option(dev, type, option_flags);
	if (!option)
		return -ENOMEM;
	// Fills the port member for memory options as well, so the two members must keep the same
	// field order and types.
	option->u.port = {min, max, align, size, flags};
	dbg_pnp_show_option(dev, option);
	return 0;
}

int pnp_register_port_resource(struct pnp_dev *dev, u32 option_flags, u64 min, u64 max, u64 align, u64 size,
			       u8 flags)
{
	return register_range(dev, IORESOURCE_IO, option_flags, min, max, align, size, flags);
}

int pnp_register_mem_resource(struct pnp_dev *dev, u32 option_flags, u64 min, u64 max, u64 align, u64 size,
			      u8 flags)
{
	return register_range(dev, IORESOURCE_MEM, option_flags, min, max, align, size, flags);
}

void pnp_free_options(struct pnp_dev *dev)
{
	struct pnp_option *option, *tmp;
	// The safe form of the walk fetches the next entry before the body frees the current one.
	list_for_each_entry_safe(option, tmp, &dev->options, list) {
		list_del(&option->list);
		kfree(option);
	}
}

// Current resources.

void pnp_free_resources(struct pnp_dev *dev)
{
	struct pnp_resource *r, *tmp;
	list_for_each_entry_safe(r, tmp, &dev->resources, list) {
		list_del(&r->list);
		kfree(r);
	}
}

void pnp_init_resources(struct pnp_dev *dev) { pnp_free_resources(dev); }

// Removes only what automatic assignment added; resources without that flag stay. It takes no lock
// itself: the callers in the manager already hold pnp_res_mutex.
void pnp_clean_resource_table(struct pnp_dev *dev)
{
	struct pnp_resource *r, *tmp;
	list_for_each_entry_safe(r, tmp, &dev->resources, list)
		if (r->res.flags & IORESOURCE_AUTO) {
			list_del(&r->list);
			kfree(r);
		}
}

// Appends a zeroed entry and merges the type into the flags. The flags passed in must carry no
// other type bits, or lookups by type would miss the entry.
static struct pnp_resource *new_resource(struct pnp_dev *dev, unsigned long type, u64 start, u64 end,
					 unsigned long flags)
{
	auto *r = static_cast<struct pnp_resource *>(kzalloc(sizeof(struct pnp_resource), GFP_KERNEL));
	if (!r)
		return nullptr;
	r->res.start = start;
	r->res.end = end;
	r->res.flags = flags | type;
	list_add_tail(&r->list, &dev->resources);
	return r;
}

struct pnp_resource *pnp_add_irq_resource(struct pnp_dev *dev, int irq, unsigned long flags)
{
	// Sign extension keeps -1, the value for a disabled IRQ, as all ones in 64 bits, so casting
	// back to signed gives -1 again.
	u64 v = static_cast<u64>(static_cast<s64>(irq));
	struct pnp_resource *r = new_resource(dev, IORESOURCE_IRQ, v, v, flags);
	if (!r) {
		pnp_printk(KERN_ERR, dev, "can't add resource for IRQ %d\n", irq);
		return nullptr;
	}
	pnp_printk(KERN_DEBUG, dev, "  add irq %d flags %#x\n", irq, static_cast<unsigned int>(r->res.flags));
	return r;
}

struct pnp_resource *pnp_add_dma_resource(struct pnp_dev *dev, int dma, unsigned long flags)
{
	u64 v = static_cast<u64>(static_cast<s64>(dma));
	struct pnp_resource *r = new_resource(dev, IORESOURCE_DMA, v, v, flags);
	if (!r) {
		pnp_printk(KERN_ERR, dev, "can't add resource for DMA %d\n", dma);
		return nullptr;
	}
	pnp_printk(KERN_DEBUG, dev, "  add dma %d flags %#x\n", dma, static_cast<unsigned int>(r->res.flags));
	return r;
}

struct pnp_resource *pnp_add_io_resource(struct pnp_dev *dev, u64 start, u64 end, unsigned long flags)
{
	struct pnp_resource *r = new_resource(dev, IORESOURCE_IO, start, end, flags);
	if (!r) {
		pnp_printk(KERN_ERR, dev, "can't add resource for IO %#lx-%#lx\n", start, end);
		return nullptr;
	}
	pnp_printk(KERN_DEBUG, dev, "  add io  %#lx-%#lx flags %#x\n", start, end,
		   static_cast<unsigned int>(r->res.flags));
	return r;
}

struct pnp_resource *pnp_add_mem_resource(struct pnp_dev *dev, u64 start, u64 end, unsigned long flags)
{
	struct pnp_resource *r = new_resource(dev, IORESOURCE_MEM, start, end, flags);
	if (!r) {
		pnp_printk(KERN_ERR, dev, "can't add resource for MEM %#lx-%#lx\n", start, end);
		return nullptr;
	}
	pnp_printk(KERN_DEBUG, dev, "  add mem %#lx-%#lx flags %#x\n", start, end,
		   static_cast<unsigned int>(r->res.flags));
	return r;
}

// Returns the num-th resource of a type, counted from 0, or null when there are fewer. Disabled
// entries count too. The pointer refers to the list entry itself and is dead once that entry is
// freed.
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	if (!dev)
		return nullptr;
	struct pnp_resource *r;
	// num is decremented only on a type match, because the && stops earlier otherwise. For num 1
	// the first match lowers it to 0 and the second is returned.
	list_for_each_entry(r, &dev->resources, list)
		if ((r->res.flags & IORESOURCE_TYPE_BITS) == type && !num--)
			return &r->res;
	return nullptr;
}
EXPORT_SYMBOL(pnp_get_resource);

// Tells whether any option, in whatever set, names this value. A range must equal the option's min
// and size exactly; other starts the rule would allow are not considered.
int pnp_possible_config(struct pnp_dev *dev, u64 start, u64 size, int type)
{
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list) {
		if (option->type != static_cast<unsigned long>(type))
			continue;
		switch (option->type) {
		case IORESOURCE_IO:
		case IORESOURCE_MEM:
			if (option->u.port.min == start && option->u.port.size == size)
				return 1;
			break;
		case IORESOURCE_IRQ:
			// The bound comes first, so that test_bit never reads past the map.
			if (start < PNP_IRQ_NR && test_bit(start, option->u.irq.map))
				return 1;
			break;
		case IORESOURCE_DMA:
			if (start < 8 && (option->u.dma.map & (1u << start)))
				return 1;
			break;
		}
	}
	return 0;
}
EXPORT_SYMBOL(pnp_possible_config);

// Conflict checks: 1 when the candidate can be used.

static int ranged_conflict(u64 a_start, u64 a_end, u64 b_start, u64 b_end)
{
	// Both ends are inclusive: 0x220-0x22f conflicts with 0x22f-0x23f but not with 0x230-0x23f.
	return a_start <= b_end && b_start <= a_end;
}

static int reserved_range(const int *table, u64 start, u64 end)
{
	for (int i = 0; i < 8; i++) {
		// The entries 768 and 32 reserve 0x300-0x31f. A base without a length leaves the -1 in
		// place and is ignored.
		int base = table[2 * i], len = table[2 * i + 1];
		if (base == -1 || len <= 0)
			continue;
		// Going through u32 turns a negative int back into an address in the upper half of the
		// 32-bit range instead of sign-extending it.
		u64 rstart = static_cast<u32>(base), rend = rstart + static_cast<u32>(len) - 1;
		if (ranged_conflict(start, end, rstart, rend))
			return 1;
	}
	return 0;
}

// Looks first at the device's own list, then at all other PnP devices, where disabled resources do
// not count. The candidate itself is skipped by address, so an entry already in the list can be
// checked too.
static int range_used_by_pnp(struct pnp_dev *dev, struct resource *res, unsigned long type)
{
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list)
		if (&r->res != res && (r->res.flags & IORESOURCE_TYPE_BITS) == type &&
		    ranged_conflict(res->start, res->end, r->res.start, r->res.end))
			return 1;
	struct pnp_dev *tdev;
	list_for_each_entry(tdev, &pnp_global, global_list) {
		if (tdev == dev)
			continue;
		list_for_each_entry(r, &tdev->resources, list)
			if ((r->res.flags & IORESOURCE_TYPE_BITS) == type && !(r->res.flags & IORESOURCE_DISABLED) &&
			    ranged_conflict(res->start, res->end, r->res.start, r->res.end))
				return 1;
	}
	return 0;
}

static int check_range(struct pnp_dev *dev, struct resource *res, struct resource *tree, const int *table,
		       unsigned long type)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	// Rejects a reversed range before its length is computed, since the subtraction would wrap.
	if (res->end < res->start)
		return 0;
	// Skipped for an active device, whose own claimed region would otherwise look like a conflict.
	if (!dev->active && __check_region(tree, res->start, res->end - res->start + 1))
		return 0;
	if (reserved_range(table, res->start, res->end))
		return 0;
	return !range_used_by_pnp(dev, res, type);
}

int pnp_check_port(struct pnp_dev *dev, struct resource *res)
{
	return check_range(dev, res, &ioport_resource, pnp_reserve_io, IORESOURCE_IO);
}

int pnp_check_mem(struct pnp_dev *dev, struct resource *res)
{
	return check_range(dev, res, &iomem_resource, pnp_reserve_mem, IORESOURCE_MEM);
}

// Does no work; it exists so that pnp_check_irq has something to register while probing.
static irqreturn_t pnp_test_handler(int irq, void *dev_id) { return IRQ_HANDLED; }

// The counterpart of range_used_by_pnp for IRQs and DMA channels, where a conflict is an equal
// number rather than an overlap.
static int number_used_by_pnp(struct pnp_dev *dev, struct resource *res, unsigned long type)
{
	struct pnp_resource *r;
	list_for_each_entry(r, &dev->resources, list)
		if (&r->res != res && (r->res.flags & IORESOURCE_TYPE_BITS) == type && r->res.start == res->start)
			return 1;
	struct pnp_dev *tdev;
	list_for_each_entry(tdev, &pnp_global, global_list) {
		if (tdev == dev)
			continue;
		list_for_each_entry(r, &tdev->resources, list)
			if ((r->res.flags & IORESOURCE_TYPE_BITS) == type && !(r->res.flags & IORESOURCE_DISABLED) &&
			    r->res.start == res->start)
				return 1;
	}
	return 0;
}

// Runs from plain comparisons to the real probe, and the first objection ends it with 0. A
// disabled candidate passes at once, before its number is looked at.
int pnp_check_irq(struct pnp_dev *dev, struct resource *res)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	u64 irq = res->start;
	// Only ISA IRQs can pass. Assignment therefore adds higher ones without asking here.
	if (irq > 15)
		return 0;
	for (int r : pnp_reserve_irq)
		if (r == static_cast<int>(irq))
			return 0;
	struct pnp_resource *tr;
	list_for_each_entry(tr, &dev->resources, list)
		if (&tr->res != res && (tr->res.flags & IORESOURCE_TYPE_BITS) == IORESOURCE_IRQ && tr->res.start == irq)
			return 0;
	if (const char *user = pnp_pci_irq_user(static_cast<unsigned int>(irq))) {
		pnp_printk(KERN_DEBUG, dev, "device %s using irq %d\n", user, static_cast<int>(irq));
		return 0;
	}
	// A legacy-mode IDE controller uses IRQs 14 and 15 without showing them as its PCI interrupt,
	// so the check above cannot find it.
	if (irq == 14 || irq == 15)
		if (const char *ide = pnp_pci_legacy_ide_user(static_cast<unsigned int>(irq))) {
			pnp_printk(KERN_DEBUG, dev, "legacy IDE device %s using irq %d\n", ide, static_cast<int>(irq));
			return 0;
		}
	// The probe is to request the IRQ and free it at once; failure means another handler holds it.
	// An active device skips it, as its own handler could make the request fail.
	if (!dev->active) {
		if (request_irq(static_cast<unsigned int>(irq), pnp_test_handler, PNP_IRQ_TEST_FLAGS, "pnp",
				nullptr))
			return 0;
		free_irq(static_cast<unsigned int>(irq), nullptr);
	}
	return !number_used_by_pnp(dev, res, IORESOURCE_IRQ);
}

int pnp_check_dma(struct pnp_dev *dev, struct resource *res)
{
	if (res->flags & IORESOURCE_DISABLED)
		return 1;
	u64 dma = res->start;
	// On the PC, channel 4 links the two DMA controllers and cannot serve a device.
	if (dma > 7 || dma == 4)
		return 0;
	for (int r : pnp_reserve_dma)
		if (r == static_cast<int>(dma))
			return 0;
	struct pnp_resource *tr;
	list_for_each_entry(tr, &dev->resources, list)
		if (&tr->res != res && (tr->res.flags & IORESOURCE_TYPE_BITS) == IORESOURCE_DMA && tr->res.start == dma)
			return 0;
	// Same probe as for IRQs: claim the channel, then give it back, so the check leaves nothing
	// reserved.
	if (!dev->active) {
		if (request_dma(static_cast<unsigned int>(dma), "pnp"))
			return 0;
		free_dma(static_cast<unsigned int>(dma));
	}
	return !number_used_by_pnp(dev, res, IORESOURCE_DMA);
}

// Start-up reservations: comma-separated numbers fill the table from its
// start; the first number not followed by a comma is the last.
int pnp_parse_reserve(char *str, int *table, int n)
{
	int i = 0;
	while (i < n) {
		int value;
		int rc = get_option(&str, &value);
		if (rc == 0)
			break;
		// Stored before the comma test, so the last number is kept. For "5,7" the entries become 5
		// and 7 and the result is 2; the rest stay -1. Numbers beyond n are not read.
		table[i++] = value;
		if (rc != 2)
			break;
	}
	return i;
}

static int __init pnp_setup_reserve_irq(char *str)
{
	(void)pnp_parse_reserve(str, pnp_reserve_irq, 16);
	return 1;
}
__setup("pnp_reserve_irq=", pnp_setup_reserve_irq);

static int __init pnp_setup_reserve_dma(char *str)
{
	(void)pnp_parse_reserve(str, pnp_reserve_dma, 8);
	return 1;
}
__setup("pnp_reserve_dma=", pnp_setup_reserve_dma);

// Numbers are taken in pairs of base and length, so an odd count leaves the last base without
// effect.
static int __init pnp_setup_reserve_io(char *str)
{
	(void)pnp_parse_reserve(str, pnp_reserve_io, 16);
	return 1;
}
__setup("pnp_reserve_io=", pnp_setup_reserve_io);

static int __init pnp_setup_reserve_mem(char *str)
{
	(void)pnp_parse_reserve(str, pnp_reserve_mem, 16);
	return 1;
}
__setup("pnp_reserve_mem=", pnp_setup_reserve_mem);

EXTERN_C_END
