// The hash and asynchronous hash types, and the walk that feeds a request
// to an algorithm one mapped piece at a time.
#include "internal.h"
#include <quarn/hardirq.h>
#include <quarn/mm_types.h>
#include <quarn/scatterlist.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// A key at an address the algorithm cannot take is copied to one it can.
static int setkey_unaligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen,
			    int (*setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen))
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	// If CRYPTO_MINALIGN is 8 and the mask is 63, kmalloc's own alignment covers the low three
	// bits and 56 spare bytes are enough to round the start up to a multiple of 64. A mask below
	// CRYPTO_MINALIGN adds nothing.
	unsigned int absize = keylen + (unsigned int)(alignmask & ~(unsigned long)(CRYPTO_MINALIGN - 1));
	auto *buffer = (u8 *)kmalloc(absize, GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = setkey(tfm, alignbuffer, keylen);
	// The copy is key material, so it is wiped through the aligned pointer, while kfree needs the
	// pointer kmalloc returned.
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

// Has the signature setkey_unaligned expects, so aligned and unaligned keys end in the same call.
static int hash_setkey_tfm(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->__crt_alg->cra_hash.setkey(__crypto_hash_cast(tfm), key, keylen);
}

// Looks up setkey in the algorithm and not in the transform's operations, so it works whichever
// interface the transform was made for; hash_async_setkey depends on that.
static int hash_setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(hash);
	// Result flags left by an earlier call would otherwise be taken for the outcome of this one.
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (!tfm->__crt_alg->cra_hash.setkey)
		return -ENOSYS;
	if ((unsigned long)key & crypto_tfm_alg_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen, hash_setkey_tfm);
	return hash_setkey_tfm(tfm, key, keylen);
}

// The descriptor is rebuilt for each call and carries just the transform and flags, so running
// hash state cannot be kept in it.
static struct hash_desc desc_of(struct ahash_request *req)
{
	return {__crypto_hash_cast(req->base.tfm), req->base.flags};
}
// This and the wrappers after it put a synchronous algorithm behind the request interface. They
// call it directly and return its own result; none of them queues the request or calls a
// completion function.
static int hash_async_init(struct ahash_request *req)
{
	struct hash_desc desc = desc_of(req);
	return req->base.tfm->__crt_alg->cra_hash.init(&desc);
}
static int hash_async_update(struct ahash_request *req)
{
	struct hash_desc desc = desc_of(req);
	return req->base.tfm->__crt_alg->cra_hash.update(&desc, req->src, req->nbytes);
}
static int hash_async_final(struct ahash_request *req)
{
	struct hash_desc desc = desc_of(req);
	return req->base.tfm->__crt_alg->cra_hash.final(&desc, req->result);
}
static int hash_async_digest(struct ahash_request *req)
{
	struct hash_desc desc = desc_of(req);
	return req->base.tfm->__crt_alg->cra_hash.digest(&desc, req->src, req->nbytes, req->result);
}
static int hash_async_setkey(struct crypto_ahash *hash, const u8 *key, unsigned int keylen)
{
	return hash_setkey(__crypto_hash_cast(crypto_ahash_tfm(hash)), key, keylen);
}

// Shared by both types below; the requested type and mask make no difference to the size.
static unsigned int hash_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

static int hash_init_tfm(struct crypto_tfm *tfm, u32, u32 mask)
{
	const struct hash_alg *alg = &tfm->__crt_alg->cra_hash;
	if (alg->digestsize > CRYPTO_MAX_DIGEST_SIZE)
		return -EINVAL;
	// The mask says which interface was asked for. Only when it has every bit of
	// CRYPTO_ALG_TYPE_HASH_MASK are the algorithm's own functions installed; any looser mask gets
	// the request wrappers.
	if ((mask & CRYPTO_ALG_TYPE_HASH_MASK) != CRYPTO_ALG_TYPE_HASH_MASK) {
		struct ahash_tfm *ops = &tfm->crt_ahash;
		ops->init = hash_async_init;
		ops->update = hash_async_update;
		ops->final = hash_async_final;
		ops->digest = hash_async_digest;
		ops->setkey = hash_async_setkey;
		ops->digestsize = alg->digestsize;
		return 0;
	}
	struct hash_tfm *ops = &tfm->crt_hash;
	ops->init = alg->init;
	ops->update = alg->update;
	ops->final = alg->final;
	ops->digest = alg->digest;
	// The one operation not copied from the algorithm: hash_setkey adds the flag reset, the
	// -ENOSYS for an algorithm without keys and the alignment copy.
	ops->setkey = hash_setkey;
	ops->digestsize = alg->digestsize;
	return 0;
}

static void hash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : hash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", alg->cra_hash.digestsize);
}

const struct crypto_type crypto_hash_type = {
	.ctxsize = hash_ctxsize,
	.init = hash_init_tfm,
	.show = hash_show,
};

static int ahash_setkey_tfm(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->__crt_alg->cra_ahash.setkey(__crypto_ahash_cast(tfm), key, keylen);
}

static int ahash_setkey(struct crypto_ahash *hash, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *tfm = crypto_ahash_tfm(hash);
	tfm->crt_flags &= ~CRYPTO_TFM_RES_MASK;
	if (!tfm->__crt_alg->cra_ahash.setkey)
		return -ENOSYS;
	if ((unsigned long)key & crypto_tfm_alg_alignmask(tfm))
		return setkey_unaligned(tfm, key, keylen, ahash_setkey_tfm);
	return ahash_setkey_tfm(tfm, key, keylen);
}

// These algorithms take requests themselves, so the functions go in unwrapped and the mask is
// ignored; setkey alone passes through a helper here.
static int ahash_init_tfm(struct crypto_tfm *tfm, u32, u32)
{
	const struct ahash_alg *alg = &tfm->__crt_alg->cra_ahash;
	if (alg->digestsize > CRYPTO_MAX_DIGEST_SIZE)
		return -EINVAL;
	struct ahash_tfm *ops = &tfm->crt_ahash;
	ops->init = alg->init;
	ops->update = alg->update;
	ops->final = alg->final;
	ops->digest = alg->digest;
	ops->setkey = ahash_setkey;
	ops->digestsize = alg->digestsize;
	return 0;
}

static void ahash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : ahash\n");
	seq_printf(m, "async        : %s\n", alg->cra_flags & CRYPTO_ALG_ASYNC ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", alg->cra_ahash.digestsize);
}

const struct crypto_type crypto_ahash_type = {
	.ctxsize = hash_ctxsize,
	.init = ahash_init_tfm,
	.show = ahash_show,
};

extern "C" struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp)
{
	// The algorithm's per-request area of reqsize bytes follows the request in the same block, so
	// reqsize must have its final value before a request is allocated.
	auto *req = (struct ahash_request *)kzalloc(sizeof(struct ahash_request) + tfm->base.crt_ahash.reqsize, gfp);
	if (req)
		req->base.tfm = crypto_ahash_tfm(tfm);
	return req;
}

extern "C" void ahash_request_free(struct ahash_request *req)
{
	if (!req)
		return;
	// The length is read through req->base.tfm before memset clears that pointer, so the transform
	// must outlive its requests.
	memset(req, 0, sizeof(*req) + req->base.tfm->crt_ahash.reqsize);
	kfree(req);
}

// Pages are all in the direct map; what mapping a piece still means is
// that the algorithm runs on it with page faults off, so it cannot sleep.
static void hash_walk_map(struct crypto_hash_walk *walk)
{
	preempt_count() += 1;
	// Keeps the compiler from moving accesses to the data ahead of the raised count;
	// hash_walk_unmap has the matching one before it lowers the count.
	barrier();
	walk->data = (char *)page_address(walk->pg) + walk->offset;
}

static void hash_walk_unmap(struct crypto_hash_walk *)
{
	barrier();
	preempt_count() -= 1;
}

// Maps the current page and returns the size of the next piece, cut at the end of the page or
// entry and, from an unaligned offset, at the next aligned one. With alignmask 3 and offset 5 the
// piece is at most 3 bytes, reaching offset 8. What remains of the entry stays in entrylen.
static int hash_walk_next(struct crypto_hash_walk *walk)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int offset = walk->offset;
	unsigned int nbytes = (unsigned int)PAGE_SIZE - offset;
	if (nbytes > walk->entrylen)
		nbytes = walk->entrylen;
	hash_walk_map(walk);
	if (offset & alignmask) {
		unsigned int unaligned = alignmask + 1 - (offset & alignmask);
		if (nbytes > unaligned)
			nbytes = unaligned;
	}
	walk->entrylen -= nbytes;
	return (int)nbytes;
}

static int hash_walk_new_entry(struct crypto_hash_walk *walk)
{
	// An empty piece would read as the end of the data.
	while (!walk->sg->length) {
		walk->sg = scatterwalk_sg_next(walk->sg);
		if (!walk->sg)
			return -EINVAL;
	}
	struct scatterlist *sg = walk->sg;
	// An entry's offset may exceed a page, so whole pages move to pg and the remainder stays in
	// offset.
	walk->pg = sg_page(sg) + (sg->offset >> PAGE_SHIFT);
	walk->offset = sg->offset & (PAGE_SIZE - 1);
	walk->entrylen = sg->length;
	if (walk->entrylen > walk->total)
		walk->entrylen = walk->total;
	// The whole entry is charged here, before its pieces are handed out, so total counts only
	// bytes in later entries.
	walk->total -= walk->entrylen;
	return hash_walk_next(walk);
}

// Must be called once after each positive return from the walk, with the algorithm's result in
// err; the page stays mapped until then. A nonzero err still unmaps before it is handed back.
extern "C" int crypto_hash_walk_done(struct crypto_hash_walk *walk, int err)
{
	unsigned int alignmask = walk->alignmask;
	unsigned int nbytes = walk->entrylen;
	walk->data -= walk->offset;
	if (nbytes && (walk->offset & alignmask) && !err) {
		// The unaligned head is done; the rest of this page follows.
		walk->offset = (walk->offset + alignmask) & ~alignmask;
		walk->data += walk->offset;
		unsigned int left = (unsigned int)PAGE_SIZE - walk->offset;
		if (nbytes > left)
			nbytes = left;
		walk->entrylen -= nbytes;
		return (int)nbytes;
	}
	hash_walk_unmap(walk);
	// Has to follow the unmap, since the processor cannot be given up while the preempt count is
	// raised.
	crypto_yield(walk->flags);
	if (err)
		return err;
	if (nbytes) {
		// The entry runs on into the next page, which is read from its start.
		walk->offset = 0;
		walk->pg++;
		return hash_walk_next(walk);
	}
	if (!walk->total)
		return 0;
	walk->sg = scatterwalk_sg_next(walk->sg);
	if (!walk->sg)
		return -EINVAL; // the list is shorter than the request says
	return hash_walk_new_entry(walk);
}

// A request of zero bytes returns 0 with nothing mapped and the other walk fields unset, so
// crypto_hash_walk_done must not follow it.
extern "C" int crypto_hash_walk_first(struct ahash_request *req, struct crypto_hash_walk *walk)
{
	walk->total = req->nbytes;
	if (!walk->total)
		return 0;
	walk->alignmask = crypto_ahash_alignmask(crypto_ahash_reqtfm(req));
	walk->sg = req->src;
	walk->flags = req->base.flags;
	return hash_walk_new_entry(walk);
}
