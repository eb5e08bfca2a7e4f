// Coherent buffers and direct mappings on the machine's own memory.
#include <quarn/device.h>
#include <quarn/dmapool.h>
#include <quarn/err.h>
#include <quarn/string.h>
#include <quarn/dma-mapping.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/slab.h>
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
		struct dma_pool *a = dma_pool_create("kt_a", dev, 64, 16, 0);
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
		if (b)
			dma_pool_destroy(b);
		kfree(buf);
		device_unregister(dev);
	}
	class_destroy(cls);
}

} // namespace

KTEST_SUITE(dma, "dma", KTEST_LATE,
	    {"coherent buffers stay within the mask", coherent_buffers_stay_within_the_mask},
	    {"direct mapping gives physical addresses", direct_mapping_gives_physical_addresses},
	    {"pools show in the device file", pools_show_in_the_device_file},
	    {"a table allocator takes its buffers back", a_table_allocator_takes_its_buffers_back});
