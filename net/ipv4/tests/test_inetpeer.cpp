// The peer tree: balance under random inserts and prunes, idle records,
// the pool threshold.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>
#include <net/inetpeer.h>
#include <quarn/jiffies.h>
#include <quarn/timer.h>
#include "../inetpeer_tree.h"

extern "C" {
// This is the clock the pool reads; it stands still except when a test calls tick, so idle ages
// are exact.
volatile unsigned long jiffies = 1000;
unsigned long num_physpages = 1 << 20;
u32 secure_ipv4_id(u32 daddr) { return daddr * 2654435761u; }
u32 random32(void) { return 4; }
void init_timer(struct wheel_timer *t) {}
// Does nothing, so no timer ever fires here and pruning happens only inside calls the tests make.
int mod_timer(struct wheel_timer *t, unsigned long expires) { return 0; }
}

namespace {

void tick(unsigned long n) { jiffies = jiffies + n; }

// Checks order, heights and balance; the subtree's height, or -1.
int check_subtree(const struct inet_peer *n, u64 lo, u64 hi, std::vector<u32> &keys)
{
	if (n == &peer_fake_node)
		return 0;
	if (n->v4daddr < lo || n->v4daddr > hi)
		return -1;
	int l = check_subtree(n->avl_left, lo, (u64)n->v4daddr - 1, keys);
	keys.push_back(n->v4daddr);
	// Widened to 64 bits, the bound after key 0xffffffff is 0x100000000, which no key reaches,
	// instead of wrapping to 0.
	int r = check_subtree(n->avl_right, (u64)n->v4daddr + 1, hi, keys);
	// A leaf has l = r = 0 and must store height 1. A -1 from either side is passed up, so one bad
	// node fails the whole tree.
	if (l < 0 || r < 0 || std::abs(l - r) > 1 || n->avl_height != std::max(l, r) + 1)
		return -1;
	return n->avl_height;
}

std::vector<u32> tree_keys()
{
	std::vector<u32> keys;
	EXPECT_GE(check_subtree(peer_root, 0, 0xffffffffull, keys), 0) << "the tree lost its shape";
	return keys;
}

struct InetPeer : ::testing::Test {
	static void SetUpTestSuite() { inet_peer_init(); }
	void TearDown() override
	{
		// Everything idle and old enough goes.
		tick(1u << 30);
		// Each 0 means one record went. The loop ends when nothing idle is left, so a record a
		// test still holds shows up in the total below.
		while (inet_peer_prune_one(0) == 0) {
		}
		EXPECT_EQ(inet_peer_total(), 0);
		inet_peer_threshold = 65664;
	}
};

TEST_F(InetPeer, StaysBalancedUnderRandomInsertsAndPrunes)
{
	// The fixed seed repeats the same inserts and prunes on each run.
	std::mt19937 rng(42);
	std::set<u32> live;
	for (int round = 0; round < 2000; round++) {
		u32 a = rng() % 5000;
		struct inet_peer *p = inet_peer_lookup(a, 1);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(p->v4daddr, a);
		live.insert(a);
		tick(1);
		inet_peer_release(p);
		if (round % 3 == 0) {
			// The longest-idle record goes once it is old enough.
			tick(10);
			if (inet_peer_prune_one(rng() % 500) == 0)
				live.clear();
		}
		if (round % 97 == 0) {
			auto keys = tree_keys();
			ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
			// Comparing the nodes reached with the pool's own count catches a record lost from the
			// tree or counted twice.
			ASSERT_EQ((long)keys.size(), inet_peer_total());
		}
	}
	auto keys = tree_keys();
	EXPECT_EQ((long)keys.size(), inet_peer_total());
	// Descending runs shape a tree differently from random ones.
	for (u32 a = 100000; a > 99000; a--)
		inet_peer_release(inet_peer_lookup(a, 1));
	keys = tree_keys();
	EXPECT_EQ((long)keys.size(), inet_peer_total());
}

TEST_F(InetPeer, AReleasedRecordKeepsItsState)
{
	struct inet_peer *p = inet_peer_lookup(0x0a000001, 1);
	ASSERT_NE(p, nullptr);
	p->ip_id_count += 5;
	u16 id = p->ip_id_count;
	inet_peer_release(p);
	EXPECT_EQ(inet_peer_lookup(0x0a000002, 0), nullptr) << "a lookup without create made a record";
	tick(100);
	struct inet_peer *again = inet_peer_lookup(0x0a000001, 0);
	ASSERT_EQ(again, p);
	EXPECT_EQ(again->ip_id_count, id);
	// Held, it cannot be pruned: the idle list no longer has it.
	tick(1u << 30);
	EXPECT_EQ(inet_peer_prune_one(0), -1);
	// Still 1: the earlier lookup of 0x0a000002 without create added nothing.
	EXPECT_EQ(inet_peer_total(), 1);
	inet_peer_release(again);
}

TEST_F(InetPeer, AtTheThresholdEachCreationPrunesTheOldest)
{
	inet_peer_threshold = 4;
	for (u32 a = 1; a <= 3; a++) {
		inet_peer_release(inet_peer_lookup(a, 1));
		// Spacing the releases one tick apart makes address 1 the longest idle.
		tick(1);
	}
	EXPECT_EQ(inet_peer_total(), 3);
	inet_peer_release(inet_peer_lookup(4, 1));
	// The fourth creation would bring the total to 4, the threshold, so address 1 is pruned and 3
	// remain.
	EXPECT_EQ(inet_peer_total(), 3);
	EXPECT_EQ(inet_peer_lookup(1, 0), nullptr) << "the oldest idle record stayed";
	// With nothing idle the pool grows past the threshold.
	std::vector<struct inet_peer *> held;
	for (u32 a = 2; a <= 4; a++)
		held.push_back(inet_peer_lookup(a, 0));
	// Addresses 2 to 4 are now held, so creating 9 finds nothing to prune and the total rises from
	// 3 to 4.
	held.push_back(inet_peer_lookup(9, 1));
	EXPECT_EQ(inet_peer_total(), 4);
	for (auto *p : held)
		inet_peer_release(p);
}

TEST(InetPeerThreshold, ShrinksOnSmallMachines)
{
	// The pairs 2048/2049 and 8192/8193 show that the limits are inclusive. The full 65664 is
	// halved to 32832, then quartered to 16416, then cut to a sixteenth, 4104.
	const struct {
		unsigned long pages;
		int threshold;
	} cases[] = {{1024, 4104}, {2048, 4104}, {2049, 16416}, {4096, 16416}, {8192, 32832}, {8193, 65664}};
	for (auto &c : cases)
		EXPECT_EQ(inet_peer_threshold_for(c.pages), c.threshold) << c.pages << " pages";
}

} // namespace
