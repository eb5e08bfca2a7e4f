// Queue limits: the setters drivers call, segment counting of bios and
// requests, the merge checks those counts decide, and scatter lists.
#include "blk.h"
#include <asm/e820.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/mempool.h>
#include <quarn/mm.h>
#include <quarn/mutex.h>
#include <quarn/vmstat.h>
#include <quarn/printk.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>

// The setters store a driver's limits in the queue, count_segments measures bios against them, and
// the merge checks add up those counts. blk_rq_map_sg joins vectors by the same size, adjacency
// and boundary tests, so a change to one must be made in the other. blk_queue_bounce swaps
// unreachable pages for pool pages, and its end handlers copy reads back and end the submitted
// bio. The two frame numbers here are the last valid ones, not counts; blk_limits_init must set
// them before blk_queue_bounce_limit copies the first.
unsigned long blk_max_low_pfn, blk_max_pfn;

extern "C" void __init blk_limits_init(void)
{
	// Every page is low memory here: the direct map reaches all of RAM.
	blk_max_low_pfn = highest_ram_pfn - 1;
	blk_max_pfn = highest_ram_pfn - 1;
}

// ---- setters ----

extern "C" void blk_queue_prep_rq(struct request_queue *q, prep_hook_fn *pfn) { q->prep_hook = pfn; }
extern "C" void blk_queue_merge_bvec(struct request_queue *q, merge_page_hook_fn *mbfn) { q->merge_page_hook = mbfn; }
extern "C" void blk_queue_softirq_done(struct request_queue *q, softirq_done_hook_fn *fn) { q->softirq_done_hook = fn; }

extern "C" void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors)
{
	// A request must be able to hold a whole page: with 4 KiB pages, anything under 8 sectors is
	// raised to 1 << (12 - 9) = 8.
	if ((max_sectors << 9) < PAGE_SIZE) {
		max_sectors = 1 << (PAGE_SHIFT - 9);
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_sectors", max_sectors);
	}
	q->max_hw_sectors = max_sectors;
	// rq_sector_limit holds packet commands to max_hw_sectors and other requests to max_sectors. A
	// driver that passes 2048 gets 2048 for the first and 1024, or 512 KiB, for the second.
	q->max_sectors = max_sectors < 1024 ? max_sectors : 1024;
}

extern "C" void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments)
{
	// With a limit of zero, merge_counts would refuse a bio that has even one segment.
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_phys_segments", max_segments);
	}
	q->max_phys_segments = max_segments;
}

extern "C" void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments)
{
	if (!max_segments) {
		max_segments = 1;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_hw_segments", max_segments);
	}
	q->max_hw_segments = max_segments;
}

extern "C" void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size)
{
	if (max_size < PAGE_SIZE) {
		max_size = PAGE_SIZE;
		printk(KERN_INFO "%s: set to minimum %d\n", "blk_queue_max_segment_size", max_size);
	}
	q->max_segment_size = max_size;
}

extern "C" void blk_queue_hardsect_size(struct request_queue *q, unsigned short size) { q->hardsect_size = size; }

extern "C" void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask)
{
	// A segment may not cross a multiple of mask + 1. A window smaller than a page would cut
	// through single pages, so the mask is raised to cover one.
	if (mask < PAGE_SIZE - 1) {
		mask = PAGE_SIZE - 1;
		printk(KERN_INFO "%s: set to minimum %lx\n", "blk_queue_segment_boundary", mask);
	}
	q->segment_boundary = mask;
}

// Overwrites whatever was set before, while blk_queue_update_dma_alignment can only raise the
// mask.
extern "C" void blk_queue_dma_alignment(struct request_queue *q, int mask) { q->dma_alignment = mask; }

extern "C" void blk_queue_update_dma_alignment(struct request_queue *q, int mask)
{
	BUG_ON(mask > (int)PAGE_SIZE);
	// For masks of the form 2^n - 1 the larger contains the smaller, so the maximum satisfies
	// both: 511 also covers 3.
	if ((unsigned)mask > q->dma_alignment)
		q->dma_alignment = mask;
}

extern "C" void blk_queue_dma_pad(struct request_queue *q, unsigned int mask) { q->dma_pad = mask; }

// Several layers may each need padding: the largest need wins.
extern "C" void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask)
{
	if (mask > q->dma_pad)
		q->dma_pad = mask;
}

// Takes one segment off both limits, which leaves blk_rq_map_sg room to append the drain buffer as
// an extra entry. A segment limit set afterwards overwrites the reduced one, and a second call
// takes another segment, so set the limits first and call this once. With a limit below 2 nothing
// would be left for data; the queue is then unchanged.
extern "C" int blk_queue_dma_drain(struct request_queue *q, drain_needed_hook_fn *fn, void *buf, unsigned int size)
{
	if (q->max_hw_segments < 2 || q->max_phys_segments < 2)
		return -EINVAL;
	q->max_hw_segments--;
	q->max_phys_segments--;
	q->drain_needed_hook = fn;
	q->drain_buffer = buf;
	q->drain_size = size;
	return 0;
}

// Zero stands for a limit not set, so the other value is taken; two zeros give zero.
static unsigned int min_not_zero(unsigned int a, unsigned int b)
{
	if (!a)
		return b;
	if (!b)
		return a;
	return a < b ? a : b;
}

// Folds the limits of b into t as they are now; a later change to b is not seen. Sizes and counts
// take the smaller value, but hardsect_size takes the larger, since a transfer in whole 4096-byte
// units is also whole in 512-byte ones.
extern "C" void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b)
{
	t->max_sectors = min_not_zero(t->max_sectors, b->max_sectors);
	t->max_hw_sectors = min_not_zero(t->max_hw_sectors, b->max_hw_sectors);
	t->max_phys_segments = t->max_phys_segments < b->max_phys_segments ? t->max_phys_segments : b->max_phys_segments;
	t->max_hw_segments = t->max_hw_segments < b->max_hw_segments ? t->max_hw_segments : b->max_hw_segments;
	t->max_segment_size = t->max_segment_size < b->max_segment_size ? t->max_segment_size : b->max_segment_size;
	t->hardsect_size = t->hardsect_size > b->hardsect_size ? t->hardsect_size : b->hardsect_size;
	if (!t->lock) {
		WARN_ON_ONCE(1);
	} else if (!blk_queue_flag(b, QUEUE_FLAG_CLUSTER)) {
		// Nothing here sets the flag again, so a single b that cannot join segments decides for t,
		// whatever queues are folded in later.
		irqsave_guard g(*t->lock);
		blk_queue_flag_clear(t, QUEUE_FLAG_CLUSTER);
	}
}

extern "C" int blk_rq_aligned(struct request_queue *q, void *addr, unsigned int len)
{
	unsigned long alignment = q->dma_alignment | q->dma_pad;
	// With masks 511 and 3, address 0x1200 and length 1024 pass, while length 1026 fails on the
	// bit worth 2.
	return !((unsigned long)addr & alignment) && !(len & alignment);
}

// ---- segments ----

static u64 bvec_phys(const struct bio_vec *bv) { return ((u64)page_to_pfn(bv->page) << PAGE_SHIFT) + bv->offset; }
static bool bvec_phys_contig(const struct bio_vec *a, const struct bio_vec *b)
{
	return bvec_phys(a) + a->len == bvec_phys(b);
}
static bool bvec_in_boundary(struct request_queue *q, const struct bio_vec *a, const struct bio_vec *b)
{
	// end is the last byte, not the one after it, so a segment may end right at a boundary. With
	// mask 0xffff, bytes 0xf000 to 0xffff give 0xffff on both sides; one byte more would give
	// 0x1ffff for the end.
	u64 start = bvec_phys(a), end = bvec_phys(b) + b->len - 1;
	return (start | q->segment_boundary) == (end | q->segment_boundary);
}
// No IOMMU merges here: two vectors share a hardware segment only when
// the DMA layer would merge them, which it never does.
static bool bvec_hw_mergeable(const struct bio_vec *a, const struct bio_vec *b) { return false; }

// Needs at least one vector, for vec_count 0 would index -1; this is why the bio merge checks look
// at vec_count first.
static struct bio_vec *bio_last_vec(struct bio *bio) { return &bio->vecs[bio->vec_count - 1]; }
static struct bio_vec *bio_first_vec(struct bio *bio) { return &bio->vecs[bio->vec_index]; }

// Counts over a chain of bios starting at first (next pointers followed
// while follow is set).
static void count_segments(struct request_queue *q, struct bio *first, bool follow, u16 *phys_out, u16 *hw_out)
{
	const bool cluster = blk_queue_flag(q, QUEUE_FLAG_CLUSTER);
	// phys and hw count the segments opened so far, the current one included; S and H are the
	// bytes gathered in the current physical and hardware segment.
	unsigned phys = 0, hw = 0, S = 0, H = 0;
	u64 prev_start = 0, prev_end = 0; // of the previous vector
	// Starting as high makes the first vector open a segment, so the zero prev_start and prev_end
	// are never compared with anything.
	bool prev_high = true;
	struct bio *last = first;

	auto new_hw = [&](unsigned len) {
		// The first segment's size is final once a second one opens, so it is recorded here. A
		// chain that never opens a second is handled after the loop.
		if (hw == 1 && H > first->hw_front_size)
			first->hw_front_size = H;
		hw++;
		H = len;
	};
	for (struct bio *bio = first; bio; bio = follow ? bio->next : nullptr) {
		last = bio;
		for (int i = bio->vec_index; i < bio->vec_count; i++) {
			struct bio_vec *v = &bio->vecs[i];
			const unsigned L = v->len;
			const unsigned long pfn = page_to_pfn(v->page);
			const u64 start = ((u64)pfn << PAGE_SHIFT) + v->offset, end = start + L;
			// A page above the limit is to be replaced by a bounce page elsewhere in memory, so
			// its present neighbours say nothing about what the device will see.
			const bool high = pfn > q->bounce_limit_pfn;
			if (prev_high || high) {
				new_hw(L);
			} else if (cluster && S + L <= q->max_segment_size && prev_end == start &&
				   (prev_start | q->segment_boundary) == ((end - 1) | q->segment_boundary)) {
				// Testing against the previous vector's start is enough, since that vector already
				// shared a boundary window with the start of the segment. For example, 4096 bytes
				// at 0x10000 and 4096 at 0x11000 leave phys at 1 and make S 8192. prev_high is
				// false on this path and needs no update.
				S += L;
				H += L;
				prev_start = start;
				prev_end = end;
				continue;
			} else {
				new_hw(L); // nothing merges in hardware without an IOMMU
			}
			if (phys == 1 && S > first->seg_front_size)
				first->seg_front_size = S;
			phys++;
			S = L;
			prev_start = start;
			prev_end = end;
			prev_high = high;
		}
	}
	if (hw == 1 && H > first->hw_front_size)
		first->hw_front_size = H;
	// The segment still open at the end is the chain's back one. Sizes are stored only when
	// larger, so counting again does not lower them.
	if (H > last->hw_back_size)
		last->hw_back_size = H;
	if (phys == 1 && S > first->seg_front_size)
		first->seg_front_size = S;
	if (S > last->seg_back_size)
		last->seg_back_size = S;
	*phys_out = phys;
	*hw_out = hw;
}

extern "C" void blk_recount_segments(struct request_queue *q, struct bio *bio)
{
	u16 phys, hw;
	// Leaves next alone, since the counts kept in a bio cover its own vectors even when it is
	// linked into a request. The flag set below saves the merge checks a second count.
	count_segments(q, bio, false, &phys, &hw);
	bio->phys_segments = phys;
	bio->hw_segments = hw;
	set_bit(BIO_SEG_VALID, &bio->flags);
}

extern "C" void blk_request_recount_segments(struct request *rq)
{
	if (!rq->bio_head)
		return;
	// Follows the whole chain, so a segment that runs across two bios counts once, which a sum of
	// the bios' own counts would not give.
	count_segments(rq->queue, rq->bio_head, true, &rq->phys_segments, &rq->hw_segments);
}

extern "C" void blk_recalc_rq_segments(struct request *rq) { blk_request_recount_segments(rq); }

extern "C" int blk_phys_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	if (!blk_queue_flag(q, QUEUE_FLAG_CLUSTER))
		return 0;
	// The whole joined segment counts, not just the two vectors that meet: 61440 bytes at the back
	// and 8192 in front make 69632, too much for a limit of 65536.
	if (bio->seg_back_size + nxt->seg_front_size > q->max_segment_size)
		return 0;
	return bvec_phys_contig(bio_last_vec(bio), bio_first_vec(nxt)) &&
	       bvec_in_boundary(q, bio_last_vec(bio), bio_first_vec(nxt));
}

extern "C" int blk_hw_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt)
{
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	if (!bio_flagged(nxt, BIO_SEG_VALID))
		blk_recount_segments(q, nxt);
	if (!bvec_hw_mergeable(bio_last_vec(bio), bio_first_vec(nxt)))
		return 0;
	return bio->hw_back_size + nxt->hw_front_size <= q->max_segment_size;
}

// ---- merge checks ----

static int merge_refused(struct request_queue *q, struct request *rq)
{
	// The flag bars later merges too, so a request refused once is not tried bio after bio. The
	// hint must not go on naming a request that takes no more. The 0 returned is the callers' own
	// answer for no merge.
	rq->flags |= REQ_NOMERGE;
	if (q->merge_hint == rq)
		q->merge_hint = nullptr;
	return 0;
}

static unsigned int rq_sector_limit(struct request_queue *q, struct request *rq)
{
	return blk_pc_request(rq) ? q->max_hw_sectors : q->max_sectors;
}

static int merge_counts(struct request_queue *q, struct request *rq, struct bio *bio)
{
	// Both limits are tested before either count changes, so a refusal leaves the counts as they
	// were. With 127 of 128 segments used, a bio of 2 is refused and the request stays at 127.
	if (rq->hw_segments + bio->hw_segments > q->max_hw_segments ||
	    rq->phys_segments + bio->phys_segments > q->max_phys_segments)
		return merge_refused(q, rq);
	rq->hw_segments += bio->hw_segments;
	rq->phys_segments += bio->phys_segments;
	return 1;
}

extern "C" int blk_bio_back_merge_ok(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (rq->sectors_left + bio_sectors(bio) > rq_sector_limit(q, rq))
		return merge_refused(q, rq);
	// The segment counts and sizes used below mean something only after a count, so a bio without
	// the flag is counted first.
	if (!bio_flagged(rq->bio_tail, BIO_SEG_VALID))
		blk_recount_segments(q, rq->bio_tail);
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	if (rq->bio_tail->vec_count && bio->vec_count && bvec_hw_mergeable(bio_last_vec(rq->bio_tail), bio_first_vec(bio))) {
		if (rq->phys_segments + bio->phys_segments > q->max_phys_segments)
			return merge_refused(q, rq);
		rq->phys_segments += bio->phys_segments;
		unsigned J = rq->bio_tail->hw_back_size + bio->hw_front_size;
		if (rq->hw_segments == 1)
			rq->bio_head->hw_front_size = J;
		if (bio->hw_segments == 1)
			bio->hw_back_size = J;
		return 1;
	}
	return merge_counts(q, rq, bio);
}

extern "C" int blk_bio_front_merge_ok(struct request_queue *q, struct request *rq, struct bio *bio)
{
	if (rq->sectors_left + bio_sectors(bio) > rq_sector_limit(q, rq))
		return merge_refused(q, rq);
	unsigned J = bio->hw_back_size + rq->bio_head->hw_front_size;
	if (!bio_flagged(bio, BIO_SEG_VALID))
		blk_recount_segments(q, bio);
	if (!bio_flagged(rq->bio_head, BIO_SEG_VALID))
		blk_recount_segments(q, rq->bio_head);
	if (bio->vec_count && rq->bio_head->vec_count && bvec_hw_mergeable(bio_last_vec(bio), bio_first_vec(rq->bio_head))) {
		if (rq->phys_segments + bio->phys_segments > q->max_phys_segments)
			return merge_refused(q, rq);
		rq->phys_segments += bio->phys_segments;
		if (bio->hw_segments == 1)
			bio->hw_front_size = J;
		if (rq->hw_segments == 1)
			rq->bio_tail->hw_back_size = J;
		return 1;
	}
	return merge_counts(q, rq, bio);
}

static int blk_try_request_merge(struct request_queue *q, struct request *rq, struct request *next)
{
	if (!blk_rq_mergeable(rq) || !blk_rq_mergeable(next))
		return 0;
	// The two must be able to run as one transfer: 8 sectors from 100 join only a request that
	// starts at 108, with the same direction and disk. Driver data belongs to a single request and
	// cannot be shared by a merged one.
	if (rq_end_sector(rq) != next->sector || rq_data_dir(rq) != rq_data_dir(next) || rq->disk != next->disk ||
	    rq->driver_special || next->driver_special)
		return 0;
	if (rq->sectors_left + next->sectors_left > q->max_sectors)
		return 0;

	int phys = rq->phys_segments + next->phys_segments;
	if (blk_phys_contig_segment(q, rq->bio_tail, next->bio_head)) {
		// When one side is a single segment, the joined segment is also that side's outer end, so
		// the new size is stored there for the next merge to read.
		unsigned joined = rq->bio_tail->seg_back_size + next->bio_head->seg_front_size;
		if (rq->phys_segments == 1)
			rq->bio_head->seg_front_size = joined;
		if (next->phys_segments == 1)
			next->bio_tail->seg_back_size = joined;
		// Both sides counted the segment that runs across the seam, so one comes off: 3 and 2
		// segments joined this way make 4.
		phys--;
	}
	if (phys > q->max_phys_segments)
		return 0;
	int hw = rq->hw_segments + next->hw_segments;
	if (blk_hw_contig_segment(q, rq->bio_tail, next->bio_head)) {
		unsigned joined = rq->bio_tail->hw_back_size + next->bio_head->hw_front_size;
		if (rq->hw_segments == 1)
			rq->bio_head->hw_front_size = joined;
		if (next->hw_segments == 1)
			next->bio_tail->hw_back_size = joined;
		hw--;
	}
	if (hw > q->max_hw_segments)
		return 0;

	// No refusal comes after this point; from here rq takes over the counts, the bios and the
	// sectors of next.
	rq->phys_segments = phys;
	rq->hw_segments = hw;
	// The earlier start time is kept, so that merging does not make a long-waiting request look
	// new.
	if (time_after(rq->start_time, next->start_time))
		rq->start_time = next->start_time;
	// The link is made through the old tail and so must come before bio_tail moves on.
	rq->bio_tail->next = next->bio_head;
	rq->bio_tail = next->bio_tail;
	rq->sectors_left = rq->done_sectors_left = rq->done_sectors_left + next->done_sectors_left;
	elv_note_requests_merged(q, rq, next);
	blk_request_merged_accounting(rq);
	rq->priority = ioprio_best(rq->priority, next->priority);
	// The bios belong to rq now. next has to let go of them before it is put, or two requests
	// would lead to the same chain.
	next->bio_head = nullptr;
	__blk_put_request(q, next);
	return 1;
}

// On 1, rq has absorbed its neighbour and stays valid; on 0 there was no neighbour or the two did
// not fit together.
extern "C" int blk_merge_with_next(struct request_queue *q, struct request *rq)
{
	struct request *next = elv_next_neighbour(q, rq);
	return next ? blk_try_request_merge(q, rq, next) : 0;
}

// On 1 it is rq that was absorbed into its predecessor and put, so the caller must not use rq
// afterwards.
extern "C" int blk_merge_with_prev(struct request_queue *q, struct request *rq)
{
	struct request *prev = elv_prev_neighbour(q, rq);
	return prev ? blk_try_request_merge(q, prev, rq) : 0;
}

// ---- scatter lists ----

extern "C" int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist)
{
	const bool cluster = blk_queue_flag(q, QUEUE_FLAG_CLUSTER);
	struct scatterlist *sg = nullptr;
	int nsegs = 0;
	// Counted afresh each time: a requeued request is mapped again.
	rq->extra_length = 0;

	// the previous vector's start and end, each worked out once
	u64 prev_start = 0, prev_end = 0;
	// The length of sglist is not passed in, so the caller must provide an entry for each segment
	// made here and one more for a drain.
	for (struct bio *bio = rq->bio_head; bio; bio = bio->next) {
		for (int i = bio->vec_index; i < bio->vec_count; i++) {
			struct bio_vec *v = &bio->vecs[i];
			const u64 start = bvec_phys(v), end = start + v->len;
			if (sg && cluster && sg->length + v->len <= q->max_segment_size && prev_end == start &&
			    (prev_start | q->segment_boundary) == ((end - 1) | q->segment_boundary)) {
				// The vectors are contiguous in memory, so the entry keeps the first one's page
				// and offset and only grows in length.
				sg->length += v->len;
			} else {
				if (!sg) {
					sg = sglist;
				} else {
					// sg_next with the end mark just taken off
					sg->page_link &= ~SG_END_BIT;
					sg++;
					// A chain entry carries no data, only the way to the next table, so the walk
					// goes on at that table's first entry.
					if (sg_is_chain(sg))
						sg = sg_chain_ptr(sg);
				}
				sg_set_page(sg, v->page, v->len, v->offset);
				nsegs++;
			}
			prev_start = start;
			prev_end = end;
		}
	}
	if ((rq->flags & REQ_COPY_USER) && (rq->data_length & q->dma_pad) && sg) {
		// Rounds the length up to the next multiple of dma_pad + 1. With dma_pad 3 and 510 bytes,
		// (3 & ~510) + 1 = 2, which gives 512. extra_length records the addition and data_length
		// stays as the caller set it.
		unsigned int pad_len = (q->dma_pad & ~rq->data_length) + 1;
		sg->length += pad_len;
		rq->extra_length += pad_len;
	}
	if (q->drain_size && q->drain_needed_hook && q->drain_needed_hook(rq)) {
		// On a write the device takes bytes out of the drain buffer, so zeros are put there
		// instead of what an earlier command left.
		if (rq_data_dir(rq))
			memset(q->drain_buffer, 0, q->drain_size);
		if (sg) {
			sg->page_link &= ~SG_END_BIT;
			sg = sg_next(sg);
		} else {
			// A request without data can still need a drain, which then becomes the only entry.
			sg = sglist;
		}
		sg_set_buf(sg, q->drain_buffer, q->drain_size);
		nsegs++;
		rq->extra_length += q->drain_size;
	}
	// The walk takes end marks off as it advances, so the last entry used needs one now. An empty
	// list has no entry to mark and returns 0.
	if (sg)
		sg_mark_end(sg);
	return nsegs;
}

// ---- bouncing ----

static mempool_t *isa_page_pool, *page_pool;
// Keeps two callers from creating the same pool twice. Once set, neither pool pointer is changed
// again.
static DEFINE_MUTEX(bounce_pool_mutex);

// The reserve too must lie where the device reaches.
static void *isa_page_alloc(gfp_t gfp, void *) { return alloc_page(gfp | GFP_DMA); }
static void isa_page_free(void *page, void *) { __free_page(static_cast<struct page *>(page)); }

static void blk_isa_bounce_pool_init(void)
{
	mutex_lock(&bounce_pool_mutex);
	if (!isa_page_pool) {
		isa_page_pool = mempool_create(16, isa_page_alloc, isa_page_free, nullptr);
		// A queue with a low limit depends on this pool, and blk_queue_bounce asserts that it
		// exists.
		BUG_ON(!isa_page_pool);
		printk("isa bounce pool size: %d pages\n", 16);
	}
	mutex_unlock(&bounce_pool_mutex);
}

// The pool is made when first needed. If that fails the pointer stays null, and the next caller
// tries again.
static mempool_t *normal_bounce_pool(void)
{
	mutex_lock(&bounce_pool_mutex);
	if (!page_pool)
		page_pool = mempool_create(64, mempool_alloc_pages, mempool_free_pages, (void *)0);
	mutex_unlock(&bounce_pool_mutex);
	return page_pool;
}

extern "C" void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr)
{
	unsigned long p = dma_addr >> PAGE_SHIFT;
	// An allocation made while submitting I/O must not start more I/O and wait for it, hence
	// GFP_NOIO.
	q->bounce_alloc_flags = GFP_NOIO;
	// By default the limit is the last page of RAM, equal to blk_max_pfn, so blk_queue_bounce
	// returns at once for such a queue.
	q->bounce_limit_pfn = blk_max_low_pfn;
	// With 4 KiB pages this is the 4 GiB line. A dma_addr of 0xffffffff gives p = 0xfffff, just
	// below it, so such a queue bounces pages above p through the GFP_DMA pool.
	if (p < 0x100000) {
		blk_isa_bounce_pool_init();
		q->bounce_alloc_flags = GFP_NOIO | GFP_DMA;
		q->bounce_limit_pfn = p;
	}
}

static void bounce_copy(struct page *to, unsigned to_off, struct page *from, unsigned from_off, unsigned len)
{
	memcpy((char *)page_address(to) + to_off, (char *)page_address(from) + from_off, len);
}

// The submitted bio ends with the bounce's result; the bounce pages go back.
static void bounce_end(struct bio *bio, mempool_t *pool, int err)
{
	auto *orig = static_cast<struct bio *>(bio->private_data);
	if (bio_flagged(bio, BIO_EOPNOTSUPP))
		set_bit(BIO_EOPNOTSUPP, &orig->flags);
	for (int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *v = &bio->vecs[i], *ov = &orig->vecs[i];
		// The same page on both sides means the vector was not bounced; freeing it would hand the
		// submitter's page to the pool.
		if (v->page == ov->page)
			continue;
		dec_zone_page_state(v->page, NR_BOUNCE);
		mempool_free(v->page, pool);
	}
	// The submitted bio may be gone once it has ended, so the comparison with its vectors has to
	// be finished by now.
	bio_endio(orig, err);
	bio_put(bio);
}

static void bounce_read_back(struct bio *bio)
{
	auto *orig = static_cast<struct bio *>(bio->private_data);
	for (int i = 0; i < bio->vec_count; i++) {
		struct bio_vec *v = &bio->vecs[i], *ov = &orig->vecs[i];
		// Offset and length come from the submitted vector, so a change to the bounce's own vector
		// while in flight cannot shift the copy.
		if (v->page != ov->page)
			bounce_copy(ov->page, ov->offset, v->page, ov->offset, ov->len);
	}
}

static void bounce_end_write_isa(struct bio *bio, int err) { bounce_end(bio, isa_page_pool, err); }
static void bounce_end_write(struct bio *bio, int err) { bounce_end(bio, page_pool, err); }
static void bounce_end_read_isa(struct bio *bio, int err)
{
	// A failed read left nothing worth copying. The copy must come before bounce_end, which gives
	// the pages back to the pool.
	if (bio_flagged(bio, BIO_UPTODATE))
		bounce_read_back(bio);
	bounce_end(bio, isa_page_pool, err);
}
static void bounce_end_read(struct bio *bio, int err)
{
	if (bio_flagged(bio, BIO_UPTODATE))
		bounce_read_back(bio);
	bounce_end(bio, page_pool, err);
}

// Leaves *bio_orig alone when no page needs a bounce. Otherwise it becomes a new bio that ends the
// submitted one when it completes, so the caller must go on with the pointer as it stands after
// the call.
extern "C" void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
	struct bio *orig = *bio_orig;
	if (bio_empty_barrier(orig) || !orig->vecs)
		return;
	mempool_t *pool;
	const bool isa = q->bounce_alloc_flags & GFP_DMA;
	if (!isa) {
		if (q->bounce_limit_pfn >= blk_max_pfn)
			return;
		pool = normal_bounce_pool();
		if (!pool)
			return;
	} else {
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	}

	struct bio *bio = nullptr;
	const bool write = bio_data_dir_write(orig);
	for (int i = orig->vec_index; i < orig->vec_count; i++) {
		struct bio_vec *from = &orig->vecs[i];
		if (page_to_pfn(from->page) <= q->bounce_limit_pfn)
			continue;
		if (!bio) {
			bio = bio_alloc(GFP_NOIO, orig->vec_count);
			if (!bio)
				return; // the device gets the pages it cannot reach; nothing better here
			// A null page later marks a vector that needed no bounce, so the array has to start
			// out zeroed.
			memset(bio->vecs, 0, orig->vec_count * sizeof(struct bio_vec));
		}
		struct bio_vec *to = &bio->vecs[i];
		// No null check follows: with flags that allow sleeping, mempool_alloc waits for a page to
		// come back to the pool.
		to->page = static_cast<struct page *>(mempool_alloc(pool, q->bounce_alloc_flags));
		to->len = from->len;
		to->offset = from->offset;
		inc_zone_page_state(to->page, NR_BOUNCE);
		// A write's data must be in place before the device reads it; a read is copied the other
		// way when it ends.
		if (write)
			bounce_copy(to->page, to->offset, from->page, from->offset, to->len);
	}
	if (!bio)
		return;
	blk_add_trace_bio(q, orig, BLK_TA_BOUNCE);
	// Starts at 0 and not at vec_index, because bounce_end compares every vector, and those
	// already passed must match the submitted ones.
	for (int i = 0; i < orig->vec_count; i++) {
		if (!bio->vecs[i].page)
			bio->vecs[i] = orig->vecs[i];
	}
	bio->bdev = orig->bdev;
	bio->sector = orig->sector;
	bio->rw = orig->rw;
	bio->vec_count = orig->vec_count;
	bio->vec_index = orig->vec_index;
	bio->size = orig->size;
	// unmap_chain goes by this flag to find the submitted bio in private_data.
	set_bit(BIO_BOUNCED, &bio->flags);
	// The handler has to fit the pool the pages came from, since it returns them there.
	if (write)
		bio->end_io = isa ? bounce_end_write_isa : bounce_end_write;
	else
		bio->end_io = isa ? bounce_end_read_isa : bounce_end_read;
	bio->private_data = orig;
	*bio_orig = bio;
}
