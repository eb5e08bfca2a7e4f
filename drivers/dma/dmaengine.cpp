// The DMA engine core: the providers' devices and channels, the clients
// that are offered channels, channel references counted per processor
// until a device goes away, the copy calls and the wait for a cookie.
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/dmaengine.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/smp.h>

// Matches clients with the channels of registered devices, counts who holds each channel, and
// submits memory copies. Both registration of a device and a client's request lead to
// dma_client_chan_alloc, where the client's event_callback decides whether a reference is taken.
// One mutex guards the two lists and is held across those callbacks, so a callback must not call
// back into the register, unregister or request functions. References live in per-processor
// counters until the device is unregistered, then move to a shared kref whose last put releases
// the channel. Device removal blocks until the channel and device-record references are gone.
static DEFINE_MUTEX(dma_list_mutex);
static LIST_HEAD(dma_device_list);
static LIST_HEAD(dma_client_list);
static int dma_next_dev_id;

static struct dma_chan *to_dma_chan(struct device *dev) { return container_of(dev, struct dma_chan, dev); }

static ssize_t show_memcpy_count(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dma_chan *chan = to_dma_chan(dev);
	unsigned long count = 0;
	int i;
	// Walks possible rather than online processors, so counts made on a processor since taken
	// offline still show. No lock is held, so the total is a snapshot.
	for_each_possible_cpu(i)
		count += per_cpu_ptr(chan->local, i)->memcpy_count;
	return sprintf(buf, "%lu\n", count);
}

static ssize_t show_bytes_transferred(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dma_chan *chan = to_dma_chan(dev);
	unsigned long count = 0;
	int i;
	for_each_possible_cpu(i)
		count += per_cpu_ptr(chan->local, i)->bytes_transferred;
	return sprintf(buf, "%lu\n", count);
}

static ssize_t show_in_use(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct dma_chan *chan = to_dma_chan(dev);
	int in_use = 0;
	if (chan->slow_ref) {
		in_use = atomic_read(&chan->refcount.refcount) > 1;
	} else {
		irq_off_guard g; // stay on this processor
		in_use = per_cpu_ptr(chan->local, smp_processor_id())->refcount > 0;
	}
	return sprintf(buf, "%d\n", in_use);
}

// The show functions read chan->local, so the device record must be removed before the
// per-processor block is freed. The empty entry ends the table.
static struct device_attribute dma_attrs[] = {
	__ATTR(memcpy_count, 0444, show_memcpy_count, nullptr),
	__ATTR(bytes_transferred, 0444, show_bytes_transferred, nullptr),
	__ATTR(in_use, 0444, show_in_use, nullptr),
	{},
};

static void dma_async_device_cleanup(struct kref *kref)
{
	struct dma_device *device = container_of(kref, struct dma_device, refcount);
	complete(&device->done);
}

// Runs when the last reference to a channel's device record goes, and drops the device reference
// that registration took for that record.
static void dma_dev_release(struct device *dev)
{
	struct dma_chan *chan = to_dma_chan(dev);
	kref_put(&chan->device->refcount, dma_async_device_cleanup);
}

static struct dev_class dma_devclass = {
	.name = "dma",
	.dev_attrs = dma_attrs,
	.dev_release = dma_dev_release,
};

EXTERN_C_BEGIN

void dma_chan_cleanup(struct kref *kref)
{
	// Reached only through the shared count, so never while the channel still counts per
	// processor. The device reference is put last, because that put may wake the unregistering
	// thread, after which the provider may free the channel.
	struct dma_chan *chan = container_of(kref, struct dma_chan, refcount);
	chan->device->free_chan_resources(chan);
	// The class device is gone and no processor counts here any more.
	free_percpu(chan->local);
	chan->local = nullptr;
	kref_put(&chan->device->refcount, dma_async_device_cleanup);
}

// With interrupts off, the increment can neither move to another processor nor be split by a
// handler on this one. The caller must already know that the channel is live, since nothing here
// checks it.
void dma_chan_get(struct dma_chan *chan)
{
	if (chan->slow_ref) {
		kref_get(&chan->refcount);
	} else {
		irq_off_guard g;
		per_cpu_ptr(chan->local, smp_processor_id())->refcount++;
	}
}

void dma_chan_put(struct dma_chan *chan)
{
	// A per-processor put never tests for zero: a reference taken on one processor may be dropped
	// on another, so a single counter says nothing and only the sum counts. Once slow_ref is set,
	// the last put runs dma_chan_cleanup, and with it the provider's free_chan_resources, in the
	// caller's context.
	if (chan->slow_ref) {
		kref_put(&chan->refcount, dma_chan_cleanup);
	} else {
		irq_off_guard g;
		per_cpu_ptr(chan->local, smp_processor_id())->refcount--;
	}
}

// After the grace period no processor takes a per-processor reference:
// their sum joins the shared count, and the bias added at removal goes.
void dma_chan_free_rcu(struct rcu_head *rcu)
{
	struct dma_chan *chan = container_of(rcu, struct dma_chan, rcu);
	long bias = 0x7FFFFFFF;
	int i;
	for_each_possible_cpu(i)
		bias -= per_cpu_ptr(chan->local, i)->refcount;
	// Example: the shared count began at 1 and got the bias, and two processors hold 3 and -1. The
	// sum 2 is kept back from the subtraction, leaving 1 + 2 = 3. The put below drops the initial
	// one, so 2 remain for the holders; with no holders it would run the cleanup at once.
	atomic_sub(static_cast<int>(bias), &chan->refcount.refcount);
	kref_put(&chan->refcount, dma_chan_cleanup);
}

static void dma_chan_release(struct dma_chan *chan)
{
	// The bias goes in before slow_ref is set, so shared puts made before the per-processor sum is
	// folded in cannot bring the count to zero.
	atomic_add(0x7FFFFFFF, &chan->refcount.refcount);
	chan->slow_ref = 1;
	call_rcu(&chan->rcu, dma_chan_free_rcu);
}

static int client_fits(struct dma_client *client, struct dma_device *device)
{
	// Only the first word of the mask is compared, cut to the defined types. A client needing 101
	// in binary fits a device with 111 but not one with 011; a client that needs nothing fits any
	// device.
	unsigned long need = client->cap_mask.bits[0] & ((1ul << DMA_TX_TYPE_END) - 1);
	return (device->cap_mask.bits[0] & need) == need;
}

// Offers every fitting channel to the client; dma_list_mutex is held.
static void dma_client_chan_alloc(struct dma_client *client)
{
	struct dma_device *device;
	list_for_each_entry(device, &dma_device_list, global_node) {
		// A slave client that names a dma_dev is offered channels of that device alone; a null
		// dma_dev leaves the choice open.
		if (client->slave && client->slave->dma_dev && client->slave->dma_dev != device->dev)
			continue;
		if (!client_fits(client, device))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) {
			// A null local marks a channel that registration could not set up; it has no counters
			// to take a reference in.
			if (!chan->local)
				continue;
			if (device->alloc_chan_resources(chan, client) < 0)
				continue;
			switch (client->event_callback(client, chan, DMA_CHAN_AVAILABLE)) {
			case DMA_CLIENT_TAKE:
				// Each take adds a reference, even if the client already holds this channel from
				// an earlier offer. The client must therefore answer a repeated offer with that in
				// mind.
				dma_chan_get(chan);
				chan->client_count++;
				break;
			case DMA_CLIENT_STOP:
				return;
			default:
				break;
			}
		}
	}
}

// Tells every client that chan goes; those that held it drop it.
static void dma_clients_notify_removed(struct dma_chan *chan)
{
	struct dma_client *client;
	// A client must answer DMA_CLIENT_TAKE here only if it holds the channel, since that answer
	// drops a reference. The put still works on the per-processor counter, because
	// dma_chan_release comes afterwards.
	list_for_each_entry(client, &dma_client_list, global_node)
		if (client->event_callback(client, chan, DMA_CHAN_REMOVED) == DMA_CLIENT_TAKE) {
			dma_chan_put(chan);
			chan->client_count--;
		}
}

enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
	unsigned long dma_sync_wait_timeout = jiffies + msecs_to_jiffies(5000);
	enum dma_status status;
	// Pushes queued work to the hardware first; otherwise the poll below could wait for a copy
	// that was never started. The loop spins without sleeping for up to five seconds.
	chan->device->issue_pending(chan);
	do {
		status = chan->device->is_tx_complete(chan, cookie, nullptr, nullptr);
		if (time_after_eq(jiffies, dma_sync_wait_timeout)) {
			printk(KERN_ERR "dma_sync_wait_timeout!\n");
			return DMA_ERROR;
		}
	} while (status == DMA_IN_PROGRESS);
	return status;
}

void dma_async_client_register(struct dma_client *client)
{
	BUG_ON(dma_has_cap(DMA_SLAVE, client->cap_mask) && !client->slave);
	mutex_guard g(dma_list_mutex);
	// Registration alone offers nothing. The client sees channels when it calls
	// dma_async_client_chan_request or when a device is registered later.
	list_add_tail(&client->global_node, &dma_client_list);
}

void dma_async_client_unregister(struct dma_client *client)
{
	if (!client)
		return;
	mutex_guard g(dma_list_mutex);
	struct dma_device *device;
	// Only devices still on the list are walked. References to a channel of a device already taken
	// off it have to be dropped by the client itself.
	list_for_each_entry(device, &dma_device_list, global_node) {
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node)
			if (client->event_callback(client, chan, DMA_CHAN_REMOVED) == DMA_CLIENT_TAKE) {
				dma_chan_put(chan);
				chan->client_count--;
			}
	}
	list_del(&client->global_node);
}

void dma_async_client_chan_request(struct dma_client *client)
{
	mutex_guard g(dma_list_mutex);
	dma_client_chan_alloc(client);
}

int dma_async_device_register(struct dma_device *device)
{
	if (!device)
		return -ENODEV;
	// A provider without the operations its capabilities need is a bug.
	BUG_ON(dma_has_cap(DMA_MEMCPY, device->cap_mask) && !device->prep_memcpy);
	BUG_ON(dma_has_cap(DMA_XOR, device->cap_mask) && !device->prep_xor);
	BUG_ON(dma_has_cap(DMA_ZERO_SUM, device->cap_mask) && !device->prep_zero_sum);
	BUG_ON(dma_has_cap(DMA_MEMSET, device->cap_mask) && !device->prep_memset);
	BUG_ON(dma_has_cap(DMA_INTERRUPT, device->cap_mask) && !device->prep_interrupt);
	BUG_ON(dma_has_cap(DMA_SLAVE, device->cap_mask) && (!device->prep_slave_sg || !device->terminate_all));
	BUG_ON(!device->alloc_chan_resources || !device->free_chan_resources ||
	       !device->is_tx_complete || !device->issue_pending || !device->dev);

	init_completion(&device->done);
	// The device count starts at 1 for the registration itself, and each usable channel adds two:
	// one for its device record, one for its own kref. Two such channels make 1 + 2 * 2 = 5.
	kref_init(&device->refcount);
	{
		mutex_guard g(dma_list_mutex);
		device->dev_id = dma_next_dev_id++;
	}
	int chancnt = 0;
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->local = alloc_percpu(struct dma_chan_percpu);
		// A channel without counters is skipped rather than failing the device. It gets no number,
		// so the ids of the others stay consecutive.
		if (!chan->local)
			continue;
		chan->chan_id = chancnt++;
		device_initialize(&chan->dev);
		chan->dev.cls = &dma_devclass;
		chan->dev.parent = device->dev;
		int rc = dev_set_name(&chan->dev, "dma%dchan%d", device->dev_id, chan->chan_id);
		// Taken before anything can fail, because put_device on the error path ends in
		// dma_dev_release, which drops one.
		kref_get(&device->refcount);
		if (!rc)
			rc = device_add(&chan->dev);
		if (rc) {
			// This channel's own reference goes with its device record.
			put_device(&chan->dev);
			free_percpu(chan->local);
			chan->local = nullptr;
			struct dma_chan *undo;
			list_for_each_entry(undo, &device->channels, device_node) {
				// Channels from the failed one onward were not set up in this call, so the undo
				// stops here. Earlier ones give back both device references: the first by the put,
				// the second through device_unregister.
				if (undo == chan)
					break;
				if (!undo->local)
					continue;
				kref_put(&device->refcount, dma_async_device_cleanup);
				device_unregister(&undo->dev);
				free_percpu(undo->local);
				undo->local = nullptr;
			}
			return rc;
		}
		kref_get(&device->refcount);
		kref_init(&chan->refcount);
		chan->client_count = 0;
		chan->slow_ref = 0;
		chan->rcu = {};
	}
	device->chancnt = chancnt;
	// The device joins the list only after its channels are complete, so no client is offered a
	// half-built one. The lock then stays held while existing clients get their offers.
	mutex_guard g(dma_list_mutex);
	list_add_tail(&device->global_node, &dma_device_list);
	struct dma_client *client;
	list_for_each_entry(client, &dma_client_list, global_node)
		dma_client_chan_alloc(client);
	return 0;
}

void dma_async_device_unregister(struct dma_device *device)
{
	{
		mutex_guard g(dma_list_mutex);
		// Off the list first, so that no later request can offer these channels while they are
		// being withdrawn.
		list_del(&device->global_node);
	}
	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		if (!chan->local)
			continue;
		{
			mutex_guard g(dma_list_mutex);
			dma_clients_notify_removed(chan);
		}
		device_unregister(&chan->dev);
		dma_chan_release(chan);
	}
	// Drops the registration's own reference. The wait is made without the mutex, and lasts as
	// long as a client keeps a channel reference; once it returns, the provider may free the
	// device.
	kref_put(&device->refcount, dma_async_device_cleanup);
	wait_for_completion(&device->done);
}

// The copy's two mappings, undone the way each was made when the
// provider cannot take the copy.
static dma_cookie_t submit_copy(struct dma_chan *chan, dma_addr_t dma_dest, bool dest_page, dma_addr_t dma_src,
				bool src_page, size_t len)
{
	struct dma_device *dev = chan->device;
	struct dma_async_tx_descriptor *tx =
		dev->prep_memcpy(chan, dma_dest, dma_src, len, DMA_COPY_FLAGS);
	// No descriptor means that nobody else will undo the mappings. The two flags must match the
	// map calls made by the caller, and the negative error comes back in place of a cookie.
	if (!tx) {
		if (src_page)
			dma_unmap_page(dev->dev, dma_src, len, DMA_TO_DEVICE);
		else
			dma_unmap_single(dev->dev, dma_src, len, DMA_TO_DEVICE);
		if (dest_page)
			dma_unmap_page(dev->dev, dma_dest, len, DMA_FROM_DEVICE);
		else
			dma_unmap_single(dev->dev, dma_dest, len, DMA_FROM_DEVICE);
		return -ENOMEM;
	}
	tx->callback = nullptr;
	dma_cookie_t cookie = tx->tx_submit(tx);
	// Interrupts stay off until the return, so both counters are updated on one processor without
	// a handler cutting in.
	irq_off_guard g;
	struct dma_chan_percpu *local = per_cpu_ptr(chan->local, smp_processor_id());
	local->bytes_transferred += len;
	local->memcpy_count++;
	return cookie;
}

dma_cookie_t dma_async_memcpy_buf_to_buf(struct dma_chan *chan, void *dest, void *src, size_t len)
{
	struct device *dev = chan->device->dev;
	// The device reads the source and writes the destination, hence the opposite directions.
	// Neither buffer should be touched by the processor until the copy is complete.
	dma_addr_t dma_src = dma_map_single(dev, src, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_single(dev, dest, len, DMA_FROM_DEVICE);
	return submit_copy(chan, dma_dest, false, dma_src, false, len);
}

dma_cookie_t dma_async_memcpy_buf_to_pg(struct dma_chan *chan, struct page *page, unsigned int offset, void *kdata,
					size_t len)
{
	struct device *dev = chan->device->dev;
	dma_addr_t dma_src = dma_map_single(dev, kdata, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_page(dev, page, offset, len, DMA_FROM_DEVICE);
	return submit_copy(chan, dma_dest, true, dma_src, false, len);
}

dma_cookie_t dma_async_memcpy_pg_to_pg(struct dma_chan *chan, struct page *dest_pg, unsigned int dest_off,
				       struct page *src_pg, unsigned int src_off, size_t len)
{
	struct device *dev = chan->device->dev;
	dma_addr_t dma_src = dma_map_page(dev, src_pg, src_off, len, DMA_TO_DEVICE);
	dma_addr_t dma_dest = dma_map_page(dev, dest_pg, dest_off, len, DMA_FROM_DEVICE);
	return submit_copy(chan, dma_dest, true, dma_src, true, len);
}

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan)
{
	// Sets only the channel and the lock. The provider must fill in tx_submit itself, since
	// submit_copy calls through it.
	tx->chan = chan;
	spin_lock_init(&tx->lock);
}

int __init dma_bus_init(void) { return class_register(&dma_devclass); }
// Runs at subsystem level, ahead of ordinary device initcalls, so the class exists before drivers
// at that level register channels under it.
subsys_initcall(dma_bus_init);

EXTERN_C_END
