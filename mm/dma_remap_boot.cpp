// The boot choice of the DMA operations, made before the boot allocator
// hands its memory over: the hardware remappers' checks, then the bounce
// pool when RAM reaches past what 32-bit devices address and nothing
// remaps.
#include <quarn/bootmem.h>
#include <quarn/dma-mapping.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/swiotlb.h>
#include <asm/calgary.h>
#include <asm/e820.h>
#include <asm/gart.h>
#include <asm/page.h>

namespace {

dma_addr_t swiotlb_map_single_phys(struct device *dev, u64 phys, size_t size, int direction)
{
	return swiotlb_map_single(dev, __va(phys), size, direction);
}

} // namespace

EXTERN_C_BEGIN

struct dma_mapping_ops swiotlb_dma_ops = {
	.mapping_error = swiotlb_dma_mapping_error,
	.alloc_coherent = swiotlb_alloc_coherent,
	.free_coherent = swiotlb_free_coherent,
	.map_single = swiotlb_map_single_phys,
	.unmap_single = swiotlb_unmap_single,
	.sync_single_for_cpu = swiotlb_sync_single_for_cpu,
	.sync_single_for_device = swiotlb_sync_single_for_device,
	.sync_single_range_for_cpu = swiotlb_sync_single_range_for_cpu,
	.sync_single_range_for_device = swiotlb_sync_single_range_for_device,
	.sync_sg_for_cpu = swiotlb_sync_sg_for_cpu,
	.sync_sg_for_device = swiotlb_sync_sg_for_device,
	.map_sg = swiotlb_map_sg,
	.unmap_sg = swiotlb_unmap_sg,
};

bool dma_bounce_wanted(unsigned long end_pfn)
{
	return dma_bounce_on || (!dma_hw_remap_found && !dma_remap_off && end_pfn > LOW_RAM_LIMIT_PFN) ||
	       bounce_forced;
}

void __init dma_remap_alloc_boot(void)
{
	// The remappers' tables need room below 4 GiB.
	if (dma32_bootmem_ptr) {
		bootmem_free(__pa(dma32_bootmem_ptr), dma32_reserve_size);
		dma32_bootmem_ptr = nullptr;
	}
	// The GART's aperture check and Calgary's detection go first: either
	// may find a remapper or ask for bouncing.
	gart_aperture_check();
	calgary_detect();
	if (dma_bounce_wanted(highest_ram_pfn)) {
		printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
		swiotlb_init(BOUNCE_DEFAULT_SIZE);
		dma_ops = &swiotlb_dma_ops;
	}
}
void dma_mapping_setup(void) __attribute__((alias("dma_remap_alloc_boot")));

EXTERN_C_END
