// The boot-time configuration's options: "ip=" fields and protocol names,
// "dhcpclass=", the root path's server prefix and the reading of a
// server's vendor options.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <quarn/ratelimit.h>
#include <quarn/string.h>
#include <quarn/utsname.h>
#include <host_shims.h>
#include "../ipconfig_internal.h"

extern "C" {
struct uts_namespace init_uts_ns;
int __ratelimit(struct rate_limit_state *rs) { return 1; }
int sprint_symbol(char *buffer, unsigned long address) { return 0; }
}

namespace {

constexpr u32 U = IPCONFIG_UNSET;

u32 addr(unsigned a, unsigned b, unsigned c, unsigned d) { return a | b << 8 | c << 16 | d << 24; }

void reset()
{
	ipconfig_conf = {};
	ipconfig_conf.client = ipconfig_conf.server = ipconfig_conf.gateway = ipconfig_conf.netmask = U;
	ipconfig_conf.root_server = U;
	for (u32 &ns : ipconfig_conf.nameservers)
		ns = U;
	ipconfig_set = {};
	ipconfig_set.protos = IPCONFIG_ALL;
	init_uts_ns = {};
	strcpy(init_uts_ns.name.nodename, "(none)");
	strcpy(init_uts_ns.name.domainname, "(none)");
	host_log.clear();
}

struct ip_case {
	const char *text;
	int enabled;
	unsigned protos;
	u32 client, server, gateway, netmask;
	const char *node, *domain, *dev;
	int host_set;
};

TEST(IpconfigOption, FieldsAndProtocolNames)
{
	const ip_case cases[] = {
		{"off", 0, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		{"none", 0, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		{"", 0, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		{"on", 1, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		{"any", 1, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		{"dhcp", 1, 0x101, U, U, U, U, "(none)", "(none)", "", 0},
		{"bootp", 1, 0x001, U, U, U, U, "(none)", "(none)", "", 0},
		{"rarp", 1, 0x002, U, U, U, U, "(none)", "(none)", "", 0},
		{"both", 1, 0x003, U, U, U, U, "(none)", "(none)", "", 0},
		// The full static form; "off" as protocol keeps it on since an address is given.
		{"192.0.2.1::192.0.2.254:255.255.255.0::eth0:off", 1, 0x103, addr(192, 0, 2, 1), U,
		 addr(192, 0, 2, 254), addr(255, 255, 255, 0), "(none)", "(none)", "eth0", 0},
		// Without an address an unknown protocol turns it off.
		{":::::eth9:foo", 0, 0x103, U, U, U, U, "(none)", "(none)", "eth9", 0},
		{":::::eth9:dhcp", 1, 0x101, U, U, U, U, "(none)", "(none)", "eth9", 0},
		{"10.1.2.3:10.1.2.9", 1, 0x103, addr(10, 1, 2, 3), addr(10, 1, 2, 9), U, U, "(none)", "(none)", "", 0},
		// 0.0.0.0 counts as not given.
		{"0.0.0.0:0.0.0.0", 1, 0x103, U, U, U, U, "(none)", "(none)", "", 0},
		// A host name with a dot: the rest is the NIS domain.
		{"10.0.0.5::::box.example.org", 1, 0x103, addr(10, 0, 0, 5), U, U, U, "box", "example.org", "", 1},
		{"10.0.0.5::::plain", 1, 0x103, addr(10, 0, 0, 5), U, U, U, "plain", "(none)", "", 1},
		// The device name is cut at 15 characters; fields past the seventh are ignored.
		{"10.0.0.5:::::abcdefghijklmnopqrst:rarp:10.9.9.9", 1, 0x002, addr(10, 0, 0, 5), U, U, U, "(none)",
		 "(none)", "abcdefghijklmno", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		reset();
		std::string text = c.text;
		EXPECT_EQ(ipconfig_ip_option(text.data()), 1);
		EXPECT_EQ(text, c.text); // the command line is left whole
		EXPECT_EQ(ipconfig_set.enabled, c.enabled);
		EXPECT_EQ(ipconfig_set.protos, c.protos);
		EXPECT_EQ(ipconfig_conf.client, c.client);
		EXPECT_EQ(ipconfig_conf.server, c.server);
		EXPECT_EQ(ipconfig_conf.gateway, c.gateway);
		EXPECT_EQ(ipconfig_conf.netmask, c.netmask);
		EXPECT_STREQ(init_uts_ns.name.nodename, c.node);
		EXPECT_STREQ(init_uts_ns.name.domainname, c.domain);
		EXPECT_STREQ(ipconfig_set.dev_name, c.dev);
		EXPECT_EQ(ipconfig_set.host_set, c.host_set);
	}
}

TEST(IpconfigOption, DhcpClassCutTo252WithWarning)
{
	struct {
		size_t len;
		bool warned;
	} cases[] = {{0, false}, {10, false}, {252, false}, {253, true}, {300, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		reset();
		std::string text(c.len, 'v');
		EXPECT_EQ(ipconfig_dhcpclass_option(text.data()), 1);
		size_t kept = c.len < 252 ? c.len : 252;
		EXPECT_EQ(std::string(ipconfig_set.vendor_class), std::string(kept, 'v'));
		bool warned = host_log.find("DHCP: vendorclass too long, truncated to \"" + std::string(252, 'v') + "\"") !=
			      std::string::npos;
		EXPECT_EQ(warned, c.warned) << host_log;
	}
}

TEST(IpconfigOption, RootServerPrefix)
{
	struct {
		const char *path, *rest;
		u32 server;
	} cases[] = {
		{"10.0.2.2:/srv/root", "/srv/root", addr(10, 0, 2, 2)},
		{"192.168.001.010", "", addr(192, 168, 1, 10)},
		{"/srv/root", "/srv/root", U},
		{"10.0.2:/x", "10.0.2:/x", U},
		{"1000.0.2.2:/x", "1000.0.2.2:/x", U},
		{"10.0.2.2/x", "10.0.2.2/x", U},
		{"10.0.2.2.3:/x", "10.0.2.2.3:/x", U},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		char path[256];
		strcpy(path, c.path);
		EXPECT_EQ(ipconfig_root_server_from_path(path), c.server);
		EXPECT_STREQ(path, c.rest);
	}
}

std::vector<u8> opts(std::initializer_list<std::vector<u8>> list)
{
	std::vector<u8> out;
	for (const auto &o : list)
		out.insert(out.end(), o.begin(), o.end());
	return out;
}

TEST(IpconfigOption, VendorOptionsApplied)
{
	reset();
	ipconfig_conf.gateway = addr(10, 0, 0, 9); // given by "ip=": kept
	auto v = opts({{0, 0},
		       {1, 4, 255, 255, 0, 0},
		       {3, 4, 10, 0, 2, 2},
		       {6, 8, 10, 0, 2, 3, 10, 0, 2, 4},
		       {12, 6, 'g', 'u', 'e', 's', 't', '1'},
		       {15, 6, 'q', '.', 't', 'e', 's', 't'},
		       {17, 4, '/', 'r', 'o', 'o'},
		       {40, 3, 'n', 'i', 's'},
		       {99, 2, 1, 2},
		       {255},
		       {15, 1, 'x'}});
	v.push_back(0); // the datagram goes on past the end option
	ipconfig_apply_options(v.data(), v.data() + v.size());
	EXPECT_EQ(ipconfig_conf.netmask, addr(255, 255, 0, 0));
	EXPECT_EQ(ipconfig_conf.gateway, addr(10, 0, 0, 9));
	EXPECT_EQ(ipconfig_conf.nameservers[0], addr(10, 0, 2, 3));
	EXPECT_EQ(ipconfig_conf.nameservers[1], addr(10, 0, 2, 4));
	EXPECT_EQ(ipconfig_conf.nameservers[2], U);
	EXPECT_STREQ(init_uts_ns.name.nodename, "guest1");
	EXPECT_EQ(ipconfig_set.host_set, 1);
	EXPECT_STREQ(ipconfig_conf.dns_domain, "q.test");
	EXPECT_STREQ(ipconfig_conf.root_path, "/roo");
	EXPECT_STREQ(init_uts_ns.name.domainname, "nis");
}

TEST(IpconfigOption, ShortMaskAndRouterIgnored)
{
	reset();
	// Two value bytes each, followed by bytes a four-byte read would take.
	auto v = opts({{1, 2, 255, 255}, {3, 2, 10, 0}, {0xAA, 0, 0, 0, 0, 0}});
	ipconfig_apply_options(v.data(), v.data() + v.size());
	EXPECT_EQ(ipconfig_conf.netmask, U);
	EXPECT_EQ(ipconfig_conf.gateway, U);
}

TEST(IpconfigOption, OptionReachingDatagramEndDropped)
{
	reset();
	// The mask ends exactly at the datagram's end, the name runs past it.
	auto v = opts({{12, 40, 'l', 'o', 'n', 'g'}});
	ipconfig_apply_options(v.data(), v.data() + v.size());
	EXPECT_STREQ(init_uts_ns.name.nodename, "(none)");
	auto w = opts({{1, 4, 255, 0, 0, 0}});
	ipconfig_apply_options(w.data(), w.data() + w.size());
	EXPECT_EQ(ipconfig_conf.netmask, U);
	auto x = opts({{6}});
	ipconfig_apply_options(x.data(), x.data() + x.size());
	EXPECT_EQ(ipconfig_conf.nameservers[0], U);
}

TEST(IpconfigOption, DhcpTypeAndServerScan)
{
	struct {
		std::vector<u8> v;
		int type;
		u32 server;
	} cases[] = {
		{opts({{53, 1, 2}, {54, 4, 10, 0, 2, 2}, {255}}), 2, addr(10, 0, 2, 2)},
		{opts({{53, 1, 5}, {54, 2, 10, 0}, {255}}), 5, U},
		{opts({{53, 0}, {255}}), 0, U},
		{opts({{54, 4, 1, 2, 3, 4}, {255}}), 0, addr(1, 2, 3, 4)},
		{opts({{53, 1, 6}, {255}}), 6, U},
	};
	for (auto &c : cases) {
		struct ipconfig_dhcp_scan s;
		ipconfig_scan_dhcp(c.v.data(), c.v.data() + c.v.size(), &s);
		EXPECT_EQ(s.msg_type, c.type);
		EXPECT_EQ(s.server_id, c.server);
	}
}

TEST(IpconfigOption, CopyString)
{
	char d[8] = "keep";
	EXPECT_EQ(ipconfig_copy_string(d, "xyz", 0, sizeof(d)), 0);
	EXPECT_STREQ(d, "keep");
	EXPECT_EQ(ipconfig_copy_string(d, "abcdefghij", 10, sizeof(d)), 1);
	EXPECT_STREQ(d, "abcdefg");
	EXPECT_EQ(ipconfig_copy_string(d, "ab\0cd", 2, sizeof(d)), 1);
	EXPECT_STREQ(d, "ab");
}

} // namespace
