// Heap sort, the exception table, and the small numeric routines.
#include <quarn/sort.h>
#include <quarn/extable.h>
#include <quarn/kernel.h>
#include <quarn/bcd.h>
#include <quarn/math64.h>
#include <quarn/reciprocal_div.h>

namespace {

// Comparing instead of subtracting avoids overflow for values far apart.
int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return (x > y) - (x < y);
}

struct rec {
	unsigned char key;
	char tag[6];
};
// Seven bytes without padding: neighbours lie at odd distances, so no swap by whole words can move
// a record.
static_assert(sizeof(rec) == 7);

// The keys are promoted to int, so the difference stays within -255 to 255.
int cmp_rec(const void *a, const void *b)
{
	return static_cast<const rec *>(a)->key - static_cast<const rec *>(b)->key;
}

TEST(sort, orders_words_and_odd_sizes)
{
	std::mt19937 gen(12345);
	for (size_t n : {0, 1, 2, 3, 7, 16, 101, 1000}) {
		std::vector<int> v(n);
		for (int &x : v)
			x = (int)(gen() % 50) - 25; // duplicates on purpose
		std::vector<int> want = v;
		std::sort(want.begin(), want.end());
		sort(v.data(), n, sizeof(int), cmp_int, nullptr);
		EXPECT_EQ(v, want) << "n " << n;

		std::vector<rec> r(n);
		// Heap sort does not keep the order of equal keys, so the records are compared as a set. A
		// lost, doubled or torn record changes it.
		std::multiset<std::string> tags;
		for (size_t i = 0; i < n; i++) {
			r[i].key = gen() % 256;
			__builtin_snprintf(r[i].tag, sizeof(r[i].tag), "%05u", (unsigned)(i % 100000));
			tags.insert(std::to_string(r[i].key) + r[i].tag);
		}
		sort(r.data(), n, sizeof(rec), cmp_rec, nullptr);
		std::multiset<std::string> after;
		for (size_t i = 0; i < n; i++) {
			if (i) {
				EXPECT_LE(r[i - 1].key, r[i].key) << "n " << n << " at " << i;
			}
			after.insert(std::to_string(r[i].key) + r[i].tag);
		}
		EXPECT_EQ(after, tags) << "records must move whole, n " << n;
	}
}

int swaps;
// Ignores size and swaps one long, so it fits arrays of long only.
void counting_swap(void *a, void *b, size_t size)
{
	swaps++;
	long t = *static_cast<long *>(a);
	*static_cast<long *>(a) = *static_cast<long *>(b);
	*static_cast<long *>(b) = t;
}

int cmp_long(const void *a, const void *b)
{
	long x = *static_cast<const long *>(a), y = *static_cast<const long *>(b);
	return (x > y) - (x < y);
}

TEST(sort, uses_the_callers_swap)
{
	long v[] = {5, -1, 3, 3, 9, 0};
	swaps = 0;
	sort(v, 6, sizeof(long), cmp_long, counting_swap);
	EXPECT_GT(swaps, 0);
	EXPECT_EQ(std::vector<long>(v, v + 6), (std::vector<long>{-1, 0, 3, 3, 5, 9}));
}

TEST(extable, sort_then_search_with_truncated_address)
{
	// Each fixup is the rank its entry should have after sorting.
	exception_table_entry t[] = {
		{0xffffffff80001030UL, 3}, {0xffffffff80001010UL, 1}, {0xffffffff80002000UL, 4},
		{0xffffffff80001020UL, 2}, {0xffffffff80000000UL, 0},
	};
	// The end here is one past the last entry, while search_extable takes the last entry itself,
	// hence t + 4 below.
	sort_extable(t, t + 5);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(t[i].fixup, (unsigned long)i) << "entry " << i;

	EXPECT_EQ(search_extable(t, t + 4, 0xffffffff80001020UL), &t[2]);
	EXPECT_EQ(search_extable(t, t + 4, 0xffffffff80000000UL), &t[0]);
	EXPECT_EQ(search_extable(t, t + 4, 0xffffffff80002000UL), &t[4]);
	// Reported with its upper half cleared.
	EXPECT_EQ(search_extable(t, t + 4, 0x80001030UL), &t[3]);
	// One byte past an entry finds nothing: only exact addresses match.
	EXPECT_EQ(search_extable(t, t + 4, 0xffffffff80001011UL), nullptr);
	EXPECT_EQ(search_extable(t, t + 4, 0x1234UL), nullptr);
	// One entry, and an empty table (last before first).
	EXPECT_EQ(search_extable(t, t, 0xffffffff80000000UL), &t[0]);
	EXPECT_EQ(search_extable(t + 1, t, 0xffffffff80000000UL), nullptr);
}

TEST(numeric, bcd)
{
	EXPECT_EQ(bin2bcd(59), 0x59);
	EXPECT_EQ(bcd2bin(0x59), 59u);
	EXPECT_EQ(bin2bcd(0), 0);
	EXPECT_EQ(bcd2bin(0x99), 99u);
	for (unsigned int v = 0; v < 100; v++)
		EXPECT_EQ(bcd2bin(bin2bcd(v)), v) << v;
}

TEST(numeric, int_sqrt)
{
	struct row {
		unsigned long x, root;
	};
	// 0xffffffff squared is 0xfffffffe00000001, so that value is the first with this root and one
	// less must give 0xfffffffe.
	const row rows[] = {
		{0, 0}, {1, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}, {17, 4},
		{ULONG_MAX, 0xffffffffUL}, {0xfffffffe00000001UL, 0xffffffffUL},
		{0xfffffffe00000000UL, 0xfffffffeUL}, {1UL << 62, 1UL << 31},
	};
	for (const row &r : rows)
		EXPECT_EQ(int_sqrt(r.x), r.root) << r.x;
	std::mt19937_64 gen(7);
	for (int i = 0; i < 2000; i++) {
		// The random shift spreads the values over all bit lengths; unshifted ones would nearly
		// all be huge.
		unsigned long x = gen() >> (gen() % 64);
		// For r = 0xffffffff, (r + 1) squared is 2^64, which would wrap to 0 in 64 bits.
		unsigned __int128 r = int_sqrt(x);
		EXPECT_LE(r * r, x) << x;
		EXPECT_GT((r + 1) * (r + 1), x) << x;
	}
}

TEST(numeric, reciprocal_divide_matches_division_while_x_times_k_fits)
{
	// The rounded-up reciprocal is exact for x * k < 2^32, the range its
	// callers (object indices within a slab, hash buckets) stay in.
	std::mt19937 gen(99);
	for (u32 k : {2u, 3u, 7u, 10u, 192u, 1000u, 4096u, 65537u, 0x7fffffffu}) {
		u32 r = reciprocal_value(k);
		// The largest x with x * k below 2^32; for k = 0x7fffffff it is 2, so top - 1 below cannot
		// wrap.
		u32 top = (u32)((((u64)1 << 32) - 1) / k);
		std::vector<u32> xs = {0u, 1u, top, top - 1};
		// The quotient steps from 0 to 1 here. For k = 65537 top is 65535, and all three are left
		// out.
		for (u32 x : {k - 1, k, k + 1})
			if (x <= top)
				xs.push_back(x);
		for (int i = 0; i < 200; i++)
			xs.push_back(gen() % (top + 1ull));
		for (u32 x : xs)
			EXPECT_EQ(reciprocal_divide(x, r), x / k) << x << " / " << k;
	}
}

TEST(numeric, iter_div_u64_rem)
{
	u64 rem = 0;
	EXPECT_EQ(iter_div_u64_rem(2500000123ULL, 1000000000u, &rem), 2u);
	EXPECT_EQ(rem, 500000123u);
	EXPECT_EQ(iter_div_u64_rem(5, 7, &rem), 0u);
	// A dividend below the divisor comes back whole as the remainder.
	EXPECT_EQ(rem, 5u);
	EXPECT_EQ(iter_div_u64_rem(14, 7, &rem), 2u);
	EXPECT_EQ(rem, 0u);
}

} // namespace
