// Intel integrated graphics (i810 to G45): the translation table (GTT)
// lives in the graphics device, behind its register window or a BAR of its
// own, and its first entries cover memory the BIOS stole for the display.
#include "intel_agp.h"
#include "intel_agp_regs.h"
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ioport.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/io.h>
#include <asm/ioremap.h>
#include <asm/page.h>

// The cast to long comes first, so the products are computed in long: KB(256) is 262144 and MB(1)
// is 1048576, both in bytes.
#define KB(x) ((long)(x) * 1024)
#define MB(x) (KB(x) * 1024)

// Each row holds the aperture in MiB, its number of 4 KiB pages and the page order of the table.
// 64 MiB is 16384 pages, and at 4 bytes each the table takes 64 KiB, which is order 4.
// intel_i810_fetch_size picks rows by position, so their order matters.
static constexpr struct aper_size_info_fixed intel_i810_sizes[2] = {
	{64, 16384, 4},
	// The 32 MiB aperture keeps the 64 MiB table order.
	{32, 8192, 4},
};
// intel_i830_fetch_size relies on row 0 being 128 MiB and row 1 being 64 MiB, while
// intel_i9xx_fetch_size searches by size. A new row therefore goes at the end, and
// num_aperture_sizes in INTEL_GTT_DRIVER grows with it.
static constexpr struct aper_size_info_fixed intel_i830_sizes[4] = {
	{128, 32768, 5},
	{64, 16384, 5},
	{256, 65536, 6},
	{512, 131072, 7},
};
// The mask_memory functions index this by mask type, so a row's position has to equal its type
// value: 1 for AGP_DCACHE_MEMORY, 2 for AGP_PHYS_MEMORY, 3 for INTEL_AGP_CACHED_MEMORY. Row 2
// carries the same bits as row 0.
static constexpr struct gatt_mask intel_i810_masks[4] = {
	{I810_PTE_VALID, 0},
	{I810_PTE_VALID | I810_PTE_LOCAL, AGP_DCACHE_MEMORY},
	{I810_PTE_VALID, 0},
	{I810_PTE_VALID | I830_PTE_SYSTEM_CACHED, INTEL_AGP_CACHED_MEMORY},
};

// ---- which part the bridge is ----

template <size_t N> static bool host_is(const u16 (&ids)[N])
{
	// The match is on the host bridge's device id, not on that of the graphics function.
	for (u16 id : ids)
		if (agp_bridge->dev->device == id)
			return true;
	return false;
}
// No id appears in two of these lists, so the family tests exclude one another and chains of them
// can run in any order. A bridge found in none of them takes the final else branch.
static constexpr u16 i915_ids[] = {0x2588, 0x2580, 0x2590, 0x2770, 0x27a0, 0x27ac};
static constexpr u16 i965_ids[] = {0x2970, 0x2980, 0x2990, 0x29a0, 0x2a00, 0x2a10};
static constexpr u16 g33_ids[] = {0x29b0, 0x29c0, 0x29d0};
static constexpr u16 g4x_ids[] = {0x2a40, 0x2e00, 0x2e10, 0x2e20, 0x2e30};
// The 830M and 845G count their stolen memory their own way.
static constexpr u16 i830_ids[] = {0x3575, 0x2560};
static bool is_i915(void) { return host_is(i915_ids); }
static bool is_i965(void) { return host_is(i965_ids); }
static bool is_g33(void) { return host_is(g33_ids); }
static bool is_g4x(void) { return host_is(g4x_ids); }

static struct device *bridge_dev(void) { return &agp_bridge->dev->dev; }

// Reads the graphics function's configuration space; gmch_control below reads the host bridge's.
static u32 gfx_config(int reg)
{
	u32 v = 0;
	(void)pci_read_config_dword(intel_agp_gmch_dev, reg, &v);
	return v;
}

static u16 gmch_control(void)
{
	u16 v = 0;
	(void)pci_read_config_word(agp_bridge->dev, I830_GMCH_CTRL, &v);
	return v;
}

// Depends on current_size, so the driver's fetch_size must have succeeded before anything that
// checks a range or fills the table.
static int table_entries(void) { return A_SIZE_FIX(agp_bridge->current_size)->num_entries; }

// The index refers to the running driver's own aperture_sizes. Previous and current size are set
// alike, so no change of size is pending afterwards.
static void set_fixed_size(int index)
{
	const auto *values = A_SIZE_FIX(agp_bridge->driver->aperture_sizes);
	agp_bridge->previous_size = agp_bridge->current_size = &values[index];
	agp_bridge->aperture_size_idx = index;
}

// [pg_start, pg_start + count) within the table, neither end wrapping.
static bool range_ok(long pg_start, size_t count, int entries)
{
	// Testing pg_start against entries first keeps the subtraction from going negative, and count
	// is never added to anything, so a huge one can't wrap. With 16384 entries and pg_start 16380,
	// a count of 4 passes and 5 fails.
	return pg_start >= 0 && pg_start <= entries && count <= (size_t)(entries - pg_start);
}

// The cast comes before the addition, so i counts 4-byte entries: pte(3) lies at registers +
// 0x1000c. The registers must be mapped.
static volatile u32 *pte(int i) { return (volatile u32 *)(intel_private.registers + I810_PTE_BASE) + i; }

// Clearing the pointer makes a second call do nothing and lets map_registers map afresh.
static void unmap_registers(void)
{
	if (intel_private.registers)
		iounmap(intel_private.registers);
	intel_private.registers = nullptr;
}

static void unmap_gtt(void)
{
	if (intel_private.gtt)
		iounmap(intel_private.gtt);
	intel_private.gtt = nullptr;
}

// ---- aperture size ----

static int intel_i810_fetch_size(void)
{
	// Returns the aperture in MiB, or 0 when the graphics memory select bits are clear; in that
	// case current_size is left as it was.
	u32 smram = 0;
	(void)pci_read_config_dword(agp_bridge->dev, I810_SMRAM_MISCC, &smram);
	if (!(smram & I810_GMS_MASK)) {
		dev_printk(KERN_WARNING, bridge_dev(), "i810 is disabled\n");
		return 0;
	}
	set_fixed_size((smram & I810_GFX_MEM_WIN_32M) ? 1 : 0);
	return A_SIZE_FIX(agp_bridge->current_size)->size;
}

static int intel_i830_fetch_size(void)
{
	// Only the 830M and 845G can have the smaller aperture.
	int index = host_is(i830_ids) && (gmch_control() & I830_GMCH_MEM_64M) ? 1 : 0;
	// Row 1 is the 64 MiB aperture. A bridge outside i830_ids gets 128 MiB whatever the control
	// word says.
	set_fixed_size(index);
	return A_SIZE_FIX(agp_bridge->current_size)->size;
}

static int intel_i9xx_fetch_size(void)
{
	// The aperture is BAR 2 of the graphics function, and its length tells the size, so no
	// register has to be decoded.
	const struct resource *r = &intel_agp_gmch_dev->resource[2];
	// The end is inclusive, hence the + 1. An unassigned resource of 0 to 0 would otherwise count
	// as one byte long, so it is taken as 0. A BAR from 0xd0000000 to 0xdfffffff gives 0x10000000,
	// which is 256 << 20 and selects row 2.
	u64 len = (r->start || r->end) && r->end >= r->start ? r->end - r->start + 1 : 0;
	const auto *values = A_SIZE_FIX(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++)
		if (len == (u64)values[i].size << 20) {
			set_fixed_size(i);
			return values[i].size;
		}
	// No row has exactly this length: current_size stays untouched and 0 reports the failure.
	return 0;
}

// ---- stolen memory ----

// The first GTT entries map what the BIOS took for the display, less the
// table itself and the 4 KiB page that follows it; nothing may be bound
// there.
static void intel_i830_init_gtt_entries(void)
{
	// finish_gtt calls this once the registers are mapped, since two of the cases below read them,
	// and after fetch_size, since the table's size may come from the aperture.
	u16 gmch = gmch_control();
	long size; // KiB kept by the table
	// The i965 reports its table size in the page table control register, the G33 in the bridge's
	// control word.
	if (is_i965()) {
		switch (readl(intel_private.registers + I810_PGETBL_CTL) & I965_PGETBL_SIZE_MASK) {
		case 0x0: size = 512; break;
		case 0x2: size = 256; break;
		case 0x4: size = 128; break;
		case 0x6: size = 1024; break;
		case 0x8: size = 2048; break;
		case 0xa: size = 1024 + 512; break;
		default:
			dev_printk(KERN_INFO, bridge_dev(), "unknown page table size, assuming 512KB\n");
			size = 512;
		}
	} else if (is_g33()) {
		switch (gmch & G33_PGETBL_SIZE_MASK) {
		case 0x100: size = 1024; break;
		case 0x200: size = 2048; break;
		default:
			dev_printk(KERN_INFO, bridge_dev(), "unknown page table size 0x%x, assuming 512KB\n",
				   gmch & G33_PGETBL_SIZE_MASK);
			size = 512;
		}
	} else if (is_g4x()) {
		size = 0; // the table lives apart from stolen memory
	} else {
		// 4 bytes of table per 4 KiB page: KiB of table = MiB of aperture.
		size = A_SIZE_FIX(agp_bridge->current_size)->size;
	}
	// The 4 is the page after the table, in KiB. An 830M with a 128 MiB aperture keeps 128 + 4 =
	// 132 KiB; with 1 MiB stolen, 1024 - 132 = 892 KiB remain, which makes 223 entries.
	size += 4;

	long stolen = 0; // bytes
	bool local = false;
	// The higher size codes below count only for the families these flags admit. On other bridges
	// they yield 0, which means no stolen memory.
	bool newer = is_i915() || is_i965() || is_g33() || is_g4x();
	bool g33_or_later = is_i965() || is_g33() || is_g4x();
	bool i965_or_later = is_i965() || is_g4x();
	if (host_is(i830_ids)) {
		switch (gmch & I830_GMCH_GMS_MASK) {
		case 0x10: {
			// Dedicated memory on its own channels, counted whole.
			static constexpr int ddt[4] = {0, 16, 32, 64};
			// Bit 5 selects one or two times the size that bits 3 and 4 pick from ddt. A value of
			// 0x30 gives 2 * 32 MiB = 64 MiB, or 16384 entries, with nothing taken off for the
			// table.
			u32 rdct = readl(intel_private.registers + I830_RDRAM_CHANNEL_TYPE) & 0xff;
			stolen = (((rdct >> 5) & 1) + 1) * MB(ddt[(rdct >> 3) & 3]);
			local = true;
			break;
		}
		case 0x20: stolen = KB(512) - KB(size); break;
		case 0x30: stolen = MB(1) - KB(size); break;
		case 0x40: stolen = MB(8) - KB(size); break;
		default: stolen = 0;
		}
	} else {
		long mb;
		// This mask is one bit wider than the 830M's, which is what makes codes from 0x80 up
		// reachable.
		switch (gmch & I855_GMCH_GMS_MASK) {
		case 0x10: mb = 1; break;
		case 0x20: mb = 4; break;
		case 0x30: mb = 8; break;
		case 0x40: mb = 16; break;
		case 0x50: mb = 32; break;
		case 0x60: mb = newer ? 48 : 0; break;
		case 0x70: mb = newer ? 64 : 0; break;
		case 0x80: mb = g33_or_later ? 128 : 0; break;
		case 0x90: mb = g33_or_later ? 256 : 0; break;
		case 0xa0: mb = i965_or_later ? 96 : 0; break;
		case 0xb0: mb = i965_or_later ? 160 : 0; break;
		case 0xc0: mb = i965_or_later ? 224 : 0; break;
		case 0xd0: mb = i965_or_later ? 352 : 0; break;
		default: mb = 0;
		}
		// A code without memory must stay 0 rather than become minus the table's size.
		stolen = mb ? MB(mb) - KB(size) : 0;
	}
	// The difference can still be negative: 1 MiB stolen with an i965 table of 2048 KiB gives 1024
	// - 2052. That counts as no stolen memory, so gtt_entries is never below 0.
	if (stolen > 0) {
		dev_printk(KERN_INFO, bridge_dev(), "detected %ldK %s memory\n", stolen / KB(1), local ? "local" : "stolen");
	} else {
		dev_printk(KERN_INFO, bridge_dev(), "no pre-allocated video memory detected\n");
		stolen = 0;
	}
	// One entry maps 4 KiB. The result is the first index that gtt_insert and gtt_remove accept,
	// and where the i830 and later begin filling with the scratch page.
	intel_private.gtt_entries = (int)(stolen / KB(4));
}

// ---- set-up ----

static void fill_scratch(volatile u32 *table, int from)
{
	// Points entries from the given index to the table's end at the scratch page, so an access to
	// an unbound part of the aperture lands there. The scratch_page value is written as it stands,
	// without mask_memory.
	if (!agp_bridge->driver->needs_scratch_page)
		return;
	int entries = table_entries();
	for (int i = from; i < entries; i++)
		writel((u32)agp_bridge->scratch_page, table + i);
	// Reading the last entry back pushes posted writes out to the device. It is skipped when the
	// loop wrote nothing.
	if (from < entries)
		(void)readl(table + entries - 1);
}

static void enable_pgetbl(void)
{
	// This leaves only the base and the enable bit in the register when the base is page aligned.
	// intel_i830_init_gtt_entries reads the i965 table size from its low bits, so the table has to
	// be created before this runs.
	writel((u32)agp_bridge->gatt_bus_addr | I810_PGETBL_ENABLED, intel_private.registers + I810_PGETBL_CTL);
	(void)readl(intel_private.registers + I810_PGETBL_CTL);
}

static int map_registers(unsigned long base)
{
	// Mapped once: a resume configures again.
	if (intel_private.registers)
		return 0;
	// On failure the pointer stays null, so a later call tries again.
	intel_private.registers = (u8 *)ioremap(base, I810_REGS_SIZE);
	return intel_private.registers ? 0 : -ENOMEM;
}

static int intel_i810_configure(void)
{
	// The mask clears the low 19 bits, which aligns the base to the 512 KiB that map_registers
	// maps.
	if (map_registers(gfx_config(I810_MMADDR) & 0xfff80000)) {
		dev_printk(KERN_ERR, bridge_dev(), "can't remap memory\n");
		return -ENOMEM;
	}
	if (readl(intel_private.registers + I810_DRAM_CTL) & I810_DRAM_ROW_0_SDRAM) {
		dev_printk(KERN_INFO, bridge_dev(), "detected 4MB dedicated video ram\n");
		// 4 MiB / 4 KiB = 1024 pages. intel_i810_alloc_by_type grants dedicated memory only for
		// exactly this count.
		intel_private.num_dcache_entries = 1024;
	}
	// The low four bits of a memory BAR are flags, not address.
	agp_bridge->gart_bus_addr = gfx_config(I810_GMADDR) & ~0xfu;
	// The i810's table is in system memory, allocated by agp_generic_create_gatt_table. This hands
	// the device its bus address; the entries themselves are then written through the register
	// window, not into that memory.
	enable_pgetbl();
	fill_scratch(pte(0), 0);
	global_cache_flush();
	return 0;
}

static void set_gmch_enabled(void)
{
	// Reading first and setting one bit keeps the stolen memory and aperture fields in the same
	// word.
	u16 gmch = gmch_control();
	(void)pci_write_config_word(agp_bridge->dev, I830_GMCH_CTRL, gmch | I830_GMCH_ENABLED);
}

static int intel_i830_configure(void)
{
	// The registers were mapped when the table was created, so creation has to come first.
	agp_bridge->gart_bus_addr = gfx_config(I810_GMADDR) & ~0xfu;
	set_gmch_enabled();
	enable_pgetbl();
	// Starting after the stolen entries keeps the BIOS's display mapping alive; filling from 0
	// would point the screen at the scratch page.
	fill_scratch(pte(0), intel_private.gtt_entries);
	global_cache_flush();
	intel_i830_setup_flush();
	return 0;
}

// The flush page: a 4 KiB bus address whose writes make the chipset drain
// its buffers. The BIOS may have placed it (enable bit set); otherwise one
// is taken from the bridge's bus and written to the register.
static void claim_flush_page(u64 addr)
{
	// The start is set even if the reservation fails, since intel_i9xx_setup_flush goes by it.
	// resource_valid only records whether clean-up has something to release.
	intel_private.ifp_resource.start = addr;
	intel_private.ifp_resource.end = addr + PAGE_SIZE - 1;
	// Some firmware reserves the page in its own tables, some not: the page
	// is used either way.
	intel_private.resource_valid = request_resource(&iomem_resource, &intel_private.ifp_resource) == 0;
}

static bool alloc_flush_page(u64 limit)
{
	// Asks for one page, page aligned, at or above pci_mem_start.
	int err = pci_bus_alloc_resource(agp_bridge->dev->bus, &intel_private.ifp_resource, PAGE_SIZE, PAGE_SIZE,
					 pci_mem_start, 0, pcibios_align_resource, agp_bridge->dev);
	// The allocation itself takes no upper limit, so the result is checked here and released again
	// if the register couldn't hold it. Only a page that was really obtained is released.
	if (err || intel_private.ifp_resource.end > limit) {
		if (!err)
			(void)release_resource(&intel_private.ifp_resource);
		dev_printk(KERN_ERR, bridge_dev(), "can't allocate flush page resource\n");
		// A start of 0 tells the caller that there is no page and lets the next set-up try again.
		intel_private.ifp_resource.start = intel_private.ifp_resource.end = 0;
		return false;
	}
	intel_private.resource_valid = true;
	return true;
}

static void intel_i9xx_setup_flush(void)
{
	// A start other than 0 means an earlier set-up found the page, so a repeated configure keeps
	// it and its mapping.
	struct resource *r = &intel_private.ifp_resource;
	if (r->start)
		return;
	r->name = "Intel Flush Page";
	r->flags = IORESOURCE_MEM;
	struct pci_dev *host = agp_bridge->dev;
	if (is_i965() || is_g33() || is_g4x()) {
		// The allocation path below writes the high dword before the low one, so the enable bit
		// goes in only when the whole address is in place.
		u32 lo = 0, hi = 0;
		(void)pci_read_config_dword(host, I965_IFPADDR + 4, &hi);
		(void)pci_read_config_dword(host, I965_IFPADDR, &lo);
		u64 addr = ((u64)hi << 32) | (lo & ~INTEL_IFP_ENABLE);
		// An enabled page at 0 would have the flush write over low memory.
		if ((lo & INTEL_IFP_ENABLE) && addr) {
			claim_flush_page(addr);
		} else if (alloc_flush_page(~0ull)) {
			(void)pci_write_config_dword(host, I965_IFPADDR + 4, (u32)(r->start >> 32));
			(void)pci_write_config_dword(host, I965_IFPADDR, (u32)r->start | INTEL_IFP_ENABLE);
		}
	} else {
		u32 temp = 0;
		(void)pci_read_config_dword(host, I915_IFPADDR, &temp);
		// The same test as above on a single dword: the enable bit is stripped, and an enabled
		// page at 0 is treated as not placed.
		u64 addr = temp & ~INTEL_IFP_ENABLE;
		if ((temp & INTEL_IFP_ENABLE) && addr)
			claim_flush_page(addr);
		else if (alloc_flush_page(0xffffffffull)) // a 32-bit register
			(void)pci_write_config_dword(host, I915_IFPADDR, (u32)r->start | INTEL_IFP_ENABLE);
	}
	// Having no flush page is not an error. The pointer stays null, intel_i915_chipset_flush does
	// nothing, and configure still succeeds.
	if (r->start) {
		intel_private.i9xx_flush_page = (u8 *)ioremap_nocache(r->start, PAGE_SIZE);
		if (!intel_private.i9xx_flush_page)
			dev_printk(KERN_INFO, bridge_dev(), "can't ioremap flush page - no chipset flushing");
	}
}

static int intel_i915_configure(void)
{
	// Same order as on the i830, but the entries are reached through the separately mapped GTT, so
	// create_gatt_table must have set both mappings.
	agp_bridge->gart_bus_addr = gfx_config(I915_GMADDR) & ~0xfu;
	set_gmch_enabled();
	enable_pgetbl();
	fill_scratch(intel_private.gtt, intel_private.gtt_entries);
	global_cache_flush();
	intel_i9xx_setup_flush();
	return 0;
}

// ---- the table in the graphics device ----

// What the GTT's base and size say about the table, once mapped.
static int finish_gtt(long gtt_size)
{
	int entries = table_entries();
	// A gtt_size of 0 skips the check, as for the i830, whose table sits in the register window. A
	// GTT of 256 KiB has 65536 entries and covers a 256 MiB aperture; 512 MiB needs 131072 and is
	// refused.
	if (gtt_size && entries > gtt_size / 4) {
		dev_printk(KERN_ERR, bridge_dev(), "GTT of %ld entries can't map a %dM aperture\n", gtt_size / 4,
			   A_SIZE_FIX(agp_bridge->current_size)->size);
		// The callers return this result directly, so both mappings are undone here.
		unmap_gtt();
		unmap_registers();
		return -EINVAL;
	}
	// The table stays where the register already places it. The base is kept in gatt_bus_addr, and
	// enable_pgetbl writes it back at configure time.
	u32 base = readl(intel_private.registers + I810_PGETBL_CTL) & 0xfffff000;
	global_cache_flush();
	intel_i830_init_gtt_entries();
	// There is no table in system memory to point at; entries go through the device's mappings
	// instead.
	agp_bridge->gatt_table_real = nullptr;
	agp_bridge->gatt_table = nullptr;
	agp_bridge->gatt_bus_addr = base;
	return 0;
}

static int intel_i830_create_gatt_table(struct agp_bridge_data *)
{
	// No GTT mapping is needed, because pte() reaches the entries inside the register window.
	if (map_registers(gfx_config(I810_MMADDR) & 0xfff80000))
		return -ENOMEM;
	return finish_gtt(0);
}

static int map_gtt(unsigned long base, long size)
{
	intel_private.gtt = (u32 *)ioremap(base, (unsigned long)size);
	if (!intel_private.gtt)
		return -ENOMEM;
	return 0;
}

static int intel_i915_create_gatt_table(struct agp_bridge_data *)
{
	long gtt_size = is_g33() ? MB(1) : KB(256);
	if (map_gtt(gfx_config(I915_PTEADDR) & ~0xfu, gtt_size))
		return -ENOMEM;
	// The GTT is already mapped at this point, so a failure here has to undo it.
	if (map_registers(gfx_config(I915_MMADDR) & 0xfff80000)) {
		unmap_gtt();
		return -ENOMEM;
	}
	return finish_gtt(gtt_size);
}

static int intel_i965_create_gatt_table(struct agp_bridge_data *)
{
	// The GTT follows the registers in BAR 0.
	unsigned long mmio = gfx_config(I915_MMADDR) & 0xfff00000;
	// The GTT's offset in the BAR equals its size: 512 KiB at +512 KiB, right after the mapped
	// registers, or 2 MiB at +2 MiB on the G4x.
	long gtt_size = is_g4x() ? MB(2) : KB(512);
	if (map_gtt(mmio + (unsigned long)gtt_size, gtt_size))
		return -ENOMEM;
	if (map_registers(mmio)) {
		unmap_gtt();
		return -ENOMEM;
	}
	return finish_gtt(gtt_size);
}

// No table was allocated; what a failed set-up left mapped goes.
static int intel_i830_free_gatt_table(struct agp_bridge_data *)
{
	// Both helpers skip a null pointer, so calling this after a clean-up is harmless.
	unmap_gtt();
	unmap_registers();
	return 0;
}

// ---- clean-up ----

static void intel_i810_cleanup(void)
{
	// The device must stop using the table before its system memory is freed. The read-back makes
	// sure the disabling write has arrived.
	if (intel_private.registers) {
		writel(0, intel_private.registers + I810_PGETBL_CTL);
		(void)readl(intel_private.registers + I810_PGETBL_CTL);
	}
	unmap_registers();
}

// The page table register is left alone, because the table belongs to the chip and not to memory
// that gets freed.
static void intel_i830_cleanup(void) { unmap_registers(); }

static void intel_i915_cleanup(void)
{
	// The page is unmapped before its address range is released, and the resource is cleared last
	// because the release still needs it.
	if (intel_private.i9xx_flush_page)
		iounmap(intel_private.i9xx_flush_page);
	intel_private.i9xx_flush_page = nullptr;
	if (intel_private.resource_valid)
		(void)release_resource(&intel_private.ifp_resource);
	intel_private.resource_valid = false;
	// The next set-up reads the flush page's register afresh.
	memset(&intel_private.ifp_resource, 0, sizeof(intel_private.ifp_resource));
	unmap_gtt();
	unmap_registers();
}

static void intel_i915_chipset_flush(struct agp_bridge_data *)
{
	// The write itself triggers the flush.
	if (intel_private.i9xx_flush_page)
		writel(1, intel_private.i9xx_flush_page);
}

// The graphics parts enable nothing and flush no TLB of their own.
static void intel_i810_agp_enable(struct agp_bridge_data *, u32) {}
static void intel_i810_tlbflush(struct agp_memory *) {}

// ---- entries ----

static unsigned long intel_i810_mask_memory(struct agp_bridge_data *bridge, unsigned long addr, int type)
{
	// The type here is a mask type, an index into masks, so callers convert an agp type with
	// agp_type_to_mask_type first.
	return addr | bridge->driver->masks[type].mask;
}

// Address bits 32-35 go into entry bits 4-7.
static unsigned long intel_i965_mask_memory(struct agp_bridge_data *bridge, unsigned long addr, int type)
{
	// A page address has bits 4-7 clear, so they are free to use. 0x345678000 >> 28 is 0x34, which
	// leaves 0x30; after the cast to u32 by the caller and with the valid bit, the entry is
	// 0x45678031.
	addr |= (addr >> 28) & 0xf0;
	return addr | bridge->driver->masks[type].mask;
}

static int intel_i830_type_to_mask_type(struct agp_bridge_data *, int type)
{
	// Types below the user range are already mask types. Of the user types, cached memory gets its
	// own mask and the rest are treated as normal memory.
	if (type < AGP_USER_TYPES)
		return type;
	if (type == AGP_USER_CACHED_MEMORY)
		return INTEL_AGP_CACHED_MEMORY;
	return 0;
}

static int intel_i810_insert_entries(struct agp_memory *mem, long pg_start, int type)
{
	int ret = -EINVAL, mask_type;
	// An empty block succeeds without touching the table; the read-back of the last entry further
	// down relies on at least one page.
	if (mem->page_count == 0) {
		ret = 0;
		goto out;
	}
	if (!range_ok(pg_start, mem->page_count, table_entries()))
		goto out;
	// Every entry is checked before the first is written, so -EBUSY leaves the table unchanged. An
	// entry is free if it is 0 or holds the scratch page.
	for (size_t j = 0; j < mem->page_count; j++) {
		u32 entry = readl(pte((int)(pg_start + (long)j)));
		if (entry && entry != (u32)agp_bridge->scratch_page) {
			ret = -EBUSY;
			goto out;
		}
	}
	// The type asked for must be the one the block was allocated with.
	if (type != (int)mem->type)
		goto out;
	mask_type = agp_bridge->driver->agp_type_to_mask_type(agp_bridge, type);
	switch (mask_type) {
	case AGP_DCACHE_MEMORY:
		// Dedicated memory: the entries name its pages by aperture offset.
		if (!mem->is_flushed)
			global_cache_flush();
		// At entry 256 the offset is 256 * 4096 = 0x100000, and with the local and valid bits the
		// entry becomes 0x100003. mem->memory is not used, since such a block has no page array.
		for (size_t i = 0; i < mem->page_count; i++) {
			long at = pg_start + (long)i;
			writel((u32)(at * 4096) | I810_PTE_LOCAL | I810_PTE_VALID, pte((int)at));
		}
		break;
	case AGP_PHYS_MEMORY:
	case AGP_NORMAL_MEMORY:
		// The CPU caches are written back before the device can reach the pages through the new
		// entries.
		if (!mem->is_flushed)
			global_cache_flush();
		for (size_t i = 0; i < mem->page_count; i++)
			writel((u32)agp_bridge->driver->mask_memory(agp_bridge, mem->memory[i], mask_type),
			       pte((int)(pg_start + (long)i)));
		break;
	default:
		goto out;
	}
	(void)readl(pte((int)(pg_start + (long)mem->page_count - 1)));
	agp_bridge->driver->tlb_flush(mem);
	ret = 0;
out:
	mem->is_flushed = true;
	return ret;
}

static int intel_i810_remove_entries(struct agp_memory *mem, long pg_start, int)
{
	if (mem->page_count == 0)
		return 0;
	if (!range_ok(pg_start, mem->page_count, table_entries()))
		return -EINVAL;
	// The scratch page replaces the old entries, which stops the device reaching the pages and
	// makes the range count as free for the next insert.
	for (size_t i = 0; i < mem->page_count; i++)
		writel((u32)agp_bridge->scratch_page, pte((int)(pg_start + (long)i)));
	(void)readl(pte((int)(pg_start + (long)mem->page_count - 1)));
	agp_bridge->driver->tlb_flush(mem);
	return 0;
}

// The i830 and later cannot be read back for free entries: the caller
// chooses offsets that hold nothing.
static int gtt_insert(volatile u32 *table, struct agp_memory *mem, long pg_start, int type)
{
	// Serves both table locations: the i830 passes the register window and the i915 and later pass
	// their GTT mapping.
	int ret = -EINVAL;
	if (mem->page_count == 0) {
		ret = 0;
		goto out;
	}
	// gtt_entries is at least 0, so a negative pg_start is also refused here.
	if (pg_start < intel_private.gtt_entries) {
		dev_printk(KERN_DEBUG, bridge_dev(), "pg_start == 0x%.8lx, intel_private.gtt_entries == 0x%.8x\n",
			   pg_start, intel_private.gtt_entries);
		dev_printk(KERN_INFO, bridge_dev(), "trying to insert into local/stolen memory\n");
		goto out;
	}
	if (!range_ok(pg_start, mem->page_count, table_entries()))
		goto out;
	if (type != (int)mem->type)
		goto out;
	{
		// The enclosing braces limit the scope of mask_type: C++ doesn't let the gotos above jump
		// past its initialisation to the label.
		int mask_type = agp_bridge->driver->agp_type_to_mask_type(agp_bridge, type);
		// The dedicated memory type is refused, as these parts have no path here for entries that
		// name pages by offset.
		if (mask_type != 0 && mask_type != AGP_PHYS_MEMORY && mask_type != INTEL_AGP_CACHED_MEMORY)
			goto out;
		if (!mem->is_flushed)
			global_cache_flush();
		for (size_t i = 0; i < mem->page_count; i++)
			writel((u32)agp_bridge->driver->mask_memory(agp_bridge, mem->memory[i], mask_type),
			       table + pg_start + (long)i);
	}
	(void)readl(table + pg_start + (long)mem->page_count - 1);
	agp_bridge->driver->tlb_flush(mem);
	ret = 0;
out:
	mem->is_flushed = true;
	return ret;
}

static int gtt_remove(volatile u32 *table, struct agp_memory *mem, long pg_start)
{
	if (mem->page_count == 0)
		return 0;
	// Writing the scratch page over these entries would take the display's memory away from it.
	if (pg_start < intel_private.gtt_entries) {
		dev_printk(KERN_INFO, bridge_dev(), "trying to disable local/stolen memory\n");
		return -EINVAL;
	}
	if (!range_ok(pg_start, mem->page_count, table_entries()))
		return -EINVAL;
	for (size_t i = 0; i < mem->page_count; i++)
		writel((u32)agp_bridge->scratch_page, table + pg_start + (long)i);
	(void)readl(table + pg_start + (long)mem->page_count - 1);
	agp_bridge->driver->tlb_flush(mem);
	return 0;
}

static int intel_i830_insert_entries(struct agp_memory *mem, long pg_start, int type)
{
	// The whole difference from the i915 pair below is the table: pte(0) here, intel_private.gtt
	// there.
	return gtt_insert(pte(0), mem, pg_start, type);
}
static int intel_i830_remove_entries(struct agp_memory *mem, long pg_start, int)
{
	return gtt_remove(pte(0), mem, pg_start);
}
static int intel_i915_insert_entries(struct agp_memory *mem, long pg_start, int type)
{
	return gtt_insert(intel_private.gtt, mem, pg_start, type);
}
static int intel_i915_remove_entries(struct agp_memory *mem, long pg_start, int)
{
	return gtt_remove(intel_private.gtt, mem, pg_start);
}

// ---- blocks of the chipset's own types ----

// Four contiguous uncached pages (a cursor image wants them in a row).
static void *i8xx_alloc_pages(void)
{
	// Order 2 is four pages. GFP_DMA32 keeps them below 4 GiB, which mem->physical, a u32, needs.
	unsigned long addr = __get_free_pages(GFP_KERNEL | GFP_DMA32, 2);
	if (!addr)
		return nullptr;
	// Attributes may have changed for some of the pages before the failure, so write-back is
	// restored before the pages are freed.
	if (set_memory_uc(addr, 4)) {
		(void)set_memory_wb(addr, 4);
		free_pages(addr, 2);
		return nullptr;
	}
	// Counts pages, not blocks, and i8xx_destroy_pages takes off the same four.
	atomic_add(4, &agp_bridge->current_memory_agp);
	return (void *)addr;
}

static void i8xx_destroy_pages(void *addr)
{
	(void)set_memory_wb((unsigned long)addr, 4);
	// By now the pages are write-back again; freed as uncached, they would stay so for their next
	// user.
	free_pages((unsigned long)addr, 2);
	atomic_sub(4, &agp_bridge->current_memory_agp);
}

static void destroy_one_page(void *addr)
{
	// Destruction has two stages, and the unmap has to come before the free.
	agp_bridge->driver->agp_destroy_page(addr, AGP_PAGE_DESTROY_UNMAP);
	agp_bridge->driver->agp_destroy_page(addr, AGP_PAGE_DESTROY_FREE);
}

static struct agp_memory *alloc_agpphysmem_i8xx(size_t pg_count, int)
{
	void *addr;
	// Other counts are refused, and intel_i810_free_by_type relies on that: it tells the two kinds
	// of allocation apart by a count of 4.
	switch (pg_count) {
	case 1: addr = agp_bridge->driver->agp_alloc_page(agp_bridge); break;
	case 4: addr = i8xx_alloc_pages(); break;
	default: return nullptr;
	}
	if (!addr)
		return nullptr;
	struct agp_memory *mem = agp_create_memory((int)pg_count);
	// The pages have no owner yet, so each kind is given back through its own routine.
	if (!mem) {
		if (pg_count == 4)
			i8xx_destroy_pages(addr);
		else
			destroy_one_page(addr);
		return nullptr;
	}
	// The pages are physically contiguous, so each address follows from the first: base, base +
	// 0x1000, and so on.
	for (size_t i = 0; i < pg_count; i++)
		mem->memory[i] = virt_to_phys(addr) + i * PAGE_SIZE;
	mem->page_count = pg_count;
	mem->num_scratch_pages = (int)pg_count;
	mem->type = AGP_PHYS_MEMORY;
	// The first page's bus-visible address, which stands for the whole block because the pages are
	// in a row.
	mem->physical = (u32)mem->memory[0];
	return mem;
}

static struct agp_memory *intel_i810_alloc_by_type(size_t pg_count, int type)
{
	if (type == AGP_DCACHE_MEMORY) {
		// The dedicated memory is handed out whole or not at all.
		if (pg_count != (size_t)intel_private.num_dcache_entries)
			return nullptr;
		struct agp_memory *mem = agp_create_memory(1);
		if (!mem)
			return nullptr;
		// Dedicated memory has no pages of ours behind it.
		mem->type = AGP_DCACHE_MEMORY;
		mem->page_count = pg_count;
		mem->num_scratch_pages = 0;
		// The insert path computes these entries from offsets, so the page array isn't needed.
		// intel_i810_free_by_type accordingly frees an array only for AGP_PHYS_MEMORY.
		agp_free_page_array(mem);
		return mem;
	}
	if (type == AGP_PHYS_MEMORY)
		return alloc_agpphysmem_i8xx(pg_count, type);
	return nullptr;
}

static struct agp_memory *intel_i830_alloc_by_type(size_t pg_count, int type)
{
	// Unlike the i810, these parts offer no dedicated memory type here.
	if (type == AGP_PHYS_MEMORY)
		return alloc_agpphysmem_i8xx(pg_count, type);
	return nullptr;
}

static void intel_i810_free_by_type(struct agp_memory *mem)
{
	agp_free_key(mem->key);
	if (mem->type == AGP_PHYS_MEMORY) {
		// The first address is enough to free either kind, and it must be read before the page
		// array goes.
		void *va = phys_to_virt(mem->memory[0]);
		if (mem->page_count == 4)
			i8xx_destroy_pages(va);
		else
			destroy_one_page(va);
		agp_free_page_array(mem);
	}
	kfree(mem);
}

// ---- the tables ----

const struct agp_bridge_driver intel_810_driver = {
	.owner = nullptr,
	.aperture_sizes = intel_i810_sizes,
	.num_aperture_sizes = 2,
	.size_type = FIXED_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = true,
	.masks = intel_i810_masks,
	.fetch_size = intel_i810_fetch_size,
	.configure = intel_i810_configure,
	.agp_enable = intel_i810_agp_enable,
	.cleanup = intel_i810_cleanup,
	.tlb_flush = intel_i810_tlbflush,
	.mask_memory = intel_i810_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = intel_i810_insert_entries,
	.remove_memory = intel_i810_remove_entries,
	.alloc_by_type = intel_i810_alloc_by_type,
	.free_by_type = intel_i810_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
	.chipset_flush = nullptr,
};

// The i830 and later: the table is the chip's, behind the registers or in
// a BAR of its own.
#define INTEL_GTT_DRIVER(name, fetch, config, clean, mask, create, insert, remove, flush)                               \
	const struct agp_bridge_driver name = {                                                                         \
		.owner = nullptr,                                                                                       \
		.aperture_sizes = intel_i830_sizes,                                                                     \
		.num_aperture_sizes = 4,                                                                                \
		.size_type = FIXED_APER_SIZE,                                                                           \
		.cant_use_aperture = false,                                                                             \
		.needs_scratch_page = true,                                                                             \
		.masks = intel_i810_masks,                                                                              \
		.fetch_size = fetch,                                                                                    \
		.configure = config,                                                                                    \
		.agp_enable = intel_i810_agp_enable,                                                                    \
		.cleanup = clean,                                                                                       \
		.tlb_flush = intel_i810_tlbflush,                                                                       \
		.mask_memory = mask,                                                                                    \
		.cache_flush = global_cache_flush,                                                                      \
		.create_gatt_table = create,                                                                            \
		.free_gatt_table = intel_i830_free_gatt_table,                                                          \
		.insert_memory = insert,                                                                                \
		.remove_memory = remove,                                                                                \
		.alloc_by_type = intel_i830_alloc_by_type,                                                              \
		.free_by_type = intel_i810_free_by_type,                                                                \
		.agp_alloc_page = agp_generic_alloc_page,                                                               \
		.agp_destroy_page = agp_generic_destroy_page,                                                           \
		.agp_type_to_mask_type = intel_i830_type_to_mask_type,                                                  \
		.chipset_flush = flush,                                                                                 \
	}

// The one driver here whose entries sit in the register window, so its create, insert and remove
// functions differ from those that follow.
INTEL_GTT_DRIVER(intel_830_gfx_driver, intel_i830_fetch_size, intel_i830_configure, intel_i830_cleanup,
		 intel_i810_mask_memory, intel_i830_create_gatt_table, intel_i830_insert_entries,
		 intel_i830_remove_entries, intel_i830_chipset_flush);
// The GTT has its own BAR, and entries carry plain 32-bit addresses.
INTEL_GTT_DRIVER(intel_915_driver, intel_i9xx_fetch_size, intel_i915_configure, intel_i915_cleanup,
		 intel_i810_mask_memory, intel_i915_create_gatt_table, intel_i915_insert_entries,
		 intel_i915_remove_entries, intel_i915_chipset_flush);
// Entries also carry address bits 32-35, and the GTT shares BAR 0 with the registers.
INTEL_GTT_DRIVER(intel_965_driver, intel_i9xx_fetch_size, intel_i915_configure, intel_i915_cleanup,
		 intel_i965_mask_memory, intel_i965_create_gatt_table, intel_i915_insert_entries,
		 intel_i915_remove_entries, intel_i915_chipset_flush);
// A mix of the two above: the i965's entry format with the i915's separate GTT BAR.
INTEL_GTT_DRIVER(intel_g33_driver, intel_i9xx_fetch_size, intel_i915_configure, intel_i915_cleanup,
		 intel_i965_mask_memory, intel_i915_create_gatt_table, intel_i915_insert_entries,
		 intel_i915_remove_entries, intel_i915_chipset_flush);
