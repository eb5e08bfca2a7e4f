#pragma once
// Coherent DMA memory: buffers the processor and a device both see
// without explicit synchronisation.
#include <quarn/compiler.h>
#include <quarn/types.h>

typedef u64 dma_addr_t;
struct device;

EXTERN_C_BEGIN
// The CPU address of size bytes, their bus address in *dma; null when none.
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma);
EXTERN_C_END
