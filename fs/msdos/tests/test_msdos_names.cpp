// msdos's 8.3 rule on the host under the three check levels, dotsOK and
// nocase.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include "../msdos.h"
#include "host_shims.h"
#include <string>

namespace {

// Runs msdos_format_name over a table of names and options and checks either the exact 11 bytes or
// -EINVAL. Each row fills a zeroed fat_mount_settings from its check letter and flag bits, so rows
// don't affect one another.
struct name_case {
	std::string name;
	char check;
	unsigned flags; // 1 dotsOK, 2 nocase
	const char *want; // 11 bytes, or null for -EINVAL
};

TEST(msdos_format_name, table)
{
	// The wanted form is eight name bytes and three extension bytes, padded with spaces and
	// without the dot. A first byte of 0xE5 is stored as 0x05, since FAT marks deleted entries
	// with 0xE5.
	const name_case cases[] = {
		{"readme.txt", 's', 0, "README  TXT"},
		{"README.TXT", 's', 0, nullptr},
		{"README.TXT", 'n', 0, "README  TXT"},
		{"x.y.z", 's', 0, nullptr},
		{"x.y.z", 'n', 0, "X       Y  "},
		{"longfilename.text", 'n', 0, "LONGFILETEX"},
		{"longfilename.txt", 's', 0, nullptr},
		{"abc.text", 's', 0, nullptr},
		{"abcdefgh.txt", 's', 0, "ABCDEFGHTXT"},
		{"\xe5lan", 'n', 0, "\x05LAN       "},
		{"abc ", 'n', 0, nullptr},
		{"   ", 'n', 0, nullptr},
		{"abc. ", 'n', 0, nullptr},
		{".foo", 'n', 0, nullptr},
		{".foo", 'n', 1, "FOO        "},
		{"..foo", 'n', 1, nullptr},
		{"a*b", 'n', 0, nullptr},
		{"a*b", 'r', 0, "A*B        "},
		{"a+b", 's', 0, nullptr},
		{"a+b", 'n', 0, "A+B        "},
		{"a b", 'n', 0, "A B        "},
		{"a:b", 'r', 0, nullptr},
		{"a\\b", 'r', 0, nullptr},
		{"a\x01", 'r', 0, nullptr},
		{"MiXed.Txt", 'n', 2, "MiXed   Txt"},
		{"a.", 'n', 0, "A          "},
	};
	for (const auto &c : cases) {
		struct fat_mount_settings o = {};
		o.name_strictness = (unsigned char)c.check;
		o.dotsOK = c.flags & 1;
		o.nocase = (c.flags & 2) ? 1 : 0;
		unsigned char res[11];
		int err = msdos_format_name((const unsigned char *)c.name.data(), (int)c.name.size(), res, &o);
		if (!c.want) {
			EXPECT_EQ(err, -EINVAL) << c.name << " check=" << c.check;
			continue;
		}
		// An assertion, because res holds nothing to compare after an error; it ends the whole
		// table.
		ASSERT_EQ(err, 0) << c.name << " check=" << c.check;
		// res has no terminator, so its length is given.
		EXPECT_EQ(std::string((const char *)res, 11), c.want) << c.name << " check=" << c.check;
	}
}

} // namespace
