// AMD64 bridges: the AGP aperture is the GART of the processor
// northbridges, so the bridge's aperture is checked against theirs and
// their translation table is the generic GATT. nForce3 and ULi bridges
// shadow the aperture in registers of their own.
#include <quarn/agp_backend.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/moduleparam.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/io.h>
#include <asm/page.h>

#undef MODULE_PARAM_PREFIX
// Drives the AGP bridge by programming the GART in the processor's northbridges. A probe first
// makes sure that the northbridges have a usable aperture, taking the bridge's if theirs fails,
// then copies it into the nForce3 or ULi shadow registers, and only then registers the bridge with
// the AGP core. From there the core calls in through amd_8151_driver to read the size, switch
// translation on and fill the table. agp_aperture_region is shared by the aperture check, which
// claims it, and by the remove and exit paths, which release it. Module init falls back to
// scanning the PCI devices if no listed bridge was found.
#define MODULE_PARAM_PREFIX "amd64_agp."

namespace {

constexpr u16 vendor_nvidia = 0x10de, vendor_uli = 0x10b9, vendor_via = 0x1106, vendor_sis = 0x1039;
constexpr u16 device_amd_8151 = 0x7454;
constexpr u64 four_gib = 1ull << 32;
constexpr u64 mib = 1ull << 20;

// The nForce3's secondary function and its shadow registers.
constexpr int nforce3_apsize = 0xa8, nforce3_apbase1 = 0x50, nforce3_aplimit1 = 0x54, nforce3_apbase2 = 0xd8,
	      nforce3_aplimit2 = 0xdc;
// The ULi secondary function's aperture window.
constexpr int uli_htt_base = 0x50, uli_htt_limit = 0x54;
// The low four bits of a memory BAR are flags; the code that moves the aperture keeps them and
// replaces the rest.
constexpr u32 bar_mem_mask = ~0xfu;

// Rows run from large to small: size in MiB, table entries, page order of the table, register
// value. An entry is 4 bytes and maps 4 KiB, so 32 MiB needs 8192 entries, which is 32 KiB or 2^3
// pages.
const struct aper_size_info_32 amd_8151_sizes[7] = {
	{2048, 524288, 9, 0x000}, {1024, 262144, 8, 0x400}, {512, 131072, 7, 0x600}, {256, 65536, 6, 0x700},
	{128, 32768, 5, 0x720},	  {64, 16384, 4, 0x730},    {32, 8192, 3, 0x738},
};
// The northbridge's aperture-control order bits, by size.
const struct aper_size_info_32 amd64_aperture_sizes[7] = {
	{32, 8192, 4, 0x0},	{64, 16384, 5, 0x2},	{128, 32768, 6, 0x4},	 {256, 65536, 7, 0x6},
	{512, 131072, 8, 0x8}, {1024, 262144, 9, 0xa}, {2048, 524288, 10, 0xc},
};
struct nforce3_size {
	unsigned int size;
	u8 value;
};
constexpr nforce3_size nforce3_sizes[] = {{512, 0x0}, {256, 0x8}, {128, 0xc}, {64, 0xe}, {32, 0xf}};
constexpr unsigned int uli_sizes[] = {256, 128, 64, 32, 16, 8, 4};

// The claimed aperture range, or null. It is set by the first aperture that passes
// agp_aperture_valid, and while it is set later checks claim nothing.
struct resource *agp_aperture_region;
int agp_try_unsupported;

// The size's row in the bridge's own table, where the generic GATT code
// looks for smaller sizes when the first does not fit.
int amd_8151_index(int size_mb)
{
	for (int i = 0; i < 7; i++)
		if (amd_8151_sizes[i].size == size_mb)
			return i;
	return 6;
}

// Returns the aperture size in MiB as the first northbridge reports it, or 0 if there is no
// northbridge, no bridge or no matching row. It also records the size in agp_bridge, so calling it
// is more than a read.
int amd64_fetch_size(void)
{
	if (!num_k8_northbridges || !agp_bridge)
		return 0;
	u32 ctl = 0;
	(void)pci_read_config_dword(k8_northbridges[0], GART_APERTURE_CTL, &ctl);
	// Bits 1 to 3 hold the size order; a masked value of 0x4 selects the 128 MiB row.
	ctl &= 0xe;
	for (const auto &row : amd64_aperture_sizes) {
		if (row.size_value != ctl)
			continue;
		// current_size points into the northbridge table, but the index counts rows of the
		// bridge's own table, which is the one amd_8151_driver hands to the generic code.
		agp_bridge->previous_size = agp_bridge->current_size = &row;
		agp_bridge->aperture_size_idx = amd_8151_index(row.size);
		return row.size;
	}
	return 0;
}

// Needs the GATT to exist already, since every northbridge is given its physical address. Resume
// calls this again for the same table.
int amd64_configure(void)
{
	u64 gatt_bus = virt_to_phys(agp_bridge->gatt_table_real);
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 base = 0;
		(void)pci_read_config_dword(k8_northbridges[i], GART_APERTURE_BASE, &base);
		gart_enable_translation(k8_northbridges[i], gatt_bus);
		agp_bridge->gart_bus_addr = (unsigned long)gart_base_reg_addr(base);
	}
	// Flushed once, after all northbridges point at the table.
	k8_flush_garts();
	return 0;
}

// Clears the enable bit and writes the other control bits back as read, so the aperture size
// survives.
void amd64_cleanup(void)
{
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 ctl = 0;
		(void)pci_read_config_dword(k8_northbridges[i], GART_APERTURE_CTL, &ctl);
		(void)pci_write_config_dword(k8_northbridges[i], GART_APERTURE_CTL, ctl & ~GART_CTL_ENABLE);
	}
}

void amd64_tlbflush(struct agp_memory *) { k8_flush_garts(); }

// Checks type, range, free slots and page addresses in that order before the first entry is
// written, so a refused call leaves the table as it was.
int amd64_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	long num_entries = agp_num_entries();
	if (type != (int)mem->type || bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	// Comparing with the room left avoids overflow in pg_start + page_count. With 8192 entries and
	// pg_start 8190, two pages fit and three are refused.
	if (pg_start < 0 || pg_start > num_entries || mem->page_count > (size_t)(num_entries - pg_start))
		return -EINVAL;
	for (size_t j = 0; j < mem->page_count; j++) {
		// An entry counts as free if it is zero or holds the scratch page.
		u32 e = readl(bridge->gatt_table + pg_start + j);
		if (e && e != (u32)bridge->scratch_page)
			return -EBUSY;
	}
	// An entry holds address bits 12-39 only: refuse a page beyond them
	// before anything is written.
	for (size_t i = 0; i < mem->page_count; i++)
		if (bridge->driver->mask_memory(bridge, mem->memory[i], 0) & 0xffffff0000000ffcull)
			return -EINVAL;
	// Dirty cache lines must reach memory before the pages are seen through the aperture. The flag
	// spares memory that has already been flushed a second flush.
	if (!mem->is_flushed) {
		global_cache_flush();
		mem->is_flushed = true;
	}
	for (size_t i = 0; i < mem->page_count; i++) {
		u64 addr = bridge->driver->mask_memory(bridge, mem->memory[i], 0);
		u32 pte = gart_pte_encode(addr);
		// The read after each write makes sure that the posted write has landed before the TLB
		// flush below.
		writel(pte, bridge->gatt_table + pg_start + i);
		(void)readl(bridge->gatt_table + pg_start + i);
	}
	amd64_tlbflush(mem);
	return 0;
}

// Size, setup, cleanup, TLB flush and insertion are this driver's own; table allocation, masking,
// removal and page handling come from the generic AGP code.
const struct agp_bridge_driver amd_8151_driver = {
	.aperture_sizes = amd_8151_sizes,
	.num_aperture_sizes = 7,
	.size_type = U32_APER_SIZE,
	.needs_scratch_page = false,
	.masks = nullptr,
	.fetch_size = amd64_fetch_size,
	.configure = amd64_configure,
	.agp_enable = agp_generic_enable,
	.cleanup = amd64_cleanup,
	.tlb_flush = amd64_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = amd64_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

// 32 MiB << order in MiB; a negative order (a size field with too many
// bits) shrinks it instead of shifting out of range.
unsigned int order_mb(int order) { return order >= 0 ? 32u << order : 32u >> -order; }

// The northbridge's aperture, or the bridge's written into it.
int fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, int cap)
{
	u32 ctl = 0, basereg = 0;
	(void)pci_read_config_dword(nb, GART_APERTURE_CTL, &ctl);
	(void)pci_read_config_dword(nb, GART_APERTURE_BASE, &basereg);
	int nb_order = (int)gart_ctl_order(ctl);
	// A northbridge with a valid aperture is left untouched. The check may also claim the range as
	// agp_aperture_region.
	if (agp_aperture_valid(gart_base_reg_addr(basereg), gart_order_size(nb_order)))
		return 0;
	u16 apsize = 0;
	(void)pci_read_config_word(agp, cap + 0x14, &apsize);
	// All ones is what a config read gives when nothing answers.
	if (apsize == 0xffff)
		return -1;
	apsize &= 0xfff;
	// Any bit in the low byte implies the four high size bits, even if the register lacks some.
	// 0x720 becomes 0xf20 with five bits set, so the order is 7 - 5 = 2, or 128 MiB.
	if (apsize & 0xff)
		apsize |= 0xf00;
	int order = 7 - (int)hweight16(apsize);
	u32 lo = 0, hi = 0;
	(void)pci_read_config_dword(agp, 0x10, &lo);
	(void)pci_read_config_dword(agp, 0x14, &hi);
	u64 aper = (lo & 0xffc00000u) | ((u64)hi << 32);
	// A negative order must not reach the shift, hence the test first. If the range would run past
	// 4 GiB, the base is kept and the northbridge's order replaces the bridge's.
	if (order >= 0 && aper + gart_order_size(order) > four_gib) {
		dev_printk(KERN_INFO, &agp->dev, "aperture size %u MB is not right, using settings from NB\n", 32u << order);
		order = nb_order;
	}
	dev_printk(KERN_INFO, &agp->dev, "aperture from AGP @ %Lx size %u MB\n", (unsigned long long)aper,
		   order_mb(order));
	// Tested again because the order may have been replaced. The base is then stored in units of
	// 32 MiB: 0xe0000000 >> 25 is 0x70.
	if (order < 0 || !agp_aperture_valid(aper, gart_order_size(order)))
		return -1;
	(void)pci_write_config_dword(nb, GART_APERTURE_CTL, (u32)order << 1);
	(void)pci_write_config_dword(nb, GART_APERTURE_BASE, (u32)(aper >> 25));
	return 0;
}

// Fills k8_northbridges, which the size and shadow-register code reads, so it has to come before
// them in the probe. One northbridge without a usable aperture fails the whole probe.
int cache_nbs(struct pci_dev *pdev, int cap)
{
	if (cache_k8_northbridges() < 0)
		return -1;
	for (int i = 0; i < num_k8_northbridges; i++) {
		struct pci_dev *nb = k8_northbridges[i];
		if (fix_northbridge(nb, pdev, cap) < 0) {
			dev_printk(KERN_ERR, &nb->dev, "no usable aperture found\n");
			dev_printk(KERN_ERR, &nb->dev, "consider rebooting with iommu=memaper=2 to get a good aperture\n");
			return -1;
		}
	}
	return 0;
}

void amd8151_init(struct pci_dev *pdev, struct agp_bridge_data *bridge)
{
	const char *rev;
	switch (pdev->revision) {
	case 0x01: rev = "A0"; break;
	case 0x02: rev = "A1"; break;
	case 0x11: rev = "B0"; break;
	case 0x12: rev = "B1"; break;
	case 0x13: rev = "B2"; break;
	case 0x14: rev = "B3"; break;
	default: rev = "??"; break;
	}
	dev_printk(KERN_INFO, &pdev->dev, "AMD 8151 AGP Bridge rev %s\n", rev);
	// Steppings before B2 report 3.5 but are 3.0 bridges.
	if (pdev->revision < 0x13) {
		dev_printk(KERN_INFO, &pdev->dev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
		bridge->major_version = 3;
		bridge->minor_version = 0;
	}
}

int uli_agp_init(struct pci_dev *pdev)
{
	unsigned int size = (unsigned int)amd64_fetch_size();
	dev_printk(KERN_INFO, &pdev->dev, "setting up ULi AGP\n");
	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
	if (!dev1) {
		dev_printk(KERN_INFO, &pdev->dev, "can't find ULi secondary device\n");
		return -ENODEV;
	}
	bool known = false;
	// fetch_size yields 32 MiB or more, so of this list just 256, 128, 64 and 32 can match.
	for (unsigned int s : uli_sizes)
		known |= s == size;
	int ret = -ENODEV;
	if (!known) {
		dev_printk(KERN_INFO, &pdev->dev, "no ULi size found for %d\n", size);
	} else {
		u32 base = 0;
		(void)pci_read_config_dword(k8_northbridges[0], GART_APERTURE_BASE, &base);
		// The base field counts 32 MiB units, so any bit from 7 up means 4 GiB or more, which the
		// 32-bit registers cannot hold; ret then stays -ENODEV. A field of 0x70 becomes
		// 0xe0000000, and with 128 MiB the limit is 0xe7ffffff, the last byte inside.
		if (!((base & 0x7fff) >> 7)) {
			base = (base & 0x7fff) << 25;
			u32 bar = 0;
			(void)pci_read_config_dword(pdev, 0x10, &bar);
			(void)pci_write_config_dword(pdev, 0x10, (bar & ~bar_mem_mask) | base);
			(void)pci_write_config_dword(dev1, uli_htt_base, base);
			(void)pci_write_config_dword(dev1, uli_htt_limit, base + size * (u32)mib - 1);
			ret = 0;
		}
	}
	// Drops the reference pci_get_slot took, on success and failure alike.
	pci_dev_put(dev1);
	return ret;
}

int agp_amd64_probe(struct pci_dev *pdev, const struct pci_id_entry *)
{
	int cap = pci_find_capability(pdev, PCI_CAP_ID_AGP);
	if (!cap)
		return -ENODEV;
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;
	if (pdev->vendor == PCI_VENDOR_ID_AMD && pdev->device == device_amd_8151)
		amd8151_init(pdev, bridge);
	else
		dev_printk(KERN_INFO, &pdev->dev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);
	bridge->driver = &amd_8151_driver;
	bridge->dev = pdev;
	bridge->capndx = cap;
	(void)pci_read_config_dword(pdev, cap + PCI_AGP_STATUS, &bridge->mode);
	// Must precede the vendor setup below, which copies the base that this call may just have
	// written to the first northbridge.
	if (cache_nbs(pdev, cap) < 0) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	if (pdev->vendor == vendor_nvidia) {
		if (int err = nforce3_agp_init(pdev); err) {
			agp_put_bridge(bridge);
			return err;
		}
	}
	if (pdev->vendor == vendor_uli && uli_agp_init(pdev)) {
		agp_put_bridge(bridge);
		return -ENODEV;
	}
	// Set before the bridge is added and cleared again if that fails, so no pointer to a freed
	// bridge stays behind.
	dev_set_drvdata(&pdev->dev, bridge);
	if (int err = agp_add_bridge(bridge); err < 0) { // frees the bridge on failure
		dev_set_drvdata(&pdev->dev, nullptr);
		return err;
	}
	// Module init reads this count to tell whether registering the driver already found a bridge.
	amd64_agp_bridges_found++;
	return 0;
}

void agp_amd64_remove(struct pci_dev *pdev)
{
	auto *bridge = (struct agp_bridge_data *)dev_get_drvdata(&pdev->dev);
	// The region is released even when no bridge is attached. Its end is inclusive, hence the + 1,
	// and clearing the pointer keeps the exit path from releasing it again.
	if (agp_aperture_region) {
		release_mem_region(agp_aperture_region->start, agp_aperture_region->end - agp_aperture_region->start + 1);
		agp_aperture_region = nullptr;
	}
	if (!bridge)
		return;
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
	dev_set_drvdata(&pdev->dev, nullptr);
}

int agp_amd64_suspend(struct pci_dev *pdev, pm_message_t)
{
	(void)pci_save_state(pdev);
	(void)pci_set_power_state(pdev, PCI_D3hot);
	return 0;
}

// The device must be back in D0 before its config space is restored. The nForce3 shadow registers
// are then written anew, and translation is enabled last.
int agp_amd64_resume(struct pci_dev *pdev)
{
	(void)pci_set_power_state(pdev, PCI_D0);
	(void)pci_restore_state(pdev);
	if (pdev->vendor == vendor_nvidia)
		(void)nforce3_agp_init(pdev);
	return amd64_configure();
}

// Matches any subsystem but demands the exact host bridge class, as the mask covers every class
// bit.
#define ID(v, d) {v, d, PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST << 8, ~0u, 0}
const struct pci_id_entry agp_amd64_ids[] = {
	ID(PCI_VENDOR_ID_AMD, device_amd_8151), ID(vendor_uli, 0x1689), ID(vendor_via, 0x0282), ID(vendor_via, 0x3188),
	ID(vendor_via, 0x0204), ID(vendor_via, 0x0336), ID(vendor_via, 0x0238), ID(vendor_via, 0xb188),
	ID(vendor_nvidia, 0x00d1), ID(vendor_nvidia, 0x00e1), ID(vendor_sis, 0x0755), ID(vendor_sis, 0x0760),
	ID(vendor_uli, 0x1695), {},
};
#undef ID

struct pci_driver agp_amd64_pci_driver = {
	.name = "agpgart-amd64",
	.id_list = agp_amd64_ids,
	.probe = agp_amd64_probe,
	.remove = agp_amd64_remove,
	.suspend = agp_amd64_suspend,
	.resume = agp_amd64_resume,
};

bool k8_northbridge_present(void)
{
	const struct pci_id_entry ids[] = {{PCI_VENDOR_ID_AMD, 0x1103, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
					   {PCI_VENDOR_ID_AMD, 0x1203, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0},
					   {}};
	return pci_dev_present(ids);
}

} // namespace

module_param(agp_try_unsupported, bool, 0);

EXTERN_C_BEGIN

int amd64_agp_bridges_found;

// Returns 1 for a usable aperture and 0 otherwise. The claim comes last, so a range refused by an
// earlier test is never claimed.
int agp_aperture_valid(u64 base, u64 size)
{
	if (!base)
		return 0;
	// Ending exactly at 4 GiB is allowed: 0xe0000000 plus 512 MiB passes.
	if (base + size > four_gib) {
		printk(KERN_ERR "Aperture beyond 4GB. Ignoring.\n");
		return 0;
	}
	if (e820_any_mapped(base, base + size, E820_RAM)) {
		printk(KERN_ERR "Aperture pointing to e820 RAM. Ignoring.\n");
		return 0;
	}
	if (size < 32 * mib) {
		printk(KERN_ERR "Aperture too small (%d MB) than (%d MB)\n", (int)(size >> 20), 32);
		return 0;
	}
	// Some firmware puts a PCI mapping in the aperture; claiming it shows.
	if (!agp_aperture_region && !(agp_aperture_region = request_mem_region(base, size, "aperture"))) {
		printk(KERN_ERR "agpgart: Aperture conflicts with PCI mapping.\n");
		return 0;
	}
	return 1;
}

int nforce3_agp_init(struct pci_dev *pdev)
{
	unsigned int size = (unsigned int)amd64_fetch_size();
	dev_printk(KERN_INFO, &pdev->dev, "setting up Nforce3 AGP\n");
	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(11, 0));
	if (!dev1) {
		dev_printk(KERN_INFO, &pdev->dev, "can't find Nforce3 secondary device\n");
		return -ENODEV;
	}
	int i = 0;
	const int n = sizeof(nforce3_sizes) / sizeof(nforce3_sizes[0]);
	// Ends with i == n if the size has no row; 128 MiB stops at index 2, whose value is 0xc.
	while (i < n && nforce3_sizes[i].size != size)
		i++;
	if (i == n) {
		dev_printk(KERN_INFO, &pdev->dev, "no NForce3 size found for %d\n", size);
		pci_dev_put(dev1);
		return -ENODEV;
	}
	u32 tmp = 0;
	(void)pci_read_config_dword(dev1, nforce3_apsize, &tmp);
	(void)pci_write_config_dword(dev1, nforce3_apsize, (tmp & ~0xfu) | nforce3_sizes[i].value);
	u32 apbase = 0;
	(void)pci_read_config_dword(k8_northbridges[0], GART_APERTURE_BASE, &apbase);
	// Same 4 GiB test as for ULi: the field counts 32 MiB units, and the shadow registers are 32
	// bits wide.
	if ((apbase & 0x7fff) >> 7) {
		dev_printk(KERN_INFO, &pdev->dev, "aperture base > 4G\n");
		pci_dev_put(dev1);
		return -ENODEV;
	}
	apbase = (apbase & 0x7fff) << 25;
	u32 bar = 0;
	(void)pci_read_config_dword(pdev, 0x10, &bar);
	(void)pci_write_config_dword(pdev, 0x10, (bar & ~bar_mem_mask) | apbase);
	// The limit is the last byte of the aperture, and both base and limit pairs get the same
	// window.
	u32 limit = apbase + size * (u32)mib - 1;
	(void)pci_write_config_dword(dev1, nforce3_apbase1, apbase);
	(void)pci_write_config_dword(dev1, nforce3_aplimit1, limit);
	(void)pci_write_config_dword(dev1, nforce3_apbase2, apbase);
	(void)pci_write_config_dword(dev1, nforce3_aplimit2, limit);
	pci_dev_put(dev1);
	return 0;
}

int amd64_agp_module_init(void)
{
	if (agp_off)
		return -EINVAL;
	if (int err = __pci_register_driver(&agp_amd64_pci_driver, nullptr, "amd64_agp"); err < 0)
		return err;
	// Registration probes the listed devices that are present, so the count is already meaningful
	// here.
	if (amd64_agp_bridges_found)
		return 0;
	if (!agp_try_unsupported && !agp_try_unsupported_boot) {
		printk(KERN_INFO "agpgart: No supported AGP bridge found.\n");
		printk(KERN_INFO "agpgart: You can boot with agp=try_unsupported\n");
		return -ENODEV;
	}
	if (!k8_northbridge_present())
		return -ENODEV;
	struct pci_dev *dev = nullptr;
	// pci_get_device drops the reference on the device passed in and takes one on the device it
	// returns, so just the early return has to put it.
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev))) {
		if (!pci_find_capability(dev, PCI_CAP_ID_AGP))
			continue;
		// One bridge is driven.
		if (agp_amd64_probe(dev, nullptr) == 0) {
			pci_dev_put(dev);
			return 0;
		}
	}
	return -ENODEV;
}

// Built in, the driver is never unloaded; this is what an unload would run.
void amd64_agp_module_exit(void)
{
	// The region is cleared before unregistering, so a remove call made by that step finds nothing
	// left to release.
	if (agp_aperture_region) {
		release_mem_region(agp_aperture_region->start, agp_aperture_region->end - agp_aperture_region->start + 1);
		agp_aperture_region = nullptr;
	}
	pci_unregister_driver(&agp_amd64_pci_driver);
}

EXTERN_C_END
