// CRC32C as a digest and as an asynchronous hash. The key is the seed, so
// a caller can continue a checksum it stored.
#include "internal.h"
#include <quarn/crc32c.h>

// Registers "crc32c" twice over the same checksum routine, as a digest with the default priority
// of 0 and as an asynchronous hash with 100. Both start a 32-bit running value from a seed, ~0
// until a key replaces it, and output its complement in little-endian order. The digest form keeps
// seed and running value in the transform, which therefore carries one message at a time. The
// asynchronous form keeps the running value in the request, so several requests can share one
// seed.
#define CHKSUM_BLOCK_SIZE 1
#define CHKSUM_DIGEST_SIZE 4

// Works byte by byte, so neither the CPU's byte order nor the pointer's alignment matters: 01 02
// 03 04 reads as 0x04030201.
static inline u32 get_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static inline void put_le32(u8 *p, u32 v)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

// The seed is used as given while digests come out inverted, so continuing from a stored digest
// means passing its complement. A wrong length leaves the old seed in place.
static int crc32c_setkey_seed(struct crypto_tfm *tfm, u32 *seed, const u8 *key, unsigned int keylen)
{
	if (keylen != sizeof(u32)) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	*seed = get_le32(key);
	return 0;
}

struct chksum_ctx {
	u32 crc;
	u32 key;
};
static_assert(sizeof(struct chksum_ctx) == 8);

static void chksum_init(struct crypto_tfm *tfm)
{
	auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
	// Restarting from key rather than a constant is what lets a seed survive across messages.
	mctx->crc = mctx->key;
}

static int chksum_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
	return crc32c_setkey_seed(tfm, &mctx->key, key, keylen);
}

static void chksum_update(struct crypto_tfm *tfm, const u8 *data, unsigned int length)
{
	auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
	mctx->crc = crc32c_le(mctx->crc, data, length);
}

static void chksum_final(struct crypto_tfm *tfm, u8 *out)
{
	auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
	// With the default seed and no data, ~(~0) gives four zero bytes.
	put_le32(out, ~mctx->crc);
}

static int crc32c_cra_init_old(struct crypto_tfm *tfm)
{
	auto *mctx = (struct chksum_ctx *)crypto_tfm_ctx(tfm);
	mctx->key = ~0u;
	return 0;
}

static struct crypto_alg old_alg = {
	.cra_flags = CRYPTO_ALG_TYPE_DIGEST,
	.cra_blocksize = CHKSUM_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct chksum_ctx),
	.cra_name = "crc32c",
	.cra_u = {.digest = {
			  .dia_digestsize = CHKSUM_DIGEST_SIZE,
			  .dia_init = chksum_init,
			  .dia_update = chksum_update,
			  .dia_final = chksum_final,
			  .dia_setkey = chksum_setkey,
		  }},
	.cra_init = crc32c_cra_init_old,
};

// The asynchronous form: the seed in the transform, the running value in
// each request.
static u32 *crc_of(struct ahash_request *req) { return (u32 *)ahash_request_ctx(req); }
static u32 *seed_of(struct crypto_ahash *hash) { return (u32 *)crypto_ahash_ctx(hash); }

static int crc32c_setkey(struct crypto_ahash *hash, const u8 *key, unsigned int keylen)
{
	return crc32c_setkey_seed(crypto_ahash_tfm(hash), seed_of(hash), key, keylen);
}

static int crc32c_init(struct ahash_request *req)
{
	*crc_of(req) = *seed_of(crypto_ahash_reqtfm(req));
	return 0;
}

// Writes the running value back even when the walk stops early. Returns 0 at the end of the data
// or the walk's negative error.
static int crc32c_walk(struct ahash_request *req, u32 *crcp)
{
	struct crypto_hash_walk walk;
	u32 crc = *crcp;
	int nbytes;
	// crypto_hash_walk_done finishes the current chunk and gives the size of the next; passing 0
	// tells it the chunk was handled without error.
	for (nbytes = crypto_hash_walk_first(req, &walk); nbytes > 0; nbytes = crypto_hash_walk_done(&walk, 0))
		crc = crc32c_le(crc, (const unsigned char *)walk.data, (size_t)nbytes);
	*crcp = crc;
	return nbytes;
}

static int crc32c_update(struct ahash_request *req) { return crc32c_walk(req, crc_of(req)); }

static int crc32c_final(struct ahash_request *req)
{
	put_le32(req->result, ~*crc_of(req));
	return 0;
}

static int crc32c_digest(struct ahash_request *req)
{
	// The running value stays on the stack, so this needs no earlier init and leaves the request's
	// context alone.
	u32 crc = *seed_of(crypto_ahash_reqtfm(req));
	if (int err = crc32c_walk(req, &crc); err < 0)
		return err;
	put_le32(req->result, ~crc);
	return 0;
}

static int crc32c_cra_init(struct crypto_tfm *tfm)
{
	*(u32 *)crypto_tfm_ctx(tfm) = ~0u;
	// Tells users how much context a request must carry; crc_of points into that space.
	tfm->crt_ahash.reqsize = sizeof(u32);
	return 0;
}

static struct crypto_alg alg = {
	.cra_flags = CRYPTO_ALG_TYPE_AHASH,
	.cra_blocksize = CHKSUM_BLOCK_SIZE,
	.cra_ctxsize = sizeof(u32),
	.cra_alignmask = 3,
	.cra_priority = 100,
	.cra_name = "crc32c",
	.cra_driver_name = "crc32c-generic",
	.cra_type = &crypto_ahash_type,
	.cra_u = {.ahash = {
			  .init = crc32c_init,
			  .update = crc32c_update,
			  .final = crc32c_final,
			  .digest = crc32c_digest,
			  .setkey = crc32c_setkey,
			  .digestsize = CHKSUM_DIGEST_SIZE,
		  }},
	.cra_init = crc32c_cra_init,
};

extern "C" int crc32c_mod_init(void)
{
	int err = crypto_register_alg(&old_alg);
	if (err)
		return err;
	err = crypto_register_alg(&alg);
	// Registration is all or nothing: if the second fails, the first is withdrawn.
	if (err)
		(void)crypto_unregister_alg(&old_alg);
	return err;
}
