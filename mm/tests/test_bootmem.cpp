// The boot-time allocator over a stand-in for 8 MiB of physical memory.
#include <gtest/gtest.h>
#include <quarn/bootmem.h>
#include <quarn/errno.h>
#include <asm/page.h>
#include "host_shims.h"

// Only the release touches page records: these stand in for them.
struct page {
	unsigned long pfn;
	int count;
	// SetUp sets this for every record and __ClearPageReserved is what clears it here, so false
	// after a release shows that the frame's record was visited.
	bool reserved;
};
namespace {
// 2048 frames of 4096 bytes make the 8 MiB. At one bit a frame the map takes 256 bytes, so it fits
// in a single page, which the frame counts expected by the release tests rely on.
constexpr unsigned long mem_pages = 2048;
page pages[mem_pages];
// Filled by __free_pages below in the order the blocks are handed over, and emptied by SetUp.
std::vector<std::pair<unsigned long, unsigned>> released; // (pfn, order)
} // namespace

extern "C" {
void host_bootmem_reset(void);
struct page *pfn_to_page(unsigned long pfn) { return &pages[pfn]; }
void __ClearPageReserved(struct page *p) { p->reserved = false; }
// The page map describes every frame of the fixture.
void pfn_range_validate(unsigned long *start, unsigned long *end) {}
void set_page_count(struct page *p, int n) { p->count = n; }
void __free_pages(struct page *p, unsigned int order)
{
	// The head record of a block must have a count of one by the time the block is handed over.
	EXPECT_EQ(p->count, 1);
	// The frame number is the record's index in pages, so p must point into that array.
	released.push_back({(unsigned long)(p - pages), order});
}
void panic(const char *fmt, ...)
{
	// The format is printed unexpanded, so a death test can match only its literal text here. The
	// abort then ends the child process in which EXPECT_DEATH runs its statement.
	fprintf(stderr, "panic: %s\n", fmt);
	abort();
}
}

namespace {

class bootmem : public ::testing::Test {
protected:
	unsigned char *mem = nullptr;
	void SetUp() override
	{
		// With the buffer aligned to 2 MiB, an offset into it, which the tests use as the physical
		// address, has the same alignment as the host pointer up to that size.
		mem = (unsigned char *)aligned_alloc(1ul << 21, mem_pages * PAGE_SIZE);
		// A non-zero fill, so that a block read back as zero was cleared by the allocator and not
		// merely untouched.
		__builtin_memset(mem, 0x5a, mem_pages * PAGE_SIZE);
		host_page_offset = (unsigned long)mem;
		host_bootmem_reset();
		released.clear();
		for (unsigned long i = 0; i < mem_pages; i++)
			pages[i] = {i, 1, true};
	}
	void TearDown() override { free(mem); }
	// The usual set-up: all memory usable except frame 0 and the map at frame 1.
	void boot(unsigned long start_pfn = 0, unsigned long end_pfn = mem_pages)
	{
		// The second argument is the frame that holds the map: the one right after the region's
		// first.
		unsigned long bytes = bootmem_init_node(0, start_pfn + 1, start_pfn, end_pfn);
		EXPECT_EQ(bytes, bootmem_map_bytes(end_pfn - start_pfn));
		// A new region starts with every frame reserved, so the whole range is freed first and the
		// two frames in use are reserved after it. In the other order the free would open them
		// again.
		bootmem_free(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn));
		EXPECT_EQ(bootmem_reserve(PFN_PHYS(start_pfn), 2 * PAGE_SIZE, 0), 0);
	}
	// The inverse of the fixture's mapping: the first byte of the buffer is physical address 0.
	unsigned long phys(void *p) { return (unsigned char *)p - mem; }
	bool reserved(unsigned long pfn)
	{
		const bootmem_region &r = bootmem_node_data[0];
		unsigned long i = pfn - r.start_pfn;
		// One bit a frame, counted from the region's first frame, set while reserved. Frame 0x100
		// in a region that starts at 0 is bit 0 of word 4.
		return r.map[i / 64] >> (i % 64) & 1;
	}
};

TEST_F(bootmem, map_sizes_round_to_words_and_pages)
{
	struct row {
		// The map grows by 64-bit words: 65 frames need two words, 16 bytes. 32768 frames fill
		// exactly one page of 4096 bytes, and one frame more adds a word, 4104 bytes, and so a
		// second page.
		unsigned long frames, bytes, pages;
	} rows[] = {{1, 8, 1}, {64, 8, 1}, {65, 16, 1}, {32768, 4096, 1}, {32769, 4104, 2}};
	for (const row &r : rows) {
		EXPECT_EQ(bootmem_map_bytes(r.frames), r.bytes) << r.frames;
		EXPECT_EQ(bootmem_map_pages(r.frames), r.pages) << r.frames;
	}
}

TEST_F(bootmem, init_reserves_everything_and_traces)
{
	bootmem_debug = 1;
	host_log.clear();
	bootmem_init_node(0, 5, 0, 100);
	// The numbers are in hex: end=64 is frame 100, and mapsize=10 is the 16 bytes that 100 bits
	// take in whole words.
	EXPECT_NE(host_log.find("<6>bootmem::init_bootmem_core nid=0 start=0 map=5 end=64 mapsize=10\n"), std::string::npos) << host_log;
	// Goes past frame 99 to the end of the second map word, so the unused tail bits must be set as
	// well.
	for (unsigned long pfn = 0; pfn < 128; pfn++)
		EXPECT_TRUE(reserved(pfn)) << pfn;
	EXPECT_EQ(bootmem_alloc_nopanic(1, 0, 0), nullptr);
}

// Each row runs on a fresh region and checks where its allocations land.
TEST_F(bootmem, packing_and_goals)
{
	struct alloc {
		unsigned long size, align, goal;
	};
	struct row {
		const char *what;
		std::vector<alloc> allocs;
		// boot() keeps frames 0 and 1, so the lowest free address is 0x2000. 100 bytes are 0x64,
		// which puts a second small block at 0x2064, or at 0x2080 when it must be a multiple of
		// 64.
		std::vector<unsigned long> want; // physical addresses
	} rows[] = {
		{"small allocations share a page", {{100, 0, 0}, {100, 0, 0}}, {0x2000, 0x2064}},
		{"a shared page honours the alignment", {{100, 0, 0}, {100, 64, 0}}, {0x2000, 0x2080}},
		{"a page after a small one starts on the next page", {{100, 0, 0}, {4096, 4096, 0}},
		 {0x2000, 0x3000}},
		{"a large one after a small one shares its page", {{100, 0, 0}, {8192, 0, 0}},
		 {0x2000, 0x2064}},
		{"a goal inside memory is met", {{4096, 0, 0x400000}}, {0x400000}},
		{"a goal above all memory falls back to the lowest free", {{4096, 0, 0x40000000}},
		 {0x2000}},
		{"alignment counts on physical addresses", {{8192, 1ul << 21, 0}}, {0x200000}},
		{"an unaligned goal is raised to the alignment", {{4096, 0x10000, 0x401000}}, {0x410000}},
	};
	for (const row &r : rows) {
		// The framework has already run SetUp once, so its buffer is freed before a new one is
		// made. The buffer of the last row is freed by the framework's own TearDown.
		TearDown();
		SetUp();
		boot();
		for (size_t i = 0; i < r.allocs.size(); i++) {
			const alloc &a = r.allocs[i];
			void *p = bootmem_alloc(a.size, a.align, a.goal);
			EXPECT_EQ(phys(p), r.want[i]) << r.what << ": allocation " << i << " size " << a.size
						      << " align " << a.align << " goal " << a.goal;
		}
	}
}

TEST_F(bootmem, allocation_is_zeroed_and_reserved)
{
	boot();
	unsigned char *p = (unsigned char *)bootmem_alloc(3 * PAGE_SIZE, PAGE_SIZE, 0);
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		ASSERT_EQ(p[i], 0) << i;
	for (unsigned long pfn = PFN_DOWN(phys(p)); pfn < PFN_DOWN(phys(p)) + 3; pfn++)
		EXPECT_TRUE(reserved(pfn)) << pfn;
	// The frame after the block stays free: three pages take three frames and no more.
	EXPECT_FALSE(reserved(PFN_DOWN(phys(p)) + 3));
}

TEST_F(bootmem, freed_block_is_found_again_below_the_hint)
{
	boot();
	void *a = bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0);
	void *b = bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0);
	EXPECT_EQ(phys(b), phys(a) + PAGE_SIZE);
	bootmem_free(phys(a), PAGE_SIZE);
	// The freed block lies below b, so this holds only if the search goes back under the latest
	// allocation.
	EXPECT_EQ(bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0), a);
}

TEST_F(bootmem, low_limit_and_exhaustion)
{
	boot();
	// Nothing of this size is left: null, and nothing was reserved.
	EXPECT_EQ(bootmem_alloc_nopanic(mem_pages * PAGE_SIZE, 0, 0), nullptr);
	// Starts at 2 because boot() itself reserved frames 0 and 1.
	for (unsigned long pfn = 2; pfn < mem_pages; pfn++)
		ASSERT_FALSE(reserved(pfn)) << pfn;
	// The failing call runs in a child process, so the region here is unchanged and the next
	// allocation still gets the first free page.
	EXPECT_DEATH(bootmem_alloc(mem_pages * PAGE_SIZE, 0, 0), "bootmem alloc of 8388608 bytes failed|Out of memory");
	// Below 4 GiB is all of this memory.
	EXPECT_EQ(phys(bootmem_alloc_low(PAGE_SIZE, 0, 0)), 0x2000ul);
}

TEST_F(bootmem, partial_pages_are_not_freed_and_one_byte_reserves_a_page)
{
	// Called without boot(), so every frame is still reserved and a bit that stays set shows that
	// the free skipped it.
	bootmem_init_node(0, 1, 0, mem_pages);
	// The end is exactly 0x11000, but the start rounds up to frame 0x11, so no whole frame is left
	// in between.
	bootmem_free(0x10010, 0xff0); // inside one page, not covering it
	EXPECT_TRUE(reserved(0x10));
	bootmem_free(0x10800, 0x1000); // straddles two pages, covers neither
	EXPECT_TRUE(reserved(0x10));
	EXPECT_TRUE(reserved(0x11));
	bootmem_free(0x20000, 0x3000);
	// Reserving rounds outwards, unlike freeing: the last byte of frame 0x21 takes that whole
	// frame and neither neighbour.
	EXPECT_EQ(bootmem_reserve(0x21fff, 1, 0), 0);
	EXPECT_FALSE(reserved(0x20));
	EXPECT_TRUE(reserved(0x21));
	EXPECT_FALSE(reserved(0x22));
}

TEST_F(bootmem, overlapping_reserve_without_flag_succeeds_with_flag_fails_and_keeps_the_first)
{
	boot();
	EXPECT_EQ(bootmem_reserve(0x100000, 0x4000, 0), 0);
	EXPECT_EQ(bootmem_reserve(0x100000, 0x4000, 0), 0);
	// Starts on two free pages, then meets the first reservation.
	EXPECT_EQ(bootmem_reserve(0xfe000, 0x4000, BOOTMEM_NO_OVERLAP), -EBUSY);
	// The refused range covers frames 0xfe to 0x101. The two free ones in front of the clash must
	// end up free, while undoing them must not touch the earlier reservation from 0x100 on.
	EXPECT_FALSE(reserved(0xfe));
	EXPECT_FALSE(reserved(0xff));
	for (unsigned long pfn = 0x100; pfn < 0x104; pfn++)
		EXPECT_TRUE(reserved(pfn)) << pfn;
	EXPECT_FALSE(reserved(0x104));
}

TEST_F(bootmem, double_free_is_fatal)
{
	boot();
	void *p = bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0x100000);
	bootmem_free(phys(p), PAGE_SIZE);
	EXPECT_DEATH(bootmem_free(phys(p), PAGE_SIZE), "kernel BUG");
}

TEST_F(bootmem, malformed_requests_are_fatal)
{
	boot();
	EXPECT_DEATH(bootmem_alloc_nopanic(0, 0, 0), "kernel BUG");
	EXPECT_DEATH(bootmem_alloc_nopanic(100, 3, 0), "kernel BUG");
	// Frame 2048 is the first one past the region's end.
	EXPECT_DEATH((void)bootmem_reserve(PFN_PHYS(mem_pages), PAGE_SIZE, 0), "kernel BUG");
}

TEST_F(bootmem, release_hands_over_free_pages_in_blocks_where_aligned)
{
	boot();
	// The goal puts the block at the start of group 4 (0x100 / 64), so that group cannot go out as
	// one block.
	void *p = bootmem_alloc(PAGE_SIZE, PAGE_SIZE, 0x100000); // frame 0x100
	ASSERT_EQ(phys(p), 0x100000ul);
	unsigned long count = bootmem_release_all();
	// Every frame but 0, the map's (1) and 0x100; then the map's page.
	EXPECT_EQ(count, mem_pages - 3 + 1);
	std::set<unsigned long> freed;
	unsigned long blocks = 0;
	for (auto [pfn, order] : released) {
		// Order 6 is 64 frames, as many as one map word covers.
		if (order == 6) {
			EXPECT_EQ(pfn % 64, 0u) << pfn;
			blocks++;
		}
		for (unsigned long i = 0; i < (1ul << order); i++) {
			// The insert fails for a frame seen before, which catches blocks that overlap as well
			// as a frame released twice.
			EXPECT_TRUE(freed.insert(pfn + i).second) << "released twice: " << pfn + i;
			EXPECT_FALSE(pages[pfn + i].reserved) << pfn + i;
		}
	}
	EXPECT_EQ(freed.size(), count);
	EXPECT_FALSE(freed.count(0));
	EXPECT_FALSE(freed.count(0x100));
	// The map's own page is given back too, so the map must not be read after the release.
	EXPECT_TRUE(freed.count(1));
	// Groups 0 and 4 hold reserved frames, and the last group ends at the
	// region's end, so it goes page by page.
	EXPECT_EQ(blocks, mem_pages / 64 - 3);
}

TEST_F(bootmem, unaligned_region_is_released_page_by_page)
{
	// From frame 3 on, the first map word covers frames 3 to 66, so no word lines up with an
	// aligned block of 64 frames.
	boot(3, mem_pages);
	unsigned long count = bootmem_release_all();
	// 2045 frames, less the two that boot() reserved, plus the map's page: 2044.
	EXPECT_EQ(count, mem_pages - 3 - 2 + 1);
	for (auto [pfn, order] : released)
		EXPECT_EQ(order, 0u) << pfn;
	EXPECT_EQ(released.size(), count);
}

TEST_F(bootmem, debug_traces_a_silent_double_reserve)
{
	boot();
	// Switched on after boot(), so the log holds only what the second reservation of frame 0
	// prints.
	bootmem_debug = 1;
	host_log.clear();
	EXPECT_EQ(bootmem_reserve(0, PAGE_SIZE, 0), 0);
	EXPECT_NE(host_log.find("<6>bootmem::__reserve silent double reserve of PFN 0\n"),
		  std::string::npos)
		<< host_log;
}

TEST_F(bootmem, section_allocation_stays_in_its_section)
{
	boot();
	// The fixture's memory is all in section 0.
	void *p = bootmem_alloc_section(100, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((unsigned long)p % 64, 0u);
	// Section 1 lies beyond the fixture's memory, so the result is null and not a block from
	// another section.
	EXPECT_EQ(bootmem_alloc_section(100, 1), nullptr);
	EXPECT_EQ(bootmem_alloc_section(1ul << 40, 0), nullptr);
}

} // namespace
