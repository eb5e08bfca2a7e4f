// The request queue of asynchronous drivers; the driver holds its lock.
#include <quarn/crypto_algapi.h>

// Keeps requests in arrival order, with backlog pointing at the first one accepted beyond
// max_qlen, or at the list head when there is none.
extern "C" void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

extern "C" int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;
	if (queue->qlen >= queue->max_qlen) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		// Later requests over the limit simply line up behind this one. They get -EBUSY as well,
		// so the flag tells a caller whether its request was queued or refused.
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}

extern "C" struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (!queue->qlen)
		return nullptr;
	queue->qlen--;
	// One request leaving lets the oldest backlogged one inside the limit. The step precedes
	// list_del, which may remove the very entry backlog points at.
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	struct list_head *request = queue->list.next;
	list_del(request);
	return list_entry(request, struct crypto_async_request, list);
}

extern "C" int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
	struct crypto_async_request *req;
	list_for_each_entry(req, &queue->list, list) {
		if (req->tfm == tfm)
			return 1;
	}
	return 0;
}
