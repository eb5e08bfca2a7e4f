#pragma once
// What the block layer's own files share and nobody else calls.
#include <quarn/blkdev.h>
#include <quarn/bio.h>
#include <quarn/elevator.h>
#include <quarn/genhd.h>
#include <quarn/iocontext.h>
#include <quarn/mm_types.h>

struct kmem_cache;
extern struct kmem_cache *blk_requestq_cachep;
extern struct workqueue_struct *kblockd_workqueue;
extern struct ktype blk_queue_ktype;

// Sense bytes a packet command may return.
#define SENSE_BUFFER_BYTES 96

// Trace actions of the block tracer.
enum blk_trace_action {
	BLK_TA_QUEUE = 1,
	BLK_TA_BACKMERGE,
	BLK_TA_FRONTMERGE,
	BLK_TA_GETRQ,
	BLK_TA_SLEEPRQ,
	BLK_TA_REQUEUE,
	BLK_TA_ISSUE,
	BLK_TA_COMPLETE,
	BLK_TA_PLUG,
	BLK_TA_UNPLUG_IO,
	BLK_TA_UNPLUG_TIMER,
	BLK_TA_INSERT,
	BLK_TA_SPLIT,
	BLK_TA_BOUNCE,
	BLK_TA_REMAP,
};

EXTERN_C_BEGIN
// The tracer's hooks: each does nothing while the queue is not traced.
void blk_add_trace_rq(struct request_queue *q, struct request *rq, int action);
void blk_add_trace_bio(struct request_queue *q, struct bio *bio, int action);
void blk_add_trace_generic(struct request_queue *q, struct bio *bio, int rw, int action);
void blk_add_trace_pdu_int(struct request_queue *q, int action, struct bio *bio, unsigned int pdu);
void blk_add_trace_remap(struct request_queue *q, struct bio *bio, u32 dev, u32 from_dev, u64 from);
void blk_add_trace_msg(struct request_queue *q, const char *fmt, ...) __printf(2, 3);
void blk_trace_shutdown(struct request_queue *q);

void blk_congestion_thresholds_update(struct request_queue *q);
void blk_request_init_from_bio(struct request *req, struct bio *bio);
void blk_request_attach_bio(struct request_queue *q, struct request *rq, struct bio *bio);
void blk_request_list_refill(struct request_queue *q, int rw);
void blk_queue_flag_set(struct request_queue *q, int bit);
void blk_queue_flag_clear(struct request_queue *q, int bit);
int blk_queue_flag_test_and_clear(struct request_queue *q, int bit);
int blk_queue_flag_test_and_set(struct request_queue *q, int bit);

// Completion and accounting
void blk_disk_account_start(struct request *rq, int new_io);
void blk_request_merged_accounting(struct request *rq);
void blk_softirq_init(void);
// Unregisters the anticipatory scheduler once its last statistics record
// is gone.
void as_unregister(void);
// Barriers: 1 to go on with *rqp (maybe replaced or cleared), 0 when consumed.
int blk_barrier_filter(struct request_queue *q, struct request **rqp);
unsigned blk_barrier_req_seq(struct request *rq);
void blk_barrier_seq_done(struct request_queue *q, unsigned step, int error);

// Limits and merging
int blk_bio_back_merge_ok(struct request_queue *q, struct request *rq, struct bio *bio);
int blk_bio_front_merge_ok(struct request_queue *q, struct request *rq, struct bio *bio);
int blk_merge_with_next(struct request_queue *q, struct request *rq);
int blk_merge_with_prev(struct request_queue *q, struct request *rq);
void blk_request_recount_segments(struct request *rq);
void blk_limits_init(void);
// Undoes a user mapping whose request never ran: nothing goes back to the caller.
void blk_rq_discard_user(struct bio *bio);

// Scheduler framework
struct request *elv_next_neighbour(struct request_queue *q, struct request *rq);
struct request *elv_prev_neighbour(struct request_queue *q, struct request *rq);
void elv_note_requests_merged(struct request_queue *q, struct request *rq, struct request *next);
void elv_requeue(struct request_queue *q, struct request *rq);
void elv_drain(struct request_queue *q);
void elv_request_teardown(struct request_queue *q, struct request *rq);
EXTERN_C_END

static inline u64 rq_end_sector(const struct request *rq) { return rq->sector + rq->sectors_left; }
static inline bool bio_is_barrier(const struct bio *bio) { return bio->rw & (1ul << BIO_RW_BARRIER); }
static inline bool bio_is_sync(const struct bio *bio) { return bio->rw & (1ul << BIO_RW_SYNC); }
static inline bool bio_empty_barrier(const struct bio *bio) { return bio_is_barrier(bio) && !bio->size; }
static inline int bio_dir(const struct bio *bio) { return bio->rw & 1; }
static inline u16 bio_prio(const struct bio *bio) { return bio->rw >> BIO_PRIO_SHIFT; }
static inline bool blk_empty_barrier_rq(const struct request *rq)
{
	return blk_fs_request(rq) && blk_barrier_rq(rq) && !rq->done_sectors_left;
}
static inline char *bvec_address(struct bio_vec *bv) { return (char *)page_address(bv->page) + bv->offset; }
