#pragma once
// Allocation flags: whether the caller may sleep, how hard the allocator
// may try, and which zones and which kind of pageblock will do.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define GFP_ZONE_DMA 0x01u	 // only the DMA zone
#define GFP_ZONE_HIGHMEM 0x02u	 // up to Normal; with GFP_MOVABLE, up to Movable
#define GFP_ZONE_DMA32 0x04u	 // up to DMA32
#define GFP_MAY_SLEEP 0x10u	 // reclaim, retries and the OOM killer allowed
#define GFP_URGENT 0x20u	 // may reach half the minimum watermark
#define GFP_MAY_IO 0x40u	 // reclaim may start disk I/O
#define GFP_MAY_FS 0x80u	 // reclaim may call filesystems; OOM kill allowed
#define GFP_COLD_PAGE 0x100u	 // a cache-cold page: the per-CPU list's tail
#define GFP_QUIET 0x200u	 // no failure report
#define GFP_TRY_HARDER 0x400u	 // orders above 3: retry until reclaim freed a block's worth
#define GFP_MUST_SUCCEED 0x800u	 // retry for ever
#define GFP_NO_RETRY 0x1000u	 // one reclaim attempt at most
#define GFP_COMPOUND 0x4000u	 // order > 0: compound-page marks
#define GFP_ZERO_FILL 0x8000u	 // zero every page
#define GFP_NO_EMERGENCY 0x10000u // never below the watermarks
#define GFP_HARDWALL 0x20000u	 // first pass marker; no effect here
// Callers elsewhere pass this node-placement bit; with one node it is
// accepted and ignored.
#define GFP_THIS_NODE 0x40000u
#define GFP_RECLAIMABLE 0x80000u // migrate type Reclaimable
#define GFP_MOVABLE 0x100000u	 // migrate type Movable

#define GFP_KERNEL_NORMAL 0xd0u
#define GFP_ATOMIC_HIGH 0x20u
#define GFP_NO_IO 0x10u
#define GFP_NO_FS 0x50u
#define GFP_USER_NORMAL 0x200d0u
#define GFP_USER_MOVABLE 0x1200d2u
static_assert(GFP_KERNEL_NORMAL == (GFP_MAY_SLEEP | GFP_MAY_IO | GFP_MAY_FS));
static_assert(GFP_NO_FS == (GFP_MAY_SLEEP | GFP_MAY_IO));
static_assert(GFP_USER_NORMAL == (GFP_KERNEL_NORMAL | GFP_HARDWALL));
static_assert(GFP_USER_MOVABLE == (GFP_USER_NORMAL | GFP_ZONE_HIGHMEM | GFP_MOVABLE));

// The names most callers use.
#define __GFP_DMA GFP_ZONE_DMA
#define __GFP_HIGHMEM GFP_ZONE_HIGHMEM
#define __GFP_DMA32 GFP_ZONE_DMA32
#define __GFP_WAIT GFP_MAY_SLEEP
#define __GFP_HIGH GFP_URGENT
#define __GFP_IO GFP_MAY_IO
#define __GFP_FS GFP_MAY_FS
#define __GFP_COLD GFP_COLD_PAGE
#define __GFP_NOWARN GFP_QUIET
#define __GFP_REPEAT GFP_TRY_HARDER
#define __GFP_NOFAIL GFP_MUST_SUCCEED
#define __GFP_NORETRY GFP_NO_RETRY
#define __GFP_COMP GFP_COMPOUND
#define __GFP_ZERO GFP_ZERO_FILL
#define __GFP_NOMEMALLOC GFP_NO_EMERGENCY
#define __GFP_HARDWALL GFP_HARDWALL
#define __GFP_THISNODE GFP_THIS_NODE
#define __GFP_RECLAIMABLE GFP_RECLAIMABLE
#define __GFP_MOVABLE GFP_MOVABLE

#define GFP_NOWAIT 0u
#define GFP_ATOMIC GFP_ATOMIC_HIGH
#define GFP_NOIO GFP_NO_IO
#define GFP_NOFS GFP_NO_FS
#define GFP_KERNEL GFP_KERNEL_NORMAL
#define GFP_USER GFP_USER_NORMAL
#define GFP_HIGHUSER_MOVABLE GFP_USER_MOVABLE
#define GFP_DMA GFP_ZONE_DMA
#define GFP_DMA32 GFP_ZONE_DMA32

// The highest acceptable zone index of a mask: DMA, DMA32, Movable (with
// both the highmem and the movable bit), else Normal.
constexpr int gfp_zone(gfp_t gfp)
{
	if (gfp & GFP_ZONE_DMA)
		return 0;
	if (gfp & GFP_ZONE_DMA32)
		return 1;
	if ((gfp & (GFP_ZONE_HIGHMEM | GFP_MOVABLE)) == (GFP_ZONE_HIGHMEM | GFP_MOVABLE))
		return 3;
	return 2;
}

struct page;

EXTERN_C_BEGIN
// Blocks of 2^order pages, order 0 to 14; null (0) for anything larger or
// when nothing fits.
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
unsigned long alloc_pages_exact(size_t size, gfp_t gfp);
void free_pages_exact(unsigned long addr, size_t size);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
EXTERN_C_END

static inline struct page *alloc_pages(gfp_t gfp, unsigned int order) { return alloc_pages_node_zonelist(gfp, order); }
static inline struct page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void __free_page(struct page *page) { __free_pages(page, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
