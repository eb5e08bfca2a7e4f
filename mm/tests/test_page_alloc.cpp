// The page allocator over a stand-in for 64 MiB of physical memory, set up
// the way the processor layer does it: active ranges, the boot allocator,
// sections, zones, the zone list and the hand-over of boot memory.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <quarn/bootmem.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/math64.h>
#include <quarn/list.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <quarn/sysctl.h>
#include <quarn/vmstat.h>
#include <quarn/sched.h>
#include <quarn/hardirq.h>
#include <asm/page.h>
#include "host_shims.h"
#include "../page_alloc_internal.h"

EXTERN_C_BEGIN
struct page *host_vmemmap;
void host_bootmem_reset(void);
int slab_is_up(void) { return 0; }
void dump_stack(void) {}
void add_taint(unsigned) {}
int printk_ratelimit(void) { return 1; }
void panic(const char *fmt, ...)
{
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
extern int min_free_kbytes, percpu_pagelist_fraction;
extern int lowmem_reserve_ratio[3];
void zone_watermarks_setup(void);
void zone_lowmem_reserve_setup(void);
int zone_watermarks_init(void);
int min_free_kbytes_changed(struct ctl_table *, int, struct file *, void *, size_t *, long long *);
int lowmem_reserve_ratio_changed(struct ctl_table *, int, struct file *, void *, size_t *, long long *);
int percpu_pagelist_fraction_changed(struct ctl_table *, int, struct file *, void *, size_t *, long long *);

// The value handlers stand in as a bounded parse of one number per element.
int proc_dointvec_minmax(struct ctl_table *t, int write, struct file *, void *buffer, size_t *lenp, long long *)
{
	if (!write)
		return 0;
	int *v = (int *)t->data;
	const char *p = (const char *)buffer;
	int stored = 0;
	for (int i = 0; i < t->maxlen / (int)sizeof(int) && *p; i++) {
		char *end;
		long x = strtol(p, &end, 0);
		if (end == p)
			break;
		if ((t->extra1 && x < *(int *)t->extra1) || (t->extra2 && x > *(int *)t->extra2))
			break;
		v[i] = (int)x;
		stored++;
		p = end;
	}
	return stored ? 0 : -EINVAL;
}
int proc_dointvec(struct ctl_table *, int, struct file *, void *, size_t *, long long *) { return 0; }
EXTERN_C_END

namespace {

constexpr unsigned long mem_pages = 16384; // 64 MiB: DMA 16 MiB, DMA32 the rest
constexpr unsigned long map_span = 1ul << 32; // address space for frames up to 2^20
constexpr unsigned long vmemmap_span = (1ul << 20) * sizeof(struct page);

unsigned char *mem_base;
struct page *map_base;

struct zone *dma() { return &contig_page_data.zones[ZONE_DMA]; }
struct zone *dma32() { return &contig_page_data.zones[ZONE_DMA32]; }
unsigned long free_pages_of(struct zone *z) { return (unsigned long)atomic64_read(&z->vm_stat[NR_FREE_PAGES]); }
struct per_cpu_pages *pcp_of(struct zone *z) { return &z->pageset[0].pcp; }

void reset_globals()
{
	if (!mem_base) {
		mem_base = (unsigned char *)mmap(nullptr, map_span, PROT_READ | PROT_WRITE,
						 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		map_base = (struct page *)mmap(nullptr, vmemmap_span, PROT_READ | PROT_WRITE,
					       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		ASSERT_NE(mem_base, MAP_FAILED);
		ASSERT_NE(map_base, MAP_FAILED);
	}
	// Back to zeroed memory and records, as a fresh boot finds them.
	madvise(mem_base, map_span, MADV_DONTNEED);
	madvise(map_base, vmemmap_span, MADV_DONTNEED);
	host_page_offset = (unsigned long)mem_base;
	host_vmemmap = map_base;
	host_bootmem_reset();
	__builtin_memset(&contig_page_data, 0, sizeof(contig_page_data));
	__builtin_memset(mem_section, 0, sizeof(mem_section));
	active_ranges_clear();
	nr_kernel_pages = nr_all_pages = dma_reserve = 0;
	required_kernelcore = required_movablecore = 0;
	mobility_grouping_off = 0;
	totalram_pages = 0;
	for (auto &v : vm_stat)
		atomic64_set(&v, 0);
	__builtin_memset(&per_cpu__vm_event_states, 0, sizeof(per_cpu__vm_event_states));
	min_free_kbytes = 1024;
	lowmem_reserve_ratio[0] = 256, lowmem_reserve_ratio[1] = 256, lowmem_reserve_ratio[2] = 32;
	percpu_pagelist_fraction = 0;
	cpu_online_map = {};
	cpu_set(0, cpu_online_map);
	host_log.clear();
}

// The processor layer's order: ranges, boot allocator, sections, zones,
// zone list; then the boot allocator hands its free pages over.
void boot(std::initializer_list<std::pair<unsigned long, unsigned long>> ranges, unsigned long end_pfn,
	  bool handover = true)
{
	reset_globals();
	for (auto [s, e] : ranges)
		add_active_range(0, s, e);
	// The boot allocator's map sits in the last frame.
	unsigned long map_pfn = end_pfn - bootmem_map_pages(end_pfn);
	bootmem_init_node(0, map_pfn, 0, end_pfn);
	active_ranges_free_to_bootmem(0, end_pfn);
	ASSERT_EQ(bootmem_reserve(PFN_PHYS(map_pfn), PFN_PHYS(end_pfn - map_pfn), 0), 0);
	sections_mark_present(0, 0, end_pfn);
	sections_init_page_map();
	const unsigned long limits[] = {MAX_DMA_PFN, MAX_DMA32_PFN, end_pfn, 0};
	zones_setup_all(limits);
	zonelists_build_all();
	if (!handover)
		return;
	totalram_pages = bootmem_release_all();
	pcp_drain_local();
}

class page_alloc : public ::testing::Test {
protected:
	void SetUp() override { boot({{0, mem_pages}}, mem_pages); }
	std::vector<unsigned long> block_counts(struct zone *z)
	{
		std::vector<unsigned long> v;
		for (auto &a : z->free_blocks)
			v.push_back(a.block_count);
		return v;
	}
};

TEST(zone_setup, ranges_sizes_and_zone_list_of_low_memory)
{
	boot({{0, 0x9f}, {0x100, mem_pages}}, mem_pages);
	EXPECT_NE(host_log.find(" -> 0x00001000\n"
				"  DMA32    0x00001000 -> 0x00100000\n"
				"  Normal   0x00100000 -> 0x00100000\n"),
		  std::string::npos)
		<< host_log;
	EXPECT_NE(host_log.find("Zone PFN ranges:\n  DMA      "), std::string::npos) << host_log;
	EXPECT_NE(host_log.find(" -> 0x0000009f\n"
				"    0: 0x00000100 -> 0x00004000\n"),
		  std::string::npos)
		<< host_log;
	// A hole counts in the span, not in what is present; page records
	// come off the present count.
	EXPECT_EQ(dma()->spanned, 0x1000ul);
	EXPECT_EQ(dma()->present, 0x1000ul - (0x100 - 0x9f) - 64);
	EXPECT_EQ(dma32()->start_pfn, 0x1000ul);
	EXPECT_EQ(dma32()->present, mem_pages - 0x1000 - 192);
	EXPECT_EQ(contig_page_data.zones[ZONE_NORMAL].present, 0ul);
	struct zonelist *zl = &contig_page_data.zonelist;
	EXPECT_EQ(zl->entries[0].zone, dma32());
	EXPECT_EQ(zl->entries[1].zone, dma());
	EXPECT_EQ(zl->entries[2].zone, nullptr);
	EXPECT_NE(host_log.find("Built 1 zonelists in Zone order, mobility grouping on.  Total pages: "),
		  std::string::npos);
	// Hand-over: every frame of the ranges is free but the section root,
	// the pageblock bitmap and the page of the zones' page wait queues,
	// which stay for good.
	EXPECT_EQ(totalram_pages, mem_pages - (0x100 - 0x9f) - 3);
}

TEST(zone_setup, memory_above_4g_fills_the_normal_zone)
{
	boot({{0, mem_pages}, {0x100000, 0x100000 + 8192}}, 0x100000 + 8192, false);
	EXPECT_NE(host_log.find("  Normal   0x00100000 -> 0x00102000\n"), std::string::npos) << host_log;
	struct zone *normal = &contig_page_data.zones[ZONE_NORMAL];
	EXPECT_EQ(normal->start_pfn, 0x100000ul);
	EXPECT_EQ(normal->spanned, 8192ul);
	EXPECT_EQ(contig_page_data.zonelist.entries[0].zone, normal);
}

TEST(zone_setup, few_pages_turn_mobility_grouping_off)
{
	boot({{0, 2048}}, 2048, false);
	EXPECT_EQ(mobility_grouping_off, 1);
	EXPECT_NE(host_log.find("mobility grouping off.  Total pages: "), std::string::npos);
}

TEST(zone_setup, per_cpu_batch_sizes)
{
	struct row {
		const char *what;
		unsigned long present;
		int batch;
	} rows[] = {
		{"an empty zone", 0, 0},
		{"just under 8192 pages", 8191, 0},
		{"8192 pages", 8192, 1},
		{"a 1 GiB zone", 262144, 31},
		{"a zone past the 512 KiB cap", 4ul << 20, 31},
	};
	static struct zone z;
	for (const row &r : rows) {
		z.present = r.present;
		EXPECT_EQ(zone_pcp_batch(&z), r.batch) << r.what;
	}
	// Zone set-up: high 6 x batch, batch at least 1.
	boot({{0, mem_pages}}, mem_pages, false);
	EXPECT_EQ(pcp_of(dma())->high, 0);
	EXPECT_EQ(pcp_of(dma())->batch, 1);
	EXPECT_EQ(pcp_of(dma32())->batch, 1); // 12096 pages
	EXPECT_EQ(pcp_of(dma32())->high, 6);
}

TEST_F(page_alloc, handover_merges_up_to_each_zone_but_not_across)
{
	// DMA's one order-12 block and DMA32's first are buddies at order 12;
	// they stay apart because their zones differ.
	EXPECT_EQ(free_pages_of(dma()), 4096ul);
	EXPECT_EQ(dma()->free_blocks[12].block_count, 1ul);
	EXPECT_EQ(dma()->free_blocks[13].block_count, 0ul);
	EXPECT_EQ(page_zonenum(pfn_to_page(0x1000)), ZONE_DMA32);
}

TEST_F(page_alloc, split_then_free_merges_back)
{
	auto before = block_counts(dma());
	struct page *page = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page_zone(page), dma());
	EXPECT_EQ(page_count(page), 1);
	// The order-12 block split once per order on the way down.
	for (int o = 0; o < 12; o++)
		EXPECT_EQ(dma()->free_blocks[o].block_count, 1ul) << "order " << o;
	EXPECT_EQ(dma()->free_blocks[12].block_count, 0ul);
	EXPECT_EQ(free_pages_of(dma()), 4095ul);
	__free_pages(page, 0);
	EXPECT_EQ(block_counts(dma()), before);
	EXPECT_EQ(free_pages_of(dma()), 4096ul);
}

TEST_F(page_alloc, orders_and_zones_of_requests)
{
	struct row {
		const char *what;
		gfp_t gfp;
		unsigned int order;
		int zone; // -1: refused
	} rows[] = {
		{"a DMA request stays in DMA", GFP_KERNEL | GFP_DMA, 3, ZONE_DMA},
		{"a Normal request falls back to DMA32", GFP_KERNEL, 4, ZONE_DMA32},
		{"the largest order", GFP_KERNEL | GFP_DMA, 12, ZONE_DMA},
		{"an order beyond the largest", GFP_KERNEL, 15, -1},
		{"a block larger than any zone", GFP_ATOMIC | GFP_QUIET, 14, -1},
	};
	for (const row &r : rows) {
		unsigned long free_before = free_pages_of(dma()) + free_pages_of(dma32());
		struct page *page = alloc_pages(r.gfp, r.order);
		if (r.zone < 0) {
			EXPECT_EQ(page, nullptr) << r.what;
			EXPECT_EQ(free_pages_of(dma()) + free_pages_of(dma32()), free_before) << r.what;
			continue;
		}
		ASSERT_NE(page, nullptr) << r.what;
		EXPECT_EQ(page_zonenum(page), r.zone) << r.what;
		EXPECT_EQ(page_to_pfn(page) & ((1ul << r.order) - 1), 0ul) << r.what << ": block misaligned";
		__free_pages(page, r.order);
		EXPECT_EQ(free_pages_of(dma()) + free_pages_of(dma32()), free_before) << r.what;
	}
}

TEST_F(page_alloc, a_full_per_cpu_list_returns_one_batch_from_its_tail)
{
	struct per_cpu_pages *pcp = pcp_of(dma32());
	std::vector<struct page *> pages;
	for (int i = 0; i < pcp->high; i++)
		pages.push_back(alloc_pages(GFP_KERNEL | GFP_DMA32, 0));
	pcp_drain_local();
	for (int i = 0; i < pcp->high - 1; i++)
		__free_pages(pages[i], 0);
	EXPECT_EQ(pcp->count, pcp->high - 1);
	__free_pages(pages[pcp->high - 1], 0);
	EXPECT_EQ(pcp->count, pcp->high - pcp->batch);
	// The tail holds the pages freed first: those went back.
	for (int i = 0; i < pcp->batch; i++) {
		struct page *p;
		list_for_each_entry(p, &pcp->list, lru)
		{
			EXPECT_NE(p, pages[i]) << "page " << i << " still listed";
		}
	}
}

// A bulk request hands out the pages single requests would, in their order,
// and stops where the per-CPU list runs dry (the rest is the single path's);
// a batch of frees lists the pages as single frees would, the full list
// trimmed the same way, and keeps out a page the free check refuses.
TEST_F(page_alloc, bulk_requests_and_batched_frees_match_single_pages)
{
	const gfp_t gfp = GFP_KERNEL | GFP_DMA32;
	struct per_cpu_pages *pcp = pcp_of(dma32());
	pcp->high = 24;
	pcp->batch = 4;
	std::vector<struct page *> first;
	for (int i = 0; i < 10; i++)
		first.push_back(alloc_pages(gfp, 0));
	pcp_drain_local();
	for (struct page *p : first)
		__free_pages(p, 0);
	ASSERT_EQ(pcp->count, 10);
	std::vector<struct page *> listed;
	struct page *p;
	list_for_each_entry(p, &pcp->list, lru) listed.push_back(p);
	const unsigned long free_before = zone_page_state(dma32(), NR_FREE_PAGES);

	struct page *got[16];
	ASSERT_EQ(alloc_pages_bulk(gfp, 6, got), 6u);
	for (int i = 0; i < 6; i++) {
		EXPECT_EQ(got[i], listed[i]) << "page " << i;
		EXPECT_EQ(page_count(got[i]), 1);
	}
	EXPECT_EQ(pcp->count, 4);
	EXPECT_EQ(alloc_pages_bulk(gfp, 16, got + 6), 4u);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(alloc_pages_bulk(gfp, 16, got + 10), 0u);
	EXPECT_EQ(zone_page_state(dma32(), NR_FREE_PAGES), free_before);

	// Back in one batch, the second page marked reserved.
	for (int i = 0; i < 10; i++)
		set_page_count(got[i], 0);
	__SetPageReserved(got[1]);
	pcp_free_pages(got, 10, false);
	EXPECT_EQ(pcp->count, 9);
	std::vector<struct page *> want;
	for (int i = 9; i >= 0; i--)
		if (i != 1)
			want.push_back(listed[i]);
	std::vector<struct page *> now;
	list_for_each_entry(p, &pcp->list, lru) now.push_back(p);
	EXPECT_EQ(now, want);
	__ClearPageReserved(listed[1]);

	// A batch that fills the list trims it as single frees do.
	std::vector<struct page *> more;
	while ((int)more.size() < pcp->high)
		more.push_back(alloc_pages(gfp, 0));
	pcp_drain_local();
	for (struct page *q : more)
		set_page_count(q, 0);
	pcp_free_pages(more.data(), (unsigned int)more.size(), false);
	EXPECT_EQ(pcp->count, pcp->high - pcp->batch);
}

// Bulk takes that meet a page in a bad state give it the single path's
// check: reported, then handed out repaired, or kept out when reserved;
// every other listed page is handed out, in the list's order.
TEST_F(page_alloc, bulk_takes_check_a_page_in_a_bad_state)
{
	const gfp_t gfp = GFP_KERNEL | GFP_DMA32;
	struct per_cpu_pages *pcp = pcp_of(dma32());
	pcp->high = 24;
	pcp->batch = 4;
	struct row {
		const char *what;
		void (*spoil)(struct page *);
		bool kept_out;
	} rows[] = {
		{"a stray mapping", [](struct page *p) { p->mapping = (struct address_space *)0x1000; }, false},
		{"reserved", [](struct page *p) { p->flags |= 1ul << PG_reserved; }, true},
	};
	for (const row &r : rows) {
		std::vector<struct page *> first;
		for (int i = 0; i < 6; i++)
			first.push_back(alloc_pages(gfp, 0));
		pcp_drain_local();
		for (struct page *p : first)
			__free_pages(p, 0);
		std::vector<struct page *> listed, want, given;
		struct page *p;
		list_for_each_entry(p, &pcp->list, lru) listed.push_back(p);
		ASSERT_EQ(listed.size(), 6u) << r.what;
		r.spoil(listed[2]);
		for (int i = 0; i < 6; i++)
			if (i != 2 || !r.kept_out)
				want.push_back(listed[i]);
		host_log.clear();
		for (int tries = 0; pcp->count && tries < 6; tries++) {
			struct page *got[6];
			unsigned int n = alloc_pages_bulk(gfp, 6, got);
			given.insert(given.end(), got, got + n);
		}
		EXPECT_NE(host_log.find("Bad page state"), std::string::npos) << r.what;
		EXPECT_EQ(given, want) << r.what;
		for (struct page *q : given) {
			EXPECT_EQ(page_count(q), 1) << r.what;
			EXPECT_EQ(q->mapping, nullptr) << r.what;
			__free_pages(q, 0);
		}
		if (PageReserved(listed[2]))
			__ClearPageReserved(listed[2]);
		pcp_drain_local();
	}
}

// A refill hands out what single takes from the buddy lists give: from a
// fresh zone, one batch of consecutive pages in ascending order, and the
// free blocks left hold exactly the rest.
TEST_F(page_alloc, a_refill_lists_the_pages_single_takes_give)
{
	struct per_cpu_pages *pcp = pcp_of(dma32());
	pcp_drain_local();
	pcp->high = 64;
	pcp->batch = 13;
	auto free_pages = [this] {
		unsigned long n = 0, o = 0;
		for (unsigned long c : block_counts(dma32()))
			n += c << o++;
		return n;
	};
	const unsigned long before = free_pages();
	struct page *first = alloc_pages(GFP_KERNEL | GFP_DMA32, 0);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(pcp->count, 12);
	EXPECT_EQ(free_pages(), before - 13);
	struct page *want = first + 1, *p;
	list_for_each_entry(p, &pcp->list, lru) {
		EXPECT_EQ(p, want) << "listed out of order";
		EXPECT_FALSE(PageBuddy(p));
		want++;
	}
	__free_pages(first, 0);
}

// Every pageblock's type reads back as set, the ones whose three bits span
// two words of the map included, and setting one leaves its neighbours.
TEST_F(page_alloc, pageblock_types_read_back_across_map_words)
{
	const unsigned long blocks = mem_pages / pageblock_nr_pages;
	for (int round = 0; round < MIGRATE_TYPES; round++) {
		for (unsigned long i = 0; i < blocks; i++)
			set_pageblock_migratetype(pfn_to_page(i * pageblock_nr_pages), (int)((i + round) % MIGRATE_TYPES));
		for (unsigned long i = 0; i < blocks; i++)
			ASSERT_EQ(get_pageblock_migratetype(pfn_to_page(i * pageblock_nr_pages + 5)),
				  (int)((i + round) % MIGRATE_TYPES))
				<< "block " << i << " round " << round;
	}
}

// Mixed requests and frees of the three types, hot and cold, with trims:
// every order-0 page handed out is the one a walk of the per-CPU list from
// the head (the tail when cold) finds first for its type.
TEST_F(page_alloc, per_cpu_list_serves_the_first_page_of_the_requested_type)
{
	struct per_cpu_pages *pcp = pcp_of(dma32());
	pcp->high = 24;
	pcp->batch = 4;
	const gfp_t types[] = {0, GFP_RECLAIMABLE, GFP_MOVABLE};
	std::vector<struct page *> held;
	unsigned int seed = 12345;
	auto next = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
	for (int step = 0; step < 4000; step++) {
		if (held.size() < 8 || (held.size() < 200 && next() % 2)) {
			const unsigned long type = next() % 3;
			const bool cold = next() % 4 == 0;
			struct page *expect = nullptr, *p;
			if (cold) {
				list_for_each_entry_reverse(p, &pcp->list, lru) if (page_private(p) == type) {
					expect = p;
					break;
				}
			} else {
				list_for_each_entry(p, &pcp->list, lru) if (page_private(p) == type) {
					expect = p;
					break;
				}
			}
			struct page *page =
				alloc_pages(GFP_KERNEL | GFP_DMA32 | types[type] | (cold ? GFP_COLD_PAGE : 0), 0);
			ASSERT_NE(page, nullptr);
			if (expect) {
				ASSERT_EQ(page, expect) << "step " << step << " type " << type << " cold " << cold;
			}
			held.push_back(page);
		} else {
			size_t i = next() % held.size();
			__free_pages(held[i], 0);
			held[i] = held.back();
			held.pop_back();
		}
		int listed = 0;
		struct page *p;
		list_for_each_entry(p, &pcp->list, lru) listed++;
		ASSERT_EQ(listed, pcp->count) << "step " << step;
	}
	for (struct page *page : held)
		__free_pages(page, 0);
}

TEST_F(page_alloc, an_unmovable_request_steals_the_largest_movable_block)
{
	EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(0)), MIGRATE_MOVABLE);
	struct page *page = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page_to_pfn(page), 0ul);
	EXPECT_EQ(get_pageblock_migratetype(page), MIGRATE_UNMOVABLE);
	EXPECT_FALSE(list_empty(&dma()->free_blocks[11].lists[MIGRATE_UNMOVABLE]));
	__free_pages(page, 0);
}

TEST_F(page_alloc, alloc_pages_exact_of_size_zero_returns_nothing)
{
	unsigned long free_before = free_pages_of(dma32());
	EXPECT_EQ(alloc_pages_exact(0, GFP_KERNEL), 0ul);
	pcp_drain_local();
	EXPECT_EQ(free_pages_of(dma32()), free_before);

	unsigned long addr = alloc_pages_exact(3 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(addr, 0ul);
	pcp_drain_local();
	EXPECT_EQ(free_pages_of(dma32()), free_before - 3);
	free_pages_exact(addr, 3 * PAGE_SIZE);
	pcp_drain_local();
	EXPECT_EQ(free_pages_of(dma32()), free_before);
}

TEST_F(page_alloc, bad_pages_at_free)
{
	// A page freed on an LRU list is reported, repaired and freed.
	unsigned long free_before = free_pages_of(dma());
	struct page *page = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	SetPageLRU(page);
	host_log.clear();
	__free_pages(page, 0);
	EXPECT_NE(host_log.find("Bad page state in process 'swapper'"), std::string::npos) << host_log;
	EXPECT_FALSE(PageLRU(page));
	EXPECT_EQ(free_pages_of(dma()), free_before);

	// A reserved one is reported and kept out for good.
	page = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	unsigned long bad_pfn = page_to_pfn(page);
	SetPageReserved(page);
	host_log.clear();
	__free_pages(page, 0);
	EXPECT_NE(host_log.find("Bad page state in process"), std::string::npos);
	EXPECT_EQ(free_pages_of(dma()), free_before - 1);
	std::vector<struct page *> all;
	while (struct page *p = alloc_pages(GFP_ATOMIC | GFP_DMA | GFP_QUIET, 0)) {
		EXPECT_NE(page_to_pfn(p), bad_pfn);
		all.push_back(p);
	}
	EXPECT_EQ(all.size(), free_before - 1);
	for (struct page *p : all)
		__free_pages(p, 0);
}

TEST_F(page_alloc, a_reserved_page_met_at_allocation_is_dropped)
{
	struct page *first = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	struct page *second = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	__free_pages(second, 0);
	// The freed page is the list's hot end: poison it as reserved there.
	second->flags |= 1ul << PG_reserved;
	host_log.clear();
	struct page *got = alloc_pages(GFP_KERNEL | GFP_DMA, 0);
	EXPECT_NE(host_log.find("Bad page state in process"), std::string::npos);
	EXPECT_NE(got, second);
	EXPECT_NE(got, nullptr);
	__free_pages(got, 0);
	__free_pages(first, 0);
}

TEST_F(page_alloc, watermarks_and_reserve_pageblocks)
{
	auto reserve_blocks = [](struct zone *z) {
		int n = 0;
		for (unsigned long pfn = z->start_pfn; pfn < z->start_pfn + z->spanned; pfn += pageblock_nr_pages)
			n += get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_RESERVE;
		return n;
	};
	unsigned long free_before = free_pages_of(dma32());
	min_free_kbytes = 8192;
	zone_watermarks_setup();
	unsigned long lowmem = dma()->present + dma32()->present;
	for (struct zone *z : {dma(), dma32()}) {
		unsigned long tmp = 2048 * z->present / lowmem;
		EXPECT_EQ(z->watermark_min, tmp) << z->name;
		EXPECT_EQ(z->watermark_low, tmp + tmp / 4) << z->name;
		EXPECT_EQ(z->watermark_high, tmp + tmp / 2) << z->name;
		EXPECT_EQ(reserve_blocks(z), (int)((tmp + 511) / 512)) << z->name;
	}
	EXPECT_EQ(free_pages_of(dma32()), free_before); // blocks moved lists, nothing more

	min_free_kbytes = 0;
	zone_watermarks_setup();
	for (struct zone *z : {dma(), dma32()}) {
		EXPECT_EQ(z->watermark_high, 0ul) << z->name;
		EXPECT_EQ(reserve_blocks(z), 0) << z->name;
	}

	// At start-up: the square root of 16 x low memory in KiB.
	int expected = (int)int_sqrt(nr_free_buffer_pages() * 4ul * 16);
	zone_watermarks_init();
	EXPECT_EQ(min_free_kbytes, expected);
}

TEST_F(page_alloc, an_urgent_request_reaches_below_the_minimum)
{
	struct row {
		const char *what;
		int flags;
		long free_above_min; // free pages minus the mark
		bool ok;
	} rows[] = {
		{"at the minimum", ALLOC_WMARK_MIN, 0, false},
		{"just above it", ALLOC_WMARK_MIN, 1, true},
		{"half way down, urgent", ALLOC_WMARK_MIN | ALLOC_HIGH, -499, true},
		{"half way down, not urgent", ALLOC_WMARK_MIN, -499, false},
		{"three eighths of it, urgent and atomic", ALLOC_WMARK_MIN | ALLOC_HIGH | ALLOC_HARDER, -624, true},
		{"below three eighths", ALLOC_WMARK_MIN | ALLOC_HIGH | ALLOC_HARDER, -626, false},
	};
	static struct zone z;
	for (const row &r : rows) {
		atomic64_set(&z.vm_stat[NR_FREE_PAGES], 1000 + r.free_above_min);
		EXPECT_EQ(zone_free_pages_ok(&z, 0, 1000, 0, r.flags), r.ok) << r.what;
	}
}

// After the first pass a real-time task outside interrupts digs as deep
// as an atomic caller: the HARDER quarter below the minimum mark.
TEST_F(page_alloc, a_real_time_task_reaches_the_harder_mark)
{
	struct task_struct *me = current;
	const int saved = me->prio;
	struct row {
		const char *what;
		int prio;
		gfp_t gfp;
		bool in_softirq;
		bool harder;
	} rows[] = {
		{"a normal task", NICE_0_PRIO, GFP_KERNEL, false, false},
		{"the lowest normal priority", MAX_RT_PRIO, GFP_KERNEL, false, false},
		{"a real-time task", MAX_RT_PRIO - 1, GFP_KERNEL, false, true},
		{"the highest real-time priority", 0, GFP_KERNEL, false, true},
		{"a real-time task in a soft interrupt", 50, GFP_KERNEL, true, false},
		{"an atomic caller", NICE_0_PRIO, GFP_ATOMIC, false, true},
	};
	static struct zone z;
	for (const row &r : rows) {
		me->prio = r.prio;
		if (r.in_softirq)
			*preempt_count_ptr() += SOFTIRQ_OFFSET;
		int flags = alloc_flags_after_first_pass(r.gfp);
		if (r.in_softirq)
			*preempt_count_ptr() -= SOFTIRQ_OFFSET;
		EXPECT_EQ((flags & ALLOC_HARDER) != 0, r.harder) << r.what;
		EXPECT_TRUE(flags & ALLOC_WMARK_MIN) << r.what;
		// 200 pages below a minimum of 1000: only the HARDER quarter reaches.
		atomic64_set(&z.vm_stat[NR_FREE_PAGES], 800);
		EXPECT_EQ(zone_free_pages_ok(&z, 0, 1000, 0, flags), r.harder) << r.what;
	}
	me->prio = saved;
}

TEST_F(page_alloc, lowmem_reserves_and_ratios_below_one)
{
	zone_lowmem_reserve_setup();
	EXPECT_EQ(dma()->lowmem_reserve[ZONE_DMA], 0ul);
	EXPECT_EQ(dma()->lowmem_reserve[ZONE_DMA32], dma32()->present / 256);
	EXPECT_EQ(dma32()->lowmem_reserve[ZONE_DMA32], 0ul);
	lowmem_reserve_ratio[0] = 0;
	lowmem_reserve_ratio[1] = -5;
	zone_lowmem_reserve_setup();
	EXPECT_EQ(lowmem_reserve_ratio[0], 1);
	EXPECT_EQ(lowmem_reserve_ratio[1], 1);
	EXPECT_EQ(dma()->lowmem_reserve[ZONE_DMA32], dma32()->present);
}

TEST_F(page_alloc, sysctl_handlers_report_a_refused_write)
{
	static int zero = 0, eight = 8;
	struct ctl_table mfk = {21, "min_free_kbytes", &min_free_kbytes, 4, 0644, nullptr, nullptr,
				min_free_kbytes_changed, nullptr, &zero, nullptr};
	struct ctl_table fraction = {30, "percpu_pagelist_fraction", &percpu_pagelist_fraction, 4, 0644, nullptr,
				     nullptr, percpu_pagelist_fraction_changed, nullptr, &eight, nullptr};
	char buf[16];
	size_t len;
	long long pos = 0;

	min_free_kbytes = 2048;
	strcpy(buf, "-1");
	len = 2;
	EXPECT_EQ(min_free_kbytes_changed(&mfk, 1, nullptr, buf, &len, &pos), -EINVAL);
	EXPECT_EQ(min_free_kbytes, 2048);
	EXPECT_EQ(dma32()->watermark_min, 512 * dma32()->present / (dma()->present + dma32()->present));

	int high_before = pcp_of(dma32())->high;
	strcpy(buf, "7");
	len = 1;
	EXPECT_EQ(percpu_pagelist_fraction_changed(&fraction, 1, nullptr, buf, &len, &pos), -EINVAL);
	EXPECT_EQ(pcp_of(dma32())->high, high_before);
	strcpy(buf, "8");
	EXPECT_EQ(percpu_pagelist_fraction_changed(&fraction, 1, nullptr, buf, &len, &pos), 0);
	EXPECT_EQ(pcp_of(dma32())->high, (int)(dma32()->present / 8));
	EXPECT_EQ(pcp_of(dma32())->batch, 96);
}

TEST(vmstat, thresholds_and_folding)
{
	EXPECT_EQ(zone_stat_threshold_calc(262144, 2), 20);
	EXPECT_EQ(zone_stat_threshold_calc(4096, 1), 2);
	EXPECT_EQ(zone_stat_threshold_calc(1ul << 40, 64), 125);

	static struct zone z;
	atomic64_set(&vm_stat[NR_ACTIVE], 0);
	z.pageset[0].stat_threshold = 20;
	for (int i = 0; i < 21; i++)
		zone_stat_inc(&z, NR_ACTIVE);
	EXPECT_EQ(atomic64_read(&z.vm_stat[NR_ACTIVE]), 31);
	EXPECT_EQ(z.pageset[0].vm_stat_diff[NR_ACTIVE], -10);
	EXPECT_EQ(atomic64_read(&vm_stat[NR_ACTIVE]), 31);

	__mod_zone_page_state(&z, NR_BOUNCE, 1000);
	EXPECT_EQ(atomic64_read(&z.vm_stat[NR_BOUNCE]), 1000);
	EXPECT_EQ(z.pageset[0].vm_stat_diff[NR_BOUNCE], 0);
}

} // namespace

TEST_F(page_alloc, kept_table_pages_come_back_last_first_and_drain_to_the_free_lists)
{
	unsigned long free_before = free_pages_of(dma32());
	std::vector<struct page *> tables;
	for (int i = 0; i < ZEROED_TABLES_KEPT + 2; i++) {
		struct page *t = zeroed_table_take(GFP_KERNEL | GFP_DMA32);
		ASSERT_NE(t, nullptr);
		const unsigned long *words = (const unsigned long *)page_address(t);
		for (unsigned long w = 0; w < PAGE_SIZE / sizeof(*words); w++)
			ASSERT_EQ(words[w], 0ul) << "table " << i << " not zeroed";
		tables.push_back(t);
	}
	auto on_pcp_list = [](struct page *page) {
		struct page *p;
		list_for_each_entry(p, &pcp_of(dma32())->list, lru) if (p == page) return true;
		return false;
	};
	// A page someone else still holds is only released, never kept.
	get_page(tables[0]);
	zeroed_table_keep(tables[0]);
	EXPECT_EQ(page_count(tables[0]), 1);
	for (struct page *t : tables)
		zeroed_table_keep(t);
	// The two that did not fit went to the free list.
	EXPECT_TRUE(on_pcp_list(tables[ZEROED_TABLES_KEPT]));
	EXPECT_TRUE(on_pcp_list(tables[ZEROED_TABLES_KEPT + 1]));
	EXPECT_FALSE(on_pcp_list(tables[0]));
	for (int i = ZEROED_TABLES_KEPT - 1; i >= 0; i--)
		EXPECT_EQ(zeroed_table_take(GFP_KERNEL | GFP_DMA32), tables[i]) << "kept table " << i;
	for (int i = 0; i < ZEROED_TABLES_KEPT; i++)
		zeroed_table_keep(tables[i]);
	pcp_drain_local();
	EXPECT_EQ(free_pages_of(dma32()), free_before);
	EXPECT_FALSE(on_pcp_list(tables[0]));
}
