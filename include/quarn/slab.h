#pragma once
// Object allocation: named caches and the general-purpose kmalloc.
#include <quarn/compiler.h>
#include <quarn/gfp.h>

struct kmem_cache;

// Cache flags (kmem_cache_create).
#define SLAB_SANITY_CHECKS 0x00000100ul   // checks on slow-path allocations and every free
#define SLAB_RED_ZONE 0x00000400ul        // guard bytes after each object
#define SLAB_POISON 0x00000800ul          // poison free objects and unused slab space
#define SLAB_HWCACHE_ALIGN 0x00002000ul   // align to the processor's cache line
#define SLAB_CACHE_DMA 0x00004000ul       // slabs from the DMA zone
#define SLAB_STORE_USER 0x00010000ul      // record the last allocator and freer
#define SLAB_RECLAIM_ACCOUNT 0x00020000ul // slabs count as reclaimable
#define SLAB_PANIC_ON_FAIL 0x00040000ul   // panic when the cache cannot be created
#define SLAB_DESTROY_BY_RCU 0x00080000ul  // empty slabs freed after a grace period
#define SLAB_MEM_SPREAD 0x00100000ul      // accepted and ignored: one memory node
#define SLAB_TRACE 0x00200000ul           // log every allocation and free
#define SLAB_SYSFS_DEFERRED 0x40000000ul  // internal: sysfs directory still to come
#define SLAB_POISON_OBJECT 0x80000000ul   // internal: the object itself is poisoned
#define SLAB_PANIC SLAB_PANIC_ON_FAIL

// What a zero-size request gets: not null, and never valid memory.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

EXTERN_C_BEGIN
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *));
void kmem_cache_destroy(struct kmem_cache *c);
void *kmem_cache_alloc(struct kmem_cache *c, gfp_t flags);
void kmem_cache_free(struct kmem_cache *c, void *p);
[[nodiscard]] int kmem_cache_shrink(struct kmem_cache *c);
unsigned int kmem_cache_size(struct kmem_cache *c);
const char *kmem_cache_name(struct kmem_cache *c);
int kmem_ptr_validate(struct kmem_cache *c, const void *p);
int slab_is_up(void);
void slub_boot_init(void);
void kmem_cache_init(void); // the start-up sequence's name for slub_boot_init
int slab_cpu_callback(unsigned long action, int cpu);

void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc_with_caller(size_t size, gfp_t flags, void *caller);
void kfree(const void *p);
size_t kmalloc_usable_size(const void *p);
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);

// /proc/slabinfo's text, written into buf (at most size bytes, always
// terminated); returns the length of the whole text, which may be longer.
size_t slabinfo_read(char *buf, size_t size);
// The same as the /proc/slabinfo sequence; its writes are refused (-EINVAL).
struct seq_operations;
struct file;
extern const struct seq_operations slabinfo_op;
ssize_t slabinfo_write(struct file *file, const char *buffer, size_t count, long *ppos);
// A cache's sysfs attribute: show returns the length written (at most
// 4096 bytes) or a negated error; store returns len or a negated error.
[[nodiscard]] long slab_attr_show(struct kmem_cache *c, const char *attr, char *buf);
[[nodiscard]] long slab_attr_store(struct kmem_cache *c, const char *attr, const char *buf, size_t len);
EXTERN_C_END

static inline size_t ksize(const void *p) { return kmalloc_usable_size(p); }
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
