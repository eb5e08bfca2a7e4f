// The destination cache's references, collector timing and device events,
// over a fake family and two fake devices.
#include <gtest/gtest.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/jiffies.h>
#include <quarn/mutex.h>
#include <quarn/netdevice.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/workqueue.h>
#include <vector>
#include "host_shims.h"

// What the collector asks of the work queue, recorded.
static std::vector<unsigned long> scheduled;
static bool work_pending_now;
static int neighbours_destroyed;

extern "C" {
volatile unsigned long jiffies;
struct net_namespace init_net;
void init_timer(struct wheel_timer *t) {}
void _spin_lock_bh(spinlock_t *lock) { _spin_lock(lock); }
void _spin_unlock_bh(spinlock_t *lock) { _spin_unlock(lock); }
int schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	if (work_pending_now)
		return 0;
	work_pending_now = true;
	scheduled.push_back(delay);
	return 1;
}
void mutex_lock(struct mutex *lock) {}
void mutex_unlock(struct mutex *lock) {}
void __mutex_init(struct mutex *lock, const char *name, void *key) {}
int register_netdevice_notifier(struct notifier_block *nb) { return 0; }
void kfree_skb(struct skbuff *skb) {}
void neigh_destroy(struct neighbour *n) { neighbours_destroyed++; }
void hdr_cache_free(struct link_hdr_cache *hc) { delete hc; }
void panic(const char *fmt, ...) { abort(); }
}

namespace {

struct test_family {
	int gc_calls = 0;
	int gc_answer = 0;
	int destroyed = 0;
	struct dst_ops ops = {};
};
test_family *family;

int family_gc(struct dst_ops *) { return family->gc_calls++, family->gc_answer; }
void family_destroy(struct dst *) { family->destroyed++; }

class DstTest : public ::testing::Test {
protected:
	struct net_namespace net = {};
	struct netdevice eth = {}, lo = {};
	test_family fam;

	void SetUp() override
	{
		family = &fam;
		fam.ops.family = 2;
		fam.ops.gc = family_gc;
		fam.ops.destroy = family_destroy;
		fam.ops.gc_threshold = 2;
		fam.ops.entry_bytes = sizeof(struct dst);
		fam.ops.cache = kmem_cache_create("test_dst", sizeof(struct dst), 0, 0, nullptr);
		eth.net = lo.net = &net;
		eth.flags = IFF_UP;
		lo.flags = IFF_UP;
		net.loopback_dev = &lo;
		// Leave the collector idle: nothing kept from an earlier test.
		run_collector();
		scheduled.clear();
	}
	void TearDown() override
	{
		run_collector();
		EXPECT_EQ(host_cache_live(fam.ops.cache), 0);
		kmem_cache_destroy(fam.ops.cache);
	}
	static void run_collector()
	{
		work_pending_now = false;
		dst_collector_run();
	}
	struct dst *make(struct netdevice *dev)
	{
		auto *d = (struct dst *)dst_alloc(&fam.ops);
		if (d && dev) {
			d->dev = dev;
			dev_hold(dev);
		}
		return d;
	}
};

TEST_F(DstTest, AllocationCallsTheFamilyCollectorOnlyAboveTheThreshold)
{
	struct dst *a = make(nullptr), *b = make(nullptr);
	ASSERT_TRUE(a && b);
	EXPECT_EQ(fam.gc_calls, 0);
	struct dst *c = make(nullptr); // count 2 == threshold: no call
	ASSERT_TRUE(c);
	EXPECT_EQ(fam.gc_calls, 0);
	fam.gc_answer = 1; // count 3 > threshold: asked, and refuses
	EXPECT_EQ(make(nullptr), nullptr);
	EXPECT_EQ(fam.gc_calls, 1);
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 3);

	EXPECT_EQ(a->refcnt.counter, 0);
	EXPECT_EQ(a->path, a);
	EXPECT_EQ(a->output, dst_discard);
	for (struct dst *d : {a, b, c})
		dst_free_or_defer(d);
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 0);
	EXPECT_EQ(fam.destroyed, 3);
}

TEST_F(DstTest, ReleasingAnUnreferencedEntryWarnsAndStillDecrements)
{
	struct dst *d = make(nullptr);
	host_log.clear();
	dst_release(d);
	EXPECT_NE(host_log.find("WARNING"), std::string::npos);
	EXPECT_EQ(atomic_read(&d->refcnt), -1);
	atomic_set(&d->refcnt, 0);
	dst_free_or_defer(d);
}

TEST_F(DstTest, CollectorFreesReleasedEntriesAndBacksOffWhileEntriesStayReferenced)
{
	struct dst *held = make(&eth), *free_one = make(&eth);
	dst_hold(held);
	dst_hold(free_one);
	__dst_free(held);
	__dst_free(free_one);
	EXPECT_EQ(held->obsolete, 2);
	ASSERT_EQ(scheduled, std::vector<unsigned long>{100});
	dst_release(free_one);
	run_collector(); // frees free_one: more than a tenth, so back to 100
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 1);
	EXPECT_EQ(atomic_read(&eth.refcnt), 1);
	EXPECT_EQ(scheduled.back(), 100u);
	scheduled.clear();
	for (int i = 0; i < 60; i++)
		run_collector();
	// 5100 and 7600 go to whole seconds.
	std::vector<unsigned long> want = {600, 1600, 3100, 5000, 8000};
	ASSERT_GE(scheduled.size(), want.size());
	EXPECT_EQ(std::vector<unsigned long>(scheduled.begin(), scheduled.begin() + 5), want);
	EXPECT_EQ(scheduled.back(), 120000u);

	// The last entry freed: no further run until the next hand-over.
	dst_release(held);
	scheduled.clear();
	run_collector();
	EXPECT_TRUE(scheduled.empty());
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 0);
	struct dst *next = make(nullptr);
	dst_hold(next);
	__dst_free(next);
	EXPECT_EQ(scheduled, std::vector<unsigned long>{100});
	dst_release(next);
}

TEST_F(DstTest, DeviceDownStopsEntriesAndUnregisterMovesThemToLoopback)
{
	struct dst *on_eth = make(&eth), *on_lo = make(&lo);
	auto *n = (struct neighbour *)calloc(1, sizeof(struct neighbour));
	n->dev = &eth;
	dev_hold(&eth);
	atomic_set(&n->refcnt, 1);
	on_eth->neighbour = n;
	auto output = [](struct skbuff *) { return 7; };
	on_eth->output = on_lo->output = output;
	for (struct dst *d : {on_eth, on_lo}) {
		dst_hold(d);
		__dst_free(d);
	}
	// Marking dead keeps the handlers of an entry whose device is up.
	EXPECT_EQ(on_eth->output, +output);
	run_collector(); // both now on the busy list

	eth.flags = 0;
	dst_device_notice(nullptr, NETDEV_DOWN, &eth);
	EXPECT_EQ(on_eth->output, dst_discard);
	EXPECT_EQ(on_eth->dev, &eth);
	EXPECT_EQ(on_lo->output, +output);

	EXPECT_EQ(atomic_read(&eth.refcnt), 2);
	dst_device_notice(nullptr, NETDEV_UNREGISTER, &eth);
	EXPECT_EQ(on_eth->dev, &lo);
	EXPECT_EQ(n->dev, &lo);
	EXPECT_EQ(atomic_read(&eth.refcnt), 0);
	EXPECT_EQ(atomic_read(&lo.refcnt), 3);

	dst_release(on_eth);
	dst_release(on_lo);
	run_collector();
	EXPECT_EQ(neighbours_destroyed, 1);
	EXPECT_EQ(atomic_read(&lo.refcnt), 1); // the neighbour's, which the fake destroy keeps
	free(n);
}

TEST_F(DstTest, DestroyingAParentReturnsItsStillReferencedUnhashedChild)
{
	struct dst *parent = make(nullptr), *child = make(nullptr), *plain_child = make(nullptr);
	child->flags = DST_F_NOHASH;
	dst_hold(child); // the parent's
	dst_hold(child); // someone else's
	parent->child = child;
	EXPECT_EQ(dst_destroy(parent), child);
	EXPECT_EQ(atomic_read(&child->refcnt), 1);

	// Through the collector: the child is marked dead and kept.
	struct dst *p2 = make(nullptr);
	p2->child = child;
	dst_hold(child);
	dst_hold(p2);
	__dst_free(p2);
	dst_release(p2);
	run_collector();
	EXPECT_EQ(child->obsolete, 2);
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 2);
	dst_release(child);
	run_collector();
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 1);

	// An unhashed child held only by its parent goes with it; a hashed one stays.
	struct dst *p3 = make(nullptr), *lone = make(nullptr);
	lone->flags = DST_F_NOHASH;
	dst_hold(lone);
	p3->child = lone;
	EXPECT_EQ(dst_destroy(p3), nullptr);
	EXPECT_EQ(atomic_read(&fam.ops.entry_count), 1);
	dst_free_or_defer(plain_child);
}

} // namespace
