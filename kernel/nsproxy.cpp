// Namespace records: the boot set, and the copies that clone and unshare
// make of a task's set.
#include <quarn/nsproxy.h>
#include <quarn/utsname.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>

// The boot task's, and every kernel thread's after daemonize.
struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns = &init_pid_ns,
	.user_ns = &init_user_ns,
	.net_ns = nullptr,
};
