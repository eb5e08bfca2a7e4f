/*
 * Defines the request and queue records that the block core and its drivers share, the flag values
 * kept in them, small predicates that read those flags, and the calls that act on both. Each
 * request points back to its queue, and the queue holds the driver's entry points as hook pointers
 * next to the limits and the lock. Bios come in through the submission calls, are chained on a
 * request between bio_head and bio_tail, and are finished through the completion calls. The
 * predicates are plain reads without locking, so an answer can be stale at once unless the caller
 * keeps writers out.
 */
#pragma once
// Request queues: how bios reach a block driver. A queue owns a pool of
// requests, an I/O scheduler, its limits and its plug state; completion,
// tags and barriers run on it.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/kref.h>
#include <quarn/backing-dev.h>
#include <quarn/gfp.h>
#include <quarn/kobject.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>

// Incomplete types are enough here, since nothing below needs the size or the members of these
// structures.
struct bio;
struct bio_vec;
struct block_device;
struct device;
struct elevator;
struct gendisk;
struct io_context;
struct mempool;
struct page;
struct queue_tracer;
struct scatterlist;
struct file;
struct inode;
struct task_struct;

// The hook types below name both structures before either is defined. request must then be defined
// first, because request_queue embeds whole requests while request merely points at its queue.
struct request;
struct request_queue;

// These are function types, not pointer types, so fields and parameters of them are declared with
// an explicit star.
typedef void request_hook_fn(struct request_queue *q);
typedef int make_request_hook_fn(struct request_queue *q, struct bio *bio);
typedef int prep_hook_fn(struct request_queue *q, struct request *rq);
typedef void unplug_hook_fn(struct request_queue *q);
// How many bytes of bvec a bio builder may add at bio's end (0: none).
typedef int merge_page_hook_fn(struct request_queue *q, struct bio *bio, struct bio_vec *bvec);
typedef void flush_prep_hook_fn(struct request_queue *q, struct request *rq);
typedef void softirq_done_hook_fn(struct request *rq);
typedef int drain_needed_hook_fn(struct request *rq);
typedef void rq_done_hook_fn(struct request *rq, int error);

// request.type
#define REQ_TYPE_FS 1
#define REQ_TYPE_BLOCK_PC 2
// Types are whole values to be compared with ==, not bits: 5 has bit 0 set just as REQ_TYPE_FS (1)
// does, so a mask test would confuse the two.
#define REQ_TYPE_PM_RESUME 5
#define REQ_TYPE_SPECIAL 8

// request.flags
#define REQ_RW 0x1u
// Request flags are masks, used directly with & and |, unlike the QUEUE_FLAG_ values further down,
// which are bit positions.
#define REQ_FAILFAST 0x2u
#define REQ_SORTED 0x4u
#define REQ_SOFTBARRIER 0x8u
#define REQ_HARDBARRIER 0x10u
#define REQ_FUA 0x20u
#define REQ_NOMERGE 0x40u
#define REQ_STARTED 0x80u
#define REQ_DONTPREP 0x100u
#define REQ_QUEUED 0x200u
#define REQ_ELVPRIV 0x400u
#define REQ_QUIET 0x1000u
#define REQ_PREEMPT 0x2000u // may run while its device is quiesced or blocked
#define REQ_ORDERED_COLOR 0x4000u
#define REQ_RW_SYNC 0x8000u
#define REQ_ALLOCED 0x10000u
#define REQ_RW_META 0x20000u
#define REQ_COPY_USER 0x40000u

// Size in bytes of the command array embedded in a request. The command is reached through a
// separate pointer, so this size alone does not bound command_length.
#define BLK_MAX_CDB 16

// Progress is tracked twice: sector, sectors_left and segment_sectors for submission, and the
// three done_ fields for completion. Submission can therefore run ahead of completion, and code
// that moves one cursor must not assume the other has followed.
struct request {
	struct list_head list;
	struct list_head done_link; // on a processor's completion list
	struct request_queue *queue;
	u32 flags;
	u32 type;
	u64 sector;	 // next to submit
	u64 done_sector; // next to complete
	unsigned long sectors_left;
	unsigned long done_sectors_left;
	u32 segment_sectors;
	u32 done_segment_sectors;
	// Both ends of the chain are kept so that a bio can be linked behind the last one without a
	// walk. Code that changes either end must keep the two consistent.
	struct bio *bio_head, *bio_tail;
	struct hlist_node merge_hash_link;
	// The members share storage, so a write to completion_word destroys the tree links. A request
	// has to be out of any sched_node tree before completion_word is used.
	union {
		struct rb_node sched_node;
		void *completion_word[3];
	};
	void *sched_data, *sched_data2;
	struct gendisk *disk;
	unsigned long start_time;
	u16 phys_segments;
	u16 hw_segments;
	u16 priority;
	void *driver_special; // set: never merged
	char *segment_buffer;
	int tag; // -1: none
	int error_status;
	// A plain int, not an atomic_t, so concurrent gets and puts need outside serialisation.
	int refs;
	u16 command_length;
	unsigned char inline_command[BLK_MAX_CDB];
	unsigned char *command;
	u32 data_length;
	u32 extra_length;
	u32 sense_length;
	void *data;
	void *sense;
	u32 timeout;
	int retries;
	// The hook receives just the request and an error code; any context it needs travels in
	// done_data.
	rq_done_hook_fn *done_hook;
	void *done_data;
	struct request *partner; // the other direction of a bidirectional request
};

static inline bool blk_fs_request(const struct request *rq) { return rq->type == REQ_TYPE_FS; }
static inline bool blk_pc_request(const struct request *rq) { return rq->type == REQ_TYPE_BLOCK_PC; }
// Yields 0 for a read and 1 for a write because REQ_RW is bit 0, so the result can index the
// two-element arrays of request_pool directly.
static inline int rq_data_dir(const struct request *rq) { return rq->flags & REQ_RW; }
// The conversion to bool turns any nonzero mask result into true, so 0x80 comes back as 1. With an
// int return type the raw mask would leak out.
static inline bool blk_rq_started(const struct request *rq) { return rq->flags & REQ_STARTED; }
static inline bool blk_sorted_rq(const struct request *rq) { return rq->flags & REQ_SORTED; }
static inline bool blk_barrier_rq(const struct request *rq) { return rq->flags & REQ_HARDBARRIER; }
static inline bool blk_fua_rq(const struct request *rq) { return rq->flags & REQ_FUA; }
// Needs a file system request with none of four flags, whose combined mask is 0xd8. Flags 0x5
// (write, sorted) give 0x5 & 0xd8 = 0, so merging is allowed; once started, 0x85 & 0xd8 = 0x80
// forbids it. driver_special is not examined here, so merge code has to check that field
// separately.
static inline bool blk_rq_mergeable(const struct request *rq)
{
	return blk_fs_request(rq) &&
	       !(rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER | REQ_NOMERGE | REQ_STARTED));
}
// Tests the flag and not the tag field, so the two must be changed together.
static inline bool blk_rq_tagged(const struct request *rq) { return rq->flags & REQ_QUEUED; }

// request_queue.flags bits
#define QUEUE_FLAG_CLUSTER 0
// These are bit positions for set_bit, test_bit and blk_queue_flag, not masks. QUEUE_FLAG_PLUGGED
// is 7, which means mask 0x80; writing flags & 7 would test bits 0 to 2 instead.
#define QUEUE_FLAG_QUEUED 1
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_READFULL 3
#define QUEUE_FLAG_WRITEFULL 4
#define QUEUE_FLAG_DEAD 5
#define QUEUE_FLAG_REENTER 6
#define QUEUE_FLAG_PLUGGED 7
#define QUEUE_FLAG_ELVSWITCH 8
#define QUEUE_FLAG_BIDI 9
#define QUEUE_FLAG_NOMERGES 10

// Barrier modes and the steps of a barrier sequence.
#define QUEUE_ORDERED_NONE 0x00u
// The low digit selects how ordering is achieved, by drain or by tag, and the high digit adds the
// flush and FUA steps. The combined modes are sums of these: 0x31 is drain, preflush and
// postflush, while 0x51 is drain, preflush and FUA, with FUA in place of the postflush.
#define QUEUE_ORDERED_BY_DRAIN 0x01u
#define QUEUE_ORDERED_BY_TAG 0x02u
#define QUEUE_ORDERED_PREFLUSH 0x10u
#define QUEUE_ORDERED_POSTFLUSH 0x20u
#define QUEUE_ORDERED_FUA 0x40u
#define QUEUE_ORDERED_DRAIN_FLUSH 0x31u
#define QUEUE_ORDERED_DRAIN_FUA 0x51u
#define QUEUE_ORDERED_TAG_FLUSH 0x32u
#define QUEUE_ORDERED_TAG_FUA 0x52u

// One bit per step, in rising order. This numbering is separate from the modes above and must not
// be mixed with them: 0x10 is the postflush step here but the preflush option there.
#define QUEUE_ORDSEQ_STARTED 0x01u
#define QUEUE_ORDSEQ_DRAIN 0x02u
#define QUEUE_ORDSEQ_PREFLUSH 0x04u
#define QUEUE_ORDSEQ_BAR 0x08u
#define QUEUE_ORDSEQ_POSTFLUSH 0x10u
#define QUEUE_ORDSEQ_DONE 0x20u

#define BLKDEV_MAX_RQ 128  // default nr_requests
#define BLKDEV_MIN_RQ 4	   // smallest nr_requests, and the pool's reserve
#define BLK_BATCH_REQ 32   // default batch_allowance
#define BLK_BATCH_TIME 20  // jiffies a batch lasts
#define BLK_DEFAULT_SG_TIMEOUT 60000
// Both names have the same all-ones value, so a callee cannot tell which of them was passed.
#define BLK_BOUNCE_HIGH (~0ull)
#define BLK_BOUNCE_ANY (~0ull)
// A byte address, 0x1000000, whereas the queue stores its limit as a page frame number; with 4 KiB
// pages this corresponds to frame 4096.
#define BLK_BOUNCE_ISA (16ull << 20) // the ISA DMA reach

// The arrays are indexed by direction, as rq_data_dir returns it. The counters are plain ints, so
// updates must be serialised by the caller's lock.
struct request_pool {
	int allocated[2]; // 0 read, 1 write
	int starved[2];
	int with_sched_data;
	struct mempool *mempool;
	wait_queue_head_t waiters[2];
};

// Which command opcodes an unprivileged opener may send.
struct scsi_command_filter {
	// One bit for each value of a one-byte opcode, 256 bits in four words, so no opcode can index
	// past the end. Opcode 0x88 (136) is bit 8 of word 2.
	unsigned long read_ok[256 / BITS_PER_LONG];
	unsigned long write_ok[256 / BITS_PER_LONG];
};

struct bsg_class_device;
// Embedded in the queue as bsg_reg, so its memory goes with the queue and must not be freed on its
// own when ref drops to zero. parent is kept because the release hook takes it as its argument.
struct bsg_registration {
	struct device *class_dev; // none while unregistered
	struct device *parent;
	int minor;
	struct request_queue *queue;
	struct kref ref;
	void (*release)(struct device *parent);
};

// blk_queue_init_tags accepts an existing map, so several queues can point at the same one. shares
// is atomic because those queues need not have a common lock.
struct queue_tag_map {
	struct request **slots;
	unsigned long *busy_bits;
	int depth_limit;
	int depth_capacity;
	atomic_t shares;
};

struct request_queue {
	struct list_head dispatch_list;
	struct request *merge_hint;
	struct elevator *scheduler;
	struct request_pool pool;
	request_hook_fn *request_hook;
	make_request_hook_fn *make_request_hook;
	prep_hook_fn *prep_hook;
	unplug_hook_fn *unplug_hook;
	merge_page_hook_fn *merge_page_hook;
	flush_prep_hook_fn *flush_prep_hook;
	softirq_done_hook_fn *softirq_done_hook;
	drain_needed_hook_fn *drain_needed_hook;
	u64 boundary_sector;
	struct request *boundary_request;
	// The timer and the unplug work item are embedded, so both must be idle before the queue's
	// memory is released, or they would run on freed memory.
	struct wheel_timer plug_timer;
	int unplug_threshold;
	unsigned long plug_delay;
	struct work_struct unplug_work_item;
	struct backing_dev_info backing_info;
	void *driver_data;
	unsigned long bounce_limit_pfn;
	gfp_t bounce_alloc_flags;
	// An unsigned long because the bit operations work on whole 64-bit words; a narrower field
	// would let them touch its neighbours.
	unsigned long flags;
	// Completion takes the lock from the block softirq and drivers from
	// their interrupts: it is held with interrupts off.
	irq_spinlock_t builtin_lock;
	// Take the lock through this pointer, not builtin_lock directly: blk_init_queue accepts a lock
	// from the driver, and locking the wrong one would exclude nobody.
	irq_spinlock_t *lock;
	// An embedded reference-counted object, so the whole queue must stay allocated until its last
	// reference is dropped.
	struct kobject sysfs_obj;
	unsigned long nr_requests;
	// Two thresholds instead of one, so that a load hovering around a single level need not flip
	// the congested state with every request.
	unsigned int congestion_on_level;
	unsigned int congestion_off_level;
	unsigned int batch_allowance;
	unsigned int max_sectors;
	unsigned int max_hw_sectors;
	u16 max_phys_segments;
	u16 max_hw_segments;
	// May be 0, meaning not set; read it through queue_hardsect_size, which then answers 512.
	u16 hardsect_size;
	unsigned int max_segment_size;
	// A mask, not a size: 0xffff describes 64 KiB windows, and a segment at 0xf000 of length
	// 0x2000 would end at 0x10fff, in the next window.
	unsigned long segment_boundary;
	void *drain_buffer;
	unsigned int drain_size;
	// dma_pad and dma_alignment are masks too, one less than a power of two: 511 stands for
	// multiples of 512 bytes.
	unsigned int dma_pad;
	unsigned int dma_alignment;
	struct queue_tag_map *tag_map;
	struct list_head tagged_list;
	unsigned int sorted_count;
	unsigned int in_driver;
	unsigned int packet_timeout;
	unsigned int packet_reserved_size;
	int mem_node;
	struct queue_tracer *trace;
	unsigned int barrier_mode, next_barrier_mode, barrier_progress;
	int barrier_error, barrier_colour;
	// The barrier sequence's own requests are part of the queue, so running one needs no
	// allocation that could fail. It also means that a queue has room for just one sequence at a
	// time.
	struct request preflush_request, barrier_proxy, postflush_request;
	struct request *barrier_original;
	// A sleeping lock, so it must not be acquired while the queue's spinlock is held with
	// interrupts off.
	struct mutex sysfs_mutex;
	struct bsg_registration bsg_reg;
	struct scsi_command_filter command_filter;
};

// Takes a bit position. With flags 0x84, bit 7 (plugged) gives (0x84 >> 7) & 1 = 1 and bit 5
// (dead) gives 4 & 1 = 0.
static inline bool blk_queue_flag(const struct request_queue *q, int bit) { return (q->flags >> bit) & 1; }
static inline bool blk_queue_plugged(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_PLUGGED); }
static inline bool blk_queue_stopped(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_STOPPED); }
static inline bool blk_queue_tagged(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_QUEUED); }
static inline bool blk_queue_dead(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_DEAD); }
static inline bool blk_queue_nomerges(const struct request_queue *q) { return blk_queue_flag(q, QUEUE_FLAG_NOMERGES); }
// Falls back to 512 for a queue whose sector size is still 0, so callers may divide by the result.
static inline unsigned short queue_hardsect_size(const struct request_queue *q)
{
	return q->hardsect_size ? q->hardsect_size : 512;
}

#include <quarn/sg_abi.h>
// User programs pass this structure in memory, so a changed field or padding would misread their
// data; the build stops instead.
static_assert(sizeof(struct sg_io_hdr) == 88, "user layout");

// One element of a user buffer vector.
struct sg_iovec {
	// The address is an integer of fixed width, which makes each element 16 bytes. A vector with
	// 32-bit fields has to be converted before it is used as this type.
	u64 iov_base;
	u64 iov_len;
};

EXTERN_C_BEGIN
// Start-up
[[nodiscard]] int block_layer_init(void);

// Queue life cycle
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node);
struct request_queue *blk_init_queue(request_hook_fn *rfn, irq_spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_hook_fn *rfn, irq_spinlock_t *lock, int node);
void blk_queue_make_request(struct request_queue *q, make_request_hook_fn *mfn);
void blk_cleanup_queue(struct request_queue *q);
// 0 and a reference, or 1 when the queue is dead.
int blk_queue_get_ref(struct request_queue *q);
// Balances one blk_queue_get_ref that returned 0. After a return of 1 no reference was taken, so
// there is nothing to put.
void blk_queue_put_ref(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
struct request_queue *bdev_get_queue(struct block_device *bdev);

// Submission
void submit_bio(unsigned long rw, struct bio *bio);
void generic_make_request(struct bio *bio);
int blk_default_make_request(struct request_queue *q, struct bio *bio);
// The global "block_dump" switch.
extern int block_dump;

// Requests
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
void blk_rq_init(struct request_queue *q, struct request *rq);
void __blk_put_request(struct request_queue *q, struct request *rq);
void blk_put_request(struct request *rq);
void blk_insert_request(struct request_queue *q, struct request *rq, int at_head, void *data);
void blk_requeue_request(struct request_queue *q, struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);

// Plugging and running
void blk_plug_device(struct request_queue *q);
void blk_plug_device_unlocked(struct request_queue *q);
int blk_remove_plug(struct request_queue *q);
void __generic_unplug_device(struct request_queue *q);
void generic_unplug_device(struct request_queue *q);
void blk_unplug(struct request_queue *q);
void blk_bdi_unplug(struct backing_dev_info *bdi, struct page *page);
void __blk_run_queue(struct request_queue *q);
void blk_run_queue(struct request_queue *q);
void blk_stop_queue(struct request_queue *q);
void blk_start_queue(struct request_queue *q);
void blk_start_queueing(struct request_queue *q);
int kblockd_schedule_work(struct work_struct *work);
void kblockd_flush_work(struct work_struct *work);

// Completion
// Completes bytes of rq; 0 when rq is done (and released), 1 while bytes remain.
int blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
int __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
// Two counts, because the two directions of a bidirectional request can transfer different
// amounts: nr_bytes is for rq and bidi_bytes for its partner.
int blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
int blk_end_request_callback(struct request *rq, int error, unsigned int nr_bytes, int (*drv_callback)(struct request *));
void end_request(struct request *rq, int uptodate);
void blk_complete_request(struct request *rq);
// Has the signature of rq_done_hook_fn, so it can be passed as the done argument of
// blk_execute_rq_nowait.
void blk_end_sync_rq(struct request *rq, int error);
unsigned int blk_rq_bytes(struct request *rq);
unsigned int blk_rq_cur_bytes(struct request *rq);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_hook_fn *fn);
int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head);
// The outcome arrives through done and not as a return value, so whatever done uses must stay
// valid until it has run.
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head,
			   rq_done_hook_fn *done);
int blkdev_issue_flush(struct block_device *bdev, u64 *error_sector);
void disk_round_stats(struct gendisk *disk);

// Tags
[[nodiscard]] int blk_queue_init_tags(struct request_queue *q, int depth, struct queue_tag_map *tags);
[[nodiscard]] int blk_queue_resize_tags(struct request_queue *q, int new_depth);
struct queue_tag_map *blk_init_tags(int depth);
void blk_free_tags(struct queue_tag_map *map);
void blk_queue_free_tags(struct request_queue *q);
void blk_queue_drop_tags(struct request_queue *q);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
void blk_queue_invalidate_tags(struct request_queue *q);

// Barriers
[[nodiscard]] int blk_queue_ordered(struct request_queue *q, unsigned int mode, flush_prep_hook_fn *prep);
unsigned int blk_ordered_cur_seq(struct request_queue *q);

// Limits
void blk_queue_bounce_limit(struct request_queue *q, u64 dma_addr);
void blk_queue_max_sectors(struct request_queue *q, unsigned int max_sectors);
void blk_queue_max_phys_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_hw_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_hardsect_size(struct request_queue *q, unsigned short size);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
[[nodiscard]] int blk_queue_dma_drain(struct request_queue *q, drain_needed_hook_fn *fn, void *buf, unsigned int size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_prep_rq(struct request_queue *q, prep_hook_fn *pfn);
void blk_queue_merge_bvec(struct request_queue *q, merge_page_hook_fn *mbfn);
int blk_rq_aligned(struct request_queue *q, void *addr, unsigned int len);
void blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
int blk_phys_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt);
int blk_hw_contig_segment(struct request_queue *q, struct bio *bio, struct bio *nxt);
// Fills sg from rq's segments; the number of entries used.
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sg);
// Takes the address of the caller's bio pointer and may replace it, so the caller must carry on
// with *bio and not with an earlier copy.
void blk_queue_bounce(struct request_queue *q, struct bio **bio);
// Page frame numbers, not byte addresses; shift by the page size before comparing them with a DMA
// address.
extern unsigned long blk_max_low_pfn, blk_max_pfn;

// Mapping user and kernel buffers into packet requests
[[nodiscard]] int blk_rq_map_user(struct request_queue *q, struct request *rq, unsigned long ubuf, unsigned long len);
[[nodiscard]] int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, const struct sg_iovec *iov,
				      int iov_count, unsigned int len);
// Takes the bio and not the request, so the caller has to keep hold of the mapped bio for as long
// as it may need to unmap it.
int blk_rq_unmap_user(struct bio *bio);
// Links bio behind rq's bios when the queue's limits admit it (-EINVAL).
[[nodiscard]] int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
[[nodiscard]] int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
				  gfp_t gfp_mask);

// Block and packet-command ioctls
int blkdev_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg);
long compat_blkdev_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int scsi_cmd_ioctl(struct file *file, struct request_queue *q, struct gendisk *disk, unsigned int cmd,
		   unsigned long arg);
void blk_set_cmd_filter_defaults(struct scsi_command_filter *filter);
// Whether the opener may send cmd: read-safe ones always, write-safe ones
// on a file opened for writing, every command with CAP_SYS_RAWIO.
int blk_verify_command(struct scsi_command_filter *filter, unsigned char *cmd, int has_write_perm);

// Block trace: set-up (72-byte record, 64 from i386), start, stop, tear-down
#define BLKTRACESETUP 0xc0481273u
// The record size is encoded in the upper half, 0x48 = 72 against 0x40 = 64, while the low half
// 0x1273 is the same. The two layouts are therefore distinct commands and can be told apart by cmd
// alone.
#define BLKTRACESETUP_32 0xc0401273u
#define BLKTRACESTART 0x1274u
#define BLKTRACESTOP 0x1275u
#define BLKTRACETEARDOWN 0x1276u
// The trace ioctls on q for a device of that name and number; the caller
// serialises them per device.
int blk_trace_queue_ctl(struct request_queue *q, const char *name, u32 dev, unsigned int cmd, void *arg);

// bsg
[[nodiscard]] int bsg_register_queue(struct request_queue *q, struct device *parent, const char *name,
				     void (*release)(struct device *));
// The queue is enough to find the registration, since its device, parent and minor are kept in
// bsg_reg.
void bsg_unregister_queue(struct request_queue *q);

// Queue sysfs
[[nodiscard]] int blk_queue_sysfs_add(struct gendisk *disk);
void blk_queue_sysfs_del(struct gendisk *disk);
EXTERN_C_END
