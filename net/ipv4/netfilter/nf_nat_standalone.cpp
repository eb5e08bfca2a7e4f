// The four translation hooks: the first packet of a connection decides,
// every packet of a translated connection is rewritten.
#include <net/ip.h>
#include <quarn/bug.h>
#include <quarn/init.h>
#include <quarn/nf_ipv4.h>
#include <quarn/printk.h>
#include "nf_nat_internal.h"

static unsigned int nat_decide(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
			       const struct netdevice *out, struct nf_conn *ct)
{
	if (nf_nat_initialized(ct, nat_hook_manip(hooknum)))
		return NF_ACCEPT;
	if (hooknum == NF_INET_LOCAL_IN)
		return nat_null_binding(ct, hooknum);
	return nat_rule_find(skb, hooknum, in, out, ct);
}

static __always_inline bool nat_settled(const struct nf_conn *ct, enum conntrack_info info, unsigned int hooknum)
{
	unsigned long mask = 1ul << CT_CONFIRMED_BIT | 1ul << CT_SRC_NAT_BIT | 1ul << CT_DST_NAT_BIT;
	unsigned long want = 1ul << CT_CONFIRMED_BIT;
	if (info == CT_NEW) {
		unsigned long done = nat_hook_manip(hooknum) == NAT_MANIP_SRC ? 1ul << CT_SRC_NAT_DONE_BIT
									      : 1ul << CT_DST_NAT_DONE_BIT;
		mask |= done;
		want |= done;
	} else if (info != CT_ESTABLISHED && info != CT_ESTABLISHED_REPLY) {
		return false;
	}
	return (__atomic_load_n(&ct->status, __ATOMIC_RELAXED) & mask) == want;
}

static noinline unsigned int nat_hook_unsettled(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
						const struct netdevice *out, struct nf_conn *ct,
						enum conntrack_info info)
{
	if (!nfct_nat(ct)) {
		if (nf_ct_is_confirmed(ct))
			return NF_ACCEPT;
		if (!__nf_ct_ext_add(ct, NF_CT_EXT_NAT, GFP_ATOMIC))
			return NF_ACCEPT;
	}
	switch (info) {
	case CT_RELATED:
	case CT_RELATED_REPLY:
		if (ip_hdr(skb)->protocol == 1)
			return nf_nat_icmp_reply_translation(ct, info, hooknum, skb) ? NF_ACCEPT : NF_DROP;
		[[fallthrough]];
	case CT_NEW:
		if (unsigned int ret = nat_decide(hooknum, skb, in, out, ct); ret != NF_ACCEPT)
			return ret;
		break;
	default:
		break;
	}
	return nf_nat_packet(ct, info, hooknum, skb);
}

// Most packets: a confirmed flow nobody translates, its bindings made for a
// new one, which the steps below would pass unchanged. Such a connection's
// reply tuple is still the inverse of its original, so no hook re-routes
// its packets either.
static __always_inline bool nat_passes(const struct skbuff *skb, unsigned int hooknum)
{
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	return !ct || ct == &nf_conntrack_untracked || nat_settled(ct, info, hooknum);
}

static unsigned int nat_hook_steps(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
				   const struct netdevice *out)
{
	if (nat_passes(skb, hooknum))
		return NF_ACCEPT;
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	return nat_hook_unsettled(hooknum, skb, in, out, ct, info);
}

static __always_inline unsigned int nat_hook_common(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
				    const struct netdevice *out, nf_okfn_t)
{
	if (nat_passes(skb, hooknum))
		return NF_ACCEPT;
	return nat_hook_steps(hooknum, skb, in, out);
}

static noinline unsigned int nat_pre_routing_steps(unsigned int hooknum, struct skbuff *skb,
						   const struct netdevice *in, const struct netdevice *out)
{
	u32 daddr = ip_hdr(skb)->daddr;
	unsigned int ret = nat_hook_steps(hooknum, skb, in, out);
	if (ret != NF_DROP && ret != NF_STOLEN && daddr != ip_hdr(skb)->daddr && skb->route) {
		dst_release(skb->route);
		skb->route = nullptr;
	}
	return ret;
}

static __always_inline unsigned int nat_pre_routing_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
					 const struct netdevice *out, nf_okfn_t)
{
	if (nat_passes(skb, hooknum))
		return NF_ACCEPT;
	return nat_pre_routing_steps(hooknum, skb, in, out);
}

static bool nat_too_short(const struct skbuff *skb)
{
	return skb->len < sizeof(struct iphdr) || ip_hdrlen(skb) < sizeof(struct iphdr);
}

static __always_inline unsigned int nat_post_routing_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
					  const struct netdevice *out, nf_okfn_t)
{
	if (nat_too_short(skb) || nat_passes(skb, hooknum))
		return NF_ACCEPT;
	return nat_hook_unsettled(hooknum, skb, in, out, skb->ct_entry, (enum conntrack_info)skb->ct_info);
}

static noinline unsigned int nat_local_out_steps(unsigned int hooknum, struct skbuff *skb,
						 const struct netdevice *in, const struct netdevice *out)
{
	unsigned int ret = nat_hook_steps(hooknum, skb, in, out);
	if (ret == NF_DROP || ret == NF_STOLEN)
		return ret;
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	if (ct) {
		int dir = nf_ct_dir(info);
		if (ct->tuples[dir].tuple.dst_addr.ip != ct->tuples[!dir].tuple.src_addr.ip &&
		    ip_route_me_harder(skb, 0))
			return NF_DROP;
	}
	return ret;
}

static __always_inline unsigned int nat_local_out_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
				       const struct netdevice *out, nf_okfn_t)
{
	if (nat_too_short(skb) || nat_passes(skb, hooknum))
		return NF_ACCEPT;
	return nat_local_out_steps(hooknum, skb, in, out);
}

static struct netfilter_hook nat_ops[] = {
	{.hook = nat_pre_routing_hook, .family = NF_PF_INET, .hook_number = NF_INET_PRE_ROUTING, .priority = -100},
	{.hook = nat_post_routing_hook, .family = NF_PF_INET, .hook_number = NF_INET_POST_ROUTING, .priority = 100},
	{.hook = nat_local_out_hook, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_OUT, .priority = -100},
	{.hook = nat_hook_common, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_IN, .priority = 100},
};

// With only tracking and translation at a point, the point's hooks are
// called in priority order without the walk; any other registration there
// brings the walk back. The tracking hooks' common cases are their bodies'
// first steps, taken here in place.
static int nat_plan_pre_routing(unsigned int, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
				nf_okfn_t okfn)
{
	const unsigned int hook = NF_INET_PRE_ROUTING;
	if (!ipv4_ct_whole(skb))
		if (unsigned int v = ipv4_ct_reassemble_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
			return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[0], v);
	if (unsigned int v = nf_ct_in(NF_PF_INET, hook, skb); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[1], v);
	if (unsigned int v = nat_pre_routing_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &nat_ops[0], v);
	return 1;
}

static int nat_plan_local_out(unsigned int, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
			      nf_okfn_t okfn)
{
	const unsigned int hook = NF_INET_LOCAL_OUT;
	if (!ipv4_ct_whole(skb))
		if (unsigned int v = ipv4_ct_reassemble_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
			return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[2], v);
	if (unsigned int v = ipv4_ct_local_trackable(skb) ? nf_ct_in(NF_PF_INET, hook, skb)
							   : ipv4_ct_local_hook(hook, skb, in, out, okfn);
	    v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[3], v);
	if (unsigned int v = nat_local_out_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &nat_ops[2], v);
	return 1;
}

static int nat_plan_post_routing(unsigned int, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
				 nf_okfn_t okfn)
{
	const unsigned int hook = NF_INET_POST_ROUTING;
	if (unsigned int v = nat_post_routing_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &nat_ops[1], v);
	if (ipv4_ct_confirm_passes(skb))
		return 1;
	if (unsigned int v = ipv4_ct_confirm_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[4], v);
	return 1;
}

static int nat_plan_local_in(unsigned int, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
			     nf_okfn_t okfn)
{
	const unsigned int hook = NF_INET_LOCAL_IN;
	if (unsigned int v = nat_hook_common(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &nat_ops[3], v);
	if (ipv4_ct_confirm_passes(skb))
		return 1;
	if (unsigned int v = ipv4_ct_confirm_hook(hook, skb, in, out, okfn); v != NF_ACCEPT)
		return nf_hook_rest(NF_PF_INET, hook, skb, in, out, okfn, &ipv4_conntrack_ops[5], v);
	return 1;
}

static struct netfilter_hook *const nat_plan_pre_routing_ops[] = {&ipv4_conntrack_ops[0], &ipv4_conntrack_ops[1],
								   &nat_ops[0]};
static struct netfilter_hook *const nat_plan_local_out_ops[] = {&ipv4_conntrack_ops[2], &ipv4_conntrack_ops[3],
								 &nat_ops[2]};
static struct netfilter_hook *const nat_plan_post_routing_ops[] = {&nat_ops[1], &ipv4_conntrack_ops[4]};
static struct netfilter_hook *const nat_plan_local_in_ops[] = {&nat_ops[3], &ipv4_conntrack_ops[5]};

static const struct nf_hook_plan nat_plans[] = {
	{nat_plan_pre_routing_ops, ARRAY_SIZE(nat_plan_pre_routing_ops), nat_plan_pre_routing},
	{nat_plan_local_in_ops, ARRAY_SIZE(nat_plan_local_in_ops), nat_plan_local_in},
	{nat_plan_local_out_ops, ARRAY_SIZE(nat_plan_local_out_ops), nat_plan_local_out},
	{nat_plan_post_routing_ops, ARRAY_SIZE(nat_plan_post_routing_ops), nat_plan_post_routing},
};
static const unsigned int nat_plan_points[] = {NF_INET_PRE_ROUTING, NF_INET_LOCAL_IN, NF_INET_LOCAL_OUT,
					       NF_INET_POST_ROUTING};
static_assert(ARRAY_SIZE(nat_plan_points) == ARRAY_SIZE(nat_plans));

// Each plan calls, in order, the hooks its list names.
static bool nat_plans_match(void)
{
	using hook_fn = unsigned int (*)(unsigned int, struct skbuff *, const struct netdevice *,
					 const struct netdevice *, nf_okfn_t);
	static const hook_fn called[][3] = {
		{ipv4_ct_reassemble_hook, ipv4_ct_input_hook, nat_pre_routing_hook},
		{nat_hook_common, ipv4_ct_confirm_hook},
		{ipv4_ct_reassemble_hook, ipv4_ct_local_hook, nat_local_out_hook},
		{nat_post_routing_hook, ipv4_ct_confirm_hook},
	};
	for (unsigned int p = 0; p < ARRAY_SIZE(nat_plans); p++)
		for (unsigned int i = 0; i < nat_plans[p].n; i++)
			if (nat_plans[p].ops[i]->hook != called[p][i] || nat_plans[p].ops[i]->hook_number != (int)nat_plan_points[p])
				return false;
	return true;
}

static int __init nf_nat_standalone_init(void)
{
	need_ipv4_conntrack();
	if (int err = nat_rule_init(); err)
		return err;
	if (int err = nf_register_hooks(nat_ops, ARRAY_SIZE(nat_ops)); err) {
		printk("nf_nat_init: can't register hooks.\n");
		nat_rule_cleanup();
		return err;
	}
	if (!WARN_ON(!nat_plans_match()))
		for (unsigned int p = 0; p < ARRAY_SIZE(nat_plans); p++)
			nf_register_hook_plan(NF_PF_INET, nat_plan_points[p], &nat_plans[p]);
	return 0;
}
fs_initcall(nf_nat_standalone_init);

// For a build that can remove translation; the built-in one never runs it.
[[maybe_unused]] static void nf_nat_standalone_fini(void)
{
	for (unsigned int p = 0; p < ARRAY_SIZE(nat_plans); p++)
		nf_unregister_hook_plan(NF_PF_INET, nat_plan_points[p]);
	nf_unregister_hooks(nat_ops, ARRAY_SIZE(nat_ops));
	nat_rule_cleanup();
}
