// Single-block ciphers and compressors bound to a transform.
#include "internal.h"
#include <quarn/slab.h>
#include <quarn/string.h>

// Binds ciphers and compressors to a transform, adding bounce buffers where an algorithm demands
// aligned memory. crypto_init_cipher_ops chooses direct or checking entry points once, from the
// alignment mask; the checking ones copy a block through the stack only when an address is
// misaligned. Keys go through cipher_setkey, which checks the length first and sends a misaligned
// key through a heap copy. Compressor functions are bound as they are.
static int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	const struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// Relies on kmalloc memory being CRYPTO_MINALIGN aligned, so only the excess needs room. With
	// a mask of 63 and a minimum of 8, the start moves by at most 56, and 63 & ~7 = 56.
	unsigned int absize = keylen + (unsigned int)(alignmask & ~(unsigned long)(CRYPTO_MINALIGN - 1));
	auto *buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = cia->cia_setkey(tfm, alignbuffer, keylen);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

static int cipher_setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	const struct cipher_alg *cia = &tfm->__crt_alg->cra_cipher;
	// Clears result bits left by an earlier call, so a caller reading the flags sees only what
	// this one reports.
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (keylen < cia->cia_min_keysize || keylen > cia->cia_max_keysize) {
		tfm->crt_flags |= CRYPTO_TFM_RES_BAD_KEY_LEN;
		return -EINVAL;
	}
	if ((unsigned long)key & crypto_tfm_alg_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen);
	return cia->cia_setkey(tfm, key, keylen);
}

static void cipher_crypt_unaligned(void (*fn)(struct crypto_tfm *, u8 *, const u8 *), struct crypto_tfm *tfm,
				   u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	unsigned int size = crypto_tfm_alg_blocksize(tfm);
	u8 buffer[512 + 64];
	// Rounds up to the alignment: with mask 15, 0x1009 becomes 0x1018 and then 0x1010. A mask of
	// at most 63 moves the start by at most 63 bytes, leaving 512 for the block.
	u8 *tmp = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(tmp, src, size);
	// Runs in place, so the algorithm has to accept the same address as source and destination.
	fn(tfm, tmp, tmp);
	memcpy(dst, tmp, size);
}

static void cipher_encrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	const struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	// The OR tests both addresses at once: with mask 3, endings 4 and 2 combine to 6, and 6 & 3 is
	// nonzero, so the block is bounced.
	if (((unsigned long)dst | (unsigned long)src) & alignmask)
		cipher_crypt_unaligned(cipher->cia_encrypt, tfm, dst, src);
	else
		cipher->cia_encrypt(tfm, dst, src);
}

static void cipher_decrypt_unaligned(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	const struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	if (((unsigned long)dst | (unsigned long)src) & alignmask)
		cipher_crypt_unaligned(cipher->cia_decrypt, tfm, dst, src);
	else
		cipher->cia_decrypt(tfm, dst, src);
}

extern "C" int crypto_init_cipher_ops(struct crypto_tfm *tfm)
{
	struct cipher_tfm *ops = &tfm->crt_cipher;
	const struct cipher_alg *cipher = &tfm->__crt_alg->cra_cipher;
	ops->cit_setkey = cipher_setkey;
	if (crypto_tfm_alg_alignmask(tfm)) {
		// The stack bounce buffer is sized for the largest block and alignment.
		if (crypto_tfm_alg_alignmask(tfm) >= 64)
			return -EINVAL;
		ops->cit_encrypt_one = cipher_encrypt_unaligned;
		ops->cit_decrypt_one = cipher_decrypt_unaligned;
	} else {
		ops->cit_encrypt_one = cipher->cia_encrypt;
		ops->cit_decrypt_one = cipher->cia_decrypt;
	}
	return 0;
}

extern "C" void crypto_exit_cipher_ops(struct crypto_tfm *) {}

extern "C" int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	struct compress_tfm *ops = &tfm->crt_compress;
	ops->cot_compress = tfm->__crt_alg->cra_compress.coa_compress;
	ops->cot_decompress = tfm->__crt_alg->cra_compress.coa_decompress;
	return 0;
}

extern "C" void crypto_exit_compress_ops(struct crypto_tfm *) {}
