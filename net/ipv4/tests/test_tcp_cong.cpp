// The congestion-control registry (refusals, the default, the allowed
// list and its parsing, per-socket choice) and reno's growth.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/capability.h>
#include <fake_kmod.h>
#include "tcp_fakes.h"

namespace {

// Returns the names marked selectable, in registry order, as text that can be compared in one
// step. The std::string is built from buf before buf goes out of scope.
std::string allowed()
{
	char buf[2048];
	tcp_format_allowed_congestion_list(buf, sizeof(buf));
	return buf;
}

std::string available()
{
	char buf[2048];
	tcp_format_available_congestion_list(buf, sizeof(buf));
	return buf;
}

std::string default_name()
{
	char name[TCP_CC_NAME_MAX];
	tcp_cc_default_name(name);
	return name;
}

// The registry as start-up leaves it: reno, then cubic made the default.
struct CongRegistry : ::testing::Test {
	// The operations structures are globals whose flags the tests change through the allowed list
	// and the default, so both are set again here before registering. ASSERT stops a test whose
	// starting registry would be wrong.
	void SetUp() override
	{
		host_caps = ~0ul;
		host_going_module = nullptr;
		tcp_reno.flags = TCP_CONG_NON_RESTRICTED;
		// Cubic starts without the mark, so its place in the allowed list comes from being made
		// the default.
		cubic_ops.flags = 0;
		ASSERT_EQ(tcp_register_reno(), 0);
		ASSERT_EQ(cubic_register(), 0);
		ASSERT_EQ(tcp_set_default_congestion_by_name("cubic"), 0);
		// Cleared last, so that messages and module requests from the set-up are not counted in a
		// test's own checks.
		host_log.clear();
		module_requests.clear();
	}
	void TearDown() override
	{
		// Takes the head entry until the list is empty, which also removes entries a test added
		// itself. The loop ends only because unregistering unlinks the entry.
		while (!list_empty(&tcp_cc_registry))
			tcp_unregister_congestion_control(
				list_entry(tcp_cc_registry.next, struct congestion_ops, link));
		host_caps = ~0ul;
		host_going_module = nullptr;
	}
};

TEST_F(CongRegistry, StartUpOrderAndLists)
{
	EXPECT_EQ(default_name(), "cubic");
	EXPECT_EQ(available(), "cubic reno");
	EXPECT_EQ(allowed(), "cubic reno");
	// Eight bytes hold seven characters and the terminator, so "cubic reno" is cut after the "r".
	char small[8];
	tcp_format_available_congestion_list(small, sizeof(small));
	EXPECT_STREQ(small, "cubic r") << "a short buffer cuts the list and stays terminated";
}

TEST_F(CongRegistry, RegistrationRefusals)
{
	static struct congestion_ops no_grow = {.loss_threshold = tcp_reno_ssthresh, .name = "nogrow"};
	static struct congestion_ops no_loss = {.grow_window = tcp_reno_cong_avoid, .name = "noloss"};
	// A separate structure carrying a registered name: the refusal is by name, not by address.
	static struct congestion_ops reno_again = {
		.loss_threshold = tcp_reno_ssthresh, .grow_window = tcp_reno_cong_avoid, .name = "reno"};
	struct Case {
		struct congestion_ops *ca;
		int err;
		const char *message;
	} cases[] = {
		{&no_grow, -EINVAL, "<3>TCP nogrow does not implement required ops\n"},
		{&no_loss, -EINVAL, "<3>TCP noloss does not implement required ops\n"},
		{&reno_again, -EEXIST, "<5>TCP reno already registered\n"},
	};
	for (const Case &c : cases) {
		host_log.clear();
		EXPECT_EQ(tcp_register_congestion_control(c.ca), c.err) << c.ca->name;
		EXPECT_EQ(host_log, c.message);
		EXPECT_EQ(available(), "cubic reno") << "the registry is unchanged after " << c.ca->name;
	}
}

TEST_F(CongRegistry, AllowedListParsing)
{
	struct Case {
		const char *text;
		int err;
		const char *allowed;
	} cases[] = {
		{"reno cubic", 0, "cubic reno"}, // listed in registry order
		{"cubic  reno", 0, "cubic"},     // two blanks end the list
		{" cubic reno", 0, ""},          // a leading blank clears every mark
		{"reno", 0, "reno"},
		{"cubic ", 0, "cubic"},
		{"nope", -ENOENT, "cubic reno"},
		{"cubic nope", -ENOENT, "cubic reno"}, // nothing changes on an unknown name
	};
	for (const Case &c : cases) {
		// Each row starts with both marked. Without this, marks left by the row before would
		// decide what the -ENOENT rows see.
		ASSERT_EQ(tcp_set_allowed_congestion_list((char *)"cubic reno"), 0);
		char text[64];
		snprintf(text, sizeof(text), "%s", c.text);
		EXPECT_EQ(tcp_set_allowed_congestion_list(text), c.err) << '"' << c.text << '"';
		EXPECT_EQ(allowed(), c.allowed) << '"' << c.text << '"';
	}
	EXPECT_EQ(available(), "cubic reno");
	EXPECT_EQ(default_name(), "cubic");
}

TEST_F(CongRegistry, DefaultByName)
{
	host_caps = 0;
	EXPECT_EQ(tcp_set_default_congestion_by_name("nope"), -ENOENT);
	EXPECT_TRUE(module_requests.empty()) << "no module request without capability 16";
	host_caps = 1ul << CAP_SYS_MODULE;
	EXPECT_EQ(tcp_set_default_congestion_by_name("nope"), -ENOENT);
	// The list holds exactly one entry, so the earlier attempt without the capability added
	// nothing. The name asked for gets the prefix "tcp_", and the result is still -ENOENT because
	// the request brought in no such control.
	EXPECT_EQ(module_requests, std::vector<std::string>{"tcp_nope"});
	EXPECT_EQ(default_name(), "cubic");

	// The new default is moved to the head and made selectable.
	ASSERT_EQ(tcp_set_allowed_congestion_list((char *)" "), 0);
	// Both marks were just cleared, so reno's comes from this call, while cubic stays registered
	// but unmarked.
	EXPECT_EQ(tcp_set_default_congestion_by_name("reno"), 0);
	EXPECT_EQ(default_name(), "reno");
	EXPECT_EQ(available(), "reno cubic");
	EXPECT_EQ(allowed(), "reno");
}

TEST_F(CongRegistry, SocketChoiceKeptAtEstablishment)
{
	tcp_test_sock s;
	// With no capabilities, reno can be chosen only because it is marked non-restricted.
	host_caps = 0;
	EXPECT_EQ(tcp_cc_select(s.sk(), "reno"), 0);
	EXPECT_EQ(tcp_cc_select(s.sk(), "nope"), -ENOENT);
	EXPECT_EQ(s.conn->csk.cc_ops, &tcp_reno) << "a refused choice keeps the control";
	tcp_cc_assign(s.sk());
	EXPECT_EQ(s.conn->csk.cc_ops, &tcp_reno) << "a choice made before connecting is kept";

	tcp_test_sock fresh;
	tcp_cc_assign(fresh.sk());
	EXPECT_EQ(fresh.conn->csk.cc_ops, &cubic_ops) << "no choice: the default";
	EXPECT_EQ(fresh.conn->csk.cc_private[11], 32u) << "cubic was started";
}

TEST_F(CongRegistry, RestrictedChoices)
{
	ASSERT_EQ(tcp_set_allowed_congestion_list((char *)" "), 0);
	tcp_test_sock s;
	host_caps = 0;
	EXPECT_EQ(tcp_cc_select(s.sk(), "cubic"), -EPERM) << "even the default is restricted now";
	EXPECT_EQ(tcp_cc_select(s.sk(), "reno"), -EPERM);
	EXPECT_EQ(s.conn->csk.cc_ops, &tcp_init_congestion_ops);
	// Assignment does not look at the mark, unlike selection. The socket still has its initial
	// operations, so it takes the default.
	tcp_cc_assign(s.sk());
	EXPECT_EQ(s.conn->csk.cc_ops, &cubic_ops) << "new connections still get the default";

	host_caps = 1ul << CAP_NET_ADMIN;
	EXPECT_EQ(tcp_cc_select(s.sk(), "reno"), 0);
	EXPECT_EQ(s.conn->csk.cc_ops, &tcp_reno);
}

TEST_F(CongRegistry, ModuleGoingAway)
{
	// Static, because the registry links to it until TearDown. Its own address serves as a
	// distinct, non-null owner.
	static struct congestion_ops going = {
		.flags = TCP_CONG_NON_RESTRICTED,
		.loss_threshold = tcp_reno_ssthresh,
		.grow_window = tcp_reno_cong_avoid,
		.name = "going",
		.owner = (struct module *)&going,
	};
	ASSERT_EQ(tcp_register_congestion_control(&going), 0);
	ASSERT_EQ(tcp_set_default_congestion_by_name("going"), 0);
	host_going_module = going.owner;

	tcp_test_sock s;
	EXPECT_EQ(tcp_cc_select(s.sk(), "going"), -EBUSY);
	EXPECT_EQ(s.conn->csk.cc_ops, &tcp_init_congestion_ops);
	// As the default, "going" heads the list, so assignment has to pass over it to reach cubic.
	tcp_cc_assign(s.sk());
	EXPECT_EQ(s.conn->csk.cc_ops, &cubic_ops) << "a going module is skipped";

	host_going_module = nullptr;
	// The count is compared with its value here, not with zero, so references taken earlier do not
	// matter.
	int refs = host_module_refs;
	EXPECT_EQ(tcp_cc_select(s.sk(), "going"), 0);
	EXPECT_EQ(host_module_refs, refs + 1);
	tcp_cc_drop(s.sk());
	EXPECT_EQ(host_module_refs, refs);
}

TEST(Reno, Thresholds)
{
	struct Case {
		u32 cwnd, ssthresh;
		// The loss threshold is half the window but at least 2: 9 gives 4, while 3 and 1 both give
		// 2. The floor is half of ssthresh with no such minimum, so 0 stays 0.
		u32 loss_threshold, floor;
	} cases[] = {{3, 10, 2, 5}, {9, 7, 4, 3}, {1, 2, 2, 1}, {100, 0, 50, 0}};
	for (const Case &c : cases) {
		tcp_test_sock s;
		s.conn->cwnd = c.cwnd;
		s.conn->ssthresh = c.ssthresh;
		EXPECT_EQ(tcp_reno_ssthresh(s.sk()), c.loss_threshold) << "cwnd " << c.cwnd;
		EXPECT_EQ(tcp_reno_min_cwnd(s.sk()), c.floor) << "ssthresh " << c.ssthresh;
	}
}

TEST(Reno, SlowStart)
{
	// Credit builds up in cwnd_cnt, and a full window of it is exchanged for one segment. In the
	// carrying row 8 + 4 = 12, which pays 10 for a window of 11 and leaves 2. In the doubled row
	// 20 credits pay 10, and the remaining 10 fall short of the new window of 11. The 535 row is
	// one byte short of a 536-byte segment.
	struct Case {
		const char *what;
		int abc, max_ssthresh;
		u32 cwnd, cwnd_cnt, abc_bytes;
		u32 want_cwnd, want_cnt;
	} cases[] = {
		{"plain: doubles per window", 0, 0, 10, 0, 0, 11, 0},
		{"limited slow start adds max/2", 0, 8, 10, 0, 0, 10, 4},
		{"limited, counter carries", 0, 8, 10, 8, 0, 11, 2},
		{"abc: under one segment acknowledged", 1, 0, 10, 0, 535, 10, 0},
		{"abc 2: two segments count double", 2, 0, 10, 0, 2 * 536, 11, 10},
	};
	for (const Case &c : cases) {
		sysctl_tcp_abc = c.abc;
		sysctl_tcp_max_ssthresh = c.max_ssthresh;
		tcp_test_sock s;
		s.conn->cwnd = c.cwnd;
		s.conn->cwnd_cnt = c.cwnd_cnt;
		s.conn->abc_bytes = c.abc_bytes;
		tcp_slow_start(s.tp());
		EXPECT_EQ(s.conn->cwnd, c.want_cwnd) << c.what;
		EXPECT_EQ(s.conn->cwnd_cnt, c.want_cnt) << c.what;
	}
	// These settings are global and would carry over into later tests. The loop uses EXPECT, so a
	// failed row still reaches the reset.
	sysctl_tcp_abc = 0;
	sysctl_tcp_max_ssthresh = 0;
}

TEST(Reno, AvoidanceAndWindowLimit)
{
	tcp_test_sock s;
	s.conn->cwnd = 10;
	// A window above ssthresh puts the socket in congestion avoidance rather than slow start.
	s.conn->ssthresh = 5;
	// Application-limited (more than reordering left unused): no growth.
	tcp_reno_cong_avoid(s.sk(), 0, 5);
	EXPECT_EQ(s.conn->cwnd_cnt, 0u);
	// One segment per window of ACKs.
	for (int i = 0; i < 10; i++)
		tcp_reno_cong_avoid(s.sk(), 0, 10);
	EXPECT_EQ(s.conn->cwnd, 10u);
	// Ten calls only fill the counter to 10; the eleventh finds it full, adds the segment and
	// clears it.
	tcp_reno_cong_avoid(s.sk(), 0, 10);
	EXPECT_EQ(s.conn->cwnd, 11u);
	EXPECT_EQ(s.conn->cwnd_cnt, 0u);
	s.conn->cwnd_clamp = 11;
	// At window 11 a round takes twelve calls, so thirty would be enough to grow if the clamp did
	// not stop it.
	for (int i = 0; i < 30; i++)
		tcp_reno_cong_avoid(s.sk(), 0, 11);
	EXPECT_EQ(s.conn->cwnd, 11u) << "the clamp holds";

	// What matters is the unused part of the window. With 10 - 7 = 3 left the socket still counts
	// as limited, with 4 it does not. The offload rows allow more: 10 left of 40 is limited, 20 is
	// not. The last row differs from the first offload row only in route_caps, which alone turns
	// the answer to 0.
	struct Case {
		const char *what;
		u32 cwnd, in_flight;
		int route_caps, seg_kind;
		u32 seg_max;
		int limited;
	} cases[] = {
		{"all in flight", 10, 10, 0, 0, 0, 1},
		{"left within reordering", 10, 7, 0, 0, 0, 1},
		{"left beyond reordering", 10, 6, 0, 0, 0, 0},
		{"offload may be deferring", 40, 30, 1 << 16, 1, 65536, 1},
		{"offload, too much left", 40, 20, 1 << 16, 1, 65536, 0},
		{"no offload on the route", 40, 30, 0, 1, 65536, 0},
	};
	for (const Case &c : cases) {
		tcp_test_sock t;
		t.conn->cwnd = c.cwnd;
		t.conn->sk.route_caps = c.route_caps;
		t.conn->sk.seg_kind = c.seg_kind;
		t.conn->sk.seg_max_size = c.seg_max;
		EXPECT_EQ(tcp_is_cwnd_limited(t.sk(), c.in_flight), c.limited) << c.what;
	}
}

} // namespace
