// Priority-sorted lists: node order, the priority list of group heads,
// and the hand-over of a group's head on removal, each checked against
// both links walked forwards and backwards.
#include <quarn/plist.h>
#include <string>
#include <vector>
#include "host_shims.h"

namespace {

struct item {
	char name;
	struct plist_node node;
};

// Node list as names, checked against the backward walk.
std::string node_order(struct plist_head *h)
{
	std::string fwd, back;
	for (struct list_head *p = h->node_list.next; p != &h->node_list; p = p->next)
		fwd += container_of(p, item, node.node_list)->name;
	for (struct list_head *p = h->node_list.prev; p != &h->node_list; p = p->prev)
		back.insert(back.begin(), container_of(p, item, node.node_list)->name);
	EXPECT_EQ(fwd, back);
	return fwd;
}

std::string prio_order(struct plist_head *h)
{
	std::string fwd, back;
	for (struct list_head *p = h->prio_list.next; p != &h->prio_list; p = p->next)
		fwd += container_of(p, item, node.prio_list)->name;
	for (struct list_head *p = h->prio_list.prev; p != &h->prio_list; p = p->prev)
		back.insert(back.begin(), container_of(p, item, node.prio_list)->name);
	EXPECT_EQ(fwd, back);
	return fwd;
}

TEST(plist, add_sorts_by_priority_and_keeps_insertion_order_within_a_group)
{
	// Items are added in the order given; names are a..; the orders name
	// the items expected on the node list and on the priority list.
	struct row {
		const char *what;
		std::vector<int> prios;
		const char *nodes;
		const char *heads;
	};
	const row rows[] = {
		{"5, 3, 5, 1", {5, 3, 5, 1}, "dbac", "dba"},
		{"ascending", {1, 2, 3}, "abc", "abc"},
		{"descending", {3, 2, 1}, "cba", "cba"},
		{"one priority", {7, 7, 7}, "abc", "a"},
		{"new lowest group before a group", {4, 4, 2, 2}, "cdab", "ca"},
		{"joins a middle group", {1, 5, 9, 5, 1, 9}, "aebdcf", "abc"},
		{"negative priorities", {0, -3, 0}, "bac", "ba"},
	};
	for (const row &r : rows) {
		struct plist_head head = PLIST_HEAD_INIT(head);
		std::vector<item> items(r.prios.size());
		for (size_t i = 0; i < items.size(); i++) {
			items[i].name = (char)('a' + i);
			plist_node_init(&items[i].node, r.prios[i]);
			plist_add(&items[i].node, &head);
		}
		EXPECT_EQ(node_order(&head), r.nodes) << r.what;
		EXPECT_EQ(prio_order(&head), r.heads) << r.what;
		EXPECT_EQ(container_of(plist_first(&head), item, node)->name, r.nodes[0]) << r.what;
		EXPECT_TRUE(host_log.empty()) << r.what << ": " << host_log;
	}
}

TEST(plist, del_hands_a_group_head_to_the_next_member)
{
	// Priorities a..f: 1, 5, 5, 5, 9, 1 -> nodes a f b c d e, heads a b e.
	// Each row deletes the named items in turn from a fresh list.
	struct row {
		const char *what;
		const char *remove;
		const char *nodes;
		const char *heads;
	};
	const row rows[] = {
		{"head of a group of three", "b", "afcde", "ace"},
		{"middle of a group", "c", "afbde", "abe"},
		{"last of a group", "d", "afbce", "abe"},
		{"a single-node group", "e", "afbcd", "ab"},
		{"whole group, head first", "bcd", "afe", "ae"},
		{"whole group, tail first", "dcb", "afe", "ae"},
		{"head of the first group", "a", "fbcde", "fbe"},
		{"everything", "afbcde", "", ""},
	};
	const int prios[] = {1, 5, 5, 5, 9, 1};
	for (const row &r : rows) {
		struct plist_head head;
		plist_head_init(&head);
		item items[6];
		for (int i = 0; i < 6; i++) {
			items[i].name = (char)('a' + i);
			plist_node_init(&items[i].node, prios[i]);
			plist_add(&items[i].node, &head);
		}
		ASSERT_EQ(node_order(&head), "afbcde");
		for (const char *p = r.remove; *p; p++) {
			struct plist_node *n = &items[*p - 'a'].node;
			plist_del(n, &head);
			EXPECT_TRUE(list_empty(&n->prio_list) && list_empty(&n->node_list))
				<< r.what << ": removed " << *p << " keeps a link";
		}
		EXPECT_EQ(node_order(&head), r.nodes) << r.what;
		EXPECT_EQ(prio_order(&head), r.heads) << r.what;
		EXPECT_EQ(plist_head_empty(&head), !*r.nodes) << r.what;
	}
}

TEST(plist, removed_node_can_be_added_again_with_a_new_priority)
{
	struct plist_head head = PLIST_HEAD_INIT(head);
	item a{'a', PLIST_NODE_INIT(a.node, 10)}, b{'b', PLIST_NODE_INIT(b.node, 20)};
	plist_add(&a.node, &head);
	plist_add(&b.node, &head);
	plist_del(&b.node, &head);
	b.node.prio = 5;
	plist_add(&b.node, &head);
	EXPECT_EQ(node_order(&head), "ba");
	EXPECT_EQ(prio_order(&head), "ba");
	EXPECT_TRUE(host_log.empty()) << host_log;
}

TEST(plist, adding_a_linked_node_warns)
{
	struct plist_head head = PLIST_HEAD_INIT(head);
	item a{'a', PLIST_NODE_INIT(a.node, 1)};
	plist_add(&a.node, &head);
	host_log.clear();
	struct plist_head other = PLIST_HEAD_INIT(other);
	plist_add(&a.node, &other);
	EXPECT_NE(host_log.find("WARNING: at"), std::string::npos) << host_log;
	host_log.clear();
}

} // namespace
