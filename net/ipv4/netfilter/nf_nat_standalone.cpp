// The four translation hooks: the first packet of a connection decides,
// every packet of a translated connection is rewritten.
#include <net/ip.h>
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
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	if (!ct || ct == &nf_conntrack_untracked || nat_settled(ct, info, hooknum))
		return NF_ACCEPT;
	return nat_hook_unsettled(hooknum, skb, in, out, ct, info);
}

static unsigned int nat_hook_common(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
				    const struct netdevice *out, nf_okfn_t)
{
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

static unsigned int nat_pre_routing_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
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

static unsigned int nat_post_routing_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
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

static unsigned int nat_local_out_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *in,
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
	return 0;
}
fs_initcall(nf_nat_standalone_init);
