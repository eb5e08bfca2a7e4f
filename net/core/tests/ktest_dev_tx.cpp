// The transmit path's checksum step: a partial sum reaches the driver
// only when the device can finish it, plain or inside an 802.1Q tag.
#include <quarn/bottom_half.h>
#include <quarn/checksum.h>
#include <quarn/etherdevice.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/ktest.h>
#include <quarn/mm_types.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

struct seen_priv {
	int calls;
	int csum_mode;
	u16 region_sum; // the folded sum of the transport part as the driver got it
};

constexpr int transport_at = 18 + 20; // link header with room for a tag, IPv4 header

// Stands in for a driver: it notes the packet's state, then frees it, since returning NETDEV_TX_OK
// means the driver has taken it.
int record_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *p = (seen_priv *)netdev_priv(dev);
	p->calls++;
	p->csum_mode = skb->csum_mode;
	// The range includes the checksum field itself. Once a correct sum is stored there, the whole
	// part folds to 0, which is what the test compares with.
	p->region_sum = csum_fold(skb_checksum(skb, transport_at, (int)skb->len - transport_at, 0));
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void record_setup(struct netdevice *dev)
{
	// Must come first, as it fills in the Ethernet defaults that the lines below and the other
	// setup functions override.
	ether_setup(dev);
	dev->op_xmit = record_xmit;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x61, 0x62};
	memcpy(dev->address, mac, 6);
}

// Builds a 58-byte frame with an unfinished sum: 38 bytes up to the transport part and 20 from
// there on. Both type arguments are in host order and are swapped to wire order, so 0x0800 is
// stored as bytes 08 00 on a little-endian machine.
struct skbuff *partial_frame(struct netdevice *dev, u16 outer, u16 inner)
{
	struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *p = skb_put(skb, transport_at + 20);
	for (int i = 0; i < transport_at + 20; i++)
		p[i] = (u8)(i * 7 + 5);
	// The sum field starts at zero, with no pseudo-header sum in it, so finishing the sum makes
	// the region fold to exactly 0.
	p[transport_at + 6] = p[transport_at + 7] = 0;
	u16 wire = (u16)(inner >> 8 | inner << 8);
	// In a tagged frame the inner type sits at byte 16, after the 14-byte link header and two
	// bytes of tag. Untagged rows pass 0 and do not depend on it.
	memcpy(p + 16, &wire, 2);
	skb->protocol = (u16)(outer >> 8 | outer << 8);
	skb->dev = dev;
	skb->csum_mode = CHECKSUM_PARTIAL;
	// Counted from the start of the buffer, not of the data, hence the headroom. The field to fill
	// is then at data byte 38 + 6 = 44.
	skb->sum_start = (u16)(skb_headroom(skb) + transport_at);
	skb->sum_offset = 6;
	return skb;
}

void a_partial_sum_is_finished_unless_the_device_can(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(sizeof(seen_priv), "ktcsum", record_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	// The lock is held for dev_change_flags and let go before packets are sent.
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	auto *p = (seen_priv *)netdev_priv(dev);
	// by_device says who finishes the sum. For outer type 0x8100 the tagged feature set counts and
	// the inner type has to match: the last row carries IPv6, which NETIF_F_IP_CSUM does not
	// cover, so software does it.
	static const struct {
		const char *what;
		u64 features, tagged;
		u16 outer, inner;
		bool by_device;
	} rows[] = {
		{"IPv4 on an IPv6-only device", NETIF_F_IPV6_CSUM, 0, 0x0800, 0, false},
		{"IPv4 on an IPv4 device", NETIF_F_IP_CSUM, 0, 0x0800, 0, true},
		{"any protocol on a device that sums all", NETIF_F_HW_CSUM, 0, 0x88b5, 0, true},
		{"tagged IPv4, no tagged offload", NETIF_F_IP_CSUM, 0, 0x8100, 0x0800, false},
		{"tagged IPv4 with tagged offload", NETIF_F_IP_CSUM, NETIF_F_IP_CSUM, 0x8100, 0x0800, true},
		{"tagged IPv6 with IPv4 offload", NETIF_F_IP_CSUM, NETIF_F_IP_CSUM, 0x8100, 0x86DD, false},
	};
	for (const auto &r : rows) {
		// The rows share one registered device, so both feature sets and the record are replaced
		// before each packet.
		dev->features = r.features;
		dev->tagged_features = r.tagged;
		*p = {};
		struct skbuff *skb = partial_frame(dev, r.outer, r.inner);
		if (!skb)
			break;
		int rc = dev_queue_xmit(skb);
		// A packet left to the device must arrive still marked partial. One finished in software
		// must arrive marked as done and with a region that folds to 0.
		bool ok = rc == 0 && p->calls == 1 &&
			  (r.by_device ? p->csum_mode == CHECKSUM_PARTIAL
				       : p->csum_mode == CHECKSUM_NONE && p->region_sum == 0);
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "%s: rc %d calls %d mode %d sum %x", r.what, rc, p->calls,
				   p->csum_mode, p->region_sum);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

// A driver that records whether the packet came linear and its bytes.
struct gather_priv {
	int calls;
	u32 paged_len;
	u8 bytes[64];
};

int gather_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *p = (gather_priv *)netdev_priv(dev);
	p->calls++;
	p->paged_len = skb->paged_len;
	// A failed copy spoils the call count, so the test's check for exactly one call reports it. A
	// packet over 64 bytes is not copied at all.
	if (skb->len <= sizeof(p->bytes) && skb_copy_bits(skb, 0, p->bytes, (int)skb->len))
		p->calls = -1000;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void gather_setup(struct netdevice *dev)
{
	record_setup(dev);
	dev->op_xmit = gather_xmit;
	dev->tx_queue_len = 0; // queueless: the hand-over happens in the call
}

// 24 linear bytes and 24 in a page fragment.
struct skbuff *paged_frame(struct netdevice *dev)
{
	struct skbuff *skb = alloc_skb(64, GFP_KERNEL);
	struct page *page = alloc_page(GFP_KERNEL);
	// Either allocation may fail alone, so each is undone on its own.
	if (!skb || !page) {
		if (skb)
			kfree_skb(skb);
		if (page)
			__free_page(page);
		return nullptr;
	}
	u8 *p = skb_put(skb, 24);
	auto *q = (u8 *)page_address(page);
	// One pattern runs across both parts: byte 23 is 70 at the end of the linear part and byte 24
	// is 73 at offset 100 of the page.
	for (int i = 0; i < 48; i++)
		(i < 24 ? p[i] : q[100 + i - 24]) = (u8)(i * 3 + 1);
	// From here the packet holds the page, and freeing the packet lets go of it.
	skb_info(skb)->frags[0] = {page, 100, 24};
	skb_info(skb)->frag_count = 1;
	// len covers both parts (48) and paged_len only the fragment (24). true_size grows by a full
	// page, because the packet pins all of it.
	skb->len += 24;
	skb->paged_len += 24;
	skb->true_size += PAGE_SIZE;
	// This is 0x88b5 in wire order as a little-endian machine stores it.
	skb->protocol = 0xb588;
	skb->dev = dev;
	return skb;
}

void a_device_that_cannot_gather_gets_linear_packets(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(sizeof(gather_priv), "ktgath", gather_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	auto *p = (gather_priv *)netdev_priv(dev);
	// Without NETIF_F_SG the packet must arrive with paged_len 0; with it the 24 bytes stay in the
	// page. The 48 bytes have to be the same either way.
	static const u64 feature_rows[] = {0, NETIF_F_SG};
	for (u64 features : feature_rows) {
		dev->features = features;
		*p = {};
		struct skbuff *skb = paged_frame(dev);
		if (!skb)
			break;
		KEXPECT_EQ(t, dev_queue_xmit(skb), 0);
		KEXPECT_EQ(t, p->calls, 1);
		KEXPECT_EQ(t, p->paged_len, features ? 24u : 0u);
		int bad = 0;
		for (int i = 0; i < 48; i++)
			bad += p->bytes[i] != (u8)(i * 3 + 1);
		KEXPECT_EQ(t, bad, 0);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

// Set by queue_xmit and read by queue_of right after the send, which works because queue_setup
// makes the device queueless.
int queue_seen;
int queue_xmit(struct skbuff *skb, struct netdevice *)
{
	queue_seen = skb->tx_queue;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void queue_setup(struct netdevice *dev)
{
	record_setup(dev);
	dev->op_xmit = queue_xmit;
	dev->tx_queue_len = 0;
}

// An IPv4 frame of a flow: ports and fragment offset as given.
struct skbuff *flow_frame(struct netdevice *dev, u16 ether_type, u8 protocol, u16 port, u16 frag_off)
{
	struct skbuff *skb = alloc_skb(96, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// Link header, IPv4 header without options, and 8 bytes of transport. Fields not set below
	// stay zero, the header checksum and total length among them.
	u8 *p = skb_put(skb, 14 + 20 + 8);
	memset(p, 0, 14 + 20 + 8);
	u8 *ip = p + 14;
	ip[0] = 0x45;
	ip[6] = (u8)(frag_off >> 8);
	ip[7] = (u8)frag_off;
	ip[9] = protocol;
	const u8 src[4] = {10, 9, 0, 1}, dst[4] = {10, 9, 0, 2};
	memcpy(ip + 12, src, 4);
	memcpy(ip + 16, dst, 4);
	// Ports go in network order: 4000 is 0x0fa0 and is stored as 0f a0. The destination port is
	// always 80.
	ip[20] = (u8)(port >> 8);
	ip[21] = (u8)port;
	ip[23] = 80;
	// An offset from the buffer's start, so it includes the headroom as well as the 14-byte link
	// header.
	skb->net_hdr_off = (u32)(ip - skb->head);
	skb->protocol = (u16)(ether_type >> 8 | ether_type << 8);
	skb->dev = dev;
	return skb;
}

// Returns the queue the driver saw, -1 if there was no frame or the driver was not called, and -2
// if the send failed.
int queue_of(struct netdevice *dev, u16 ether_type, u8 protocol, u16 port, u16 frag_off)
{
	struct skbuff *skb = flow_frame(dev, ether_type, protocol, port, frag_off);
	if (!skb)
		return -1;
	queue_seen = -1;
	return dev_queue_xmit(skb) == 0 ? queue_seen : -2;
}

// Several queues: a flow keeps its queue, the fragments of a datagram go
// where its later ones go, flows spread, other protocols use queue 0.
void flows_keep_their_transmit_queue(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev_mq(sizeof(seen_priv), "ktmq", queue_setup, 4);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	// The frames share both addresses, so only type, protocol, ports and fragment field can move a
	// flow. In the fragment check the port bytes differ (4000 and 9999) but the queue must not, so
	// ports may not count for fragments. Offset 185 is in units of 8 bytes, 1480 in all.
	int first = queue_of(dev, 0x0800, 6, 4000, 0);
	KEXPECT(t, first >= 0 && first < 4);
	KEXPECT_EQ(t, queue_of(dev, 0x0800, 6, 4000, 0), first);
	// More fragments to come (0x2000), and a later fragment (offset 185).
	KEXPECT_EQ(t, queue_of(dev, 0x0800, 17, 4000, 0x2000), queue_of(dev, 0x0800, 17, 9999, 185));
	// Flows may share a queue; it is enough that one of the 64 ports lands elsewhere than the
	// first flow.
	bool spread = false;
	for (u16 port = 1000; port < 1064; port++) {
		int q = queue_of(dev, 0x0800, 6, port, 0);
		KEXPECT(t, q >= 0 && q < 4);
		spread |= q != first;
	}
	KEXPECT(t, spread);
	// The same bytes as the first flow under another link type: the IPv4 fields must not be looked
	// at.
	KEXPECT_EQ(t, queue_of(dev, 0x88b5, 6, 4000, 0), 0);
	unregister_netdev(dev);
	free_netdev(dev);
}

// A lockless driver whose own lock is taken: it reports the collision
// and keeps nothing.
struct locked_priv {
	int calls;
	bool accept;
};

// A global, since the destructor is given only the packet and no device.
constinit int locked_frames_freed;

int locked_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *p = (locked_priv *)netdev_priv(dev);
	p->calls++;
	// The packet is not freed here: with NETDEV_TX_LOCKED it still belongs to the caller.
	if (!p->accept)
		return NETDEV_TX_LOCKED;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void locked_setup(struct netdevice *dev)
{
	record_setup(dev);
	dev->op_xmit = locked_xmit;
	// Tells the core that the driver does its own transmit locking, which is what lets it answer
	// NETDEV_TX_LOCKED.
	dev->features |= NETIF_F_LLTX;
}

void count_locked_free(struct skbuff *) { locked_frames_freed++; }

// The driver's lock held by this CPU up the stack is a dead loop: the
// packet goes, not back on the queue; held by another CPU it is a
// collision and the packet waits for the next run.
void a_driver_locked_by_this_cpu_drops_the_packet(struct ktest *t)
{
	struct netdevice *dev = alloc_netdev(sizeof(locked_priv), "ktlock", locked_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	auto *p = (locked_priv *)netdev_priv(dev);
	struct dev_queue *txq = netdev_get_tx_queue(dev, 0);
	static const struct {
		const char *what;
		bool owned_here;
		int freed_at_once;
	} rows[] = {
		{"owned by this CPU", true, 1},
		{"owned elsewhere", false, 0},
	};
	for (const auto &r : rows) {
		*p = {};
		locked_frames_freed = 0;
		struct skbuff *skb = partial_frame(dev, 0x88b5, 0);
		if (!skb)
			break;
		skb->csum_mode = CHECKSUM_NONE;
		skb->destructor = count_locked_free;
		// Keeps the task on this CPU, whose counter is read twice, and keeps the transmit softirq
		// from sending a requeued packet before the results are taken.
		local_bh_disable();
		int cpu = smp_processor_id();
		u32 collisions = netdev_rx_stats(cpu)->tx_collisions;
		// Imitates a held lock by its owner field alone; -1 stands for no owner on this CPU.
		txq->xmit_lock_owner = r.owned_here ? cpu : -1;
		int rc = dev_queue_xmit(skb);
		u32 added = netdev_rx_stats(cpu)->tx_collisions - collisions;
		int freed = locked_frames_freed;
		// The owner is cleared and the driver made to accept before bottom halves are enabled,
		// because a requeued packet may be sent from that moment on.
		txq->xmit_lock_owner = -1;
		p->accept = true;
		local_bh_enable();
		// The send itself reports 0 in both rows. The difference is in the counts: the packet
		// freed at once without a collision, or kept with one collision.
		if (rc != 0 || p->calls < 1 || freed != r.freed_at_once || added != (r.owned_here ? 0u : 1u))
			ktest_fail(t, __FILE__, __LINE__, "%s: rc %d calls %d freed %d collisions %u", r.what, rc,
				   p->calls, freed, added);
		// The requeued packet leaves at the next run.
		for (int i = 0; i < 1000 && locked_frames_freed == 0; i++)
			schedule_timeout_uninterruptible(1);
		// Exactly one: the packet was neither lost nor freed twice, whether it was dropped at once
		// or sent later.
		KEXPECT_EQ(t, locked_frames_freed, 1);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

} // namespace

KTEST_SUITE(dev_tx, "dev_tx", KTEST_LATE,
	    {"a partial sum is finished unless the device can", a_partial_sum_is_finished_unless_the_device_can},
	    {"a device that cannot gather gets linear packets", a_device_that_cannot_gather_gets_linear_packets},
	    {"flows keep their transmit queue", flows_keep_their_transmit_queue},
	    {"a driver locked by this CPU drops the packet", a_driver_locked_by_this_cpu_drops_the_packet});
