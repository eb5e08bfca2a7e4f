// Kernel buffers as the data of packet-command requests.
#include "blk.h"
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>

// A buffer on the task's own stack may not be handed to a device as is.
static bool on_task_stack(const void *kbuf, unsigned int len)
{
	unsigned long base = (unsigned long)current->stack, p = (unsigned long)kbuf;
	return p + len > base && p < base + THREAD_SIZE;
}

extern "C" int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
			       gfp_t gfp_mask)
{
	if (len > (q->max_hw_sectors << 9) || !len || !kbuf)
		return -EINVAL;
	const bool reading = !rq_data_dir(rq);
	const bool copy = !blk_rq_aligned(q, kbuf, len) || on_task_stack(kbuf, len);
	struct bio *bio = copy ? bio_copy_kern(q, kbuf, len, gfp_mask, reading) : bio_map_kern(q, kbuf, len, gfp_mask);
	if (IS_ERR(bio))
		return PTR_ERR(bio);
	if (!bio)
		return -ENOMEM;
	if (rq_data_dir(rq))
		bio->rw |= 1ul << BIO_RW;
	if (copy)
		rq->flags |= REQ_COPY_USER;
	blk_request_attach_bio(q, rq, bio);
	blk_queue_bounce(q, &rq->bio_head);
	rq->bio_tail = rq->bio_head;
	rq->segment_buffer = nullptr;
	rq->data = nullptr;
	return 0;
}
