// Statistics dumps into a fixed buffer: the nested records and the combined
// copy as they land in the message, and a full message at each step ending
// the dump with the lock released.
#include <gtest/gtest.h>
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <quarn/skbuff.h>
#include <cstring>
#include <vector>
#include "host_shims.h"

extern "C" {
void _spin_lock_bh(spinlock_t *lock) { _spin_lock(lock); }
void _spin_unlock_bh(spinlock_t *lock) { _spin_unlock(lock); }
unsigned char *skb_put(struct skbuff *skb, unsigned int len)
{
	unsigned char *at = skb->head + skb->tail;
	EXPECT_LE(len, skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return at;
}
}

namespace {

constexpr int STATS2 = 7, STATS = 3, XSTATS = 4;

struct test_buffer {
	struct skbuff skb = {};
	std::vector<unsigned char> bytes;
	explicit test_buffer(unsigned int size) : bytes(size + 1)
	{
		skb.head = skb.data = bytes.data();
		skb.end = size;
	}
	const netlink_attribute *at(unsigned int off) const { return (const netlink_attribute *)(bytes.data() + off); }
};

const gnet_stats_basic basic = {123456789012ull, 4321, 0};
const gnet_stats_rate_est rate = {1000, 10};
const gnet_stats_queue queue = {5, 700, 3, 2, 1};
const u64 app = 0x1122334455667788ull;

// The steps of a full dump; the index of the first that failed, or -1.
int dump(test_buffer &b, bh_spinlock_t *lock)
{
	gnet_dump d;
	if (gnet_stats_start_copy_compat(&b.skb, STATS2, STATS, XSTATS, lock, &d))
		return 0;
	if (gnet_stats_copy_basic(&d, &basic))
		return 1;
	if (gnet_stats_copy_rate_est(&d, &rate))
		return 2;
	if (gnet_stats_copy_queue(&d, &queue))
		return 3;
	if (gnet_stats_copy_app(&d, &app, sizeof(app)))
		return 4;
	if (gnet_stats_finish_copy(&d))
		return 5;
	return -1;
}

TEST(GenStats, NestedRecordsThenTheCombinedAndApplicationCopies)
{
	bh_spinlock_t lock;
	bh_spin_lock_init(&lock);
	test_buffer b(512);
	ASSERT_EQ(dump(b, &lock), -1);
	EXPECT_FALSE(spin_is_locked(&lock.raw));
	const unsigned int nested = 4 + (4 + 16) + (4 + 8) + (4 + 20) + (4 + 8);
	ASSERT_EQ(b.at(0)->type, STATS2);
	EXPECT_EQ(b.at(0)->length, nested);
	const struct {
		unsigned int off;
		u16 type, length;
		const void *payload;
	} inner[] = {
		{4, TCA_STATS_BASIC, 20, &basic},
		{24, TCA_STATS_RATE_EST, 12, &rate},
		{36, TCA_STATS_QUEUE, 24, &queue},
		{60, TCA_STATS_APP, 12, &app},
	};
	for (const auto &r : inner) {
		EXPECT_EQ(b.at(r.off)->type, r.type) << r.off;
		EXPECT_EQ(b.at(r.off)->length, r.length) << r.off;
		EXPECT_EQ(memcmp(b.bytes.data() + r.off + 4, r.payload, r.length - 4u), 0) << r.off;
	}
	ASSERT_EQ(b.at(nested)->type, STATS);
	ASSERT_EQ(b.at(nested)->length, 44);
	tc_stats tc;
	memcpy(&tc, b.bytes.data() + nested + 4, sizeof(tc));
	EXPECT_EQ(tc.bytes, basic.bytes);
	EXPECT_EQ(tc.packets, basic.packets);
	EXPECT_EQ(tc.bps, rate.bps);
	EXPECT_EQ(tc.pps, rate.pps);
	EXPECT_EQ(tc.drops, queue.drops);
	EXPECT_EQ(tc.qlen, queue.qlen);
	EXPECT_EQ(tc.backlog, queue.backlog);
	EXPECT_EQ(tc.overlimits, queue.overlimits);
	ASSERT_EQ(b.at(nested + 44)->type, XSTATS);
	EXPECT_EQ(memcmp(b.bytes.data() + nested + 48, &app, sizeof(app)), 0);
	EXPECT_EQ(b.skb.len, nested + 44 + 12);
}

TEST(GenStats, AFullMessageEndsTheDumpWithTheLockReleased)
{
	// Room for everything before the step that fails.
	const struct {
		unsigned int room;
		int failing_step;
	} cases[] = {
		{0, 0}, {3, 0}, {4, 1}, {23, 1}, {24, 2}, {36, 3}, {60, 4}, {72, 5}, {115, 5}, {116, 5}, {128, -1},
	};
	for (const auto &c : cases) {
		bh_spinlock_t lock;
		bh_spin_lock_init(&lock);
		test_buffer b(c.room);
		EXPECT_EQ(dump(b, &lock), c.failing_step) << c.room;
		EXPECT_FALSE(spin_is_locked(&lock.raw)) << c.room;
		EXPECT_LE(b.skb.tail, c.room);
	}
}

TEST(GenStats, WithoutTypesNothingIsWrittenButTheLockIsHeldToTheEnd)
{
	bh_spinlock_t lock;
	bh_spin_lock_init(&lock);
	test_buffer b(64);
	gnet_dump d;
	ASSERT_EQ(gnet_stats_start_copy(&b.skb, 0, &lock, &d), 0);
	EXPECT_TRUE(spin_is_locked(&lock.raw));
	EXPECT_EQ(gnet_stats_copy_basic(&d, &basic), 0);
	EXPECT_EQ(gnet_stats_copy_queue(&d, &queue), 0);
	EXPECT_EQ(gnet_stats_finish_copy(&d), 0);
	EXPECT_FALSE(spin_is_locked(&lock.raw));
	EXPECT_EQ(b.skb.len, 0u);
}

} // namespace
