// The UDP socket table: which socket a datagram reaches, and which local
// port a bind or an automatic bind gets.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <vector>
#include <net/udp.h>
#include <quarn/sock.h>

namespace {

// The fakes at the end of the file hand these to the port code as the local port range and the
// random number, and add up the in-use count in g_inuse. A fixed g_random makes the choice of
// automatic port repeatable.
int g_low = 32768, g_high = 61000;
u32 g_random;
int g_inuse;

// Two raw buffers give two distinct namespace addresses, which is what the tests need to tell
// sockets apart.
alignas(128) char net_a[128], net_b[128];
struct net_namespace *const NET_A = (struct net_namespace *)net_a;
struct net_namespace *const NET_B = (struct net_namespace *)net_b;

u32 ip(int a, int b, int c, int d) { return (u32)a | (u32)b << 8 | (u32)c << 16 | (u32)d << 24; }
u16 be16(unsigned v) { return __builtin_bswap16((u16)v); }

struct transport_protocol fake_udp_prot = {};

struct sock_spec {
	u32 bound = 0, dest = 0;
	unsigned dport = 0; // host order
	int ifindex = 0;
	bool reuse = false;
	struct net_namespace *net = NET_A;
};

class UdpTable : public ::testing::Test {
protected:
	// Owns the sockets that the hash chains link to. They are allocated one by one, so growth of
	// the vector does not move a hashed socket.
	std::vector<std::unique_ptr<struct udp_sock>> socks;

	void SetUp() override
	{
		// udp_hash is global and outlives a test. Tests that loop over rows call SetUp again for
		// an empty table; the earlier sockets stay in socks, merely unlinked.
		for (auto &h : udp_hash)
			h.first = nullptr;
		fake_udp_prot.hashinfo = udp_hash;
		g_low = 32768;
		g_high = 61000;
		g_random = 0;
		g_inuse = 0;
	}

	struct sock *make(const sock_spec &s)
	{
		socks.push_back(std::make_unique<struct udp_sock>());
		struct sock *sk = &socks.back()->inet.sk;
		sk->family = 2;
		sk->net = s.net;
		sk->prot = &fake_udp_prot;
		sk->bound_ifindex = s.ifindex;
		sk->reuse = s.reuse;
		// The count starts at one for the test. The table's reference comes on top, so a bound
		// socket shows 2.
		atomic_set(&sk->refcnt, 1);
		inet_sk(sk)->bound_addr = s.bound;
		inet_sk(sk)->dest_addr = s.dest;
		inet_sk(sk)->dest_port = be16(s.dport);
		return sk;
	}

	// A bound socket, or none when its port is refused.
	struct sock *bind(const sock_spec &s, unsigned port)
	{
		// A refused socket also stays in socks, so a test can still inspect it there as the last
		// element.
		struct sock *sk = make(s);
		return udp_ipv4_get_port(sk, port) == 0 ? sk : nullptr;
	}
};

struct lookup_case {
	const char *what;
	std::vector<sock_spec> bound; // all on port 53, in bind order
	int winner;                   // index into bound, -1: none
	struct net_namespace *net = NET_A;
};

// Datagram 10.0.0.9:4000 -> 10.0.0.1:53 arriving on interface 2.
TEST_F(UdpTable, LookupScoring)
{
	const u32 dst = ip(10, 0, 0, 1), src = ip(10, 0, 0, 9);
	const lookup_case cases[] = {
		{"bound address beats the wildcard", {{}, {.bound = dst}}, 1},
		{"bound address beats the wildcard bound later", {{.bound = dst}, {}}, 0},
		{"connected to the sender beats a bound one", {{.bound = dst}, {.dest = src, .dport = 4000}}, 1},
		{"connected elsewhere is skipped", {{}, {.dest = ip(10, 0, 0, 8)}}, 0},
		{"connected to another port is skipped", {{}, {.dest = src, .dport = 4001}}, 0},
		{"bound to another address is skipped", {{.bound = ip(10, 0, 0, 2)}}, -1},
		{"bound to the arrival interface scores", {{.bound = dst, .ifindex = 2}, {.bound = dst}}, 0},
		{"bound to another interface is skipped", {{.ifindex = 3}}, -1},
		{"full match ends the search",
		 {{.bound = dst, .dest = src, .dport = 4000, .ifindex = 2}, {.dest = src, .dport = 4000}},
		 0},
		{"equal scores: the later bind, first in its chain", {{}, {}}, 1},
		{"another namespace's socket is not seen", {{.net = NET_B}}, -1},
	};
	for (const auto &c : cases) {
		SetUp();
		std::vector<struct sock *> sks;
		// Taken by copy, so that the reuse flag can be set while the table of cases stays const.
		// Without the flag the second bind to port 53 would be refused in rows whose addresses
		// overlap.
		for (sock_spec s : c.bound) {
			s.reuse = true; // all share the port
			struct sock *sk = bind(s, 53);
			ASSERT_NE(sk, nullptr) << c.what;
			sks.push_back(sk);
		}
		struct sock *got = udp_socket_lookup(c.net, src, be16(4000), dst, be16(53), 2, udp_hash);
		EXPECT_EQ(got, c.winner < 0 ? nullptr : sks[c.winner]) << c.what;
		if (got) {
			EXPECT_EQ(atomic_read(&got->refcnt), 3) << c.what << ": table and lookup hold it";
		}
	}
}

struct bind_case {
	const char *what;
	sock_spec first, second;
	bool second_ok;
};

TEST_F(UdpTable, ExplicitPortConflicts)
{
	const u32 a = ip(10, 0, 0, 1), b = ip(10, 0, 0, 2);
	// Two binds to a port clash when they share a namespace, their addresses are equal or one is
	// the wildcard, and their interfaces are equal or one is unset. The reuse flag lifts the clash
	// only when both sockets have it.
	const bind_case cases[] = {
		{"two wildcards", {}, {}, false},
		{"wildcard then an address", {}, {.bound = a}, false},
		{"one address twice", {.bound = a}, {.bound = a}, false},
		{"two addresses", {.bound = a}, {.bound = b}, true},
		{"both with the reuse flag", {.reuse = true}, {.reuse = true}, true},
		{"only the second with the reuse flag", {}, {.reuse = true}, false},
		{"two interfaces", {.ifindex = 2}, {.ifindex = 3}, true},
		{"one interface and none", {.ifindex = 2}, {}, false},
		{"two namespaces", {}, {.net = NET_B}, true},
	};
	for (const auto &c : cases) {
		SetUp();
		ASSERT_NE(bind(c.first, 53), nullptr) << c.what;
		struct sock *sk = bind(c.second, 53);
		EXPECT_EQ(sk != nullptr, c.second_ok) << c.what;
		if (!sk) {
			// A refused bind must leave no trace: no port in the socket, and an in-use count that
			// covers the first socket alone.
			EXPECT_EQ(inet_sk(&socks.back()->inet.sk)->local_port, 0) << c.what;
			EXPECT_EQ(g_inuse, 1) << c.what;
		}
	}
}

TEST_F(UdpTable, AutomaticPortsFillTheRangeThenRefuse)
{
	g_low = 40000;
	g_high = 40255;
	g_random = 77;
	std::set<unsigned> ports;
	// The range holds exactly 256 ports, so as many binds must succeed without a repeat, though
	// the search starts at an arbitrary point. The next one must fail.
	for (int i = 0; i < 256; i++) {
		struct sock *sk = bind({}, 0);
		ASSERT_NE(sk, nullptr) << i;
		unsigned p = inet_sk(sk)->local_port;
		EXPECT_GE(p, 40000u);
		EXPECT_LE(p, 40255u);
		EXPECT_TRUE(ports.insert(p).second) << "port " << p << " given twice";
	}
	EXPECT_EQ(bind({}, 0), nullptr);
	EXPECT_EQ(g_inuse, 256);
	// Another namespace has the whole range to itself.
	EXPECT_NE(bind({.net = NET_B}, 0), nullptr);
}

TEST_F(UdpTable, AutomaticPortPrefersTheShortestChain)
{
	g_low = 40000;
	g_high = 40255;
	// Every chain but one holds two sockets; 40005 and 40133 share that one.
	for (unsigned p = 40000; p <= 40255; p++)
		if (p != 40133) {
			ASSERT_NE(bind({}, p), nullptr) << p;
		}
	// 255 binds leave one port free. Since 40005 and 40133 are 128 apart they fall in one chain,
	// which now holds one socket against two in the others, and 40133 is its free port.
	g_random = 0;
	struct sock *sk = bind({}, 0);
	ASSERT_NE(sk, nullptr);
	EXPECT_EQ(inet_sk(sk)->local_port, 40133);
}

TEST_F(UdpTable, AutomaticPortTakesAnEmptyChainAtOnce)
{
	g_low = 40000;
	g_high = 40255;
	ASSERT_NE(bind({}, 40010), nullptr);
	// The search starts at 40000 + 10, whose chain is occupied. The next chain is empty, so its
	// port, 40011, is taken.
	g_random = 10;
	struct sock *sk = bind({}, 0);
	ASSERT_NE(sk, nullptr);
	EXPECT_EQ(inet_sk(sk)->local_port, 40011);
}

// The chain-keeping wrap alone would step a narrow range past 65535 and
// hand out port 0.
TEST_F(UdpTable, NarrowRangeNeverLeavesItself)
{
	// Ranges of 1, 36 and 10 ports are narrower than the 128-port step between ports of one chain,
	// so one such step from any port leaves the range.
	const int ranges[][2] = {{65535, 65535}, {65500, 65535}, {1000, 1009}};
	for (const auto &r : ranges) {
		SetUp();
		g_low = r[0];
		g_high = r[1];
		for (int n = 0; n <= r[1] - r[0]; n++) {
			struct sock *sk = bind({}, 0);
			ASSERT_NE(sk, nullptr) << r[0] << "-" << r[1] << " #" << n;
			EXPECT_GE(inet_sk(sk)->local_port, r[0]);
			EXPECT_LE(inet_sk(sk)->local_port, r[1]);
		}
		EXPECT_EQ(bind({}, 0), nullptr) << r[0] << "-" << r[1] << " is full";
	}
}

TEST_F(UdpTable, UnhashForgetsThePortAndItsReference)
{
	struct sock *sk = bind({}, 53);
	ASSERT_NE(sk, nullptr);
	EXPECT_EQ(atomic_read(&sk->refcnt), 2);
	// The table's reference goes and the test's own remains, so the count falls from 2 to 1. The
	// port must be usable again at the end.
	udp_sock_unhash(sk);
	EXPECT_EQ(atomic_read(&sk->refcnt), 1);
	EXPECT_EQ(inet_sk(sk)->local_port, 0);
	EXPECT_EQ(g_inuse, 0);
	udp_sock_unhash(sk); // twice is harmless
	EXPECT_EQ(atomic_read(&sk->refcnt), 1);
	EXPECT_NE(bind({}, 53), nullptr);
}

} // namespace

extern "C" {
void inet_get_local_port_range(int *low, int *high)
{
	*low = g_low;
	*high = g_high;
}
u32 random32(void) { return g_random; }
void sock_hold(struct sock *sk) { atomic_inc(&sk->refcnt); }
// Only counts: the sockets belong to the fixture, so reaching zero must not free them.
void sock_put(struct sock *sk) { atomic_dec(&sk->refcnt); }
void sock_prot_inuse_add(struct net_namespace *, struct transport_protocol *, int delta) { g_inuse += delta; }
}
