#pragma once
// Lists whose nodes are reference counted: an iterator holds a reference
// on the node it stands on, so the node stays linked (and the walk can go
// on from it) while someone else deletes it. The list's own reference is
// dropped by klist_del; the node leaves the list with its last reference.
#include <quarn/compiler.h>
#include <quarn/completion.h>
#include <quarn/kref.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock; // the list and every reference drop
	struct list_head k_list;
	// Optional; called outside k_lock: get when a node is added, put when
	// the node's list reference has gone.
	void (*get)(struct klist_node *n);
	void (*put)(struct klist_node *n);
};

#define KLIST_INIT(name, get_fn, put_fn) \
	{__SPIN_LOCK_UNLOCKED(name.k_lock), LIST_HEAD_INIT(name.k_list), get_fn, put_fn}
#define DEFINE_KLIST(name, get_fn, put_fn) struct klist name = KLIST_INIT(name, get_fn, put_fn)

struct klist_node {
	struct klist *n_klist; // null once the node has left the list
	struct list_head n_node;
	struct kref n_ref;
	struct completion n_removed; // signalled when it leaves the list
};

struct klist_iter {
	struct klist *i_klist;
	struct list_head *i_head;
	struct klist_node *i_cur;
};

EXTERN_C_BEGIN
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_after(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
void klist_del(struct klist_node *n);
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
EXTERN_C_END
