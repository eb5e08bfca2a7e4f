// The receive spine: the handler registry, the per-processor backlog fed
// by netif_rx, the network-receive softirq with its poll contexts, the
// dispatch of netif_receive_skb, and the device layer's start-up.
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/netdma.h>
#include <quarn/netdevice.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/cpu.h>
#include <quarn/notifier.h>
#include <quarn/errno.h>
#include <quarn/bottom_half.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/init.h>
#include <quarn/interrupt.h>
#include <quarn/jiffies.h>
#include <quarn/ktime.h>
#include <quarn/net.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/rculist.h>
#include <quarn/smp.h>
#include <quarn/sock.h>
#include "dev_internal.h"

// Takes packets from drivers to protocol handlers, with one softnet_cpu of queues and counters for
// each processor, guarded by disabling that processor's interrupts instead of by a lock. netif_rx
// queues a packet and schedules the backlog context, while other poll contexts join the same
// poll_list through napi_schedule. net_rx_softirq polls them in turn, and backlog_poll hands its
// packets to netif_receive_skb, which offers them to the taps and then to the handlers of their
// protocol. The handler lists are changed under ptype_lock and read under RCU. netdev_layer_init
// has to prepare all of this before the receive softirq is opened.
static DEFINE_PER_CPU(struct softnet_cpu, softnet_data);

EXTERN_C_BEGIN
int netdev_max_backlog = 1000;
// Packets one softirq run may handle over all contexts; weight_p below is the share of the backlog
// in one turn.
int netdev_budget = 300;
int weight_p = 64;
EXTERN_C_END

static DEFINE_BH_SPINLOCK(ptype_lock);
static struct list_head ptype_all = LIST_HEAD_INIT(ptype_all);
static struct list_head ptype_base[16];

static softnet_cpu &softnet_here() { return __get_cpu_var(softnet_data); }

struct softnet_cpu *softnet_of(int cpu) { return &per_cpu(softnet_data, cpu); }

struct list_head *ptype_tap_list(void) { return &ptype_all; }
struct list_head *ptype_protocol_list(int i) { return &ptype_base[i]; }

static inline u16 net_to_host16(u16 v) { return (u16)((v >> 8) | (v << 8)); }


bool netdev_taps_present(void) { return !list_empty(&ptype_all); }

EXTERN_C_BEGIN

struct rx_cpu_stats *netdev_rx_stats(int cpu) { return &per_cpu(softnet_data, cpu).stats; }

void dev_add_pack(struct ptype *pt)
{
	spin_bh_guard g(ptype_lock);
	// The low four bits of the host-order protocol choose the list: ARP, 0x0806, goes to list 6.
	struct list_head *head =
		pt->type == net_to_host16(ETH_P_ALL) ? &ptype_all : &ptype_base[net_to_host16(pt->type) & 15];
	// Newest first: published only once its own links are set.
	pt->list.next = head->next;
	pt->list.prev = head;
	rcu_assign_pointer(head->next, &pt->list);
	// Readers follow only next, so the back link may be set after the entry is published.
	pt->list.next->prev = &pt->list;
}
EXPORT_SYMBOL(dev_add_pack);

void __dev_remove_pack(struct ptype *pt)
{
	spin_bh_guard g(ptype_lock);
	struct list_head *head =
		pt->type == net_to_host16(ETH_P_ALL) ? &ptype_all : &ptype_base[net_to_host16(pt->type) & 15];
	// Looks for the entry itself, so removing a handler that is not registered ends in a warning
	// and leaves the list intact.
	for (struct list_head *l = head->next; l != head; l = l->next) {
		if (l == &pt->list) {
			// The removed entry keeps its next pointer for readers standing on it, so pt may not
			// be freed or added again until they are done. dev_remove_pack waits for that; callers
			// of this function must do so themselves.
			list_del_rcu(&pt->list);
			return;
		}
	}
	printk(KERN_WARNING "dev_remove_pack: %p not found.\n", pt);
}
EXPORT_SYMBOL(__dev_remove_pack);

void dev_remove_pack(struct ptype *pt)
{
	__dev_remove_pack(pt);
	synchronize_net();
}
EXPORT_SYMBOL(dev_remove_pack);

void __napi_schedule(struct napi_instance *n)
{
	unsigned long flags;
	// Interrupt handlers on this processor add to the same list. The caller must already have set
	// NAPI_STATE_SCHED, or the context could be linked twice.
	local_irq_save(flags);
	list_add_tail(&n->poll_list, &softnet_here().poll_list);
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(__napi_schedule);

bool napi_schedule(struct napi_instance *n)
{
	// Setting the bit atomically picks one winner among concurrent callers; the others get false
	// and leave the list alone.
	if (test_and_set_bit(NAPI_STATE_SCHED, &n->state))
		return false;
	__napi_schedule(n);
	return true;
}
EXPORT_SYMBOL(napi_schedule);

void napi_complete(struct napi_instance *n)
{
	unsigned long flags;
	local_irq_save(flags);
	BUG_ON(!test_bit(NAPI_STATE_SCHED, &n->state));
	// Unlinked before the bit is cleared: once it is clear, another processor may link the context
	// into its own list.
	list_del(&n->poll_list);
	clear_bit(NAPI_STATE_SCHED, &n->state);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(napi_complete);

int netif_rx(struct skbuff *skb)
{
	if (!skb->stamp)
		net_stamp_skb(skb);
	unsigned long flags;
	local_irq_save(flags);
	softnet_cpu &sd = softnet_here();
	sd.stats.received++;
	struct packet_queue *q = &sd.input_pkt_queue;
	// The test comes before the packet is added, so with a limit of 1000 a queue of 1000 still
	// takes one more and the drops begin at 1001.
	if (q->qlen > (u32)netdev_max_backlog) {
		sd.stats.dropped++;
		local_irq_restore(flags);
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	// Interrupts are off: the queue is this processor's alone.
	if (!q->qlen && !test_bit(NAPI_STATE_DISABLE, &sd.backlog.state) &&
	    !test_and_set_bit(NAPI_STATE_SCHED, &sd.backlog.state)) {
		// Only the first packet in an empty queue schedules the backlog; later ones find it
		// scheduled already. The packet is linked just below, before interrupts come back and the
		// softirq can look.
		list_add_tail(&sd.backlog.poll_list, &sd.poll_list);
		raise_softirq_irqoff(NET_RX_SOFTIRQ);
	}
	// The queue head stands in for a packet in a ring, so an empty queue needs no special case.
	// This relies on next and prev lying at the same place in both types.
	skb->next = (struct skbuff *)q;
	skb->prev = q->prev;
	q->prev->next = skb;
	q->prev = skb;
	q->qlen++;
	local_irq_restore(flags);
	return NET_RX_SUCCESS;
}
EXPORT_SYMBOL(netif_rx);

int netif_rx_ni(struct skbuff *skb)
{
	// Leaving the disabled section runs the receive softirq at once.
	local_bh_disable();
	int err = netif_rx(skb);
	local_bh_enable();
	return err;
}
EXPORT_SYMBOL(netif_rx_ni);

EXTERN_C_END

static struct skbuff *backlog_take(struct packet_queue *q)
{
	struct skbuff *skb = q->next;
	if (skb == (struct skbuff *)q)
		return nullptr;
	q->next = skb->next;
	skb->next->prev = (struct skbuff *)q;
	skb->next = skb->prev = nullptr;
	q->qlen--;
	return skb;
}

static int backlog_poll(struct napi_instance *n, int quota)
{
	softnet_cpu &sd = softnet_here();
	unsigned long start = jiffies;
	int work = 0;
	n->weight = weight_p;
	for (;;) {
		local_irq_disable();
		struct skbuff *skb = backlog_take(&sd.input_pkt_queue);
		// Finding the queue empty and clearing the bit happen in one stretch with interrupts off.
		// Otherwise a packet arriving in between would see the bit set, schedule nothing and be
		// left lying in the queue.
		if (!skb) {
			list_del(&n->poll_list);
			clear_bit(NAPI_STATE_SCHED, &n->state);
			local_irq_enable();
			break;
		}
		local_irq_enable();
		(void)netif_receive_skb(skb);
		// Stopping here leaves the context scheduled and linked. After a full quota the softirq
		// moves it to the tail; after a clock tick, say with 10 of 64 done, it stays in front and
		// the softirq ends its own run.
		if (++work >= quota || jiffies != start)
			break;
	}
	return work;
}

static void net_rx_softirq(struct softirq_action *)
{
	static bool warned;
	softnet_cpu &sd = softnet_here();
	int budget = netdev_budget;
	unsigned long start = jiffies;
	local_irq_disable();
	while (!list_empty(&sd.poll_list)) {
		// The contexts left over stay on the list, and raising the softirq again brings them their
		// turn. squeezed counts these early ends.
		if (budget <= 0 || jiffies != start) {
			sd.stats.squeezed++;
			raise_softirq_irqoff(NET_RX_SOFTIRQ);
			break;
		}
		local_irq_enable();
		// Interrupts add contexts at the tail, so the first entry can be read with them enabled.
		auto *n = list_first_entry(&sd.poll_list, struct napi_instance, poll_list);
		int weight = n->weight;
		int work = test_bit(NAPI_STATE_SCHED, &n->state) ? n->poll(n, weight) : 0;
		if (work > weight && once_due(&warned))
			WARN_ON(1);
		budget -= work;
		local_irq_disable();
		// A poll that used its whole weight must have left its context linked, since it is moved
		// or removed here. One that finished its work early has to call napi_complete itself.
		if (work == weight) {
			if (test_bit(NAPI_STATE_DISABLE, &n->state)) {
				list_del(&n->poll_list);
				clear_bit(NAPI_STATE_SCHED, &n->state);
			} else {
				list_move_tail(&n->poll_list, &sd.poll_list);
			}
		}
	}
	local_irq_enable();
	// Copies queued by this run's receivers start now, not at their reads.
	net_dma_issue_pending();
}

static bool handler_matches(const struct ptype *pt, const struct skbuff *skb, struct netdevice *orig_dev, bool exact)
{
	// With exact set, handlers for all devices are passed over and only those bound to this device
	// get the packet.
	if (!pt->dev)
		return !exact;
	return pt->dev == skb->dev || pt->dev == orig_dev;
}

EXTERN_C_BEGIN

int netif_receive_skb(struct skbuff *skb)
{
	if (!skb->stamp)
		net_stamp_skb(skb);
	if (!skb->in_ifindex)
		skb->in_ifindex = skb->dev->ifindex;
	struct netdevice *orig_dev = skb->dev;
	bool exact = false;
	// A packet from an enslaved device normally counts as its master's. With flag 0x4 set on the
	// slave, only the listed exceptions do: where the master has 0x10, a unicast packet goes up as
	// the master's, while a broadcast one matching no other exception keeps its device and sets
	// exact.
	if (struct netdevice *master = orig_dev->master) {
		u16 proto = net_to_host16(skb->protocol);
		bool inactive = orig_dev->priv_flags & 0x4;
		if (!inactive || ((orig_dev->priv_flags & 0x40) && proto == ETH_P_ARP) ||
		    ((master->priv_flags & 0x10) && skb->pkt_class != PACKET_BROADCAST &&
		     skb->pkt_class != PACKET_MULTICAST) ||
		    ((master->priv_flags & 0x8) && proto == 0x8809))
			skb->dev = master;
		else
			exact = true;
	}
	softnet_here().stats.received++;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	// With the link header at 64 and the network header at 78, this gives the 14 bytes of an
	// Ethernet header.
	skb->link_hdr_len = (u16)(skb->net_hdr_off - skb->link_hdr_off);
	struct net_namespace *net = skb->dev->net;
	// A count of zero means the namespace is going away, so nothing is delivered into it any more.
	if (!net || atomic_read(&net->count) == 0) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}

	// Delivery runs one handler behind, because each handler uses up one reference. With three
	// matches the first two calls are preceded by an extra reference, and the last gets the one
	// this function was given, so there is nothing left to free.
	struct ptype *prev = nullptr;
	int ret = NET_RX_DROP;
	rcu_read_lock();
	for (struct list_head *l = rcu_dereference(ptype_all.next); l != &ptype_all; l = rcu_dereference(l->next)) {
		auto *pt = container_of(l, struct ptype, list);
		if (!handler_matches(pt, skb, orig_dev, exact))
			continue;
		if (prev) {
			atomic_inc(&skb->users);
			ret = prev->func(skb, skb->dev, prev, orig_dev);
		}
		prev = pt;
	}
	if (skb->dev->op_rx_intercept && skb->dev->op_rx_intercept(skb)) {
		rcu_read_unlock();
		kfree_skb(skb);
		return ret;
	}
	struct list_head *head = &ptype_base[net_to_host16(skb->protocol) & 15];
	for (struct list_head *l = rcu_dereference(head->next); l != head; l = rcu_dereference(l->next)) {
		auto *pt = container_of(l, struct ptype, list);
		// Protocols share lists, as 0x0800 and 0x8100 both do list 0, so the full type is compared
		// too.
		if (pt->type != skb->protocol || !handler_matches(pt, skb, orig_dev, exact))
			continue;
		if (prev) {
			atomic_inc(&skb->users);
			ret = prev->func(skb, skb->dev, prev, orig_dev);
		}
		prev = pt;
	}
	if (prev) {
		ret = prev->func(skb, skb->dev, prev, orig_dev);
	} else {
		kfree_skb(skb);
		ret = NET_RX_DROP;
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(netif_receive_skb);

void netdev_rx_csum_fault(struct netdevice *dev)
{
	if (net_ratelimit()) {
		printk(KERN_ERR "%s: hw csum failure.\n", dev ? dev->name : "<unknown>");
		dump_stack();
	}
}
EXPORT_SYMBOL(netdev_rx_csum_fault);

EXTERN_C_END

static void backlog_purge_here(void *arg)
{
	auto *dev = (struct netdevice *)arg;
	unsigned long flags;
	local_irq_save(flags);
	struct packet_queue *q = &softnet_here().input_pkt_queue;
	struct skbuff *drop = nullptr;
	for (struct skbuff *skb = q->next, *next; skb != (struct skbuff *)q; skb = next) {
		// Read first, since linking the packet into drop overwrites its next pointer.
		next = skb->next;
		if (skb->dev != dev)
			continue;
		skb->prev->next = skb->next;
		skb->next->prev = skb->prev;
		q->qlen--;
		skb->next = drop;
		drop = skb;
	}
	local_irq_restore(flags);
	// The packets are freed only now, so interrupts stay off just for the unlinking.
	while (drop) {
		struct skbuff *skb = drop;
		drop = skb->next;
		skb->next = nullptr;
		kfree_skb(skb);
	}
}

// Waits for every processor to finish, so the caller knows that the packets already queued for dev
// are gone.
void backlog_purge_device(struct netdevice *dev) { (void)on_each_cpu(backlog_purge_here, dev, 1); }

void dev_tx_softirqs_init(void);

// A processor gone for good leaves its queues to this one: what it still
// had to free or transmit, and the packets its backlog never reached.
static int dev_cpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	// Other events pass by: the queues may be taken over only when their processor no longer runs.
	if (action != CPU_DEAD && action != CPU_DEAD_FROZEN)
		return NOTIFY_OK;
	softnet_cpu &dead = per_cpu(softnet_data, (int)(long)hcpu);
	local_irq_disable();
	softnet_cpu &sd = softnet_here();
	// The dead processor's list is hung on the end of this one's, so entries already waiting here
	// keep their place.
	struct skbuff **done = &sd.completion_queue;
	while (*done)
		done = &(*done)->next;
	*done = dead.completion_queue;
	dead.completion_queue = nullptr;
	struct qdisc **out = &sd.output_queue;
	while (*out)
		out = &(*out)->next_sched;
	*out = dead.output_queue;
	dead.output_queue = nullptr;
	raise_softirq_irqoff(NET_TX_SOFTIRQ);
	// Poll contexts scheduled there would stay scheduled for good: they
	// run here instead. Its backlog's packets are received below, so the
	// backlog itself is only made idle again for the processor's return.
	while (!list_empty(&dead.poll_list)) {
		auto *n = list_first_entry(&dead.poll_list, struct napi_instance, poll_list);
		list_del_init(&n->poll_list);
		if (n == &dead.backlog)
			clear_bit(NAPI_STATE_SCHED, &n->state);
		else
			list_add_tail(&n->poll_list, &sd.poll_list);
	}
	raise_softirq_irqoff(NET_RX_SOFTIRQ);
	local_irq_enable();
	// The dead processor's queue is touched by no one else now.
	while (struct skbuff *skb = backlog_take(&dead.input_pkt_queue))
		(void)netif_rx(skb);
	return NOTIFY_OK;
}

static struct notifier_block dev_cpu_notifier = {.notifier_call = dev_cpu_callback};

// Every namespace, the boot VRFs included, gets its device lists.
static struct pernet_ops netdev_net_ops = {.init = netdev_ns_init, .exit = netdev_ns_exit};

static int netdev_layer_init(void)
{
	BUG_ON(!netdev_boot_phase);
	for (auto &head : ptype_base)
		INIT_LIST_HEAD(&head);
	if (register_pernet_device(&netdev_net_ops))
		return -ENOMEM;
	if (netdev_class_init())
		return -ENOMEM;
	int cpu;
	// Covers processors that are not online yet, so one brought up later finds its queues ready.
	for_each_possible_cpu(cpu)
	{
		softnet_cpu &sd = per_cpu(softnet_data, cpu);
		skb_queue_init(&sd.input_pkt_queue);
		sd.completion_queue = nullptr;
		sd.output_queue = nullptr;
		INIT_LIST_HEAD(&sd.poll_list);
		INIT_LIST_HEAD(&sd.backlog.poll_list);
		sd.backlog.poll = backlog_poll;
		sd.backlog.weight = weight_p;
	}
	net_dma_init();
	linkwatch_init();
	dst_start();
	neigh_start();
	netdev_boot_phase = false;
	dev_tx_softirqs_init();
	// Opened only after every poll_list is initialised, as the handler walks the list at once.
	open_softirq(NET_RX_SOFTIRQ, net_rx_softirq);
	if (register_cpu_notifier(&dev_cpu_notifier))
		return -ENOMEM;
	return 0;
}
// This level runs before the device initcalls, so built-in drivers started there find the layer
// ready.
subsys_initcall(netdev_layer_init);
