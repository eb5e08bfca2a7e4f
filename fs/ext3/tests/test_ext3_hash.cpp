// Directory-index hashes against what the host's debugfs dx_hash computes
// for the same names, without and with a seed.
#include <gtest/gtest.h>

#include <quarn/ext3_fs.h>

#include <string>

namespace {

// Compares ext3_name_hash with reference values for eight sample names, then checks how name bytes
// are packed into words. A table row refers to its name by index, name_of builds the bytes, and
// the main test hashes them with the row's version and optional seed and compares both result
// words. The names run from 1 to 255 bytes, and two contain bytes of 0x80 and above, where the
// signed and unsigned versions part.
std::string name_of(int n)
{
	switch (n) {
	case 0: return "a";
	case 1: return "hello";
	case 2: return "lost+found";
	case 3: {
		std::string s;
		for (int i = 0; i < 20; i++)
			s += (char)(0x80 + i); // bytes at and above 0x80 count as signed
		return s;
	}
	// These 32 bytes fill one half-MD4 round exactly, with no padding, and put the 0xFF in the
	// last place.
	case 4: return std::string(31, 'x') + (char)0xFF;
	case 5: return std::string(33, 'n'); // a second half-MD4 round
	case 6: return "abcdefghijklmnopqrstuvw1000042";
	default: {
		// A directory entry keeps the name length in one byte, so 255 is the longest name there
		// can be.
		std::string s;
		for (int i = 0; i < 255; i++)
			s += (char)('A' + i % 26);
		return s;
	}
	}
}

// debugfs's -s 5b5a7a5c-0d6e-4a8d-9c5b-3f1e2a7b8c9d as the superblock stores it.
constexpr u32 seed[4] = {0x5c7a5a5b, 0x8d4a6e0d, 0x1e3f5b9c, 0x9d8c7b2a};

// One expected result. The legacy version ignores the seed and has no minor hash, so its rows
// repeat the same value with a minor of 0. Every major hash in the table is even: ext3 clears the
// low bit, which the directory index uses to mark a hash value continued in the next block. The
// minor hash keeps all its bits.
struct hash_case {
	int name;
	int version;
	bool seeded;
	u32 hash, minor;
};
// Six rows for each name come first: three signed versions, without and with the seed. The seed
// words are the UUID's bytes read as little-endian, so 5b 5a 7a 5c gives 0x5c7a5a5b.
constexpr hash_case cases[] = {
	{0, EXT3_HASH_LEGACY, false, 0xe74b53e2, 0x0},
	{0, EXT3_HASH_LEGACY, true, 0xe74b53e2, 0x0},
	{0, EXT3_HASH_HALF_MD4, false, 0xd5fa7d7a, 0xacb48187},
	{0, EXT3_HASH_HALF_MD4, true, 0xee9dde76, 0x5323adef},
	{0, EXT3_HASH_TEA, false, 0x6d0ea4c0, 0xc18922df},
	{0, EXT3_HASH_TEA, true, 0xc86915f2, 0x1cec547b},
	{1, EXT3_HASH_LEGACY, false, 0x32252546, 0x0},
	{1, EXT3_HASH_LEGACY, true, 0x32252546, 0x0},
	{1, EXT3_HASH_HALF_MD4, false, 0x1746da32, 0x420013b5},
	{1, EXT3_HASH_HALF_MD4, true, 0x9fe2eddc, 0x440fd803},
	{1, EXT3_HASH_TEA, false, 0x6f5bb1a8, 0x231917c2},
	{1, EXT3_HASH_TEA, true, 0x546bde40, 0xebbdaa28},
	{2, EXT3_HASH_LEGACY, false, 0x5e2aba24, 0x0},
	{2, EXT3_HASH_LEGACY, true, 0x5e2aba24, 0x0},
	{2, EXT3_HASH_HALF_MD4, false, 0x591de422, 0x6ffc56e0},
	{2, EXT3_HASH_HALF_MD4, true, 0x299b27a, 0xd0e6ddce},
	{2, EXT3_HASH_TEA, false, 0x2dbf9e80, 0xbfebee4f},
	{2, EXT3_HASH_TEA, true, 0x5c3acac2, 0x5dad48a9},
	{3, EXT3_HASH_LEGACY, false, 0xc05d5682, 0x0},
	{3, EXT3_HASH_LEGACY, true, 0xc05d5682, 0x0},
	{3, EXT3_HASH_HALF_MD4, false, 0x26ce3a10, 0xceba534},
	{3, EXT3_HASH_HALF_MD4, true, 0x7e98a03e, 0x70df1337},
	{3, EXT3_HASH_TEA, false, 0xb57ad1aa, 0xd031952b},
	{3, EXT3_HASH_TEA, true, 0xeee4abd8, 0x8e3c5e17},
	{4, EXT3_HASH_LEGACY, false, 0x6403aedc, 0x0},
	{4, EXT3_HASH_LEGACY, true, 0x6403aedc, 0x0},
	{4, EXT3_HASH_HALF_MD4, false, 0x1d6bf810, 0x985f6465},
	{4, EXT3_HASH_HALF_MD4, true, 0x8a59a4b6, 0x10f4af42},
	{4, EXT3_HASH_TEA, false, 0x5f19824a, 0x45bcaea},
	{4, EXT3_HASH_TEA, true, 0xf3185954, 0xed96d5a8},
	{5, EXT3_HASH_LEGACY, false, 0x91176828, 0x0},
	{5, EXT3_HASH_LEGACY, true, 0x91176828, 0x0},
	{5, EXT3_HASH_HALF_MD4, false, 0xd9bf70b0, 0xfde97b5b},
	{5, EXT3_HASH_HALF_MD4, true, 0x96b0a3dc, 0x724ae23a},
	{5, EXT3_HASH_TEA, false, 0xd9e76934, 0xbc0fd12f},
	{5, EXT3_HASH_TEA, true, 0xb4e263d6, 0x9a8966d5},
	{6, EXT3_HASH_LEGACY, false, 0x22cc8c9a, 0x0},
	{6, EXT3_HASH_LEGACY, true, 0x22cc8c9a, 0x0},
	{6, EXT3_HASH_HALF_MD4, false, 0xcb201c62, 0x25a155ff},
	{6, EXT3_HASH_HALF_MD4, true, 0x64577f8a, 0xc5e74919},
	{6, EXT3_HASH_TEA, false, 0x67e1a41e, 0x5654f4ad},
	{6, EXT3_HASH_TEA, true, 0x1b2d4508, 0xf53ec1f2},
	{7, EXT3_HASH_LEGACY, false, 0x10e6a6f4, 0x0},
	{7, EXT3_HASH_LEGACY, true, 0x10e6a6f4, 0x0},
	{7, EXT3_HASH_HALF_MD4, false, 0xeb0b5044, 0x44fa76f9},
	{7, EXT3_HASH_HALF_MD4, true, 0xb48fa88c, 0xd96cd226},
	{7, EXT3_HASH_TEA, false, 0x5a00242, 0xe075d6e7},
	{7, EXT3_HASH_TEA, true, 0x7216700e, 0x627b25f3},
	// Bytes of 0x80 and above taken unsigned (debugfs dx_hash -h 3, 4, 5):
	// what a filesystem whose flags say unsigned indexes by.
	{3, EXT3_HASH_LEGACY_UNSIGNED, false, 0xb2d36c56, 0x0},
	{3, EXT3_HASH_HALF_MD4_UNSIGNED, false, 0x26bb89c0, 0xbe7ffc9d},
	{3, EXT3_HASH_HALF_MD4_UNSIGNED, true, 0xb7a638b0, 0x530a9c16},
	{3, EXT3_HASH_TEA_UNSIGNED, false, 0x76235ea6, 0x5dcb26fa},
	{3, EXT3_HASH_TEA_UNSIGNED, true, 0x9812c34a, 0x95097600},
	{4, EXT3_HASH_LEGACY_UNSIGNED, false, 0x81d1c8da, 0x0},
	{4, EXT3_HASH_HALF_MD4_UNSIGNED, false, 0x57378dce, 0xcf000608},
	{4, EXT3_HASH_HALF_MD4_UNSIGNED, true, 0x1d2631d4, 0x6b7c5787},
	{4, EXT3_HASH_TEA_UNSIGNED, false, 0x6c1370a2, 0x4931948b},
	{4, EXT3_HASH_TEA_UNSIGNED, true, 0xa294afd4, 0xcc8a7323},
	// A name of plain ASCII hashes alike either way.
	{1, EXT3_HASH_HALF_MD4_UNSIGNED, true, 0x9fe2eddc, 0x440fd803},
	{1, EXT3_HASH_TEA_UNSIGNED, false, 0x6f5bb1a8, 0x231917c2},
};

TEST(Ext3Hash, MatchesTheHostTools)
{
	for (const auto &c : cases) {
		std::string n = name_of(c.name);
		ext3_hash_info h = {};
		h.hash_version = c.version;
		// A null seed leaves the hash on its built-in starting values.
		h.seed = c.seeded ? seed : nullptr;
		// The length goes in separately, so the hash does not depend on a terminating NUL.
		ASSERT_EQ(ext3_name_hash(n.data(), (int)n.size(), &h), 0);
		EXPECT_EQ(h.hash, c.hash) << "name " << c.name << " version " << c.version << " seeded " << c.seeded;
		EXPECT_EQ(h.minor_hash, c.minor) << "name " << c.name << " version " << c.version;
	}
}

TEST(Ext3Hash, AllZeroSeedIsTheDefaultAndUnknownVersionFails)
{
	const u32 zero[4] = {};
	ext3_hash_info a = {}, b = {};
	a.hash_version = b.hash_version = EXT3_HASH_HALF_MD4;
	b.seed = zero;
	ASSERT_EQ(ext3_name_hash("hello", 5, &a), 0);
	ASSERT_EQ(ext3_name_hash("hello", 5, &b), 0);
	EXPECT_EQ(a.hash, b.hash);
	ext3_hash_info bad = {};
	// Version 6 comes just after the last unsigned version, 5. The failure shows in the return
	// value, and the hash must read 0.
	bad.hash_version = 6;
	EXPECT_EQ(ext3_name_hash("hello", 5, &bad), -1);
	EXPECT_EQ(bad.hash, 0u);
}

TEST(Ext3Hash, PackingPadsWithTheLength)
{
	u32 w[4];
	ext3_hash_pack("ab", 2, w, 4);
	// The padding word repeats the length, 2, in each of its bytes. Characters are shifted in from
	// the right, so the first word goes from 0x02020202 through 0x02020261 to 0x02026162, and
	// words past the end of the name stay pure padding.
	const u32 pad = 0x02020202;
	EXPECT_EQ(w[0], (u32)(((pad << 8) + 'a') << 8) + 'b');
	EXPECT_EQ(w[1], pad);
	EXPECT_EQ(w[3], pad);
}

} // namespace
