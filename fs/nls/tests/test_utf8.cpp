// The UTF-8 conversions: sequences of each length at their range edges,
// over-long, truncated, broken, surrogate and out-of-range ones, and the
// string forms' budgets.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/nls.h>

#include <string>
#include <vector>

namespace {

// One call of utf8_mbtowc and its outcome. A positive ret is the number of bytes consumed; -1 is a
// refusal, and value is then ignored.
struct decode_row {
	const char *what;
	std::vector<u8> bytes;
	int n; // what the call may read; -1: all of bytes
	int ret;
	nls_wchar_t value; // stored when ret > 0
};

// The wide results keep the low 16 bits: F0 9F 98 80 decodes to 0x1F600 and is stored as 0xF600,
// and F4 90 80 81 is 0x110001, stored as 0x0001.
const decode_row decode_rows[] = {
	{"NUL", {0x00}, -1, 1, 0x0000},
	{"ASCII", {'A', 0x80}, 1, 1, 'A'},
	{"0x7f", {0x7F}, -1, 1, 0x7F},
	{"two-byte low edge", {0xC2, 0x80}, -1, 2, 0x80},
	{"two-byte high edge", {0xDF, 0xBF}, -1, 2, 0x7FF},
	{"three-byte low edge", {0xE0, 0xA0, 0x80}, -1, 3, 0x800},
	{"euro sign", {0xE2, 0x82, 0xAC}, -1, 3, 0x20AC},
	{"three-byte high edge", {0xEF, 0xBF, 0xBF}, -1, 3, 0xFFFF},
	{"over-long NUL", {0xC0, 0x80}, -1, -1, 0},
	{"over-long 0x7f", {0xC1, 0xBF}, -1, -1, 0},
	{"over-long three bytes", {0xE0, 0x9F, 0xBF}, -1, -1, 0},
	{"over-long four bytes", {0xF0, 0x8F, 0xBF, 0xBF}, -1, -1, 0},
	{"continuation not 10xxxxxx", {0xE2, 0x82, 0x41}, -1, -1, 0},
	{"continuation 11xxxxxx", {0xE2, 0xC2, 0xAC}, -1, -1, 0},
	{"lone continuation", {0x80, 0x80}, -1, -1, 0},
	{"truncated by n", {0xE2, 0x82, 0xAC}, 2, -1, 0},
	{"lead byte only", {0xC3}, -1, -1, 0},
	{"nothing to read", {'A'}, 0, -1, 0},
	// Surrogates are not told apart from other characters.
	{"high surrogate", {0xED, 0xA0, 0x80}, -1, 3, 0xD800},
	{"low surrogate", {0xED, 0xBF, 0xBF}, -1, 3, 0xDFFF},
	// A wide character holds 16 bits: the rest of the value is lost.
	{"four bytes", {0xF0, 0x9F, 0x98, 0x80}, -1, 4, 0xF600},
	{"past U+10FFFF", {0xF4, 0x90, 0x80, 0x81}, -1, 4, 0x0001},
	{"five bytes", {0xF8, 0x88, 0x80, 0x80, 0x82}, -1, 5, 0x0002},
	{"six bytes", {0xFC, 0x84, 0x80, 0x80, 0x80, 0x83}, -1, 6, 0x0003},
	{"six bytes over-long", {0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}, -1, -1, 0},
	{"0xfe runs off the table", {0xFE, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
	{"0xff runs off the table", {0xFF, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, -1, -1, 0},
};

TEST(utf8, mbtowc_cases)
{
	for (const decode_row &r : decode_rows) {
		// No row expects 0xBEEF, so finding it after a refusal shows that the output was left
		// untouched.
		nls_wchar_t w = 0xBEEF;
		int n = r.n < 0 ? (int)r.bytes.size() : r.n;
		EXPECT_EQ(utf8_mbtowc(&w, r.bytes.data(), n), r.ret) << r.what;
		if (r.ret > 0)
			EXPECT_EQ(w, r.value) << r.what;
		else
			EXPECT_EQ(w, 0xBEEF) << r.what;
	}
}

// For a refused row bytes stays empty, as the output is compared only when the call returns a
// length.
struct encode_row {
	const char *what;
	nls_wchar_t w;
	int maxlen, ret;
	std::vector<u8> bytes;
};

const encode_row encode_rows[] = {
	{"NUL", 0x0000, 6, 1, {0x00}},
	{"0x7f", 0x7F, 1, 1, {0x7F}},
	{"0x80", 0x80, 6, 2, {0xC2, 0x80}},
	{"0x7ff", 0x7FF, 2, 2, {0xDF, 0xBF}},
	{"0x800", 0x800, 3, 3, {0xE0, 0xA0, 0x80}},
	{"euro sign", 0x20AC, 6, 3, {0xE2, 0x82, 0xAC}},
	{"surrogate", 0xD800, 3, 3, {0xED, 0xA0, 0x80}},
	{"0xffff", 0xFFFF, 3, 3, {0xEF, 0xBF, 0xBF}},
	{"euro in two bytes", 0x20AC, 2, -1, {}},
	{"0x80 in one byte", 0x80, 1, -1, {}},
	{"no room", 'A', 0, -1, {}},
};

TEST(utf8, wctomb_cases)
{
	for (const encode_row &r : encode_rows) {
		// The longest expected sequence is three bytes, so out[got] below stays inside these eight
		// and shows whether a byte too many was written.
		std::vector<u8> out(8, 0xAA);
		int got = utf8_wctomb(out.data(), r.w, r.maxlen);
		EXPECT_EQ(got, r.ret) << r.what;
		if (got > 0) {
			EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + got), r.bytes) << r.what;
			EXPECT_EQ(out[got], 0xAA) << r.what;
		}
	}
	// A null destination gives 0, distinct from both a length and the -1 of a refusal.
	EXPECT_EQ(utf8_wctomb(nullptr, 0x20AC, 6), 0);
}

// Every character survives the way out and back, in the fewest bytes.
TEST(utf8, every_character_round_trips)
{
	// The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and never end the
	// loop.
	for (int w = 0; w < 0x10000; w++) {
		u8 buf[6];
		int n = utf8_wctomb(buf, (nls_wchar_t)w, 6);
		ASSERT_EQ(n, w < 0x80 ? 1 : w < 0x800 ? 2 : 3) << w;
		nls_wchar_t back = 0;
		ASSERT_EQ(utf8_mbtowc(&back, buf, n), n) << w;
		ASSERT_EQ(back, w);
	}
}

std::vector<nls_wchar_t> decode_string(const std::string &s, int n)
{
	// A character takes at least one byte, so the extra slot keeps out[got] in range even when all
	// the bytes are ASCII.
	std::vector<nls_wchar_t> out(s.size() + 1, 0xBEEF);
	int got = utf8_mbstowcs(out.data(), (const u8 *)s.c_str(), n);
	EXPECT_EQ(out[got], 0xBEEF) << "a terminator was written";
	out.resize(got);
	return out;
}

TEST(utf8, mbstowcs_skips_what_does_not_decode)
{
	using v = std::vector<nls_wchar_t>;
	// The literal is split because b is a hex digit and would otherwise join the \xAC escape.
	EXPECT_EQ(decode_string("a\xE2\x82\xAC" "b", 5), (v{'a', 0x20AC, 'b'}));
	EXPECT_EQ(decode_string("a\xC0\x80" "b", 4), (v{'a', 'b'}));
	EXPECT_EQ(decode_string("abc", 2), (v{'a', 'b'}));
	// Two bytes are left for a three-byte sequence: E2 fails and is skipped, then 82 fails as a
	// lone continuation, leaving only the a.
	EXPECT_EQ(decode_string("a\xE2\x82\xAC", 3), (v{'a'}));
	// The std::string ends at the literal's first NUL, so the budget of 5 exceeds its contents and
	// decoding has to stop at the terminator.
	EXPECT_EQ(decode_string("ab\0cd", 5), (v{'a', 'b'}));
	EXPECT_EQ(decode_string("\xC3\xA9", 0), v{});
}

std::string encode_string(std::vector<nls_wchar_t> w, int maxlen)
{
	// utf8_wcstombs is given no source length, so the zero marks the end; w is a copy, and the
	// caller's vector is unchanged.
	w.push_back(0);
	std::string out(16, '\xAA');
	int got = utf8_wcstombs((u8 *)out.data(), w.data(), maxlen);
	EXPECT_EQ(out[got], '\xAA') << "a terminator was written";
	return out.substr(0, got);
}

TEST(utf8, wcstombs_keeps_to_maxlen)
{
	EXPECT_EQ(encode_string({'a', 'b', 'c'}, 2), "ab");
	EXPECT_EQ(encode_string({'a', 0x20AC, 'b'}, 10), "a\xE2\x82\xAC" "b");
	// The euro sign does not fit in the two bytes left: dropped, it costs one.
	EXPECT_EQ(encode_string({'a', 0x20AC, 'b', 'c'}, 3), "ab");
	// The first character takes both bytes, so nothing is left for the x.
	EXPECT_EQ(encode_string({0xE9, 'x'}, 2), "\xC3\xA9");
	EXPECT_EQ(encode_string({'a'}, 0), "");
}

} // namespace
