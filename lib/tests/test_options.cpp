// Option strings: integers and lists, sizes, argument vectors and pattern
// tables, including what happens when memory runs out.
#include <quarn/kernel.h>
#include <quarn/cmdline.h>
#include <quarn/argv_split.h>
#include <quarn/parser.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/errno.h>
#include "host_shims.h"

// Allocation that can be made to fail at the n-th call from now; counts
// like the shared shim so that leak checks stay meaningful.
static int fail_countdown = -1;
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	// A countdown of 2 lets two calls succeed and fails the third. The decrement on the failing
	// call takes it from 0 to -1, which switches failures off again, so each setting causes at
	// most one failure.
	if (fail_countdown >= 0 && fail_countdown-- == 0)
		return nullptr;
	// A request for zero bytes is raised to one, because the host's malloc may return null for
	// size zero and that would look like a failure.
	void *p = (flags & __GFP_ZERO) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}

namespace {

// Runs get_options on a buffer of cap integers followed by four guard values of -99. Element 0
// receives the number of values, so a capacity of 10 has room for nine. The result drops that
// count, and rest receives the text at which parsing stopped.
std::vector<int> options(const char *s, int cap, std::string *rest = nullptr)
{
	std::vector<int> ints(cap + 4, -99);
	char *end = get_options(s, cap, ints.data());
	if (rest)
		*rest = end;
	for (int i = cap; i < cap + 4; i++)
		EXPECT_EQ(ints[i], -99) << "get_options wrote past capacity " << cap << " for " << s;
	EXPECT_GE(ints[0], 0);
	EXPECT_LE(ints[0], cap - 1);
	return std::vector<int>(ints.begin() + 1, ints.begin() + 1 + ints[0]);
}

TEST(get_option, results)
{
	struct row {
		const char *in;
		int result;
		int value;
		size_t end;
	};
	// Result 0 means no integer, 1 an integer with no continuation, 2 an integer followed by a
	// comma, 3 an integer followed by a hyphen. The comma is consumed and the hyphen is not: "7,8"
	// ends at offset 2, "3-9" at offset 1. A leading minus is a sign, so "-5" gives 1.
	const row rows[] = {
		{"-5", 1, -5, 2},  {",", 0, 0, 0},    {"", 0, 0, 0},    {"7,8", 2, 7, 2},
		{"3-9", 3, 3, 1},  {"0x10", 1, 16, 4}, {"x", 0, 0, 0},  {"12abc", 1, 12, 2},
	};
	for (const row &r : rows) {
		char *cur = const_cast<char *>(r.in);
		int v = 0;
		EXPECT_EQ(get_option(&cur, &v), r.result) << r.in;
		if (r.result) {
			EXPECT_EQ(v, r.value) << r.in;
		}
		EXPECT_EQ(cur - r.in, (long)r.end) << r.in;
	}
	// A null cursor counts as no integer, and the output variable keeps its value.
	char *null_cur = nullptr;
	int v = 42;
	EXPECT_EQ(get_option(&null_cur, &v), 0);
	EXPECT_EQ(v, 42);
}

TEST(get_options, lists_and_ranges)
{
	using V = std::vector<int>;
	EXPECT_EQ(options("1,2,3", 10), (V{1, 2, 3}));
	EXPECT_EQ(options("1-4,7", 10), (V{1, 2, 3, 4, 7}));
	// Capacity 3 includes the count, which leaves room for two values; capacity 1 below leaves
	// room for none.
	EXPECT_EQ(options("1,2,3", 3), (V{1, 2}));
	EXPECT_EQ(options("5", 1), V{});
	EXPECT_EQ(options("", 10), V{});
	EXPECT_EQ(options("4-4", 10), V{4});
	// A range longer than the room stops at the capacity.
	EXPECT_EQ(options("1-1000000", 5), (V{1, 2, 3, 4}));
	// The range ends at the largest int, so its length of 2147483648 does not fit in an int. The
	// result must still be cut to the three free places.
	EXPECT_EQ(options("0-2147483647", 4), (V{0, 1, 2}));
	EXPECT_EQ(options("8,1-3", 4), (V{8, 1, 2}));

	std::string rest;
	EXPECT_EQ(options("1,2 rest", 10, &rest), (V{1, 2}));
	EXPECT_EQ(rest, " rest");
	// The first comma is consumed with the 1. The second is not a number, so parsing stops there
	// and leaves ",2".
	EXPECT_EQ(options("1,,2", 10, &rest), (V{1}));
	EXPECT_EQ(rest, ",2");
}

TEST(memparse, suffixes)
{
	struct row {
		const char *in;
		unsigned long long value;
		size_t end;
	};
	// The end offset includes a recognised suffix but not an unknown letter: "64k" ends at 3,
	// "10x" at 2. A lone "K" is consumed although no digits precede it, giving 0.
	const row rows[] = {
		{"64k", 65536, 3},        {"64K", 65536, 3},     {"2G", 1ull << 31, 2},
		{"3m", 3ull << 20, 2},    {"10x", 10, 2},        {"0x10M", 16ull << 20, 5},
		{"", 0, 0},               {"K", 0, 1},           {"4096", 4096, 4},
	};
	for (const row &r : rows) {
		char *end;
		EXPECT_EQ(memparse(r.in, &end), r.value) << r.in;
		EXPECT_EQ(end - r.in, (long)r.end) << r.in;
	}
	EXPECT_EQ(memparse("1g", nullptr), 1ull << 30);
}

TEST(argv_split, words_and_count)
{
	long before = host_kmalloc_live;
	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, "  a   bc ", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 2);
	EXPECT_STREQ(argv[0], "a");
	EXPECT_STREQ(argv[1], "bc");
	EXPECT_EQ(argv[2], nullptr);
	argv_free(argv);

	// Text without words still yields an allocated vector that holds just the terminating null, so
	// it has to be freed like the others.
	argv = argv_split(GFP_KERNEL, " \t\n", &argc);
	ASSERT_NE(argv, nullptr);
	EXPECT_EQ(argc, 0);
	EXPECT_EQ(argv[0], nullptr);
	argv_free(argv);

	argv = argv_split(GFP_KERNEL, "one", nullptr);
	ASSERT_NE(argv, nullptr);
	EXPECT_STREQ(argv[0], "one");
	argv_free(argv);
	EXPECT_EQ(host_kmalloc_live, before);
}

TEST(argv_split, allocation_failure_frees_everything)
{
	long before = host_kmalloc_live;
	// The vector, then one allocation per word: fail each in turn.
	for (int n = 0; n < 4; n++) {
		int argc = -1;
		fail_countdown = n;
		char **argv = argv_split(GFP_KERNEL, "x yy zzz", &argc);
		// Switched off before the checks, so a countdown that was not used up cannot fail a later
		// allocation.
		fail_countdown = -1;
		EXPECT_EQ(argv, nullptr) << "failing allocation " << n;
		// The count is left untouched on failure.
		EXPECT_EQ(argc, -1) << "failing allocation " << n;
		EXPECT_EQ(host_kmalloc_live, before) << "failing allocation " << n;
	}
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_name, Opt_pct, Opt_three, Opt_four, Opt_hex, Opt_err };

// The entry with the null pattern ends the table and supplies the token for text that matches
// nothing. A doubled percent sign stands for a literal one, and %3s takes at most three
// characters.
const match_table_t tokens = {
	{Opt_uid, "uid=%u"},
	{Opt_gid, "gid=%u"},
	{Opt_mode, "mode=%o"},
	{Opt_name, "name=%3s"},
	{Opt_pct, "%%pct=%d"},
	{Opt_three, "%d:%d:%d"},
	{Opt_four, "%u.%u.%u.%u"},
	{Opt_hex, "hex=%x,%s"},
	{Opt_err, nullptr},
};

// A substring is the half-open range from..to inside the parsed buffer, with no terminator of its
// own.
std::string text(const substring_t &s) { return std::string(s.from, s.to); }

TEST(match_token, patterns)
{
	struct row {
		const char *in;
		int token;
		std::vector<std::string> args;
	};
	const row rows[] = {
		{"uid=100", Opt_uid, {"100"}},
		{"gid=0x1f", Opt_gid, {"0x1f"}},
		{"mode=", Opt_err, {}},
		{"mode=0755", Opt_mode, {"0755"}},
		{"mode=9", Opt_err, {}},
		{"name=abc", Opt_name, {"abc"}},
		{"name=ab", Opt_name, {"ab"}},
		{"name=abcdef", Opt_err, {}}, // the rest after three characters must be empty
		{"name=", Opt_err, {}},
		{"%pct=-4", Opt_pct, {"-4"}},
		{"pct=4", Opt_err, {}},
		{"1:-2:3", Opt_three, {"1", "-2", "3"}},
		{"1.2.3.4", Opt_err, {}}, // a fourth conversion fails the pattern
		{"hex=ff,rest of it", Opt_hex, {"ff", "rest of it"}},
		{"uid=100x", Opt_err, {}},
		{"", Opt_err, {}},
	};
	for (const row &r : rows) {
		// match_token takes a writable string, and the arguments it fills in point into it, so
		// this copy has to live as long as args is read.
		std::string buf = r.in;
		substring_t args[MAX_OPT_ARGS] = {};
		EXPECT_EQ(match_token(buf.data(), tokens, args), r.token) << '"' << r.in << '"';
		if (r.token == Opt_err)
			continue;
		for (size_t i = 0; i < r.args.size(); i++)
			EXPECT_EQ(text(args[i]), r.args[i]) << '"' << r.in << "\" arg " << i;
	}
}

TEST(match_token, reading_the_parts)
{
	long before = host_kmalloc_live;
	char buf[] = "mode=0755";
	substring_t args[MAX_OPT_ARGS];
	ASSERT_EQ(match_token(buf, tokens, args), Opt_mode);
	int v = -1;
	// The same text "0755" is read three ways: as octal and with the base detected it gives 493,
	// as hexadecimal 1877.
	EXPECT_EQ(match_octal(&args[0], &v), 0);
	EXPECT_EQ(v, 0755);
	EXPECT_EQ(match_int(&args[0], &v), 0);
	EXPECT_EQ(v, 0755); // base 0 reads the leading 0 as octal too
	EXPECT_EQ(match_hex(&args[0], &v), 0);
	EXPECT_EQ(v, 0x755);

	// The substring ends where the match ended, not at a terminator.
	char list[] = "12,34";
	// Covers just the "1" of "12,34". Reading on to the comma would give 12.
	substring_t first = {list, list + 1};
	EXPECT_EQ(match_int(&first, &v), 0);
	EXPECT_EQ(v, 1);

	char word[] = "abc";
	substring_t nonnum = {word, word + 3};
	v = 7;
	EXPECT_EQ(match_int(&nonnum, &v), -EINVAL);
	EXPECT_EQ(v, 7);

	// Reading a number needs a temporary copy of the substring, so it can run out of memory. The
	// countdown disarms itself after one failure and is therefore set again for match_strdup.
	fail_countdown = 0;
	EXPECT_EQ(match_int(&first, &v), -ENOMEM);
	fail_countdown = 0;
	EXPECT_EQ(match_strdup(&nonnum), nullptr);
	fail_countdown = -1;
	EXPECT_EQ(v, 7);

	char *dup = match_strdup(&nonnum);
	ASSERT_NE(dup, nullptr);
	EXPECT_STREQ(dup, "abc");
	kfree(dup);
	EXPECT_EQ(host_kmalloc_live, before);

	char small[3] = "zz";
	// The return value is the full source length, 3, although only "ab" and the terminator fit. A
	// result not below the buffer size signals truncation. With size 0 the length is still
	// returned and nothing is written.
	EXPECT_EQ(match_strlcpy(small, &nonnum, sizeof(small)), 3u);
	EXPECT_STREQ(small, "ab");
	small[0] = 'q';
	EXPECT_EQ(match_strlcpy(small, &nonnum, 0), 3u);
	EXPECT_EQ(small[0], 'q');
}

} // namespace
