#pragma once
// The crypto API as its users see it: algorithms found by name, transforms
// bound to them, and the hash interfaces over scatter lists.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/types.h>

// Algorithm flags: the type in the low four bits, then the state bits.
#define CRYPTO_ALG_TYPE_MASK 0x0000000fu
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001u
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000002u
#define CRYPTO_ALG_TYPE_DIGEST 0x00000008u
#define CRYPTO_ALG_TYPE_HASH 0x00000009u
#define CRYPTO_ALG_TYPE_AHASH 0x0000000au
// Digests and hashes, for the synchronous interface.
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000eu
// Digests, hashes and asynchronous hashes, for the asynchronous interface.
#define CRYPTO_ALG_TYPE_AHASH_MASK 0x0000000cu
#define CRYPTO_ALG_LARVAL 0x00000010u
#define CRYPTO_ALG_DEAD 0x00000020u
#define CRYPTO_ALG_DYING 0x00000040u
#define CRYPTO_ALG_ASYNC 0x00000080u

// Transform flags: what the caller asks for, then what the last call found.
#define CRYPTO_TFM_REQ_MASK 0x000fff00u
#define CRYPTO_TFM_RES_MASK 0xfff00000u
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200u
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400u
#define CRYPTO_TFM_RES_BAD_KEY_LEN 0x00200000u

#define CRYPTO_MAX_ALG_NAME 64
// What kmalloc guarantees: contexts need no padding up to this.
#define CRYPTO_MINALIGN 8
#define CRYPTO_MAX_DIGEST_SIZE 512

struct crypto_tfm;
struct crypto_type;
struct crypto_hash;
struct crypto_ahash;
struct scatterlist;
struct module;
struct seq_file;

struct hash_desc {
	struct crypto_hash *tfm;
	u32 flags; // request flags: CRYPTO_TFM_REQ_MAY_SLEEP
};

struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);

struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};

struct ahash_request {
	struct crypto_async_request base;
	unsigned int nbytes;
	struct scatterlist *src;
	u8 *result;
	void *__ctx[] __aligned(CRYPTO_MINALIGN);
};

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct digest_alg {
	unsigned int dia_digestsize;
	void (*dia_init)(struct crypto_tfm *tfm);
	void (*dia_update)(struct crypto_tfm *tfm, const u8 *data, unsigned int len);
	void (*dia_final)(struct crypto_tfm *tfm, u8 *out);
	int (*dia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
};

struct hash_alg {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out);
	int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct ahash_alg {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct crypto_alg {
	struct list_head cra_list;  // in the registry, under crypto_alg_sem
	struct list_head cra_users; // spawns built on this one, under crypto_alg_sem
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask;
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type; // null for cipher, compressor, digest
	union {
		struct cipher_alg cipher;
		struct digest_alg digest;
		struct hash_alg hash;
		struct ahash_alg ahash;
		struct compress_alg compress;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};

#define cra_cipher cra_u.cipher
#define cra_digest cra_u.digest
#define cra_hash cra_u.hash
#define cra_ahash cra_u.ahash
#define cra_compress cra_u.compress

struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
};

struct hash_tfm {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out);
	int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct ahash_tfm {
	int (*init)(struct ahash_request *req);
	int (*update)(struct ahash_request *req);
	int (*final)(struct ahash_request *req);
	int (*digest)(struct ahash_request *req);
	int (*setkey)(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
	unsigned int reqsize; // of each request's own context
};

struct crypto_tfm {
	u32 crt_flags;
	union {
		struct cipher_tfm cipher;
		struct compress_tfm compress;
		struct hash_tfm hash;
		struct ahash_tfm ahash;
	} crt_u;
	void (*exit)(struct crypto_tfm *tfm); // the type's, when it has one
	struct crypto_alg *__crt_alg;
	void *__crt_ctx[] __aligned(CRYPTO_MINALIGN);
};

#define crt_cipher crt_u.cipher
#define crt_compress crt_u.compress
#define crt_hash crt_u.hash
#define crt_ahash crt_u.ahash

struct crypto_hash {
	struct crypto_tfm base;
};
struct crypto_ahash {
	struct crypto_tfm base;
};

EXTERN_C_BEGIN
[[nodiscard]] int crypto_register_alg(struct crypto_alg *alg);
[[nodiscard]] int crypto_unregister_alg(struct crypto_alg *alg);
struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
void crypto_mod_put(struct crypto_alg *alg);
// With a reference (drop it with crypto_mod_put), or an error pointer.
struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
struct crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask);
void crypto_free_tfm(struct crypto_tfm *tfm);
int crypto_has_alg(const char *name, u32 type, u32 mask);
EXTERN_C_END

static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }

// The synchronous hash interface: digests and hashes.
static inline struct crypto_hash *__crypto_hash_cast(struct crypto_tfm *tfm) { return (struct crypto_hash *)tfm; }
static inline struct crypto_tfm *crypto_hash_tfm(struct crypto_hash *tfm) { return &tfm->base; }
static inline struct crypto_hash *crypto_alloc_hash(const char *name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	mask &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_HASH;
	mask |= CRYPTO_ALG_TYPE_HASH_MASK;
	return __crypto_hash_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_hash(struct crypto_hash *tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline unsigned int crypto_hash_digestsize(struct crypto_hash *tfm) { return tfm->base.crt_hash.digestsize; }
static inline u32 crypto_hash_get_flags(struct crypto_hash *tfm) { return tfm->base.crt_flags; }
static inline int crypto_hash_init(struct hash_desc *desc) { return desc->tfm->base.crt_hash.init(desc); }
static inline int crypto_hash_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
	return desc->tfm->base.crt_hash.update(desc, sg, nbytes);
}
static inline int crypto_hash_final(struct hash_desc *desc, u8 *out) { return desc->tfm->base.crt_hash.final(desc, out); }
static inline int crypto_hash_digest(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	return desc->tfm->base.crt_hash.digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(struct crypto_hash *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_hash.setkey(tfm, key, keylen);
}

// The asynchronous hash interface: requests, over any hash-like type.
static inline struct crypto_ahash *__crypto_ahash_cast(struct crypto_tfm *tfm) { return (struct crypto_ahash *)tfm; }
static inline struct crypto_tfm *crypto_ahash_tfm(struct crypto_ahash *tfm) { return &tfm->base; }
static inline struct crypto_ahash *crypto_alloc_ahash(const char *name, u32 type, u32 mask)
{
	type &= ~CRYPTO_ALG_TYPE_MASK;
	mask &= ~CRYPTO_ALG_TYPE_MASK;
	type |= CRYPTO_ALG_TYPE_AHASH;
	mask |= CRYPTO_ALG_TYPE_AHASH_MASK;
	return __crypto_ahash_cast(crypto_alloc_base(name, type, mask));
}
static inline void crypto_free_ahash(struct crypto_ahash *tfm) { crypto_free_tfm(crypto_ahash_tfm(tfm)); }
static inline unsigned int crypto_ahash_digestsize(struct crypto_ahash *tfm) { return tfm->base.crt_ahash.digestsize; }
static inline unsigned int crypto_ahash_alignmask(struct crypto_ahash *tfm) { return tfm->base.__crt_alg->cra_alignmask; }
static inline u32 crypto_ahash_get_flags(struct crypto_ahash *tfm) { return tfm->base.crt_flags; }
static inline void *crypto_ahash_ctx(struct crypto_ahash *tfm) { return crypto_tfm_ctx(&tfm->base); }
static inline struct crypto_ahash *crypto_ahash_reqtfm(struct ahash_request *req)
{
	return __crypto_ahash_cast(req->base.tfm);
}
static inline void *ahash_request_ctx(struct ahash_request *req) { return req->__ctx; }
static inline int crypto_ahash_setkey(struct crypto_ahash *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_ahash.setkey(tfm, key, keylen);
}
static inline int crypto_ahash_init(struct ahash_request *req) { return req->base.tfm->crt_ahash.init(req); }
static inline int crypto_ahash_update(struct ahash_request *req) { return req->base.tfm->crt_ahash.update(req); }
static inline int crypto_ahash_final(struct ahash_request *req) { return req->base.tfm->crt_ahash.final(req); }
static inline int crypto_ahash_digest(struct ahash_request *req) { return req->base.tfm->crt_ahash.digest(req); }
static inline void ahash_request_set_callback(struct ahash_request *req, u32 flags, crypto_completion_t complete,
					      void *data)
{
	req->base.complete = complete;
	req->base.data = data;
	req->base.flags = flags;
}
static inline void ahash_request_set_crypt(struct ahash_request *req, struct scatterlist *src, u8 *result,
					   unsigned int nbytes)
{
	req->src = src;
	req->nbytes = nbytes;
	req->result = result;
}
EXTERN_C_BEGIN
// Zeroed, bound to tfm, with room for the transform's request context.
struct ahash_request *ahash_request_alloc(struct crypto_ahash *tfm, gfp_t gfp);
void ahash_request_free(struct ahash_request *req);
EXTERN_C_END
