// Per-connection packet and byte counters, kept in an extension.
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/netfilter.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>

// Registers a connection extension holding one packet and byte counter for each direction, and
// offers the flag nf_ct_acct as a sysctl and a module parameter. The flag is read when a
// connection is created, so changing it leaves existing connections with or without counters as
// before.
#define MODULE_PARAM_PREFIX "nf_conntrack."
#include <quarn/moduleparam.h>

EXTERN_C_BEGIN
int nf_ct_acct;
EXPORT_SYMBOL(nf_ct_acct);
EXTERN_C_END

module_param_call(acct, param_set_bool, param_get_bool, &nf_ct_acct, 0644);

static struct conntrack_ext_type acct_extend = {
	.id = NF_CT_EXT_ACCT,
	.len = sizeof(struct conntrack_counter[CT_DIR_MAX]),
	.align = alignof(struct conntrack_counter),
};

static struct ctl_table_header *acct_sysctl_header;
static struct ctl_table acct_sysctl_table[] = {
	{.procname = "nf_conntrack_acct", .data = &nf_ct_acct, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

EXTERN_C_BEGIN
int seq_print_acct(struct seq_file *s, const struct nf_conn *ct, int dir)
{
	// Null when the connection was created without counters; nothing is printed then and the
	// result is 0.
	const struct conntrack_counter *acct = nf_conn_acct_find(ct);
	if (!acct)
		return 0;
	return seq_printf(s, "packets=%llu bytes=%llu ", (unsigned long long)acct[dir].packets,
			  (unsigned long long)acct[dir].bytes);
}
EXPORT_SYMBOL(seq_print_acct);

int conntrack_acct_init(void)
{
	if (int err = nf_ct_extend_register(&acct_extend); err) {
		printk(KERN_ERR "nf_conntrack_acct: Unable to register extension\n");
		return err;
	}
	acct_sysctl_header = register_net_sysctl_rotable(nf_net_netfilter_sysctl_path, acct_sysctl_table);
	if (!acct_sysctl_header) {
		// Undoes the registration above, so that a failed start leaves nothing registered.
		nf_ct_extend_unregister(&acct_extend);
		printk(KERN_ERR "nf_conntrack_acct: can't register to sysctl.\n");
		return -ENOMEM;
	}
	return 0;
}

void conntrack_acct_fini(void)
{
	// Reverse order of conntrack_acct_init: the switch goes before the extension it governs.
	unregister_sysctl_table(acct_sysctl_header);
	nf_ct_extend_unregister(&acct_extend);
}
EXTERN_C_END
