// The bounce pool on a fake physical memory of 16 MiB: the pool is the
// first boot allocation (at 1 MiB), the devices reach 4 MiB, and buffers
// at 8 MiB need bouncing.
#include <gtest/gtest.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/gfp.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include <quarn/swiotlb.h>
#include <asm/page.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "host_shims.h"

namespace {

constexpr unsigned long ram_size = 16ul << 20;
constexpr unsigned long pool_phys = 1ul << 20;
constexpr unsigned long far_phys = 8ul << 20; // past the devices' reach
constexpr u64 reach = (4ull << 20) - 1;

unsigned char *ram;
struct page pages[ram_size / PAGE_SIZE];
unsigned long boot_next;       // the fake boot allocator's next frame
unsigned long next_free_pages; // what __get_free_pages hands out, 0 for none
int pages_freed;

void *at(unsigned long phys) { return __va(phys); }

struct pool : ::testing::Test {
	u64 mask = reach;
	struct device dev = {};

	void SetUp() override
	{
		if (!ram) {
			ram = static_cast<unsigned char *>(aligned_alloc(PAGE_SIZE, ram_size));
			host_page_offset = (unsigned long)ram;
		}
		memset(ram, 0x5a, ram_size);
		boot_next = pool_phys;
		next_free_pages = 0;
		pages_freed = 0;
		bounce_slab_count = 256;
		bounce_forced = 0;
		host_log.clear();
		swiotlb_init(BOUNCE_DEFAULT_SIZE);
		dev.dma_mask = &mask;
		strcpy(dev.bus_id, "dev0");
	}

	// Free-run entries of one 128-slab segment.
	std::vector<u32> runs(unsigned long segment)
	{
		return {bounce_free_runs + segment * 128, bounce_free_runs + (segment + 1) * 128};
	}
	static std::vector<u32> fresh()
	{
		std::vector<u32> v;
		for (u32 i = 128; i; i--)
			v.push_back(i);
		return v;
	}
	unsigned long slab_of(dma_addr_t bus) { return (bus - __pa(bounce_start)) / BOUNCE_SLAB_SIZE; }
	dma_addr_t map(unsigned long phys, size_t size, int dir = DMA_TO_DEVICE)
	{
		return swiotlb_map_single(&dev, at(phys), size, dir);
	}
};

TEST(swiotlb_option, slab_counts_and_force)
{
	struct row {
		const char *text;
		u64 slabs;
		int forced;
	} rows[] = {
		{"1000", 1024, 0},	 // up to whole segments
		{"force", 0, 1},	 // the default size stays
		{"4096,force", 4096, 1},
		{"0x80", 128, 0},
		{"128,forced", 128, 0}, // only "force" itself forces
	};
	for (const row &r : rows) {
		bounce_slab_count = 0;
		bounce_forced = 0;
		char buf[32];
		strcpy(buf, r.text);
		EXPECT_EQ(swiotlb_option(buf), 1) << r.text;
		EXPECT_EQ(bounce_slab_count, r.slabs) << r.text;
		EXPECT_EQ(bounce_forced, r.forced) << r.text;
	}
}

TEST_F(pool, placed_low_with_fresh_segments)
{
	EXPECT_EQ(host_log, "<6>Placing software IO TLB between 0x100000 - 0x180000\n");
	EXPECT_EQ(__pa(bounce_start), pool_phys);
	EXPECT_EQ(runs(0), fresh());
	EXPECT_EQ(runs(1), fresh());
	EXPECT_EQ(swiotlb_dma_supported(&dev, reach), 1);
	EXPECT_EQ(swiotlb_dma_supported(&dev, 0xfffff), 0);
}

TEST_F(pool, reachable_buffers_are_not_bounced_unless_forced)
{
	EXPECT_EQ(map(0x200000, 512), 0x200000ull);
	// The end counts too: a buffer running past the reach bounces.
	dma_addr_t bus = map(reach + 1 - 100, 200);
	EXPECT_EQ(slab_of(bus), 0ul);
	swiotlb_unmap_single(&dev, bus, 200, DMA_TO_DEVICE);
	bounce_forced = 1;
	bus = map(0x200000, 512);
	EXPECT_TRUE(bus >= __pa(bounce_start) && bus < __pa(bounce_end));
	swiotlb_unmap_single(&dev, bus, 512, DMA_TO_DEVICE);
	EXPECT_EQ(runs(0), fresh());
}

TEST_F(pool, runs_are_placed_by_size_and_given_back)
{
	// 4096 bytes: two slabs anywhere; 4097: three from an even slab.
	dma_addr_t one = map(far_phys, 100);
	dma_addr_t page = map(far_phys, 4096);
	EXPECT_EQ(slab_of(one), 0ul);
	EXPECT_EQ(slab_of(page), 1ul);
	dma_addr_t more = map(far_phys, 4097);
	EXPECT_EQ(slab_of(more), 4ul);
	EXPECT_EQ(bounce_free_runs[3], 1u); // slab 3 stays free, ending its run
	EXPECT_EQ(bounce_free_runs[7], 121u);
	swiotlb_unmap_single(&dev, page, 4096, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, one, 100, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, more, 4097, DMA_TO_DEVICE);
	EXPECT_EQ(runs(0), fresh());
}

TEST_F(pool, free_runs_end_at_their_segment)
{
	// 123 slabs taken leave a run of 5 at the segment's end.
	dma_addr_t big = map(far_phys, 123 * BOUNCE_SLAB_SIZE);
	EXPECT_EQ(slab_of(big), 0ul);
	EXPECT_EQ(bounce_free_runs[123], 5u);
	EXPECT_EQ(bounce_free_runs[127], 1u);
	// Six do not fit there and are not joined with the next segment.
	dma_addr_t six = map(far_phys, 6 * BOUNCE_SLAB_SIZE);
	EXPECT_EQ(slab_of(six), 128ul);
	EXPECT_EQ(bounce_free_runs[127], 1u);
	swiotlb_unmap_single(&dev, six, 6 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	EXPECT_EQ(runs(1), fresh());
	EXPECT_EQ(bounce_free_runs[127], 1u);
	swiotlb_unmap_single(&dev, big, 123 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	EXPECT_EQ(runs(0), fresh());
}

TEST_F(pool, the_device_segment_boundary_is_kept)
{
	// Boundaries every 8 KiB (4 slabs): three slabs from slab 2 would
	// cross one.
	struct device_dma_parameters parms = {65536, 0x1fff};
	dev.dma_parms = &parms;
	dma_addr_t a = map(far_phys, 2 * BOUNCE_SLAB_SIZE);
	dma_addr_t b = map(far_phys, 3 * BOUNCE_SLAB_SIZE);
	EXPECT_EQ(slab_of(a), 0ul);
	EXPECT_EQ(slab_of(b), 4ul);
	swiotlb_unmap_single(&dev, a, 2 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, b, 3 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	EXPECT_EQ(runs(0), fresh());
}

TEST_F(pool, data_move_by_direction)
{
	char *buf = static_cast<char *>(at(far_phys));
	const size_t len = 3000;
	memset(buf, 'a', len);
	// To the device: copied at map time, never back.
	dma_addr_t bus = map(far_phys, len, DMA_TO_DEVICE);
	char *slab = static_cast<char *>(at(bus));
	EXPECT_EQ(memcmp(slab, buf, len), 0);
	memset(slab, 'x', len);
	swiotlb_sync_single_for_cpu(&dev, bus, len, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, bus, len, DMA_TO_DEVICE);
	EXPECT_EQ(buf[0], 'a');

	// From the device: nothing in, back at sync and unmap; a range sync
	// moves only its bytes.
	bus = map(far_phys, len, DMA_FROM_DEVICE);
	slab = static_cast<char *>(at(bus));
	EXPECT_NE(slab[0], 'a');
	memset(slab, 'd', len);
	swiotlb_sync_single_range_for_cpu(&dev, bus, 2500, 10, DMA_FROM_DEVICE);
	EXPECT_EQ(buf[2499], 'a');
	EXPECT_EQ(buf[2500], 'd');
	EXPECT_EQ(buf[2509], 'd');
	EXPECT_EQ(buf[2510], 'a');
	swiotlb_sync_single_for_device(&dev, bus, len, DMA_FROM_DEVICE); // nothing to send
	EXPECT_EQ(slab[0], 'd');
	swiotlb_unmap_single(&dev, bus, len, DMA_FROM_DEVICE);
	EXPECT_EQ(buf[0], 'd');
	EXPECT_EQ(buf[len - 1], 'd');

	// Both ways: each sync in its direction.
	bus = map(far_phys, len, DMA_BIDIRECTIONAL);
	slab = static_cast<char *>(at(bus));
	EXPECT_EQ(slab[100], 'd');
	memset(buf, 'c', len);
	swiotlb_sync_single_for_device(&dev, bus, len, DMA_BIDIRECTIONAL);
	EXPECT_EQ(slab[len - 1], 'c');
	memset(slab, 'e', len);
	swiotlb_unmap_single(&dev, bus, len, DMA_BIDIRECTIONAL);
	EXPECT_EQ(buf[len - 1], 'e');
	EXPECT_EQ(runs(0), fresh());
}

struct page *page_at(unsigned long phys) { return &pages[phys / PAGE_SIZE]; }

TEST_F(pool, scatter_lists_bounce_only_what_needs_it)
{
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	sg_set_page(&sg[0], page_at(0x200000), 1000, 16);   // reachable
	sg_set_page(&sg[1], page_at(far_phys), 5000, 8);    // not
	sg_set_page(&sg[2], page_at(far_phys + 0x4000), 300, 0);
	memset(at(far_phys + 8), 'g', 5000);
	EXPECT_EQ(swiotlb_map_sg(&dev, sg, 3, DMA_BIDIRECTIONAL), 3);
	EXPECT_EQ(sg[0].dma_address, 0x200010ull);
	EXPECT_EQ(sg[0].dma_length, 1000u);
	EXPECT_EQ(slab_of(sg[1].dma_address), 0ul);
	EXPECT_EQ(slab_of(sg[2].dma_address), 3ul);
	EXPECT_EQ(sg[1].dma_length, 5000u);
	EXPECT_EQ(memcmp(at(sg[1].dma_address), at(far_phys + 8), 5000), 0);
	memset(at(sg[2].dma_address), 'h', 300);
	swiotlb_sync_sg_for_cpu(&dev, sg, 3, DMA_BIDIRECTIONAL);
	EXPECT_EQ(*static_cast<char *>(at(far_phys + 0x4000 + 299)), 'h');
	memset(at(sg[1].dma_address), 'i', 5000);
	swiotlb_unmap_sg(&dev, sg, 3, DMA_BIDIRECTIONAL);
	EXPECT_EQ(*static_cast<char *>(at(far_phys + 8 + 4999)), 'i');
	EXPECT_EQ(runs(0), fresh());
}

TEST_F(pool, exhaustion)
{
	// Fill both segments.
	dma_addr_t a = map(far_phys, 128 * BOUNCE_SLAB_SIZE);
	dma_addr_t b = map(far_phys, 127 * BOUNCE_SLAB_SIZE);
	host_log.clear();
	// A single mapping gets the overflow buffer, which the caller sees.
	dma_addr_t c = map(far_phys, 4096);
	EXPECT_EQ(c, (dma_addr_t)__pa(bounce_overflow));
	EXPECT_TRUE(swiotlb_dma_mapping_error(&dev, c));
	EXPECT_FALSE(swiotlb_dma_mapping_error(&dev, b));
	EXPECT_EQ(host_log, "<3>DMA: Out of SW-IOMMU space for 4096 bytes at device dev0\n");
	swiotlb_unmap_single(&dev, c, 4096, DMA_TO_DEVICE); // not the pool's: nothing

	// A scatter list undoes what it mapped, copying nothing back over
	// the buffers, and reports 0.
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], page_at(far_phys), 2048, 0);
	sg_set_page(&sg[1], page_at(far_phys + 0x10000), 4096, 0);
	memset(at(far_phys), 'k', 2048);
	EXPECT_EQ(swiotlb_map_sg(&dev, sg, 2, DMA_FROM_DEVICE), 0);
	EXPECT_EQ(sg[0].dma_length, 0u);
	EXPECT_EQ(bounce_free_runs[255], 1u);
	EXPECT_EQ(*static_cast<char *>(at(far_phys + 2047)), 'k');

	// Coherent memory: none, whatever its size.
	dma_addr_t bus = 0;
	EXPECT_EQ(swiotlb_alloc_coherent(&dev, 65536, &bus, GFP_KERNEL), nullptr);
	swiotlb_unmap_single(&dev, a, 128 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, b, 127 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	EXPECT_EQ(runs(0), fresh());
	EXPECT_EQ(runs(1), fresh());
}

TEST_F(pool, large_transfers_past_the_overflow_buffer_panic)
{
	dma_addr_t a = map(far_phys, 128 * BOUNCE_SLAB_SIZE);
	dma_addr_t b = map(far_phys, 128 * BOUNCE_SLAB_SIZE);
	EXPECT_DEATH(map(far_phys, 40000, DMA_FROM_DEVICE), "Memory would be corrupted");
	EXPECT_DEATH(map(far_phys, 40000, DMA_TO_DEVICE), "Random memory would be DMAed");
	EXPECT_DEATH(map(far_phys, 16, DMA_NONE), "kernel BUG");
	swiotlb_unmap_single(&dev, a, 128 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
	swiotlb_unmap_single(&dev, b, 128 * BOUNCE_SLAB_SIZE, DMA_TO_DEVICE);
}

TEST_F(pool, coherent_memory_from_pages_or_the_pool)
{
	// Pages the device reaches are used as they are.
	next_free_pages = 0x300000;
	memset(at(0x300000), 0x77, 8192);
	dma_addr_t bus = 0;
	auto *p = static_cast<unsigned char *>(swiotlb_alloc_coherent(&dev, 5000, &bus, GFP_KERNEL));
	EXPECT_EQ(bus, 0x300000ull);
	EXPECT_EQ(p[4999], 0);
	swiotlb_free_coherent(&dev, 5000, p, bus);
	EXPECT_EQ(pages_freed, 1);

	// Pages past its reach go back, and the pool serves, zeroed; freeing
	// gives the slabs back, not pages.
	next_free_pages = far_phys;
	pages_freed = 0;
	p = static_cast<unsigned char *>(swiotlb_alloc_coherent(&dev, 5000, &bus, GFP_KERNEL));
	EXPECT_EQ(pages_freed, 1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(slab_of(bus), 0ul);
	EXPECT_EQ(p[0], 0);
	EXPECT_EQ(p[4999], 0);
	EXPECT_EQ(bounce_orig[0], nullptr);
	swiotlb_sync_single_for_cpu(&dev, bus, 5000, DMA_BIDIRECTIONAL); // stands for no buffer
	swiotlb_free_coherent(&dev, 5000, p, bus);
	EXPECT_EQ(pages_freed, 1);
	EXPECT_EQ(runs(0), fresh());
}

} // namespace

EXTERN_C_BEGIN
void *bootmem_alloc_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	unsigned long phys = boot_next;
	boot_next += (size + PAGE_SIZE - 1) & PAGE_MASK;
	return at(phys);
}
void *bootmem_alloc(unsigned long size, unsigned long align, unsigned long goal)
{
	return bootmem_alloc_low_nopanic(size, align, goal);
}
unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	EXPECT_TRUE(gfp & GFP_ZONE_DMA);
	return next_free_pages ? (unsigned long)at(next_free_pages) : 0;
}
void free_pages(unsigned long addr, unsigned int order) { pages_freed++; }
void *page_address(const struct page *page) { return at((unsigned long)(page - pages) * PAGE_SIZE); }
struct page *virt_to_page(const void *addr) { return page_at(__pa(addr)); }
void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}
EXTERN_C_END
