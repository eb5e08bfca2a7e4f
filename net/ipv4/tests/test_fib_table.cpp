// Route tables: insertion flags, deletion, longest-prefix lookup, zone
// growth and the shared route records.
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <vector>
#include <net/ip_fib.h>
#include <quarn/errno.h>
#include "fib_fakes.h"
#include <quarn/kernel.h>
#include <quarn/string.h>

namespace {

// A fresh world for each test, with one device, eth0 at index 2. The main table is fetched from w,
// which therefore has to be declared first.
struct FibTable : ::testing::Test {
	fib_world w;
	struct netdevice *eth0 = w.add_dev("eth0", 2);
	struct fib_route_table *main_tb = w.table(RT_TABLE_MAIN);

	// Takes the request by value, so a temporary can be passed and a case's own request stays as
	// written.
	int insert(struct fib_route_request cfg) { return main_tb->tb_insert(main_tb, &cfg); }
	int remove(struct fib_route_request cfg) { return main_tb->tb_delete(main_tb, &cfg); }
};

// A second insertion of the same route under each set of request flags.
struct again_case {
	const char *name;
	u32 nlflags;
	int result;
};

// Repeats one insertion under different flags and checks that the table still holds the route
// exactly once, whether the request was refused or replaced the route by itself.
TEST_F(FibTable, SameRouteTwiceFollowsTheRequestFlags)
{
	const again_case cases[] = {
		{"create only", NLM_F_CREATE, -EEXIST},
		{"exclusive", NLM_F_CREATE | NLM_F_EXCL, -EEXIST},
		{"replace with the same route", NLM_F_CREATE | NLM_F_REPLACE, 0},
		{"append of the same route", NLM_F_CREATE | NLM_F_APPEND, -EEXIST},
	};
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	// Counted after the first insertion, so any rise means that a repeat left a second record
	// behind.
	long records = fib_info_count();
	for (const auto &c : cases) {
		EXPECT_EQ(insert(w.route("10.0.0.0", 24, 2, nullptr, c.nlflags)), c.result) << c.name;
		// Nothing changed: one route, one shared record.
		EXPECT_EQ(fib_info_count(), records) << c.name;
		struct fib_lookup_result res;
		ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "10.0.0.9", &res), 0) << c.name;
		EXPECT_EQ(res.prefixlen, 24);
		fib_result_release(&res);
		// The first removal must succeed and the second find nothing, which proves there was a
		// single entry. The insertion after them restores the start for the next case.
		ASSERT_EQ(remove(w.route("10.0.0.0", 24, 2, nullptr, 0)), 0) << c.name;
		EXPECT_EQ(remove(w.route("10.0.0.0", 24, 2, nullptr, 0)), -ESRCH) << c.name << ": was there twice";
		ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	}
}

// Each request breaks one rule, and the record count is compared around each insertion, because a
// request can fail after its record has been allocated.
TEST_F(FibTable, BadRequestsAreRefusedAndLeaveNothing)
{
	w.local_addrs.insert(ip("10.0.0.1"));
	struct {
		const char *name;
		struct fib_route_request cfg;
		int result;
	} cases[] = {
		{"host bits under the mask", w.route("10.0.0.1", 24, 2), -EINVAL},
		{"prefix longer than 32", w.route("10.0.0.0", 33, 2), -EINVAL},
		{"local route with a gateway", w.route("10.0.0.1", 32, 2, "10.0.0.254", NLM_F_CREATE, RTN_LOCAL, RT_SCOPE_HOST),
		 -EINVAL},
		{"scope below the type's", w.route("10.0.0.1", 32, 2, nullptr, NLM_F_CREATE, RTN_LOCAL, RT_SCOPE_LINK), -EINVAL},
		{"unknown device", w.route("10.1.0.0", 16, 9), -ENODEV},
		{"unreachable gateway", w.route("10.2.0.0", 16, 2, "192.0.2.1", NLM_F_CREATE, RTN_UNICAST, RT_SCOPE_UNIVERSE),
		 -ESRCH},
		{"reject type with a device", w.route("10.3.0.0", 16, 2, nullptr, NLM_F_CREATE, RTN_UNREACHABLE), -EINVAL},
		{"no create flag", w.route("10.4.0.0", 16, 2, nullptr, 0), -ENOENT},
	};
	for (auto &c : cases) {
		long before = fib_info_count();
		EXPECT_EQ(insert(c.cfg), c.result) << c.name;
		EXPECT_EQ(fib_info_count(), before) << c.name << ": a record leaked";
	}
	struct fib_lookup_result res;
	// A result of 1 means that no route matched, as distinct from a negative error; the table is
	// still empty.
	EXPECT_EQ(w.lookup(RT_TABLE_MAIN, "10.0.0.1", &res), 1);
}

TEST_F(FibTable, GatewayRouteTakesTheDeviceOfItsGateway)
{
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	ASSERT_EQ(insert(w.route("0.0.0.0", 0, 0, "10.0.0.254", NLM_F_CREATE, RTN_UNICAST, RT_SCOPE_UNIVERSE)), 0);
	struct fib_lookup_result res;
	ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "198.51.100.7", &res), 0);
	EXPECT_EQ(res.prefixlen, 0);
	EXPECT_EQ(fib_res_nh(&res)->dev, eth0);
	EXPECT_EQ(fib_res_nh(&res)->gw, ip("10.0.0.254"));
	// The gateway is a direct neighbour, so the next hop has link scope although the route itself
	// is universal.
	EXPECT_EQ(fib_res_nh(&res)->scope, RT_SCOPE_LINK);
	fib_result_release(&res);
	// The longer prefix wins over the default route.
	ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "10.0.0.20", &res), 0);
	EXPECT_EQ(res.prefixlen, 24);
	EXPECT_EQ(fib_res_nh(&res)->gw, 0u);
	fib_result_release(&res);
}

TEST_F(FibTable, OnlyADeletedRouteThatWasUsedPurgesTheCache)
{
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	ASSERT_EQ(insert(w.route("10.1.0.0", 24, 2)), 0);
	struct fib_lookup_result res;
	ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "10.1.0.5", &res), 0);
	fib_result_release(&res);

	// Insertions may purge as well, so the count is taken after them.
	int before = w.purges;
	ASSERT_EQ(remove(w.route("10.0.0.0", 24, 2, nullptr, 0)), 0);
	EXPECT_EQ(w.purges, before) << "an unused route's delete started a new generation";
	ASSERT_EQ(remove(w.route("10.1.0.0", 24, 2, nullptr, 0)), 0);
	EXPECT_EQ(w.purges, before + 1);
}

// These routes have no device, and a lookup that hits one returns the type's error in place of a
// next hop.
TEST_F(FibTable, RejectRoutesAnswerWithTheirError)
{
	const struct {
		u8 type;
		int error;
	} cases[] = {{RTN_BLACKHOLE, -EINVAL}, {RTN_UNREACHABLE, -EHOSTUNREACH}, {RTN_PROHIBIT, -EACCES}, {RTN_THROW, -EAGAIN}};
	for (auto &c : cases) {
		ASSERT_EQ(insert(w.route("203.0.113.0", 24, 0, nullptr, NLM_F_CREATE, c.type, RT_SCOPE_UNIVERSE)), 0);
		struct fib_lookup_result res;
		EXPECT_EQ(w.lookup(RT_TABLE_MAIN, "203.0.113.1", &res), c.error) << int(c.type);
		// RT_SCOPE_NOWHERE matches any scope on deletion, so the universal route is found. It has
		// to go, since the next case uses the same prefix.
		ASSERT_EQ(remove(w.route("203.0.113.0", 24, 0, nullptr, 0, c.type, RT_SCOPE_NOWHERE)), 0);
	}
}

// Takes an interface down, brings it back, then forces it down. Both calls return how many routes
// changed, here the single one through eth1.
TEST_F(FibTable, DeadNextHopsAreSkippedAndFlushed)
{
	struct netdevice *eth1 = w.add_dev("eth1", 3);
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	ASSERT_EQ(insert(w.route("10.9.0.0", 16, 3)), 0);
	eth1->flags &= ~IFF_UP;
	EXPECT_EQ(fib_nexthops_down(eth1, 0), 1);
	struct fib_lookup_result res;
	// The route is still in the table, but its only next hop is dead, so the lookup goes past it
	// and ends without a match.
	EXPECT_EQ(w.lookup(RT_TABLE_MAIN, "10.9.1.1", &res), 1);
	eth1->flags |= IFF_UP;
	EXPECT_EQ(fib_nexthops_up(eth1), 1);
	ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "10.9.1.1", &res), 0);
	fib_result_release(&res);
	// IFF_UP is set again at this point; the nonzero second argument kills the next hop
	// regardless.
	EXPECT_EQ(fib_nexthops_down(eth1, 2), 1);
	// The flush removes just the dead route and reports how many went.
	EXPECT_EQ(main_tb->tb_flush(main_tb), 1);
	EXPECT_EQ(w.lookup(RT_TABLE_MAIN, "10.0.0.1", &res), 0) << "the live route went too";
	fib_result_release(&res);
}

TEST_F(FibTable, ZonesGrowFrom16To256To1024ThenDouble)
{
	// A zone grows on the insertion after it holds twice its buckets.
	const struct {
		// Total routes after the step and the buckets expected then. Size is checked before a
		// route is added: the 33rd insertion finds 32 routes, not more than twice 16, and the 34th
		// finds 33 and grows the zone. In the same way the 514th finds 513 and the 2050th finds
		// 2049.
		int routes;
		int divisor;
	} steps[] = {{33, 16}, {34, 256}, {513, 256}, {514, 1024}, {2049, 1024}, {2050, 2048}};
	int added = 0;
	for (auto &s : steps) {
		// added carries over between steps, so each step inserts only the difference.
		for (; added < s.routes; added++) {
			char dst[32];
			// Every route gets its own /24, and so its own key in one zone: number 300 becomes
			// 10.1.44.0.
			snprintf(dst, sizeof(dst), "10.%d.%d.0", added / 256, added % 256);
			ASSERT_EQ(insert(w.route(dst, 24, 2)), 0) << dst;
		}
		EXPECT_EQ(fib_hash_zone_divisor(main_tb, 24), s.divisor) << s.routes << " routes";
	}
	// Every prefix is still found after the rehashes.
	for (int i = 0; i < added; i += 97) {
		char dst[32];
		// Looks up a host inside the prefix, and the stride of 97 samples 22 of the 2050 routes.
		snprintf(dst, sizeof(dst), "10.%d.%d.9", i / 256, i % 256);
		struct fib_lookup_result res;
		ASSERT_EQ(w.lookup(RT_TABLE_MAIN, dst, &res), 0) << dst;
		fib_result_release(&res);
	}
	// The default route's zone has a single bucket.
	ASSERT_EQ(insert(w.route("0.0.0.0", 0, 2)), 0);
	// At prefix length 0 there is only one possible key, so more buckets would be of no use.
	EXPECT_EQ(fib_hash_zone_divisor(main_tb, 0), 1);
}

// The prefix is not part of the shared record, so two routes that differ only there use one.
// Priority is part of it, and the third route gets its own.
TEST_F(FibTable, EqualRouteDataSharesOneRecord)
{
	long before = fib_info_count();
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	ASSERT_EQ(insert(w.route("10.1.0.0", 24, 2)), 0);
	EXPECT_EQ(fib_info_count(), before + 1);
	auto other = w.route("10.2.0.0", 24, 2);
	other.priority = 7;
	ASSERT_EQ(insert(other), 0);
	EXPECT_EQ(fib_info_count(), before + 2);
	// The second route still holds the shared record; only the deletion of that route frees it.
	ASSERT_EQ(remove(w.route("10.0.0.0", 24, 2, nullptr, 0)), 0);
	EXPECT_EQ(fib_info_count(), before + 2) << "a record still in use went";
	ASSERT_EQ(remove(w.route("10.1.0.0", 24, 2, nullptr, 0)), 0);
	EXPECT_EQ(fib_info_count(), before + 1);
}

// The result is 1 when the source is reached directly through the receiving device, 0 when it is
// accepted otherwise, and -EINVAL when it is filtered. One of the two settings alone is not enough
// to filter.
TEST_F(FibTable, SourceCheckFiltersOnlyWhenTheDeviceAndAllAskForIt)
{
	struct netdevice *eth1 = w.add_dev("eth1", 3);
	// Lives on this test's stack while w outlasts the test body, so it is unhooked from the device
	// at the end.
	struct inet_ifaddr addr1 = {};
	addr1.ifa_local = ip("198.51.100.1");
	((struct in_device *)eth1->ip_ptr)->ifa_list = &addr1;
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	const struct {
		const char *name;
		const char *src;
		struct netdevice *dev;
		int dev_rpf, all_rpf;
		int result;
	} cases[] = {
		{"the source's own device", "10.0.0.5", eth0, 1, 1, 1},
		{"another device, filtering", "10.0.0.5", eth1, 1, 1, -EINVAL},
		{"another device, only the device asks", "10.0.0.5", eth1, 1, 0, 0},
		{"another device, only all asks", "10.0.0.5", eth1, 0, 1, 0},
		{"no route back, filtering", "192.0.2.1", eth1, 1, 1, -EINVAL},
		{"no route back, not filtering", "192.0.2.1", eth1, 0, 0, 0},
	};
	for (auto &c : cases) {
		((struct in_device *)c.dev->ip_ptr)->cnf.data[IPV4_DEVCONF_RP_FILTER - 1] = c.dev_rpf;
		// Setting numbers start at 1 and the array at 0, hence the subtraction.
		w.all_conf[IPV4_DEVCONF_RP_FILTER - 1] = c.all_rpf;
		u32 spec_dst = 0;
		EXPECT_EQ(fib_check_source(ip(c.src), ip("10.0.0.1"), 0, 0, c.dev, &spec_dst), c.result) << c.name;
	}
	((struct in_device *)eth1->ip_ptr)->ifa_list = nullptr;
}

// Two default routes share a prefix, the second appended behind the first. The lookup alone would
// take the first; fib_pick_default then looks at the neighbour state of each gateway.
TEST_F(FibTable, DefaultRouteMovesToTheNextGatewayWhenArpFails)
{
	ASSERT_EQ(insert(w.route("10.0.0.0", 24, 2)), 0);
	ASSERT_EQ(insert(w.route("0.0.0.0", 0, 0, "10.0.0.1", NLM_F_CREATE, RTN_UNICAST, RT_SCOPE_UNIVERSE)), 0);
	ASSERT_EQ(insert(w.route("0.0.0.0", 0, 0, "10.0.0.2", NLM_F_CREATE | NLM_F_APPEND, RTN_UNICAST, RT_SCOPE_UNIVERSE)),
		  0);
	// Runs the lookup and then the choice among defaults, and reads the gateway before the release
	// gives the route back.
	auto chosen = [&] {
		struct flow_key key = {};
		key.dst = ip("203.0.113.9");
		struct fib_lookup_result res = {};
		EXPECT_EQ(ipv4_fib_lookup(&w.net, &key, &res), 0);
		fib_pick_default(&w.net, &key, &res);
		u32 gw = fib_res_nh(&res)->gw;
		fib_result_release(&res);
		return gw;
	};
	const struct {
		const char *name;
		// Neighbour states given to the two gateways: 0x02 for one that answers, 0x20 for one that
		// failed.
		u8 first, second;
		const char *gw;
	} cases[] = {
		{"both reachable", 0x02, 0x02, "10.0.0.1"},
		{"first failed", 0x20, 0x02, "10.0.0.2"},
		{"both failed: the lookup's own stays", 0x20, 0x20, "10.0.0.1"},
	};
	for (auto &c : cases) {
		w.gw_state[ip("10.0.0.1")] = c.first;
		w.gw_state[ip("10.0.0.2")] = c.second;
		EXPECT_EQ(chosen(), ip(c.gw)) << c.name;
	}
}

TEST_F(FibTable, MultipathSharesByWeight)
{
	struct netdevice *eth1 = w.add_dev("eth1", 3);
	(void)eth1;
	// Two entries: through eth0 with weight 1, through eth1 with weight 3.
	struct rtnexthop hops[2] = {{8, 0, 0, 2}, {8, 0, 2, 3}};
	auto cfg = w.route("10.8.0.0", 16);
	cfg.multipath = hops;
	cfg.multipath_len = sizeof(hops);
	ASSERT_EQ(insert(cfg), 0);
	int picks[2] = {};
	// The weights add up to 4, so 40 picks are ten full rounds and give exactly 10 and 30.
	for (int i = 0; i < 40; i++) {
		struct fib_lookup_result res;
		ASSERT_EQ(w.lookup(RT_TABLE_MAIN, "10.8.1.1", &res), 0);
		ASSERT_EQ(res.fi->nhs, 2);
		fib_pick_multipath(nullptr, &res);
		picks[res.nh_sel]++;
		fib_result_release(&res);
	}
	EXPECT_EQ(picks[0], 10);
	EXPECT_EQ(picks[1], 30);
	// A block with a cut entry is refused.
	auto bad = w.route("10.9.0.0", 16);
	bad.multipath = hops;
	// Leaves 14 bytes: the first entry takes 8, and the second claims 8 with only 6 left.
	bad.multipath_len = sizeof(hops) - 2;
	long before = fib_info_count();
	EXPECT_EQ(insert(bad), -EINVAL);
	EXPECT_EQ(fib_info_count(), before);
}

} // namespace
