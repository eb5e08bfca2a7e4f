/*
 * Drives the radix tree through its calls and checks the results, the tree's height, its root
 * pointer and the number of live nodes. The fixture owns one tree, records the node count before
 * each test, and at the end deletes what was inserted and demands that count back. Nodes held in
 * the preload reserve count as live too, so a test that fills the reserve must empty it again. Two
 * long randomised tests compare the tree with a model: first an ordered map, then a second tree
 * driven one item at a time.
 */
#include <quarn/radix-tree.h>
#include <quarn/slab.h>
#include <quarn/errno.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>
#include <quarn/smp.h>
#include <algorithm>
#include <tuple>
#include <vector>
#include "host_shims.h"

extern struct kmem_cache *radix_tree_node_cachep;
extern "C" int radix_tree_callback(struct notifier_block *, unsigned long action, void *hcpu);

namespace {

// Items are never dereferenced; any pointer with bit 0 clear will do.
void *item(unsigned long n) { return (void *)((n << 4) | 8); }

long live_nodes()
{
	// Removed nodes go back to the cache from RCU callbacks, so the pending callbacks must run
	// before the count means anything. That also rules this function out inside a read-side
	// section.
	rcu_barrier();
	return host_cache_live(radix_tree_node_cachep);
}

struct radix_fixture : ::testing::Test {
	RADIX_TREE(root, GFP_KERNEL);
	// Nodes alive before the test began; nodes() and the leak check count relative to this.
	long baseline = 0;

	static void SetUpTestSuite()
	{
		// The cache is shared by the whole process, so it is set up only if nothing has created it
		// yet.
		if (!radix_tree_node_cachep)
			radix_tree_setup();
	}
	void SetUp() override { baseline = live_nodes(); }
	// Deleting an absent index merely returns null, so an index the test has already removed does
	// no harm here. Only the fixture's own tree is emptied; a test that declares another tree must
	// empty that one itself, or its nodes show up as leaked.
	void TearDown() override
	{
		for (unsigned long i : inserted)
			radix_tree_delete(&root, i);
		EXPECT_EQ(root.height, 0u);
		EXPECT_EQ(root.rnode, nullptr);
		EXPECT_EQ(live_nodes(), baseline) << "nodes leaked";
	}

	std::set<unsigned long> inserted;
	void insert(unsigned long index)
	{
		// A failed assertion returns from this helper only, not from the calling test, and the
		// index is then not recorded for TearDown.
		ASSERT_EQ(radix_tree_insert(&root, index, item(index)), 0) << "index " << index;
		inserted.insert(index);
	}
	long nodes() { return live_nodes() - baseline; }
};

TEST_F(radix_fixture, index_0_lives_in_the_root_until_index_1_arrives)
{
	insert(0);
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, item(0));
	// At height 0 there is no node, so the slot for index 0 is the root pointer itself.
	EXPECT_EQ(radix_tree_lookup_slot(&root, 0), &root.rnode);
	EXPECT_EQ(radix_tree_lookup(&root, 1), nullptr);
	EXPECT_EQ(nodes(), 0);

	// Index 1 does not fit in height 0, so a first node is added and item 0 moves from the root
	// pointer into it.
	insert(1);
	EXPECT_EQ(root.height, 1u);
	EXPECT_EQ(nodes(), 1);
	EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));
	EXPECT_EQ(radix_tree_lookup(&root, 1), item(1));
	EXPECT_EQ(*radix_tree_lookup_slot(&root, 1), item(1));
}

TEST_F(radix_fixture, heights_follow_the_largest_index)
{
	// Each level resolves six bits of the index. Height 1 reaches 63, height 2 reaches 4095, and
	// ten levels reach 2^60 - 1. The last four bits of a 64-bit index need an eleventh level.
	struct row {
		unsigned long index;
		unsigned int height;
	} rows[] = {
		{1, 1}, {63, 1}, {64, 2}, {4095, 2}, {4096, 3},
		{(1UL << 60) - 1, 10}, {1UL << 60, 11}, {~0UL, 11},
	};
	for (const row &r : rows) {
		// Inserted directly, not through the helper, because each row deletes its item again.
		// Every row thus starts from an empty tree and the height depends on that one index.
		ASSERT_EQ(radix_tree_insert(&root, r.index, item(r.index)), 0);
		EXPECT_EQ(root.height, r.height) << "index " << r.index;
		EXPECT_EQ(radix_tree_lookup(&root, r.index), item(r.index)) << "index " << r.index;
		EXPECT_EQ(radix_tree_delete(&root, r.index), item(r.index)) << "index " << r.index;
		EXPECT_EQ(root.height, 0u) << "deleting the only item at " << r.index;
		EXPECT_EQ(root.rnode, nullptr) << "index " << r.index;
		EXPECT_EQ(nodes(), 0) << "index " << r.index;
	}
}

TEST_F(radix_fixture, inserting_an_occupied_index_fails_and_keeps_the_first_item)
{
	// Index 0 and 5 share a leaf, while the largest index forces the tree to its full height of
	// 11.
	const unsigned long idx[] = {0, 5, ~0UL};
	for (unsigned long i : idx)
		insert(i);
	long before = nodes();
	for (unsigned long i : idx) {
		// The rejected item differs from the stored one, so an overwrite would show in the lookup
		// that follows.
		EXPECT_EQ(radix_tree_insert(&root, i, item(1000)), -EEXIST) << "index " << i;
		EXPECT_EQ(radix_tree_lookup(&root, i), item(i)) << "index " << i;
	}
	EXPECT_EQ(nodes(), before);
}

TEST_F(radix_fixture, deleting_all_but_index_0_shrinks_to_the_root_pointer)
{
	insert(0);
	insert(70);
	// Needs height 7, as six levels cover only 36 bits. Once it is deleted, 70 is the largest
	// index and two levels are enough; once 70 goes too, index 0 fits in the root pointer.
	insert(1UL << 40);
	radix_tree_delete(&root, 1UL << 40);
	inserted.erase(1UL << 40);
	EXPECT_EQ(root.height, 2u);
	radix_tree_delete(&root, 70);
	inserted.erase(70);
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, item(0));
	EXPECT_EQ(nodes(), 0);
	EXPECT_EQ(radix_tree_lookup(&root, 0), item(0));
}

TEST_F(radix_fixture, absent_indices)
{
	// Gives a tree of height 2 with a single leaf, for 64 to 127. Of the indices below, 0, 1 and
	// 63 fall where no leaf exists, 65 is an empty slot in the leaf, and 4096 and the largest
	// index lie beyond what height 2 can address.
	insert(64);
	const unsigned long idx[] = {0, 1, 63, 65, 4096, ~0UL};
	for (unsigned long i : idx) {
		EXPECT_EQ(radix_tree_lookup(&root, i), nullptr) << "index " << i;
		EXPECT_EQ(radix_tree_lookup_slot(&root, i), nullptr) << "index " << i;
		EXPECT_EQ(radix_tree_delete(&root, i), nullptr) << "index " << i;
		EXPECT_EQ(radix_tree_tag_clear(&root, i, 0), nullptr) << "index " << i;
	}
	EXPECT_EQ(radix_tree_lookup(&root, 64), item(64));
	EXPECT_EQ(root.height, 2u);
}

TEST_F(radix_fixture, gang_lookup_returns_ascending_items_from_the_first_index)
{
	for (unsigned long i : {1UL, 5UL, 70UL, 4100UL, 4200UL})
		insert(i);
	// The first index is inclusive: from 5 the result begins with 5, from 6 it begins with 70. The
	// last rows cover a start beyond the last item and a maximum of zero, both of which give an
	// empty result.
	struct row {
		unsigned long first;
		unsigned int max;
		std::vector<unsigned long> want;
	} rows[] = {
		{5, 3, {5, 70, 4100}},
		{0, 10, {1, 5, 70, 4100, 4200}},
		{6, 1, {70}},
		{4101, 10, {4200}},
		{4201, 10, {}},
		{~0UL, 10, {}},
		{0, 0, {}},
	};
	for (const row &r : rows) {
		void *res[16];
		void **slots[16];
		unsigned int n = radix_tree_gang_lookup(&root, res, r.first, r.max);
		ASSERT_EQ(n, r.want.size()) << "first " << r.first << " max " << r.max;
		// The slot form must find the same entries, so its count is checked before any slot is
		// dereferenced.
		ASSERT_EQ(radix_tree_gang_lookup_slot(&root, slots, r.first, r.max), n);
		for (unsigned int k = 0; k < n; k++) {
			EXPECT_EQ(res[k], item(r.want[k])) << "first " << r.first << " #" << k;
			EXPECT_EQ(*slots[k], item(r.want[k])) << "first " << r.first << " #" << k;
		}
	}
}

TEST_F(radix_fixture, gang_lookup_past_the_last_item_of_a_full_height_tree_stops)
{
	insert(1);
	insert(1UL << 60);
	ASSERT_EQ(root.height, 11u);
	void *res[4];
	// These starts cover the top-level slot that holds the last item, the slot after it and the
	// last slot in use, 15. If the search index overflowed and carried on from 0, item 1 would be
	// returned instead of nothing.
	for (unsigned long first : {(1UL << 60) + 1, 2UL << 60, 15UL << 60, ~0UL})
		EXPECT_EQ(radix_tree_gang_lookup(&root, res, first, 4), 0u) << "first " << first;
	EXPECT_EQ(radix_tree_gang_lookup(&root, res, 2, 4), 1u);
	// item() shifts the top four bits out, so this pointer equals item(0). It still differs from
	// item(1), the only other item in the tree.
	EXPECT_EQ(res[0], item(1UL << 60));
}

TEST_F(radix_fixture, gang_lookup_of_a_single_item_at_index_0)
{
	insert(0);
	// With no node to hold it, the tag of a lone index 0 lives in the root. Tag 0 stays clear, so
	// the lookups below also show that the two tags are kept apart.
	radix_tree_tag_set(&root, 0, 1);
	void *res[4];
	void **slots[4];
	EXPECT_EQ(radix_tree_gang_lookup(&root, res, 0, 4), 1u);
	EXPECT_EQ(res[0], item(0));
	EXPECT_EQ(radix_tree_gang_lookup(&root, res, 1, 4), 0u);
	EXPECT_EQ(radix_tree_gang_lookup_slot(&root, slots, 0, 4), 1u);
	EXPECT_EQ(slots[0], &root.rnode);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 0u);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 1u);
	EXPECT_EQ(radix_tree_gang_lookup_tag_slot(&root, slots, 0, 4, 1), 1u);
	EXPECT_EQ(slots[0], &root.rnode);
	// Growing keeps the tag on the item that moves into a node.
	insert(1);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 1), 1u);
	EXPECT_EQ(res[0], item(0));
}

TEST_F(radix_fixture, root_tag_follows_the_tagged_entries)
{
	// Index 5000 makes the tree three levels high. The two items part at the top node, 3 under its
	// slot 0 and 5000 under its slot 1, so clearing one tag must stop where the other branch still
	// carries it.
	insert(3);
	insert(5000);
	radix_tree_tag_set(&root, 3, 0);
	EXPECT_TRUE(radix_tree_tagged(&root, 0));
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	EXPECT_EQ(radix_tree_tag_clear(&root, 3, 0), item(3));
	EXPECT_FALSE(radix_tree_tagged(&root, 0)) << "set then cleared";

	// Two tagged indices in different leaves: clearing one keeps the tag.
	EXPECT_EQ(radix_tree_tag_set(&root, 3, 0), item(3));
	EXPECT_EQ(radix_tree_tag_set(&root, 5000, 0), item(5000));
	radix_tree_tag_clear(&root, 3, 0);
	EXPECT_TRUE(radix_tree_tagged(&root, 0));
	void *res[4];
	ASSERT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 1u);
	EXPECT_EQ(res[0], item(5000));
	// Deleting a tagged item clears its tag all the way up.
	radix_tree_delete(&root, 5000);
	inserted.erase(5000);
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	// A slot that held a tagged item comes back untagged.
	insert(5000);
	EXPECT_EQ(radix_tree_gang_lookup_tag(&root, res, 0, 4, 0), 0u);
}

TEST_F(radix_fixture, tagging_misuse_is_fatal)
{
	insert(64);
	// The death checks run their statement in a child process, so the parent's tree is untouched
	// and TearDown still works. Index 65 is an empty slot in an existing leaf, 1 << 20 is beyond
	// the tree's height, and the pointer 0x1001 has bit 0 set, which an item must not have.
	EXPECT_DEATH(radix_tree_tag_set(&root, 65, 0), "kernel BUG");
	EXPECT_DEATH(radix_tree_tag_set(&root, 1UL << 20, 0), "kernel BUG");
	EXPECT_DEATH((void)radix_tree_insert(&root, 1, (void *)0x1001), "kernel BUG");
}

TEST_F(radix_fixture, next_hole)
{
	for (unsigned long i : {0UL, 10UL, 11UL, 12UL, ~0UL})
		insert(i);
	// The result is a hole only if the scan did not run out. From 10 with a scan of 5, the entries
	// 10, 11 and 12 are passed and 13 is returned. With a scan of 2 the answer is 12, although 12
	// is occupied.
	struct row {
		unsigned long index, scan, want;
	} rows[] = {
		{10, 5, 13},
		{10, 2, 12}, // scan ran out: index plus scan length
		{9, 5, 9},
		{13, 5, 13},
		{~0UL, 5, 0}, // wraps to 0 and stops there
		{10, 0, 10},
	};
	for (const row &r : rows)
		EXPECT_EQ(radix_tree_next_hole(&root, r.index, r.scan), r.want)
			<< "index " << r.index << " scan " << r.scan;
}

TEST_F(radix_fixture, preloaded_nodes_serve_an_insertion_that_may_not_sleep)
{
	// This tree is not the fixture's, so the test itself has to delete its item before it ends.
	RADIX_TREE(atomic_root, GFP_ATOMIC);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	long reserve = nodes();
	// The full number shows that the reserve was empty when the test began.
	EXPECT_EQ(reserve, RADIX_TREE_MAX_PATH);
	// A whole path of 11 nodes comes from the reserve.
	ASSERT_EQ(radix_tree_insert(&atomic_root, ~0UL, item(1)), 0);
	EXPECT_EQ(atomic_root.height, 11u);
	// A node moved from the reserve into the tree stays allocated, so the total remains 11.
	EXPECT_EQ(nodes(), reserve) << "no node beyond the reserve";
	// The reserve is empty now; refilling takes 11 more.
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	// Eleven nodes are in the tree and eleven in the reserve, 22 in all.
	EXPECT_EQ(nodes(), 2 * reserve);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(nodes(), 2 * reserve) << "a full reserve takes nothing";
	EXPECT_EQ(radix_tree_delete(&atomic_root, ~0UL), item(1));
	EXPECT_EQ(nodes(), reserve);
	// Leave the reserve as we found it: spend it on a throw-away path.
	ASSERT_EQ(radix_tree_insert(&atomic_root, ~0UL, item(1)), 0);
	radix_tree_delete(&atomic_root, ~0UL);
	EXPECT_EQ(nodes(), 0);
}

TEST_F(radix_fixture, a_dead_processors_reserve_goes_back_to_the_cache)
{
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	long reserve = nodes();
	ASSERT_EQ(reserve, RADIX_TREE_MAX_PATH);
	// The notifier receives the processor number cast to a pointer, not a pointer to it.
	void *cpu = (void *)(long)smp_processor_id();
	EXPECT_EQ(radix_tree_callback(nullptr, CPU_ONLINE, cpu), NOTIFY_OK);
	EXPECT_EQ(nodes(), reserve) << "only a dead processor gives its reserve up";
	EXPECT_EQ(radix_tree_callback(nullptr, CPU_DEAD, cpu), NOTIFY_OK);
	EXPECT_EQ(nodes(), 0);
	// The emptied reserve fills again.
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	EXPECT_EQ(nodes(), reserve);
	// The frozen variant of the event must release the reserve just as the plain one does.
	EXPECT_EQ(radix_tree_callback(nullptr, CPU_DEAD_FROZEN, cpu), NOTIFY_OK);
	EXPECT_EQ(nodes(), 0);
}

TEST_F(radix_fixture, removed_nodes_are_freed_only_after_a_grace_period)
{
	insert(0);
	insert(64);
	rcu_read_lock();
	void **slot = radix_tree_lookup_slot(&root, 0); // a reader stands in a leaf
	// Read straight from the cache, because nodes() would wait for callbacks that this reader is
	// holding up.
	long before = host_cache_live(radix_tree_node_cachep);
	// Empties one leaf, then shrinks twice: the item moves to the root.
	radix_tree_delete(&root, 64);
	inserted.erase(64);
	EXPECT_EQ(root.height, 0u);
	EXPECT_EQ(root.rnode, item(0));
	EXPECT_EQ(host_cache_live(radix_tree_node_cachep), before);
	EXPECT_EQ(*slot, item(0)) << "the reader's leaf still holds its item";
	rcu_read_unlock();
	EXPECT_EQ(nodes(), 0);
}

// Every operation against an ordered map with per-entry tags, over indices
// drawn from dense, sparse and top-of-range regions.
TEST_F(radix_fixture, behaves_like_an_ordered_map)
{
	// The reference for one index: the item stored there and which of the two tags it carries.
	struct entry {
		void *item;
		bool tag[2];
	};
	std::map<unsigned long, entry> ref;
	// Number of entries carrying each tag. The root tag must be set exactly when this is above
	// zero.
	long tagged[2] = {0, 0};
	std::mt19937_64 rng(12345);
	// Picks evenly among four regions: below 200, where leaves fill up; below 100000, where they
	// stay sparse; the whole 64-bit range; and the top 200 indices, where index arithmetic can
	// wrap.
	auto pick = [&]() -> unsigned long {
		switch (rng() % 4) {
		case 0: return rng() % 200;
		case 1: return rng() % 100000;
		case 2: return rng();
		default: return ~0UL - rng() % 200;
		}
	};
	// Compares one gang lookup with the reference; a tag of -1 means a lookup that ignores tags.
	// The maximum must not exceed 40, the size of the result array.
	auto check_gang = [&](unsigned long first, unsigned int max, int tag) {
		std::vector<unsigned long> want;
		for (auto it = ref.lower_bound(first); it != ref.end() && want.size() < max; ++it)
			if (tag < 0 || it->second.tag[tag])
				want.push_back(it->first);
		void *res[40];
		unsigned int n = tag < 0 ? radix_tree_gang_lookup(&root, res, first, max)
					 : radix_tree_gang_lookup_tag(&root, res, first, max, tag);
		ASSERT_EQ(n, want.size()) << "first " << first << " max " << max << " tag " << tag;
		for (unsigned int k = 0; k < n; k++)
			ASSERT_EQ(res[k], ref[want[k]].item) << "first " << first << " #" << k;
	};

	for (int step = 0; step < 20000; step++) {
		// One time in three an index already present is used, since random picks over so wide a
		// range would seldom hit one.
		unsigned long idx = ref.empty() || rng() % 3 ? pick() : std::next(ref.begin(), rng() % ref.size())->first;
		switch (rng() % 8) {
		case 0:
		case 1: {
			// The item is made from the step, not the index, so an index inserted again gets a
			// different pointer and a stale item would be noticed.
			void *it = item(step);
			int r = radix_tree_insert(&root, idx, it);
			if (ref.count(idx)) {
				ASSERT_EQ(r, -EEXIST) << "index " << idx;
			} else {
				ASSERT_EQ(r, 0) << "index " << idx;
				ref[idx] = {it, {false, false}};
			}
			break;
		}
		case 2: {
			void *got = radix_tree_delete(&root, idx);
			auto it = ref.find(idx);
			ASSERT_EQ(got, it == ref.end() ? nullptr : it->second.item) << "index " << idx;
			if (it != ref.end()) {
				// A tag counts as 1 or 0 here, so an untagged entry leaves the totals alone.
				tagged[0] -= it->second.tag[0];
				tagged[1] -= it->second.tag[1];
				ref.erase(it);
			}
			break;
		}
		case 3: {
			auto it = ref.find(idx);
			unsigned int tag = rng() % 2;
			// Setting a tag on an absent index is fatal, so absent ones are skipped. Clearing, in
			// the next case, accepts them and returns null.
			if (it != ref.end()) {
				ASSERT_EQ(radix_tree_tag_set(&root, idx, tag), it->second.item);
				// Adds one only if the tag was not set already, or setting it twice would count
				// twice.
				tagged[tag] += !it->second.tag[tag];
				it->second.tag[tag] = true;
			}
			break;
		}
		case 4: {
			auto it = ref.find(idx);
			unsigned int tag = rng() % 2;
			ASSERT_EQ(radix_tree_tag_clear(&root, idx, tag), it == ref.end() ? nullptr : it->second.item);
			if (it != ref.end()) {
				tagged[tag] -= it->second.tag[tag];
				it->second.tag[tag] = false;
			}
			break;
		}
		case 5:
			check_gang(idx, 1 + rng() % 40, -1);
			break;
		case 6:
			check_gang(idx, 1 + rng() % 40, rng() % 2);
			break;
		default: {
			// Works out the expected hole by stepping over at most five occupied indices. If the
			// largest index is occupied, the step wraps to 0 and the search ends there, occupied
			// or not.
			unsigned long want = idx;
			for (int k = 0; k < 5 && ref.count(want); k++)
				if (++want == 0)
					break;
			ASSERT_EQ(radix_tree_next_hole(&root, idx, 5), want) << "index " << idx;
		}
		}
		auto it = ref.find(idx);
		ASSERT_EQ(radix_tree_lookup(&root, idx), it == ref.end() ? nullptr : it->second.item);
		for (unsigned int tag = 0; tag < 2; tag++)
			ASSERT_EQ(!!radix_tree_tagged(&root, tag), tagged[tag] > 0) << "step " << step << " tag " << tag;
		if (step % 5000 == 0)
			check_gang(0, 40, -1);
	}
	// Hands the remaining entries to TearDown, which deletes them and then checks for leaked
	// nodes.
	for (auto &e : ref)
		inserted.insert(e.first);
}

} // namespace

namespace {

// Every entry and its tags, in index order, and the height: what a reader
// can tell of a tree.
std::vector<std::tuple<unsigned long, void *, bool, bool>> contents(struct radix_tree_root *r)
{
	std::vector<std::tuple<unsigned long, void *, bool, bool>> out;
	// Items are matched by pointer, which works because each index stores its own distinct item.
	std::set<void *> tagged[2];
	for (unsigned int tag = 0; tag < 2; tag++) {
		void *res[64];
		unsigned long from = 0;
		for (unsigned int n; (n = radix_tree_gang_lookup_tag(r, res, from, 64, tag)) != 0;) {
			tagged[tag].insert(res, res + n);
			// Recovers the index from the item and goes on just after it: item(70) is 0x468, which
			// shifts back to 70, so the next lookup starts at 71. This holds only for trees that
			// store item(index) at indices below 2^60.
			from = ((unsigned long)res[n - 1] >> 4) + 1;
		}
	}
	void *res[64];
	unsigned long from = 0;
	for (unsigned int n; (n = radix_tree_gang_lookup(r, res, from, 64)) != 0;) {
		for (unsigned int k = 0; k < n; k++)
			out.emplace_back((unsigned long)res[k] >> 4, res[k], tagged[0].count(res[k]) != 0,
					 tagged[1].count(res[k]) != 0);
		from = ((unsigned long)res[n - 1] >> 4) + 1;
	}
	return out;
}

} // namespace

// The one-descent forms leave the tree as the operations one item at a
// time do: two trees, one driven each way, over runs that fill, cross and
// empty leaves, indices absent or repeated, in either order.
TEST_F(radix_fixture, batch_operations_match_one_at_a_time)
{
	RADIX_TREE(single, GFP_KERNEL);
	std::mt19937_64 rng(58);
	std::set<unsigned long> present;
	auto pick = [&]() -> unsigned long {
		// Mostly below 9000; otherwise below 70, around the edge of the first leaf, or from 300000
		// up, which needs a fourth level. Trees therefore grow and shrink in height as these come
		// and go.
		return rng() % 3 ? rng() % 9000 : (rng() % 2 ? rng() % 70 : 300000 + rng() % 200);
	};
	for (int step = 0; step < 3000; step++) {
		std::vector<unsigned long> idx;
		unsigned long from = pick();
		unsigned int len = 1 + (unsigned int)(rng() % 150);
		for (unsigned int k = 0; k < len; k++)
			idx.push_back(rng() % 8 ? from + k : pick());
		if (rng() % 2)
			std::reverse(idx.begin(), idx.end());
		unsigned int tag = (unsigned int)(rng() % 2);
		switch (rng() % 5) {
		case 0:
		case 1:
			for (unsigned long i : idx)
				if (present.insert(i).second) {
					// Both trees get the same item pointer, so their contents can be compared
					// directly.
					ASSERT_EQ(radix_tree_insert(&root, i, item(i)), 0);
					ASSERT_EQ(radix_tree_insert(&single, i, item(i)), 0);
					if (rng() % 3 == 0) {
						radix_tree_tag_set(&root, i, 1 - tag);
						radix_tree_tag_set(&single, i, 1 - tag);
					}
				}
			break;
		case 2:
			for (unsigned long i : idx)
				if (present.count(i)) {
					// Setting one tag and clearing the other in a single call must equal the two
					// separate calls on the other tree. Only present indices are used, as tagging
					// an absent one is fatal.
					ASSERT_EQ(radix_tree_tag_set_clear(&root, i, tag, 1 - tag), item(i));
					radix_tree_tag_set(&single, i, tag);
					radix_tree_tag_clear(&single, i, 1 - tag);
				}
			break;
		case 3:
			// The batch gets the list unfiltered, with its absent and repeated indices, as does
			// the loop beside it.
			radix_tree_tag_clear_batch(&root, idx.data(), (unsigned int)idx.size(), tag);
			for (unsigned long i : idx)
				radix_tree_tag_clear(&single, i, tag);
			break;
		default:
			radix_tree_delete_batch(&root, idx.data(), (unsigned int)idx.size());
			for (unsigned long i : idx) {
				radix_tree_delete(&single, i);
				present.erase(i);
			}
		}
		ASSERT_EQ(root.height, single.height) << "step " << step;
		for (unsigned int t = 0; t < 2; t++)
			ASSERT_EQ(!!radix_tree_tagged(&root, t), !!radix_tree_tagged(&single, t)) << "step " << step;
		// Walking both trees in full costs far more than the checks above, so it is done every
		// tenth step and on about a quarter of the others.
		if (step % 10 == 0 || rng() % 4 == 0) {
			ASSERT_EQ(contents(&root), contents(&single)) << "step " << step;
		}
	}
	// Ascending and free of duplicates, since it is copied from a set.
	std::vector<unsigned long> all(present.begin(), present.end());
	radix_tree_delete_batch(&root, all.data(), (unsigned int)all.size());
	for (unsigned long i : all)
		radix_tree_delete(&single, i);
	EXPECT_EQ(single.height, 0u);
	EXPECT_EQ(single.rnode, nullptr);
	// TearDown: the batch-emptied tree is empty and every node was freed
}
