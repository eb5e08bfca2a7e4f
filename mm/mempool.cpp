// Memory pools. The reserve is filled at creation and refilled by frees
// before anything goes back to the allocator; the allocator is tried first
// without sleeping, so the reserve is drawn on only when it fails.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mempool.h>
#include <quarn/mmzone.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

namespace {

// How long a sleeping allocation waits before it tries the allocator
// again: 5 s.
constexpr long mempool_retry_jiffies = 5000;

// The reserve is a stack: slots 0 to curr_nr - 1 hold elements and curr_nr is the next free slot.
// Callers hold pool->lock, except while creating or tearing down the pool.
void push_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

void *pop_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

// Also serves a half-filled pool: if creation fails on the third element, curr_nr is 2 and just
// those two are freed. It takes no lock, so nothing else may be using the pool.
void free_pool(mempool_t *pool)
{
	while (pool->curr_nr)
		pool->free(pop_element(pool), pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

} // namespace

EXTERN_C_BEGIN

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn,
			       void *pool_data, int node_id)
{
	// Zero filling makes curr_nr start at 0, which the fill loop and free_pool() both rely on.
	mempool_t *pool = static_cast<mempool_t *>(kmalloc(sizeof(*pool), GFP_KERNEL_NORMAL | GFP_ZERO_FILL));
	if (!pool)
		return nullptr;
	pool->elements = static_cast<void **>(kmalloc(sizeof(void *) * (unsigned long)min_nr, GFP_KERNEL_NORMAL));
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	spin_lock_init(&pool->lock);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	init_waitqueue_head(&pool->wait);
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL_NORMAL, pool->pool_data);
		if (!element) {
			free_pool(pool);
			return nullptr;
		}
		push_element(pool, element);
	}
	return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t alloc_fn, mempool_free_t free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, -1);
}

void mempool_destroy(mempool_t *pool)
{
	// The reserve must be full again, so elements drawn from it have to be returned before the
	// pool is destroyed.
	BUG_ON(pool->curr_nr != pool->min_nr);
	free_pool(pool);
}

// With GFP_MAY_SLEEP this loops until it has an element; without it, null comes back once both the
// allocator and the reserve are empty.
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	if (gfp_mask & GFP_MAY_SLEEP)
		might_sleep();
	// Never a failure report, never the emergency reserve: the pool's
	// own reserve is the fallback.
	gfp_mask |= GFP_NO_EMERGENCY | GFP_NO_RETRY | GFP_QUIET;
	gfp_t gfp_temp = gfp_mask & ~(GFP_MAY_SLEEP | GFP_MAY_IO);
	for (;;) {
		if (void *element = pool->alloc(gfp_temp, pool->pool_data))
			return element;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr > 0) {
			void *element = pop_element(pool);
			spin_unlock_irqrestore(&pool->lock, flags);
			return element;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		if (!(gfp_mask & GFP_MAY_SLEEP))
			return nullptr;
		// Later passes use the caller's full mask, so the allocator may then sleep or start I/O if
		// the caller allowed it.
		gfp_temp = gfp_mask;
		DEFINE_WAIT(wait);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		// Checked again once queued: an element pushed before we joined the queue would bring no
		// wakeup. The timeout matters because memory freed outside this pool does not wake the
		// queue either.
		if (!READ_ONCE(pool->curr_nr))
			io_schedule_timeout(mempool_retry_jiffies);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// The unlocked test spares a full pool the lock. The test under the lock decides, since
	// another free may have taken the last slot.
	if (READ_ONCE(pool->curr_nr) < READ_ONCE(pool->min_nr)) {
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		if (pool->curr_nr < pool->min_nr) {
			push_element(pool, element);
			spin_unlock_irqrestore(&pool->lock, flags);
			wake_up(&pool->wait);
			return;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	pool->free(element, pool->pool_data);
}

// Returns 0 once the new size is set, even if a grown reserve could not be filled; later frees top
// it up.
int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask)
{
	BUG_ON(new_min_nr <= 0);
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = pop_element(pool);
			// The lock is dropped around the free callback, so the loop reads curr_nr afresh each
			// time.
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			spin_lock_irqsave(&pool->lock, flags);
		}
		pool->min_nr = new_min_nr;
		spin_unlock_irqrestore(&pool->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&pool->lock, flags);

	void **new_elements = static_cast<void **>(kmalloc(sizeof(void *) * (unsigned long)new_min_nr, gfp_mask));
	if (!new_elements)
		return -ENOMEM;
	spin_lock_irqsave(&pool->lock, flags);
	if (new_min_nr <= pool->min_nr) {
		// Raised meanwhile by another resize.
		spin_unlock_irqrestore(&pool->lock, flags);
		kfree(new_elements);
		return 0;
	}
	// Only filled slots are copied. Growing from 4 to 6 with curr_nr at 3 copies three pointers,
	// then tries to allocate three more elements.
	__builtin_memcpy(new_elements, pool->elements, sizeof(void *) * (unsigned long)pool->curr_nr);
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;
	while (pool->curr_nr < pool->min_nr) {
		spin_unlock_irqrestore(&pool->lock, flags);
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element)
			return 0;
		spin_lock_irqsave(&pool->lock, flags);
		// Frees may have filled the reserve while the lock was dropped; the spare element then
		// goes back to the allocator.
		if (pool->curr_nr >= pool->min_nr) {
			spin_unlock_irqrestore(&pool->lock, flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
		push_element(pool, element);
	}
	spin_unlock_irqrestore(&pool->lock, flags);
	return 0;
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(static_cast<struct kmem_cache *>(pool_data), gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data)
{
	kmem_cache_free(static_cast<struct kmem_cache *>(pool_data), element);
}

// pool_data is the size itself, cast to a pointer: (void *)256 asks for 256 bytes.
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return __kmalloc((size_t)pool_data, gfp_mask); }

void *mempool_kzalloc(gfp_t gfp_mask, void *pool_data)
{
	return __kmalloc((size_t)pool_data, gfp_mask | GFP_ZERO_FILL);
}

void mempool_kfree(void *element, void *pool_data) { kfree(element); }

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	unsigned long order = (unsigned long)pool_data;
	// Tested at full width, before the cast to unsigned int could cut a large value down to a
	// valid order.
	if (order >= MAX_ORDER)
		return nullptr;
	return alloc_pages_node_zonelist(gfp_mask, (unsigned int)order);
}

void mempool_free_pages(void *element, void *pool_data)
{
	// Elements are struct page pointers, not mapped addresses, and pool_data must be the order
	// used to allocate them: 2 means four pages.
	__free_pages(static_cast<struct page *>(element), (unsigned int)(unsigned long)pool_data);
}

EXTERN_C_END
