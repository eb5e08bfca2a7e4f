// Policy rules: the default rules, priorities of new rules, goto rules,
// deletion and the lookups that run through them.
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

// A rule request with its own storage for attribute values. The setters return the record itself,
// so a request can be written as one chained expression.
struct rule_msg {
	struct fib_rule_hdr h = {};
	struct fib_rule_attrs tb = {};
	u32 vals[FRA_MAX + 1] = {};
	char name[16] = {};

	// A zero action or table in a deletion leaves that field out of the match, which is why the
	// tests delete with rule_msg(0) and a priority or a table.
	rule_msg(u8 action, u32 table = 0) { h.family = 2, h.action = action, h.table = table; }
	// The attributes point into the record itself: a copy points into the copy.
	rule_msg(const rule_msg &o) : h(o.h), tb(o.tb)
	{
		memcpy(vals, o.vals, sizeof(vals));
		memcpy(name, o.name, sizeof(name));
		// The copied tb still points into o. The case tables below are filled from temporaries, so
		// without this step their attributes would point at dead objects.
		for (int t = 0; t <= FRA_MAX; t++) {
			if (o.tb.a[t] == &o.vals[t])
				tb.a[t] = &vals[t];
			else if (o.tb.a[t] == o.name)
				tb.a[t] = name;
		}
	}
	rule_msg &u32_attr(int type, u32 v)
	{
		vals[type] = v;
		tb.a[type] = &vals[type];
		tb.len[type] = 4;
		return *this;
	}
	rule_msg &ifname(const char *n)
	{
		// At most 15 characters are copied, which leaves the last byte zero as the terminator. The
		// length below counts that terminator, so names must fit in 15 characters.
		strncpy(name, n, 15);
		tb.a[FRA_IFNAME] = name;
		tb.len[FRA_IFNAME] = strlen(n) + 1;
		return *this;
	}
	// The prefix length goes into the header unchecked, so a test can ask for 33.
	rule_msg &src(const char *a, int len)
	{
		h.src_len = len;
		return u32_attr(FRA_SRC, ip(a));
	}
};

// The members initialise in this order: eth0 and ops both come out of w, so w has to stay first.
struct FibRules : ::testing::Test {
	fib_world w;
	struct netdevice *eth0 = w.add_dev("eth0", 2);
	struct fib_rules_family *ops = fib_rules_ops_of(&w.net, 2);

	// Gives the priorities in list order, without sorting, so the tests also see where a rule was
	// inserted.
	std::vector<u32> priorities()
	{
		std::vector<u32> p;
		struct fib_policy_rule *r;
		list_for_each_entry(r, &ops->rules_list, list) p.push_back(r->pref);
		return p;
	}
	int add(const rule_msg &m) { return fib_rule_new(&w.net, &m.h, &m.tb); }
	int del(const rule_msg &m) { return fib_rule_del(&w.net, &m.h, &m.tb); }
	// The table that answers a flow, or the lookup's error.
	int route_table(const char *dst, const char *src = "0.0.0.0", int iif = 0)
	{
		struct flow_key key = {};
		key.dst = ip(dst);
		key.src = ip(src);
		key.iif = iif;
		// Zeroed because the release below runs after failed lookups too.
		struct fib_lookup_result res = {};
		int err = ipv4_fib_lookup(&w.net, &key, &res);
		// The rule is read only on success. Errors are negative and so can't be taken for a table
		// number.
		int table = err ? err : (int)res.rule->table;
		fib_result_release(&res);
		return table;
	}
	// Adds the route through eth0, index 2. A failed ASSERT here leaves only this helper; the
	// calling test goes on.
	void route_in(u32 table, const char *dst, int len)
	{
		struct fib_route_request cfg = w.route(dst, len, 2);
		cfg.table = table;
		struct fib_route_table *tb = w.table(table);
		ASSERT_EQ(tb->tb_insert(tb, &cfg), 0);
	}
};

// A rule without a priority goes just ahead of the first rule after the local one: 32766 gives
// 32765, and the next new rule gets 32764.
TEST_F(FibRules, DefaultsAndTheNextFreePriority)
{
	EXPECT_EQ(priorities(), (std::vector<u32>{0, 32766, 32767}));
	ASSERT_EQ(add(rule_msg(FR_ACT_TO_TBL, 100)), 0);
	ASSERT_EQ(add(rule_msg(FR_ACT_TO_TBL, 101)), 0);
	EXPECT_EQ(priorities(), (std::vector<u32>{0, 32764, 32765, 32766, 32767}));
	// Equal priorities keep their arrival order.
	ASSERT_EQ(add(rule_msg(FR_ACT_TO_TBL, 102).u32_attr(FRA_PRIORITY, 32765)), 0);
	struct fib_policy_rule *r;
	std::vector<u32> tables;
	list_for_each_entry(r, &ops->rules_list, list) tables.push_back(r->table);
	// Tables 100 and 102 both sit at 32765; 102 came later and stands behind.
	EXPECT_EQ(tables, (std::vector<u32>{255, 101, 100, 102, 254, 253}));
}

TEST_F(FibRules, BadRulesAreRefused)
{
	const struct {
		const char *name;
		rule_msg m;
		int result;
	} cases[] = {
		{"goto backwards", rule_msg(FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).u32_attr(FRA_GOTO, 50), -EINVAL},
		{"goto to itself", rule_msg(FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100).u32_attr(FRA_GOTO, 100), -EINVAL},
		{"goto without target", rule_msg(FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 100), -EINVAL},
		{"target without goto", rule_msg(FR_ACT_TO_TBL, 5).u32_attr(FRA_GOTO, 200), -EINVAL},
		{"source length without source", [] {
			 rule_msg m(FR_ACT_TO_TBL, 5);
			 // Set by hand, because src() would add the address along with the length.
			 m.h.src_len = 8;
			 return m;
		 }(), -EINVAL},
		{"prefix longer than 32", rule_msg(FR_ACT_TO_TBL, 5).src("10.0.0.0", 33), -EINVAL},
		{"TOS outside the routing bits", [] {
			 rule_msg m(FR_ACT_TO_TBL, 5);
			 m.h.tos = 0x01;
			 return m;
		 }(), -EINVAL},
		{"unknown family", [] {
			 rule_msg m(FR_ACT_TO_TBL, 5);
			 m.h.family = 10;
			 return m;
		 }(), -EAFNOSUPPORT},
	};
	for (auto &c : cases) {
		EXPECT_EQ(add(c.m), c.result) << c.name;
		// The three default rules must be all that is left, so a refused rule was not linked in
		// before its check failed.
		EXPECT_EQ(priorities().size(), 3u) << c.name;
	}
}

TEST_F(FibRules, DeletionKeepsTheLocalRule)
{
	EXPECT_EQ(del(rule_msg(0).u32_attr(FRA_PRIORITY, 0)), -EPERM);
	EXPECT_EQ(del(rule_msg(0).u32_attr(FRA_PRIORITY, 1234)), -ENOENT);
	route_in(RT_TABLE_MAIN, "10.0.0.0", 24);
	EXPECT_EQ(route_table("10.0.0.1"), 254);
	// Names only the table, and the rule at 32766 is found by that alone.
	ASSERT_EQ(del(rule_msg(0, RT_TABLE_MAIN)), 0);
	EXPECT_EQ(priorities(), (std::vector<u32>{0, 32767}));
	// The route is still in the main table, but no rule leads there any more.
	EXPECT_EQ(route_table("10.0.0.1"), -ESRCH) << "the main table still answered";
}

// A goto may be added before its target exists. Until then lookups pass over it to the next rule,
// and unresolved_rules counts it.
TEST_F(FibRules, GotoWaitsForItsTarget)
{
	route_in(RT_TABLE_MAIN, "10.0.0.0", 24);
	route_in(50, "10.0.0.0", 24);
	ASSERT_EQ(add(rule_msg(FR_ACT_GOTO).u32_attr(FRA_PRIORITY, 10).u32_attr(FRA_GOTO, 20)), 0);
	EXPECT_EQ(ops->unresolved_rules, 1);
	EXPECT_EQ(route_table("10.0.0.1"), 254) << "an unresolved goto was followed";
	// A rule at 15 is jumped over once the target exists.
	ASSERT_EQ(add(rule_msg(FR_ACT_UNREACHABLE).u32_attr(FRA_PRIORITY, 15)), 0);
	// The goto at 10 still has no target, so the lookup falls through to the rule at 15 and gets
	// its error.
	EXPECT_EQ(route_table("10.0.0.1"), -ENETUNREACH);
	ASSERT_EQ(add(rule_msg(FR_ACT_TO_TBL, 50).u32_attr(FRA_PRIORITY, 20)), 0);
	EXPECT_EQ(ops->unresolved_rules, 0);
	// The goto now jumps from 10 to 20, past the unreachable rule at 15.
	EXPECT_EQ(route_table("10.0.0.1"), 50);
	// Deleting the target leaves the goto unresolved again.
	ASSERT_EQ(del(rule_msg(0, 50).u32_attr(FRA_PRIORITY, 20)), 0);
	EXPECT_EQ(ops->unresolved_rules, 1);
	EXPECT_EQ(route_table("10.0.0.1"), -ENETUNREACH);
}

// Follows one destination through a source selector at 100 and an inverted interface rule at 200.
// The same route is in tables 60, 61 and main, so the table that answers shows which rule matched.
TEST_F(FibRules, SelectorsAndInversion)
{
	route_in(RT_TABLE_MAIN, "10.0.0.0", 24);
	route_in(60, "10.0.0.0", 24);
	route_in(61, "10.0.0.0", 24);
	ASSERT_EQ(add(rule_msg(FR_ACT_TO_TBL, 60).u32_attr(FRA_PRIORITY, 100).src("192.0.2.0", 24)), 0);
	// Inverted, a rule on an absent interface matches every flow.
	rule_msg inv(FR_ACT_TO_TBL, 61);
	// No device called eth7 exists yet; the rule is accepted by name and tied to an interface
	// later.
	inv.u32_attr(FRA_PRIORITY, 200).ifname("eth7");
	inv.h.flags = FIB_RULE_INVERT;
	ASSERT_EQ(add(inv), 0);
	const struct {
		const char *src;
		int iif;
		int table;
	} cases[] = {
		{"192.0.2.9", 0, 60}, {"192.0.3.9", 0, 61}, {"192.0.3.9", 7, 61},
	};
	for (auto &c : cases)
		EXPECT_EQ(route_table("10.0.0.1", c.src, c.iif), c.table) << c.src << " from " << c.iif;
	struct netdevice *eth7 = w.add_dev("eth7", 7);
	// Ties the waiting rule to the new device. From then on a flow from interface 7 meets the
	// selector, the inversion turns that into a mismatch, and the main table answers.
	fib_rules_device_change(&w.net, eth7, 1);
	EXPECT_EQ(route_table("10.0.0.1", "192.0.3.9", 7), 254) << "the inverted rule matched its own interface";
	EXPECT_EQ(route_table("10.0.0.1", "192.0.3.9", 3), 61);
	// Removing the device unties the rule again, so even index 7 counts as a different interface.
	fib_rules_device_change(&w.net, eth7, 0);
	EXPECT_EQ(route_table("10.0.0.1", "192.0.3.9", 7), 61);
}

} // namespace
