// The SHA-1 compression function (FIPS 180-1) on one 64-byte block.
#include <quarn/cryptohash.h>
#include <quarn/bitops.h>

// Keeps a five-word running digest: sha_init loads the standard starting value and sha_transform
// folds one 64-byte block into it. Call sha_init once per message, then sha_transform on the
// blocks in order, since a call starts from the digest the last one left. Padding and the message
// length are not added here, so the caller must put them in the final blocks.
extern "C" void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}

namespace {
inline u32 load_be32(const u8 *p)
{
	// The copy through memcpy lets p have any alignment; the swap turns the block's big-endian
	// words into the processor's little-endian order.
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return __builtin_bswap32(v);
}
} // namespace

// Unrolled: the five words rotate through the round macros' arguments
// instead of moving, and each schedule word is made just before its round.
// The whole 80-word schedule is still left in W.
#define SHA_SRC(t) (W[t] = load_be32(data + 4 * (t)))
// Reaches 16 words back, so the rounds must run in order: W[16] needs W[13], W[8], W[2] and W[0].
#define SHA_MIX(t) (W[t] = rol32(W[(t) - 3] ^ W[(t) - 8] ^ W[(t) - 14] ^ W[(t) - 16], 1))
#define SHA_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA_MAJ(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// The new word lands in e, which the next round names a. Here w is expanded once, which matters
// because it is an assignment to W.
#define SHA_ROUND(a, b, c, d, e, f, k, w)                  \
	do {                                               \
		e += rol32(a, 5) + f(b, c, d) + (k) + (w); \
		b = rol32(b, 30);                          \
	} while (0)
// Five rounds bring each word back to its own name, so groups can follow one another unchanged.
#define SHA_FIVE(t, f, k, sched)                                \
	do {                                                    \
		SHA_ROUND(a, b, c, d, e, f, k, sched(t));       \
		SHA_ROUND(e, a, b, c, d, f, k, sched((t) + 1)); \
		SHA_ROUND(d, e, a, b, c, f, k, sched((t) + 2)); \
		SHA_ROUND(c, d, e, a, b, f, k, sched((t) + 3)); \
		SHA_ROUND(b, c, d, e, a, f, k, sched((t) + 4)); \
	} while (0)

extern "C" void sha_transform(u32 *digest, const u8 *data, u32 *W)
{
	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];

	SHA_FIVE(0, SHA_CH, 0x5a827999, SHA_SRC);
	SHA_FIVE(5, SHA_CH, 0x5a827999, SHA_SRC);
	SHA_FIVE(10, SHA_CH, 0x5a827999, SHA_SRC);
	// Round 15 reads the last data word. Rounds 16 to 19 keep the function and constant but take
	// mixed words, so this group is written out.
	SHA_ROUND(a, b, c, d, e, SHA_CH, 0x5a827999, SHA_SRC(15));
	SHA_ROUND(e, a, b, c, d, SHA_CH, 0x5a827999, SHA_MIX(16));
	SHA_ROUND(d, e, a, b, c, SHA_CH, 0x5a827999, SHA_MIX(17));
	SHA_ROUND(c, d, e, a, b, SHA_CH, 0x5a827999, SHA_MIX(18));
	SHA_ROUND(b, c, d, e, a, SHA_CH, 0x5a827999, SHA_MIX(19));

	SHA_FIVE(20, SHA_PARITY, 0x6ed9eba1, SHA_MIX);
	SHA_FIVE(25, SHA_PARITY, 0x6ed9eba1, SHA_MIX);
	SHA_FIVE(30, SHA_PARITY, 0x6ed9eba1, SHA_MIX);
	SHA_FIVE(35, SHA_PARITY, 0x6ed9eba1, SHA_MIX);

	SHA_FIVE(40, SHA_MAJ, 0x8f1bbcdc, SHA_MIX);
	SHA_FIVE(45, SHA_MAJ, 0x8f1bbcdc, SHA_MIX);
	SHA_FIVE(50, SHA_MAJ, 0x8f1bbcdc, SHA_MIX);
	SHA_FIVE(55, SHA_MAJ, 0x8f1bbcdc, SHA_MIX);

	SHA_FIVE(60, SHA_PARITY, 0xca62c1d6, SHA_MIX);
	SHA_FIVE(65, SHA_PARITY, 0xca62c1d6, SHA_MIX);
	SHA_FIVE(70, SHA_PARITY, 0xca62c1d6, SHA_MIX);
	SHA_FIVE(75, SHA_PARITY, 0xca62c1d6, SHA_MIX);

	// Eighty rounds are sixteen full rotations, so a to e line up with digest[0] to digest[4]. The
	// sums wrap at 32 bits, as the algorithm requires.
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
