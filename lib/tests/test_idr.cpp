/*
 * Tests an allocator that maps integer ids to pointers through a tree of 64-way layers, and a
 * second one that hands out bare ids from bitmaps of 960 ids hung in such a tree. An allocation
 * first tops up a reserve with the pre_get call, then takes the lowest free id at or above a
 * minimum; without enough reserve it gives -EAGAIN. The fixtures record the live layers and heap
 * blocks before each test and compare them after teardown, so a leak fails the test that caused
 * it. Warnings are collected in host_log, which many tests compare with the exact text or with an
 * empty string. Two randomised tests run the allocators against a std::map and a std::set as
 * models.
 */
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include "host_shims.h"

extern struct kmem_cache *idr_layer_cache;

// The stack dump that idr_remove's warning asks for, recorded in the log.
extern "C" void dump_stack(void) { host_log += "<dump_stack>\n"; }

namespace {

// Gives each id its own pointer, never null even for id 0: 0 gives 8 and 5 gives 0x58. A null from
// a lookup therefore always means that nothing is stored.
void *ptr(long n) { return (void *)((n << 4) | 8); }

long live_layers()
{
	// rcu_barrier waits for the RCU callbacks already queued, so layers whose release was deferred
	// to one no longer count as live.
	rcu_barrier();
	return host_cache_live(idr_layer_cache);
}

struct idr_fixture : ::testing::Test {
	struct idr idr;
	long layers_before = 0, blocks_before = 0;

	static void SetUpTestSuite()
	{
		// The cache is a global shared by both fixtures, so whichever suite runs first creates it
		// and the other must not do so again.
		if (!idr_layer_cache)
			idr_init_cache();
	}
	void SetUp() override
	{
		idr_init(&idr);
		layers_before = live_layers();
		blocks_before = host_kmalloc_live;
		host_log.clear();
	}
	void TearDown() override
	{
		// Removing all ids releases the tree but leaves the reserve, which idr_destroy then drops.
		// Both are needed before the live counts can return to where they began.
		idr_remove_all(&idr);
		idr_destroy(&idr);
		EXPECT_EQ(idr.top, nullptr);
		EXPECT_EQ(idr.id_free_cnt, 0);
		EXPECT_EQ(live_layers(), layers_before) << "layers leaked";
		EXPECT_EQ(host_kmalloc_live, blocks_before) << "blocks leaked";
	}
	// Allocates the lowest free id at or above min and returns it, or the negative error. The
	// pointer to store depends on the id, so the slot is first claimed with null and then filled
	// by idr_replace, whose null result confirms what the slot held.
	int get(int min)
	{
		int id = -1;
		EXPECT_EQ(idr_pre_get(&idr, GFP_KERNEL), 1);
		int err = idr_get_new_above(&idr, nullptr, min, &id);
		if (err < 0)
			return err;
		EXPECT_EQ(idr_replace(&idr, ptr(id), id), nullptr);
		return id;
	}
};

TEST_F(idr_fixture, hands_out_the_lowest_free_id)
{
	for (int want = 0; want < 5; want++)
		EXPECT_EQ(get(0), want);
	idr_remove(&idr, 1);
	EXPECT_EQ(idr_find(&idr, 1), nullptr);
	EXPECT_EQ(get(0), 1) << "a removed id is handed out again";
	EXPECT_EQ(get(0), 5);
	EXPECT_EQ(host_log, "");
}

// Full subtrees are marked in the layer above, so the search for a free
// id never descends into them.
TEST_F(idr_fixture, full_subtrees_are_marked_up_the_tree)
{
	// Two layers of 64 slots hold 64 * 64 = 4096 ids, so this fills every leaf and sets every bit
	// in the top layer.
	for (int want = 0; want < 4096; want++)
		ASSERT_EQ(get(0), want);
	ASSERT_EQ(idr.layers, 2);
	EXPECT_EQ(idr.top->bitmap, IDR_FULL);
	EXPECT_EQ(get(0), 4096);
	ASSERT_EQ(idr.layers, 3);
	EXPECT_EQ(idr.top->bitmap, 1UL) << "the full old top is marked in the new one";
	idr_remove(&idr, 130);
	// 130 is slot 0 of the top, slot 2 below it and slot 2 of the leaf. Freeing it must clear the
	// full mark on every layer of that path, or a search would pass over the free id.
	EXPECT_EQ(idr.top->bitmap, 0UL);
	EXPECT_EQ(idr.top->ary[0]->bitmap, ~(1UL << 2));
	EXPECT_EQ(idr.top->ary[0]->ary[2]->bitmap, ~(1UL << 2));
	EXPECT_EQ(get(0), 130);
	EXPECT_EQ(idr.top->bitmap, 1UL);
}

TEST_F(idr_fixture, minimum_ids_grow_the_tree)
{
	// Each layer adds six bits of id: one layer reaches 63, two 4095, three 262143 and four 2^24 -
	// 1. The minimums sit on both sides of the first step and at the start of later ones.
	struct row {
		int min;
		int layers;
	} rows[] = {
		{0, 1}, {63, 1}, {64, 2}, {100, 2}, {4096, 3}, {1 << 18, 4}, {1 << 24, 5},
		{(1 << 30) - 1, 5},
	};
	for (const row &r : rows) {
		EXPECT_EQ(get(r.min), r.min) << "minimum " << r.min;
		EXPECT_EQ(idr.layers, r.layers) << "minimum " << r.min;
		EXPECT_EQ(idr_find(&idr, r.min), ptr(r.min)) << "minimum " << r.min;
		// Taking out the only id drops the whole tree, so the next row grows its layers from
		// nothing instead of inheriting them.
		idr_remove(&idr, r.min);
		EXPECT_EQ(idr.layers, 0) << "minimum " << r.min;
		EXPECT_EQ(idr.top, nullptr) << "minimum " << r.min;
	}
	EXPECT_EQ(host_log, "");
}

TEST_F(idr_fixture, removing_the_high_ids_shrinks_the_tree)
{
	ASSERT_EQ(get(0), 0);
	ASSERT_EQ(get(100), 100);
	ASSERT_EQ(get(1 << 24), 1 << 24);
	ASSERT_EQ(idr.layers, 5);
	idr_remove(&idr, 1 << 24);
	// With 2^24 gone the highest id is 100, slot 36 of leaf 1, which needs two layers. The three
	// tops above them, each left with only its first slot in use, are dropped.
	EXPECT_EQ(idr.layers, 2);
	// Layers are numbered from the leaves, which are 0, so the top's number is one less than the
	// layer count.
	EXPECT_EQ(idr.top->layer, 1);
	EXPECT_EQ(idr_find(&idr, 100), ptr(100));
	idr_remove(&idr, 100);
	EXPECT_EQ(idr.layers, 1);
	EXPECT_EQ(idr.top->layer, 0);
	EXPECT_EQ(idr_find(&idr, 0), ptr(0));
	idr_remove(&idr, 0);
	EXPECT_EQ(live_layers(), layers_before + idr.id_free_cnt) << "only the reserve is left";
}

TEST_F(idr_fixture, an_empty_reserve_asks_for_a_pre_get)
{
	int id = -1;
	// There has been no idr_pre_get, so no layer is at hand; the call must fail without touching
	// id or the tree.
	EXPECT_EQ(idr_get_new(&idr, ptr(0), &id), -EAGAIN);
	EXPECT_EQ(id, -1);
	EXPECT_EQ(idr.top, nullptr);
	EXPECT_EQ(idr.layers, 0);
	EXPECT_EQ(live_layers(), layers_before);
	EXPECT_EQ(idr_pre_get(&idr, GFP_KERNEL), 1);
	EXPECT_EQ(idr.id_free_cnt, IDR_FREE_MAX);
	EXPECT_EQ(idr_get_new(&idr, ptr(0), &id), 0);
	EXPECT_EQ(id, 0);
}

TEST_F(idr_fixture, running_dry_while_growing_returns_the_new_layers)
{
	ASSERT_EQ(get(0), 0);
	// Keep two layers in the reserve: growing to five layers for 2^24
	// needs four new tops and then a path down, so it runs out part way.
	while (idr.id_free_cnt > 2) {
		// The reserve is a list linked through ary[0]. The link is cleared before the layer goes
		// back to the cache, and the count is lowered to stay in step with the list.
		struct idr_layer *p = idr.id_free;
		idr.id_free = p->ary[0];
		p->ary[0] = nullptr;
		idr.id_free_cnt--;
		kmem_cache_free(idr_layer_cache, p);
	}
	struct idr_layer *top = idr.top;
	int id = -1;
	// Growth happens off to the side: the new tops must not become visible before the whole path
	// is available, and on failure they have to be emptied and put back.
	EXPECT_EQ(idr_get_new_above(&idr, ptr(1), 1 << 24, &id), -EAGAIN);
	EXPECT_EQ(id, -1);
	EXPECT_EQ(idr.top, top) << "the published tree is unchanged";
	EXPECT_EQ(idr.layers, 1);
	EXPECT_EQ(idr.id_free_cnt, 2) << "the stripped layers are back in the reserve";
	EXPECT_EQ(idr_find(&idr, 0), ptr(0));
	// The helper calls idr_pre_get again, so the same request now succeeds, and id 0 must survive
	// under the new tops.
	EXPECT_EQ(get(1 << 24), 1 << 24);
	EXPECT_EQ(idr.layers, 5);
	EXPECT_EQ(idr_find(&idr, 0), ptr(0));
}

TEST_F(idr_fixture, ids_at_and_above_the_limit_are_refused)
{
	const int limit = 1 << 30;
	// Five layers of six bits cover exactly 30 bits, so 2^30 - 1 is the last id the tree can hold.
	EXPECT_EQ(get(limit - 1), limit - 1);
	// Taken after the successful allocation, so that each refusal below can be shown to leave the
	// reserve alone.
	int free_before = idr.id_free_cnt;
	struct row {
		const char *what;
		int min;
	} rows[] = {
		{"search runs past the last id", limit - 1},
		{"minimum at the limit", limit},
		{"minimum above the limit", limit + 12345},
		{"largest 31-bit minimum", 0x7fffffff},
		{"negative minimum, masked to 31 bits", -1},
	};
	for (const row &r : rows) {
		int id = -7;
		EXPECT_EQ(idr_get_new_above(&idr, ptr(1), r.min, &id), -ENOSPC) << r.what;
		EXPECT_EQ(id, -7) << r.what;
		EXPECT_EQ(idr.layers, 5) << r.what;
		EXPECT_EQ(idr.id_free_cnt, free_before) << r.what << ": no layer used";
		EXPECT_EQ(idr_find(&idr, limit - 1), ptr(limit - 1)) << r.what;
	}
	EXPECT_EQ(idr_find(&idr, limit), nullptr);
	EXPECT_EQ(idr_find(&idr, 0x7fffffff), nullptr);
	// The free ids below the limit are still handed out.
	EXPECT_EQ(get(limit - 2), limit - 2);
}

TEST_F(idr_fixture, find_and_replace)
{
	EXPECT_EQ(idr_replace(&idr, ptr(9), 0), ERR_PTR(-EINVAL)) << "empty tree";
	ASSERT_EQ(get(0), 0);
	ASSERT_EQ(get(70), 70);
	// The tree has two layers here, reaching 4095. Id 4000 is slot 32 of leaf 62, and no such leaf
	// exists, whereas 71 is an empty slot beside 70 in leaf 1.
	struct row {
		const char *what;
		int id;
		void *want;
	} rows[] = {
		{"allocated", 70, ptr(70)},
		{"allocated, high bit masked off", 70 | (int)0x80000000, ptr(70)},
		{"free, inside the tree", 71, nullptr},
		{"free, subtree missing", 4000, nullptr},
		{"above the tree", 4096, nullptr},
		{"far above the tree", 0x7fffffff, nullptr},
	};
	for (const row &r : rows)
		EXPECT_EQ(idr_find(&idr, r.id), r.want) << r.what;

	// An id within the tree's reach but not allocated gives -ENOENT; one the tree is too short for
	// gives -EINVAL, as the empty tree does above.
	EXPECT_EQ(idr_replace(&idr, ptr(9), 71), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, ptr(9), 4000), ERR_PTR(-ENOENT));
	EXPECT_EQ(idr_replace(&idr, ptr(9), 4096), ERR_PTR(-EINVAL));
	EXPECT_EQ(idr_find(&idr, 71), nullptr) << "a refused replace stores nothing";
	EXPECT_EQ(idr_replace(&idr, ptr(9), 70), ptr(70));
	EXPECT_EQ(idr_find(&idr, 70), ptr(9));
}

TEST_F(idr_fixture, removing_an_unallocated_id_warns_and_changes_nothing)
{
	ASSERT_EQ(get(0), 0);
	ASSERT_EQ(get(0), 1);
	ASSERT_EQ(get(100), 100);
	// 2 is a free slot in leaf 0, 64, 99 and 101 are free slots in the leaf that holds 100, and
	// 4095 belongs to a leaf that does not exist.
	int cases[] = {2, 64, 99, 101, 4095};
	for (int id : cases) {
		host_log.clear();
		idr_remove(&idr, id);
		EXPECT_EQ(host_log, "<4>idr_remove called for id=" + std::to_string(id) +
					    " which is not allocated.\n<dump_stack>\n");
		EXPECT_EQ(idr.layers, 2) << "id " << id;
		for (int kept : {0, 1, 100})
			EXPECT_EQ(idr_find(&idr, kept), ptr(kept)) << "removing " << id;
	}
	EXPECT_EQ(get(0), 2);
}

// The walk took an id beyond the tree digit by digit from the top layer
// down, dropping its high digits: removing 64 from a one-layer tree
// removed id 0.
TEST_F(idr_fixture, removing_an_id_beyond_the_tree_removed_another_id)
{
	ASSERT_EQ(get(0), 0);
	ASSERT_EQ(idr.layers, 1);
	// In base 64 each of these ids ends in the digit 0, so a walk that kept only the lowest digit
	// would land on id 0.
	for (int id : {64, 128, 4096, 1 << 30}) {
		host_log.clear();
		idr_remove(&idr, id);
		EXPECT_NE(host_log.find("id=" + std::to_string(id) + " which is not allocated"),
			  std::string::npos);
		EXPECT_EQ(idr_find(&idr, 0), ptr(0)) << "removing " << id;
	}
}

struct visit_log {
	std::vector<int> ids;
	int stop_at;
};

int visit(int id, void *p, void *data)
{
	auto *v = static_cast<visit_log *>(data);
	EXPECT_EQ(p, ptr(id));
	v->ids.push_back(id);
	// Any non-zero value ends the walk and becomes its result; a stop_at of -1 matches no id, so
	// that walk runs to the end.
	return id == v->stop_at ? 42 : 0;
}

TEST_F(idr_fixture, for_each_walks_ascending_and_stops_at_a_non_zero_result)
{
	visit_log v{{}, -1};
	EXPECT_EQ(idr_for_each(&idr, visit, &v), 0);
	EXPECT_TRUE(v.ids.empty());
	for (int id : {5000, 3, 64, 0, 262143})
		ASSERT_EQ(get(id), id);
	EXPECT_EQ(idr_for_each(&idr, visit, &v), 0);
	EXPECT_EQ(v.ids, (std::vector<int>{0, 3, 64, 5000, 262143}));
	// The id that stops the walk has itself been visited, so 64 is in the list and the larger ids
	// are not.
	v = {{}, 64};
	EXPECT_EQ(idr_for_each(&idr, visit, &v), 42);
	EXPECT_EQ(v.ids, (std::vector<int>{0, 3, 64}));
}

TEST_F(idr_fixture, remove_all_frees_the_tree_and_destroy_the_reserve)
{
	for (int i = 0; i < 300; i++)
		ASSERT_EQ(get(i * 37), i * 37);
	// The ids run from 0 to 11063 in steps of 37, less than a leaf's 64 slots, so all 173 leaves
	// up to there are in use.
	EXPECT_GT(live_layers(), layers_before + IDR_FREE_MAX);
	idr_remove_all(&idr);
	EXPECT_EQ(idr.top, nullptr);
	EXPECT_EQ(idr.layers, 0);
	EXPECT_EQ(idr_find(&idr, 37), nullptr);
	EXPECT_EQ(live_layers(), layers_before + idr.id_free_cnt);
	idr_destroy(&idr);
	EXPECT_EQ(live_layers(), layers_before);
	EXPECT_EQ(get(0), 0) << "usable again";
}

// Every operation against an ordered map, with minimums drawn so that
// subtrees fill up, empty and refill.
TEST_F(idr_fixture, behaves_like_an_ordered_map)
{
	std::map<int, void *> ref;
	std::mt19937 rng(4242);
	// Mixes dense low ids that fill a leaf, ids around the step from two layers to three, ids from
	// the whole range, and the last 70 ids, where a search can run out.
	auto pick = [&]() -> int {
		switch (rng() % 4) {
		case 0: return rng() % 80;
		case 1: return rng() % 5000;
		case 2: return rng() % (1 << 30);
		default: return (1 << 30) - 1 - rng() % 70;
		}
	};
	for (int step = 0; step < 30000; step++) {
		// The condition is the whole of ref.empty() || rng() % 3, so an empty map never reaches
		// the modulo by its size. Otherwise about one step in three reuses an id already
		// allocated.
		int id = ref.empty() || rng() % 3 ? pick() : std::next(ref.begin(), rng() % ref.size())->first;
		switch (rng() % 6) {
		case 0:
		case 1:
		case 2: {
			// The model's answer: the first id at or above the minimum that the map lacks, with
			// 2^30 standing for none left.
			int want = id;
			while (want < (1 << 30) && ref.count(want))
				want++;
			int got = -1;
			// The pointer is made from the step, not the id, so a value left behind by an earlier
			// allocation of the same id shows up as a mismatch.
			void *p = ptr(step);
			ASSERT_EQ(idr_pre_get(&idr, GFP_KERNEL), 1);
			int err = idr_get_new_above(&idr, p, id, &got);
			if (want == 1 << 30) {
				ASSERT_EQ(err, -ENOSPC) << "minimum " << id;
			} else {
				ASSERT_EQ(err, 0) << "minimum " << id;
				ASSERT_EQ(got, want) << "minimum " << id;
				ref[got] = p;
			}
			break;
		}
		case 3:
			// Only allocated ids are removed, since a stray removal would log a warning and the
			// log must still be empty at the end.
			if (ref.count(id)) {
				idr_remove(&idr, id);
				ref.erase(id);
			}
			break;
		case 4:
			if (ref.count(id)) {
				void *p = ptr(step);
				ASSERT_EQ(idr_replace(&idr, p, id), ref[id]);
				ref[id] = p;
			}
			break;
		default:
			break;
		}
		// This lookup follows every step, including those that changed nothing, and compares the
		// chosen id with the map.
		auto it = ref.find(id);
		ASSERT_EQ(idr_find(&idr, id), it == ref.end() ? nullptr : it->second) << "step " << step;
		if (step % 3000 == 0) {
			std::vector<std::pair<int, void *>> seen;
			idr_for_each(&idr, [](int i, void *p, void *data) {
				static_cast<std::vector<std::pair<int, void *>> *>(data)->push_back({i, p});
				return 0;
			}, &seen);
			ASSERT_EQ(seen, (std::vector<std::pair<int, void *>>(ref.begin(), ref.end())));
		}
	}
	EXPECT_EQ(host_log, "");
	for (auto &e : ref)
		idr_remove(&idr, e.first);
	EXPECT_EQ(idr.top, nullptr);
	EXPECT_EQ(idr.layers, 0);
	EXPECT_EQ(live_layers(), layers_before + idr.id_free_cnt) << "only the reserve is left";
}

struct ida_fixture : ::testing::Test {
	struct ida ida;
	long layers_before = 0, blocks_before = 0;

	static void SetUpTestSuite()
	{
		if (!idr_layer_cache)
			idr_init_cache();
	}
	void SetUp() override
	{
		ida_init(&ida);
		layers_before = live_layers();
		blocks_before = host_kmalloc_live;
		host_log.clear();
	}
	void TearDown() override
	{
		// Teardown removes nothing itself: each test has to give back every id it took, or this
		// check fails.
		EXPECT_EQ(ida.idr.top, nullptr) << "every id was removed";
		ida_destroy(&ida);
		EXPECT_EQ(live_layers(), layers_before) << "layers leaked";
		EXPECT_EQ(host_kmalloc_live, blocks_before) << "chunks leaked";
	}
	int get(int min)
	{
		int id = -1;
		EXPECT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
		int err = ida_get_new_above(&ida, min, &id);
		return err < 0 ? err : id;
	}
};

TEST_F(ida_fixture, ids_across_a_chunk_boundary)
{
	EXPECT_EQ(get(959), 959);
	// Each ida_pre_get leaves one spare bitmap, and 959 is the last id of chunk 0, so opening that
	// chunk uses up the spare.
	EXPECT_EQ(ida.free_bitmap, nullptr) << "the spare became chunk 0";
	EXPECT_EQ(get(960), 960);
	EXPECT_EQ(ida.idr.top->count, 2) << "960 opened chunk 1";
	ida_remove(&ida, 960);
	EXPECT_NE(ida.free_bitmap, nullptr) << "chunk 1 went back as the spare";
	EXPECT_EQ(ida.idr.top->count, 1);
	EXPECT_EQ(host_kmalloc_live, blocks_before + 2);
	ida_remove(&ida, 959);
	// The slot for a spare was already taken by chunk 1's bitmap, so the one from chunk 0 is freed
	// and a single block remains.
	EXPECT_EQ(host_kmalloc_live, blocks_before + 1) << "one spare at most";
	EXPECT_EQ(host_log, "");
}

TEST_F(ida_fixture, hands_out_the_lowest_free_id_across_full_chunks)
{
	for (int want = 0; want < 3000; want++)
		ASSERT_EQ(get(0), want);
	EXPECT_EQ(ida.idr.top->bitmap, 7UL) << "chunks 0 to 2 (ids 0-2879) are marked full";
	ida_remove(&ida, 1500);
	// Id 1500 lies in chunk 1, so freeing it clears bit 1 of the full marks and turns 7 into 5.
	EXPECT_EQ(ida.idr.top->bitmap, 5UL);
	ida_remove(&ida, 10);
	EXPECT_EQ(get(0), 10);
	EXPECT_EQ(get(0), 1500);
	EXPECT_EQ(get(0), 3000);
	EXPECT_EQ(get(2000), 3001);
	for (int id = 0; id <= 3001; id++)
		ida_remove(&ida, id);
	EXPECT_EQ(host_log, "");
}

TEST_F(ida_fixture, no_spare_chunk_asks_for_a_pre_get)
{
	// Fills only the inner tree's layer reserve, so what the next call lacks is the bitmap.
	ASSERT_EQ(idr_pre_get(&ida.idr, GFP_KERNEL), 1);
	int id = -1;
	EXPECT_EQ(ida_get_new(&ida, &id), -EAGAIN);
	EXPECT_EQ(id, -1);
	EXPECT_EQ(get(0), 0);
	ida_remove(&ida, 0);
}

TEST_F(ida_fixture, removing_an_unallocated_id_warns_and_changes_nothing)
{
	ASSERT_EQ(get(5), 5);
	ASSERT_EQ(get(70 * 960), 70 * 960);
	// Chunk 70 gives the tree two layers, enough for 4096 chunks. Chunk 3 is an empty slot in leaf
	// 0, and chunk 640 belongs to leaf 10, which is missing.
	struct row {
		const char *what;
		int id;
	} rows[] = {
		{"free bit in a chunk", 6},
		{"chunk that never had a bitmap", 3 * 960},
		{"leaf layer missing", 640 * 960},
		{"beyond the tree", 0x7fffffff},
	};
	for (const row &r : rows) {
		host_log.clear();
		ida_remove(&ida, r.id);
		EXPECT_EQ(host_log, "<4>ida_remove called for id=" + std::to_string(r.id) +
					    " which is not allocated.\n") << r.what;
		EXPECT_EQ(get(0), 0) << r.what << ": id 5 must still be taken";
		ida_remove(&ida, 0);
	}
	EXPECT_EQ(get(5), 6);
	for (int id : {5, 6, 70 * 960})
		ida_remove(&ida, id);
}

// Chunk 64 is not in a one-layer tree: its slot number would have been
// taken as 0 and an id of chunk 0 removed.
TEST_F(ida_fixture, removing_an_id_beyond_the_tree_removed_another_id)
{
	ASSERT_EQ(get(0), 0);
	ida_remove(&ida, 64 * 960);
	EXPECT_EQ(host_log, "<4>ida_remove called for id=61440 which is not allocated.\n");
	EXPECT_EQ(get(0), 1) << "id 0 is still taken";
	ida_remove(&ida, 0);
	ida_remove(&ida, 1);
}

TEST_F(ida_fixture, the_last_31_bit_id_and_no_further)
{
	// The last id is bit 127 of chunk 2236962, which starts at 2147483520. The bits after it are
	// free but stand for numbers beyond 31 bits, so the next search must give -ENOSPC and not one
	// of them.
	EXPECT_EQ(get(0x7fffffff), 0x7fffffff);
	int id = -7;
	ASSERT_EQ(ida_pre_get(&ida, GFP_KERNEL), 1);
	EXPECT_EQ(ida_get_new_above(&ida, 0x7fffffff, &id), -ENOSPC);
	EXPECT_EQ(id, -7);
	EXPECT_EQ(get(0x7fffff00), 0x7fffff00) << "free ids below stay available";
	ida_remove(&ida, 0x7fffff00);
	ida_remove(&ida, 0x7fffffff);
}

TEST_F(ida_fixture, behaves_like_an_ordered_set)
{
	std::set<int> ref;
	std::mt19937 rng(777);
	for (int step = 0; step < 20000; step++) {
		int id;
		switch (rng() % 3) {
		case 0: id = rng() % 3000; break;
		case 1: id = rng() % 200000; break;
		default: id = 0x7fffffff - rng() % 2000; break;
		}
		if (rng() % 5 < 3) {
			int want = id;
			// Stepping from the last id to -1 marks the range as used up and avoids a signed
			// overflow.
			while (want >= 0 && ref.count(want))
				want = want == 0x7fffffff ? -1 : want + 1;
			int got = get(id);
			if (want < 0) {
				ASSERT_EQ(got, -ENOSPC) << "minimum " << id;
			} else {
				ASSERT_EQ(got, want) << "minimum " << id;
				ref.insert(got);
			}
		} else if (!ref.empty()) {
			// Removes the first allocated id at or above the drawn one, wrapping to the lowest
			// when there is none, so each such step removes an id that exists.
			auto it = ref.lower_bound(id);
			if (it == ref.end())
				it = ref.begin();
			ida_remove(&ida, *it);
			ref.erase(it);
		}
	}
	EXPECT_EQ(host_log, "");
	for (int id : ref)
		ida_remove(&ida, id);
	EXPECT_EQ(host_log, "");
}

} // namespace
