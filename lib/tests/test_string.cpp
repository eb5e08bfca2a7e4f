// String routines and character classes, against hand-worked expectations.
#include <quarn/string.h>
#include <quarn/ctype.h>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(ctype, table_matches_latin1_ranges)
{
	// The bits are compared for equality, so a stray extra class fails as well as a missing one.
	struct range {
		int lo, hi;
		unsigned char bits;
	};
	const range ranges[] = {
		{0x00, 0x08, _C},      {0x09, 0x0d, _C | _S}, {0x0e, 0x1f, _C},
		{0x20, 0x20, _S | _SP}, {0x21, 0x2f, _P},     {0x30, 0x39, _D},
		{0x3a, 0x40, _P},      {0x41, 0x46, _U | _X}, {0x47, 0x5a, _U},
		{0x5b, 0x60, _P},      {0x61, 0x66, _L | _X}, {0x67, 0x7a, _L},
		{0x7b, 0x7e, _P},      {0x7f, 0x7f, _C},      {0x80, 0x9f, 0},
		{0xa0, 0xa0, _S | _SP}, {0xa1, 0xbf, _P},     {0xc0, 0xd6, _U},
		{0xd7, 0xd7, _P},      {0xd8, 0xde, _U},      {0xdf, 0xf6, _L},
		{0xf7, 0xf7, _P},      {0xf8, 0xff, _L},
	};
	int covered = 0;
	for (const range &r : ranges)
		for (int c = r.lo; c <= r.hi; c++, covered++)
			EXPECT_EQ(_ctype[c], r.bits) << "code 0x" << std::hex << c;
	// A range left out of the rows would leave codes unchecked without any other failure.
	EXPECT_EQ(covered, 256);
}

TEST(ctype, derived_tests_and_latin1_folding)
{
	EXPECT_TRUE(isupper(0xc9));
	EXPECT_EQ(tolower(0xc9), 0xe9);
	EXPECT_EQ(toupper(0xe9), 0xc9);
	EXPECT_TRUE(ispunct(0xd7));
	// The multiplication sign lies among the capitals but is no letter; adding 0x20 as for 0xc9
	// would turn it into 0xf7, the division sign.
	EXPECT_EQ(tolower(0xd7), 0xd7);
	EXPECT_TRUE(ispunct(0xf7));
	EXPECT_EQ(toupper(0xf7), 0xf7);
	EXPECT_EQ(tolower('Q'), 'q');
	EXPECT_EQ(tolower('['), '[');
	// Hard space is printable but not graphic; tab is space but not printable.
	EXPECT_TRUE(isprint(' '));
	EXPECT_FALSE(isgraph(' '));
	EXPECT_TRUE(isprint(0xa0));
	EXPECT_TRUE(isspace('\t'));
	EXPECT_FALSE(isprint('\t'));
	EXPECT_TRUE(isxdigit('f'));
	EXPECT_FALSE(isxdigit('g'));
	EXPECT_TRUE(isalnum('7'));
	EXPECT_FALSE(isalnum('_'));
	// Signed char arguments index the table as bytes.
	EXPECT_TRUE(isupper((char)0xc9));
}

TEST(string, comparisons)
{
	struct row {
		const char *what;
		int result;
		int want; // sign only
	};
	const char hi[] = "\xff", lo[] = "\x01";
	const row rows[] = {
		{"strcmp 0x01 vs 0xff wraps to positive", strcmp(lo, hi), 1},
		{"memcmp 0x01 vs 0xff is unsigned", memcmp(lo, hi, 1), -1},
		{"strcmp equal", strcmp("abc", "abc"), 0},
		{"strcmp prefix", strcmp("ab", "abc"), -1},
		{"strncmp stops at n", strncmp("abcx", "abcy", 3), 0},
		{"strncmp n=0", strncmp("a", "b", 0), 0},
		{"strncasecmp n=2", strncasecmp("ABC", "abd", 2), 0},
		{"strncasecmp n=3", strncasecmp("ABC", "abd", 3), -1},
		{"strncasecmp n=0", strncasecmp("ABC", "xyz", 0), 0},
		{"strcasecmp folds Latin-1", strcasecmp("\xc9t\xc9", "\xe9T\xe9"), 0},
		{"strcasecmp differs", strcasecmp("abc", "ABD"), -1},
		{"strnicmp letter vs terminator", strnicmp("abc", "ab", 5), 1},
		{"strnicmp folded equal", strnicmp("HeLLo", "hello", 5), 0},
		{"strnicmp n=0", strnicmp("a", "b", 0), 0},
		{"strnicmp stops at n", strnicmp("abX", "abY", 2), 0},
	};
	// Only signs are compared, since the size of the result differs between the functions.
	for (const row &r : rows)
		EXPECT_EQ(sign(r.result), r.want) << r.what << " gave " << r.result;
	// The value, not only the sign, is the difference of the bytes.
	EXPECT_EQ(strcmp(lo, hi), 2);
	// The terminator counts as 0, so 'c' - 0 remains.
	EXPECT_EQ(strnicmp("abc", "ab", 5), 'c');
}

TEST(string, sysfs_streq_allows_one_trailing_newline)
{
	EXPECT_TRUE(sysfs_streq("on", "on"));
	EXPECT_TRUE(sysfs_streq("on", "on\n"));
	EXPECT_TRUE(sysfs_streq("on\n", "on"));
	EXPECT_FALSE(sysfs_streq("on", "onn"));
	EXPECT_FALSE(sysfs_streq("on", "on\n\n"));
	EXPECT_FALSE(sysfs_streq("on", "o"));
}

TEST(string, copies)
{
	// Filled with 'z' before each copy, so that bytes a call should leave alone can be told from
	// written ones.
	char buf[8];
	__builtin_memset(buf, 'z', sizeof(buf));
	// Returns the source length, not the copied one: 3 characters and the terminator fit in 4, and
	// 6 tells the caller that the text was cut.
	EXPECT_EQ(strlcpy(buf, "abcdef", 4), 6u);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(buf[4], 'z');

	__builtin_memset(buf, 'z', sizeof(buf));
	// With size 0 not even a terminator may be written.
	EXPECT_EQ(strlcpy(buf, "abcdef", 0), 6u);
	EXPECT_EQ(buf[0], 'z');

	__builtin_memset(buf, 'z', sizeof(buf));
	strncpy(buf, "ab", 5);
	// Compared with an explicit length, because the zero padding up to 5 bytes would end a plain
	// string comparison early.
	EXPECT_EQ(std::string(buf, 6), std::string("ab\0\0\0z", 6));
	__builtin_memset(buf, 'z', sizeof(buf));
	strncpy(buf, "abcdef", 3); // no terminator when the source is as long
	EXPECT_EQ(std::string(buf, 4), "abcz");

	char cat[8] = "ab";
	// The limit counts appended characters; the terminator comes on top.
	strncat(cat, "cdef", 2);
	EXPECT_STREQ(cat, "abcd");
	strncat(cat, "xyz", 0);
	EXPECT_STREQ(cat, "abcd");
	strcat(cat, "ef");
	EXPECT_STREQ(cat, "abcdef");
	strcpy(cat, "q");
	EXPECT_STREQ(cat, "q");

	char l[6] = "ab";
	// 2 + 6 = 8 is the length the whole text would have had; 5 characters and a terminator fit.
	EXPECT_EQ(strlcat(l, "cdefgh", sizeof(l)), 8u);
	EXPECT_STREQ(l, "abcde");
	EXPECT_EQ(strlcat(l, "", sizeof(l) + 1), 5u);
}

TEST(string, strlcat_of_full_destination_is_fatal)
{
	char l[4] = "abc";
	// A size of 3 leaves no room for the terminator of "abc". The death test runs the call in a
	// child process, so the crash does not end the other tests.
	EXPECT_DEATH(strlcat(l, "d", 3), "kernel BUG");
}

TEST(string, searching)
{
	const char *s = "hello, world";
	EXPECT_EQ(strchr(s, 'o'), s + 4);
	// The terminator can be searched for like any other character.
	EXPECT_EQ(strchr(s, '\0'), s + 12);
	EXPECT_EQ(strchr(s, 'q'), nullptr);
	EXPECT_EQ(strrchr(s, 'o'), s + 8);
	EXPECT_EQ(strrchr(s, '\0'), s + 12);
	EXPECT_EQ(strrchr(s, 'q'), nullptr);
	// The first 'o' has index 4, just outside a window of 4 characters.
	EXPECT_EQ(strnchr(s, 4, 'o'), nullptr);
	EXPECT_EQ(strnchr(s, 5, 'o'), s + 4);
	EXPECT_EQ(strnchr("ab", 10, 'z'), nullptr);
	EXPECT_EQ(strlen(s), 12u);
	EXPECT_EQ(strnlen(s, 5), 5u);
	EXPECT_EQ(strnlen(s, 100), 12u);
	EXPECT_EQ(strspn("aabxa", "ab"), 3u);
	EXPECT_EQ(strcspn("xyz,a", ",;"), 3u);
	EXPECT_EQ(strcspn("xyz", ",;"), 3u);
	// The earliest position in s wins, not the order of the set: the comma at 5 comes before the
	// space at 6.
	EXPECT_EQ(strpbrk(s, " ,"), s + 5);
	EXPECT_EQ(strpbrk(s, "qz"), nullptr);
	EXPECT_EQ(strstr(s, ""), s);
	EXPECT_EQ(strstr(s, "world"), s + 7);
	EXPECT_EQ(strstr(s, "worlds"), nullptr);
	const char *aaab = "aaab";
	// A match tried at the start fails at its third character; the search must go on one character
	// later, not after the part that matched.
	EXPECT_EQ(strstr(aaab, "aab"), aaab + 1);

	const unsigned char area[] = {1, 2, 0xff, 3};
	EXPECT_EQ(memchr(area, 0xff, 4), area + 2);
	// The value is reduced to a byte, so -1 finds 0xff.
	EXPECT_EQ(memchr(area, -1, 4), area + 2);
	EXPECT_EQ(memchr(area, 3, 3), nullptr);
	EXPECT_EQ(memscan((void *)area, 3, 4), area + 3);
	// Without a match memscan returns the end of the area, where memchr returns null.
	EXPECT_EQ(memscan((void *)area, 9, 4), area + 4);
}

TEST(string, strsep_walks_fields)
{
	// An array, since strsep overwrites each delimiter with a terminator and a literal may not be
	// written.
	char text[] = "a,b";
	char *cur = text;
	EXPECT_STREQ(strsep(&cur, ","), "a");
	EXPECT_STREQ(strsep(&cur, ","), "b");
	// The null pointer marks that the last field is gone; an empty field is still returned as "".
	EXPECT_EQ(cur, nullptr);
	EXPECT_EQ(strsep(&cur, ","), nullptr);

	char empty_fields[] = ",;x";
	cur = empty_fields;
	EXPECT_STREQ(strsep(&cur, ",;"), "");
	EXPECT_STREQ(strsep(&cur, ",;"), "");
	EXPECT_STREQ(strsep(&cur, ",;"), "x");
}

TEST(string, strstrip_cuts_both_ends_in_place)
{
	char s[] = "  x\t\n";
	char *r = strstrip(s);
	// The result points into s, so memory that was allocated must be freed through the original
	// pointer.
	EXPECT_EQ(r, s + 2);
	EXPECT_STREQ(r, "x");
	EXPECT_EQ(s[3], '\0');

	char empty[] = "";
	EXPECT_EQ(strstrip(empty), empty);
	char blanks[] = " \t ";
	EXPECT_STREQ(strstrip(blanks), "");
	// With blanks only, the cut reaches the very first character.
	EXPECT_EQ(blanks[0], '\0');
	// The hard space is in the _S class, so it is stripped like a plain one.
	char hard[] = "\xa0y\xa0";
	EXPECT_STREQ(strstrip(hard), "y");
}

} // namespace
