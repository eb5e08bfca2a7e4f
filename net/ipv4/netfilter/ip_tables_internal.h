#pragma once
// What the files of the IPv4 rule engine share.
#include <quarn/ip_tables.h>
#include <quarn/netfilter.h>

static inline struct ipt_rule_match *ipt_match_at(struct ipt_rule_entry *e, unsigned int off)
{
	return (struct ipt_rule_match *)((char *)e + off);
}

// All 84 bytes of header conditions are zero.
static inline bool ipt_entry_unconditional(const struct ipt_rule_entry *e)
{
	const unsigned char *p = (const unsigned char *)e;
	for (unsigned int i = 0; i < IPT_ENTRY_CONDITIONS; i++)
		if (p[i])
			return false;
	return true;
}

// A replace request's blob of size bytes lies within the option's length.
static inline bool ipt_blob_fits(int len, unsigned int header, unsigned int size)
{
	return len >= 0 && (u64)len >= (u64)header + size;
}

static inline bool ipt_is_standard(const struct ipt_rule_target *t) { return !xt_ext_target(t)->target; }

EXTERN_C_BEGIN
// Flags, inversions, and the matches and target inside the entry: 0 or -EINVAL.
// align: 8 in the kernel's layout, 4 in a 32-bit blob.
int ipt_check_rule_header(const void *entry, unsigned int align);
// Sizes, hooks and chains of a blob (no extension resolved yet).
int ipt_check_layout(const char *name, unsigned int served_hooks, struct xt_table_info *newinfo, void *entry0,
		     unsigned int size, unsigned int number, const unsigned int *hook_entries,
		     const unsigned int *hook_policys);
// Resolves and checks every match and target; on failure nothing stays held.
int ipt_check_entries(void *base, unsigned int size, const char *table);
void ipt_copy_to_all_cpus(struct xt_table_info *newinfo, const void *entry0);
// This processor's copy of a rule set.
void *ipt_local_copy(struct xt_table_info *info);
// Counters of every rule summed over all copies, in blob order.
void ipt_sum_counters(const struct xt_table_info *info, struct ipt_counter_record *out);
// The rule set of a new table or replace; the sockopt and compat paths share it.
int ipt_commit_replace(struct net_namespace *net, const char *name, unsigned int served_hooks,
		       unsigned int num_counters, struct xt_table_info *newinfo, user_out<char> counters);
int ipt_compat_set_replace(struct net_namespace *net, user_in<char> user, int len);
int ipt_compat_get_info_sizes(struct xt_table_info *info, struct ipt_table_summary *reply);
// The rules in the 32-bit layout; size is the caller's idea of their size.
int ipt_compat_get_entries(struct xt_table *table, unsigned int size, user_out<char> dst);
void ipt_standard_compat_from_user(void *dst, const void *src);
int ipt_standard_compat_to_user(user_out<char> dst, const void *src);
extern struct xt_match ipt_icmp_match;
extern struct netfilter_sockopt ipt_sockopts;
// The engine's start-up: its /proc files, targets, "icmp" and options.
int ip_tables_init(void);
EXTERN_C_END
