#pragma once
// The set of namespaces a task sees, one record shared by every task with
// the same set: fork takes a reference, a change builds a new record.
// A shared record never changes; readers of a task's record hold RCU.
#include <quarn/atomic.h>
#include <quarn/compiler.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct user_namespace;
struct net_namespace;
struct fs_struct;
struct task_struct;

struct nsproxy {
	atomic_t count; // one per task, plus temporary holders
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns; // none until the root is mounted
	struct pid_namespace *pid_ns; // not counted: there is only one
	struct user_namespace *user_ns;
	struct net_namespace *net_ns;
};

// The namespace flags of clone and unshare (CLONE_NEWPID only for clone).
#define CLONE_NAMESPACE_FLAGS 0x7c020000ul
#define UNSHARE_NAMESPACE_FLAGS 0x5c020000ul

EXTERN_C_BEGIN
extern struct nsproxy init_nsproxy;

// At fork: the child shares tsk's record (with a reference) or gets new ones.
[[nodiscard]] int copy_namespaces(unsigned long flags, struct task_struct *tsk);
// A new record copied from tsk's, each namespace new or shared by flags.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct fs_struct *new_fs);
// For unshare: *new_nsp stays null when flags name no namespace.
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp,
					     struct fs_struct *new_fs);
// create_new_namespaces over current without the privilege checks.
[[nodiscard]] int copy_current_namespaces(unsigned long flags, struct nsproxy **new_nsp,
					  struct fs_struct *new_fs);
// Installs new (may be null) and drops the old record; may sleep.
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
int nsproxy_cache_init(void);
EXTERN_C_END

static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (atomic_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
