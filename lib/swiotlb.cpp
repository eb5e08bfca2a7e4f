// Software bounce buffers. A mapping whose buffer the device cannot reach
// gets a run of pool slabs instead; the data move between the two at map,
// unmap and sync time. The lock covers only the free-run search; copies
// run outside it, so map and unmap may be called from interrupts.
#include <quarn/swiotlb.h>
#include <quarn/bootmem.h>
#include <quarn/bug.h>
#include <quarn/ctype.h>
#include <quarn/device.h>
#include <quarn/dma-mapping.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/iommu-helper.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mmzone.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>
#include <quarn/export.h>
#include <asm/irqflags.h>
#include <asm/page.h>

// Gives a device an address it can reach: the buffer's own when the DMA mask allows it, otherwise
// slabs from a low pool set up once at boot. bounce_map finds and claims a run of slabs,
// bounce_sync copies while the mapping lives, and bounce_unmap copies back and frees the run. The
// exported single, scatter-list and coherent calls choose between direct and bounced memory and
// end in these three. They share the free-run table and the search hint, both changed under
// bounce_lock, and the table of original buffers. swiotlb_init must have run before any mapping,
// and unmap must get the size that was mapped.
EXTERN_C_BEGIN
char *bounce_start, *bounce_end;
// Kept a multiple of BOUNCE_SEGMENT_SLABS, so that the last segment is whole.
u64 bounce_slab_count;
// Entry i counts the free slabs from i to the end of its run, within one segment; zero means
// taken. One look at the first slab therefore tells whether a request fits.
u32 *bounce_free_runs;
// Where the next search starts: just past the last run taken, or 0 at the end of the pool.
u32 bounce_next;
// For each slab of a mapping, the matching place in the caller's buffer, so that a sync may start
// in a later slab. Null marks coherent memory.
char **bounce_orig;
// Handed out by a single mapping that found no slabs; its address doubles as the error value.
char *bounce_overflow;
int bounce_forced;
DEFINE_IRQ_SPINLOCK(bounce_lock);
EXTERN_C_END

namespace {

enum class sync_target { cpu, device };

// A pool larger than 4 GiB cannot lie below it.
constexpr u64 bounce_max_slabs = (4ull << 30) >> BOUNCE_SLAB_SHIFT;

// A zero-length mapping still takes a slab, so that its unmapping finds
// the run it took.
unsigned long slabs_for(size_t size)
{
	return size ? (size + BOUNCE_SLAB_SIZE - 1) >> BOUNCE_SLAB_SHIFT : 1;
}

// Smallest order whose pages hold size: 5 pages need order 3, and size 0 gives order 0. Allocation
// and freeing both use it, so they agree on the block.
unsigned int pages_order(size_t size)
{
	unsigned long pages = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned int order = 0;
	while ((1ul << order) < pages)
		order++;
	return order;
}

u64 device_mask(struct device *dev)
{
	// Without a device or a mask, 32-bit addressing is assumed.
	return dev && dev->dma_mask ? *dev->dma_mask : 0xffffffffull;
}

// The whole buffer must be reachable: one that starts within the mask and
// ends past it would be cut short by the device.
bool needs_bounce(struct device *dev, u64 bus, size_t size)
{
	u64 mask = device_mask(dev);
	// With a 32-bit mask, bus 0xfffff000 and size 0x2000, the last byte is 0x100000fff and the
	// buffer bounces although its start is reachable. The final test catches a sum that wrapped
	// round 64 bits.
	u64 last = bus + (size ? size - 1 : 0);
	return (bus & ~mask) || (last & ~mask) || last < bus;
}

u64 segment_boundary(struct device *dev)
{
	if (!dev || !dev->dma_parms)
		return 0xffffffffull;
	return static_cast<const struct device_dma_parameters *>(dev->dma_parms)->segment_boundary_mask;
}

bool in_pool(const char *p) { return p >= bounce_start && p < bounce_end; }

// Free runs are counted within a segment: a slab that ends one is never
// joined with the next segment's.
bool ends_segment(long i) { return i % BOUNCE_SEGMENT_SLABS == BOUNCE_SEGMENT_SLABS - 1; }

// Claims a run of slabs for size bytes, records which buffer they stand for and, when the device
// will read, fills them. Returns null when no run fits. Free runs end at their segment, so a
// mapping larger than one segment cannot succeed.
char *bounce_map(struct device *dev, char *buffer, size_t size, int dir)
{
	const u64 mask = segment_boundary(dev);
	// The pool's place relative to the device's segment boundary, counted in slabs, so that the
	// crossing test works on bus positions rather than pool indexes.
	const unsigned long offset_slots =
		((__pa(bounce_start) & mask) + BOUNCE_SLAB_SIZE - 1) >> BOUNCE_SLAB_SHIFT;
	const unsigned long max_slots = (mask >> BOUNCE_SLAB_SHIFT) + 1;
	const unsigned long nslots = slabs_for(size);
	// Mappings of more than a page start on a page boundary.
	const unsigned long stride = size > PAGE_SIZE ? 2 : 1;
	const unsigned long count = bounce_slab_count;
	unsigned long index;
	{
		irqsave_guard guard(bounce_lock);
		index = ALIGN((unsigned long)bounce_next, stride);
		if (index >= count)
			index = 0;
		const unsigned long wrap = index;
		// Steps to the next candidate, wrapping at the end of the pool; false means the search is
		// back where it began.
		auto advance = [&] {
			index += stride;
			if (index >= count)
				index = 0;
			return index != wrap;
		};
		for (;;) {
			bool room = true;
			// Skips starts from which the run would cross the device's segment boundary. This goes
			// through advance too, so the search ends even when no start is suitable.
			while (room && span_crosses_boundary(index, nslots, offset_slots, max_slots))
				room = advance();
			if (!room)
				return nullptr;
			if (bounce_free_runs[index] >= nslots)
				break;
			if (!advance())
				return nullptr;
		}
		// Zero the claimed slabs before the lock is dropped, so that no other search can take
		// them.
		for (unsigned long i = index; i < index + nslots; i++)
			bounce_free_runs[i] = 0;
		u32 run = 0;
		// Free slabs just before the claim still count the ones now taken. If slabs 0 to 3 are
		// free and 4 is claimed, they are renumbered 4, 3, 2, 1. The walk stops at a taken slab or
		// the segment before.
		for (long i = (long)index - 1; i >= 0 && !ends_segment(i) && bounce_free_runs[i]; i--)
			bounce_free_runs[i] = ++run;
		bounce_next = index + nslots < count ? (u32)(index + nslots) : 0;
	}
	// The run already belongs to this call, so its entries can be written without the lock.
	for (unsigned long i = 0; i < nslots; i++)
		bounce_orig[index + i] = buffer ? buffer + (i << BOUNCE_SLAB_SHIFT) : nullptr;
	char *slabs = bounce_start + (index << BOUNCE_SLAB_SHIFT);
	if (buffer && (dir == DMA_BIDIRECTIONAL || dir == DMA_TO_DEVICE))
		memcpy(slabs, buffer, size);
	return slabs;
}

// Copies the device's data back when the direction calls for it, then returns the slabs. The
// address must be the start of the mapping, since index and size alone determine what is freed.
void bounce_unmap(struct device *dev, char *slabs, size_t size, int dir)
{
	const unsigned long index = (unsigned long)(slabs - bounce_start) >> BOUNCE_SLAB_SHIFT;
	const unsigned long nslots = slabs_for(size);
	if (WARN_ON(index + nslots > bounce_slab_count))
		return;
	// The copy comes before the freeing: once the runs are nonzero, another mapping may take and
	// overwrite the slabs.
	char *orig = bounce_orig[index];
	if (orig && (dir == DMA_BIDIRECTIONAL || dir == DMA_FROM_DEVICE))
		memcpy(orig, slabs, size);
	irqsave_guard guard(bounce_lock);
	const unsigned long segment_end = ALIGN(index + 1, BOUNCE_SEGMENT_SLABS);
	// Joins the free run that follows, unless the mapping ends its segment. If slabs 4 and 5 are
	// freed and slab 6 counts 3, slab 5 becomes 4 and slab 4 becomes 5; free slabs before them
	// then count on from 6.
	u32 run = index + nslots < segment_end ? bounce_free_runs[index + nslots] : 0;
	for (long i = (long)(index + nslots) - 1; i >= (long)index; i--)
		bounce_free_runs[i] = ++run;
	for (long i = (long)index - 1; i >= 0 && !ends_segment(i) && bounce_free_runs[i]; i--)
		bounce_free_runs[i] = ++run;
}

void bounce_sync(struct device *dev, char *slabs, size_t size, int dir, sync_target target)
{
	char *orig = bounce_orig[(unsigned long)(slabs - bounce_start) >> BOUNCE_SLAB_SHIFT];
	// Coherent memory from the pool stands for no buffer.
	if (!orig)
		return;
	// The table gives the buffer address for the slab's start; the low address bits add the offset
	// inside the slab, which a range sync may have.
	orig += (unsigned long)slabs & (BOUNCE_SLAB_SIZE - 1);
	if (target == sync_target::cpu) {
		// Data flow toward the CPU only if the device may have written. A to-device mapping needs
		// no copy here, and any other direction value is a caller bug.
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			memcpy(orig, slabs, size);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
	} else {
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
			memcpy(slabs, orig, size);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
	}
}

// Reports a full pool. It panics only if the caller allows it, the request is larger than the
// overflow buffer and the direction is a real transfer; otherwise the caller goes on with its own
// fallback.
void bounce_exhausted(struct device *dev, size_t size, int dir, bool may_panic)
{
	printk(KERN_ERR "DMA: Out of SW-IOMMU space for %zu bytes at device %s\n", size, dev ? dev->bus_id : "?");
	if (size <= BOUNCE_OVERFLOW_SIZE || !may_panic)
		return;
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		panic("DMA: Memory would be corrupted\n");
	if (dir == DMA_TO_DEVICE)
		panic("DMA: Random memory would be DMAed\n");
}

void single_sync(struct device *dev, dma_addr_t bus, size_t size, int dir, sync_target target)
{
	BUG_ON(dir == DMA_NONE);
	char *p = (char *)__va(bus);
	// A direct mapping lies outside the pool and needs no copy, so callers may sync without
	// knowing which kind they hold.
	if (in_pool(p))
		bounce_sync(dev, p, size, dir, target);
}

void sg_sync(struct device *dev, struct scatterlist *sg, int nelems, int dir, sync_target target)
{
	BUG_ON(dir == DMA_NONE);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nelems, i) {
		// An entry whose bus address differs from its own memory was bounced. Page and offset must
		// therefore stay unchanged between map and unmap.
		if (s->dma_address != __pa(sg_virt(s)))
			bounce_sync(dev, (char *)__va(s->dma_address), s->dma_length, dir, target);
	}
}

} // namespace

EXTERN_C_BEGIN

int swiotlb_option(char *str)
{
	// Accepts a slab count, "force", or both separated by a comma. The count is rounded up to
	// whole segments, and "force" bounces mappings that the device could reach directly.
	if (isdigit((unsigned char)*str)) {
		bounce_slab_count = simple_strtoull(str, &str, 0);
		bounce_slab_count = ALIGN(bounce_slab_count, (u64)BOUNCE_SEGMENT_SLABS);
	}
	if (*str == ',')
		++str;
	if (!strcmp(str, "force"))
		bounce_forced = 1;
	return 1;
}

void __init swiotlb_init(size_t size)
{
	// A count from the command line wins over the size passed in.
	if (!bounce_slab_count)
		bounce_slab_count = ALIGN((u64)(size >> BOUNCE_SLAB_SHIFT), (u64)BOUNCE_SEGMENT_SLABS);
	const unsigned long bytes = bounce_slab_count << BOUNCE_SLAB_SHIFT;
	// An oversized pool takes the same path as a failed allocation and panics.
	void *pool = bounce_slab_count <= bounce_max_slabs ? bootmem_alloc_low_nopanic(bytes, PAGE_SIZE, 0) : nullptr;
	if (!pool)
		panic("Cannot allocate SWIOTLB buffer");
	bounce_start = (char *)pool;
	bounce_end = bounce_start + bytes;
	// The bookkeeping is the processor's: it may lie anywhere, best above
	// the DMA zone.
	bounce_free_runs = (u32 *)bootmem_alloc(bounce_slab_count * sizeof(u32), 128, 16ul << 20);
	bounce_orig = (char **)bootmem_alloc(bounce_slab_count * sizeof(char *), 128, 16ul << 20);
	for (u64 i = 0; i < bounce_slab_count; i++) {
		// The first slab of a segment counts the whole segment and the last counts 1, which
		// describes a pool with everything free.
		bounce_free_runs[i] = BOUNCE_SEGMENT_SLABS - (u32)(i % BOUNCE_SEGMENT_SLABS);
		bounce_orig[i] = nullptr;
	}
	bounce_next = 0;
	bounce_overflow = (char *)bootmem_alloc_low_nopanic(BOUNCE_OVERFLOW_SIZE, 0, 0);
	if (!bounce_overflow)
		panic("Cannot allocate SWIOTLB overflow buffer!\n");
	printk(KERN_INFO "Placing software IO TLB between 0x%lx - 0x%lx\n", __pa(bounce_start), __pa(bounce_end));
}

// Returns the buffer's own address when the device can reach all of it, otherwise that of a bounce
// copy. On a full pool the result may be the overflow buffer, so callers must test it with
// swiotlb_dma_mapping_error.
dma_addr_t swiotlb_map_single_attrs(struct device *dev, void *ptr, size_t size, int dir, unsigned long)
{
	BUG_ON(dir == DMA_NONE);
	dma_addr_t bus = __pa(ptr);
	if (!bounce_forced && !needs_bounce(dev, bus, size))
		return bus;
	char *map = bounce_map(dev, (char *)ptr, size, dir);
	if (!map) {
		bounce_exhausted(dev, size, dir, true);
		map = bounce_overflow;
	}
	bus = __pa(map);
	if (needs_bounce(dev, bus, 0))
		panic("map_single: bounce buffer is not DMA'ble");
	return bus;
}
EXPORT_SYMBOL(swiotlb_map_single_attrs);

dma_addr_t swiotlb_map_single(struct device *dev, void *ptr, size_t size, int dir)
{
	return swiotlb_map_single_attrs(dev, ptr, size, dir, 0);
}
EXPORT_SYMBOL(swiotlb_map_single);

void swiotlb_unmap_single_attrs(struct device *dev, dma_addr_t bus, size_t size, int dir, unsigned long)
{
	BUG_ON(dir == DMA_NONE);
	char *p = (char *)__va(bus);
	// Direct mappings and the overflow buffer are not in the pool, so there is nothing to copy or
	// free for them.
	if (in_pool(p))
		bounce_unmap(dev, p, size, dir);
}
EXPORT_SYMBOL(swiotlb_unmap_single_attrs);

void swiotlb_unmap_single(struct device *dev, dma_addr_t bus, size_t size, int dir)
{
	swiotlb_unmap_single_attrs(dev, bus, size, dir, 0);
}
EXPORT_SYMBOL(swiotlb_unmap_single);

void swiotlb_sync_single_for_cpu(struct device *dev, dma_addr_t bus, size_t size, int dir)
{
	single_sync(dev, bus, size, dir, sync_target::cpu);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_cpu);

void swiotlb_sync_single_for_device(struct device *dev, dma_addr_t bus, size_t size, int dir)
{
	single_sync(dev, bus, size, dir, sync_target::device);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_device);

void swiotlb_sync_single_range_for_cpu(struct device *dev, dma_addr_t bus, unsigned long offset, size_t size,
				       int dir)
{
	single_sync(dev, bus + offset, size, dir, sync_target::cpu);
}
EXPORT_SYMBOL(swiotlb_sync_single_range_for_cpu);

void swiotlb_sync_single_range_for_device(struct device *dev, dma_addr_t bus, unsigned long offset, size_t size,
					  int dir)
{
	single_sync(dev, bus + offset, size, dir, sync_target::device);
}
EXPORT_SYMBOL(swiotlb_sync_single_range_for_device);

// Maps the whole list or none of it: the result is nelems, or 0 after the entries already mapped
// have been released.
int swiotlb_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nelems, int dir, unsigned long)
{
	BUG_ON(dir == DMA_NONE);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nelems, i) {
		char *addr = (char *)sg_virt(s);
		dma_addr_t bus = __pa(addr);
		if (bounce_forced || needs_bounce(dev, bus, s->length)) {
			char *map = bounce_map(dev, addr, s->length, dir);
			if (!map) {
				// Nothing mapped is left behind, and the slabs'
				// contents are not copied over the callers' buffers.
				bounce_exhausted(dev, s->length, dir, false);
				// Just the first i entries have addresses set by this call, and the to-device
				// direction is what keeps unmap from copying back.
				swiotlb_unmap_sg_attrs(dev, sg, i, DMA_TO_DEVICE, 0);
				sg[0].dma_length = 0;
				return 0;
			}
			s->dma_address = __pa(map);
		} else {
			s->dma_address = bus;
		}
		s->dma_length = s->length;
	}
	return nelems;
}
EXPORT_SYMBOL(swiotlb_map_sg_attrs);

int swiotlb_map_sg(struct device *dev, struct scatterlist *sg, int nelems, int dir)
{
	return swiotlb_map_sg_attrs(dev, sg, nelems, dir, 0);
}
EXPORT_SYMBOL(swiotlb_map_sg);

void swiotlb_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nelems, int dir, unsigned long)
{
	BUG_ON(dir == DMA_NONE);
	struct scatterlist *s;
	int i;
	for_each_sg(sg, s, nelems, i) {
		if (s->dma_address != __pa(sg_virt(s)))
			bounce_unmap(dev, (char *)__va(s->dma_address), s->dma_length, dir);
	}
}
EXPORT_SYMBOL(swiotlb_unmap_sg_attrs);

void swiotlb_unmap_sg(struct device *dev, struct scatterlist *sg, int nelems, int dir)
{
	swiotlb_unmap_sg_attrs(dev, sg, nelems, dir, 0);
}
EXPORT_SYMBOL(swiotlb_unmap_sg);

void swiotlb_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, int dir)
{
	sg_sync(dev, sg, nelems, dir, sync_target::cpu);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_cpu);

void swiotlb_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, int dir)
{
	sg_sync(dev, sg, nelems, dir, sync_target::device);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_device);

void *swiotlb_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flags)
{
	const unsigned int order = pages_order(size);
	// Tries ordinary DMA-zone pages first; an order the page allocator cannot serve goes straight
	// to the pool.
	char *ret = order < MAX_ORDER ? (char *)__get_free_pages(flags | GFP_ZONE_DMA, order) : nullptr;
	if (ret && needs_bounce(dev, __pa(ret), size)) {
		free_pages((unsigned long)ret, order);
		ret = nullptr;
	}
	if (!ret) {
		// The null buffer marks the slabs as standing for no memory, so later syncs and the unmap
		// copy nothing.
		ret = bounce_map(dev, nullptr, size, DMA_FROM_DEVICE);
		// No device will be given the overflow buffer: a failed
		// allocation is only reported.
		if (!ret) {
			bounce_exhausted(dev, size, DMA_FROM_DEVICE, false);
			return nullptr;
		}
	}
	memset(ret, 0, size);
	dma_addr_t bus = __pa(ret);
	// Pages have passed this test already, so it decides for pool slabs, which were chosen without
	// looking at the device's mask.
	if (needs_bounce(dev, bus, size)) {
		printk("hwdev DMA mask = 0x%016Lx, dev_addr = 0x%016Lx\n", (unsigned long long)device_mask(dev),
		       (unsigned long long)bus);
		panic("swiotlb_alloc_coherent: allocated memory is out of range for device");
	}
	*dma_handle = bus;
	return ret;
}
EXPORT_SYMBOL(swiotlb_alloc_coherent);

void swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	WARN_ON(irqs_disabled());
	// The address tells where the memory came from. Size must be the one allocated, as it gives
	// both the slab count and the page order.
	if (in_pool((char *)vaddr))
		swiotlb_unmap_single(dev, dma_handle, size, DMA_TO_DEVICE);
	else
		free_pages((unsigned long)vaddr, pages_order(size));
}
EXPORT_SYMBOL(swiotlb_free_coherent);

int swiotlb_dma_mapping_error(struct device *, dma_addr_t bus) { return bus == __pa(bounce_overflow); }
EXPORT_SYMBOL(swiotlb_dma_mapping_error);

// The pool must lie wholly within the mask, or a bounced buffer could itself be out of reach.
int swiotlb_dma_supported(struct device *, u64 mask) { return __pa(bounce_end - 1) <= mask; }
EXPORT_SYMBOL(swiotlb_dma_supported);

EXTERN_C_END

__setup("swiotlb=", swiotlb_option);
