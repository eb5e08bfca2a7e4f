// The "hmac" template: a keyed hash over any digest or hash.
#include "internal.h"
#include <quarn/scatterlist.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// The context: inner pad, outer pad, digest, then the underlying
// transform's pointer at the next multiple of 8.
static inline unsigned int pad_area(unsigned int bs, unsigned int ds) { return (2 * bs + ds + 7) & ~7u; }

// Only the pointer has a field; the pads and digest before it are found by arithmetic, because
// their sizes depend on the algorithm. With a 64-byte block and a 20-byte digest they take 148
// bytes, rounded up to 152, and the pointer sits there.
struct hmac_ctx {
	struct crypto_hash *child;
};

static u8 *ipad_of(struct crypto_tfm *tfm) { return (u8 *)crypto_tfm_ctx_aligned(tfm); }

// From the algorithm: the transform's own field depends on which
// interface it was made for.
static unsigned int digestsize_of(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_hash.digestsize; }

static struct hmac_ctx *hmac_ctx(struct crypto_hash *tfm)
{
	struct crypto_tfm *base = crypto_hash_tfm(tfm);
	return (struct hmac_ctx *)(ipad_of(base) +
				   pad_area(crypto_tfm_alg_blocksize(base), digestsize_of(base)));
}

// The child is told only whether it may sleep; other flags of the caller stay with the parent.
static u32 child_flags(u32 flags) { return flags & CRYPTO_TFM_REQ_MAY_SLEEP; }

// Does the per-key work once: it leaves the key XORed into ipad and opad, where hmac_init,
// hmac_digest and hmac_outer read them. A key of exactly one block is used as it is; only a longer
// one is hashed first.
static int hmac_setkey(struct crypto_hash *parent, const u8 *inkey, unsigned int keylen)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(parent);
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	unsigned int ds = digestsize_of(tfm);
	u8 *ipad = ipad_of(tfm);
	u8 *opad = ipad + bs;
	u8 *digest = opad + bs;
	struct crypto_hash *child = hmac_ctx(parent)->child;

	if (keylen > bs) {
		struct hash_desc desc = {child, child_flags(tfm->crt_flags)};
		if (int err = crypto_hash_init(&desc); err)
			return err;
		// Copied through the pads, which the key replaces anyway.
		for (unsigned int n = 0; n < keylen;) {
			// A chunk may fill both pads and the digest slot, since nothing there is needed until
			// the final call. With a 64-byte block and 16-byte digest the limit is 144, so a
			// 200-byte key goes in as 144 and then 56 bytes.
			unsigned int chunk = keylen - n < 2 * bs + ds ? keylen - n : 2 * bs + ds;
			struct scatterlist sg;
			memcpy(ipad, inkey + n, chunk);
			sg_init_one(&sg, ipad, chunk);
			if (int err = crypto_hash_update(&desc, &sg, chunk); err)
				return err;
			n += chunk;
		}
		if (int err = crypto_hash_final(&desc, digest); err)
			return err;
		// From here the digest stands in for the key. hmac_alloc refuses digests larger than a
		// block, so keylen is at most bs and the subtraction below cannot wrap.
		inkey = digest;
		keylen = ds;
	}
	memmove(ipad, inkey, keylen);
	memset(ipad + keylen, 0, bs - keylen);
	memcpy(opad, ipad, bs);
	for (unsigned int i = 0; i < bs; i++) {
		ipad[i] ^= 0x36;
		opad[i] ^= 0x5c;
	}
	return 0;
}

// Starts the inner hash by feeding it the ipad block. The running state stays in the child between
// calls, so one transform can carry only one computation at a time.
static int hmac_init(struct hash_desc *pdesc)
{
	struct crypto_hash *parent = pdesc->tfm;
	struct crypto_tfm *tfm = crypto_hash_tfm(parent);
	struct hash_desc desc = {hmac_ctx(parent)->child, child_flags(pdesc->flags)};
	struct scatterlist sg;
	sg_init_one(&sg, ipad_of(tfm), crypto_tfm_alg_blocksize(tfm));
	if (int err = crypto_hash_init(&desc); err)
		return err;
	return crypto_hash_update(&desc, &sg, crypto_tfm_alg_blocksize(tfm));
}

static int hmac_update(struct hash_desc *pdesc, struct scatterlist *sg, unsigned int nbytes)
{
	struct hash_desc desc = {hmac_ctx(pdesc->tfm)->child, child_flags(pdesc->flags)};
	return crypto_hash_update(&desc, sg, nbytes);
}

// The outer hash: opad followed by the inner digest, contiguous.
static int hmac_outer(struct hash_desc *desc, struct crypto_tfm *tfm, unsigned int ds, u8 *out)
{
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	struct scatterlist sg;
	sg_init_one(&sg, ipad_of(tfm) + bs, bs + ds);
	return crypto_hash_digest(desc, &sg, bs + ds, out);
}

static int hmac_final(struct hash_desc *pdesc, u8 *out)
{
	struct crypto_hash *parent = pdesc->tfm;
	struct crypto_tfm *tfm = crypto_hash_tfm(parent);
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	unsigned int ds = digestsize_of(tfm);
	struct hash_desc desc = {hmac_ctx(parent)->child, child_flags(pdesc->flags)};
	// The inner digest goes right behind opad, where hmac_outer expects it, so this must succeed
	// before the outer hash starts.
	if (int err = crypto_hash_final(&desc, ipad_of(tfm) + 2 * bs); err)
		return err;
	return hmac_outer(&desc, tfm, ds, out);
}

// Gives the result of init, update and final in one child call, by placing ipad in front of the
// caller's data instead of copying either.
static int hmac_digest(struct hash_desc *pdesc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	struct crypto_hash *parent = pdesc->tfm;
	struct crypto_tfm *tfm = crypto_hash_tfm(parent);
	unsigned int bs = crypto_tfm_alg_blocksize(tfm);
	unsigned int ds = digestsize_of(tfm);
	struct hash_desc desc = {hmac_ctx(parent)->child, child_flags(pdesc->flags)};
	struct scatterlist sg1[2];
	sg_init_table(sg1, 2);
	sg_set_buf(sg1, ipad_of(tfm), bs);
	// The second entry becomes a link to the caller's list and holds no data, which is why the
	// table has two entries for one buffer. The length passed on grows by bs to cover ipad.
	sg_chain(sg1, 2, sg);
	if (int err = crypto_hash_digest(&desc, sg1, nbytes + bs, ipad_of(tfm) + 2 * bs); err)
		return err;
	return hmac_outer(&desc, tfm, ds, out);
}

// Each transform gets a child of its own, made from the spawn in the instance and released in
// hmac_exit_tfm.
static int hmac_init_tfm(struct crypto_tfm *tfm)
{
	auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
	struct crypto_tfm *child =
		crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	hmac_ctx(__crypto_hash_cast(tfm))->child = __crypto_hash_cast(child);
	return 0;
}

static void hmac_exit_tfm(struct crypto_tfm *tfm)
{
	crypto_free_hash(hmac_ctx(__crypto_hash_cast(tfm))->child);
}

static void hmac_free(struct crypto_instance *inst)
{
	// The spawn lies inside the instance's memory, so it must be dropped before the kfree.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

static struct crypto_instance *hmac_alloc(struct crypto_attr **tb)
{
	if (int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_HASH); err)
		return (struct crypto_instance *)ERR_PTR(err);
	struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	if (IS_ERR(alg))
		return (struct crypto_instance *)alg;
	// Preset so that the size check below can jump out with -EINVAL as the result.
	struct crypto_instance *inst = (struct crypto_instance *)ERR_PTR(-EINVAL);
	// The two kinds of algorithm keep the digest size in different members, so the type has to be
	// tested before either is read.
	unsigned int ds = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH
				  ? alg->cra_hash.digestsize
				  : alg->cra_digest.dia_digestsize;
	// hmac_setkey puts the digest of a long key into a pad of one block, so it has to fit.
	if (ds > alg->cra_blocksize)
		goto out_put_alg;
	inst = crypto_alloc_instance("hmac", alg);
	if (IS_ERR(inst))
		goto out_put_alg;
	inst->alg.cra_flags = CRYPTO_ALG_TYPE_HASH;
	inst->alg.cra_priority = alg->cra_priority;
	inst->alg.cra_blocksize = alg->cra_blocksize;
	inst->alg.cra_alignmask = alg->cra_alignmask;
	inst->alg.cra_type = &crypto_hash_type;
	inst->alg.cra_hash.digestsize = ds;
	// Must agree with the layout that hmac_ctx computes: the pad area first, then the struct with
	// the child pointer.
	inst->alg.cra_ctxsize = sizeof(struct hmac_ctx) + pad_area(alg->cra_blocksize, ds);
	inst->alg.cra_init = hmac_init_tfm;
	inst->alg.cra_exit = hmac_exit_tfm;
	inst->alg.cra_hash.init = hmac_init;
	inst->alg.cra_hash.update = hmac_update;
	inst->alg.cra_hash.final = hmac_final;
	inst->alg.cra_hash.digest = hmac_digest;
	inst->alg.cra_hash.setkey = hmac_setkey;
// Success comes through here too: the reference from crypto_attr_alg is needed only while the
// instance is being built.
out_put_alg:
	crypto_mod_put(alg);
	return inst;
}

static struct crypto_template hmac_tmpl = {
	.alloc = hmac_alloc,
	.free = hmac_free,
	.name = "hmac",
};

extern "C" int hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
