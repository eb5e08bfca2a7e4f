// The noop scheduler: requests go to the driver in arrival order, merged
// only by the framework's own back-merge search.
#include "blk.h"
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/list.h>
#include <quarn/slab.h>

// Each queue has one list, reached through sched_private: noop_add_req appends to it and
// noop_dispatch takes from its head. noop_init allocates the list head and noop_exit frees it. The
// hooks take no lock themselves, so their callers must serialize access to the list.
struct noop_fifo {
	struct list_head queue;
};

static struct noop_fifo *noop_data(struct request_queue *q)
{
	return static_cast<struct noop_fifo *>(q->scheduler->sched_private);
}

static void noop_merge_req(struct request_queue *q, struct request *rq, struct request *next)
{
	// next now travels as part of rq and must not be dispatched on its own; rq keeps its place.
	list_del_init(&next->list);
}

static int noop_dispatch(struct request_queue *q, int force)
{
	struct noop_fifo *nd = noop_data(q);
	// The result is the number of requests moved, 0 or 1. Nothing is ever held back, so force
	// makes no difference.
	if (list_empty(&nd->queue))
		return 0;
	struct request *rq = list_entry(nd->queue.next, struct request, list);
	list_del_init(&rq->list);
	elv_dispatch_sort(q, rq);
	return 1;
}

static void noop_add_req(struct request_queue *q, struct request *rq)
{
	list_add_tail(&rq->list, &noop_data(q)->queue);
}

static int noop_queue_empty(struct request_queue *q) { return list_empty(&noop_data(q)->queue); }

static struct request *noop_former_req(struct request_queue *q, struct request *rq)
{
	struct noop_fifo *nd = noop_data(q);
	// Neighbours are by arrival, not by sector. Before the first request comes the list head,
	// which lies in no request, so list_entry must not be applied to it.
	if (rq->list.prev == &nd->queue)
		return nullptr;
	return list_entry(rq->list.prev, struct request, list);
}

static struct request *noop_latter_req(struct request_queue *q, struct request *rq)
{
	struct noop_fifo *nd = noop_data(q);
	// The list is circular, so the last request's next is the head again.
	if (rq->list.next == &nd->queue)
		return nullptr;
	return list_entry(rq->list.next, struct request, list);
}

static void *noop_init(struct request_queue *q)
{
	auto *nd = static_cast<struct noop_fifo *>(kmalloc(sizeof(struct noop_fifo), GFP_KERNEL));
	if (nd)
		INIT_LIST_HEAD(&nd->queue);
	// Null tells the caller that the allocation failed.
	return nd;
}

static void noop_exit(struct elevator *e)
{
	auto *nd = static_cast<struct noop_fifo *>(e->sched_private);
	// Requests still linked would point into freed memory after the kfree.
	BUG_ON(!list_empty(&nd->queue));
	kfree(nd);
}

struct iosched_type iosched_noop = {
	.ops = {
		.merge_req = noop_merge_req,
		.dispatch = noop_dispatch,
		.add_req = noop_add_req,
		.queue_empty = noop_queue_empty,
		.former_req = noop_former_req,
		.latter_req = noop_latter_req,
		.init = noop_init,
		.exit = noop_exit,
	},
	.name = "noop",
};
