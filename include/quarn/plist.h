#pragma once
// Priority-sorted lists. Every node sits on the node list in ascending
// priority, equal priorities in insertion order; only the first node of
// each distinct priority is also on the priority list, so an insertion
// walks the distinct priorities, not the nodes. No locking of their own:
// each user guards its list with its own lock.
#include <quarn/compiler.h>
#include <quarn/list.h>

struct plist_head {
	struct list_head prio_list;
	struct list_head node_list;
};

// Off every list, both links point to the node itself.
struct plist_node {
	int prio;
	struct list_head prio_list;
	struct list_head node_list;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).prio_list), LIST_HEAD_INIT((head).node_list)}
#define PLIST_NODE_INIT(node, p) {(p), LIST_HEAD_INIT((node).prio_list), LIST_HEAD_INIT((node).node_list)}

static inline void plist_head_init(struct plist_head *head)
{
	INIT_LIST_HEAD(&head->prio_list);
	INIT_LIST_HEAD(&head->node_list);
}

static inline void plist_node_init(struct plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

static inline int plist_head_empty(const struct plist_head *head) { return list_empty(&head->node_list); }
static inline int plist_node_empty(const struct plist_node *node) { return list_empty(&node->node_list); }

// The most urgent (lowest-numbered) node, and the least urgent; the list
// must not be empty.
static inline struct plist_node *plist_first(const struct plist_head *head)
{
	return list_entry(head->node_list.next, struct plist_node, node_list);
}
static inline struct plist_node *plist_last(const struct plist_head *head)
{
	return list_entry(head->node_list.prev, struct plist_node, node_list);
}
#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)

EXTERN_C_BEGIN
void plist_add(struct plist_node *node, struct plist_head *head);
void plist_del(struct plist_node *node, struct plist_head *head);
EXTERN_C_END
