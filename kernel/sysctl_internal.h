#pragma once
// What the registry and the kernel's tables share.
#include <quarn/sysctl.h>

EXTERN_C_BEGIN
// The kernel's root table and the static header that holds it.
extern struct ctl_table root_table[];
extern struct ctl_table_header root_table_header;
// kernel.cad_pid: the process ctrl-alt-del signals, in the caller's ids.
[[nodiscard]] int proc_cad_pid_handler(struct ctl_table *table, int write, struct file *filp, void *buffer,
				       size_t *lenp, long long *ppos);
EXTERN_C_END
