// SHA-1 as a digest, over the library's block function.
#include "internal.h"
#include <quarn/cryptohash.h>
#include <quarn/string.h>

// Computes SHA-1 over data that arrives in pieces, with sha_transform doing the work on each
// 64-byte block. The context keeps the byte count, the chaining state and the tail that does not
// yet fill a block. sha1_final pads by calling sha1_update itself, then writes the state out and
// clears the context, so sha1_init must come before the next message.
#define SHA1_DIGEST_SIZE 20

struct sha1_ctx {
	u64 count; // bytes
	u32 state[SHA_DIGEST_WORDS];
	u8 buffer[64];
};
// The fields take 92 bytes; the u64 rounds the size up to 96.
static_assert(sizeof(struct sha1_ctx) == 96);

static void sha1_init(struct crypto_tfm *tfm)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	sctx->count = 0;
	sha_init(sctx->state);
}

static void sha1_update(struct crypto_tfm *tfm, const u8 *data, unsigned int len)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	unsigned int partial = (unsigned int)(sctx->count & 0x3f);
	unsigned int done = 0;
	const u8 *src = data;
	sctx->count += len;
	if (partial + len > 63) {
		u32 temp[SHA_WORKSPACE_WORDS];
		// With 60 bytes held and 10 arriving, done becomes 4 and the last 6 bytes are buffered
		// below. Without a partial block, whole blocks are hashed straight from data.
		if (partial) {
			done = 64 - partial;
			memcpy(sctx->buffer + partial, data, done);
			sha_transform(sctx->state, sctx->buffer, temp);
		}
		for (; done + 63 < len; done += 64)
			sha_transform(sctx->state, data + done, temp);
		// The schedule is derived from the message.
		memset(temp, 0, sizeof(temp));
		// Makes the compiler treat temp as read, so it cannot drop the memset as a dead store.
		__asm__ __volatile__("" : : "r"(temp) : "memory");
		partial = 0;
		src = data + done;
	}
	memcpy(sctx->buffer + partial, src, len - done);
}

static void sha1_final(struct crypto_tfm *tfm, u8 *out)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	static const u8 padding[64] = {0x80};
	// Taken before the padding goes through sha1_update, which advances count.
	u64 bits = sctx->count << 3;
	u8 be_bits[8];
	for (int i = 0; i < 8; i++)
		be_bits[i] = (u8)(bits >> (56 - 8 * i));
	unsigned int index = (unsigned int)(sctx->count & 0x3f);
	// Pads to byte 56 of a block: 53 bytes from index 3, but 64 from index 56, where the length no
	// longer fits.
	unsigned int padlen = index < 56 ? 56 - index : 120 - index;
	sha1_update(tfm, padding, padlen);
	sha1_update(tfm, be_bits, sizeof(be_bits));
	for (int i = 0; i < SHA_DIGEST_WORDS; i++) {
		out[4 * i] = (u8)(sctx->state[i] >> 24);
		out[4 * i + 1] = (u8)(sctx->state[i] >> 16);
		out[4 * i + 2] = (u8)(sctx->state[i] >> 8);
		out[4 * i + 3] = (u8)sctx->state[i];
	}
	memset(sctx, 0, sizeof(*sctx));
}

static struct crypto_alg sha1_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_DIGEST,
	.cra_blocksize = 64,
	.cra_ctxsize = sizeof(struct sha1_ctx),
	.cra_alignmask = 3,
	.cra_name = "sha1",
	.cra_driver_name = "sha1-generic",
	.cra_u = {.digest = {
			  .dia_digestsize = SHA1_DIGEST_SIZE,
			  .dia_init = sha1_init,
			  .dia_update = sha1_update,
			  .dia_final = sha1_final,
		  }},
};

extern "C" int sha1_generic_mod_init(void) { return crypto_register_alg(&sha1_alg); }
