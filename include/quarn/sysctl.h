#pragma once
// Sysctl rows and the value handlers that turn a row's variable into text
// for /proc/sys and back. The registry itself comes with the sysctl tree.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct file;
struct ctl_table;
struct ctl_table_header;

// (row, write flag, file, user buffer, length, position) -> 0 or a negated
// error; the length comes back as the bytes consumed or produced.
typedef int proc_handler_t(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos);
typedef int ctl_handler_t(struct ctl_table *table, int *name, int nlen, void *oldval, size_t *oldlenp,
			void *newval, size_t newlen);

struct ctl_table {
	int ctl_name;
	const char *procname;
	void *data;
	int maxlen;
	unsigned int mode;
	struct ctl_table *child;
	struct ctl_table *parent;
	proc_handler_t *proc_handler;
	ctl_handler_t *strategy;
	void *extra1; // lower bound(s)
	void *extra2; // upper bound(s)
};

EXTERN_C_BEGIN
// A counted hold on a table header that /proc/sys inodes keep; the last
// put frees a header already unregistered.
void sysctl_head_get(struct ctl_table_header *head);
void sysctl_head_put(struct ctl_table_header *head);
[[nodiscard]] int proc_dointvec(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
		  long long *ppos);
[[nodiscard]] int proc_dointvec_minmax(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			 long long *ppos);
EXTERN_C_END
