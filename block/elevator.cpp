// The I/O scheduler framework: registered types, one instance per queue,
// the back-merge hash, insertion and dispatch, and switching a live queue
// to another type.
#include "blk.h"
#include <quarn/blockdev.h>
#include <quarn/bug.h>
#include <quarn/delay.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/mm.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Requests enter through elv_add_request or __elv_add_request, which pick an insertion point, and
// elv_insert puts them either in the scheduler or straight on the queue's dispatch list. The
// scheduler's dispatch hook later moves sorted requests to that list with elv_dispatch_sort or
// elv_dispatch_add_tail, and elv_next_request hands them to the driver from its head. While a
// mergeable request is still in the scheduler, it is hashed by its end sector so that a bio
// starting there can be appended. Types sit in a global list under this spinlock, and each
// instance holds a module reference on its type until its kobject is released.
static DEFINE_SPINLOCK(elv_list_lock);
static LIST_HEAD(elv_type_list);
// Holds at most 15 characters plus the terminator. While it is empty, elevator_init goes straight
// to cfq when the caller gives no name.
static char elv_boot_choice[16];

// ---- merge hash ----

static unsigned elv_hash_fn(u64 sector) { return (unsigned)(((sector >> 3) * 0x9e37fffffffc0001ull) >> 58); }

// Harmless on a request that is not hashed. The _init form of the delete leaves the link in the
// unhashed state, which elv_rqhash_add and elv_dequeue_request both insist on.
static void elv_rqhash_del(struct request *rq)
{
	if (!hlist_unhashed(&rq->merge_hash_link)) {
		hlist_del_init(&rq->merge_hash_link);
	}
}

static void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator *e = q->scheduler;
	BUG_ON(!hlist_unhashed(&rq->merge_hash_link));
	// The key is the end sector, so a bio that starts where rq ends lands in the same bucket. The
	// hash drops the low three bits of the sector and keeps the top six of the product, giving
	// buckets 0 to 63.
	hlist_add_head(&rq->merge_hash_link, &e->merge_hash[elv_hash_fn(rq_end_sector(rq))]);
}

// Must follow a change to the end of rq. The old bucket was chosen from the old end sector, and a
// lookup for the new end would search a different one.
static void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	elv_rqhash_del(rq);
	elv_rqhash_add(q, rq);
}

static struct request *elv_hash_lookup(struct request_queue *q, u64 offset)
{
	struct hlist_head *head = &q->scheduler->merge_hash[elv_hash_fn(offset)];
	struct hlist_node *n = head->first;
	while (n) {
		// The successor is read first because elv_rqhash_del may unlink the current node and clear
		// its pointers.
		struct hlist_node *next = n->next;
		struct request *rq = container_of(n, struct request, merge_hash_link);
		// Requests that stopped being mergeable after they were hashed are weeded out here, as the
		// chain is walked, rather than when they change.
		if (!blk_rq_mergeable(rq)) {
			elv_rqhash_del(rq);
		} else if (rq_end_sector(rq) == offset) {
			return rq;
		}
		n = next;
	}
	return nullptr;
}

// ---- registry ----

static struct iosched_type *elv_type_lookup(const char *name)
{
	struct iosched_type *e;
	list_for_each_entry(e, &elv_type_list, list) {
		if (!strcmp(e->name, name))
			return e;
	}
	return nullptr;
}

// Returns the type with a module reference that the caller must give back through elv_type_put or
// hand to elv_instance_alloc. Returns null if the name stays unknown after a module load, or if
// the module refuses the reference.
static struct iosched_type *elv_type_get(const char *name)
{
	spin_lock(&elv_list_lock);
	struct iosched_type *e = elv_type_lookup(name);
	spin_unlock(&elv_list_lock);
	if (!e) {
		// The list lock is not held here, since loading a module can sleep and the module's own
		// elv_register takes that lock. The anticipatory type needs a special case because its
		// module name does not start with the type name.
		if (!strcmp(name, "anticipatory"))
			request_module("as-iosched");
		else
			request_module("%s-iosched", name);
		spin_lock(&elv_list_lock);
		e = elv_type_lookup(name);
		spin_unlock(&elv_list_lock);
	}
	if (e && !try_module_get(e->owner))
		e = nullptr;
	return e;
}

static void elv_type_put(struct iosched_type *e) { module_put(e->owner); }

static int __init elv_boot_option(char *str)
{
	// The short form "as" is stored under the name the type is looked up by, so "elevator=as" ends
	// in a lookup of "anticipatory".
	if (!strcmp(str, "as"))
		strcpy(elv_boot_choice, "anticipatory");
	else
		strlcpy(elv_boot_choice, str, sizeof(elv_boot_choice));
	return 1;
}
__setup("elevator=", elv_boot_option);

extern "C" int elv_register(struct iosched_type *e)
{
	spin_lock(&elv_list_lock);
	// The lookup and the insertion share one lock hold, so two types cannot enter the list under
	// one name. A duplicate is fatal.
	BUG_ON(elv_type_lookup(e->name));
	list_add_tail(&e->list, &elv_type_list);
	spin_unlock(&elv_list_lock);
	const char *def = "";
	if (!strcmp(e->name, elv_boot_choice) || (!*elv_boot_choice && !strcmp(e->name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->name, def);
	return 0;
}

extern "C" void elv_unregister(struct iosched_type *e)
{
	// A type with a trim hook may have left data in the io_context of running tasks. Each thread
	// is visited under its alloc_lock, which keeps io_context steady during the call, and
	// tasklist_lock keeps the thread list from changing.
	if (e->ops.trim) {
		read_lock(&tasklist_lock);
		struct task_struct *g, *p;
		for_each_process(g) {
			p = g;
			do {
				spin_lock(&p->alloc_lock);
				if (p->io_context)
					e->ops.trim(p->io_context);
				spin_unlock(&p->alloc_lock);
			} while_each_thread(g, p);
		}
		read_unlock(&tasklist_lock);
	}
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
}

// ---- instances ----

static void elv_instance_release(struct kobject *kobj)
{
	struct elevator *e = container_of(kobj, struct elevator, sysfs_obj);
	elv_type_put(e->type);
	kfree(e);
}

static ssize_t elv_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elevator *e = container_of(kobj, struct elevator, sysfs_obj);
	auto *a = container_of(attr, struct iosched_attr, attr);
	if (!a->show)
		return -EIO;
	mutex_lock(&e->sysfs_mutex);
	// elevator_exit clears ops under the same mutex, so an attribute read arriving after that gets
	// -ENOENT instead of reaching a scheduler that has already shut down.
	ssize_t r = e->ops ? a->show(e, page) : -ENOENT;
	mutex_unlock(&e->sysfs_mutex);
	return r;
}

static ssize_t elv_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct elevator *e = container_of(kobj, struct elevator, sysfs_obj);
	auto *a = container_of(attr, struct iosched_attr, attr);
	if (!a->store)
		return -EIO;
	mutex_lock(&e->sysfs_mutex);
	ssize_t r = e->ops ? a->store(e, page, length) : -ENOENT;
	mutex_unlock(&e->sysfs_mutex);
	return r;
}

static const struct sysfs_ops elv_sysfs_ops = {elv_sysfs_show, elv_sysfs_store};
static struct ktype elv_ktype = {
	.release = elv_instance_release,
	.sysfs_ops = &elv_sysfs_ops,
};

// Takes over the caller's reference on type. On failure it is dropped here, and on success the
// kobject release drops it, so callers must not put the type themselves in either case.
static struct elevator *elv_instance_alloc(struct request_queue *q, struct iosched_type *type)
{
	auto *e = static_cast<struct elevator *>(kzalloc(sizeof(struct elevator), GFP_KERNEL));
	if (!e) {
		elv_type_put(type);
		return nullptr;
	}
	e->ops = &type->ops;
	e->type = type;
	kobject_init(&e->sysfs_obj, &elv_ktype);
	__mutex_init(&e->sysfs_mutex, "&eq->sysfs_lock", nullptr);
	for (auto &h : e->merge_hash)
		INIT_HLIST_HEAD(&h);
	return e;
}

static void elevator_attach(struct request_queue *q, struct elevator *e, void *data)
{
	q->scheduler = e;
	e->sched_private = data;
}

// Tries the given name, then the boot choice, then cfq, then noop. An unknown explicit name fails
// at once with -EINVAL, while an unknown boot choice is logged and the search goes on.
extern "C" int elevator_init(struct request_queue *q, const char *name)
{
	struct iosched_type *type = nullptr;
	INIT_LIST_HEAD(&q->dispatch_list);
	q->merge_hint = nullptr;
	q->boundary_sector = 0;
	q->boundary_request = nullptr;

	if (name) {
		type = elv_type_get(name);
		if (!type)
			return -EINVAL;
	}
	if (!type && *elv_boot_choice) {
		type = elv_type_get(elv_boot_choice);
		if (!type)
			printk(KERN_ERR "I/O scheduler %s not found\n", elv_boot_choice);
	}
	if (!type)
		type = elv_type_get("cfq");
	if (!type) {
		printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
		type = elv_type_get("noop");
		if (!type)
			return -EINVAL;
	}
	struct elevator *e = elv_instance_alloc(q, type);
	if (!e)
		return -ENOMEM;
	void *data = e->ops->init(q);
	if (!data) {
		// The put frees the instance and releases the type's module. The exit hook is skipped
		// because init produced nothing for it to undo.
		kobject_put(&e->sysfs_obj);
		return -ENOMEM;
	}
	elevator_attach(q, e, data);
	return 0;
}

// The exit hook runs before ops is cleared and under the sysfs mutex, so it cannot overlap an
// attribute handler. Afterwards the caller's reference is gone and e must not be used.
extern "C" void elevator_exit(struct elevator *e)
{
	mutex_lock(&e->sysfs_mutex);
	if (e->ops->exit)
		e->ops->exit(e);
	e->ops = nullptr;
	mutex_unlock(&e->sysfs_mutex);
	kobject_put(&e->sysfs_obj);
}

static int elv_sysfs_register(struct request_queue *q)
{
	struct elevator *e = q->scheduler;
	int err = kobject_add(&e->sysfs_obj, kobject_get(&q->sysfs_obj), "%s", "iosched");
	kobject_put(&q->sysfs_obj);
	if (err)
		return err;
	// The table ends at an entry without a name, and a type may have no table. A file that cannot
	// be created ends the loop but not the registration, so the function still returns 0.
	for (const struct iosched_attr *a = e->type->attrs; a && a->attr.name; a++) {
		if (sysfs_create_file(&e->sysfs_obj, &a->attr))
			break;
	}
	(void)kobject_uevent(&e->sysfs_obj, KOBJ_ADD);
	return 0;
}

static void elv_sysfs_remove(struct elevator *e)
{
	(void)kobject_uevent(&e->sysfs_obj, KOBJ_REMOVE);
	kobject_del(&e->sysfs_obj);
}

extern "C" int elv_register_queue(struct request_queue *q) { return elv_sysfs_register(q); }

extern "C" void elv_unregister_queue(struct request_queue *q)
{
	if (q && q->scheduler)
		elv_sysfs_remove(q->scheduler);
}

// ---- merging ----

extern "C" int elv_rq_merge_ok(struct request *rq, struct bio *bio)
{
	if (!blk_rq_mergeable(rq))
		return 0;
	if (bio_dir(bio) != rq_data_dir(rq))
		return 0;
	if (!bio->bdev || rq->disk != bio->bdev->disk || rq->driver_special)
		return 0;
	struct elevator *e = rq->queue->scheduler;
	if (e->ops->allow_merge)
		return e->ops->allow_merge(rq->queue, rq, bio);
	return 1;
}

// Tries the cheapest candidate first: the last merged or inserted request, then the end-sector
// hash for back merges, then the scheduler's own search. On a merge result from the first two
// steps, *req names the request to extend.
extern "C" int elv_merge_lookup(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator *e = q->scheduler;
	if (struct request *hint = q->merge_hint; hint && elv_rq_merge_ok(hint, bio)) {
		if (rq_end_sector(hint) == bio->sector) {
			*req = hint;
			return ELEVATOR_BACK_MERGE;
		}
		// A front merge needs the bio to end where the request begins. For a request at sector
		// 1000 and a bio of 8 sectors, only a bio starting at 992 fits.
		if (hint->sector - bio_sectors(bio) == bio->sector) {
			*req = hint;
			return ELEVATOR_FRONT_MERGE;
		}
	}
	// The nomerges setting skips the hash and the scheduler search, but the hint above has already
	// had its chance.
	if (blk_queue_nomerges(q))
		return ELEVATOR_NO_MERGE;
	if (struct request *rq = elv_hash_lookup(q, bio->sector); rq && elv_rq_merge_ok(rq, bio)) {
		*req = rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (e->ops->merge)
		return e->ops->merge(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

extern "C" void elv_note_merged(struct request_queue *q, struct request *rq, int kind)
{
	struct elevator *e = q->scheduler;
	if (e->ops->merged)
		e->ops->merged(q, rq, kind);
	// A front merge moves the start of the request and leaves its end alone, so its hash bucket
	// stays right. A back merge moves the end, and the request must be rehashed.
	if (kind == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->merge_hint = rq;
}

extern "C" void elv_note_requests_merged(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator *e = q->scheduler;
	if (e->ops->merge_req)
		e->ops->merge_req(q, rq, next);
	// rq now ends where next ended, so it moves to a new bucket. next must leave the hash as well,
	// or a later lookup could return a request that has been absorbed, and it no longer counts as
	// sorted.
	elv_rqhash_reposition(q, rq);
	elv_rqhash_del(next);
	q->sorted_count--;
	q->merge_hint = rq;
}

extern "C" void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	elv_note_requests_merged(q, rq, next);
}

extern "C" struct request *elv_next_neighbour(struct request_queue *q, struct request *rq)
{
	struct elevator *e = q->scheduler;
	return e->ops->latter_req ? e->ops->latter_req(q, rq) : nullptr;
}

extern "C" struct request *elv_prev_neighbour(struct request_queue *q, struct request *rq)
{
	struct elevator *e = q->scheduler;
	return e->ops->former_req ? e->ops->former_req(q, rq) : nullptr;
}

extern "C" struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	return elv_next_neighbour(q, rq);
}

extern "C" struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	return elv_prev_neighbour(q, rq);
}

// ---- dispatch ----

extern "C" void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
	if (q->merge_hint == rq)
		q->merge_hint = nullptr;
	elv_rqhash_del(rq);
	q->sorted_count--;

	const u64 boundary = q->boundary_sector;
	struct list_head *entry;
	for (entry = q->dispatch_list.prev; entry != &q->dispatch_list; entry = entry->prev) {
		struct request *pos = list_entry(entry, struct request, list);
		if (rq_data_dir(rq) != rq_data_dir(pos))
			break;
		if (pos->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER | REQ_STARTED))
			break;
		// Sectors at or above the boundary come first, then those below it, each part ascending.
		// With boundary 1000 and a list of 1200, 300, a request at 1500 skips 300 and goes after
		// 1200. A request at 100 skips 300, stops at 1200, and the list becomes 1200, 100, 300.
		if (rq->sector >= boundary) {
			if (pos->sector < boundary)
				continue;
		} else {
			if (pos->sector >= boundary)
				break;
		}
		if (rq->sector >= pos->sector)
			break;
	}
	// If the walk found no stopping point, entry is the list head itself, and list_add then puts
	// rq first.
	list_add(&rq->list, entry);
}

extern "C" void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
	if (q->merge_hint == rq)
		q->merge_hint = nullptr;
	elv_rqhash_del(rq);
	q->sorted_count--;
	// The tail request becomes the new boundary, so later calls to elv_dispatch_sort order their
	// sectors relative to where this request ends.
	q->boundary_sector = rq_end_sector(rq);
	q->boundary_request = rq;
	list_add_tail(&rq->list, &q->dispatch_list);
}

// Calls dispatch with its force argument set until it reports nothing left. Each request moved by
// the dispatch helpers lowers sorted_count, so a count above zero afterwards means the scheduler
// kept something back. The message counter is shared by all queues and stops after ten.
extern "C" void elv_drain(struct request_queue *q)
{
	static int printed;
	while (q->scheduler->ops->dispatch(q, 1))
		;
	if (q->sorted_count && printed++ < 10)
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
		       q->scheduler->type->name, q->sorted_count);
}

static unsigned blk_waiting_requests(struct request_queue *q)
{
	return q->pool.allocated[0] + q->pool.allocated[1] - q->in_driver;
}

// Does the actual insertion at the point given. The callers shown hold the queue lock or expect it
// held. Only a sorted insertion reaches the scheduler; the others go directly to the dispatch
// list.
extern "C" void elv_insert(struct request_queue *q, struct request *rq, int where)
{
	blk_add_trace_rq(q, rq, BLK_TA_INSERT);
	rq->queue = q;
	bool unplug_it = true;

	switch (where) {
	case ELEVATOR_INSERT_FRONT:
		rq->flags |= REQ_SOFTBARRIER;
		list_add(&rq->list, &q->dispatch_list);
		break;
	case ELEVATOR_INSERT_BACK:
		rq->flags |= REQ_SOFTBARRIER;
		// Everything still in the scheduler is pushed out first, so the new tail entry really
		// comes after all requests queued before it.
		elv_drain(q);
		list_add_tail(&rq->list, &q->dispatch_list);
		// The driver sees a back insertion at once: it is a barrier
		// that nothing may overtake.
		blk_remove_plug(q);
		q->request_hook(q);
		break;
	case ELEVATOR_INSERT_SORT:
		BUG_ON(!blk_fs_request(rq));
		rq->flags |= REQ_SORTED;
		q->sorted_count++;
		if (blk_rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			// An existing hint is kept, because it is more likely to be the target of a running
			// sequence of merges than a request that has just arrived.
			if (!q->merge_hint)
				q->merge_hint = rq;
		}
		q->scheduler->ops->add_req(q, rq);
		break;
	case ELEVATOR_INSERT_REQUEUE: {
		rq->flags |= REQ_SOFTBARRIER;
		// A request handed back by the driver must not trigger an immediate unplug, or the driver
		// could be called again at once with the request it has just returned.
		unplug_it = false;
		if (!q->barrier_progress) {
			list_add(&rq->list, &q->dispatch_list);
			break;
		}
		unsigned seq = blk_barrier_req_seq(rq);
		struct list_head *pos;
		// During a barrier sequence the request goes ahead of the first entry whose step is equal
		// or later, so it is retried in its own step. If there is no such entry, pos is the list
		// head and the request goes to the tail.
		list_for_each(pos, &q->dispatch_list) {
			struct request *p = list_entry(pos, struct request, list);
			if (blk_barrier_req_seq(p) >= seq)
				break;
		}
		list_add_tail(&rq->list, pos);
		break;
	}
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", "elv_insert", where);
		BUG();
	}

	// A plugged queue is started early once the requests allocated but not in the driver reach the
	// threshold. With 6 allocated and 2 in the driver, 4 are waiting.
	if (unplug_it && blk_queue_plugged(q) && blk_waiting_requests(q) >= (unsigned)q->unplug_threshold)
		__generic_unplug_device(q);
}

extern "C" void __elv_add_request(struct request_queue *q, struct request *rq, int where, int plug)
{
	if (q->barrier_colour)
		rq->flags |= REQ_ORDERED_COLOR;
	// Barriers cannot be sorted among other requests, so a sorted insertion becomes a back
	// insertion, which drains the scheduler. The colour flips after the request was marked, so a
	// hard barrier carries the old colour and its successors the new one.
	if (rq->flags & (REQ_SOFTBARRIER | REQ_HARDBARRIER)) {
		if (rq->flags & REQ_HARDBARRIER)
			q->barrier_colour ^= 1;
		if (where == ELEVATOR_INSERT_SORT)
			where = ELEVATOR_INSERT_BACK;
		if (blk_fs_request(rq)) {
			q->boundary_sector = rq_end_sector(rq);
			q->boundary_request = rq;
		}
	} else if (!(rq->flags & REQ_ELVPRIV) && where == ELEVATOR_INSERT_SORT) {
		where = ELEVATOR_INSERT_BACK;
	}
	if (plug)
		blk_plug_device(q);
	elv_insert(q, rq, where);
}

// Takes the queue lock itself. A caller that already holds it must use __elv_add_request.
extern "C" void elv_add_request(struct request_queue *q, struct request *rq, int where, int plug)
{
	irqsave_guard g(*q->lock);
	__elv_add_request(q, rq, where, plug);
}

extern "C" int elv_queue_empty(struct request_queue *q)
{
	if (!list_empty(&q->dispatch_list))
		return 0;
	struct elevator *e = q->scheduler;
	if (e && e->ops->queue_empty)
		return e->ops->queue_empty(q);
	return 1;
}

static struct request *elv_peek(struct request_queue *q)
{
	for (;;) {
		while (list_empty(&q->dispatch_list)) {
			if (!q->scheduler->ops->dispatch(q, 0))
				return nullptr;
		}
		// The barrier filter gets the address of rq and may change it, so the result need not be
		// the list head. A false return means the list has to be looked at again.
		struct request *rq = list_entry(q->dispatch_list.next, struct request, list);
		if (blk_barrier_filter(q, &rq))
			return rq;
	}
}

// Returns the next prepared request but leaves it on the dispatch list; elv_dequeue_request takes
// it off. Asking again without dequeuing therefore gives the same request, and REQ_STARTED keeps
// it from being activated twice.
extern "C" struct request *elv_next_request(struct request_queue *q)
{
	struct request *rq;
	while ((rq = elv_peek(q))) {
		if (blk_empty_barrier_rq(rq)) {
			__blk_end_request(rq, 0, blk_rq_bytes(rq));
			continue;
		}
		if (!(rq->flags & REQ_STARTED)) {
			if (blk_sorted_rq(rq) && q->scheduler->ops->activate_req)
				q->scheduler->ops->activate_req(q, rq);
			rq->flags |= REQ_STARTED;
			blk_add_trace_rq(q, rq, BLK_TA_ISSUE);
		}
		// While a boundary request is waiting, the sort boundary stays where that request put it.
		// Once it is issued, or if there is none, the boundary follows the end of the request
		// being issued.
		if (!q->boundary_request || q->boundary_request == rq) {
			q->boundary_sector = rq_end_sector(rq);
			q->boundary_request = nullptr;
		}
		if (rq->flags & REQ_DONTPREP)
			return rq;
		bool drained = false;
		// Reserves one more segment for the drain buffer before the prepare hook sees the counts.
		// A request with 3 segments is presented with 4, and a deferral takes the extra one back
		// so that repeated attempts do not add up.
		if (q->drain_size && rq->data_length) {
			rq->phys_segments++;
			rq->hw_segments++;
			drained = true;
		}
		if (!q->prep_hook)
			return rq;
		int ret = q->prep_hook(q, rq);
		if (ret == 0)
			return rq;
		if (ret == 2) {
			// Deferred: the drain entry is added again when the
			// request is prepared next time.
			if (drained && !(rq->flags & REQ_DONTPREP)) {
				rq->phys_segments--;
				rq->hw_segments--;
			}
			return nullptr;
		}
		// The prepare hook rejected the request, so it is ended with an I/O error. The loop covers
		// completions that leave part of it pending, and the next request is then tried.
		if (ret == 1) {
			rq->flags |= REQ_QUIET;
			while (__blk_end_request(rq, -EIO, blk_rq_bytes(rq)))
				;
			continue;
		}
		printk(KERN_ERR "%s: bad return=%d\n", "elv_next_request", ret);
		return rq;
	}
	return nullptr;
}

// The request must be on the dispatch list and out of the merge hash, since from here on its size
// may not change. in_driver counts it until elv_request_done or elv_requeue lowers the count.
extern "C" void elv_dequeue_request(struct request_queue *q, struct request *rq)
{
	BUG_ON(list_empty(&rq->list));
	BUG_ON(!hlist_unhashed(&rq->merge_hash_link));
	list_del_init(&rq->list);
	if (blk_fs_request(rq) && blk_rq_started(rq))
		q->in_driver++;
}

// Reverses the accounting of elv_dequeue_request and the activation of elv_next_request. Clearing
// REQ_STARTED last lets the request be activated and issued afresh.
extern "C" void elv_requeue(struct request_queue *q, struct request *rq)
{
	if (blk_fs_request(rq) && blk_rq_started(rq)) {
		q->in_driver--;
		if (blk_sorted_rq(rq) && q->scheduler->ops->deactivate_req)
			q->scheduler->ops->deactivate_req(q, rq);
	}
	rq->flags &= ~REQ_STARTED;
	elv_insert(q, rq, ELEVATOR_INSERT_REQUEUE);
}

extern "C" void elv_requeue_request(struct request_queue *q, struct request *rq) { elv_requeue(q, rq); }

extern "C" void elv_completed_request(struct request_queue *q, struct request *rq) { elv_request_done(q, rq); }

extern "C" void elv_request_done(struct request_queue *q, struct request *rq)
{
	struct elevator *e = q->scheduler;
	if (blk_fs_request(rq) && blk_rq_started(rq)) {
		q->in_driver--;
		if (blk_sorted_rq(rq) && e && e->ops && e->ops->completed_req)
			e->ops->completed_req(q, rq);
	}
	// A barrier waits in its drain step until the driver holds no more requests. When the last one
	// finishes and the head of the list belongs to a later step, the drain is marked done and the
	// driver is called to go on.
	if (q->barrier_progress && !q->in_driver && blk_ordered_cur_seq(q) == QUEUE_ORDSEQ_DRAIN &&
	    !list_empty(&q->dispatch_list)) {
		struct request *first = list_entry(q->dispatch_list.next, struct request, list);
		if (blk_barrier_req_seq(first) > QUEUE_ORDSEQ_DRAIN) {
			blk_barrier_seq_done(q, QUEUE_ORDSEQ_DRAIN, 0);
			q->request_hook(q);
		}
	}
}

extern "C" int elv_request_setup(struct request_queue *q, struct request *rq, gfp_t gfp_mask)
{
	struct elevator *e = q->scheduler;
	if (e->ops->set_req)
		return e->ops->set_req(q, rq, gfp_mask);
	rq->sched_data = nullptr;
	return 0;
}

extern "C" void elv_request_teardown(struct request_queue *q, struct request *rq)
{
	struct elevator *e = q->scheduler;
	if (e->ops && e->ops->put_req)
		e->ops->put_req(rq);
}

extern "C" void elv_put_request(struct request_queue *q, struct request *rq) { elv_request_teardown(q, rq); }

extern "C" int elv_may_allocate(struct request_queue *q, int rw)
{
	struct elevator *e = q->scheduler;
	if (e->ops->may_queue)
		return e->ops->may_queue(q, rw);
	return ELV_MQUEUE_MAY;
}

// ---- sorted trees for schedulers ----

extern "C" struct request *elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct request *__rq = rb_entry(parent, struct request, sched_node);
		if (rq->sector < __rq->sector)
			p = &(*p)->rb_left;
		else if (rq->sector > __rq->sector)
			p = &(*p)->rb_right;
		else
			return __rq;
	}
	rb_link_node(&rq->sched_node, parent, p);
	rb_insert_color(&rq->sched_node, root);
	return nullptr;
}

extern "C" void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->sched_node));
	rb_erase(&rq->sched_node, root);
	// Marks the node as out of the tree, which is what the check above relies on to catch a second
	// removal.
	RB_CLEAR_NODE(&rq->sched_node);
}

extern "C" struct request *elv_rb_find(struct rb_root *root, u64 sector)
{
	struct rb_node *n = root->rb_node;
	while (n) {
		struct request *rq = rb_entry(n, struct request, sched_node);
		if (sector < rq->sector)
			n = n->rb_left;
		else if (sector > rq->sector)
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}

extern "C" struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *n = rb_prev(&rq->sched_node);
	return n ? rb_entry(n, struct request, sched_node) : nullptr;
}

extern "C" struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *n = rb_next(&rq->sched_node);
	return n ? rb_entry(n, struct request, sched_node) : nullptr;
}

// ---- switching ----

static bool elv_switch_scheduler(struct request_queue *q, struct iosched_type *new_type)
{
	struct elevator *old = q->scheduler;
	struct elevator *e = elv_instance_alloc(q, new_type);
	if (!e)
		return false;
	void *data = e->ops->init(q);
	if (!data) {
		kobject_put(&e->sysfs_obj);
		return false;
	}

	spin_lock_irq(q->lock);
	blk_queue_flag_set(q, QUEUE_FLAG_ELVSWITCH);
	elv_drain(q);
	// Requests that carry data of the old scheduler must be finished before it is replaced. The
	// lock is dropped around msleep, which also lets completions in, and the drain is repeated for
	// requests added meanwhile.
	while (q->pool.with_sched_data) {
		blk_start_queueing(q);
		spin_unlock_irq(q->lock);
		msleep(10);
		spin_lock_irq(q->lock);
		elv_drain(q);
	}
	elevator_attach(q, e, data);
	spin_unlock_irq(q->lock);

	// Both instances use the directory name "iosched" under the queue, so the old one has to go
	// before the new one is added.
	elv_sysfs_remove(old);
	if (elv_sysfs_register(q)) {
		elevator_exit(e);
		q->scheduler = old;
		(void)elv_sysfs_register(q);
		spin_lock_irq(q->lock);
		blk_queue_flag_clear(q, QUEUE_FLAG_ELVSWITCH);
		spin_unlock_irq(q->lock);
		return false;
	}
	elevator_exit(old);
	spin_lock_irq(q->lock);
	blk_queue_flag_clear(q, QUEUE_FLAG_ELVSWITCH);
	spin_unlock_irq(q->lock);
	blk_add_trace_msg(q, "elv switch: %s", e->type->name);
	return true;
}

// A trailing newline is removed, so writing "cfq" with echo works. An unknown type gives -EINVAL,
// but a failed switch is only logged and the write still counts as accepted.
extern "C" long elv_iosched_store(struct request_queue *q, const char *text, unsigned long count)
{
	char name[16];
	strlcpy(name, text, sizeof(name));
	size_t len = strlen(name);
	if (len && name[len - 1] == '\n')
		name[len - 1] = 0;
	struct iosched_type *e = elv_type_get(name);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", name);
		return -EINVAL;
	}
	if (!strcmp(name, q->scheduler->type->name)) {
		// The queue already runs this type, so the reference from elv_type_get is returned and no
		// requests are drained.
		elv_type_put(e);
		return count;
	}
	if (!elv_switch_scheduler(q, e))
		printk(KERN_ERR "elevator: switch to %s failed\n", name);
	return count;
}

// Marks the running type with brackets. With noop and cfq registered and cfq in use, the line
// reads "noop [cfq] ".
extern "C" long elv_iosched_show(struct request_queue *q, char *page)
{
	struct iosched_type *cur = q->scheduler->type;
	long len = 0;
	spin_lock(&elv_list_lock);
	struct iosched_type *t;
	list_for_each_entry(t, &elv_type_list, list) {
		if (t == cur)
			len += snprintf(page + len, PAGE_SIZE - len, "[%s] ", t->name);
		else
			len += snprintf(page + len, PAGE_SIZE - len, "%s ", t->name);
	}
	spin_unlock(&elv_list_lock);
	len += snprintf(page + len, PAGE_SIZE - len, "\n");
	return len;
}

// The built-in types, registered in the order "scheduler" lists them.
extern struct iosched_type iosched_noop, iosched_as, iosched_deadline, iosched_cfq;
extern "C" int cfq_slab_setup(void);
static struct iosched_type *const builtin_types[] = {&iosched_noop, &iosched_as, &iosched_deadline, &iosched_cfq};

static int __init elv_builtin_init(void)
{
	// The cfq caches come first because registering cfq makes it available to any queue at once.
	if (int err = cfq_slab_setup(); err)
		return err;
	for (struct iosched_type *t : builtin_types)
		if (int err = elv_register(t); err)
			return err;
	return 0;
}
subsys_initcall(elv_builtin_init);
