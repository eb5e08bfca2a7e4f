// The cfq scheduler: a queue per process (synchronous) and per priority
// (asynchronous), served one at a time for a slice that depends on its
// priority, real time before best effort before idle, with a short idle
// wait after a synchronous queue runs dry.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/rbtree.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/timer.h>
#include <quarn/workqueue.h>

namespace {

// cfq_set_req ties each request to a queue and an I/O context, and cfq_add_req files it by sector
// and by age. cfq_dispatch picks the active queue and moves its requests to the dispatch list;
// cfq_completed starts the slice clock, ends slices and arms the idle timer. Queues with waiting
// requests stand in a service tree ordered by class and then by key. The request queue's lock
// guards this state, and an I/O context's own lock, which guards its context list, nests inside
// it. Requests, contexts and shared asynchronous slots each hold counted references to queues.
unsigned cfq_quantum = 4;
unsigned cfq_fifo_expire[2] = {HZ / 4, HZ / 8}; // async, sync
// In KiB; choose_req doubles it to get sectors, so 16384 allows 32768 sectors backwards.
unsigned cfq_back_seek_max = 16 * 1024;
unsigned cfq_back_seek_penalty = 2;
unsigned cfq_slice_sync = HZ / 10;
unsigned cfq_slice_async = HZ / 25;
unsigned cfq_slice_async_rq = 2;
unsigned cfq_slice_idle = HZ / 125;

constexpr unsigned CFQ_IDLE_DELAY = HZ / 5;
// An average jump above this many sectors, 4 MiB, counts as seeking.
constexpr unsigned long CFQ_SEEKY = 8192;

// Bit numbers for qset, qclear and qflag. IDLING means the queue is worth waiting for; AWAITING
// means the wait is on and the idle timer was armed for it.
enum cfqq_flag {
	CFQQ_BUSY = 0,
	CFQQ_AWAITING = 1,
	// Set once cfq_may_queue has answered MUST; cleared when the queue is next made active.
	CFQQ_GRANTED = 3,
	// Limits the age check to one per slice, so that expired requests do not turn a whole slice
	// into age order.
	CFQQ_FIFO_CHECKED = 5,
	CFQQ_IDLING = 6,
	CFQQ_PRIO_STALE = 7,
	CFQQ_SLICE_NEW = 9,
	CFQQ_SYNC = 10,
};

struct cfq_sched;

struct cfq_queue {
	// Starts at 0. A context's slot, a shared asynchronous slot and each allocated request count
	// one; put_queue frees the queue at the last.
	atomic_t refcount;
	unsigned long flags;
	struct cfq_sched *owner;
	struct rb_node tree_node;
	unsigned long tree_key;
	struct rb_root sort_tree;
	// The cached best choice for the next dispatch, null exactly when nothing is queued. It has to
	// be recomputed before its request leaves sort_tree.
	struct request *next_req;
	int queued[2];
	int allocated[2];
	struct list_head fifo;
	// Meaningful only while CFQQ_SLICE_NEW is clear.
	unsigned long slice_ends_at;
	long slice_left;
	int meta_queued;
	int dispatched;
	// The prio fields are in force and may be lifted by prio_boost; the base fields keep the
	// values to go back to.
	unsigned short prio_level, base_level;
	unsigned short prio_class, base_class;
	int pid;
};

// The generic part comes first: the I/O context's list links it.
struct cfq_ctx {
	// Must stay at offset zero: the list code casts between the two types with reinterpret_cast.
	struct cfq_io_context base;
	// Null once ctx_detach has cut the context off; ctx_lookup then frees the record when it meets
	// it.
	struct cfq_sched *sched;
	struct cfq_queue *queues[2];
	struct io_context *ioc;
	unsigned long last_done_time;
	u64 last_end_pos;
	unsigned long think_sum, think_weight, think_avg;
	u32 seek_weight;
	u64 seek_sum, seek_avg;
	struct list_head sched_link;
};

struct cfq_sched {
	struct request_queue *queue;
	struct rb_root busy_tree;
	// Cache of the first tree node. Null means unknown, not empty, and first_busy looks it up
	// again.
	struct rb_node *busy_tree_leftmost;
	unsigned busy_count;
	int in_driver;
	int sync_in_flight;
	int hw_queueing;
	struct wheel_timer idle_timer;
	struct work_struct kick_work;
	struct cfq_queue *active;
	// The context whose request opened the slice. It carries a reference on its I/O context, which
	// slice_expired drops.
	struct cfq_ctx *active_ctx;
	struct cfq_queue *async_queues[2][IOPRIO_BE_NR];
	struct cfq_queue *async_idle_queue;
	u64 head_position;
	struct list_head ctx_list;
	unsigned quantum;
	unsigned fifo_expire[2];
	unsigned back_seek_penalty, back_seek_max;
	unsigned slice[2];
	unsigned slice_async_rq;
	unsigned slice_idle;
};

struct kmem_cache *cfq_queue_cache, *cfq_ctx_cache;

// Notes in the queue's block trace; a queue's notes carry its creator's pid.
#define cfq_log_q(cfqd, q, fmt, ...) blk_add_trace_msg((cfqd)->queue, "cfq%d " fmt, (q)->pid, ##__VA_ARGS__)
#define cfq_log(cfqd, fmt, ...) blk_add_trace_msg((cfqd)->queue, "cfq " fmt, ##__VA_ARGS__)

bool qflag(struct cfq_queue *q, int bit) { return test_bit(bit, &q->flags); }
void qset(struct cfq_queue *q, int bit) { set_bit(bit, &q->flags); }
void qclear(struct cfq_queue *q, int bit) { clear_bit(bit, &q->flags); }

struct cfq_sched *cfqd_of(struct request_queue *q) { return static_cast<struct cfq_sched *>(q->scheduler->sched_private); }
struct cfq_queue *rq_cfqq(struct request *rq) { return static_cast<struct cfq_queue *>(rq->sched_data2); }
struct cfq_ctx *rq_ctx(struct request *rq) { return static_cast<struct cfq_ctx *>(rq->sched_data); }

bool rq_is_sync(struct request *rq) { return !rq_data_dir(rq) || (rq->flags & REQ_RW_SYNC); }
bool rq_is_meta(struct request *rq) { return rq->flags & REQ_RW_META; }
bool bio_sync(struct bio *bio) { return !bio_dir(bio) || bio_is_sync(bio); }
bool class_idle(struct cfq_queue *q) { return q->prio_class == IOPRIO_CLASS_IDLE; }
bool class_rt(struct cfq_queue *q) { return q->prio_class == IOPRIO_CLASS_RT; }

// Each level away from 4 adds or takes a fifth of the base. With a base of 100 ticks, level 0 gets
// 180, level 4 gets 100 and level 7 gets 40. A base under 5 ticks gives each level the same slice,
// as the step rounds to 0.
unsigned long slice_length(struct cfq_sched *cfqd, bool sync, unsigned level)
{
	unsigned long base = cfqd->slice[sync];
	WARN_ON(level >= IOPRIO_BE_NR);
	return base + (long)(base / 5) * (4 - (long)level);
}

unsigned long queue_slice(struct cfq_sched *cfqd, struct cfq_queue *q)
{
	return slice_length(cfqd, qflag(q, CFQQ_SYNC), q->prio_level);
}

// A new slice has no end time yet, so it cannot count as used however long its first request
// takes.
bool slice_used(struct cfq_queue *q)
{
	return !qflag(q, CFQQ_SLICE_NEW) && !time_before(jiffies, q->slice_ends_at);
}

// ---- choosing the next request ----

struct request *choose_req(struct cfq_sched *cfqd, struct request *r1, struct request *r2)
{
	// Either argument may be null, so callers can pass a missing neighbour without a check; two
	// nulls give null.
	if (!r1 || r1 == r2)
		return r2;
	if (!r2)
		return r1;
	if (rq_is_sync(r1) != rq_is_sync(r2))
		return rq_is_sync(r1) ? r1 : r2;
	if (rq_is_meta(r1) != rq_is_meta(r2))
		return rq_is_meta(r1) ? r1 : r2;
	// Distances are measured from where the last started request ends, and backward ones are
	// multiplied by the penalty. With the head at 1000 and penalty 2, sector 1100 costs 100 and
	// sector 960 costs 80, so 960 wins. Sector 1080 also costs 80, and on a tie the higher sector
	// is taken, keeping the head moving forward.
	const u64 head = cfqd->head_position, back_max = (u64)cfqd->back_seek_max * 2;
	u64 d[2];
	bool wrap[2] = {false, false};
	u64 s[2] = {r1->sector, r2->sector};
	for (int i = 0; i < 2; i++) {
		if (s[i] >= head)
			d[i] = s[i] - head;
		else if (s[i] + back_max >= head)
			d[i] = (head - s[i]) * cfqd->back_seek_penalty;
		else
			wrap[i] = true;
	}
	// A request too far behind the head has no distance and loses to one that has. If both are too
	// far behind, the lower sector starts the next sweep.
	if (wrap[0] != wrap[1])
		return wrap[0] ? r2 : r1;
	if (wrap[0])
		return s[0] <= s[1] ? r1 : r2;
	if (d[0] != d[1])
		return d[0] < d[1] ? r1 : r2;
	return s[0] >= s[1] ? r1 : r2;
}

// Compares the neighbours of last, wrapping to the first request when nothing follows. last must
// still be in the tree, since its node supplies both neighbours.
struct request *find_next_rq(struct cfq_sched *cfqd, struct cfq_queue *q, struct request *last)
{
	struct rb_node *n = rb_next(&last->sched_node), *p = rb_prev(&last->sched_node);
	struct request *next = nullptr, *prev = nullptr;
	if (n)
		next = rb_entry(n, struct request, sched_node);
	else if (struct rb_node *f = rb_first(&q->sort_tree); f && f != &last->sched_node)
		next = rb_entry(f, struct request, sched_node);
	if (p)
		prev = rb_entry(p, struct request, sched_node);
	return choose_req(cfqd, next, prev);
}

// ---- the service tree ----

void service_tree_add(struct cfq_sched *cfqd, struct cfq_queue *q, bool add_front)
{
	unsigned long key;
	// An idle-class queue goes CFQ_IDLE_DELAY behind the last queue in the tree, or behind the
	// present time if there is no other last queue.
	if (class_idle(q)) {
		struct rb_node *last = rb_last(&cfqd->busy_tree);
		key = CFQ_IDLE_DELAY;
		if (last && last != &q->tree_node)
			key += rb_entry(last, struct cfq_queue, tree_node)->tree_key;
		else
			key += jiffies;
	} else if (add_front) {
		// Key 0 puts the queue first within its class only, since class is compared before key.
		key = 0;
	} else {
		// The lower the priority and the more queues are busy, the later the key. With slices of
		// 180 ticks for level 0 and 100 for level 4, three busy queues put a synchronous level 4
		// queue (3 - 1) * 80 = 160 ticks behind a level 0 one.
		key = jiffies + q->slice_left +
		      (long)(cfqd->busy_count - 1) * (long)(slice_length(cfqd, true, 0) - queue_slice(cfqd, q));
		q->slice_left = 0;
	}
	if (!RB_EMPTY_NODE(&q->tree_node)) {
		if (key == q->tree_key)
			return;
		// The cached node must be forgotten before it is erased, or first_busy would return a
		// queue that has left the tree.
		if (cfqd->busy_tree_leftmost == &q->tree_node)
			cfqd->busy_tree_leftmost = nullptr;
		rb_erase(&q->tree_node, &cfqd->busy_tree);
		RB_CLEAR_NODE(&q->tree_node);
	}
	struct rb_node **p = &cfqd->busy_tree.rb_node, *parent = nullptr;
	bool left = true;
	while (*p) {
		parent = *p;
		struct cfq_queue *e = rb_entry(parent, struct cfq_queue, tree_node);
		bool go_left;
		// Real time goes left of the rest and idle goes right; the key decides only within a
		// class. Equal keys go right, so the earlier arrival is served first.
		if (class_rt(q) != class_rt(e))
			go_left = class_rt(q);
		else if (class_idle(q) != class_idle(e))
			go_left = !class_idle(q);
		else
			go_left = key < e->tree_key;
		if (go_left) {
			p = &(*p)->rb_left;
		} else {
			p = &(*p)->rb_right;
			left = false;
		}
	}
	// Never having turned right means the new node is the first, so the cache can be set without a
	// search.
	if (left)
		cfqd->busy_tree_leftmost = &q->tree_node;
	q->tree_key = key;
	rb_link_node(&q->tree_node, parent, p);
	rb_insert_color(&q->tree_node, &cfqd->busy_tree);
}

// Does nothing for a queue without requests, so that slice_expired can call it for any queue
// without putting an empty one back in the tree.
void resort_queue(struct cfq_sched *cfqd, struct cfq_queue *q)
{
	if (qflag(q, CFQQ_BUSY))
		service_tree_add(cfqd, q, false);
}

void add_busy(struct cfq_sched *cfqd, struct cfq_queue *q)
{
	cfq_log_q(cfqd, q, "add_to_rr");
	BUG_ON(qflag(q, CFQQ_BUSY));
	qset(q, CFQQ_BUSY);
	cfqd->busy_count++;
	resort_queue(cfqd, q);
}

void del_busy(struct cfq_sched *cfqd, struct cfq_queue *q)
{
	cfq_log_q(cfqd, q, "del_from_rr");
	BUG_ON(!qflag(q, CFQQ_BUSY));
	qclear(q, CFQQ_BUSY);
	if (!RB_EMPTY_NODE(&q->tree_node)) {
		if (cfqd->busy_tree_leftmost == &q->tree_node)
			cfqd->busy_tree_leftmost = nullptr;
		rb_erase(&q->tree_node, &cfqd->busy_tree);
		RB_CLEAR_NODE(&q->tree_node);
	}
	cfqd->busy_count--;
}

struct cfq_queue *first_busy(struct cfq_sched *cfqd)
{
	if (!cfqd->busy_tree_leftmost)
		cfqd->busy_tree_leftmost = rb_first(&cfqd->busy_tree);
	return cfqd->busy_tree_leftmost ? rb_entry(cfqd->busy_tree_leftmost, struct cfq_queue, tree_node) : nullptr;
}

// ---- priorities ----

void init_prio(struct cfq_queue *q, struct io_context *ioc)
{
	// Priorities are worked out only when marked stale, from the current task, so this has to run
	// in the process that owns the I/O.
	if (!qflag(q, CFQQ_PRIO_STALE))
		return;
	struct task_struct *tsk = current;
	unsigned short prio = ioc ? ioc->ioprio : 0;
	switch (IOPRIO_PRIO_CLASS(prio)) {
	default:
		printk(KERN_ERR "cfq: bad prio %x\n", IOPRIO_PRIO_CLASS(prio));
		[[fallthrough]];
	case IOPRIO_CLASS_NONE:
		// Nice -20 to 19 maps to levels 0 to 7: nice 0 gives 20 / 5 = 4, nice 19 gives 39 / 5 = 7.
		q->base_level = (task_nice(tsk) + 20) / 5;
		q->base_class = tsk->policy == POLICY_IDLE ? IOPRIO_CLASS_IDLE
				: (tsk->policy == POLICY_FIFO || tsk->policy == POLICY_RR) ? IOPRIO_CLASS_RT
											 : IOPRIO_CLASS_BE;
		break;
	case IOPRIO_CLASS_RT:
	case IOPRIO_CLASS_BE:
		q->base_level = IOPRIO_PRIO_DATA(prio);
		q->base_class = IOPRIO_PRIO_CLASS(prio);
		break;
	case IOPRIO_CLASS_IDLE:
		q->base_class = IOPRIO_CLASS_IDLE;
		q->base_level = 7;
		qclear(q, CFQQ_IDLING);
		break;
	}
	if (q->base_level >= IOPRIO_BE_NR)
		q->base_level = IOPRIO_BE_NR - 1;
	q->prio_level = q->base_level;
	q->prio_class = q->base_class;
	qclear(q, CFQQ_PRIO_STALE);
}

// A task inside a filesystem-exclusive section holds up others waiting on
// it: its queue is lifted to at least best-effort level 4 meanwhile.
void prio_boost(struct cfq_queue *q)
{
	if (atomic_read(&current->fs_excl)) {
		if (class_idle(q))
			q->prio_class = IOPRIO_CLASS_BE;
		if (q->prio_level > IOPRIO_NORM)
			q->prio_level = IOPRIO_NORM;
	} else {
		q->prio_class = q->base_class;
		q->prio_level = q->base_level;
	}
}

// ---- slices ----

void slice_expired(struct cfq_sched *cfqd, struct cfq_queue *q, bool timed_out)
{
	cfq_log_q(cfqd, q, "slice expired t=%d", timed_out);
	// The timer belongs to the wait of this slice and must not fire into the next queue's.
	if (qflag(q, CFQQ_AWAITING))
		del_timer(&cfqd->idle_timer);
	qclear(q, CFQQ_AWAITING);
	// Without a started clock slice_ends_at says nothing, so no remainder is taken from it. The
	// remainder is negative if the slice overran.
	if (timed_out && !qflag(q, CFQQ_SLICE_NEW)) {
		q->slice_left = (long)(q->slice_ends_at - jiffies);
		cfq_log_q(cfqd, q, "resid=%ld", q->slice_left);
	}
	resort_queue(cfqd, q);
	if (q == cfqd->active)
		cfqd->active = nullptr;
	if (cfqd->active_ctx) {
		put_io_context(cfqd->active_ctx->ioc);
		cfqd->active_ctx = nullptr;
	}
}

void expire_active(struct cfq_sched *cfqd, bool timed_out)
{
	if (cfqd->active)
		slice_expired(cfqd, cfqd->active, timed_out);
}

void schedule_dispatch(struct cfq_sched *cfqd)
{
	if (cfqd->busy_count) {
		cfq_log(cfqd, "schedule dispatch");
		kblockd_schedule_work(&cfqd->kick_work);
	}
}

void kick_queue(struct work_struct *work)
{
	auto *cfqd = container_of(work, struct cfq_sched, kick_work);
	struct request_queue *q = cfqd->queue;
	// blk_start_queueing needs the queue lock, and the work item runs in a thread without it.
	irqsave_guard g(*q->lock);
	blk_start_queueing(q);
}

// Called when the active queue has run dry. It keeps the device free for a moment, in the hope
// that the same process soon sends a nearby request.
void arm_idle(struct cfq_sched *cfqd)
{
	struct cfq_queue *q = cfqd->active;
	WARN_ON(!RB_EMPTY_ROOT(&q->sort_tree));
	// While the driver still holds requests there is nothing to wait for yet; the completion that
	// brings in_driver to 0 can arm the timer.
	if (!cfqd->slice_idle || !qflag(q, CFQQ_IDLING) || cfqd->in_driver)
		return;
	struct cfq_ctx *ctx = cfqd->active_ctx;
	if (!ctx || !atomic_read(&ctx->ioc->nr_tasks))
		return;
	qset(q, CFQQ_AWAITING);
	unsigned long period = cfqd->slice_idle;
	// A process that seeks gains little from waiting, so its wait is cut to 2 ms. The weight goes
	// 0, 32, 60, 84 with each sample, so averages count from the third sample on.
	if (ctx->seek_weight > 80 && ctx->seek_avg > CFQ_SEEKY) {
		unsigned long two_ms = msecs_to_jiffies(2);
		if (period > two_ms)
			period = two_ms;
	}
	mod_timer(&cfqd->idle_timer, jiffies + period);
	cfq_log(cfqd, "arm_idle: %lu", period);
}

// The active queue is read under the lock, as it may have changed since the timer was armed. With
// no queue busy the slice is left alone: nobody is kept waiting, and the process may still resume
// it.
void idle_timer_fn(unsigned long data)
{
	auto *cfqd = reinterpret_cast<struct cfq_sched *>(data);
	cfq_log(cfqd, "idle timer fired");
	irqsave_guard g(*cfqd->queue->lock);
	if (struct cfq_queue *q = cfqd->active) {
		if (slice_used(q))
			expire_active(cfqd, false);
		else if (!cfqd->busy_count)
			return;
		else if (!RB_EMPTY_ROOT(&q->sort_tree))
			return;
		else
			expire_active(cfqd, false);
	}
	schedule_dispatch(cfqd);
}

// ---- queues ----

void put_queue(struct cfq_queue *q)
{
	// Needs the queue lock. At the last reference the queue must have no requests, neither sorted
	// nor merely allocated, and be out of the service tree. It can still be the active queue, as
	// an empty one is while idling, so the slice is closed before the memory goes.
	BUG_ON(atomic_read(&q->refcount) <= 0);
	if (!atomic_dec_and_test(&q->refcount))
		return;
	struct cfq_sched *cfqd = q->owner;
	cfq_log_q(cfqd, q, "put_queue");
	BUG_ON(rb_first(&q->sort_tree));
	BUG_ON(q->allocated[0] + q->allocated[1]);
	BUG_ON(qflag(q, CFQQ_BUSY));
	if (cfqd->active == q) {
		slice_expired(cfqd, q, false);
		schedule_dispatch(cfqd);
	}
	kmem_cache_free(cfq_queue_cache, q);
}

struct cfq_queue *queue_alloc(struct cfq_sched *cfqd, struct io_context *ioc, bool sync, gfp_t gfp)
{
	auto *q = static_cast<struct cfq_queue *>(kmem_cache_zalloc(cfq_queue_cache, gfp));
	if (!q)
		return nullptr;
	RB_CLEAR_NODE(&q->tree_node);
	q->sort_tree = RB_ROOT;
	INIT_LIST_HEAD(&q->fifo);
	// The caller takes the first reference when it stores the queue in a slot. Until then the
	// queue can be freed directly, as get_queue does with a spare.
	atomic_set(&q->refcount, 0);
	q->owner = cfqd;
	qset(q, CFQQ_PRIO_STALE);
	if (sync) {
		qset(q, CFQQ_SYNC);
		qset(q, CFQQ_IDLING);
	}
	init_prio(q, ioc);
	// init_prio clears the flag for an idle I/O priority but not for an idle scheduling policy, so
	// the class is tested again here.
	if (class_idle(q))
		qclear(q, CFQQ_IDLING);
	q->pid = current->pid;
	return q;
}

// Asynchronous queues are shared by all processes of the same class and level. A process without
// an I/O priority uses best-effort level 4, whatever its nice value.
struct cfq_queue **async_slot(struct cfq_sched *cfqd, unsigned short ioprio)
{
	switch (IOPRIO_PRIO_CLASS(ioprio)) {
	case IOPRIO_CLASS_RT:
		return &cfqd->async_queues[0][IOPRIO_PRIO_DATA(ioprio) & 7];
	case IOPRIO_CLASS_IDLE:
		return &cfqd->async_idle_queue;
	case IOPRIO_CLASS_BE:
		return &cfqd->async_queues[1][IOPRIO_PRIO_DATA(ioprio) & 7];
	default:
		return &cfqd->async_queues[1][IOPRIO_NORM];
	}
}

// Queue lock held; may drop it to sleep for the allocation.
struct cfq_queue *get_queue(struct cfq_sched *cfqd, struct cfq_ctx *ctx, bool sync, gfp_t gfp)
{
	struct request_queue *rq = cfqd->queue;
	struct io_context *ioc = ctx->ioc;
	struct cfq_queue **slot = sync ? &ctx->queues[1] : async_slot(cfqd, ioc->ioprio);
	struct cfq_queue *q = *slot;
	if (!q) {
		struct cfq_queue *n;
		if (gfp & __GFP_WAIT) {
			// A sleeping allocation cannot be made under the spinlock. The unlock turns interrupts
			// on, so a caller passing __GFP_WAIT must have entered with them enabled, and must not
			// rely on scheduler state it read before the call.
			spin_unlock_irq(rq->lock);
			n = queue_alloc(cfqd, ioc, sync, gfp | __GFP_NOFAIL);
			spin_lock_irq(rq->lock);
		} else {
			n = queue_alloc(cfqd, ioc, sync, gfp);
		}
		if (*slot) {
			// Filled while the lock was dropped: its filler took the
			// slot's reference.
			if (n)
				kmem_cache_free(cfq_queue_cache, n);
			q = *slot;
		} else {
			if (!n)
				return nullptr;
			*slot = q = n;
			cfq_log_q(cfqd, q, "alloced");
			// The context or the shared slot holds its own reference.
			atomic_inc(&q->refcount);
		}
	}
	// For asynchronous I/O the shared slot has its reference already and the context now takes
	// another. The context may still point to the queue of an earlier priority, which is put
	// first.
	if (!sync && slot != &ctx->queues[0]) {
		if (ctx->queues[0] != q) {
			if (ctx->queues[0])
				put_queue(ctx->queues[0]);
			atomic_inc(&q->refcount);
			ctx->queues[0] = q;
		}
	}
	return q;
}

// ---- contexts ----

void ctx_detach(struct cfq_sched *cfqd, struct cfq_ctx *ctx)
{
	// Queue lock held. The record itself is not freed here, as it is still on its I/O context's
	// list; the null sched marks it as dead.
	list_del_init(&ctx->sched_link);
	ctx->sched = nullptr;
	for (auto &q : ctx->queues) {
		if (!q)
			continue;
		if (q == cfqd->active) {
			slice_expired(cfqd, q, false);
			schedule_dispatch(cfqd);
		}
		put_queue(q);
		q = nullptr;
	}
}

// The process exits: each of its contexts leaves its scheduler.
void ctx_exit_all(struct io_context *ioc)
{
	struct cfq_io_context *base;
	spin_lock(&ioc->lock);
	list_for_each_entry(base, &ioc->cfq_list, list) {
		auto *ctx = reinterpret_cast<struct cfq_ctx *>(base);
		struct cfq_sched *cfqd = ctx->sched;
		if (!cfqd)
			continue;
		// The context's lock must go before the queue lock is taken: cfq_set_req and cfq_merge
		// take them the other way round, queue lock first.
		spin_unlock(&ioc->lock);
		{
			irqsave_guard g(*cfqd->queue->lock);
			if (ctx->sched)
				ctx_detach(cfqd, ctx);
		}
		spin_lock(&ioc->lock);
	}
	spin_unlock(&ioc->lock);
}

// The I/O context goes: its contexts go with it.
void ctx_free_all(struct io_context *ioc)
{
	ctx_exit_all(ioc);
	spin_lock(&ioc->lock);
	while (!list_empty(&ioc->cfq_list)) {
		auto *ctx = reinterpret_cast<struct cfq_ctx *>(list_entry(ioc->cfq_list.next, struct cfq_io_context, list));
		list_del(&ctx->base.list);
		kmem_cache_free(cfq_ctx_cache, ctx);
	}
	ioc->cfq_hint = nullptr;
	spin_unlock(&ioc->lock);
}

void ctx_free_all_op(struct io_context *ioc) { ctx_free_all(ioc); }

struct cfq_ctx *ctx_lookup(struct cfq_sched *cfqd, struct io_context *ioc)
{
	spin_guard g(ioc->lock);
	// The hint saves the walk for a process that keeps to one device. It counts only if it belongs
	// to this scheduler.
	if (auto *h = static_cast<struct cfq_ctx *>(ioc->cfq_hint); h && h->sched == cfqd)
		return h;
	struct cfq_io_context *base, *n;
	list_for_each_entry_safe(base, n, &ioc->cfq_list, list) {
		auto *ctx = reinterpret_cast<struct cfq_ctx *>(base);
		if (ctx->sched == cfqd) {
			ioc->cfq_hint = ctx;
			return ctx;
		}
		if (!ctx->sched && ctx->base.key) {
			// Its scheduler is gone: the record is of no more use.
			if (ioc->cfq_hint == ctx)
				ioc->cfq_hint = nullptr;
			list_del(&ctx->base.list);
			kmem_cache_free(cfq_ctx_cache, ctx);
		}
	}
	return nullptr;
}

// Call without the queue lock: the allocation may sleep and the lock is taken below. The context
// stores ioc without a reference of its own, since the I/O context frees its contexts when it
// goes.
struct cfq_ctx *get_ctx(struct cfq_sched *cfqd, struct io_context *ioc, gfp_t gfp)
{
	if (struct cfq_ctx *ctx = ctx_lookup(cfqd, ioc))
		return ctx;
	auto *ctx = static_cast<struct cfq_ctx *>(kmem_cache_zalloc(cfq_ctx_cache, gfp));
	if (!ctx)
		return nullptr;
	ctx->last_done_time = jiffies;
	ctx->ioc = ioc;
	ctx->sched = cfqd;
	ctx->base.key = cfqd;
	ctx->base.dtor = ctx_free_all_op;
	ctx->base.exit = ctx_exit_all;
	INIT_LIST_HEAD(&ctx->sched_link);
	{
		spin_guard g(ioc->lock);
		list_add(&ctx->base.list, &ioc->cfq_list);
		ioc->cfq_hint = ctx;
	}
	irqsave_guard g(*cfqd->queue->lock);
	list_add(&ctx->sched_link, &cfqd->ctx_list);
	return ctx;
}

// A priority change: the asynchronous queue follows, the synchronous one
// recomputes at its next request.
void prio_changed(struct cfq_sched *cfqd, struct io_context *ioc)
{
	struct cfq_io_context *base;
	spin_lock(&ioc->lock);
	list_for_each_entry(base, &ioc->cfq_list, list) {
		auto *ctx = reinterpret_cast<struct cfq_ctx *>(base);
		if (ctx->sched != cfqd)
			continue;
		if (ctx->queues[0]) {
			// The shared slot keeps its own reference, so other processes go on using that queue.
			// The next get_queue picks a slot by the new priority.
			put_queue(ctx->queues[0]);
			ctx->queues[0] = nullptr;
		}
		if (ctx->queues[1])
			qset(ctx->queues[1], CFQQ_PRIO_STALE);
	}
	ioc->ioprio_changed = 0;
	spin_unlock(&ioc->lock);
}

// ---- the iosched slots ----

void cfq_remove_request(struct cfq_sched *cfqd, struct request *rq)
{
	struct cfq_queue *q = rq_cfqq(rq);
	// Must come before elv_rb_del, because find_next_rq steps from this request's place in the
	// tree.
	if (q->next_req == rq)
		q->next_req = find_next_rq(cfqd, q, rq);
	list_del_init(&rq->list);
	q->queued[rq_is_sync(rq)]--;
	if (rq_is_meta(rq))
		q->meta_queued--;
	elv_rb_del(&q->sort_tree, rq);
	// A queue is busy exactly while it has sorted requests; when the last one leaves, it leaves
	// the service tree too.
	if (qflag(q, CFQQ_BUSY) && RB_EMPTY_ROOT(&q->sort_tree))
		del_busy(cfqd, q);
}

void sort_add(struct cfq_sched *cfqd, struct request *rq)
{
	struct cfq_queue *q = rq_cfqq(rq);
	q->queued[rq_is_sync(rq)]++;
	// The tree takes one request per start sector. elv_rb_add returns the one already there
	// without inserting, so that one is dispatched at once, with the same counting as in
	// dispatch_one, and the insertion is tried again.
	while (struct request *alias = elv_rb_add(&q->sort_tree, rq)) {
		cfq_remove_request(cfqd, alias);
		q->dispatched++;
		elv_dispatch_sort(cfqd->queue, alias);
		if (qflag(q, CFQQ_SYNC))
			cfqd->sync_in_flight++;
	}
	// Tested after the loop, since dispatching the only queued request has just made the queue not
	// busy.
	if (!qflag(q, CFQQ_BUSY))
		add_busy(cfqd, q);
	q->next_req = choose_req(cfqd, q->next_req, rq);
}

bool should_preempt(struct cfq_sched *cfqd, struct cfq_queue *nq, struct request *rq)
{
	struct cfq_queue *a = cfqd->active;
	if (!a)
		return false;
	// Rules in falling order. A used-up slice always yields, even to an idle-class queue; after
	// that an idle newcomer never preempts, and an idle active queue always gives way. Next,
	// synchronous beats asynchronous, and metadata beats a queue that has none waiting.
	if (slice_used(a))
		return true;
	if (class_idle(nq))
		return false;
	if (class_idle(a))
		return true;
	if (rq_is_sync(rq) && !qflag(a, CFQQ_SYNC))
		return true;
	if (rq_is_meta(rq) && !a->meta_queued)
		return true;
	// What remains is a queue being idled for. Another process may break in only if its request is
	// as near the head as the awaited process's own average jump, so that the wait would have
	// gained no more.
	if (!cfqd->active_ctx || !qflag(a, CFQQ_AWAITING))
		return false;
	struct cfq_ctx *ac = cfqd->active_ctx;
	u64 dist = rq->sector > cfqd->head_position ? rq->sector - cfqd->head_position : cfqd->head_position - rq->sector;
	return ac->seek_weight > 80 && dist <= ac->seek_avg;
}

void cfq_add_req(struct request_queue *rqq, struct request *rq)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	struct cfq_queue *q = rq_cfqq(rq);
	struct cfq_ctx *ctx = rq_ctx(rq);
	cfq_log_q(cfqd, q, "insert_request");
	init_prio(q, ctx->ioc);
	sort_add(cfqd, rq);
	list_add_tail(&rq->list, &q->fifo);
	if (rq_is_meta(rq))
		q->meta_queued++;

	// Time since this process's last completed synchronous request, clipped to twice the idle
	// period: with a period of 8 ticks, a pause of 500 counts as 16. One long break therefore
	// cannot swamp the average. Old samples fade by 7/8 each time, in fixed point scaled by 256.
	unsigned long sample = jiffies - ctx->last_done_time;
	if (sample > 2ul * cfqd->slice_idle)
		sample = 2ul * cfqd->slice_idle;
	ctx->think_weight = (7 * ctx->think_weight + 256) / 8;
	ctx->think_sum = (7 * ctx->think_sum + 256 * sample) / 8;
	ctx->think_avg = (ctx->think_sum + 128) / ctx->think_weight;

	u64 d = rq->sector > ctx->last_end_pos ? rq->sector - ctx->last_end_pos : ctx->last_end_pos - rq->sector;
	// Caps outliers, loosely while there are few samples. A first jump of 5000000 sectors counts
	// as 2097152; later the cap is four averages plus 131072, so one far jump does not brand a
	// sequential reader as seeking.
	u64 cap = ctx->seek_weight <= 60 ? 4 * ctx->seek_avg + 2097152 : 4 * ctx->seek_avg + 131072;
	if (d > cap)
		d = cap;
	ctx->seek_weight = (7 * ctx->seek_weight + 256) / 8;
	ctx->seek_sum = (7 * ctx->seek_sum + 256 * d) / 8;
	ctx->seek_avg = (ctx->seek_sum + ctx->seek_weight / 2) / ctx->seek_weight;

	// Decides whether this queue is worth idling for: not if its tasks are gone, idling is off, or
	// it seeks on a device that queues commands itself. Otherwise the average think time must fit
	// in the idle period, once enough samples exist.
	if (qflag(q, CFQQ_SYNC) && !class_idle(q)) {
		const bool was = qflag(q, CFQQ_IDLING);
		bool seeky = ctx->seek_weight > 80 && ctx->seek_avg > CFQ_SEEKY;
		if (!atomic_read(&ctx->ioc->nr_tasks) || !cfqd->slice_idle || (cfqd->hw_queueing && seeky))
			qclear(q, CFQQ_IDLING);
		else if (ctx->think_weight > 80)
			ctx->think_avg <= cfqd->slice_idle ? qset(q, CFQQ_IDLING) : qclear(q, CFQQ_IDLING);
		if (was != qflag(q, CFQQ_IDLING))
			cfq_log_q(cfqd, q, "idle=%d", qflag(q, CFQQ_IDLING));
	}
	ctx->last_end_pos = rq->sector + rq->sectors_left;

	if (q == cfqd->active) {
		// The awaited request has come, so the wait ends early and dispatch starts at once.
		if (qflag(q, CFQQ_AWAITING)) {
			del_timer(&cfqd->idle_timer);
			blk_start_queueing(rqq);
		}
	} else if (should_preempt(cfqd, q, rq)) {
		cfq_log_q(cfqd, q, "preempt");
		// The order matters. Expiring the old queue files it back in the tree, then this one is
		// put in front of its class, so that select_queue finds it first. The new-slice mark
		// delays its clock until a completion.
		expire_active(cfqd, true);
		BUG_ON(!qflag(q, CFQQ_BUSY));
		service_tree_add(cfqd, q, true);
		qset(q, CFQQ_SLICE_NEW);
		q->slice_ends_at = 0;
		blk_start_queueing(rqq);
	}
}

// Returns the queue to dispatch from, or null if there is none or if the device is to be held
// idle. The active queue stays in the service tree during its slice and is filed anew when the
// slice expires.
struct cfq_queue *select_queue(struct cfq_sched *cfqd)
{
	struct cfq_queue *q = cfqd->active;
	if (q) {
		if (!slice_used(q)) {
			if (!RB_EMPTY_ROOT(&q->sort_tree))
				return q;
			// Empty but worth waiting for: either the idle timer runs, or requests are still out
			// whose completion may arm it. Null makes cfq_dispatch stop instead of moving to
			// another queue.
			if (timer_pending(&cfqd->idle_timer) || (q->dispatched && qflag(q, CFQQ_IDLING)))
				return nullptr;
		}
		slice_expired(cfqd, q, false);
	}
	q = first_busy(cfqd);
	if (q) {
		q->slice_ends_at = 0;
		qclear(q, CFQQ_GRANTED);
		qclear(q, CFQQ_FIFO_CHECKED);
		qset(q, CFQQ_SLICE_NEW);
		cfq_log_q(cfqd, q, "set_active");
	}
	cfqd->active = q;
	return q;
}

void dispatch_one(struct cfq_sched *cfqd, struct cfq_queue *q, struct request *rq, bool forced = false)
{
	cfq_log_q(cfqd, q, "dispatch_insert");
	cfq_remove_request(cfqd, rq);
	q->dispatched++;
	elv_dispatch_sort(cfqd->queue, rq);
	if (qflag(q, CFQQ_SYNC))
		cfqd->sync_in_flight++;
	// The first request of a slice names the process to idle for. A forced drain takes no
	// reference here, since it can run without an active queue, and then expire_active would not
	// drop it.
	if (!forced && !cfqd->active_ctx) {
		struct cfq_ctx *ctx = rq_ctx(rq);
		atomic_inc(&ctx->ioc->refcount);
		cfqd->active_ctx = ctx;
	}
}

int dispatch_from(struct cfq_sched *cfqd, struct cfq_queue *q, int budget)
{
	BUG_ON(RB_EMPTY_ROOT(&q->sort_tree));
	int moved = 0;
	do {
		struct request *rq = nullptr;
		// Once per slice the oldest request goes first if it has waited past its limit; the rest
		// follow next_req in sector order. next_req has been updated from the request just sent,
		// so the sweep continues from there.
		if (!qflag(q, CFQQ_FIFO_CHECKED)) {
			qset(q, CFQQ_FIFO_CHECKED);
			if (!list_empty(&q->fifo)) {
				struct request *old = list_entry(q->fifo.next, struct request, list);
				if (!time_after(old->start_time + cfqd->fifo_expire[qflag(q, CFQQ_SYNC)], jiffies))
					rq = old;
			}
			cfq_log_q(cfqd, q, "fifo=%p", rq);
		}
		if (!rq)
			rq = q->next_req;
		dispatch_one(cfqd, q, rq);
		moved++;
	} while (!RB_EMPTY_ROOT(&q->sort_tree) && moved < budget);
	// With other queues busy, an idle queue gives way after each round, and an asynchronous one
	// after a quota that grows with priority: with slice_async_rq at 2, level 7 may send 2 * 2 * 1
	// = 4 requests and level 0 may send 32.
	if (cfqd->busy_count > 1 &&
	    ((!qflag(q, CFQQ_SYNC) && moved >= (int)(2 * cfqd->slice_async_rq * (8 - q->prio_level))) ||
	     class_idle(q))) {
		q->slice_ends_at = jiffies + 1;
		slice_expired(cfqd, q, false);
	}
	return moved;
}

int cfq_dispatch(struct request_queue *rqq, int force)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	if (!cfqd->busy_count)
		return 0;
	int total = 0;
	// A forced dispatch ignores slices, budgets and idling and empties each queue. Removing a
	// queue's last request takes it out of the tree, so first_busy moves on by itself.
	if (force) {
		struct cfq_queue *q;
		while ((q = first_busy(cfqd))) {
			while (q->next_req) {
				dispatch_one(cfqd, q, q->next_req, true);
				total++;
			}
			BUG_ON(!list_empty(&q->fifo));
		}
		expire_active(cfqd, false);
		BUG_ON(cfqd->busy_count);
		cfq_log(cfqd, "forced_dispatch=%d\n", total);
		return total;
	}
	struct cfq_queue *q;
	while ((q = select_queue(cfqd))) {
		int budget = class_idle(q) ? 1 : cfqd->quantum;
		// dispatched counts requests sent but not completed. With a quantum of 4, a queue with
		// rivals stops at 4 outstanding, while a lone queue may begin further rounds until it has
		// 16.
		if (q->dispatched >= budget) {
			if (cfqd->busy_count > 1)
				break;
			if (q->dispatched >= 4 * budget)
				break;
		}
		// Asynchronous requests wait until the synchronous ones have drained, so that writes in
		// the background do not slow the reads in flight.
		if (cfqd->sync_in_flight && !qflag(q, CFQQ_SYNC))
			break;
		qclear(q, CFQQ_AWAITING);
		del_timer(&cfqd->idle_timer);
		total += dispatch_from(cfqd, q, budget);
	}
	cfq_log(cfqd, "dispatched=%d", total);
	return total;
}

int cfq_queue_empty(struct request_queue *rqq) { return !cfqd_of(rqq)->busy_count; }

// More than 4 requests in the driver at once shows that the device queues commands itself; this is
// never unset. The head position is taken as the end of the request just started, though the
// device may not have reached it yet.
void cfq_activate(struct request_queue *rqq, struct request *rq)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	if (++cfqd->in_driver > 4)
		cfqd->hw_queueing = 1;
	cfq_log_q(cfqd, rq_cfqq(rq), "activate rq, drv=%d", cfqd->in_driver);
	cfqd->head_position = rq->done_sector + rq->done_sectors_left;
}

void cfq_deactivate(struct request_queue *rqq, struct request *rq)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	WARN_ON(!cfqd->in_driver);
	cfqd->in_driver--;
	cfq_log_q(cfqd, rq_cfqq(rq), "deactivate rq, drv=%d", cfqd->in_driver);
}

// Undoes the counts of dispatch and activation, then decides what the active queue does next: give
// up its slice, idle for more, or simply go on.
void cfq_completed(struct request_queue *rqq, struct request *rq)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	struct cfq_queue *q = rq_cfqq(rq);
	const bool sync = rq_is_sync(rq);
	cfq_log_q(cfqd, q, "complete");
	WARN_ON(!cfqd->in_driver);
	WARN_ON(!q->dispatched);
	cfqd->in_driver--;
	q->dispatched--;
	if (qflag(q, CFQQ_SYNC))
		cfqd->sync_in_flight--;
	if (sync)
		rq_ctx(rq)->last_done_time = jiffies;
	if (cfqd->active == q) {
		// The clock starts at the first completion while the queue is active, not at dispatch, so
		// the initial seek is not charged to the slice.
		if (qflag(q, CFQQ_SLICE_NEW)) {
			q->slice_ends_at = jiffies + queue_slice(cfqd, q);
			cfq_log_q(cfqd, q, "set_slice=%lu", q->slice_ends_at - jiffies);
			qclear(q, CFQQ_SLICE_NEW);
		}
		if (slice_used(q) || class_idle(q))
			slice_expired(cfqd, q, true);
		else if (sync && RB_EMPTY_ROOT(&q->sort_tree))
			arm_idle(cfqd);
	}
	// With the driver empty, no further completion would restart dispatching, so the work item has
	// to.
	if (!cfqd->in_driver)
		schedule_dispatch(cfqd);
}

int cfq_set_req(struct request_queue *rqq, struct request *rq, gfp_t gfp)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	const bool sync = !rq_data_dir(rq) || (rq->flags & REQ_RW_SYNC);
	struct io_context *ioc = get_io_context(gfp, rqq->mem_node);
	if (!ioc)
		goto fail;
	{
		// Runs before the queue lock is taken, since get_ctx takes it itself and may sleep.
		struct cfq_ctx *ctx = get_ctx(cfqd, ioc, gfp);
		if (!ctx) {
			printk(KERN_ERR "cfq: cic link failed!\n");
			put_io_context(ioc);
			goto fail;
		}
		irqsave_guard g(*rqq->lock);
		// Applied before get_queue, so that this request already goes to the queue of the new
		// priority.
		if (ioc->ioprio_changed)
			prio_changed(cfqd, ioc);
		struct cfq_queue *q = get_queue(cfqd, ctx, sync, gfp);
		if (!q) {
			put_io_context(ioc);
			schedule_dispatch(cfqd);
			cfq_log(cfqd, "set_request fail");
			return 1;
		}
		// The request now owns a queue reference and the I/O context reference from
		// get_io_context. cfq_put_req returns both, for requests that were never dispatched as
		// well.
		q->allocated[rq_data_dir(rq)]++;
		atomic_inc(&q->refcount);
		rq->sched_data = ctx;
		rq->sched_data2 = q;
		return 0;
	}
fail: {
	irqsave_guard g(*rqq->lock);
	schedule_dispatch(cfqd);
	cfq_log(cfqd, "set_request fail");
}
	return 1;
}

void cfq_put_req(struct request *rq)
{
	struct cfq_queue *q = rq_cfqq(rq);
	if (!q)
		return;
	const int rw = rq_data_dir(rq);
	BUG_ON(!q->allocated[rw]);
	// Lowered before put_queue, which insists that no allocated request is left when the last
	// reference goes. The count is kept by direction, so the direction must not change in between.
	q->allocated[rw]--;
	put_io_context(rq_ctx(rq)->ioc);
	rq->sched_data = rq->sched_data2 = nullptr;
	put_queue(q);
}

// Finds the queue the current process would use, or null if it has done no such I/O here yet. It
// creates nothing and takes no reference.
struct cfq_queue *caller_queue(struct cfq_sched *cfqd, bool sync)
{
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return nullptr;
	struct cfq_ctx *ctx = ctx_lookup(cfqd, ioc);
	return ctx ? ctx->queues[sync] : nullptr;
}

int cfq_may_queue(struct request_queue *rqq, int rw)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	struct cfq_queue *q = caller_queue(cfqd, !(rw & 1) || (rw & REQ_RW_SYNC));
	if (!q)
		return ELV_MQUEUE_MAY;
	init_prio(q, current->io_context);
	prio_boost(q);
	// The scheduler is holding the device idle for this very process, so refusing it a request
	// would waste the wait. The grant is given once per slice.
	if (qflag(q, CFQQ_AWAITING) && !qflag(q, CFQQ_GRANTED)) {
		qset(q, CFQQ_GRANTED);
		return ELV_MQUEUE_MUST;
	}
	return ELV_MQUEUE_MAY;
}

// Merging stays within one queue, so no process gets its I/O served in another's slice. A
// synchronous bio is also kept out of an asynchronous request, where it would have to wait with
// it.
int cfq_allow_merge(struct request_queue *rqq, struct request *rq, struct bio *bio)
{
	if (bio_sync(bio) && !rq_is_sync(rq))
		return 0;
	return caller_queue(cfqd_of(rqq), bio_sync(bio)) == rq_cfqq(rq);
}

int cfq_merge(struct request_queue *rqq, struct request **req, struct bio *bio)
{
	struct cfq_sched *cfqd = cfqd_of(rqq);
	struct cfq_queue *q = caller_queue(cfqd, bio_sync(bio));
	if (!q)
		return ELEVATOR_NO_MERGE;
	// Looks for a request that begins where the bio ends: a bio of 8 sectors at 100 finds a
	// request at 108, which then grows forwards to start at 100.
	struct request *rq = elv_rb_find(&q->sort_tree, bio->sector + bio_sectors(bio));
	if (rq && elv_rq_merge_ok(rq, bio)) {
		*req = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

void cfq_merged(struct request_queue *rqq, struct request *rq, int kind)
{
	if (kind != ELEVATOR_FRONT_MERGE)
		return;
	struct cfq_sched *cfqd = cfqd_of(rqq);
	struct cfq_queue *q = rq_cfqq(rq);
	// A front merge changes the start sector, which is the tree key, so the request is filed
	// again. cfq_remove_request would not do here: it would also unlink the request from the age
	// list and could take the queue off the service tree.
	elv_rb_del(&q->sort_tree, rq);
	q->queued[rq_is_sync(rq)]--;
	sort_add(cfqd, rq);
}

void cfq_merge_req(struct request_queue *rqq, struct request *rq, struct request *next)
{
	// The merged request inherits the older one's place in the age list, so that merging does not
	// lengthen the wait. This has to happen before next is unlinked below.
	if (!list_empty(&rq->list) && !list_empty(&next->list) && time_before(next->start_time, rq->start_time))
		list_move(&rq->list, &next->list);
	cfq_remove_request(cfqd_of(rqq), next);
}

void *cfq_init(struct request_queue *rqq)
{
	auto *cfqd = static_cast<struct cfq_sched *>(kzalloc(sizeof(struct cfq_sched), GFP_KERNEL));
	if (!cfqd)
		return nullptr;
	cfqd->queue = rqq;
	cfqd->busy_tree = RB_ROOT;
	INIT_LIST_HEAD(&cfqd->ctx_list);
	init_timer(&cfqd->idle_timer);
	cfqd->idle_timer.function = idle_timer_fn;
	cfqd->idle_timer.data = (unsigned long)cfqd;
	INIT_WORK(&cfqd->kick_work, kick_queue);
	cfqd->quantum = cfq_quantum;
	cfqd->fifo_expire[0] = cfq_fifo_expire[0];
	cfqd->fifo_expire[1] = cfq_fifo_expire[1];
	cfqd->back_seek_max = cfq_back_seek_max;
	cfqd->back_seek_penalty = cfq_back_seek_penalty;
	cfqd->slice[0] = cfq_slice_async;
	cfqd->slice[1] = cfq_slice_sync;
	cfqd->slice_async_rq = cfq_slice_async_rq;
	cfqd->slice_idle = cfq_slice_idle;
	return cfqd;
}

void cfq_exit(struct elevator *e)
{
	auto *cfqd = static_cast<struct cfq_sched *>(e->sched_private);
	struct request_queue *rqq = cfqd->queue;
	del_timer_sync(&cfqd->idle_timer);
	kblockd_flush_work(&cfqd->kick_work);
	{
		spin_irq_guard g(*rqq->lock);
		expire_active(cfqd, false);
		// ctx_detach unlinks each context, so the loop ends. The records stay with their I/O
		// contexts and are freed from there.
		while (!list_empty(&cfqd->ctx_list)) {
			auto *ctx = list_entry(cfqd->ctx_list.next, struct cfq_ctx, sched_link);
			ctx_detach(cfqd, ctx);
		}
		for (auto &row : cfqd->async_queues)
			for (auto &q : row)
				if (q) {
					put_queue(q);
					q = nullptr;
				}
		if (cfqd->async_idle_queue)
			put_queue(cfqd->async_idle_queue);
	}
	// Stopped a second time, because a completion could have armed the timer or queued the work
	// after the first stop and before the lock was taken. Both use cfqd, which is freed next.
	del_timer_sync(&cfqd->idle_timer);
	kblockd_flush_work(&cfqd->kick_work);
	kfree(cfqd);
}

// ---- tunables ----

struct cfq_sched *cfqd_e(struct elevator *e) { return static_cast<struct cfq_sched *>(e->sched_private); }

long show_u(unsigned v, char *page) { return snprintf(page, PAGE_SIZE, "%d\n", (int)v); }

unsigned parse_u(const char *page) { return (unsigned)simple_strtoul(page, nullptr, 10); }

// Makes the show and store functions of one tunable. Times are shown and set in milliseconds but
// kept in ticks. Text without a leading number parses as 0, which zero_to_one raises to 1.
#define CFQ_ATTR(name, field, ms, zero_to_one)                                                    \
	long cfq_##name##_show(struct elevator *e, char *page)                                    \
	{                                                                                         \
		unsigned v = cfqd_e(e)->field;                                                    \
		return show_u(ms ? jiffies_to_msecs(v) : v, page);                                \
	}                                                                                         \
	long cfq_##name##_store(struct elevator *e, const char *page, unsigned long count)       \
	{                                                                                         \
		unsigned v = parse_u(page);                                                       \
		if (zero_to_one && !v)                                                            \
			v = 1;                                                                    \
		cfqd_e(e)->field = ms ? msecs_to_jiffies(v) : v;                                  \
		return count;                                                                     \
	}

// Zero is not allowed here: with a quantum of 0 cfq_dispatch would stop before each round and
// nothing but idle-class queues would move. For slice_idle zero is a valid setting that turns
// idling off.
CFQ_ATTR(quantum, quantum, false, true)
CFQ_ATTR(fifo_expire_sync, fifo_expire[1], true, true)
CFQ_ATTR(fifo_expire_async, fifo_expire[0], true, true)
CFQ_ATTR(back_seek_max, back_seek_max, false, false)
CFQ_ATTR(back_seek_penalty, back_seek_penalty, false, true)
CFQ_ATTR(slice_sync, slice[1], true, true)
CFQ_ATTR(slice_async, slice[0], true, true)
CFQ_ATTR(slice_async_rq, slice_async_rq, false, true)
CFQ_ATTR(slice_idle, slice_idle, true, false)

#define CFQ_ENTRY(name) {{#name, nullptr, 0644}, cfq_##name##_show, cfq_##name##_store}
const struct iosched_attr cfq_attrs[] = {
	CFQ_ENTRY(quantum), CFQ_ENTRY(fifo_expire_sync), CFQ_ENTRY(fifo_expire_async),
	CFQ_ENTRY(back_seek_max), CFQ_ENTRY(back_seek_penalty), CFQ_ENTRY(slice_sync),
	CFQ_ENTRY(slice_async), CFQ_ENTRY(slice_async_rq), CFQ_ENTRY(slice_idle), {},
};

} // namespace

struct iosched_type iosched_cfq = {
	.ops = {
		.merge = cfq_merge,
		.merged = cfq_merged,
		.merge_req = cfq_merge_req,
		.allow_merge = cfq_allow_merge,
		.dispatch = cfq_dispatch,
		.add_req = cfq_add_req,
		.activate_req = cfq_activate,
		.deactivate_req = cfq_deactivate,
		.queue_empty = cfq_queue_empty,
		.completed_req = cfq_completed,
		.former_req = elv_rb_former_request,
		.latter_req = elv_rb_latter_request,
		.set_req = cfq_set_req,
		.put_req = cfq_put_req,
		.may_queue = cfq_may_queue,
		.init = cfq_init,
		.exit = cfq_exit,
		.trim = ctx_free_all_op,
	},
	.attrs = cfq_attrs,
	.name = "cfq",
};

// The caches come before the type is registered.
extern "C" int __init cfq_slab_setup(void)
{
	if (!cfq_slice_async)
		cfq_slice_async = 1;
	// Integer division can round the defaults to nothing: at 100 ticks a second, 100 / 125 is 0,
	// which would switch idling off, so it becomes 1.
	if (!cfq_slice_idle)
		cfq_slice_idle = 1;
	cfq_queue_cache = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue), 0, 0, nullptr);
	cfq_ctx_cache = kmem_cache_create("cfq_io_context", sizeof(struct cfq_ctx), 0, 0, nullptr);
	if (!cfq_queue_cache || !cfq_ctx_cache) {
		if (cfq_queue_cache)
			kmem_cache_destroy(cfq_queue_cache);
		if (cfq_ctx_cache)
			kmem_cache_destroy(cfq_ctx_cache);
		return -ENOMEM;
	}
	return 0;
}
