// The built-in code pages: every byte against the host's codecs, the
// inverse over every character, and the case maps at their edges.
#include <gtest/gtest.h>
#include <host_shims.h>
#include <quarn/errno.h>
#include <quarn/nls.h>
#include "../code_page.h"
#include "code_page_oracle.h"

#include <set>

namespace {

// Checks the built-in tables through their own function pointers and case maps. page_cases pairs
// each table with the values expected of its bytes, and the code_page tests run once per pair:
// decoding every byte, encoding every 16-bit value, then refusing empty buffers. The case maps are
// checked apart from that, by the rows of case_rows and by a sweep over cp437 that looks for
// unexpected changes.
struct page_case {
	const char *name;
	struct nls_table *table;
	// The value of each byte; 0: no character.
	unsigned short expect[256];
};

// Bytes above last keep 0, meaning no character, so ascii can share the Latin-1 values: with last
// 0x7F, byte 0x80 expects -EINVAL. Byte 0 is skipped because no table converts it.
page_case make_case(const char *name, struct nls_table *t, const unsigned short *values, int last)
{
	page_case c{name, t, {}};
	for (int b = 1; b <= last; b++)
		c.expect[b] = values[b];
	return c;
}

std::vector<page_case> page_cases()
{
	return {
		make_case("cp437", &nls_cp437_table, oracle_cp437, 0xFF),
		make_case("iso8859_1", &nls_iso8859_1_table, oracle_latin1, 0xFF),
		make_case("ascii", &nls_ascii_table, oracle_latin1, 0x7F),
		make_case("default", &nls_default_table, oracle_latin1, 0xFF),
	};
}

class code_page : public testing::TestWithParam<page_case> {};

// Byte 0 and bytes without a character give -EINVAL with 0 stored.
TEST_P(code_page, every_byte_decodes_as_the_host_codec)
{
	const page_case &c = GetParam();
	for (int b = 0; b < 256; b++) {
		// The second byte must be ignored: the result is 1 although two bytes are offered.
		unsigned char raw[2] = {(unsigned char)b, 'x'};
		// Starts nonzero so that a stored 0 can be told from a variable left untouched.
		nls_wchar_t uni = 0xBEEF;
		int want = c.expect[b] ? 1 : -EINVAL;
		EXPECT_EQ(c.table->bytes_to_unicode(raw, 2, &uni), want) << "byte " << b;
		EXPECT_EQ(uni, c.expect[b]) << "byte " << b;
	}
}

// Each character of the page goes back to its byte; every other one of
// the 65536 is refused and writes nothing.
TEST_P(code_page, every_character_encodes_as_the_inverse)
{
	const page_case &c = GetParam();
	// The expected inverse, -1 where no byte has the character. For cp437, byte 0x80 is U+00C7, so
	// byte_of[0xC7] is 0x80.
	int byte_of[65536];
	for (int &v : byte_of)
		v = -1;
	for (int b = 1; b < 256; b++)
		if (c.expect[b])
			byte_of[c.expect[b]] = b;
	// The counter is an int because a 16-bit character would wrap to 0 and never reach 65536.
	// U+0000 is among the refused values, as byte_of[0] stays -1.
	for (int w = 0; w < 65536; w++) {
		unsigned char out[2] = {0xAA, 0xAA};
		int got = c.table->unicode_to_bytes((nls_wchar_t)w, out, 2);
		if (byte_of[w] < 0) {
			// ASSERT ends the test at the first mismatch rather than reporting thousands of them.
			ASSERT_EQ(got, -EINVAL) << "U+" << std::hex << w;
			ASSERT_EQ(out[0], 0xAA) << "U+" << std::hex << w;
		} else {
			ASSERT_EQ(got, 1) << "U+" << std::hex << w;
			ASSERT_EQ(out[0], byte_of[w]) << "U+" << std::hex << w;
		}
		ASSERT_EQ(out[1], 0xAA);
	}
}

// No room is -ENAMETOOLONG whatever the character; no input is no byte.
TEST_P(code_page, empty_buffers_are_refused)
{
	const page_case &c = GetParam();
	unsigned char out = 0xAA;
	// U+0041 is in all four pages, U+20AC and U+0000 in none; the same error for each shows that
	// the length is tested before the lookup.
	for (nls_wchar_t w : {0x41, 0x20AC, 0x0000})
		for (int len : {0, -1}) {
			EXPECT_EQ(c.table->unicode_to_bytes(w, &out, len), -ENAMETOOLONG) << w << " " << len;
			EXPECT_EQ(out, 0xAA);
		}
	const unsigned char raw = 'A';
	nls_wchar_t uni = 0xBEEF;
	// With no input the function returns before storing, unlike a byte without a character, which
	// stores 0.
	EXPECT_EQ(c.table->bytes_to_unicode(&raw, 0, &uni), -EINVAL);
	EXPECT_EQ(uni, 0xBEEF);
}

// The name becomes part of the test's name, where googletest takes only letters, digits and
// underscores; hence "iso8859_1" and not the charset's "iso8859-1".
INSTANTIATE_TEST_SUITE_P(tables, code_page, testing::ValuesIn(page_cases()),
			 [](const testing::TestParamInfo<page_case> &i) { return std::string(i.param.name); });

struct case_row {
	const char *what;
	struct nls_table *table;
	unsigned char byte, lower, upper; // the maps' entries, 0 included
};

// Rows sit on both sides of each range's ends, where an off-by-one would show. A 0 marks a letter
// whose other case the page lacks, such as cp437 0xE2 in the lower map.
const case_row case_rows[] = {
	{"cp437 A", &nls_cp437_table, 'A', 'a', 'A'},
	{"cp437 z", &nls_cp437_table, 'z', 'z', 'Z'},
	{"cp437 @ before A", &nls_cp437_table, '@', '@', '@'},
	{"cp437 [ after Z", &nls_cp437_table, '[', '[', '['},
	{"cp437 ` before a", &nls_cp437_table, '`', '`', '`'},
	{"cp437 { after z", &nls_cp437_table, '{', '{', '{'},
	{"cp437 0x7f", &nls_cp437_table, 0x7F, 0x7F, 0x7F},
	{"cp437 C cedilla", &nls_cp437_table, 0x80, 0x87, 0x80},
	{"cp437 c cedilla", &nls_cp437_table, 0x87, 0x87, 0x80},
	{"cp437 u umlaut", &nls_cp437_table, 0x81, 0x81, 0x9A},
	{"cp437 a circumflex no capital", &nls_cp437_table, 0x83, 0x83, 0},
	{"cp437 Gamma no small", &nls_cp437_table, 0xE2, 0, 0xE2},
	{"cp437 sigma pair", &nls_cp437_table, 0xE4, 0xE5, 0xE4},
	{"cp437 Phi", &nls_cp437_table, 0xE8, 0xED, 0xE8},
	{"cp437 phi", &nls_cp437_table, 0xED, 0xED, 0xE8},
	{"cp437 mu", &nls_cp437_table, 0xE6, 0xE6, 0},
	{"cp437 0xff", &nls_cp437_table, 0xFF, 0xFF, 0xFF},
	{"ascii A", &nls_ascii_table, 'A', 'a', 'A'},
	{"ascii 0x7f", &nls_ascii_table, 0x7F, 0x7F, 0x7F},
	{"ascii 0x80", &nls_ascii_table, 0x80, 0, 0},
	{"ascii 0xff", &nls_ascii_table, 0xFF, 0, 0},
	{"latin1 A grave", &nls_iso8859_1_table, 0xC0, 0xE0, 0xC0},
	{"latin1 Thorn", &nls_iso8859_1_table, 0xDE, 0xFE, 0xDE},
	{"latin1 times", &nls_iso8859_1_table, 0xD7, 0xD7, 0xD7},
	{"latin1 divide", &nls_iso8859_1_table, 0xF7, 0xF7, 0xF7},
	{"latin1 sharp s", &nls_iso8859_1_table, 0xDF, 0xDF, 0xDF},
	{"latin1 a grave", &nls_iso8859_1_table, 0xE0, 0xE0, 0xC0},
	{"latin1 thorn", &nls_iso8859_1_table, 0xFE, 0xFE, 0xDE},
	{"latin1 micro", &nls_iso8859_1_table, 0xB5, 0xB5, 0},
	{"latin1 y umlaut", &nls_iso8859_1_table, 0xFF, 0xFF, 0},
	{"latin1 0x80", &nls_iso8859_1_table, 0x80, 0x80, 0x80},
	{"latin1 0x7f", &nls_iso8859_1_table, 0x7F, 0x7F, 0x7F},
	{"default A", &nls_default_table, 'A', 'a', 'A'},
	{"default z", &nls_default_table, 'z', 'z', 'Z'},
	{"default A grave stays", &nls_default_table, 0xC0, 0xC0, 0xC0},
	{"default 0xff", &nls_default_table, 0xFF, 0xFF, 0xFF},
};

TEST(code_page_cases, entries_at_the_edges)
{
	for (const case_row &r : case_rows) {
		EXPECT_EQ(r.table->lowercase_map[r.byte], r.lower) << r.what;
		EXPECT_EQ(r.table->uppercase_map[r.byte], r.upper) << r.what;
	}
}

// Outside its listed pairs and letters without a partner, every cp437
// entry is the byte itself.
TEST(code_page_cases, cp437_changes_only_its_listed_bytes)
{
	// Both sets hold paired letters as well as those whose entry is 0: 0x80 lowers to 0x87, while
	// 0xE2 has 0. Listed bytes are only skipped by the loop below.
	const std::set<int> lower_changed = {0x80, 0x8E, 0x8F, 0x90, 0x92, 0x99, 0x9A, 0xA5, 0xE4, 0xE8, 0xE2, 0xE9, 0xEA};
	const std::set<int> upper_changed = {0x81, 0x82, 0x84, 0x86, 0x87, 0x91, 0x94, 0xA4, 0xE5, 0xED, 0x83, 0x85,
					     0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D, 0x93, 0x95, 0x96, 0x97, 0x98, 0x9F,
					     0xA0, 0xA1, 0xA2, 0xA3, 0xE0, 0xE3, 0xE6, 0xE7, 0xEB, 0xEE};
	for (int b = 0; b < 256; b++) {
		bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
		if (!letter && !lower_changed.count(b)) {
			EXPECT_EQ(nls_cp437_table.lowercase_map[b], b) << "byte " << b;
		}
		if (!letter && !upper_changed.count(b)) {
			EXPECT_EQ(nls_cp437_table.uppercase_map[b], b) << "byte " << b;
		}
	}
	// The map entry here is 0, yet nls_tolower must hand back the byte itself; 0x99 below has a
	// real partner, 0x94.
	EXPECT_EQ(nls_tolower(&nls_cp437_table, 0xE2), 0xE2);
	EXPECT_EQ(nls_toupper(&nls_cp437_table, 0x99), 0x99);
	EXPECT_EQ(nls_tolower(&nls_cp437_table, 0x99), 0x94);
}

} // namespace
