// The transmit path: queue choice, the discipline or the direct hand-over
// of queueless devices, copies for the packet taps, and the
// network-transmit softirq that frees late packets and reruns disciplines.
#include <quarn/netdevice.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/checksum.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/interrupt.h>
#include <quarn/jhash.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/rcupdate.h>
#include <quarn/smp.h>
#include <quarn/sock.h>
#include "dev_internal.h"

static inline u16 net_to_host16(u16 v) { return (u16)((v >> 8) | (v << 8)); }

void dev_queue_xmit_taps(struct skbuff *skb, struct netdevice *dev)
{
	net_stamp_skb(skb);
	struct list_head *head = ptype_tap_list();
	rcu_read_lock();
	for (struct list_head *l = rcu_dereference(head->next); l != head; l = rcu_dereference(l->next)) {
		auto *pt = container_of(l, struct ptype, list);
		if ((pt->dev && pt->dev != dev) || (pt->af_packet_priv && pt->af_packet_priv == (void *)skb->sk))
			continue;
		struct skbuff *copy = skb_copy(skb, GFP_ATOMIC);
		if (!copy)
			break;
		skb_reset_link_header(copy);
		unsigned char *nh = skb_network_header(copy);
		if (nh < copy->data || nh > copy->head + copy->tail) {
			if (net_ratelimit())
				printk(KERN_CRIT "protocol %04x is buggy, dev %s\n", copy->protocol, dev->name);
			skb_reset_network_header(copy);
		}
		copy->trans_hdr_off = copy->net_hdr_off;
		copy->pkt_class = PACKET_OUTGOING;
		pt->func(copy, dev, pt, dev);
	}
	rcu_read_unlock();
}

static bool can_checksum_protocol(u64 features, u16 protocol)
{
	return (features & (NETIF_F_HW_CSUM | NETIF_F_NO_CSUM)) ||
	       ((features & NETIF_F_IP_CSUM) && protocol == net_to_host16(0x0800)) ||
	       ((features & NETIF_F_IPV6_CSUM) && protocol == net_to_host16(0x86DD));
}

// Whether the device computes the packet's partial sum itself; a tagged
// frame is judged by the features the device keeps for tagged frames and
// the protocol inside the tag.
static bool dev_can_checksum(const struct netdevice *dev, const struct skbuff *skb)
{
	if (can_checksum_protocol(dev->features, skb->protocol))
		return true;
	if (skb->protocol != net_to_host16(0x8100) || skb_linear_len(skb) < 18)
		return false;
	u16 inner;
	__builtin_memcpy(&inner, skb->data + 16, sizeof(inner));
	return can_checksum_protocol(dev->features & dev->tagged_features, inner);
}

EXTERN_C_BEGIN

int skb_checksum_help(struct skbuff *skb)
{
	// A segmentation packet's sums are written per segment when it is cut.
	if (skb->csum_mode != CHECKSUM_PARTIAL || skb_info(skb)->seg_size) {
		skb->csum_mode = CHECKSUM_NONE;
		return 0;
	}
	int start = (int)skb->sum_start - (int)skb_headroom(skb);
	int at = start + skb->sum_offset;
	int linear = (int)skb_linear_len(skb);
	if (start < 0 || start >= linear || at + 2 > linear) {
		WARN_ON(1);
		return -EINVAL;
	}
	u32 sum = skb_checksum(skb, start, (int)skb->len - start, 0);
	if (skb_is_clone(skb)) {
		if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC); err)
			return err;
	}
	u16 folded = csum_fold(sum);
	__builtin_memcpy(skb->data + at, &folded, sizeof(folded));
	skb->csum_mode = CHECKSUM_NONE;
	return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

// Whether the device takes the packet's segmentation kinds (and its
// fragment list) itself.
static bool gso_taken_as_is(const struct skbuff *skb, int features)
{
	const struct data_area_info *info = skb_info(skb);
	int kinds = (int)info->seg_kinds << 16;
	return (features & kinds) == kinds && (!info->frag_chain || (features & NETIF_F_FRAGLIST));
}

struct skbuff *skb_gso_segment(struct skbuff *skb, int features)
{
	BUG_ON(skb_info(skb)->frag_chain);
	skb_reset_link_header(skb);
	skb->link_hdr_len = (u16)(skb->net_hdr_off - skb->link_hdr_off);
	skb_pull(skb, skb->link_hdr_len);
	if (skb->csum_mode != CHECKSUM_PARTIAL) {
		if (net_ratelimit())
			printk(KERN_WARNING "%s: segmentation packet without a partial checksum\n",
			       skb->dev ? skb->dev->name : "?");
		if (skb_is_clone(skb)) {
			if (int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC); err)
				return (struct skbuff *)ERR_PTR(err);
		}
	}
	struct skbuff *segs = (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
	struct list_head *head = ptype_protocol_list(net_to_host16(skb->protocol) & 15);
	rcu_read_lock();
	for (struct list_head *l = rcu_dereference(head->next); l != head; l = rcu_dereference(l->next)) {
		auto *pt = container_of(l, struct ptype, list);
		if (pt->type != skb->protocol || pt->dev || !pt->gso_segment)
			continue;
		if (skb->csum_mode != CHECKSUM_PARTIAL) {
			int err = pt->gso_send_check(skb);
			segs = (struct skbuff *)ERR_PTR(err);
			if (err || gso_taken_as_is(skb, features))
				break;
			skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
		}
		segs = pt->gso_segment(skb, features);
		break;
	}
	rcu_read_unlock();
	skb_push(skb, (unsigned int)(skb->data - skb_link_header(skb)));
	return segs;
}
EXPORT_SYMBOL(skb_gso_segment);

// Whether a segmentation packet must be cut before the driver: the
// device lacks one of its kinds, or its sum is not partial.
static bool needs_segmentation(const struct skbuff *skb, u64 features)
{
	const struct data_area_info *info = skb_info(skb);
	if (!info->seg_size)
		return false;
	u64 kinds = (u64)info->seg_kinds << 16;
	return (features & kinds) != kinds || skb->csum_mode != CHECKSUM_PARTIAL;
}

// The destructor of a packet carrying its segments: the unsent ones go
// with it, then the packet's own destructor, kept in its control area.
static void dev_gso_release(struct skbuff *skb)
{
	while (struct skbuff *seg = skb->next) {
		skb->next = seg->next;
		seg->next = nullptr;
		kfree_skb(seg);
	}
	void (*own)(struct skbuff *);
	__builtin_memcpy(&own, skb->control, sizeof(own));
	if (own)
		own(skb);
}

int dev_xmit_to_driver(struct skbuff *skb, struct netdevice *dev, struct dev_queue *txq)
{
	if (!skb->next) {
		if (netdev_taps_present())
			dev_queue_xmit_taps(skb, dev);
		if (needs_segmentation(skb, dev->features)) {
			struct skbuff *segs = skb_gso_segment(skb, (int)dev->features);
			if (IS_ERR(segs)) {
				kfree_skb(skb);
				return NETDEV_TX_OK;
			}
			if (segs) {
				skb->next = segs;
				__builtin_memcpy(skb->control, &skb->destructor, sizeof(skb->destructor));
				skb->destructor = dev_gso_release;
			}
		}
		if (!skb->next)
			return dev->op_xmit(skb, dev);
	}
	while (struct skbuff *seg = skb->next) {
		skb->next = seg->next;
		seg->next = nullptr;
		if (int rc = dev->op_xmit(seg, dev); rc != NETDEV_TX_OK) {
			seg->next = skb->next;
			skb->next = seg;
			return rc;
		}
		if (skb->next && netif_tx_queue_stopped(txq))
			return NETDEV_TX_BUSY;
	}
	__builtin_memcpy(&skb->destructor, skb->control, sizeof(skb->destructor));
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
EXPORT_SYMBOL(dev_xmit_to_driver);

void __netif_schedule(struct qdisc *q)
{
	if (test_and_set_bit(__QDISC_STATE_SCHED, &q->state))
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct softnet_cpu *sd = softnet_of(smp_processor_id());
	q->next_sched = sd->output_queue;
	sd->output_queue = q;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__netif_schedule);

// The queue hash's seed, drawn once at the first multi-queue choice.
static u32 tx_hash_seed(void)
{
	static u32 seed;
	static int state; // 0 not drawn, 1 being drawn, 2 drawn
	if (__atomic_load_n(&state, __ATOMIC_ACQUIRE) == 2)
		return seed;
	int expected = 0;
	if (__atomic_compare_exchange_n(&state, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
		get_random_bytes(&seed, sizeof(seed));
		__atomic_store_n(&state, 2, __ATOMIC_RELEASE);
	}
	while (__atomic_load_n(&state, __ATOMIC_ACQUIRE) != 2)
		cpu_relax();
	return seed;
}

static u32 word_at(const unsigned char *p)
{
	u32 w;
	__builtin_memcpy(&w, p, sizeof(w));
	return w;
}

// The transmit queue of a flow on a device with several: a hash of its
// addresses and ports, so a flow keeps its queue. Fragments hash without
// protocol and ports, so every fragment of a datagram goes one way.
static u16 tx_hash(const struct netdevice *dev, const struct skbuff *skb)
{
	const unsigned char *nh = skb_network_header(skb);
	const unsigned char *end = skb_tail_pointer(skb);
	u32 a, b, ports = 0;
	unsigned int proto, hlen;
	if (skb->protocol == net_to_host16(0x0800) && nh >= skb->data && end - nh >= 20) {
		u16 frag;
		__builtin_memcpy(&frag, nh + 6, sizeof(frag));
		a = word_at(nh + 12);
		b = word_at(nh + 16);
		proto = (frag & net_to_host16(0x3fff)) ? 0 : nh[9];
		hlen = (nh[0] & 15) * 4u;
	} else if (skb->protocol == net_to_host16(0x86DD) && nh >= skb->data && end - nh >= 40) {
		a = word_at(nh + 20);
		b = word_at(nh + 36);
		proto = nh[6];
		hlen = 40;
	} else {
		return 0;
	}
	switch (proto) {
	case 6: case 17: case 33: case 50: case 51: case 132: case 136:
		if (end - nh >= (long)hlen + 4)
			ports = word_at(nh + hlen);
		break;
	}
	u32 hash = jhash_3words(a, b, ports, tx_hash_seed());
	return (u16)(((u64)hash * dev->real_num_tx_queues) >> 32);
}

int dev_queue_xmit(struct skbuff *skb)
{
	struct netdevice *dev = skb->dev;
	// What the device cannot gather is made linear first (a segmentation
	// packet is cut, and so made fit, on the way to the driver).
	const struct data_area_info *info = skb_info(skb);
	if (!needs_segmentation(skb, dev->features) &&
	    ((info->frag_chain && !(dev->features & NETIF_F_FRAGLIST)) ||
	     (info->frag_count && !(dev->features & NETIF_F_SG))) &&
	    !__pskb_pull_tail(skb, (int)skb->paged_len)) {
		kfree_skb(skb);
		return -ENOMEM;
	}
	// A partial sum the device cannot finish is finished here; a
	// segmentation packet's sums are written as it is cut.
	if (skb->csum_mode == CHECKSUM_PARTIAL && !skb_info(skb)->seg_size) {
		skb->trans_hdr_off = skb->sum_start;
		if (!dev_can_checksum(dev, skb) && skb_checksum_help(skb)) {
			kfree_skb(skb);
			return -ENOMEM;
		}
	}
	local_bh_disable();
	u16 index = 0;
	if (dev->op_select_queue)
		index = dev->op_select_queue(dev, skb);
	else if (dev->real_num_tx_queues > 1)
		index = tx_hash(dev, skb);
	if (index >= dev->real_num_tx_queues)
		index = 0;
	skb->tx_queue = index;
	struct dev_queue *txq = netdev_get_tx_queue(dev, index);
	struct qdisc *q = rcu_dereference(txq->qdisc);
	int rc;
	if (q->enqueue) {
		_spin_lock(&q->lock.raw);
		if (test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			kfree_skb(skb);
			rc = NET_XMIT_DROP;
		} else {
			rc = q->enqueue(skb, q) & 0xffff;
			qdisc_run(q);
		}
		_spin_unlock(&q->lock.raw);
		local_bh_enable();
		return rc;
	}
	// Queueless: straight to the driver, which may not ask to queue.
	if (dev->flags & IFF_UP) {
		int cpu = smp_processor_id();
		if (txq->xmit_lock_owner == cpu) {
			if (net_ratelimit())
				printk(KERN_CRIT "Dead loop on virtual device %s, fix it urgently!\n", dev->name);
		} else {
			bool lockless = dev->features & NETIF_F_LLTX;
			if (!lockless)
				_spin_lock(&txq->xmit_lock.raw);
			txq->xmit_lock_owner = cpu;
			rc = NETDEV_TX_BUSY;
			if (!netif_tx_queue_stopped(txq))
				rc = dev_xmit_to_driver(skb, dev, txq);
			txq->xmit_lock_owner = -1;
			if (!lockless)
				_spin_unlock(&txq->xmit_lock.raw);
			if (rc == NETDEV_TX_OK) {
				local_bh_enable();
				return 0;
			}
			if (net_ratelimit())
				printk(KERN_CRIT "Virtual device %s asks to queue packet!\n", dev->name);
		}
	}
	kfree_skb(skb);
	local_bh_enable();
	return -ENETDOWN;
}
EXPORT_SYMBOL(dev_queue_xmit);

void dev_kfree_skb_irq(struct skbuff *skb)
{
	if (!atomic_dec_and_test(&skb->users))
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct softnet_cpu *sd = softnet_of(smp_processor_id());
	skb->next = sd->completion_queue;
	sd->completion_queue = skb;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(dev_kfree_skb_irq);

void dev_kfree_skb_any(struct skbuff *skb)
{
	if (in_irq() || irqs_disabled())
		dev_kfree_skb_irq(skb);
	else
		kfree_skb(skb);
}
EXPORT_SYMBOL(dev_kfree_skb_any);

EXTERN_C_END

static void net_tx_softirq(struct softirq_action *)
{
	struct softnet_cpu *sd = softnet_of(smp_processor_id());
	local_irq_disable();
	struct skbuff *done = sd->completion_queue;
	sd->completion_queue = nullptr;
	local_irq_enable();
	while (done) {
		struct skbuff *skb = done;
		done = skb->next;
		skb->next = nullptr;
		WARN_ON(atomic_read(&skb->users) != 0);
		// The last reference went in dev_kfree_skb_irq: free it as the one.
		atomic_set(&skb->users, 1);
		kfree_skb(skb);
	}
	local_irq_disable();
	struct qdisc *head = sd->output_queue;
	sd->output_queue = nullptr;
	local_irq_enable();
	while (head) {
		struct qdisc *q = head;
		head = q->next_sched;
		q->next_sched = nullptr;
		if (_spin_trylock(&q->lock.raw)) {
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			qdisc_run(q);
			_spin_unlock(&q->lock.raw);
		} else if (!test_bit(__QDISC_STATE_DEACTIVATED, &q->state)) {
			clear_bit(__QDISC_STATE_SCHED, &q->state);
			__netif_schedule(q);
		} else {
			clear_bit(__QDISC_STATE_SCHED, &q->state);
		}
	}
}

void dev_tx_softirqs_init(void) { open_softirq(NET_TX_SOFTIRQ, net_tx_softirq); }
