// IPC namespaces in the running kernel: a new one counts in nr_ipc_ns and
// halves the automatic msgmni of the boot namespace until it is released;
// a hand-set msgmni stays put.
#include <quarn/err.h>
#include <quarn/ipc_namespace.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>

namespace {

void namespace_counts_and_msgmni(struct ktest *t)
{
	int before = atomic_read(&nr_ipc_ns);
	int boot_msgmni = init_ipc_ns.msg_ctlmni;
	KEXPECT_EQ(t, init_ipc_ns.auto_msgmni, 1);
	struct ipc_namespace *ns = copy_ipcs(CLONE_NEWIPC, &init_ipc_ns);
	KEXPECT(t, !IS_ERR(ns));
	if (IS_ERR(ns))
		return;
	KEXPECT(t, ns != &init_ipc_ns);
	KEXPECT_EQ(t, atomic_read(&nr_ipc_ns), before + 1);
	KEXPECT_EQ(t, ns->msg_ctlmni, init_ipc_ns.msg_ctlmni);
	if (boot_msgmni > 32)
		KEXPECT(t, init_ipc_ns.msg_ctlmni < boot_msgmni);
	KEXPECT_EQ(t, ns->ids[IPC_SHM_IDS].in_use, 0);
	KEXPECT_EQ(t, ns->shm_ctlmni, 4096);
	KEXPECT_EQ(t, ns->sem_ctls[2], 32);
	// A hand-set value leaves the chain and stays through the release.
	unregister_ipcns_notifier(ns);
	ns->msg_ctlmni = 7;
	put_ipc_ns(ns);
	KEXPECT_EQ(t, atomic_read(&nr_ipc_ns), before);
	KEXPECT_EQ(t, init_ipc_ns.msg_ctlmni, boot_msgmni);
}

void plain_copy_shares(struct ktest *t)
{
	struct ipc_namespace *ns = copy_ipcs(0, &init_ipc_ns);
	KEXPECT(t, ns == &init_ipc_ns);
	put_ipc_ns(ns);
}

} // namespace

KTEST_SUITE(ipc, "ipc", KTEST_LATE,
	    {"a new namespace counts and shares msgmni until released", namespace_counts_and_msgmni},
	    {"a copy without CLONE_NEWIPC shares the namespace", plain_copy_shares});
