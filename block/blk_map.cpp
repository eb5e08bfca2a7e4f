// User and kernel buffers as the data of packet-command requests.
#include "blk.h"
#include "blk_map_rules.h"
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>

// A buffer on the task's own stack may not be handed to a device as is.
static bool on_task_stack(const void *kbuf, unsigned int len)
{
	unsigned long base = (unsigned long)current->stack, p = (unsigned long)kbuf;
	// Both ranges are half-open, so one shared byte is enough: a buffer that ends exactly at base
	// is off the stack, while one that starts a byte before base with len 2 is on it.
	return p + len > base && p < base + THREAD_SIZE;
}

static bool user_buffer_in_place(struct request_queue *q, unsigned long uaddr, unsigned long len)
{
	return blk_map_in_place(uaddr, len, q->dma_alignment, q->dma_pad);
}

// Undoes one mapped or copied bio; a copy hands a read's data to the caller.
static int unmap_one(struct bio *bio)
{
	// Pages mapped in place already hold a read's data, so this path has nothing to copy and no
	// error to report; only the copy path can fail.
	if (bio_flagged(bio, BIO_USER_MAPPED)) {
		bio_unmap_user(bio);
		return 0;
	}
	return bio_uncopy_user(bio);
}

// Undoes a mapping that never ran: a copy hands nothing back.
static void discard_one(struct bio *bio)
{
	if (!bio_flagged(bio, BIO_USER_MAPPED))
		bio->rw |= 1ul << BIO_RW;
	(void)unmap_one(bio);
}

EXTERN_C_BEGIN

int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (!rq->bio_head) {
		blk_request_attach_bio(q, rq, bio);
		return 0;
	}
	// Besides checking, this adds the bio's segments to the request's counts, so it must run once
	// per bio and before the link. On refusal the bio stays unlinked and is still the caller's to
	// release.
	if (!blk_bio_back_merge_ok(q, rq, bio))
		return -EINVAL;
	rq->bio_tail->next = bio;
	rq->bio_tail = bio;
	rq->sectors_left = rq->done_sectors_left += bio->size >> 9;
	rq->data_length += bio->size;
	return 0;
}

// The bytes mapped, or a negated error.
static int blk_rq_map_user_chunk(struct request_queue *q, struct request *rq, unsigned long uaddr, unsigned int len)
{
	const int reading = !rq_data_dir(rq);
	struct bio *bio = user_buffer_in_place(q, uaddr, len) ? bio_map_user(q, nullptr, uaddr, len, reading)
							      : bio_copy_user(q, uaddr, len, reading);
	if (IS_ERR(bio))
		return PTR_ERR(bio);
	struct bio *mapped = bio;
	// The bounce may put another bio in place of this one. mapped keeps the first, since that is
	// the one discard_one has to undo.
	blk_queue_bounce(q, &bio);
	// completion does not drop it: blk_rq_unmap_user does
	bio_get(bio);
	int ret = blk_rq_append_bio(q, rq, bio);
	if (!ret)
		return bio->size;
	// ended as failed, so that a bounce copies nothing back
	bio_endio(bio, -EIO);
	// This must follow bio_endio, because ending a bounce still reaches the mapped bio through
	// private_data.
	discard_one(mapped);
	bio_put(bio);
	return ret;
}

int blk_rq_map_user(struct request_queue *q, struct request *rq, unsigned long ubuf, unsigned long len)
{
	if (len > ((unsigned long)q->max_hw_sectors << 9) || !len || !ubuf)
		return -EINVAL;
	struct bio *first = nullptr;
	unsigned long done = 0;
	while (done != len) {
		// At address 0x1200 with 2 MiB to go, a full 1 MiB would touch 257 pages, so this chunk is
		// 1 MiB less 4096 bytes.
		unsigned long chunk = blk_map_chunk_len(ubuf + done, len - done);
		int ret = blk_rq_map_user_chunk(q, rq, ubuf + done, (unsigned int)chunk);
		if (ret <= 0) {
			// a chunk the queue takes nothing of would never end
			if (!ret)
				ret = -EINVAL;
			if (first)
				blk_rq_discard_user(first);
			rq->bio_head = rq->bio_tail = nullptr;
			return ret;
		}
		if (!first)
			first = rq->bio_head;
		// ret can be less than chunk; the next round then starts at the first byte not yet mapped.
		done += ret;
	}
	if (!bio_flagged(rq->bio_head, BIO_USER_MAPPED))
		rq->flags |= REQ_COPY_USER;
	rq->segment_buffer = nullptr;
	rq->data = nullptr;
	return 0;
}

int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, const struct sg_iovec *iov, int iov_count,
			unsigned int len)
{
	if (!iov || iov_count <= 0)
		return -EINVAL;
	// a zero, wrapping or overflowing element would size the page array wrong
	u64 total = 0;
	bool in_place = true;
	for (int i = 0; i < iov_count; i++) {
		if (!iov[i].iov_len || iov[i].iov_base + iov[i].iov_len < iov[i].iov_base ||
		    iov[i].iov_len > 0xffffffffull || total + iov[i].iov_len < total)
			return -EINVAL;
		total += iov[i].iov_len;
		if (iov[i].iov_base & q->dma_alignment)
			in_place = false;
	}
	if (len & q->dma_pad)
		in_place = false;
	static_assert(sizeof(struct sg_iovec) == sizeof(struct bio_user_seg));
	const auto *segs = reinterpret_cast<const struct bio_user_seg *>(iov);
	const int reading = !rq_data_dir(rq);
	struct bio *bio = in_place ? bio_map_user_segments(q, nullptr, segs, iov_count, reading)
				   : bio_copy_user_segments(q, segs, iov_count, reading);
	if (IS_ERR(bio))
		return PTR_ERR(bio);
	// A bio of another size than the caller announced would transfer the wrong amount. The bounce
	// comes later, so bio is still the mapped one and can be undone directly.
	if (bio->size != len) {
		bio_endio(bio, -EIO);
		discard_one(bio);
		return -EINVAL;
	}
	if (!bio_flagged(bio, BIO_USER_MAPPED))
		rq->flags |= REQ_COPY_USER;
	blk_queue_bounce(q, &bio);
	bio_get(bio);
	blk_request_attach_bio(q, rq, bio);
	rq->segment_buffer = nullptr;
	rq->data = nullptr;
	return 0;
}

// Goes on after a failure, so that no bio of the chain stays mapped, and returns the first error.
// Each bio_put drops the reference taken at mapping time.
static int unmap_chain(struct bio *bio, bool ran)
{
	int ret = 0;
	while (bio) {
		struct bio *next = bio->next;
		// A bounce keeps the mapped bio in private_data, and that is the bio to undo.
		struct bio *mapped = bio_flagged(bio, BIO_BOUNCED) ? static_cast<struct bio *>(bio->private_data) : bio;
		if (ran) {
			int err = unmap_one(mapped);
			if (err && !ret)
				ret = err;
		} else {
			bio_endio(bio, -EIO);
			discard_one(mapped);
		}
		bio_put(bio);
		bio = next;
	}
	return ret;
}

int blk_rq_unmap_user(struct bio *bio) { return unmap_chain(bio, true); }

void blk_rq_discard_user(struct bio *bio) { (void)unmap_chain(bio, false); }

int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask)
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
	// bio_map_kern is not told the direction, so the write bit is set here, before
	// blk_queue_bounce reads it to decide whether to copy the data out.
	if (rq_data_dir(rq))
		bio->rw |= 1ul << BIO_RW;
	if (copy)
		rq->flags |= REQ_COPY_USER;
	blk_request_attach_bio(q, rq, bio);
	blk_queue_bounce(q, &rq->bio_head);
	// The bounce may have replaced the head. The request holds this one bio, so the tail must
	// follow, or a later append would link behind the replaced bio.
	rq->bio_tail = rq->bio_head;
	rq->segment_buffer = nullptr;
	rq->data = nullptr;
	return 0;
}

EXTERN_C_END
