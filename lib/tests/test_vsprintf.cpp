// Formatted output and input, the integer parsers and hex dump lines.
#include <quarn/kernel.h>
#include <quarn/kstrdup.h>
#include <quarn/hexdump.h>
#include <quarn/kallsyms.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <climits>
#include "host_shims.h"
#include <quarn/printk.h>

// No symbol table on the host: a recognisable text with the address in it.
extern "C" int sprint_symbol(char *buffer, unsigned long address)
{
	// Only the low byte of the address is printed: 0x1234 gives "sym+0x34/0x40".
	return sprintf(buffer, "sym+%#lx/0x40", address & 0xff);
}

// The log takes the kernel's own formatting, as it does in the kernel.
extern "C" int vprintk(const char *fmt, va_list ap)
{
	char buf[1024];
	// vscnprintf returns what was stored, at most 1023 here, so the result matches what the log
	// gained even when the text is cut.
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	host_log += buf;
	return n;
}

// Allocation that can be made to fail at the next call; counts like the
// shared shim so that leak checks stay meaningful.
static bool fail_next_kmalloc;
// The kasprintf test compares host_kmalloc_live before and after, so a refused call must leave the
// count alone.
extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (fail_next_kmalloc) {
		// One shot: the call that fails clears the flag, and later allocations succeed again.
		fail_next_kmalloc = false;
		return nullptr;
	}
	// malloc(0) may return null, which a caller would take for a failed allocation.
	void *p = malloc(size ? size : 1);
	if (p)
		host_kmalloc_live++;
	return p;
}

namespace {

// Formats into a roomy buffer and checks that measuring with no buffer
// gives the same length, which every caller of kvasprintf relies on.
std::string F(const char *fmt, ...)
{
	// Output has to stay under 512 characters: longer text is cut while n still counts all of it,
	// and the strlen comparison below would fail.
	char buf[512];
	va_list a, b;
	va_start(a, fmt);
	// The list is walked twice, and one that vsnprintf has consumed cannot be reused, so the copy
	// is taken before the first call.
	va_copy(b, a);
	int n = vsnprintf(buf, sizeof(buf), fmt, a);
	// This pass repeats any "%n" store too, with the same count, because the sink's position
	// advances whether or not a character is stored.
	int m = vsnprintf(nullptr, 0, fmt, b);
	va_end(b);
	va_end(a);
	EXPECT_EQ(n, m) << "format " << fmt;
	// strlen stops at the first zero byte, so a format that prints '\0' through "%c" cannot be
	// tested with F.
	EXPECT_EQ((size_t)n, strlen(buf)) << "format " << fmt;
	return std::string(buf);
}

// got is filled in while the table is built, so a length mismatch inside F is reported by its
// format, before check() compares any row.
struct out_row {
	const char *what;
	std::string got;
	std::string want;
};

void check(const std::vector<out_row> &rows)
{
	for (const out_row &r : rows)
		EXPECT_EQ(r.got, r.want) << r.what;
}

TEST(format, integers)
{
	// format_number takes the sign, the prefix and then the larger of precision and digit count
	// off the width; the rest is padding. "%8.3d" of -7 leaves 8 - 1 - 3 = 4 spaces, then '-', two
	// zeros from the precision and the 7. "%#08x" of 1 leaves 8 - 2 - 1 = 5 zeros, placed after
	// "0x". "%+08.3d" of 7 has four zeros from the width and two more from the precision.
	check({
		{"'%-5d|' 42", F("%-5d|", 42), "42   |"},
		{"'%05d' -42", F("%05d", -42), "-0042"},
		{"'%+d' 0", F("%+d", 0), "+0"},
		{"'% d' 5", F("% d", 5), " 5"},
		{"'% +d' plus wins", F("% +d", 5), "+5"},
		{"'%#o' 8", F("%#o", 8), "010"},
		{"'%#o' 0", F("%#o", 0), "00"},
		{"'%#x' 255", F("%#x", 255), "0xff"},
		{"'%#X' 255", F("%#X", 255), "0XFF"},
		{"'%#08x' 1", F("%#08x", 1), "0x000001"},
		{"'%.5d' 42", F("%.5d", 42), "00042"},
		{"'%8.3d' -7", F("%8.3d", -7), "    -007"},
		{"'%-08d|' left cancels zero", F("%-08d|", 3), "3       |"},
		{"'%*d' width from argument", F("%*d", 4, 1), "   1"},
		{"'%*d|' negative width is left", F("%*d|", -4, 1), "1   |"},
		{"'%.*d' negative precision is 0", F("%.*d", -3, 0), "0"},
		{"'%.d' precision 0", F("%.d", 7), "7"},
		{"'%ld' LONG_MIN", F("%ld", LONG_MIN), "-9223372036854775808"},
		{"'%lu' 2^64-1", F("%lu", ULONG_MAX), "18446744073709551615"},
		{"'%llu' 2^64-1", F("%llu", ULLONG_MAX), "18446744073709551615"},
		{"'%lu' 100000", F("%lu", 100000UL), "100000"},
		{"'%lu' 10^10 with zero groups", F("%lu", 10000000000UL), "10000000000"},
		{"'%u' 4096", F("%u", 4096u), "4096"},
		{"'%u' 99999", F("%u", 99999u), "99999"},
		{"'%d' INT_MIN", F("%d", INT_MIN), "-2147483648"},
		{"'%u' of -1 is 32 bits", F("%u", -1), "4294967295"},
		{"'%hd' 65535", F("%hd", 65535), "-1"},
		{"'%hu' 65536", F("%hu", 65536), "0"},
		{"'%zu' size_t", F("%zu", (size_t)123456789012ul), "123456789012"},
		{"'%zd' signed size", F("%zd", (ssize_t)-5), "-5"},
		{"'%td' ptrdiff", F("%td", (ptrdiff_t)-9), "-9"},
		{"'%lx' 64-bit", F("%lx", 0xdeadbeefcafeUL), "deadbeefcafe"},
		{"'%o' 2^64-1", F("%lo", ULONG_MAX), "1777777777777777777777"},
		{"'%i' is signed", F("%i", -3), "-3"},
		// A sign, from '+', ' ' or the value, takes one column of the width.
		{"'%+5d' 42", F("%+5d", 42), "  +42"},
		{"'%+5d' -42", F("%+5d", -42), "  -42"},
		{"'% 5d' 42", F("% 5d", 42), "   42"},
		{"'% 5d' -42 minus replaces the space", F("% 5d", -42), "  -42"},
		{"'%+5d' 0", F("%+5d", 0), "   +0"},
		{"'% 5d' 0", F("% 5d", 0), "    0"},
		{"'%-+5d|' 42", F("%-+5d|", 42), "+42  |"},
		{"'%- 5d|' 42", F("%- 5d|", 42), " 42  |"},
		{"'%-+5d|' -42", F("%-+5d|", -42), "-42  |"},
		{"'%+05d' 42 zeros after the sign", F("%+05d", 42), "+0042"},
		{"'% 05d' 42", F("% 05d", 42), " 0042"},
		{"'%+05d' -42", F("%+05d", -42), "-0042"},
		{"'%+05d' 0", F("%+05d", 0), "+0000"},
		{"'%+-08d|' left cancels zero", F("%+-08d|", 5), "+5      |"},
		{"'%+.3d' 7", F("%+.3d", 7), "+007"},
		{"'%+8.3d' 7", F("%+8.3d", 7), "    +007"},
		{"'% 8.3d' 7", F("% 8.3d", 7), "     007"},
		{"'%-+8.3d|' -7", F("%-+8.3d|", -7), "-007    |"},
		{"'%- 8.3d|' 0", F("%- 8.3d|", 0), " 000    |"},
		// Unlike the C library, zero padding stays with a precision.
		{"'%+08.3d' 7 zeros fill the width", F("%+08.3d", 7), "+0000007"},
		{"'% 08.3d' -7", F("% 08.3d", -7), "-0000007"},
		// And a zero keeps its digit at precision 0.
		{"'%+.0d' 0", F("%+.0d", 0), "+0"},
		{"'%+3d' 99 fills the width exactly", F("%+3d", 99), "+99"},
		{"'%+2d' 123 exceeds the width", F("%+2d", 123), "+123"},
		{"'% +6d' plus wins in the width", F("% +6d", 42), "   +42"},
		{"'%+*d' width from argument", F("%+*d", 6, 42), "   +42"},
		{"'% *d|' negative width is left", F("% *d|", -6, 42), " 42   |"},
		{"'%+6hd' 65535", F("%+6hd", 65535), "    -1"},
		{"'%+21ld' LONG_MIN", F("%+21ld", LONG_MIN), " -9223372036854775808"},
		{"'% 21ld' LONG_MAX", F("% 21ld", LONG_MAX), "  9223372036854775807"},
		{"'%+22ld' LONG_MAX", F("%+22ld", LONG_MAX), "  +9223372036854775807"},
		// Unsigned conversions have no sign: the flags take no column.
		{"'%+5u' 42", F("%+5u", 42u), "   42"},
		{"'% 5u' 42", F("% 5u", 42u), "   42"},
		{"'%+05x' 255", F("%+05x", 255), "000ff"},
		{"'% #6x' 255", F("% #6x", 255), "  0xff"},
	});
}

TEST(format, decimal_groups_match_plain_division)
{
	// The five-digit groups against a division per digit, over values
	// whose groups exercise every carry.
	std::vector<unsigned long> values = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000,
					     65535, 65536, 69999, 99999, 100001, 4294967295UL};
	// The bound keeps the step from wrapping: 7 * v is at most ULONG_MAX - 7 here, so adding 3
	// still fits and the sequence 1, 10, 73, 514 and so on ends.
	for (unsigned long v = 1; v < ULONG_MAX / 7; v = v * 7 + 3)
		values.push_back(v);
	// q alone goes through put_dec_trunc. The second value has q as its leading group and 99999 -
	// q as its full one: 37 gives 3799962, so put_dec_full is fed the group 99962.
	for (unsigned long q = 0; q < 100000; q += 37)
		values.push_back(q), values.push_back(q * 100000 + 99999 - q);
	for (unsigned long v : values) {
		std::string want;
		unsigned long x = v;
		// The body runs once even for 0, which has one digit. Digits come out least significant
		// first, so each goes in front of the last.
		do {
			want.insert(want.begin(), char('0' + x % 10));
			x /= 10;
		} while (x);
		// Ends the test at the first wrong value; one broken carry could otherwise fail for
		// thousands of them.
		ASSERT_EQ(F("%lu", v), want) << "value " << v;
	}
}

TEST(format, strings_chars_and_percent)
{
	// "<NULL>" has six characters, so a width of 5 leaves -1 to fill and nothing is padded. An
	// unknown conversion is echoed as '%' and its letter, without flags or width: "%hhd" takes one
	// 'h' as the qualifier, echoes "%h" for the second and then copies the 'd' as plain text. At
	// the end of the format there is no letter to echo, so "ab%5" prints "ab%".
	check({
		{"'%5s' of null exceeds width", F("%5s", (char *)nullptr), "<NULL>"},
		{"'%.3s' cuts", F("%.3s", "abcdef"), "abc"},
		{"'%.s' prints nothing", F("%.s", "abc"), ""},
		{"'%-4s|' pads right", F("%-4s|", "ab"), "ab  |"},
		{"'%4s' pads left", F("%4s", "ab"), "  ab"},
		{"'%.*s' precision argument", F("%.*s", 2, "abc"), "ab"},
		{"'%s' of a first-page pointer", F("%s", (char *)4095), "<NULL>"},
		{"'%3c|'", F("%3c|", 'x'), "  x|"},
		{"'%-3c|'", F("%-3c|", 'x'), "x  |"},
		{"'%c' of a high byte", F("%c", 0xe9), "\xe9"},
		{"'%%'", F("100%%"), "100%"},
		{"'%5%' ignores width", F("%5%"), "%"},
		{"'%k' unknown conversion", F("%k"), "%k"},
		{"lone '%' at the end", F("ab%"), "ab%"},
		{"'%5' at the end", F("ab%5"), "ab%"},
		{"'%hhd' is not a conversion", F("%hhd", 1), "%hd"},
	});
}

TEST(format, pointers)
{
	void *p = (void *)0x1234;
	// Without a width, format_pointer sets 2 * sizeof(void *), 16 on a 64-bit host, and turns on
	// zero padding; a given width pads with spaces. Symbols are padded and cut as strings:
	// "sym+0x12/0x40" has 13 characters, so a width of 16 adds three spaces.
	check({
		{"'%p' pads to 16 with zeros", F("%p", p), "0000000000001234"},
		{"'%8p' pads with spaces", F("%8p", p), "    1234"},
		{"'%pZ|' consumes the letters", F("%pZ|", p), "0000000000001234|"},
		{"'%pF' goes through sprint_symbol", F("%pF", (void *)0x1234), "sym+0x34/0x40"},
		{"'%pS' goes through sprint_symbol", F("%pS", (void *)0x12), "sym+0x12/0x40"},
		{"'%16pS|' with width", F("%16pS|", (void *)0x12), "   sym+0x12/0x40|"},
		{"'%.3pF' with precision", F("%.3pF", (void *)0x12), "sym"},
		{"'%-15pS|' left", F("%-15pS|", (void *)0x1), "sym+0x1/0x40   |"},
	});
}

TEST(format, n_stores_the_count_so_far)
{
	int n32 = -1;
	// All bits set, so a store of only the low 32 bits would show: on a little-endian host with
	// 64-bit long it would leave -4294967293 instead of 3.
	long n64 = -1;
	size_t nz = 99;
	EXPECT_EQ(F("abc%n%ln|%zn", &n32, &n64, &nz), "abc|");
	EXPECT_EQ(n32, 3);
	EXPECT_EQ(n64, 3);
	EXPECT_EQ(nz, 4u);
	// Counted, not stored: the count is of the whole output.
	char small[2];
	// Only 'a' and the terminator fit, yet "%n" reports 6.
	snprintf(small, sizeof(small), "abcdef%n", &n32);
	EXPECT_EQ(n32, 6);
}

TEST(format, truncation_and_measuring)
{
	char buf[8] = "zzzzzzz";
	EXPECT_EQ(snprintf(buf, 4, "%s", "abcdef"), 6);
	EXPECT_STREQ(buf, "abc");
	// buf[3] holds the terminator, and buf[4] is the first byte past the given size that can show
	// a stray write.
	EXPECT_EQ(buf[4], 'z');
	// Restored so that the next call cannot pass on the "abc" left by the last one.
	__builtin_memcpy(buf, "zzzzzzz", 8);
	// Where snprintf returned 6, the length of the whole output, scnprintf returns the 3
	// characters that are in the buffer.
	EXPECT_EQ(scnprintf(buf, 4, "%s", "abcdef"), 3);
	EXPECT_STREQ(buf, "abc");
	EXPECT_EQ(scnprintf(buf, 8, "%d", 12), 2);
	// With size 0 the sink stores nothing and the final terminator is skipped, so a null buffer is
	// never written.
	EXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 123, "xy"), 6);
	// Size 1 holds only the terminator.
	__builtin_memcpy(buf, "zzzzzzz", 8);
	// The 'a' is stored first, since position 0 is below the capacity of 1; the terminator then
	// replaces it.
	EXPECT_EQ(snprintf(buf, 1, "abc"), 3);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(buf[1], 'z');
	// Exactly fitting output keeps its terminator in place.
	EXPECT_EQ(snprintf(buf, 4, "abc"), 3);
	EXPECT_STREQ(buf, "abc");

	char big[64];
	EXPECT_EQ(sprintf(big, "%s=%d", "x", 5), 3);
	EXPECT_STREQ(big, "x=5");
}

// WARN_ON_ONCE reports the first hit of its place in the code only, so a test that runs earlier
// and passes such a size would leave no warning to count here.
TEST(format, huge_size_is_refused_with_one_warning)
{
	char buf[4] = "zzz";
	host_log.clear();
	// 2^31 is the smallest refused size, negative once cast to int. vsnprintf returns before it
	// writes anything, so not even a terminator lands in buf.
	EXPECT_EQ(snprintf(buf, 0x80000000UL, "abc"), 0);
	EXPECT_STREQ(buf, "zzz");
	EXPECT_EQ(snprintf(buf, (size_t)-1, "abc"), 0);
	EXPECT_STREQ(buf, "zzz");
	size_t warnings = 0;
	for (size_t at = host_log.find("WARNING"); at != std::string::npos;
	     at = host_log.find("WARNING", at + 1))
		warnings++;
	EXPECT_EQ(warnings, 1u) << host_log;
	// The largest accepted size is vsprintf's "no bound".
	EXPECT_EQ(snprintf(buf, 0x7fffffff, "ab"), 2);
	// The size passed above is far larger than buf, so the text has to fit by itself: "ab" and its
	// terminator use three of the four bytes.
	EXPECT_STREQ(buf, "ab");
}

TEST(format_counted, size_zero_returns_zero_not_minus_one)
{
	char buf[2] = "z";
	// vscnprintf returns early for size 0. Past that check, the output length 3 would be at least
	// the size and the result would be size - 1, which is -1 as an int.
	EXPECT_EQ(scnprintf(buf, 0, "abc"), 0);
	EXPECT_EQ(buf[0], 'z');
	EXPECT_EQ(scnprintf(nullptr, 0, "%d", 12345), 0);
}

// kvasprintf measures the text with a null buffer, allocates one byte more and formats again.
// "node-00042" is 10 characters, so 11 bytes are asked for.
TEST(kasprintf, allocates_exact_length_and_fails_cleanly)
{
	// Comparing with the count at the start keeps allocations still live from elsewhere out of the
	// result.
	long before = host_kmalloc_live;
	char *s = kasprintf(GFP_KERNEL, "%s-%05d", "node", 42);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "node-00042");
	kfree(s);
	EXPECT_EQ(host_kmalloc_live, before);

	// The next allocation of any kind uses the flag up, so it is set directly before the call.
	fail_next_kmalloc = true;
	EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
	EXPECT_EQ(host_kmalloc_live, before);
}

struct strtoul_row {
	const char *in;
	unsigned int base;
	unsigned long value;
	size_t end; // index where the parse stopped
};

// In base 0 a leading '0' is consumed and selects octal, so "08" stops at index 1. The "0x" is
// taken there only when a hex digit follows, which leaves "0x" at index 1 too. In base 16 the
// prefix is skipped unconditionally, so "0xg" stops at 2, and only once, so "0x0x1" reads one 0
// and stops at 3.
TEST(simple_strtoul, prefixes_bases_and_end)
{
	const strtoul_row rows[] = {
		{"08", 0, 0, 1},          {"0x", 0, 0, 1},        {"0xg", 16, 0, 2},
		{"0x1f", 0, 31, 4},       {"0X1F", 0, 31, 4},     {"0x1f", 16, 31, 4},
		{"1f", 16, 31, 2},        {"017", 0, 15, 3},      {"017", 10, 17, 3},
		{"19", 8, 1, 1},          {"123abc", 10, 123, 3}, {"", 10, 0, 0},
		{"z", 0, 0, 0},           {"11", 2, 3, 2},        {"  5", 10, 0, 0},
		{"+5", 10, 0, 0},         {"fF", 16, 255, 2},     {"0x0x1", 16, 0, 3},
		{"18446744073709551615", 10, ULONG_MAX, 20},
		{"18446744073709551616", 10, 0, 20}, // wraps, by definition
	};
	for (const strtoul_row &r : rows) {
		char *end = nullptr;
		EXPECT_EQ(simple_strtoul(r.in, &end, r.base), r.value) << r.in << " base " << r.base;
		EXPECT_EQ(end - r.in, (long)r.end) << r.in << " base " << r.base;
		// A null end pointer is accepted: parse_unsigned then does not report where it stopped.
		EXPECT_EQ(simple_strtoull(r.in, nullptr, r.base), r.value) << r.in;
	}
	char *end;
	EXPECT_EQ(simple_strtol("-12x", &end, 10), -12);
	EXPECT_EQ(*end, 'x');
	// The minus comes off before the prefix is looked at, so base 0 still finds the "0x".
	EXPECT_EQ(simple_strtol("-0x10", nullptr, 0), -16);
	// The magnitude 2^63 does not fit a long; it is parsed and negated as unsigned, where 0 - 2^63
	// is 2^63 again, and the cast makes that LONG_MIN.
	EXPECT_EQ(simple_strtol("-9223372036854775808", nullptr, 10), LONG_MIN);
}

TEST(strict_strtoul, whole_string_or_invalid)
{
	struct row {
		const char *in;
		unsigned int base;
		int err;
		unsigned long value;
	};
	// parse_strict accepts a newline only as the last character. For "12\n\n" the parse stops at
	// index 2, and 2 + 1 is not the length 4. A lone "\n" passes with value 0, since the parse
	// stops at index 0 and 0 + 1 is the length, while the empty string is refused for its length.
	const row rows[] = {
		{"12\n", 10, 0, 12},
		{"12", 10, 0, 12},
		{"\n", 10, 0, 0},
		{"0x1f", 0, 0, 31},
		{"777", 8, 0, 511},
		{"12 ", 10, -EINVAL, 0},
		{"", 10, -EINVAL, 0},
		{" 12", 10, -EINVAL, 0},
		{"12\n\n", 10, -EINVAL, 0},
		{"12x", 10, -EINVAL, 0},
		{"-1", 10, -EINVAL, 0},
		{"19", 8, -EINVAL, 0},  // digit outside the base
		{"1f", 10, -EINVAL, 0}, // hex digit in base 10
		{"18446744073709551615", 10, 0, ULONG_MAX},
	};
	for (const row &r : rows) {
		// No row expects 77, so a 0 after an error shows that the result was cleared and not left
		// alone.
		unsigned long v = 77;
		EXPECT_EQ(strict_strtoul(r.in, r.base, &v), r.err) << '"' << r.in << '"';
		EXPECT_EQ(v, r.value) << '"' << r.in << '"';
		unsigned long long vv = 77;
		EXPECT_EQ(strict_strtoull(r.in, r.base, &vv), r.err) << '"' << r.in << '"';
		EXPECT_EQ(vv, r.value) << '"' << r.in << '"';
	}
}

// The first string is 2^64, which simple_strtoul wraps to 0. The strict parser also leaves 0 here,
// so the error code is what tells the two cases apart.
TEST(strict_strtoul, overflow_is_refused_not_wrapped)
{
	const char *over[] = {"18446744073709551616", "99999999999999999999999",
			      "0x10000000000000000", "0x1ffffffffffffffff"};
	for (const char *in : over) {
		unsigned long v = 77;
		EXPECT_EQ(strict_strtoul(in, 0, &v), -EINVAL) << in;
		EXPECT_EQ(v, 0u) << in;
	}
}

TEST(strict_strtol, sign_and_signed_range)
{
	struct row {
		const char *in;
		int err;
		long value;
	};
	// The sign is removed and the rest goes through parse_strict, so "-" becomes the empty string
	// and "--5" a string that starts with no digit. A negative magnitude may reach LONG_MAX + 1, a
	// positive one only LONG_MAX, which is why 9223372036854775808 passes with the minus and fails
	// without it.
	const row rows[] = {
		{"-5", 0, -5},
		{"-5\n", 0, -5},
		{"5", 0, 5},
		{"-", -EINVAL, 0},
		{"--5", -EINVAL, 0},
		{"+5", -EINVAL, 0},
		{"- 5", -EINVAL, 0},
		{"9223372036854775807", 0, LONG_MAX},
		{"-9223372036854775808", 0, LONG_MIN},
		{"9223372036854775808", -EINVAL, 0},   // overflow of the signed range
		{"-9223372036854775809", -EINVAL, 0},
		{"-18446744073709551616", -EINVAL, 0},
	};
	for (const row &r : rows) {
		long v = 77;
		EXPECT_EQ(strict_strtol(r.in, 10, &v), r.err) << '"' << r.in << '"';
		EXPECT_EQ(v, r.value) << '"' << r.in << '"';
		long long vv = 77;
		EXPECT_EQ(strict_strtoll(r.in, 10, &vv), r.err) << '"' << r.in << '"';
		EXPECT_EQ(vv, r.value) << '"' << r.in << '"';
	}
}

// Formats the compiler cannot check, kept away from its format warnings.
int vsscanf_of(const char *in, const char *fmt, ...)
{
	va_list a;
	va_start(a, fmt);
	int r = vsscanf(in, fmt, a);
	va_end(a);
	return r;
}

TEST(scan, conversions_and_stops)
{
	int a = -1, b = -1;
	char s[16] = "untouched";
	EXPECT_EQ(sscanf("12 ab", "%d %s", &a, s), 2);
	EXPECT_EQ(a, 12);
	EXPECT_STREQ(s, "ab");

	a = -1;
	// integer_starts refuses the 'x' before an argument is taken, so the target is not written.
	EXPECT_EQ(sscanf("x", "%d", &a), 0);
	EXPECT_EQ(a, -1);

	// A width bounds "%c" and "%s" only; an integer conversion reads on to the last digit.
	EXPECT_EQ(sscanf("10000000", "%5d", &a), 1);
	EXPECT_EQ(a, 10000000);

	// "%i" passes base 0 and lets the prefix decide: "0x1f" is hex, and "-017" below is octal,
	// -15. "%x" fixes base 16 and skips the same prefix.
	EXPECT_EQ(sscanf("0x1f", "%i", &a), 1);
	EXPECT_EQ(a, 31);
	EXPECT_EQ(sscanf("0x1f", "%x", &a), 1);
	EXPECT_EQ(a, 31);
	EXPECT_EQ(sscanf("-017", "%i", &a), 1);
	EXPECT_EQ(a, -15);

	// A failed literal stops the scan; later targets stay as they were.
	a = b = -1;
	EXPECT_EQ(sscanf("1:2", "%d,%d", &a, &b), 1);
	EXPECT_EQ(a, 1);
	EXPECT_EQ(b, -1);

	// Unsigned conversions do not accept a sign; octal wants 0-7.
	unsigned int u = 5;
	// A conversion that fails on its first character leaves the target alone, so u keeps its 5
	// here and the '8' under "%o" does not change it either.
	EXPECT_EQ(sscanf("-3", "%u", &u), 0);
	EXPECT_EQ(u, 5u);
	EXPECT_EQ(sscanf("8", "%o", &u), 0);
	EXPECT_EQ(sscanf("17", "%o", &u), 1);
	EXPECT_EQ(u, 15u);
}

TEST(scan, widths_qualifiers_and_counts)
{
	char c[4] = "zzz";
	EXPECT_EQ(sscanf("abcdef", "%3c", c), 1);
	// "%3c" stores exactly three characters and no terminator. The fourth byte compared is the one
	// the initialiser put there.
	EXPECT_EQ(std::string(c, 4), std::string("abc\0", 4));
	char w[8];
	// Leading spaces are skipped and do not count towards the width. The terminator comes on top
	// of it, so "%4s" needs five bytes.
	EXPECT_EQ(sscanf("  hello world", "%4s", w), 1);
	EXPECT_STREQ(w, "hell");

	signed char hh;
	short h;
	long l;
	unsigned long long ll;
	size_t z;
	// store_integer writes through a pointer of the type the qualifier names, so each variable
	// must have exactly that type or its neighbours are overwritten.
	EXPECT_EQ(sscanf("-2 -3 -4 18446744073709551615 7", "%hhd %hd %ld %llu %zu", &hh, &h, &l,
			 &ll, &z),
		  5);
	EXPECT_EQ(hh, -2);
	EXPECT_EQ(h, -3);
	EXPECT_EQ(l, -4);
	EXPECT_EQ(ll, ULLONG_MAX);
	EXPECT_EQ(z, 7u);

	int a, n = -1, skipped = 0;
	// "%*s" skips one word, takes no argument and is not counted, hence 1. The "%n" reports the
	// length of "skip 42", 7.
	EXPECT_EQ(sscanf("skip 42 rest", "%*s %d%n", &a, &n), 1);
	EXPECT_EQ(a, 42);
	EXPECT_EQ(n, 7);
	(void)skipped;

	int pct;
	// A literal percent consumes input but is not counted as a conversion.
	EXPECT_EQ(sscanf("50%", "%d%%", &pct), 1);
	EXPECT_EQ(pct, 50);
	// An unknown conversion ends the scan without taking its argument.
	EXPECT_EQ(vsscanf_of("a", "%q", &pct), 0);

	// "%n" mid-format counts input consumed and is not a conversion.
	int m = -1;
	EXPECT_EQ(sscanf("ab cd", "ab%n cd", &m), 0);
	EXPECT_EQ(m, 2);
}

TEST(hex_dump_to_buffer, bytes_groups_and_ascii_column)
{
	const unsigned char abcd[] = {0x41, 0x42, 0x43, 0x44};
	char line[200];

	hex_dump_to_buffer(abcd, 4, 16, 1, line, sizeof(line), true);
	// The ASCII column starts at 49, which is 16 bytes at three columns each and one more space.
	// Four bytes fill 12 of them, so 37 spaces follow.
	EXPECT_EQ(std::string(line), "41 42 43 44 " + std::string(49 - 12, ' ') + "ABCD");

	hex_dump_to_buffer(abcd, 4, 16, 4, line, sizeof(line), true);
	// Larger groups are printed as numbers in the host's byte order: the bytes 41 42 43 44 read as
	// 44434241 on a little-endian host, which these expected texts assume.
	EXPECT_EQ(std::string(line), "44434241  ABCD");

	hex_dump_to_buffer(abcd, 4, 16, 2, line, sizeof(line), false);
	EXPECT_STREQ(line, "4241 4443 ");

	const unsigned char eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
	hex_dump_to_buffer(eight, 8, 16, 8, line, sizeof(line), false);
	EXPECT_STREQ(line, "0807060504030201 ");

	// A length that is not a multiple of the group size falls back to bytes.
	hex_dump_to_buffer(abcd, 3, 16, 2, line, sizeof(line), false);
	EXPECT_STREQ(line, "41 42 43 ");
	// So does an unsupported group size, 0 included.
	hex_dump_to_buffer(abcd, 4, 16, 0, line, sizeof(line), false);
	EXPECT_STREQ(line, "41 42 43 44 ");
	hex_dump_to_buffer(abcd, 4, 16, 3, line, sizeof(line), false);
	EXPECT_STREQ(line, "41 42 43 44 ");

	// Non-printing and high bytes show as dots; the length is one row.
	unsigned char odd[40];
	for (int i = 0; i < 40; i++)
		odd[i] = i == 0 ? 0x7f : i == 1 ? 0xe9 : i == 2 ? '\n' : 'a';
	hex_dump_to_buffer(odd, 40, 7, 1, line, sizeof(line), true);
	EXPECT_EQ(std::string(line).substr(0, 9), "7f e9 0a ");
	// The text still starts at column 49, that of a 16-byte row, although a row size of 7 was
	// passed.
	EXPECT_EQ(std::string(line).substr(49), "...aaaaaaaaaaaaa");

	// The 'z' makes sure the empty string comes from a terminator written by this call.
	line[0] = 'z';
	hex_dump_to_buffer(abcd, 0, 16, 1, line, sizeof(line), true);
	EXPECT_STREQ(line, "");
}

TEST(hex_dump_to_buffer, small_line_buffer_is_never_overrun)
{
	const unsigned char data[32] = {0x41, 0x42, 0x43};
	for (size_t size = 1; size <= 120; size++) {
		for (int group : {1, 2, 4, 8}) {
			// The eight bytes past size are guards; the function is told size, not the length of
			// the vector.
			std::vector<char> line(size + 8, '#');
			hex_dump_to_buffer(data, 32, 32, group, line.data(), size, true);
			// The search stops at size, so a line left without a terminator gives len equal to
			// size and fails the check instead of running into the guards.
			size_t len = strnlen(line.data(), size);
			EXPECT_LT(len, size) << "size " << size << " group " << group;
			for (size_t i = size; i < line.size(); i++)
				ASSERT_EQ(line[i], '#') << "size " << size << " group " << group;
		}
	}
	char untouched = '#';
	// With size 0 there is no room even for the terminator.
	hex_dump_to_buffer(data, 4, 16, 1, &untouched, 0, true);
	EXPECT_EQ(untouched, '#');
}

TEST(print_hex_dump, one_line_per_row_with_prefixes)
{
	unsigned char data[20];
	for (int i = 0; i < 20; i++)
		data[i] = 'a' + i;
	host_log.clear();
	// Twenty bytes at 16 a row make two lines, the second at offset 0x10. Each line carries the
	// level and prefix again, and the space after the last byte stays.
	print_hex_dump(KERN_DEBUG, "pfx: ", DUMP_PREFIX_OFFSET, 16, 1, data, 20, false);
	EXPECT_EQ(host_log, "<7>pfx: 00000000: 61 62 63 64 65 66 67 68 69 6a 6b 6c 6d 6e 6f 70 \n"
			    "<7>pfx: 00000010: 71 72 73 74 \n");
	host_log.clear();
	// Level, row size and grouping are not passed here; the expected line shows debug level,
	// single bytes and the ASCII column at 49, after 43 spaces.
	print_hex_dump_bytes("", DUMP_PREFIX_NONE, data, 2);
	EXPECT_EQ(host_log, "<7>61 62 " + std::string(49 - 6, ' ') + "ab\n");
	host_log.clear();
	print_hex_dump(KERN_INFO, "", DUMP_PREFIX_ADDRESS, 16, 1, data, 1, false);
	// The address of a local array differs between runs, so the expected line is built at run
	// time.
	char want[64];
	// A width is given, so the address is space-padded, not zero-padded.
	__builtin_snprintf(want, sizeof(want), "<6>%16lx: 61 \n", (unsigned long)data);
	EXPECT_EQ(host_log, want);
}

} // namespace
