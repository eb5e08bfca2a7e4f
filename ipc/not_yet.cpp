// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/ipc_namespace.h>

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

} // extern "C"
