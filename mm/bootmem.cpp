// The boot-time allocator: a bitmap per memory node, one bit per frame,
// with small allocations packed into the page the last one ended in.
#include <quarn/compiler.h>
#include <quarn/bitops.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/prefetch.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <asm/page.h>

// Hands out physical memory during boot and finally passes the free frames to the page allocator.
// A set bit means reserved; every bit starts set, so usable ranges must be freed before anything
// can be allocated. Public calls turn byte addresses into frame numbers, and mark_bootmem_node
// turns those into map indexes counted from the region's start. Allocations end in
// alloc_bootmem_core, which the wrappers try on one region or along the address-ordered list. Once
// a region is released it must not be used again, since its bitmap has been given away too.
EXTERN_C_BEGIN
int bootmem_debug;
// bdebug takes the node number from a region's position in this array, so regions have to live
// here.
struct bootmem_region bootmem_node_data[1];
EXTERN_C_END

static LIST_HEAD(bootmem_list);

// The parameter's value is ignored; its presence alone turns the trace on.
static int __init bootmem_debug_setup(char *)
{
	bootmem_debug = 1;
	return 0;
}
early_param("bootmem_debug", bootmem_debug_setup);

// The trace names the step as the debugging reports always have.
#define bdebug(name, fmt, ...)                                                     \
	do {                                                                       \
		if (unlikely(bootmem_debug))                                       \
			printk(KERN_INFO "bootmem::%s nid=%td " fmt, name,         \
			       region - bootmem_node_data, ##__VA_ARGS__);          \
	} while (0)

extern "C" unsigned long __init bootmem_init_node(int node, unsigned long map_pfn,
						  unsigned long start_pfn, unsigned long end_pfn)
{
	struct bootmem_region *region = &bootmem_node_data[node];
	pfn_range_validate(&start_pfn, &end_pfn);

	region->map = (unsigned long *)__va(PFN_PHYS(map_pfn));
	region->start_pfn = start_pfn;
	region->end_pfn = end_pfn;
	region->last_end = 0;
	region->hint = 0;

	struct bootmem_region *r;
	// Finds the first region that starts higher and links the new one before it. If there is none,
	// at stays the list head and the region goes last. bootmem_mark_range and
	// bootmem_alloc_any_node rely on this order.
	struct list_head *at = &bootmem_list;
	list_for_each_entry (r, &bootmem_list, link) {
		if (r->start_pfn > start_pfn) {
			at = &r->link;
			break;
		}
	}
	list_add_tail(&region->link, at);

	// All reserved: the caller frees what is usable. The bits past
	// end_pfn stay set for ever, so the release never passes the end.
	unsigned long bytes = bootmem_map_bytes(end_pfn - start_pfn);
	memset(region->map, 0xff, bytes);
	bdebug("init_bootmem_core", "start=%lx map=%lx end=%lx mapsize=%lx\n", start_pfn, map_pfn, end_pfn, bytes);
	return bytes;
}

extern "C" unsigned long __init bootmem_init(unsigned long map_pfn, unsigned long end_pfn)
{
	return bootmem_init_node(0, map_pfn, 0, end_pfn);
}

static void __init __free(struct bootmem_region *region, unsigned long sidx, unsigned long eidx)
{
	bdebug("__free", "start=%lx end=%lx\n", sidx + region->start_pfn, eidx + region->start_pfn);
	// Pulls the search start back to the freed frames; otherwise the next search would begin above
	// them and find them only on its fallback pass.
	if (region->hint > sidx)
		region->hint = sidx;
	for (unsigned long idx = sidx; idx < eidx; idx++)
		if (!test_and_clear_bit(idx, region->map))
			BUG(); // freed twice
}

// Sets the bits of [sidx, eidx). Frames that are already reserved are accepted unless
// BOOTMEM_NO_OVERLAP is given; then the call fails with -EBUSY and leaves the map as it was.
static int __init __reserve(struct bootmem_region *region, unsigned long sidx, unsigned long eidx,
			    int flags)
{
	bdebug("__reserve", "start=%lx end=%lx flags=%x\n", sidx + region->start_pfn, eidx + region->start_pfn,
	       flags);
	for (unsigned long idx = sidx; idx < eidx; idx++) {
		if (!test_and_set_bit(idx, region->map))
			continue;
		if (flags & BOOTMEM_NO_OVERLAP) {
			// Every bit from sidx up to idx was clear before this call, or the loop would have
			// stopped sooner, so clearing them restores the map. The bit at idx belongs to an
			// earlier reservation and stays set.
			for (unsigned long i = sidx; i < idx; i++)
				clear_bit(i, region->map);
			return -EBUSY;
		}
		if (unlikely(bootmem_debug))
			printk(KERN_INFO "bootmem::%s silent double reserve of PFN %lx\n", "__reserve",
			       idx + region->start_pfn);
	}
	return 0;
}

static int __init mark_bootmem_node(struct bootmem_region *region, unsigned long start,
				    unsigned long end, int reserve, int flags)
{
	bdebug("mark_bootmem_node", "start=%lx end=%lx reserve=%d flags=%x\n", start, end, reserve, flags);
	BUG_ON(start < region->start_pfn);
	BUG_ON(end > region->end_pfn);
	unsigned long sidx = start - region->start_pfn, eidx = end - region->start_pfn;
	if (reserve)
		return __reserve(region, sidx, eidx, flags);
	__free(region, sidx, eidx);
	return 0;
}

// The range must lie in consecutive regions.
static int __init bootmem_mark_range(unsigned long start, unsigned long end, int reserve, int flags)
{
	if (start >= end)
		return 0;
	unsigned long pos = start;
	struct bootmem_region *region;
	list_for_each_entry (region, &bootmem_list, link) {
		// Regions before the range are skipped, but once part of it is marked, a region that does
		// not continue at pos means a gap, which is fatal. With regions 0-100 and 100-200, the
		// range 50-150 is marked as 50-100, then 100-150.
		if (pos < region->start_pfn || pos >= region->end_pfn) {
			BUG_ON(pos != start);
			continue;
		}
		unsigned long max = min(region->end_pfn, end);
		int err = mark_bootmem_node(region, pos, max, reserve, flags);
		if (reserve && err) {
			// The failing region has already undone its own bits, so only the frames of the
			// regions before it, start up to pos, are freed again.
			bootmem_mark_range(start, pos, 0, 0);
			return err;
		}
		if (max == end)
			return 0;
		pos = region->end_pfn;
	}
	BUG();
}

extern "C" void __init bootmem_free(unsigned long addr, unsigned long size)
{
	// Rounds inwards, so a page only partly inside the range stays reserved. With 4 KiB pages,
	// 0x3000 bytes at 0x1800 free frames 2 and 3, while bootmem_reserve rounds outwards and takes
	// frames 1 to 4.
	bootmem_mark_range(PFN_UP(addr), PFN_DOWN(addr + size), 0, 0);
}

extern "C" void __init bootmem_free_node(int node, unsigned long addr, unsigned long size)
{
	unsigned long start = PFN_UP(addr), end = PFN_DOWN(addr + size);
	// A range that holds no whole page can round to a start above its end: 0x100 bytes at 0x1100
	// give 2 and 1. Such a range is ignored.
	if (start < end)
		mark_bootmem_node(&bootmem_node_data[node], start, end, 0, 0);
}

extern "C" int __init bootmem_reserve(unsigned long addr, unsigned long size, int flags)
{
	return bootmem_mark_range(PFN_DOWN(addr), PFN_UP(addr + size), 1, flags);
}

extern "C" int __init bootmem_reserve_node(int node, unsigned long addr, unsigned long size,
					   int flags)
{
	return mark_bootmem_node(&bootmem_node_data[node], PFN_DOWN(addr), PFN_UP(addr + size), 1,
				 flags);
}

// Alignment counts on absolute frame numbers, not on map indexes.
static unsigned long bootmem_align_index(const struct bootmem_region *region, unsigned long idx,
					 unsigned long step)
{
	// With start_pfn 3, index 2 and step 4, frame 5 is rounded up to frame 8, which is index 5.
	return ALIGN(region->start_pfn + idx, step) - region->start_pfn;
}

static unsigned long bootmem_align_offset(const struct bootmem_region *region, unsigned long off,
					  unsigned long align)
{
	unsigned long base = PFN_PHYS(region->start_pfn);
	return ALIGN(base + off, align) - base;
}

// Finds a first-fit run of free frames in one region and returns it zeroed, or null when none
// fits. size must not be 0, align must be 0 or a power of two, and goal + size must not exceed a
// nonzero limit. goal is only a preference: outside the region's usable frames it is ignored.
static void *__init alloc_bootmem_core(struct bootmem_region *region, unsigned long size,
				       unsigned long align, unsigned long goal, unsigned long limit)
{
	BUG_ON(!size);
	BUG_ON(align & (align - 1));
	BUG_ON(limit && goal + size > limit);
	if (!region->map)
		return nullptr;
	bdebug("alloc_bootmem_core", "size=%lx [%lu pages] align=%lx goal=%lx limit=%lx\n", size, PFN_UP(size), align,
	       goal, limit);

	unsigned long min = region->start_pfn, max = region->end_pfn;
	if (PFN_DOWN(limit) && PFN_DOWN(limit) < max)
		max = PFN_DOWN(limit);
	if (max <= min)
		return nullptr;

	// Alignment in whole frames. With 4 KiB pages, 0x4000 gives 4, and anything below a page gives
	// 1, as each frame start already meets it.
	unsigned long step = align >> PAGE_SHIFT ? align >> PAGE_SHIFT : 1;
	unsigned long start = min;
	if (PFN_DOWN(goal) && PFN_DOWN(goal) > min && PFN_DOWN(goal) < max)
		start = PFN_DOWN(goal);
	start = ALIGN(start, step);
	unsigned long sidx = start - min, midx = max - min, fallback = 0;

	// Skips the part below the hint at first and remembers where to return to. The + 1 lets
	// fallback 0 mean that no second pass is left, even when sidx is 0.
	if (region->hint > sidx) {
		fallback = sidx + 1;
		sidx = bootmem_align_index(region, region->hint, step);
	}

	for (;;) {
	find_block:
		sidx = find_next_zero_bit(region->map, midx, sidx);
		// Rounding up can land on a reserved frame or beyond midx, so both the end check and the
		// scan below start again from the rounded index.
		sidx = bootmem_align_index(region, sidx, step);
		unsigned long eidx = sidx + PFN_UP(size);
		if (sidx >= midx || eidx > midx) {
			if (!fallback)
				return nullptr;
			sidx = bootmem_align_index(region, fallback - 1, step);
			// Cleared so that the second pass is the last; the next failure returns null.
			fallback = 0;
			continue;
		}
		for (unsigned long i = sidx; i < eidx; i++) {
			if (test_bit(i, region->map)) {
				// The frame at i is taken, so the search goes on from the next aligned index. If i
				// is itself aligned, rounding does not move it, and the extra step keeps the loop
				// from trying it for ever.
				sidx = bootmem_align_index(region, i, step);
				if (sidx == i)
					sidx += step;
				goto find_block;
			}
		}

		// Share the page the last allocation ended in when it is the
		// one just before the free block.
		unsigned long start_off;
		// last_end is a byte offset from the region's start. If it is 0x5100 and the free block
		// starts at index 6, a 0x200 byte request aligned to 64 gets 0x5100 to 0x5300 and needs no
		// new frame. Since sidx is aligned as well, the aligned offset never lies past the block's
		// start, and the end stays within the frames checked above.
		if ((region->last_end & (PAGE_SIZE - 1)) && PFN_DOWN(region->last_end) + 1 == sidx)
			start_off = bootmem_align_offset(region, region->last_end, align ? align : 1);
		else
			start_off = PFN_PHYS(sidx);
		unsigned long end_off = start_off + size;
		region->last_end = end_off;
		region->hint = PFN_UP(end_off);

		// PFN_UP of the start leaves out the shared page, which is already reserved. The other
		// frames were just seen free, so an overlap here means a broken map.
		if (__reserve(region, PFN_UP(start_off), PFN_UP(end_off), BOOTMEM_NO_OVERLAP))
			BUG();

		void *p = __va(PFN_PHYS(region->start_pfn) + start_off);
		memset(p, 0, size);
		return p;
	}
}

static void *__init bootmem_alloc_any_node(unsigned long size, unsigned long align,
					   unsigned long goal, unsigned long limit)
{
	for (;;) {
		struct bootmem_region *region;
		list_for_each_entry (region, &bootmem_list, link) {
			if (goal && region->end_pfn <= PFN_DOWN(goal))
				continue;
			// The list is ordered by start, so all later regions lie above the limit too.
			if (limit && region->start_pfn >= PFN_DOWN(limit))
				break;
			if (void *p = alloc_bootmem_core(region, size, align, goal, limit))
				return p;
		}
		if (!goal)
			return nullptr;
		// Nothing was found with the goal, so the whole list is tried once more without it; a
		// second failure returns null.
		goal = 0;
	}
}

static void *__init bootmem_alloc_or_panic(unsigned long size, unsigned long align,
					   unsigned long goal, unsigned long limit)
{
	if (void *p = bootmem_alloc_any_node(size, align, goal, limit))
		return p;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

// The given region is only the first choice: if it has no room, the whole list is tried, and panic
// follows if that fails too. The result is therefore never null.
static void *__init bootmem_alloc_node_limit(struct bootmem_region *region, unsigned long size,
					     unsigned long align, unsigned long goal,
					     unsigned long limit)
{
	if (void *p = alloc_bootmem_core(region, size, align, goal, limit))
		return p;
	return bootmem_alloc_or_panic(size, align, goal, limit);
}

extern "C" void *__init bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal)
{
	return bootmem_alloc_or_panic(size, align, goal, 0);
}

extern "C" void *__init bootmem_alloc_low(unsigned long size, unsigned long align,
					  unsigned long goal)
{
	return bootmem_alloc_or_panic(size, align, goal, BOOTMEM_LOW_LIMIT);
}

extern "C" void *__init bootmem_alloc_low_nopanic(unsigned long size, unsigned long align,
						  unsigned long goal)
{
	return bootmem_alloc_any_node(size, align, goal, BOOTMEM_LOW_LIMIT);
}

extern "C" void *__init bootmem_alloc_nopanic(unsigned long size, unsigned long align,
					      unsigned long goal)
{
	return bootmem_alloc_any_node(size, align, goal, 0);
}

extern "C" void *__init bootmem_alloc_node(int node, unsigned long size, unsigned long align,
					   unsigned long goal)
{
	return bootmem_alloc_node_limit(&bootmem_node_data[node], size, align, goal, 0);
}

extern "C" void *__init bootmem_alloc_node_nopanic(int node, unsigned long size,
						   unsigned long align, unsigned long goal)
{
	if (void *p = alloc_bootmem_core(&bootmem_node_data[node], size, align, goal, 0))
		return p;
	return bootmem_alloc_any_node(size, align, goal, 0);
}

extern "C" void *__init bootmem_alloc_low_node(int node, unsigned long size, unsigned long align,
					       unsigned long goal)
{
	return bootmem_alloc_node_limit(&bootmem_node_data[node], size, align, goal,
					BOOTMEM_LOW_LIMIT);
}

// Memory from inside one section (cache-line aligned); null when the
// section has no room.
extern "C" void *__init bootmem_alloc_section(unsigned long size, unsigned long section_nr)
{
	const unsigned long start = PFN_PHYS(section_nr_to_pfn(section_nr));
	const unsigned long limit = PFN_PHYS(section_nr_to_pfn(section_nr + 1));
	if (start + size > limit)
		return nullptr;
	struct bootmem_region *region;
	list_for_each_entry (region, &bootmem_list, link) {
		// Skips regions that have no frame in the section.
		if (region->end_pfn <= PFN_DOWN(start) || region->start_pfn >= PFN_DOWN(limit))
			continue;
		if (void *p = alloc_bootmem_core(region, size, 64, start, limit)) {
			// The start can fall outside although goal and limit bound the search: when the block
			// found is the section's first page, alloc_bootmem_core may begin in the partly used
			// page before it, which belongs to the previous section.
			if (pfn_to_section_nr(PFN_DOWN(__pa(p))) == section_nr)
				return p;
			printk(KERN_WARNING "bootmem alloc section %lu: got memory outside it\n", section_nr);
			return nullptr;
		}
	}
	return nullptr;
}

// Boot pages start reserved with one reference; the allocator takes them
// with their count at 1 on the block's first page.
static void __init bootmem_page_release(unsigned long pfn, unsigned int order)
{
	struct page *page = pfn_to_page(pfn);
	prefetchw(page);
	for (unsigned long i = 0; i < (1ul << order); i++) {
		struct page *p = pfn_to_page(pfn + i);
		// Prefetches one page ahead, but not past the end of the block.
		if (i + 1 < (1ul << order))
			prefetchw(pfn_to_page(pfn + i + 1));
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	set_page_count(page, 1);
	__free_pages(page, order);
}

static unsigned long __init free_all_bootmem_core(struct bootmem_region *region)
{
	if (!region->map)
		return 0;
	// A block of 64 pages must start on a multiple of 64 for the page allocator. As pfn advances
	// by BITS_PER_LONG, checking the region's start covers each word.
	bool aligned = !(region->start_pfn & (BITS_PER_LONG - 1));
	bdebug("free_all_bootmem_core", "start=%lx end=%lx aligned=%d\n", region->start_pfn, region->end_pfn, aligned);

	unsigned long count = 0;
	for (unsigned long pfn = region->start_pfn; pfn < region->end_pfn; pfn += BITS_PER_LONG) {
		unsigned long idx = pfn - region->start_pfn;
		// Inverted, so a set bit is now a free frame. Frames past end_pfn were left reserved and
		// come out as 0.
		unsigned long free = ~region->map[idx / BITS_PER_LONG];
		// A wholly free word goes out as one order 6 block, 2^6 = 64 pages; the last word always
		// takes the loop below.
		if (aligned && free == ~0ul && pfn + BITS_PER_LONG < region->end_pfn) {
			bootmem_page_release(pfn, 6);
			count += BITS_PER_LONG;
			continue;
		}
		// Shifts until no free bit is left. With pfn 128 and free equal to binary 101, frames 128
		// and 130 are released.
		for (unsigned long bit = 0; free; bit++, free >>= 1) {
			if (free & 1) {
				bootmem_page_release(pfn + bit, 0);
				count++;
			}
		}
	}

	// The bitmap's own pages go last, because the loop above still reads them. Their frames must
	// have stayed reserved until now, or they would be released twice. They are included in the
	// returned count.
	unsigned long map_pfn = PFN_DOWN(__pa(region->map));
	unsigned long pages = bootmem_map_pages(region->end_pfn - region->start_pfn);
	for (unsigned long i = 0; i < pages; i++)
		bootmem_page_release(map_pfn + i, 0);
	count += pages;

	bdebug("free_all_bootmem_core", "released=%lx\n", count);
	return count;
}

extern "C" unsigned long __init bootmem_release_node(int node)
{
	return free_all_bootmem_core(&bootmem_node_data[node]);
}

extern "C" unsigned long __init bootmem_release_all(void)
{
	return free_all_bootmem_core(&bootmem_node_data[0]);
}

#ifdef QUARN_HOST
// Host tests start every case with no region.
extern "C" void host_bootmem_reset(void)
{
	// The list head is reset together with the regions, whose zeroing wipes their links. With map
	// null, alloc_bootmem_core returns null and free_all_bootmem_core releases nothing.
	INIT_LIST_HEAD(&bootmem_list);
	for (auto &r : bootmem_node_data)
		r = {};
	bootmem_debug = 0;
}
#endif
