#pragma once
// Between the "nat" table and the translation hooks.
#include <quarn/nf_nat.h>

struct netdevice;
unsigned int nat_null_binding(struct nf_conn *ct, unsigned int hooknum);
unsigned int nat_rule_find(struct skbuff *skb, unsigned int hooknum, const struct netdevice *in,
			   const struct netdevice *out, struct nf_conn *ct);
int nat_rule_init(void);
void nat_rule_cleanup(void);
