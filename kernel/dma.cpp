// The ISA DMA channel registry. A channel is claimed by swapping its busy
// word, so two drivers racing for one see exactly one winner without a lock.
#include <quarn/dma.h>
#include <quarn/atomic.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>

namespace {

struct dma_chan {
	atomic_t busy;
	const char *device_id; // written by the winner of busy
};

// Channel 4 links the two controllers and is never free.
constinit struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr},
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(1), "cascade"}, {ATOMIC_INIT(0), nullptr},
	{ATOMIC_INIT(0), nullptr}, {ATOMIC_INIT(0), nullptr},
};

} // namespace

extern "C" {

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (atomic_xchg(&dma_chan_busy[dmanr].busy, 1))
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}
EXPORT_SYMBOL(request_dma);

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (!atomic_xchg(&dma_chan_busy[dmanr].busy, 0))
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}
EXPORT_SYMBOL(free_dma);

int proc_dma_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < MAX_DMA_CHANNELS; i++)
		if (atomic_read(&dma_chan_busy[i].busy)) {
			// A claim just won may not have its name stored yet.
			const char *id = dma_chan_busy[i].device_id;
			seq_printf(m, "%2d: %s\n", i, id ? id : "");
		}
	return 0;
}

} // extern "C"
