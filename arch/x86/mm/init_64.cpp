// The kernel's own page tables: the direct mapping of all memory with the
// largest pages allowed, the image mapping, fixed-address slots, and the
// boot allocator's set-up over the firmware memory map.
#include <quarn/compiler.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/mmzone.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/ioremap.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/setup.h>

// Builds the direct mapping from the top level down. init_memory_mapping cuts a range into pieces
// by page size, and the functions for the levels below either enter a table that exists or fill a
// new one and then link it. boot_allocator_done switches the source of tables: before it is set
// they come from an area sized in advance and are reached through early_ioremap slots, afterwards
// from the page allocator and through the direct mapping itself. The rest sets single entries for
// fixed slots and extra 2 MiB ranges, hands memory to the boot allocator, and answers whether an
// address is mapped or a frame is RAM.
EXTERN_C_BEGIN
extern u64 kernel_l2_table[512];
extern char _text[], _end[];

// Entry bits that may be used. The fixmap, extra-range and ioremap code ANDs its entries with
// this, so clearing a bit here drops it from entries made later; all ones drops nothing.
u64 __supported_pte_mask = ~0ull;
EXPORT_SYMBOL(__supported_pte_mask);
// Held while middle tables are filled and while upper entries are linked. pgd_lock is taken inside
// it by directmap_count_add, so the order is this lock first.
DEFINE_SPINLOCK(kernel_pgt_lock);
// Set once the page allocator owns memory: tables come from it after.
int boot_allocator_done;
// At first only a request from the command line, off by default. init_memory_mapping clears it
// during boot if the processor lacks 1 GiB pages, and later calls rely on the settled value.
int directmap_gbpages;
// CR4 as the boot processor runs with it, for the others.
unsigned long mmu_cr4_features;
int fixmaps_set;
EXTERN_C_END

// Mappings made in the direct mapping, by level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB).
unsigned long directmap_counts[4];
DEFINE_SPINLOCK(pgd_lock);

// The level indexes directmap_counts directly. A negative page count subtracts, because the
// unsigned sum wraps round to the right value.
extern "C" void directmap_count_add(int level, long pages)
{
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	directmap_counts[level] += pages;
	spin_unlock_irqrestore(&pgd_lock, flags);
}

extern "C" int directmap_meminfo_lines(char *buf)
{
	// The shifts turn page counts into kB: 4, 2048 and 1048576 kB a page. For example, 1536 pages
	// of 2 MiB print as 1536 << 11 = 3145728 kB.
	int n = sprintf(buf, "DirectMap4k:  %8lu kB\n", directmap_counts[1] << 2);
	n += sprintf(buf + n, "DirectMap2M:  %8lu kB\n", directmap_counts[2] << 11);
	if (directmap_gbpages)
		n += sprintf(buf + n, "DirectMap1G:  %8lu kB\n", directmap_counts[3] << 20);
	return n;
}

extern "C" unsigned long __phys_addr(unsigned long vaddr) { return __phys_addr_inline(vaddr); }
EXPORT_SYMBOL(__phys_addr);

static int __init parse_direct_gbpages_on(char *)
{
	directmap_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int __init parse_direct_gbpages_off(char *)
{
	directmap_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);

// Only the image itself stays mapped in the 512 MiB image window.
extern "C" void __init trim_image_mapping(void)
{
	unsigned long vaddr = __START_KERNEL_map;
	// Rounded up so that the 2 MiB page holding the last bytes of the image stays. At the front, a
	// page is dropped only if it ends at or before _text, so one that _text starts inside stays
	// too.
	unsigned long end = ALIGN((unsigned long)_end, PMD_SIZE);
	for (int i = 0; i < PTRS_PER_TABLE; i++, vaddr += PMD_SIZE) {
		if (vaddr + PMD_SIZE <= (unsigned long)_text || vaddr >= end)
			kernel_l2_table[i] = 0;
	}
}

// The early table area: frames [table_start, table_top), filled up to table_end.
static unsigned long table_start, table_end, table_top;

// A zeroed table page. Before the page allocator runs it comes from the
// early area and is reached through a boot-time slot until unmapped.
static void *alloc_low_page(unsigned long *phys)
{
	// GFP_ATOMIC because phys_pmd_init calls this with kernel_pgt_lock held, where sleeping is not
	// allowed.
	if (boot_allocator_done) {
		unsigned long page = __get_free_pages(GFP_ATOMIC | __GFP_ZERO, 0);
		if (!page)
			panic("alloc_low_page: ran out of memory");
		*phys = __pa((void *)page);
		return (void *)page;
	}
	// table_top is exclusive: the area is used up when table_end reaches it, and boot cannot go on
	// without the table.
	if (table_end >= table_top)
		panic("alloc_low_page: ran out of memory");
	unsigned long pfn = table_end++;
	// This takes one early_ioremap nesting level until unmap_low_page. An upper, a middle and a
	// last-level table can be open together, so up to three levels are in use, and they must be
	// closed in reverse order because early_iounmap picks the slots by count, not by address.
	void *p = early_ioremap(pfn << PAGE_SHIFT, PAGE_SIZE);
	memset(p, 0, PAGE_SIZE);
	*phys = pfn << PAGE_SHIFT;
	return p;
}

static void unmap_low_page(void *p)
{
	if (!boot_allocator_done)
		early_iounmap(p, PAGE_SIZE);
}

// An existing table, reached the same way as a new one.
static void *map_low_page(unsigned long phys)
{
	if (boot_allocator_done)
		return __va(phys);
	return early_ioremap(phys, PAGE_SIZE);
}

// Fills one last-level table for [addr, end), stopping at the table's end if that comes first.
// Returns the end of the last page it wrote, or end if it wrote none. The step rounds addr down
// first, so an unaligned start maps its whole page and goes on from the next boundary.
static unsigned long phys_pte_init(pte_t *pte_page, unsigned long addr, unsigned long end)
{
	unsigned long last_map_addr = end, pages = 0;
	for (unsigned int i = pte_index(addr); i < PTRS_PER_TABLE; i++, addr = (addr & PAGE_MASK) + PAGE_SIZE) {
		pte_t *pte = pte_page + i;
		if (addr >= end) {
			// In boot the entries past end are cleared. Later they are left alone, as they may map
			// memory added by another call.
			if (!boot_allocator_done)
				for (; i < PTRS_PER_TABLE; i++, pte++)
					set_pte(pte, __pte(0));
			break;
		}
		// An entry already in place keeps its frame and attributes, and is not counted again.
		if (pte_val(*pte))
			continue;
		set_pte(pte, pfn_pte(addr >> PAGE_SHIFT, PAGE_KERNEL));
		last_map_addr = (addr & PAGE_MASK) + PAGE_SIZE;
		pages++;
	}
	directmap_count_add(1, pages);
	return last_map_addr;
}

static unsigned long phys_pte_update(pmd_t *pmd, unsigned long addr, unsigned long end)
{
	// The entry holds flag bits beside the table's address; the mask leaves only the address.
	pte_t *pte = (pte_t *)map_low_page(pmd_val(*pmd) & PTE_PFN_MASK);
	unsigned long last = phys_pte_init(pte, addr, end);
	unmap_low_page(pte);
	return last;
}

// Bit 2 of the mask allows 2 MiB pages, bit 3 1 GiB pages.
#define MAP_2M (1u << 2)
#define MAP_1G (1u << 3)

// Works on one middle table and expects kernel_pgt_lock to be held, as both callers do. An empty
// entry becomes a 2 MiB page if the mask allows it, otherwise a new last-level table; an entry in
// use is kept, and only its table, if it has one, is filled further.
static unsigned long phys_pmd_init(pmd_t *pmd_page, unsigned long addr, unsigned long end,
				   unsigned int mask)
{
	unsigned long last_map_addr = end, pages = 0;
	bool from_zero = addr == 0;
	for (unsigned int i = pmd_index(addr); i < PTRS_PER_TABLE; i++, addr = (addr & PMD_MASK) + PMD_SIZE) {
		pmd_t *pmd = pmd_page + i;
		if (addr >= end) {
			if (!boot_allocator_done)
				for (; i < PTRS_PER_TABLE; i++, pmd++)
					set_pmd(pmd, __pmd(0));
			break;
		}
		if (pmd_val(*pmd)) {
			// The boot tables' large pages count as this mapping's.
			if (from_zero)
				pages++;
			if (!pmd_large(*pmd))
				last_map_addr = phys_pte_update(pmd, addr, end);
			continue;
		}
		if (mask & MAP_2M) {
			pages++;
			// addr is 2 MiB aligned here: directmap_split_ranges gives this mask only to pieces
			// that start and end on such a boundary. A large page written from an unaligned
			// address would put frame bits where the entry has none.
			set_pmd(pmd, __pmd(pte_val(pfn_pte(addr >> PAGE_SHIFT, PAGE_KERNEL_LARGE))));
			last_map_addr = (addr & PMD_MASK) + PMD_SIZE;
			continue;
		}
		unsigned long pte_phys;
		pte_t *pte = (pte_t *)alloc_low_page(&pte_phys);
		last_map_addr = phys_pte_init(pte, addr, end);
		unmap_low_page(pte);
		// Linked only after it is filled, so a page walk cannot run into a half-built table.
		set_pmd(pmd, __pmd(pte_phys | _PAGE_TABLE));
	}
	directmap_count_add(2, pages);
	return last_map_addr;
}

// The table is live already, so the lock is taken around the filling and the TLB is flushed
// afterwards. The caller must not hold kernel_pgt_lock, which this takes itself.
static unsigned long phys_pmd_update(pud_t *pud, unsigned long addr, unsigned long end,
				     unsigned int mask)
{
	pmd_t *pmd = (pmd_t *)map_low_page(pud_val(*pud) & PTE_PFN_MASK);
	spin_lock(&kernel_pgt_lock);
	unsigned long last = phys_pmd_init(pmd, addr, end, mask);
	spin_unlock(&kernel_pgt_lock);
	unmap_low_page(pmd);
	__flush_tlb_all();
	return last;
}

static unsigned long phys_pud_init(pud_t *pud_page, unsigned long addr, unsigned long end,
				   unsigned int mask)
{
	unsigned long last_map_addr = end, pages = 0;
	for (unsigned int i = pud_index(addr); i < PTRS_PER_TABLE; i++, addr = (addr & PUD_MASK) + PUD_SIZE) {
		// The end of this entry's gigabyte, also when addr starts in its middle. For addr
		// 0x48000000 it is 0x80000000.
		unsigned long next = (addr & PUD_MASK) + PUD_SIZE;
		pud_t *pud = pud_page + i;
		if (addr >= end)
			break;
		// A gigabyte the firmware does not mention at all stays unmapped.
		if (!boot_allocator_done && !e820_any_mapped(addr & PUD_MASK, next, 0)) {
			set_pud(pud, __pud(0));
			continue;
		}
		if (pud_val(*pud)) {
			if (!pud_large(*pud))
				last_map_addr = phys_pmd_update(pud, addr, end, mask);
			continue;
		}
		// As with 2 MiB pages, only the piece aligned to 1 GiB at both ends carries this bit.
		if (mask & MAP_1G) {
			pages++;
			set_pud(pud, __pud(pte_val(pfn_pte(addr >> PAGE_SHIFT, PAGE_KERNEL_LARGE))));
			last_map_addr = next;
			continue;
		}
		unsigned long pmd_phys;
		pmd_t *pmd = (pmd_t *)alloc_low_page(&pmd_phys);
		spin_lock(&kernel_pgt_lock);
		last_map_addr = phys_pmd_init(pmd, addr, end, mask);
		unmap_low_page(pmd);
		// The early slot is given back first; the link needs only the physical address, which
		// alloc_low_page returned separately.
		set_pud(pud, __pud(pmd_phys | _PAGE_TABLE));
		spin_unlock(&kernel_pgt_lock);
	}
	__flush_tlb_all();
	directmap_count_add(3, pages);
	return last_map_addr;
}

static unsigned long phys_pud_update(pgd_t *pgd, unsigned long addr, unsigned long end,
				     unsigned int mask)
{
	pud_t *pud = (pud_t *)map_low_page(pgd_val(*pgd) & PTE_PFN_MASK);
	unsigned long last = phys_pud_init(pud, addr, end, mask);
	unmap_low_page(pud);
	return last;
}

// Walks the top-level entries of a physical range, each step ending at the next PGDIR_SIZE
// boundary or at end. A new upper table is filled before it is linked under the lock. Returns the
// value of the last step alone, which is the highest address reached.
static unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
						  unsigned int mask)
{
	unsigned long last_map_addr = end;
	for (; start < end; start = (start & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE) {
		unsigned long next = min((start & ~(PGDIR_SIZE - 1)) + PGDIR_SIZE, end);
		pgd_t *pgd = pgd_offset_k(PAGE_OFFSET + start);
		if (pgd_val(*pgd)) {
			last_map_addr = phys_pud_update(pgd, start, next, mask);
			continue;
		}
		unsigned long pud_phys;
		pud_t *pud = (pud_t *)alloc_low_page(&pud_phys);
		last_map_addr = phys_pud_init(pud, start, next, mask);
		unmap_low_page(pud);
		spin_lock(&kernel_pgt_lock);
		set_pgd(pgd, __pgd(pud_phys | _PAGE_TABLE));
		spin_unlock(&kernel_pgt_lock);
	}
	return last_map_addr;
}

// Room for every table the range may need, found before anything is mapped.
static void __init find_early_table_space(unsigned long end, bool use_pse, bool use_gbpages)
{
	// Sized as if everything from 0 to end needed tables, 8 bytes an entry, rounded up to pages
	// for each level. For end 0xbffd0000 with 2 MiB pages only: 3 upper entries take 1 page, 1536
	// middle entries take 3, and the 464 small pages of the tail take 1, so 5 pages. With 1 GiB
	// pages the middle level covers only the part above 0x80000000, 512 entries in 1 page, so 3
	// pages.
	unsigned long puds = (end + PUD_SIZE - 1) >> PUD_SHIFT;
	unsigned long tables = ALIGN(puds * 8, PAGE_SIZE);
	unsigned long pmds, ptes;
	if (use_gbpages)
		pmds = (end - (end & PUD_MASK) + PMD_SIZE - 1) >> PMD_SHIFT;
	else
		pmds = (end + PMD_SIZE - 1) >> PMD_SHIFT;
	tables += ALIGN(pmds * 8, PAGE_SIZE);
	if (use_pse)
		ptes = (end - (end & PMD_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	else
		ptes = (end + PAGE_SIZE - 1) >> PAGE_SHIFT;
	tables += ALIGN(ptes * 8, PAGE_SIZE);

	u64 start = e820_find_free_area(0x8000, end, tables, PAGE_SIZE);
	if (start == ~0ull)
		panic("Cannot find space for the kernel page tables");
	// From here on these are frame numbers. The area is not reserved yet: init_memory_mapping does
	// that once it knows how many frames were used.
	table_start = start >> PAGE_SHIFT;
	table_end = table_start;
	table_top = table_start + (tables >> PAGE_SHIFT);
	printk(KERN_DEBUG "kernel direct mapping tables up to %lx @ %lx-%lx\n", end,
	       table_start << PAGE_SHIFT, table_top << PAGE_SHIFT);
}

// A piece of physical memory, end exclusive, with the large page sizes allowed in it; mask 0 means
// 4 KiB pages only.
struct map_range {
	unsigned long start, end;
	unsigned int mask;
};

// Empty pieces are dropped, so the splitter can pass its bounds unchecked. Five is the most it can
// produce, one for each of its steps, and the callers' arrays must have that many places.
static int save_mr(struct map_range *mr, int nr, unsigned long start, unsigned long end,
		   unsigned int mask)
{
	if (start >= end)
		return nr;
	if (nr >= 5)
		panic("run out of range for init_memory_mapping\n");
	mr[nr++] = {start, end, mask};
	return nr;
}

// Cuts [start, end) into a 4 KiB head, 2 MiB up to the first GiB, the
// largest pages allowed in the middle, 2 MiB and a 4 KiB tail; neighbours
// with equal masks merge. Returns the number of ranges.
extern "C" int directmap_split_ranges(unsigned long start, unsigned long end, unsigned int mask,
				      struct map_range *mr)
{
	int nr = 0;
	unsigned long pos = start;
	// With mask 2M|1G, [0, 0xbffd0000) gives an empty head, [0, 0x80000000) with 1 GiB pages,
	// [0x80000000, 0xbfe00000) with 2 MiB pages and [0xbfe00000, 0xbffd0000) with 4 KiB pages.
	// Without the 1G bit the first two have equal masks and merge, leaving two ranges.
	unsigned long end_pfn = ALIGN(pos, PMD_SIZE) >> PAGE_SHIFT;
	if (end_pfn > end >> PAGE_SHIFT)
		end_pfn = end >> PAGE_SHIFT;
	nr = save_mr(mr, nr, pos, end_pfn << PAGE_SHIFT, 0);
	pos = end_pfn << PAGE_SHIFT;

	unsigned long start_pfn = ALIGN(pos, PMD_SIZE) >> PAGE_SHIFT;
	end_pfn = ALIGN(pos, PUD_SIZE) >> PAGE_SHIFT;
	// If end lies before the next gigabyte boundary, this step finds nothing and the later 2 MiB
	// step takes the piece.
	if (end_pfn > (end & PUD_MASK) >> PAGE_SHIFT)
		end_pfn = (end & PUD_MASK) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr = save_mr(mr, nr, start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT, mask & MAP_2M);
		pos = end_pfn << PAGE_SHIFT;
	}

	start_pfn = ALIGN(pos, PUD_SIZE) >> PAGE_SHIFT;
	end_pfn = (end & PUD_MASK) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr = save_mr(mr, nr, start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT,
			     mask & (MAP_2M | MAP_1G));
		pos = end_pfn << PAGE_SHIFT;
	}

	start_pfn = ALIGN(pos, PMD_SIZE) >> PAGE_SHIFT;
	end_pfn = (end & PMD_MASK) >> PAGE_SHIFT;
	if (start_pfn < end_pfn) {
		nr = save_mr(mr, nr, start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT, mask & MAP_2M);
		pos = end_pfn << PAGE_SHIFT;
	}

	nr = save_mr(mr, nr, pos, end, 0);

	for (int i = 0; nr > 1 && i < nr - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].mask != mr[i + 1].mask)
			continue;
		mr[i].end = mr[i + 1].end;
		for (int j = i + 1; j < nr - 1; j++)
			mr[j] = mr[j + 1];
		nr--;
		// Stay on the same range, since the one that moved up may merge with it as well.
		i--;
	}
	return nr;
}

// Maps physical [start, end) and returns the frame number where the mapping stops. The first call
// happens in boot: it settles the 1 GiB choice, finds room for the tables and reserves what was
// used. Calls after boot_allocator_done skip all three.
extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
	printk(KERN_INFO "init_memory_mapping\n");
	if (!boot_allocator_done) {
		if (directmap_gbpages && cpu_has_gbpages)
			printk(KERN_INFO "Using GB pages for direct mapping\n");
		else
			directmap_gbpages = 0;
	}
	unsigned int mask = 0;
	if (directmap_gbpages)
		mask |= MAP_1G;
	if (boot_cpu_has(X86_FEATURE_PSE))
		mask |= MAP_2M;

	struct map_range mr[5];
	int nr = directmap_split_ranges(start, end, mask, mr);
	for (int i = 0; i < nr; i++)
		printk(KERN_DEBUG " %010lx - %010lx page %s\n", mr[i].start, mr[i].end,
		       (mr[i].mask & MAP_1G) ? "1G" : ((mr[i].mask & MAP_2M) ? "2M" : "4k"));

	// Must come before any mapping: alloc_low_page panics when no area has been set up.
	if (!boot_allocator_done)
		find_early_table_space(end, mask & MAP_2M, mask & MAP_1G);

	unsigned long last_map_addr = end;
	for (int i = 0; i < nr; i++)
		last_map_addr = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].mask);

	if (!boot_allocator_done) {
		// Kept for the other processors, which have to run with the same paging features as these
		// tables assume.
		mmu_cr4_features = read_cr4();
		__flush_tlb_all();
		// Only the frames really used are reserved; the rest of the estimate stays free.
		if (table_end > table_start)
			early_reserve(table_start << PAGE_SHIFT, table_end << PAGE_SHIFT, "PGTABLE");
	}
	printk(KERN_INFO "last_map_addr: %lx end: %lx\n", last_map_addr, end);
	return last_map_addr >> PAGE_SHIFT;
}

extern "C" void __init bootmem_init_contig(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long bootmap_size = bootmem_map_pages(end_pfn - start_pfn) << PAGE_SHIFT;
	// The allocator's map must itself lie in free memory, so it is placed before the allocator
	// exists, using the firmware map.
	u64 bootmap = e820_find_free_area(0, end_pfn << PAGE_SHIFT, bootmap_size, PAGE_SIZE);
	if (bootmap == ~0ull)
		panic("Cannot find bootmem map of size %ld\n", (long)bootmap_size);
	bootmem_init_node(0, bootmap >> PAGE_SHIFT, start_pfn, end_pfn);
	e820_register_ram(0, start_pfn, end_pfn);
	// Free memory is handed over first and the early reservations are put on top. In the other
	// order, freeing would give reserved memory away.
	active_ranges_free_to_bootmem(0, end_pfn);
	early_res_to_bootmem(start_pfn << PAGE_SHIFT, end_pfn << PAGE_SHIFT);
	// The map's own pages come last, so that the allocator does not hand out its own bookkeeping.
	if (reserve_boot_memory(bootmap, bootmap_size, 0))
		BUG();
}

// Returns 0, -EFAULT for a start at or above the end of RAM, or the boot allocator's own error.
extern "C" int __init reserve_boot_memory(unsigned long phys, unsigned long len, int flags)
{
	unsigned long pfn = phys >> PAGE_SHIFT;
	if (pfn >= highest_ram_pfn) {
		// Above RAM but mapped (a hole the firmware keeps) is not worth a word.
		if (pfn >= mapped_end_pfn)
			printk(KERN_ERR "reserve_bootmem: illegal reserve %lx %lu\n", phys, len);
		return -EFAULT;
	}
	if (int err = bootmem_reserve(phys, len, flags); err)
		return err;
	// Counts reserved pages only for ranges that end within the first 16 MiB. One that crosses
	// that line adds nothing, and a length below one page adds 0.
	if (phys + len <= (16ul << 20)) {
		dma_reserve += len >> PAGE_SHIFT;
		dma_reserve_set(dma_reserve);
	}
	return 0;
}

// The page-table page behind a fixed-address slot's entry.
static void *set_pte_phys_page(void)
{
	void *p = boot_allocator_done ? (void *)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, 0)
				      : bootmem_alloc_nopanic(PAGE_SIZE, PAGE_SIZE, 0);
	if (!p)
		panic("set_pte_phys: cannot allocate page data %s\n",
		      boot_allocator_done ? "after bootmem" : "");
	return p;
}

// Writes one last-level entry, making missing middle tables on the way. The top-level entry must
// exist already; without it the call logs and leaves the slot unset.
extern "C" void fixmap_pte_set(unsigned long vaddr, pte_t entry)
{
	pgd_t *pgd = pgd_offset_k(vaddr);
	if (pgd_none(*pgd)) {
		printk(KERN_ERR "PGD FIXMAP MISSING, it should be setup in head.S!\n");
		return;
	}
	pud_t *pud = pud_offset(pgd, vaddr);
	if (pud_none(*pud)) {
		void *table = set_pte_phys_page();
		set_pud(pud, __pud(__pa(table) | _PAGE_TABLE));
		// Reading the link back must give the address of the new table; otherwise the walk below
		// would write into some other page.
		if ((void *)pud_table(*pud) != table) {
			printk(KERN_ERR "PAGETABLE BUG #01! %p <-> %p\n", (void *)pud_table(*pud), table);
			return;
		}
	}
	pmd_t *pmd = pmd_offset(pud, vaddr);
	if (pmd_none(*pmd)) {
		void *table = set_pte_phys_page();
		set_pmd(pmd, __pmd(__pa(table) | _PAGE_TABLE));
		if ((void *)pmd_table(*pmd) != table) {
			printk(KERN_ERR "PAGETABLE BUG #02!\n");
			return;
		}
	}
	pte_t *pte = pte_offset_kernel(pmd, vaddr);
	u64 v = pte_val(entry) & __supported_pte_mask;
	// Clearing a slot (v == 0) is no conflict.
	if (v && !pte_none(*pte) && pte_val(*pte) != v)
		printk("%s:%d: bad pte %p(%016lx).\n", __FILE__, __LINE__, pte,
		       (unsigned long)pte_val(*pte));
	set_pte(pte, __pte(v));
	// The slot may have held another mapping, so its old translation has to go from this
	// processor's TLB.
	__flush_tlb_one(vaddr);
}

extern "C" void fixmap_set(unsigned int idx, unsigned long phys, pgprot_t prot)
{
	BUG_ON(idx >= __end_of_fixed_addresses);
	fixmap_pte_set(fix_to_virt(idx), __pte((phys & PAGE_MASK) | pgprot_val(prot)));
	fixmaps_set++;
}

// Adds 2 MiB pages at the direct-mapping addresses of phys. Both arguments must be multiples of 2
// MiB, and nothing may be mapped there yet. prot has to include the large-page bit, because the
// entry is written at the middle level.
extern "C" void map_extra_kernel_range(unsigned long phys, unsigned long size, pgprot_t prot)
{
	BUG_ON((phys & ~PMD_MASK) || (size & ~PMD_MASK));
	for (; size; phys += PMD_SIZE, size -= PMD_SIZE) {
		unsigned long vaddr = (unsigned long)__va(phys);
		pgd_t *pgd = pgd_offset_k(vaddr);
		if (pgd_none(*pgd))
			set_pgd(pgd, __pgd(__pa(set_pte_phys_page()) | _PAGE_TABLE));
		pud_t *pud = pud_offset(pgd, vaddr);
		if (pud_none(*pud))
			set_pud(pud, __pud(__pa(set_pte_phys_page()) | _PAGE_TABLE));
		BUG_ON(pud_large(*pud)); // a 1 GiB page maps it already
		pmd_t *pmd = pmd_offset(pud, vaddr);
		BUG_ON(!pmd_none(*pmd));
		set_pmd(pmd, __pmd((phys | pgprot_val(prot)) & __supported_pte_mask));
	}
}

extern "C" void map_extra_kernel_range_wb(unsigned long phys, unsigned long size)
{
	map_extra_kernel_range(phys, size, PAGE_KERNEL_LARGE);
}

extern "C" void map_extra_kernel_range_uc(unsigned long phys, unsigned long size)
{
	map_extra_kernel_range(phys, size, PAGE_KERNEL_LARGE_NOCACHE);
}

// A frame without a page record (I/O memory behind ioremap, say) does not
// count: readers of /proc/kcore must not touch device registers.
extern "C" int kernel_address_mapped(unsigned long addr)
{
	// The shift keeps the sign, so the top 16 bits must be all zeros or all ones. Other addresses
	// are not canonical and are refused before any table is read.
	long above = (long)addr >> 48;
	if (above != 0 && above != -1)
		return 0;
	pgd_t *pgd = pgd_offset_k(addr);
	if (!pgd_present(*pgd))
		return 0;
	pud_t *pud = pud_offset(pgd, addr);
	if (!pud_present(*pud))
		return 0;
	// A large page ends the walk here. The extra mask removes flag bits that lie above bit 11 in a
	// large entry, and the page's first frame then answers for the whole page.
	if (pud_large(*pud))
		return pfn_valid((pud_val(*pud) & PTE_PFN_MASK & PUD_MASK) >> PAGE_SHIFT);
	pmd_t *pmd = pmd_offset(pud, addr);
	if (!pmd_present(*pmd))
		return 0;
	if (pmd_large(*pmd))
		return pfn_valid((pmd_val(*pmd) & PTE_PFN_MASK & PMD_MASK) >> PAGE_SHIFT);
	pte_t *pte = pte_offset_kernel(pmd, addr);
	if (!(pte_val(*pte) & _PAGE_PRESENT))
		return 0;
	return pfn_valid(pte_pfn(*pte));
}

// Frame 0 and the legacy hole are never RAM; otherwise a usable entry of
// the firmware map must cover the frame whole.
extern "C" int frame_is_ram(unsigned long pfn)
{
	if (pfn == 0 || (pfn >= 0xa0 && pfn < 0x100))
		return 0;
	for (u32 i = 0; i < e820.nr_map; i++) {
		const struct e820entry &e = e820.map[i];
		if (e.type != E820_RAM)
			continue;
		// The start is rounded up and the end down. An entry from 0 to 0x9fc00 gives frames below
		// 0x9f, so frame 0x9f, only partly covered, is not RAM.
		if (pfn >= PFN_UP(e.addr) && pfn < PFN_DOWN(e.addr + e.size))
			return 1;
	}
	return 0;
}

extern "C" int devmem_frame_allowed(unsigned long pfn)
{
	// Frames 0 to 256 are allowed whatever they hold, that is up to and including the page at 1
	// MiB. Above that, only frames that are not RAM are.
	if (pfn <= 256)
		return 1;
	return !frame_is_ram(pfn);
}

extern "C" void __init paging_zones_init(void)
{
	// Upper bounds as frame numbers: 0x1000 is 16 MiB, 0x100000 is 4 GiB, and the last zone ends
	// with RAM.
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {0x1000, 0x100000, highest_ram_pfn};
	sections_mark_present(0, 0, highest_ram_pfn);
	sections_init_page_map();
	zones_setup_all(max_zone_pfns);
}
