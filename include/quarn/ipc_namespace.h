#pragma once
// The System V IPC namespace: the identifier sets of messages, semaphores
// and shared memory that a set of tasks shares, with their tunables.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/idr.h>
#include <quarn/kref.h>
#include <quarn/notifier.h>
#include <quarn/rwsem.h>
#include <quarn/types.h>

// One id table per kind and namespace.
struct ipc_ids {
	int in_use;
	u16 seq; // what the next object gets
	u16 seq_max;
	struct rwsem rw_mutex; // "&ids->rw_mutex"; before any object's lock
	struct idr ipcs_idr; // index -> kern_ipc_perm, read under RCU
};

#define IPC_SEM_IDS 0
#define IPC_MSG_IDS 1
#define IPC_SHM_IDS 2

struct ipc_namespace {
	struct kref kref;
	struct ipc_ids ids[3];
	int sem_ctls[4]; // semmsl, semmns, semopm, semmni
	int used_sems;
	int msg_ctlmax;
	int msg_ctlmnb;
	int msg_ctlmni;
	atomic_t msg_bytes;
	atomic_t msg_hdrs;
	int auto_msgmni;
	size_t shm_ctlmax;
	size_t shm_ctlall;
	int shm_ctlmni;
	// Pages in all segments: 64 bits, so a sum of huge sizes cannot wrap.
	u64 shm_tot;
	struct notifier_block ipcns_nb;
};

EXTERN_C_BEGIN
extern struct ipc_namespace init_ipc_ns;
extern atomic_t nr_ipc_ns;
// A new namespace with CLONE_NEWIPC, else ns with a reference; or an error pointer.
struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns);
void free_ipc_ns(struct kref *kref);
void put_ipc_ns(struct ipc_namespace *ns);
static inline struct ipc_namespace *get_ipc_ns(struct ipc_namespace *ns)
{
	kref_get(&ns->kref);
	return ns;
}
void recompute_msgmni(struct ipc_namespace *ns);
int register_ipcns_notifier(struct ipc_namespace *ns);
int cond_register_ipcns_notifier(struct ipc_namespace *ns);
void unregister_ipcns_notifier(struct ipc_namespace *ns);
int ipcns_notify(unsigned long event);
EXTERN_C_END
