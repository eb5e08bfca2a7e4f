// Virtual areas over stand-in page tables: placement, guard pages, the
// page-table walks, failures and their clean-up.
#include <gtest/gtest.h>
#include <quarn/kernel.h>
#include <quarn/mm_types.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include "host_shims.h"

// A page allocator over one arena that stands in for physical memory.
namespace {
// The arena, pages and used run in parallel: entry i of each describes the same page, so address
// and struct page convert by plain arithmetic. The vmalloc code draws its page tables and its data
// pages from here through __get_free_pages, and live_pages counts both. The vm_area fixture makes
// a new arena for a test and clears the kernel's top-level table with it, since old entries would
// point into freed memory.
constexpr unsigned long arena_pages = 4096;
unsigned char *arena;
struct page pages[arena_pages];
bool used[arena_pages];
bool in_use(const struct page *p) { return used[p - pages]; }
long live_pages;
int fail_after = -1; // pages handed out before allocations fail
} // namespace

extern "C" {
pgd_t init_level4_pgt[512];
DEFINE_SPINLOCK(kernel_pgt_lock);
u64 __supported_pte_mask = ~0ull;
// Matches the arena, so that a request for more pages than it holds can be refused up front.
unsigned long num_physpages = arena_pages;
int tlb_flushes;
void flush_tlb_all(void) { tlb_flushes++; }
int printk_ratelimit(void) { return 1; }
void *page_address(const struct page *p) { return arena + (p - pages) * PAGE_SIZE; }
struct page *virt_to_page(const void *a) { return &pages[((unsigned char *)a - arena) / PAGE_SIZE]; }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	EXPECT_EQ(order, 0u);
	// Zero fails, a negative value never runs out, and a positive one counts down: with 5, five
	// calls succeed and the sixth gets 0.
	if (fail_after == 0)
		return 0;
	if (fail_after > 0)
		fail_after--;
	// The search starts at 1, so page 0, whose offset in the arena is 0, is never handed out.
	for (unsigned long i = 1; i < arena_pages; i++) {
		if (used[i])
			continue;
		used[i] = true;
		live_pages++;
		unsigned char *p = arena + i * PAGE_SIZE;
		// Pages not asked for as zeroed are filled with 0xa5, so code that relies on clear memory
		// without asking for it meets garbage.
		__builtin_memset(p, (gfp & __GFP_ZERO) ? 0 : 0xa5, PAGE_SIZE);
		return (unsigned long)p;
	}
	return 0;
}
void free_pages(unsigned long addr, unsigned int order)
{
	struct page *p = virt_to_page((void *)addr);
	EXPECT_TRUE(in_use(p)) << "page freed twice";
	used[p - pages] = false;
	live_pages--;
}
}

namespace {

// Gives a test an empty area list, empty page tables and an unused arena. kmalloc_base is the
// number of live kmalloc blocks at the start; a test that frees everything must come back to it.
class vm_area : public ::testing::Test {
protected:
	long kmalloc_base = 0;
	void SetUp() override
	{
		arena = (unsigned char *)aligned_alloc(PAGE_SIZE, arena_pages * PAGE_SIZE);
		// Makes the start of the arena the base for conversion between virtual and physical
		// addresses, so that table entries lead back into the arena.
		host_page_offset = (unsigned long)arena;
		__builtin_memset(used, 0, sizeof(used));
		__builtin_memset(init_level4_pgt, 0, sizeof(init_level4_pgt));
		live_pages = 0;
		fail_after = -1;
		vm_area_list = nullptr;
		host_log.clear();
		kmalloc_base = host_kmalloc_live;
	}
	void TearDown() override
	{
		// free_vm_area takes the area off the list, which is what ends this loop. It needs the
		// page tables, so the arena is freed afterwards.
		while (vm_area_list) {
			struct vm_struct *a = vm_area_list;
			free_vm_area(a);
		}
		free(arena);
	}
	// The areas on the list, as (offset from VMALLOC_START, size) pairs.
	std::vector<std::pair<unsigned long, unsigned long>> layout()
	{
		std::vector<std::pair<unsigned long, unsigned long>> v;
		for (struct vm_struct *a = vm_area_list; a; a = a->next)
			v.push_back({(unsigned long)a->addr - VMALLOC_START, a->size});
		return v;
	}
	// Walks the four levels by hand, independently of vmalloc_to_page. Null means that a table is
	// missing on the way; an empty last-level entry is still returned, so callers can test it with
	// pte_none.
	pte_t *pte_of(const void *addr)
	{
		unsigned long a = (unsigned long)addr;
		pgd_t *pgd = pgd_offset_k(a);
		if (pgd_none(*pgd))
			return nullptr;
		pud_t *pud = pud_offset(pgd, a);
		if (pud_none(*pud))
			return nullptr;
		pmd_t *pmd = pmd_offset(pud, a);
		if (pmd_none(*pmd))
			return nullptr;
		return pte_offset_kernel(pmd, a);
	}
};

// Each level takes 9 bits of the address above the 12-bit page offset. In the last row, 0x40201000
// is 1 GiB + 2 MiB + 4 KiB, one step at each of the three lower levels.
TEST(page_table_index, levels_and_spans)
{
	struct row {
		unsigned long addr;
		unsigned int pgd, pud, pmd, pte;
	} rows[] = {
		{PAGE_OFFSET, 272, 0, 0, 0},
		{VMALLOC_START, 388, 0, 0, 0},
		{VMALLOC_END, 451, 511, 511, 511},
		{__START_KERNEL_map, 511, 510, 0, 0},
		{MODULES_VADDR, 511, 510, 256, 0},
		{0xffffffffff300000ul, 511, 511, 505, 256},
		{0xffffffffffdff000ul, 511, 511, 510, 511},
		{PAGE_OFFSET + 0x40201000ul, 272, 1, 1, 1},
	};
	for (const row &r : rows) {
		EXPECT_EQ(pgd_index(r.addr), r.pgd) << std::hex << r.addr;
		EXPECT_EQ(pud_index(r.addr), r.pud) << std::hex << r.addr;
		EXPECT_EQ(pmd_index(r.addr), r.pmd) << std::hex << r.addr;
		EXPECT_EQ(pte_index(r.addr), r.pte) << std::hex << r.addr;
	}
	// The walks' step stops at the range's end, also at the top of memory.
	EXPECT_EQ(span_end(0x1000, 0x300000, PMD_SIZE), 0x200000ul);
	// The next 2 MiB boundary is 0x400000, past the end, so the end wins.
	EXPECT_EQ(span_end(0x201000, 0x300000, PMD_SIZE), 0x300000ul);
	// Here the next boundary wraps round to 0, which as an end address means the top of memory.
	// Comparing the two as plain numbers would not do.
	EXPECT_EQ(span_end(0xffffffffffe00000ul, 0, PMD_SIZE), 0ul);
}

// The wanted sizes include the guard page. A device area is aligned to its size rounded up to a
// power of two: 12288 bytes round to 16 KiB, so a search from 4096 lands at 16384, and three pages
// plus the guard make 16384 bytes.
TEST_F(vm_area, placement)
{
	struct req {
		unsigned long size, flags;
	};
	struct row {
		const char *what;
		unsigned long start;
		std::vector<req> reqs;
		std::vector<std::pair<unsigned long, unsigned long>> want;
	} rows[] = {
		{"consecutive areas are a guard page apart", VMALLOC_START,
		 {{4096, VM_AREA_VMALLOC}, {4096, VM_AREA_VMALLOC}}, {{0, 8192}, {8192, 8192}}},
		{"one byte takes a page and the guard page", VMALLOC_START, {{1, VM_AREA_VMALLOC}}, {{0, 8192}}},
		{"a 12288-byte device area is 16 KiB-aligned", VMALLOC_START + 4096,
		 {{12288, VM_AREA_IOREMAP}}, {{16384, 16384}}},
		{"a small device area is 4 KiB-aligned", VMALLOC_START + 4096, {{1, VM_AREA_IOREMAP}},
		 {{4096, 8192}}},
		{"device alignment stops at 512 KiB", VMALLOC_START + 4096, {{1ul << 20, VM_AREA_IOREMAP}},
		 {{512ul << 10, (1ul << 20) + 4096}}},
		{"a device area after another skips to its alignment", VMALLOC_START,
		 {{4096, VM_AREA_VMALLOC}, {12288, VM_AREA_IOREMAP}}, {{0, 8192}, {16384, 16384}}},
	};
	for (const row &r : rows) {
		// The framework has already run SetUp once, so the pair starts with TearDown; the last
		// row's state is left for the framework to take down.
		TearDown();
		SetUp();
		for (const req &q : r.reqs)
			EXPECT_NE(get_vm_area_core(q.size, q.flags, r.start, VMALLOC_END, -1, GFP_KERNEL, nullptr),
				  nullptr)
				<< r.what;
		EXPECT_EQ(layout(), r.want) << r.what;
	}
}

// Freeing b leaves a hole of 8192 bytes at offset 8192. With its guard page, d needs 12288 and
// goes to 24576, after c; e needs exactly 8192 and fills the hole.
TEST_F(vm_area, first_fit_reuses_a_hole)
{
	auto *a = get_vm_area_any(4096, VM_AREA_VMALLOC);
	auto *b = get_vm_area_any(4096, VM_AREA_VMALLOC);
	auto *c = get_vm_area_any(4096, VM_AREA_VMALLOC);
	ASSERT_TRUE(a && b && c);
	void *hole = b->addr;
	free_vm_area(b);
	std::vector<std::pair<unsigned long, unsigned long>> want = {{0, 8192}, {16384, 8192}};
	EXPECT_EQ(layout(), want);
	// Too big for the hole: goes after the last area.
	auto *d = get_vm_area_any(8192, VM_AREA_VMALLOC);
	EXPECT_EQ((unsigned long)d->addr - VMALLOC_START, 24576ul);
	auto *e = get_vm_area_any(4096, VM_AREA_VMALLOC);
	EXPECT_EQ(e->addr, hole);
}

// The range holds four pages and the first area takes two with its guard. Two data pages need
// three and fail; one needs two and fits exactly. The failure must leave neither a list entry nor
// a kmalloc block behind.
TEST_F(vm_area, exhausted_bounds_fail_cleanly)
{
	unsigned long start = VMALLOC_START, end = VMALLOC_START + 4 * PAGE_SIZE;
	ASSERT_NE(get_vm_area_core(4096, VM_AREA_VMALLOC, start, end, -1, GFP_KERNEL, nullptr), nullptr);
	auto before = layout();
	long kmalloc_live = host_kmalloc_live;
	EXPECT_EQ(get_vm_area_core(8192, VM_AREA_VMALLOC, start, end, -1, GFP_KERNEL, nullptr), nullptr);
	EXPECT_EQ(host_log, "<4>allocation failed: out of vmalloc space - use vmalloc=<size> to increase size.\n");
	EXPECT_EQ(layout(), before);
	EXPECT_EQ(host_kmalloc_live, kmalloc_live);
	// What still fits does.
	EXPECT_NE(get_vm_area_core(4096, VM_AREA_VMALLOC, start, end, -1, GFP_KERNEL, nullptr), nullptr);
	EXPECT_EQ(get_vm_area_any(0, VM_AREA_VMALLOC), nullptr);
}

TEST_F(vm_area, vmalloc_maps_fresh_pages_and_vfree_returns_them)
{
	char *p = (char *)vmalloc(3 * PAGE_SIZE + 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((unsigned long)p, VMALLOC_START);
	EXPECT_EQ(live_pages, 4 + 3); // four pages, and a table for each level below the top
	for (int i = 0; i < 4; i++) {
		// The offset of 5 checks that an address inside a page resolves as well as its start.
		struct page *pg = vmalloc_to_page(p + i * PAGE_SIZE + 5);
		ASSERT_NE(pg, nullptr) << i;
		EXPECT_TRUE(in_use(pg));
		pte_t *pte = pte_of(p + i * PAGE_SIZE);
		// With the frame number masked out, only the protection bits remain to compare.
		EXPECT_EQ(pte_val(*pte) & ~PTE_PFN_MASK, __PAGE_KERNEL) << i;
		EXPECT_EQ(vmalloc_to_pfn(p + i * PAGE_SIZE), __pa(page_address(pg)) >> PAGE_SHIFT);
	}
	// The guard page stays unmapped.
	EXPECT_EQ(vmalloc_to_page(p + 4 * PAGE_SIZE), nullptr);
	int flushes = tlb_flushes;
	vfree(p);
	EXPECT_EQ(live_pages, 3); // the tables stay for the next area
	EXPECT_EQ(tlb_flushes, flushes + 1);
	// pte_of can be dereferenced here because the tables outlive the area; the entry itself must
	// be empty.
	EXPECT_TRUE(pte_none(*pte_of(p)));
	EXPECT_EQ(vm_area_list, nullptr);
	EXPECT_EQ(host_kmalloc_live, kmalloc_base);
}

TEST_F(vm_area, vmalloc_of_zero_or_more_than_memory_is_null)
{
	EXPECT_EQ(vmalloc(0), nullptr);
	EXPECT_EQ(vmalloc((arena_pages + 1) * PAGE_SIZE), nullptr);
	EXPECT_EQ(vm_area_list, nullptr);
	EXPECT_EQ(live_pages, 0);
}

TEST_F(vm_area, vfree_of_a_bad_or_inner_address_warns_and_frees_nothing)
{
	char *p = (char *)vmalloc(2 * PAGE_SIZE);
	long pages_before = live_pages;
	// A page-aligned address that starts no area and an unaligned one take different paths, told
	// apart by their messages. The log is cleared in between so that the second search cannot
	// match the first message.
	vfree(p + PAGE_SIZE);
	EXPECT_NE(host_log.find("<3>Trying to vfree() nonexistent vm area"), std::string::npos) << host_log;
	EXPECT_NE(host_log.find("WARNING: at"), std::string::npos);
	host_log.clear();
	vfree(p + 8);
	EXPECT_NE(host_log.find("<3>Trying to vfree() bad address"), std::string::npos) << host_log;
	EXPECT_EQ(live_pages, pages_before);
	EXPECT_NE(vmalloc_to_page(p + PAGE_SIZE), nullptr);
	vfree(nullptr);
	// The real start must still work, which shows that the two refused calls left the area intact.
	vfree(p);
	EXPECT_EQ(vm_area_list, nullptr);
}

// A vmalloc that runs short halfway must give back its data pages, its list entry and its kmalloc
// blocks. Page tables may stay, as they do after vfree.
TEST_F(vm_area, page_shortage_undoes_everything)
{
	fail_after = 3 + 2; // the tables and two of four pages
	EXPECT_EQ(vmalloc(4 * PAGE_SIZE), nullptr);
	fail_after = -1;
	EXPECT_EQ(vm_area_list, nullptr);
	EXPECT_EQ(host_kmalloc_live, kmalloc_base);
	// Only the tables of the first attempt, which the pages never got to, stay.
	EXPECT_LE(live_pages, 3);
	// A failed table allocation gives null too.
	TearDown();
	// A new arena also drops tables left by the first attempt. With those in place the second
	// would need fewer pages, and the countdown would run out elsewhere.
	SetUp();
	fail_after = 4 + 1; // all pages, then one table
	EXPECT_EQ(vmalloc(4 * PAGE_SIZE), nullptr);
	fail_after = -1;
	EXPECT_EQ(vm_area_list, nullptr);
	EXPECT_EQ(host_kmalloc_live, kmalloc_base);
}

TEST_F(vm_area, vmap_maps_the_callers_pages_and_vunmap_leaves_them)
{
	struct page *mine[2] = {virt_to_page((void *)__get_free_pages(0, 0)),
				virt_to_page((void *)__get_free_pages(0, 0))};
	strcpy((char *)page_address(mine[1]), "second");
	char *v = (char *)vmap(mine, 2, VM_AREA_VMAP, PAGE_KERNEL);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(vmalloc_to_page(v + PAGE_SIZE), mine[1]);
	// vmap borrows the pages, so vunmap must remove the mapping without freeing them.
	vunmap(v);
	EXPECT_TRUE(in_use(mine[0]) && in_use(mine[1]));
	EXPECT_EQ(vm_area_list, nullptr);
	// A null entry in the page array makes the mapping fail, and the area set aside for it must go
	// too.
	struct page *holes[2] = {mine[0], nullptr};
	EXPECT_EQ(vmap(holes, 2, VM_AREA_VMAP, PAGE_KERNEL), nullptr);
	EXPECT_EQ(vm_area_list, nullptr);
}

TEST_F(vm_area, vmallocinfo_line)
{
	void *p = vmalloc(4096);
	char line[512];
	vmallocinfo_show_line(vm_area_list, line, sizeof(line));
	std::string s = line;
	char head[64];
	// One page and its guard make 8192 bytes. The start and the tail of the line are compared, and
	// the text between them is left open.
	snprintf(head, sizeof(head), "0x%016lx-0x%016lx    8192 ", VMALLOC_START, VMALLOC_START + 8192);
	EXPECT_EQ(s.substr(0, strlen(head)), head) << s;
	EXPECT_NE(s.find(" pages=1 vmalloc\n"), std::string::npos) << s;
	vfree(p);
}

TEST_F(vm_area, area_read_over_a_hole_gives_zeros)
{
	auto *a = get_vm_area_any(4096, VM_AREA_IOREMAP);
	auto *b = get_vm_area_any(4096, VM_AREA_IOREMAP);
	ASSERT_TRUE(a && b);
	// Neither is mapped: reads of [a + 4000, b + 16) cover a's tail, the
	// guard page and b's head, and touch only the hole's bytes.
	free_vm_area(a);
	char *buf = (char *)malloc(PAGE_SIZE * 3);
	__builtin_memset(buf, 0x77, PAGE_SIZE * 3);
	// The range is the 100 bytes just below b, where a's guard page was. The 0x77 fill shows that
	// the zeros are written and not just found there.
	long n = vmalloc_area_read(buf, (char *)b->addr - 100, 100);
	EXPECT_EQ(n, 100);
	for (int i = 0; i < 100; i++)
		ASSERT_EQ(buf[i], 0) << i;
	// Past the last area nothing is produced.
	EXPECT_EQ(vmalloc_area_read(buf, (char *)b->addr + 4096, 100), 0);
	free(buf);
}

TEST_F(vm_area, unmap_drops_a_malformed_table_entry)
{
	void *p = vmalloc(4096);
	pgd_t *pgd = pgd_offset_k((unsigned long)p);
	pud_t *pud = pud_offset(pgd, (unsigned long)p);
	// Saved before the entry is damaged, because the unmap clears it and with it the only link to
	// the page table that vfree needs.
	pmd_t saved = *pmd_offset(pud, (unsigned long)p);
	set_pmd(pmd_offset(pud, (unsigned long)p), __pmd(pmd_val(saved) | _PAGE_PSE));
	unmap_vm_range((unsigned long)p, PAGE_SIZE);
	EXPECT_NE(host_log.find("bad pmd"), std::string::npos) << host_log;
	EXPECT_TRUE(pmd_none(*pmd_offset(pud, (unsigned long)p)));
	// With the entry put back the buffer frees as usual.
	set_pmd(pmd_offset(pud, (unsigned long)p), saved);
	vfree(p);
}

} // namespace
