// Completing requests: bytes at a time, bio by bio; the final step under
// the queue lock; disk statistics; the block softirq that runs drivers'
// completion hooks outside their interrupts; and running a request to its
// end for callers that wait.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/cpu.h>
#include <quarn/errno.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/notifier.h>
#include <quarn/percpu.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/smp.h>
#include <quarn/writeback.h>

// ---- statistics ----

static struct disk_io_stats *this_cpu_stats(struct disk_io_stats *stats)
{
	return per_cpu_ptr(stats, smp_processor_id());
}

// Returns null for a sector outside every partition; callers then count for the disk alone. A
// partition with start 2048 and length 100 owns sectors 2048 to 2147, not 2148.
extern "C" struct disk_partition *disk_partition_of_sector(struct gendisk *disk, u64 sector)
{
	if (!disk->partitions)
		return nullptr;
	for (int i = 0; i < disk->minors - 1; i++) {
		struct disk_partition *p = disk->partitions[i];
		if (p && p->length && p->start <= sector && sector < p->start + p->length)
			return p;
	}
	return nullptr;
}

// Charges the time since *stamp to the requests active during it, so it must run before the active
// count changes. With 3 active and 10 ticks gone, queue_ticks grows by 30 and busy_ticks by 10; an
// idle span only moves the stamp.
static void round_stats(unsigned long *stamp, int active, struct disk_io_stats *stats)
{
	unsigned long now = jiffies;
	if (now == *stamp)
		return;
	if (active > 0) {
		struct disk_io_stats *s = this_cpu_stats(stats);
		s->queue_ticks += active * (now - *stamp);
		s->busy_ticks += now - *stamp;
	}
	*stamp = now;
}

extern "C" void disk_round_stats(struct gendisk *disk)
{
	round_stats(&disk->stats_stamp, disk->active_requests, disk->stats);
}

extern "C" void partition_round_stats(struct disk_partition *part)
{
	round_stats(&part->stats_stamp, part->active_requests, part->stats);
}

static bool rq_accountable(struct request *rq)
{
	// The proxy carries the same data as the original barrier request, which is counted on its
	// own; counting both would double the figures.
	return blk_fs_request(rq) && rq->disk && rq->disk->stats && rq != &rq->queue->barrier_proxy;
}

extern "C" void blk_disk_account_start(struct request *rq, int new_io)
{
	if (!blk_fs_request(rq) || !rq->disk || !rq->disk->stats)
		return;
	struct gendisk *disk = rq->disk;
	struct disk_partition *part = disk_partition_of_sector(disk, rq->sector);
	const int rw = rq_data_dir(rq);
	// A bio merged into a waiting request adds no active request, only a merge. rq->sector must be
	// set by now, since it picks the partition.
	if (!new_io) {
		this_cpu_stats(disk->stats)->merge_count[rw]++;
		if (part)
			this_cpu_stats(part->stats)->merge_count[rw]++;
		return;
	}
	disk_round_stats(disk);
	disk->active_requests++;
	if (part) {
		partition_round_stats(part);
		part->active_requests++;
	}
}

// Two requests became one: one fewer is active.
extern "C" void blk_request_merged_accounting(struct request *rq)
{
	if (!blk_fs_request(rq) || !rq->disk || !rq->disk->stats)
		return;
	struct gendisk *disk = rq->disk;
	disk_round_stats(disk);
	disk->active_requests--;
	if (struct disk_partition *part = disk_partition_of_sector(disk, rq->sector)) {
		partition_round_stats(part);
		part->active_requests--;
	}
}

static void account_sectors(struct request *rq, unsigned int nr_bytes)
{
	if (!rq_accountable(rq))
		return;
	const int rw = rq_data_dir(rq);
	// Bytes become 512-byte sectors: 4096 bytes add 8.
	this_cpu_stats(rq->disk->stats)->sector_count[rw] += nr_bytes >> 9;
	if (struct disk_partition *part = disk_partition_of_sector(rq->disk, rq->sector))
		this_cpu_stats(part->stats)->sector_count[rw] += nr_bytes >> 9;
}

// Gives back the active count that blk_disk_account_start took, for the disk and for the
// partition.
static void account_done(struct request *rq)
{
	if (!rq_accountable(rq))
		return;
	struct gendisk *disk = rq->disk;
	const int rw = rq_data_dir(rq);
	unsigned long duration = jiffies - rq->start_time;
	struct disk_io_stats *s = this_cpu_stats(disk->stats);
	s->io_count[rw]++;
	s->io_time[rw] += duration;
	disk_round_stats(disk);
	disk->active_requests--;
	if (struct disk_partition *part = disk_partition_of_sector(disk, rq->sector)) {
		struct disk_io_stats *ps = this_cpu_stats(part->stats);
		ps->io_count[rw]++;
		ps->io_time[rw] += duration;
		partition_round_stats(part);
		part->active_requests--;
	}
}

// ---- completing bytes ----

static void req_bio_endio(struct request *rq, struct bio *bio, unsigned int nbytes, int error)
{
	struct request_queue *q = rq->queue;
	// The proxy shares its bios with the original request, so it leaves them untouched and only
	// notes the error. They end when blk_barrier_seq_done completes the original.
	if (rq == &q->barrier_proxy) {
		if (error && !q->barrier_error)
			q->barrier_error = error;
		return;
	}
	// A failure sticks: if an earlier part of the bio failed, the cleared flag turns a later
	// part's success into -EIO.
	if (error)
		clear_bit(BIO_UPTODATE, &bio->flags);
	else if (!bio_flagged(bio, BIO_UPTODATE))
		error = -EIO;
	if (nbytes > bio->size) {
		printk(KERN_ERR "%s: want %u bytes done, %u left\n", "req_bio_endio", nbytes, bio->size);
		nbytes = bio->size;
	}
	bio->size -= nbytes;
	bio->sector += nbytes >> 9;
	// The owner hears of the bio once, when its last byte is done; partial completions only shrink
	// it.
	if (!bio->size)
		bio_endio(bio, error);
}

static void blk_request_advance_sectors(struct request *rq, unsigned long nsect)
{
	if (!blk_fs_request(rq))
		return;
	rq->done_sector += nsect;
	rq->done_sectors_left -= nsect;
	// A driver may have moved sector and sectors_left ahead by itself. They are pulled along only
	// if they have not passed the completed position.
	if (rq->sectors_left >= rq->done_sectors_left && rq->sector <= rq->done_sector) {
		rq->sector = rq->done_sector;
		rq->sectors_left = rq->done_sectors_left;
		struct bio *bio = rq->bio_head;
		if (bio && bio->vec_index < bio->vec_count) {
			rq->segment_sectors = rq->done_segment_sectors = bio_iovec(bio)->len >> 9;
			rq->segment_buffer = bvec_address(bio_iovec(bio));
		} else {
			rq->segment_sectors = rq->done_segment_sectors = 0;
			rq->segment_buffer = nullptr;
		}
		if (rq->sectors_left < rq->segment_sectors) {
			printk(KERN_ERR "blk: request botched\n");
			rq->sectors_left = rq->segment_sectors;
		}
	}
}

// 1 while bytes of rq remain.
static int __end_that_request_first(struct request *rq, int error, unsigned int nr_bytes)
{
	blk_add_trace_rq(rq->queue, rq, BLK_TA_COMPLETE);
	if (!blk_pc_request(rq))
		rq->error_status = 0;
	account_sectors(rq, nr_bytes);

	// Example: one bio with two 4096-byte vectors and nr_bytes 6144. The first vector fits whole
	// (next_idx 1, left 2048), the second does not, so partial and total end at 6144. The bio then
	// moves on one vector, whose offset grows and length shrinks by 2048, and the request advances
	// 12 sectors.
	unsigned int total = 0, partial = 0;
	int next_idx = 0;
	long left = nr_bytes;
	struct bio *bio;
	while ((bio = rq->bio_head)) {
		unsigned int n;
		// An empty barrier reports its position through the bio; blkdev_issue_flush hands that
		// sector to its caller.
		if (blk_empty_barrier_rq(rq))
			bio->sector = rq->sector;
		if (left >= (long)bio->size) {
			// The next pointer and the size are read before req_bio_endio, after which the bio may
			// be gone.
			rq->bio_head = bio->next;
			n = bio->size;
			req_bio_endio(rq, bio, n, error);
			next_idx = 0;
			partial = 0;
		} else {
			int idx = bio->vec_index + next_idx;
			if (idx >= bio->vec_count) {
				blk_dump_rq_flags(rq, "__end_that");
				printk(KERN_ERR "%s: bio idx %d >= vcnt %d\n", "__end_that_request_first", idx, bio->vec_count);
				break;
			}
			n = bio->vecs[idx].len;
			BUG_ON(n > bio->size);
			if (n > (unsigned long)left) {
				partial += left;
				total += left;
				break;
			}
			next_idx++;
			partial += n;
		}
		total += n;
		left -= n;
		if (rq->bio_head && left <= 0)
			break;
	}
	// Returning before the sectors advance leaves rq->sector inside its partition, where
	// account_done still looks it up.
	if (!rq->bio_head)
		return 0;
	if (partial) {
		bio = rq->bio_head;
		req_bio_endio(rq, bio, partial, error);
		bio->vec_index += next_idx;
		// What is left of nr_bytes is the done head of the current vector.
		if (left > 0 && bio->vec_index < bio->vec_count) {
			bio_iovec(bio)->offset += left;
			bio_iovec(bio)->len -= left;
		}
	}
	blk_request_advance_sectors(rq, total >> 9);
	// Finished vectors no longer count as segments, so the totals are worked out again for the
	// rest.
	blk_request_recount_segments(rq);
	return 1;
}

// Needs the queue lock. A done hook takes over the request together with the duty to drop its
// reference; without a hook the reference is dropped here.
static void blk_request_final(struct request *rq, int error)
{
	struct request_queue *q = rq->queue;
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	// A request may be completed while still queued. It has to be unlinked first, because
	// __blk_put_request stops on a pool request that is still on a list.
	if (!list_empty(&rq->list))
		elv_dequeue_request(q, rq);
	if (laptop_mode && blk_fs_request(rq))
		laptop_io_done();
	account_done(rq);
	if (rq->done_hook) {
		rq->done_hook(rq, error);
		return;
	}
	// The partner goes first, since rq may be freed by its own put and could not be read
	// afterwards.
	if (rq->partner)
		__blk_put_request(rq->partner->queue, rq->partner);
	__blk_put_request(q, rq);
}

// Returns 1 while the request has work left and 0 once it is finished, after which the caller must
// not rely on it. Bytes are completed without taking the lock; only the final step takes it.
static int blk_request_complete_core(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes,
				     int (*drv_callback)(struct request *))
{
	if (blk_fs_request(rq) || blk_pc_request(rq)) {
		if (__end_that_request_first(rq, error, nr_bytes))
			return 1;
		if (rq->partner && __end_that_request_first(rq->partner, error, bidi_bytes))
			return 1;
	}
	// A nonzero answer from the driver keeps the request alive although all its bytes are done.
	if (drv_callback && drv_callback(rq))
		return 1;
	if (rq->disk)
		random_add_disk_timing(rq->disk);
	irqsave_guard g(*rq->queue->lock);
	blk_request_final(rq, error);
	return 0;
}

extern "C" int blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	return blk_request_complete_core(rq, error, nr_bytes, 0, nullptr);
}

extern "C" int blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes)
{
	return blk_request_complete_core(rq, error, nr_bytes, bidi_bytes, nullptr);
}

extern "C" int blk_end_request_callback(struct request *rq, int error, unsigned int nr_bytes,
				       int (*drv_callback)(struct request *))
{
	return blk_request_complete_core(rq, error, nr_bytes, 0, drv_callback);
}

// For callers that already hold the queue lock; blk_end_request would take it a second time. Bytes
// of a partner are not completed here.
extern "C" int __blk_end_request(struct request *rq, int error, unsigned int nr_bytes)
{
	if (blk_fs_request(rq) || blk_pc_request(rq)) {
		if (__end_that_request_first(rq, error, nr_bytes))
			return 1;
	}
	if (rq->disk)
		random_add_disk_timing(rq->disk);
	blk_request_final(rq, error);
	return 0;
}

// Maps the drivers' convention to an error code: 1 gives 0, 0 gives -EIO, and a negative value
// passes through unchanged.
static int uptodate_error(int uptodate) { return uptodate > 0 ? 0 : uptodate < 0 ? uptodate : -EIO; }

// Completes the current segment only, so a request of several segments lives on and needs a
// further call for each.
extern "C" void end_request(struct request *rq, int uptodate)
{
	__blk_end_request(rq, uptodate_error(uptodate), rq->done_segment_sectors << 9);
}

extern "C" void end_queued_request(struct request *rq, int uptodate)
{
	__blk_end_request(rq, uptodate_error(uptodate), blk_rq_bytes(rq));
}

extern "C" void end_dequeued_request(struct request *rq, int uptodate)
{
	__blk_end_request(rq, uptodate_error(uptodate), blk_rq_bytes(rq));
}

extern "C" unsigned int blk_rq_bytes(struct request *rq)
{
	if (blk_fs_request(rq))
		return rq->done_sectors_left << 9;
	return rq->data_length;
}

extern "C" unsigned int blk_rq_cur_bytes(struct request *rq)
{
	if (blk_fs_request(rq))
		return rq->segment_sectors << 9;
	if (rq->bio_head)
		return rq->bio_head->size;
	return rq->data_length;
}

extern "C" void blk_requeue_request(struct request_queue *q, struct request *rq)
{
	blk_add_trace_rq(q, rq, BLK_TA_REQUEUE);
	// The tag is returned before the request goes back to the scheduler, because it will be
	// started afresh later.
	if (blk_rq_tagged(rq))
		blk_queue_end_tag(q, rq);
	elv_requeue(q, rq);
}

// ---- the block softirq ----

static struct list_head blk_done_lists[NR_CPUS];

extern "C" void blk_complete_request(struct request *rq)
{
	BUG_ON(!rq->queue->softirq_done_hook);
	unsigned long flags;
	// With interrupts off the task cannot change CPU and no interrupt can touch the list halfway,
	// so the request and the raised softirq land on the same CPU.
	local_irq_save(flags);
	list_add_tail(&rq->done_link, &blk_done_lists[smp_processor_id()]);
	raise_softirq_irqoff(BLOCK_SOFTIRQ);
	local_irq_restore(flags);
}

static void blk_softirq_complete(struct softirq_action *h)
{
	LIST_HEAD(local);
	local_irq_disable();
	// The whole list is taken in one step, so the hooks run with interrupts on while new
	// completions gather on the emptied list.
	list_splice_init(&blk_done_lists[smp_processor_id()], &local);
	local_irq_enable();
	while (!list_empty(&local)) {
		struct request *rq = list_entry(local.next, struct request, done_link);
		// Unlinked before the hook runs, as the hook may free the request.
		list_del_init(&rq->done_link);
		rq->queue->softirq_done_hook(rq);
	}
}

static int blk_cpu_dead_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(long)hcpu;
		local_irq_disable();
		// A dead CPU will not run its softirq, so its waiting requests move to this CPU and the
		// softirq is raised here.
		list_splice_init(&blk_done_lists[cpu], &blk_done_lists[smp_processor_id()]);
		raise_softirq_irqoff(BLOCK_SOFTIRQ);
		local_irq_enable();
	}
	return NOTIFY_OK;
}

static struct notifier_block blk_cpu_notifier = {.notifier_call = blk_cpu_dead_notify};

extern "C" void __init blk_softirq_init(void)
{
	for (auto &l : blk_done_lists)
		INIT_LIST_HEAD(&l);
	open_softirq(BLOCK_SOFTIRQ, blk_softirq_complete);
	(void)register_cpu_notifier(&blk_cpu_notifier);
}

// ---- executing a request and waiting ----

extern "C" void blk_end_sync_rq(struct request *rq, int error)
{
	// Fetched before the put below, which may free rq.
	auto *waiting = static_cast<struct completion *>(rq->done_data);
	rq->done_data = nullptr;
	__blk_put_request(rq->queue, rq);
	// Comes last: the completion lives on the waiter's stack and may vanish as soon as the waiter
	// wakes.
	complete(waiting);
}

extern "C" void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head,
				      rq_done_hook_fn *done)
{
	int where = at_head ? ELEVATOR_INSERT_FRONT : ELEVATOR_INSERT_BACK;
	rq->disk = disk;
	rq->flags |= REQ_NOMERGE;
	// Set before the request is queued, since it may complete as soon as the driver sees it.
	rq->done_hook = done;
	// The guard below turns interrupts on when it ends, so a caller must not arrive with them off.
	WARN_ON(irqs_disabled());
	spin_irq_guard g(*q->lock);
	__elv_add_request(q, rq, where, 1);
	__generic_unplug_device(q);
	// A stopped queue is not unplugged; a resume is what restarts it.
	if (rq->type == REQ_TYPE_PM_RESUME)
		q->request_hook(q);
}

// On return the caller still holds its own reference and must drop it. Any nonzero status becomes
// -EIO; the details stay in error_status and, if the caller supplied a buffer, in the sense bytes.
extern "C" int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head)
{
	DECLARE_COMPLETION(wait);
	unsigned char sense[SENSE_BUFFER_BYTES];
	if (!rq->sense) {
		memset(sense, 0, sizeof(sense));
		rq->sense = sense;
		rq->sense_length = 0;
	}
	rq->done_data = &wait;
	// The callback drops the request; the caller keeps it to read the result.
	rq->refs++;
	blk_execute_rq_nowait(q, disk, rq, at_head, blk_end_sync_rq);
	wait_for_completion(&wait);
	// The local buffer dies with this call, so the request must not keep pointing at it.
	if (rq->sense == sense)
		rq->sense = nullptr;
	return rq->error_status ? -EIO : 0;
}
