// Hook registration and the walk; the family services and the two
// connection-tracking indirections.
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/netdevice.h>
#include <quarn/rculist.h>
#include <quarn/skbuff.h>
#include "nf_internal.h"

EXTERN_C_BEGIN
struct netfilter_family_info *nf_afinfo[NF_FAMILIES];
EXPORT_SYMBOL(nf_afinfo);
void (*ip_ct_attach)(struct skbuff *nskb, struct skbuff *skb);
EXPORT_SYMBOL(ip_ct_attach);
void (*nf_ct_destroy)(struct nf_conn *ct);
EXPORT_SYMBOL(nf_ct_destroy);
EXTERN_C_END

static DEFINE_MUTEX(netfilter_hook_mutex);
static DEFINE_MUTEX(netfilter_afinfo_mutex);

// Every hook ACCEPTs nearly every packet: that verdict goes straight to
// the next hook; the lowest threshold (every hook) skips the priority test.
// nf_hook_slow runs that case's accepting walk itself and comes here for
// the rest.
template <bool any_priority>
static __always_inline unsigned int hook_walk(struct list_head *head, struct list_head *next, struct list_head **at,
					      struct skbuff *skb, unsigned int hook, const struct netdevice *in,
					      const struct netdevice *out, nf_okfn_t okfn, int thresh)
{
	for (struct list_head *pos = next; pos != head; pos = rcu_dereference(pos->next)) {
		auto *h = list_entry(pos, struct netfilter_hook, list);
		if (!any_priority && h->priority < thresh)
			continue;
		unsigned int verdict = h->hook(hook, skb, in, out, okfn);
		if (__builtin_expect(verdict == NF_ACCEPT, 1))
			continue;
		while ((verdict & NF_VERDICT_MASK) == NF_REPEAT)
			verdict = h->hook(hook, skb, in, out, okfn);
		if ((verdict & NF_VERDICT_MASK) != NF_ACCEPT) {
			*at = pos;
			return verdict;
		}
	}
	return NF_ACCEPT;
}

unsigned int nf_hook_walk(struct list_head *head, struct list_head *next, struct list_head **at,
			  struct skbuff *skb, unsigned int hook, const struct netdevice *in,
			  const struct netdevice *out, nf_okfn_t okfn, int thresh)
{
	return hook_walk<false>(head, next, at, skb, hook, in, out, okfn, thresh);
}

// The hook at at answered verdict: the rest of the walk as the general
// form runs it, and what its final verdict does to the packet.
static noinline int hook_verdict(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in,
				 struct netdevice *out, nf_okfn_t okfn, int thresh, struct list_head *head,
				 struct list_head *at, unsigned int verdict)
{
	if (at != head) {
		auto *h = list_entry(at, struct netfilter_hook, list);
		while ((verdict & NF_VERDICT_MASK) == NF_REPEAT)
			verdict = h->hook(hook, skb, in, out, okfn);
	}
	for (;;) {
		if ((verdict & NF_VERDICT_MASK) == NF_ACCEPT)
			verdict = hook_walk<false>(head, rcu_dereference(at->next), &at, skb, hook, in, out, okfn, thresh);
		switch (verdict & NF_VERDICT_MASK) {
		case NF_ACCEPT:
		case NF_STOP:
			return 1;
		case NF_DROP:
			kfree_skb(skb);
			return -EPERM;
		case NF_QUEUE:
			// 0: the queueing hook's module is leaving; the packet goes on to the next hook.
			if (!nf_queue_packet(skb, at, pf, hook, in, out, okfn, verdict >> NF_VERDICT_BITS)) {
				verdict = NF_ACCEPT;
				continue;
			}
			return 0;
		default:
			return 0;
		}
	}
}

// Registered plans; nf_hook_active_plans holds those whose point's list
// matches them now.
static const struct nf_hook_plan *hook_plans[NF_FAMILIES][NF_MAX_HOOKS];

static bool hook_plan_matches(const struct nf_hook_plan *plan, struct list_head *head)
{
	struct list_head *pos = head->next;
	for (unsigned int i = 0; i < plan->n; i++, pos = pos->next)
		if (pos == head || pos != &plan->ops[i]->list)
			return false;
	return pos == head;
}

// Under netfilter_hook_mutex, after every change to the point's list or plan.
static void hook_plan_refresh(int pf, unsigned int hook)
{
	const struct nf_hook_plan *plan = hook_plans[pf][hook];
	if (plan && !hook_plan_matches(plan, &nf_hooks[pf][hook]))
		plan = nullptr;
	rcu_assign_pointer(nf_hook_active_plans[pf][hook], plan);
}

EXTERN_C_BEGIN

int nf_hook_slow(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, int thresh)
{
	struct list_head *head = &nf_hooks[pf][hook];
	int ret = 1;
	rcu_read_lock();
	if (__builtin_expect(thresh == -__INT_MAX__ - 1, 1)) {
		if (const struct nf_hook_plan *plan = rcu_dereference(nf_hook_active_plans[pf][hook]); plan) {
			ret = plan->run(hook, skb, in, out, okfn);
			rcu_read_unlock();
			return ret;
		}
		for (struct list_head *pos = rcu_dereference(head->next); pos != head; pos = rcu_dereference(pos->next)) {
			unsigned int verdict = list_entry(pos, struct netfilter_hook, list)->hook(hook, skb, in, out, okfn);
			if (__builtin_expect(verdict != NF_ACCEPT, 0)) {
				ret = hook_verdict(pf, hook, skb, in, out, okfn, thresh, head, pos, verdict);
				break;
			}
		}
	} else {
		ret = hook_verdict(pf, hook, skb, in, out, okfn, thresh, head, head, NF_ACCEPT);
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(nf_hook_slow);

int nf_hook_rest(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, struct netfilter_hook *at, unsigned int verdict)
{
	return hook_verdict(pf, hook, skb, in, out, okfn, -__INT_MAX__ - 1, &nf_hooks[pf][hook], &at->list, verdict);
}
EXPORT_SYMBOL(nf_hook_rest);

void nf_register_hook_plan(int pf, unsigned int hook, const struct nf_hook_plan *plan)
{
	mutex_lock(&netfilter_hook_mutex);
	hook_plans[pf][hook] = plan;
	hook_plan_refresh(pf, hook);
	mutex_unlock(&netfilter_hook_mutex);
}
EXPORT_SYMBOL(nf_register_hook_plan);

void nf_unregister_hook_plan(int pf, unsigned int hook)
{
	mutex_lock(&netfilter_hook_mutex);
	hook_plans[pf][hook] = nullptr;
	hook_plan_refresh(pf, hook);
	mutex_unlock(&netfilter_hook_mutex);
	synchronize_net();
}
EXPORT_SYMBOL(nf_unregister_hook_plan);

bool nf_hook_plan_active(int pf, unsigned int hook)
{
	return __atomic_load_n(&nf_hook_active_plans[pf][hook], __ATOMIC_RELAXED) != nullptr;
}
EXPORT_SYMBOL(nf_hook_plan_active);

// Equal priorities keep registration order: the new hook goes before the
// first one of greater priority.
int nf_register_hook(struct netfilter_hook *reg)
{
	if (reg->family < 0 || reg->family >= NF_FAMILIES || reg->hook_number < 0 || reg->hook_number >= NF_MAX_HOOKS)
		return -EINVAL;
	if (int err = mutex_lock_interruptible(&netfilter_hook_mutex); err)
		return err;
	struct list_head *head = &nf_hooks[reg->family][reg->hook_number];
	struct list_head *pos;
	for (pos = head->next; pos != head; pos = pos->next)
		if (list_entry(pos, struct netfilter_hook, list)->priority > reg->priority)
			break;
	list_add_rcu(&reg->list, pos->prev);
	hook_plan_refresh(reg->family, reg->hook_number);
	mutex_unlock(&netfilter_hook_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_register_hook);

void nf_unregister_hook(struct netfilter_hook *reg)
{
	mutex_lock(&netfilter_hook_mutex);
	list_del_rcu(&reg->list);
	hook_plan_refresh(reg->family, reg->hook_number);
	mutex_unlock(&netfilter_hook_mutex);
	synchronize_net();
	// Every packet this hook queued is with a handler now.
	nf_queue_orphan_hook(reg);
}
EXPORT_SYMBOL(nf_unregister_hook);

int nf_register_hooks(struct netfilter_hook *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (int err = nf_register_hook(&reg[i]); err) {
			nf_unregister_hooks(reg, i);
			return err;
		}
	return 0;
}
EXPORT_SYMBOL(nf_register_hooks);

void nf_unregister_hooks(struct netfilter_hook *reg, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		nf_unregister_hook(&reg[i]);
}
EXPORT_SYMBOL(nf_unregister_hooks);

int nf_register_afinfo(struct netfilter_family_info *afinfo)
{
	if (afinfo->family >= NF_FAMILIES)
		return -EINVAL;
	if (int err = mutex_lock_interruptible(&netfilter_afinfo_mutex); err)
		return err;
	rcu_assign_pointer(nf_afinfo[afinfo->family], afinfo);
	mutex_unlock(&netfilter_afinfo_mutex);
	return 0;
}
EXPORT_SYMBOL(nf_register_afinfo);

void nf_unregister_afinfo(struct netfilter_family_info *afinfo)
{
	if (afinfo->family >= NF_FAMILIES)
		return;
	mutex_lock(&netfilter_afinfo_mutex);
	rcu_assign_pointer(nf_afinfo[afinfo->family], (struct netfilter_family_info *)nullptr);
	mutex_unlock(&netfilter_afinfo_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_unregister_afinfo);

// The header area is private when every reference to the data is one to
// the payload alone but ours.
static bool skb_header_private(const struct skbuff *skb)
{
	int refs = atomic_read(&skb_info(skb)->data_refs);
	return (refs & SKB_DATAREF_MASK) - (refs >> 16) == 1;
}

int skb_make_writable(struct skbuff *skb, unsigned int len)
{
	if (len > skb->len)
		return 0;
	if (!skb_is_clone(skb) && len <= skb_linear_len(skb))
		return 1;
	if (skb_is_clone(skb) && skb_header_private(skb) && skb_headroom(skb) + len <= skb->hdr_room)
		return 1;
	unsigned int linear = skb_linear_len(skb);
	return __pskb_pull_tail(skb, len <= linear ? 0 : (int)(len - linear)) ? 1 : 0;
}
EXPORT_SYMBOL(skb_make_writable);

void nf_ct_attach(struct skbuff *nskb, struct skbuff *skb)
{
	if (!skb->ct_entry)
		return;
	rcu_read_lock();
	if (auto attach = rcu_dereference(ip_ct_attach); attach)
		attach(nskb, skb);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_ct_attach);

void nf_conntrack_destroy(struct nf_conn *ct)
{
	rcu_read_lock();
	auto destroy = rcu_dereference(nf_ct_destroy);
	BUG_ON(!destroy);
	destroy(ct);
	rcu_read_unlock();
}
EXPORT_SYMBOL(nf_conntrack_destroy);

EXTERN_C_END
