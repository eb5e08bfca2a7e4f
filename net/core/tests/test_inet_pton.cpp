// The strict address parsers: what each accepts, what it refuses without
// touching the output, and where it says it stopped.
#include <gtest/gtest.h>
#include <quarn/net.h>
#include <quarn/string.h>
#include <string>

namespace {

std::string hex(const u8 *b, int n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (int i = 0; i < n; i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

struct v4_case {
	const char *text;
	int delim;
	const char *bytes; // nullptr: refused
	int stop;	   // where the parse stopped
};

TEST(inet_pton, ipv4_texts)
{
	static const v4_case cases[] = {
		{"192.168.001.010", -1, "c0a8010a", 15},
		{"0.0.0.0", 0, "00000000", 7},
		{"255.255.255.255", 0, "ffffffff", 15},
		{"10.0.0.1 rest", ' ', "0a000001", 8},
		{"10.0.0.1:80", 0, "0a000001", 8},
		{"1.2.3", 0, nullptr, 5},
		{"1.2.3.4.5", 0, nullptr, 7},
		{"1..2.3", 0, nullptr, 2},
		{"256.1.1.1", 0, nullptr, 2},
		{"1.2.3.4a", 0, nullptr, 7},
		{"1.2:3.4", 0, nullptr, 3},
		{"", 0, nullptr, 0},
		{"1.2.3.4 x", 0, nullptr, 7}, // a space is no end unless it is the delimiter
	};
	for (const auto &c : cases) {
		u8 out[4] = {0xee, 0xee, 0xee, 0xee};
		const char *end = nullptr;
		int ok = in4_pton(c.text, -1, out, c.delim, &end);
		EXPECT_EQ(ok, c.bytes ? 1 : 0) << c.text;
		EXPECT_EQ(hex(out, 4), c.bytes ? c.bytes : "eeeeeeee") << c.text;
		EXPECT_EQ(end - c.text, c.stop) << c.text;
	}
}

TEST(inet_pton, ipv4_length_ends_the_text)
{
	u8 out[4];
	EXPECT_EQ(in4_pton("10.1.2.34", 8, out, 0, nullptr), 1);
	EXPECT_EQ(hex(out, 4), "0a010203");
	EXPECT_EQ(in4_pton("10.1.2.3", 6, out, 0, nullptr), 0);
}

struct v6_case {
	const char *text;
	const char *bytes; // nullptr: refused
};

TEST(inet_pton, ipv6_texts)
{
	static const v6_case cases[] = {
		{"::", "00000000000000000000000000000000"},
		{"", "00000000000000000000000000000000"},
		{"::1", "00000000000000000000000000000001"},
		{"1::", "00010000000000000000000000000000"},
		{"fe80::1:2", "fe800000000000000000000000010002"},
		{"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
		{"FFFF:abcd:0:0:0:0:0:12", "ffffabcd000000000000000000000012"},
		{"::ffff:10.1.2.3", "00000000000000000000ffff0a010203"},
		{"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
		{"1::2:3:4:5:6:7", "00010000000200030004000500060007"},
		{":1", nullptr},
		{"1:2:3:4:5:6:7:8:9", nullptr},
		{"1::2::3", nullptr},
		{"12345::", nullptr},
		{"1:2:3:4:5:6:7", nullptr},
		{"1:2:3:4:5:6:7:", nullptr},
		{":::", nullptr},
		{"1.2.3.4", nullptr},
		{"::1.2.3", nullptr},
		{"fe80::g", nullptr},
	};
	for (const auto &c : cases) {
		u8 out[16];
		memset(out, 0xee, sizeof(out));
		int ok = in6_pton(c.text, -1, out, 0, nullptr);
		EXPECT_EQ(ok, c.bytes ? 1 : 0) << c.text;
		EXPECT_EQ(hex(out, 16), c.bytes ? c.bytes : std::string(32, 'e')) << c.text;
	}
}

TEST(inet_pton, ipv6_stops_at_its_delimiter)
{
	u8 out[16];
	const char *text = "fe80::1 port", *end = nullptr;
	ASSERT_EQ(in6_pton(text, -1, out, ' ', &end), 1);
	EXPECT_EQ(end - text, 7);
	EXPECT_EQ(hex(out, 16), "fe800000000000000000000000000001");
	// With delimiter -1 any other character ends it; the embedded IPv4
	// part reports its own stop.
	text = "::ffff:1.2.3.4/24";
	ASSERT_EQ(in6_pton(text, -1, out, -1, &end), 1);
	EXPECT_EQ(end - text, 14);
	// The length cuts the text short of a trailing word.
	EXPECT_EQ(in6_pton("1::23", 4, out, 0, nullptr), 1);
	EXPECT_EQ(hex(out, 16), "00010000000000000000000000000002");
}

} // namespace
