// MD5 as a digest.
#include "internal.h"
#include <quarn/bitops.h>
#include <quarn/string.h>

// Computes MD5 over data that arrives in pieces of any length. The transform's context holds the
// chaining words, one partly filled block and the byte count, whose low six bits tell how full the
// block is. md5_update runs md5_transform on each block as it fills, and md5_final pads, writes
// the digest and clears the context, so md5_init must come before any further use.
#define MD5_DIGEST_SIZE 16
#define MD5_BLOCK_WORDS 16

struct md5_ctx {
	u32 hash[4];
	u32 block[MD5_BLOCK_WORDS]; // in the processor's (little-endian) order
	u64 byte_count;
};
// 16 bytes of hash, 64 of block and 8 of count, with no padding between them.
static_assert(sizeof(struct md5_ctx) == 88);

static constexpr u32 md5_k[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// One row for each round of 16 steps; the four shifts in a row repeat every four steps.
static constexpr u8 md5_shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static void md5_transform(u32 *hash, const u32 *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];
	for (unsigned int i = 0; i < 64; i++) {
		u32 f;
		unsigned int g;
		switch (i / 16) {
		case 0:
			// Takes the bits of c where b is set and those of d elsewhere, without needing a NOT.
			f = d ^ (b & (c ^ d));
			g = i;
			break;
		case 1:
			f = c ^ (d & (b ^ c));
			// Each round reads all 16 words in its own order: this one starts with words 1, 6 and
			// 11, for i of 16, 17 and 18.
			g = (5 * i + 1) & 15;
			break;
		case 2:
			f = b ^ c ^ d;
			g = (3 * i + 5) & 15;
			break;
		default:
			f = c ^ (b | ~d);
			g = (7 * i) & 15;
			break;
		}
		u32 t = d;
		d = c;
		c = b;
		b = b + rol32(a + f + md5_k[i] + in[g], md5_shift[i / 16][i & 3]);
		a = t;
	}
	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

static void md5_init(struct crypto_tfm *tfm)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	mctx->hash[0] = 0x67452301;
	mctx->hash[1] = 0xefcdab89;
	mctx->hash[2] = 0x98badcfe;
	mctx->hash[3] = 0x10325476;
	mctx->byte_count = 0;
}

static void md5_update(struct crypto_tfm *tfm, const u8 *data, unsigned int len)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	// Between 1 and 64, and computed before the count moves. With 60 bytes held and 10 arriving it
	// is 4: four bytes complete the block and six start the next.
	const unsigned int avail = sizeof(mctx->block) - (unsigned int)(mctx->byte_count & 0x3f);
	mctx->byte_count += len;
	// When len equals avail the block is full and must be transformed now, so a full block is
	// never left waiting.
	if (avail > len) {
		memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, len);
		return;
	}
	memcpy((u8 *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform(mctx->hash, mctx->block);
	data += avail;
	len -= avail;
	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform(mctx->hash, mctx->block);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}
	memcpy(mctx->block, data, len);
}

static void md5_final(struct crypto_tfm *tfm, u8 *out)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	const unsigned int offset = (unsigned int)(mctx->byte_count & 0x3f);
	u8 *p = (u8 *)mctx->block + offset;
	// Zero bytes needed between the 0x80 marker and the length at byte 56. With 3 bytes held it is
	// 52; with 60 it is -5, so 3 zeros finish this block and the length goes into another.
	int padding = 56 - (int)(offset + 1);
	*p++ = 0x80;
	if (padding < 0) {
		memset(p, 0, (size_t)(padding + (int)sizeof(u64)));
		md5_transform(mctx->hash, mctx->block);
		p = (u8 *)mctx->block;
		padding = 56;
	}
	memset(p, 0, (size_t)padding);
	// The length in bits as a 64-bit value, low word first; the shift by 29 gives the upper half
	// of the count times 8.
	mctx->block[14] = (u32)(mctx->byte_count << 3);
	mctx->block[15] = (u32)(mctx->byte_count >> 29);
	md5_transform(mctx->hash, mctx->block);
	memcpy(out, mctx->hash, sizeof(mctx->hash));
	memset(mctx, 0, sizeof(*mctx));
}

static struct crypto_alg md5_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_DIGEST,
	.cra_blocksize = 64,
	.cra_ctxsize = sizeof(struct md5_ctx),
	.cra_name = "md5",
	.cra_u = {.digest = {
			  .dia_digestsize = MD5_DIGEST_SIZE,
			  .dia_init = md5_init,
			  .dia_update = md5_update,
			  .dia_final = md5_final,
		  }},
};

extern "C" int md5_mod_init(void) { return crypto_register_alg(&md5_alg); }
