// The IPC tunables under /proc/sys/kernel: the rows name the boot
// namespace's fields, which every handler moves to the caller's namespace.
#include "ids.h"
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/sysctl.h>
#include <quarn/sysctl_args.h>

// Connects the IPC limits to the sysctl tree so that a read or write acts on the calling task's
// IPC namespace. The table rows hold addresses inside init_ipc_ns; a handler copies its row to the
// stack, points the copy at the caller's own field and passes it to the generic sysctl routine.
// The shared table is therefore never changed, and concurrent callers from different namespaces do
// not disturb each other. Two of the rows also steer the automatic sizing of msgmni: storing a
// value in msgmni ends it, and auto_msgmni turns it off or on.
static void *ns_field(struct ctl_table *table)
{
	// The distance of the field from the start of init_ipc_ns is the same in every namespace, so
	// adding it to the caller's base gives the matching field. This holds only for rows whose data
	// lies inside init_ipc_ns.
	char *which = static_cast<char *>(table->data);
	return which - reinterpret_cast<char *>(&init_ipc_ns) + reinterpret_cast<char *>(current_ipc_ns());
}

extern "C" {

static int proc_ipc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			     long long *ppos)
{
	struct ctl_table row = *table;
	row.data = ns_field(table);
	return proc_dointvec(&row, write, filp, buffer, lenp, ppos);
}

static int proc_ipc_doulongvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
				      size_t *lenp, long long *ppos)
{
	struct ctl_table row = *table;
	row.data = ns_field(table);
	return proc_doulongvec_minmax(&row, write, filp, buffer, lenp, ppos);
}

// A hand-written msgmni stays: the automatic recomputation stops.
static int proc_ipc_callback_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer,
				      size_t *lenp, long long *ppos)
{
	// The generic handler may change *lenp, so the old value is kept to compare with afterwards.
	// Automatic sizing ends only if a write returned 0 and left the length as it was.
	size_t lenp_bef = *lenp;
	int rc = proc_ipc_dointvec(table, write, filp, buffer, lenp, ppos);
	if (write && !rc && lenp_bef == *lenp)
		unregister_ipcns_notifier(current_ipc_ns());
	return rc;
}

static int proc_ipcauto_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer,
					size_t *lenp, long long *ppos)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ctl_table row = *table;
	// The handler stores straight into the namespace, so the old value must be read before the
	// call for a change to be noticed.
	row.data = &ns->auto_msgmni;
	size_t lenp_bef = *lenp;
	int oldval = ns->auto_msgmni;
	int rc = proc_dointvec_minmax(&row, write, filp, buffer, lenp, ppos);
	if (!write || rc || lenp_bef != *lenp || oldval == ns->auto_msgmni)
		return rc;
	// Reached only when the value really changed. Going from 0 to 1 recomputes msgmni at once
	// instead of waiting for the next event on the chain.
	if (ns->auto_msgmni) {
		recompute_msgmni(ns);
		(void)cond_register_ipcns_notifier(ns);
	} else {
		unregister_ipcns_notifier(ns);
	}
	return rc;
}

static int sysctl_ipc_data(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			   void *newval, size_t newlen)
{
	if (!table->data || !table->maxlen)
		return -ENOTDIR;
	struct ctl_table row = *table;
	row.data = ns_field(table);
	return sysctl_data(&row, name, nlen, oldval, oldlenp, newval, newlen);
}

static int sysctl_ipc_registered_data(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
				      void *newval, size_t newlen)
{
	int rc = sysctl_ipc_data(table, name, nlen, oldval, oldlenp, newval, newlen);
	if (newval && newlen && rc > 0)
		unregister_ipcns_notifier(current_ipc_ns());
	return rc;
}

} // extern "C"

// Bounds for auto_msgmni, passed by address through extra1 and extra2.
static int zero = 0, one = 1;

static constexpr struct ctl_table ipc_row(int number, const char *name, void *data, int maxlen,
					  proc_handler_t *handler, ctl_handler_t *strategy)
{
	return {.ctl_name = number, .procname = name, .data = data, .maxlen = maxlen, .mode = 0644,
		.proc_handler = handler, .strategy = strategy};
}

// The maxlen values are bytes: 8 for the two long limits, 4 for a single int and 16 for the four
// ints of sem_ctls. The empty row ends the table.
static constinit struct ctl_table ipc_kern_table[] = {
	ipc_row(KERN_SHMMAX, "shmmax", &init_ipc_ns.shm_ctlmax, 8, proc_ipc_doulongvec_minmax, sysctl_ipc_data),
	ipc_row(KERN_SHMALL, "shmall", &init_ipc_ns.shm_ctlall, 8, proc_ipc_doulongvec_minmax, sysctl_ipc_data),
	ipc_row(KERN_SHMMNI, "shmmni", &init_ipc_ns.shm_ctlmni, 4, proc_ipc_dointvec, sysctl_ipc_data),
	ipc_row(KERN_MSGMAX, "msgmax", &init_ipc_ns.msg_ctlmax, 4, proc_ipc_dointvec, sysctl_ipc_data),
	ipc_row(KERN_MSGMNI, "msgmni", &init_ipc_ns.msg_ctlmni, 4, proc_ipc_callback_dointvec,
		sysctl_ipc_registered_data),
	ipc_row(KERN_MSGMNB, "msgmnb", &init_ipc_ns.msg_ctlmnb, 4, proc_ipc_dointvec, sysctl_ipc_data),
	ipc_row(KERN_SEM, "sem", &init_ipc_ns.sem_ctls, 16, proc_ipc_dointvec, sysctl_ipc_data),
	{.ctl_name = 0, .procname = "auto_msgmni", .data = &init_ipc_ns.auto_msgmni, .maxlen = 4, .mode = 0644,
	 .proc_handler = proc_ipcauto_dointvec_minmax, .extra1 = &zero, .extra2 = &one},
	{},
};

static constinit struct ctl_table ipc_root_table[] = {
	{.ctl_name = CTL_KERN, .procname = "kernel", .mode = 0555, .child = ipc_kern_table},
	{},
};

static int ipc_sysctl_init(void)
{
	if (!register_sysctl_table(ipc_root_table))
		printk(KERN_ERR "sysctl: no memory for the IPC rows\n");
	return 0;
}
device_initcall(ipc_sysctl_init);
