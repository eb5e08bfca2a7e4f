// Reference-counted lists. Every reference drop is made under k_lock, so
// the last one unlinks the node while no walker can be between it and its
// neighbours; get and put run after the lock is released.
#include <quarn/klist.h>
#include <asm/irqflags.h>

extern "C" void klist_init(struct klist *k, void (*get)(struct klist_node *),
			   void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	__spin_lock_init(&k->k_lock, "&k->k_lock", nullptr);
	k->get = get;
	k->put = put;
}

static void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	init_completion(&n->n_removed);
	__atomic_store_n(&n->n_klist, k, __ATOMIC_RELEASE);
	if (k->get)
		k->get(n);
}

extern "C" void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	spin_guard g(k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

extern "C" void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	spin_guard g(k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

extern "C" void klist_add_after(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = pos->n_klist;

	klist_node_init(k, n);
	spin_guard g(k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

extern "C" void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = pos->n_klist;

	klist_node_init(k, n);
	spin_guard g(k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

// Runs under k_lock with the last reference gone.
static void klist_release(struct kref *kref)
{
	struct klist_node *n = container_of(kref, struct klist_node, n_ref);

	list_del(&n->n_node);
	__atomic_store_n(&n->n_klist, nullptr, __ATOMIC_RELEASE);
	complete(&n->n_removed); // the last touch: the waiter may free the node
}

// Under k_lock: 1 when this drop took the node off the list.
static int klist_dec_and_del(struct klist_node *n)
{
	return kref_put(&n->n_ref, klist_release);
}

extern "C" void klist_del(struct klist_node *n)
{
	struct klist *k = n->n_klist;
	void (*put)(struct klist_node *) = k->put;
	int removed;

	{
		spin_guard g(k->k_lock);
		removed = klist_dec_and_del(n);
	}
	if (removed && put)
		put(n);
}

extern "C" void klist_remove(struct klist_node *n)
{
	klist_del(n);
	// Iterators standing on the node still hold references; the last of
	// them to move on unlinks it.
	wait_for_completion(&n->n_removed);
}

extern "C" int klist_node_attached(struct klist_node *n)
{
	return __atomic_load_n(&n->n_klist, __ATOMIC_ACQUIRE) != nullptr;
}

extern "C" void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_head = &k->k_list;
	i->i_cur = n;
	if (n)
		kref_get(&n->n_ref);
}

extern "C" void klist_iter_init(struct klist *k, struct klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}

extern "C" struct klist_node *klist_next(struct klist_iter *i)
{
	struct klist_node *last = i->i_cur;
	struct klist_node *next = nullptr;
	struct list_head *link;
	void (*put)(struct klist_node *) = i->i_klist->put;
	int removed = 0;

	{
		spin_guard g(i->i_klist->k_lock);
		if (last) {
			// Read the successor before the drop may unlink last.
			link = last->n_node.next;
			removed = klist_dec_and_del(last);
		} else {
			link = i->i_head->next;
		}
		if (link != i->i_head) {
			next = container_of(link, struct klist_node, n_node);
			kref_get(&next->n_ref);
		}
		i->i_cur = next;
	}
	if (removed && put)
		put(last);
	return next;
}

extern "C" void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_del(i->i_cur);
		i->i_cur = nullptr;
	}
}
