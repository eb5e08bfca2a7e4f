// Namespace records: the boot set, and the copies that clone and unshare
// make of a task's set.
#include <quarn/nsproxy.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/ipc_namespace.h>
#include <quarn/mnt_namespace.h>
#include <quarn/pid_namespace.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/user_namespace.h>
#include <quarn/utsname.h>
#include <net/net_namespace.h>

// The boot task's, and every kernel thread's after daemonize.
struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns = &init_pid_ns,
	.user_ns = &init_user_ns,
	.net_ns = &init_net,
};

// Filled in by nsproxy_cache_init; create_new_namespaces cannot allocate a record before that has
// run.
static struct kmem_cache *nsproxy_cachep;

extern "C" {

// Returns the new record or an ERR_PTR, never null, and leaves tsk->nsproxy as it was: installing
// the result is the caller's step.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk, struct fs_struct *new_fs)
{
	struct nsproxy *old = tsk->nsproxy;
	auto *ns = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	long err;
	if (!ns)
		return static_cast<struct nsproxy *>(ERR_PTR(-ENOMEM));
	*ns = *old;
	// The struct copy also brought over the old record's count. The new one has a single holder,
	// the caller, so an old count of 3 must not carry over.
	atomic_set(&ns->count, 1);

	// Each copy that succeeds adds one undo step, and the labels below run them in reverse. A
	// failed IPC copy, for example, jumps to put_uts, which drops the uts and mount namespaces and
	// then the record.
	ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, new_fs);
	if (IS_ERR(ns->mnt_ns)) {
		err = PTR_ERR(ns->mnt_ns);
		goto free_ns;
	}
	ns->uts_ns = copy_utsname(flags, old->uts_ns);
	if (IS_ERR(ns->uts_ns)) {
		err = PTR_ERR(ns->uts_ns);
		goto put_mnt;
	}
	ns->ipc_ns = copy_ipcs(flags, old->ipc_ns);
	if (IS_ERR(ns->ipc_ns)) {
		err = PTR_ERR(ns->ipc_ns);
		goto put_uts;
	}
	// There is one pid namespace and no second can be made.
	if (flags & CLONE_NEWPID) {
		err = -EINVAL;
		goto put_ipc;
	}
	ns->user_ns = copy_user_ns(flags, old->user_ns);
	if (IS_ERR(ns->user_ns)) {
		err = PTR_ERR(ns->user_ns);
		goto put_ipc;
	}
	ns->net_ns = copy_net_ns(flags, old->net_ns);
	if (IS_ERR(ns->net_ns)) {
		err = PTR_ERR(ns->net_ns);
		goto put_user;
	}
	return ns;

put_user:
	put_user_ns(ns->user_ns);
put_ipc:
	put_ipc_ns(ns->ipc_ns);
put_uts:
	put_uts_ns(ns->uts_ns);
put_mnt:
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
// The record goes straight back to the cache, not through free_nsproxy: fields not yet replaced
// still hold the old set's pointers, and a failed one holds an error value, so neither may be put.
free_ns:
	kmem_cache_free(nsproxy_cachep, ns);
	return static_cast<struct nsproxy *>(ERR_PTR(err));
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old = tsk->nsproxy;
	int err = 0;
	if (!old)
		return 0;
	// Taken before any test, so each later exit either leaves this reference to the child or drops
	// it at out.
	get_nsproxy(old);
	if (!(flags & CLONE_NAMESPACE_FLAGS))
		return 0; // the child keeps the reference just taken

	if (!capable(CAP_SYS_ADMIN)) {
		err = -EPERM;
		goto out;
	}
	// A new IPC namespace cannot share semaphore undo state.
	if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM)) {
		err = -EINVAL;
		goto out;
	}
	if (struct nsproxy *ns = create_new_namespaces(flags, tsk, tsk->fs); IS_ERR(ns))
		err = PTR_ERR(ns);
	else
		tsk->nsproxy = ns;
out:
	put_nsproxy(old);
	return err;
}

int copy_current_namespaces(unsigned long flags, struct nsproxy **new_nsp, struct fs_struct *new_fs)
{
	struct nsproxy *ns = create_new_namespaces(flags, current, new_fs ? new_fs : current->fs);
	if (IS_ERR(ns))
		return PTR_ERR(ns);
	*new_nsp = ns;
	return 0;
}

// With no namespace flag set, *new_nsp is not written, so the caller must initialise it. After a
// failed copy it holds an error pointer, not null.
int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp, struct fs_struct *new_fs)
{
	if (!(flags & UNSHARE_NAMESPACE_FLAGS))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// An unshared fs moves onto the new mount tree in place.
	*new_nsp = create_new_namespaces(flags, current, new_fs ? new_fs : current->fs);
	return IS_ERR(*new_nsp) ? PTR_ERR(*new_nsp) : 0;
}

// For a record whose last reference is gone. The pid_ns pointer was copied without taking a
// reference, so none is dropped here.
void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->user_ns)
		put_user_ns(ns->user_ns);
	put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

// Takes over the caller's reference to new_ns, which may be null for an exiting task. The new
// pointer is published before the old count drops, so that later readers cannot pick up a set
// about to be freed. Dropping the last reference waits for a grace period, so the caller must be
// able to sleep.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns)
{
	struct nsproxy *old = tsk->nsproxy;
	rcu_assign_pointer(tsk->nsproxy, new_ns);
	// Readers under RCU may still hold the old set.
	if (old && atomic_dec_and_test(&old->count)) {
		synchronize_rcu();
		free_nsproxy(old);
	}
}

void exit_task_namespaces(struct task_struct *tsk) { switch_task_namespaces(tsk, nullptr); }

int nsproxy_cache_init(void)
{
	// SLAB_PANIC makes a failed creation fatal, so the result needs no check.
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 8, SLAB_PANIC, nullptr);
	return 0;
}

} // extern "C"

device_initcall(nsproxy_cache_init);
