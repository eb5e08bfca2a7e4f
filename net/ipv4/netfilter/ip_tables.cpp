// The IPv4 rule engine: a packet walks a table's rules from its hook's
// entry point until a target decides; tables, the standard and error
// targets, and the engine's start-up.
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/module.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/printk.h>
#include <quarn/skbuff.h>
#include <quarn/smp.h>
#include <quarn/string.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include "ip_tables_internal.h"

namespace {

// What one walk knows of the packet.
struct ipt_packet {
	const struct iphdr *ip;
	const u8 *in_name;
	const u8 *out_name;
	int frag_off;
	unsigned int protoff;
};

bool iface_matches(const u8 *name, const char *rule, const u8 *mask)
{
	unsigned int diff = 0;
	for (int i = 0; i < 16; i++)
		diff |= (name[i] ^ (u8)rule[i]) & mask[i];
	return !diff;
}

bool header_matches(const struct ipt_rule_entry *e, const struct ipt_packet *p)
{
	auto inv = [e](bool test, u8 bit) { return test ^ !!(e->invert_bits & bit); };
	if (!inv((p->ip->saddr & e->src_mask) == e->src, IPT_INV_SRCIP) ||
	    !inv((p->ip->daddr & e->dst_mask) == e->dst, IPT_INV_DSTIP))
		return false;
	if (!inv(iface_matches(p->in_name, e->in_iface, e->in_iface_mask), IPT_INV_VIA_IN) ||
	    !inv(iface_matches(p->out_name, e->out_iface, e->out_iface_mask), IPT_INV_VIA_OUT))
		return false;
	if (e->proto && !inv(p->ip->protocol == e->proto, IPT_INV_PROTO))
		return false;
	return inv(!((e->flags & IPT_F_FRAG) && !p->frag_off), IPT_INV_FRAG);
}

bool matches_match(struct ipt_rule_entry *e, const struct skbuff *skb, const struct netdevice *in,
		   const struct netdevice *out, const struct ipt_packet *p, bool *hotdrop)
{
	for (unsigned int off = sizeof(*e); off < e->target_start; off += ipt_match_at(e, off)->size) {
		struct ipt_rule_match *m = ipt_match_at(e, off);
		const struct xt_match *match = xt_ext_match(m);
		if (!match->match(skb, in, out, match, xt_ext_data(m), p->frag_off, p->protoff, hotdrop))
			return false;
	}
	return true;
}

void acl_log(const struct ipt_rule_entry *e, const struct iphdr *ip, const char *word)
{
	if (!e->acl_log || !net_ratelimit())
		return;
	const u8 *s = (const u8 *)&ip->saddr, *d = (const u8 *)&ip->daddr;
	printk("ACL %s  %u.%u.%u.%u --> %u.%u.%u.%u\n", word, s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3]);
}

void fill_packet(struct ipt_packet *p, const struct skbuff *skb, const struct netdevice *in,
		 const struct netdevice *out)
{
	static const u8 nulldevname[16] = {};
	p->ip = ip_hdr(skb);
	p->in_name = in ? (const u8 *)in->name : nulldevname;
	p->out_name = out ? (const u8 *)out->name : nulldevname;
	p->frag_off = ip_ntohs(p->ip->frag_off) & 0x1fff;
	p->protoff = p->ip->ihl * 4u;
}

// The walk itself, under the table's read lock.
unsigned int ipt_walk(struct skbuff *skb, unsigned int hook, const struct netdevice *in,
		      const struct netdevice *out, struct xt_table_info *info, bool *hotdrop)
{
	struct ipt_packet p;
	fill_packet(&p, skb, in, out);
	char *base = (char *)ipt_local_copy(info);
	auto *e = ipt_entry_at(base, info->hook_start[hook]);
	auto *back = ipt_entry_at(base, info->hook_policy[hook]);
	unsigned int verdict = NF_DROP;
	do {
		if (!header_matches(e, &p) || !matches_match(e, skb, in, out, &p, hotdrop)) {
			e = ipt_entry_at(e, e->next_entry);
			continue;
		}
		e->packets++;
		e->bytes += ip_ntohs(p.ip->tot_len);
		struct ipt_rule_target *t = ipt_target_of(e);
		const struct xt_target *target = xt_ext_target(t);
		if (target->target) {
			verdict = target->target(skb, in, out, hook, target, xt_ext_data(t));
			if (verdict != XT_CONTINUE)
				break;
			fill_packet(&p, skb, in, out);
			e = ipt_entry_at(e, e->next_entry);
			continue;
		}
		s32 v = ipt_standard_verdict(t);
		acl_log(e, p.ip, v == IPT_V_DROP ? "DENIED" : "PERMIT");
		if (v < 0 && v != IPT_V_RETURN) {
			verdict = (unsigned int)(-v - 1);
			break;
		}
		if (v == IPT_V_RETURN) {
			e = back;
			back = ipt_entry_at(base, back->came_from);
			continue;
		}
		struct ipt_rule_entry *next = ipt_entry_at(e, e->next_entry);
		if (base + v != (char *)next && !(e->flags & IPT_F_GOTO)) {
			next->came_from = (u32)((char *)back - base);
			back = next;
		}
		e = ipt_entry_at(base, (unsigned int)v);
	} while (!*hotdrop);
	return verdict;
}

unsigned int ipt_error(struct skbuff *skb, const struct netdevice *in, const struct netdevice *out,
		       unsigned int hooknum, const struct xt_target *target, const void *targinfo)
{
	if (net_ratelimit())
		printk("ip_tables: error: `%.*s'\n", IPT_ERROR_DATA_LEN, (const char *)targinfo);
	return NF_DROP;
}

// A conditional rule may still carry any verdict the walk cannot act on.
bool ipt_standard_check(const char *table, const void *entry, const struct xt_target *target, void *targinfo,
			unsigned int hook_mask)
{
	s32 v;
	memcpy(&v, targinfo, sizeof(v));
	return v >= IPT_V_STOP;
}

struct xt_target ipt_standard_target = {
	.name = "",
	.check = ipt_standard_check,
	.compat_from_user = ipt_standard_compat_from_user,
	.compat_to_user = ipt_standard_compat_to_user,
	.size = sizeof(s32),
	.compat_size = sizeof(s32),
	.family = IPT_FAMILY,
};

struct xt_target ipt_error_target = {
	.name = IPT_ERROR_NAME,
	.target = ipt_error,
	.size = IPT_ERROR_DATA_LEN,
	.family = IPT_FAMILY,
};

int ipt_net_init(struct net_namespace *net) { return xt_proto_init(net, IPT_FAMILY); }
void ipt_net_exit(struct net_namespace *net) { xt_proto_fini(net, IPT_FAMILY); }
struct pernet_ops ipt_net_ops = {.init = ipt_net_init, .exit = ipt_net_exit};

} // namespace

EXTERN_C_BEGIN

int ip_tables_init(void)
{
	int err = register_pernet_subsys(&ipt_net_ops);
	if (err)
		return err;
	if ((err = xt_register_target(&ipt_standard_target)))
		goto pernet;
	if ((err = xt_register_target(&ipt_error_target)))
		goto standard;
	if ((err = xt_register_match(&ipt_icmp_match)))
		goto error;
	if ((err = nf_register_sockopt(&ipt_sockopts)))
		goto icmp;
	return 0;
icmp:
	xt_unregister_match(&ipt_icmp_match);
error:
	xt_unregister_target(&ipt_error_target);
standard:
	xt_unregister_target(&ipt_standard_target);
pernet:
	unregister_pernet_subsys(&ipt_net_ops);
	return err;
}

void *ipt_local_copy(struct xt_table_info *info) { return info->entries[smp_processor_id()]; }

unsigned int ipt_do_table(struct skbuff *skb, unsigned int hook, const struct netdevice *in,
			  const struct netdevice *out, struct xt_table *table)
{
	bool hotdrop = false;
	unsigned int verdict;
	{
		xt_read_guard g(table->lock);
		verdict = ipt_walk(skb, hook, in, out, table->rules, &hotdrop);
	}
	return hotdrop ? NF_DROP : verdict;
}
EXPORT_SYMBOL(ipt_do_table);

void ipt_sum_counters(const struct xt_table_info *info, struct ipt_counter_record *out)
{
	memset(out, 0, sizeof(*out) * info->number);
	for (int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		char *base = (char *)info->entries[cpu];
		if (!base)
			continue;
		unsigned int i = 0;
		for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry, i++) {
			out[i].packets += ipt_entry_at(base, off)->packets;
			out[i].bytes += ipt_entry_at(base, off)->bytes;
		}
	}
}

struct xt_table *ipt_register_table(struct net_namespace *net, struct xt_table *table,
				    const struct ipt_replace_request *repl)
{
	static struct xt_table_info bootstrap;
	struct xt_table_info *newinfo = xt_alloc_table_info(repl->size);
	if (!newinfo)
		return (struct xt_table *)ERR_PTR(-ENOMEM);
	void *loc = ipt_local_copy(newinfo);
	memcpy(loc, repl + 1, repl->size);
	int err = ipt_validate_blob(table->name, table->served_hooks, newinfo, loc, repl->size, repl->num_entries,
				    repl->hook_start, repl->hook_policy);
	if (err) {
		xt_free_table_info(newinfo);
		return (struct xt_table *)ERR_PTR(err);
	}
	struct xt_table *t = xt_register_table(net, table, &bootstrap, newinfo);
	if (IS_ERR(t)) {
		char *base = (char *)loc;
		for (unsigned int off = 0; off < newinfo->size; off += ipt_entry_at(base, off)->next_entry)
			ipt_release_rule(ipt_entry_at(base, off), nullptr);
		xt_free_table_info(newinfo);
	}
	return t;
}
EXPORT_SYMBOL(ipt_register_table);

void ipt_unregister_table(struct xt_table *table)
{
	struct module *owner = table->owner;
	struct xt_table_info *info = xt_unregister_table(table);
	char *base = (char *)ipt_local_copy(info);
	for (unsigned int off = 0; off < info->size; off += ipt_entry_at(base, off)->next_entry)
		ipt_release_rule(ipt_entry_at(base, off), nullptr);
	if (info->number > info->initial_rules)
		module_put(owner);
	xt_free_table_info(info);
}
EXPORT_SYMBOL(ipt_unregister_table);

EXTERN_C_END

fs_initcall(ip_tables_init);

// For a build that can remove the engine; the built-in one never runs it.
[[maybe_unused]] static void ip_tables_fini(void)
{
	nf_unregister_sockopt(&ipt_sockopts);
	xt_unregister_match(&ipt_icmp_match);
	xt_unregister_target(&ipt_error_target);
	xt_unregister_target(&ipt_standard_target);
	unregister_pernet_subsys(&ipt_net_ops);
}
