// The northbridges' GART aperture at boot: firmware often leaves it off,
// too small, over RAM or differing between nodes. It is checked against
// an AGP bridge's aperture and the memory map, and repaired or carved out
// of RAM when the IOMMU will need it.
#include <quarn/agp_backend.h>
#include <quarn/bitops.h>
#include <quarn/bootmem.h>
#include <quarn/cmdline.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/page.h>
#include <asm/pci_x86.h>

// Decides at boot whether the northbridges' apertures can be used, and rewrites them if not.
// gart_e820_fixup either reserves an enabled, consistent aperture in the memory map or switches
// translation off on every node. gart_aperture_check compares the nodes with each other and with
// an AGP bridge, then keeps their setting, copies the bridge's, writes an empty one or takes a
// block of RAM. What it writes is also kept in the gart_resume variables, from which
// gart_resume_hook restores the registers.
#define AGP_APSIZE 0x14
#define MIB (1ull << 20)

EXTERN_C_BEGIN
int gart_fix_aperture = 1;
// The aperture is 32 MB << order, so 1 asks for 64 MB.
int gart_fallback_order = 1;
// Set by the memaper option: the AGP search is skipped and RAM is taken even if the firmware's
// aperture is good.
int gart_fallback_force;
// Says that a northbridge was seen by the check, not that its aperture was usable.
int gart_aperture_present;
int gart_e820_fix_on = 1;
// What the check wrote, for resume to write again.
int gart_resume_fix, gart_resume_order;
u64 gart_resume_base;
EXTERN_C_END

namespace {

// Apertures must end below it: devices address them with 32 bits.
constexpr u64 aperture_top = 1ull << 32;

struct resource gart_resource = {.name = "GART", .flags = IORESOURCE_MEM};

// 0x100000 pages of 4 KiB are exactly 4 GiB.
bool memory_above_4g() { return highest_ram_pfn > 0x100000; }

void gart_aperture_resource_add(u64 base, u64 size)
{
	gart_resource.start = base;
	// Resource ends are inclusive: base 0x20000000 with 64 MiB ends at 0x23ffffff.
	gart_resource.end = base + size - 1;
	(void)insert_resource(&iomem_resource, &gart_resource);
}

u32 nb_read(u8 bus, u8 slot, u8 reg) { return early_pci_conf1_read32(bus, slot, 3, reg); }
void nb_write(u8 bus, u8 slot, u8 reg, u32 v) { early_pci_conf1_write32(bus, slot, 3, reg, v); }

bool aperture_valid(u64 base, u64 size, u64 min)
{
	if (!base)
		return false;
	// Ending exactly at 4 GiB is allowed: 0xfc000000 plus 64 MiB passes.
	if (base + size > aperture_top) {
		printk(KERN_ERR "Aperture beyond 4GB. Ignoring.\n");
		return false;
	}
	if (e820_any_mapped(base, base + size, E820_RAM)) {
		printk(KERN_ERR "Aperture pointing to e820 RAM. Ignoring.\n");
		return false;
	}
	if (size < min) {
		printk(KERN_ERR "Aperture too small (%d MB) than (%d MB)\n", (int)(size >> 20), (int)(min >> 20));
		return false;
	}
	return true;
}

// The AGP capability of a bridge, 0 for none; the walk is bounded against
// a list that loops.
u8 find_agp_cap(u8 bus, u8 slot, u8 func)
{
	// Bit 0x10 of the PCI status register says whether a capability list exists at all.
	if (!(early_pci_conf1_read16(bus, slot, func, 0x06) & 0x10))
		return 0;
	u8 pos = early_pci_conf1_read8(bus, slot, func, 0x34);
	// Capabilities lie above the 64-byte standard header and are 4-byte aligned, so the remaining
	// 192 bytes hold at most 48 of them.
	for (int bytes = 0; bytes < 48 && pos >= 0x40; bytes++) {
		pos &= ~3;
		u8 id = early_pci_conf1_read8(bus, slot, func, pos);
		if (id == 0xff)
			break;
		if (id == PCI_CAP_ID_AGP)
			return pos;
		pos = early_pci_conf1_read8(bus, slot, func, pos + 1);
	}
	return 0;
}

struct agp_aperture {
	bool found; // an AGP bridge answered
	bool valid; // and its aperture can serve
	u64 base;
	// The size as 32 MB << order, comparable with the northbridge's own order.
	int order;
};

void read_agp_aperture(u8 bus, u8 slot, u8 func, u8 cap, agp_aperture *agp)
{
	u32 apsize = early_pci_conf1_read16(bus, slot, func, cap + AGP_APSIZE) & 0xfff;
	// The order is 7 minus the number of set bits. If a low bit is set, the four high bits are
	// counted as set too: 0x020 becomes 0xf20, five bits, giving order 2 or 128 MB. Encodings with
	// more than seven bits are held at order 0.
	if (apsize & 0xff)
		apsize |= 0xf00;
	int order = 7 - (int)hweight16(apsize);
	if (order < 0)
		order = 0;
	u64 base = (early_pci_conf1_read32(bus, slot, func, 0x10) & ~0x3fffffu) |
		   ((u64)early_pci_conf1_read32(bus, slot, func, 0x14) << 32);
	printk(KERN_INFO "Aperture from AGP @ %Lx old size %u MB\n", (unsigned long long)base, 32u << order);
	// A size that does not fit below 4 GiB at this base cannot be right; the base is kept and the
	// smallest order, 32 MB, is assumed.
	if (base + gart_order_size(order) > aperture_top) {
		printk(KERN_INFO "Aperture size %u MB (APSIZE %x) is not right, using settings from NB\n", 32u << order,
		       apsize);
		order = 0;
	}
	printk(KERN_INFO "Aperture from AGP @ %Lx size %u MB (APSIZE %x)\n", (unsigned long long)base, 32u << order,
	       apsize);
	agp->found = true;
	agp->base = base;
	agp->order = order;
	agp->valid = aperture_valid(base, gart_order_size(order), 32 * MIB);
}

void search_agp_bridge(agp_aperture *agp)
{
	// bus is wider than u8 because a u8 would wrap at 255 and the loop would never end.
	for (unsigned int bus = 0; bus < 256; bus++)
		for (u8 slot = 0; slot < 32; slot++)
			for (u8 func = 0; func < 8; func++) {
				u32 cls = early_pci_conf1_read32((u8)bus, slot, func, 0x08);
				// All ones means no function answers here; the rest of the slot is skipped.
				if (cls == 0xffffffffu)
					break;
				u32 type = cls >> 16;
				if (type == 0x0600 || type == 0x0680) {
					if (u8 cap = find_agp_cap((u8)bus, slot, func)) {
						printk(KERN_INFO "AGP bridge at %02x:%02x:%02x\n", bus, slot, func);
						read_agp_aperture((u8)bus, slot, func, cap, agp);
						return;
					}
				}
				// Without the multi-function bit in the header type, the other function numbers
				// are not probed.
				if (!(early_pci_conf1_read8((u8)bus, slot, func, 0x0e) & 0x80))
					break;
			}
	printk(KERN_INFO "No AGP bridge found\n");
}

// A naturally aligned block of RAM at or above 512 MiB to serve as the
// aperture; 0 when none ends below 4 GiB.
u64 allocate_aperture(int order)
{
	// Order 5 is 1 GiB, the largest block taken from RAM.
	if (order > 5)
		order = 5;
	u64 size = gart_order_size(order);
	void *p = bootmem_alloc_nopanic(size, size, 512 * MIB);
	// A block ending above 4 GiB is handed back, since 32-bit devices could not address it.
	if (!p || __pa(p) + size > aperture_top) {
		if (p)
			bootmem_free(__pa(p), size);
		printk(KERN_ERR "Cannot allocate aperture memory hole (%p,%uK)\n", p, (unsigned int)(size >> 10));
		return 0;
	}
	u64 base = __pa(p);
	printk(KERN_INFO "Mapping aperture over %d KB of RAM @ %lx\n", (int)(size >> 10), (unsigned long)base);
	gart_aperture_resource_add(base, size);
	return base;
}

// Words other than "on" and "off" are accepted and leave the setting unchanged.
int gart_fix_e820_setup(char *p)
{
	if (!p)
		return -EINVAL;
	if (!strcmp(p, "off"))
		gart_e820_fix_on = 0;
	else if (!strcmp(p, "on"))
		gart_e820_fix_on = 1;
	return 0;
}

} // namespace

EXTERN_C_BEGIN

void __init gart_e820_fixup(void)
{
	bool fix = false, enabled = false;
	u64 base = 0, size = 0;
	u32 prev_ctl = 0, prev_base = 0;
	u8 bus, slot;
	int n = 0;
	for (; k8_early_northbridge(n, &bus, &slot); n++) {
		u32 ctl = nb_read(bus, slot, GART_APERTURE_CTL);
		u32 basereg = nb_read(bus, slot, GART_APERTURE_BASE);
		enabled = ctl & GART_CTL_ENABLE;
		// Nodes must agree in the compared control and base bits; the first mismatch settles that
		// the setting is unusable.
		if (n && ((ctl ^ prev_ctl) & 0xf || (basereg & 0x7fff) != (prev_base & 0x7fff))) {
			fix = true;
			break;
		}
		prev_ctl = ctl;
		prev_base = basereg;
		size = gart_order_size(gart_ctl_order(ctl));
		base = gart_base_reg_addr(basereg);
	}
	if (!fix && !enabled)
		return;
	if (!base || !size || base + size > aperture_top)
		fix = true;
	if (!fix && gart_e820_fix_on) {
		if (e820_any_mapped(base, base + size, E820_RAM)) {
			printk(KERN_INFO "update e820 for GART\n");
			// The aperture lies over RAM but stays on, so the range is marked reserved to keep it
			// from being used as ordinary memory.
			e820_add_region(base, size, E820_RESERVED);
			e820_resanitize();
		}
		return;
	}
	if (!fix)
		return;
	// Starts again from the first node, as the loop above may have stopped midway.
	for (int i = 0; k8_early_northbridge(i, &bus, &slot); i++)
		nb_write(bus, slot, GART_APERTURE_CTL, nb_read(bus, slot, GART_APERTURE_CTL) & ~GART_CTL_ENABLE);
}

void __init gart_aperture_check(void)
{
	if (iommu_aperture_disabled || !gart_fix_aperture || !early_pci_conf1_enabled())
		return;
	printk(KERN_INFO "Checking aperture...\n");
	agp_aperture agp = {};
	if (!gart_fallback_force)
		search_agp_bridge(&agp);

	bool fix = false;
	u64 last_base = 0, last_size = 0;
	int last_order = -1;
	bool warned = false;
	u8 bus, slot;
	for (int node = 0; k8_early_northbridge(node, &bus, &slot); node++) {
		dma_hw_remap_found = 1;
		gart_aperture_present = 1;
		int order = (int)gart_ctl_order(nb_read(bus, slot, GART_APERTURE_CTL));
		u64 size = gart_order_size(order);
		u64 base = gart_base_reg_addr(nb_read(bus, slot, GART_APERTURE_BASE));
		printk(KERN_INFO "Node %d: aperture @ %Lx size %u MB\n", node, (unsigned long long)base,
		       (unsigned int)(size >> 20));
		if (!aperture_valid(base, size, 64 * MIB)) {
			// agp.valid means the same tests passed with a 32 MB floor, so a node with equal base
			// and order can only have missed the 64 MB floor. That is tolerated, with one warning
			// for all nodes.
			if (agp.valid && agp.base == base && agp.order == order) {
				if (!warned && !dma_remap_off && memory_above_4g()) {
					warned = true;
					printk(KERN_ERR "you are using iommu with agp, but GART size is less than 64M\n");
					printk(KERN_ERR "please increase GART size in your BIOS setup\n");
					printk(KERN_ERR "if BIOS doesn't have that option, contact your HW vendor!\n");
				}
			} else {
				fix = true;
			}
		}
		if (node && (order != last_order || base != last_base))
			fix = true;
		last_base = base;
		last_size = size;
		last_order = order;
	}

	if (!fix && !gart_fallback_force) {
		if (last_base)
			gart_aperture_resource_add(last_base, last_size);
		return;
	}

	u64 new_base = 0;
	int new_order = 0;
	// Cases in order of preference: the bridge's aperture costs no RAM, bounce buffers need no
	// aperture, and RAM is given up only when remapping is needed or forced or an AGP bridge has
	// no usable aperture. Otherwise the registers stay as found.
	if (!gart_fallback_force && agp.valid) {
		new_base = agp.base;
		new_order = agp.order;
	} else if (dma_bounce_on && !agp.found) {
		// Bounce buffers serve; the northbridges get an empty aperture.
	} else if ((!dma_remap_off && memory_above_4g()) || dma_force_remap || agp.found || gart_fallback_force) {
		printk(KERN_ERR "Your BIOS doesn't leave a aperture memory hole\n");
		printk(KERN_ERR "Please enable the IOMMU option in the BIOS setup\n");
		printk(KERN_ERR "This costs you %d MB of RAM\n", 32 << gart_fallback_order);
		new_order = gart_fallback_order > 5 ? 5 : gart_fallback_order;
		new_base = allocate_aperture(new_order);
		// Translating over RAM nobody reserved corrupts it at random.
		if (!new_base)
			panic("Not enough memory for aperture");
	} else {
		return;
	}
	for (int i = 0; k8_early_northbridge(i, &bus, &slot); i++) {
		// The order sits one bit up and the base counts 32 MiB units: order 1 at 0x20000000 writes
		// 0x2 and 0x10. The other control bits are cleared, so translation has to be enabled
		// afterwards.
		nb_write(bus, slot, GART_APERTURE_CTL, (u32)new_order << 1);
		nb_write(bus, slot, GART_APERTURE_BASE, (u32)(new_base >> 25));
	}
	gart_resume_fix = 1;
	gart_resume_order = new_order;
	gart_resume_base = new_base;
}

EXTERN_C_END

early_param("gart_fix_e820", gart_fix_e820_setup);
