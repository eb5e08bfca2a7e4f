// AGP memory blocks, their keys, and the generic flat GATT of 32-bit
// entries that most chipsets use.
#include <quarn/agp_backend.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <quarn/vmalloc.h>
#include <asm/cacheflush.h>
#include <asm/io.h>
#include <asm/page.h>
#include <quarn/panic.h>

// Supplies the common half of an AGP driver: hooks for an agp_bridge_driver table to point at, and
// the block calls that work through those hooks. A block gets a key and an array of physical page
// addresses, then is bound at an entry offset, unbound and freed. Binding through the generic hook
// writes one masked 32-bit entry per page into the GATT, where an entry equal to scratch_page
// counts as free. Size detection has to run before table creation, which starts from the row it
// picked. The configure hook follows creation, because it writes gatt_bus_addr and a possibly
// reduced current_size to the bridge.
constexpr struct aper_size_info_16 agp3_generic_sizes[10] = {
	{4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xc00}, {512, 131072, 7, 0xe00},
	{256, 65536, 6, 0xf00},	    {128, 32768, 5, 0xf20},   {64, 16384, 4, 0xf30},   {32, 8192, 3, 0xf38},
	{16, 4096, 2, 0xf3c},	    {8, 2048, 1, 0xf3e},
};
EXPORT_SYMBOL(agp3_generic_sizes);

// ---- the AGP 3.0 registers ----

namespace {
// Offsets from the AGP capability, not absolute config addresses: capndx is added at each use, so
// it must be set before any of these hooks runs.
constexpr int AGP3_CTRL = 0x10, AGP3_APSIZE = 0x14, AGP3_GARTLO = 0x18;
constexpr u32 AGP3_CTRL_GTLBEN = 1u << 7, AGP3_CTRL_APERENB = 1u << 8;
} // namespace

extern "C" int agp3_generic_fetch_size(void)
{
	u16 temp_size = 0;
	(void)pci_read_config_word(agp_bridge->dev, agp_bridge->capndx + AGP3_APSIZE, &temp_size);
	const struct aper_size_info_16 *values = A_SIZE_16(agp_bridge->driver->aperture_sizes);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
		// The register must equal a row's size_value exactly: 0xf00 picks the 256 row with 65536
		// entries. A value outside the table returns 0 and leaves the size fields as they were.
		if (temp_size == values[i].size_value) {
			// Both start at the size found in the register; current_size alone may shrink later,
			// when the table is created.
			agp_bridge->previous_size = agp_bridge->current_size = &values[i];
			agp_bridge->aperture_size_idx = i;
			return values[i].size;
		}
	}
	return 0;
}

extern "C" int agp3_generic_configure(void)
{
	// current_size must point into an aper_size_info_16 table. Size and table address are written
	// before the last write turns on the aperture and the translation cache together.
	const struct aper_size_info_16 *current_size = A_SIZE_16(agp_bridge->current_size);
	u32 temp = 0;
	(void)pci_read_config_dword(agp_bridge->dev, 0x10, &temp);
	// The low four bits of a memory BAR are flags, not address: 0xe0000008 gives 0xe0000000.
	agp_bridge->gart_bus_addr = temp & ~0xfu;
	(void)pci_write_config_word(agp_bridge->dev, agp_bridge->capndx + AGP3_APSIZE, current_size->size_value);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_GARTLO, (u32)agp_bridge->gatt_bus_addr);
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, &temp);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL,
				     temp | AGP3_CTRL_APERENB | AGP3_CTRL_GTLBEN);
	return 0;
}

// Clearing and setting the enable bit again drops the translation cache.
extern "C" void agp3_generic_tlbflush(struct agp_memory *)
{
	u32 ctrl = 0;
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, &ctrl);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, ctrl & ~AGP3_CTRL_GTLBEN);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, ctrl);
}

extern "C" void agp3_generic_cleanup(void)
{
	// Only the aperture enable bit is dropped; the size and table address registers keep what
	// configure wrote.
	u32 ctrl = 0;
	(void)pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, &ctrl);
	(void)pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGP3_CTRL, ctrl & ~AGP3_CTRL_APERENB);
}

// ---- keys ----

extern "C" int agp_get_key(void)
{
	if (!agp_bridge || !agp_bridge->key_list)
		return -1;
	// Takes the lowest clear bit: with 0, 1 and 3 in use the result is 2. Test and set are one
	// atomic step, so two callers cannot get the same key. When all are taken the result is -1, as
	// it is without a bridge.
	for (int bit = 0; bit < AGP_MAX_KEYS; bit++)
		if (!test_and_set_bit((unsigned long)bit, agp_bridge->key_list))
			return bit;
	return -1;
}

extern "C" void agp_free_key(int key)
{
	// The range test also lets a failed key of -1 be passed in without touching memory outside the
	// bitmap.
	if (key < 0 || key >= AGP_MAX_KEYS || !agp_bridge || !agp_bridge->key_list)
		return;
	clear_bit((unsigned long)key, agp_bridge->key_list);
}
EXPORT_SYMBOL(agp_free_key);

// ---- blocks ----

extern "C" void agp_alloc_page_array(size_t size, struct agp_memory *mem)
{
	mem->memory = nullptr;
	mem->vmalloc_flag = false;
	// Small arrays try the slab first, and quietly, because a failure here only leads to the
	// vmalloc fallback below.
	if (size <= 2 * AGP_PAGE_SIZE)
		mem->memory = (unsigned long *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
	if (!mem->memory) {
		// vmalloc does not clear its memory, hence the memset that gives both paths a zeroed
		// array.
		mem->memory = (unsigned long *)vmalloc(size);
		if (mem->memory)
			memset(mem->memory, 0, size);
		// Set even if vmalloc failed; callers detect failure by a null memory pointer, not by this
		// flag.
		mem->vmalloc_flag = true;
	}
}

extern "C" void agp_free_page_array(struct agp_memory *mem)
{
	// Each allocator must get its own memory back, so the flag recorded at allocation picks the
	// matching free.
	if (mem->vmalloc_flag)
		vfree(mem->memory);
	else
		kfree(mem->memory);
	mem->memory = nullptr;
}
EXPORT_SYMBOL(agp_free_page_array);

extern "C" struct agp_memory *agp_create_memory(int scratch_pages)
{
	auto *mem = (struct agp_memory *)kzalloc(sizeof(struct agp_memory), GFP_KERNEL);
	if (!mem)
		return nullptr;
	// A block owns its key from here on, so each later failure has to give the key back before
	// freeing the structure.
	mem->key = agp_get_key();
	if (mem->key < 0) {
		kfree(mem);
		return nullptr;
	}
	agp_alloc_page_array((size_t)scratch_pages * AGP_PAGE_SIZE, mem);
	if (!mem->memory) {
		agp_free_key(mem->key);
		kfree(mem);
		return nullptr;
	}
	// type stays 0 from kzalloc, which is what sends the block down the page-destroying path of
	// agp_free_memory.
	mem->num_scratch_pages = scratch_pages;
	INIT_LIST_HEAD(&mem->mapped_list);
	return mem;
}
EXPORT_SYMBOL(agp_create_memory);

extern "C" struct agp_memory *agp_generic_alloc_user(size_t page_count, int type)
{
	int pages = (int)((page_count + 511) / 512);
	auto *mem = (struct agp_memory *)kzalloc(sizeof(struct agp_memory), GFP_KERNEL);
	if (!mem)
		return nullptr;
	mem->key = agp_get_key();
	if (mem->key < 0) {
		kfree(mem);
		return nullptr;
	}
	agp_alloc_page_array(page_count * sizeof(unsigned long) + 1, mem);
	if (!mem->memory) {
		agp_free_key(mem->key);
		kfree(mem);
		return nullptr;
	}
	mem->num_scratch_pages = pages;
	// No pages are allocated for a user block: the array is zeroed and the count starts at 0, for
	// the caller to fill in both.
	mem->page_count = 0;
	// The type must be stored, since agp_free_memory chooses how to release the block by it.
	mem->type = (u32)type;
	INIT_LIST_HEAD(&mem->mapped_list);
	return mem;
}
EXPORT_SYMBOL(agp_generic_alloc_user);

extern "C" void agp_generic_free_by_type(struct agp_memory *mem)
{
	// Releases the bookkeeping only. The pages listed in the array are not freed here.
	agp_free_page_array(mem);
	agp_free_key(mem->key);
	kfree(mem);
}
EXPORT_SYMBOL(agp_generic_free_by_type);

// For chipsets without block types of their own: agp_allocate_memory then returns null for a
// non-zero type below AGP_USER_TYPES.
extern "C" struct agp_memory *agp_generic_alloc_by_type(size_t, int) { return nullptr; }
EXPORT_SYMBOL(agp_generic_alloc_by_type);

extern "C" int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type)
{
	// User types share mask type 0 with ordinary memory. Other non-zero types pass through
	// unchanged, and the generic insert and remove refuse them.
	return type >= AGP_USER_TYPES ? 0 : type;
}
EXPORT_SYMBOL(agp_generic_type_to_mask_type);

extern "C" unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, unsigned long addr, int type)
{
	// The OR works because page addresses have their low bits clear: 0x12345000 with mask 0x17
	// becomes 0x12345017. The type is not consulted.
	if (bridge->driver->masks)
		return addr | bridge->driver->masks[0].mask;
	return addr;
}
EXPORT_SYMBOL(agp_generic_mask_memory);

extern "C" struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type)
{
	if (!bridge)
		return nullptr;
	// Compared this way round so that a huge count cannot wrap the sum.
	long cur = atomic_read(&bridge->current_memory_agp);
	// With a limit of 100 and 90 in use, 10 pages pass and 11 are refused. The first test keeps
	// the difference from going negative, which the cast would turn into a huge allowance.
	if (cur > bridge->max_memory_agp || page_count > (size_t)(bridge->max_memory_agp - cur))
		return nullptr;
	// User types are tested first, as they are non-zero too and would otherwise reach the
	// chipset's alloc_by_type hook.
	if (type >= AGP_USER_TYPES) {
		struct agp_memory *mem = agp_generic_alloc_user(page_count, (int)type);
		if (mem)
			mem->bridge = bridge;
		return mem;
	}
	if (type) {
		struct agp_memory *mem = bridge->driver->alloc_by_type(page_count, (int)type);
		if (mem)
			mem->bridge = bridge;
		return mem;
	}
	// Rounds up to 512 array entries per scratch page: 512 pages need one, 513 need two.
	int scratch_pages = (int)((page_count + 511) / 512);
	struct agp_memory *mem = agp_create_memory(scratch_pages);
	if (!mem)
		return nullptr;
	mem->bridge = bridge;
	for (size_t i = 0; i < page_count; i++) {
		void *addr = bridge->driver->agp_alloc_page(bridge);
		if (!addr) {
			// page_count covers just the pages stored so far, so a failure at index 4 destroys
			// pages 0 to 3 and releases the key and array.
			agp_free_memory(mem);
			return nullptr;
		}
		mem->memory[i] = virt_to_phys(addr);
		mem->page_count++;
	}
	return mem;
}
EXPORT_SYMBOL(agp_allocate_memory);

extern "C" void agp_free_memory(struct agp_memory *mem)
{
	if (!mem)
		return;
	// The GATT must stop pointing at the pages before they are given back.
	if (mem->is_bound)
		(void)agp_unbind_memory(mem);
	if (mem->type >= AGP_USER_TYPES) {
		agp_generic_free_by_type(mem);
		return;
	}
	if (mem->type) {
		// The chipset hook has to release everything, key and structure included, because nothing
		// after it runs for these types.
		mem->bridge->driver->free_by_type(mem);
		return;
	}
	const struct agp_bridge_driver *drv = mem->bridge->driver;
	if (mem->page_count && drv->agp_destroy_page) {
		// Two passes: the first restores normal caching on all the pages, the second frees them. A
		// page freed while still uncached would reach its next owner that way.
		for (size_t i = 0; i < mem->page_count; i++)
			drv->agp_destroy_page(phys_to_virt(mem->memory[i]), AGP_PAGE_DESTROY_UNMAP);
		for (size_t i = 0; i < mem->page_count; i++)
			drv->agp_destroy_page(phys_to_virt(mem->memory[i]), AGP_PAGE_DESTROY_FREE);
	}
	agp_free_key(mem->key);
	agp_free_page_array(mem);
	kfree(mem);
}
EXPORT_SYMBOL(agp_free_memory);

extern "C" int agp_bind_memory(struct agp_memory *mem, long pg_start)
{
	if (!mem)
		return -EINVAL;
	if (mem->is_bound) {
		printk(KERN_INFO "agpgart: memory %p is already bound!\n", (void *)mem);
		return -EINVAL;
	}
	struct agp_bridge_data *bridge = mem->bridge;
	// Flushed once in the block's life: the flag stays set across unbinding, so a later bind skips
	// this costly step.
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
	int ret = bridge->driver->insert_memory(mem, pg_start, (int)mem->type);
	if (ret)
		return ret;
	// State changes only after the hook succeeded, so a failed bind leaves the block unbound and
	// off the list.
	mem->is_bound = true;
	mem->pg_start = pg_start;
	spin_lock(&bridge->mapped_lock);
	// agp_rebind_memory walks this list to find the blocks to enter again; mapped_lock guards it.
	list_add(&mem->mapped_list, &bridge->mapped_list);
	spin_unlock(&bridge->mapped_lock);
	return 0;
}
EXPORT_SYMBOL(agp_bind_memory);

extern "C" int agp_unbind_memory(struct agp_memory *mem)
{
	if (!mem)
		return -EINVAL;
	if (!mem->is_bound) {
		printk(KERN_INFO "agpgart: memory %p was not bound!\n", (void *)mem);
		return -EINVAL;
	}
	struct agp_bridge_data *bridge = mem->bridge;
	int ret = bridge->driver->remove_memory(mem, mem->pg_start, (int)mem->type);
	// On failure the block stays marked as bound and stays on the list, matching the entries it
	// may still have.
	if (ret)
		return ret;
	mem->is_bound = false;
	mem->pg_start = 0;
	spin_lock(&bridge->mapped_lock);
	list_del(&mem->mapped_list);
	spin_unlock(&bridge->mapped_lock);
	return 0;
}
EXPORT_SYMBOL(agp_unbind_memory);

extern "C" int agp_rebind_memory(void)
{
	struct agp_bridge_data *bridge = agp_bridge;
	if (!bridge)
		return 0;
	int ret = 0;
	spin_lock(&bridge->mapped_lock);
	struct agp_memory *mem;
	// Each block goes back to the offset it was bound at. The walk stops at the first error and
	// returns it; an empty list gives 0.
	list_for_each_entry(mem, &bridge->mapped_list, mapped_list) {
		ret = bridge->driver->insert_memory(mem, mem->pg_start, (int)mem->type);
		if (ret)
			break;
	}
	spin_unlock(&bridge->mapped_lock);
	return ret;
}
EXPORT_SYMBOL(agp_rebind_memory);

// ---- pages ----

extern "C" void *agp_generic_alloc_page(struct agp_bridge_data *bridge)
{
	// GFP_DMA32 keeps the page below 4 GiB, so its address fits a 32-bit GATT entry.
	unsigned long addr = get_zeroed_page(GFP_KERNEL | GFP_DMA32);
	if (!addr)
		return nullptr;
	// The aperture reaches the page behind the processor's caches.
	if (set_memory_uc(addr, 1)) {
		free_page(addr);
		return nullptr;
	}
	// Counted only once the page is fully set up; agp_allocate_memory checks its limit against
	// this counter.
	atomic_inc(&bridge->current_memory_agp);
	return (void *)addr;
}
EXPORT_SYMBOL(agp_generic_alloc_page);

extern "C" void agp_generic_destroy_page(void *addr, int flags)
{
	if (!addr)
		return;
	// The flags are independent: unmapping restores write-back caching and leaves the page
	// allocated, while freeing returns it and lowers the counter. Unmap has to come first.
	if (flags & AGP_PAGE_DESTROY_UNMAP)
		(void)set_memory_wb((unsigned long)addr, 1);
	if (flags & AGP_PAGE_DESTROY_FREE) {
		free_page((unsigned long)addr);
		if (agp_bridge)
			atomic_dec(&agp_bridge->current_memory_agp);
	}
}
EXPORT_SYMBOL(agp_generic_destroy_page);

static void agp_ipi_handler(void *)
{
#ifndef QUARN_HOST
	// wbinvd writes back and invalidates the caches of the processor it runs on, which is why it
	// is sent to every CPU.
	__asm__ __volatile__("wbinvd" ::: "memory");
#endif
}

extern "C" void global_cache_flush(void)
{
	// The last argument waits for all handlers to finish, since callers go on to hand the memory
	// to the device.
	if (on_each_cpu(agp_ipi_handler, nullptr, 1))
		panic("agpgart: timed out waiting for the other CPUs!\n");
}
EXPORT_SYMBOL(global_cache_flush);

// ---- the generic GATT ----

static int size_row(const struct agp_bridge_data *bridge, int i, int *order, int *entries)
{
	const void *t = bridge->driver->aperture_sizes;
	// The size tables are untyped pointers, so size_type decides which row layout is read. It must
	// agree with the array the driver supplies.
	switch (bridge->driver->size_type) {
	case U8_APER_SIZE:
		*order = A_SIZE_8(t)[i].page_order;
		*entries = A_SIZE_8(t)[i].num_entries;
		return 0;
	case U16_APER_SIZE:
		*order = A_SIZE_16(t)[i].page_order;
		*entries = A_SIZE_16(t)[i].num_entries;
		return 0;
	case U32_APER_SIZE:
		*order = A_SIZE_32(t)[i].page_order;
		*entries = A_SIZE_32(t)[i].num_entries;
		return 0;
	default:
		return -EINVAL;
	}
}

static const void *size_row_ptr(const struct agp_bridge_data *bridge, int i)
{
	const void *t = bridge->driver->aperture_sizes;
	switch (bridge->driver->size_type) {
	case U8_APER_SIZE:
		return &A_SIZE_8(t)[i];
	case U16_APER_SIZE:
		return &A_SIZE_16(t)[i];
	case U32_APER_SIZE:
		return &A_SIZE_32(t)[i];
	default:
		return t;
	}
}

extern "C" int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *drv = bridge->driver;
	// A two-level table does not fit the single contiguous block built here.
	if (drv->size_type == LVL2_APER_SIZE)
		return -EINVAL;
	unsigned long table = 0;
	int order = 0, entries = 0;
	// A fixed aperture has one size, so there is no smaller row to fall back on.
	if (drv->size_type == FIXED_APER_SIZE) {
		order = A_SIZE_FIX(bridge->current_size)->page_order;
		entries = A_SIZE_FIX(bridge->current_size)->num_entries;
		table = __get_free_pages(GFP_KERNEL, (unsigned int)order);
	} else {
		// Smaller sizes until one fits.
		for (int i = bridge->aperture_size_idx; i < drv->num_aperture_sizes; i++) {
			(void)size_row(bridge, i, &order, &entries);
			// Rows must run from large to small. If the 256 row's order 6 (64 pages, 65536 entries
			// of 4 bytes) cannot be had, the 128 row is tried with order 5.
			table = __get_free_pages(GFP_KERNEL, (unsigned int)order);
			if (table) {
				bridge->aperture_size_idx = i;
				// Records the size really obtained, so that configure programs the bridge to match
				// the table.
				bridge->current_size = size_row_ptr(bridge, i);
				break;
			}
		}
	}
	if (!table)
		return -ENOMEM;
	bridge->gatt_table_real = (u32 *)table;
	// Dirty cache lines must be written back before the mapping turns uncached, or they could
	// later overwrite new entries.
	drv->cache_flush();
	if (set_memory_uc(table, 1 << order)) {
		free_pages(table, (unsigned int)order);
		// Cleared so that agp_generic_free_gatt_table does not free the pages a second time.
		bridge->gatt_table_real = nullptr;
		return -ENOMEM;
	}
	bridge->gatt_table = (u32 *)table;
	bridge->gatt_bus_addr = virt_to_phys((void *)table);
	for (int i = 0; i < entries; i++) {
		// Marks each entry as free in the sense agp_generic_insert_memory tests for. The read back
		// pushes the write out.
		writel((u32)bridge->scratch_page, bridge->gatt_table + i);
		(void)readl(bridge->gatt_table + i);
	}
	return 0;
}
EXPORT_SYMBOL(agp_generic_create_gatt_table);

extern "C" int agp_generic_free_gatt_table(struct agp_bridge_data *bridge)
{
	const struct agp_bridge_driver *drv = bridge->driver;
	if (drv->size_type == LVL2_APER_SIZE)
		return -EINVAL;
	// Nothing was created, or it has been freed already: calling again is harmless.
	if (!bridge->gatt_table_real)
		return 0;
	int order = 0, entries = 0;
	if (drv->size_type == FIXED_APER_SIZE)
		order = A_SIZE_FIX(bridge->current_size)->page_order;
	else
		(void)size_row(bridge, bridge->aperture_size_idx, &order, &entries);
	unsigned long table = (unsigned long)bridge->gatt_table_real;
	(void)set_memory_wb(table, 1 << order);
	free_pages(table, (unsigned int)order);
	bridge->gatt_table = bridge->gatt_table_real = nullptr;
	bridge->gatt_bus_addr = 0;
	return 0;
}
EXPORT_SYMBOL(agp_generic_free_gatt_table);

// The range [pg_start, pg_start + count) inside the usable entries, with
// neither end wrapping.
static bool gatt_range_ok(long pg_start, size_t count, long available)
{
	// The subtraction is reached only when it cannot go negative. With 16384 available and a start
	// of 16000, a count of 384 passes and 385 fails.
	return pg_start >= 0 && available >= 0 && pg_start <= available &&
	       count <= (size_t)(available - pg_start);
}

extern "C" int agp_generic_insert_memory(struct agp_memory *mem, long pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	// Reserved memory is kept in bytes and the aperture in entries, hence the division.
	long available = agp_aperture_entries(bridge) - agp_memory_reserved / AGP_PAGE_SIZE;
	if (type != (int)mem->type || bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	if (!gatt_range_ok(pg_start, mem->page_count, available))
		return -EINVAL;
	// All target entries are checked before the first is written, so -EBUSY leaves the table
	// unchanged.
	for (size_t j = 0; j < mem->page_count; j++)
		if (readl(bridge->gatt_table + pg_start + j) != (u32)bridge->scratch_page)
			return -EBUSY;
	if (!mem->is_flushed) {
		bridge->driver->cache_flush();
		mem->is_flushed = true;
	}
	// gatt_table points to 32-bit entries, so pg_start counts pages: page 10 is at byte offset 40.
	for (size_t i = 0; i < mem->page_count; i++)
		writel((u32)bridge->driver->mask_memory(bridge, mem->memory[i], (int)mem->type),
		       bridge->gatt_table + pg_start + i);
	(void)readl(bridge->gatt_table + pg_start + mem->page_count - 1);
	// Comes after the entries are written and read back, so that translations cached earlier are
	// not used for them.
	bridge->driver->tlb_flush(mem);
	return 0;
}
EXPORT_SYMBOL(agp_generic_insert_memory);

extern "C" int agp_generic_remove_memory(struct agp_memory *mem, long pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	if (!bridge)
		return -EINVAL;
	if (mem->page_count == 0)
		return 0;
	if (type != (int)mem->type || bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	long available = agp_aperture_entries(bridge) - agp_memory_reserved / AGP_PAGE_SIZE;
	if (!gatt_range_ok(pg_start, mem->page_count, available))
		return -EINVAL;
	// Writing scratch_page makes the entries free again for a later insert.
	for (size_t i = 0; i < mem->page_count; i++)
		writel((u32)bridge->scratch_page, bridge->gatt_table + pg_start + i);
	(void)readl(bridge->gatt_table + pg_start + mem->page_count - 1);
	bridge->driver->tlb_flush(mem);
	return 0;
}
EXPORT_SYMBOL(agp_generic_remove_memory);
