#pragma once
// The boot-time allocator: one bit per page frame (set = reserved), used
// from the first memory set-up until the page allocator takes every page
// still free. Boot processor only, before the others run.
#include <quarn/compiler.h>
#include <quarn/types.h>

// Reservation flag: refuse (-EBUSY) frames that are already reserved.
#define BOOTMEM_NO_OVERLAP 1
// Allocations below this address come from low memory.
#define BOOTMEM_LOW_LIMIT 0xffffffffull

struct bootmem_region {
	unsigned long start_pfn; // first frame covered
	unsigned long end_pfn;	 // first frame after the covered range
	unsigned long *map;	 // bit i = frame start_pfn + i; null until set up
	unsigned long last_end;	 // byte offset just past the last allocation
	unsigned long hint;	 // map index where the next search starts
	struct list_head link;	 // on the region list, by start_pfn
};

// The bitmap's size for a number of frames: whole 64-bit words, and pages.
constexpr unsigned long bootmem_map_bytes(unsigned long frames) { return ((frames + 7) / 8 + 7) & ~7ul; }
constexpr unsigned long bootmem_map_pages(unsigned long frames)
{
	return (bootmem_map_bytes(frames) + 4095) / 4096;
}

EXTERN_C_BEGIN
extern int bootmem_debug;
extern struct bootmem_region bootmem_node_data[1];

// Sets the node's region up over [start_pfn, end_pfn) with its map at
// map_pfn, every frame reserved; returns the map's size in bytes.
unsigned long bootmem_init_node(int node, unsigned long map_pfn, unsigned long start_pfn,
				unsigned long end_pfn);
unsigned long bootmem_init(unsigned long map_pfn, unsigned long end_pfn);
// Frees the whole pages inside the range.
void bootmem_free(unsigned long addr, unsigned long size);
void bootmem_free_node(int node, unsigned long addr, unsigned long size);
// Reserves every page the range touches; 0, or -EBUSY with
// BOOTMEM_NO_OVERLAP when part of it was reserved already.
[[nodiscard]] int bootmem_reserve(unsigned long addr, unsigned long size, int flags);
[[nodiscard]] int bootmem_reserve_node(int node, unsigned long addr, unsigned long size, int flags);

// Zeroed memory at or above goal (a physical address, 0 for none), align a
// power of two (0 for none). The plain forms panic when nothing fits.
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_node(int node, unsigned long size, unsigned long align, unsigned long goal);
void *bootmem_alloc_node_nopanic(int node, unsigned long size, unsigned long align,
				 unsigned long goal);
void *bootmem_alloc_low_node(int node, unsigned long size, unsigned long align, unsigned long goal);
// Inside section section_nr only (cache-line aligned); null when it has no room.
void *bootmem_alloc_section(unsigned long size, unsigned long section_nr);
// Hands every free page, and the map itself, to the page allocator;
// returns the number of pages released.
unsigned long bootmem_release_all(void);
unsigned long bootmem_release_node(int node);

// The processor layer's side (arch/x86/mm/init_64.cpp): the allocator over
// the firmware map's RAM with the early reservations taken over, and
// reservations checked against the end of RAM (-EFAULT beyond it).
void bootmem_init_contig(unsigned long start_pfn, unsigned long end_pfn);
[[nodiscard]] int reserve_boot_memory(unsigned long phys, unsigned long len, int flags);
EXTERN_C_END

// Other start-up code calls them by these names.
#define alloc_bootmem bootmem_alloc
#define free_bootmem bootmem_free
#define reserve_bootmem bootmem_reserve
#define free_all_bootmem bootmem_release_all
