// ARP's rules on their own: which packets are IPv4 ARP, how arp_ignore
// judges, how neighbours are probed and updated, multicast mapping.
#include <gtest/gtest.h>
#include <net/arp.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "../arp_rules.h"

namespace {

// One combination of device type, ARP hardware type and protocol, with whether it counts as IPv4
// ARP.
struct hw_case {
	u16 dev_type, hw, proto;
	bool ok;
};
// An Ethernet device takes both the Ethernet and the IEEE 802 hardware type, while AX.25 and
// InfiniBand devices insist on their own. On AX.25 and NET/ROM the protocol value is 0xcc, and
// 0x0800 is refused on AX.25.
TEST(ArpRules, HardwareAndProtocolTypes)
{
	const hw_case cases[] = {
		{ARPHRD_ETHER, ARPHRD_ETHER, 0x0800, true},       {ARPHRD_ETHER, ARPHRD_IEEE802, 0x0800, true},
		{ARPHRD_ETHER, ARPHRD_ETHER, 0x86dd, false},      {ARPHRD_ETHER, ARPHRD_AX25, 0x0800, false},
		{ARPHRD_FDDI, ARPHRD_ETHER, 0x0800, true},        {ARPHRD_IEEE802_TR, ARPHRD_IEEE802, 0x0800, true},
		{ARPHRD_AX25, ARPHRD_AX25, 0xcc, true},           {ARPHRD_AX25, ARPHRD_AX25, 0x0800, false},
		{ARPHRD_NETROM, ARPHRD_NETROM, 0xcc, true},       {ARPHRD_INFINIBAND, ARPHRD_INFINIBAND, 0x0800, true},
		{ARPHRD_INFINIBAND, ARPHRD_ETHER, 0x0800, false},
	};
	for (const hw_case &c : cases)
		EXPECT_EQ(arp_hw_proto_ok(c.dev_type, c.hw, c.proto), c.ok)
			<< "device " << c.dev_type << " hw " << c.hw << " proto " << c.proto;
}

// Modes 1 to 3 ask for the target address to be confirmed, differing in scope and in whether the
// sender's address is kept for that check. Mode 8 refuses outright; the unassigned values tried
// here, -1 and 9 among them, answer as mode 0 does.
TEST(ArpRules, IgnoreModes)
{
	struct {
		int mode;
		arp_ignore_verdict verdict;
		bool keep_sender;
		u8 scope;
	} cases[] = {
		{0, ARP_IGNORE_ANSWER, false, 0},
		{1, ARP_IGNORE_CONFIRM, false, RT_SCOPE_HOST},
		{2, ARP_IGNORE_CONFIRM, true, RT_SCOPE_HOST},
		{3, ARP_IGNORE_CONFIRM, false, RT_SCOPE_LINK},
		{4, ARP_IGNORE_ANSWER, false, 0},
		{7, ARP_IGNORE_ANSWER, false, 0},
		{8, ARP_IGNORE_REFUSE, false, 0},
		{9, ARP_IGNORE_ANSWER, false, 0},
		{-1, ARP_IGNORE_ANSWER, false, 0},
	};
	for (auto &c : cases) {
		arp_ignore_rule r = arp_ignore_rule_of(c.mode);
		EXPECT_EQ(r.verdict, c.verdict) << "mode " << c.mode;
		// The other verdicts need no address check, so their keep_sender and scope are not
		// compared.
		if (c.verdict == ARP_IGNORE_CONFIRM) {
			EXPECT_EQ(r.keep_sender, c.keep_sender) << "mode " << c.mode;
			EXPECT_EQ(r.scope, c.scope) << "mode " << c.mode;
		}
	}
}

TEST(ArpRules, ProbesUnicastFirstThenBroadcast)
{
	// ucast_solicit 3, app_solicit 0: the first three go to the known address.
	EXPECT_EQ(arp_probe_kind_of(0, 3, 0), ARP_PROBE_UNICAST);
	// The count starts at zero, so 2 is the third and last unicast probe and 3 is the first past
	// them.
	EXPECT_EQ(arp_probe_kind_of(2, 3, 0), ARP_PROBE_UNICAST);
	EXPECT_EQ(arp_probe_kind_of(3, 3, 0), ARP_PROBE_BROADCAST);
	// An application solicitation in between sends nothing itself.
	EXPECT_EQ(arp_probe_kind_of(3, 3, 1), ARP_PROBE_NONE);
	// With one application probe the order is 0 to 2 unicast, 3 left to the application, 4
	// broadcast.
	EXPECT_EQ(arp_probe_kind_of(4, 3, 1), ARP_PROBE_BROADCAST);
	// A resolution from nothing (probes start at ucast_solicit) broadcasts.
	EXPECT_EQ(arp_probe_kind_of(0, 0, 0), ARP_PROBE_BROADCAST);
}

// Only a reply sent to this host proves the neighbour reachable; a broadcast reply or a request
// leaves the entry stale. The lock time decides separately whether a known address may be
// replaced.
TEST(ArpRules, UpdateStateAndLockTime)
{
	// An age equal to the lock time still counts as locked: 1000 ticks keeps the old address, 1001
	// lets the new one override it.
	const unsigned long lock = 1000, now = 50000;
	struct {
		bool reply, to_host;
		unsigned long updated;
		u8 state;
		bool override;
	} cases[] = {
		{true, true, now - 2000, NUD_REACHABLE, true},
		{true, false, now - 2000, NUD_STALE, true},  // a broadcast reply
		{false, true, now - 2000, NUD_STALE, true},  // a request
		{true, true, now - 500, NUD_REACHABLE, false}, // the first of two within the lock time stays
		{true, true, now - 1000, NUD_REACHABLE, false},
		{true, true, now - 1001, NUD_REACHABLE, true},
	};
	for (auto &c : cases) {
		arp_update u = arp_update_of(c.reply, c.to_host, now, c.updated, lock);
		EXPECT_EQ(u.state, c.state);
		EXPECT_EQ((u.flags & NEIGH_UPDATE_F_OVERRIDE) != 0, c.override) << "updated " << now - c.updated << " ago";
	}
}

// Builds an address in network order from its four octets in reading order.
u32 be(u8 a, u8 b, u8 c, u8 d) { return ip_htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

TEST(ArpRules, MulticastMapping)
{
	// Twenty bytes fit the longest address mapped here, InfiniBand's; the other links compare only
	// the first six. The odd bytes at positions 5, 8 and 9 show that the InfiniBand mapping takes
	// those from the device's broadcast address.
	const u8 bcast[20] = {0xff, 0xff, 0xff, 0xff, 0xff, 0x12, 0xff, 0xff, 0x80, 0x01};
	u8 h[20];
	ASSERT_EQ(arp_mc_map(be(224, 0, 0, 251), h, ARPHRD_ETHER, bcast, 6, 0), 0);
	EXPECT_EQ(memcmp(h, "\x01\x00\x5e\x00\x00\xfb", 6), 0);
	// Only the low 23 bits of the group reach the address.
	ASSERT_EQ(arp_mc_map(be(239, 129, 2, 3), h, ARPHRD_FDDI, bcast, 6, 0), 0);
	EXPECT_EQ(memcmp(h, "\x01\x00\x5e\x01\x02\x03", 6), 0);
	// The result holds no part of the group, unlike the Ethernet form.
	ASSERT_EQ(arp_mc_map(be(239, 1, 2, 3), h, ARPHRD_IEEE802_TR, bcast, 6, 0), 0);
	EXPECT_EQ(memcmp(h, "\xc0\x00\x00\x04\x00\x00", 6), 0);
	// InfiniBand keeps the low 28 bits of the group: 239 is 0xef, of which 0x0f remains, followed
	// by 17, 2 and 3.
	ASSERT_EQ(arp_mc_map(be(239, 17, 2, 3), h, ARPHRD_INFINIBAND, bcast, 20, 0), 0);
	const u8 ib[20] = {0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x80, 0x01,
			   0, 0, 0, 0, 0, 0, 0x0f, 17, 2, 3};
	EXPECT_EQ(memcmp(h, ib, 20), 0);
	// Other links: the broadcast address when asked for, else none.
	EXPECT_EQ(arp_mc_map(be(239, 1, 2, 3), h, ARPHRD_LOOPBACK, bcast, 6, 0), -EINVAL);
	ASSERT_EQ(arp_mc_map(be(239, 1, 2, 3), h, ARPHRD_LOOPBACK, bcast, 6, 1), 0);
	EXPECT_EQ(memcmp(h, bcast, 6), 0);
}

// Every state with a usable link address reports 0x2, and a permanent entry adds 0x4. Entries
// still resolving or failed report nothing.
TEST(ArpRules, ReportedFlags)
{
	EXPECT_EQ(arp_state_to_flags(NUD_PERMANENT), 0x6);
	EXPECT_EQ(arp_state_to_flags(NUD_REACHABLE), 0x2);
	EXPECT_EQ(arp_state_to_flags(NUD_STALE), 0x2);
	EXPECT_EQ(arp_state_to_flags(NUD_NOARP), 0x2);
	EXPECT_EQ(arp_state_to_flags(NUD_INCOMPLETE), 0);
	EXPECT_EQ(arp_state_to_flags(NUD_FAILED), 0);
}

} // namespace
