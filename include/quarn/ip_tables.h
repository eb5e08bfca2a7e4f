/*
 * Rules lie in one blob and are found by byte offsets: the inline helpers go from offset to rule,
 * rule to target and standard target to verdict, and the functions below register, check and walk
 * the tables.
 */
#pragma once
// The IPv4 rule engine: tables of rules walked at the hooks they serve.
#include <quarn/ip_tables_abi.h>
#include <quarn/x_tables.h>

#define IPT_FAMILY 2

static inline struct ipt_rule_entry *ipt_entry_at(void *base, unsigned int off)
{
	// The char cast makes off count bytes, not 136-byte entries.
	return (struct ipt_rule_entry *)((char *)base + off);
}
static inline struct ipt_rule_target *ipt_target_of(struct ipt_rule_entry *e)
{
	return (struct ipt_rule_target *)((char *)e + e->target_start);
}
static inline const struct ipt_rule_target *ipt_target_of(const struct ipt_rule_entry *e)
{
	return (const struct ipt_rule_target *)((const char *)e + e->target_start);
}
static inline s32 ipt_standard_verdict(const struct ipt_rule_target *t)
{
	s32 v;
	// The verdict sits right after the 32-byte header; memcpy reads it whatever its alignment, and
	// a stored -2 means hook verdict 1.
	__builtin_memcpy(&v, t + 1, sizeof(v));
	return v;
}

EXTERN_C_BEGIN
struct xt_table *ipt_register_table(struct net_namespace *net, struct xt_table *table,
				    const struct ipt_replace_request *repl);
void ipt_unregister_table(struct xt_table *table);
unsigned int ipt_do_table(struct skbuff *skb, unsigned int hook, const struct netdevice *in,
			  const struct netdevice *out, struct xt_table *table);
int ipt_validate_blob(const char *name, unsigned int served_hooks, struct xt_table_info *newinfo, void *entry0,
		      unsigned int size, unsigned int number, const unsigned int *hook_entries,
		      const unsigned int *hook_policys);
void ipt_release_rule(struct ipt_rule_entry *e, unsigned int *countdown);
EXTERN_C_END
