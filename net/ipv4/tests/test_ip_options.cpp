// IPv4 options: parsing of received headers and socket buffers with the
// parameter-problem pointer of each refusal, and the options of a reply.
#include <gtest/gtest.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <net/net_namespace.h>
#include <quarn/string.h>
#include <vector>
#include "fake_user_copy.h"
#include "ip_path_fakes.h"

namespace {

constexpr u32 kLocal = 0x0100000a;  // 10.0.0.1, the address the packet came to
constexpr u32 kSource = 0x0200a8c0; // 192.168.0.2, its sender

// A received packet whose header carries opts (padded to 4 by the caller).
struct packet {
	unsigned char buf[80] = {};
	struct skbuff skb = {};

	explicit packet(const std::vector<u8> &opts)
	{
		auto *iph = (struct iphdr *)buf;
		iph->version = 4;
		iph->ihl = (u8)(5 + opts.size() / 4);
		iph->saddr = kSource;
		iph->daddr = kLocal;
		memcpy(buf + 20, opts.data(), opts.size());
		skb.head = skb.data = buf;
		skb.net_hdr_off = 0;
		skb.pkt_class = PACKET_HOST;
		skb.route = &ip_fake::route.dst;
		IP_CB(&skb)->options.opt_len = (u8)opts.size();
	}
	const u8 *opt() const { return buf + 20; }
	struct ip_opts &parsed() { return IP_CB(&skb)->options; }
};

struct IpOptions : ::testing::Test {
	void SetUp() override
	{
		ip_fake::icmp.clear();
		ip_fake::local_addrs = {kLocal};
		ip_fake::cap_net_raw = false;
		ip_fake::route = {};
		ip_fake::route.rt_spec_dst = kLocal;
		ip_fake::route.rt_type = RTN_LOCAL;
	}
};

struct refusal {
	const char *name;
	std::vector<u8> opts;
	unsigned int pointer; // of the parameter problem, from the IP header
};

TEST_F(IpOptions, ReceivedOptionsRefusedPointAtTheOffendingByte)
{
	const refusal cases[] = {
		{"length 1", {IPOPT_RR, 1, 0, 0}, 20},
		{"length beyond the options", {IPOPT_RR, 9, 4, 0}, 20},
		{"timestamp overflow 15 past its end", {IPOPT_TIMESTAMP, 4, 5, 0xf1}, 23},
		{"timestamp shorter than 4", {IPOPT_NOOP, IPOPT_TIMESTAMP, 3, 5}, 22},
		{"timestamp pointer below 5", {IPOPT_TIMESTAMP, 8, 4, 0, 0, 0, 0, 0}, 22},
		{"record route without room at its pointer", {IPOPT_RR, 6, 4, 0, 0, 0, 0, 0}, 22},
		{"second record route", {IPOPT_RR, 3, 4, IPOPT_RR, 3, 4, 0, 0}, 23},
		{"source route pointer 3", {IPOPT_LSRR, 7, 3, 0, 0, 0, 0, 0}, 22},
		{"CIPSO", {IPOPT_CIPSO, 4, 0, 0}, 20},
		{"router alert of 2 bytes", {IPOPT_RA, 2, 0, 0}, 21},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ip_fake::icmp.clear();
		packet p(c.opts);
		EXPECT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), -EINVAL);
		ASSERT_EQ(ip_fake::icmp.size(), 1u);
		EXPECT_EQ(ip_fake::icmp[0].type, 12);
		EXPECT_EQ(ip_fake::icmp[0].code, 0);
		EXPECT_EQ(ip_fake::icmp[0].info, ip_htonl(c.pointer << 24));
	}
}

TEST_F(IpOptions, ReceivedOptionsAcceptedAndRewritten)
{
	// A record route without room, and an unknown option, are carried as they are.
	{
		packet p({IPOPT_RR, 3, 4, IPOPT_NOOP, 0x99, 4, 1, 2});
		std::vector<u8> before(p.opt(), p.opt() + 8);
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		EXPECT_EQ(std::vector<u8>(p.opt(), p.opt() + 8), before);
		EXPECT_EQ(p.parsed().rr_at, 20);
		EXPECT_FALSE(p.parsed().flags & IPOPT_F_RR_NEEDADDR);
		EXPECT_TRUE(ip_fake::icmp.empty());
	}
	// A record route with room gets this host's address and its pointer moves on.
	{
		packet p({IPOPT_RR, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		u32 slot;
		memcpy(&slot, p.opt() + 3, 4);
		EXPECT_EQ(slot, kLocal);
		EXPECT_EQ(p.opt()[2], 8);
		EXPECT_TRUE(p.parsed().flags & IPOPT_F_RR_NEEDADDR);
		EXPECT_TRUE(p.parsed().flags & IPOPT_F_CHANGED);
	}
	// Bytes after the end of the list are cleared.
	{
		packet p({IPOPT_NOOP, IPOPT_END, 7, 7});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		EXPECT_EQ(p.opt()[2], 0);
		EXPECT_EQ(p.opt()[3], 0);
		EXPECT_TRUE(p.parsed().flags & IPOPT_F_CHANGED);
	}
	// A timestamp past its end counts one more overflow.
	{
		packet p({IPOPT_TIMESTAMP, 4, 5, 0x21});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		EXPECT_EQ(p.opt()[3], 0x31);
		EXPECT_EQ(p.parsed().ts_at, 20);
	}
	// Times only: milliseconds since midnight go at the pointer.
	{
		packet p({IPOPT_TIMESTAMP, 8, 5, 0, 0, 0, 0, 0});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		u32 stamp;
		memcpy(&stamp, p.opt() + 4, 4);
		EXPECT_EQ(stamp, ip_htonl(3600 * 1000 + 5));
		EXPECT_EQ(p.opt()[2], 9);
	}
	// Prespecified addresses: only this host's own slot is stamped.
	for (u32 addr : {kLocal, 0x0900000au}) {
		packet p({IPOPT_TIMESTAMP, 12, 5, IPOPT_TS_PRESPEC, 0, 0, 0, 0, 0, 0, 0, 0});
		memcpy(p.buf + 24, &addr, 4);
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		EXPECT_EQ(p.opt()[2], addr == kLocal ? 13 : 5) << std::hex << addr;
	}
	// A router alert of value 0 is noted.
	{
		packet p({IPOPT_RA, 4, 0, 0});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		EXPECT_EQ(p.parsed().ra_at, 20);
	}
}

struct sock_case {
	const char *name;
	std::vector<u8> opts;
	bool cap;
	int result;
};

TEST_F(IpOptions, SocketOptionBuffers)
{
	const sock_case cases[] = {
		{"loose route with one address", {IPOPT_LSRR, 7, 4, 10, 0, 0, 9}, false, 0},
		{"loose route, pointer 8", {IPOPT_LSRR, 7, 8, 10, 0, 0, 9}, false, -EINVAL},
		{"loose route of 6 bytes", {IPOPT_LSRR, 6, 4, 10, 0, 0}, false, -EINVAL},
		{"unknown type without the capability", {0x99, 4, 0, 0}, false, -EINVAL},
		{"unknown type with it", {0x99, 4, 0, 0}, true, 0},
		{"timestamp flag 2 without the capability", {IPOPT_TIMESTAMP, 8, 5, 2, 0, 0, 0, 0}, false, -EINVAL},
		{"41 bytes", std::vector<u8>(41, IPOPT_NOOP), true, -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ip_fake::cap_net_raw = c.cap;
		struct ip_opts *slot = nullptr;
		std::vector<u8> bytes = c.opts;
		EXPECT_EQ(ip_options_from_kernel(&init_net, &slot, bytes.data(), (int)bytes.size()), c.result);
		EXPECT_EQ(slot != nullptr, c.result == 0);
		EXPECT_TRUE(ip_fake::icmp.empty());
		kfree(slot);
	}
}

TEST_F(IpOptions, SocketSourceRouteTakesItsFirstHopAndGivesItBack)
{
	const std::vector<u8> given = {IPOPT_LSRR, 11, 4, 10, 0, 0, 9, 10, 0, 0, 8, IPOPT_END};
	struct ip_opts *slot = nullptr;
	std::vector<u8> bytes = given;
	ASSERT_EQ(ip_options_from_kernel(&init_net, &slot, bytes.data(), 11), 0);
	EXPECT_EQ(slot->opt_len, 12);
	EXPECT_EQ(slot->first_hop, 0x0900000au);
	EXPECT_EQ(slot->srr_at, 20);
	EXPECT_EQ(ip_opts_data(slot)[3], 10);
	EXPECT_EQ(ip_opts_data(slot)[6], 8);
	ip_options_restore_user(slot);
	EXPECT_EQ(std::vector<u8>(ip_opts_data(slot), ip_opts_data(slot) + 12), given);
	kfree(slot);

	// A fault in the user's buffer leaves the slot as it was.
	struct ip_opts *old = ip_options_alloc(0);
	slot = old;
	EXPECT_EQ(ip_options_from_user(&init_net, &slot, user_in<unsigned char>(bad_page), 8), -EFAULT);
	EXPECT_EQ(slot, old);
	kfree(old);
}

// The options of a reply to a received packet.
struct echoed {
	struct ip_opts head;
	unsigned char data[MAX_IPOPTLEN];
};

TEST_F(IpOptions, ReplyOptions)
{
	// No options, none back.
	{
		packet p({});
		echoed e;
		memset(&e, 0xff, sizeof(e));
		ASSERT_EQ(ip_options_build_echo(&e.head, &p.skb), 0);
		EXPECT_EQ(e.head.opt_len, 0);
	}
	// A record route with room: the reply's pointer moves on by 4 and the
	// slot is filled when the reply's header is written.
	{
		packet p({IPOPT_RR, 15, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, IPOPT_END});
		ASSERT_EQ(ip_options_parse(&init_net, &p.parsed(), &p.skb), 0);
		echoed e;
		ASSERT_EQ(ip_options_build_echo(&e.head, &p.skb), 0);
		EXPECT_EQ(e.head.opt_len, 16);
		EXPECT_EQ(e.head.rr_at, 20);
		EXPECT_EQ(e.data[2], 12);
		EXPECT_TRUE(e.head.flags & IPOPT_F_RR_NEEDADDR);

		unsigned char out[80] = {};
		struct skbuff reply = {};
		reply.head = reply.data = out;
		((struct iphdr *)out)->ihl = 9;
		ip_options_write(&reply, &e.head, 0x0300a8c0, &ip_fake::route, 0);
		u32 slot;
		memcpy(&slot, out + 20 + 7, 4);
		EXPECT_EQ(slot, ip_fake::picked_source);
	}
	// A loose route that went through two hops comes back reversed, the
	// most recent hop first and the final slot left for the destination.
	{
		packet p({IPOPT_LSRR, 15, 12, 10, 0, 0, 5, 10, 0, 0, 6, 10, 0, 0, 7, IPOPT_END});
		p.parsed().srr_at = 20;
		echoed e;
		ASSERT_EQ(ip_options_build_echo(&e.head, &p.skb), 0);
		EXPECT_EQ(e.head.first_hop, 0x0600000au);
		EXPECT_EQ(e.head.srr_at, 20);
		const std::vector<u8> want = {IPOPT_LSRR, 11, 4, 10, 0, 0, 5};
		EXPECT_EQ(std::vector<u8>(e.data, e.data + 7), want);
		EXPECT_EQ(e.head.opt_len, 12);
		EXPECT_EQ(e.data[11], IPOPT_END);
	}
	// The sender that listed itself first is dropped from the way back;
	// when it was the only hop, no route is left to echo.
	{
		packet p({IPOPT_SSRR, 11, 12, 192, 168, 0, 2, 10, 0, 0, 6, IPOPT_END});
		p.parsed().srr_at = 20;
		p.parsed().flags |= IPOPT_F_STRICT;
		echoed e;
		ASSERT_EQ(ip_options_build_echo(&e.head, &p.skb), 0);
		EXPECT_EQ(e.head.first_hop, 0x0600000au);
		EXPECT_EQ(e.head.srr_at, 20);
		EXPECT_EQ(e.data[0], IPOPT_SSRR);
		EXPECT_EQ(e.data[1], 7);
		EXPECT_EQ(e.data[2], 4);
		EXPECT_TRUE(e.head.flags & IPOPT_F_STRICT);
	}
	{
		packet p({IPOPT_LSRR, 7, 8, 192, 168, 0, 2, IPOPT_END});
		p.parsed().srr_at = 20;
		echoed e;
		ASSERT_EQ(ip_options_build_echo(&e.head, &p.skb), 0);
		EXPECT_EQ(e.head.srr_at, 0);
		EXPECT_EQ(e.head.opt_len, 0);
	}
}

} // namespace
