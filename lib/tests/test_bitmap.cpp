// Bitmaps, bit searches, processor masks and population counts, checked
// against a plain vector<bool> reference and the known text forms.
#include <quarn/bitmap.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "host_shims.h"

namespace {

// A bitmap of nbits inside a larger zeroed array, so that writes past the
// map's words show up in the guard words after it.
struct fixture_map {
	// Enough to catch a routine that runs a word or two too far. The guard words start at zero, so
	// a stray write of zero goes unnoticed.
	static constexpr int guard = 2;
	std::vector<unsigned long> w;
	int nbits;

	// For 70 bits this makes two map words and two guard words.
	explicit fixture_map(int n, std::initializer_list<int> set = {}) : w(BITS_TO_LONGS(n) + guard, 0), nbits(n)
	{
		for (int b : set)
			__set_bit(b, w.data());
	}
	unsigned long *p() { return w.data(); }
	int words() const { return (int)BITS_TO_LONGS(nbits); }
	bool guard_clean() const
	{
		for (int i = words(); i < (int)w.size(); i++)
			if (w[i])
				return false;
		return true;
	}
	std::vector<int> bits() const
	{
		std::vector<int> out;
		for (int b = 0; b < nbits; b++)
			if (test_bit(b, w.data()))
				out.push_back(b);
		return out;
	}
	// Bits of the last word beyond the length, which readers must ignore.
	void dirty_tail()
	{
		// With 70 bits, bits 6 to 63 of the second word are set. A length that fills its last word
		// has no tail and is left alone.
		if (nbits % BITS_PER_LONG)
			w[words() - 1] |= ~BITMAP_LAST_WORD_MASK(nbits);
	}
	bool tail_clean() const
	{
		// The counterpart for writers: true when nothing is set past the length, or when there is
		// no tail.
		return !(nbits % BITS_PER_LONG) || !(w[words() - 1] & ~BITMAP_LAST_WORD_MASK(nbits));
	}
};

// Density is the chance in percent that a bit is set. Callers seed the generator with constants,
// so a failure repeats on the next run.
std::vector<bool> random_ref(std::mt19937 &rng, int n, int density)
{
	std::vector<bool> r(n);
	for (int i = 0; i < n; i++)
		r[i] = (int)(rng() % 100) < density;
	return r;
}

fixture_map from_ref(const std::vector<bool> &r)
{
	fixture_map m((int)r.size());
	for (size_t i = 0; i < r.size(); i++)
		if (r[i])
			__set_bit(i, m.p());
	return m;
}

// Reads bit by bit up to the length, so a comparison made through it says nothing about the tail;
// tail_clean covers that separately.
std::vector<bool> to_ref(const fixture_map &m)
{
	std::vector<bool> r(m.nbits);
	for (int i = 0; i < m.nbits; i++)
		r[i] = test_bit(i, m.w.data());
	return r;
}

// Searches

TEST(find_bit, edge_cases)
{
	struct row {
		const char *what;
		int nbits;
		std::vector<int> set;
		bool zero;
		unsigned long start;
		unsigned long expect;
	} rows[] = {
		{"start equal to the length returns the length", 64, {3}, false, 64, 64},
		{"start beyond the length returns the length", 10, {3}, false, 100, 10},
		{"only bit 69 of 70", 70, {69}, false, 0, 69},
		{"nothing set", 130, {}, false, 0, 130},
		{"bit at the start itself", 130, {64}, false, 64, 64},
		{"bits below the start are skipped", 130, {5, 100}, false, 6, 100},
		{"first zero in a full first word", 70, {}, true, 0, 0},
		{"zero search skips set bits", 8, {0, 1, 2}, true, 0, 3},
		{"zero search from within the word", 8, {0, 1, 2}, true, 1, 3},
	};
	// The zero flag picks the search for clear bits over the one for set bits. In both, the length
	// itself is the "not found" answer, even for a start beyond it.
	for (auto &r : rows) {
		fixture_map m(r.nbits);
		for (int b : r.set)
			__set_bit(b, m.p());
		unsigned long got = r.zero ? find_next_zero_bit(m.p(), r.nbits, r.start)
					   : find_next_bit(m.p(), r.nbits, r.start);
		EXPECT_EQ(got, r.expect) << r.what << ": nbits " << r.nbits << " start " << r.start;
	}
}

TEST(find_bit, bits_beyond_the_length_are_never_found)
{
	for (int n : {1, 5, 63, 65, 70, 127}) {
		fixture_map m(n);
		// The set bits here all lie past the length, so a search that fails to clip its last word
		// would report one of them.
		m.dirty_tail();
		EXPECT_EQ(find_first_bit(m.p(), n), (unsigned long)n) << n;
		for (int i = 0; i < m.words(); i++)
			m.w[i] = ~0UL;
		// Now the map is full and the tail clear, the mirror case for the zero search: n is the
		// answer because nothing inside is clear.
		m.w[m.words() - 1] = BITMAP_LAST_WORD_MASK(n);
		EXPECT_EQ(find_first_zero_bit(m.p(), n), (unsigned long)n) << n;
	}
}

TEST(find_bit, matches_a_linear_scan)
{
	std::mt19937 rng(1);
	for (int n = 1; n <= 200; n++) {
		// Sparse maps make the set-bit search skip whole words, dense ones do so for the zero
		// search, and the middle value exercises hits inside a word.
		for (int density : {2, 50, 98}) {
			auto ref = random_ref(rng, n, density);
			fixture_map m = from_ref(ref);
			m.dirty_tail();
			// The start runs to n + 1 to include the positions at and just past the length.
			for (int start = 0; start <= n + 1; start++) {
				unsigned long want_set = n, want_zero = n;
				for (int i = start; i < n; i++)
					if (ref[i]) {
						want_set = i;
						break;
					}
				for (int i = start; i < n; i++)
					if (!ref[i]) {
						want_zero = i;
						break;
					}
				ASSERT_EQ(find_next_bit(m.p(), n, start), want_set) << "n " << n << " start " << start;
				ASSERT_EQ(find_next_zero_bit(m.p(), n, start), want_zero) << "n " << n << " start " << start;
			}
			ASSERT_EQ(find_first_bit(m.p(), n), find_next_bit(m.p(), n, 0));
			ASSERT_EQ(find_first_zero_bit(m.p(), n), find_next_zero_bit(m.p(), n, 0));
		}
	}
}

// Word operations

TEST(bitmap_words, operations_match_the_reference_and_ignore_the_tail)
{
	std::mt19937 rng(2);
	for (int n = 1; n <= 200; n++) {
		auto ra = random_ref(rng, n, 50), rb = random_ref(rng, n, 50);
		fixture_map a = from_ref(ra), b = from_ref(rb), d(n);
		// Garbage in both operands' tails must not change a result bit or a predicate below the
		// length.
		a.dirty_tail();
		b.dirty_tail();
		std::vector<bool> want(n);

		__bitmap_and(d.p(), a.p(), b.p(), n);
		for (int i = 0; i < n; i++)
			want[i] = ra[i] && rb[i];
		ASSERT_EQ(to_ref(d), want) << "and " << n;
		__bitmap_or(d.p(), a.p(), b.p(), n);
		for (int i = 0; i < n; i++)
			want[i] = ra[i] || rb[i];
		ASSERT_EQ(to_ref(d), want) << "or " << n;
		__bitmap_xor(d.p(), a.p(), b.p(), n);
		for (int i = 0; i < n; i++)
			want[i] = ra[i] != rb[i];
		ASSERT_EQ(to_ref(d), want) << "xor " << n;
		__bitmap_andnot(d.p(), a.p(), b.p(), n);
		for (int i = 0; i < n; i++)
			want[i] = ra[i] && !rb[i];
		ASSERT_EQ(to_ref(d), want) << "andnot " << n;
		__bitmap_complement(d.p(), a.p(), n);
		for (int i = 0; i < n; i++)
			want[i] = !ra[i];
		ASSERT_EQ(to_ref(d), want) << "complement " << n;
		// Complement is the operation most apt to set tail bits, since it turns clear ones on; d
		// still holds its result here.
		ASSERT_TRUE(d.tail_clean()) << "complement leaves bits beyond the length " << n;
		ASSERT_TRUE(d.guard_clean()) << n;

		int weight = 0;
		bool inter = false, subset = true, equal = true;
		for (int i = 0; i < n; i++) {
			weight += ra[i];
			inter |= ra[i] && rb[i];
			// Subset fails at a bit that is in a but not in b.
			subset &= !ra[i] || rb[i];
			equal &= ra[i] == rb[i];
		}
		ASSERT_EQ(__bitmap_weight(a.p(), n), weight) << n;
		ASSERT_EQ(__bitmap_intersects(a.p(), b.p(), n), inter) << n;
		ASSERT_EQ(__bitmap_subset(a.p(), b.p(), n), subset) << n;
		ASSERT_EQ(__bitmap_equal(a.p(), b.p(), n), equal) << n;
		ASSERT_TRUE(__bitmap_subset(d.p(), d.p(), n));
	}
}

TEST(bitmap_words, predicates_on_empty_full_and_tail_garbage)
{
	for (int n : {1, 63, 64, 65, 130}) {
		fixture_map e(n), f(n);
		// The map is empty but its last word is not zero when n leaves a tail, so a test of whole
		// words would wrongly call it occupied.
		e.dirty_tail();
		bitmap_fill(f.p(), n);
		EXPECT_TRUE(f.tail_clean()) << n;
		EXPECT_TRUE(__bitmap_empty(e.p(), n)) << "tail bits are not members " << n;
		EXPECT_FALSE(__bitmap_full(e.p(), n)) << n;
		EXPECT_TRUE(__bitmap_full(f.p(), n)) << n;
		EXPECT_FALSE(__bitmap_empty(f.p(), n)) << n;
		EXPECT_TRUE(__bitmap_equal(e.p(), fixture_map(n).p(), n)) << "tail bits do not count " << n;
		// Clearing the last valid bit checks that full and weight look right up to the end of the
		// length.
		__clear_bit(n - 1, f.p());
		EXPECT_FALSE(__bitmap_full(f.p(), n)) << n;
		EXPECT_EQ(__bitmap_weight(f.p(), n), n - 1) << n;
	}
}

TEST(bitmap_words, shifts_match_the_reference_also_in_place)
{
	std::mt19937 rng(3);
	for (int n : {1, 7, 32, 63, 64, 65, 100, 128, 129, 200}) {
		// Shifts run well past the length, by more than a whole word, where the result must be
		// empty rather than wrapped.
		for (unsigned shift = 0; shift <= (unsigned)n + 70; shift++) {
			auto ra = random_ref(rng, n, 50);
			std::vector<bool> right(n), left(n);
			for (int i = 0; i < n; i++) {
				// Right moves bit i + shift down to i and left moves bit i - shift up to i; places
				// with no source bit become zero.
				right[i] = i + shift < (unsigned)n && ra[i + shift];
				left[i] = i >= (int)shift && ra[i - shift];
			}
			fixture_map a = from_ref(ra), d(n);
			// A right shift must not pull these tail bits down into the map.
			a.dirty_tail();
			__bitmap_shift_right(d.p(), a.p(), shift, n);
			ASSERT_EQ(to_ref(d), right) << "right n " << n << " shift " << shift;
			ASSERT_TRUE(d.guard_clean());
			__bitmap_shift_left(d.p(), a.p(), shift, n);
			ASSERT_EQ(to_ref(d), left) << "left n " << n << " shift " << shift;
			ASSERT_TRUE(d.tail_clean()) << "left n " << n << " shift " << shift;
			ASSERT_TRUE(d.guard_clean());

			// With source and destination the same, words must be handled in an order that does
			// not overwrite input still needed.
			fixture_map s = from_ref(ra);
			__bitmap_shift_right(s.p(), s.p(), shift, n);
			ASSERT_EQ(to_ref(s), right) << "in-place right n " << n << " shift " << shift;
			s = from_ref(ra);
			__bitmap_shift_left(s.p(), s.p(), shift, n);
			ASSERT_EQ(to_ref(s), left) << "in-place left n " << n << " shift " << shift;
			ASSERT_TRUE(s.tail_clean());
		}
	}
}

// Hexadecimal chunk form

std::string print_hex(fixture_map &m, unsigned int buflen = 512)
{
	// The extra byte is a marker just past the size given to the printer; if it changes, the
	// printer overran.
	std::vector<char> buf(buflen + 1, 'X');
	int len = bitmap_scnprintf(buf.data(), buflen, m.p(), m.nbits);
	EXPECT_EQ(buf[buflen], 'X') << "wrote past the buffer";
	// A zero size leaves no terminator in the buffer, so it must not be read as a string.
	if (!buflen)
		return "";
	EXPECT_EQ((size_t)len, strnlen(buf.data(), buflen)) << "result is what was stored";
	return buf.data();
}

TEST(bitmap_scnprintf, known_texts)
{
	struct row {
		const char *what;
		int nbits;
		std::initializer_list<int> set;
		const char *text;
	} rows[] = {
		{"40 bits, 0 and 39", 40, {0, 39}, "80,00000001"},
		{"64 bits, 63", 64, {63}, "80000000,00000000"},
		{"empty 8 bits", 8, {}, "00"},
		{"first chunk of one bit", 33, {32}, "1,00000000"},
		{"full 36 bits", 36, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
				      23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35},
		 "f,ffffffff"},
		{"lower-case digits", 32, {1, 3, 5, 7}, "000000aa"},
		{"three chunks", 96, {95, 40, 0}, "80000000,00000100,00000001"},
	};
	// Chunks are 32 bits, highest first, and the first is only as wide as its bits need. For 40
	// bits the top chunk has 8, so bit 39 prints as "80" and bit 0 as the last digit of
	// "00000001".
	for (auto &r : rows) {
		fixture_map m(r.nbits, r.set);
		EXPECT_EQ(print_hex(m), r.text) << r.what;
	}
}

TEST(bitmap_scnprintf, truncates_and_terminates)
{
	fixture_map m(64, {63});
	// Five bytes hold four characters and the NUL, so the text is cut in the middle of a chunk.
	EXPECT_EQ(print_hex(m, 5), "8000") << "at most size - 1 characters";
	EXPECT_EQ(print_hex(m, 10), "80000000,");
	EXPECT_EQ(print_hex(m, 1), "");
	char c = 'X';
	EXPECT_EQ(bitmap_scnprintf(&c, 0, m.p(), 64), 0);
	EXPECT_EQ(c, 'X') << "a zero-size buffer is not touched";
	char z[4] = "XXX";
	EXPECT_EQ(bitmap_scnprintf(z, sizeof(z), m.p(), 0), 0);
	EXPECT_STREQ(z, "") << "a map of no bits still yields a string";
}

TEST(bitmap_scnprintf, chunk_text_length_is_the_printed_length)
{
	for (int n = 1; n <= 300; n++) {
		fixture_map m(n);
		bitmap_fill(m.p(), n);
		// The width depends on the length, not the contents: 33 bits take one digit, a comma and
		// eight digits, 10 characters.
		EXPECT_EQ(bitmap_chunk_text_length(n), (int)print_hex(m).size()) << n;
	}
	EXPECT_EQ(bitmap_chunk_text_length(0), 0);
}

// Hexadecimal parsing

struct parse_row {
	const char *what;
	std::string text;
	int nbits;
	// Zero or a negative errno.
	int result;
	// Bits expected in the map afterwards; for a refused text the list is empty.
	std::vector<int> bits;
};

TEST(bitmap_parse, table)
{
	parse_row rows[] = {
		{"second chunk shifts the first", "1,00000000", 64, 0, {32}},
		{"leading zero chunks are ignored", "0,0,1", 64, 0, {0}},
		{"upper and lower case", "Ab", 8, 0, {0, 1, 3, 5, 7}},
		{"surrounding white space and newline", " 3 \n", 8, 0, {0, 1}},
		{"a NUL ends the text", std::string("1\0" "ff", 4), 64, 0, {0}},
		{"full width", "ffffffff,ffffffff", 64, 0, {}},
		{"not a hex digit", "g", 64, -EINVAL, {}},
		{"embedded white space", "1 2", 64, -EINVAL, {}},
		{"white space before a comma", "1 ,2", 64, -EINVAL, {}},
		{"empty text", "", 64, -EINVAL, {}},
		{"empty chunk", "1,,2", 64, -EINVAL, {}},
		{"a trailing comma ends the text", "1,", 64, 0, {0}},
		{"ninth digit of a chunk", "123456789", 64, -EOVERFLOW, {}},
		{"more chunks than the map holds", "1,00000000", 32, -EOVERFLOW, {}},
		{"first chunk wider than the map", "1ff", 8, -EOVERFLOW, {}},
		{"exactly as wide as the map", "ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
		{"leading zero digits do not count", "00ff", 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
	};
	for (auto &r : rows) {
		fixture_map m(r.nbits);
		// Starting full shows that parsing replaces old contents, and that a refused text leaves
		// no bits behind.
		bitmap_fill(m.p(), r.nbits);
		int err = bitmap_parse(r.text.data(), r.text.size(), m.p(), r.nbits);
		EXPECT_EQ(err, r.result) << r.what << ": \"" << r.text << "\" into " << r.nbits;
		// This row leaves its bit list empty and is checked with bitmap_full rather than by naming
		// 64 bits.
		if (r.result == 0 && r.text == "ffffffff,ffffffff")
			EXPECT_TRUE(bitmap_full(m.p(), 64)) << r.what;
		else
			EXPECT_EQ(m.bits(), r.bits) << r.what << ": \"" << r.text << "\"";
		EXPECT_TRUE(m.guard_clean()) << r.what;
		EXPECT_TRUE(m.tail_clean()) << r.what;
	}
}

TEST(bitmap_parse, length_limits_the_text)
{
	fixture_map m(64);
	// Just "12" is read; hexadecimal 12 is binary 10010, hence bits 1 and 4.
	EXPECT_EQ(bitmap_parse("12,5", 2, m.p(), 64), 0);
	EXPECT_EQ(m.bits(), (std::vector<int>{1, 4}));
}

TEST(bitmap_parse, refused_text_leaves_the_map_empty)
{
	fixture_map m(64);
	bitmap_fill(m.p(), 64);
	// The first two chunks are valid and have been read when the "x" is met.
	EXPECT_EQ(bitmap_parse("1,00000000,x", 12, m.p(), 64), -EINVAL);
	EXPECT_TRUE(bitmap_empty(m.p(), 64)) << "the chunks before the fault are not kept";
}

TEST(bitmap_parse, map_too_short_for_the_first_chunk_is_not_written)
{
	unsigned long word = 0;
	// A map of no bits has no word to clear or fill, so the word passed must stay untouched.
	EXPECT_EQ(bitmap_parse("1", 1, &word, 0), -EOVERFLOW);
	EXPECT_EQ(word, 0UL);
}

TEST(bitmap_parse, user_form_gives_the_same_results)
{
	for (const char *t : {"1,00000000", "123456789", "1 2", "g", "ff"}) {
		fixture_map a(64), b(64);
		int ra = bitmap_parse(t, strlen(t), a.p(), 64);
		// Both forms get identical text, so a difference in result or bits points at the
		// user-space reading path.
		int rb = bitmap_parse_user(t, strlen(t), b.p(), 64);
		EXPECT_EQ(ra, rb) << t;
		EXPECT_EQ(a.bits(), b.bits()) << t;
	}
}

// User text from fault_from on is unmapped.
static const char *fault_from;
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	const char *f = (const char *)from;
	// Like the real call, returns the number of bytes not copied. A 4-byte read whose last byte is
	// unmapped returns 1, though this version then copies nothing.
	if (fault_from && f + n > fault_from)
		return f + n - std::max(f, fault_from);
	__builtin_memcpy(to, from, n);
	return 0;
}

TEST(bitmap_parse, user_text_that_faults_partway_is_read_as_valid)
{
	const char text[] = "ff,ff";
	for (int at = 0; at < 5; at++) {
		// Bit 40 is set beforehand so that clearing the map can be seen. Wherever the fault falls,
		// the expected result is -EFAULT and an empty map.
		fixture_map m(64, {40});
		fault_from = text + at;
		EXPECT_EQ(bitmap_parse_user(text, 5, m.p(), 64), -EFAULT) << "fault at " << at;
		EXPECT_EQ(m.bits(), std::vector<int>{}) << "fault at " << at;
		fault_from = nullptr;
	}
}

TEST(bitmap_parse, reads_back_what_scnprintf_printed)
{
	std::mt19937 rng(4);
	for (int n = 1; n <= 200; n++) {
		fixture_map m = from_ref(random_ref(rng, n, 30)), back(n);
		std::string text = print_hex(m);
		// Printing and parsing the same length must give back the same map, including lengths with
		// a partial first chunk.
		ASSERT_EQ(bitmap_parse(text.data(), text.size(), back.p(), n), 0) << n << " " << text;
		ASSERT_EQ(back.bits(), m.bits()) << n << " " << text;
	}
}

// List form

std::string print_list(fixture_map &m, unsigned int buflen = 1024)
{
	std::vector<char> buf(buflen + 1, 'X');
	int len = bitmap_scnlistprintf(buf.data(), buflen, m.p(), m.nbits);
	EXPECT_EQ(buf[buflen], 'X') << "wrote past the buffer";
	// A size of zero must report length 0 and write nothing, so there is no string to measure.
	if (!buflen) {
		EXPECT_EQ(len, 0);
		return "";
	}
	EXPECT_EQ((size_t)len, strlen(buf.data()));
	return buf.data();
}

TEST(bitmap_scnlistprintf, known_texts)
{
	struct row {
		const char *what;
		int nbits;
		std::initializer_list<int> set;
		const char *text;
	} rows[] = {
		{"runs and single bits", 64, {0, 1, 2, 5, 7, 8}, "0-2,5,7-8"},
		{"empty map", 64, {}, ""},
		{"run to the last bit", 70, {67, 68, 69}, "67-69"},
		{"run across a word boundary", 130, {62, 63, 64, 65, 129}, "62-65,129"},
	};
	for (auto &r : rows) {
		fixture_map m(r.nbits, r.set);
		EXPECT_EQ(print_list(m), r.text) << r.what;
	}
	fixture_map m(64, {0, 1, 2, 5});
	// Sizes 0 and 4 cover no room at all and room for exactly the first range with its NUL.
	EXPECT_EQ(print_list(m, 0), "");
	EXPECT_EQ(print_list(m, 4), "0-2") << "truncated to size - 1";
}

TEST(bitmap_parselist, table)
{
	parse_row rows[] = {
		{"range and number", "0-3,8", 64, 0, {0, 1, 2, 3, 8}},
		{"trailing newline", "5\n", 64, 0, {5}},
		{"stops at a newline", "1\n2", 64, 0, {1}},
		{"last bit", "63", 64, 0, {63}},
		{"single-bit range", "4-4", 64, 0, {4}},
		{"one trailing comma", "0-3,", 64, 0, {0, 1, 2, 3}},
		{"descending range", "3-1", 64, -EINVAL, {}},
		{"at the length", "64", 64, -ERANGE, {}},
		{"range end at the length", "60-64", 64, -ERANGE, {}},
		{"descending before out of range", "70-65", 64, -EINVAL, {}},
		{"empty text", "", 64, -EINVAL, {}},
		{"no digit after the dash", "1-", 64, -EINVAL, {}},
		{"starts with a dash", "-1", 64, -EINVAL, {}},
		{"not a number", "a", 64, -EINVAL, {}},
		{"two commas", "1,,2", 64, -EINVAL, {}},
		{"blank inside", "1, 2", 64, -EINVAL, {}},
	};
	for (auto &r : rows) {
		fixture_map m(r.nbits);
		// The map starts full, so stale bits show up after both accepted and refused texts.
		bitmap_fill(m.p(), r.nbits);
		EXPECT_EQ(bitmap_parselist(r.text.c_str(), m.p(), r.nbits), r.result)
			<< r.what << ": \"" << r.text << "\" into " << r.nbits;
		EXPECT_EQ(m.bits(), r.bits) << r.what << ": \"" << r.text << "\"";
		EXPECT_TRUE(m.guard_clean()) << r.what;
	}
}

TEST(bitmap_parselist, overlong_numbers_are_out_of_range_not_wrapped)
{
	// 4294967296 is 2 to the 32nd, which would wrap to 0 in 32 bits, and the next number to 1;
	// both would then pass as valid bits.
	for (const char *t : {"4294967296", "4294967297", "0-4294967296", "99999999999999999999999"}) {
		fixture_map m(64);
		EXPECT_EQ(bitmap_parselist(t, m.p(), 64), -ERANGE) << t;
		EXPECT_TRUE(bitmap_empty(m.p(), 64)) << t;
	}
}

TEST(bitmap_parselist, reads_back_what_scnlistprintf_printed)
{
	std::mt19937 rng(5);
	for (int n = 1; n <= 200; n++) {
		fixture_map m = from_ref(random_ref(rng, n, 60)), back(n);
		std::string text = print_list(m);
		// An empty map prints as empty text, which the parser refuses, so it cannot make the round
		// trip.
		if (text.empty())
			continue;
		ASSERT_EQ(bitmap_parselist(text.c_str(), back.p(), n), 0) << n << " " << text;
		ASSERT_EQ(back.bits(), m.bits()) << n << " " << text;
	}
}

// Regions

TEST(bitmap_region, find_allocate_release)
{
	fixture_map m(64, {1});
	// Order 2 means 4 bits on a 4-bit boundary. Finding a region also claims it, hence bits 4 to 7
	// afterwards.
	EXPECT_EQ(bitmap_find_free_region(m.p(), 64, 2), 4) << "region 0-3 holds bit 1";
	EXPECT_EQ(m.bits(), (std::vector<int>{1, 4, 5, 6, 7}));
	EXPECT_EQ(bitmap_allocate_region(m.p(), 4, 1), -EBUSY);
	EXPECT_EQ(bitmap_allocate_region(m.p(), 0, 2), -EBUSY) << "one set bit makes the region busy";
	EXPECT_EQ(m.bits(), (std::vector<int>{1, 4, 5, 6, 7})) << "a refused allocation changes nothing";
	// Order 3 at bit 8 takes bits 8 to 15, so the next clear bit is 16.
	EXPECT_EQ(bitmap_allocate_region(m.p(), 8, 3), 0);
	EXPECT_EQ(find_next_bit(m.p(), 64, 8), 8UL);
	EXPECT_EQ(find_next_zero_bit(m.p(), 64, 8), 16UL);
	bitmap_release_region(m.p(), 4, 2);
	bitmap_release_region(m.p(), 8, 3);
	EXPECT_EQ(m.bits(), (std::vector<int>{1}));
}

TEST(bitmap_region, multi_word_regions)
{
	fixture_map m(256, {130});
	// Order 7 is 128 bits, two words. The first half is free, and together with bit 130 the weight
	// becomes 129.
	EXPECT_EQ(bitmap_find_free_region(m.p(), 256, 7), 0);
	EXPECT_EQ(bitmap_weight(m.p(), 256), 129);
	EXPECT_EQ(bitmap_find_free_region(m.p(), 256, 7), -ENOMEM) << "128-255 holds bit 130";
	// Order 6 steps by 64 bits: 0 and 64 are taken and 128 holds bit 130, which leaves 192.
	EXPECT_EQ(bitmap_find_free_region(m.p(), 256, 6), 192);
	bitmap_release_region(m.p(), 0, 7);
	EXPECT_EQ(m.bits().front(), 130);
	// Bit 130 plus the 64 bits from 192 on remain, and the one order-8 region is the whole map, so
	// it cannot be had.
	EXPECT_EQ(bitmap_weight(m.p(), 256), 65);
	EXPECT_EQ(bitmap_find_free_region(m.p(), 256, 8), -ENOMEM);
	EXPECT_TRUE(m.guard_clean());
}

TEST(bitmap_region, find_free_region_never_allocates_beyond_the_length)
{
	struct row {
		const char *what;
		int nbits, order;
		std::vector<int> results;
	} rows[] = {
		{"partial last region within a word", 6, 2, {0, -ENOMEM}},
		{"length not a multiple of the region", 130, 7, {0, -ENOMEM}},
		{"region larger than the map", 100, 7, {-ENOMEM}},
		{"order out of range", 64, 40, {-ENOMEM}},
		{"negative order", 64, -1, {-ENOMEM}},
	};
	for (auto &r : rows) {
		fixture_map m(r.nbits);
		// The calls run in sequence on one map. With 6 bits and order 2 the first takes bits 0 to
		// 3; the next region would need bits 4 to 7, past the length, so it must fail.
		for (int want : r.results)
			EXPECT_EQ(bitmap_find_free_region(m.p(), r.nbits, r.order), want) << r.what;
		EXPECT_TRUE(m.guard_clean()) << r.what << ": wrote words beyond the map";
		EXPECT_TRUE(m.tail_clean()) << r.what << ": set bits beyond the length";
	}
}

// Remapping

TEST(bitmap_remap, ordinals)
{
	fixture_map m(130, {3, 64, 129});
	// The ordinal counts the set bits below the given one: bit 64 has just bit 3 before it, so it
	// is number 1.
	EXPECT_EQ(bitmap_bit_ordinal(m.p(), 3, 130), 0);
	EXPECT_EQ(bitmap_bit_ordinal(m.p(), 64, 130), 1);
	EXPECT_EQ(bitmap_bit_ordinal(m.p(), 129, 130), 2);
	EXPECT_EQ(bitmap_bit_ordinal(m.p(), 4, 130), -1) << "clear bit";
	EXPECT_EQ(bitmap_bit_ordinal(m.p(), 130, 130), -1) << "beyond the length";
	EXPECT_EQ(bitmap_ordinal_bit(m.p(), 0, 130), 3);
	EXPECT_EQ(bitmap_ordinal_bit(m.p(), 2, 130), 129);
	// Zero is also a valid bit position, so this result alone does not tell a caller that the
	// ordinal was missing.
	EXPECT_EQ(bitmap_ordinal_bit(m.p(), 3, 130), 0) << "no such ordinal";
}

TEST(bitmap_remap, remap_bitremap_onto_fold)
{
	fixture_map src(64, {1, 3, 5, 7}), oldm(64, {1, 3, 5}), newm(64, {10, 20}), dst(64);
	bitmap_fill(dst.p(), 64);
	// Bits 1, 3 and 5 have ordinals 0, 1 and 2 in the old map. The new map has two bits, so
	// ordinal 2 wraps to 0 and bit 5 joins bit 1 at 10.
	bitmap_remap(dst.p(), src.p(), oldm.p(), newm.p(), 64);
	EXPECT_EQ(dst.bits(), (std::vector<int>{7, 10, 20})) << "ordinals wrap over the new map; 7 maps to itself";
	EXPECT_EQ(bitmap_bitremap(5, oldm.p(), newm.p(), 64), 10);
	EXPECT_EQ(bitmap_bitremap(3, oldm.p(), newm.p(), 64), 20);
	EXPECT_EQ(bitmap_bitremap(7, oldm.p(), newm.p(), 64), 7);
	fixture_map empty(64);
	bitmap_remap(dst.p(), src.p(), oldm.p(), empty.p(), 64);
	EXPECT_EQ(dst.bits(), src.bits()) << "an empty new map is the identity";
	EXPECT_EQ(bitmap_bitremap(3, oldm.p(), empty.p(), 64), 3);
	bitmap_remap(src.p(), src.p(), oldm.p(), newm.p(), 64);
	EXPECT_EQ(src.bits(), (std::vector<int>{1, 3, 5, 7})) << "in place leaves it unchanged";

	fixture_map orig(64, {0, 2}), rel(64, {5, 6, 9});
	bitmap_onto(dst.p(), orig.p(), rel.p(), 64);
	// Each bit of orig is used as an ordinal into rel: 0 selects 5 and 2 selects 9.
	EXPECT_EQ(dst.bits(), (std::vector<int>{5, 9}));

	fixture_map f(64, {1, 9, 17, 30, 44});
	// Folding takes positions modulo 8: 1, 9 and 17 become 1, 30 becomes 6 and 44 becomes 4.
	bitmap_fold(dst.p(), f.p(), 8, 64);
	EXPECT_EQ(dst.bits(), (std::vector<int>{1, 4, 6}));
}

TEST(bitmap_remap, fold_onto_size_zero_does_not_divide_by_zero)
{
	fixture_map f(64, {1, 9}), dst(64);
	// Filled first, so that an empty result proves the destination was cleared.
	bitmap_fill(dst.p(), 64);
	bitmap_fold(dst.p(), f.p(), 0, 64);
	EXPECT_TRUE(bitmap_empty(dst.p(), 64));
}

// Population counts

TEST(hweight, table_and_random_words)
{
	EXPECT_EQ(hweight64(~0ULL), 64UL);
	EXPECT_EQ(hweight64(0), 0UL);
	EXPECT_EQ(hweight8(0x80), 1U);
	EXPECT_EQ(hweight8(0x1ff), 8U) << "only the low 8 bits count";
	EXPECT_EQ(hweight16(0xffff0001), 1U) << "only the low 16 bits count";
	EXPECT_EQ(hweight32(0xffffffff), 32U);
	std::mt19937_64 rng(6);
	for (int i = 0; i < 10000; i++) {
		// The AND of two random words has about a quarter of its bits set, which moves the counts
		// away from one half.
		u64 w = rng() & rng();
		ASSERT_EQ(hweight64(w), (unsigned long)__builtin_popcountll(w)) << std::hex << w;
		ASSERT_EQ(hweight32((u32)w), (unsigned)__builtin_popcount((u32)w)) << std::hex << w;
		ASSERT_EQ(hweight16((u32)w), (unsigned)__builtin_popcount((u16)w)) << std::hex << w;
		ASSERT_EQ(hweight8((u32)w), (unsigned)__builtin_popcount((u8)w)) << std::hex << w;
	}
}

// Processor masks

TEST(cpumask, searches)
{
	cpumask_t none = CPU_MASK_NONE, m = CPU_MASK_NONE;
	// NR_CPUS stands for "none", so a caller compares with it rather than with a negative number.
	EXPECT_EQ(__first_cpu(&none), NR_CPUS);
	EXPECT_EQ(__next_cpu(-1, &none), NR_CPUS);
	cpu_set(0, m);
	cpu_set(5, m);
	cpu_set(63, m);
	EXPECT_EQ(__first_cpu(&m), 0);
	EXPECT_EQ(__next_cpu(-1, &m), 0) << "-1 starts at processor 0";
	EXPECT_EQ(__next_cpu(0, &m), 5);
	EXPECT_EQ(__next_cpu(5, &m), 63);
	EXPECT_EQ(__next_cpu(63, &m), NR_CPUS);
	// A start beyond the last processor must end the walk instead of reading past the mask.
	EXPECT_EQ(__next_cpu(100, &m), NR_CPUS);
	std::vector<int> seen;
	int cpu;
	for_each_cpu_mask(cpu, m)
		seen.push_back(cpu);
	EXPECT_EQ(seen, (std::vector<int>{0, 5, 63}));
	EXPECT_EQ(cpus_weight(m), 3);
	char buf[32];
	cpulist_scnprintf(buf, sizeof(buf), m);
	EXPECT_STREQ(buf, "0,5,63");
}

TEST(cpumask, any_online_cpu)
{
	// The online map is global, so it is saved here and put back at the end for the other tests.
	cpumask_t saved = cpu_online_map;
	cpus_clear(cpu_online_map);
	cpu_set(1, cpu_online_map);
	cpu_set(2, cpu_online_map);
	cpumask_t offline_only = CPU_MASK_NONE, mixed = CPU_MASK_NONE;
	cpu_set(0, offline_only);
	cpu_set(40, offline_only);
	cpu_set(0, mixed);
	cpu_set(2, mixed);
	EXPECT_EQ(__any_online_cpu(&offline_only), NR_CPUS);
	// Processor 0 is in the mask but offline, so the search must pass over it and give 2.
	EXPECT_EQ(__any_online_cpu(&mixed), 2);
	EXPECT_EQ(num_online_cpus(), 2);
	EXPECT_TRUE(cpu_online(1));
	EXPECT_FALSE(cpu_online(0));
	cpu_online_map = saved;
}

TEST(cpumask, text_forms_cover_64_processors)
{
	cpumask_t m;
	EXPECT_EQ(cpulist_parse("0-3,63", m), 0);
	EXPECT_EQ(cpus_weight(m), 5);
	EXPECT_EQ(cpulist_parse("64", m), -ERANGE);
	// Two chunks of eight digits and a comma make 17 characters; the top bit is processor 63 and
	// the lowest is processor 0.
	EXPECT_EQ(cpumask_parse_user("80000000,00000001", 17, m), 0);
	EXPECT_EQ(first_cpu(m), 0);
	EXPECT_EQ(next_cpu(0, m), 63);
	char buf[32];
	EXPECT_EQ(cpumask_scnprintf(buf, sizeof(buf), m), 17);
	EXPECT_STREQ(buf, "80000000,00000001");
	cpumask_t one = cpumask_of_cpu(7), all = CPU_MASK_ALL;
	EXPECT_TRUE(cpus_subset(one, all));
	EXPECT_TRUE(cpus_full(all));
	cpumask_t rest;
	cpus_andnot(rest, all, one);
	// Removing one processor from the full mask leaves 63.
	EXPECT_EQ(cpus_weight(rest), 63);
	EXPECT_FALSE(cpus_intersects(rest, one));
}

} // namespace
