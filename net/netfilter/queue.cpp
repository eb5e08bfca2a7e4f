// The queue path: packets a hook hands to the family's queue handler, and
// their return through nf_reinject.
#include <quarn/bottom_half.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/module.h>
#include <quarn/netdevice.h>
#include <quarn/rcupdate.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include "nf_internal.h"

const struct netfilter_queue_handler *netfilter_queue_handlers[NF_FAMILIES];
DEFINE_MUTEX(netfilter_queue_mutex);

// The entries out with handlers. An entry whose hook was unregistered
// meanwhile has no hook record: its walk has nowhere to resume.
static LIST_HEAD(nf_queued_entries);
static DEFINE_BH_SPINLOCK(nf_queued_lock);

EXTERN_C_BEGIN

int nf_register_queue_handler(int pf, const struct netfilter_queue_handler *qh)
{
	if (pf < 0 || pf >= NF_FAMILIES)
		return -EINVAL;
	int ret = 0;
	mutex_lock(&netfilter_queue_mutex);
	if (netfilter_queue_handlers[pf] == qh)
		ret = -EEXIST;
	else if (netfilter_queue_handlers[pf])
		ret = -EBUSY;
	else
		rcu_assign_pointer(netfilter_queue_handlers[pf], qh);
	mutex_unlock(&netfilter_queue_mutex);
	return ret;
}
EXPORT_SYMBOL(nf_register_queue_handler);

int nf_unregister_queue_handler(int pf, const struct netfilter_queue_handler *qh)
{
	if (pf < 0 || pf >= NF_FAMILIES)
		return -EINVAL;
	mutex_lock(&netfilter_queue_mutex);
	if (netfilter_queue_handlers[pf] && netfilter_queue_handlers[pf] != qh) {
		mutex_unlock(&netfilter_queue_mutex);
		return -EINVAL;
	}
	rcu_assign_pointer(netfilter_queue_handlers[pf], (const struct netfilter_queue_handler *)nullptr);
	mutex_unlock(&netfilter_queue_mutex);
	synchronize_rcu();
	return 0;
}
EXPORT_SYMBOL(nf_unregister_queue_handler);

void nf_unregister_queue_handlers(const struct netfilter_queue_handler *qh)
{
	mutex_lock(&netfilter_queue_mutex);
	for (auto &slot : netfilter_queue_handlers)
		if (slot == qh)
			rcu_assign_pointer(slot, (const struct netfilter_queue_handler *)nullptr);
	mutex_unlock(&netfilter_queue_mutex);
	synchronize_rcu();
}
EXPORT_SYMBOL(nf_unregister_queue_handlers);

EXTERN_C_END

void nf_queue_orphan_hook(const struct netfilter_hook *reg)
{
	spin_bh_guard g(nf_queued_lock);
	struct netfilter_queue_entry *e;
	list_for_each_entry(e, &nf_queued_entries, queued)
	{
		if (e->hook_record != reg)
			continue;
		module_put(reg->owner);
		e->hook_record = nullptr;
	}
}

static void nf_queue_entry_track(struct netfilter_queue_entry *entry)
{
	spin_bh_guard g(nf_queued_lock);
	list_add(&entry->queued, &nf_queued_entries);
}

// Drops what the entry held while queued: its devices and, unless its
// hook left meanwhile (which let go of it then), the hook's module.
// Whether the hook is still there.
static bool nf_queue_entry_release(struct netfilter_queue_entry *entry)
{
	bool orphan;
	{
		spin_bh_guard g(nf_queued_lock);
		list_del(&entry->queued);
		orphan = !entry->hook_record;
	}
	if (entry->in_device)
		dev_put(entry->in_device);
	if (entry->out_device)
		dev_put(entry->out_device);
	if (!orphan)
		module_put(entry->hook_record->owner);
	return !orphan;
}

// One packet to the handler. 1: the packet is gone (queued or freed);
// 0: the hook's module is leaving and the packet is untouched.
static int nf_queue_one(struct skbuff *skb, struct list_head *elem, int pf, unsigned int hook,
			struct netdevice *in, struct netdevice *out, nf_okfn_t okfn, unsigned int queuenum)
{
	const struct netfilter_queue_handler *qh = rcu_dereference(netfilter_queue_handlers[pf]);
	const struct netfilter_family_info *afinfo = rcu_dereference(nf_afinfo[pf]);
	if (!qh || !afinfo) {
		kfree_skb(skb);
		return 1;
	}
	auto *entry = (struct netfilter_queue_entry *)kmalloc(sizeof(struct netfilter_queue_entry) + afinfo->route_key_len, GFP_ATOMIC);
	if (!entry) {
		kfree_skb(skb);
		return 1;
	}
	auto *h = list_entry(elem, struct netfilter_hook, list);
	*entry = {};
	entry->skb = skb;
	entry->hook_record = h;
	entry->family = pf;
	entry->hook_number = (int)hook;
	entry->in_device = in;
	entry->out_device = out;
	entry->continuation = okfn;
	if (!try_module_get(h->owner)) {
		kfree(entry);
		return 0;
	}
	if (in)
		dev_hold(in);
	if (out)
		dev_hold(out);
	if (afinfo->save_route_key)
		afinfo->save_route_key(skb, entry);
	nf_queue_entry_track(entry);
	if (qh->out_fn(entry, queuenum) < 0) {
		nf_queue_entry_release(entry);
		kfree_skb(skb);
		kfree(entry);
	}
	return 1;
}

// A large send packet is queued as the segments a listener would have
// seen on the wire.
int nf_queue_packet(struct skbuff *skb, struct list_head *elem, int pf, unsigned int hook,
		    struct netdevice *in, struct netdevice *out, nf_okfn_t okfn, unsigned int queuenum)
{
	if (skb_info(skb)->seg_size == 0)
		return nf_queue_one(skb, elem, pf, hook, in, out, okfn, queuenum);
	if (pf == 2)
		skb->protocol = __builtin_bswap16(ETH_P_IP);
	else if (pf == 10)
		skb->protocol = __builtin_bswap16(0x86DD);
	struct skbuff *segs = skb_gso_segment(skb, 0);
	kfree_skb(skb);
	if (IS_ERR(segs) || !segs)
		return 1;
	while (struct skbuff *seg = segs) {
		segs = seg->next;
		seg->next = nullptr;
		if (nf_queue_one(seg, elem, pf, hook, in, out, okfn, queuenum) == 0)
			kfree_skb(seg);
	}
	return 1;
}

EXTERN_C_BEGIN

void nf_reinject(struct netfilter_queue_entry *entry, unsigned int verdict)
{
	struct skbuff *skb = entry->skb;
	// Inside the read side, a hook found still registered stays readable
	// until the walk is done.
	rcu_read_lock();
	if (!nf_queue_entry_release(entry)) {
		rcu_read_unlock();
		kfree_skb(skb);
		kfree(entry);
		return;
	}
	struct list_head *elem = &entry->hook_record->list;
	struct list_head *head = &nf_hooks[entry->family][entry->hook_number];
	struct list_head *next;
	if ((verdict & NF_VERDICT_MASK) == NF_REPEAT) {
		next = elem;
		verdict = NF_ACCEPT;
	} else {
		next = rcu_dereference(elem->next);
	}
	if ((verdict & NF_VERDICT_MASK) == NF_ACCEPT) {
		const struct netfilter_family_info *afinfo = rcu_dereference(nf_afinfo[entry->family]);
		if (!afinfo || (afinfo->restore_route && afinfo->restore_route(skb, entry) < 0))
			verdict = NF_DROP;
	}
	bool walk = (verdict & NF_VERDICT_MASK) == NF_ACCEPT;
	for (;;) {
		if (walk)
			verdict = nf_hook_walk(head, next, &elem, skb, entry->hook_number, entry->in_device,
					       entry->out_device, entry->continuation, -2147483647 - 1);
		switch (verdict & NF_VERDICT_MASK) {
		case NF_ACCEPT:
		case NF_STOP:
			local_bh_disable();
			entry->continuation(skb);
			local_bh_enable();
			break;
		case NF_QUEUE:
			if (!nf_queue_one(skb, elem, entry->family, entry->hook_number, entry->in_device,
					  entry->out_device, entry->continuation, verdict >> NF_VERDICT_BITS)) {
				next = rcu_dereference(elem->next);
				walk = true;
				continue;
			}
			break;
		case NF_STOLEN:
			break;
		default:
			kfree_skb(skb);
			break;
		}
		break;
	}
	rcu_read_unlock();
	kfree(entry);
}
EXPORT_SYMBOL(nf_reinject);

EXTERN_C_END
