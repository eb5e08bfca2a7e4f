#pragma once
// The page record: one of 64 bytes for every 4 KiB frame, in the page map
// at a fixed kernel address, so that a frame and its record convert into
// each other by arithmetic. Every page is in the direct mapping, so a
// page's kernel address is always at hand.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <quarn/gfp.h>

#include <asm/page.h>

struct address_space;
struct kmem_cache;

struct page {
	// bits 0-18 page flags (enum pageflags), bits 62-63 the zone index
	unsigned long flags;
	// 0 while free or on a per-CPU list; a tail page uses its head's
	atomic_t ref_count;
	union {
		atomic_t mapcount; // page-table mappings minus one: -1 unmapped
		struct {	   // a slab page
			u16 inuse;
			u16 objects;
		};
	};
	union {
		struct {
			// free order on the buddy lists, migrate type on a per-CPU
			// list, owner data with PG_private, swap entry in the swap cache
			unsigned long private_;
			// a page-cache page's address_space; bit 0 set: an anon_vma
			struct address_space *mapping;
		};
		spinlock_t ptl;		  // a last-level page-table page
		struct kmem_cache *slab;  // a slab page
		struct page *first_page;  // a tail page of a compound page
	};
	union {
		unsigned long index; // offset in the mapping, in pages
		void *freelist;	     // a slab page's first free object
	};
	// LRU, free, per-CPU or partial list; in the second page of a compound
	// page: the destructor in next, the order in prev
	struct list_head lru;
};
static_assert(sizeof(struct page) == 64);
static_assert(__builtin_offsetof(struct page, private_) == 16 && __builtin_offsetof(struct page, index) == 40);

EXTERN_C_BEGIN
void *page_address(const struct page *page);
struct page *virt_to_page(const void *addr);
EXTERN_C_END

static inline unsigned long offset_in_page(const void *p) { return (unsigned long)p & ~PAGE_MASK; }
