// A page provider for host tests: 64 MiB of naturally aligned blocks,
// page records beside them, and what the slab allocator needs around it.
#include "fake_pages.h"
#include <quarn/jiffies.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include "host_shims.h"

namespace {
// Serves page blocks from one arena, with a record for each page at the same index, so addresses
// and records convert by arithmetic. Allocation marks pages used and notes the block's order at
// its first page; freeing checks that order and undoes both. slab_test_boot resets these tables
// and the allocator's globals, and must run before a test allocates, since it also creates the
// arena.
constexpr unsigned long arena_pages = 1ul << 14;
unsigned char *arena;
struct slab_page records[arena_pages];
int block_order[arena_pages]; // -1: free; else the order of the block starting here
bool used[arena_pages];
long live;
int fail_next;
long order_errors;

void arena_init()
{
	// Allocated once and reused by later boots. Aligning the arena to its own size makes a block
	// whose index is a multiple of its length naturally aligned in memory too.
	if (!arena)
		arena = (unsigned char *)aligned_alloc(arena_pages * PAGE_SIZE, arena_pages * PAGE_SIZE);
	for (unsigned long i = 0; i < arena_pages; i++) {
		block_order[i] = -1;
		used[i] = false;
		__builtin_memset(&records[i], 0, sizeof(records[i]));
		records[i].ref_count = 0;
		records[i].inuse = records[i].objects = 0xffff;
	}
	live = 0;
	fail_next = 0;
	order_errors = 0;
}
} // namespace

long fake_pages_live(void) { return live; }
void fake_pages_fail_next(int n) { fail_next = n; }
long fake_pages_order_errors(void) { return order_errors; }

extern "C" {
volatile unsigned long jiffies = 1000;

void *page_address(const struct page *page)
{
	unsigned long i = (const struct slab_page *)page - records;
	return arena + i * PAGE_SIZE;
}

struct page *virt_to_page(const void *addr)
{
	// An address inside a page gives that page's record: arena + 0x2345 is page 2.
	unsigned long i = ((const unsigned char *)addr - arena) / PAGE_SIZE;
	if (i >= arena_pages) {
		fprintf(stderr, "virt_to_page of %p outside the arena\n", addr);
		abort();
	}
	return (struct page *)&records[i];
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	if (fail_next > 0) {
		fail_next--;
		return 0;
	}
	unsigned long n = 1ul << order;
	// First fit in steps of the block size. For order 2 the candidates start at 0, 4, 8; if page 5
	// is in use, 4 to 7 are passed over.
	for (unsigned long i = 0; i + n <= arena_pages; i += n) {
		bool free = true;
		for (unsigned long j = i; j < i + n && free; j++)
			free = !used[j];
		if (!free)
			continue;
		for (unsigned long j = i; j < i + n; j++) {
			used[j] = true;
			__builtin_memset(&records[j], 0, sizeof(records[j]));
		}
		block_order[i] = order;
		records[i].ref_count = 1;
		records[i].inuse = records[i].objects = 0xffff;
		// The order is kept in the second record, which an order-0 block lacks. Tail records point
		// back to the head, so it can be found from an address anywhere in the block.
		if (order && (gfp & __GFP_COMP)) {
			records[i].flags |= 1ul << SLAB_PG_HEAD;
			records[i + 1].lru.prev = (struct list_head *)(unsigned long)order;
			for (unsigned long j = i + 1; j < i + n; j++) {
				records[j].flags |= 1ul << SLAB_PG_TAIL;
				records[j].slab = (struct kmem_cache *)&records[i];
			}
		}
		// Fresh memory is garbage unless zeroing was asked for.
		__builtin_memset(arena + i * PAGE_SIZE, (gfp & __GFP_ZERO) ? 0 : 0xe7, n * PAGE_SIZE);
		live += n;
		return (unsigned long)(arena + i * PAGE_SIZE);
	}
	return 0;
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	unsigned long i = ((unsigned char *)addr - arena) / PAGE_SIZE;
	// Catches a wrong order, a second free and an address in the middle of a block, since those
	// pages hold -1. Nothing is freed then.
	if (block_order[i] != (int)order) {
		order_errors++;
		return;
	}
	// A leftover flag counts as an order error too, but the block is still freed.
	if (records[i].flags & ~(1ul << SLAB_PG_HEAD)) {
		fprintf(stderr, "page freed with flags %lx\n", records[i].flags);
		order_errors++;
	}
	for (unsigned long j = i; j < i + (1ul << order); j++) {
		used[j] = false;
		__builtin_memset(&records[j], 0, sizeof(records[j]));
	}
	block_order[i] = -1;
	live -= 1l << order;
}

void dump_stack(void) { host_log += "Call Trace:\n"; }

void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
}

extern int setup_slub_debug(char *str);

// The option is parsed after the defaults are set, which would otherwise overwrite it, and before
// slub_boot_init runs. The log is cleared last, so tests don't see start-up messages.
void slab_test_boot(int cpus, const char *slub_debug_option)
{
	arena_init();
	INIT_LIST_HEAD(&slab_caches);
	slab_state = SLAB_DOWN;
	kmem_size = sizeof(struct kmem_cache);
	slub_min_order = 0;
	slub_max_order = 3;
	slub_min_objects = 0;
	slub_nomerge = 0;
	slub_debug = 0;
	slub_debug_slabs = nullptr;
	nr_cpu_ids = cpus;
	cpus_clear(cpu_online_map);
	for (int cpu = 0; cpu < cpus; cpu++)
		cpu_set(cpu, cpu_online_map);
	__builtin_memset(kmalloc_caches, 0, sizeof(struct kmem_cache) * KMALLOC_CACHES);
	__builtin_memset(kmalloc_dma_caches, 0, sizeof(kmalloc_dma_caches));
	slab_reset_cpu_reserves();
	if (slub_debug_option) {
		// Static, so a pointer kept into the text stays valid. At most 63 characters are copied,
		// which leaves the final zero in place.
		static char option[64];
		__builtin_strncpy(option, slub_debug_option, sizeof(option) - 1);
		setup_slub_debug(option);
	}
	slub_boot_init();
	host_log.clear();
}

void slab_test_shrink_all(void)
{
	// Twice: the first round's work arrays may leave a slab behind.
	for (int round = 0; round < 2; round++)
		for (int i = 1; i < KMALLOC_CACHES; i++)
			(void)kmem_cache_shrink(&kmalloc_caches[i]);
}

// The arena's pages belong to no zone: the slab's page counts stay out.
void slab_pages_account(struct page *, int, int) {}
