// The block-memory routines write exactly [dst, dst + n) with the right
// bytes, at every length up to 300 and every misalignment up to 15, in both
// their unrolled and string forms.
#include <asm/string.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr size_t max_len = 300;
constexpr size_t max_mis = 16;
constexpr size_t guard = 64;
constexpr u8 canary = 0xa5;

// A destination with guard bytes on both sides and a source whose bytes
// all differ from the canary and from each other in their low bits.
struct arena {
	alignas(64) u8 dst[guard + max_mis + max_len + guard];
	alignas(64) u8 src[max_mis + max_len + 8];

	arena()
	{
		for (size_t i = 0; i < sizeof(src); i++)
			src[i] = (u8)(i * 7 + 1) == canary ? 0x5a : (u8)(i * 7 + 1);
	}
	void reset() { __builtin_memset(dst, canary, sizeof(dst)); }
	u8 *at(size_t mis) { return dst + guard + mis; }
	// The first offset in dst that differs from the expected image, or -1.
	long check(size_t mis, size_t n, const u8 *expect)
	{
		u8 *d = at(mis);
		for (size_t i = 0; i < sizeof(dst); i++) {
			u8 *p = dst + i;
			u8 want = (p >= d && p < d + n) ? expect[p - d] : canary;
			if (*p != want)
				return (long)i;
		}
		return -1;
	}
};

typedef void *(*copy_fn)(void *, const void *, size_t);

struct copy_case {
	const char *name;
	copy_fn fn;
};

void *fromio(void *d, const void *s, size_t n)
{
	__memcpy_fromio(d, s, n);
	return d;
}
void *toio(void *d, const void *s, size_t n)
{
	__memcpy_toio(d, s, n);
	return d;
}

const copy_case copies[] = {
	{"memcpy", memcpy},
	{"__memcpy", __memcpy},
	{"memcpy_rep", memcpy_rep},
	{"memmove apart", memmove},
	{"__memcpy_fromio", fromio},
	{"__memcpy_toio", toio},
};

TEST(memory, copies_write_exactly_the_destination_range)
{
	static arena a;
	for (const copy_case &c : copies)
		for (size_t dmis = 0; dmis < max_mis; dmis++)
			for (size_t smis = 0; smis < max_mis; smis++)
				for (size_t n = 0; n <= max_len; n++) {
					a.reset();
					void *r = c.fn(a.at(dmis), a.src + smis, n);
					long bad = a.check(dmis, n, a.src + smis);
					ASSERT_EQ(r, a.at(dmis)) << c.name << " n=" << n;
					ASSERT_EQ(bad, -1) << c.name << " n=" << n << " dst+" << dmis
							   << " src+" << smis;
				}
}

typedef void *(*fill_fn)(void *, int, size_t);
void *fill_io(void *d, int c, size_t n) { return memset_io(d, c, n); }

struct fill_case {
	const char *name;
	fill_fn fn;
};
const fill_case fills[] = {
	{"memset", memset},
	{"memset_rep", memset_rep},
	{"memset_io", fill_io},
};

TEST(memory, fills_write_exactly_the_destination_range)
{
	static arena a;
	u8 expect[max_len];
	for (const fill_case &f : fills)
		for (int value : {0x00, 0x3c, 0xff, 0x1234}) {
			__builtin_memset(expect, (u8)value, sizeof(expect));
			for (size_t mis = 0; mis < max_mis; mis++)
				for (size_t n = 0; n <= max_len; n++) {
					a.reset();
					void *r = f.fn(a.at(mis), value, n);
					long bad = a.check(mis, n, expect);
					ASSERT_EQ(r, a.at(mis)) << f.name;
					ASSERT_EQ(bad, -1) << f.name << " value=" << value << " n=" << n
							   << " dst+" << mis;
				}
		}
}

// Overlapping moves against a copy made through a separate buffer.
TEST(memory, memmove_overlapping_both_directions)
{
	constexpr size_t size = 2 * max_mis + max_len + 40;
	u8 buf[size], want[size];
	for (long shift = -17; shift <= 17; shift++)
		for (size_t mis = 0; mis < max_mis; mis++)
			for (size_t n = 0; n <= max_len; n++) {
				for (size_t i = 0; i < size; i++)
					buf[i] = want[i] = (u8)(i * 13 + 5);
				size_t src = 20 + mis;
				size_t dst = src + shift;
				std::vector<u8> tmp(buf + src, buf + src + n);
				std::copy(tmp.begin(), tmp.end(), want + dst);
				void *r = memmove(buf + dst, buf + src, n);
				ASSERT_EQ(r, buf + dst);
				for (size_t i = 0; i < size; i++)
					ASSERT_EQ(buf[i], want[i]) << "shift=" << shift << " src+" << mis
								   << " n=" << n << " at " << i;
			}
}

TEST(memory, iowrite_copies_move_whole_words)
{
	alignas(8) u64 src[40], dst[42];
	for (unsigned i = 0; i < 40; i++)
		src[i] = 0x0101010101010101ull * (i + 1) + 0x1000;
	for (size_t count = 0; count <= 40; count++) {
		__builtin_memset(dst, canary, sizeof(dst));
		__iowrite64_copy(dst + 1, src, count);
		for (size_t i = 0; i < 42; i++) {
			u64 want = (i >= 1 && i <= count) ? src[i - 1] : 0xa5a5a5a5a5a5a5a5ull;
			ASSERT_EQ(dst[i], want) << "64-bit count=" << count << " at " << i;
		}
		__builtin_memset(dst, canary, sizeof(dst));
		__iowrite32_copy(dst + 1, src, count);
		const u8 *d = reinterpret_cast<const u8 *>(dst), *s = reinterpret_cast<const u8 *>(src);
		for (size_t i = 0; i < sizeof(dst); i++) {
			u8 want = (i >= 8 && i < 8 + count * 4) ? s[i - 8] : canary;
			ASSERT_EQ(d[i], want) << "32-bit count=" << count << " at " << i;
		}
	}
}

struct page_buf {
	u8 *base; // three pages; the middle one is the page under test
	page_buf() { base = static_cast<u8 *>(aligned_alloc(4096, 3 * 4096)); }
	~page_buf() { free(base); }
	u8 *page() { return base + 4096; }
};

TEST(memory, page_routines_touch_exactly_one_page)
{
	struct {
		const char *name;
		void (*clear)(void *);
		void (*copy)(void *, const void *);
	} forms[] = {{"unrolled", clear_page, copy_page}, {"string", clear_page_rep, copy_page_rep}};
	page_buf dst, src;
	for (size_t i = 0; i < 3 * 4096; i++)
		src.base[i] = (u8)(i * 31 + i / 4096 + 3);
	for (auto &f : forms) {
		__builtin_memset(dst.base, canary, 3 * 4096);
		f.copy(dst.page(), src.page());
		for (size_t i = 0; i < 3 * 4096; i++) {
			u8 want = (i >= 4096 && i < 8192) ? src.base[i] : canary;
			ASSERT_EQ(dst.base[i], want) << f.name << " copy_page at " << i;
		}
		f.clear(dst.page());
		for (size_t i = 0; i < 3 * 4096; i++) {
			u8 want = (i >= 4096 && i < 8192) ? 0 : canary;
			ASSERT_EQ(dst.base[i], want) << f.name << " clear_page at " << i;
		}
	}
}

TEST(memory, memcmp_orders_bytes_unsigned)
{
	struct {
		const char *a, *b;
		size_t n;
		int sign;
	} rows[] = {
		{"abc", "abc", 3, 0},	  {"abc", "abd", 3, -1},     {"abd", "abc", 3, 1},
		{"\x01", "\xff", 1, -1},   {"\xff", "\x01", 1, 1},     {"abX", "abY", 2, 0},
		{"", "", 0, 0},		   {"a\0b", "a\0c", 3, -1},
	};
	for (auto &r : rows) {
		int got = memcmp(r.a, r.b, r.n);
		int sign = (got > 0) - (got < 0);
		EXPECT_EQ(sign, r.sign) << "memcmp(\"" << r.a << "\", \"" << r.b << "\", " << r.n << ")";
	}
	EXPECT_EQ(memcmp("\x01", "\xff", 1), 1 - 0xff);
}

// The result is the difference of the first differing bytes wherever they
// lie: inside a word (with later bytes differing the other way), in the
// tail, at any misalignment, and nothing past n is read into it.
TEST(memory, memcmp_first_difference_at_every_place)
{
	alignas(16) u8 x[64], y[64];
	for (size_t mis = 0; mis < 8; mis++) {
		for (size_t n = 0; n <= 40; n++) {
			for (size_t at = 0; at <= n; at++) {
				for (size_t i = 0; i < sizeof(x); i++)
					x[i] = y[i] = (u8)(i * 13 + 5);
				int want = 0;
				if (at < n) {
					x[mis + at] = 0x10;
					y[mis + at] = 0xf0;
					want = 0x10 - 0xf0;
					if (at + 1 < n)
						x[mis + at + 1] = (u8)(y[mis + at + 1] + 1); // later byte the other way
				}
				x[mis + n] ^= 0xff; // past the end
				EXPECT_EQ(memcmp(x + mis, y + mis, n), want) << "mis " << mis << " n " << n << " at " << at;
				EXPECT_EQ(memcmp(y + mis, x + mis, n), -want) << "mis " << mis << " n " << n << " at " << at;
			}
		}
	}
}

// A length of 4 GiB + 16 must not be cut to 16. The source (or, for the
// fills, the destination) is one readable page followed by an inaccessible
// one: a routine that keeps the whole length runs into the guard after the
// full page; one that truncates returns after 16 bytes. The child reports
// through its exit status from the fault handler.
constexpr size_t huge_len = (1ull << 32) + 16;
constexpr int reached_guard = 42;
u8 *watched;
u8 watched_value;

void on_guard_fault(int)
{
	for (size_t i = 0; i < 4096; i++)
		if (watched[i] != watched_value)
			_exit(1);
	_exit(reached_guard);
}

u8 *map_guarded(size_t pages)
{
	u8 *p = static_cast<u8 *>(mmap(nullptr, (pages + 1) * 4096, PROT_READ | PROT_WRITE,
				       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
	if (p == MAP_FAILED || mprotect(p + pages * 4096, 4096, PROT_NONE))
		_exit(2);
	struct sigaction sa = {};
	sa.sa_handler = on_guard_fault;
	sigaction(SIGSEGV, &sa, nullptr);
	sigaction(SIGBUS, &sa, nullptr);
	return p;
}

void run_huge_copy(copy_fn fn)
{
	u8 *p = map_guarded(2); // [dst page][src page][guard]
	__builtin_memset(p + 4096, 0x77, 4096);
	watched = p;
	watched_value = 0x77;
	fn(p, p + 4096, huge_len);
	_exit(0);
}

void run_huge_fill(fill_fn fn)
{
	u8 *p = map_guarded(1);
	watched = p;
	watched_value = 0x3c;
	fn(p, 0x3c, huge_len);
	_exit(0);
}

TEST(memory_death, length_of_4gib_is_not_truncated)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	for (const copy_case &c : copies)
		EXPECT_EXIT(run_huge_copy(c.fn), testing::ExitedWithCode(reached_guard), "") << c.name;
	for (const fill_case &f : fills)
		EXPECT_EXIT(run_huge_fill(f.fn), testing::ExitedWithCode(reached_guard), "") << f.name;
}

} // namespace
