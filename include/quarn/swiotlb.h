#pragma once
// Software bounce buffers: a pool of 2048-byte slabs low in memory that
// stands in for buffers a device cannot reach, with the data copied in
// before the device reads it and back after it writes.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>

typedef u64 dma_addr_t;
struct device;
struct scatterlist;

#define BOUNCE_SLAB_SHIFT 11
#define BOUNCE_SLAB_SIZE (1ul << BOUNCE_SLAB_SHIFT)
// No mapping crosses a segment of this many slabs.
#define BOUNCE_SEGMENT_SLABS 128
#define BOUNCE_OVERFLOW_SIZE 32768
#define BOUNCE_DEFAULT_SIZE (64ul << 20)

EXTERN_C_BEGIN
extern char *bounce_start, *bounce_end;
extern u64 bounce_slab_count;
// Per slab: free slabs from it to the end of its free run within its
// segment, 0 when in use.
extern u32 *bounce_free_runs;
extern u32 bounce_next;
// Per slab in use: the part of the caller's buffer it stands for.
extern char **bounce_orig;
extern char *bounce_overflow;
extern int bounce_forced;
extern irq_spinlock_t bounce_lock;

// The "swiotlb=" option: [slabs][,force]; returns 1.
int swiotlb_option(char *str);
// Sets the pool up from boot memory below 4 GiB: size bytes unless the
// option gave a slab count.
void swiotlb_init(size_t size);

dma_addr_t swiotlb_map_single(struct device *dev, void *ptr, size_t size, int dir);
dma_addr_t swiotlb_map_single_attrs(struct device *dev, void *ptr, size_t size, int dir, unsigned long attrs);
void swiotlb_unmap_single(struct device *dev, dma_addr_t bus, size_t size, int dir);
void swiotlb_unmap_single_attrs(struct device *dev, dma_addr_t bus, size_t size, int dir, unsigned long attrs);
int swiotlb_map_sg(struct device *dev, struct scatterlist *sg, int nelems, int dir);
int swiotlb_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nelems, int dir, unsigned long attrs);
void swiotlb_unmap_sg(struct device *dev, struct scatterlist *sg, int nelems, int dir);
void swiotlb_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nelems, int dir, unsigned long attrs);
void swiotlb_sync_single_for_cpu(struct device *dev, dma_addr_t bus, size_t size, int dir);
void swiotlb_sync_single_for_device(struct device *dev, dma_addr_t bus, size_t size, int dir);
void swiotlb_sync_single_range_for_cpu(struct device *dev, dma_addr_t bus, unsigned long offset, size_t size,
				       int dir);
void swiotlb_sync_single_range_for_device(struct device *dev, dma_addr_t bus, unsigned long offset, size_t size,
					  int dir);
void swiotlb_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, int dir);
void swiotlb_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, int dir);
void *swiotlb_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags);
void swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int swiotlb_dma_mapping_error(struct device *dev, dma_addr_t bus);
int swiotlb_dma_supported(struct device *dev, u64 mask);
EXTERN_C_END
