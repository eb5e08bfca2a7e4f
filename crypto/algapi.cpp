// Registering algorithms, templates and their instances, and taking down
// what was built on an algorithm that goes or is replaced.
#include "internal.h"
#include <quarn/bug.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/mm_types.h>
#include <quarn/module.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

// Keeps the lists of algorithms and templates under crypto_alg_sem. An instance is an algorithm a
// template builds on another one, and a spawn on the lower algorithm's cra_users list records that
// tie. Removing or outranking an algorithm follows its spawns upwards, marks the instances dead
// and gathers them on a local list while the write lock is held; crypto_remove_final drops their
// references after the lock. The functions at the end decode the attributes that describe what to
// build.
LIST_HEAD(crypto_template_list);

// Fails when the template's module is being unloaded; each success needs a crypto_tmpl_put.
static bool crypto_tmpl_get(struct crypto_template *tmpl) { return try_module_get(tmpl->module); }

extern "C" void crypto_tmpl_put(struct crypto_template *tmpl) { module_put(tmpl->module); }

static int crypto_check_alg(struct crypto_alg *alg)
{
	// The mask must be a power of two less one: 3 & 4 is 0 and passes, 5 & 6 is 4 and is refused.
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > PAGE_SIZE / 8)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;
	if (!alg->cra_driver_name[0] &&
	    snprintf(alg->cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s-generic", alg->cra_name) >= CRYPTO_MAX_ALG_NAME) {
		// Emptied again so that a truncated name is not taken for one the caller chose.
		alg->cra_driver_name[0] = '\0';
		return -ENAMETOOLONG;
	}
	return 0;
}

static void crypto_destroy_instance(struct crypto_alg *alg)
{
	struct crypto_instance *inst = container_of(alg, struct crypto_instance, alg);
	// Read first, because free releases the instance that holds the pointer. The put matches the
	// reference crypto_remove_spawn took, which keeps the code of free loaded until here.
	struct crypto_template *tmpl = inst->tmpl;
	tmpl->free(inst);
	crypto_tmpl_put(tmpl);
}

static void crypto_remove_spawn(struct crypto_spawn *spawn, struct list_head *list)
{
	struct crypto_instance *inst = spawn->inst;
	struct crypto_template *tmpl = inst->tmpl;
	// Unlinking and clearing alg together tells crypto_drop_spawn that there is nothing left to
	// unlink, and crypto_spawn_tfm that the algorithm is gone.
	list_del_init(&spawn->list);
	spawn->alg = nullptr;
	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	// Not registered yet: whoever is registering it sees it dead.
	if (!tmpl || !crypto_tmpl_get(tmpl))
		return;
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	// Moves the instance from the registry to the caller's list along with the registry's
	// reference, which crypto_remove_final gives back.
	list_move(&inst->alg.cra_list, list);
	list_del_init(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	struct crypto_spawn *s, *n;
	// Whatever was built on this instance goes as well: losing aes takes cbc(aes) and then each
	// user of cbc(aes).
	list_for_each_entry_safe(s, n, &inst->alg.cra_users, list)
		crypto_remove_spawn(s, list);
}

static void crypto_remove_spawns(struct list_head *spawns, struct list_head *list, u32 new_type)
{
	struct crypto_spawn *spawn, *n;
	list_for_each_entry_safe(spawn, n, spawns, list) {
		// A spawn is left alone if the newcomer differs in a bit the spawn cares about, since it
		// could not take the old one's place.
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		crypto_remove_spawn(spawn, list);
	}
}

// Under the write lock.
static int __crypto_register_alg(struct crypto_alg *alg, struct list_head *list)
{
	// An instance can die between crypto_init_spawn and here if its lower algorithm goes; -EAGAIN
	// lets the caller build it anew.
	if (crypto_is_dead(alg))
		return -EAGAIN;
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		// Must come before the initialisation below, which would wipe the user list and count of
		// an algorithm already registered.
		if (q == alg)
			return -EEXIST;
	}
	INIT_LIST_HEAD(&alg->cra_users);
	atomic_set(&alg->cra_refcnt, 1);
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			struct crypto_larval *larval = container_of(q, struct crypto_larval, alg);
			// A larval stands for a lookup still waiting; it is satisfied by either the general or
			// the driver name.
			if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
				continue;
			if (larval->adult)
				continue;
			if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
				continue;
			// The larval's adult pointer owns this reference, so it is taken before the waiters
			// wake.
			if (!crypto_mod_get(alg))
				continue;
			larval->adult = alg;
			complete_all(&larval->completion);
			continue;
		}
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		// An entry with the same driver name is superseded whatever its priority. Otherwise
		// priority decides: a newcomer at 200 displaces the users of one at 100 but not those of
		// one at 300.
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
			continue;
		// Only what was built on q is taken down; q itself stays registered.
		crypto_remove_spawns(&q->cra_users, list, alg->cra_flags);
	}
	list_add(&alg->cra_list, &crypto_alg_list);
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_REGISTER, alg);
	return 0;
}

// After the lock: the registry's references on what was taken down.
static void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}

extern "C" int crypto_register_alg(struct crypto_alg *alg)
{
	if (int err = crypto_check_alg(alg); err)
		return err;
	LIST_HEAD(list);
	int err;
	{
		write_guard g(crypto_alg_sem);
		err = __crypto_register_alg(alg, &list);
	}
	crypto_remove_final(&list);
	return err;
}

// Under the write lock.
static int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	bool found = false;
	struct crypto_alg *q;
	list_for_each_entry(q, &crypto_alg_list, cra_list) {
		if (q == alg) {
			found = true;
			break;
		}
	}
	if (!found)
		return -ENOENT;
	alg->cra_flags |= CRYPTO_ALG_DEAD;
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	// Passing the algorithm's own flags makes the comparison come out zero, so every spawn on it
	// is removed.
	crypto_remove_spawns(&alg->cra_users, list, alg->cra_flags);
	return 0;
}

extern "C" int crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);
	int ret;
	{
		write_guard g(crypto_alg_sem);
		ret = crypto_remove_alg(alg, &list);
	}
	if (ret)
		return ret;
	// Only the registry's reference may be left: the caller must see to it that nobody still uses
	// the algorithm.
	BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
	return 0;
}

extern "C" int crypto_register_template(struct crypto_template *tmpl)
{
	write_guard g(crypto_alg_sem);
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (q == tmpl)
			return -EEXIST;
	}
	INIT_LIST_HEAD(&tmpl->instances);
	list_add(&tmpl->list, &crypto_template_list);
	blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_REGISTER, tmpl);
	return 0;
}

extern "C" void crypto_unregister_template(struct crypto_template *tmpl)
{
	LIST_HEAD(users);
	struct crypto_instance *inst, *n;
	{
		write_guard g(crypto_alg_sem);
		// list_del_init leaves an empty node, so a second unregistration is caught here.
		BUG_ON(list_empty(&tmpl->list));
		list_del_init(&tmpl->list);
		list_for_each_entry(inst, &tmpl->instances, list) {
			// Takes the instance off the algorithm list only; it stays on tmpl->instances for the
			// freeing loop, which runs after the lock.
			int err = crypto_remove_alg(&inst->alg, &users);
			BUG_ON(err);
		}
		blocking_notifier_call_chain(&crypto_chain, CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	}
	list_for_each_entry_safe(inst, n, &tmpl->instances, list) {
		BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
		list_del_init(&inst->list);
		tmpl->free(inst);
	}
	crypto_remove_final(&users);
}

static struct crypto_template *__crypto_lookup_template(const char *name)
{
	read_guard g(crypto_alg_sem);
	struct crypto_template *q;
	list_for_each_entry(q, &crypto_template_list, list) {
		if (strcmp(q->name, name))
			continue;
		if (!crypto_tmpl_get(q))
			continue;
		return q;
	}
	return nullptr;
}

extern "C" struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);
	// Loads a module by the template's name and looks once more. A template found either way comes
	// with a module reference the caller must put.
	if (!tmpl) {
		(void)request_module("%s", name);
		tmpl = __crypto_lookup_template(name);
	}
	return tmpl;
}

extern "C" int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	if (int err = crypto_check_alg(&inst->alg); err)
		return err;
	// Set before registration, since a waiting larval may take a module reference on the instance
	// at once.
	inst->alg.cra_module = tmpl->module;
	LIST_HEAD(list);
	int err;
	{
		write_guard g(crypto_alg_sem);
		err = __crypto_register_alg(&inst->alg, &list);
		if (!err) {
			// Done under the same lock as the registration, so crypto_remove_spawn, seeing a null
			// tmpl, can conclude that the instance is not registered.
			list_add(&inst->list, &tmpl->instances);
			inst->tmpl = tmpl;
		}
	}
	crypto_remove_final(&list);
	return err;
}

extern "C" struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
	// The spawn sits right behind the instance as its context, and one kfree releases both.
	// Zeroing leaves tmpl null until registration.
	auto *inst = (struct crypto_instance *)kzalloc(sizeof(struct crypto_instance) + sizeof(struct crypto_spawn),
						       GFP_KERNEL);
	if (!inst)
		return (struct crypto_instance *)ERR_PTR(-ENOMEM);
	INIT_LIST_HEAD(&inst->alg.cra_list);
	INIT_LIST_HEAD(&inst->alg.cra_users);
	INIT_LIST_HEAD(&inst->list);
	int err = -ENAMETOOLONG;
	// For "cbc" over aes this gives "cbc(aes)"; the driver name is built likewise from the lower
	// driver's name. Truncation is an error, as a cut name could match something else.
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	err = crypto_init_spawn((struct crypto_spawn *)crypto_instance_ctx(inst), alg, inst,
				CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
	if (err)
		goto err_free_inst;
	return inst;
err_free_inst:
	kfree(inst);
	return (struct crypto_instance *)ERR_PTR(err);
}

// Ties the instance to alg without taking a reference on it; the link is cleared when alg goes. A
// dying or dead algorithm gives -EAGAIN and leaves the spawn unlinked.
extern "C" int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
				 u32 mask)
{
	int err = -EAGAIN;
	spawn->inst = inst;
	spawn->mask = mask;
	write_guard g(crypto_alg_sem);
	if (!crypto_is_moribund(alg)) {
		list_add(&spawn->list, &alg->cra_users);
		spawn->alg = alg;
		err = 0;
	}
	return err;
}

extern "C" void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	write_guard g(crypto_alg_sem);
	// A null alg means the spawn was never linked or has been unlinked already.
	if (spawn->alg)
		list_del(&spawn->list);
	spawn->alg = nullptr;
}

extern "C" struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg;
	{
		read_guard g(crypto_alg_sem);
		alg = spawn->alg;
		// The module reference is taken under the lock, while the spawn still proves that the
		// algorithm is registered.
		if (alg && !crypto_mod_get(alg)) {
			alg->cra_flags |= CRYPTO_ALG_DYING;
			alg = nullptr;
		}
	}
	if (!alg)
		return (struct crypto_tfm *)ERR_PTR(-EAGAIN);
	struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (!((alg->cra_flags ^ type) & mask))
		tfm = __crypto_alloc_tfm(alg, type, mask);
	// On success the reference stays with the new tfm; on failure it is given back here.
	if (IS_ERR(tfm))
		crypto_mod_put(alg);
	return tfm;
}

extern "C" int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

extern "C" int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

extern "C" struct crypto_attr_type *crypto_get_attr_type(struct crypto_attr **tb)
{
	struct crypto_attr *rta = tb[0];
	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	// The length is checked before the payload is read. The result points into the attribute, so
	// it lives no longer than tb's data.
	if (crypto_attr_payload_len(rta) < sizeof(struct crypto_attr_type) || rta->kind != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)crypto_attr_payload(rta);
}

extern "C" int crypto_check_attr_type(struct crypto_attr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// Only bits set in the requester's mask must agree; a zero mask accepts any type.
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}

extern "C" const char *crypto_attr_alg_name(struct crypto_attr *rta)
{
	if (!rta)
		return (const char *)ERR_PTR(-ENOENT);
	if (crypto_attr_payload_len(rta) < sizeof(struct crypto_attr_alg) || rta->kind != CRYPTOA_ALG)
		return (const char *)ERR_PTR(-EINVAL);
	auto *alga = (struct crypto_attr_alg *)crypto_attr_payload(rta);
	// The payload need not end in a zero byte, so one is written into the attribute itself,
	// cutting a name that fills the whole array.
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = '\0';
	return alga->name;
}

extern "C" struct crypto_alg *crypto_attr_alg(struct crypto_attr *rta, u32 type, u32 mask)
{
	const char *name = crypto_attr_alg_name(rta);
	// The error pointer is passed on under another type, so callers test the result with IS_ERR,
	// not for null.
	if (IS_ERR(name))
		return (struct crypto_alg *)name;
	return crypto_alg_mod_lookup(name, type, mask);
}

extern "C" int crypto_attr_u32(struct crypto_attr *rta, u32 *num)
{
	// An absent attribute (-ENOENT) can be told from a malformed one (-EINVAL), and num is left
	// untouched in both cases, so a caller may preset a default.
	if (!rta)
		return -ENOENT;
	if (crypto_attr_payload_len(rta) < sizeof(struct crypto_attr_u32) || rta->kind != CRYPTOA_U32)
		return -EINVAL;
	*num = ((struct crypto_attr_u32 *)crypto_attr_payload(rta))->num;
	return 0;
}
