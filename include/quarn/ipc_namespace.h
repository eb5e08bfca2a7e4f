#pragma once
// The System V IPC namespace: the identifier sets of messages, semaphores
// and shared memory that a set of tasks shares.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/kref.h>

struct ipc_namespace {
	struct kref kref;
};

EXTERN_C_BEGIN
extern struct ipc_namespace init_ipc_ns;
// A new namespace with CLONE_NEWIPC, else ns with a reference; or an error pointer.
struct ipc_namespace *copy_ipcs(unsigned long flags, struct ipc_namespace *ns);
void put_ipc_ns(struct ipc_namespace *ns);
EXTERN_C_END
