/*
 * Ties a request queue to one replaceable scheduling policy. A policy is an iosched_type, which
 * carries its hooks, attributes and name and is offered through elv_register; elevator_init takes
 * a queue and such a name, and elevator_exit ends the instance. The instance, struct elevator,
 * points at both hooks and type and keeps the policy's own data behind an untyped pointer. Most
 * elv_ calls take the queue rather than the instance, so their callers need not know which policy
 * is in force. The elv_rb_ helpers give policies a tree keyed by sector.
 */
#pragma once
// I/O schedulers: the framework that holds a queue's sorted requests and
// the types that can be chosen per queue.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/gfp.h>
#include <quarn/kobject.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/rbtree.h>

struct bio;
struct io_context;
struct module;
struct request;
struct request_queue;
struct elevator;

// Merge kinds
#define ELEVATOR_NO_MERGE 0
// With no merge as 0, a kind can also be tested as a truth value; front and back tell at which end
// of the request the bio joins.
#define ELEVATOR_FRONT_MERGE 1
#define ELEVATOR_BACK_MERGE 2

// Insertion positions
#define ELEVATOR_INSERT_FRONT 1
#define ELEVATOR_INSERT_BACK 2
#define ELEVATOR_INSERT_SORT 3
#define ELEVATOR_INSERT_REQUEUE 4

// may_queue answers
#define ELV_MQUEUE_MAY 0
#define ELV_MQUEUE_NO 1
#define ELV_MQUEUE_MUST 2

struct iosched_ops {
	// The answer has two parts: the merge kind is returned and the request it concerns comes back
	// through rq.
	int (*merge)(struct request_queue *q, struct request **rq, struct bio *bio);
	void (*merged)(struct request_queue *q, struct request *rq, int kind);
	void (*merge_req)(struct request_queue *q, struct request *rq, struct request *next);
	int (*allow_merge)(struct request_queue *q, struct request *rq, struct bio *bio);
	int (*dispatch)(struct request_queue *q, int force);
	void (*add_req)(struct request_queue *q, struct request *rq);
	void (*activate_req)(struct request_queue *q, struct request *rq);
	void (*deactivate_req)(struct request_queue *q, struct request *rq);
	int (*queue_empty)(struct request_queue *q);
	void (*completed_req)(struct request_queue *q, struct request *rq);
	struct request *(*former_req)(struct request_queue *q, struct request *rq);
	struct request *(*latter_req)(struct request_queue *q, struct request *rq);
	int (*set_req)(struct request_queue *q, struct request *rq, gfp_t gfp_mask);
	// Unlike set_req, this hook cannot fail and is not given the queue, so whatever it releases
	// must be reachable from rq.
	void (*put_req)(struct request *rq);
	int (*may_queue)(struct request_queue *q, int rw);
	void *(*init)(struct request_queue *q);
	void (*exit)(struct elevator *e);
	void (*trim)(struct io_context *ioc);
};

// The embedded attribute lets a sysfs callback get from the struct attribute it is handed back to
// this record. The handlers take the instance, whereas those of the "scheduler" attribute take the
// queue.
struct iosched_attr {
	struct attribute attr;
	long (*show)(struct elevator *e, char *page);
	long (*store)(struct elevator *e, const char *text, unsigned long length);
};

struct iosched_type {
	struct list_head list;
	// Held by value, so a pointer to these hooks is good only while the type itself stays in
	// memory.
	struct iosched_ops ops;
	const struct iosched_attr *attrs; // ended by an entry without name
	// Room for 15 characters and the terminating null.
	char name[16];
	struct module *owner;
};

// A power of two: six hash bits, 0 to 63, cover the buckets exactly.
#define ELV_HASH_ENTRIES 64

struct elevator {
	const struct iosched_ops *ops; // cleared when the instance exits
	void *sched_private;
	struct kobject sysfs_obj; // "iosched"
	struct iosched_type *type;
	struct mutex sysfs_mutex;
	struct hlist_head merge_hash[ELV_HASH_ENTRIES];
};

EXTERN_C_BEGIN
[[nodiscard]] int elv_register(struct iosched_type *type);
void elv_unregister(struct iosched_type *type);
[[nodiscard]] int elevator_init(struct request_queue *q, const char *name);
void elevator_exit(struct elevator *e);
int elv_merge_lookup(struct request_queue *q, struct request **rq, struct bio *bio);
void elv_note_merged(struct request_queue *q, struct request *rq, int kind);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
void elv_insert(struct request_queue *q, struct request *rq, int where);
void __elv_add_request(struct request_queue *q, struct request *rq, int where, int plug);
void elv_add_request(struct request_queue *q, struct request *rq, int where, int plug);
void elv_requeue_request(struct request_queue *q, struct request *rq);
struct request *elv_next_request(struct request_queue *q);
void elv_dequeue_request(struct request_queue *q, struct request *rq);
int elv_queue_empty(struct request_queue *q);
void elv_completed_request(struct request_queue *q, struct request *rq);
void elv_request_done(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);
int elv_request_setup(struct request_queue *q, struct request *rq, gfp_t gfp_mask);
void elv_put_request(struct request_queue *q, struct request *rq);
int elv_may_allocate(struct request_queue *q, int rw);
int elv_rq_merge_ok(struct request *rq, struct bio *bio);
// None after inserting rq; the request already at its sector otherwise.
struct request *elv_rb_add(struct rb_root *root, struct request *rq);
// The request must be in the tree. One for which elv_rb_add returned another request was never
// inserted and must not be passed here.
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, u64 sector);
// This and elv_rb_latter_request have the signatures of the former_req and latter_req hooks, so a
// policy that sorts with the tree helpers can put them straight into its table.
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
// The "scheduler" queue attribute.
long elv_iosched_show(struct request_queue *q, char *page);
long elv_iosched_store(struct request_queue *q, const char *text, unsigned long count);
[[nodiscard]] int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
EXTERN_C_END
