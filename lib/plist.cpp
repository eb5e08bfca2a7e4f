// Priority-sorted lists.
#include <quarn/plist.h>
#include <quarn/bug.h>
#include <quarn/export.h>

extern "C" void plist_add(struct plist_node *node, struct plist_head *head)
{
	WARN_ON(!plist_node_empty(node));

	// The group the node joins or comes before decides both links; with
	// none, the node ends both lists.
	struct list_head *prio_pos = &head->prio_list;
	struct list_head *node_pos = &head->node_list;
	struct plist_node *first;
	list_for_each_entry(first, &head->prio_list, prio_list) {
		if (node->prio < first->prio) {
			prio_pos = &first->prio_list;
			node_pos = &first->node_list;
			break;
		}
		if (node->prio == first->prio) {
			// After the last of the group: before the next group's first
			// node, or at the end.
			struct list_head *next_group = first->prio_list.next;
			node_pos = next_group == &head->prio_list
					   ? &head->node_list
					   : &list_entry(next_group, struct plist_node, prio_list)->node_list;
			list_add_tail(&node->node_list, node_pos);
			return;
		}
	}
	list_add_tail(&node->prio_list, prio_pos);
	list_add_tail(&node->node_list, node_pos);
}
EXPORT_SYMBOL(plist_add);

extern "C" void plist_del(struct plist_node *node, struct plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		// The group's next member, if any, heads it now.
		if (node->node_list.next != &head->node_list) {
			struct plist_node *next =
				list_entry(node->node_list.next, struct plist_node, node_list);
			if (next->prio == node->prio && list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}
EXPORT_SYMBOL(plist_del);
