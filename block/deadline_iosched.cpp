// The deadline scheduler: sector-sorted batches per direction, with a
// FIFO per direction whose expired head wins, and writes served after a
// bounded number of read batches.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/list.h>
#include <quarn/slab.h>

// Each queued request sits in two structures at once, a sector-sorted tree and a FIFO for its
// direction, and both must hold the same set. Adding a request links it into both; dispatch picks
// one through the FIFO head or the sorted cursor, unlinks it from both and passes it to the
// elevator's dispatch list. Merging keeps the pair in step, re-sorting a request whose start moved
// and dropping one that was absorbed. The tunables at the end alter the same per-queue state that
// dispatch reads.
struct deadline_sched {
	struct rb_root sort_tree[2];
	struct list_head fifo[2];
	// Request to continue from in sector order; at most one of the two directions is non-null.
	struct request *next_req[2];
	// Requests sent in the current batch, pushed past fifo_batch to end it early.
	u32 batch_count;
	u64 last_end_sector;
	// Read batches started while writes were waiting, since the last write batch.
	u32 starve_count;
	int fifo_expire[2];
	int fifo_batch;
	int writes_starved;
	int front_merges;
};

static struct deadline_sched *dd_data(struct request_queue *q)
{
	return static_cast<struct deadline_sched *>(q->scheduler->sched_private);
}

// The FIFO expiry of a queued request.
static unsigned long &rq_fifo_time(struct request *rq) { return reinterpret_cast<unsigned long &>(rq->sched_data2); }

// Null at the end of the tree: the sweep does not wrap to the lowest sector.
static struct request *dd_latter(struct request *rq)
{
	struct rb_node *n = rb_next(&rq->sched_node);
	return n ? rb_entry(n, struct request, sched_node) : nullptr;
}

static void dd_remove(struct deadline_sched *dd, struct request *rq)
{
	const int dir = rq_data_dir(rq);
	list_del_init(&rq->list);
	INIT_LIST_HEAD(&rq->done_link);
	// The cursor has to step forward while rq is still linked in the tree, otherwise its successor
	// could not be found.
	if (dd->next_req[dir] == rq)
		dd->next_req[dir] = dd_latter(rq);
	elv_rb_del(&dd->sort_tree[dir], rq);
}

static void dd_move_to_dispatch(struct request_queue *q, struct deadline_sched *dd, struct request *rq)
{
	const int dir = rq_data_dir(rq);
	// Clearing both cursors means a later switch of direction finds none and starts from that
	// direction's FIFO head.
	dd->next_req[0] = dd->next_req[1] = nullptr;
	dd->next_req[dir] = dd_latter(rq);
	dd->last_end_sector = rq_end_sector(rq);
	dd_remove(dd, rq);
	elv_dispatch_add_tail(q, rq);
}

// The tree holds one request per start sector. When another already occupies it, that one is
// dispatched at once, which frees the slot, and the insertion is retried.
static void dd_sort_add(struct request_queue *q, struct deadline_sched *dd, struct request *rq)
{
	struct rb_root *root = &dd->sort_tree[rq_data_dir(rq)];
	while (struct request *alias = elv_rb_add(root, rq))
		dd_move_to_dispatch(q, dd, alias);
}

static void dd_add_req(struct request_queue *q, struct request *rq)
{
	struct deadline_sched *dd = dd_data(q);
	const int dir = rq_data_dir(rq);
	dd_sort_add(q, dd, rq);
	// The expiry is fixed here, so changing the tunable affects only requests added later.
	rq_fifo_time(rq) = jiffies + dd->fifo_expire[dir];
	list_add_tail(&rq->list, &dd->fifo[dir]);
}

static int dd_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct deadline_sched *dd = dd_data(q);
	if (!dd->front_merges)
		return ELEVATOR_NO_MERGE;
	// A front merge needs a request starting where the bio ends: a bio at sector 100 with 4096
	// bytes gives 100 + 8, so the lookup is for 108.
	u64 key = bio->sector + (bio->size >> 9);
	struct request *rq = elv_rb_find(&dd->sort_tree[bio_dir(bio)], key);
	if (rq && elv_rq_merge_ok(rq, bio)) {
		*req = rq;
		return ELEVATOR_FRONT_MERGE;
	}
	return ELEVATOR_NO_MERGE;
}

static void dd_merged(struct request_queue *q, struct request *rq, int kind)
{
	if (kind != ELEVATOR_FRONT_MERGE)
		return;
	struct deadline_sched *dd = dd_data(q);
	// A front merge moves the start sector, which is the sort key, so the request is taken out and
	// inserted again. Its FIFO place and expiry stay as they were.
	elv_rb_del(&dd->sort_tree[rq_data_dir(rq)], rq);
	dd_sort_add(q, dd, rq);
}

static void dd_merge_req(struct request_queue *q, struct request *rq, struct request *next)
{
	// The merged request inherits the earlier expiry. Moving rq directly behind next, before next
	// is removed below, leaves rq in exactly next's FIFO position.
	if (!list_empty(&rq->list) && !list_empty(&next->list) &&
	    time_before(rq_fifo_time(next), rq_fifo_time(rq))) {
		list_move(&rq->list, &next->list);
		rq_fifo_time(rq) = rq_fifo_time(next);
	}
	dd_remove(dd_data(q), next);
}

// Sends one chosen request and returns 1, or returns 0 when both FIFOs are empty.
static int dd_dispatch(struct request_queue *q, int force)
{
	struct deadline_sched *dd = dd_data(q);
	const bool reads = !list_empty(&dd->fifo[0]);
	const bool writes = !list_empty(&dd->fifo[1]);
	struct request *rq = dd->next_req[1] ? dd->next_req[1] : dd->next_req[0];
	int dir;

	if (rq) {
		// A gap after the last dispatched sector ends the batch: with fifo_batch 16 and a count of
		// 3, the sum 19 fails the test below. Contiguous requests go on until 16 have been sent.
		if (rq->sector != dd->last_end_sector)
			dd->batch_count += dd->fifo_batch;
		if (dd->batch_count < (u32)dd->fifo_batch)
			goto dispatch;
	}
	if (reads) {
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_tree[0]));
		// With writes_starved at 2 the count is tested as 0, 1, then 2, so two read batches pass
		// before waiting writes get their turn. It does not grow while no writes wait.
		if (writes && dd->starve_count++ >= (u32)dd->writes_starved)
			goto dispatch_writes;
		dir = 0;
	} else if (writes) {
dispatch_writes:
		BUG_ON(RB_EMPTY_ROOT(&dd->sort_tree[1]));
		dd->starve_count = 0;
		dir = 1;
	} else {
		return 0;
	}
	{
		// The direction was chosen because its FIFO is not empty, so a head exists. Without an
		// expired head, a new batch resumes at the cursor if there is one.
		struct request *oldest = list_entry(dd->fifo[dir].next, struct request, list);
		if (time_after(jiffies, rq_fifo_time(oldest)) || !dd->next_req[dir])
			rq = oldest;
		else
			rq = dd->next_req[dir];
	}
	dd->batch_count = 0;
dispatch:
	dd->batch_count++;
	dd_move_to_dispatch(q, dd, rq);
	return 1;
}

// Checking the FIFOs is enough, as the trees hold the same requests.
static int dd_queue_empty(struct request_queue *q)
{
	struct deadline_sched *dd = dd_data(q);
	return list_empty(&dd->fifo[0]) && list_empty(&dd->fifo[1]);
}

static void *dd_init(struct request_queue *q)
{
	// Zeroed memory leaves the cursors null and the counters at 0, so the first dispatch opens a
	// new batch.
	auto *dd = static_cast<struct deadline_sched *>(kzalloc(sizeof(struct deadline_sched), GFP_KERNEL));
	if (!dd)
		return nullptr;
	INIT_LIST_HEAD(&dd->fifo[0]);
	INIT_LIST_HEAD(&dd->fifo[1]);
	dd->sort_tree[0] = dd->sort_tree[1] = RB_ROOT;
	dd->fifo_expire[0] = msecs_to_jiffies(500);
	dd->fifo_expire[1] = msecs_to_jiffies(5000);
	dd->writes_starved = 2;
	dd->front_merges = 1;
	dd->fifo_batch = 16;
	return dd;
}

static void dd_exit(struct elevator *e)
{
	auto *dd = static_cast<struct deadline_sched *>(e->sched_private);
	// Both FIFOs must be drained before the state is freed, as requests still queued would be
	// linked to released memory.
	BUG_ON(!list_empty(&dd->fifo[0]));
	BUG_ON(!list_empty(&dd->fifo[1]));
	kfree(dd);
}

static struct deadline_sched *dd_of(struct elevator *e) { return static_cast<struct deadline_sched *>(e->sched_private); }

// Tunables: a value written is parsed up to its first non-digit and clamped.
static long dd_var_store(int *var, const char *page, unsigned long count, int lo, int hi)
{
	int v = (int)simple_strtol(page, nullptr, 10);
	if (v < lo)
		v = lo;
	if (v > hi)
		v = hi;
	*var = v;
	// Returning the full count marks the whole write as consumed, including anything after the
	// digits.
	return count;
}

#define DD_INT_ATTR(name, field, lo, hi)                                                          \
	static long dd_##name##_show(struct elevator *e, char *page)                              \
	{                                                                                         \
		return snprintf(page, PAGE_SIZE, "%d\n", dd_of(e)->field);                        \
	}                                                                                         \
	static long dd_##name##_store(struct elevator *e, const char *page, unsigned long count)  \
	{                                                                                         \
		return dd_var_store(&dd_of(e)->field, page, count, lo, hi);                       \
	}
// The field is kept in jiffies but shown and written in milliseconds, so a value may read back
// rounded to the tick length.
#define DD_MS_ATTR(name, field)                                                                   \
	static long dd_##name##_show(struct elevator *e, char *page)                              \
	{                                                                                         \
		return snprintf(page, PAGE_SIZE, "%d\n", (int)jiffies_to_msecs(dd_of(e)->field));  \
	}                                                                                         \
	static long dd_##name##_store(struct elevator *e, const char *page, unsigned long count)  \
	{                                                                                         \
		int ms;                                                                           \
		dd_var_store(&ms, page, count, 0, INT_MAX);                                       \
		dd_of(e)->field = msecs_to_jiffies(ms);                                           \
		return count;                                                                     \
	}

DD_MS_ATTR(read_expire, fifo_expire[0])
DD_MS_ATTR(write_expire, fifo_expire[1])
DD_INT_ATTR(writes_starved, writes_starved, INT_MIN, INT_MAX)
DD_INT_ATTR(front_merges, front_merges, 0, 1)
DD_INT_ATTR(fifo_batch, fifo_batch, 0, INT_MAX)

#define DD_ATTR(name) {{#name, nullptr, 0644}, dd_##name##_show, dd_##name##_store}
static const struct iosched_attr dd_attrs[] = {
	DD_ATTR(read_expire), DD_ATTR(write_expire), DD_ATTR(writes_starved),
	DD_ATTR(front_merges), DD_ATTR(fifo_batch), {},
};

// The generic former and latter helpers can serve here because requests are sorted through
// elv_rb_add.
struct iosched_type iosched_deadline = {
	.ops = {
		.merge = dd_merge,
		.merged = dd_merged,
		.merge_req = dd_merge_req,
		.dispatch = dd_dispatch,
		.add_req = dd_add_req,
		.queue_empty = dd_queue_empty,
		.former_req = elv_rb_former_request,
		.latter_req = elv_rb_latter_request,
		.init = dd_init,
		.exit = dd_exit,
	},
	.attrs = dd_attrs,
	.name = "deadline",
};
