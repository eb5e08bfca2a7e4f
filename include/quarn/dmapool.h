#pragma once
// DMA pools: small equal-size blocks of coherent DMA memory for one
// device, carved from whole coherent buffers, none crossing a boundary.
#include <quarn/compiler.h>
#include <quarn/dma-mapping.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

struct device;
struct device_attribute;

struct dma_pool {
	struct list_head page_list; // its buffers, newest first
	spinlock_t lock;	    // "&retval->lock", interrupts off: the buffers and their free chains
	// constant after creation:
	unsigned long size;	  // block size
	struct device *dev;
	unsigned long allocation; // bytes per buffer: at least a page
	unsigned long boundary;
	char name[32];
	wait_queue_head_t waitq; // callers waiting for a free block
	struct list_head pools;	 // under dma_pools_lock
};

// One coherent buffer. Its free blocks form a chain through their first
// 4 bytes, each holding the offset of the next; offset >= allocation: none.
struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	u32 in_use;
	u32 offset;
};

EXTERN_C_BEGIN
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary);
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t gfp, dma_addr_t *handle);
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);
// Pools destroyed when their device's driver lets go of it; destroying
// one by hand takes its record off the device too (a warning when the
// pool was not managed).
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t boundary);
void dmam_pool_destroy(struct dma_pool *pool);
void dmam_pool_release(struct device *dev, void *res);
int dmam_pool_match(struct device *dev, void *res, void *match_data);
// The device's "pools" attribute: a heading and one line per pool.
long dma_pools_show(struct device *dev, struct device_attribute *attr, char *buf);
EXTERN_C_END
