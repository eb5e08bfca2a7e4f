// User namespaces: each has a hash of per-user records and a root user of
// its own.
#include <quarn/user_namespace.h>
#include <quarn/user.h>
#include <quarn/sched.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/slab.h>

// A fresh namespace, with the caller moved to its record of the caller's uid.
static struct user_namespace *clone_user_ns(void)
{
	auto *ns = static_cast<struct user_namespace *>(kmalloc(sizeof(struct user_namespace), GFP_KERNEL));
	if (!ns)
		return static_cast<struct user_namespace *>(ERR_PTR(-ENOMEM));
	kref_init(&ns->kref);
	for (auto &chain : ns->uidhash_table)
		INIT_HLIST_HEAD(&chain);
	ns->root_user = alloc_uid(ns, 0);
	if (!ns->root_user) {
		kfree(ns);
		return static_cast<struct user_namespace *>(ERR_PTR(-ENOMEM));
	}
	struct user_struct *new_user = alloc_uid(ns, current->uid);
	if (!new_user) {
		free_uid(ns->root_user);
		kfree(ns);
		return static_cast<struct user_namespace *>(ERR_PTR(-ENOMEM));
	}
	// At clone this is the parent; the child keeps the record it was
	// copied with.
	switch_uid(new_user);
	return ns;
}

extern "C" struct user_namespace *copy_user_ns(unsigned long flags, struct user_namespace *old)
{
	kref_get(&old->kref);
	if (!(flags & CLONE_NEWUSER))
		return old;
	struct user_namespace *ns = clone_user_ns();
	put_user_ns(old);
	return ns;
}
EXPORT_SYMBOL(copy_user_ns);

extern "C" void free_user_ns(struct kref *kref)
{
	struct user_namespace *ns = container_of(kref, struct user_namespace, kref);
	// A record still held elsewhere is unhashed here and freed by its
	// last holder.
	release_uids(ns);
	kfree(ns);
}
EXPORT_SYMBOL(free_user_ns);
