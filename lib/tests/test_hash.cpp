// SHA-1 compression against the published digests, half-MD4 against a
// step-table reference, and the golden-ratio hashes.
#include <quarn/cryptohash.h>
#include <quarn/hash.h>
#include "host_shims.h"
#include <algorithm>
#include <bit>
#include <random>

namespace {

// Pads a message that fits the given number of blocks and runs them.
std::vector<u32> sha1_of(const std::string &msg)
{
	std::vector<u8> m(msg.begin(), msg.end());
	u64 bits = (u64)msg.size() * 8;
	m.push_back(0x80);
	// Padding stops at 56 bytes modulo 64 so that the 8-byte length exactly completes the block.
	// The empty message becomes 0x80 and 55 zeros; a 56-byte message is already 57 long after the
	// 0x80, so it runs on to 120 and takes a second block.
	while (m.size() % 64 != 56)
		m.push_back(0);
	// The length goes in as a bit count, highest byte first: for "abc" it is 24, so the final byte
	// is 0x18 and the seven before it are zero.
	for (int i = 7; i >= 0; i--)
		m.push_back((u8)(bits >> (8 * i)));
	std::vector<u32> digest(SHA_DIGEST_WORDS);
	u32 W[SHA_WORKSPACE_WORDS];
	sha_init(digest.data());
	// The digest carries the chaining state from block to block, so the blocks must run in order
	// after one sha_init. W is only scratch space and starts out uninitialised.
	for (size_t off = 0; off < m.size(); off += 64)
		sha_transform(digest.data(), m.data() + off, W);
	return digest;
}

TEST(sha1, published_digests)
{
	struct row {
		const char *what;
		std::string msg;
		std::vector<u32> digest;
	} rows[] = {
		{"abc", "abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
		{"empty", "", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
		{"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1}},
	};
	for (auto &r : rows)
		EXPECT_EQ(sha1_of(r.msg), r.digest) << r.what;
}

TEST(sha1, initial_state_and_workspace)
{
	u32 s[5];
	sha_init(s);
	EXPECT_EQ(std::vector<u32>(s, s + 5),
		  (std::vector<u32>{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0}));
	// The schedule is left in the caller's workspace: first word is the
	// block's first big-endian word.
	u8 block[64] = {0x61, 0x62, 0x63, 0x80};
	u32 W[SHA_WORKSPACE_WORDS];
	sha_transform(s, block, W);
	EXPECT_EQ(W[0], 0x61626380U);
	// Word 16 is the first one the expansion computes, from the words 3, 8, 14 and 16 places back.
	EXPECT_EQ(W[16], std::rotl(W[13] ^ W[8] ^ W[2] ^ W[0], 1));
}

// The compression as a rolled loop over the 80 steps, the form the
// unrolled one must match word for word, workspace included.
void ref_sha_transform(u32 *digest, const u8 *data, u32 *W)
{
	for (int i = 0; i < 16; i++)
		W[i] = (u32)data[4 * i] << 24 | (u32)data[4 * i + 1] << 16 | (u32)data[4 * i + 2] << 8 |
		       data[4 * i + 3];
	for (int i = 16; i < 80; i++)
		W[i] = std::rotl(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	for (int i = 0; i < 80; i++) {
		u32 f, k;
		if (i < 20) {
			// Takes the bits of c where b is set and the bits of d where it is clear.
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			// Bitwise majority: a result bit is set when at least two of b, c and d have it set.
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		// The new word needs all five old values, so it is computed before the shift below
		// overwrites them.
		u32 t = std::rotl(a, 5) + f + e + k + W[i];
		e = d;
		d = c;
		c = std::rotl(b, 30);
		b = a;
		a = t;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}

TEST(sha1, matches_the_rolled_loop_on_random_blocks)
{
	std::mt19937 rng(28);
	u32 mine[SHA_DIGEST_WORDS], ref[SHA_DIGEST_WORDS];
	for (u32 &w : mine)
		w = (u32)rng();
	// Both sides start from one random state and carry their own digest forward, so the comparison
	// covers chaining as well as single blocks.
	std::copy(mine, mine + SHA_DIGEST_WORDS, ref);
	// Unaligned input too: the pool hands the transform any address.
	alignas(8) u8 buf[64 + 3];
	for (int n = 0; n < 10000; n++) {
		for (u8 &byte : buf)
			byte = (u8)rng();
		// The offset cycles through 0 to 3, and the 3 spare bytes in buf keep the last case, bytes
		// 3 to 66, inside it.
		const u8 *block = buf + n % 4;
		u32 W[SHA_WORKSPACE_WORDS], refW[SHA_WORKSPACE_WORDS];
		sha_transform(mine, block, W);
		ref_sha_transform(ref, block, refW);
		ASSERT_TRUE(std::equal(mine, mine + SHA_DIGEST_WORDS, ref)) << "block " << n;
		ASSERT_TRUE(std::equal(W, W + SHA_WORKSPACE_WORDS, refW)) << "workspace of block " << n;
	}
}

// The three rounds as the table of steps: updated word, input word, shift.
u32 ref_half_md4(u32 buf[4], const u32 in[8])
{
	static const int target[4] = {0, 3, 2, 1};
	static const int inputs[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
	static const int shifts[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
	static const u32 constants[3] = {0, 0x5a827999, 0x6ed9eba1};
	u32 w[4] = {buf[0], buf[1], buf[2], buf[3]};
	for (int round = 0; round < 3; round++)
		for (int step = 0; step < 8; step++) {
			int t = target[step % 4];
			// These are the three words after the target, wrapping round: for t = 3 they are w[0],
			// w[1] and w[2].
			u32 u = w[(t + 1) % 4], v = w[(t + 2) % 4], x = w[(t + 3) % 4];
			// The two terms of the middle round's sum never share a set bit, so the addition
			// cannot carry and gives the bitwise majority of u, v and x.
			u32 f = round == 0 ? (x ^ (u & (v ^ x))) : round == 1 ? ((u & v) + ((u ^ v) & x)) : (u ^ v ^ x);
			w[t] = std::rotl(w[t] + f + in[inputs[round][step]] + constants[round], shifts[round][step % 4]);
		}
	for (int i = 0; i < 4; i++)
		buf[i] += w[i];
	return buf[1];
}

TEST(half_md4, matches_the_step_table)
{
	std::mt19937 rng(11);
	for (int i = 0; i < 1000; i++) {
		u32 a[4], b[4], in[8];
		for (int j = 0; j < 4; j++)
			a[j] = b[j] = rng();
		for (auto &x : in)
			x = rng();
		u32 ra = half_md4_transform(a, in);
		u32 rb = ref_half_md4(b, in);
		ASSERT_EQ(ra, rb) << "case " << i;
		ASSERT_EQ(std::vector<u32>(a, a + 4), std::vector<u32>(b, b + 4)) << "case " << i;
		ASSERT_EQ(ra, a[1]) << "returns the new second word";
	}
}

TEST(golden_ratio_hash, top_bits_of_the_product)
{
	// Products wrap at 64 bits, which is why doubling the multiplier gives 0x3c6ffffffff80002.
	// Zero bits must give 0, a case a plain shift by 64 could not express because it is undefined.
	struct row {
		u64 val;
		unsigned bits;
		u64 expect;
	} rows[] = {
		{1, 64, 0x9e37fffffffc0001ULL},
		{1, 6, 0x9e37fffffffc0001ULL >> 58},
		{2, 64, 0x3c6ffffffff80002ULL},
		{0x123456789abcdefULL, 12, (0x123456789abcdefULL * 0x9e37fffffffc0001ULL) >> 52},
		{12345, 0, 0},
	};
	for (auto &r : rows) {
		EXPECT_EQ(hash_64(r.val, r.bits), r.expect) << std::hex << r.val << " bits " << std::dec << r.bits;
		EXPECT_EQ(hash_long(r.val, r.bits), r.expect);
		EXPECT_EQ(golden_ratio_hash(r.val, r.bits), r.expect);
	}
	EXPECT_EQ(hash_32(1, 32), 0x9e370001U);
	// The 32-bit product wraps to 0xdaa50003, so its top 8 bits are 0xda.
	EXPECT_EQ(hash_32(3, 8), (3U * 0x9e370001U) >> 24);
	EXPECT_EQ(hash_32(3, 0), 0U);
	// Multiples of 4096 have twelve zero low bits, so the bucket must come from the high end of
	// the product.
	for (u64 v = 0; v < 10000; v++)
		ASSERT_LT(hash_64(v * 4096, 10), 1024U) << "bucket within the table";
}

} // namespace
