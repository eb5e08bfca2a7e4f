// Packet buffers with linear data, and the locked queues that hold them.
#include <quarn/sock.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/panic.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>

EXTERN_C_BEGIN

struct skbuff *alloc_skb(unsigned int size, gfp_t gfp)
{
	struct skbuff *skb = (struct skbuff *)kzalloc(sizeof(*skb), gfp);
	if (!skb)
		return nullptr;
	unsigned int rounded = (size + 63) & ~63u;
	if (rounded < size) {
		kfree(skb);
		return nullptr;
	}
	skb->head = (unsigned char *)kmalloc(rounded ? rounded : 64, gfp);
	if (!skb->head) {
		kfree(skb);
		return nullptr;
	}
	skb->data = skb->head;
	skb->end = rounded;
	skb->true_size = rounded + (u32)sizeof(*skb);
	atomic_set(&skb->users, 1);
	return skb;
}
EXPORT_SYMBOL(alloc_skb);

void kfree_skb(struct skbuff *skb)
{
	if (!skb)
		return;
	if (atomic_read(&skb->users) != 1 && !atomic_dec_and_test(&skb->users))
		return;
	if (skb->destructor)
		skb->destructor(skb);
	kfree(skb->head);
	kfree(skb);
}
EXPORT_SYMBOL(kfree_skb);

unsigned char *skb_put(struct skbuff *skb, unsigned int len)
{
	unsigned char *at = skb->head + skb->tail;
	if (len > skb->end - skb->tail)
		panic("skb_put: %u bytes past a tail room of %u\n", len, skb->end - skb->tail);
	skb->tail += len;
	skb->len += len;
	return at;
}
EXPORT_SYMBOL(skb_put);

unsigned char *skb_pull(struct skbuff *skb, unsigned int len)
{
	if (len > skb->len)
		return nullptr;
	skb->len -= len;
	skb->data += len;
	return skb->data;
}
EXPORT_SYMBOL(skb_pull);

void skb_reserve(struct skbuff *skb, unsigned int len)
{
	if (skb->len || len > skb->end - skb->tail)
		panic("skb_reserve: %u bytes on a buffer of %u bytes with %u in use\n", len, skb->end, skb->len);
	skb->data += len;
	skb->tail += len;
}
EXPORT_SYMBOL(skb_reserve);

unsigned char *skb_push(struct skbuff *skb, unsigned int len)
{
	if (len > skb_headroom(skb))
		return nullptr;
	skb->data -= len;
	skb->len += len;
	return skb->data;
}
EXPORT_SYMBOL(skb_push);

struct skbuff *skb_copy(const struct skbuff *skb, gfp_t gfp)
{
	struct skbuff *n = alloc_skb(skb->end, gfp);
	if (!n)
		return nullptr;
	memcpy(n->head, skb->head, skb->tail);
	n->data = n->head + skb_headroom(skb);
	n->tail = skb->tail;
	n->len = skb->len;
	memcpy(n->control, skb->control, sizeof(n->control));
	n->dev = skb->dev;
	n->iif = skb->iif;
	n->tstamp = skb->tstamp;
	n->protocol = skb->protocol;
	n->pkt_class = skb->pkt_class;
	n->vrf_id = skb->vrf_id;
	n->queue_mapping = skb->queue_mapping;
	n->priority = skb->priority;
	n->mac_header = skb->mac_header;
	n->network_header = skb->network_header;
	n->transport_header = skb->transport_header;
	return n;
}
EXPORT_SYMBOL(skb_copy);

void packet_queue_init(struct packet_queue *q)
{
	irq_spin_lock_init(&q->lock);
	q->next = q->prev = (struct skbuff *)q;
	q->qlen = 0;
}
EXPORT_SYMBOL(packet_queue_init);

static void link_between(struct packet_queue *q, struct skbuff *skb, struct skbuff *prev, struct skbuff *next)
{
	skb->next = next;
	skb->prev = prev;
	next->prev = prev->next = skb;
	q->qlen++;
}

void packet_queue_tail(struct packet_queue *q, struct skbuff *skb)
{
	irqsave_guard g(q->lock);
	link_between(q, skb, q->prev, (struct skbuff *)q);
}
EXPORT_SYMBOL(packet_queue_tail);

void packet_queue_head(struct packet_queue *q, struct skbuff *skb)
{
	irqsave_guard g(q->lock);
	link_between(q, skb, (struct skbuff *)q, q->next);
}
EXPORT_SYMBOL(packet_queue_head);

struct skbuff *packet_dequeue(struct packet_queue *q)
{
	irqsave_guard g(q->lock);
	struct skbuff *skb = q->next;
	if (skb == (struct skbuff *)q)
		return nullptr;
	q->next = skb->next;
	skb->next->prev = (struct skbuff *)q;
	skb->next = skb->prev = nullptr;
	q->qlen--;
	return skb;
}
EXPORT_SYMBOL(packet_dequeue);

void packet_queue_purge(struct packet_queue *q)
{
	while (struct skbuff *skb = packet_dequeue(q))
		kfree_skb(skb);
}
EXPORT_SYMBOL(packet_queue_purge);

EXTERN_C_END
