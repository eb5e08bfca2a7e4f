// What /proc/net/snmp and netstat are made of: the name lists in their
// order, and the grouping of the message-type counters.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <net/snmp.h>
#include "../proc_tables.h"

// The formatter links the symbol printer; no case prints a symbol.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	buffer[0] = 0;
	return 0;
}

namespace {

std::string names(const struct snmp_name *list)
{
	std::string s;
	for (const struct snmp_name *e = list; e->name; e++)
		s += std::string(s.empty() ? "" : " ") + e->name;
	return s;
}

int count(const struct snmp_name *list)
{
	int n = 0;
	while (list[n].name)
		n++;
	return n;
}

TEST(IpStatsNames, ListsInTheirOrder)
{
	EXPECT_EQ(names(ip_names).substr(0, 23), "InReceives InHdrErrors ");
	EXPECT_EQ(count(ip_names), 17);
	EXPECT_EQ(names(ipext_names), "InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts");
	EXPECT_EQ(count(icmp_type_names), 11);
	EXPECT_EQ(count(tcp_names), 14);
	EXPECT_EQ(names(udp_names), "InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors");
	// TcpExt: 71 names, indices 1 to 71 in order.
	ASSERT_EQ(count(tcpext_names), 71);
	for (int i = 0; i < 71; i++)
		EXPECT_EQ(tcpext_names[i].index, i + 1) << tcpext_names[i].name;
	EXPECT_STREQ(tcpext_names[9].name, "ArpFilter");
	EXPECT_STREQ(tcpext_names[70].name, "TCPMD5Unexpected");
}

struct counters {
	std::map<int, u64> v;
	std::string out;
	static u64 get(void *ctx, int i)
	{
		auto *c = (counters *)ctx;
		auto it = c->v.find(i);
		return it == c->v.end() ? 0 : it->second;
	}
	static void put(void *ctx, const char *text) { ((counters *)ctx)->out += text; }
	std::string lines()
	{
		out.clear();
		snmp_icmpmsg_lines(get, put, this);
		return out;
	}
};

TEST(IpStatsIcmpMsg, NothingWithoutTraffic)
{
	counters c;
	EXPECT_EQ(c.lines(), "");
}

TEST(IpStatsIcmpMsg, EchoAndReply)
{
	counters c;
	c.v[8] = 1;
	c.v[ICMPMSG_OUT_BASE + 0] = 1;
	EXPECT_EQ(c.lines(), "\nIcmpMsg: InType8 OutType0\nIcmpMsg: 1 1");
}

TEST(IpStatsIcmpMsg, SeventeenTypesMakeTwoGroups)
{
	counters c;
	for (int t = 0; t < 10; t++)
		c.v[t] = (u64)t + 1;
	for (int t = 0; t < 7; t++)
		c.v[ICMPMSG_OUT_BASE + 249 + t] = 100;
	std::string s = c.lines();
	std::string first = "\nIcmpMsg: InType0 InType1 InType2 InType3 InType4 InType5 InType6 InType7 InType8 "
			    "InType9 OutType249 OutType250 OutType251 OutType252 OutType253 OutType254"
			    "\nIcmpMsg: 1 2 3 4 5 6 7 8 9 10 100 100 100 100 100 100";
	EXPECT_EQ(s, first + "\nIcmpMsg: OutType255\nIcmpMsg: 100");
}

} // namespace
