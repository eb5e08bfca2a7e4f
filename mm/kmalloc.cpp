// General-purpose allocation: a fixed set of general caches up to 4096
// bytes, whole page blocks above; resizing and size queries on top.
#include "slub.h"
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/panic.h>
#include <quarn/string.h>

// Index 0 holds no cache; 1 and 2 halve the waste between 64 and 256.
constinit struct kmem_cache kmalloc_caches[KMALLOC_CACHES];
constinit struct kmem_cache *kmalloc_dma_caches[KMALLOC_CACHES];

struct kmalloc_class {
	int size;
	const char *name;
};
static constexpr kmalloc_class kmalloc_classes[KMALLOC_CACHES] = {
	{0, nullptr},
	{96, "kmalloc-96"},     {192, "kmalloc-192"},   {8, "kmalloc-8"},
	{16, "kmalloc-16"},     {32, "kmalloc-32"},     {64, "kmalloc-64"},
	{128, "kmalloc-128"},   {256, "kmalloc-256"},   {512, "kmalloc-512"},
	{1024, "kmalloc-1024"}, {2048, "kmalloc-2048"}, {4096, "kmalloc-4096"},
};

// Sizes 1 to 192 by (size - 1) / 8.
static constexpr u8 size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

// 0 for a size that no general cache serves (0, or above a page).
int kmalloc_index(size_t size)
{
	if (!size || size > PAGE_SIZE)
		return 0;
	if (size <= 192)
		return size_index[(size - 1) / 8];
	return 64 - __builtin_clzl(size - 1);
}

void __init kmalloc_caches_init(void)
{
	// Named "kmalloc" while the allocator is coming up; the power-of-two
	// caches get their sizes in their names once it is.
	for (int i = 1; i < KMALLOC_CACHES; i++) {
		const kmalloc_class &k = kmalloc_classes[i];
		struct kmem_cache *s = &kmalloc_caches[i];
		const char *name = i <= 2 ? k.name : "kmalloc";
		if (!kmem_cache_open(s, GFP_KERNEL, name, k.size, sizeof(void *), 0, nullptr))
			panic("Creation of kmalloc slab %s size=%d failed.\n", name, k.size);
		list_add(&s->list, &slab_caches);
	}
	for (int i = 3; i < KMALLOC_CACHES; i++)
		kmalloc_caches[i].name = kmalloc_classes[i].name;
}

// The DMA twin of a general cache, made on first use. A caller that cannot
// sleep only tries the list lock and may get null.
static noinline struct kmem_cache *dma_kmalloc_cache(int index, gfp_t gfp)
{
	struct kmem_cache *s = READ_ONCE(kmalloc_dma_caches[index]);
	if (s)
		return s;
	if (gfp & __GFP_WAIT)
		down_write(&slab_caches_lock);
	else if (!down_write_trylock(&slab_caches_lock))
		return READ_ONCE(kmalloc_dma_caches[index]);

	if (!kmalloc_dma_caches[index]) {
		gfp_t plain = gfp & ~__GFP_DMA;
		int realsize = kmalloc_caches[index].object_size;
		char *text = kasprintf(plain, "kmalloc_dma-%d", realsize);
		s = (struct kmem_cache *)kmalloc(kmem_size, plain);
		if (!s || !text ||
		    !kmem_cache_open(s, plain, text, realsize, sizeof(void *),
				     SLAB_CACHE_DMA | SLAB_SYSFS_DEFERRED, nullptr)) {
			kfree(s);
			kfree(text);
		} else {
			list_add(&s->list, &slab_caches);
			kmalloc_dma_caches[index] = s;
			slab_sysfs_schedule_deferred();
		}
	}
	up_write(&slab_caches_lock);
	return kmalloc_dma_caches[index];
}

static struct kmem_cache *get_slab(size_t size, gfp_t gfp)
{
	int index = kmalloc_index(size);
	if (gfp & __GFP_DMA)
		return dma_kmalloc_cache(index, gfp);
	return &kmalloc_caches[index];
}

static noinline void *kmalloc_large(size_t size, gfp_t gfp)
{
	unsigned long order = 0;
	while ((PAGE_SIZE << order) < size && order <= SLAB_MAX_ORDER)
		order++;
	if (order > SLAB_MAX_ORDER)
		return nullptr;
	return (void *)__get_free_pages(gfp | __GFP_COMP, order);
}

static __always_inline void *kmalloc_here(size_t size, gfp_t gfp, void *caller)
{
	if (size > PAGE_SIZE)
		return kmalloc_large(size, gfp);
	if (!size)
		return ZERO_SIZE_PTR;
	struct kmem_cache *s = get_slab(size, gfp);
	if (!s)
		return nullptr;
	return slab_alloc(s, gfp, caller);
}

void *kmalloc_with_caller(size_t size, gfp_t gfp, void *caller) { return kmalloc_here(size, gfp, caller); }

void *__kmalloc(size_t size, gfp_t gfp) { return kmalloc_here(size, gfp, __builtin_return_address(0)); }

void kfree(const void *x)
{
	if (ZERO_OR_NULL_PTR(x))
		return;
	struct page *page = virt_to_head_page(x);
	if (!PageSlab(page)) {
		// Only a block of kmalloc_large can be here. Freeing drops one
		// reference, as put_page would: whoever took another keeps it.
		BUG_ON(!PageCompound(page));
		free_pages((unsigned long)page_address(page), compound_order(page));
		return;
	}
	slab_free(sp(page)->slab, page, const_cast<void *>(x), __builtin_return_address(0));
}

size_t kmalloc_usable_size(const void *object)
{
	if (ZERO_OR_NULL_PTR(object))
		return 0;
	struct page *page = virt_to_head_page(object);
	if (!PageSlab(page)) {
		WARN_ON(!PageCompound(page));
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = sp(page)->slab;
	// Debugging claims the bytes after the object.
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	// The free pointer or the tracking records follow inuse.
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->slab_size;
}

void *__krealloc(const void *p, size_t new_size, gfp_t gfp)
{
	if (!new_size)
		return ZERO_SIZE_PTR;
	size_t ks = 0;
	if (p) {
		ks = kmalloc_usable_size(p);
		if (ks >= new_size)
			return const_cast<void *>(p);
	}
	void *ret = kmalloc_with_caller(new_size, gfp, __builtin_return_address(0));
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *krealloc(const void *p, size_t new_size, gfp_t gfp)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __krealloc(p, new_size, gfp);
	if (ret && p != ret)
		kfree(p);
	return ret;
}
EXPORT_SYMBOL(__kmalloc);
EXPORT_SYMBOL(kfree);
