// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/ipc_namespace.h>
#include <quarn/sem.h>

extern "C" {

// The IPC namespace (IPC code): one record, held for the life of the system.
struct ipc_namespace init_ipc_ns = {.kref = {ATOMIC_INIT(1)}};
// Copying the IPC namespace: no objects exist yet, so every set shares the one record.
struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns)
{
	kref_get(&ns->kref);
	return ns;
}
// Dropping an IPC namespace: the one record is never freed.
static void keep_ipc_ns(struct kref *kref) {}
void put_ipc_ns(struct ipc_namespace *ns) { kref_put(&ns->kref, keep_ipc_ns); }

// Semaphore undo lists (System V semaphores): no set exists, so no child needs a list.
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk) { return 0; }
// Semaphore undo lists: no task holds one, nothing to apply.
void exit_sem(struct task_struct *tsk) {}

} // extern "C"
