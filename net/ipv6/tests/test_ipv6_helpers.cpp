// Address classification and the extension-header walk.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <net/ipv6.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

namespace {

// Bytes beyond the linear part, as a packet with pages would hold them.
std::vector<u8> g_whole;

// Text form: groups of hex digits, one "::", a dotted quad at the end.
struct ipv6_addr parse(const std::string &text)
{
	std::vector<u16> head, tail;
	std::vector<u16> *cur = &head;
	size_t i = 0;
	if (text.rfind("::", 0) == 0) {
		cur = &tail;
		i = 2;
	}
	while (i < text.size()) {
		size_t end = text.find(':', i);
		std::string g = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
		if (g.find('.') != std::string::npos) {
			unsigned q[4] = {};
			size_t at = 0;
			for (unsigned &b : q) {
				size_t used = 0;
				b = std::stoul(g.substr(at), &used, 10);
				at += used + 1;
			}
			cur->push_back(q[0] << 8 | q[1]);
			cur->push_back(q[2] << 8 | q[3]);
		} else if (!g.empty()) {
			cur->push_back((u16)std::stoul(g, nullptr, 16));
		}
		if (end == std::string::npos)
			break;
		i = end + 1;
		if (i < text.size() && text[i] == ':') {
			cur = &tail;
			i++;
		}
	}
	std::vector<u16> words = head;
	words.resize(8 - tail.size());
	words.insert(words.end(), tail.begin(), tail.end());
	struct ipv6_addr a{};
	for (int w = 0; w < 8; w++) {
		a.bytes[2 * w] = words[w] >> 8;
		a.bytes[2 * w + 1] = words[w] & 0xff;
	}
	return a;
}

struct type_case {
	const char *addr;
	u32 type;
};

TEST(Ipv6AddrType, ElevenKinds)
{
	const type_case cases[] = {
		{"2001:db8::1", 0x000e0001},   {"ff02::1", 0x00020022},   {"ff05::2", 0x00050042},
		{"ff0e::1", 0x000e0002},       {"ff01::1", 0x00010012},   {"fe80::1", 0x00020021},
		{"fec0::1", 0x00050041},       {"fd00::1", 0x000e0001},   {"::", 0},
		{"::1", 0x00020011},           {"::10.0.0.1", 0x000e0081}, {"::ffff:10.0.0.1", 0x000e1000},
		{"0100::1", 0x000e2000},       {"::1:0:0:1", 0x000e2000}, {"e000::1", 0x000e2000},
	};
	for (const auto &c : cases) {
		struct ipv6_addr a = parse(c.addr);
		EXPECT_EQ((u32)__ipv6_addr_type(&a), c.type) << c.addr;
	}
}

TEST(Ipv6ExtHdr, KnownNumbers)
{
	for (int n = 0; n < 256; n++) {
		bool ext = n == 0 || n == 43 || n == 44 || n == 51 || n == 59 || n == 60;
		EXPECT_EQ(ipv6_ext_hdr((u8)n), ext ? 1 : 0) << n;
	}
}

// A packet of the given bytes whose linear part ends after `linear` bytes.
struct packet {
	std::vector<u8> bytes;
	struct skbuff skb{};
	packet(std::vector<u8> b, unsigned linear) : bytes(std::move(b))
	{
		skb.head = skb.data = bytes.data();
		skb.len = bytes.size();
		skb.paged_len = bytes.size() - linear;
		g_whole = bytes;
	}
};

struct skip_case {
	const char *what;
	std::vector<u8> bytes;
	unsigned linear;
	u8 first;
	int result;
	u8 next; // after the call
};

TEST(Ipv6SkipExthdr, Walks)
{
	std::vector<u8> hop_tcp = {6, 0, 0, 0, 0, 0, 0, 0, 0xAA};
	std::vector<u8> auth = {17, 4};
	auth.resize(24 + 8);
	std::vector<u8> later_frag = {17, 0, 0x00, 0x08, 0, 0, 0, 1};
	std::vector<u8> first_frag = {17, 0, 0x00, 0x01, 0, 0, 0, 1, 0xBB}; // M bit only
	std::vector<u8> dest_none = {59, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	const skip_case cases[] = {
		{"hop-by-hop then TCP", hop_tcp, 9, 0, 8, 6},
		{"hop-by-hop read out of the pages", hop_tcp, 1, 0, 8, 6},
		{"authentication length 4 is 24 bytes", auth, 32, 51, 24, 17},
		{"a later fragment stops at its header", later_frag, 8, 44, 0, 44},
		{"a first fragment is an 8-byte header", first_frag, 9, 44, 8, 17},
		{"no next header", dest_none, 16, 59, -1, 59},
		{"no next header after a destination header", dest_none, 16, 60, -1, 60},
		{"not an extension header", hop_tcp, 9, 6, 0, 6},
		{"header cut short", {0}, 1, 0, -1, 0},
		{"routing header length beyond the packet", {43, 200}, 2, 43, -1, 43},
	};
	for (const auto &c : cases) {
		packet p(c.bytes, c.linear);
		u8 next = c.first;
		EXPECT_EQ(ipv6_skip_exthdr(&p.skb, 0, &next), c.result) << c.what;
		EXPECT_EQ(next, c.next) << c.what;
	}
}

} // namespace

extern "C" int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int count)
{
	if (offset < 0 || count < 0 || (size_t)offset + count > g_whole.size())
		return -14;
	memcpy(to, g_whole.data() + offset, count);
	return 0;
}
