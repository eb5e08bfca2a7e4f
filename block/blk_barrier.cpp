// Barriers: a barrier write runs as a sequence of drain, pre-flush, the
// write itself (through a proxy request) and post-flush, in the order the
// queue's mode asks for; the barrier request ends with the first error.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/errno.h>
#include <quarn/printk.h>

// Runs one barrier at a time per queue and keeps its state in the queue itself: barrier_progress
// gathers a bit for each finished step, barrier_original holds the caller's request, and three
// embedded requests carry the pre-flush, the data and the post-flush. blk_barrier_filter decides
// whether a request offered for dispatch may go, must wait or starts a sequence. The done hooks
// report to blk_barrier_seq_done, which ends the original once no step is left. blkdev_issue_flush
// comes from the other side: it submits an empty barrier bio and sleeps until that ends.
static bool ordered_mode_valid(unsigned mode)
{
	switch (mode) {
	case QUEUE_ORDERED_NONE:
	case QUEUE_ORDERED_BY_DRAIN:
	case QUEUE_ORDERED_BY_TAG:
	case QUEUE_ORDERED_DRAIN_FLUSH:
	case QUEUE_ORDERED_DRAIN_FUA:
	case QUEUE_ORDERED_TAG_FLUSH:
	case QUEUE_ORDERED_TAG_FUA:
		return true;
	default:
		return false;
	}
}

extern "C" int blk_queue_ordered(struct request_queue *q, unsigned int mode, flush_prep_hook_fn *prep)
{
	if ((mode & (QUEUE_ORDERED_PREFLUSH | QUEUE_ORDERED_POSTFLUSH)) && !prep) {
		printk(KERN_ERR "%s: prepare_flush_fn required\n", "blk_queue_ordered");
		return -EINVAL;
	}
	if (!ordered_mode_valid(mode)) {
		printk(KERN_ERR "blk_queue_ordered: bad value %d\n", mode);
		return -EINVAL;
	}
	q->barrier_mode = q->next_barrier_mode = mode;
	q->flush_prep_hook = prep;
	return 0;
}

extern "C" unsigned int blk_ordered_cur_seq(struct request_queue *q)
{
	if (!q->barrier_progress)
		return 0;
	// The lowest clear bit is the step now under way: progress 0b0111 has bit 3 as its lowest
	// clear bit and gives 8. A step marked done early, such as a skipped post-flush, does not show
	// until the steps below it are done.
	return 1u << __builtin_ctz(~q->barrier_progress);
}

extern "C" unsigned blk_barrier_req_seq(struct request *rq)
{
	struct request_queue *q = rq->queue;
	BUG_ON(!q->barrier_progress);
	if (rq == &q->preflush_request)
		return QUEUE_ORDSEQ_PREFLUSH;
	if (rq == &q->barrier_proxy)
		return QUEUE_ORDSEQ_BAR;
	if (rq == &q->postflush_request)
		return QUEUE_ORDSEQ_POSTFLUSH;
	if (!blk_fs_request(rq))
		return QUEUE_ORDSEQ_DRAIN;
	// The colour tells requests queued before the barrier from later ones: the original's own
	// colour belongs to the drain, the other colour waits until the whole sequence is over.
	if ((rq->flags & REQ_ORDERED_COLOR) == (q->barrier_original->flags & REQ_ORDERED_COLOR))
		return QUEUE_ORDSEQ_DRAIN;
	return QUEUE_ORDSEQ_DONE;
}

extern "C" void blk_barrier_seq_done(struct request_queue *q, unsigned step, int error)
{
	if (error && !q->barrier_error)
		q->barrier_error = error;
	BUG_ON(q->barrier_progress & step);
	q->barrier_progress |= step;
	if (blk_ordered_cur_seq(q) != QUEUE_ORDSEQ_DONE)
		return;
	struct request *rq = q->barrier_original;
	// The state is cleared before the original ends, so the queue is ready for the next barrier by
	// the time its completion runs.
	q->barrier_progress = 0;
	q->barrier_original = nullptr;
	BUG_ON(__blk_end_request(rq, q->barrier_error, blk_rq_bytes(rq)));
}

static void pre_flush_done(struct request *rq, int error)
{
	elv_request_done(rq->queue, rq);
	blk_barrier_seq_done(rq->queue, QUEUE_ORDSEQ_PREFLUSH, error);
}

// The proxy was counted in the driver like the flushes: uncount it too, or
// the next barrier waits for a drain that never ends.
static void bar_done(struct request *rq, int error)
{
	elv_request_done(rq->queue, rq);
	blk_barrier_seq_done(rq->queue, QUEUE_ORDSEQ_BAR, error);
}

static void post_flush_done(struct request *rq, int error)
{
	elv_request_done(rq->queue, rq);
	blk_barrier_seq_done(rq->queue, QUEUE_ORDSEQ_POSTFLUSH, error);
}

// The embedded request is wiped and reused for each barrier. Its disk comes from the proxy, so the
// proxy must be filled in first.
static void blk_barrier_queue_flush(struct request_queue *q, unsigned which)
{
	struct request *rq;
	rq_done_hook_fn *done;
	if (which == QUEUE_ORDERED_PREFLUSH) {
		rq = &q->preflush_request;
		done = pre_flush_done;
	} else {
		rq = &q->postflush_request;
		done = post_flush_done;
	}
	blk_rq_init(q, rq);
	rq->flags = REQ_HARDBARRIER;
	rq->disk = q->barrier_proxy.disk;
	rq->done_hook = done;
	q->flush_prep_hook(q, rq);
	elv_insert(q, rq, ELEVATOR_INSERT_FRONT);
}

// Inserts at the front in reverse order (post-flush, proxy, pre-flush), so that they leave the
// queue in the right one. Returns the request that may go now, or null while the driver still
// holds requests that must drain.
static struct request *blk_barrier_start(struct request_queue *q, struct request *rq)
{
	q->barrier_error = 0;
	q->barrier_mode = q->next_barrier_mode;
	q->barrier_progress |= QUEUE_ORDSEQ_STARTED;

	elv_dequeue_request(q, rq);
	q->barrier_original = rq;

	struct request *proxy = &q->barrier_proxy;
	blk_rq_init(q, proxy);
	if (rq->bio_head && bio_data_dir_write(rq->bio_head))
		proxy->flags |= REQ_RW;
	if (q->barrier_mode & QUEUE_ORDERED_FUA)
		proxy->flags |= REQ_FUA;
	if (rq->bio_head)
		blk_request_init_from_bio(proxy, rq->bio_head);
	else
		proxy->type = REQ_TYPE_FS;
	proxy->disk = rq->disk;
	proxy->done_hook = bar_done;

	// An empty barrier writes no data that a second flush would have to push out, so its
	// post-flush counts as done at once.
	if ((q->barrier_mode & QUEUE_ORDERED_POSTFLUSH) && proxy->done_sectors_left)
		blk_barrier_queue_flush(q, QUEUE_ORDERED_POSTFLUSH);
	else
		q->barrier_progress |= QUEUE_ORDSEQ_POSTFLUSH;

	elv_insert(q, proxy, ELEVATOR_INSERT_FRONT);

	struct request *candidate;
	if (q->barrier_mode & QUEUE_ORDERED_PREFLUSH) {
		blk_barrier_queue_flush(q, QUEUE_ORDERED_PREFLUSH);
		candidate = &q->preflush_request;
	} else {
		q->barrier_progress |= QUEUE_ORDSEQ_PREFLUSH;
		candidate = proxy;
	}
	if ((q->barrier_mode & QUEUE_ORDERED_BY_TAG) || !q->in_driver)
		q->barrier_progress |= QUEUE_ORDSEQ_DRAIN;
	else
		candidate = nullptr;
	return candidate;
}

extern "C" int blk_barrier_filter(struct request_queue *q, struct request **rqp)
{
	struct request *rq = *rqp;
	const bool is_barrier = blk_fs_request(rq) && blk_barrier_rq(rq);

	if (!q->barrier_progress) {
		if (!is_barrier)
			return 1;
		if (q->next_barrier_mode == QUEUE_ORDERED_NONE) {
			elv_dequeue_request(q, rq);
			BUG_ON(__blk_end_request(rq, -EOPNOTSUPP, blk_rq_bytes(rq)));
			*rqp = nullptr;
			return 0;
		}
		*rqp = blk_barrier_start(q, rq);
		return 1;
	}
	if (!blk_fs_request(rq) && rq != &q->preflush_request && rq != &q->postflush_request)
		return 1;
	if (q->barrier_mode & QUEUE_ORDERED_BY_TAG) {
		// With tags the device keeps the order, so only a second barrier is held back here.
		if (is_barrier && rq != &q->barrier_proxy)
			*rqp = nullptr;
		return 1;
	}
	unsigned seq = blk_barrier_req_seq(rq);
	unsigned cur = blk_ordered_cur_seq(q);
	WARN_ON(seq < cur);
	// A cleared *rqp with return value 1 means "nothing to dispatch yet"; the request stays
	// queued.
	if (seq > cur)
		*rqp = nullptr;
	return 1;
}

// ---- flushing a device's cache ----


static void bio_end_empty_barrier(struct bio *bio, int err)
{
	if (err) {
		if (err == -EOPNOTSUPP)
			set_bit(BIO_EOPNOTSUPP, &bio->flags);
		clear_bit(BIO_UPTODATE, &bio->flags);
	}
	complete(static_cast<struct completion *>(bio->private_data));
}

extern "C" int blkdev_issue_flush(struct block_device *bdev, u64 *error_sector)
{
	if (!bdev_get_queue(bdev))
		return -ENXIO;
	struct bio *bio = bio_alloc(GFP_KERNEL, 0);
	if (!bio)
		return -ENOMEM;
	DECLARE_COMPLETION(wait);
	bio->end_io = bio_end_empty_barrier;
	bio->private_data = &wait;
	bio->bdev = bdev;
	// The barrier bit on a bio without data makes an empty barrier, which submit_bio accepts
	// without size or vectors.
	submit_bio(1ul << BIO_RW_BARRIER, bio);
	wait_for_completion(&wait);
	if (error_sector)
		*error_sector = bio->sector;
	int ret = 0;
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		ret = -EOPNOTSUPP;
	else if (!bio_flagged(bio, BIO_UPTODATE))
		ret = -EIO;
	// The result flags and the sector are read before this reference is dropped, as the bio may be
	// freed with it.
	bio_put(bio);
	return ret;
}
