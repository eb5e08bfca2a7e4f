// The network layer's copy-offload client: it takes every memory-copy
// channel the DMA engine offers, one slot each, and gives each online
// processor one of them, the processors shared out evenly in order.
#include <net/netdma.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/dmaengine.h>
#include <quarn/export.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/rcupdate.h>
#include <quarn/slab.h>
#include <quarn/smp.h>
#include <quarn/spinlock.h>
#include "dev_internal.h"

namespace {

struct net_dma_state {
	struct dma_client client;
	spinlock_t lock;
	struct dma_chan **channels; // one slot per possible processor
	unsigned long *used;	    // the slots that hold a channel
	int slots;
	int taken; // channels held, read without the lock by the softirq
};
net_dma_state net_dma = {.lock = __SPIN_LOCK_UNLOCKED(net_dma.lock)};

// net_dma.lock is held.
void rebalance(void)
{
	int n = 0;
	for (int i = 0; i < net_dma.slots; i++)
		n += test_bit(i, net_dma.used);
	int cpu;
	if (!n) {
		for_each_online_cpu(cpu)
			rcu_assign_pointer(softnet_of(cpu)->net_dma, nullptr);
		return;
	}
	int online = 0;
	for_each_online_cpu(cpu)
		online++;
	int per = online / n, extra = online % n;
	int slot = -1, left = 0, index = -1;
	for_each_online_cpu(cpu) {
		while (!left) {
			do
				slot++;
			while (!test_bit(slot, net_dma.used));
			index++;
			left = per + (index < extra);
		}
		rcu_assign_pointer(softnet_of(cpu)->net_dma, net_dma.channels[slot]);
		left--;
	}
}

enum dma_client_answer net_dma_event(struct dma_client *client, struct dma_chan *chan, enum dma_chan_event event)
{
	spin_guard g(net_dma.lock);
	int found = -1, empty = -1;
	for (int i = 0; i < net_dma.slots; i++) {
		if (net_dma.channels[i] == chan)
			found = i;
		else if (!net_dma.channels[i] && empty < 0)
			empty = i;
	}
	switch (event) {
	case DMA_CHAN_AVAILABLE:
		if (found >= 0 || empty < 0)
			return DMA_CLIENT_PASS;
		net_dma.channels[empty] = chan;
		set_bit(empty, net_dma.used);
		WRITE_ONCE(net_dma.taken, net_dma.taken + 1);
		rebalance();
		return DMA_CLIENT_TAKE;
	case DMA_CHAN_REMOVED:
		if (found < 0)
			return DMA_CLIENT_PASS;
		net_dma.channels[found] = nullptr;
		clear_bit(found, net_dma.used);
		WRITE_ONCE(net_dma.taken, net_dma.taken - 1);
		rebalance();
		return DMA_CLIENT_TAKE;
	}
	return DMA_CLIENT_PASS;
}

} // namespace

EXTERN_C_BEGIN

struct dma_chan *softnet_dma_take(void)
{
	// A channel withdrawn meanwhile stays valid until a grace period ends.
	rcu_read_lock();
	struct dma_chan *chan = rcu_dereference(softnet_of(smp_processor_id())->net_dma);
	if (chan)
		dma_chan_get(chan);
	rcu_read_unlock();
	return chan;
}
EXPORT_SYMBOL(softnet_dma_take);

bool softnet_dma_present(void) { return rcu_dereference(softnet_of(smp_processor_id())->net_dma) != nullptr; }
EXPORT_SYMBOL(softnet_dma_present);

void net_dma_issue_pending(void)
{
	// Every receive softirq ends here; most machines have no channel.
	if (!READ_ONCE(net_dma.taken))
		return;
	rcu_read_lock();
	for (int i = 0; i < net_dma.slots; i++) {
		struct dma_chan *chan = rcu_dereference(net_dma.channels[i]);
		if (chan)
			chan->device->issue_pending(chan);
	}
	rcu_read_unlock();
}

void net_dma_init(void)
{
	int slots = nr_cpu_ids;
	net_dma.channels = static_cast<struct dma_chan **>(kcalloc(slots, sizeof(struct dma_chan *), GFP_KERNEL));
	net_dma.used = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(slots), sizeof(unsigned long), GFP_KERNEL));
	if (!net_dma.channels || !net_dma.used) {
		kfree(net_dma.channels);
		kfree(net_dma.used);
		net_dma.channels = nullptr;
		printk(KERN_NOTICE "netdev_dma: no memory for net_dma.channels\n");
		return;
	}
	net_dma.slots = slots;
	net_dma.client.event_callback = net_dma_event;
	dma_cap_set(DMA_MEMCPY, &net_dma.client.cap_mask);
	dma_async_client_register(&net_dma.client);
	dma_async_client_chan_request(&net_dma.client);
}

EXTERN_C_END
