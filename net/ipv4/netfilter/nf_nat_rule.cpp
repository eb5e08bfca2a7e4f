// The "nat" table and its SNAT and DNAT targets: a new connection's first
// packet at a translating hook walks the table once.
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <quarn/err.h>
#include <quarn/ip_tables.h>
#include <quarn/nf_nat.h>
#include <quarn/printk.h>
#include "nf_nat_internal.h"

#define NAT_VALID_HOOKS ((1 << NF_INET_PRE_ROUTING) | (1 << NF_INET_POST_ROUTING) | (1 << NF_INET_LOCAL_OUT))

struct nat_standard {
	struct ipt_rule_entry entry;
	struct ipt_rule_target target;
	s32 verdict;
	u32 pad;
};
static_assert(sizeof(struct nat_standard) == 176);

struct nat_error {
	struct ipt_rule_entry entry;
	struct ipt_rule_target target;
	char name[32];
};
static_assert(sizeof(struct nat_error) == 200);

static struct {
	struct ipt_replace_request repl;
	struct nat_standard accept[3];
	struct nat_error end;
} nat_initial;

static struct xt_table nat_template = {
	.name = "nat",
	.served_hooks = NAT_VALID_HOOKS,
	.family = IPT_FAMILY,
};

static struct xt_table *nat_table;

// Hook 0 at 0, hook 4 at 176, hook 3 at 352.
static void nat_fill_initial(void)
{
	static const unsigned int hooks[3] = {NF_INET_PRE_ROUTING, NF_INET_POST_ROUTING, NF_INET_LOCAL_OUT};
	struct ipt_replace_request *r = &nat_initial.repl;
	__builtin_strcpy(r->name, "nat");
	r->served_hooks = NAT_VALID_HOOKS;
	r->num_entries = 4;
	r->size = sizeof(nat_initial) - sizeof(*r);
	for (int h = 0; h < IPT_HOOKS; h++)
		r->hook_start[h] = r->hook_policy[h] = 0xFFFFFFFF;
	for (int i = 0; i < 3; i++) {
		struct nat_standard *s = &nat_initial.accept[i];
		s->entry.target_start = sizeof(s->entry);
		s->entry.next_entry = sizeof(*s);
		s->target.size = IPT_STANDARD_TARGET_SIZE;
		s->verdict = IPT_V_ACCEPT;
		r->hook_start[hooks[i]] = r->hook_policy[hooks[i]] = (u32)(i * sizeof(*s));
	}
	struct nat_error *e = &nat_initial.end;
	e->entry.target_start = sizeof(e->entry);
	e->entry.next_entry = sizeof(*e);
	e->target.size = IPT_ERROR_TARGET_SIZE;
	__builtin_strcpy(e->target.name, IPT_ERROR_NAME);
	__builtin_strcpy(e->name, IPT_ERROR_NAME);
}

static unsigned int nat_snat_target(struct skbuff *skb, const struct netdevice *, const struct netdevice *,
				    unsigned int, const struct xt_target *, const void *targinfo)
{
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	auto mr = (const struct nat_multi_range *)targinfo;
	if (!ct)
		return NF_ACCEPT;
	return nf_nat_setup_info(ct, &mr->range[0], NAT_MANIP_SRC);
}

static bool nat_warned;

static void nat_warn_if_extra_mangle(u32 dstip, u32 srcip)
{
	if (nat_warned)
		return;
	struct flow_key key = {};
	key.dst = dstip;
	struct rt_cache_entry *rt;
	if (ip_route_output_key(&init_net, &rt, &key))
		return;
	if (rt->rt_src != srcip && !nat_warned) {
		const u8 *s = (const u8 *)&srcip, *d = (const u8 *)&dstip;
		printk("NAT: no longer support implicit source local NAT\n");
		printk("NAT: packet src %u.%u.%u.%u -> dst %u.%u.%u.%u\n", s[0], s[1], s[2], s[3], d[0], d[1], d[2],
		       d[3]);
		nat_warned = true;
	}
	ip_rt_put(rt);
}

static unsigned int nat_dnat_target(struct skbuff *skb, const struct netdevice *, const struct netdevice *,
				    unsigned int hooknum, const struct xt_target *, const void *targinfo)
{
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	auto mr = (const struct nat_multi_range *)targinfo;
	if (!ct)
		return NF_ACCEPT;
	if (hooknum == NF_INET_LOCAL_OUT && mr->range[0].flags & NAT_RANGE_MAP_IPS)
		nat_warn_if_extra_mangle(ip_hdr(skb)->daddr, mr->range[0].min_ip);
	return nf_nat_setup_info(ct, &mr->range[0], NAT_MANIP_DST);
}

static bool nat_check_ranges(const char *who, const void *targinfo)
{
	auto mr = (const struct nat_multi_range *)targinfo;
	if (mr->rangesize != 1) {
		printk("%s: multiple ranges no longer supported\n", who);
		return false;
	}
	return true;
}
static bool nat_snat_check(const char *, const void *, const struct xt_target *, void *targinfo, unsigned int)
{
	return nat_check_ranges("SNAT", targinfo);
}
static bool nat_dnat_check(const char *, const void *, const struct xt_target *, void *targinfo, unsigned int)
{
	return nat_check_ranges("DNAT", targinfo);
}

static struct xt_target nat_targets[] = {
	{.name = "SNAT", .target = nat_snat_target, .check = nat_snat_check, .table = "nat",
	 .size = sizeof(struct nat_multi_range), .hooks = 1 << NF_INET_POST_ROUTING, .family = IPT_FAMILY},
	{.name = "DNAT", .target = nat_dnat_target, .check = nat_dnat_check, .table = "nat",
	 .size = sizeof(struct nat_multi_range),
	 .hooks = (1 << NF_INET_PRE_ROUTING) | (1 << NF_INET_LOCAL_OUT), .family = IPT_FAMILY},
};

unsigned int nat_null_binding(struct nf_conn *ct, unsigned int hooknum)
{
	enum nat_manip_type type = nat_hook_manip(hooknum);
	const struct conntrack_tuple *reply = &ct->tuples[CT_DIR_REPLY].tuple;
	u32 ip = type == NAT_MANIP_SRC ? reply->dst_addr.ip : reply->src_addr.ip;
	struct nat_range range = {.flags = NAT_RANGE_MAP_IPS, .min_ip = ip, .max_ip = ip};
	return nf_nat_setup_info(ct, &range, type);
}

unsigned int nat_rule_find(struct skbuff *skb, unsigned int hooknum, const struct netdevice *in,
			   const struct netdevice *out, struct nf_conn *ct)
{
	unsigned int ret = ipt_do_table(skb, hooknum, in, out, nat_table);
	if (ret == NF_ACCEPT && !nf_nat_initialized(ct, nat_hook_manip(hooknum)))
		ret = nat_null_binding(ct, hooknum);
	return ret;
}

int nat_rule_init(void)
{
	nat_fill_initial();
	nat_table = ipt_register_table(&init_net, &nat_template, &nat_initial.repl);
	if (IS_ERR(nat_table)) {
		printk("nf_nat_init: can't setup rules.\n");
		return (int)PTR_ERR(nat_table);
	}
	for (unsigned int i = 0; i < ARRAY_SIZE(nat_targets); i++) {
		if (int err = xt_register_target(&nat_targets[i]); err) {
			while (i--)
				xt_unregister_target(&nat_targets[i]);
			ipt_unregister_table(nat_table);
			printk("nf_nat_init: can't setup rules.\n");
			return err;
		}
	}
	return 0;
}

void nat_rule_cleanup(void)
{
	xt_unregister_target(&nat_targets[1]);
	xt_unregister_target(&nat_targets[0]);
	ipt_unregister_table(nat_table);
}
