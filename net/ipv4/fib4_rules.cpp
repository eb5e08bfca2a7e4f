// The IPv4 policy rules: matching on source, destination and TOS, the
// table-lookup action and the three default rules of every namespace.
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/slab.h>
#include <quarn/string.h>

static struct fib4_rule *to4(struct fib_policy_rule *r) { return container_of(r, struct fib4_rule, common); }

static int fib4_policy_action(struct fib_policy_rule *rule, const struct flow_key *key, int flags, void *arg)
{
	switch (rule->action) {
	case FR_ACT_TO_TBL: break;
	case FR_ACT_UNREACHABLE: return -ENETUNREACH;
	case FR_ACT_PROHIBIT: return -EACCES;
	default: return -EINVAL;
	}
	struct fib_route_table *tb = fib_route_table_find(rule->net, rule->table);
	if (!tb)
		return -EAGAIN;
	int err = tb->tb_lookup(tb, key, (struct fib_lookup_result *)arg);
	return err > 0 ? -EAGAIN : err;
}

static int fib4_policy_match(struct fib_policy_rule *rule, const struct flow_key *key, int flags)
{
	struct fib4_rule *r = to4(rule);
	if (((key->src ^ r->src) & r->srcmask) || ((key->dst ^ r->dst) & r->dstmask))
		return 0;
	if (r->tos && r->tos != key->tos)
		return 0;
	return 1;
}

static u32 rule_addr(const struct fib_rule_attrs *tb, int type)
{
	u32 v;
	memcpy(&v, tb->a[type], 4);
	return v;
}

static struct fib_route_table *fib_empty_table(struct net_namespace *net)
{
	for (u32 id = 1; id <= RT_TABLE_LOCAL; id++)
		if (!fib_route_table_find(net, id))
			return fib_route_table_obtain(net, id);
	return nullptr;
}

static int fib4_policy_configure(struct fib_policy_rule *rule, const struct fib_rule_hdr *h,
				 const struct fib_rule_attrs *tb)
{
	struct fib4_rule *r = to4(rule);
	if (h->tos & ~0x1e)
		return -EINVAL;
	if (rule->table == RT_TABLE_UNSPEC && rule->action == FR_ACT_TO_TBL) {
		struct fib_route_table *t = fib_empty_table(rule->net);
		if (!t)
			return -ENOBUFS;
		rule->table = t->tb_id;
	}
	if (h->src_len)
		r->src = rule_addr(tb, FRA_SRC);
	if (h->dst_len)
		r->dst = rule_addr(tb, FRA_DST);
	r->src_len = h->src_len;
	r->srcmask = inet_make_mask(r->src_len);
	r->dst_len = h->dst_len;
	r->dstmask = inet_make_mask(r->dst_len);
	r->tos = h->tos;
	return 0;
}

static int fib4_policy_compare(struct fib_policy_rule *rule, const struct fib_rule_hdr *h,
			       const struct fib_rule_attrs *tb)
{
	struct fib4_rule *r = to4(rule);
	if (h->src_len && r->src_len != h->src_len)
		return 0;
	if (h->dst_len && r->dst_len != h->dst_len)
		return 0;
	if (h->tos && r->tos != h->tos)
		return 0;
	if (tb->a[FRA_SRC] && r->src != rule_addr(tb, FRA_SRC))
		return 0;
	if (tb->a[FRA_DST] && r->dst != rule_addr(tb, FRA_DST))
		return 0;
	return 1;
}

static int fib4_policy_fill(struct fib_policy_rule *rule, struct fib_rule_msg *m)
{
	struct fib4_rule *r = to4(rule);
	m->hdr.family = 2;
	m->hdr.dst_len = r->dst_len;
	m->hdr.src_len = r->src_len;
	m->hdr.tos = r->tos;
	m->dst = r->dst;
	m->src = r->src;
	return 0;
}

static u32 fib4_policy_default_pref(struct fib_rules_family *ops)
{
	struct list_head *pos = ops->rules_list.next;
	if (pos != &ops->rules_list && pos->next != &ops->rules_list) {
		struct fib_policy_rule *second = list_entry(pos->next, struct fib_policy_rule, list);
		if (second->pref)
			return second->pref - 1;
	}
	return 0;
}

static void fib4_policy_flush_cache(struct fib_rules_family *ops) { rt_cache_purge(ops->net, -1); }

// What a rule message may carry: 32-bit values, and a name no longer than
// an interface name, so that a long one is refused rather than cut to
// some other interface's.
static constexpr struct attribute_policy fib4_rule_policy[FRA_MAX + 1] = {
	[0] = {},
	[FRA_DST] = {policy_u32, 0},
	[FRA_SRC] = {policy_u32, 0},
	[FRA_IFNAME] = {policy_string, 15},
	[FRA_GOTO] = {policy_u32, 0},
	[5] = {},
	[FRA_PRIORITY] = {policy_u32, 0},
	[7] = {},
	[8] = {},
	[9] = {},
	[FRA_FWMARK] = {policy_u32, 0},
	[FRA_FLOW] = {policy_u32, 0},
	[12] = {},
	[13] = {},
	[14] = {},
	[FRA_TABLE] = {policy_u32, 0},
	[FRA_FWMASK] = {policy_u32, 0},
};

static const struct fib_rules_family fib4_rules_ops_template = {
	.family = 2,
	.rule_size = sizeof(struct fib4_rule),
	.addr_size = 4,
	.action = fib4_policy_action,
	.match = fib4_policy_match,
	.configure = fib4_policy_configure,
	.compare = fib4_policy_compare,
	.fill = fib4_policy_fill,
	.default_pref = fib4_policy_default_pref,
	.payload_size = 24,
	.flush_cache = fib4_policy_flush_cache,
	.nlgroup = 8,
	.policy = fib4_rule_policy,
};

// The namespace keeps the IPv4 rule family in its own slot.
static struct fib_rules_family *ipv4_rules(struct net_namespace *net)
{
	return (struct fib_rules_family *)(void *)net->ipv4.rules_ops_v4;
}

int ipv4_fib_lookup(struct net_namespace *net, const struct flow_key *key, struct fib_lookup_result *res)
{
	struct fib_rules_family *ops = ipv4_rules(net);
	res->rule = nullptr;
	if (!ops)
		return -ESRCH;
	return fib_rules_lookup(ops, key, 0, res);
}

int fib4_policy_ns_setup(struct net_namespace *net)
{
	struct fib_rules_family *ops = (struct fib_rules_family *)kmalloc(sizeof(*ops), GFP_KERNEL);
	if (!ops)
		return -ENOMEM;
	*ops = fib4_rules_ops_template;
	INIT_LIST_HEAD(&ops->rules_list);
	ops->net = net;
	int err = fib_rules_register(ops);
	if (err) {
		kfree(ops);
		return err;
	}
	if ((err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, FIB_RULE_PERMANENT)) ||
	    (err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0)) ||
	    (err = fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0))) {
		fib_rules_unregister(ops);
		kfree(ops);
		return err;
	}
	net->ipv4.rules_ops_v4 = (struct fib_rules_ops *)(void *)ops;
	return 0;
}

void fib4_policy_ns_teardown(struct net_namespace *net)
{
	struct fib_rules_family *ops = ipv4_rules(net);
	if (!ops)
		return;
	fib_rules_unregister(ops);
	kfree(ops);
	net->ipv4.rules_ops_v4 = nullptr;
}
