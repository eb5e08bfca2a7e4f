// DMA pools. A pool only grows: buffers are added when every block is out
// and freed only when the pool is destroyed. Which pools a device has is
// kept here, on one list under dma_pools_lock, until devices carry their
// own list.
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/dmapool.h>
#include <quarn/gfp.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/wait.h>

namespace {

// Hands out small DMA blocks cut from coherent buffers. The free blocks of a buffer form a chain
// inside the buffer itself: page->offset names the first one, the first four bytes of each hold
// the offset of the next, and an offset of at least pool->allocation ends the chain.
// dma_pool_alloc pops from that chain and dma_pool_free pushes onto it, both under pool->lock.
// This mutex guards all_pools and the "pools" attribute, and is taken before a pool's own lock
// when both are needed.
DEFINE_MUTEX(dma_pools_lock);
LIST_HEAD(all_pools); // newest first

// How long an allocation that may sleep waits for a free block: 100 ms.
constexpr long pool_retry_jiffies = 100;
constexpr unsigned long attr_buf_size = 4096;

long show_pools(struct device *dev, struct device_attribute *attr, char *buf)
{
	return dma_pools_show(dev, attr, buf);
}

struct device_attribute dev_attr_pools = {{"pools", nullptr, 0444}, show_pools, nullptr};

// Under dma_pools_lock.
bool device_has_pools(struct device *dev)
{
	struct dma_pool *pool;
	list_for_each_entry(pool, &all_pools, pools) {
		if (pool->dev == dev)
			return true;
	}
	return false;
}

struct dma_page *pool_alloc_page(struct dma_pool *pool)
{
	// The caller holds pool->lock with interrupts off, so neither allocation here may sleep.
	struct dma_page *page = static_cast<struct dma_page *>(kmalloc(sizeof(*page), GFP_ATOMIC_HIGH));
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, GFP_ATOMIC_HIGH);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	// A block that would reach the boundary (at or past it) moves to it.
	unsigned long offset = 0, next_boundary = pool->boundary;
	// Threads the chain through the new buffer. With size 600, boundary 2048 and allocation 4096
	// the blocks start at 0, 600, 1200, 2048, 2648 and 3248: after 1200 the next would run from
	// 1800 to 2400, so it moves to 2048. The last link is 4096, the end mark.
	do {
		unsigned long next = offset + pool->size;
		if (next + pool->size >= next_boundary) {
			next = next_boundary;
			next_boundary += pool->boundary;
		}
		*reinterpret_cast<u32 *>(static_cast<char *>(page->vaddr) + offset) = (u32)next;
		offset = next;
	} while (offset < pool->allocation);
	list_add(&page->page_list, &pool->page_list);
	page->in_use = 0;
	page->offset = 0;
	return page;
}

void report_bad(struct dma_pool *pool, const char *what, void *vaddr)
{
	if (pool->dev)
		printk(KERN_ERR "%s %s: %s %s, %p busy\n", dev_driver_string(pool->dev), dev_name(pool->dev),
		       what, pool->name, vaddr);
	else
		printk(KERN_ERR "%s %s, %p busy\n", what, pool->name, vaddr);
}

} // namespace

EXTERN_C_BEGIN

struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary)
{
	if (!align)
		align = 1;
	else if (align & (align - 1))
		return nullptr;
	if (!size)
		return nullptr;
	// A free block must have room for its four-byte link.
	if (size < 4)
		size = 4;
	// Rounding with a mask works because align is a power of two here: size 100 with align 64
	// becomes 163 & ~63 = 128.
	if (size % align)
		size = (size + align - 1) & ~(align - 1);
	size_t allocation = size > 4096 ? size : 4096;
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || (boundary & (boundary - 1)))
		return nullptr;

	struct dma_pool *pool = static_cast<struct dma_pool *>(kmalloc(sizeof(*pool), GFP_KERNEL_NORMAL));
	if (!pool)
		return nullptr;
	strlcpy(pool->name, name, sizeof(pool->name));
	pool->dev = dev;
	INIT_LIST_HEAD(&pool->page_list);
	spin_lock_init(&pool->lock);
	pool->size = size;
	pool->allocation = allocation;
	pool->boundary = boundary;
	init_waitqueue_head(&pool->waitq);
	INIT_LIST_HEAD(&pool->pools);
	if (dev) {
		mutex_lock(&dma_pools_lock);
		// The attribute is created with the device's first pool. The test must come before
		// list_add, or the new pool would find itself.
		if (!device_has_pools(dev) && device_create_file(dev, &dev_attr_pools)) {
			mutex_unlock(&dma_pools_lock);
			kfree(pool);
			return nullptr;
		}
		list_add(&pool->pools, &all_pools);
		mutex_unlock(&dma_pools_lock);
	}
	return pool;
}

// Walks page_list without pool->lock, so no other call may be using the pool. The pool leaves
// all_pools first, so that device_has_pools sees just the device's remaining ones.
void dma_pool_destroy(struct dma_pool *pool)
{
	mutex_lock(&dma_pools_lock);
	if (pool->dev) {
		list_del(&pool->pools);
		if (!device_has_pools(pool->dev))
			device_remove_file(pool->dev, &dev_attr_pools);
	}
	mutex_unlock(&dma_pools_lock);
	while (!list_empty(&pool->page_list)) {
		struct dma_page *page = list_entry(pool->page_list.next, struct dma_page, page_list);
		if (page->in_use)
			// Blocks still out: the device may yet use the buffer.
			report_bad(pool, "dma_pool_destroy", page->vaddr);
		else
			dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
		list_del(&page->page_list);
		kfree(page);
	}
	kfree(pool);
}

void *dma_pool_alloc(struct dma_pool *pool, gfp_t gfp, dma_addr_t *handle)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	for (;;) {
		struct dma_page *page;
		list_for_each_entry(page, &pool->page_list, page_list) {
			if (page->offset < pool->allocation)
				goto ready;
		}
		page = pool_alloc_page(pool);
		if (page)
			goto ready;
		if (!(gfp & GFP_MAY_SLEEP)) {
			spin_unlock_irqrestore(&pool->lock, flags);
			return nullptr;
		}
		{
			DEFINE_WAIT(wait);
			// Queued before the lock is dropped, so a dma_pool_free that runs before
			// schedule_timeout still wakes this task. After the wake-up or the timeout, the loop
			// searches and tries to grow again.
			prepare_to_wait(&pool->waitq, &wait, TASK_INTERRUPTIBLE);
			spin_unlock_irqrestore(&pool->lock, flags);
			schedule_timeout(pool_retry_jiffies);
			spin_lock_irqsave(&pool->lock, flags);
			finish_wait(&pool->waitq, &wait);
		}
		continue;
	ready:
		page->in_use++;
		unsigned long offset = page->offset;
		// The block's link becomes the new head. The link is not cleared, so the caller must not
		// expect zeroed memory.
		page->offset = *reinterpret_cast<u32 *>(static_cast<char *>(page->vaddr) + offset);
		*handle = page->dma + offset;
		spin_unlock_irqrestore(&pool->lock, flags);
		return static_cast<char *>(page->vaddr) + offset;
	}
}

void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	struct dma_page *page, *found = nullptr;
	list_for_each_entry(page, &pool->page_list, page_list) {
		if (dma >= page->dma && dma < page->dma + pool->allocation) {
			found = page;
			break;
		}
	}
	if (!found) {
		spin_unlock_irqrestore(&pool->lock, flags);
		if (pool->dev)
			printk(KERN_ERR "%s %s: dma_pool_free %s, %p/%lx (bad dma)\n", dev_driver_string(pool->dev),
			       dev_name(pool->dev), pool->name, vaddr, (unsigned long)dma);
		else
			printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, (unsigned long)dma);
		return;
	}
	found->in_use--;
	*static_cast<u32 *>(vaddr) = found->offset;
	// The freed block becomes the head and is the next one handed out from this buffer. The buffer
	// was found by dma but the offset comes from vaddr, so both must come from the same
	// dma_pool_alloc.
	found->offset = (u32)(static_cast<char *>(vaddr) - static_cast<char *>(found->vaddr));
	if (waitqueue_active(&pool->waitq))
		wake_up(&pool->waitq);
	spin_unlock_irqrestore(&pool->lock, flags);
}

long dma_pools_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	unsigned long size = attr_buf_size, n = 0;
	// snprintf returns the length it wanted, not what fitted, so the step is clamped: at n = 4090
	// a 30-byte line adds 5, and n stops at 4095, below size.
	auto emit = [&](int len) {
		if (len > 0)
			n += (unsigned long)len < size - n ? (unsigned long)len : size - n - 1;
	};
	emit(snprintf(buf, size, "poolinfo - 0.1\n"));
	mutex_lock(&dma_pools_lock);
	struct dma_pool *pool;
	list_for_each_entry(pool, &all_pools, pools) {
		if (pool->dev != dev)
			continue;
		unsigned pages = 0, blocks = 0;
		unsigned long flags;
		spin_lock_irqsave(&pool->lock, flags);
		struct dma_page *page;
		list_for_each_entry(page, &pool->page_list, page_list) {
			pages++;
			blocks += page->in_use;
		}
		spin_unlock_irqrestore(&pool->lock, flags);
		emit(snprintf(buf + n, size - n, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
			      (size_t)pages * (pool->allocation / pool->size), (size_t)pool->size, pages));
	}
	mutex_unlock(&dma_pools_lock);
	return (long)n;
}

EXTERN_C_END
