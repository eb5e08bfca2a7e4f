// Local socket names: which addresses bind and connect accept and the
// length they keep, the bucket of an abstract name, automatic names, and
// what /proc/net/unix shows of each kind.
#include <gtest/gtest.h>
#include "../af_unix.h"
#include <quarn/errno.h>
#include <quarn/string.h>
#include <string>

namespace {

// The caller's copy of an address: 128 bytes, as the socket calls take it.
struct address_copy {
	union {
		struct sockaddr_un un;
		unsigned char bytes[128];
	};
	address_copy(unsigned short family, const std::string &path)
	{
		memset(bytes, 0x7e, sizeof(bytes));
		un.sun_family = family;
		memcpy(un.sun_path, path.data(), path.size());
	}
};

struct check_case {
	const char *what;
	unsigned short family;
	std::string path;
	int len;  // what the caller passes
	int want; // length kept, or the error
};

TEST(LocalName, CheckedAddresses)
{
	const std::string full(108, 'p');
	static const check_case cases[] = {
		{"family only", AF_UNIX, "", 2, -EINVAL},
		{"shorter than the family", AF_UNIX, "", 1, -EINVAL},
		{"longer than the record", AF_UNIX, "/s", 111, -EINVAL},
		{"another family", 2, "/tmp/s", 8, -EINVAL},
		{"path without its zero", AF_UNIX, "/tmp/s", 8, 9},
		{"path with its zero", AF_UNIX, std::string("/tmp/s\0", 7), 9, 9},
		{"path ends at its first zero", AF_UNIX, std::string("/a\0bc", 5), 7, 5},
		{"path filling the record", AF_UNIX, full, 110, 111},
		{"abstract name", AF_UNIX, std::string("\0abc", 4), 6, 6},
		{"abstract name keeps its zeros", AF_UNIX, std::string("\0a\0\0", 4), 6, 6},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		address_copy a(c.family, c.path);
		u32 hash = 0xdead;
		EXPECT_EQ(local_check_name(&a.un, c.len, &hash), c.want);
		bool abstract = !c.path.empty() && c.path[0] == '\0';
		if (c.want > 0 && abstract)
			EXPECT_EQ(hash, local_name_bucket(&a.un, c.len));
		else
			EXPECT_EQ(hash, 0xdeadu); // refused or a path: no bucket
	}
}

// A path is ended at the length given, inside the caller's copy and no
// further; a refused address is left as it was.
TEST(LocalName, PathEndedAtTheLengthGiven)
{
	address_copy a(AF_UNIX, std::string(108, 'p'));
	u32 hash = 0;
	ASSERT_EQ(local_check_name(&a.un, 110, &hash), 111);
	EXPECT_EQ(a.bytes[110], 0);
	EXPECT_EQ(a.bytes[111], 0x7e);

	address_copy b(AF_UNIX, "/tmp/sock");
	ASSERT_EQ(local_check_name(&b.un, 2 + 4, &hash), 2 + 4 + 1);
	EXPECT_STREQ(b.un.sun_path, "/tmp");

	address_copy refused(2, "/tmp/sock");
	address_copy before = refused;
	EXPECT_EQ(local_check_name(&refused.un, 11, &hash), -EINVAL);
	EXPECT_EQ(memcmp(refused.bytes, before.bytes, sizeof(before.bytes)), 0);
}

// The bucket indexes a table of 256 chains (the 257th holds the unbound).
TEST(LocalName, AbstractBucketsFitTheTable)
{
	for (int n = 0; n < 64; n++) {
		std::string name = std::string(1, '\0') + "name" + std::to_string(n);
		address_copy a(AF_UNIX, name);
		int len = 2 + (int)name.size();
		u32 first = local_name_bucket(&a.un, len);
		EXPECT_LT(first, 256u);
		EXPECT_EQ(local_name_bucket(&a.un, len), first);
	}
}

// Storage for a bound name: the record and the byte past it that a path
// filling sun_path ends with.
struct name_record {
	union {
		struct local_name n;
		unsigned char bytes[sizeof(struct local_name) + 1];
	};
	name_record() { memset(bytes, 0, sizeof(bytes)); }
};

struct auto_case {
	u32 ordinal;
	const char *digits;
};

TEST(LocalName, AutomaticNamesAreFiveHexDigits)
{
	static const auto_case cases[] = {
		{1, "00001"}, {0xabcde, "abcde"}, {0xfffff, "fffff"}, {0x100000, "00000"}, {0x123456, "23456"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.digits);
		name_record r;
		local_auto_name_fill(&r.n, c.ordinal);
		EXPECT_EQ(r.n.name.sun_family, AF_UNIX);
		EXPECT_EQ(r.n.name_len, 8);
		EXPECT_EQ(r.n.name.sun_path[0], '\0');
		EXPECT_EQ(std::string(r.n.name.sun_path + 1, 5), c.digits);
		// A program that connects to the name it read back reaches the
		// same bucket the binding used.
		address_copy a(AF_UNIX, std::string(1, '\0') + c.digits);
		u32 hash = 0;
		EXPECT_EQ(local_check_name(&a.un, 8, &hash), 8);
		EXPECT_EQ(hash, local_name_bucket(&r.n.name, r.n.name_len));
	}
}

struct shown_case {
	const char *what;
	std::string path;
	int name_len;
	bool abstract;
	std::string text;
};

TEST(LocalName, ShownInProcNetUnix)
{
	static const shown_case cases[] = {
		{"abstract", std::string("\0abc", 4), 6, true, "abc"},
		{"abstract with zeros inside", std::string("\0a\0b", 4), 6, true, std::string("a\0b", 3)},
		{"automatic", std::string("\0" "00001", 6), 8, true, "00001"},
		{"path", std::string("/tmp/s\0", 7), 9, false, "/tmp/s"},
		{"path filling the record", std::string(108, 'q'), 111, false, std::string(108, 'q')},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		name_record r;
		r.n.name.sun_family = AF_UNIX;
		memcpy(r.n.name.sun_path, c.path.data(), c.path.size());
		r.n.name_len = c.name_len;
		const char *text = nullptr;
		bool abstract = !c.abstract;
		int len = local_name_shown(&r.n, &text, &abstract);
		EXPECT_EQ(abstract, c.abstract);
		ASSERT_EQ(len, (int)c.text.size());
		EXPECT_EQ(std::string(text, (size_t)len), c.text);
	}
}

} // namespace
