// Finding algorithms by name, the placeholders lookers wait on, and
// transforms.
#include "internal.h"
#include <quarn/jiffies.h>
#include <quarn/kmod.h>
#include <quarn/module.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/bug.h>

// Resolves an algorithm name to a counted reference and turns that into a transform. A lookup
// searches the shared list under the semaphore. On a miss it asks for a module, then lists a
// larval, a placeholder carrying the name, and asks the notifier chain to supply the real
// algorithm while lookers sleep on the larval's completion. crypto_alloc_base drives this and
// repeats it on -EAGAIN. A finished transform keeps its algorithm reference until crypto_free_tfm.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// The module is pinned before the count is raised, so a module that can't be pinned yields null
// and leaves the count alone.
extern "C" struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

extern "C" void crypto_mod_put(struct crypto_alg *alg)
{
	// Read the module pointer first: dropping the last reference may free alg, and the module has
	// to stay pinned while its destroy code runs.
	struct module *module = alg->cra_module;
	crypto_alg_put(alg);
	module_put(module);
}

// The caller holds crypto_alg_sem, for reading or writing. A driver name match ends the search;
// otherwise the highest priority among cra_name matches wins, and on a tie the first one met
// stays. With "crc32c" listed at priority 0 and then 100, 0 beats -2 and is taken, then 100
// replaces it and the first reference is dropped. The result carries a reference, or is null.
extern "C" struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *q, *alg = nullptr;
	// Starts below a larval's priority of -1, so a placeholder can be found, yet a real algorithm
	// of priority 0 outranks it.
	int best = -2;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		// A larval stands for one particular request, so it is shared only with lookers that use
		// the same mask.
		if (crypto_is_larval(q) && container_of(q, struct crypto_larval, alg)->mask != mask)
			continue;
		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		if (!crypto_mod_get(q))
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

extern "C" struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	read_guard g(crypto_alg_sem);
	return __crypto_alg_lookup(name, type, mask);
}

static void crypto_larval_destroy(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);
	BUG_ON(!crypto_is_larval(alg));
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

// Consumes the caller's reference to the larval and returns a referenced adult or an error. No
// adult after the wait, be it a timeout, a signal or a reported failure, gives -ENOENT. An adult
// that can't be pinned gives -EAGAIN, which makes crypto_alloc_base try again.
static struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);
	(void)wait_for_completion_interruptible_timeout(&larval->completion, 60 * HZ);
	// The adult is only ever set under the write lock, before completion.
	struct crypto_alg *adult = READ_ONCE(larval->adult);
	if (!adult)
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	else if (!crypto_mod_get(adult))
		alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	else
		alg = adult;
	// Dropped last, because the larval's own reference on the adult keeps that pointer valid until
	// crypto_mod_get has run.
	crypto_mod_put(&larval->alg);
	return alg;
}

static struct crypto_alg *crypto_larval_add(const char *name, u32 type, u32 mask)
{
	auto *larval = (struct crypto_larval *)kzalloc(sizeof(struct crypto_larval), GFP_KERNEL);
	if (!larval)
		return (struct crypto_alg *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	INIT_LIST_HEAD(&larval->alg.cra_users);
	// One for the registry, one for the looker.
	atomic_set(&larval->alg.cra_refcnt, 2);

	struct crypto_alg *alg;
	{
		// Search again under the write lock, because another looker may have listed an algorithm
		// or a larval since the earlier miss.
		write_guard g(crypto_alg_sem);
		alg = __crypto_alg_lookup(name, type, mask);
		if (!alg) {
			alg = &larval->alg;
			list_add(&alg->cra_list, &crypto_alg_list);
		}
	}
	if (alg != &larval->alg) {
		// This larval was never listed, so it is freed directly. The wait below comes after the
		// lock is released, since filling a larval needs the write lock.
		kfree(larval);
		if (crypto_is_larval(alg))
			alg = crypto_larval_wait(alg);
	}
	return alg;
}

// Unlinks before waking, so new lookups no longer find the larval, then drops the registry's
// reference. Waiters hold their own references, so the memory lasts until they are done.
extern "C" void crypto_larval_kill(struct crypto_alg *alg)
{
	struct crypto_larval *larval = container_of(alg, struct crypto_larval, alg);
	{
		write_guard g(crypto_alg_sem);
		list_del(&alg->cra_list);
	}
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}

extern "C" struct crypto_alg *crypto_larval_lookup(const char *name, u32 type, u32 mask)
{
	if (!name)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);
	// These bits describe an entry's state. Left in the mask with a zero type, they would make the
	// flag comparison reject the very placeholders a looker should wait on.
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;
	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		(void)request_module("%s", name);
		alg = crypto_alg_lookup(name, type, mask);
	}
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;
	return crypto_larval_add(name, type, mask);
}

// Completes the larval without setting an adult, so waiters get -ENOENT now instead of sleeping
// out their 60 seconds.
extern "C" void crypto_larval_error(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg)
		return;
	if (crypto_is_larval(alg))
		complete_all(&container_of(alg, struct crypto_larval, alg)->completion);
	crypto_mod_put(alg);
}

// Asks the listeners (the crypto manager) to provide what is missing.
static int crypto_notify(unsigned long val, void *v)
{
	int ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	// NOTIFY_DONE means no listener took the message, so load the manager and ask once more.
	if (ok == NOTIFY_DONE) {
		(void)request_module("cryptomgr");
		ok = blocking_notifier_call_chain(&crypto_chain, val, v);
	}
	return ok;
}

extern "C" struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *larval = crypto_larval_lookup(name, type, mask);
	// A larval returned here is one crypto_larval_add has just listed for this caller, who must
	// now get it filled and then kill it. Larvals listed by others have already been waited on.
	if (IS_ERR(larval) || !crypto_is_larval(larval))
		return larval;
	struct crypto_alg *alg;
	if (crypto_notify(CRYPTO_MSG_ALG_REQUEST, larval) == NOTIFY_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	// Both branches gave up the looker's reference; the registry's reference is what keeps larval
	// valid for this call.
	crypto_larval_kill(larval);
	return alg;
}

extern "C" void crypto_shoot_alg(struct crypto_alg *alg)
{
	write_guard g(crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
}

static int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
	if (type_obj)
		return type_obj->init(tfm, type, mask);
	switch (tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_DIGEST:
		// A digest can serve either hash interface. The synchronous one is chosen only when mask
		// has all the CRYPTO_ALG_TYPE_HASH_MASK bits set.
		if ((mask & CRYPTO_ALG_TYPE_HASH_MASK) != CRYPTO_ALG_TYPE_HASH_MASK)
			return crypto_init_digest_ops_async(tfm);
		return crypto_init_digest_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		break;
	}
	BUG();
	return -EINVAL;
}

static void crypto_exit_ops(struct crypto_tfm *tfm)
{
	if (tfm->__crt_alg->cra_type) {
		if (tfm->exit)
			tfm->exit(tfm);
		return;
	}
	switch (tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
		crypto_exit_cipher_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		crypto_exit_digest_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		crypto_exit_compress_ops(tfm);
		break;
	default:
		BUG();
	}
}

extern "C" unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	// Room to slide the context up to an alignment stricter than CRYPTO_MINALIGN. With a mask of
	// 63 and a CRYPTO_MINALIGN of 8 this is 63 & ~7 = 56 bytes; a mask of 7 or less would add
	// none.
	unsigned int len = alg->cra_alignmask & ~(CRYPTO_MINALIGN - 1);
	if (alg->cra_type)
		return len + alg->cra_type->ctxsize(alg, type, mask);
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	case CRYPTO_ALG_TYPE_DIGEST:
		return len + crypto_digest_ctxsize(alg);
	default:
		BUG();
	}
	return len;
}

// On success the transform takes over the caller's reference to alg; on failure the caller still
// owns it and must drop it.
extern "C" struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
	auto *tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;
	int err = crypto_init_ops(tfm, type, mask);
	if (err)
		goto out_free;
	if (alg->cra_init && (err = alg->cra_init(tfm))) {
		if (err == -EAGAIN)
			crypto_shoot_alg(alg);
		// The operations were set up by now, so they are torn down; a failure in crypto_init_ops
		// itself skips this step.
		crypto_exit_ops(tfm);
		goto out_free;
	}
	return tfm;
out_free:
	kfree(tfm);
	return (struct crypto_tfm *)ERR_PTR(err);
}

extern "C" struct crypto_tfm *crypto_alloc_base(const char *name, u32 type, u32 mask)
{
	int err;
	for (;;) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
		} else {
			struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = (int)PTR_ERR(tfm);
		}
		if (err != -EAGAIN)
			break;
		// A pending signal ends the retries, so a task can't be held here by an algorithm that
		// keeps answering -EAGAIN.
		if (signal_pending(current)) {
			err = -EINTR;
			break;
		}
	}
	return (struct crypto_tfm *)ERR_PTR(err);
}

extern "C" void crypto_free_tfm(struct crypto_tfm *tfm)
{
	if (!tfm)
		return;
	struct crypto_alg *alg = tfm->__crt_alg;
	// The context holds keys and message state.
	unsigned int size = sizeof(*tfm) + crypto_ctxsize(alg, alg->cra_flags & CRYPTO_ALG_TYPE_MASK, 0);
	if (alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	// alg may be gone after this, which is why size was worked out earlier.
	crypto_mod_put(alg);
	memset(tfm, 0, size);
	kfree(tfm);
}

// More than a query: it runs the full lookup, so it may load modules, have an instance built and
// sleep.
extern "C" int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

extern "C" void crypto_yield(u32 flags)
{
	if (flags & CRYPTO_TFM_REQ_MAY_SLEEP)
		cond_resched();
}
