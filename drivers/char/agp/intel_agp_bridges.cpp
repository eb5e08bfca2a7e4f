// Intel host bridges whose GATT lies in system memory (the 440 and the
// 8xx parts): aperture sizes, set-up and clean-up of the bridge registers,
// and the TLB flush; the table itself is the generic one.
#include "intel_agp.h"
#include "intel_agp_regs.h"
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <asm/cacheflush.h>

// Drives the Intel bridges that keep their GATT in system memory, by filling operation tables with
// small register routines and the generic GATT functions. The fetch routine matches the size
// register against the driver's table and records the row in the global agp_bridge. The configure
// routine later writes that size, the table address and the enable bits, and clean-up disables AGP
// and restores the earlier size. Configure therefore needs both current_size and gatt_bus_addr to
// be set. The 845 also prepares an uncached page whose writes flush the chipset's buffers.
static constexpr struct aper_size_info_16 intel_generic_sizes[7] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
	{16, 4096, 2, 60},  {8, 2048, 1, 62},	 {4, 1024, 0, 63},
};
// Same values as the 440 table but with the 8-bit row type, because these bridges' size register
// is accessed as a byte. Rows run from large to small, as the fallback in
// agp_generic_create_gatt_table needs.
static constexpr struct aper_size_info_8 intel_8xx_sizes[7] = {
	{256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
	{16, 4096, 2, 60},  {8, 2048, 1, 62},	 {4, 1024, 0, 63},
};
// Stops at 32, so a register value of 60, 62 or 63 matches no row and the fetch returns 0.
static constexpr struct aper_size_info_8 intel_830mp_sizes[4] = {
	{256, 65536, 6, 0},
	{128, 32768, 5, 32},
	{64, 16384, 4, 48},
	{32, 8192, 3, 56},
};
// The size values are compared after masking: 0 selects 64 and 8 selects 32.
static constexpr struct aper_size_info_8 intel_815_sizes[2] = {
	{64, 16384, 4, 0},
	{32, 8192, 3, 8},
};
// Entry 0 is ORed into each page address by agp_generic_mask_memory, so a page at 0x00345000 is
// entered as 0x00345017.
static constexpr struct gatt_mask intel_generic_masks[] = {{0x00000017, 0}};

// ---- aperture size ----

static void set_current_size(const void *row, int index)
{
	// previous_size is what clean-up writes back. current_size may move to a smaller row if the
	// full table cannot be allocated.
	agp_bridge->previous_size = agp_bridge->current_size = row;
	// Must be the index of the same row: table creation starts its search here.
	agp_bridge->aperture_size_idx = index;
}

static int intel_fetch_size(void)
{
	u16 temp = 0;
	(void)pci_read_config_word(agp_bridge->dev, INTEL_APSIZE, &temp);
	const auto *values = A_SIZE_16(agp_bridge->driver->aperture_sizes);
	// Needs an exact match: 48 selects the 64 row. An unknown value returns 0 and leaves the
	// recorded size alone.
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++)
		if (temp == values[i].size_value) {
			set_current_size(&values[i], i);
			return values[i].size;
		}
	return 0;
}

static int fetch_size_8(u8 mask)
{
	u8 temp = 0;
	(void)pci_read_config_byte(agp_bridge->dev, INTEL_APSIZE, &temp);
	// Bits outside the mask are dropped before the comparison. With a mask of 8, a register value
	// of 0x0a is compared as 8 and selects the 32 row.
	temp &= mask;
	const auto *values = A_SIZE_8(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++)
		if (temp == values[i].size_value) {
			set_current_size(&values[i], i);
			return values[i].size;
		}
	return 0;
}

static int intel_8xx_fetch_size(void) { return fetch_size_8(0xff); }
// Only bit 3 of the 815's register selects the size.
static int intel_815_fetch_size(void) { return fetch_size_8(INTEL_815_APSIZE_MASK); }

// ---- TLB flush ----

static void intel_tlbflush(struct agp_memory *)
{
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2200);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2280);
}

static void intel_8xx_tlbflush(struct agp_memory *)
{
	// Switches the translation cache off and on again, which empties it. The register is read
	// before each write so that its other bits are kept.
	u32 temp = 0;
	(void)pci_read_config_dword(agp_bridge->dev, INTEL_AGPCTRL, &temp);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, temp & ~INTEL_AGPCTRL_GTLB_ENABLE);
	(void)pci_read_config_dword(agp_bridge->dev, INTEL_AGPCTRL, &temp);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, temp | INTEL_AGPCTRL_GTLB_ENABLE);
}

// The 820 keeps no translations of its own to drop.
static void intel_820_tlbflush(struct agp_memory *) {}

// ---- set-up ----

static void set_word_bits(int reg, u16 set, u16 clear)
{
	// Clears first and sets second, so a bit given in both arguments ends up set. Bits in neither
	// keep their value.
	u16 v = 0;
	(void)pci_read_config_word(agp_bridge->dev, reg, &v);
	(void)pci_write_config_word(agp_bridge->dev, reg, (u16)((v & ~clear) | set));
}

static void set_byte_bits(int reg, u8 set, u8 clear)
{
	// The byte-wide twin of set_word_bits, for registers that must not have their neighbour
	// rewritten.
	u8 v = 0;
	(void)pci_read_config_byte(agp_bridge->dev, reg, &v);
	(void)pci_write_config_byte(agp_bridge->dev, reg, (u8)((v & ~clear) | set));
}

static void read_aperture_base(void)
{
	u32 temp = 0;
	(void)pci_read_config_dword(agp_bridge->dev, INTEL_APBASE, &temp);
	// The low four bits of the base register are flags: 0xd0000008 gives an aperture at
	// 0xd0000000.
	agp_bridge->gart_bus_addr = temp & ~0xfu;
}

// What every 8xx bridge does first: size, aperture base, table base, and
// the control register cleared.
static void intel_8xx_common_configure(void)
{
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, A_SIZE_8(agp_bridge->current_size)->size_value);
	// Only reads the base; the address given by the firmware or the PCI code is kept.
	read_aperture_base();
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
}

static int intel_configure(void)
{
	(void)pci_write_config_word(agp_bridge->dev, INTEL_APSIZE, A_SIZE_16(agp_bridge->current_size)->size_value);
	// Records where the aperture lies. The table address goes in next, and AGP is enabled only
	// after both.
	read_aperture_base();
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0x2280);
	// Sets the enable bit and clears the sync bit in a single write, leaving the rest of the
	// register alone.
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, INTEL_440_NBXCFG_SYNC_OFF);
	// Clears whatever errors the firmware left latched.
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_440_ERRSTS_HI, 0x07);
	return 0;
}

static int intel_815_configure(void)
{
	// The 815 holds only bits 12-28 of the table's address: checked before
	// any register changes.
	if (agp_bridge->gatt_bus_addr & INTEL_815_ATTBASE_MASK) {
		dev_printk(KERN_EMERG, &agp_bridge->dev->dev, "gatt bus addr too high");
		// The caller gets an error with the size register still at its old value.
		return -EINVAL;
	}
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, A_SIZE_8(agp_bridge->current_size)->size_value);
	read_aperture_base();
	u32 addr = 0;
	(void)pci_read_config_dword(agp_bridge->dev, INTEL_ATTBASE, &addr);
	// The bits under the mask are kept from the register, and the check above made sure the table
	// address has none of them. The OR therefore cannot mix the two.
	addr = (addr & INTEL_815_ATTBASE_MASK) | (u32)agp_bridge->gatt_bus_addr;
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, addr);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
	// Enabled last, when size and table address are already in place.
	set_byte_bits(INTEL_8XX_AGPM, INTEL_8XX_AGPM_ENABLE, 0);
	return 0;
}

static int intel_820_configure(void)
{
	// Leaves the control register at 0, so the enable step has to follow this call.
	intel_8xx_common_configure();
	// The 820 has its enable bit in the AGPM byte register, and intel_820_cleanup clears it there.
	set_byte_bits(INTEL_8XX_AGPM, INTEL_8XX_AGPM_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_8XX_ERRSTS, 0x001c);
	return 0;
}

static int intel_830mp_configure(void)
{
	intel_8xx_common_configure();
	// Unlike the 820, this part is enabled through the NBXCFG word, which intel_8xx_cleanup clears
	// again.
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_830MP_ERRSTS, 0x001c);
	return 0;
}

static int intel_840_configure(void)
{
	// The common steps come first so that the bridge is enabled with a valid size and table
	// address. The 840, 850 and 860 routines differ only in the value they write to the error
	// status register.
	intel_8xx_common_configure();
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_8XX_ERRSTS, 0xc000);
	return 0;
}

static int intel_845_configure(void)
{
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, A_SIZE_8(agp_bridge->current_size)->size_value);
	// The aperture base is lost over a suspend: the first set-up keeps it
	// and a later one (on resume) writes it back.
	if (agp_bridge->apbase_config)
		(void)pci_write_config_dword(agp_bridge->dev, INTEL_APBASE, agp_bridge->apbase_config);
	else
		(void)pci_read_config_dword(agp_bridge->dev, INTEL_APBASE, &agp_bridge->apbase_config);
	// Runs after the base was saved or written back, so gart_bus_addr is right on resume as well.
	read_aperture_base();
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
	(void)pci_write_config_dword(agp_bridge->dev, INTEL_AGPCTRL, 0);
	set_byte_bits(INTEL_8XX_AGPM, INTEL_8XX_AGPM_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_8XX_ERRSTS, 0x001c);
	// Also reached on each resume, where it returns at once if the page already exists. A failure
	// to get the page is not reported and does not fail the set-up.
	intel_i830_setup_flush();
	return 0;
}

static int intel_850_configure(void)
{
	// Same order as the 840: size, aperture base and table address, then the enable bit.
	intel_8xx_common_configure();
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_8XX_ERRSTS, 0x001c);
	return 0;
}

static int intel_860_configure(void)
{
	// Must precede the enable bit, as it programs the table address the bridge will translate
	// through.
	intel_8xx_common_configure();
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, 0);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_8XX_ERRSTS, 0xf700);
	return 0;
}

static int intel_7505_configure(void)
{
	// The shortest of the 8xx set-ups: the enable bit follows and no error status is written.
	intel_8xx_common_configure();
	set_word_bits(INTEL_NBXCFG, INTEL_NBXCFG_AGP_ENABLE, 0);
	return 0;
}

// ---- clean-up ----

static void intel_cleanup(void)
{
	// AGP is disabled before the size changes, so the bridge does not translate with a size that
	// no longer fits its table.
	set_word_bits(INTEL_NBXCFG, 0, INTEL_NBXCFG_AGP_ENABLE);
	(void)pci_write_config_word(agp_bridge->dev, INTEL_APSIZE, A_SIZE_16(agp_bridge->previous_size)->size_value);
}

static void intel_8xx_cleanup(void)
{
	// Same order as intel_cleanup, but the size is written as a byte. previous_size must point
	// into an 8-bit table, or the wrong field would be read.
	set_word_bits(INTEL_NBXCFG, 0, INTEL_NBXCFG_AGP_ENABLE);
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, A_SIZE_8(agp_bridge->previous_size)->size_value);
}

static void intel_820_cleanup(void)
{
	// The counterpart of intel_820_configure: the enable bit is in AGPM here, so the NBXCFG
	// version would not turn it off.
	set_byte_bits(INTEL_8XX_AGPM, 0, INTEL_8XX_AGPM_ENABLE);
	(void)pci_write_config_byte(agp_bridge->dev, INTEL_APSIZE, A_SIZE_8(agp_bridge->previous_size)->size_value);
}

// ---- the 8xx flush page ----

constinit struct intel_gtt_private intel_private;

// Writes to an uncached page push the chipset's write buffers out; set up
// once and kept.
extern "C" void intel_i830_setup_flush(void)
{
	// i8xx_page doubles as the marker that set-up is done, which keeps repeated configure calls
	// from allocating another page.
	if (intel_private.i8xx_page)
		return;
	// On failure the fields stay zero: flushes then do nothing, and the next configure call tries
	// again.
	unsigned long page = get_zeroed_page(GFP_KERNEL | GFP_DMA32);
	if (!page)
		return;
	// A cached page would be of no use, since writes to it could stay in the processor's caches.
	// It is freed rather than kept.
	if (set_memory_uc(page, 1)) {
		free_page(page);
		return;
	}
	// Stored only after the page has become uncached, so a non-zero value means it is ready to
	// use.
	intel_private.i8xx_page = page;
	intel_private.i8xx_flush_page = (u32 *)page;
}

extern "C" void intel_i830_chipset_flush(struct agp_bridge_data *)
{
	// volatile keeps the compiler from dropping or merging stores that nothing ever reads.
	volatile u32 *pg = intel_private.i8xx_flush_page;
	if (!pg) // the page could not be had: nothing to flush through
		return;
	// Stores every second 32-bit word: 128 writes, 8 bytes apart, covering the first 1024 bytes of
	// the page. The sfence then orders them before any later store.
	for (u32 i = 0; i < 256; i += 2)
		pg[i] = i;
	__asm__ __volatile__("sfence" ::: "memory");
}

// ---- the tables ----

// The 8xx tables differ only in their sizes and chipset routines.
#define INTEL_8XX_DRIVER(name, sizes, fetch, config, clean, tlb, flush)                                               \
	const struct agp_bridge_driver name = {                                                                        \
		.owner = nullptr,                                                                                      \
		.aperture_sizes = sizes,                                                                               \
		.num_aperture_sizes = sizeof(sizes) / sizeof((sizes)[0]),                                              \
		.size_type = U8_APER_SIZE,                                                                             \
		.cant_use_aperture = false,                                                                            \
		.needs_scratch_page = false,                                                                           \
		.masks = intel_generic_masks,                                                                          \
		.fetch_size = fetch,                                                                                   \
		.configure = config,                                                                                   \
		.agp_enable = agp_generic_enable,                                                                      \
		.cleanup = clean,                                                                                      \
		.tlb_flush = tlb,                                                                                      \
		.mask_memory = agp_generic_mask_memory,                                                                \
		.cache_flush = global_cache_flush,                                                                     \
		.create_gatt_table = agp_generic_create_gatt_table,                                                    \
		.free_gatt_table = agp_generic_free_gatt_table,                                                        \
		.insert_memory = agp_generic_insert_memory,                                                            \
		.remove_memory = agp_generic_remove_memory,                                                            \
		.alloc_by_type = agp_generic_alloc_by_type,                                                            \
		.free_by_type = agp_generic_free_by_type,                                                              \
		.agp_alloc_page = agp_generic_alloc_page,                                                              \
		.agp_destroy_page = agp_generic_destroy_page,                                                          \
		.agp_type_to_mask_type = agp_generic_type_to_mask_type,                                                \
		.chipset_flush = flush,                                                                                \
	}

// size_type, the row type of aperture_sizes and the A_SIZE_16 casts in the fetch, configure and
// cleanup routines have to agree, because the table is passed around untyped. The row count is
// written by hand here and must follow the array. With no chipset_flush, this family has no write
// buffer flush to offer.
const struct agp_bridge_driver intel_440_driver = {
	.owner = nullptr,
	.aperture_sizes = intel_generic_sizes,
	.num_aperture_sizes = 7,
	.size_type = U16_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = false,
	.masks = intel_generic_masks,
	.fetch_size = intel_fetch_size,
	.configure = intel_configure,
	.agp_enable = agp_generic_enable,
	.cleanup = intel_cleanup,
	.tlb_flush = intel_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = agp_generic_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = agp_generic_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
	.chipset_flush = nullptr,
};

// Needs its own fetch routine for the masked size register and its own configure routine for the
// limited table address.
INTEL_8XX_DRIVER(intel_815_driver, intel_815_sizes, intel_815_fetch_size, intel_815_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, nullptr);
// The only table here with an empty TLB flush, and with the clean-up that works on AGPM.
INTEL_8XX_DRIVER(intel_820_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_820_configure, intel_820_cleanup,
		 intel_820_tlbflush, nullptr);
// Shares the unmasked fetch routine with the larger tables; only the shorter size list narrows
// what it accepts.
INTEL_8XX_DRIVER(intel_830_driver, intel_830mp_sizes, intel_8xx_fetch_size, intel_830mp_configure,
		 intel_8xx_cleanup, intel_8xx_tlbflush, nullptr);
// Differs from the 850 and 860 tables in the configure routine alone.
INTEL_8XX_DRIVER(intel_840_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_840_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, nullptr);
// The only table here with a chipset flush. It depends on intel_845_configure having set up the
// flush page.
INTEL_8XX_DRIVER(intel_845_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_845_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, intel_i830_chipset_flush);
// Shares the seven-row size table, so the aperture can fall back as far as 4 when memory is short.
INTEL_8XX_DRIVER(intel_850_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_850_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, nullptr);
INTEL_8XX_DRIVER(intel_860_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_860_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, nullptr);
// Takes the configure routine that leaves the error status alone; the other hooks are those of the
// 840.
INTEL_8XX_DRIVER(intel_7505_driver, intel_8xx_sizes, intel_8xx_fetch_size, intel_7505_configure, intel_8xx_cleanup,
		 intel_8xx_tlbflush, nullptr);
