// Tagged queues: a map of tag numbers to the requests that hold them,
// shared by queues that share one device's tag space.
#include "blk.h"
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Hands out tag numbers to requests and finds a request again by its tag. A queue_tag_map pairs a
// bitmap of taken tags with an array of request pointers, and its shares count says how many
// holders keep it alive. blk_queue_start_tag claims a bit, fills the slot and puts the request on
// the queue's tagged_list; blk_queue_end_tag undoes this. A queue needs a map from
// blk_queue_init_tags before its requests can be tagged.
static int init_tag_map(struct request_queue *q, struct queue_tag_map *map, int depth)
{
	// Only a map made for a queue is capped, at twice nr_requests: with 128 requests, a depth of
	// 300 becomes 256. blk_init_tags passes no queue, so its depth stands.
	if (q && (unsigned long)depth > 2 * q->nr_requests) {
		depth = 2 * q->nr_requests;
		printk(KERN_ERR "%s: adjusted depth to %d\n", "init_tag_map", depth);
	}
	auto **slots = static_cast<struct request **>(kcalloc(depth, sizeof(struct request *), GFP_ATOMIC));
	auto *bits = static_cast<unsigned long *>(kcalloc(BITS_TO_LONGS(depth), sizeof(unsigned long), GFP_ATOMIC));
	if (!slots || !bits) {
		kfree(slots);
		kfree(bits);
		return -ENOMEM;
	}
	map->slots = slots;
	map->busy_bits = bits;
	map->depth_capacity = map->depth_limit = depth;
	return 0;
}

static struct queue_tag_map *blk_tag_map_alloc(struct request_queue *q, int depth)
{
	auto *map = static_cast<struct queue_tag_map *>(kmalloc(sizeof(struct queue_tag_map), GFP_ATOMIC));
	if (!map)
		return nullptr;
	if (init_tag_map(q, map, depth)) {
		kfree(map);
		return nullptr;
	}
	atomic_set(&map->shares, 1);
	return map;
}

// 1 when this was the last share and the map is gone.
static int blk_tag_map_release(struct queue_tag_map *map)
{
	if (!atomic_dec_and_test(&map->shares))
		return 0;
	BUG_ON(find_first_bit(map->busy_bits, map->depth_limit) < (unsigned long)map->depth_limit);
	kfree(map->slots);
	kfree(map->busy_bits);
	kfree(map);
	return 1;
}

// The queue's share goes; a map other queues still use stays with them.
extern "C" void blk_queue_drop_tags(struct request_queue *q)
{
	if (q->tag_map) {
		blk_tag_map_release(q->tag_map);
		q->tag_map = nullptr;
	}
	clear_bit(QUEUE_FLAG_QUEUED, &q->flags);
}

extern "C" struct queue_tag_map *blk_init_tags(int depth) { return blk_tag_map_alloc(nullptr, depth); }

extern "C" void blk_free_tags(struct queue_tag_map *map) { BUG_ON(!blk_tag_map_release(map)); }

// Turns tagging off but keeps the map and the queue's share, which stay until blk_queue_drop_tags.
extern "C" void blk_queue_free_tags(struct request_queue *q) { clear_bit(QUEUE_FLAG_QUEUED, &q->flags); }

extern "C" int blk_queue_init_tags(struct request_queue *q, int depth, struct queue_tag_map *tags)
{
	BUG_ON(tags && q->tag_map && tags != q->tag_map);
	// With no map anywhere, a new one starts with a single share, owned by this queue. A queue
	// that has a map only resizes it and keeps its share and tagged_list. A map passed in to a
	// queue without one gains a share.
	if (!tags && !q->tag_map) {
		tags = blk_tag_map_alloc(q, depth);
		if (!tags)
			return -ENOMEM;
	} else if (q->tag_map) {
		if (int err = blk_queue_resize_tags(q, depth); err)
			return err;
		set_bit(QUEUE_FLAG_QUEUED, &q->flags);
		return 0;
	} else {
		atomic_inc(&tags->shares);
	}
	q->tag_map = tags;
	set_bit(QUEUE_FLAG_QUEUED, &q->flags);
	INIT_LIST_HEAD(&q->tagged_list);
	return 0;
}

extern "C" int blk_queue_resize_tags(struct request_queue *q, int new_depth)
{
	struct queue_tag_map *map = q->tag_map;
	if (!map)
		return -ENXIO;
	// Shrinking only lowers the limit for new tags. With capacity 64 and a new depth of 32,
	// blk_queue_start_tag picks from 0 to 31, while a request already holding tag 40 can still be
	// found and ended, as those paths check depth_capacity.
	if (new_depth <= map->depth_capacity) {
		map->depth_limit = new_depth;
		return 0;
	}
	// Growing replaces both arrays, so it is refused while another holder shares the map.
	if (atomic_read(&map->shares) > 1)
		return -EBUSY;
	struct request **old_slots = map->slots;
	unsigned long *old_bits = map->busy_bits;
	int old_depth = map->depth_capacity;
	if (init_tag_map(q, map, new_depth)) {
		map->slots = old_slots;
		map->busy_bits = old_bits;
		map->depth_capacity = map->depth_limit = old_depth;
		return -ENOMEM;
	}
	int copy = old_depth < map->depth_capacity ? old_depth : map->depth_capacity;
	memcpy(map->slots, old_slots, copy * sizeof(struct request *));
	memcpy(map->busy_bits, old_bits, BITS_TO_LONGS(copy) * sizeof(unsigned long));
	kfree(old_slots);
	kfree(old_bits);
	return 0;
}

extern "C" struct request *blk_queue_find_tag(struct request_queue *q, int tag)
{
	struct queue_tag_map *map = q->tag_map;
	if (!map || tag < 0 || tag >= map->depth_capacity)
		return nullptr;
	return map->slots[tag];
}

extern "C" int blk_queue_start_tag(struct request_queue *q, struct request *rq)
{
	struct queue_tag_map *map = q->tag_map;
	if (rq->flags & REQ_QUEUED) {
		printk(KERN_ERR "%s: request %p for device [%s] already tagged %d", "blk_queue_start_tag", rq,
		       rq->disk ? rq->disk->name : "?", rq->tag);
		BUG();
	}
	int tag;
	// Another claimant can take the bit between the search and test_and_set_bit, which then
	// returns the old value 1 and sends the loop round again. With no tag free the result is 1 and
	// rq is unchanged.
	do {
		tag = find_first_zero_bit(map->busy_bits, map->depth_limit);
		if (tag >= map->depth_limit)
			return 1;
	} while (test_and_set_bit(tag, map->busy_bits));
	rq->flags |= REQ_QUEUED;
	rq->tag = tag;
	map->slots[tag] = rq;
	elv_dequeue_request(q, rq);
	list_add(&rq->list, &q->tagged_list);
	return 0;
}

extern "C" void blk_queue_end_tag(struct request_queue *q, struct request *rq)
{
	struct queue_tag_map *map = q->tag_map;
	int tag = rq->tag;
	BUG_ON(tag == -1);
	if (tag >= map->depth_capacity)
		return;
	list_del_init(&rq->list);
	rq->flags &= ~REQ_QUEUED;
	rq->tag = -1;
	if (!map->slots[tag])
		printk(KERN_ERR "%s: tag %d is missing\n", "blk_queue_end_tag", tag);
	map->slots[tag] = nullptr;
	if (!test_bit(tag, map->busy_bits)) {
		printk(KERN_ERR "%s: attempt to clear non-busy tag (%d)\n", "blk_queue_end_tag", tag);
		return;
	}
	// The bit guards the slot: clear it only after the slot.
	clear_bit_unlock(tag, map->busy_bits);
}

extern "C" void blk_queue_invalidate_tags(struct request_queue *q)
{
	struct request *rq, *n;
	// The safe form keeps the next entry in n, so the walk survives rq leaving the list during the
	// requeue.
	list_for_each_entry_safe(rq, n, &q->tagged_list, list)
		blk_requeue_request(q, rq);
}
