// Per-user records, found through the hash of the user namespace they
// belong to. One lock guards the chains of every namespace; the counts are
// atomic, so only creation and the last release take it.
#include <quarn/user.h>
#include <quarn/key.h>
#include <quarn/user_namespace.h>
#include <quarn/sched.h>
#include <quarn/nsproxy.h>
#include <quarn/export.h>
#include <quarn/gfp.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/signal.h>
#include <asm/irqflags.h>

// Never freed: the boot task and every kernel thread hold it.
constinit struct user_struct root_user = {
	.count = ATOMIC_INIT(1),
	.processes = ATOMIC_INIT(1),
};

constinit struct user_namespace init_user_ns = {
	.kref = {ATOMIC_INIT(2)},
	.uidhash_table = {},
	.root_user = &root_user,
};
EXPORT_SYMBOL(init_user_ns);

static struct kmem_cache *uid_cachep;
static DEFINE_IRQ_SPINLOCK(uidhash_lock); // the last reference may go in an RCU callback

static struct hlist_head *uidhashentry(struct user_namespace *ns, unsigned int uid)
{
	return &ns->uidhash_table[(uid + (uid >> UIDHASH_BITS)) & (UIDHASH_SZ - 1)];
}

// Under uidhash_lock; a match gains a reference.
static struct user_struct *uid_hash_find(unsigned int uid, struct hlist_head *chain)
{
	struct user_struct *user;
	struct hlist_node *h;
	hlist_for_each_entry(user, h, chain, uidhash_node) {
		if (user->uid == uid) {
			atomic_inc(&user->count);
			return user;
		}
	}
	return nullptr;
}

// A task past exit_task_namespaces has no set; it looks in the first one.
extern "C" struct user_namespace *current_user_ns(void)
{
	return current->nsproxy ? current->nsproxy->user_ns : &init_user_ns;
}

extern "C" struct user_struct *find_user(unsigned int uid)
{
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *ret = uid_hash_find(uid, uidhashentry(current_user_ns(), uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return ret;
}

static void free_user(struct user_struct *up)
{
	key_put(up->uid_keyring);
	key_put(up->session_keyring);
	kmem_cache_free(uid_cachep, up);
}

extern "C" void free_uid(struct user_struct *up)
{
	if (!up)
		return;
	if (atomic_add_unless(&up->count, -1, 1))
		return;
	{
		irqsave_guard g(uidhash_lock);
		if (!atomic_dec_and_test(&up->count))
			return;
		hlist_del_init(&up->uidhash_node);
	}
	free_user(up);
}

extern "C" struct user_struct *alloc_uid(struct user_namespace *ns, unsigned int uid)
{
	struct hlist_head *chain = uidhashentry(ns, uid);
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *up = uid_hash_find(uid, chain);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	if (up)
		return up;

	struct user_struct *fresh = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!fresh)
		return nullptr;
	fresh->uid = uid;
	atomic_set(&fresh->count, 1);

	// Another task may have made the same uid meanwhile: one record wins.
	spin_lock_irqsave(&uidhash_lock, flags);
	up = uid_hash_find(uid, chain);
	if (!up) {
		hlist_add_head(&fresh->uidhash_node, chain);
		up = fresh;
		fresh = nullptr;
	}
	spin_unlock_irqrestore(&uidhash_lock, flags);
	if (fresh)
		free_user(fresh);
	return up;
}

extern "C" void switch_uid(struct user_struct *new_user)
{
	struct user_struct *old_user = current->user;
	atomic_inc(&new_user->processes);
	atomic_dec(&old_user->processes);
	current->user = new_user;
	__sync_synchronize();
	// A signal being queued may have charged the old record under the
	// signal-handler lock: let it finish before the reference goes.
	if (current->sighand)
		while (spin_is_locked(&current->sighand->siglock))
			cpu_relax();
	free_uid(old_user);
}

extern "C" void release_uids(struct user_namespace *ns)
{
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	for (auto &chain : ns->uidhash_table)
		while (!hlist_empty(&chain))
			hlist_del_init(chain.first);
	spin_unlock_irqrestore(&uidhash_lock, flags);
	free_uid(ns->root_user);
}

extern "C" int __init uid_cache_init(void)
{
	// Not made: the system stops here.
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0,
				       SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	hlist_add_head(&root_user.uidhash_node, uidhashentry(&init_user_ns, 0));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return 0;
}
device_initcall(uid_cache_init);
