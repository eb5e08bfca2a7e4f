// The test image's memory-copy DMA provider. Its addresses are physical
// ones reached through the kernel's direct map; a copy is queued when
// submitted and done when a channel is told to issue what is pending (the
// channels share one queue).
#include "dma_test_channel.h"
#include <asm/page.h>
#include <quarn/dmaengine.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/platform_device.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>

namespace {

// Copies run here in two steps: prep_memcpy wraps the addresses in an allocated test_copy and
// submit numbers it and queues it, then issue_pending drains the queue with memcpy and frees each
// record. The queue, the cookies and the counters all live in engine, and its lock guards them
// while copies are submitted, run or polled. dma_test_channel_add wipes engine and builds it up
// again before registering, so it has to come before any other use.
struct test_copy {
	struct dma_async_tx_descriptor tx;
	struct list_head node;
	dma_addr_t dest, src;
	size_t len;
	dma_cookie_t cookie;
};

struct test_engine {
	struct platform_device *pdev;
	struct dma_device device;
	struct dma_chan chan[4];
	// Copies are submitted from the receive softirq and from readers.
	bh_spinlock_t lock;
	struct list_head queued;
	dma_cookie_t last_issued, last_done;
	unsigned long copies, bytes;
};
test_engine engine;

// Mapping hands back the physical address unchanged, which is the form issue_pending needs for
// __va.
dma_addr_t map_direct(struct device *, u64 phys, size_t, int) { return phys; }
struct dma_mapping_ops direct_ops = {.map_single = map_direct, .is_phys = 1};

dma_cookie_t submit(struct dma_async_tx_descriptor *tx)
{
	auto *c = container_of(tx, struct test_copy, tx);
	spin_bh_guard g(engine.lock);
	// A negative cookie would read as an error to the caller, so numbering starts over at 1
	// instead of going below zero. The wipe at registration makes the first cookie 1.
	dma_cookie_t cookie = engine.last_issued + 1;
	if (cookie < 0)
		cookie = 1;
	engine.last_issued = c->cookie = cookie;
	list_add_tail(&c->node, &engine.queued);
	return cookie;
}

struct dma_async_tx_descriptor *prep_memcpy(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src, size_t len,
					    unsigned long)
{
	// Submissions also come from softirq context, where an allocation may not sleep.
	auto *c = static_cast<struct test_copy *>(kzalloc(sizeof(struct test_copy), GFP_ATOMIC));
	if (!c)
		return nullptr;
	dma_async_tx_descriptor_init(&c->tx, chan);
	c->tx.tx_submit = submit;
	c->dest = dest;
	c->src = src;
	c->len = len;
	return &c->tx;
}

void issue_pending(struct dma_chan *)
{
	spin_bh_guard g(engine.lock);
	while (!list_empty(&engine.queued)) {
		// submit appends at the tail, so the head is the oldest copy and last_done advances in
		// cookie order.
		auto *c = list_first_entry(&engine.queued, struct test_copy, node);
		list_del(&c->node);
		memcpy(__va(c->dest), __va(c->src), c->len);
		engine.last_done = c->cookie;
		engine.copies++;
		engine.bytes += c->len;
		kfree(c);
	}
}

// A cookie is done when it is not after the last completed one.
enum dma_status is_tx_complete(struct dma_chan *, dma_cookie_t cookie, dma_cookie_t *last, dma_cookie_t *used)
{
	spin_bh_guard g(engine.lock);
	if (last)
		*last = engine.last_done;
	if (used)
		*used = engine.last_issued;
	// With last_done at 5, cookie 7 gives 2 and is still in progress, while cookie 5 gives 0 and
	// is done.
	return cookie - engine.last_done > 0 ? DMA_IN_PROGRESS : DMA_SUCCESS;
}

int alloc_resources(struct dma_chan *, struct dma_client *) { return 1; }
// Draining the queue runs and frees whatever is still waiting before the channel goes away.
void free_resources(struct dma_chan *) { issue_pending(nullptr); }

} // namespace

EXTERN_C_BEGIN

int dma_test_channel_add(int channels)
{
	if (channels < 1 || channels > 4)
		return -EINVAL;
	struct platform_device *pdev = platform_device_register_simple("dma-test", -1, nullptr, 0);
	if (IS_ERR(pdev))
		return (int)PTR_ERR(pdev);
	pdev->dev.archdata.dma_ops = &direct_ops;
	// The wipe clears counters and cookies of an earlier registration, so the pointer, lock and
	// list head are set after it.
	engine = {};
	engine.pdev = pdev;
	bh_spin_lock_init(&engine.lock);
	INIT_LIST_HEAD(&engine.queued);
	struct dma_device *d = &engine.device;
	INIT_LIST_HEAD(&d->channels);
	dma_cap_set(DMA_MEMCPY, &d->cap_mask);
	d->dev = &pdev->dev;
	d->alloc_chan_resources = alloc_resources;
	d->free_chan_resources = free_resources;
	d->prep_memcpy = prep_memcpy;
	d->is_tx_complete = is_tx_complete;
	d->issue_pending = issue_pending;
	for (int i = 0; i < channels; i++) {
		engine.chan[i].device = d;
		list_add_tail(&engine.chan[i].device_node, &d->channels);
	}
	int rc = dma_async_device_register(d);
	if (rc) {
		platform_device_unregister(pdev);
		// A null pdev turns a later remove into a no-op.
		engine.pdev = nullptr;
	}
	return rc;
}

void dma_test_channel_remove(void)
{
	if (!engine.pdev)
		return;
	// The DMA device points at the platform device's dev, so it has to go first.
	dma_async_device_unregister(&engine.device);
	platform_device_unregister(engine.pdev);
	engine.pdev = nullptr;
}

struct dma_chan *dma_test_channel(int i) { return i >= 0 && i < 4 ? &engine.chan[i] : nullptr; }

unsigned long dma_test_channel_copies(void) { return engine.copies; }
unsigned long dma_test_channel_bytes(void) { return engine.bytes; }

EXTERN_C_END
