#pragma once
// What the registry, the lookup and the crypto manager share.
#include <quarn/completion.h>
#include <quarn/crypto_algapi.h>

// A placeholder in the registry for a name being looked for: lookers wait
// on it until an adult arrives or whoever was asked gives up.
struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *adult; // with a reference
	struct completion completion;
	u32 mask; // of the lookup it was made for
};

EXTERN_C_BEGIN
extern struct list_head crypto_template_list;

struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask);
void crypto_larval_kill(struct crypto_alg *alg);
void crypto_larval_error(const char *name, u32 type, u32 mask);
unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask);

// Classic types' operation sets.
int crypto_init_cipher_ops(struct crypto_tfm *tfm);
void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
int crypto_init_compress_ops(struct crypto_tfm *tfm);
void crypto_exit_compress_ops(struct crypto_tfm *tfm);
int crypto_init_digest_ops(struct crypto_tfm *tfm);
int crypto_init_digest_ops_async(struct crypto_tfm *tfm);
void crypto_exit_digest_ops(struct crypto_tfm *tfm);
unsigned int crypto_digest_ctxsize(struct crypto_alg *alg);
// Between pages of a long request.
void crypto_yield(u32 flags);

// Start-up, in this order.
int crypto_proc_init(void);
int cryptomgr_init(void);
int hmac_module_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int crc32c_mod_init(void);
EXTERN_C_END

static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	atomic_inc(&alg->cra_refcnt);
	return alg;
}
static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}
