// Coherent buffers and direct mappings on the machine's own memory.
#include <quarn/device.h>
#include <quarn/devres.h>
#include <quarn/dmapool.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/dma-mapping.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/swiotlb.h>
#include <quarn/sysfs.h>
#include <asm/e820.h>
#include <asm/page.h>

namespace {

void coherent_buffers_stay_within_the_mask(struct ktest *t)
{
	struct {
		u64 mask;
		u64 limit; // the buffer ends below it
	} rows[] = {
		{0xffffffull, 16ull << 20}, // the DMA zone, after a DMA32 try
		{0xffffffffull, 4ull << 30},
	};
	for (auto &row : rows) {
		u64 mask = row.mask;
		struct device dev = {};
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = row.mask;
		dma_addr_t bus = 0;
		auto *p = (unsigned char *)dma_alloc_coherent(&dev, 3 * 4096, &bus, GFP_KERNEL);
		KEXPECT(t, p != nullptr);
		if (!p)
			continue;
		KEXPECT_EQ(t, bus, (dma_addr_t)__pa(p));
		KEXPECT(t, bus + 3 * 4096 <= row.limit);
		KEXPECT(t, p[0] == 0 && p[3 * 4096 - 1] == 0);
		dma_free_coherent(&dev, 3 * 4096, p, bus);
	}
	// Without a device: the DMA zone.
	dma_addr_t bus = 0;
	void *p = dma_alloc_coherent(nullptr, 4096, &bus, GFP_KERNEL);
	KEXPECT(t, p && bus + 4096 <= (16ull << 20));
	if (p)
		dma_free_coherent(nullptr, 4096, p, bus);
	// A device without a mask gets nothing.
	struct device maskless = {};
	KEXPECT(t, dma_alloc_coherent(&maskless, 4096, &bus, GFP_KERNEL) == nullptr);
}

// A table with its own coherent allocator gets its buffers back.
int own_frees;
void *own_alloc(struct device *, size_t, dma_addr_t *dma, gfp_t)
{
	static unsigned char buffer[64];
	*dma = 0x1234;
	return buffer;
}
void own_free(struct device *, size_t size, void *vaddr, dma_addr_t dma)
{
	if (dma == 0x1234)
		own_frees++;
	else
		free_pages((unsigned long)vaddr, 0);
}

void a_table_allocator_takes_its_buffers_back(struct ktest *t)
{
	static struct dma_mapping_ops own = nommu_dma_ops;
	own.alloc_coherent = own_alloc;
	own.free_coherent = own_free;
	// No page lies below this mask: the table's allocator serves.
	u64 mask = 0xfffull;
	struct device dev = {};
	dev.dma_mask = &mask;
	dev.coherent_dma_mask = mask;
	dev.archdata.dma_ops = &own;
	dma_addr_t bus = 0;
	void *p = dma_alloc_coherent(&dev, 64, &bus, GFP_KERNEL);
	KEXPECT(t, p != nullptr && bus == 0x1234);
	own_frees = 0;
	dma_free_coherent(&dev, 64, p, bus);
	KEXPECT_EQ(t, own_frees, 1);
}

void direct_mapping_gives_physical_addresses(struct ktest *t)
{
	// Memory within 4 GiB needs no bounce pool: direct mapping.
	if (highest_ram_pfn <= LOW_RAM_LIMIT_PFN && !dma_bounce_on && !bounce_forced)
		KEXPECT(t, dma_get_ops(nullptr) == &nommu_dma_ops);
	u64 mask = ~0ull;
	struct device dev = {};
	dev.dma_mask = &mask;
	void *buf = kmalloc(512, GFP_KERNEL);
	dma_addr_t bus = dma_map_single(&dev, buf, 512, DMA_TO_DEVICE);
	KEXPECT_EQ(t, bus, (dma_addr_t)__pa(buf));
	KEXPECT(t, !dma_mapping_error(&dev, bus));
	dma_unmap_single(&dev, bus, 512, DMA_TO_DEVICE);
	kfree(buf);
}

bool has_pools_file(struct device *dev)
{
	struct sysfs_dirent *sd = sysfs_dirent_lookup_get(dev->kobj.sd, "pools");
	if (sd)
		sysfs_dirent_put(sd);
	return sd != nullptr;
}

// The device's "pools" file comes with its first pool and goes with its
// last; blocks come from coherent buffers of the device's reach.
void pools_show_in_the_device_file(struct ktest *t)
{
	struct dev_class *cls = class_create(nullptr, "kt_dma");
	KEXPECT(t, !IS_ERR(cls));
	if (IS_ERR(cls))
		return;
	struct device *dev = device_create(cls, nullptr, 0, nullptr, "kt_dma0");
	KEXPECT(t, !IS_ERR(dev));
	if (!IS_ERR(dev)) {
		static u64 mask = 0xffffffffull;
		dev->dma_mask = &mask;
		dev->coherent_dma_mask = mask;
		KEXPECT(t, !has_pools_file(dev));
		struct dma_pool *a = dma_pool_create("kt_a", dev, 64, 16, 0);
		KEXPECT(t, has_pools_file(dev));
		struct dma_pool *b = dma_pool_create("kt_b", dev, 2048, 8, 0);
		KEXPECT(t, a && b);
		char *buf = (char *)kzalloc(4096, GFP_KERNEL);
		dma_addr_t bus = 0;
		void *block = a ? dma_pool_alloc(a, GFP_KERNEL, &bus) : nullptr;
		KEXPECT(t, block && bus == (dma_addr_t)__pa(block) && bus % 16 == 0);
		if (buf && dma_pools_show(dev, nullptr, buf) > 0) {
			KEXPECT(t, !strncmp(buf, "poolinfo - 0.1\n", 15));
			KEXPECT(t, strstr(buf, "kt_a") && strstr(buf, "kt_b"));
		}
		if (block)
			dma_pool_free(a, block, bus);
		if (a)
			dma_pool_destroy(a);
		KEXPECT(t, has_pools_file(dev));
		if (b)
			dma_pool_destroy(b);
		KEXPECT(t, !has_pools_file(dev));
		kfree(buf);
		device_unregister(dev);
	}
	class_destroy(cls);
}

// Managed pools go with the device's resources; one destroyed by hand
// takes its record along, and a plain pool destroyed so is warned about.
void managed_pools_go_with_the_device(struct ktest *t)
{
	struct dev_class *cls = class_create(nullptr, "kt_dmam");
	KEXPECT(t, !IS_ERR(cls));
	if (IS_ERR(cls))
		return;
	struct device *dev = device_create(cls, nullptr, 0, nullptr, "kt_dmam0");
	KEXPECT(t, !IS_ERR(dev));
	if (!IS_ERR(dev)) {
		static u64 mask = 0xffffffffull;
		dev->dma_mask = &mask;
		dev->coherent_dma_mask = mask;
		struct dma_pool *kept = dmam_pool_create("kt_kept", dev, 64, 16, 0);
		struct dma_pool *dropped = dmam_pool_create("kt_dropped", dev, 128, 16, 0);
		KEXPECT(t, kept && dropped && has_pools_file(dev));
		KEXPECT(t, devres_find(dev, dmam_pool_release, dmam_pool_match, kept) != nullptr);
		if (dropped) {
			ktest_capture_start();
			dmam_pool_destroy(dropped);
			KEXPECT(t, !strstr(ktest_capture_stop(), "WARNING: at"));
			KEXPECT(t, devres_find(dev, dmam_pool_release, dmam_pool_match, dropped) == nullptr);
		}
		struct dma_pool *plain = dma_pool_create("kt_plain", dev, 64, 16, 0);
		if (plain) {
			ktest_capture_start();
			dmam_pool_destroy(plain);
			KEXPECT(t, strstr(ktest_capture_stop(), "WARNING: at drivers/base/managed_dma_pools.cpp") != nullptr);
		}
		KEXPECT(t, has_pools_file(dev));
		// What a driver's unbind does: the last pool goes, and its file.
		KEXPECT_EQ(t, devres_release_device(dev), 1);
		KEXPECT(t, !has_pools_file(dev));
		device_unregister(dev);
	}
	class_destroy(cls);
}

constexpr u64 low_4g = 1ull << 32;

// A page above 4 GiB, or null on a machine without memory there. The
// Normal zone, tried first, lies wholly above 4 GiB when it exists.
struct page *high_page(void)
{
	if (highest_ram_pfn <= LOW_RAM_LIMIT_PFN)
		return nullptr;
	struct page *page = alloc_page(GFP_KERNEL);
	if (page && (u64)page_to_pfn(page) * PAGE_SIZE < low_4g) {
		__free_page(page);
		return nullptr;
	}
	return page;
}

void fill(unsigned char *p, size_t n, unsigned char seed)
{
	for (size_t i = 0; i < n; i++)
		p[i] = (unsigned char)(seed + i * 7);
}

bool holds(const unsigned char *p, size_t n, unsigned char seed)
{
	for (size_t i = 0; i < n; i++)
		if (p[i] != (unsigned char)(seed + i * 7))
			return false;
	return true;
}

// Memory past 4 GiB with nothing remapping: a 32-bit device's buffers
// there go through the bounce pool, the data both ways.
void a_32_bit_map_above_4g_bounces_both_ways(struct ktest *t)
{
	if (highest_ram_pfn <= LOW_RAM_LIMIT_PFN || dma_remap_off)
		return;
	KEXPECT(t, dma_ops == &swiotlb_dma_ops);
	if (dma_ops != &swiotlb_dma_ops)
		return;
	struct page *page = high_page();
	KEXPECT(t, page != nullptr);
	if (!page)
		return;
	u64 mask = 0xffffffffull;
	struct device dev = {};
	dev.dma_mask = &mask;
	dev.coherent_dma_mask = mask;
	struct dma_mapping_ops *ops = dma_get_ops(&dev);
	auto *buf = (unsigned char *)page_address(page) + 100;
	const size_t len = 3000;

	fill(buf, len, 1);
	dma_addr_t bus = dma_map_single(&dev, buf, len, DMA_BIDIRECTIONAL);
	KEXPECT(t, !dma_mapping_error(&dev, bus));
	KEXPECT(t, bus + len <= low_4g);
	KEXPECT(t, bus != (dma_addr_t)__pa(buf));
	auto *slab = (unsigned char *)__va(bus);
	KEXPECT(t, holds(slab, len, 1)); // what the device reads
	fill(slab, len, 2);		 // what it writes
	ops->sync_single_for_cpu(&dev, bus, len, DMA_BIDIRECTIONAL);
	KEXPECT(t, holds(buf, len, 2));
	fill(buf, len, 3);
	ops->sync_single_for_device(&dev, bus, len, DMA_BIDIRECTIONAL);
	KEXPECT(t, holds(slab, len, 3));
	fill(slab, len, 4);
	dma_unmap_single(&dev, bus, len, DMA_BIDIRECTIONAL);
	KEXPECT(t, holds(buf, len, 4));

	// A scatter list: the entry from above 4 GiB bounces, a low one not.
	struct page *low = alloc_page(GFP_KERNEL | GFP_DMA);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_page(&sg[0], page, 2048, 1024);
	if (low)
		sg_set_page(&sg[1], low, 512, 0);
	const int n = low ? 2 : 1;
	fill(buf + 924, 2048, 5);
	KEXPECT_EQ(t, dma_map_sg(&dev, sg, n, DMA_FROM_DEVICE), n);
	KEXPECT(t, sg[0].dma_address + 2048 <= low_4g);
	if (low)
		KEXPECT_EQ(t, sg[1].dma_address, (u64)page_to_pfn(low) * PAGE_SIZE);
	fill((unsigned char *)__va(sg[0].dma_address), 2048, 6);
	dma_unmap_sg(&dev, sg, n, DMA_FROM_DEVICE);
	KEXPECT(t, holds(buf + 924, 2048, 6));
	if (low)
		__free_page(low);
	__free_page(page);

	// Coherent memory the device reaches, and back through the table.
	dma_addr_t cbus = 0;
	void *coherent = dma_alloc_coherent(&dev, 8192, &cbus, GFP_KERNEL);
	KEXPECT(t, coherent && cbus + 8192 <= low_4g);
	if (coherent)
		dma_free_coherent(&dev, 8192, coherent, cbus);
	KEXPECT(t, swiotlb_dma_supported(&dev, mask));
}

// With remapping off the direct mapping serves, and a buffer a 32-bit
// device cannot reach is refused with its report.
void without_remapping_a_map_above_4g_overflows(struct ktest *t)
{
	if (!dma_remap_off)
		return;
	KEXPECT(t, dma_get_ops(nullptr) == &nommu_dma_ops);
	struct page *page = high_page();
	if (!page)
		return;
	u64 mask = 0xffffffffull;
	struct device dev = {};
	dev.dma_mask = &mask;
	void *buf = page_address(page);
	ktest_capture_start();
	dma_addr_t bus = dma_map_single(&dev, buf, 4096, DMA_TO_DEVICE);
	const char *log = ktest_capture_stop();
	KEXPECT(t, dma_mapping_error(&dev, bus));
	KEXPECT_STR_CONTAINS(t, log, "nommu_map_single: overflow ");
	__free_page(page);
}

} // namespace

KTEST_SUITE(dma, "dma", KTEST_LATE,
	    {"coherent buffers stay within the mask", coherent_buffers_stay_within_the_mask},
	    {"direct mapping gives physical addresses", direct_mapping_gives_physical_addresses},
	    {"pools show in the device file", pools_show_in_the_device_file},
	    {"managed pools go with the device", managed_pools_go_with_the_device},
	    {"a table allocator takes its buffers back", a_table_allocator_takes_its_buffers_back},
	    {"a 32-bit map above 4 GiB bounces both ways", a_32_bit_map_above_4g_bounces_both_ways},
	    {"without remapping a map above 4 GiB overflows", without_remapping_a_map_above_4g_overflows});
