// IPC namespaces: the boot namespace, copies at clone, release, and the
// automatic sizing of msgmni that every namespace's creation and removal
// redoes.
#include "ids.h"
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/sysinfo.h>

extern "C" {

// Two references: the boot tasks' proxy and one that is never dropped.
struct ipc_namespace init_ipc_ns = {.kref = {ATOMIC_INIT(2)}};
// Starts at 1 for the boot namespace. It is the divisor in msgmni_for, so it must not be 0 when a
// recomputation runs.
atomic_t nr_ipc_ns = ATOMIC_INIT(1);

static BLOCKING_NOTIFIER_HEAD(ipcns_chain);

#define IPCNS_MEMCHANGED 1
#define IPCNS_CREATED 2
#define IPCNS_REMOVED 3

void recompute_msgmni(struct ipc_namespace *ns)
{
	struct sysinfo i;
	si_meminfo(&i);
	// With 262144 pages of 4096 bytes and no high memory, one namespace gets 2048 queues and two
	// get 1024 each.
	ns->msg_ctlmni = msgmni_for(i.totalram, i.totalhigh, i.mem_unit, atomic_read(&nr_ipc_ns));
}

static int ipcns_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	struct ipc_namespace *ns = container_of(self, struct ipc_namespace, ipcns_nb);
	if (action == IPCNS_MEMCHANGED || action == IPCNS_CREATED || action == IPCNS_REMOVED)
		recompute_msgmni(ns);
	return NOTIFY_OK;
}

int register_ipcns_notifier(struct ipc_namespace *ns)
{
	ns->ipcns_nb = {.notifier_call = ipcns_callback, .next = nullptr, .priority = 0};
	int rc = blocking_notifier_chain_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

int cond_register_ipcns_notifier(struct ipc_namespace *ns)
{
	// Unlike register_ipcns_notifier, this leaves the next pointer alone, as the block may already
	// be linked in the chain.
	ns->ipcns_nb.notifier_call = ipcns_callback;
	ns->ipcns_nb.priority = 0;
	int rc = blocking_notifier_chain_cond_register(&ipcns_chain, &ns->ipcns_nb);
	if (!rc)
		ns->auto_msgmni = 1;
	return rc;
}

// Also called for a namespace already off the chain, as when msgmni was set by hand before
// release, so the result is ignored.
void unregister_ipcns_notifier(struct ipc_namespace *ns)
{
	(void)blocking_notifier_chain_unregister(&ipcns_chain, &ns->ipcns_nb);
	ns->auto_msgmni = 0;
}

int ipcns_notify(unsigned long event) { return blocking_notifier_call_chain(&ipcns_chain, event, nullptr); }

struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns)
{
	BUG_ON(!ns);
	// Without CLONE_NEWIPC this reference goes to the caller. Otherwise it is dropped again once
	// the new namespace is built.
	get_ipc_ns(ns);
	if (!(flags & CLONE_NEWIPC))
		return ns;
	auto *fresh = static_cast<struct ipc_namespace *>(kzalloc(sizeof(struct ipc_namespace), GFP_KERNEL));
	if (!fresh) {
		put_ipc_ns(ns);
		return (struct ipc_namespace *)ERR_PTR(-ENOMEM);
	}
	// Counted before msg_init_ns, whose computation of msgmni must include the new namespace.
	atomic_inc(&nr_ipc_ns);
	sem_init_ns(fresh);
	msg_init_ns(fresh);
	shm_init_ns(fresh);
	// Makes the namespaces on the chain shrink their share; the new one has computed its own and
	// joins afterwards.
	ipcns_notify(IPCNS_CREATED);
	(void)register_ipcns_notifier(fresh);
	kref_init(&fresh->kref);
	put_ipc_ns(ns);
	return fresh;
}

void free_ipc_ns(struct kref *kref)
{
	struct ipc_namespace *ns = container_of(kref, struct ipc_namespace, kref);
	// Off the chain first: a recomputation must not reach a freed record.
	unregister_ipcns_notifier(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	kfree(ns);
	// Lowered before the notification, so the remaining namespaces divide memory by the new count.
	atomic_dec(&nr_ipc_ns);
	ipcns_notify(IPCNS_REMOVED);
}

void put_ipc_ns(struct ipc_namespace *ns) { kref_put(&ns->kref, free_ipc_ns); }

void sem_init(void);
void msg_init(void);
void shm_init(void);

static int ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	(void)register_ipcns_notifier(&init_ipc_ns);
	return 0;
}
device_initcall(ipc_init);

} // extern "C"
