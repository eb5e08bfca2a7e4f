// Proxy entries, answered for other hosts, and the queue of requests
// that wait their randomised delay.
#include <net/dst.h>
#include <net/neighbour.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/netdevice.h>
#include <quarn/random.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include "neighbour_internal.h"

using table_read = read_lock_guard<irq_mode::save>;
using table_write = write_lock_guard<irq_mode::save>;

namespace {

u32 proxy_hash(const void *key, int key_len)
{
	u32 x;
	memcpy(&x, (const u8 *)key + key_len - 4, 4);
	x ^= x >> 16;
	x ^= x >> 8;
	x ^= x >> 4;
	return x & PNEIGH_HASHMASK;
}

struct proxy_entry *pneigh_find(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				struct netdevice *dev, u32 h)
{
	for (struct proxy_entry *pe = tbl->proxy_buckets[h]; pe; pe = pe->next)
		if (!memcmp(pe->key, key, tbl->key_bytes) && pe->net == net && (pe->dev == dev || !pe->dev))
			return pe;
	return nullptr;
}

void proxy_entry_free(struct neigh_table *tbl, struct proxy_entry *pe)
{
	if (tbl->proxy_fini)
		tbl->proxy_fini(pe);
	if (pe->dev)
		dev_put(pe->dev);
	kfree(pe);
}

} // namespace

extern "C" {

// Removes the proxy entries of dev (all when none). Table lock held as writer.
void pneigh_ifdown(struct neigh_table *tbl, struct netdevice *dev)
{
	for (u32 h = 0; h <= PNEIGH_HASHMASK; h++) {
		struct proxy_entry **np = &tbl->proxy_buckets[h];
		while (struct proxy_entry *pe = *np) {
			if (dev && pe->dev != dev) {
				np = &pe->next;
				continue;
			}
			*np = pe->next;
			proxy_entry_free(tbl, pe);
		}
	}
}

void proxy_queue_purge(struct neigh_table *tbl)
{
	while (struct skbuff *skb = skb_dequeue(&tbl->proxy_pending)) {
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

void neigh_proxy_timer_run(unsigned long data) { proxy_timer_run((struct neigh_table *)data); }

void proxy_timer_run(struct neigh_table *tbl)
{
	unsigned long now = jiffies;
	long sched_next = 0;
	// Answers transmit, which must not run with interrupts off: due
	// packets leave the queue under its lock and are answered after it.
	struct skbuff *due = nullptr, **due_tail = &due;
	{
		irqsave_guard g(tbl->proxy_pending.lock);
		struct skbuff *skb = tbl->proxy_pending.next;
		while (skb != (struct skbuff *)&tbl->proxy_pending) {
			struct skbuff *back = skb;
			skb = skb->next;
			long tdif = (long)(NEIGH_CB(back)->due - now);
			if (tdif <= 0) {
				skb_unlink_locked(back, &tbl->proxy_pending);
				back->next = nullptr;
				*due_tail = back;
				due_tail = &back->next;
			} else if (!sched_next || tdif < sched_next) {
				sched_next = tdif;
			}
		}
		del_timer(&tbl->proxy_timer);
		if (sched_next)
			mod_timer(&tbl->proxy_timer, now + (unsigned long)sched_next);
	}
	while (struct skbuff *back = due) {
		due = back->next;
		back->next = nullptr;
		struct netdevice *dev = back->dev;
		if (tbl->proxy_answer && netif_running(dev))
			tbl->proxy_answer(back);
		else
			kfree_skb(back);
		dev_put(dev);
	}
}

struct proxy_entry *__pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				    struct netdevice *dev)
{
	return pneigh_find(tbl, net, key, dev, proxy_hash(key, tbl->key_bytes));
}
EXPORT_SYMBOL(__pneigh_lookup);

struct proxy_entry *pneigh_lookup(struct neigh_table *tbl, struct net_namespace *net, const void *key,
				  struct netdevice *dev, int create)
{
	u32 h = proxy_hash(key, tbl->key_bytes);
	{
		table_read g(tbl->lock);
		if (struct proxy_entry *pe = pneigh_find(tbl, net, key, dev, h))
			return pe;
	}
	if (!create)
		return nullptr;
	ASSERT_RTNL();
	auto *pe = (struct proxy_entry *)kzalloc(sizeof(struct proxy_entry) + tbl->key_bytes, GFP_KERNEL);
	if (!pe)
		return nullptr;
	memcpy(pe->key, key, tbl->key_bytes);
	pe->net = net;
	pe->dev = dev;
	if (dev)
		dev_hold(dev);
	if (tbl->proxy_init && tbl->proxy_init(pe)) {
		if (dev)
			dev_put(dev);
		kfree(pe);
		return nullptr;
	}
	table_write g(tbl->lock);
	pe->next = tbl->proxy_buckets[h];
	tbl->proxy_buckets[h] = pe;
	return pe;
}
EXPORT_SYMBOL(pneigh_lookup);

int pneigh_remove(struct neigh_table *tbl, struct net_namespace *net, const void *key, struct netdevice *dev)
{
	u32 h = proxy_hash(key, tbl->key_bytes);
	struct proxy_entry *found = nullptr;
	{
		table_write g(tbl->lock);
		for (struct proxy_entry **np = &tbl->proxy_buckets[h]; *np; np = &(*np)->next) {
			struct proxy_entry *pe = *np;
			if (!memcmp(pe->key, key, tbl->key_bytes) && pe->dev == dev && pe->net == net) {
				*np = pe->next;
				found = pe;
				break;
			}
		}
	}
	if (!found)
		return -ENOENT;
	proxy_entry_free(tbl, found);
	return 0;
}
EXPORT_SYMBOL(pneigh_remove);

void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct skbuff *skb)
{
	unsigned long now = jiffies;
	unsigned long due = p->proxy_delay ? now + (random32() % (u32)p->proxy_delay) : now;
	if (tbl->proxy_pending.qlen > (u32)p->proxy_qlen) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->due = due;
	NEIGH_CB(skb)->flags |= NEIGH_CB_QUEUED_LOCALLY;
	irqsave_guard g(tbl->proxy_pending.lock);
	if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, due))
		due = tbl->proxy_timer.expires;
	dst_release(skb->route);
	skb->route = nullptr;
	dev_hold(skb->dev);
	skb_queue_tail_locked(&tbl->proxy_pending, skb);
	mod_timer(&tbl->proxy_timer, due);
}
EXPORT_SYMBOL(pneigh_enqueue);

} // extern "C"
