// The tuple hash and the table sizing rules, as tables.
#include <gtest/gtest.h>
#include <quarn/string.h>
#include <algorithm>
#include <string>
#include <vector>
#include "../nf_conntrack_internal.h"

namespace {

// Checks which fields of a connection key reach its hash, how that hash becomes a bucket, and how
// many buckets and entries the tables get. The hash tests change one fixed key and use full_hash
// as a second computation of the 32-bit value that conntrack_hash_tuple scales down. The sizing
// tests chain two steps, first the size for the memory or connection table, then its rounding.
struct conntrack_tuple sample()
{
	struct conntrack_tuple t = {};
	t.src_addr.ip = 0x0a02000a;
	t.dst_addr.ip = 0x14643ac6;
	t.src_port = 0x401f;
	t.dst_port = 0x5000;
	t.family = 2;
	t.protocol = 6;
	return t;
}

// The full 32-bit hash (a table of 2^32 buckets would be indexed by it).
u32 full_hash(const struct conntrack_tuple &t, u32 rnd)
{
	// The first 36 bytes of the tuple are hashed as words; the destination port and the protocol
	// enter through the seed. For the sample that is 0x50000006, XORed with rnd.
	u32 words[9];
	memcpy(words, &t, sizeof(words));
	u16 dport;
	memcpy(&dport, &t.dst_port, 2);
	return conntrack_hash_words(words, 9, rnd ^ ((u32)dport << 16 | t.protocol));
}

struct mutation {
	const char *name;
	void (*change)(struct conntrack_tuple *t);
	bool moves;
};

const mutation mutations[] = {
	{"direction", [](struct conntrack_tuple *t) { t->direction = 1; }, false},
	{"source address", [](struct conntrack_tuple *t) { t->src_addr.bytes[3] ^= 1; }, true},
	{"address bytes past IPv4", [](struct conntrack_tuple *t) { t->src_addr.bytes[15] = 1; }, true},
	{"source port", [](struct conntrack_tuple *t) { t->src_port ^= 0x100; }, true},
	{"family", [](struct conntrack_tuple *t) { t->family = 10; }, true},
	{"destination address", [](struct conntrack_tuple *t) { t->dst_addr.bytes[0] ^= 0x80; }, true},
	{"destination port", [](struct conntrack_tuple *t) { t->dst_port ^= 1; }, true},
	{"protocol", [](struct conntrack_tuple *t) { t->protocol = 17; }, true},
};

TEST(ConntrackHash, EveryKeyFieldButTheDirectionEntersTheHash)
{
	for (const auto &m : mutations) {
		SCOPED_TRACE(m.name);
		struct conntrack_tuple a = sample(), b = sample();
		m.change(&b);
		EXPECT_EQ(full_hash(a, 0x1234) != full_hash(b, 0x1234), m.moves);
		EXPECT_EQ(conntrack_tuple_equal(&a, &b), !m.moves);
	}
}

TEST(ConntrackHash, TheRandomValueReseedsEveryBucket)
{
	struct conntrack_tuple t = sample();
	EXPECT_NE(full_hash(t, 1), full_hash(t, 2));
	// The bucket is the high half of a 64-bit product, so it stays below the size without a
	// division: a hash of 0x80000000 gives bucket 8192 of 16384.
	EXPECT_EQ(conntrack_hash_tuple(&t, 16384, 7), (unsigned int)(((u64)full_hash(t, 7) * 16384) >> 32));
}

TEST(ConntrackHash, BucketsStayInRangeAndSpreadEvenly)
{
	for (unsigned int size : {1u, 32u, 512u, 1000u, 1024u, 16384u}) {
		SCOPED_TRACE(size);
		std::vector<unsigned int> chains(size);
		struct conntrack_tuple t = sample();
		// Eight keys per bucket on average. With 16384 buckets i reaches 131071, past the 16-bit
		// port, so its upper bits go into an address byte to keep the keys distinct.
		for (unsigned int i = 0; i < 8 * size; i++) {
			t.src_port = (u16)i;
			t.src_addr.bytes[2] = (u8)(i >> 16);
			unsigned int b = conntrack_hash_tuple(&t, size, 0xdeadbeef);
			ASSERT_LT(b, size);
			chains[b]++;
		}
		unsigned int longest = *std::max_element(chains.begin(), chains.end());
		EXPECT_LE(longest, size == 1 ? 8u : 32u);
	}
}

// The lookup2 word hash: the length term counts bytes, and leftover words
// enter the last round.
TEST(ConntrackHash, WordHashCountsItsLengthAndLeftovers)
{
	const u32 words[4] = {1, 2, 3, 4};
	EXPECT_NE(conntrack_hash_words(words, 3, 0), conntrack_hash_words(words, 4, 0));
	u32 zero3[3] = {}, zero4[4] = {};
	EXPECT_NE(conntrack_hash_words(zero3, 3, 0), conntrack_hash_words(zero4, 4, 0));
	EXPECT_NE(conntrack_hash_words(words, 4, 0), conntrack_hash_words(words, 4, 1));
}

struct sizing_case {
	const char *memory;
	unsigned long pages;
	unsigned int given;
	unsigned int buckets; // after rounding
	int max;
};

TEST(ConntrackSizing, TableSizeAndLimitByMemory)
{
	const sizing_case cases[] = {
		{"32 MiB", 8192, 0, 512, 2048},
		{"64 MiB", 16384, 0, 512, 2048},
		{"256 MiB", 65536, 0, 2048, 8192},
		{"256 MiB less the top pages", 65504, 0, 2048, 8192},
		{"1 GiB", 262144, 0, 8192, 32768},
		{"2 GiB", 524288, 0, 16384, 65536},
		{"16 MiB: at least 32 buckets", 2048, 0, 512, 2048},
		{"given 1000", 65536, 1000, 1024, 8192},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.memory);
		unsigned int size = c.given;
		int factor = conntrack_table_sizing(c.pages, &size);
		unsigned int rounded = conntrack_rounded_size(size);
		// The limit is a multiple of the rounded size: a given 1000 becomes 1024 and allows 8 *
		// 1024 = 8192, while a computed size gets a factor of 4.
		EXPECT_EQ(rounded, c.buckets);
		EXPECT_EQ(factor * (int)rounded, c.max);
	}
}

TEST(ConntrackSizing, ExpectationTableFollowsTheConnectionTable)
{
	const struct {
		unsigned int ct_buckets, given, buckets;
		int max;
	} cases[] = {{16384, 0, 64, 256}, {2048, 0, 8, 32}, {512, 0, 2, 8}, {100, 0, 1, 4}, {16384, 10, 10, 40}};
	for (const auto &c : cases) {
		unsigned int size = c.given;
		// Here the limit follows the size before rounding: 16384 / 256 = 64 buckets, 4 * 64 = 256
		// entries. 100 / 256 would be 0, so the least is 1.
		EXPECT_EQ(conntrack_expect_sizing(c.ct_buckets, &size), c.max);
		EXPECT_EQ(size, c.buckets);
		EXPECT_EQ(conntrack_rounded_size(size), 512u);
	}
}

} // namespace
