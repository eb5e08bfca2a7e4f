// DMA-consistent buffers for URBs: small ones from per-controller pools of
// fixed sizes, larger ones straight from coherent memory.
#include "usb_core.h"
#include <quarn/dmapool.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/slab.h>

namespace {

// Each pool's blocks are aligned to their own size.
constexpr size_t pool_max[HCD_BUFFER_POOLS] = {32, 128, 512, 2048};

// This answer decides which allocator a buffer belongs to, so it must be the same when the buffer
// is freed as when it was allocated.
bool uses_pools(struct usb_hcd *hcd)
{
	return hcd->self.controller->dma_mask || (hcd->driver->flags & HCD_LOCAL_MEM);
}

} // namespace

extern "C" {

void hcd_buffer_destroy(struct usb_hcd *hcd)
{
	// Slots may be null after a create that failed part-way or was never needed; clearing each one
	// makes a second call harmless.
	for (auto &pool : hcd->pool)
		if (pool) {
			dma_pool_destroy(pool);
			pool = nullptr;
		}
}

int hcd_buffer_create(struct usb_hcd *hcd)
{
	if (!uses_pools(hcd))
		return 0;
	for (int i = 0; i < HCD_BUFFER_POOLS; i++) {
		char name[16];
		snprintf(name, sizeof(name), "buffer-%d", (int)pool_max[i]);
		hcd->pool[i] = dma_pool_create(name, hcd->self.controller, pool_max[i], pool_max[i], 0);
		if (!hcd->pool[i]) {
			hcd_buffer_destroy(hcd);
			return -ENOMEM;
		}
	}
	return 0;
}

void *hcd_buffer_alloc(struct usb_bus *bus, size_t size, gfp_t mem_flags, dma_addr_t *dma)
{
	struct usb_hcd *hcd = bus_to_hcd(bus);
	// Without pools the memory is plain kmalloc memory with no DMA address, so *dma is filled with
	// all ones.
	if (!uses_pools(hcd)) {
		*dma = ~(dma_addr_t)0;
		return kmalloc(size, mem_flags);
	}
	// The smallest block that fits wins: 100 bytes use the 128 pool, 2049 go to coherent memory.
	for (int i = 0; i < HCD_BUFFER_POOLS; i++)
		if (size <= pool_max[i])
			return dma_pool_alloc(hcd->pool[i], mem_flags, dma);
	return dma_alloc_coherent(hcd->self.controller, size, dma, mem_flags);
}

// size must be the one given to hcd_buffer_alloc, because it alone selects the pool to return the
// block to.
void hcd_buffer_free(struct usb_bus *bus, size_t size, void *addr, dma_addr_t dma)
{
	struct usb_hcd *hcd = bus_to_hcd(bus);
	if (!addr)
		return;
	if (!uses_pools(hcd)) {
		kfree(addr);
		return;
	}
	for (int i = 0; i < HCD_BUFFER_POOLS; i++)
		if (size <= pool_max[i]) {
			dma_pool_free(hcd->pool[i], addr, dma);
			return;
		}
	dma_free_coherent(hcd->self.controller, size, addr, dma);
}

} // extern "C"
