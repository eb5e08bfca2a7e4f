// The neighbour cache's state machine, queue and table rules on a fake
// protocol, with a hand-driven clock and timer list.
#include <gtest/gtest.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/random.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <map>
#include <string>
#include <vector>
#include "host_shims.h"
#include "../neighbour_internal.h"

namespace {
// Armed timers, by record; the clock moves only when a test says so.
std::map<struct wheel_timer *, unsigned long> armed;
long live_packets;
std::vector<std::string> events; // solicit, unreachable, update, delete
}

extern "C" {
volatile unsigned long jiffies;
struct net_namespace init_net;

void init_timer(struct wheel_timer *t) { t->link.next = nullptr; }
unsigned long _read_lock_irqsave(rwlock_t *lock)
{
	_read_lock(lock);
	return 0;
}
void _read_unlock_irqrestore(rwlock_t *lock, unsigned long flags) { _read_unlock(lock); }
int mod_timer(struct wheel_timer *t, unsigned long expires)
{
	int was = timer_pending(t);
	t->expires = expires;
	t->link.next = &t->link;
	armed[t] = expires;
	return was;
}
int del_timer(struct wheel_timer *t)
{
	int was = timer_pending(t);
	t->link.next = nullptr;
	armed.erase(t);
	return was;
}
int del_timer_sync(struct wheel_timer *t) { return del_timer(t); }
void get_random_bytes(void *buf, int nbytes) { memset(buf, 0x5a, (size_t)nbytes); }
u32 random32(void) { return 0; } // every draw is the low end of its range
void dump_stack(void) { host_log += "<stack>\n"; }
void rtnl_assert_held(const char *file, int line) {}
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head)) { func(head); }
unsigned long __get_free_pages(gfp_t gfp, unsigned int order) { return (unsigned long)calloc(1, 4096ul << order); }
void free_pages(unsigned long addr, unsigned int order) { free((void *)addr); }
void panic(const char *fmt, ...) { abort(); }
int neigh_proc_create(struct neigh_table *tbl) { return 0; }
void neigh_proc_remove(struct neigh_table *tbl) {}
void neigh_send_event(struct neighbour *n, int type, int flags) { events.push_back(type == 29 ? "delete" : "new"); }
void neigh_report_update(struct neighbour *n) { events.push_back("update"); }
void dst_release(struct dst *dst) {}

// Packets: bare head records on a plain list.
void skb_queue_init(struct packet_queue *q)
{
	q->next = q->prev = (struct skbuff *)q;
	q->qlen = 0;
}
void skb_queue_tail_locked(struct packet_queue *q, struct skbuff *skb)
{
	skb->next = (struct skbuff *)q;
	skb->prev = q->prev;
	q->prev->next = skb;
	q->prev = skb;
	q->qlen++;
}
void skb_queue_tail(struct packet_queue *q, struct skbuff *skb) { skb_queue_tail_locked(q, skb); }
void skb_unlink_locked(struct skbuff *skb, struct packet_queue *q)
{
	skb->prev->next = skb->next;
	skb->next->prev = skb->prev;
	skb->next = skb->prev = nullptr;
	q->qlen--;
}
struct skbuff *skb_dequeue(struct packet_queue *q)
{
	struct skbuff *skb = skb_queue_first(q);
	if (skb)
		skb_unlink_locked(skb, q);
	return skb;
}
void kfree_skb(struct skbuff *skb)
{
	live_packets--;
	delete skb;
}
void skb_queue_purge(struct packet_queue *q)
{
	while (struct skbuff *skb = skb_dequeue(q))
		kfree_skb(skb);
}
struct skbuff *skb_copy(const struct skbuff *skb, gfp_t flags)
{
	live_packets++;
	return new skbuff(*skb);
}
int dev_queue_xmit(struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
}

namespace {

struct skbuff *packet(u32 mark)
{
	live_packets++;
	auto *skb = new skbuff();
	skb->mark = mark;
	return skb;
}

std::vector<u32> sent; // marks of packets that left through fast_output

void fake_solicit(struct neighbour *n, struct skbuff *skb) { events.push_back("solicit"); }
void fake_unreachable(struct neighbour *n, struct skbuff *skb)
{
	events.push_back("unreachable " + std::to_string(skb->mark));
	kfree_skb(skb);
}
int fake_out(struct skbuff *skb)
{
	sent.push_back(skb->mark);
	kfree_skb(skb);
	return 0;
}

constexpr struct neigh_ops fake_ops = {
	.family = 99,
	.send_solicit = fake_solicit,
	.report_unreachable = fake_unreachable,
	.slow_output = fake_out,
	.fast_output = fake_out,
	.cached_output = fake_out,
	.xmit = fake_out,
};

u32 fake_hash(const void *key, const struct netdevice *dev)
{
	u32 k;
	memcpy(&k, key, 4);
	return k * 0x9e3779b1u;
}
int fake_entry_init(struct neighbour *n)
{
	n->ops = &fake_ops;
	n->output = fake_out;
	return 0;
}

class NeighTest : public ::testing::Test {
protected:
	struct net_namespace net = {};
	struct netdevice dev = {};
	struct neigh_table tbl = {};

	void SetUp() override
	{
		jiffies = 100000;
		events.clear();
		sent.clear();
		armed.clear();
		dev.net = &net;
		dev.addr_len = 6;
		tbl.family = 99;
		tbl.entry_bytes = sizeof(struct neighbour) + 4;
		tbl.key_bytes = 4;
		tbl.hash = fake_hash;
		tbl.entry_init = fake_entry_init;
		tbl.id = "fake_cache";
		// The address resolution protocol's defaults.
		tbl.params.base_reachable_time = 30000;
		tbl.params.retrans_time = 1000;
		tbl.params.gc_stale_time = 60000;
		tbl.params.delay_first_probe_time = 5000;
		tbl.params.unres_qlen = 3;
		tbl.params.ucast_solicit = 3;
		tbl.params.mcast_solicit = 3;
		tbl.params.proxy_delay = 800;
		tbl.params.proxy_qlen = 64;
		tbl.gc_interval = 30000;
		tbl.gc_thresh1 = 128;
		tbl.gc_thresh2 = 512;
		tbl.gc_thresh3 = 1024;
		neigh_table_init(&tbl);
	}
	void TearDown() override
	{
		neigh_table_clear(&tbl);
		EXPECT_EQ(neigh_tables, nullptr);
		EXPECT_EQ(live_packets, 0);
		EXPECT_EQ(atomic_read(&dev.refcnt), 0);
		EXPECT_EQ(host_log.find("leakage"), std::string::npos) << host_log;
		host_log.clear();
	}
	struct neighbour *entry(u32 key)
	{
		struct neighbour *n = neigh_create(&tbl, &key, &dev);
		EXPECT_FALSE(IS_ERR(n));
		return n;
	}
	// Moves the clock to `to`, firing entry timers as they fall due.
	void run_until(unsigned long to)
	{
		for (;;) {
			struct wheel_timer *next = nullptr;
			for (auto &[t, when] : armed)
				if (t != &tbl.gc_timer && t != &tbl.proxy_timer && time_before_eq(when, to) &&
				    (!next || time_before(when, armed[next])))
					next = t;
			if (!next)
				break;
			jiffies = armed[next];
			del_timer(next);
			next->function(next->data);
		}
		jiffies = to;
	}
	u64 stat(u64 neigh_stats::*field) { return per_cpu_ptr(tbl.stats, 0)->*field; }
};

TEST_F(NeighTest, UnresolvedAddressSolicitsThenFailsReportingItsQueue)
{
	struct neighbour *n = entry(1);
	n->used = jiffies;
	EXPECT_EQ(__neigh_event_send(n, packet(1)), 1);
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	EXPECT_EQ(atomic_read(&n->probes), 3); // only the multicast solicitations remain
	EXPECT_EQ(armed[&n->timer], jiffies + 1);
	unsigned long start = jiffies;
	run_until(start + 10000);
	EXPECT_EQ(n->state, NUD_FAILED);
	EXPECT_EQ(n->updated - start, 3001u); // three solicitations a second apart
	std::vector<std::string> want = {"solicit", "solicit", "solicit", "unreachable 1", "update"};
	EXPECT_EQ(events, want);
	EXPECT_EQ(stat(&neigh_stats::res_failed), 1u);
	// A packet to a failed entry starts a new round.
	EXPECT_EQ(__neigh_event_send(n, packet(2)), 1);
	EXPECT_EQ(n->state, NUD_INCOMPLETE);
	neigh_release(n);
}

TEST_F(NeighTest, FourthQueuedPacketDropsTheOldest)
{
	struct neighbour *n = entry(1);
	for (u32 mark = 1; mark <= 4; mark++)
		EXPECT_EQ(__neigh_event_send(n, packet(mark)), 1);
	EXPECT_EQ(skb_queue_len(&n->unres_queue), 3u);
	EXPECT_EQ(skb_queue_first(&n->unres_queue)->mark, 2u);
	EXPECT_EQ(stat(&neigh_stats::unresolved_discards), 1u);
	// The answer sends what waited, in order.
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	EXPECT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_EQ(sent, (std::vector<u32>{2, 3, 4}));
	EXPECT_EQ(n->output, fake_ops.fast_output);
	neigh_release(n);
}

TEST_F(NeighTest, NoSolicitationsConfiguredFailsAtOnce)
{
	tbl.params.mcast_solicit = 0;
	struct neighbour *n = entry(1);
	EXPECT_EQ(__neigh_event_send(n, packet(1)), 1);
	EXPECT_EQ(n->state, NUD_FAILED);
	EXPECT_EQ(skb_queue_len(&n->unres_queue), 0u);
	neigh_release(n);
}

TEST_F(NeighTest, ReachableEntryAgesToDelayWhenUsedAndToStaleWhenNot)
{
	struct {
		const char *name;
		bool used_recently;
		u8 state;
		bool notified;
	} cases[] = {
		{"used within the first-probe delay", true, NUD_DELAY, false},
		{"not used", false, NUD_STALE, true},
	};
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	u32 key = 10;
	for (auto &c : cases) {
		events.clear();
		struct neighbour *n = entry(key++);
		ASSERT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0) << c.name;
		unsigned long expiry = n->confirmed + n->params->reachable_time;
		n->used = c.used_recently ? expiry - 1000 : n->confirmed - 10000;
		events.clear();
		run_until(expiry + 1000);
		EXPECT_EQ(n->state, c.state) << c.name;
		EXPECT_EQ(n->output, fake_ops.slow_output) << c.name;
		EXPECT_EQ(!events.empty() && events.back() == "update", c.notified) << c.name;
		neigh_release(n);
	}
}

TEST_F(NeighTest, DelayEntryConfirmedMeanwhileTurnsReachableElseProbesThenFails)
{
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	struct neighbour *n = entry(1);
	ASSERT_EQ(neigh_update(n, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_EQ(__neigh_event_send(n, nullptr), 0);
	EXPECT_EQ(n->state, NUD_DELAY);
	n->confirmed = jiffies + 100; // a confirmation from the transport
	run_until(jiffies + 5000);
	EXPECT_EQ(n->state, NUD_REACHABLE);

	struct neighbour *m = entry(2);
	ASSERT_EQ(neigh_update(m, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
	EXPECT_EQ(__neigh_event_send(m, nullptr), 0);
	events.clear();
	run_until(jiffies + 5000);
	EXPECT_EQ(m->state, NUD_PROBE);
	run_until(jiffies + 10000);
	EXPECT_EQ(m->state, NUD_FAILED);
	EXPECT_EQ(std::count(events.begin(), events.end(), "solicit"), 3); // the unicast ones only
	neigh_release(n);
	neigh_release(m);
}

TEST_F(NeighTest, UpdateRulesForOverridesAndAdministrativeEntries)
{
	u8 old_mac[6] = {2, 0, 0, 0, 0, 1}, new_mac[6] = {2, 0, 0, 0, 0, 2};
	struct {
		const char *name;
		u8 start; // reached by an administrative override first
		const u8 *addr;
		u8 state;
		u32 flags;
		int result;
		u8 state_after;
		const u8 *addr_after;
	} cases[] = {
		{"weak override of a reachable entry", NUD_REACHABLE, new_mac, NUD_REACHABLE,
		 NEIGH_UPDATE_F_WEAK_OVERRIDE, 0, NUD_STALE, old_mac},
		{"no override changes nothing", NUD_REACHABLE, new_mac, NUD_REACHABLE, 0, 0, NUD_REACHABLE, old_mac},
		{"override replaces the address", NUD_STALE, new_mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, 0,
		 NUD_REACHABLE, new_mac},
		{"permanent without the administrative flag", NUD_PERMANENT, new_mac, NUD_REACHABLE,
		 NEIGH_UPDATE_F_OVERRIDE, -EPERM, NUD_PERMANENT, old_mac},
		{"permanent, administratively", NUD_PERMANENT, new_mac, NUD_PERMANENT,
		 NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0, NUD_PERMANENT, new_mac},
		{"no address for an invalid entry", NUD_NONE, nullptr, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE, -EINVAL,
		 NUD_NONE, nullptr},
		{"unchanged stale keeps a connected state", NUD_REACHABLE, old_mac, NUD_STALE, 0, 0, NUD_REACHABLE,
		 old_mac},
		{"failed drops validity", NUD_REACHABLE, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE, 0, NUD_FAILED,
		 old_mac},
	};
	u32 key = 100;
	for (auto &c : cases) {
		struct neighbour *n = entry(key++);
		if (c.start != NUD_NONE) {
			ASSERT_EQ(neigh_update(n, old_mac, c.start, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN), 0)
				<< c.name;
		}
		EXPECT_EQ(neigh_update(n, c.addr, c.state, c.flags), c.result) << c.name;
		EXPECT_EQ(n->state, c.state_after) << c.name;
		if (c.addr_after) {
			EXPECT_EQ(memcmp(n->hw_addr, c.addr_after, 6), 0) << c.name;
		}
		neigh_release(n);
	}
}

TEST_F(NeighTest, TableGrowsPastTwoBucketsAndRefusesAboveTheHardLimit)
{
	std::vector<struct neighbour *> held;
	for (u32 key = 0; key < 3; key++)
		held.push_back(entry(key));
	EXPECT_EQ(tbl.bucket_mask, 3u);
	EXPECT_EQ(stat(&neigh_stats::hash_grows), 1u);
	u32 again = 1;
	struct neighbour *same = neigh_create(&tbl, &again, &dev);
	EXPECT_EQ(same, held[1]); // an existing entry is returned, not doubled
	neigh_release(same);
	for (u32 key = 3; key < 1024; key++)
		held.push_back(entry(key));
	u32 key = 5000;
	EXPECT_EQ(neigh_create(&tbl, &key, &dev), ERR_PTR(-ENOBUFS));
	EXPECT_EQ(atomic_read(&tbl.entry_count), 1024);
	EXPECT_EQ(stat(&neigh_stats::forced_gc_runs), 1u);
	for (struct neighbour *n : held)
		neigh_release(n);
	// Unreferenced now: forced collection makes room.
	struct neighbour *n = neigh_create(&tbl, &key, &dev);
	ASSERT_FALSE(IS_ERR(n));
	EXPECT_EQ(atomic_read(&tbl.entry_count), 1);
	neigh_release(n);
}

TEST_F(NeighTest, DeviceFlushSilencesEntriesStillHeld)
{
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	struct neighbour *n = entry(1);
	ASSERT_EQ(neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE), 0);
	events.clear();
	neigh_ifdown(&tbl, &dev);
	EXPECT_EQ(events, std::vector<std::string>{"delete"});
	EXPECT_EQ(n->dead, 1);
	EXPECT_EQ(n->state, NUD_NOARP);
	EXPECT_EQ(n->output, neigh_drop_output);
	u32 key = 1;
	EXPECT_EQ(neigh_lookup(&tbl, &key, &dev), nullptr);
	EXPECT_TRUE(armed.find(&n->timer) == armed.end());
	neigh_release(n);
}

TEST_F(NeighTest, ProxyEntriesAndQueue)
{
	u32 key = 0x01020304;
	struct proxy_entry *any = pneigh_lookup(&tbl, &net, &key, nullptr, 1);
	ASSERT_NE(any, nullptr);
	EXPECT_EQ(pneigh_lookup(&tbl, &net, &key, &dev, 0), any); // a device-less entry answers everywhere
	EXPECT_EQ(pneigh_remove(&tbl, &net, &key, &dev), -ENOENT);
	EXPECT_EQ(pneigh_remove(&tbl, &net, &key, nullptr), 0);
	EXPECT_EQ(pneigh_lookup(&tbl, &net, &key, nullptr, 0), nullptr);

	tbl.params.proxy_delay = 0;
	struct skbuff *skb = packet(1);
	skb->dev = &dev;
	pneigh_enqueue(&tbl, &tbl.params, skb);
	EXPECT_EQ(NEIGH_CB(skb)->due, jiffies);
	EXPECT_EQ(armed[&tbl.proxy_timer], jiffies);
	EXPECT_EQ(atomic_read(&dev.refcnt), 1);
	proxy_timer_run(&tbl); // no answer routine: freed
	EXPECT_EQ(skb_queue_len(&tbl.proxy_pending), 0u);
	EXPECT_EQ(atomic_read(&dev.refcnt), 0);
}

TEST_F(NeighTest, PeriodicCollectorDropsStaleUnheldEntries)
{
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	struct neighbour *old_one = entry(1), *fresh = entry(2);
	ASSERT_EQ(neigh_update(old_one, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
	ASSERT_EQ(neigh_update(fresh, mac, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE), 0);
	neigh_release(old_one);
	neigh_release(fresh);
	old_one->used = jiffies - 70000;
	fresh->used = jiffies;
	fresh->confirmed = jiffies;
	old_one->confirmed = jiffies - 70000;
	for (u32 i = 0; i <= tbl.bucket_mask; i++)
		neigh_periodic_gc(&tbl);
	u32 k1 = 1, k2 = 2;
	EXPECT_EQ(neigh_lookup(&tbl, &k1, &dev), nullptr);
	struct neighbour *kept = neigh_lookup(&tbl, &k2, &dev);
	EXPECT_EQ(kept, fresh);
	neigh_release(kept);
	// All buckets once per half base reachable time: 7500 ticks a bucket, to a whole second.
	EXPECT_EQ(armed[&tbl.gc_timer] - jiffies, 8000u);
}

TEST(NeighRandReachTime, DrawsBetweenHalfAndOneAndAHalfTimesTheBase)
{
	EXPECT_EQ(neigh_rand_reach_time(0), 0u);
	EXPECT_EQ(neigh_rand_reach_time(30000), 15000u); // the fake draws 0
}

} // namespace
