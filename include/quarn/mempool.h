#pragma once
// Memory pools: a reserve of preallocated elements behind an allocator, so
// that an allocation that may sleep always succeeds in the end. The
// allocator is tried first, then the reserve, then the caller waits for an
// element to come back.
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct kmem_cache;

typedef void *(*mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void (*mempool_free_t)(void *element, void *pool_data);

struct mempool {
	spinlock_t lock; // "&pool->lock"
	// under lock:
	int min_nr;
	int curr_nr;	 // the reserve is a stack: elements[0 .. curr_nr)
	void **elements; // min_nr slots
	// constant after creation:
	void *pool_data;
	mempool_alloc_t alloc;
	mempool_free_t free;
	wait_queue_head_t wait; // callers waiting for a returned element
};
typedef struct mempool mempool_t;

EXTERN_C_BEGIN
mempool_t *mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
			       void *pool_data, int node_id);
// Every element must be back in the reserve.
void mempool_destroy(mempool_t *pool);
// Null only when gfp_mask cannot sleep.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
// 0, or -ENOMEM when the new reserve array cannot be had; a reserve that
// cannot be refilled is left short.
[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask);

// Ready-made element sources; pool_data is the cache, the byte size or the
// page order.
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void *mempool_kzalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
EXTERN_C_END
