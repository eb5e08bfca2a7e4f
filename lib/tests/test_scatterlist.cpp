/*
 * Runs the scatter list code on the host: building and freeing chained tables, stepping through
 * mapped pieces, copying to and from a flat buffer. The extern "C" functions stand in for the page
 * and kmalloc allocators, counting live blocks and failing on request. The table tests pass in
 * their own recording allocator, or use the default one to check those counts. The iterator and
 * copy tests point entries into one patterned buffer and compare addresses, lengths and bytes. The
 * counters, logs and interrupt flags are global and outlive a test, so each test clears or
 * restores what it uses, or compares against a starting value.
 */
#include <quarn/scatterlist.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/hardirq.h>
#include <asm/irqflags.h>
#include "host_shims.h"

// On the host a page record is the page itself: its address is the record's.
static int fail_in; // fail the n-th allocation from now, pages or not
// Counts blocks, not pages: one call adds 1 whatever its order.
static long pages_live;
extern "C" {
void *page_address(const struct page *page) { return (void *)page; }
// Rounds down to the page start, so the offset within the page has to be kept apart, as set()
// does.
struct page *virt_to_page(const void *addr) { return (struct page *)((unsigned long)addr & PAGE_MASK); }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	// Zero means no failure is armed. The count is shared with __kmalloc and rec_alloc, and the
	// failing call leaves it at 0, so later allocations succeed again.
	if (fail_in && --fail_in == 0)
		return 0;
	pages_live++;
	return (unsigned long)aligned_alloc(PAGE_SIZE, PAGE_SIZE << order);
}
void free_pages(unsigned long addr, unsigned int order)
{
	pages_live--;
	free((void *)addr);
}
void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_in && --fail_in == 0)
		return nullptr;
	host_kmalloc_live++;
	// malloc(0) may return null, which would look like a failed allocation.
	return malloc(size ? size : 1);
}
}

namespace {

// The pieces of a list in walking order, following links.
std::vector<struct scatterlist *> walk(struct scatterlist *sg)
{
	std::vector<struct scatterlist *> v;
	for (; sg; sg = sg_next(sg)) {
		EXPECT_FALSE(sg_is_chain(sg)) << "a link was handed out as a piece";
		v.push_back(sg);
	}
	return v;
}

// The link that ends a full array takes an entry of its own, so 129 pieces need {128, 2}: 127
// pieces and a link, then 2 pieces.
struct table_case {
	const char *what;
	unsigned int nents;
	std::vector<unsigned int> arrays; // entries of each array, in order
};

// Records what the allocation and free functions see.
std::vector<unsigned int> allocs, frees;
// A failing call returns before it is recorded, so allocs holds just the arrays that exist and can
// be compared with frees.
struct scatterlist *rec_alloc(unsigned int n, gfp_t gfp)
{
	if (fail_in && --fail_in == 0)
		return nullptr;
	allocs.push_back(n);
	return (struct scatterlist *)calloc(n, sizeof(struct scatterlist));
}
void rec_free(struct scatterlist *sg, unsigned int n)
{
	frees.push_back(n);
	free(sg);
}

TEST(sg_table, arrays_chain_at_128_entries)
{
	const table_case cases[] = {
		{"one entry", 1, {1}},
		{"128 fit one array without a link", 128, {128}},
		{"129 need a link and an array of 2", 129, {128, 2}},
		{"254 are 127 + 127 pieces", 254, {128, 127}},
		{"255 are 127 + 128 pieces", 255, {128, 128}},
		{"256 need a third array", 256, {128, 128, 2}},
		{"1000 entries", 1000, {128, 128, 128, 128, 128, 128, 128, 111}},
	};
	for (const auto &c : cases) {
		struct sg_table t;
		allocs.clear();
		frees.clear();
		// 1000 entries fill seven arrays with 127 pieces and a link each, 889 in all, and leave
		// 111 for the last, which has no link.
		ASSERT_EQ(__sg_alloc_table(&t, c.nents, 128, GFP_KERNEL, rec_alloc), 0) << c.what;
		EXPECT_EQ(allocs, c.arrays) << c.what;
		EXPECT_EQ(t.nents, c.nents) << c.what;
		EXPECT_EQ(t.orig_nents, c.nents) << c.what;
		auto pieces = walk(t.sgl);
		EXPECT_EQ(pieces.size(), c.nents) << c.what;
		EXPECT_TRUE(sg_is_last(pieces.back())) << c.what;
		EXPECT_EQ(sg_last(t.sgl, c.nents), pieces.back()) << c.what;
		__sg_free_table(&t, 128, rec_free);
		// Equal vectors mean the arrays go back in the order they came, each with its allocated
		// size, links included.
		EXPECT_EQ(frees, c.arrays) << c.what;
		EXPECT_EQ(t.sgl, nullptr) << c.what;
	}
}

TEST(sg_table, zero_entries_allocate_nothing)
{
	struct sg_table t;
	allocs.clear();
	EXPECT_EQ(__sg_alloc_table(&t, 0, 128, GFP_KERNEL, rec_alloc), 0);
	EXPECT_TRUE(allocs.empty());
	EXPECT_EQ(t.sgl, nullptr);
	// Freeing a table that never got an array must be harmless.
	sg_free_table(&t);
}

// A failure after the first array left that array's last entry uncounted,
// so the free walk took a full page-sized array for a shorter one and
// released it the wrong way.
TEST(sg_table, failed_allocation_frees_every_array_at_its_real_size)
{
	// 400 entries take four arrays (3 * 127 = 381, then 19), so each allocation gets its turn to
	// fail.
	for (int which : {1, 2, 3, 4}) {
		struct sg_table t;
		allocs.clear();
		frees.clear();
		fail_in = which;
		EXPECT_EQ(__sg_alloc_table(&t, 400, 128, GFP_KERNEL, rec_alloc), -ENOMEM) << "failing " << which;
		fail_in = 0;
		// The custom-allocator form leaves its partial table to the caller, unlike sg_alloc_table,
		// which cleans up by itself.
		__sg_free_table(&t, 128, rec_free);
		EXPECT_EQ(frees, allocs) << "failing " << which;
		EXPECT_EQ(t.sgl, nullptr);
	}
}

TEST(sg_table, default_allocator_uses_pages_for_full_arrays_and_cleans_up)
{
	for (int which : {0, 1, 2, 3}) {
		// Other tests may have moved these counters, so only differences count.
		long pages = pages_live, live = host_kmalloc_live;
		struct sg_table t;
		fail_in = which;
		int ret = sg_alloc_table(&t, 300, GFP_KERNEL); // 128 + 128 + 46
		// Disarms the counter in case the call made fewer allocations than that.
		fail_in = 0;
		if (which == 0) {
			ASSERT_EQ(ret, 0);
			EXPECT_EQ(pages_live, pages + 2);
			EXPECT_EQ(host_kmalloc_live, live + 1);
			EXPECT_EQ(walk(t.sgl).size(), 300u);
			sg_free_table(&t);
		} else {
			EXPECT_EQ(ret, -ENOMEM) << "failing " << which;
			EXPECT_EQ(t.sgl, nullptr) << "failing " << which;
		}
		EXPECT_EQ(pages_live, pages) << "failing " << which;
		EXPECT_EQ(host_kmalloc_live, live) << "failing " << which;
	}
}

// A buffer of several pages, page aligned, for pieces to point into.
struct pages_fixture : ::testing::Test {
	static constexpr size_t npages = 8;
	unsigned char *mem;
	void SetUp() override
	{
		mem = (unsigned char *)aligned_alloc(PAGE_SIZE, npages * PAGE_SIZE);
		// 13 is odd, so 256 neighbouring bytes all differ and a copy shifted by a few bytes shows.
		for (size_t i = 0; i < npages * PAGE_SIZE; i++)
			mem[i] = (unsigned char)(i * 13 + 5);
	}
	void TearDown() override { free(mem); }
	// Takes a byte position in mem; 4090 becomes page 0 with offset 4090. The length may run over
	// into the following pages.
	void set(struct scatterlist *sg, size_t at, unsigned int len)
	{
		sg_set_page(sg, virt_to_page(mem + at), len, (unsigned int)offset_in_page(mem + at));
	}
};

struct miter_case {
	const char *what;
	std::vector<std::pair<size_t, unsigned int>> entries; // start in mem, length
	std::vector<size_t> pieces;
};

TEST_F(pages_fixture, iterator_hands_out_pieces_within_pages)
{
	// Offset 3000 leaves 4096 - 3000 = 1096 bytes in the first page; a whole page and the last 808
	// make up the 6000.
	const miter_case cases[] = {
		{"6000 bytes at offset 3000", {{3000, 6000}}, {1096, 4096, 808}},
		{"one whole page", {{0, 4096}}, {4096}},
		{"entry offset past a page", {{4096 * 2 + 100, 50}}, {50}},
		{"two entries", {{10, 20}, {4090, 12}}, {20, 6, 6}},
		{"ends at a page boundary", {{4000, 96}, {8192, 4096}}, {96, 4096}},
	};
	for (const auto &c : cases) {
		struct scatterlist sg[4];
		sg_init_table(sg, (unsigned int)c.entries.size());
		for (size_t i = 0; i < c.entries.size(); i++)
			set(&sg[i], c.entries[i].first, c.entries[i].second);

		struct sg_mapping_iter it;
		sg_miter_start(&it, sg, (unsigned int)c.entries.size(), 0);
		std::vector<size_t> got;
		// The entry being walked and the bytes of it already handed out, from which the expected
		// address is worked out apart from the iterator.
		size_t e = 0, in_entry = 0;
		while (sg_miter_next(&it)) {
			got.push_back(it.length);
			// Every piece is where its entry says, and stays in one page.
			while (in_entry == c.entries[e].second) {
				e++;
				in_entry = 0;
			}
			EXPECT_EQ(it.addr, mem + c.entries[e].first + in_entry) << c.what;
			EXPECT_LE(offset_in_page(it.addr) + it.length, PAGE_SIZE) << c.what;
			in_entry += it.length;
		}
		sg_miter_stop(&it);
		EXPECT_EQ(got, c.pieces) << c.what;
		EXPECT_FALSE(sg_miter_next(&it)) << c.what;
	}
}

// The last entry used up, the iterator used to hand out one more, empty
// piece at the address just past it.
TEST_F(pages_fixture, iterator_gives_no_empty_piece_after_the_end)
{
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	set(sg, 0, 4096);
	struct sg_mapping_iter it;
	sg_miter_start(&it, sg, 1, 0);
	ASSERT_TRUE(sg_miter_next(&it));
	EXPECT_EQ(it.length, 4096u);
	EXPECT_FALSE(sg_miter_next(&it));
	EXPECT_EQ(it.addr, nullptr);
	EXPECT_EQ(it.length, 0u);
}

TEST_F(pages_fixture, lowered_consumed_resumes_inside_the_piece)
{
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	set(sg, 100, 300);
	struct sg_mapping_iter it;
	sg_miter_start(&it, sg, 1, 0);
	ASSERT_TRUE(sg_miter_next(&it));
	// Only 120 of 300 bytes are reported as used, so the next piece starts at 100 + 120 = 220 and
	// has 180 left.
	it.consumed = 120;
	ASSERT_TRUE(sg_miter_next(&it));
	EXPECT_EQ(it.addr, mem + 220);
	EXPECT_EQ(it.length, 180u);
	EXPECT_FALSE(sg_miter_next(&it));
}

TEST_F(pages_fixture, overconsumed_piece_warns_and_stays_inside_the_entry)
{
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	set(&sg[0], 0, 100);
	set(&sg[1], 5000, 10);
	struct sg_mapping_iter it;
	sg_miter_start(&it, sg, 2, 0);
	ASSERT_TRUE(sg_miter_next(&it));
	host_log.clear();
	// More than the 100 bytes handed out. The extra 50 must not be taken from the second entry,
	// which still starts at 5000 with its full 10.
	it.consumed = 150;
	ASSERT_TRUE(sg_miter_next(&it));
	EXPECT_NE(host_log.find("WARNING"), std::string::npos);
	EXPECT_EQ(it.addr, mem + 5000);
	EXPECT_EQ(it.length, 10u);
	EXPECT_FALSE(sg_miter_next(&it));
}

// A fault inside an atomic piece must go to the fix-up, not sleep: the
// count stays raised from each step to its stop, and only then.
TEST_F(pages_fixture, atomic_iterator_holds_faults_off_while_a_piece_is_mapped)
{
	struct scatterlist sg[1];
	sg_init_table(sg, 1);
	set(&sg[0], 3000, 6000);
	const unsigned int base = preempt_count();
	struct sg_mapping_iter it;
	sg_miter_start(&it, sg, 1, SG_MITER_ATOMIC);
	host_irq_flags = 0;
	int pieces = 0;
	while (sg_miter_next(&it)) {
		// Always one above the base: a step has to release the piece before it, or the second
		// would show base + 2.
		EXPECT_EQ(preempt_count(), base + 1) << "piece " << pieces;
		pieces++;
	}
	EXPECT_EQ(pieces, 3);
	EXPECT_EQ(preempt_count(), base);
	sg_miter_start(&it, sg, 1, SG_MITER_ATOMIC);
	ASSERT_TRUE(sg_miter_next(&it));
	sg_miter_stop(&it);
	EXPECT_EQ(preempt_count(), base) << "stop in the middle";
	// With nothing mapped, a stop must not lower the count again.
	sg_miter_stop(&it);
	EXPECT_EQ(preempt_count(), base) << "a second stop";

	sg_miter_start(&it, sg, 1, 0);
	ASSERT_TRUE(sg_miter_next(&it));
	EXPECT_EQ(preempt_count(), base) << "the sleeping form";
	sg_miter_stop(&it);
	host_irq_flags = X86_EFLAGS_IF;
}

TEST_F(pages_fixture, copies_stop_at_the_shorter_of_list_and_buffer)
{
	// Three entries, 9000 bytes, crossing pages and a chain link.
	struct scatterlist a[2], b[3];
	// The last entry of a becomes the link to b, so a holds one piece. Ending the list at b[1]
	// leaves b[2] out, and the count of 3 passed below covers pieces only.
	sg_init_table(a, 2);
	sg_init_table(b, 3);
	set(&a[0], 300, 5000);
	sg_chain(a, 2, b);
	set(&b[0], 4096 * 3, 1000);
	set(&b[1], 4096 * 5 + 7, 3000);
	sg_mark_end(&b[1]);
	std::vector<unsigned char> expect;
	for (auto [at, len] : std::vector<std::pair<size_t, size_t>>{{300, 5000}, {4096 * 3, 1000}, {4096 * 5 + 7, 3000}})
		expect.insert(expect.end(), mem + at, mem + at + len);

	// Lengths on both sides of the first entry's end (5000) and of the list's end (9000).
	for (size_t buflen : {0ul, 1ul, 4999ul, 5000ul, 5001ul, 8999ul, 9000ul, 12000ul}) {
		// One guard byte extra, so out[want] exists even when the buffer is filled.
		std::vector<unsigned char> out(buflen + 1, 0xaa);
		host_irq_flags = X86_EFLAGS_IF;
		size_t n = sg_copy_to_buffer(a, 3, out.data(), buflen);
		EXPECT_TRUE(host_irq_flags & X86_EFLAGS_IF);
		size_t want = std::min<size_t>(buflen, 9000);
		ASSERT_EQ(n, want) << "buffer " << buflen;
		EXPECT_TRUE(std::equal(expect.begin(), expect.begin() + want, out.begin())) << "buffer " << buflen;
		EXPECT_EQ(out[want], 0xaa) << "wrote past the copy, buffer " << buflen;
	}

	std::vector<unsigned char> in(9000);
	for (size_t i = 0; i < in.size(); i++)
		in[i] = (unsigned char)(i ^ 0x5a);
	// The first byte after a 4000-byte copy, still inside the first entry, so only the buffer
	// length can protect it.
	unsigned char before = mem[300 + 4000];
	EXPECT_EQ(sg_copy_from_buffer(a, 3, in.data(), 4000), 4000u);
	EXPECT_EQ(mem[300 + 4000], before) << "copied past the buffer length";
	EXPECT_EQ(sg_copy_from_buffer(a, 3, in.data(), in.size()), 9000u);
	std::vector<unsigned char> back(9000);
	EXPECT_EQ(sg_copy_to_buffer(a, 3, back.data(), back.size()), 9000u);
	EXPECT_EQ(back, in);
	EXPECT_EQ(preempt_count(), 0u) << "a copy left faults disabled";
	EXPECT_EQ(mem[299], (unsigned char)(299 * 13 + 5)) << "wrote before the first entry";
}

TEST(sg_init_one, describes_the_buffer)
{
	alignas(4096) static unsigned char buf[8192];
	struct scatterlist sg;
	// buf is page aligned, so 4100 lies 4 bytes into its second page.
	sg_init_one(&sg, buf + 4100, 77);
	EXPECT_EQ(sg_page(&sg), virt_to_page(buf + 4096));
	EXPECT_EQ(sg.offset, 4u);
	EXPECT_EQ(sg.length, 77u);
	EXPECT_TRUE(sg_is_last(&sg));
	EXPECT_EQ(sg_virt(&sg), buf + 4100);
	EXPECT_EQ(sg_next(&sg), nullptr);
}

} // namespace
