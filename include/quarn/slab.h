#pragma once
// Object allocation: named caches and the general-purpose kmalloc.
#include <quarn/compiler.h>
#include <quarn/gfp.h>

struct kmem_cache;

#define SLAB_HWCACHE_ALIGN 0x00002000ul
#define SLAB_PANIC 0x00040000ul
#define SLAB_DESTROY_BY_RCU 0x00080000ul
#define SLAB_RECLAIM_ACCOUNT 0x00020000ul

EXTERN_C_BEGIN
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
size_t ksize(const void *p);
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *c);
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);
EXTERN_C_END

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size != 0 && n > (size_t)-1 / size)
		return nullptr;
	return __kmalloc(n * size, flags | __GFP_ZERO);
}
static inline void *kmem_cache_zalloc(struct kmem_cache *c, gfp_t flags)
{
	return kmem_cache_alloc(c, flags | __GFP_ZERO);
}
