#pragma once
// Coherent DMA memory: buffers the processor and a device both see
// without explicit synchronisation.
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef u64 dma_addr_t;
struct device;
struct page;

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

EXTERN_C_BEGIN
// The CPU address of size bytes, their bus address in *dma; null when none.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma);
// Streaming mappings: the bus address of a buffer the device reads or
// writes until it is unmapped.
dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			enum dma_data_direction dir);
void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
EXTERN_C_END
