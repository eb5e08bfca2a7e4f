// The IPv4 rule engine over the tables core: blob validation, the walk of
// packets through a table, the rule socket options and their 32-bit form.
#include "ipt_fixture.h"
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/netfilter.h>
#include <gtest/gtest.h>
#include "host_shims.h"
#include <asm/pda.h>

extern struct x8664_pda host_pda;

namespace {

// Bits 1, 2 and 3 are set. The rule index arrays follow the same numbering, so a hook outside this
// mask normally carries -1 in them.
constexpr u32 FILTER_HOOKS = 0xE; // local input, forwarding, local output

struct xt_table acltest_template = {.name = "acltest", .served_hooks = FILTER_HOOKS, .family = 2};
// Registered once and then shared by the tests, so the rules one test installs are still in place
// when the next begins. A test that installs nothing works on whatever rules it finds; a test that
// checks counters installs its own blob first.
struct xt_table *acltest;

// Hands out two static slots in turn, so a returned device keeps its name through one further call
// and is overwritten by the second.
struct netdevice *dev_named(const char *name)
{
	static struct netdevice devs[2];
	static int next;
	struct netdevice *d = &devs[next++ % 2];
	memset(d->name, 0, sizeof(d->name));
	// The memset above plus the size minus one keep the last byte zero, so an overlong name is cut
	// but still terminated.
	strncpy(d->name, name, sizeof(d->name) - 1);
	return d;
}

class Engine : public ::testing::Test {
protected:
	// Runs before each test. The capability, the log and the list of requested modules start
	// afresh, but neither the installed rules nor the current processor number is reset, so a test
	// that changes the processor puts it back to 0 itself.
	void SetUp() override
	{
		ipt_test_start();
		fake_capable = true;
		// The pointer outlives the fixture object, which is built anew for each test, so the table
		// is registered by the first test alone.
		if (!acltest) {
			blob b = filter_blob();
			replace r = make_replace("acltest", b, FILTER_HOOKS, filter_start, filter_policy, 0, nullptr);
			acltest = ipt_register_table(&fake_net, &acltest_template, r.req());
			ASSERT_FALSE(IS_ERR(acltest)) << PTR_ERR(acltest);
		}
		// Cleared after registration, so tests that compare the whole log or module list see just
		// what they caused themselves.
		host_log.clear();
		fake_module_requests().clear();
	}

	struct ipt_table_summary info()
	{
		struct ipt_table_summary s = {};
		strcpy(s.name, "acltest");
		int len = sizeof(s);
		EXPECT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len), 0);
		return s;
	}

	// Installs b; the counters the old rules had come back in old.
	int install(blob &b, const int *start, const int *policy, std::vector<struct ipt_counter_record> *old = nullptr,
		    u32 served = FILTER_HOOKS)
	{
		// A replace must state how many rules are installed now, not how many the new blob has; a
		// wrong count is refused with -EAGAIN. The size is therefore asked for right before the
		// request is built.
		std::vector<struct ipt_counter_record> buf(info().num_entries);
		replace r = make_replace("acltest", b, served, start, policy, (u32)buf.size(), buf.data());
		int err = set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size());
		if (old)
			*old = buf;
		return err;
	}

	// The rules as read back, with their counters.
	std::vector<u8> entries(bool compat = false)
	{
		// The size is asked for in the same width as the rules are read, because the same rules
		// take fewer bytes in the 32-bit layout and a request with another size is refused with
		// -EAGAIN.
		struct ipt_table_summary s = {};
		strcpy(s.name, "acltest");
		int len = sizeof(s);
		EXPECT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len, compat), 0);
		unsigned int header = compat ? IPT_RULES_HEADER32 : sizeof(struct ipt_rules_request);
		std::vector<u8> buf(header + s.size);
		// The native request type serves both widths for name and size; what differs is where the
		// rules begin, which header accounts for.
		auto *req = (struct ipt_rules_request *)buf.data();
		strcpy(req->name, "acltest");
		req->size = s.size;
		len = (int)buf.size();
		EXPECT_EQ(get_opt(IPT_SO_GET_ENTRIES, buf.data(), &len, compat), 0);
		// Without the header the result starts at rule 0, so the offsets of the blob that was
		// installed index straight into it.
		return std::vector<u8>(buf.begin() + header, buf.end());
	}

	// Sends the packet through the shared table with no output device. A null in leaves out the
	// input device as well.
	unsigned int walk(fake_packet &p, unsigned int hook = NF_INET_LOCAL_IN, const char *in = "eth0")
	{
		return ipt_do_table(&p.skb, hook, in ? dev_named(in) : nullptr, nullptr, acltest);
	}
};

// Rule indexes by hook number for chain_blob. Hook 1 runs from rule 0 to its policy at rule 3;
// hooks 2 and 3 have a single rule that is both start and policy.
const int chain_start[5] = {-1, 0, 4, 5, -1}, chain_policy[5] = {-1, 3, 4, 5, -1};

// hook 1: [0] jump to the chain, [1] udp 9 drop, [2] udp 7 accept (not reached
// when the chain drops), [3] policy; [4], [5] the other hooks; [6] chain head,
// [7] chain rule, [8] return; [9] end.
blob chain_blob(rule chain_rule, bool go_to = false, unsigned int align = 8)
{
	blob b;
	b.align = align;
	// The verdict is a placeholder: the chain's offset is not known until the rules before it have
	// been added.
	b.add(verdict_rule(0));
	b.add(udp_rule(9, IPT_V_DROP));
	b.add(udp_rule(7, IPT_V_ACCEPT));
	b.add(verdict_rule(IPT_V_DROP));
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(error_rule("chain"));
	b.add(chain_rule);
	b.add(verdict_rule(IPT_V_RETURN));
	b.add(error_rule("ERROR"));
	// A jump verdict is a byte offset into the blob, not a rule index. It points at rule 7, the
	// first real rule of the chain, and not at the head in rule 6.
	b.set_verdict(0, (s32)b.offsets[7]);
	// With this flag the walk keeps no place to come back to, so the return in rule 8 ends at the
	// hook's policy, rule 3, instead of resuming at rule 1.
	if (go_to)
		b.at(0)->flags |= IPT_F_GOTO;
	return b;
}

// One way to spoil a good filter blob. mutate may change the blob, the hook arrays or the claimed
// rule count; a count left at -1 keeps the true one. A null log means the log is not checked.
struct blob_case {
	const char *what;
	void (*mutate)(blob &b, int *start, int *policy, int *num);
	int err;
	const char *log; // a line the refusal prints, if any
};

// Accepts any ports and looks at no flags or options, so inv is the one field that can make the
// data invalid.
ext tcp_ext(u8 inv)
{
	struct tcp_rule_data d = {{0, 65535}, {0, 65535}, 0, 0, 0, inv};
	ext x{"tcp"};
	x.data.assign((u8 *)&d, (u8 *)&d + sizeof(d));
	return x;
}

// Rebuilds the filter blob with rule 0 replaced.
void with_rule0(blob &b, rule r)
{
	// The new blob is built aside because rule 0 may change size and move the rules behind it.
	// Those are copied byte for byte, verdicts included, so a jump offset inside them would not
	// follow the move.
	blob n;
	n.add(r);
	for (unsigned int i = 1; i < b.offsets.size(); i++) {
		auto *e = b.at(i);
		n.bytes.insert(n.bytes.end(), (u8 *)e, (u8 *)e + e->next_entry);
		// The rule is already appended here, so its start is the new size less its own length.
		n.offsets.push_back((unsigned int)n.bytes.size() - e->next_entry);
	}
	b = n;
}

const blob_case blob_cases[] = {
	{"entry at 4 mod 8",
	 [](blob &b, int *, int *, int *) {
		 // Rule 0 grows by 4 and four zero bytes go in behind it, with the later offsets moved to
		 // match. The lengths still add up, so the misalignment of rules 1 onward is the one thing
		 // wrong.
		 b.at(0)->next_entry += 4;
		 b.bytes.insert(b.bytes.begin() + b.offsets[1], 4, 0);
		 for (unsigned i = 1; i < b.offsets.size(); i++)
			 b.offsets[i] += 4;
	 },
	 -EINVAL},
	{"next_entry 160", [](blob &b, int *, int *, int *) { b.at(4)->next_entry = 160; }, -EINVAL},
	{"next_entry past the end", [](blob &b, int *, int *, int *) { b.at(4)->next_entry += 8; }, -EINVAL},
	{"entry count off", [](blob &b, int *, int *, int *num) { *num = 4; }, -EINVAL},
	{"served hook without entry", [](blob &b, int *start, int *, int *) { start[2] = -1; }, -EINVAL},
	{"policy verdict -7", [](blob &b, int *, int *, int *) { b.set_verdict(1, -7); }, -ELOOP},
	{"conditional verdict -7", [](blob &b, int *, int *, int *) { b.set_verdict(0, -7); }, -EINVAL},
	{"policy that returns", [](blob &b, int *, int *, int *) { b.set_verdict(1, IPT_V_RETURN); }, -EINVAL},
	{"jump to size - 135", [](blob &b, int *, int *, int *) { b.set_verdict(0, (s32)b.bytes.size() - 135); },
	 -ELOOP},
	{"jump into an entry", [](blob &b, int *, int *, int *) { b.set_verdict(0, (s32)b.offsets[2] + 8); },
	 -EINVAL},
	{"match past target_start", [](blob &b, int *, int *, int *) { ((struct ipt_rule_match *)(b.at(0) + 1))->size += 8; },
	 -EINVAL},
	{"match size 0", [](blob &b, int *, int *, int *) { ((struct ipt_rule_match *)(b.at(0) + 1))->size = 0; },
	 -EINVAL},
	{"target_start 100", [](blob &b, int *, int *, int *) { b.at(0)->target_start = 100; }, -EINVAL},
	{"flags bit 2", [](blob &b, int *, int *, int *) { b.at(0)->flags = 4; }, -EINVAL},
	{"inversion bit 7", [](blob &b, int *, int *, int *) { b.at(0)->invert_bits = 0x80; }, -EINVAL},
	{"unknown match",
	 [](blob &b, int *, int *, int *) {
		 // The rule is well formed apart from the name, so the error comes from the failed lookup.
		 rule r = verdict_rule(IPT_V_DROP);
		 r.matches.push_back(ext{"nosuch", std::vector<u8>(8)});
		 with_rule0(b, r);
	 },
	 -ENOENT},
	{"tcp data of 24 bytes",
	 [](blob &b, int *, int *, int *) {
		 rule r = verdict_rule(IPT_V_DROP);
		 r.e.proto = 6;
		 r.matches.push_back(ext{"tcp", std::vector<u8>(24)});
		 with_rule0(b, r);
	 },
	 -EINVAL, "ip_tables: tcp match: invalid size 16 != 24\n"},
	{"tcp in a udp rule",
	 [](blob &b, int *, int *, int *) {
		 // Here the data has the right size and the protocol is wrong, the reverse of the case
		 // before.
		 rule r = verdict_rule(IPT_V_DROP);
		 r.e.proto = 17;
		 r.matches.push_back(tcp_ext(0));
		 with_rule0(b, r);
	 },
	 -EINVAL, "ip_tables: tcp match: only valid for protocol 6\n"},
	{"tcp inversion 0x10",
	 [](blob &b, int *, int *, int *) {
		 // Protocol and size are both right, which leaves the inversion bit 0x10 as the reason for
		 // the refusal.
		 rule r = verdict_rule(IPT_V_DROP);
		 r.e.proto = 6;
		 r.matches.push_back(tcp_ext(0x10));
		 with_rule0(b, r);
	 },
	 -EINVAL},
};

TEST_F(Engine, RefusedBlobsLeaveTheInstalledRulesAlone)
{
	for (const auto &c : blob_cases) {
		SCOPED_TRACE(c.what);
		host_log.clear();
		fake_module_requests().clear();
		blob b = filter_blob();
		int start[5], policy[5], num = -1;
		// mutate writes to these arrays, so each case gets its own copies of the constant ones.
		memcpy(start, filter_start, sizeof(start));
		memcpy(policy, filter_policy, sizeof(policy));
		c.mutate(b, start, policy, &num);
		// Five counters match the five rules expected to be installed. Another number would be
		// refused as stale before the spoiled blob is judged.
		std::vector<struct ipt_counter_record> buf(5);
		replace r = make_replace("acltest", b, FILTER_HOOKS, start, policy, 5, buf.data());
		// Overrides the count in the finished request: the blob still holds five rules while the
		// header claims four.
		if (num >= 0)
			r.req()->num_entries = (u32)num;
		// Taken just before the call, so the comparison after it shows that a refused replace
		// gives back everything it allocated.
		long live = host_kmalloc_live;
		EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size()), c.err);
		EXPECT_EQ(host_kmalloc_live, live);
		if (c.log) {
			EXPECT_EQ(host_log, c.log);
		}
		struct ipt_table_summary s = info();
		EXPECT_EQ(s.num_entries, 5u);
		EXPECT_EQ(s.size, (u32)filter_blob().bytes.size());
	}
}

TEST_F(Engine, UnknownMatchAsksForItsModuleOnce)
{
	blob b = filter_blob();
	rule r = verdict_rule(IPT_V_DROP);
	r.matches.push_back(ext{"nosuch", std::vector<u8>(8)});
	with_rule0(b, r);
	EXPECT_EQ(install(b, filter_start, filter_policy), -ENOENT);
	// Comparing the whole list also rules out a second request. The prefix for matches is "ipt_";
	// a missing table is asked for with "iptable_" instead.
	EXPECT_EQ(fake_module_requests(), std::vector<std::string>{"ipt_nosuch"});
}

TEST_F(Engine, LoopIsRefusedWithOneLine)
{
	// [0] jumps to [5], [5] jumps to [6], [6] jumps back to [5].
	blob b;
	b.add(verdict_rule(0));
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(error_rule("A"));
	b.add(verdict_rule(0));
	b.add(verdict_rule(0));
	b.add(error_rule("ERROR"));
	// The jumps are set once all rules are added, because rule 5 jumps forward to an offset that
	// does not exist when it is added.
	b.set_verdict(0, (s32)b.offsets[5]);
	b.set_verdict(5, (s32)b.offsets[6]);
	b.set_verdict(6, (s32)b.offsets[5]);
	const int start[5] = {-1, 0, 2, 3, -1}, policy[5] = {-1, 1, 2, 3, -1};
	EXPECT_EQ(install(b, start, policy), -ELOOP);
	char line[80];
	// The position is the offset of rule 5, where the backward jump lands. Comparing the whole log
	// proves that nothing else was printed.
	snprintf(line, sizeof(line), "iptables: loop hook 1 pos %u 00000022.\n", b.offsets[5]);
	EXPECT_EQ(host_log, line);
}

TEST_F(Engine, ServedHooksMustEqualTheTables)
{
	blob b = filter_blob();
	// Hook 0 borrows the rules of hook 1, so it has a valid start and policy. What is left to
	// refuse is the mask: 0xF has a bit that the table's 0xE lacks.
	const int start[5] = {0, 0, 2, 3, -1}, policy[5] = {1, 1, 2, 3, -1};
	EXPECT_EQ(install(b, start, policy, nullptr, 0xF), -EINVAL);
	EXPECT_EQ(info().num_entries, 5u);
}

TEST_F(Engine, DropsTheUdpPortAndCountsIt)
{
	blob b = filter_blob();
	ASSERT_EQ(install(b, filter_start, filter_policy), 0);
	fake_packet to9(17, ip4(192, 0, 2, 254), ip4(192, 0, 2, 1), udp_header(40000, 9));
	fake_packet to10(17, ip4(192, 0, 2, 254), ip4(192, 0, 2, 1), udp_header(40000, 10));
	EXPECT_EQ(walk(to9), (unsigned)NF_DROP);
	EXPECT_EQ(walk(to9), (unsigned)NF_DROP);
	EXPECT_EQ(walk(to10), (unsigned)NF_ACCEPT);
	std::vector<u8> got = entries();
	auto *e0 = (struct ipt_rule_entry *)got.data();
	auto *e1 = (struct ipt_rule_entry *)(got.data() + e0->next_entry);
	EXPECT_EQ(e0->packets, 2u);
	// Each packet is 28 bytes, a 20-byte IP header and 8 bytes of UDP, so two of them make 56.
	EXPECT_EQ(e0->bytes, 56u);
	EXPECT_EQ(e1->packets, 1u);
	// The names come back, not the kernel's pointers.
	auto *m = (struct ipt_rule_match *)(e0 + 1);
	EXPECT_STREQ(m->name, "udp");
	EXPECT_STREQ(((struct ipt_rule_target *)((u8 *)e0 + e0->target_start))->name, "");
	// A replace hands the old counters back.
	std::vector<struct ipt_counter_record> old;
	ASSERT_EQ(install(b, filter_start, filter_policy, &old), 0);
	// The counters come in rule order: rule 0 dropped two packets to port 9, and rule 1, the
	// policy, took the one to port 10.
	EXPECT_EQ(old[0].packets, 2u);
	EXPECT_EQ(old[1].packets, 1u);
}

// One packet sent to dport through a freshly installed chain_blob whose rule 7 is chain_rule.
struct walk_case {
	const char *what;
	rule chain_rule;
	bool go_to;
	u16 dport;
	unsigned int verdict;
};

TEST_F(Engine, JumpReturnAndGoto)
{
	// Port 7 shows the difference between jump and goto. After a jump the chain misses it, the
	// return resumes at rule 1, and rule 2 accepts. After a goto the same return ends at the
	// policy, rule 3, which drops. Port 8 drops even after a jump, since neither rule 1 nor rule 2
	// wants it.
	const walk_case cases[] = {
		{"chain drops", udp_rule(5, IPT_V_DROP), false, 5, NF_DROP},
		{"chain returns, then rule 1 drops", udp_rule(5, IPT_V_DROP), false, 9, NF_DROP},
		{"chain returns, then rule 2 accepts", udp_rule(5, IPT_V_DROP), false, 7, NF_ACCEPT},
		{"chain returns, then the policy", udp_rule(5, IPT_V_DROP), false, 8, NF_DROP},
		{"goto: the return ends at the policy", udp_rule(5, IPT_V_DROP), true, 7, NF_DROP},
		{"chain accepts", udp_rule(5, IPT_V_ACCEPT), false, 5, NF_ACCEPT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		blob b = chain_blob(c.chain_rule, c.go_to);
		ASSERT_EQ(install(b, chain_start, chain_policy), 0);
		fake_packet p(17, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), udp_header(1, c.dport));
		EXPECT_EQ(walk(p), c.verdict);
	}
}

TEST_F(Engine, HeaderConditions)
{
	struct cond_case {
		const char *what;
		void (*set)(struct ipt_rule_entry *e);
		bool hits; // the drop rule takes a UDP packet 192.0.2.254 -> 192.0.2.1 in on eth0
	};
	// An interface is compared under its mask: three mask bytes make "eth" match "eth0", while
	// "lo" fails on its first letter. Protocol 0 stands for any protocol, and inverting it changes
	// nothing. The packet is no fragment, so the plain fragment condition misses and the inverted
	// one hits.
	const cond_case cases[] = {
		{"source /24", [](struct ipt_rule_entry *e) { e->src = ip4(192, 0, 2, 0), e->src_mask = ip4(255, 255, 255, 0); }, true},
		{"other source", [](struct ipt_rule_entry *e) { e->src = ip4(10, 0, 0, 0), e->src_mask = ip4(255, 0, 0, 0); }, false},
		{"other source inverted",
		 [](struct ipt_rule_entry *e) {
			 e->src = ip4(10, 0, 0, 0), e->src_mask = ip4(255, 0, 0, 0);
			 e->invert_bits = IPT_INV_SRCIP;
		 },
		 true},
		{"input eth+", [](struct ipt_rule_entry *e) { strcpy(e->in_iface, "eth"), memset(e->in_iface_mask, 0xff, 3); }, true},
		{"input lo", [](struct ipt_rule_entry *e) { strcpy(e->in_iface, "lo"), memset(e->in_iface_mask, 0xff, 3); }, false},
		{"protocol 6", [](struct ipt_rule_entry *e) { e->proto = 6; }, false},
		{"protocol 0 inverted matches all", [](struct ipt_rule_entry *e) { e->invert_bits = IPT_INV_PROTO; }, true},
		{"fragments only", [](struct ipt_rule_entry *e) { e->flags = IPT_F_FRAG; }, false},
		{"first fragments only", [](struct ipt_rule_entry *e) { e->flags = IPT_F_FRAG, e->invert_bits = IPT_INV_FRAG; }, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		blob b;
		rule r = verdict_rule(IPT_V_DROP);
		c.set(&r.e);
		b.add(r);
		// These three are the policies of hooks 1, 2 and 3, in the layout filter_start and
		// filter_policy describe. An accepted packet has therefore missed rule 0.
		b.add(accept_rule());
		b.add(accept_rule());
		b.add(accept_rule());
		b.add(error_rule("ERROR"));
		ASSERT_EQ(install(b, filter_start, filter_policy), 0);
		fake_packet p(17, ip4(192, 0, 2, 254), ip4(192, 0, 2, 1), udp_header(1, 2));
		EXPECT_EQ(walk(p), c.hits ? (unsigned)NF_DROP : (unsigned)NF_ACCEPT);
	}
}

TEST_F(Engine, TcpMatchEdges)
{
	struct tcp_case {
		const char *what;
		struct tcp_rule_data d;
		std::vector<u8> options;
		u8 flags;
		u16 frag;
		unsigned int verdict; // DROP when the rule matches or hot-drops
	};
	// Option kind 2, length 4, value 0x05b4, which is 1460.
	const std::vector<u8> mss = {2, 4, 5, 0xb4};
	// The packet goes from port 1000 to 80. Mask 0x12 with value 0x02 wants SYN set and ACK clear,
	// so 0x10 misses. Inversion 2 turns the destination ports round and 8 the option test. The
	// case with fragment offset 1 asks for port 1, which the packet does not have, so its drop
	// cannot come from a match; the one with offset 2 takes any port and still misses.
	const tcp_case cases[] = {
		{"port 80 only", {{0, 65535}, {80, 80}, 0, 0, 0, 0}, {}, 0x10, 0, NF_DROP},
		{"port 81 with bit 1", {{0, 65535}, {81, 81}, 0, 0, 0, 2}, {}, 0x10, 0, NF_DROP},
		{"port 80 with bit 1", {{0, 65535}, {80, 80}, 0, 0, 0, 2}, {}, 0x10, 0, NF_ACCEPT},
		{"SYN flag", {{0, 65535}, {0, 65535}, 0, 0x12, 0x02, 0}, {}, 0x02, 0, NF_DROP},
		{"SYN flag on an ACK", {{0, 65535}, {0, 65535}, 0, 0x12, 0x02, 0}, {}, 0x10, 0, NF_ACCEPT},
		{"MSS option present", {{0, 65535}, {0, 65535}, 2, 0, 0, 0}, mss, 0x02, 0, NF_DROP},
		{"no options, option inverted", {{0, 65535}, {0, 65535}, 2, 0, 0, 8}, {}, 0x10, 0, NF_DROP},
		{"fragment offset 1 hot-drops", {{0, 65535}, {1, 1}, 0, 0, 0, 0}, {}, 0x10, 1, NF_DROP},
		{"fragment offset 2 misses", {{0, 65535}, {0, 65535}, 0, 0, 0, 0}, {}, 0x10, 2, NF_ACCEPT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		blob b;
		b.add(tcp_rule(c.d, IPT_V_DROP));
		b.add(accept_rule());
		b.add(accept_rule());
		b.add(accept_rule());
		b.add(error_rule("ERROR"));
		ASSERT_EQ(install(b, filter_start, filter_policy), 0);
		fake_packet p(6, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), tcp_header(1000, 80, c.flags, c.options), c.frag);
		EXPECT_EQ(walk(p), c.verdict);
	}
}

TEST_F(Engine, IcmpAnyTypeAndShortPackets)
{
	blob b;
	rule r = verdict_rule(IPT_V_DROP);
	r.e.proto = 1;
	// Type 255 means any type, and the codes are then ignored: the packet's code 0 does not lie
	// between 9 and 3, yet the rule matches.
	struct icmp_rule_data any = {255, 9, 3, 0};
	r.matches.push_back(ext{"icmp", std::vector<u8>((u8 *)&any, (u8 *)&any + 4)});
	b.add(r);
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(error_rule("ERROR"));
	ASSERT_EQ(install(b, filter_start, filter_policy), 0);
	fake_packet echo(1, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), {8, 0, 0, 0, 0, 1, 0, 1});
	EXPECT_EQ(walk(echo), (unsigned)NF_DROP);
	// A short UDP header under a udp rule hot-drops; the rule would accept.
	blob u;
	// Both this rule and the policies accept, so a drop can come from nowhere but the match
	// refusing the three-byte header.
	u.add(udp_rule(9, IPT_V_ACCEPT));
	u.add(accept_rule());
	u.add(accept_rule());
	u.add(accept_rule());
	u.add(error_rule("ERROR"));
	ASSERT_EQ(install(u, filter_start, filter_policy), 0);
	fake_packet shortudp(17, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), {0, 1, 0});
	EXPECT_EQ(walk(shortudp), (unsigned)NF_DROP);
}

TEST_F(Engine, AccessListLines)
{
	blob b = chain_blob(udp_rule(5, IPT_V_ACCEPT));
	// The flags have to be set before install, which copies the blob into the request.
	b.at(0)->acl_log = 1; // the jump
	b.at(7)->acl_log = 1; // the chain's accept
	b.at(1)->acl_log = 1; // udp 9 drop
	ASSERT_EQ(install(b, chain_start, chain_policy), 0);
	fake_packet p5(17, ip4(192, 0, 2, 254), ip4(198, 51, 100, 254), udp_header(1, 5));
	EXPECT_EQ(walk(p5), (unsigned)NF_ACCEPT);
	// Every matching rule with the flag writes its own line, so one packet can log twice: first
	// the jump, then the accept in the chain. For port 9 the chain rule misses, the return has no
	// flag, and rule 1 adds the DENIED line.
	EXPECT_EQ(host_log, "ACL PERMIT  192.0.2.254 --> 198.51.100.254\nACL PERMIT  192.0.2.254 --> 198.51.100.254\n");
	host_log.clear();
	fake_packet p9(17, ip4(192, 0, 2, 254), ip4(198, 51, 100, 254), udp_header(1, 9));
	EXPECT_EQ(walk(p9), (unsigned)NF_DROP);
	EXPECT_EQ(host_log, "ACL PERMIT  192.0.2.254 --> 198.51.100.254\nACL DENIED  192.0.2.254 --> 198.51.100.254\n");
}

TEST_F(Engine, OptionErrors)
{
	struct ipt_table_summary s = {};
	strcpy(s.name, "nope");
	int len = sizeof(s);
	EXPECT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len), -ENOENT);
	EXPECT_EQ(fake_module_requests(), std::vector<std::string>{"iptable_nope"});
	// The name is still the unknown "nope", so -EINVAL in place of -ENOENT shows that the length
	// is checked before the table is looked up.
	len = 83;
	EXPECT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len), -EINVAL);

	struct ipt_revision_request rev = {"tcp", 1};
	len = sizeof(rev);
	// A known name with an unknown revision gives -EPROTONOSUPPORT, and an unknown name gives
	// -ENOENT, so a caller can tell the two apart.
	EXPECT_EQ(get_opt(IPT_SO_GET_REVISION_MATCH, &rev, &len), -EPROTONOSUPPORT);
	rev.revision = 0;
	EXPECT_EQ(get_opt(IPT_SO_GET_REVISION_MATCH, &rev, &len), 0);
	strcpy(rev.name, "nosuch");
	EXPECT_EQ(get_opt(IPT_SO_GET_REVISION_MATCH, &rev, &len), -ENOENT);
	strcpy(rev.name, "ERROR");
	EXPECT_EQ(get_opt(IPT_SO_GET_REVISION_TARGET, &rev, &len), 0);
	len = 31;
	EXPECT_EQ(get_opt(IPT_SO_GET_REVISION_MATCH, &rev, &len), -EINVAL);

	// Rules read with a stale size.
	std::vector<u8> buf(sizeof(struct ipt_rules_request) + 8);
	auto *req = (struct ipt_rules_request *)buf.data();
	strcpy(req->name, "acltest");
	// The buffer length agrees with this size, so the request is consistent in itself and fails
	// just because the table's rules take more than 8 bytes.
	req->size = 8;
	len = (int)buf.size();
	EXPECT_EQ(get_opt(IPT_SO_GET_ENTRIES, buf.data(), &len), -EAGAIN);

	// A replace from stale counts, too many counters, no capability.
	blob b = filter_blob();
	replace r = make_replace("acltest", b, FILTER_HOOKS, filter_start, filter_policy, 4, nullptr);
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size()), -EAGAIN);
	// At 32 bytes a counter this comes to 2147483616 bytes, 32 short of 2 GiB. The count is just
	// as stale as before, so -ENOMEM shows that the limit is tested ahead of the comparison with
	// the installed rules.
	r.req()->num_counters = 67108863;
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size()), -ENOMEM);
	fake_capable = false;
	// The same oversized request now fails with -EPERM, so the capability is checked before the
	// request is judged.
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size()), -EPERM);
	len = sizeof(s);
	EXPECT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len), -EPERM);
	fake_capable = true;

	// Counters of a wrong count or length.
	std::vector<u8> add(sizeof(struct ipt_counters_request) + 32 * 5);
	auto *creq = (struct ipt_counters_request *)add.data();
	strcpy(creq->name, "acltest");
	creq->num_counters = 5;
	EXPECT_EQ(set_opt(IPT_SO_SET_ADD_COUNTERS, add.data(), (int)add.size() - 1), -EINVAL);
	// The length passed below fits four records exactly, so this time it is the mismatch with the
	// table's rule count that is refused, not the length.
	creq->num_counters = 4;
	EXPECT_EQ(set_opt(IPT_SO_SET_ADD_COUNTERS, add.data(), (int)add.size() - 32), -EINVAL);
	EXPECT_EQ(set_opt(66, add.data(), (int)add.size()), -EINVAL);
}

TEST_F(Engine, AddCounters)
{
	blob b = filter_blob();
	ASSERT_EQ(install(b, filter_start, filter_policy), 0);
	std::vector<u8> add(sizeof(struct ipt_counters_request) + 32 * 5);
	auto *creq = (struct ipt_counters_request *)add.data();
	strcpy(creq->name, "acltest");
	// One record per installed rule is required, so the rules that get nothing are sent as zeros.
	creq->num_counters = 5;
	auto *rec = (struct ipt_counter_record *)(creq + 1);
	rec[3].packets = 7, rec[3].bytes = 700;
	ASSERT_EQ(set_opt(IPT_SO_SET_ADD_COUNTERS, add.data(), (int)add.size()), 0);
	std::vector<u8> got = entries();
	// Rule 3's offset in the installed blob holds in the blob read back, because both are in the
	// native layout.
	auto *e = (struct ipt_rule_entry *)(got.data() + b.offsets[3]);
	EXPECT_EQ(e->packets, 7u);
	EXPECT_EQ(e->bytes, 700u);
}

// A request one byte short of its header and declared blob, in either
// width, is refused before anything is read, and the rules stay.
TEST_F(Engine, ReplaceOneByteShortOfItsBlobIsRefused)
{
	blob installed = filter_blob();
	// Puts a known set of five rules in place, which also makes the five records of old32 the
	// right number for the 32-bit request.
	ASSERT_EQ(install(installed, filter_start, filter_policy), 0);
	const std::vector<u8> before = entries();
	blob b = chain_blob(udp_rule(5, IPT_V_DROP)), narrow = chain_blob(udp_rule(5, IPT_V_DROP), false, 4);
	std::vector<struct ipt_counter_record> old(info().num_entries);
	static struct ipt_counter_record old32[5];
	replace r = make_replace("acltest", b, FILTER_HOOKS, chain_start, chain_policy, (u32)old.size(), old.data());
	std::vector<u8> r32 = make_replace32("acltest", narrow, FILTER_HOOKS, chain_start, chain_policy,
					     (u32)old.size(), (u32)(unsigned long)old32);
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r.bytes.data(), (int)r.bytes.size() - 1), -EINVAL);
	// Compares rules and counters byte for byte; no packet is walked in this test, so any
	// difference would come from the refused request.
	EXPECT_EQ(entries(), before);
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r32.data(), (int)r32.size() - 1, true), -EINVAL);
	EXPECT_EQ(entries(), before);
	// The exact length goes through.
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, r32.data(), (int)r32.size(), true), 0);
	// Ten rules are those of chain_blob. The same 32-bit request went through once its last byte
	// was counted, so the length alone had caused the refusal.
	EXPECT_EQ(info().num_entries, 10u);
}

// Each processor counts into its own copy of the rules: what one matched or
// was given shows when the rules are read on another.
TEST_F(Engine, CountersReadBackFromEveryProcessor)
{
	blob b = filter_blob();
	ASSERT_EQ(install(b, filter_start, filter_policy), 0);
	fake_packet p(17, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), udp_header(1, 9));
	// From here the walks and the added counters go to processor 1's copy; the last walk goes to
	// processor 0's. A read that looked at one copy would show 2 or 1 packets instead of 3.
	host_pda.cpunumber = 1;
	EXPECT_EQ(walk(p), (unsigned)NF_DROP);
	EXPECT_EQ(walk(p), (unsigned)NF_DROP);
	std::vector<u8> add(sizeof(struct ipt_counters_request) + 32 * 5);
	auto *creq = (struct ipt_counters_request *)add.data();
	strcpy(creq->name, "acltest");
	creq->num_counters = 5;
	auto *rec = (struct ipt_counter_record *)(creq + 1);
	rec[3].packets = 7, rec[3].bytes = 700;
	EXPECT_EQ(set_opt(IPT_SO_SET_ADD_COUNTERS, add.data(), (int)add.size()), 0);
	host_pda.cpunumber = 0;
	EXPECT_EQ(walk(p), (unsigned)NF_DROP);
	for (unsigned int cpu : {0u, 1u}) {
		SCOPED_TRACE("read on processor " + std::to_string(cpu));
		host_pda.cpunumber = cpu;
		for (bool compat : {false, true}) { // the drop rule leads either layout
			std::vector<u8> got = entries(compat);
			auto *drop = (struct ipt_rule_entry *)got.data();
			EXPECT_EQ(drop->packets, 3u) << "compat " << compat;
			EXPECT_EQ(drop->bytes, 3u * p.skb.len) << "compat " << compat;
		}
		// Rule 3 is checked in the native layout alone, as the blob's offsets do not fit the
		// 32-bit one.
		std::vector<u8> got = entries();
		auto *e = (struct ipt_rule_entry *)(got.data() + b.offsets[3]);
		EXPECT_EQ(e->packets, 7u);
		EXPECT_EQ(e->bytes, 700u);
	}
	// The processor number is global and SetUp leaves it alone, so later tests rely on this.
	host_pda.cpunumber = 0;
}

// Asks for up to count records of one hook, beginning at start. The returned vector has count
// elements whatever the outcome, so callers have to check err and result to know what was filled
// in.
std::vector<struct ipt_acl_record> acl_report(u32 hook, u32 start, u32 count, u32 *result, int *err)
{
	std::vector<u8> buf(sizeof(struct ipt_acl_report) + count * sizeof(struct ipt_acl_record));
	auto *h = (struct ipt_acl_report *)buf.data();
	strcpy(h->name, "acltest");
	h->hook = hook, h->start = start, h->count = count;
	int len = (int)buf.size();
	*err = get_opt(IPT_SO_GET_ACL_COUNTERS, buf.data(), &len);
	*result = h->result;
	auto *r = (struct ipt_acl_record *)(h + 1);
	return std::vector<struct ipt_acl_record>(r, r + count);
}

TEST_F(Engine, AccessListReport)
{
	// Ten rules at hook 1 that count every UDP packet; the policy is the tenth.
	blob b;
	for (int i = 0; i < 9; i++) {
		rule r = udp_rule(0, IPT_V_ACCEPT);
		// Widens the match from port 0 to all ports, so the packet to port 2 hits.
		r.matches[0] = udp_ext(0, 65535);
		r.e.acl_hook = 1;
		r.e.acl_id = 100 + i;
		r.e.acl_sub_id = (u16)i;
		if (i == 0) // counted, never reported: another hook's rule
			r.e.acl_hook = 3;
		if (i < 2)
			r.verdict = 0; // go on: a jump to the next rule
		b.add(r);
	}
	b.add(verdict_rule(IPT_V_ACCEPT));
	b.add(accept_rule());
	b.add(accept_rule());
	b.add(error_rule("ERROR"));
	// Rules 0 and 1 pass the packet on to the next rule and rule 2 accepts it. One walk therefore
	// counts in rules 0 to 2, and rules 3 to 8 stay at zero and out of the report.
	b.set_verdict(0, (s32)b.offsets[1]);
	b.set_verdict(1, (s32)b.offsets[2]);
	const int start[5] = {-1, 0, 10, 11, -1}, policy[5] = {-1, 9, 10, 11, -1};
	ASSERT_EQ(install(b, start, policy), 0);
	fake_packet p(17, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), udp_header(1, 2));
	host_pda.cpunumber = 0;
	walk(p);
	host_pda.cpunumber = 1;
	walk(p);
	host_pda.cpunumber = 0;
	u32 result;
	int err;
	auto recs = acl_report(1, 0, 4, &result, &err);
	ASSERT_EQ(err, 0);
	EXPECT_EQ(result, 2u); // rules 0 to 2 were hit on both processors, rule 0 belongs to hook 3
	EXPECT_EQ(recs[0].acl_id, 101u);
	EXPECT_EQ(recs[0].packets, 2u);
	// One 28-byte packet on each of two processors, added up into a single record.
	EXPECT_EQ(recs[0].bytes, 56u);
	EXPECT_EQ(recs[1].acl_id, 102u);
	EXPECT_EQ(recs[1].acl_sub_id, 2);
	acl_report(1, 0, 4, &result, &err);
	EXPECT_EQ(result, 0u); // a second report has nothing new
	// Near the end of the hook's ten rules the result is all ones, not 0, so a reader must not
	// take it for a number of records.
	acl_report(1, 8, 4, &result, &err);
	EXPECT_EQ(result, 0xFFFFFFFFu);
	acl_report(2, 0, 4, &result, &err);
	EXPECT_EQ(err, -EINVAL);
	acl_report(1, 14, 4, &result, &err);
	EXPECT_EQ(err, -EINVAL);
	std::vector<u8> shorthdr(47);
	int len = 47;
	EXPECT_EQ(get_opt(IPT_SO_GET_ACL_COUNTERS, shorthdr.data(), &len), -EINVAL);
}

TEST_F(Engine, CompatBlobTranslatesToTheNativeOne)
{
	// Builds the same ten rules in either alignment, so the two blobs differ in padding and in the
	// offsets that depend on it.
	auto build = [](unsigned int align) {
		blob b;
		b.align = align;
		b.add(verdict_rule(0));
		b.add(udp_rule(9, IPT_V_DROP));
		struct tcp_rule_data d = {{0, 65535}, {22, 22}, 0, 0, 0, 0};
		b.add(tcp_rule(d, IPT_V_ACCEPT));
		b.add(verdict_rule(IPT_V_DROP));
		b.add(accept_rule());
		b.add(accept_rule());
		b.add(error_rule("chain"));
		b.add(udp_rule(5, IPT_V_ACCEPT));
		b.add(verdict_rule(IPT_V_RETURN));
		b.add(error_rule("ERROR"));
		// The jump differs between the two blobs. Eight standard targets and matches lie before
		// rule 7 and each grows by 4, so the native offset is 32 higher, and a translation has to
		// rewrite the verdict as well as the padding.
		b.set_verdict(0, (s32)b.offsets[7]);
		return b;
	};
	blob native = build(8), narrow = build(4);
	// Eight standard targets, two udp and one tcp match grow by 4 each.
	EXPECT_EQ(native.bytes.size() - narrow.bytes.size(), 4u * 11);
	ASSERT_EQ(install(native, chain_start, chain_policy), 0);
	// Read before the walk, while the counters are zero. The translated rules start at zero too,
	// so the two can later be compared whole.
	std::vector<u8> direct = entries();
	fake_packet p(17, ip4(10, 0, 0, 1), ip4(10, 0, 0, 2), udp_header(1, 9));
	EXPECT_EQ(walk(p), (unsigned)NF_DROP);
	// Static data of the test lies below 4 GiB: a 32-bit pointer reaches it.
	static struct ipt_counter_record old[10];
	std::vector<u8> req = make_replace32("acltest", narrow, FILTER_HOOKS, chain_start, chain_policy, 10,
					     (u32)(unsigned long)old);
	EXPECT_EQ(set_opt(IPT_SO_SET_REPLACE, req.data(), (int)req.size(), true), 0);
	// The packet to port 9 missed the chain, returned and was dropped by rule 1 of the native
	// rules, which this replace has just retired.
	EXPECT_EQ(old[1].packets, 1u);
	EXPECT_EQ(entries(), direct);
	struct ipt_table_summary s = {};
	strcpy(s.name, "acltest");
	int len = sizeof(s);
	ASSERT_EQ(get_opt(IPT_SO_GET_INFO, &s, &len, true), 0);
	// A 32-bit caller sees the size and the hook offsets of its own layout, although the table
	// holds the native one.
	EXPECT_EQ(s.size, (u32)narrow.bytes.size());
	EXPECT_EQ(s.hook_start[2], narrow.offsets[4]);
	EXPECT_EQ(s.hook_policy[1], narrow.offsets[3]);
	std::vector<u8> back = entries(true);
	ASSERT_EQ(back.size(), narrow.bytes.size());
	for (unsigned int off : narrow.offsets) // the hook masks are the kernel's
		((struct ipt_rule_entry *)&back[off])->came_from = 0;
	EXPECT_EQ(back, narrow.bytes);
	// Walked last, because a packet would raise the counters and spoil the comparisons above.
	EXPECT_EQ(walk(p), (unsigned)NF_DROP);
}

} // namespace
