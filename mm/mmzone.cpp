// Memory set-up: the active frame ranges from the firmware map, the sparse
// sections and the page map behind them, the zones of the one node, its
// zone list, and the large boot-time hash tables of other subsystems.
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <quarn/list.h>
#include <quarn/mm.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <quarn/wait.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "page_alloc_internal.h"

// Boot-time allocations of the set-up stay clear of the DMA zone.
#define SETUP_GOAL (MAX_DMA_PFN << PAGE_SHIFT)
#define SETUP_ALIGN 128ul

// These tables are filled in a fixed order at boot. add_active_range collects frame ranges,
// sections_mark_present and sections_init_page_map put page records behind them, and
// zones_setup_all, which writes those records, sizes the zones. zonelists_build_all then needs the
// zones' page counts, and alloc_system_hash_table the totals added up with them. All of it serves
// a single node, node 0.
EXTERN_C_BEGIN
constinit struct pglist_data contig_page_data;
// Bit 0 set: node 0 is online.
constinit nodemask_t node_online_map = {{1}};
constinit struct mem_section *mem_section[NR_SECTION_ROOTS];
constinit struct node_active_region early_node_map[MAX_ACTIVE_REGIONS];
constinit int nr_nodemap_entries;
constinit unsigned long dma_reserve, nr_kernel_pages, nr_all_pages;
// Both in pages, zero when the option is not given.
constinit unsigned long required_kernelcore, required_movablecore;
// The zone that the Movable zone is cut from, set by zone_movable_find.
constinit int movable_zone;
constinit int mminit_loglevel;
// Indexed by zone number, so the order must follow the zone constants.
const char *const zone_names[MAX_NR_ZONES] = {"DMA", "DMA32", "Normal", "Movable"};
EXTERN_C_END

static constinit unsigned long zone_lowest_pfn[MAX_NR_ZONES], zone_highest_pfn[MAX_NR_ZONES];
// The first frame of the Movable zone; zero means there is none.
static constinit unsigned long zone_movable_pfn;
// Guards the installing of section roots in mem_section.
static DEFINE_SPINLOCK(section_lock);

// Prints when mminit_loglevel is at least level, so the default of 0 prints nothing. Trace
// messages go out at debug priority, the lower levels as warnings.
#define mminit_dprintk(level, prefix, fmt, ...)                                                  \
	do {                                                                                     \
		if (mminit_loglevel >= (level))                                                  \
			printk((level) >= 3 ? KERN_DEBUG "mminit::" prefix " " fmt                \
					    : KERN_WARNING "mminit::" prefix " " fmt, ##__VA_ARGS__); \
	} while (0)
#define MMINIT_WARNING 1
#define MMINIT_VERIFY 2
#define MMINIT_TRACE 3

// Options.

static int __init kernelcore_option(char *arg)
{
	if (!arg || !*arg)
		return -EINVAL;
	// Bytes become whole pages: 512M gives 131072 with 4 KiB pages.
	required_kernelcore = memparse(arg, &arg) >> PAGE_SHIFT;
	return 0;
}
early_param("kernelcore", kernelcore_option);

static int __init movablecore_option(char *arg)
{
	if (!arg || !*arg)
		return -EINVAL;
	required_movablecore = memparse(arg, &arg) >> PAGE_SHIFT;
	return 0;
}
early_param("movablecore", movablecore_option);

static int __init mminit_loglevel_option(char *arg)
{
	if (!arg || !*arg)
		return -EINVAL;
	// Base 0 lets the number be decimal, octal or hexadecimal by its prefix.
	mminit_loglevel = (int)simple_strtol(arg, nullptr, 0);
	return 0;
}
early_param("mminit_loglevel", mminit_loglevel_option);

// Active ranges.

extern "C" void pfn_range_validate(unsigned long *start_pfn, unsigned long *end_pfn)
{
	// Clamps in place. A range wholly above the limit ends up empty, with both ends at the limit,
	// while one that crosses it loses only its upper part.
	if (*start_pfn > MAX_PHYSMEM_PFN) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation", "Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
			       *start_pfn, *end_pfn, MAX_PHYSMEM_PFN);
		WARN_ON_ONCE(1);
		*start_pfn = *end_pfn = MAX_PHYSMEM_PFN;
	} else if (*end_pfn > MAX_PHYSMEM_PFN) {
		mminit_dprintk(MMINIT_WARNING, "pfnvalidation", "End of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
			       *start_pfn, *end_pfn, MAX_PHYSMEM_PFN);
		WARN_ON_ONCE(1);
		*end_pfn = MAX_PHYSMEM_PFN;
	}
}

// Records frames [start_pfn, end_pfn) of a node, stretching an existing entry when the new range
// touches it.
extern "C" void __init add_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	mminit_dprintk(MMINIT_TRACE, "memory_register",
		       "Entering add_active_range(%d, %#lx, %#lx) %d entries of %d used\n", nid, start_pfn, end_pfn,
		       nr_nodemap_entries, MAX_ACTIVE_REGIONS);
	pfn_range_validate(&start_pfn, &end_pfn);

	for (int i = 0; i < nr_nodemap_entries; i++) {
		struct node_active_region *r = &early_node_map[i];
		if (r->nid != nid)
			continue;
		// Already covered, so registering a range twice changes nothing.
		if (r->start_pfn <= start_pfn && r->end_pfn >= end_pfn)
			return;
		// Grows an entry upwards; touching is enough. [100, 200) and a new [200, 300) become [100,
		// 300).
		if (start_pfn <= r->end_pfn && r->end_pfn < end_pfn) {
			r->end_pfn = end_pfn;
			return;
		}
		// Here the new range ends within or right at the start of the entry, so only the start
		// moves down: [100, 200) and a new [50, 100) become [50, 200).
		if (start_pfn < r->end_pfn && end_pfn >= r->start_pfn) {
			r->start_pfn = start_pfn;
			return;
		}
	}
	// With the table full the range is dropped and its memory stays unused; boot goes on.
	if (nr_nodemap_entries >= MAX_ACTIVE_REGIONS) {
		printk(KERN_CRIT "More than %d memory regions, truncating\n", MAX_ACTIVE_REGIONS);
		return;
	}
	early_node_map[nr_nodemap_entries++] = {start_pfn, end_pfn, nid};
}

extern "C" void __init remove_active_range(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	printk(KERN_DEBUG "remove_active_range (%d, %lu, %lu)\n", nid, start_pfn, end_pfn);
	// Fixed before the loop, because a split below can append an entry. That entry lies above the
	// removed range and needs no visit.
	int count = nr_nodemap_entries;
	for (int i = 0; i < count; i++) {
		struct node_active_region *r = &early_node_map[i];
		if (r->nid != nid || r->end_pfn <= start_pfn || r->start_pfn >= end_pfn)
			continue;
		if (r->start_pfn >= start_pfn && r->end_pfn <= end_pfn) {
			r->start_pfn = r->end_pfn = 0; // emptied; dropped below
		} else if (r->start_pfn < start_pfn && r->end_pfn > end_pfn) {
			// Cutting out the middle leaves two parts: [0, 100) without [40, 60) gives [0, 40) and
			// [60, 100). The entry must shrink before the upper part is added; otherwise
			// add_active_range would find it covered and add nothing.
			unsigned long old_end = r->end_pfn;
			r->end_pfn = start_pfn;
			add_active_range(nid, end_pfn, old_end);
		} else if (r->start_pfn < start_pfn) {
			r->end_pfn = start_pfn;
		} else {
			r->start_pfn = end_pfn;
		}
	}
	// Closes the holes left by emptied entries, keeping the order, and zeroes the unused tail.
	int j = 0;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].end_pfn > early_node_map[i].start_pfn)
			early_node_map[j++] = early_node_map[i];
	for (int i = j; i < nr_nodemap_entries; i++)
		early_node_map[i] = {0, 0, 0};
	nr_nodemap_entries = j;
}

extern "C" void __init active_ranges_clear(void)
{
	memset(early_node_map, 0, sizeof(early_node_map));
	nr_nodemap_entries = 0;
}

extern "C" unsigned long __init active_ranges_min_pfn(void)
{
	// With no ranges the result is 0, not the ~0ul the search starts from.
	if (!nr_nodemap_entries) {
		printk(KERN_WARNING "Could not find start_pfn for node %d\n", 0);
		return 0;
	}
	unsigned long min = ~0ul;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].start_pfn < min)
			min = early_node_map[i].start_pfn;
	return min;
}

// The end is exclusive: one past the highest active frame, or 0 without ranges.
static unsigned long active_ranges_max_pfn(void)
{
	unsigned long max = 0;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].end_pfn > max)
			max = early_node_map[i].end_pfn;
	return max;
}

extern "C" unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	// An empty or reversed range has no holes; without this the last subtraction could wrap.
	if (end_pfn <= start_pfn)
		return 0;
	unsigned long covered = 0;
	for (int i = 0; i < nr_nodemap_entries; i++) {
		// Each entry is clipped to the range before it is counted. For frames 0 to 100 and entries
		// [0, 40) and [60, 200), 80 are covered and 20 absent. The entries must not overlap, or
		// frames would count twice.
		unsigned long s = early_node_map[i].start_pfn > start_pfn ? early_node_map[i].start_pfn : start_pfn;
		unsigned long e = early_node_map[i].end_pfn < end_pfn ? early_node_map[i].end_pfn : end_pfn;
		if (e > s)
			covered += e - s;
	}
	return end_pfn - start_pfn - covered;
}

extern "C" void __init active_ranges_free_to_bootmem(int nid, unsigned long max_low_pfn)
{
	for (int i = 0; i < nr_nodemap_entries; i++) {
		struct node_active_region *r = &early_node_map[i];
		// Only the part below max_low_pfn is given to the boot allocator; an entry wholly above it
		// is skipped.
		unsigned long end = r->end_pfn < max_low_pfn ? r->end_pfn : max_low_pfn;
		if (r->nid != nid || r->start_pfn >= end)
			continue;
		bootmem_free_node(nid, PFN_PHYS(r->start_pfn), PFN_PHYS(end - r->start_pfn));
	}
}

// Taken off the DMA zone's page count in node_zones_setup, so it has to be set before
// zones_setup_all.
extern "C" void __init dma_reserve_set(unsigned long pages) { dma_reserve = pages; }

static int active_region_cmp(const void *a, const void *b)
{
	unsigned long x = ((const struct node_active_region *)a)->start_pfn;
	unsigned long y = ((const struct node_active_region *)b)->start_pfn;
	// Compared, not subtracted, since a difference of two frame numbers may not fit an int.
	return x < y ? -1 : x > y;
}

// Sections and the page map.

extern "C" struct mem_section *section_root_alloc(void)
{
	// One page of section records, from the slab once it is up and from boot memory before that.
	// Null on failure.
	if (slab_is_up())
		return (struct mem_section *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	return (struct mem_section *)bootmem_alloc_node_nopanic(0, PAGE_SIZE, SETUP_ALIGN, SETUP_GOAL);
}

extern "C" void __init sections_mark_present(int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	pfn_range_validate(&start_pfn, &end_pfn);
	// Starts at the section's first frame, so a range that begins inside a section still marks it.
	for (unsigned long pfn = start_pfn & ~(PAGES_PER_SECTION - 1); pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long nr = pfn_to_section_nr(pfn);
		unsigned long root = nr / SECTIONS_PER_ROOT;
		if (!mem_section[root]) {
			struct mem_section *fresh = section_root_alloc();
			// Without a root the section cannot be marked and is passed over.
			if (!fresh)
				continue;
			// The allocation is done before the lock is taken, so the slot is tested again under
			// it.
			spin_guard guard(section_lock);
			if (!mem_section[root])
				mem_section[root] = fresh;
			// A root installed meanwhile stays; the boot copy is not
			// worth returning.
		}
		struct mem_section *ms = __nr_to_section(nr);
		// Until the page map exists this word holds the node number above the flag bits;
		// sections_init_page_map replaces it. A section already marked is left alone, so
		// overlapping ranges do no harm.
		if (!ms->section_mem_map)
			ms->section_mem_map = ((unsigned long)nid << 2) | SECTION_MARKED_PRESENT;
	}
}

extern "C" void *page_map_alloc_block(unsigned long size, int nid)
{
	if (slab_is_up()) {
		unsigned int order = 0;
		// The smallest power-of-two block that holds size: 2 MiB gives order 9 with 4 KiB pages.
		while ((PAGE_SIZE << order) < size)
			order++;
		struct page *page = alloc_pages(GFP_KERNEL_NORMAL | GFP_ZERO_FILL, order);
		return page ? page_address(page) : nullptr;
	}
	// Aligned to its own size, because a 2 MiB block is mapped by a single large entry and must
	// start on a 2 MiB boundary.
	return bootmem_alloc_node_nopanic(nid, size, size, SETUP_GOAL);
}

// Runs of 2 MiB blocks are reported as one line each.
static constinit unsigned long run_first, run_last;
// run_block_end is where the next block must start to continue the run.
static constinit void *run_block_first, *run_block_end;

static void page_map_report_last(void)
{
	// Nothing is pending, so no line is printed and a repeated call has no effect.
	if (!run_first && !run_last)
		return;
	printk(KERN_DEBUG " [%lx-%lx] PMD -> [%p-%p] on node %d\n", run_first, run_last, run_block_first,
	       (char *)run_block_end - 1, 0);
	run_first = run_last = 0;
	run_block_first = run_block_end = nullptr;
}

#ifndef QUARN_HOST
// Makes sure an upper-level entry points to a lower table. A filled entry is left as it is.
static int page_map_table(u64 *entry)
{
	if (*entry)
		return 0;
	void *table = page_map_alloc_block(PAGE_SIZE, 0);
	if (!table)
		return -ENOMEM;
	spin_guard guard(kernel_pgt_lock);
	// Tested again under the lock, as the entry may have been filled during the allocation;
	// overwriting it would lose the mappings below it.
	if (!*entry)
		WRITE_ONCE(*entry, __pa(table) | _PAGE_TABLE);
	return 0;
}

// The node that holds a block of the page map: with one node, node 0.
static int page_map_block_node(pmd_t *pmd)
{
	(void)pmd;
	return 0;
}

// Only reports a block on another node; the mapping is used all the same.
static void page_map_verify_node(pmd_t *pmd, int nid, unsigned long start, unsigned long end)
{
	if (page_map_block_node(pmd) != nid)
		printk(KERN_WARNING "[%lx-%lx] potential offnode page_structs\n", start, end - 1);
}
#endif

extern "C" int page_map_populate(struct page *first, unsigned long count, int nid)
{
#ifdef QUARN_HOST
	// Host tests back the whole page map with one buffer.
	(void)first, (void)count, (void)nid;
	return 0;
#else
	// Rounded down to a 2 MiB boundary. A block shared with a neighbouring section is found
	// present on the second visit and kept.
	unsigned long start = (unsigned long)first & PMD_MASK;
	unsigned long end = (unsigned long)(first + count);
	for (unsigned long addr = start; addr < end; addr += PMD_SIZE) {
		pgd_t *pgd = pgd_offset_k(addr);
		if (page_map_table(&pgd->pgd))
			return -ENOMEM;
		pud_t *pud = pud_offset(pgd, addr);
		if (page_map_table(&pud->pud))
			return -ENOMEM;
		pmd_t *pmd = pmd_offset(pud, addr);
		if (!pmd_none(*pmd)) {
			page_map_verify_node(pmd, nid, addr, addr + PMD_SIZE);
			continue;
		}
		void *block = page_map_alloc_block(PMD_SIZE, nid);
		// Blocks mapped so far stay mapped; the caller gives up the whole section.
		if (!block)
			return -ENOMEM;
		// The mask removes entry bits that the processor does not support.
		set_pmd(pmd, __pmd((__pa(block) | __PAGE_KERNEL_LARGE) & __supported_pte_mask));
		// A block that does not directly follow the last one in memory ends the run, so the run is
		// printed before a new one starts.
		if (run_block_end && block != run_block_end)
			page_map_report_last();
		if (!run_block_first) {
			run_first = addr;
			run_block_first = block;
		}
		run_last = addr + PMD_SIZE - 1;
		run_block_end = (char *)block + PMD_SIZE;
	}
	return 0;
#endif
}

extern "C" void __init sections_init_page_map(void)
{
	// One pointer for each possible section, needed only during this function and freed at its
	// end.
	unsigned long table_size = sizeof(unsigned long *) * NR_MEM_SECTIONS;
	auto **usemap_map = (unsigned long **)bootmem_alloc_node_nopanic(0, table_size, SETUP_ALIGN, SETUP_GOAL);
	if (!usemap_map)
		panic("can not allocate usemap_map\n");

	// The small block-flag maps are all allocated before the page map's large blocks, so the two
	// do not alternate in boot memory.
	for (unsigned long nr = 0; nr < NR_MEM_SECTIONS; nr++) {
		if (!valid_section(__nr_to_section(nr)))
			continue;
		usemap_map[nr] = (unsigned long *)bootmem_alloc_node_nopanic(0, SECTION_BLOCKFLAGS_BYTES, SETUP_ALIGN,
									     SETUP_GOAL);
		if (!usemap_map[nr])
			printk(KERN_WARNING "%s: allocation failed\n", "sparse_early_usemap_alloc");
	}

	for (unsigned long nr = 0; nr < NR_MEM_SECTIONS; nr++) {
		struct mem_section *ms = __nr_to_section(nr);
		// A section without a flags map gets no page map either and keeps only its present mark.
		if (!valid_section(ms) || !usemap_map[nr])
			continue;
		struct page *map = __pfn_to_page(section_nr_to_pfn(nr));
		if (page_map_populate(map, PAGES_PER_SECTION, 0)) {
			printk(KERN_ERR "%s: sparsemem memory map backing failed some memory will not be available.\n",
			       "sparse_early_mem_map_alloc");
			// Clearing the word takes the section out of use, so later set-up skips its frames.
			ms->section_mem_map = 0;
			continue;
		}
		// The address is stored with the section's first frame number subtracted, so adding any
		// frame number of the section gives its page record directly. The low bits are free for
		// the flags.
		ms->section_mem_map = ((unsigned long)(map - section_nr_to_pfn(nr)) & SECTION_MAP_MASK) |
				      SECTION_MARKED_PRESENT | SECTION_HAS_MEM_MAP;
		ms->pageblock_flags = usemap_map[nr];
	}
	page_map_report_last();
	// The flag maps stay in use through pageblock_flags; only the table of pointers goes back.
	bootmem_free(__pa(usemap_map), table_size);
}

// Zones.

extern "C" void page_links_verify(struct page *page, unsigned long zone, int nid, unsigned long pfn)
{
	// Stops the boot if the zone read back from the flags, or the frame number computed from the
	// page's address, differs from what was just set.
	BUG_ON(nid != 0);
	BUG_ON((unsigned long)page_zonenum(page) != zone);
	BUG_ON(page_to_pfn(page) != pfn);
}

extern "C" void __init zone_page_map_init(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn)
{
	struct zone *z = &contig_page_data.zones[zone];
	for (unsigned long pfn = start_pfn; pfn < start_pfn + size; pfn++) {
		// Holes without a page map have no record to write.
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		set_page_zone(page, (int)zone);
		page_links_verify(page, zone, nid, pfn);
		// Pages start reserved, with one reference, until they are freed to the allocator.
		set_page_count(page, 1);
		reset_page_mapcount(page);
		SetPageReserved(page);
		// The type is kept per page block, so it is set once, at the block's first frame. The test
		// reads the zone's start and span, which must therefore be set before this call.
		if (pfn >= z->start_pfn && pfn < z->start_pfn + z->spanned && !(pfn & (pageblock_nr_pages - 1)))
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		INIT_LIST_HEAD(&page->lru);
	}
}

// The hashed wait queues for page bits, from boot memory: the page lock
// wakes through them as soon as any page is locked.
extern "C" int zone_waitqueues_init(struct zone *zone, unsigned long frames)
{
	// A power of two near one queue per 256 frames, kept between 4 and 4096. For 100000 frames the
	// quotient is 390, which gives 512 queues and 9 bits.
	unsigned long count = 1;
	while (count < frames / 256)
		count <<= 1;
	if (count > 4096)
		count = 4096;
	if (count < 4)
		count = 4;
	zone->page_waitqueue_count = count;
	zone->page_waitqueue_bits = (unsigned long)__ffs(count);
	zone->page_waitqueues =
		(struct wait_queue_head *)bootmem_alloc(count * sizeof(struct wait_queue_head), 64, 0);
	if (!zone->page_waitqueues)
		return -ENOMEM;
	for (unsigned long i = 0; i < count; i++) {
		struct wait_queue_head &q = zone->page_waitqueues[i];
		// Initialized in place, because an empty queue's list points to itself.
		q = __WAIT_QUEUE_HEAD_INITIALIZER(q);
	}
	return 0;
}

// The Movable zone's start from kernelcore= or movablecore=.
static void __init zone_movable_find(void)
{
	unsigned long kernelcore = required_kernelcore;
	// movablecore is turned into the kernel part it leaves over, and the larger of the two
	// requests wins. Of 1048576 pages, 200000 movable ones round up to 212992 and leave 835584 for
	// the kernel.
	if (required_movablecore) {
		unsigned long total = 0;
		for (int i = 0; i < nr_nodemap_entries; i++)
			total += early_node_map[i].end_pfn - early_node_map[i].start_pfn;
		unsigned long movable = (required_movablecore + 16383) & ~16383ul;
		// A request for more than all memory gives 0, not a wrapped difference.
		unsigned long core = total > movable ? total - movable : 0;
		if (core > kernelcore)
			kernelcore = core;
	}
	if (!kernelcore)
		return;

	movable_zone = ZONE_DMA;
	// Picks the highest zone that is not empty, falling back to DMA; Movable is cut from its upper
	// end.
	for (int z = ZONE_NORMAL; z > ZONE_DMA; z--)
		if (zone_highest_pfn[z] > zone_lowest_pfn[z]) {
			movable_zone = z;
			break;
		}
	unsigned long usable_start = zone_lowest_pfn[movable_zone];

	// Uses up the kernel's share from the lowest range upwards, which relies on zones_setup_all
	// having sorted the table. With usable_start 1048576, ranges [0, 786432) and [1048576,
	// 2097152) and a share of 1000000, the first range takes 786432 and the second the other
	// 213568, so the boundary falls at 1262144.
	unsigned long remaining = kernelcore;
	for (int i = 0; i < nr_nodemap_entries && remaining; i++) {
		unsigned long s = early_node_map[i].start_pfn, e = early_node_map[i].end_pfn;
		if (s >= e)
			continue;
		// Frames below usable_start cannot become movable, so they count fully towards the
		// kernel's share.
		if (s < usable_start) {
			unsigned long kernel_pages = (e < usable_start ? e : usable_start) - s;
			remaining -= kernel_pages < remaining ? kernel_pages : remaining;
			if (e <= usable_start) {
				zone_movable_pfn = e;
				continue;
			}
			s = usable_start;
		}
		unsigned long take = e - s < remaining ? e - s : remaining;
		zone_movable_pfn = s + take;
		remaining -= take;
	}
	// Rounded up to a multiple of 16384 frames, so the kernel gets at least its share: 1262144
	// becomes 1277952.
	zone_movable_pfn = (zone_movable_pfn + 16383) & ~16383ul;
}

// A zone's span on the node, with the Movable zone cut out of the others.
static void zone_span(int z, unsigned long node_start, unsigned long node_end, unsigned long *start, unsigned long *end)
{
	unsigned long s = zone_lowest_pfn[z], e = zone_highest_pfn[z];
	if (zone_movable_pfn) {
		if (z == ZONE_MOVABLE) {
			s = zone_movable_pfn;
			e = zone_highest_pfn[movable_zone];
		} else if (s >= zone_movable_pfn) {
			// A zone that starts at or above the boundary becomes empty; one that crosses it ends
			// there.
			e = s;
		} else if (e > zone_movable_pfn) {
			e = zone_movable_pfn;
		}
	}
	if (s < node_start)
		s = node_start;
	if (e > node_end)
		e = node_end;
	// Clipping can leave the end below the start, as for an unused Movable zone, whose limits are
	// both 0. Making it empty keeps e - s from wrapping.
	if (e < s)
		e = s;
	*start = s;
	*end = e;
}

// The first pass adds up the node's totals, the second sets up each zone from the spans and holes
// found.
static void __init node_zones_setup(int nid, unsigned long start_pfn)
{
	struct pglist_data *pgdat = &contig_page_data;
	unsigned long node_start = start_pfn, node_end = active_ranges_max_pfn();
	unsigned long spanned[MAX_NR_ZONES], absent[MAX_NR_ZONES];
	unsigned long total_spanned = 0, total_absent = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		unsigned long s, e;
		zone_span(z, node_start, node_end, &s, &e);
		spanned[z] = e - s;
		absent[z] = range_absent_pages(s, e);
		total_spanned += spanned[z];
		total_absent += absent[z];
	}
	pgdat->node_id = nid;
	pgdat->start_pfn = start_pfn;
	pgdat->spanned_pages = total_spanned;
	pgdat->present_pages = total_spanned - total_absent;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", nid, pgdat->present_pages);
	pgdat->nr_zones = 0;
	pgdat->reclaim_order = 0;

	unsigned long zone_start = start_pfn;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->zones[z];
		unsigned long size = spanned[z];
		unsigned long real = size - absent[z];
		// The pages taken by the zone's own page records, holes included. With 64-byte records,
		// 262144 frames would need 4096 pages of 4 KiB.
		unsigned long map_pages = PAGE_ALIGN(size * sizeof(struct page)) >> PAGE_SHIFT;
		if (real >= map_pages) {
			real -= map_pages;
			mminit_dprintk(MMINIT_TRACE, "memmap_init", "%s zone: %lu pages used for memmap\n",
				       zone_names[z], map_pages);
		} else {
			printk(KERN_WARNING "  %s zone: %lu pages exceeds realsize %lu\n", zone_names[z], map_pages, real);
		}
		// Skipped when the reserve would take the whole zone, so the unsigned count cannot wrap or
		// reach zero here.
		if (z == ZONE_DMA && real > dma_reserve) {
			real -= dma_reserve;
			mminit_dprintk(MMINIT_TRACE, "memmap_init", "%s zone: %lu pages reserved\n", zone_names[z],
				       dma_reserve);
		}
		// These totals later set the default and largest sizes in alloc_system_hash_table.
		nr_kernel_pages += real;
		nr_all_pages += real;
		zone->spanned = size;
		zone->present = real;
		zone->name = zone_names[z];
		__spin_lock_init(&zone->lock, "&zone->lock", nullptr);
		__spin_lock_init(&zone->lru_lock, "&zone->lru_lock", nullptr);
		zone->node = pgdat;
		zone->last_scan_priority = 12;

		// Has to come after the zone's page counts are set, as the batch is worked out from the
		// zone.
		int batch = zone_pcp_batch(zone);
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp;
			pcp->count = 0;
			pcp->high = 6 * batch;
			// At least 1 even in an empty zone, where high may be 0.
			pcp->batch = batch > 1 ? batch : 1;
			INIT_LIST_HEAD(&pcp->list);
		}
		if (zone->present)
			printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%lu\n", zone->name, zone->present,
			       (unsigned long)batch);

		INIT_LIST_HEAD(&zone->lru_active);
		INIT_LIST_HEAD(&zone->lru_inactive);
		zone->scan_credit_active = zone->scan_credit_inactive = 0;
		for (auto &v : zone->vm_stat)
			atomic64_set(&v, 0);
		zone->flags = 0;
		// An empty zone keeps its locks, lists and counters, but gets no wait queues, start frame
		// or page records.
		if (!size)
			continue;

		BUG_ON(zone_waitqueues_init(zone, size));
		// Ends up one past the highest zone that has frames.
		pgdat->nr_zones = z + 1;
		// Found by adding up the sizes before it, which works because the spans follow one another
		// without gaps.
		zone->start_pfn = zone_start;
		mminit_dprintk(MMINIT_TRACE, "memmap_init", "Initialising map node %d zone %lu pfns %lu -> %lu\n", nid,
			       (unsigned long)z, zone_start, zone_start + size);
		for (auto &area : zone->free_blocks) {
			for (auto &list : area.lists)
				INIT_LIST_HEAD(&list);
			area.block_count = 0;
		}
		// Comes after the start and span are set, since zone_page_map_init compares frames with
		// them.
		zone_page_map_init(size, nid, (unsigned long)z, zone_start);
		zone_start += size;
	}
}

static void page_flags_layout_report(void)
{
	// The zone number takes the top two bits of the page flags; section and node take none there.
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths", "Section %d Node %d Zone %d Flags %d\n", 0, 0, 2,
		       NR_PAGEFLAGS);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts", "Section %d Node %d Zone %d\n", 17, 0, 2);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_offsets", "Section %lu Node %lu Zone %lu\n", 0ul, 0ul,
		       (unsigned long)ZONES_PGSHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_zoneid", "Zone ID: %lu -> %lu\n", 62ul, 64ul);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage", "location: %d -> %d unused %d -> %d flags %d -> %d\n",
		       64, 62, 62, NR_PAGEFLAGS, NR_PAGEFLAGS, 0);
}

// max_zone_pfn gives the exclusive end frame of each zone below Movable. The active ranges and the
// page map must be in place by now.
extern "C" void __init zones_setup_all(const unsigned long *max_zone_pfn)
{
	// zone_movable_find walks this table from the bottom up and needs it in order.
	sort(early_node_map, (size_t)nr_nodemap_entries, sizeof(early_node_map[0]), active_region_cmp, nullptr);

	zone_lowest_pfn[0] = active_ranges_min_pfn();
	zone_highest_pfn[0] = max_zone_pfn[0];
	for (int z = 1; z < ZONE_MOVABLE; z++) {
		// Each zone starts where the one below ends. A limit below that start gives an empty zone:
		// a start of 1048576 and a limit of 786432 end at 1048576.
		zone_lowest_pfn[z] = zone_highest_pfn[z - 1];
		zone_highest_pfn[z] = max_zone_pfn[z] > zone_lowest_pfn[z] ? max_zone_pfn[z] : zone_lowest_pfn[z];
	}
	zone_lowest_pfn[ZONE_MOVABLE] = zone_highest_pfn[ZONE_MOVABLE] = 0;

	// Cleared first, because zone_movable_find leaves it alone when neither option is given.
	zone_movable_pfn = 0;
	zone_movable_find();

	printk("Zone PFN ranges:\n");
	for (int z = 0; z < ZONE_MOVABLE; z++)
		printk("  %-8s %0#10lx -> %0#10lx\n", zone_names[z], zone_lowest_pfn[z], zone_highest_pfn[z]);
	printk("Movable zone start PFN for each node\n");
	if (zone_movable_pfn)
		printk("  Node %d: %lu\n", 0, zone_movable_pfn);
	printk("early_node_map[%d] active PFN ranges\n", nr_nodemap_entries);
	for (int i = 0; i < nr_nodemap_entries; i++)
		printk("  %3d: %0#10lx -> %0#10lx\n", early_node_map[i].nid, early_node_map[i].start_pfn,
		       early_node_map[i].end_pfn);

	page_flags_layout_report();
	node_zones_setup(0, active_ranges_min_pfn());
}

// The zone list and its walk.

extern "C" struct zonelist_entry *zonelist_next_zone(struct zonelist_entry *cursor, int highest_index, void *nodes,
						     struct zone **zone_out)
{
	(void)nodes;
	// Skips zones above the caller's highest allowed index. The list runs from high to low, so the
	// first match is the highest zone permitted. The closing entry has a null zone, which stops
	// the walk; callers pass the returned cursor plus one to go on.
	while (cursor->zone && cursor->zone_idx > highest_index)
		cursor++;
	*zone_out = cursor->zone;
	return cursor;
}

extern "C" struct pglist_data *first_memory_node(void) { return &contig_page_data; }
extern "C" struct pglist_data *next_memory_node(struct pglist_data *) { return nullptr; }
extern "C" struct zone *zone_next(struct zone *zone)
{
	// Steps through all zones by number, empty ones included, and gives null after the last.
	return zone + 1 < contig_page_data.zones + MAX_NR_ZONES ? zone + 1 : nullptr;
}

static void zonelist_report(void)
{
	if (mminit_loglevel < MMINIT_WARNING)
		return;
	struct zonelist *zl = &contig_page_data.zonelist;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.zones[z];
		if (!populated_zone(zone))
			continue;
		printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", "general", 0, zone->name);
		struct zone *it;
		// Prints the zones a request limited to z would try, in order.
		for (auto *e = zonelist_next_zone(zl->entries, z, nullptr, &it); it;
		     e = zonelist_next_zone(e + 1, z, nullptr, &it))
			printk("0:%s ", it->name);
		printk("\n");
	}
}

// Only the boot-time rebuild exists: after boot it would need every other
// processor stopped, and nothing rebuilds the list then.
extern "C" void zonelists_build_all(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	struct zonelist *zl = &pgdat->zonelist;
	int n = 0;
	// From the highest zone down, so requests use the scarcer low zones last. Zones without pages
	// are left out.
	for (int z = MAX_NR_ZONES - 1; z >= 0; z--) {
		struct zone *zone = &pgdat->zones[z];
		BUG_ON(zone_idx(zone) >= MAX_NR_ZONES);
		if (populated_zone(zone))
			zl->entries[n++] = {zone, z};
	}
	// The null zone that ends each walk; the array therefore needs one entry more than there are
	// zones.
	zl->entries[n] = {nullptr, 0};
	zl->cache = nullptr;
	zonelist_report();

	total_pagecache_pages = pagecache_pages_count();
	// Grouping pays only with at least one page block for each migrate type; with fewer pages it
	// is switched off.
	mobility_grouping_off = total_pagecache_pages < pageblock_nr_pages * MIGRATE_TYPES;
	printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
	       mobility_grouping_off ? "off" : "on", (long)total_pagecache_pages);
}
extern "C" void build_all_zonelists(void) __attribute__((alias("zonelists_build_all")));

// Large hash tables.

static void *hash_table_pages(unsigned long size)
{
	// The block is a power of two of pages, and what the table does not need goes back. With 4 KiB
	// pages, 24 KiB takes order 3 and returns two pages.
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	// Larger than the allocator can give; the null makes the caller try half the size.
	if (order >= MAX_ORDER)
		return nullptr;
	unsigned long addr = __get_free_pages(GFP_ATOMIC_HIGH, order);
	if (!addr)
		return nullptr;
	// Splits the block into single pages, so that the tail can be freed page by page.
	page_block_split(virt_to_page((void *)addr), order);
	for (unsigned long p = addr + PAGE_ALIGN(size); p < addr + (PAGE_SIZE << order); p += PAGE_SIZE)
		free_page(p);
	return (void *)addr;
}

// Allocates a table whose bucket count is a power of two, so a mask can turn a hash into an index.
// The caller gives a count, or 0 to size it by memory.
extern "C" void *__init alloc_system_hash_table(const char *name, unsigned long bucket_size, unsigned long entries,
						int scale, int flags, unsigned int *shift_out, unsigned int *mask_out,
						unsigned long limit)
{
	unsigned long n = entries;
	if (!n) {
		// One bucket for every 2^scale bytes: 262144 pages of 4 KiB at scale 14 give 65536
		// buckets.
		n = (nr_kernel_pages + 255) & ~255ul;
		if (scale > PAGE_SHIFT)
			n >>= scale - PAGE_SHIFT;
		else
			n <<= PAGE_SHIFT - scale;
		// A very small machine still gets a page full of buckets.
		if (n * bucket_size < PAGE_SIZE)
			n = PAGE_SIZE / bucket_size;
	}
	// Rounds up to a power of two: 100 becomes 128.
	if (n & (n - 1))
		n = 1ul << fls64(n);
	// Without a limit from the caller the table may take a sixteenth of memory.
	if (!limit)
		limit = (nr_all_pages << PAGE_SHIFT) / 16 / bucket_size;
	if (n > limit)
		n = limit;
	// Rounds down, which matters when the limit was applied and is no power of two: 100000 gives
	// 16 bits, or 65536 buckets. A count of 0 still gives one bucket.
	unsigned int bits = n ? (unsigned int)__fls(n) : 0;

	void *table;
	unsigned long size;
	// Each failure halves the table. The loop gives up once the size is down to a page or there is
	// a single bucket left.
	for (;;) {
		size = bucket_size << bits;
		if (flags & HASH_EARLY)
			table = bootmem_alloc_nopanic(size, SETUP_ALIGN, SETUP_GOAL);
		else
			table = hash_table_pages(size);
		if (table || size <= PAGE_SIZE || !bits)
			break;
		bits--;
	}
	// Callers never see null: without a table the boot stops here.
	if (!table)
		panic("Failed to allocate %s hash table\n", name);

	// A table smaller than a page, as an explicit count can give, is order 0.
	int order = (int)__fls(size) - PAGE_SHIFT;
	printk(KERN_INFO "%s hash table entries: %d (order: %d, %lu bytes)\n", name, 1 << bits,
	       order > 0 ? order : 0, size);
	if (shift_out)
		*shift_out = bits;
	// For 512 buckets the shift is 9 and the mask 511.
	if (mask_out)
		*mask_out = (1u << bits) - 1;
	return table;
}
