// A file mapping's tree of regions: regions with the same file range share
// one node, and walks see every region whichever of them leaves first.
#include "host_shims.h"
#include <quarn/mm.h>
#include <quarn/rmap.h>
#include <algorithm>
#include <set>
#include <vector>

// The anon_vma side is not under test: no region has a neighbour to share with.
extern "C" struct anon_vma *anon_vma_neighbour(struct vm_area_struct *) { return nullptr; }
extern "C" void __might_sleep(const char *, int) {}

namespace {

constexpr unsigned long K = 4096;

struct mapping_fixture {
	struct prio_tree_root root;
	struct vm_area_struct vmas[6] {};
	mapping_fixture()
	{
		prio_tree_init();
		INIT_RAW_PRIO_TREE_ROOT(&root);
		// 0-2: file pages 4-11; 3: pages 0-1; 4: pages 10-29; 5: page 4 alone
		const unsigned long ranges[6][2] = {{4, 8}, {4, 8}, {4, 8}, {0, 2}, {10, 20}, {4, 1}};
		for (int i = 0; i < 6; i++) {
			vmas[i].vm_start = 0x100000ul * (i + 1);
			vmas[i].vm_end = vmas[i].vm_start + ranges[i][1] * K;
			vmas[i].vm_pgoff = ranges[i][0];
		}
	}
	std::multiset<int> walk(unsigned long first, unsigned long last)
	{
		struct prio_tree_iter iter;
		prio_tree_iter_init(&iter, &root, first, last);
		std::multiset<int> seen;
		for (struct vm_area_struct *v = nullptr; (v = vma_prio_tree_iter_next(v, &iter));)
			seen.insert(int(v - vmas));
		return seen;
	}
};

TEST(rmap_tree, identical_ranges_share_one_node)
{
	mapping_fixture m;
	for (auto &v : m.vmas)
		vma_prio_tree_insert_region(&v, &m.root);
	// Only the first of the three sharers is a tree node; the others hang
	// off it in a list and have no parent.
	EXPECT_NE(m.vmas[0].vm_shared_link.vm_set.parent, nullptr);
	EXPECT_EQ(m.vmas[1].vm_shared_link.vm_set.parent, nullptr);
	EXPECT_EQ(m.vmas[2].vm_shared_link.vm_set.parent, nullptr);
	EXPECT_EQ(m.vmas[0].vm_shared_link.vm_set.head, &m.vmas[1]);
	EXPECT_EQ(m.vmas[1].vm_shared_link.vm_set.head, &m.vmas[0]);
	EXPECT_EQ(m.walk(5, 5), (std::multiset<int>{0, 1, 2}));
	EXPECT_EQ(m.walk(4, 4), (std::multiset<int>{0, 1, 2, 5}));
	EXPECT_EQ(m.walk(11, 11), (std::multiset<int>{0, 1, 2, 4}));
	EXPECT_EQ(m.walk(0, 100), (std::multiset<int>{0, 1, 2, 3, 4, 5}));
	EXPECT_EQ(m.walk(30, 40), (std::multiset<int>{}));
}

// Every order of removing the three sharers, with a walk after each step:
// the tree member's leaving promotes the list head, the list head's
// leaving promotes the next member, and nothing is lost or seen twice.
TEST(rmap_tree, any_unlink_order_keeps_the_others_in_walks)
{
	std::vector<int> order = {0, 1, 2};
	do {
		mapping_fixture m;
		for (auto &v : m.vmas)
			vma_prio_tree_insert_region(&v, &m.root);
		std::multiset<int> left = {0, 1, 2, 4};
		for (int i : order) {
			vma_prio_tree_unlink(&m.vmas[i], &m.root);
			left.erase(i);
			EXPECT_EQ(m.walk(6, 11), left) << "order " << order[0] << order[1] << order[2] << " after " << i;
		}
		for (int i : {3, 4, 5})
			vma_prio_tree_unlink(&m.vmas[i], &m.root);
		EXPECT_TRUE(prio_tree_empty(&m.root));
	} while (std::next_permutation(order.begin(), order.end()));
}

// A region linked after one that is itself a list member joins the same list.
TEST(rmap_tree, link_after_a_list_member_joins_its_list)
{
	mapping_fixture m;
	vma_prio_tree_insert_region(&m.vmas[0], &m.root);
	vma_prio_tree_insert_region(&m.vmas[1], &m.root);
	vma_prio_tree_link(&m.vmas[2], &m.vmas[1]);
	EXPECT_EQ(m.vmas[2].vm_shared_link.vm_set.parent, nullptr);
	EXPECT_EQ(m.vmas[2].vm_shared_link.vm_set.head, nullptr);
	EXPECT_EQ(m.walk(4, 11), (std::multiset<int>{0, 1, 2}));
	vma_prio_tree_unlink(&m.vmas[1], &m.root);
	EXPECT_EQ(m.vmas[0].vm_shared_link.vm_set.head, &m.vmas[2]);
	EXPECT_EQ(m.walk(4, 11), (std::multiset<int>{0, 2}));
}

} // namespace
