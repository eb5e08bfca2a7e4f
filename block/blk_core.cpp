// Request queues: submission of bios, the request pool with its congestion
// and batching rules, merging into waiting requests, plugging, and the
// "kblockd" workqueue that runs deferred unplugs.
#include "blk.h"
#include <quarn/backing-dev.h>
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/iocontext.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mempool.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <quarn/writeback.h>

// Carries I/O from submit_bio to a queue's make_request_hook and, where that is
// blk_default_make_request, into a request that can wait under a plug until the driver's
// request_hook runs. The queue lock guards the pool counts and the scheduler; blk_request_alloc
// drops it on success, so callers must lock again and recheck what they knew. Requests return
// through __blk_put_request, which can wake tasks asleep in blk_request_alloc_wait. Once set up, a
// queue lives until its last kobject reference goes and blk_queue_release frees it.
struct kmem_cache *blk_requestq_cachep;
static struct kmem_cache *request_cachep;
struct workqueue_struct *kblockd_workqueue;

static void blk_queue_unplug_work(struct work_struct *work);
static void blk_queue_unplug_timer(unsigned long data);

// Flag changes belong under the queue lock; a caller that forgot is told
// once per call site, and the change still happens.
#define blk_queue_lock_check(q) WARN_ON_ONCE(!spin_is_locked((q)->lock))

extern "C" void blk_queue_flag_set(struct request_queue *q, int bit)
{
	blk_queue_lock_check(q);
	set_bit(bit, &q->flags);
}

extern "C" void blk_queue_flag_clear(struct request_queue *q, int bit)
{
	blk_queue_lock_check(q);
	clear_bit(bit, &q->flags);
}

extern "C" int blk_queue_flag_test_and_clear(struct request_queue *q, int bit)
{
	blk_queue_lock_check(q);
	return test_and_clear_bit(bit, &q->flags);
}

extern "C" int blk_queue_flag_test_and_set(struct request_queue *q, int bit)
{
	blk_queue_lock_check(q);
	return test_and_set_bit(bit, &q->flags);
}

// ---- plugging and running ----

extern "C" void blk_plug_device(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	if (blk_queue_stopped(q))
		return;
	// Only the call that sets the plug starts the timer; later calls do not push the deadline
	// back.
	if (!blk_queue_flag_test_and_set(q, QUEUE_FLAG_PLUGGED)) {
		mod_timer(&q->plug_timer, jiffies + q->plug_delay);
		blk_add_trace_generic(q, nullptr, 0, BLK_TA_PLUG);
	}
}

extern "C" void blk_plug_device_unlocked(struct request_queue *q)
{
	irqsave_guard g(*q->lock);
	blk_plug_device(q);
}

extern "C" int blk_remove_plug(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	// Returns 1 only to the caller that really cleared the plug, so one plug leads to one run of
	// the hook.
	if (!blk_queue_flag_test_and_clear(q, QUEUE_FLAG_PLUGGED))
		return 0;
	del_timer(&q->plug_timer);
	return 1;
}

extern "C" void __generic_unplug_device(struct request_queue *q)
{
	if (blk_queue_stopped(q))
		return;
	if (!blk_remove_plug(q))
		return;
	q->request_hook(q);
}

extern "C" void generic_unplug_device(struct request_queue *q)
{
	// Looked at without the lock as a cheap way out; __generic_unplug_device tests the flag again
	// under it.
	if (blk_queue_plugged(q)) {
		spin_irq_guard g(*q->lock);
		__generic_unplug_device(q);
	}
}

static unsigned int blk_allocated_requests(struct request_queue *q)
{
	return q->pool.allocated[0] + q->pool.allocated[1];
}

extern "C" void blk_unplug(struct request_queue *q)
{
	if (q->unplug_hook) {
		blk_add_trace_pdu_int(q, BLK_TA_UNPLUG_IO, nullptr, blk_allocated_requests(q));
		q->unplug_hook(q);
	}
}

extern "C" void blk_bdi_unplug(struct backing_dev_info *bdi, struct page *page)
{
	blk_unplug(static_cast<struct request_queue *>(bdi->unplug_data));
}

static void blk_queue_unplug_work(struct work_struct *work)
{
	auto *q = container_of(work, struct request_queue, unplug_work_item);
	blk_add_trace_pdu_int(q, BLK_TA_UNPLUG_IO, nullptr, blk_allocated_requests(q));
	q->unplug_hook(q);
}

static void blk_queue_unplug_timer(unsigned long data)
{
	auto *q = reinterpret_cast<struct request_queue *>(data);
	blk_add_trace_pdu_int(q, BLK_TA_UNPLUG_TIMER, nullptr, blk_allocated_requests(q));
	// The unplug is handed to the workqueue, so the hook runs in process context and not inside
	// the timer.
	kblockd_schedule_work(&q->unplug_work_item);
}

// One level of re-entry runs the hook; deeper ones defer to "kblockd" so
// that a hook that restarts its queue cannot recurse without bound.
static void blk_run_hook_once(struct request_queue *q)
{
	if (!blk_queue_flag_test_and_set(q, QUEUE_FLAG_REENTER)) {
		q->request_hook(q);
		blk_queue_flag_clear(q, QUEUE_FLAG_REENTER);
	} else {
		// Without the plug flag the deferred generic_unplug_device would find nothing to do and
		// return at once.
		blk_plug_device(q);
		kblockd_schedule_work(&q->unplug_work_item);
	}
}

extern "C" void __blk_run_queue(struct request_queue *q)
{
	// The plug goes first, or its timer would still fire for a queue that has just been run.
	blk_remove_plug(q);
	if (!elv_queue_empty(q))
		blk_run_hook_once(q);
}

extern "C" void blk_run_queue(struct request_queue *q)
{
	irqsave_guard g(*q->lock);
	__blk_run_queue(q);
}

extern "C" void blk_stop_queue(struct request_queue *q)
{
	// A stopped queue keeps no plug and accepts none; blk_start_queue runs the hook when the
	// driver is ready again.
	blk_remove_plug(q);
	blk_queue_flag_set(q, QUEUE_FLAG_STOPPED);
}

extern "C" void blk_start_queue(struct request_queue *q)
{
	WARN_ON(!irqs_disabled());
	blk_queue_flag_clear(q, QUEUE_FLAG_STOPPED);
	blk_run_hook_once(q);
}

extern "C" void blk_start_queueing(struct request_queue *q)
{
	// A plugged queue goes through the unplug path, which also clears the flag and stops the timer
	// before the hook runs.
	if (!blk_queue_plugged(q))
		q->request_hook(q);
	else
		__generic_unplug_device(q);
}

extern "C" int kblockd_schedule_work(struct work_struct *work) { return queue_work(kblockd_workqueue, work); }

extern "C" void kblockd_flush_work(struct work_struct *work) { cancel_work_sync(work); }

extern "C" void blk_sync_queue(struct request_queue *q)
{
	// The timer must go first, because it queues the work; cancelled the other way round, the work
	// could be queued again.
	del_timer_sync(&q->plug_timer);
	kblockd_flush_work(&q->unplug_work_item);
}

// ---- queue life cycle ----

extern "C" void blk_congestion_thresholds_update(struct request_queue *q)
{
	// Congestion starts at a higher level than it ends, so the state does not flicker. For 128
	// requests it is set at 128 - 16 + 1 = 113 and cleared below 128 - 16 - 8 - 1 = 103. For a
	// single request both levels are held to 1.
	unsigned long n = q->nr_requests;
	unsigned long on = n - n / 8 + 1;
	q->congestion_on_level = on < n ? on : n;
	long off = (long)n - (long)(n / 8) - (long)(n / 16) - 1;
	q->congestion_off_level = off < 1 ? 1 : off;
}

static void blk_queue_release(struct kobject *kobj)
{
	auto *q = container_of(kobj, struct request_queue, sysfs_obj);
	// The timer and the work item both point into q, so they are stopped before any part of it is
	// freed.
	blk_sync_queue(q);
	// A queue made by blk_alloc_queue alone has no request pool.
	if (q->pool.mempool)
		mempool_destroy(q->pool.mempool);
	blk_queue_drop_tags(q);
	blk_trace_shutdown(q);
	bdi_destroy(&q->backing_info);
	kmem_cache_free(blk_requestq_cachep, q);
}

extern const struct sysfs_ops queue_sysfs_ops;
extern struct attribute *queue_default_attrs[];
struct ktype blk_queue_ktype = {
	.release = blk_queue_release,
	.sysfs_ops = &queue_sysfs_ops,
	.default_attributes = queue_default_attrs,
};

extern "C" struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node)
{
	// Zeroed memory matters: blk_queue_release tells from a null mempool that no pool was created.
	auto *q = static_cast<struct request_queue *>(kmem_cache_alloc(blk_requestq_cachep, gfp_mask | __GFP_ZERO));
	if (!q)
		return nullptr;
	q->backing_info.unplug = blk_bdi_unplug;
	q->backing_info.unplug_data = q;
	if (bdi_init(&q->backing_info)) {
		// The kobject is not set up yet, so the memory is freed directly and not by dropping a
		// reference.
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	init_timer(&q->plug_timer);
	kobject_init(&q->sysfs_obj, &blk_queue_ktype);
	__mutex_init(&q->sysfs_mutex, "&q->sysfs_lock", nullptr);
	{
		static struct irq_lock_class queue_lock_key;
		__irq_spin_lock_init(&q->builtin_lock, "&q->__queue_lock", &queue_lock_key);
	}
	q->lock = &q->builtin_lock;
	q->mem_node = node;
	INIT_LIST_HEAD(&q->dispatch_list);
	INIT_LIST_HEAD(&q->tagged_list);
	return q;
}

extern "C" struct request_queue *blk_alloc_queue(gfp_t gfp_mask) { return blk_alloc_queue_node(gfp_mask, -1); }

extern "C" void blk_queue_make_request(struct request_queue *q, make_request_hook_fn *mfn)
{
	q->nr_requests = BLKDEV_MAX_RQ;
	blk_queue_max_phys_segments(q, 128);
	blk_queue_max_hw_segments(q, 128);
	q->make_request_hook = mfn;
	q->backing_info.readahead_pages = (128 * 1024) / PAGE_SIZE;
	q->backing_info.state = 0;
	q->backing_info.capabilities = BDI_CAP_MAP_COPY;
	blk_queue_max_sectors(q, 255);
	blk_queue_hardsect_size(q, 512);
	blk_queue_dma_alignment(q, 511);
	blk_congestion_thresholds_update(q);
	q->batch_allowance = BLK_BATCH_REQ;
	q->unplug_threshold = 4;
	// About 3 ms in ticks, but at least one: HZ 1000 gives 3, while HZ 250 gives 750 / 1000 = 0
	// and so becomes 1.
	q->plug_delay = 3 * HZ / 1000 ? 3 * HZ / 1000 : 1;
	INIT_WORK(&q->unplug_work_item, blk_queue_unplug_work);
	q->plug_timer.function = blk_queue_unplug_timer;
	q->plug_timer.data = (unsigned long)q;
	blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
}

static int blk_request_pool_init(struct request_queue *q)
{
	struct request_pool *rl = &q->pool;
	rl->allocated[0] = rl->allocated[1] = 0;
	rl->starved[0] = rl->starved[1] = 0;
	rl->with_sched_data = 0;
	init_waitqueue_head(&rl->waiters[0]);
	init_waitqueue_head(&rl->waiters[1]);
	rl->mempool = mempool_create_node(BLKDEV_MIN_RQ, mempool_alloc_slab, mempool_free_slab, request_cachep,
					  q->mem_node);
	return rl->mempool ? 0 : -ENOMEM;
}

extern "C" struct request_queue *blk_init_queue_node(request_hook_fn *rfn, irq_spinlock_t *lock, int node)
{
	struct request_queue *q = blk_alloc_queue_node(GFP_KERNEL, node);
	if (!q)
		return nullptr;
	if (blk_request_pool_init(q)) {
		bdi_destroy(&q->backing_info);
		kmem_cache_free(blk_requestq_cachep, q);
		return nullptr;
	}
	q->request_hook = rfn;
	q->prep_hook = nullptr;
	q->unplug_hook = generic_unplug_device;
	q->flags = 1ul << QUEUE_FLAG_CLUSTER;
	// A driver's own lock replaces the built-in one, so it must live as long as the queue.
	if (lock)
		q->lock = lock;
	blk_queue_segment_boundary(q, 0xffffffff);
	blk_queue_make_request(q, blk_default_make_request);
	blk_queue_max_segment_size(q, 65536);
	blk_queue_max_hw_segments(q, 128);
	blk_queue_max_phys_segments(q, 128);
	q->packet_reserved_size = 0x7fffffff;
	blk_set_cmd_filter_defaults(&q->command_filter);
	if (elevator_init(q, nullptr)) {
		// From here on the pool exists too, so dropping the reference lets blk_queue_release take
		// down everything.
		blk_queue_put_ref(q);
		return nullptr;
	}
	blk_congestion_thresholds_update(q);
	return q;
}

extern "C" struct request_queue *blk_init_queue(request_hook_fn *rfn, irq_spinlock_t *lock)
{
	return blk_init_queue_node(rfn, lock, -1);
}

// Returns 0 when a reference was taken and 1 when the queue is dead, so a nonzero result means
// there is nothing to put back.
extern "C" int blk_queue_get_ref(struct request_queue *q)
{
	if (blk_queue_dead(q))
		return 1;
	kobject_get(&q->sysfs_obj);
	return 0;
}

extern "C" void blk_queue_put_ref(struct request_queue *q) { kobject_put(&q->sysfs_obj); }

extern "C" void blk_cleanup_queue(struct request_queue *q)
{
	mutex_lock(&q->sysfs_mutex);
	// From now on blk_queue_get_ref refuses new users and blk_submit_one_bio fails new bios; the
	// memory stays until the remaining references are dropped.
	set_bit(QUEUE_FLAG_DEAD, &q->flags);
	mutex_unlock(&q->sysfs_mutex);
	if (q->scheduler)
		elevator_exit(q->scheduler);
	blk_queue_put_ref(q);
}

extern "C" struct request_queue *bdev_get_queue(struct block_device *bdev)
{
	return bdev && bdev->disk ? bdev->disk->queue : nullptr;
}

extern "C" struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev)
{
	struct request_queue *q = bdev_get_queue(bdev);
	return q ? &q->backing_info : nullptr;
}

// ---- requests ----

extern "C" void blk_rq_init(struct request_queue *q, struct request *rq)
{
	memset(rq, 0, sizeof(*rq));
	INIT_LIST_HEAD(&rq->list);
	INIT_LIST_HEAD(&rq->done_link);
	rq->queue = q;
	// All ones marks a request that has no position yet, as 0 is a real sector. The tag of -1
	// below says "none" in the same way.
	rq->sector = rq->done_sector = (u64)-1;
	INIT_HLIST_NODE(&rq->merge_hash_link);
	RB_CLEAR_NODE(&rq->sched_node);
	rq->command = rq->inline_command;
	rq->tag = -1;
	rq->refs = 1;
}

// A full allowance counts whatever its age, so a task that slept gets at least one request out of
// its batch. After the first one the rest must be used within BLK_BATCH_TIME.
static bool ioc_batching(struct request_queue *q, struct io_context *ioc)
{
	if (!ioc)
		return false;
	return ioc->batch_left == (int)q->batch_allowance ||
	       (ioc->batch_left > 0 && time_before(jiffies, ioc->batch_started + BLK_BATCH_TIME));
}

static void ioc_set_batching(struct request_queue *q, struct io_context *ioc)
{
	// A batch under way is not renewed, or a task could keep its privilege for good.
	if (!ioc || ioc_batching(q, ioc))
		return;
	ioc->batch_left = q->batch_allowance;
	ioc->batch_started = jiffies;
}

static int full_bit(int rw) { return rw ? QUEUE_FLAG_WRITEFULL : QUEUE_FLAG_READFULL; }

extern "C" void blk_request_list_refill(struct request_queue *q, int rw)
{
	struct request_pool *rl = &q->pool;
	if ((unsigned)rl->allocated[rw] < q->congestion_off_level)
		clear_bdi_congested(&q->backing_info, rw);
	// Waiters are woken and the full mark is cleared only when one more request fits within
	// nr_requests. Requests handed out beyond that limit must come back first.
	if ((unsigned long)rl->allocated[rw] + 1 <= q->nr_requests) {
		if (waitqueue_active(&rl->waiters[rw]))
			wake_up(&rl->waiters[rw]);
		blk_queue_flag_clear(q, full_bit(rw));
	}
}

static void blk_request_freed(struct request_queue *q, int rw, int priv)
{
	struct request_pool *rl = &q->pool;
	rl->allocated[rw]--;
	if (priv)
		rl->with_sched_data--;
	blk_request_list_refill(q, rw);
	// A direction marked starved had no request of its own out, so none of its own would come back
	// to wake its waiters; the other direction's return does it.
	if (rl->starved[rw ^ 1])
		blk_request_list_refill(q, rw ^ 1);
}

// Queue lock held with interrupts off; on success returns with it
// released, on failure with it still held.
static struct request *blk_request_alloc(struct request_queue *q, int rw_flags, struct bio *bio, gfp_t gfp_mask)
{
	struct request_pool *rl = &q->pool;
	struct io_context *ioc = nullptr;
	const int rw = rw_flags & 1;
	int may = elv_may_allocate(q, rw_flags);
	if (may == ELV_MQUEUE_NO)
		goto rq_starved;

	// The limits come in stages. With 128 requests, 112 already out marks the queue congested, and
	// 127 out brings in the full flag and the batching rules.
	if ((unsigned)rl->allocated[rw] + 1 >= q->congestion_on_level) {
		if ((unsigned long)rl->allocated[rw] + 1 >= q->nr_requests) {
			ioc = current_io_context(GFP_ATOMIC, q->mem_node);
			// The task that fills the pool becomes a batcher and may go on. Later ones are turned
			// away unless they are batching or the scheduler insists.
			if (!blk_queue_flag(q, full_bit(rw))) {
				ioc_set_batching(q, ioc);
				blk_queue_flag_set(q, full_bit(rw));
			} else if (may != ELV_MQUEUE_MUST && !ioc_batching(q, ioc)) {
				return nullptr;
			}
		}
		set_bdi_congested(&q->backing_info, rw);
	}
	// Even batchers and requests the scheduler insists on stop at one and a half times the limit:
	// 192 for 128.
	if ((unsigned long)rl->allocated[rw] >= 3 * q->nr_requests / 2)
		return nullptr;

	{
		// The slot is counted before the lock is dropped, so others see it as taken while the
		// memory is being allocated.
		rl->allocated[rw]++;
		rl->starved[rw] = 0;
		// While the scheduler is being switched, new requests get no scheduler data, and
		// REQ_ELVPRIV stays clear so that freeing them matches.
		int priv = !blk_queue_flag(q, QUEUE_FLAG_ELVSWITCH);
		if (priv)
			rl->with_sched_data++;
		spin_unlock_irq(q->lock);

		auto *rq = static_cast<struct request *>(mempool_alloc(rl->mempool, gfp_mask));
		if (rq) {
			blk_rq_init(q, rq);
			rq->flags = rw_flags | REQ_ALLOCED;
			if (priv) {
				if (elv_request_setup(q, rq, gfp_mask)) {
					mempool_free(rq, rl->mempool);
					rq = nullptr;
				} else {
					rq->flags |= REQ_ELVPRIV;
				}
			}
		}
		if (!rq) {
			// The caller expects the lock to be held on failure, and the counts taken above must
			// be undone under it.
			spin_lock_irq(q->lock);
			blk_request_freed(q, rw, priv);
			goto rq_starved;
		}
		// ioc was looked up only if the pool was nearly full, so a batch is not used up while
		// requests are plentiful.
		if (ioc && ioc_batching(q, ioc))
			ioc->batch_left--;
		blk_add_trace_generic(q, bio, rw, BLK_TA_GETRQ);
		return rq;
	}

rq_starved:
	// With none out in this direction, only the other direction's return can wake a waiter;
	// blk_request_freed looks at this mark.
	if (!rl->allocated[rw])
		rl->starved[rw] = 1;
	return nullptr;
}

// Lock held; returns with it released; sleeps until a request is free.
static struct request *blk_request_alloc_wait(struct request_queue *q, int rw_flags, struct bio *bio)
{
	const int rw = rw_flags & 1;
	// GFP_NOIO keeps the allocation from starting I/O of its own, which might need a request from
	// this same pool.
	struct request *rq = blk_request_alloc(q, rw_flags, bio, GFP_NOIO);
	while (!rq) {
		struct request_pool *rl = &q->pool;
		DEFINE_WAIT(wait);
		// Queued as a waiter while the lock is still held, so a request freed in between cannot be
		// missed. Exclusive waiting keeps one wake-up from rousing every sleeper.
		prepare_to_wait_exclusive(&rl->waiters[rw], &wait, TASK_UNINTERRUPTIBLE);
		blk_add_trace_generic(q, bio, rw, BLK_TA_SLEEPRQ);
		// The requests it waits for may be stuck behind the plug, so they are sent off before
		// sleeping.
		__generic_unplug_device(q);
		spin_unlock_irq(q->lock);
		io_schedule();
		// A woken waiter becomes a batcher, so it is not starved again
		// by those who never waited.
		ioc_set_batching(q, current_io_context(GFP_NOIO, q->mem_node));
		spin_lock_irq(q->lock);
		finish_wait(&rl->waiters[rw], &wait);
		rq = blk_request_alloc(q, rw_flags, bio, GFP_NOIO);
	}
	return rq;
}

// Returns with the lock released either way. With __GFP_WAIT it sleeps until it has a request;
// without it, null is a normal result.
extern "C" struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask)
{
	BUG_ON(rw != 0 && rw != 1);
	spin_lock_irq(q->lock);
	if (gfp_mask & __GFP_WAIT)
		return blk_request_alloc_wait(q, rw, nullptr);
	struct request *rq = blk_request_alloc(q, rw, nullptr, gfp_mask);
	if (!rq)
		spin_unlock_irq(q->lock);
	return rq;
}

// Needs the queue lock. Only the last reference frees the request; a null queue means there is
// nothing to give back.
extern "C" void __blk_put_request(struct request_queue *q, struct request *rq)
{
	if (!q)
		return;
	if (--rq->refs)
		return;
	elv_request_done(q, rq);
	// Requests embedded in other structures, such as the barrier's, lack REQ_ALLOCED and must not
	// go to the pool.
	if (rq->flags & REQ_ALLOCED) {
		// Direction and scheduler mark are saved now, because blk_request_freed needs them after
		// rq itself is gone.
		int rw = rq_data_dir(rq);
		int priv = rq->flags & REQ_ELVPRIV;
		BUG_ON(!list_empty(&rq->list));
		BUG_ON(!hlist_unhashed(&rq->merge_hash_link));
		if (priv)
			elv_put_request(q, rq);
		mempool_free(rq, q->pool.mempool);
		blk_request_freed(q, rw, priv);
	}
}

extern "C" void blk_put_request(struct request *rq)
{
	struct request_queue *q = rq->queue;
	if (!q)
		return;
	irqsave_guard g(*q->lock);
	__blk_put_request(q, rq);
}

extern "C" void blk_insert_request(struct request_queue *q, struct request *rq, int at_head, void *data)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	rq->type = REQ_TYPE_SPECIAL;
	rq->flags |= REQ_SOFTBARRIER;
	rq->driver_special = data;
	irqsave_guard g(*q->lock);
	// A request that still has a tag is being sent again; the old tag goes back first.
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	blk_disk_account_start(rq, 1);
	__elv_add_request(q, rq, where, 0);
	blk_start_queueing(q);
}

extern "C" void blk_dump_rq_flags(struct request *rq, const char *msg)
{
	printk(KERN_INFO "%s: dev %s: type=%x, flags=%x\n", msg, rq->disk ? rq->disk->name : "?", rq->type, rq->flags);
	printk(KERN_INFO "  sector %llu, nr/cnr %lu/%u\n", (unsigned long long)rq->sector, rq->sectors_left,
	       rq->segment_sectors);
	printk(KERN_INFO "  bio %p, biotail %p, buffer %p, data %p, len %u\n", rq->bio_head, rq->bio_tail,
	       rq->segment_buffer, rq->data, rq->data_length);
	if (blk_pc_request(rq)) {
		printk(KERN_INFO "  cdb: ");
		for (int i = 0; i < BLK_MAX_CDB; i++)
			printk("%02x ", rq->command[i]);
		printk("\n");
	}
}

// ---- building requests from bios ----

extern "C" void blk_request_attach_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
	// These bits are copied without translation, which relies on a bio and a request using the
	// same positions for them.
	rq->flags |= bio->rw & (REQ_RW | REQ_FAILFAST);
	rq->phys_segments = bio_phys_segments(q, bio);
	rq->hw_segments = bio_hw_segments(q, bio);
	if (bio->vec_count && bio->vecs) {
		rq->segment_sectors = rq->done_segment_sectors = bio_iovec(bio)->len >> 9;
		rq->segment_buffer = bvec_address(bio_iovec(bio));
	} else {
		rq->segment_sectors = rq->done_segment_sectors = 0;
		rq->segment_buffer = nullptr;
	}
	rq->sectors_left = rq->done_sectors_left = bio->size >> 9;
	rq->data_length = bio->size;
	rq->bio_head = rq->bio_tail = bio;
	if (bio->bdev)
		rq->disk = bio->bdev->disk;
}

extern "C" void blk_request_init_from_bio(struct request *req, struct bio *bio)
{
	req->type = REQ_TYPE_FS;
	if (bio->rw & ((1ul << BIO_RW_AHEAD) | (1ul << BIO_RW_FAILFAST)))
		req->flags |= REQ_FAILFAST;
	// A barrier must keep its place in the order, so nothing may be merged into it.
	if (bio_is_barrier(bio))
		req->flags |= REQ_HARDBARRIER | REQ_NOMERGE;
	if (bio_is_sync(bio))
		req->flags |= REQ_RW_SYNC;
	if (bio->rw & (1ul << BIO_RW_META))
		req->flags |= REQ_RW_META;
	req->error_status = 0;
	req->sector = req->done_sector = bio->sector;
	req->priority = bio_prio(bio);
	req->start_time = jiffies;
	blk_request_attach_bio(req->queue, req, bio);
}

extern "C" int blk_default_make_request(struct request_queue *q, struct bio *bio)
{
	const bool sync = bio_is_sync(bio);
	const u16 prio = bio_prio(bio);
	unsigned int nr_sectors = bio->size >> 9;
	struct request *req;

	// May replace bio with a copy whose pages the device can reach, so the pointer is taken as new
	// from here on.
	blk_queue_bounce(q, &bio);
	if (bio_is_barrier(bio) && q->next_barrier_mode == QUEUE_ORDERED_NONE) {
		bio_endio(bio, -EOPNOTSUPP);
		return 0;
	}

	spin_lock_irq(q->lock);
	// Barriers skip the merge lookup, and an empty queue has nothing to merge with.
	if (bio_is_barrier(bio) || elv_queue_empty(q))
		goto get_rq;

	switch (elv_merge_lookup(q, &req, bio)) {
	case ELEVATOR_BACK_MERGE:
		BUG_ON(!blk_rq_mergeable(req));
		// If the grown request would break the queue's limits, the bio gets a request of its own
		// below.
		if (!blk_bio_back_merge_ok(q, req, bio))
			break;
		blk_add_trace_bio(q, bio, BLK_TA_BACKMERGE);
		req->bio_tail->next = bio;
		req->bio_tail = bio;
		req->sectors_left = req->done_sectors_left += nr_sectors;
		req->priority = ioprio_best(req->priority, prio);
		blk_disk_account_start(req, 0);
		// The bio may have closed a gap: with requests at sectors 100-107 and 116-123, a bio for
		// 108-115 makes the first end where the second starts, and the two can become one. The
		// scheduler is told of the merged bio only if that did not happen.
		if (!blk_merge_with_next(q, req))
			elv_note_merged(q, req, ELEVATOR_BACK_MERGE);
		goto out;
	case ELEVATOR_FRONT_MERGE:
		BUG_ON(!blk_rq_mergeable(req));
		if (!blk_bio_front_merge_ok(q, req, bio))
			break;
		blk_add_trace_bio(q, bio, BLK_TA_FRONTMERGE);
		// The new bio becomes the head, so start sector, current segment and buffer must all move
		// to it, unlike in a back merge.
		bio->next = req->bio_head;
		req->bio_head = bio;
		req->segment_buffer = bio->vec_count ? bvec_address(bio_iovec(bio)) : nullptr;
		req->segment_sectors = req->done_segment_sectors = bio->vec_count ? bio_iovec(bio)->len >> 9 : 0;
		req->sector = req->done_sector = bio->sector;
		req->sectors_left = req->done_sectors_left += nr_sectors;
		req->priority = ioprio_best(req->priority, prio);
		blk_disk_account_start(req, 0);
		if (!blk_merge_with_prev(q, req))
			elv_note_merged(q, req, ELEVATOR_FRONT_MERGE);
		goto out;
	default:
		break;
	}

get_rq: {
	int rw_flags = bio_dir(bio);
	if (sync)
		rw_flags |= REQ_RW_SYNC;
	// Drops the lock and may sleep, so the queue may look quite different when the lock is taken
	// again; emptiness is therefore tested afresh.
	req = blk_request_alloc_wait(q, rw_flags, bio);
	blk_request_init_from_bio(req, bio);
	spin_lock_irq(q->lock);
	// The first request into an empty queue plugs it, which gives following bios time to merge.
	if (elv_queue_empty(q))
		blk_plug_device(q);
	blk_disk_account_start(req, 1);
	__elv_add_request(q, req, ELEVATOR_INSERT_SORT, 0);
}
out:
	// Someone is waiting for a sync bio, so it does not sit out the plug delay.
	if (sync)
		__generic_unplug_device(q);
	spin_unlock_irq(q->lock);
	return 0;
}

// ---- submission ----

static const char *blk_bdev_name(struct block_device *bdev, char *buf)
{
	return bdevname(bdev, buf);
}

// 0 when the bio fits the device; a device of unknown size (0) takes any.
static int bio_check_eod(struct bio *bio, unsigned int nr_sectors)
{
	if (!nr_sectors)
		return 0;
	u64 maxsector = bio->bdev && bio->bdev->inode ? (u64)bio->bdev->inode->i_size >> 9 : 0;
	if (!maxsector)
		return 0;
	// Written as a subtraction so that a huge sector cannot wrap round: with 1000 sectors and a
	// bio of 8, the last start allowed is 992. The first test keeps the subtraction itself from
	// going below zero.
	if (maxsector < nr_sectors || maxsector - nr_sectors < bio->sector) {
		char b[32];
		set_bit(BIO_EOF, &bio->flags);
		printk(KERN_INFO "attempt to access beyond end of device\n");
		printk(KERN_INFO "%s: rw=%ld, want=%llu, limit=%llu\n", blk_bdev_name(bio->bdev, b), (long)bio->rw,
		       (unsigned long long)(bio->sector + nr_sectors), (unsigned long long)maxsector);
		return 1;
	}
	return 0;
}

static void blk_partition_remap(struct bio *bio)
{
	struct block_device *bdev = bio->bdev;
	// Sector 10 of a partition that starts at 2048 becomes sector 2058 of the whole disk. An empty
	// barrier has no sectors to move and keeps its device.
	if (bio->size && bdev->contains && bdev != bdev->contains && bdev->part) {
		u64 old = bio->sector;
		bio->sector += bdev->part->start;
		bio->bdev = bdev->contains;
		blk_add_trace_remap(bdev_get_queue(bio->bdev), bio, bio->bdev->dev_number, bdev->dev_number, old);
	}
}

static void blk_submit_one_bio(struct bio *bio)
{
	unsigned int nr_sectors = bio->size >> 9;
	u64 old_sector = 0;
	u32 old_dev = 0;
	bool remapped = false;
	int ret;

	might_sleep();
	if (bio_check_eod(bio, nr_sectors))
		goto end_io;

	do {
		char b[32];
		struct request_queue *q = bdev_get_queue(bio->bdev);
		if (!q) {
			printk(KERN_ERR "generic_make_request: Trying to access nonexistent block-device %s (%llu)\n",
			       blk_bdev_name(bio->bdev, b), (unsigned long long)bio->sector);
			goto end_io;
		}
		// A bio is not split here, so one larger than the hardware takes in a single request is
		// failed.
		if (nr_sectors > q->max_hw_sectors) {
			printk(KERN_ERR "bio too big device %s (%u > %u)\n", blk_bdev_name(bio->bdev, b), nr_sectors,
			       q->max_hw_sectors);
			goto end_io;
		}
		if (blk_queue_dead(q))
			goto end_io;
		blk_partition_remap(bio);
		if (remapped)
			blk_add_trace_remap(q, bio, bio->bdev->dev_number, old_dev, old_sector);
		blk_add_trace_bio(q, bio, BLK_TA_QUEUE);
		old_sector = bio->sector;
		old_dev = bio->bdev->dev_number;
		remapped = true;
		// Checked again because the bio now addresses the whole disk, and a partition may reach
		// beyond the disk's real end.
		if (bio_check_eod(bio, nr_sectors))
			goto end_io;
		if (bio_empty_barrier(bio) && !q->flush_prep_hook) {
			bio_endio(bio, -EOPNOTSUPP);
			return;
		}
		// Nonzero means the hook pointed the bio at another device and wants it submitted there,
		// so the checks start over with that device's queue.
		ret = q->make_request_hook(q, bio);
	} while (ret);
	return;

end_io:
	bio_endio(bio, -EIO);
}

// A stacking driver's hook submits while its own bio is processed: those
// bios wait on the task's list and run after it, never nested.
extern "C" void generic_make_request(struct bio *bio)
{
	struct task_struct *tsk = current;
	// A set bio_tail shows that this task is already inside the loop below, so the bio is only
	// appended.
	if (tsk->bio_tail) {
		bio->next = nullptr;
		*tsk->bio_tail = bio;
		tsk->bio_tail = &bio->next;
		return;
	}
	BUG_ON(bio->next);
	do {
		// If a hook submits A and then B, bio_list is A and A's next is B. Taking A leaves B on
		// the list and bio_tail at B's next field.
		tsk->bio_list = bio->next;
		// Taking the last bio resets the tail to the list head; otherwise it would point into a
		// bio that may be freed while it is processed.
		if (!bio->next)
			tsk->bio_tail = &tsk->bio_list;
		else
			bio->next = nullptr;
		blk_submit_one_bio(bio);
		bio = tsk->bio_list;
	} while (bio);
	// Null again, so the task's next submission starts a loop of its own.
	tsk->bio_tail = nullptr;
}

extern "C" void submit_bio(unsigned long rw, struct bio *bio)
{
	bio->rw |= rw;
	// An empty barrier moves no data, so it skips the size checks and the paging counters.
	if (!bio_empty_barrier(bio)) {
		BUG_ON(!bio->size);
		BUG_ON(!bio->vecs);
		unsigned int count = bio->size >> 9;
		count_vm_events(rw & 1 ? PGPGOUT : PGPGIN, count);
		if (block_dump) {
			char b[32];
			printk(KERN_DEBUG "%s(%d): %s block %llu on %s\n", current->comm, (int)current->pid,
			       rw & 1 ? "WRITE" : "READ", (unsigned long long)bio->sector, blk_bdev_name(bio->bdev, b));
		}
	}
	generic_make_request(bio);
}

// ---- start-up ----

extern "C" int __init block_layer_init(void)
{
	kblockd_workqueue = create_workqueue("kblockd");
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	// SLAB_PANIC makes a failure here fatal at once, so neither cache pointer is checked for null.
	request_cachep = kmem_cache_create("blkdev_requests", sizeof(struct request), 0, SLAB_PANIC, nullptr);
	blk_requestq_cachep = kmem_cache_create("blkdev_queue", sizeof(struct request_queue), 0, SLAB_PANIC, nullptr);
	blk_limits_init();
	blk_softirq_init();
	return 0;
}
