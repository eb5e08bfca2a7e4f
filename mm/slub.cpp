// The slab allocator: named caches of equal objects carved from page
// blocks. Each processor allocates from and frees to its own active slab
// with only local interrupts off; partial slabs wait on the cache's list;
// caches of the same geometry are merged.
//
// Lock order: slab lock (a bit of the page flags), then list_lock.
// Partial-list takers only try the slab lock, so they never wait on it
// while holding list_lock.
#include "slub.h"
#include <quarn/bit_spinlock.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/string.h>
#include <asm/irqflags.h>
#include <asm/pda.h>

// Hands out and takes back objects through three levels: the processor's own free list, the free
// list in the slab's page record, and the cache's partial list, with the page allocator behind
// them. An active slab is frozen: its owner alone moves it to or from a list, and other processors
// only put objects on its page list. Its inuse count includes the free objects its processor
// holds, and deactivation takes them off again. slab_caches_lock covers the list of caches and
// their reference counts. At start-up the per-processor records come from reserved pages, because
// kmalloc is itself built from these caches.
constinit LIST_HEAD(slab_caches);
DECLARE_RWSEM(slab_caches_lock);
constinit int slab_state = SLAB_DOWN;
constinit int kmem_size = sizeof(struct kmem_cache);
constinit int slub_min_order = 0;
constinit int slub_max_order = 3;
constinit int slub_min_objects = 0;
constinit int slub_nomerge = 0;

// The processor's cache line; every x86-64 processor we run on has 64.
int cache_line_size(void) { return 64; }

// Divides instead of masking, so a need not be a power of two.
static inline unsigned long align_up(unsigned long x, unsigned long a) { return (x + a - 1) / a * a; }
// Position of the highest set bit counted from 1: 4 gives 3. Zero is answered apart because the
// builtin is undefined for it.
static inline int fls_long(unsigned long x) { return x ? 64 - __builtin_clzl(x) : 0; }

static int get_order(unsigned long size)
{
	int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

// Packs a slab's order and object count into one word: order 1 with 256-byte objects gives 1 in
// the upper part and 8192 / 256 = 32 in the low 16 bits. The count must stay below 65536 or it
// would run into the order.
static unsigned long oo_make(int order, unsigned long size)
{
	return ((unsigned long)order << 16) | ((PAGE_SIZE << order) / size);
}

// Record of what a processor uses; the reserve of each processor is one
// page of records made before any cache exists on it.
#define CPU_RESERVE 100
static_assert(CPU_RESERVE * sizeof(struct kmem_cache_cpu) <= PAGE_SIZE);
static struct kmem_cache_cpu *cpu_reserve_base[NR_CPUS];
static struct kmem_cache_cpu *cpu_reserve_free[NR_CPUS];

// The processors that need records: the online ones, and the one running
// this code even before start-up has marked it online.
static bool slab_cpu_wanted(int cpu) { return cpu_online(cpu) || cpu == smp_processor_id(); }

static void init_cpu_reserve(int cpu)
{
	// A processor that comes back finds its page from last time, with the records other caches
	// still use.
	if (cpu_reserve_base[cpu])
		return;
	auto *base = (struct kmem_cache_cpu *)__get_free_pages(GFP_KERNEL, 0);
	if (!base)
		return; // records then come from kmalloc
	cpu_reserve_base[cpu] = base;
	// Free records are chained through their freelist field. Pushing from the last to the first
	// makes base[0] the first one handed out.
	for (int i = CPU_RESERVE - 1; i >= 0; i--) {
		base[i].freelist = cpu_reserve_free[cpu];
		cpu_reserve_free[cpu] = &base[i];
	}
}

static struct kmem_cache_cpu *alloc_kmem_cache_cpu(struct kmem_cache *s, int cpu, gfp_t gfp)
{
	// The reserve comes first. Before SLAB_UP there is no kmalloc to fall back on, so a used-up
	// reserve then makes this fail.
	struct kmem_cache_cpu *c = cpu_reserve_free[cpu];
	if (c)
		cpu_reserve_free[cpu] = (struct kmem_cache_cpu *)c->freelist;
	else if (slab_state >= SLAB_UP)
		c = (struct kmem_cache_cpu *)kmalloc(align_up(sizeof(*c), cache_line_size()), gfp);
	if (!c)
		return nullptr;
	c->freelist = nullptr;
	c->page = nullptr;
	c->node = 0;
	// Kept in words, not bytes, since the paths index an object as an array of pointers: a byte
	// offset of 64 becomes 8.
	c->offset = s->offset / sizeof(void *);
	c->objsize = s->object_size;
	return c;
}

static void free_kmem_cache_cpu(struct kmem_cache_cpu *c, int cpu)
{
	struct kmem_cache_cpu *base = cpu_reserve_base[cpu];
	// The address alone tells where a record came from. One inside the reserve page goes back on
	// the chain, as kfree must not see it.
	if (base && c >= base && c < base + CPU_RESERVE) {
		c->freelist = cpu_reserve_free[cpu];
		cpu_reserve_free[cpu] = c;
		return;
	}
	kfree(c);
}

static void free_kmem_cache_cpus(struct kmem_cache *s)
{
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (s->cpu_slab[cpu]) {
			free_kmem_cache_cpu(s->cpu_slab[cpu], cpu);
			s->cpu_slab[cpu] = nullptr;
		}
	}
}

static bool alloc_kmem_cache_cpus(struct kmem_cache *s, gfp_t gfp)
{
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		// Processors that are not running get no record here. slab_cpu_callback adds one when they
		// come up.
		if (!slab_cpu_wanted(cpu))
			continue;
		s->cpu_slab[cpu] = alloc_kmem_cache_cpu(s, cpu, gfp);
		if (!s->cpu_slab[cpu]) {
			free_kmem_cache_cpus(s);
			return false;
		}
	}
	return true;
}

static inline struct kmem_cache_cpu *get_cpu_slab(struct kmem_cache *s, int cpu) { return s->cpu_slab[cpu]; }

// Geometry.

static unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	// Small objects get a fraction of the line: for size 20 the value halves from 64 to 32 and
	// stops, as 20 is more than 16. Two objects then share a line and neither crosses its edge.
	// Size 40 keeps the full 64.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned long a = cache_line_size();
		while (size <= a / 2)
			a /= 2;
		if (a > align)
			align = a;
	}
	if (align < sizeof(void *))
		align = sizeof(void *);
	return align_up(align, sizeof(void *));
}

static int slab_order(unsigned long size, unsigned long min_objects, int max_order, int fraction)
{
	// For objects so small that even the least order would exceed SLAB_MAX_OBJECTS, the limit wins
	// over slub_min_order.
	if ((PAGE_SIZE << slub_min_order) / size > SLAB_MAX_OBJECTS)
		return get_order(size * SLAB_MAX_OBJECTS) - 1;

	// Starts at the smallest block that can hold min_objects. For 700-byte objects and a minimum
	// of 16, 11200 bytes need order 2, and 16384 bytes hold 23 objects with 284 left over. That is
	// within a sixteenth, 1024, so order 2 is taken. If no order fits, the result is above
	// max_order, which the caller tests for.
	int order = fls_long(min_objects * size - 1) - PAGE_SHIFT;
	if (order < slub_min_order)
		order = slub_min_order;
	for (; order <= max_order; order++) {
		unsigned long block = PAGE_SIZE << order;
		if (block < min_objects * size)
			continue;
		if (block % size <= block / fraction)
			break;
	}
	return order;
}

int cache_calculate_order(int size)
{
	unsigned long min_objects = slub_min_objects;
	// Four processors give 4 * (3 + 1) = 16 objects, so more processors mean larger slabs and
	// fewer trips to the shared lists.
	if (!min_objects)
		min_objects = 4 * (fls_long(nr_cpu_ids) + 1);
	// Gives way on waste first, from a sixteenth to a quarter of the block, and only then halves
	// the wanted object count.
	while (min_objects > 1) {
		for (int fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= slub_max_order)
				return order;
		}
		min_objects /= 2;
	}
	// One object for each slab is now enough and any waste will do. If even that passes
	// slub_max_order, the limit of the page allocator applies instead.
	int order = slab_order(size, 1, slub_max_order, 1);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, SLAB_MAX_ORDER, 1);
	if (order <= SLAB_MAX_ORDER)
		return order;
	return -ENOSYS;
}

int cache_calculate_sizes(struct kmem_cache *s, int forced_order)
{
	unsigned long flags = s->flags;
	// With only SLAB_RED_ZONE, a 24-byte object fills its words exactly, so inuse becomes 32. The
	// free pointer stays at offset 0, the second red zone word makes 40, and with 8-byte alignment
	// slab_size is 40.
	unsigned long size = align_up(s->object_size, sizeof(void *));

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_POISON_OBJECT;
	else
		s->flags &= ~SLAB_POISON_OBJECT;

	// A red zone needs room even when the object fills its words.
	if ((flags & SLAB_RED_ZONE) && size == (unsigned long)s->object_size)
		size += sizeof(void *);
	s->inuse = size;

	// The free pointer must not live where poison, a constructor's
	// work or a reader after free expects the object's bytes.
	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = 0;
	}
	// One record for the last allocation and one for the last free. They lie behind the free
	// pointer if that has been moved out of the object.
	if (flags & SLAB_STORE_USER)
		size += 2 * sizeof(struct slab_track);
	if (flags & SLAB_RED_ZONE)
		size += sizeof(void *);

	unsigned long align = calculate_alignment(flags, s->align, s->object_size);
	size = align_up(size, align);
	s->slab_size = size;

	// A forced order is taken as it is, while -1 asks for the computed one.
	int order = forced_order >= 0 ? forced_order : cache_calculate_order(size);
	if (order < 0)
		return 0;

	s->page_gfp = 0;
	// Blocks of several pages must be compound, so that a pointer into any page finds the head
	// page and __free_slab can read the order back.
	if (order)
		s->page_gfp |= __GFP_COMP;
	if (flags & SLAB_CACHE_DMA)
		s->page_gfp |= GFP_DMA;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->page_gfp |= __GFP_RECLAIMABLE;

	s->order_objects = oo_make(order, size);
	// The smallest block that holds one object, which allocate_slab falls back to when the
	// preferred order is not to be had.
	s->min_order_objects = oo_make(get_order(size), size);
	// Only ever grows. Reports and shrinking size their tables by it, and slabs made under an
	// earlier, larger order may still exist.
	if (oo_objects(s->order_objects) > oo_objects(s->max_order_objects))
		s->max_order_objects = s->order_objects;
	return oo_objects(s->order_objects) != 0;
}

static unsigned long kmem_cache_flags(unsigned long flags, const char *name)
{
	// Without a name filter the debug flags go to all caches. With one, they go to those whose
	// name starts with the filter text.
	if (slub_debug && (!slub_debug_slabs ||
			   strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)) == 0))
		flags |= slub_debug;
	return flags;
}

static void init_kmem_cache_node(struct kmem_cache_node *n, int slab_size)
{
	__spin_lock_init(&n->list_lock, "&n->list_lock", nullptr);
	n->nr_partial = 0;
	// Empty slabs worth keeping, by object size: 256 bytes give 8, 32 bytes or less give 5, and
	// anything from 1024 bytes up gives 10.
	unsigned long min = fls_long(slab_size) - 1;
	n->min_partial = min < 5 ? 5 : min > 10 ? 10 : min;
	INIT_LIST_HEAD(&n->partial);
	INIT_LIST_HEAD(&n->full);
	atomic64_set(&n->nr_slabs, 0);
	atomic64_set(&n->total_objects, 0);
}

bool kmem_cache_open(struct kmem_cache *s, gfp_t gfp, const char *name, size_t size, size_t align,
		     unsigned long flags, void (*ctor)(void *))
{
	memset(s, 0, kmem_size);
	s->name = name;
	s->ctor = ctor;
	s->object_size = size;
	s->align = align;
	s->flags = kmem_cache_flags(flags, name);
	if (!cache_calculate_sizes(s, -1))
		goto error;
	s->refcount = 1;
	init_kmem_cache_node(&s->node, s->slab_size);
	// The records are ordinary kernel data, so a cache of DMA objects does not spend DMA memory on
	// them.
	if (alloc_kmem_cache_cpus(s, gfp & ~__GFP_DMA))
		return true;
error:
	if (flags & SLAB_PANIC_ON_FAIL)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n",
		      s->name, (unsigned long)size, s->slab_size, oo_order(s->order_objects),
		      s->offset, flags);
	return false;
}

// Merging.

bool slab_unmergeable(struct kmem_cache *s)
{
	return slub_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0;
}

static struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
					 const char *name, void (*ctor)(void *))
{
	if (slub_nomerge || ctor || (flags & SLAB_NEVER_MERGE))
		return nullptr;
	// The size is rounded just as a new cache would round it, so that it can be compared with
	// slab_size: 60 bytes become 64 with word alignment.
	size = align_up(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = align_up(size, align);
	flags = kmem_cache_flags(flags, name);

	struct kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > (size_t)s->slab_size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		// Objects lie at multiples of slab_size, so this has to be a multiple of the wanted
		// alignment. The mask takes align to be a power of two.
		if (s->slab_size & (align - 1))
			continue;
		// Both sizes are multiples of a word, so only an equal size passes: 64 fits a cache of 64,
		// while one of 72 is refused.
		if (s->slab_size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;

	// A nameless cache or one of empty objects has no geometry to give.
	if (!name || !size || size > (PAGE_SIZE << SLAB_MAX_ORDER))
		goto err;

	down_write(&slab_caches_lock);
	s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		// Each name holds one reference, which kmem_cache_destroy gives back.
		s->refcount++;
		if ((size_t)s->object_size < size)
			s->object_size = size;
		// Zeroing on allocation uses the copy in the processor's record. Were it left at the
		// smaller size, a caller of the larger one would find old bytes at the end of its object.
		for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (s->cpu_slab[cpu])
				s->cpu_slab[cpu]->objsize = s->object_size;
		if ((size_t)s->inuse < align_up(size, sizeof(void *)))
			s->inuse = align_up(size, sizeof(void *));
		up_write(&slab_caches_lock);
		// Called after the lock is dropped. On failure the destroy takes the lock again and only
		// gives up the reference added above, as the other names keep the cache alive.
		if (slab_sysfs_alias(s, name) < 0) {
			kmem_cache_destroy(s);
			goto err;
		}
		return s;
	}

	s = (struct kmem_cache *)kmalloc(kmem_size, GFP_KERNEL);
	if (s) {
		if (kmem_cache_open(s, GFP_KERNEL, name, size, align, flags, ctor)) {
			list_add(&s->list, &slab_caches);
			up_write(&slab_caches_lock);
			// The cache is already on the list here, so a failure has to go through the full
			// destroy rather than a plain kfree.
			if (slab_sysfs_add(s) < 0) {
				kmem_cache_destroy(s);
				goto err;
			}
			return s;
		}
		kfree(s);
	}
	up_write(&slab_caches_lock);
err:
	if (flags & SLAB_PANIC_ON_FAIL)
		panic("Cannot create slabcache %s\n", name ? name : "(null)");
	return nullptr;
}

// Slabs.


static struct page *allocate_slab(struct kmem_cache *s, gfp_t gfp, unsigned long *oo)
{
	gfp_t flags = (gfp & 0x71ef0u) | s->page_gfp;
	*oo = s->order_objects;
	// The preferred order is only an optimisation: fail it quietly.
	unsigned long addr = __get_free_pages(flags | __GFP_NOWARN | __GFP_NORETRY, oo_order(*oo));
	// oo then tells new_slab which geometry the block really has, since the smaller block may hold
	// fewer objects.
	if (!addr) {
		*oo = s->min_order_objects;
		// page_gfp was made for the preferred order. The compound flag is taken out and put back
		// only if the fallback block has more than one page.
		flags = (gfp & 0x71ef0u) | (s->page_gfp & ~__GFP_COMP);
		if (oo_order(*oo))
			flags |= __GFP_COMP;
		addr = __get_free_pages(flags, oo_order(*oo));
		if (!addr)
			return nullptr;
	}
	return virt_to_page((void *)addr);
}

static void setup_object(struct kmem_cache *s, struct page *page, void *object)
{
	slab_setup_object_debug(s, page, object);
	if (s->ctor)
		s->ctor(object);
}

static struct page *new_slab(struct kmem_cache *s, gfp_t gfp)
{
	// Stops on high memory, which has no lasting kernel address to carve objects from, on DMA32,
	// and on flag bits from 21 upwards.
	BUG_ON(gfp & (__GFP_HIGHMEM | __GFP_DMA32 | ~((1u << 21) - 1)));

	unsigned long oo;
	struct page *page = allocate_slab(s, gfp, &oo);
	if (!page)
		return nullptr;
	struct slab_page *p = sp(page);
	p->objects = oo_objects(oo);
	slab_pages_account(page, s->flags & SLAB_RECLAIM_ACCOUNT, 1 << oo_order(oo));
	atomic64_inc(&s->node.nr_slabs);
	atomic64_add(p->objects, &s->node.total_objects);
	p->slab = s;
	page_flag_set(page, SLAB_PG_SLAB);
	if (s->flags & SLAB_DEBUG_SLAB_FLAGS)
		page_flag_set(page, SLAB_PG_DEBUG);

	char *start = (char *)page_address(page);
	// The whole block is filled before any object is set up, so the bytes between and behind the
	// objects carry the pattern too.
	if (s->flags & SLAB_POISON)
		memset(start, POISON_INUSE, PAGE_SIZE << oo_order(oo));

	// Each object is set up before its free pointer is written. Three objects of 256 bytes are
	// chained as 0, 256, 512 and then null, so a new slab hands them out in address order.
	char *last = start;
	for (char *x = start + s->slab_size; x < start + p->objects * s->slab_size; x += s->slab_size) {
		setup_object(s, page, last);
		set_freepointer(s, last, x);
		last = x;
	}
	setup_object(s, page, last);
	set_freepointer(s, last, nullptr);

	p->freelist = start;
	p->inuse = 0;
	return page;
}

static void __free_slab(struct kmem_cache *s, struct page *page)
{
	// Asked of the page and not of the cache, whose order may have changed since this slab was
	// made.
	int order = compound_order(page);
	if (SlubDebug(page)) {
		char *addr = (char *)page_address(page);
		slab_pad_check(s, page);
		for (int i = 0; i < sp(page)->objects; i++)
			slab_check_object(s, page, addr + i * s->slab_size, 0);
		page_flag_clear(page, SLAB_PG_DEBUG);
	}
	slab_pages_account(page, s->flags & SLAB_RECLAIM_ACCOUNT, -(1 << order));
	// The slab marks and fields are cleared before the pages go back, because their next user
	// gives the same fields another meaning.
	page_flag_clear(page, SLAB_PG_SLAB);
	sp(page)->inuse = 0xffff; // the map count back at -1
	sp(page)->objects = 0xffff;
	sp(page)->slab = nullptr;
	sp(page)->freelist = nullptr;
	free_pages((unsigned long)page_address(page), order);
}

static void rcu_free_slab(struct rcu_head *h)
{
	struct page *page = reinterpret_cast<struct page *>(
		container_of(reinterpret_cast<struct list_head *>(h), struct slab_page, lru));
	// The callback gets only the link, so the cache comes from the page record. discard_slab must
	// leave the slab field in place until now, and the cache record must outlive the callback.
	__free_slab(sp(page)->slab, page);
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	// The counters drop at once, even if the pages themselves wait for a grace period.
	atomic64_dec(&s->node.nr_slabs);
	atomic64_sub(sp(page)->objects, &s->node.total_objects);
	if (s->flags & SLAB_DESTROY_BY_RCU) {
		// The link is free now: the slab is on no list.
		static_assert(sizeof(struct rcu_head) <= sizeof(struct list_head));
		call_rcu(reinterpret_cast<struct rcu_head *>(&sp(page)->lru), rcu_free_slab);
	} else {
		__free_slab(s, page);
	}
}

// Partial and full lists.

static void add_partial(struct kmem_cache_node *n, struct page *page, int tail)
{
	spin_guard g(n->list_lock);
	// nr_partial changes together with the list under list_lock, so it equals the list's length
	// whenever the lock is free.
	n->nr_partial++;
	if (tail)
		list_add_tail(&sp(page)->lru, &n->partial);
	else
		list_add(&sp(page)->lru, &n->partial);
}

static void remove_partial(struct kmem_cache *s, struct page *page)
{
	spin_guard g(s->node.list_lock);
	list_del(&sp(page)->lru);
	s->node.nr_partial--;
}

static void add_full(struct kmem_cache *s, struct page *page)
{
	// Other caches leave full slabs on no list. They are found again through the page when an
	// object is freed.
	if (!(s->flags & SLAB_STORE_USER))
		return;
	spin_guard g(s->node.list_lock);
	list_add(&sp(page)->lru, &s->node.full);
}

void slab_remove_full(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	spin_guard g(s->node.list_lock);
	list_del(&sp(page)->lru);
}

static struct page *get_partial(struct kmem_cache *s)
{
	struct kmem_cache_node *n = &s->node;
	// A look without the lock. A stale answer costs no more than a new slab or a wasted search.
	if (!READ_ONCE(n->nr_partial))
		return nullptr;
	spin_guard g(n->list_lock);
	struct slab_page *p;
	list_for_each_entry(p, &n->partial, lru) {
		struct page *page = reinterpret_cast<struct page *>(p);
		// A slab whose lock is busy is passed over. The one returned is locked, frozen and off the
		// list, which is the state __slab_alloc continues from.
		if (slab_trylock(page)) {
			list_del(&p->lru);
			n->nr_partial--;
			page_flag_set(page, SLAB_PG_FROZEN);
			return page;
		}
	}
	return nullptr;
}

static void unfreeze_slab(struct kmem_cache *s, struct page *page, int tail)
{
	struct kmem_cache_node *n = &s->node;
	struct slab_page *p = sp(page);
	// Entered with the slab lock held, which each way out releases. With the frozen mark gone, a
	// later free manages the lists again, so the slab must reach its list before the unlock.
	page_flag_clear(page, SLAB_PG_FROZEN);
	if (p->inuse) {
		if (p->freelist)
			add_partial(n, page, tail);
		else if (SlubDebug(page))
			add_full(s, page);
		slab_unlock(page);
		return;
	}
	// Empty: keep a few to spare the page allocator the traffic.
	if (n->nr_partial < n->min_partial) {
		add_partial(n, page, 1);
		slab_unlock(page);
	} else {
		// The unlock writes to the page's flags, so it has to come before the page is given away.
		slab_unlock(page);
		discard_slab(s, page);
	}
}

static void deactivate_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct page *page = c->page;
	struct slab_page *p = sp(page);
	BUG_ON(!bit_spin_is_locked(SLAB_PG_LOCKED, &p->flags));
	int tail = 1;
	// Returns the processor's free objects one by one. A slab of 8 with 3 left on the processor's
	// list goes from inuse 8 to 5. It then goes to the head of the partial list and is reused
	// soon. A slab that had none left there goes to the tail.
	while (c->freelist) {
		void **object = (void **)c->freelist;
		tail = 0;
		c->freelist = object[c->offset];
		object[c->offset] = p->freelist;
		p->freelist = object;
		p->inuse--;
	}
	c->page = nullptr;
	unfreeze_slab(s, page, tail);
}

static void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	// Interrupts must be off here, as the processor's record has no lock of its own.
	slab_lock(c->page);
	deactivate_slab(s, c);
}

static void __flush_cpu_slab(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = get_cpu_slab(s, cpu);
	if (c && c->page)
		flush_slab(s, c);
}

static void flush_cpu_slab_here(void *s) { __flush_cpu_slab((struct kmem_cache *)s, smp_processor_id()); }

// Each processor's active slab goes back to the lists.
void slub_flush_all_cpus(struct kmem_cache *s)
{
	(void)on_each_cpu(flush_cpu_slab_here, s, 1); // the online ones all answer
}

// Allocation and free.

// Out of line, so that the fast paths save no registers for it.
static noinline void *__slab_alloc(struct kmem_cache *s, gfp_t gfp, void *caller, struct kmem_cache_cpu *c)
{
	void **object;
	struct page *page;

	// Zeroing is left to the callers, which clear just the one object. Zeroed pages would be
	// wasted work, as the free list is written into them.
	gfp &= ~__GFP_ZERO;
	if (!c->page)
		goto new_slab;
	slab_lock(c->page);
load_freelist:
	// Reached with the slab lock held. Objects that other processors freed to the active slab are
	// on this list and are used up before another slab is looked for.
	object = (void **)sp(c->page)->freelist;
	if (!object)
		goto another_slab;
	if (SlubDebug(c->page))
		goto debug;
	// The first object goes to the caller and the processor takes the rest of the chain. inuse is
	// set to the full count, so the fast paths need not touch it.
	c->freelist = object[c->offset];
	sp(c->page)->inuse = sp(c->page)->objects;
	sp(c->page)->freelist = nullptr;
	c->node = 0;
unlock_out:
	slab_unlock(c->page);
	return object;

another_slab:
	deactivate_slab(s, c);
new_slab:
	page = get_partial(s);
	if (page) {
		c->page = page;
		goto load_freelist;
	}
	// The page allocator may sleep if the caller allows it, so interrupts come back on. From here
	// the task may move to another processor, and c must not be used until it is read again.
	if (gfp & __GFP_WAIT)
		local_irq_enable();
	page = new_slab(s, gfp);
	if (gfp & __GFP_WAIT)
		local_irq_disable();
	if (!page)
		return nullptr;
	c = get_cpu_slab(s, smp_processor_id());
	// The processor may have got an active slab in the meantime. It goes back to the lists first,
	// or overwriting c->page would lose it.
	if (c->page)
		flush_slab(s, c);
	slab_lock(page);
	page_flag_set(page, SLAB_PG_FROZEN);
	c->page = page;
	goto load_freelist;

debug:
	// Debug slabs give out one object at a time. c->freelist stays empty and the node of -1 closes
	// the fast free path, so each allocation and free comes through the checks.
	if (!slab_debug_alloc_checks(s, c->page, object, caller))
		goto another_slab;
	sp(c->page)->inuse++;
	sp(c->page)->freelist = object[c->offset];
	c->node = -1;
	goto unlock_out;
}

static noinline void *slab_alloc_slow(struct kmem_cache *s, gfp_t gfp, void *caller)
{
	void **object;
	unsigned int objsize;
	{
		irq_off_guard g;
		struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
		// Read before the slow path, which may end on another processor and leave c pointing to
		// the wrong record.
		objsize = c->objsize;
		object = (void **)c->freelist;
		// Interrupts were on between the fast path and here, so the list may have been filled
		// again and is tested once more.
		if (unlikely(!object))
			object = (void **)__slab_alloc(s, gfp, caller, c);
		else
			c->freelist = object[c->offset];
	}
	if (unlikely(gfp & __GFP_ZERO) && object)
		memset(object, 0, objsize);
	return object;
}

// The common case touches nothing but the processor's free list; anything
// else starts over on the full path.
static __always_inline void *slab_alloc_here(struct kmem_cache *s, gfp_t gfp, void *caller)
{
	void **object;
	unsigned int objsize;
	{
		irq_off_guard g;
		struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
		object = (void **)c->freelist;
		// The jump leaves the block, so the guard restores the interrupt state before the slow
		// path sets its own.
		if (unlikely(!object))
			goto slow;
		c->freelist = object[c->offset];
		objsize = c->objsize;
	}
	if (unlikely(gfp & __GFP_ZERO))
		return memset(object, 0, objsize);
	return object;
slow:
	return slab_alloc_slow(s, gfp, caller);
}

void *slab_alloc(struct kmem_cache *s, gfp_t gfp, void *caller) { return slab_alloc_here(s, gfp, caller); }

static void __slab_free(struct kmem_cache *s, struct page *page, void *x, void *caller)
{
	struct slab_page *p = sp(page);
	slab_lock(page);
	if (SlubDebug(page) && !slab_debug_free_checks(s, page, x, caller)) {
		slab_unlock(page);
		return;
	}
	// A null prior means that the slab had no free object on its own list, so a slab that is not
	// frozen was not on the partial list either.
	void *prior = p->freelist;
	set_freepointer(s, x, prior);
	p->freelist = x;
	p->inuse--;
	// The processor that owns a frozen slab decides about its lists when it lets go of it.
	if (SlabFrozen(page)) {
		slab_unlock(page);
		return;
	}
	if (!p->inuse) {
		// With one object to a slab, the first free already empties it, and there is no partial
		// entry to remove.
		if (prior)
			remove_partial(s, page);
		slab_unlock(page);
		discard_slab(s, page);
		return;
	}
	if (!prior)
		add_partial(&s->node, page, 1);
	slab_unlock(page);
}

static noinline void slab_free_slow(struct kmem_cache *s, struct page *page, void *x, void *caller)
{
	irq_off_guard g;
	__slab_free(s, page, x, caller);
}

// Any slab takes its objects back through the page's own list, also one
// that became this processor's since the look here.
static __always_inline void slab_free_here(struct kmem_cache *s, struct page *page, void *x, void *caller)
{
	{
		irq_off_guard g;
		struct kmem_cache_cpu *c = get_cpu_slab(s, smp_processor_id());
		// inuse stays as it is, because objects on the processor's list count as in use. A node of
		// -1 sends debug slabs to the checked path.
		if (likely(page == c->page && c->node >= 0)) {
			void **object = (void **)x;
			object[c->offset] = c->freelist;
			c->freelist = object;
			return;
		}
	}
	slab_free_slow(s, page, x, caller);
}

void slab_free(struct kmem_cache *s, struct page *page, void *x, void *caller) { slab_free_here(s, page, x, caller); }

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfp)
{
	return slab_alloc_here(s, gfp, __builtin_return_address(0));
}

// A null object is accepted as nothing, as kfree accepts it.
void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	slab_free_here(s, virt_to_head_page(x), x, __builtin_return_address(0));
}

// Destroy and shrink.

static void list_slab_objects(struct kmem_cache *s, struct page *page)
{
	char *addr = (char *)page_address(page);
	slab_err(s, page, "%s", "Objects remaining on kmem_cache_close()");
	for (int i = 0; i < sp(page)->objects; i++) {
		char *p = addr + i * s->slab_size;
		bool is_free = false;
		// Walks the free list anew for each object. That is slow, but it needs no memory and runs
		// only for a cache closed with objects left.
		for (void *fp = sp(page)->freelist; fp && !is_free; fp = get_freepointer(s, fp))
			is_free = fp == p;
		if (is_free)
			continue;
		printk(KERN_ERR "INFO: Object 0x%p @offset=%tu\n", p, p - addr);
		slab_print_tracking(s, p);
	}
}

// 0 when every slab went; the partial slabs that still hold objects stay.
static int kmem_cache_close(struct kmem_cache *s)
{
	slub_flush_all_cpus(s);
	struct kmem_cache_node *n = &s->node;
	struct slab_page *p, *h;
	{
		spin_guard g(n->list_lock);
		list_for_each_entry_safe(p, h, &n->partial, lru) {
			struct page *page = reinterpret_cast<struct page *>(p);
			if (!p->inuse) {
				list_del(&p->lru);
				n->nr_partial--;
				discard_slab(s, page);
			} else {
				list_slab_objects(s, page);
			}
		}
	}
	// nr_slabs also catches full slabs, which may be on no list. The processors' records then
	// stay, since a later free to this cache still reads them.
	if (n->nr_partial || atomic64_read(&n->nr_slabs))
		return 1;
	free_kmem_cache_cpus(s);
	return 0;
}

// The last name of a cache closes it. A cache whose objects are still in
// use keeps its record: its live slabs point to it, and their objects may
// still be freed to it.
void kmem_cache_destroy(struct kmem_cache *s)
{
	down_write(&slab_caches_lock);
	// Other names still use the cache, so only the reference goes.
	if (--s->refcount > 0) {
		up_write(&slab_caches_lock);
		return;
	}
	list_del(&s->list);
	up_write(&slab_caches_lock);

	if (kmem_cache_close(s)) {
		printk(KERN_ERR "SLUB %s: %s called for cache that still has objects.\n", s->name,
		       "kmem_cache_destroy");
		dump_stack();
		// Back on the list, so that reports and validation still see it;
		// no name refers to it any more and it can never be merged.
		down_write(&slab_caches_lock);
		s->refcount = -1;
		list_add(&s->list, &slab_caches);
		up_write(&slab_caches_lock);
		return;
	}
	// Waits for readers of its files: the record may go after it.
	slab_sysfs_remove(s);
	// Callbacks still waiting read the cache through their page, so all of them must finish before
	// the record is freed.
	if (s->flags & SLAB_DESTROY_BY_RCU)
		rcu_barrier();
	// The kmalloc caches have their records in a static array, which kfree must not get.
	if (s < kmalloc_caches || s >= kmalloc_caches + KMALLOC_CACHES)
		kfree(s);
}

int kmem_cache_shrink(struct kmem_cache *s)
{
	int objects = oo_objects(s->max_order_objects);
	auto *slabs_by_inuse = (struct list_head *)kmalloc(sizeof(struct list_head) * objects, GFP_KERNEL);
	if (!slabs_by_inuse)
		return -ENOMEM;
	slub_flush_all_cpus(s);

	struct kmem_cache_node *n = &s->node;
	if (n->nr_partial) {
		for (int i = 0; i < objects; i++)
			INIT_LIST_HEAD(slabs_by_inuse + i);
		irq_off_guard irq;
		spin_guard g(n->list_lock);
		struct slab_page *p, *h;
		list_for_each_entry_safe(p, h, &n->partial, lru) {
			struct page *page = reinterpret_cast<struct page *>(p);
			// A failed try means that a free is under way and may be about to take the slab off
			// the list itself. The slab then stays and is sorted with the empty ones.
			if (!p->inuse && slab_trylock(page)) {
				list_del(&p->lru);
				n->nr_partial--;
				slab_unlock(page);
				discard_slab(s, page);
			} else if (p->inuse < objects) {
				// Sorts by objects in use: slabs with 1, 3 and 0 in use end up as 3, 1, 0. All are
				// spliced back before list_lock is released, since a free may unlink any of them
				// afterwards.
				list_move(&p->lru, slabs_by_inuse + p->inuse);
			}
		}
		// Fullest first: allocations then fill them and the emptiest
		// ones have the best chance to become free.
		for (int i = objects - 1; i > 0; i--)
			list_splice_tail_init(slabs_by_inuse + i, &n->partial);
		list_splice_tail_init(slabs_by_inuse, &n->partial);
	}
	kfree(slabs_by_inuse);
	return 0;
}

unsigned int kmem_cache_size(struct kmem_cache *s) { return s->object_size; }
const char *kmem_cache_name(struct kmem_cache *s) { return s->name; }

int kmem_ptr_validate(struct kmem_cache *s, const void *object)
{
	if (!object)
		return 0;
	struct page *page = virt_to_head_page(object);
	// The slab field means a cache only on a slab page, so the page mark is tested first.
	if (!PageSlab(page) || sp(page)->slab != s)
		return 0;
	return slab_check_valid_pointer(s, page, object);
}

int slab_is_up(void) { return slab_state >= SLAB_UP; }

// Processor hot-plug.

int slab_cpu_callback(unsigned long action, int cpu)
{
	struct kmem_cache *s;
	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN: {
		// Comes before the walk, so that the new processor's records can be taken from its
		// reserve.
		init_cpu_reserve(cpu);
		read_guard g(slab_caches_lock);
		list_for_each_entry(s, &slab_caches, list)
			if (!s->cpu_slab[cpu])
				s->cpu_slab[cpu] = alloc_kmem_cache_cpu(s, cpu, GFP_KERNEL);
		break;
	}
	case CPU_UP_CANCELED:
	case CPU_UP_CANCELED | CPU_TASKS_FROZEN:
	case CPU_DEAD:
	case CPU_DEAD | CPU_TASKS_FROZEN: {
		read_guard g(slab_caches_lock);
		list_for_each_entry(s, &slab_caches, list) {
			{
				// The processor is no longer running, so its record can be flushed from here. Its
				// slab goes back to the lists before the record is given up, or the free objects
				// in it would be lost.
				irq_off_guard irq;
				__flush_cpu_slab(s, cpu);
			}
			if (s->cpu_slab[cpu]) {
				free_kmem_cache_cpu(s->cpu_slab[cpu], cpu);
				s->cpu_slab[cpu] = nullptr;
			}
		}
		break;
	}
	}
	return 1;
}

// Start-up, once the page allocator has all memory.
void __init slub_boot_init(void)
{
	// The reserves must be there before the first cache is opened, since no kmalloc can supply
	// records until SLAB_UP.
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (slab_cpu_wanted(cpu))
			init_cpu_reserve(cpu);
	slab_state = SLAB_PARTIAL;
	kmalloc_caches_init();
	slab_state = SLAB_UP;
	// The record's size for the processors this machine can have.
	kmem_size = __builtin_offsetof(struct kmem_cache, cpu_slab) + nr_cpu_ids * sizeof(void *);
	printk(KERN_INFO "SLUB: Genslabs=%d, HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%d, Nodes=%d\n",
	       KMALLOC_CACHES - 1, cache_line_size(), slub_min_order, slub_max_order, slub_min_objects,
	       nr_cpu_ids, 1);
}

void __init kmem_cache_init(void) { slub_boot_init(); }

// A processor brought up needs its per-CPU slabs before it allocates.
static int slab_cpu_notify(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	(void)slab_cpu_callback(action, (int)(long)hcpu);
	// The callback's result is dropped, so these events are never vetoed here.
	return NOTIFY_OK;
}

static struct notifier_block slab_cpu_nb = {.notifier_call = slab_cpu_notify};

static int __init slab_hotplug_init(void) { return register_cpu_notifier(&slab_cpu_nb); }
pre_smp_initcall(slab_hotplug_init);

// Options.

// An order beyond the page allocator's largest block is refused.
static int __init parse_order_option(char *str, int *order)
{
	// The options are registered without the equals sign, so the text handed over may start with
	// it.
	if (*str == '=')
		str++;
	// Base 0 also accepts hexadecimal and octal. Text that is no number gives 0, which is a valid
	// order and is stored.
	unsigned long v = simple_strtoul(str, nullptr, 0);
	if (v <= SLAB_MAX_ORDER)
		*order = v;
	// Reports the option as handled even when the value was refused and the earlier one stays.
	return 1;
}

static int __init setup_slub_min_order(char *str) { return parse_order_option(str, &slub_min_order); }
__setup("slub_min_order", setup_slub_min_order);

static int __init setup_slub_max_order(char *str) { return parse_order_option(str, &slub_max_order); }
__setup("slub_max_order", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	if (*str == '=')
		str++;
	unsigned long v = simple_strtoul(str, nullptr, 0);
	if (v <= SLAB_MAX_OBJECTS)
		slub_min_objects = v;
	return 1;
}
__setup("slub_min_objects", setup_slub_min_objects);

static int __init setup_slub_nomerge(char *str)
{
	// Any text after the name is ignored. Both find_mergeable and slab_unmergeable then turn every
	// cache away.
	slub_nomerge = 1;
	return 1;
}
__setup("slub_nomerge", setup_slub_nomerge);

#ifdef QUARN_HOST
// Host tests start each case from a fresh boot over fresh pages.
void slab_reset_cpu_reserves(void)
{
	// Only forgets the pages and does not free them, as they belong to the earlier boot.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		cpu_reserve_base[cpu] = cpu_reserve_free[cpu] = nullptr;
	slab_sysfs_reset();
}
#endif
