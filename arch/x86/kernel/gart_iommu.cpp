// The GART as an IOMMU: the upper part of the aperture remaps buffers for
// devices that cannot reach them (or for all, when forced); an AGP driver
// keeps the lower part. Entries not in use point at a zeroed page, so a
// stray device access through a freed entry hits nothing live.
#include <quarn/agp_backend.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/cmdline.h>
#include <quarn/ctype.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/iommu-helper.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/sysdev.h>
#include <asm/cacheflush.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/page.h>

// Maps DMA buffers through the aperture's remapping table. gart_iommu_setup sizes the range,
// prepares the bitmap and table, and installs gart_dma_ops as its last step. A mapping reserves
// consecutive pages in the bitmap, writes their table entries and then calls gart_flush before the
// bus address is returned; buffers the device reaches directly keep their physical address unless
// remapping is forced. Unmapping puts the scratch entry back before it releases the bits. The
// bitmap, the search position and the pending flush share one lock, while table entries are
// written outside it by whoever holds their bits.
EXTERN_C_BEGIN
int gart_full_flush = 1;
// Set by option, or by setup when no AGP driver is available; the remapping range may then take
// the whole aperture.
int gart_no_agp;
// In bytes. Before setup it is the requested size, 0 for the default; afterwards it is the size in
// use, which gart_unmap_area takes as its bound.
unsigned long gart_remap_size;
u32 *agp_gatt_table;
EXPORT_SYMBOL(agp_gatt_table);
EXTERN_C_END

namespace {

constexpr u64 MIB = 1ull << 20;
constexpr u64 fallback_mask = 0xffffffffull; // requests without a device

DEFINE_IRQ_SPINLOCK(iommu_bitmap_lock);
// under iommu_bitmap_lock:
unsigned long *iommu_bitmap; // one bit per remapping page
unsigned long next_bit;	     // where the next search starts
bool need_flush;	     // a freed entry may still be cached
// set once at start-up:
unsigned long iommu_pages; // remapping pages
u64 iommu_bus_base;
u32 *iommu_gatt_base; // the first remapping entry
u32 scratch_entry;
bool gart_sysdev_registered;

// Smallest order whose block holds the bytes: with 4 KiB pages, 10000 bytes need order 2, or 16
// KiB.
unsigned int size_order(unsigned long bytes)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

u64 device_mask(struct device *dev)
{
	return dev && dev->dma_mask ? *dev->dma_mask : fallback_mask;
}

// The device's segment rules; the defaults while no driver sets its own.
unsigned long max_seg_size(struct device *) { return 65536; }
u64 seg_boundary(struct device *) { return 0xffffffffull; }

// Compares the address just past the buffer, so one that ends exactly at 4 GiB already fails a
// 32-bit mask and is remapped.
bool reachable(struct device *dev, u64 addr, size_t size) { return addr + size <= device_mask(dev); }
bool need_remap(struct device *dev, u64 addr, size_t size) { return dma_force_remap || !reachable(dev, addr, size); }

// Derived from the page and offset, which mapping leaves alone, so it can be recomputed after a
// failed attempt. The cast comes first to multiply in 64 bits.
u64 sg_phys_addr(const struct scatterlist *s) { return (u64)page_to_pfn(sg_page(s)) * PAGE_SIZE + s->offset; }

// Returns the first of a run of free pages, or -1. It only records that a flush is due; the caller
// must write the entries and then call gart_flush before a device uses the address.
long alloc_iommu(struct device *dev, unsigned long pages)
{
	u64 boundary = seg_boundary(dev);
	unsigned long base_index = (unsigned long)(((iommu_bus_base & boundary) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	// For the 4 GiB boundary this gives 0x100000 pages; base_index places the range within that
	// boundary, so that no run crosses it.
	unsigned long boundary_size = (unsigned long)((boundary + 1 + PAGE_SIZE - 1) >> PAGE_SHIFT);
	irqsave_guard guard(iommu_bitmap_lock);
	unsigned long offset = iommu_area_alloc(iommu_bitmap, iommu_pages, next_bit, (unsigned int)pages, base_index,
						boundary_size, 0);
	if (offset == ~0ul) {
		// Nothing was free from next_bit onwards, so the search restarts at 0, where old
		// translations may still be cached.
		need_flush = true;
		offset = iommu_area_alloc(iommu_bitmap, iommu_pages, 0, (unsigned int)pages, base_index, boundary_size,
					  0);
	}
	if (offset != ~0ul) {
		next_bit = offset + pages;
		// next_bit must stay below iommu_pages, the size of the bitmap it indexes.
		if (next_bit >= iommu_pages) {
			next_bit = 0;
			need_flush = true;
		}
	}
	if (gart_full_flush)
		need_flush = true;
	return offset == ~0ul ? -1 : (long)offset;
}

void free_iommu(unsigned long offset, unsigned long pages)
{
	irqsave_guard guard(iommu_bitmap_lock);
	iommu_area_free(iommu_bitmap, offset, (unsigned int)pages);
}

void gart_flush(void)
{
	// Testing and clearing need_flush under the lock keeps a request made meanwhile by another
	// processor from being lost.
	irqsave_guard guard(iommu_bitmap_lock);
	if (need_flush) {
		k8_flush_garts();
		need_flush = false;
	}
}

void gart_space_exhausted(struct device *dev, size_t size, int dir)
{
	printk(KERN_ERR "%s %s: PCI-DMA: Out of IOMMU space for %lu bytes\n", dev ? dev_driver_string(dev) : "",
	       dev ? dev_name(dev) : "", (unsigned long)size);
	// The caller gets bad_dma_address, which points at the pages set aside at the start of the
	// range. A transfer larger than those would run on into other buffers' mappings, so it panics
	// instead.
	if (size > PAGE_SIZE * GART_EMERGENCY_PAGES) {
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			panic("PCI-DMA: Memory would be corrupted\n");
		if (dir == DMA_TO_DEVICE)
			panic(KERN_ERR "PCI-DMA: Random memory would be DMAed\n");
	}
}

dma_addr_t dma_map_area(struct device *dev, u64 phys, size_t size, int dir)
{
	unsigned long npages = iommu_num_pages((unsigned long)phys, size);
	long page = alloc_iommu(dev, npages);
	if (page < 0) {
		// A device that reaches the buffer anyway was only being remapped because that was forced;
		// the physical address still works.
		if (reachable(dev, phys, size))
			return phys;
		if (dma_overflow_panic)
			panic("dma_map_area overflow %lu bytes\n", (unsigned long)size);
		gart_space_exhausted(dev, size, dir);
		return bad_dma_address;
	}
	u64 addr = phys;
	for (unsigned long i = 0; i < npages; i++, addr += PAGE_SIZE)
		iommu_gatt_base[page + i] = gart_pte_encode(addr);
	// The offset within the page is kept: 0x1000 bytes at 0x123456789 take two pages, and if the
	// first is page 40 the result is iommu_bus_base + 0x28789.
	return iommu_bus_base + (u64)page * PAGE_SIZE + (phys & ~PAGE_MASK);
}

dma_addr_t gart_map_always(struct device *dev, u64 phys, size_t size, int dir)
{
	dma_addr_t bus = dma_map_area(dev, phys, size, dir);
	gart_flush();
	return bus;
}

dma_addr_t gart_map_single_buf(struct device *dev, u64 phys, size_t size, int dir)
{
	if (!need_remap(dev, phys, size))
		return phys;
	return gart_map_always(dev, phys, size, dir);
}

void gart_unmap_area(struct device *, dma_addr_t addr, size_t size, int)
{
	// Addresses outside the range were handed out untranslated, and those in the first pages are
	// the error address; neither owns any entries.
	if (addr < iommu_bus_base + GART_EMERGENCY_PAGES * PAGE_SIZE || addr >= iommu_bus_base + gart_remap_size)
		return;
	unsigned long page = (unsigned long)((addr - iommu_bus_base) >> PAGE_SHIFT);
	unsigned long npages = iommu_num_pages((unsigned long)addr, size);
	// A length running past the range must not free what it does not own.
	if (page + npages > iommu_pages)
		npages = iommu_pages - page;
	// Entries are reset while the bits are still held. After the release another processor could
	// own the slot, and this loop would wipe its new mapping.
	for (unsigned long i = 0; i < npages; i++)
		iommu_gatt_base[page + i] = scratch_entry;
	free_iommu(page, npages);
}

void gart_unmap_sg_list(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		// A zero dma_length marks the end of a list that merging made shorter than nents.
		if (!s->dma_length || !s->length)
			break;
		gart_unmap_area(dev, s->dma_address, s->dma_length, dir);
	}
}

// One run of entries into consecutive remapping pages, output in sout.
int map_run(struct device *dev, struct scatterlist *start, int nelems, struct scatterlist *sout,
	    unsigned long pages, bool need)
{
	if (!need) {
		// Entries that need no remapping are never merged, so such a run has exactly one.
		BUG_ON(nelems != 1);
		sout->dma_address = start->dma_address;
		sout->dma_length = start->length;
		return 0;
	}
	long first = alloc_iommu(dev, pages);
	if (first < 0)
		return -1;
	unsigned long page = (unsigned long)first;
	struct scatterlist *s;
	int i;
	for_each_sg(start, s, nelems, i) {
		u64 phys = s->dma_address; // read before sout, which may be s, is written
		// Later entries must start on a page boundary, or the run would have a hole on the bus.
		// For example, 0x800 bytes at offset 0x800 followed by a full page become one segment of
		// 0x1800 bytes over two pages.
		BUG_ON(s != start && s->offset);
		if (s == start) {
			sout->dma_address = iommu_bus_base + (u64)page * PAGE_SIZE + s->offset;
			sout->dma_length = s->length;
		} else {
			sout->dma_length += s->length;
		}
		for (unsigned long n = iommu_num_pages(s->offset, s->length); n; n--, phys += PAGE_SIZE)
			iommu_gatt_base[page++] = gart_pte_encode(phys);
	}
	// The entries written must match the pages counted by gart_map_sg, or the run would spill into
	// another owner's pages or leave some unset.
	BUG_ON(page - (unsigned long)first != pages);
	return 0;
}

// Entry by entry, nothing merged: the fallback when a merged run found no room.
int map_sg_unmerged(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		u64 addr = sg_phys_addr(s);
		// Tests reachability alone and ignores dma_force_remap, so this pass takes pages just for
		// the buffers that cannot do without them.
		if (!reachable(dev, addr, s->length)) {
			addr = dma_map_area(dev, addr, s->length, dir);
			if (addr == bad_dma_address) {
				// Undoes the entries before i; entry i itself got no mapping.
				if (i > 0)
					gart_unmap_sg_list(dev, sg, i, dir);
				nents = 0;
				sg[0].dma_length = 0;
				break;
			}
		}
		s->dma_address = addr;
		s->dma_length = s->length;
	}
	gart_flush();
	return nents;
}

int gart_map_sg(struct device *dev, struct scatterlist *sg, int nents, int dir)
{
	if (nents == 0)
		return 0;
	// out counts finished segments and start is the index where the open run begins. sgmap, the
	// output entry, never gets ahead of the run being read, so the list can be rewritten in place.
	int out = 0, start = 0;
	struct scatterlist *start_sg = sg, *sgmap = sg, *ps = nullptr, *s;
	unsigned long pages = 0, seg_size = 0;
	bool need = false;
	const unsigned long max_seg = max_seg_size(dev);
	int i;
	for_each_sg(sg, s, nents, i) {
		u64 addr = sg_phys_addr(s);
		s->dma_address = addr;
		BUG_ON(s->length == 0);
		bool nextneed = need_remap(dev, addr, s->length);
		if (i > start) {
			// A run continues only page-aligned, remapped and within
			// the device's segment size.
			if (!dma_merge_sg || !nextneed || !need || s->offset || s->length + seg_size > max_seg ||
			    (ps->offset + ps->length) % PAGE_SIZE) {
				if (map_run(dev, start_sg, i - start, sgmap, pages, need) < 0)
					goto error;
				out++;
				seg_size = 0;
				sgmap = sg_next(sgmap);
				pages = 0;
				start = i;
				start_sg = s;
			}
		}
		seg_size += s->length;
		need = nextneed;
		pages += iommu_num_pages(s->offset, s->length);
		ps = s;
	}
	// The loop closes a run when the next one starts, so the last run is still open here.
	if (map_run(dev, start_sg, i - start, sgmap, pages, need) < 0)
		goto error;
	out++;
	gart_flush();
	// The segment after the last is given length 0, which is where gart_unmap_sg_list stops.
	if (out < nents) {
		sgmap = sg_next(sgmap);
		sgmap->dma_length = 0;
	}
	return out;
error:
	gart_flush();
	// Releases the out segments already mapped; the run that failed holds no pages.
	gart_unmap_sg_list(dev, sg, out, dir);
	// The unmerged pass needs shorter runs and may need fewer pages, so it can succeed where this
	// one failed.
	if (dma_force_remap || dma_merge_sg) {
		out = map_sg_unmerged(dev, sg, nents, dir);
		if (out > 0)
			return out;
	}
	if (dma_overflow_panic)
		panic("dma_map_sg: overflow on %lu pages\n", pages);
	gart_space_exhausted(dev, pages << PAGE_SHIFT, dir);
	for_each_sg(sg, s, nents, i)
		s->dma_address = bad_dma_address;
	return 0;
}

void wbinvd_local(void *) { __asm__ __volatile__("wbinvd" ::: "memory"); }

int gart_sysdev_resume(struct sys_device *) { return gart_resume_hook(); }
int gart_sysdev_suspend(struct sys_device *, pm_message_t) { return 0; }

struct sysdev_class gart_sysdev_class = {
	.name = "gart",
	.suspend = gart_sysdev_suspend,
	.resume = gart_sysdev_resume,
};
struct sys_device gart_sysdev = {.id = 0, .cls = &gart_sysdev_class};

// The table without an AGP driver: every northbridge must agree on a
// usable aperture.
int init_k8_gatt(struct agp_kern_info *info)
{
	printk(KERN_INFO "PCI-DMA: Disabling AGP.\n");
	u64 aper_base = 0, aper_size = 0;
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 ctl = 0, basereg = 0;
		(void)pci_read_config_dword(k8_northbridges[i], GART_APERTURE_CTL, &ctl);
		(void)pci_read_config_dword(k8_northbridges[i], GART_APERTURE_BASE, &basereg);
		u64 size = gart_order_size(gart_ctl_order(ctl));
		u64 base = gart_base_reg_addr(basereg);
		// One node that differs or has an unusable aperture rules out the hardware path, since all
		// nodes share a single table and base.
		if (base + size > (1ull << 32) || !size || (i && (base != aper_base || size != aper_size))) {
			printk(KERN_WARNING "PCI-DMA: More than 4GB of RAM and no IOMMU\n");
			printk(KERN_WARNING "falling back to iommu=soft.\n");
			return -1;
		}
		aper_base = base;
		aper_size = size;
	}
	// One 32-bit entry per page: a 64 MiB aperture has 16384 entries, 64 KiB in all.
	unsigned long gatt_size = (unsigned long)(aper_size >> PAGE_SHIFT) * sizeof(u32);
	unsigned int order = size_order(gatt_size);
	void *gatt = (void *)__get_free_pages(GFP_KERNEL, order);
	if (!gatt)
		panic("Cannot allocate GATT table");
	if (set_memory_uc((unsigned long)gatt, 1 << order))
		panic("Could not set GART PTEs to uncacheable pages");
	memset(gatt, 0, gatt_size);
	agp_gatt_table = (u32 *)gatt;
	// Registered once, so that resume sets the registers again; without it, translations would be
	// lost after a suspend.
	if (!gart_sysdev_registered) {
		if (sysdev_class_register(&gart_sysdev_class) || sysdev_register(&gart_sysdev))
			panic("Could not register gart_sysdev -- would corrupt data on next suspend");
		gart_sysdev_registered = true;
	}
	k8_flush_garts();
	printk(KERN_INFO "PCI-DMA: aperture base @ %x size %u KB\n", (unsigned int)aper_base,
	       (unsigned int)(aper_size >> 10));
	info->aper_base = (unsigned long)aper_base;
	// In megabytes, the unit gart_iommu_setup expects from either source of info.
	info->aper_size = (size_t)(aper_size >> 20);
	return 0;
}

// A negative order would shift the aperture's size out of range.
void gart_memaper_order(char *p, int *order)
{
	int n;
	if (get_option(&p, &n) && n >= 0)
		*order = n;
}

} // namespace

EXTERN_C_BEGIN

struct dma_mapping_ops gart_dma_ops = {
	.map_single = gart_map_single_buf,
	.map_simple = gart_map_always,
	.unmap_single = gart_unmap_area,
	.map_sg = gart_map_sg,
	.unmap_sg = gart_unmap_sg_list,
};

int gart_resume_hook(void)
{
	printk(KERN_INFO "PCI-DMA: Resuming GART IOMMU\n");
	// The aperture registers come before the enabling below, because this write clears the other
	// control bits. It is needed only when the boot check had changed what the firmware set.
	if (gart_resume_fix) {
		printk(KERN_INFO "PCI-DMA: Restoring GART aperture settings\n");
		for (int i = 0; i < num_k8_northbridges; i++) {
			(void)pci_write_config_dword(k8_northbridges[i], GART_APERTURE_CTL, (u32)gart_resume_order << 1);
			(void)pci_write_config_dword(k8_northbridges[i], GART_APERTURE_BASE, (u32)(gart_resume_base >> 25));
		}
	}
	for (int i = 0; i < num_k8_northbridges; i++)
		gart_enable_translation(k8_northbridges[i], __pa(agp_gatt_table));
	return 0;
}

void gart_parse_option(char *p)
{
	int arg;
	// A leading number is the size of the remapping range in bytes. It is parsed through a copy so
	// that the keyword tests below still see the start of the string.
	if (isdigit(*p)) {
		char *q = p;
		if (get_option(&q, &arg))
			gart_remap_size = (unsigned long)arg;
	}
	if (!strncmp(p, "fullflush", 9))
		gart_full_flush = 1;
	if (!strncmp(p, "nofullflush", 11))
		gart_full_flush = 0;
	if (!strncmp(p, "noagp", 5))
		gart_no_agp = 1;
	if (!strncmp(p, "noaperture", 10))
		gart_fix_aperture = 0;
	if (!strncmp(p, "force", 5) || !strncmp(p, "allowed", 7))
		iommu_aperture_allowed = 1;
	// "memaper" alone forces the block of RAM at the default order; "memaper=2" makes it 128 MB.
	if (!strncmp(p, "memaper", 7)) {
		gart_fallback_force = 1;
		if (p[7] == '=')
			gart_memaper_order(p + 8, &gart_fallback_order);
	}
}

void gart_disable_all(void)
{
	// Without an AGP driver and without these DMA operations installed, nothing here uses the
	// translation.
	if (!num_k8_northbridges || (gart_no_agp && dma_ops != &gart_dma_ops))
		return;
	for (int i = 0; i < num_k8_northbridges; i++) {
		u32 ctl = 0;
		(void)pci_read_config_dword(k8_northbridges[i], GART_APERTURE_CTL, &ctl);
		(void)pci_write_config_dword(k8_northbridges[i], GART_APERTURE_CTL, ctl & ~GART_CTL_ENABLE);
	}
}

void gart_iommu_setup(void)
{
	if (cache_k8_northbridges() < 0 || !num_k8_northbridges) {
		printk(KERN_INFO "PCI-GART: No AMD northbridge found.\n");
		return;
	}
	struct agp_kern_info info = {};
	if (!gart_no_agp) {
		// If either AGP call fails, setup goes on as if noagp had been given, and init_k8_gatt
		// supplies the table and info instead.
		if (amd64_agp_module_init() < 0 || agp_copy_info(agp_bridge, &info) < 0)
			gart_no_agp = 1;
		else
			agp_gatt_table = agp_bridge->gatt_table_real;
	}
	// Comes after the AGP start-up, so an AGP driver still gets the aperture when bounce buffers
	// do the DMA work.
	if (dma_bounce_on)
		return;
	if (dma_hw_remap_found && !gart_aperture_present)
		return;
	bool above_4g = highest_ram_pfn > 0x100000;
	// init_k8_gatt stands last because it allocates the table and registers the device; it runs
	// only once remapping is wanted and an aperture has been seen.
	if (dma_remap_off || (!dma_force_remap && !above_4g) || !gart_aperture_present ||
	    (gart_no_agp && init_k8_gatt(&info) < 0)) {
		if (above_4g) {
			printk(KERN_WARNING "More than 4GB of memory but GART IOMMU not available.\n");
			printk(KERN_WARNING "falling back to iommu=soft.\n");
		}
		return;
	}
	printk(KERN_INFO "PCI-DMA: using GART IOMMU.\n");
	u64 aper_size = (u64)info.aper_size * MIB;
	u64 size = gart_remap_size;
	if (!size) {
		// By default an AGP driver keeps half the aperture; without one, all of it is used.
		size = aper_size;
		if (!gart_no_agp)
			size /= 2;
	}
	if (size > aper_size)
		size = aper_size;
	u64 end = info.aper_base + size;
	// The distance from end to the next 2 MiB boundary, taken off the size: 65 MiB from an aligned
	// base has a pad of 1 MiB and leaves 64 MiB.
	u64 pad = ((end + (2 * MIB - 1)) & ~(2 * MIB - 1)) - end;
	// A size the padding would eat (or wrap) leaves no room: the default.
	if (pad + (GART_EMERGENCY_PAGES + 1) * PAGE_SIZE > size) {
		size = gart_no_agp ? aper_size : aper_size / 2;
		end = info.aper_base + size;
		pad = ((end + (2 * MIB - 1)) & ~(2 * MIB - 1)) - end;
	}
	size -= pad;
	if (size < 64 * MIB)
		printk(KERN_WARNING "PCI-DMA: Warning: Small IOMMU %luMB. Consider increasing the AGP aperture in BIOS\n",
		       (unsigned long)(size >> 20));
	gart_remap_size = (unsigned long)size;
	iommu_pages = (unsigned long)(size >> PAGE_SHIFT);
	unsigned long bitmap_bytes = iommu_pages / 8;
	unsigned int order = size_order(bitmap_bytes);
	iommu_bitmap = (unsigned long *)__get_free_pages(GFP_KERNEL, order);
	if (!iommu_bitmap)
		panic("Cannot allocate iommu bitmap\n");
	memset(iommu_bitmap, 0, PAGE_SIZE << order);
	// The first pages are marked used for good, so no mapping ever gets the address that stands
	// for an error.
	for (unsigned long i = 0; i < GART_EMERGENCY_PAGES; i++)
		__set_bit(i, iommu_bitmap);
	next_bit = 0;
	need_flush = false;
	agp_memory_reserved = (int)size;
	printk(KERN_INFO "PCI-DMA: Reserving %luMB of IOMMU area in the AGP aperture\n", (unsigned long)(size >> 20));

	// The range sits at the top of the aperture, and iommu_gatt_base skips the same number of
	// entries, so page i of the range is entry i of the table part.
	iommu_bus_base = info.aper_base + aper_size - size;
	bad_dma_address = iommu_bus_base;
	iommu_gatt_base = agp_gatt_table + ((aper_size - size) >> PAGE_SHIFT);

	// The processor must not hold lines of memory the devices now reach
	// through other addresses.
	(void)set_memory_np((unsigned long)__va(iommu_bus_base), (int)iommu_pages);
	(void)on_each_cpu(wbinvd_local, nullptr, 1);
	// Comes after the unmapping and the cache write-back on every processor, so no old cached line
	// is left to be written back over memory reached through the aperture.
	for (int i = 0; i < num_k8_northbridges; i++)
		gart_enable_translation(k8_northbridges[i], __pa(agp_gatt_table));

	void *scratch = (void *)get_zeroed_page(GFP_KERNEL);
	if (!scratch)
		panic("Cannot allocate iommu scratch page");
	scratch_entry = gart_pte_encode(__pa(scratch));
	// Starts behind the reserved pages, whose entries keep their former contents.
	for (unsigned long i = GART_EMERGENCY_PAGES; i < iommu_pages; i++)
		iommu_gatt_base[i] = scratch_entry;
	k8_flush_garts();
	// Installed last: from here on mappings can arrive, and they need the bitmap, the table and
	// the scratch entry ready.
	dma_ops = &gart_dma_ops;
}

EXTERN_C_END
