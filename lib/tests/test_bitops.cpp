// Single-bit operations, bit positions and atomic counters; the atomic forms
// also under contention from several threads, where a plain
// read-modify-write would lose updates.
#include <quarn/bitops.h>
#include <quarn/atomic.h>
#include "host_shims.h"
#include <atomic>
#include <thread>

namespace {

using bit_op = int (*)(unsigned long, volatile unsigned long *);

// Bits 0 and 63 are the two ends of the first word, 64 is the start of the second, and 200 is bit
// 8 of the fourth (3 * 64 + 8), so both the word index and the shift within the word are
// exercised.
TEST(bitops, test_and_change_forms)
{
	struct row {
		const char *what;
		bit_op op;
		// These are the bit's truth values, 0 or 1, not whole words; the loop below moves them to
		// the position under test.
		unsigned long before, after; // word holding the bit
		int result;
	} rows[] = {
		{"test_and_set of a clear bit", test_and_set_bit, 0, 1, 0},
		{"test_and_set of a set bit", test_and_set_bit, 1, 1, 1},
		{"test_and_clear of a set bit", test_and_clear_bit, 1, 0, 1},
		{"test_and_clear of a clear bit", test_and_clear_bit, 0, 0, 0},
		{"test_and_change of a set bit", test_and_change_bit, 1, 0, 1},
		{"test_and_change of a clear bit", test_and_change_bit, 0, 1, 0},
		{"test_and_set_bit_lock", test_and_set_bit_lock, 0, 1, 0},
		{"__test_and_set", __test_and_set_bit, 0, 1, 0},
		{"__test_and_clear", __test_and_clear_bit, 1, 0, 1},
		{"__test_and_change", __test_and_change_bit, 1, 0, 1},
	};
	for (auto &r : rows)
		for (unsigned long nr : {0UL, 63UL, 64UL, 200UL}) {
			unsigned long w[4] = {0x5a5a, 0x5a5a, 0x5a5a, 0x5a5a};
			unsigned long mask = 1UL << (nr % 64);
			// Taking the tested bit out of the filler lets the row alone decide it. For bit 200
			// and before = 1, word 3 starts as 0x5a5a | 0x100 = 0x5b5a.
			unsigned long others = 0x5a5a & ~mask;
			w[nr / 64] = others | (r.before ? mask : 0);
			EXPECT_EQ(r.op(nr, w), r.result) << r.what << " bit " << nr;
			for (int i = 0; i < 4; i++) {
				// The other three words must keep the filler, and the addressed word may differ
				// only in its one bit, so an operation that hits a neighbour fails here.
				unsigned long want = i == (int)(nr / 64) ? others | (r.after ? mask : 0) : 0x5a5a;
				EXPECT_EQ(w[i], want) << r.what << " bit " << nr << " word " << i;
			}
		}
}

TEST(bitops, set_clear_change_and_test)
{
	unsigned long w[2] = {0, 0};
	// Bit 70 is bit 70 - 64 = 6 of word 1.
	set_bit(70, w);
	EXPECT_EQ(w[1], 1UL << 6);
	EXPECT_TRUE(test_bit(70, w));
	// Bit 6 of word 0 has the same shift as bit 70, so this would be true if the word index were
	// ignored.
	EXPECT_FALSE(test_bit(6, w));
	change_bit(0, w);
	__change_bit(1, w);
	__set_bit(63, w);
	// Bits 0, 1 and 63 together, each set by a different function.
	EXPECT_EQ(w[0], 0x8000000000000003UL);
	clear_bit(70, w);
	__clear_bit(0, w);
	clear_bit_unlock(63, w);
	__clear_bit_unlock(1, w);
	EXPECT_EQ(w[0], 0UL);
	EXPECT_EQ(w[1], 0UL);
}

TEST(bitops, positions)
{
	// The double-underscore forms and ffz count from 0 and have no answer when no such bit exists,
	// so they get no such input here. ffs, fls and fls64 count from 1 and keep 0 for "no bit set".
	EXPECT_EQ(__ffs(0x8UL), 3UL);
	EXPECT_EQ(__ffs(1UL << 63), 63UL);
	EXPECT_EQ(ffz(0x7UL), 3UL);
	EXPECT_EQ(__fls(1UL), 0UL);
	EXPECT_EQ(__fls(~0UL), 63UL);
	EXPECT_EQ(ffs(0), 0);
	EXPECT_EQ(ffs(0x10), 5);
	EXPECT_EQ(fls(0), 0);
	EXPECT_EQ(fls(1), 1);
	EXPECT_EQ(fls((int)0x80000000), 32);
	EXPECT_EQ(fls64(0), 0);
	EXPECT_EQ(fls64(1ULL << 40), 41);
	// The top bit wraps round to bit 0 while the old bit 0 moves to bit 1, giving 3.
	EXPECT_EQ(rol32(0x80000001, 1), 3U);
	EXPECT_EQ(ror32(3, 1), 0x80000001U);
	// A count of 0 is the edge case: a rotate written with a plain shift by 32 - count would shift
	// by the full width, which C leaves undefined.
	EXPECT_EQ(rol32(0x12345678, 0), 0x12345678U);
}

// Runs fn(0) to fn(n - 1) on n threads and joins them all before returning. Callers can therefore
// capture locals by reference and read the results afterwards without further synchronisation.
template <typename F> void on_threads(int n, F fn)
{
	std::vector<std::thread> t;
	for (int i = 0; i < n; i++)
		t.emplace_back(fn, i);
	for (auto &x : t)
		x.join();
}

TEST(bitops, concurrent_updates_of_one_word_lose_nothing)
{
	for (int round = 0; round < 20; round++) {
		unsigned long word = 0;
		// Thread id sets bits id, id + 8, id + 16 and so on. No two threads touch the same bit,
		// yet all write the same word, so one lost update leaves a zero in it.
		on_threads(8, [&](int id) {
			for (int b = id; b < 64; b += 8)
				set_bit(b, &word);
		});
		ASSERT_EQ(word, ~0UL);
		int won = 0;
		std::atomic<int> wins{0};
		// Now every thread tries every bit, and the returned old value must name a single winner
		// for each.
		on_threads(8, [&](int id) {
			for (int b = 0; b < 64; b++)
				if (test_and_clear_bit(b, &word))
					wins++;
		});
		won = wins;
		ASSERT_EQ(won, 64) << "every bit is cleared by exactly one thread";
		ASSERT_EQ(word, 0UL);
	}
}

TEST(atomic, counter_operations)
{
	atomic_t v = ATOMIC_INIT(5);
	EXPECT_EQ(atomic_read(&v), 5);
	atomic_set(&v, 1);
	// 1 goes to 0 and reports true; the next step to -1 reports false, because the test is for
	// exactly zero.
	EXPECT_TRUE(atomic_dec_and_test(&v));
	EXPECT_FALSE(atomic_dec_and_test(&v));
	EXPECT_EQ(atomic_read(&v), -1);
	EXPECT_TRUE(atomic_inc_and_test(&v));
	EXPECT_EQ(atomic_add_return(10, &v), 10);
	EXPECT_EQ(atomic_sub_return(3, &v), 7);
	EXPECT_EQ(atomic_inc_return(&v), 8);
	EXPECT_EQ(atomic_dec_return(&v), 7);
	EXPECT_TRUE(atomic_sub_and_test(7, &v));
	EXPECT_TRUE(atomic_add_negative(-1, &v));
	atomic_add(4, &v);
	atomic_sub(1, &v);
	atomic_inc(&v);
	atomic_dec(&v);
	// From -1: +4, -1, +1, -1 gives 2.
	EXPECT_EQ(atomic_read(&v), 2);

	EXPECT_EQ(atomic_cmpxchg(&v, 3, 9), 2) << "mismatch returns what was found";
	EXPECT_EQ(atomic_read(&v), 2) << "and stores nothing";
	// Success also returns the old value, so a caller detects it by comparing the result with the
	// value it expected.
	EXPECT_EQ(atomic_cmpxchg(&v, 2, 9), 2);
	EXPECT_EQ(atomic_read(&v), 9);
	EXPECT_EQ(atomic_xchg(&v, 4), 9);
	EXPECT_EQ(atomic_read(&v), 4);

	// The last argument is the forbidden value: v is 4, so nothing is added.
	EXPECT_FALSE(atomic_add_unless(&v, 1, 4));
	EXPECT_EQ(atomic_read(&v), 4);
	EXPECT_TRUE(atomic_add_unless(&v, 1, 0));
	EXPECT_EQ(atomic_read(&v), 5);
	atomic_set(&v, 0);
	EXPECT_FALSE(atomic_inc_not_zero(&v));
	EXPECT_EQ(atomic_read(&v), 0);
}

TEST(atomic, counter64_holds_more_than_32_bits)
{
	atomic64_t v = ATOMIC64_INIT(1L << 40);
	// Both terms lie above bit 31, so a counter cut to 32 bits would give 0.
	EXPECT_EQ(atomic64_add_return(1L << 33, &v), (1L << 40) + (1L << 33));
	EXPECT_EQ(atomic64_cmpxchg(&v, (1L << 40) + (1L << 33), 7), (1L << 40) + (1L << 33));
	EXPECT_EQ(atomic64_xchg(&v, 1L << 50), 7);
	EXPECT_EQ(atomic64_read(&v), 1L << 50);
	atomic64_set(&v, 1);
	EXPECT_TRUE(atomic64_dec_and_test(&v));
	EXPECT_TRUE(atomic64_add_negative(-1, &v));
	EXPECT_TRUE(atomic64_inc_and_test(&v));
	// The assignment resets v to 3 and yields v itself, so the increment leaves 4 in it.
	EXPECT_TRUE(atomic64_inc_not_zero(&(v = ATOMIC64_INIT(3))));
	EXPECT_EQ(atomic64_read(&v), 4);
	EXPECT_FALSE(atomic64_add_unless(&v, 1, 4));
	EXPECT_EQ(atomic64_dec_return(&v), 3);
	EXPECT_EQ(atomic64_inc_return(&v), 4);
	EXPECT_TRUE(atomic64_sub_and_test(4, &v));
	EXPECT_EQ(atomic64_sub_return(1, &v), -1);
}

TEST(atomic, concurrent_counting_loses_nothing)
{
	atomic_t c = ATOMIC_INIT(0);
	atomic64_t c64 = ATOMIC64_INIT(0);
	on_threads(8, [&](int) {
		for (int i = 0; i < 20000; i++) {
			atomic_inc(&c);
			atomic64_add(3, &c64);
			int old;
			// If another thread changes c between the read and the exchange, the returned value
			// differs from old and the step is retried with a fresh read.
			do
				old = atomic_read(&c);
			while (atomic_cmpxchg(&c, old, old + 1) != old);
		}
	});
	// Each pass adds one by atomic_inc and one by the exchange loop: 320000 in total.
	EXPECT_EQ(atomic_read(&c), 8 * 20000 * 2);
	EXPECT_EQ(atomic64_read(&c64), 8L * 20000 * 3);
	int zero_hits = 0;
	atomic_set(&c, 8);
	std::atomic<int> hits{0};
	on_threads(8, [&](int) {
		if (atomic_dec_and_test(&c))
			hits++;
	});
	zero_hits = hits;
	EXPECT_EQ(zero_hits, 1) << "exactly one decrement reaches zero";
}

} // namespace
