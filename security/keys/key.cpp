// Keys: the record's life from allocation to destruction, quota records,
// the permission check and the registry of key types.
#include <quarn/key.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/identity.h>
#include <quarn/security.h>
#include <quarn/random.h>
#include <quarn/time.h>
#include <quarn/wait.h>
#include <quarn/workqueue.h>
#include <quarn/bitops.h>
#include <quarn/export.h>

static struct kmem_cache *key_jar;
struct rb_root key_serial_tree;
DEFINE_SPINLOCK(key_serial_lock);
struct rb_root key_user_tree;
DEFINE_SPINLOCK(key_user_lock);
DEFINE_MUTEX(key_construction_mutex);

static LIST_HEAD(key_types_list);
static DECLARE_RWSEM(key_types_sem);

EXTERN_C_BEGIN
static void key_cleanup(struct work_struct *work);
EXTERN_C_END
static DECLARE_WORK(key_cleanup_task, key_cleanup);

struct key_user root_key_user = {
	.cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_user.lock),
	.usage = ATOMIC_INIT(3),
	.nkeys = ATOMIC_INIT(2),
	.nikeys = ATOMIC_INIT(2),
	.uid = 0,
};

struct key_type key_type_dead = {
	.name = "dead",
};

// The kernel.keys quotas: keys and payload bytes per user, root apart.
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 200;
int key_quota_root_maxbytes = 20000;

static void key_limits(u32 uid, int *maxkeys, int *maxbytes)
{
	*maxkeys = uid == 0 ? key_quota_root_maxkeys : key_quota_maxkeys;
	*maxbytes = uid == 0 ? key_quota_root_maxbytes : key_quota_maxbytes;
}

static u32 key_draw(void)
{
	u32 x;
	get_random_bytes(&x, sizeof(x));
	return x;
}

EXTERN_C_BEGIN
struct key_user *key_user_lookup(u32 uid)
{
	struct key_user *candidate = nullptr;
	for (;;) {
		spin_lock(&key_user_lock);
		struct rb_node *parent = nullptr, **p = &key_user_tree.rb_node;
		while (*p) {
			parent = *p;
			auto *user = rb_entry(parent, struct key_user, node);
			if (uid < user->uid) {
				p = &(*p)->rb_left;
			} else if (uid > user->uid) {
				p = &(*p)->rb_right;
			} else {
				atomic_inc(&user->usage);
				spin_unlock(&key_user_lock);
				kfree(candidate);
				return user;
			}
		}
		if (candidate) {
			atomic_set(&candidate->usage, 1);
			atomic_set(&candidate->nkeys, 0);
			atomic_set(&candidate->nikeys, 0);
			candidate->uid = uid;
			candidate->qnkeys = 0;
			candidate->qnbytes = 0;
			__spin_lock_init(&candidate->lock, "&candidate->lock", nullptr);
			mutex_init(&candidate->cons_lock);
			rb_link_node(&candidate->node, parent, p);
			rb_insert_color(&candidate->node, &key_user_tree);
			spin_unlock(&key_user_lock);
			return candidate;
		}
		spin_unlock(&key_user_lock);
		candidate = (struct key_user *)kzalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return nullptr;
	}
}

void key_user_put(struct key_user *user)
{
	spin_lock(&key_user_lock);
	if (atomic_dec_and_test(&user->usage)) {
		rb_erase(&user->node, &key_user_tree);
		spin_unlock(&key_user_lock);
		kfree(user);
		return;
	}
	spin_unlock(&key_user_lock);
}

int register_key_type(struct key_type *ktype)
{
	down_write(&key_types_sem);
	struct key_type *p;
	list_for_each_entry(p, &key_types_list, link) {
		if (strcmp(p->name, ktype->name) == 0) {
			up_write(&key_types_sem);
			return -EEXIST;
		}
	}
	list_add(&ktype->link, &key_types_list);
	up_write(&key_types_sem);
	return 0;
}
EXPORT_SYMBOL(register_key_type);

struct key_type *key_type_lookup(const char *type)
{
	down_read(&key_types_sem);
	struct key_type *ktype;
	list_for_each_entry(ktype, &key_types_list, link) {
		if (strcmp(ktype->name, type) == 0)
			return ktype;
	}
	up_read(&key_types_sem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_put(struct key_type *ktype) { up_read(&key_types_sem); }

void unregister_key_type(struct key_type *ktype)
{
	down_write(&key_types_sem);
	list_del_init(&ktype->link);
	spin_lock(&key_serial_lock);
	for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
		auto *key = rb_entry(n, struct key, serial_node);
		if (key->type == ktype)
			key->type = &key_type_dead;
	}
	spin_unlock(&key_serial_lock);
	synchronize_rcu();
	// The keys stay for their holders, so only their payloads go.
	spin_lock(&key_serial_lock);
	for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
		auto *key = rb_entry(n, struct key, serial_node);
		if (key->type == &key_type_dead && !test_and_set_bit(KEY_FLAG_DEAD, &key->flags)) {
			if (ktype->destroy)
				ktype->destroy(key);
			memset(&key->payload, 0xbd, sizeof(key->payload));
		}
	}
	spin_unlock(&key_serial_lock);
	up_write(&key_types_sem);
}
EXPORT_SYMBOL(unregister_key_type);

struct key *key_alloc(struct key_type *type, const char *desc, u32 uid, u32 gid, struct task_struct *ctx,
		      key_perm_t perm, unsigned long flags)
{
	if (!desc || !*desc)
		return (struct key *)ERR_PTR(-EINVAL);
	size_t desclen = strlen(desc) + 1;
	size_t quotalen = desclen + type->def_datalen;
	if (quotalen > 0xffff)
		return (struct key *)ERR_PTR(-EINVAL);

	struct key_user *user = key_user_lookup(uid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		int maxkeys, maxbytes;
		key_limits(uid, &maxkeys, &maxbytes);
		spin_lock(&user->lock);
		if (!(flags & KEY_ALLOC_QUOTA_OVERRUN) &&
		    key_quota_check(user->qnkeys, user->qnbytes, (unsigned)quotalen, maxkeys, maxbytes)) {
			spin_unlock(&user->lock);
			key_user_put(user);
			return (struct key *)ERR_PTR(-EDQUOT);
		}
		user->qnkeys++;
		user->qnbytes += (int)quotalen;
		spin_unlock(&user->lock);
	}

	int ret = -ENOMEM;
	auto *key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
	if (!key)
		goto no_memory;
	key->description = (char *)kmalloc(desclen, GFP_KERNEL);
	if (!key->description)
		goto free_key;
	memcpy(key->description, desc, desclen);

	atomic_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->type = type;
	key->user = user;
	key->quotalen = (u16)quotalen;
	key->datalen = (u16)type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key->flags |= 1UL << KEY_FLAG_IN_QUOTA;

	ret = security_key_alloc(key, ctx, flags);
	if (ret < 0)
		goto free_desc;

	atomic_inc(&user->nkeys);
	spin_lock(&key_serial_lock);
	key_serial_insert(&key_serial_tree, key, key_draw);
	spin_unlock(&key_serial_lock);
	return key;

free_desc:
	kfree(key->description);
free_key:
	kmem_cache_free(key_jar, key);
no_memory:
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		user->qnkeys--;
		user->qnbytes -= (int)quotalen;
		spin_unlock(&user->lock);
	}
	key_user_put(user);
	return (struct key *)ERR_PTR(ret);
}
EXPORT_SYMBOL(key_alloc);

int key_payload_reserve(struct key *key, size_t datalen)
{
	if (datalen > 0xffff)
		return -EDQUOT;
	int delta = (int)datalen - key->datalen;
	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		int maxkeys, maxbytes, sum;
		key_limits(key->user->uid, &maxkeys, &maxbytes);
		spin_lock(&key->user->lock);
		if (delta > 0 && (__builtin_add_overflow(key->user->qnbytes, delta, &sum) || sum >= maxbytes ||
				  key->quotalen + delta > 0xffff)) {
			spin_unlock(&key->user->lock);
			return -EDQUOT;
		}
		key->user->qnbytes += delta;
		key->quotalen = (u16)(key->quotalen + delta);
		spin_unlock(&key->user->lock);
	}
	key->datalen = (u16)datalen;
	return 0;
}
EXPORT_SYMBOL(key_payload_reserve);

int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey)
{
	int ret = -EBUSY, awaken = 0;
	if (keyring)
		down_write(&keyring->sem);
	mutex_lock(&key_construction_mutex);
	if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
		ret = key->type->instantiate(key, data, datalen);
		if (ret == 0) {
			atomic_inc(&key->user->nikeys);
			set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
			if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
				awaken = 1;
			if (keyring)
				ret = key_link_locked(keyring, key);
			if (authkey)
				key_revoke(authkey);
		}
	}
	mutex_unlock(&key_construction_mutex);
	if (keyring)
		up_write(&keyring->sem);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}
EXPORT_SYMBOL(key_instantiate_and_link);

int key_negate_and_link(struct key *key, unsigned timeout, struct key *keyring, struct key *authkey)
{
	int ret = -EBUSY, awaken = 0;
	if (keyring)
		down_write(&keyring->sem);
	mutex_lock(&key_construction_mutex);
	if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
		atomic_inc(&key->user->nikeys);
		set_bit(KEY_FLAG_NEGATIVE, &key->flags);
		set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
		key->expiry = (long)get_seconds() + timeout;
		if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
			awaken = 1;
		ret = 0;
		if (keyring)
			ret = key_link_locked(keyring, key);
		if (authkey)
			key_revoke(authkey);
	}
	mutex_unlock(&key_construction_mutex);
	if (keyring)
		up_write(&keyring->sem);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}
EXPORT_SYMBOL(key_negate_and_link);

static int __key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret = key_task_permission(key_ref, current, KEY_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EEXIST;
	down_write(&key->sem);
	ret = key->type->update(key, payload, plen);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	up_write(&key->sem);
	return ret;
}

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	struct key_type *ktype = key_type_lookup(type);
	if (IS_ERR(ktype))
		return (key_ref_t)ERR_PTR(-ENODEV);

	key_ref_t key_ref;
	if (!ktype->match || !ktype->instantiate) {
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		goto out;
	}
	if (keyring->type != &key_type_keyring) {
		key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
		goto out;
	}
	down_write(&keyring->sem);
	if (int ret = key_task_permission(keyring_ref, current, KEY_WRITE); ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto out_unlock;
	}
	if (ktype->update) {
		key_ref = keyring_search_one(keyring_ref, ktype, description, 0);
		if (!IS_ERR(key_ref)) {
			up_write(&keyring->sem);
			key_type_put(ktype);
			int ret = __key_update(key_ref, payload, plen);
			if (ret < 0) {
				key_put(key_ref_to_ptr(key_ref));
				return (key_ref_t)ERR_PTR(ret);
			}
			return key_ref;
		}
	}
	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
		perm |= KEY_USR_VIEW | KEY_USR_SEARCH | KEY_USR_LINK | KEY_USR_SETATTR;
		if (ktype->read)
			perm |= KEY_POS_READ | KEY_USR_READ;
		if (ktype == &key_type_keyring || ktype->update)
			perm |= KEY_USR_WRITE;
	}
	{
		struct key *key = key_alloc(ktype, description, current->fsuid, current->fsgid, current, perm, flags);
		if (IS_ERR(key)) {
			key_ref = (key_ref_t)key;
			goto out_unlock;
		}
		// The keyring's sem is held already, so link by hand.
		int ret = -EBUSY, awaken = 0;
		mutex_lock(&key_construction_mutex);
		if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			ret = ktype->instantiate(key, payload, plen);
			if (ret == 0) {
				atomic_inc(&key->user->nikeys);
				set_bit(KEY_FLAG_INSTANTIATED, &key->flags);
				awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);
				ret = key_link_locked(keyring, key);
			}
		}
		mutex_unlock(&key_construction_mutex);
		if (awaken)
			wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
		if (ret < 0) {
			key_put(key);
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto out_unlock;
		}
		key_ref = make_key_ref(key, is_key_possessed(keyring_ref));
	}
out_unlock:
	up_write(&keyring->sem);
out:
	key_type_put(ktype);
	return key_ref;
}
EXPORT_SYMBOL(key_create_or_update);

int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	int ret = key_task_permission(key_ref, current, KEY_WRITE);
	if (ret < 0)
		return ret;
	if (!key->type->update)
		return -EOPNOTSUPP;
	down_write(&key->sem);
	ret = key->type->update(key, payload, plen);
	if (ret == 0)
		clear_bit(KEY_FLAG_NEGATIVE, &key->flags);
	up_write(&key->sem);
	return ret;
}
EXPORT_SYMBOL(key_update);

void key_revoke(struct key *key)
{
	down_write(&key->sem);
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
		key->type->revoke(key);
	up_write(&key->sem);
}
EXPORT_SYMBOL(key_revoke);

struct key *key_get(struct key *key)
{
	if (key)
		atomic_inc(&key->usage);
	return key;
}

void key_put(struct key *key)
{
	if (key && atomic_dec_and_test(&key->usage))
		schedule_work(&key_cleanup_task);
}
EXPORT_SYMBOL(key_put);

// Destroys every unreferenced key, one per pass over the tree.
static void key_cleanup(struct work_struct *)
{
	for (;;) {
		struct key *key = nullptr;
		spin_lock(&key_serial_lock);
		for (struct rb_node *n = rb_first(&key_serial_tree); n; n = rb_next(n)) {
			auto *k = rb_entry(n, struct key, serial_node);
			if (atomic_read(&k->usage) == 0) {
				key = k;
				break;
			}
		}
		if (!key) {
			spin_unlock(&key_serial_lock);
			return;
		}
		rb_erase(&key->serial_node, &key_serial_tree);
		spin_unlock(&key_serial_lock);

		security_key_free(key);
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			spin_lock(&key->user->lock);
			key->user->qnkeys--;
			key->user->qnbytes -= key->quotalen;
			spin_unlock(&key->user->lock);
		}
		atomic_dec(&key->user->nkeys);
		if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags))
			atomic_dec(&key->user->nikeys);
		key_user_put(key->user);
		if (key->type->destroy && !test_bit(KEY_FLAG_DEAD, &key->flags))
			key->type->destroy(key);
		kfree(key->description);
		kmem_cache_free(key_jar, key);
	}
}

struct key *key_lookup(key_serial_t id)
{
	spin_lock(&key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node;
	struct key *key = nullptr;
	while (n) {
		auto *k = rb_entry(n, struct key, serial_node);
		if (id < k->serial) {
			n = n->rb_left;
		} else if (id > k->serial) {
			n = n->rb_right;
		} else {
			key = k;
			break;
		}
	}
	if (!key || atomic_read(&key->usage) == 0 || test_bit(KEY_FLAG_DEAD, &key->flags) ||
	    key->type == &key_type_dead) {
		spin_unlock(&key_serial_lock);
		return (struct key *)ERR_PTR(-ENOKEY);
	}
	atomic_inc(&key->usage);
	spin_unlock(&key_serial_lock);
	return key;
}

int key_validate(struct key *key)
{
	if (!key)
		return 0;
	if (test_bit(KEY_FLAG_REVOKED, &key->flags) || test_bit(KEY_FLAG_DEAD, &key->flags))
		return -EKEYREVOKED;
	if (key->expiry && (long)get_seconds() >= key->expiry)
		return -EKEYEXPIRED;
	return 0;
}
EXPORT_SYMBOL(key_validate);

int key_task_permission(const key_ref_t key_ref, struct task_struct *ctx, key_perm_t perm)
{
	struct key *key = key_ref_to_ptr(key_ref);
	bool in_group = false;
	if (key->uid != ctx->fsuid && key->gid != (u32)-1 && (key->perm & KEY_GRP_ALL)) {
		in_group = key->gid == ctx->fsgid;
		if (!in_group) {
			spin_guard g(ctx->alloc_lock);
			in_group = ctx->group_info && groups_search(ctx->group_info, key->gid);
		}
	}
	u32 kperm = key_perm_mask(key->perm, key->uid, key->gid, ctx->fsuid, in_group, is_key_possessed(key_ref));
	if ((kperm & perm & KEY_ALL) != perm)
		return -EACCES;
	return security_key_permission(key, ctx, perm);
}
EXPORT_SYMBOL(key_task_permission);

void key_init(void)
{
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	list_add_tail(&key_type_keyring.link, &key_types_list);
	list_add_tail(&key_type_dead.link, &key_types_list);
	list_add_tail(&key_type_user.link, &key_types_list);
	rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
	rb_insert_color(&root_key_user.node, &key_user_tree);
}
EXTERN_C_END
