// The DMA mapping core: the operation table in use, the "iommu=" words,
// masks, coherent buffers and the direct operations used when nothing
// remaps.
#include <quarn/bug.h>
#include <quarn/cmdline.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/pci.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include <asm/calgary.h>
#include <asm/gart.h>
#include <asm/irqflags.h>
#include <asm/page.h>

// Sends DMA requests to a table of operations and supplies the direct table, whose bus addresses
// are the physical ones. The dma_* calls ask dma_get_ops for the table: the device's own, else
// dma_ops, else nommu_dma_ops. The globals carry the boot decisions: iommu_setup fills many of
// them from the command line, dma_remap_alloc_boot reads some and may set dma_ops, and
// dma_remap_init settles for direct mapping if dma_ops is still null. Coherent buffers are tried
// from the page allocator before the table is asked.
EXTERN_C_BEGIN
struct dma_mapping_ops *dma_ops;
dma_addr_t bad_dma_address;
// dma_dac_policy has three states: a positive value makes dma_supported refuse masks above 32
// bits, while 0 and the -1 of "usedac" let them through to the later checks.
int dma_force_remap, dma_merge_sg, dma_overflow_panic, dma_dac_policy, dma_force_sac, dma_remap_off;
int iommu_aperture_allowed, iommu_aperture_disabled;
int dma_hw_remap_found, dma_bounce_on;
int dma_calgary_wanted = 1;
unsigned long iommu_bio_merge;
// 128 << 20 is 134217728 bytes, or 128 MiB. dma_remap_alloc_boot gives back this many bytes at
// dma32_bootmem_ptr, so the value must match that block until then.
unsigned long dma32_reserve_size = 128ul << 20;
EXTERN_C_END

static_assert(sizeof(struct pci_dma_limits) == sizeof(struct device_dma_parameters) &&
		      __builtin_offsetof(struct pci_dma_limits, segment_boundary_mask) ==
			      __builtin_offsetof(struct device_dma_parameters, segment_boundary_mask),
	      "a PCI device's limits are its DMA parameters");

namespace {

// Requests without a device: a 32-bit device of the DMA zone.
extern struct device dma_fallback_device;
constinit struct device dma_fallback_device = {
	.dma_mask = &dma_fallback_device.coherent_dma_mask,
	.coherent_dma_mask = 0xffffffffull,
};

bool word_is(const char *p, const char *word, size_t n) { return !strncmp(p, word, n); }

// The smallest order whose 2^order pages hold size bytes. With 4 KiB pages, 20000 bytes need 5
// pages; 1, 2 and 4 fall short, so the order is 3. Size 0 gives order 0.
unsigned int pages_order(size_t size)
{
	unsigned long pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned int order = 0;
	while ((1ul << order) < pages)
		order++;
	return order;
}

struct page *dma_page_alloc(gfp_t gfp, unsigned int order)
{
	return order < MAX_ORDER ? alloc_pages(gfp, order) : nullptr;
}

dma_addr_t nommu_map_single(struct device *dev, u64 phys, size_t size, int direction)
{
	WARN_ON(size == 0);
	return nommu_check_addr("map_single", dev, phys, size) ? phys : bad_dma_address;
}

// Returns nents, since no entries are merged. One entry out of the device's reach fails the whole
// list with 0; the addresses already written need no undoing, because a direct mapping holds no
// resources.
int nommu_map_sg(struct device *dev, struct scatterlist *sg, int nents, int direction)
{
	WARN_ON(nents == 0 || sg[0].length == 0);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		s->dma_address = page_to_pfn(sg_page(s)) * PAGE_SIZE + s->offset;
		if (!nommu_check_addr("map_sg", dev, s->dma_address, s->length))
			return 0;
		s->dma_length = s->length;
	}
	return nents;
}

} // namespace

EXTERN_C_BEGIN

struct dma_mapping_ops nommu_dma_ops = {
	.map_single = nommu_map_single,
	.map_sg = nommu_map_sg,
	.is_phys = 1,
};

struct dma_mapping_ops *dma_get_ops(struct device *dev)
{
	if (dev && dev->archdata.dma_ops)
		return dev->archdata.dma_ops;
	// Before the boot choice only direct mapping exists.
	return dma_ops ? dma_ops : &nommu_dma_ops;
}

// Counts the pages a buffer touches, which its length alone does not tell: with 4 KiB pages, 0x20
// bytes at 0xff0 give (0xff0 + 0x20 + 0xfff) >> 12 = 2.
unsigned long iommu_num_pages(unsigned long addr, unsigned long len)
{
	return ((addr & ~PAGE_MASK) + len + PAGE_SIZE - 1) >> PAGE_SHIFT;
}
EXPORT_SYMBOL(iommu_num_pages);

int dma_supported(struct device *dev, u64 mask)
{
	if (mask > 0xffffffffull && dma_dac_policy > 0) {
		printk(KERN_INFO "%s %s: PCI: Disallowing DAC for device\n", dev_driver_string(dev), dev_name(dev));
		return 0;
	}
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	if (ops->dma_supported)
		return ops->dma_supported(dev, mask);
	if (mask < 0xffffffull)
		return 0;
	if (dma_force_sac && mask >= 0xffffffffffull) {
		printk(KERN_INFO "%s %s: Force SAC with mask %Lx\n", dev_driver_string(dev), dev_name(dev),
		       (unsigned long long)mask);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(dma_supported);

int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dev->dma_mask || !dma_supported(dev, mask))
		return -EIO;
	*dev->dma_mask = mask;
	return 0;
}
EXPORT_SYMBOL(dma_set_mask);

// Picks a zone from the device's coherent mask, allocates, then checks where the pages landed.
// Pages within reach are returned directly unless remapping is forced; the other outcomes are a
// retry in the DMA zone, the table's alloc_coherent, or map_simple on the same pages.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	gfp &= ~(GFP_ZONE_DMA | GFP_ZONE_HIGHMEM | GFP_ZONE_DMA32);
	if (!dev) {
		dev = &dma_fallback_device;
		gfp |= GFP_ZONE_DMA;
	}
	u64 mask = dev->coherent_dma_mask;
	if (!mask)
		mask = (gfp & GFP_ZONE_DMA) ? 0xffffffull : 0xffffffffull;
	if (!dev->dma_mask)
		return nullptr;
	if (mask <= 0xffffffffull && !(gfp & GFP_ZONE_DMA))
		gfp |= GFP_ZONE_DMA32;
	if ((gfp & GFP_ZONE_DMA) || mask < 0xffffffffull)
		gfp |= GFP_NO_RETRY;
	const unsigned int order = pages_order(size);
	for (;;) {
		struct page *page = dma_page_alloc(gfp, order);
		if (!page)
			return nullptr;
		u64 phys = (u64)page_to_pfn(page) * PAGE_SIZE;
		bool high = phys + size >= mask;
		bool remap = dma_force_remap && !(gfp & GFP_ZONE_DMA);
		if (!remap && high) {
			__free_pages(page, order);
			// With mask 0x3fffffff, pages at 0x50000000 are too high, so the DMA zone is asked
			// next. GFP_ZONE_DMA is then set in gfp, which keeps this branch from being taken
			// twice.
			if (mask < 0xffffffffull && !(gfp & GFP_ZONE_DMA)) {
				gfp = (gfp & ~GFP_ZONE_DMA32) | GFP_ZONE_DMA;
				continue;
			}
			if (!ops->alloc_coherent)
				return nullptr;
			return ops->alloc_coherent(dev, size, dma_handle, gfp & ~(GFP_ZONE_DMA | GFP_ZONE_DMA32));
		}
		void *memory = page_address(page);
		memset(memory, 0, size);
		if (!remap) {
			*dma_handle = phys;
			return memory;
		}
		if (ops->alloc_coherent) {
			__free_pages(page, order);
			return ops->alloc_coherent(dev, size, dma_handle, gfp & ~(GFP_ZONE_DMA | GFP_ZONE_DMA32));
		}
		if (ops->map_simple) {
			*dma_handle = ops->map_simple(dev, phys, size, DMA_BIDIRECTIONAL);
			if (*dma_handle != bad_dma_address)
				return memory;
		}
		// Reached when the table has neither alloc_coherent nor map_simple, or when map_simple
		// returned bad_dma_address.
		if (dma_overflow_panic)
			panic("dma_alloc_coherent: IOMMU overflow by %lu bytes\n", (unsigned long)size);
		__free_pages(page, order);
		return nullptr;
	}
}
EXPORT_SYMBOL(dma_alloc_coherent);

void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	WARN_ON(irqs_disabled());
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	// Memory from a table's own allocator goes back to it; such a table
	// tells its own buffers from the page allocator's.
	if (ops->free_coherent) {
		ops->free_coherent(dev, size, vaddr, dma_handle);
		return;
	}
	// The mapping goes before the pages: once freed, they could be handed out again while the
	// device still reached them through it. The size must be the one allocated with, as the order
	// is recomputed from it.
	if (ops->unmap_single)
		ops->unmap_single(dev, dma_handle, size, DMA_BIDIRECTIONAL);
	free_pages((unsigned long)vaddr, pages_order(size));
}
EXPORT_SYMBOL(dma_free_coherent);

dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, int direction)
{
	return dma_get_ops(dev)->map_single(dev, __pa(ptr), size, direction);
}

void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, int direction)
{
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	if (ops->unmap_single)
		ops->unmap_single(dev, addr, size, direction);
}

// Without an IOMMU of our own a page is mapped as the single buffer it is.
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size, int direction)
{
	return dma_get_ops(dev)->map_single(dev, __pa(page_address(page)) + offset, size, direction);
}

void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, int direction)
{
	dma_unmap_single(dev, addr, size, direction);
}

int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, int direction)
{
	return dma_get_ops(dev)->map_sg(dev, sg, nents, direction);
}

void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, int direction)
{
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	if (ops->unmap_sg)
		ops->unmap_sg(dev, sg, nents, direction);
}

int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	struct dma_mapping_ops *ops = dma_get_ops(dev);
	if (ops->mapping_error)
		return ops->mapping_error(dev, dma_addr);
	return dma_addr == bad_dma_address;
}

// Returns 1 if the device can reach the buffer, or if there is no device or mask to test. With
// mask 0xffffffff, 0xfffff000 + 0x800 passes, but 0xfffff000 + 0x2000 = 0x100001000 fails.
// Failures under masks narrower than 32 bits are not logged.
int nommu_check_addr(const char *name, struct device *dev, dma_addr_t bus, size_t size)
{
	if (!dev || !dev->dma_mask || bus + size <= *dev->dma_mask)
		return 1;
	if (*dev->dma_mask >= 0xffffffffull)
		printk(KERN_ERR "nommu_%s: overflow %Lx+%zu of device mask %Lx\n", name, (unsigned long long)bus, size,
		       (unsigned long long)*dev->dma_mask);
	return 0;
}

int iommu_setup(char *p)
{
	dma_merge_sg = 1;
	if (!p)
		return -EINVAL;
	// Each pass tests the word at p, then moves past the next comma, so later words override
	// earlier ones: "force,noforce" leaves dma_force_remap at 0.
	while (*p) {
		if (word_is(p, "off", 3))
			dma_remap_off = 1;
		if (word_is(p, "force", 5))
			dma_force_remap = 1;
		if (word_is(p, "noforce", 7)) {
			dma_merge_sg = 0;
			dma_force_remap = 0;
		}
		if (word_is(p, "biomerge", 8)) {
			iommu_bio_merge = 4096;
			dma_merge_sg = 1;
			dma_force_remap = 1;
		}
		if (word_is(p, "panic", 5))
			dma_overflow_panic = 1;
		if (word_is(p, "nopanic", 7))
			dma_overflow_panic = 0;
		if (word_is(p, "merge", 5)) {
			dma_merge_sg = 1;
			dma_force_remap = 1;
		}
		if (word_is(p, "nomerge", 7))
			dma_merge_sg = 0;
		if (word_is(p, "forcesac", 8))
			dma_force_sac = 1;
		if (word_is(p, "allowdac", 8))
			dma_dac_policy = 0;
		if (word_is(p, "nodac", 5))
			dma_dac_policy = 1;
		// This word ends the parsing: anything after it is not read.
		if (word_is(p, "usedac", 6)) {
			dma_dac_policy = -1;
			return 1;
		}
		if (word_is(p, "allowed", 7))
			iommu_aperture_allowed = 1;
		if (word_is(p, "soft", 4))
			dma_bounce_on = 1;
		if (word_is(p, "calgary", 7))
			dma_calgary_wanted = 1;
		gart_parse_option(p);
		p += strcspn(p, ",");
		if (*p == ',')
			++p;
	}
	return 0;
}

EXTERN_C_END

namespace {

int dma32_size_setup(char *p)
{
	if (!p)
		return -EINVAL;
	dma32_reserve_size = (unsigned long)memparse(p, &p);
	return 0;
}

// Direct mapping unless a remapper or the bounce pool was chosen.
int dma_remap_init(void)
{
	(void)calgary_iommu_setup();
	gart_iommu_setup();
	if (!dma_ops) {
		// nommu_dma_ops has neither alloc_coherent nor map_simple, so a dma_force_remap left over
		// from "iommu=force" would make dma_alloc_coherent fail for requests outside the DMA zone.
		dma_force_remap = 0;
		dma_ops = &nommu_dma_ops;
	}
	return 0;
}

} // namespace

early_param("iommu", iommu_setup);
early_param("dma32_size", dma32_size_setup);
fs_initcall(dma_remap_init);
