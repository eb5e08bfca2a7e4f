// Digest algorithms seen through the hash interfaces: scatter lists fed to
// the algorithm page by page, outputs bounced when unaligned.
#include "internal.h"
#include <quarn/bug.h>
#include <quarn/hardirq.h>
#include <quarn/mm_types.h>
#include <quarn/scatterlist.h>
#include <quarn/string.h>

// Lets digest algorithms, which take flat buffers, be driven through the synchronous and the
// request-based hash interfaces. Thin wrappers unpack the descriptor or request and share the same
// helpers, so the request form also finishes its work before returning. Running state lives in the
// transform's context, so a transform handles one message at a time, in the order init, updates,
// final. crypto_digest_ctxsize reserves the spare output that digest_final_tfm writes to, so the
// two must agree on the layout.
static inline unsigned int align_up(unsigned int v, unsigned int align) { return (v + align - 1) & ~(align - 1); }

static int digest_init_tfm(struct crypto_tfm *tfm)
{
	tfm->__crt_alg->cra_digest.dia_init(tfm);
	return 0;
}

static int digest_update_tfm(struct crypto_tfm *tfm, u32 flags, struct scatterlist *sg, unsigned int nbytes)
{
	// Refused in hard interrupt context, with a warning the first time.
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	const struct digest_alg *digest = &tfm->__crt_alg->cra_digest;
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	while (nbytes) {
		// The list ended before nbytes were consumed. Data already fed stays in the digest state,
		// so the caller has to start over with init.
		if (!sg)
			return -EINVAL;
		// An entry's offset may exceed a page, so whole pages move pg and the remainder becomes
		// the offset within it.
		struct page *pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
		unsigned int offset = sg->offset & (PAGE_SIZE - 1);
		unsigned int l = sg->length < nbytes ? sg->length : nbytes;
		nbytes -= l;
		while (l) {
			unsigned int bytes_from_page = (unsigned int)PAGE_SIZE - offset;
			if (bytes_from_page > l)
				bytes_from_page = l;
			// Mapped atomically: the update runs with page faults
			// off, so it cannot sleep in the middle of a page.
			preempt_count() += 1;
			barrier();
			const u8 *p = (const u8 *)page_address(pg) + offset;
			// Must come before the alignment step below, which shrinks bytes_from_page;
			// subtracting afterwards would count those leading bytes as still to do.
			l -= bytes_from_page;
			if (offset & alignmask) {
				// Feeds a short head so that the rest starts aligned. With 4096-byte pages, offset
				// 4094, mask 3 and 10 bytes left, the page holds 2 bytes and the head is 4 - 2 =
				// 2, so nothing remains here and the other 8 come from the next page.
				unsigned int bytes = alignmask + 1 - (offset & alignmask);
				if (bytes > bytes_from_page)
					bytes = bytes_from_page;
				digest->dia_update(tfm, p, bytes);
				p += bytes;
				bytes_from_page -= bytes;
			}
			if (bytes_from_page)
				digest->dia_update(tfm, p, bytes_from_page);
			barrier();
			preempt_count() -= 1;
			// Comes after the preempt count is restored, because yielding may schedule.
			crypto_yield(flags);
			offset = 0;
			pg++;
		}
		// Advance only while data is still wanted, so the walk does not step past the last entry
		// it needs.
		if (nbytes)
			sg = scatterwalk_sg_next(sg);
	}
	return 0;
}

static int digest_final_tfm(struct crypto_tfm *tfm, u8 *out)
{
	const struct digest_alg *digest = &tfm->__crt_alg->cra_digest;
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// The algorithm may require an aligned output, so a misaligned one is written to the spare
	// area inside the transform and copied out.
	if ((unsigned long)out & alignmask) {
		// The spare digest after the aligned context.
		u8 *dst = (u8 *)crypto_tfm_ctx_aligned(tfm) +
			  align_up(tfm->__crt_alg->cra_ctxsize, (unsigned int)alignmask + 1);
		digest->dia_final(tfm, dst);
		memcpy(out, dst, digest->dia_digestsize);
	} else {
		digest->dia_final(tfm, out);
	}
	return 0;
}

static int digest_digest_tfm(struct crypto_tfm *tfm, u32 flags, struct scatterlist *sg, unsigned int nbytes,
			     u8 *out)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	// Starts from a fresh state, so an earlier unfinished message on this transform is discarded.
	digest_init_tfm(tfm);
	if (int err = digest_update_tfm(tfm, flags, sg, nbytes); err)
		return err;
	return digest_final_tfm(tfm, out);
}

static int digest_setkey_tfm(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	// A digest without dia_setkey is unkeyed; callers get -ENOSYS instead of a jump through null.
	if (!tfm->__crt_alg->cra_digest.dia_setkey)
		return -ENOSYS;
	return tfm->__crt_alg->cra_digest.dia_setkey(tfm, key, keylen);
}

static int digest_init(struct hash_desc *desc) { return digest_init_tfm(crypto_hash_tfm(desc->tfm)); }
static int digest_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
	return digest_update_tfm(crypto_hash_tfm(desc->tfm), desc->flags, sg, nbytes);
}
static int digest_final(struct hash_desc *desc, u8 *out) { return digest_final_tfm(crypto_hash_tfm(desc->tfm), out); }
static int digest_digest(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	return digest_digest_tfm(crypto_hash_tfm(desc->tfm), desc->flags, sg, nbytes, out);
}
static int digest_setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
	return digest_setkey_tfm(crypto_hash_tfm(hash), key, keylen);
}

static int digest_async_init(struct ahash_request *req) { return digest_init_tfm(req->base.tfm); }
static int digest_async_update(struct ahash_request *req)
{
	return digest_update_tfm(req->base.tfm, req->base.flags, req->src, req->nbytes);
}
static int digest_async_final(struct ahash_request *req) { return digest_final_tfm(req->base.tfm, req->result); }
static int digest_async_digest(struct ahash_request *req)
{
	return digest_digest_tfm(req->base.tfm, req->base.flags, req->src, req->nbytes, req->result);
}
static int digest_async_setkey(struct crypto_ahash *hash, const u8 *key, unsigned int keylen)
{
	return digest_setkey_tfm(crypto_ahash_tfm(hash), key, keylen);
}

extern "C" int crypto_init_digest_ops(struct crypto_tfm *tfm)
{
	struct hash_tfm *ops = &tfm->crt_hash;
	unsigned int digestsize = tfm->__crt_alg->cra_digest.dia_digestsize;
	// Refuses digests larger than CRYPTO_MAX_DIGEST_SIZE at setup, so a transform bound here
	// reports a digestsize within that limit.
	if (digestsize > CRYPTO_MAX_DIGEST_SIZE)
		return -EINVAL;
	ops->init = digest_init;
	ops->update = digest_update;
	ops->final = digest_final;
	ops->digest = digest_digest;
	ops->setkey = digest_setkey;
	ops->digestsize = digestsize;
	return 0;
}

// Same algorithm and limit as crypto_init_digest_ops, but filling crt_ahash. crypto_init_ops picks
// one of the two for a transform.
extern "C" int crypto_init_digest_ops_async(struct crypto_tfm *tfm)
{
	struct ahash_tfm *ops = &tfm->crt_ahash;
	unsigned int digestsize = tfm->__crt_alg->cra_digest.dia_digestsize;
	if (digestsize > CRYPTO_MAX_DIGEST_SIZE)
		return -EINVAL;
	ops->init = digest_async_init;
	ops->update = digest_async_update;
	ops->final = digest_async_final;
	ops->digest = digest_async_digest;
	ops->setkey = digest_async_setkey;
	ops->digestsize = digestsize;
	return 0;
}

extern "C" void crypto_exit_digest_ops(struct crypto_tfm *) {}

// With a context of 10 bytes, mask 3 and a 4-byte digest, 10 rounds up to 12 and the total is 16,
// so the spare digest sits at offset 12 from the aligned context. Without an alignment mask no
// output can be misaligned and nothing is added. crypto_ctxsize adds the slack for aligning the
// context itself.
extern "C" unsigned int crypto_digest_ctxsize(struct crypto_alg *alg)
{
	unsigned int len = alg->cra_ctxsize;
	if (alg->cra_alignmask)
		len = align_up(len, alg->cra_alignmask + 1) + alg->cra_digest.dia_digestsize;
	return len;
}
