#pragma once
// DMA mapping: bus addresses for memory a device reads or writes, through
// the operation table chosen at boot (or a device's own), and coherent
// buffers the processor and a device both see without synchronisation.
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef u64 dma_addr_t;
struct device;
struct scatterlist;
struct page;

// Directions.
#define DMA_BIDIRECTIONAL 0
#define DMA_TO_DEVICE 1
#define DMA_FROM_DEVICE 2
// Passing it to a mapping or sync operation is a bug.
#define DMA_NONE 3

// What a device's dma_parms points at (a PCI device's limits have this
// layout); without one: 65536-byte segments within 4 GiB boundaries.
struct device_dma_parameters {
	u32 max_segment_size;
	u64 segment_boundary_mask;
};

// One implementation's operations; empty slots are not offered.
struct dma_mapping_ops {
	int (*mapping_error)(struct device *dev, dma_addr_t dma_addr);
	void *(*alloc_coherent)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
	void (*free_coherent)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
	dma_addr_t (*map_single)(struct device *dev, u64 phys, size_t size, int direction);
	dma_addr_t (*map_simple)(struct device *dev, u64 phys, size_t size, int direction);
	void (*unmap_single)(struct device *dev, dma_addr_t addr, size_t size, int direction);
	void (*sync_single_for_cpu)(struct device *dev, dma_addr_t addr, size_t size, int direction);
	void (*sync_single_for_device)(struct device *dev, dma_addr_t addr, size_t size, int direction);
	void (*sync_single_range_for_cpu)(struct device *dev, dma_addr_t addr, unsigned long offset, size_t size,
					  int direction);
	void (*sync_single_range_for_device)(struct device *dev, dma_addr_t addr, unsigned long offset, size_t size,
					     int direction);
	void (*sync_sg_for_cpu)(struct device *dev, struct scatterlist *sg, int nelems, int direction);
	void (*sync_sg_for_device)(struct device *dev, struct scatterlist *sg, int nelems, int direction);
	int (*map_sg)(struct device *dev, struct scatterlist *sg, int nents, int direction);
	void (*unmap_sg)(struct device *dev, struct scatterlist *sg, int nents, int direction);
	int (*dma_supported)(struct device *dev, u64 mask);
	int is_phys;
};

EXTERN_C_BEGIN
extern struct dma_mapping_ops *dma_ops;
extern struct dma_mapping_ops nommu_dma_ops;
extern dma_addr_t bad_dma_address;
extern int dma_force_remap, dma_merge_sg, dma_overflow_panic, dma_dac_policy, dma_force_sac, dma_remap_off;
// "iommu=allowed": keep the aperture on chipsets known to break it; and
// whether a chipset quirk switched the aperture off.
extern int iommu_aperture_allowed, iommu_aperture_disabled;
extern int dma_hw_remap_found, dma_bounce_on, dma_calgary_wanted;
extern unsigned long iommu_bio_merge;
extern unsigned long dma32_reserve_size;

// The table for a device: its own, else the one chosen at boot.
struct dma_mapping_ops *dma_get_ops(struct device *dev);
unsigned long iommu_num_pages(unsigned long addr, unsigned long len);
int dma_supported(struct device *dev, u64 mask);
// 0, or -EIO when the device has no mask or cannot use this one.
[[nodiscard]] int dma_set_mask(struct device *dev, u64 mask);
// The CPU address of size bytes, their bus address in *dma; null when none.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma);
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, int direction);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, int direction);
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size, int direction);
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, int direction);
int dma_map_sg(struct device *dev, struct scatterlist *sg, int nents, int direction);
void dma_unmap_sg(struct device *dev, struct scatterlist *sg, int nents, int direction);
int dma_mapping_error(struct device *dev, dma_addr_t dma_addr);
// The "iommu=" words: 0, or -EINVAL without a value.
[[nodiscard]] int iommu_setup(char *p);
// The direct operations' check: whether the device can reach bus..bus+size.
int nommu_check_addr(const char *name, struct device *dev, dma_addr_t bus, size_t size);

extern struct dma_mapping_ops swiotlb_dma_ops;
// The boot choice made before the boot allocator hands its memory over:
// the hardware remappers' checks, then the bounce pool when memory reaches
// past what 32-bit devices address and nothing remaps (dma_mapping_setup).
void dma_remap_alloc_boot(void);
void dma_mapping_setup(void);
// Whether dma_remap_alloc_boot chooses the bounce pool, for memory ending
// at end_pfn.
bool dma_bounce_wanted(unsigned long end_pfn);
// The machine set-up's low reservation that dma_remap_alloc_boot gives back.
extern void *dma32_bootmem_ptr;
EXTERN_C_END
