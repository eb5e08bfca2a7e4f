// vfat's names on the host: aliases of long names (exact, "~n", the clock
// tail, both creation rules, nonumtail), checksums against mcopy's slots,
// and user names to UTF-16 with the characters a long name may not hold.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include "../vfat.h"
#include "host_shims.h"
#include "slot_oracle.h"
#include <set>
#include <string>

// The built-in tables of fs/nls, linked in from its host library.
extern "C" struct nls_table nls_cp437_table, nls_iso8859_1_table;

namespace {

struct alias_case : ::testing::Test {
	std::set<std::string> existing;
	static bool exists(void *ctx, const unsigned char *name)
	{
		auto *self = (alias_case *)ctx;
		return self->existing.count(std::string((const char *)name, 11)) != 0;
	}
	int make(const std::u16string &name, std::string *alias, unsigned char *lcase,
		 unsigned short shortname = 0x0101, bool numtail = true, unsigned long tick = 0x3ABCD)
	{
		struct vfat_alias_request req = {&nls_cp437_table, shortname, numtail, tick, exists, this};
		unsigned char out[11];
		int r = vfat_create_shortname(&req, (const u16 *)name.data(), (int)name.size(), out, lcase);
		*alias = std::string((const char *)out, 11);
		return r;
	}
};

TEST_F(alias_case, exact_names_under_both_creation_rules)
{
	struct {
		std::u16string name;
		unsigned short shortname;
		int decision;
		const char *alias;
		unsigned char lcase;
	} cases[] = {
		{u"README.TXT", 0x0101, VFAT_SHORT_ONLY, "README  TXT", 0},
		{u"readme.txt", 0x0101, VFAT_LONG_AND_ALIAS, "README  TXT", 0},
		{u"Readme.Txt", 0x0101, VFAT_LONG_AND_ALIAS, "README  TXT", 0},
		{u"123", 0x0101, VFAT_SHORT_ONLY, "123        ", 0},
		{u"readme.txt", 0x0204, VFAT_SHORT_ONLY, "README  TXT", 0x18},
		{u"README.txt", 0x0204, VFAT_SHORT_ONLY, "README  TXT", 0x10},
		{u"readme.TXT", 0x0204, VFAT_SHORT_ONLY, "README  TXT", 0x08},
		{u"ReadMe.txt", 0x0204, VFAT_LONG_AND_ALIAS, "README  TXT", 0},
		{u"readme.txt", 0x0104, VFAT_LONG_AND_ALIAS, "README  TXT", 0},
	};
	for (const auto &c : cases) {
		std::string alias;
		unsigned char lcase;
		EXPECT_EQ(make(c.name, &alias, &lcase, c.shortname), c.decision);
		EXPECT_EQ(alias, c.alias);
		EXPECT_EQ(lcase, c.lcase);
	}
	existing.insert("README  TXT");
	std::string alias;
	unsigned char lcase;
	EXPECT_EQ(make(u"README.TXT", &alias, &lcase), -EEXIST);
}

TEST_F(alias_case, tails)
{
	struct {
		std::u16string name;
		bool numtail;
		const char *alias;
	} cases[] = {
		{u"Long File Name.txt", true, "LONGFI~1TXT"},
		{u"a+b.txt", true, "A_B~1   TXT"},
		{u"a+b.txt", false, "A_B     TXT"},
		{u"longfilename.text", false, "LONGFILETEX"},
		{u"...abc", true, "ABC~1      "},
		{u"dots.in.the.name.tar.gz", true, "DOTSIN~1GZ "},
		{u"[x];=y.cfg", true, "_X___Y~1CFG"},
		{u".txt", true, "TXT~1      "},
	};
	for (const auto &c : cases) {
		std::string alias;
		unsigned char lcase;
		EXPECT_EQ(make(c.name, &alias, &lcase, 0x0101, c.numtail), VFAT_LONG_AND_ALIAS);
		EXPECT_EQ(alias, c.alias);
	}
	// nonumtail still falls back to "~n" when the cut name is taken.
	existing.insert("A_B     TXT");
	std::string alias;
	unsigned char lcase;
	make(u"a+b.txt", &alias, &lcase, 0x0101, false);
	EXPECT_EQ(alias, "A_B~1   TXT");
	// The tenth "Long File Name" takes the clock tail: 16 bits of hex and
	// a digit from bits 16..18; a taken one steps back by 11.
	for (char d = '1'; d <= '9'; d++)
		existing.insert(std::string("LONGFI~") + d + "TXT");
	make(u"Long File Name.txt", &alias, &lcase);
	EXPECT_EQ(alias, "LOABCD~4TXT");
	existing.insert("LOABCD~4TXT");
	make(u"Long File Name.txt", &alias, &lcase);
	EXPECT_EQ(alias, "LOABC2~4TXT");
}

TEST_F(alias_case, code_page_case_and_refusals)
{
	std::string alias;
	unsigned char lcase;
	// U+03C3 is byte 0xE5 in code page 437, upper-cased to 0xE4; a byte
	// past 0x7F never leaves a name exact.
	EXPECT_EQ(make(std::u16string{0x03C3, u'A'}, &alias, &lcase), VFAT_LONG_AND_ALIAS);
	EXPECT_EQ((unsigned char)alias[0], 0xE4);
	EXPECT_EQ(alias.substr(1), "A         ");
	EXPECT_EQ(make(u". .", &alias, &lcase), -EINVAL);
}

TEST(vfat_checksum, equals_mcopys_slots)
{
	for (const auto &r : slot_oracle)
		EXPECT_EQ(fat_checksum(r.alias), r.checksum) << std::string((const char *)r.alias, 11);
}

TEST(vfat_utf16, names_and_padding)
{
	u16 out[2048];
	int ulen, padded;
	auto conv = [&](const std::string &s, int utf8, int escape) {
		return vfat_name_to_utf16((const unsigned char *)s.data(), (int)s.size(), out, &ulen, &padded, utf8,
					  escape, &nls_iso8859_1_table);
	};
	ASSERT_EQ(conv("thirteen-char", 0, 0), 0);
	EXPECT_EQ(ulen, 13);
	EXPECT_EQ(padded, 13);
	ASSERT_EQ(conv("fourteen-chars", 0, 0), 0);
	EXPECT_EQ(padded, 26);
	EXPECT_EQ(out[14], 0);
	for (int i = 15; i < 26; i++)
		EXPECT_EQ(out[i], 0xFFFF) << i;
	ASSERT_EQ(conv("caf\xc3\xa9", 1, 0), 0);
	EXPECT_EQ(ulen, 4);
	EXPECT_EQ(out[3], 0xE9);
	ASSERT_EQ(conv("caf\xe9", 0, 0), 0);
	EXPECT_EQ(out[3], 0xE9);
	ASSERT_EQ(conv("a:20ac", 0, 1), 0);
	EXPECT_EQ(ulen, 2);
	EXPECT_EQ(out[1], 0x20AC);
	struct {
		std::string name;
		int escape;
		int err;
	} bad[] = {{"a:b", 0, -EINVAL}, {"abc ", 0, -EINVAL}, {"a*b", 0, -EINVAL}, {"a\\b", 0, -EINVAL},
		   {"tab\t", 0, -EINVAL}, {":zz00", 1, -EINVAL}, {std::string(256, 'a'), 0, -ENAMETOOLONG}};
	for (const auto &b : bad)
		EXPECT_EQ(conv(b.name, 0, b.escape), b.err) << b.name;
	EXPECT_EQ(conv(std::string(255, 'a'), 0, 0), 0);
	EXPECT_EQ(padded, 260);
	EXPECT_EQ(vfat_len_without_dots((const unsigned char *)"abc..", 5), 3u);
	EXPECT_EQ(vfat_len_without_dots((const unsigned char *)"...", 3), 0u);
}

} // namespace
