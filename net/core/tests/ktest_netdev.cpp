// The device layer over the loopback device and small test devices:
// names and indexes, registration with its events, renames, the backlog
// bound, queueless and queued transmission, driver answers, and a
// discipline's estimator.
#include <quarn/etherdevice.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/bottom_half.h>
#include <quarn/cpu.h>
#include "../dev_internal.h"
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/errno.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/smp.h>
#include <quarn/sock.h>
#include <quarn/string.h>

namespace {

// A test device: Ethernet framing, a transmit that answers as told and
// keeps what it accepted.
struct test_priv {
	int answer;
	int sent;
	// Counts entries into test_xmit, refusals included, while sent counts accepted packets.
	// timed_out adds 1000 here per time-out, so the two uses stay apart. Tests read these counters
	// without setting them first and so rely on the private area starting out zeroed.
	int calls;
	struct packet_queue kept;
};

// With NETDEV_TX_OK the driver has taken the packet over and frees it. With any other answer the
// packet still belongs to the caller, so it must not be freed here.
int test_xmit(struct skbuff *skb, struct netdevice *dev)
{
	auto *p = (test_priv *)netdev_priv(dev);
	p->calls++;
	if (p->answer != NETDEV_TX_OK) {
		// Copied out before the reset, which would otherwise lose the code to return. With answer
		// 5, the first call returns 5 and the second accepts the packet.
		int a = p->answer;
		p->answer = NETDEV_TX_OK; // once: the requeued packet goes next time
		return a;
	}
	p->sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void test_setup(struct netdevice *dev)
{
	// Fills in the Ethernet defaults, so the test's own transmit and address have to be set after
	// it. Rows in eth_type_trans_classes and the frames of test_frame are addressed to the address
	// set here.
	ether_setup(dev);
	dev->op_xmit = test_xmit;
	static const u8 mac[6] = {0x02, 0, 0, 0, 0x11, 0x22};
	memcpy(dev->address, mac, 6);
}

// The name may be a pattern such as kt%d, which registration resolves. The device comes back
// unregistered, or null on failure; the caller releases it with free_netdev, after
// unregister_netdev if it was registered.
struct netdevice *new_test_dev(const char *name)
{
	struct netdevice *dev = alloc_netdev(sizeof(test_priv), name, test_setup);
	if (dev)
		skb_queue_init(&((test_priv *)netdev_priv(dev))->kept);
	return dev;
}

// Events seen by a recording notifier, with an optional refusal.
struct recorder {
	struct notifier_block nb;
	int events[32];
	int count;
	// When set, record_event refuses refuse_event for the device that has this name at the moment
	// of the event. Null means nothing is refused.
	const char *refuse_name;
	unsigned long refuse_event;
};
recorder rec;

int record_event(struct notifier_block *, unsigned long event, void *data)
{
	auto *dev = (struct netdevice *)data;
	// Devices outside the tests, lo among them, are ignored, so the exact event counts hold
	// whatever else the machine has. A device whose events are to be counted needs a name starting
	// with kt.
	if (strncmp(dev->name, "kt", 2))
		return NOTIFY_DONE;
	if (rec.count < 32)
		rec.events[rec.count++] = (int)event;
	// The event has already been recorded, so a refused one still counts in events. The return
	// value carries the errno as 1 + EADDRINUSE beside the stop bit, and the registering or
	// renaming call hands it back as -EADDRINUSE.
	if (rec.refuse_name && event == rec.refuse_event && !strcmp(dev->name, rec.refuse_name))
		return NOTIFY_STOP_MASK | (1 - -EADDRINUSE);
	return NOTIFY_DONE;
}

// Clearing rec also wipes the block's chain link, so this must not run while the block is
// registered. A refusal has to be set after this call. Devices already registered under a kt name
// are replayed into rec at once.
void recorder_start(struct ktest *t)
{
	memset(&rec, 0, sizeof(rec));
	rec.nb.notifier_call = record_event;
	KEXPECT_EQ(t, register_netdevice_notifier(&rec.nb), 0);
}

// Leaves rec as it is, so tests can check the recorded events after the block is off the chain.
void recorder_stop() { (void)unregister_netdevice_notifier(&rec.nb); }

void names(struct ktest *t)
{
	// Fifteen characters pass and sixteen do not, which leaves room for the terminating zero. The
	// dot names are refused as whole names, so three dots are valid again.
	static const struct {
		const char *name;
		int valid;
	} rows[] = {
		{"eth0", 1}, {"abcdefghijklmno", 1}, {"abcdefghijklmnop", 0}, {"", 0},
		{".", 0},    {"..", 0},             {"a/b", 0},              {"a b", 0},
		{"a\tb", 0}, {"...", 1},
	};
	for (auto &r : rows)
		if (dev_valid_name(r.name) != r.valid)
			ktest_fail(t, __FILE__, __LINE__, "dev_valid_name(\"%s\") != %d", r.name, r.valid);

	// a and b share a pattern to show that numbers are handed out in turn. c is never registered;
	// it merely serves as the device that dev_alloc_name works on.
	struct netdevice *a = new_test_dev("kt%d"), *b = new_test_dev("kt%d"), *c = new_test_dev("x");
	KEXPECT(t, a && b && c);
	if (!a || !b || !c)
		return;
	KEXPECT_EQ(t, register_netdev(a), 0);
	KEXPECT_EQ(t, register_netdev(b), 0);
	KEXPECT(t, !strcmp(a->name, "kt0"));
	KEXPECT(t, !strcmp(b->name, "kt1"));
	// want is the number chosen, or a negative errno. kt0 and kt1 are taken, so kt%d gives 2,
	// while no name of the form kt%dx exists and it gives 0. A second or different conversion is
	// invalid, and a plain name already in use gives -ENFILE.
	static const struct {
		const char *pattern;
		int want;
	} patterns[] = {
		{"kt%d", 2}, {"kt%dx", 0}, {"kt%s", -EINVAL}, {"kt%d%d", -EINVAL}, {"kt0", -ENFILE}, {"lo", -ENFILE},
	};
	rtnl_lock();
	for (auto &p : patterns) {
		// Since c stays off the device list, a name chosen in one row does not use up a number for
		// the next.
		int got = dev_alloc_name(c, p.pattern);
		if (got != p.want)
			ktest_fail(t, __FILE__, __LINE__, "dev_alloc_name(\"%s\") = %d, not %d", p.pattern, got, p.want);
	}
	rtnl_unlock();
	// Look-ups by name and index find the same device; lo is index 1.
	KEXPECT(t, __dev_get_by_name(&init_net, "kt1") == b);
	KEXPECT(t, __dev_get_by_index(&init_net, b->ifindex) == b);
	KEXPECT_EQ(t, __dev_get_by_name(&init_net, "lo")->ifindex, 1);
	KEXPECT_EQ(t, netdev_index_by_name(&init_net, "kt0"), a->ifindex);
	unregister_netdev(a);
	unregister_netdev(b);
	KEXPECT(t, !__dev_get_by_name(&init_net, "kt0"));
	free_netdev(a);
	free_netdev(b);
	free_netdev(c);
}

void register_events_and_rename(struct ktest *t)
{
	recorder_start(t);
	struct netdevice *dev = new_test_dev("kta");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	// The device is brought up first so that the next rename meets a running device and is refused
	// with -EBUSY.
	KEXPECT_EQ(t, dev_open(dev), 0);
	char up_name[IFNAMSIZ] = "ktb";
	KEXPECT_EQ(t, netdev_rename(dev, up_name), -EBUSY);
	// Clearing IFF_UP closes the device, which sends the GOING_DOWN and DOWN events and makes
	// renaming possible.
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags & ~IFF_UP), 0);
	char bad[IFNAMSIZ] = "k/t";
	KEXPECT_EQ(t, netdev_rename(dev, bad), -EINVAL);
	char lo[IFNAMSIZ] = "lo";
	KEXPECT_EQ(t, netdev_rename(dev, lo), -EEXIST);
	// A writable array, because netdev_rename writes the chosen name back into it: ktr%d becomes
	// ktr0.
	char pattern[IFNAMSIZ] = "ktr%d";
	KEXPECT_EQ(t, netdev_rename(dev, pattern), 0);
	KEXPECT(t, !strcmp(pattern, "ktr0"));
	KEXPECT(t, __dev_get_by_name(&init_net, "ktr0") == dev);
	KEXPECT(t, !__dev_get_by_name(&init_net, "kta"));
	// A refused rename goes back to the old name.
	rec.refuse_name = "ktz";
	// The event is sent when the device already bears the new name, so matching on ktz works. The
	// event for the way back carries ktr0 and passes.
	rec.refuse_event = NETDEV_CHANGENAME;
	char refused[IFNAMSIZ] = "ktz";
	KEXPECT_EQ(t, netdev_rename(dev, refused), -EADDRINUSE);
	KEXPECT(t, !strcmp(dev->name, "ktr0"));
	KEXPECT(t, __dev_get_by_name(&init_net, "ktr0") == dev);
	// From here on the recorder accepts everything again, so the unregistration below is merely
	// recorded.
	rec.refuse_name = nullptr;
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
	recorder_stop();
	// The three renames refused with -EBUSY, -EINVAL and -EEXIST send no event. The three
	// CHANGENAME entries are the change to ktr0, the refused change to ktz, and the return to
	// ktr0.
	static const int want[] = {NETDEV_REGISTER, NETDEV_UP, NETDEV_GOING_DOWN, NETDEV_DOWN, NETDEV_CHANGENAME,
				   NETDEV_CHANGENAME, NETDEV_CHANGENAME, NETDEV_UNREGISTER};
	KEXPECT_EQ(t, rec.count, ARRAY_SIZE(want));
	for (int i = 0; i < rec.count && i < (int)ARRAY_SIZE(want); i++)
		if (rec.events[i] != want[i])
			ktest_fail(t, __FILE__, __LINE__, "event %d: %d, not %d", i, rec.events[i], want[i]);
}

// A block registered late hears of the devices of every namespace; a
// refusal withdraws what it was told, in the same order.
void late_notifier_hears_every_namespace(struct ktest *t)
{
	struct netdevice *here = new_test_dev("ktn"), *there = new_test_dev("ktv");
	KEXPECT_EQ(t, register_netdev(here), 0);
	KEXPECT_EQ(t, register_netdev(there), 0);
	// Takes a reference on the namespace, given back by put_net at the end, once the device that
	// was moved there is gone.
	struct net_namespace *vrf = get_net_ns_by_vrfid(2);
	KEXPECT(t, vrf != nullptr);
	if (!vrf)
		return;
	rtnl_lock();
	KEXPECT_EQ(t, netdev_move_vrf_namespace(there, vrf), 0);
	rtnl_unlock();

	// Registering replays one REGISTER per existing device. The count of 2 shows that ktv was
	// found in the other namespace, and that taking the block off again adds no events.
	recorder_start(t);
	recorder_stop();
	KEXPECT_EQ(t, rec.count, 2);

	// recorder_start cannot be used here: it expects registration to succeed, and it would clear
	// the refusal, which must be in place before the replay begins.
	memset(&rec, 0, sizeof(rec));
	rec.nb.notifier_call = record_event;
	rec.refuse_name = "ktv";
	rec.refuse_event = NETDEV_REGISTER;
	KEXPECT_EQ(t, register_netdevice_notifier(&rec.nb), -EADDRINUSE);
	// The replay reaches ktn first, then ktv, whose REGISTER is recorded and refused. ktn, the one
	// device already accepted, is then withdrawn with UNREGISTER. This order needs init_net to be
	// walked before the other namespace.
	static const int want[] = {NETDEV_REGISTER, NETDEV_REGISTER, NETDEV_UNREGISTER};
	KEXPECT_EQ(t, rec.count, ARRAY_SIZE(want));
	for (int i = 0; i < rec.count && i < (int)ARRAY_SIZE(want); i++)
		if (rec.events[i] != want[i])
			ktest_fail(t, __FILE__, __LINE__, "event %d: %d, not %d", i, rec.events[i], want[i]);
	// The refused block is off the chain: it hears nothing more.
	rec.count = 0;
	unregister_netdev(there);
	KEXPECT_EQ(t, rec.count, 0);
	unregister_netdev(here);
	free_netdev(there);
	free_netdev(here);
	put_net(vrf);
}

void refused_register_leaves_unregistered(struct ktest *t)
{
	recorder_start(t);
	// Set after recorder_start, which clears the whole record.
	rec.refuse_name = "ktq";
	rec.refuse_event = NETDEV_REGISTER;
	struct netdevice *dev = new_test_dev("ktq");
	KEXPECT_EQ(t, register_netdev(dev), -EADDRINUSE);
	// The failed registration has undone itself, so the device can go straight to free_netdev
	// without being unregistered.
	KEXPECT_EQ(t, dev->reg_state, NETREG_UNREGISTERED);
	KEXPECT(t, !__dev_get_by_name(&init_net, "ktq"));
	free_netdev(dev);
	recorder_stop();
	// The refusing block hears both the REGISTER it refused and the UNREGISTER that takes it back.
	KEXPECT_EQ(t, rec.count, 2);
	KEXPECT_EQ(t, rec.events[0], NETDEV_REGISTER);
	KEXPECT_EQ(t, rec.events[1], NETDEV_UNREGISTER);
}

void ifindex_wraps_to_free_index(struct ktest *t)
{
	// One step below the largest positive int: a gets 0x7fffffff, and for b the counter has to
	// start over at the low end and skip the indexes in use.
	netdev_ifindex_counter_set(0x7ffffffe);
	struct netdevice *a = new_test_dev("ktw0"), *b = new_test_dev("ktw1");
	KEXPECT_EQ(t, register_netdev(a), 0);
	KEXPECT_EQ(t, register_netdev(b), 0);
	KEXPECT_EQ(t, a->ifindex, 0x7fffffff);
	// 1 is lo's.
	KEXPECT(t, b->ifindex > 1 && b->ifindex < 100);
	// A device that is not stacked on another one is its own link, so iflink has to follow the
	// index chosen at registration.
	KEXPECT_EQ(t, b->iflink, b->ifindex);
	unregister_netdev(a);
	unregister_netdev(b);
	free_netdev(a);
	free_netdev(b);
}

// A handler for one protocol on one device, keeping what it gets.
struct catcher {
	// This member is what goes on the handler list. catch_frame gets its address back and finds
	// the enclosing catcher from it.
	struct ptype pt;
	struct packet_queue got;
};

// The handler becomes the owner of the frame and parks it on the queue. The test must free what it
// dequeues and purge the rest.
int catch_frame(struct skbuff *skb, struct netdevice *, struct ptype *pt, struct netdevice *)
{
	auto *c = container_of(pt, catcher, pt);
	skb_queue_tail(&c->got, skb);
	return NET_RX_SUCCESS;
}

// Builds a whole Ethernet frame ready for dev_queue_xmit, of payload + 14 bytes, or returns null
// when memory is short. The null source address makes eth_header use the device's own.
struct skbuff *frame(struct netdevice *dev, u16 proto, const u8 *dst, int payload)
{
	struct skbuff *skb = skb_new(ETH_HLEN + payload + 16, GFP_KERNEL);
	if (!skb)
		return nullptr;
	// The headroom must be set aside before any data is put in; eth_header later pushes its 14
	// bytes into these 16.
	skb_reserve_head(skb, 16);
	u8 *p = skb_put(skb, payload);
	// A counting pattern, so a test can tell by one byte that the payload has not shifted: byte 45
	// holds 45.
	for (int i = 0; i < payload; i++)
		p[i] = (u8)i;
	skb->dev = dev;
	skb->protocol = eth_htons(proto);
	(void)eth_header(skb, dev, proto, dst, nullptr, payload);
	return skb;
}

void loopback_round_trip(struct ktest *t)
{
	struct netdevice *lo = init_net.loopback_dev;
	KEXPECT(t, lo && !strcmp(lo->name, "lo"));
	if (!lo)
		return;
	KEXPECT_EQ(t, lo->type, 772);
	KEXPECT_EQ(t, lo->mtu, 16436);
	KEXPECT_EQ(t, lo->tx_queue_len, 0);
	// Kept so that lo can be put back at the end into the state it was found in, up or down.
	unsigned int was = lo->flags;
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(lo, lo->flags | IFF_UP), 0);
	rtnl_unlock();
	// With a tx_queue_len of 0 the device gets no real queue even when it is up.
	KEXPECT(t, lo->tx_queues[0].qdisc == &noqueue_qdisc);
	KEXPECT(t, dev_get_flags(lo) & IFF_RUNNING);
	// The catcher lives on the stack, so it must be off the handler list before the function
	// returns. Its queue is initialised before dev_add_pack, since a frame may arrive as soon as
	// the handler is listed.
	catcher c = {};
	skb_queue_init(&c.got);
	c.pt.type = eth_htons(0x88b5);
	c.pt.dev = lo;
	c.pt.func = catch_frame;
	dev_add_pack(&c.pt);
	// lo may have carried traffic before, so the counter is compared with this value. The exact +
	// 1 further down relies on nothing else using lo meanwhile.
	unsigned long before = lo->op_get_stats(lo)->rx_packets;
	static const u8 dst[6] = {0, 0, 0, 0, 0, 0};
	KEXPECT_EQ(t, dev_queue_xmit(frame(lo, 0x88b5, dst, 46)), 0);
	(void)ktest_wait_until([&] { return !skb_queue_empty(&c.got); });
	struct skbuff *skb = skb_dequeue(&c.got);
	KEXPECT(t, skb);
	if (skb) {
		// The 14-byte header has been pulled off on receive, leaving the 46 payload bytes, the
		// last of which is 45.
		KEXPECT_EQ(t, skb->len, 46);
		KEXPECT_EQ(t, skb->data[45], 45);
		KEXPECT(t, skb->dev == lo);
		KEXPECT_EQ(t, skb->pkt_class, PACKET_HOST);
		KEXPECT_EQ(t, skb->in_ifindex, lo->ifindex);
		kfree_skb(skb);
	}
	struct netdev_stats *s = lo->op_get_stats(lo);
	KEXPECT_EQ(t, s->rx_packets, before + 1);
	// On loopback a packet sent is also a packet received, so the totals agree whatever came
	// before this test.
	KEXPECT_EQ(t, s->tx_packets, s->rx_packets);
	// The handler goes first; purging before that could leave a frame queued afterwards unfreed.
	dev_remove_pack(&c.pt);
	skb_queue_purge(&c.got);
	rtnl_lock();
	(void)dev_change_flags(lo, was);
	rtnl_unlock();
}

void backlog_keeps_limit_plus_one(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktbl");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	int cpu;
	u32 dropped;
	int answers[2] = {0, 0};
	{
		// Pinned, so that the frames land on one processor's backlog and the drop counter read is
		// that processor's.
		ktest_pin pin(t, 0);
		// With bottom halves off the backlog cannot be drained while it is being filled, so its
		// length depends on this loop alone.
		local_bh_disable();
		cpu = smp_processor_id();
		dropped = netdev_rx_stats(cpu)->dropped;
		// Offers two frames more than the limit. With a limit of 1000, 1002 are offered, 1001 are
		// queued and the last one is dropped.
		for (int i = 0; i < netdev_max_backlog + 2; i++) {
			// GFP_ATOMIC because sleeping is not allowed while bottom halves are disabled.
			struct skbuff *skb = skb_new(64, GFP_ATOMIC);
			if (!skb)
				break;
			skb_put(skb, 60);
			skb->dev = dev;
			skb->protocol = eth_htons(0x88b6);
			// The answer itself is the index. A dropped frame has been consumed too, so nothing is
			// freed here.
			answers[netif_rx(skb)]++;
		}
		// Lets the receive softirq run and empty the backlog.
		local_bh_enable();
	}
	KEXPECT_EQ(t, answers[NET_RX_SUCCESS], netdev_max_backlog + 1);
	KEXPECT_EQ(t, answers[NET_RX_DROP], 1);
	KEXPECT_EQ(t, netdev_rx_stats(cpu)->dropped, dropped + 1);
	unregister_netdev(dev);
	free_netdev(dev);
}

void queueless_device_down_refuses(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktnq");
	// Has to be set before registration, because the length decides which discipline the device is
	// given.
	dev->tx_queue_len = 0;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	static const u8 dst[6] = {2, 0, 0, 0, 0, 1};
	KEXPECT(t, dev->tx_queues[0].qdisc == &noqueue_qdisc);
	// Without a queue there is nowhere to hold the frame, so it is refused and the driver is not
	// called.
	KEXPECT_EQ(t, dev_queue_xmit(frame(dev, 0x88b5, dst, 50)), -ENETDOWN);
	KEXPECT_EQ(t, ((test_priv *)netdev_priv(dev))->calls, 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	KEXPECT(t, dev->tx_queues[0].qdisc == &noqueue_qdisc);
	KEXPECT_EQ(t, dev_queue_xmit(frame(dev, 0x88b5, dst, 50)), 0);
	KEXPECT_EQ(t, ((test_priv *)netdev_priv(dev))->sent, 1);
	// A stopped queue on a running device ends the same way: no discipline can hold the frame
	// until the driver wakes up.
	netif_stop_queue(dev);
	KEXPECT_EQ(t, dev_queue_xmit(frame(dev, 0x88b5, dst, 50)), -ENETDOWN);
	netif_start_queue(dev);
	rtnl_lock();
	(void)dev_close(dev);
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
}

void pfifo_fast_band_limit_and_bad_answer(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktpf");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	// Fetched after dev_open, which puts the default discipline in place for a device with a queue
	// length.
	struct qdisc *q = dev->tx_queues[0].qdisc;
	KEXPECT(t, q->ops == &pfifo_fast_ops);
	auto *p = (test_priv *)netdev_priv(dev);
	static const u8 dst[6] = {2, 0, 0, 0, 0, 1};
	// Keeps the driver from taking anything, so the queue fills and its limit can be reached.
	netif_stop_queue(dev);
	int answers[3] = {0, 0, 0};
	// Sends one frame more than the queue length. With a length of 1000, 1001 are sent, 1000 are
	// queued and one is dropped. The frames are alike and fall into the same band.
	for (unsigned long i = 0; i <= dev->tx_queue_len; i++) {
		int r = dev_queue_xmit(frame(dev, 0x88b5, dst, 50));
		if (r >= 0 && r < 3)
			answers[r]++;
	}
	KEXPECT_EQ(t, answers[NET_XMIT_SUCCESS], dev->tx_queue_len);
	KEXPECT_EQ(t, answers[NET_XMIT_DROP], 1);
	KEXPECT_EQ(t, q->qlen, dev->tx_queue_len);
	KEXPECT_EQ(t, q->qstats.drops, 1);
	KEXPECT_EQ(t, p->calls, 0);
	// A driver answering neither 0 nor 1 is reported; its packet goes again.
	p->answer = 5;
	// The capture must be running before the queue is woken, since the report comes during the
	// drain that follows.
	ktest_capture_start();
	netif_wake_queue(dev);
	(void)ktest_wait_until([&] { return READ_ONCE(q->qlen) == 0; });
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "BUG ktpf code 5 qlen");
	KEXPECT_EQ(t, q->qlen, 0);
	// The full number arrives although one transmit was answered with 5: that packet was put back
	// once and accepted on the second try.
	KEXPECT_EQ(t, p->sent, (int)dev->tx_queue_len);
	KEXPECT_EQ(t, q->qstats.requeues, 1);
	rtnl_lock();
	(void)dev_close(dev);
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
}

// A discipline whose destroy step clears its rate record and keeps its
// counters moving for three sampling periods: an estimator still alive
// then would write the record again.
struct gnet_stats_rate_est rate_after_destroy;

int watched_enqueue(struct skbuff *skb, struct qdisc *)
{
	kfree_skb(skb);
	return NET_XMIT_DROP;
}
struct skbuff *watched_dequeue(struct qdisc *) { return nullptr; }

void watched_destroy(struct qdisc *q)
{
	// Cleared before the counters move, so a value other than zero afterwards can come only from
	// an estimator that is still running.
	q->rate_est = {};
	for (int i = 0; i < 3; i++) {
		{
			spin_bh_guard g(q->lock);
			// 250000 bytes per 250 ms is about 1000000 a second, so a surviving estimator would
			// write a figure far from zero.
			q->bstats.bytes += 250000;
			q->bstats.packets += 250;
		}
		// Sleeps outside the guard, as a spinlock must not be held across a sleep. One pause
		// matches one sampling period.
		msleep(250);
	}
	// Copied to a global because the discipline is gone by the time the test looks at the result.
	rate_after_destroy = q->rate_est;
	// A build that left the estimator running must not leave it on freed memory.
	gen_kill_estimator(&q->bstats, &q->rate_est);
}

const struct qdisc_ops watched_ops = {
	.id = "ktwatched",
	.priv_size = 0,
	.enqueue = watched_enqueue,
	.dequeue = watched_dequeue,
	.requeue = watched_enqueue,
	.init = nullptr,
	.reset = nullptr,
	.destroy = watched_destroy,
};

void destroy_stops_the_estimator(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktes");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	// No packets pass through this discipline; the test moves its counters by hand.
	struct qdisc *q = qdisc_create_dflt(dev, &dev->tx_queues[0], &watched_ops, 0xFFFFFFFF);
	KEXPECT(t, q != nullptr);
	if (q) {
		// Every 250 ms, a weight shift of 1.
		struct {
			// The header comes first and its payload follows directly. The length 6 is the 4-byte
			// header plus the two bytes interval and ewma_log, and an interval of -2 means 2 to
			// the power of -2 seconds.
			struct netlink_attribute nla;
			s8 interval;
			u8 ewma_log;
		} opt = {{6, 0}, -2, 1};
		KEXPECT_EQ(t, gen_new_estimator(&q->bstats, &q->rate_est, &q->lock, &opt.nla), 0);
		// 1000 bytes per quarter second is 4000 a second. With a weight shift of 1 the average
		// closes half the gap per sample: 2000, 3000, 3500 and so on, near 4000 after eight
		// samples.
		for (int i = 0; i < 8; i++) {
			{
				spin_bh_guard g(q->lock);
				q->bstats.bytes += 1000;
				q->bstats.packets += 10;
			}
			msleep(250);
		}
		// 4000 bytes and 40 packets a second, give or take the averaging.
		KEXPECT(t, q->rate_est.bps > 2000 && q->rate_est.bps < 6000);
		KEXPECT(t, q->rate_est.pps > 20 && q->rate_est.pps < 60);
		// Non-zero markers, so the zeros expected below prove that watched_destroy really ran and
		// stored its copy.
		rate_after_destroy = {1, 1};
		qdisc_destroy(q);
		KEXPECT_EQ(t, rate_after_destroy.bps, 0u);
		KEXPECT_EQ(t, rate_after_destroy.pps, 0u);
	}
	unregister_netdev(dev);
	free_netdev(dev);
}

void promiscuity_counts(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktpr");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	ktest_capture_start();
	// The calls are counted: 1, 2, 1, 0. The flag is still set after the third call and goes with
	// the fourth, and messages come on the first and the last.
	KEXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
	KEXPECT_EQ(t, dev_set_promiscuity(dev, 1), 0);
	KEXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
	KEXPECT(t, dev->flags & IFF_PROMISC);
	KEXPECT_EQ(t, dev_set_promiscuity(dev, -1), 0);
	KEXPECT(t, !(dev->flags & IFF_PROMISC));
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "device ktpr entered promiscuous mode");
	KEXPECT_STR_CONTAINS(t, log, "device ktpr left promiscuous mode");
	// Looks for a second message from just past the first, to show that raising the count from 1
	// to 2 is silent.
	const char *first = strstr(log, "entered");
	KEXPECT(t, first && !strstr(first + 1, "entered"));
	// MTU rules of Ethernet; the same value is no change.
	KEXPECT_EQ(t, dev_set_mtu(dev, 67), -EINVAL);
	KEXPECT_EQ(t, dev_set_mtu(dev, 1501), -EINVAL);
	KEXPECT_EQ(t, dev_set_mtu(dev, 68), 0);
	KEXPECT_EQ(t, dev_set_mtu(dev, 1500), 0);
	KEXPECT_EQ(t, dev_set_mtu(dev, -1), -EINVAL);
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
}

void eth_type_trans_classes(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktet");
	// The device's address ends in 0x22, so the row ending in 0x23 is for another host. 0x05dc is
	// 1500, below 0x0600, and is thus a length, not a type; the first two payload bytes then
	// decide, with ff ff meaning plain 802.3 and others 802.2.
	static const struct {
		u8 dst[6];
		u16 type;
		u8 first[2];
		u8 cls;
		u16 proto;
	} rows[] = {
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0x0800, {0, 0}, PACKET_BROADCAST, 0x0800},
		{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 0x0800, {0, 0}, PACKET_MULTICAST, 0x0800},
		{{0x02, 0x00, 0x00, 0x00, 0x11, 0x22}, 0x88b5, {0, 0}, PACKET_HOST, 0x88b5},
		{{0x02, 0x00, 0x00, 0x00, 0x11, 0x23}, 0x88b5, {0, 0}, PACKET_OTHERHOST, 0x88b5},
		{{0x02, 0x00, 0x00, 0x00, 0x11, 0x22}, 0x05dc, {0xaa, 0xaa}, PACKET_HOST, ETH_P_802_2},
		{{0x02, 0x00, 0x00, 0x00, 0x11, 0x22}, 0x05dc, {0xff, 0xff}, PACKET_HOST, ETH_P_802_3},
	};
	for (auto &r : rows) {
		struct skbuff *skb = skb_new(64, GFP_KERNEL);
		u8 *p = skb_put(skb, 60);
		memset(p, 0, 60);
		memcpy(p, r.dst, 6);
		p[12] = (u8)(r.type >> 8);
		p[13] = (u8)r.type;
		p[14] = r.first[0];
		p[15] = r.first[1];
		// The result is in network order. Swapping bytes is its own inverse, so eth_htons turns it
		// back into host order for the comparison.
		u16 proto = eth_htons(eth_type_trans(skb, dev));
		if (proto != r.proto || skb->pkt_class != r.cls || skb->len != 46)
			ktest_fail(t, __FILE__, __LINE__, "dst %02x type %04x: proto %04x class %d len %u", r.dst[0],
				   r.type, proto, skb->pkt_class, skb->len);
		kfree_skb(skb);
	}
	// A header without destination needs ARP unless the device does without.
	struct skbuff *skb = skb_new(64, GFP_KERNEL);
	// Room for two headers of 14 bytes, 28 in all, since both eth_header calls below push one onto
	// the same buffer.
	skb_reserve_head(skb, 32);
	// The negative length says that the header was built but its destination is still to be
	// resolved.
	KEXPECT_EQ(t, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), -14);
	dev->flags |= IFF_NOARP;
	KEXPECT_EQ(t, eth_header(skb, dev, 0x0800, nullptr, nullptr, 0), 14);
	kfree_skb(skb);
	free_netdev(dev);
}


// A diverter that counts what it is offered, by code, and takes the codes
// of its mask.
struct counting_diverter {
	struct dualstack_diverter d;
	int offered[256];
	u8 last_vrf;
	u32 take_mask; // bit n: take code n (bit 31 for 255)
};
// Global because the callback is not given the diverter it was registered with, so count_offer has
// no other way to reach its counters.
counting_diverter div;

// Returns 0 to take the frame and 1 to leave it. Code 17 is looked up at bit 17 of the mask, and
// code 255 at bit 31.
int count_offer(int code, struct skbuff *skb)
{
	div.offered[code & 255]++;
	div.last_vrf = skb->vrf_id;
	u32 bit = code == 255 ? 31u : (u32)code;
	return (div.take_mask >> bit) & 1 ? 0 : 1;
}

struct netdevice *kemb() { return __dev_get_by_name(&init_net, "kemb"); }

void kemb_and_diverter(struct ktest *t)
{
	struct netdevice *k = kemb();
	KEXPECT(t, k && k == kemb_dev);
	if (!k)
		return;
	KEXPECT_EQ(t, k->flags, 0x1086);
	KEXPECT_EQ(t, k->tx_queue_len, 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(k), 0);
	rtnl_unlock();
	static const u8 dst[6] = {2, 0, 0, 0, 0, 9};
	// Without a diverter the frame is an error.
	unsigned long errors = k->stats.tx_errors, sent = k->stats.tx_packets;
	// The sender still gets 0; the failure shows up in the device's tx_errors alone.
	KEXPECT_EQ(t, dev_queue_xmit(frame(k, 0x0800, dst, 40)), 0);
	KEXPECT_EQ(t, k->stats.tx_errors, errors + 1);
	memset(&div, 0, sizeof(div));
	div.d.callback = count_offer;
	div.take_mask = 1u << 17;
	KEXPECT_EQ(t, register_dualstack_diverter(&div.d), 0);
	KEXPECT_EQ(t, dev_queue_xmit(frame(k, 0x0800, dst, 40)), 0);
	KEXPECT_EQ(t, div.offered[17], 1);
	KEXPECT_EQ(t, k->stats.tx_packets, sent + 1);
	KEXPECT_EQ(t, div.last_vrf, 8); // kemb lives in VRF 8

	// SNAP frames of our identifier reach it with 255; another one does not.
	struct netdevice *dev = new_test_dev("ktsn");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	static const u8 oui[3] = DUALSTACK_SNAP_OUI;
	// Sends two frames, first with our identifier, then with the lowest bit of its last byte
	// flipped.
	for (int ours = 1; ours >= 0; ours--) {
		struct skbuff *skb = skb_new(80, GFP_KERNEL);
		u8 *p = skb_put(skb, 60);
		memset(p, 0, 60);
		memcpy(p, dev->address, 6);
		// The length field: 46 is the 60 bytes less the 14-byte header. Being a length, it makes
		// eth_type_trans answer ETH_P_802_2.
		p[12] = 0;
		p[13] = 46;
		const u8 llc[8] = {0xAA, 0xAA, 0x03, oui[0], oui[1], (u8)(ours ? oui[2] : oui[2] ^ 1), 0x20, 0x00};
		memcpy(p + 14, llc, 8);
		skb->protocol = eth_type_trans(skb, dev);
		KEXPECT_EQ(t, skb->protocol, eth_htons(ETH_P_802_2));
		(void)netif_rx_ni(skb);
	}
	(void)ktest_wait_until([&] { return READ_ONCE(div.offered[255]) != 0; });
	// The wait above ends with the first matching frame. This pause gives the other one time to be
	// offered by mistake, which would raise the count to 2.
	msleep(20);
	KEXPECT_EQ(t, div.offered[255], 1);

	// An injected frame arrives on kemb for an all-protocol tap.
	catcher c = {};
	skb_queue_init(&c.got);
	c.pt.type = eth_htons(ETH_P_ALL);
	c.pt.dev = k;
	c.pt.func = catch_frame;
	dev_add_pack(&c.pt);
	unsigned long received = k->stats.rx_packets, dropped = k->stats.rx_dropped;
	struct skbuff *in = skb_new(128, GFP_KERNEL);
	// Headroom for the link header that injection adds; the tight frame below has none and is
	// dropped for that reason.
	skb_reserve_head(in, 32);
	// A first byte of 0x45 reads as IP version 4 with a 20-byte header, in line with the ETH_P_IP
	// expected on arrival.
	memset(skb_put(in, 20), 0x45, 20);
	KEXPECT_EQ(t, k->op_rx_inject(in, k), 0);
	(void)ktest_wait_until([&] { return !skb_queue_empty(&c.got); });
	struct skbuff *got = skb_dequeue(&c.got);
	KEXPECT(t, got);
	if (got) {
		KEXPECT(t, got->dev == k);
		KEXPECT_EQ(t, got->protocol, eth_htons(ETH_P_IP));
		KEXPECT_EQ(t, got->len, 20);
		kfree_skb(got);
	}
	KEXPECT_EQ(t, k->stats.rx_packets, received + 1);
	// Without room for the link header the frame is dropped and counted.
	struct skbuff *tight = skb_new(64, GFP_KERNEL);
	skb_put(tight, 20);
	KEXPECT_EQ(t, k->op_rx_inject(tight, k), 0);
	KEXPECT_EQ(t, k->stats.rx_dropped, dropped + 1);
	dev_remove_pack(&c.pt);
	skb_queue_purge(&c.got);

	// It has the same callback as the registered diverter but is another object, so the -ENOENT
	// shows that a diverter is matched by its address, not by its callback.
	struct dualstack_diverter stranger = {count_offer, nullptr};
	KEXPECT_EQ(t, deregister_dualstack_diverter(&stranger), -ENOENT);
	KEXPECT_EQ(t, deregister_dualstack_diverter(&div.d), 0);
	KEXPECT_EQ(t, deregister_dualstack_diverter(&div.d), -ENOENT);
	rtnl_lock();
	(void)dev_close(k);
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
}

// Steps of 1000 keep time-outs distinct from transmit calls: 2000 or more means at least two of
// them.
void timed_out(struct netdevice *dev) { ((test_priv *)netdev_priv(dev))->calls += 1000; }

void watchdog_reports_once(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktwd");
	dev->op_tx_timeout = timed_out;
	// Both watchdog settings are in place before the device is opened, which starts the timer. One
	// jiffy makes it fire quickly.
	dev->watchdog_timeo = 1;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	// The report comes once per boot: an earlier time-out has spent it.
	bool spent = netdev_watchdog_reported;
	ktest_capture_start();
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	netif_stop_queue(dev);
	// A stopped queue whose last transmission lies 10 jiffies back is already past the limit of 1,
	// so the next timer run counts as a time-out.
	dev->trans_start = jiffies - 10;
	auto *p = (test_priv *)netdev_priv(dev);
	(void)ktest_wait_until([&] { return READ_ONCE(p->calls) >= 2000; });
	const char *log = ktest_capture_stop();
	// Two time-outs are needed to show that the second one, though it calls the driver again,
	// prints no second report.
	KEXPECT(t, p->calls >= 2000);
	if (!spent) {
		KEXPECT_STR_CONTAINS(t, log, "NETDEV WATCHDOG: ktwd (): transmit timed out");
		const char *first = strstr(log, "NETDEV WATCHDOG");
		KEXPECT(t, first && !strstr(first + 1, "NETDEV WATCHDOG"));
	}
	netif_start_queue(dev);
	rtnl_lock();
	(void)dev_close(dev);
	rtnl_unlock();
	unregister_netdev(dev);
	free_netdev(dev);
}


int frames_freed;
// Set as a frame's destructor, it runs when that frame is freed, which makes the freeing of queued
// frames countable.
void count_free(struct skbuff *) { frames_freed++; }

// A device that goes away (detach) keeps what is queued and is refused
// changes; when it comes back its queue drains to the driver and its
// watchdog runs again. Unregistered while detached, the queue is freed.
void detach_holds_queue_until_attach(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktdt");
	dev->op_tx_timeout = timed_out;
	dev->watchdog_timeo = 1;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_open(dev), 0);
	rtnl_unlock();
	auto *p = (test_priv *)netdev_priv(dev);
	static const u8 dst[6] = {2, 0, 0, 0, 0, 1};
	netif_device_detach(dev);
	// Detaching also stops the queue, so frames sent now are accepted by the discipline and do not
	// reach the driver.
	KEXPECT(t, !netif_device_present(dev) && netif_queue_stopped(dev));
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, dev_queue_xmit(frame(dev, 0x88b5, dst, 50)), NET_XMIT_SUCCESS);
	struct qdisc *q = dev->tx_queues[0].qdisc;
	KEXPECT_EQ(t, q->qlen, 3);
	KEXPECT_EQ(t, p->sent, 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_set_mtu(dev, 1400), -ENODEV);
	rtnl_unlock();
	// Absent, the watchdog lets its timer lapse.
	(void)ktest_wait_until([&] { return !timer_pending(&dev->watchdog_timer); });
	KEXPECT(t, !timer_pending(&dev->watchdog_timer));
	// Attaching wakes the queue and arms the watchdog timer again; the checks that follow cover
	// both effects.
	netif_device_attach(dev);
	KEXPECT(t, netif_device_present(dev));
	KEXPECT(t, timer_pending(&dev->watchdog_timer));
	(void)ktest_wait_until([&] { return READ_ONCE(q->qlen) == 0; });
	KEXPECT_EQ(t, q->qlen, 0);
	KEXPECT_EQ(t, p->sent, 3);

	netif_device_detach(dev);
	frames_freed = 0;
	for (int i = 0; i < 5; i++) {
		struct skbuff *skb = frame(dev, 0x88b5, dst, 50);
		skb->destructor = count_free;
		KEXPECT_EQ(t, dev_queue_xmit(skb), NET_XMIT_SUCCESS);
	}
	// Unregistering closes the still open device and frees its five queued frames. The driver's
	// count stays at 3, so none of them was sent on the way out.
	unregister_netdev(dev);
	KEXPECT_EQ(t, frames_freed, 5);
	KEXPECT_EQ(t, p->sent, 3);
	free_netdev(dev);
}


int unregister_in_thread(void *data)
{
	unregister_netdev((struct netdevice *)data);
	// Keeps the thread alive after unregistration, so that the later kthread_stop still has a task
	// to stop.
	ktest_wait_until_stopped();
	return 0;
}

// A holder that never lets go keeps unregistration waiting, reported
// about every ten seconds; the release ends the wait.
void held_reference_is_reported(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktref");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	// The extra reference that unregistration has to wait for; it is the usage count of 1 in the
	// expected message.
	dev_hold(dev);
	ktest_capture_start();
	struct task_struct *th = kthread_run(unregister_in_thread, dev, "ktref");
	KEXPECT(t, !IS_ERR(th));
	if (IS_ERR(th)) {
		(void)ktest_capture_stop();
		return;
	}
	// The ten seconds count from the wait's start, which a busy host may
	// hold back.
	KEXPECT(t, ktest_wait_until([&] { return READ_ONCE(dev->reg_state) == NETREG_UNREGISTERED; }));
	// Longer than the ten-second reporting interval, with 1.5 seconds to spare, so at least one
	// report is printed.
	msleep(11500);
	dev_put(dev);
	(void)ktest_wait_until([&] { return atomic_read(&dev->refcnt) == 0; });
	msleep(500);
	const char *log = ktest_capture_stop();
	KEXPECT_STR_CONTAINS(t, log, "unregister_netdevice: waiting for ktref to become free. Usage count = 1");
	(void)kthread_stop(th);
	// Safe to free only now: kthread_stop returns after the thread has ended, and so after
	// unregister_netdev has finished with the device.
	free_netdev(dev);
}

// Given "netdev=9,0x300,0xd0000,0xd4000,ktboot" on the command line.
void boot_settings_reach_the_device(struct ktest *t)
{
	struct netdevice *dev = new_test_dev("ktboot");
	// The entry is found by the device's name, and its numbers go in order to the interrupt line,
	// the I/O base, and the start and end of memory.
	KEXPECT_EQ(t, netdev_boot_setup_check(dev), 1);
	KEXPECT_EQ(t, dev->irq_line, 9);
	KEXPECT_EQ(t, dev->io_base, 0x300);
	KEXPECT_EQ(t, dev->io_mem_start, 0xd0000);
	KEXPECT_EQ(t, dev->io_mem_end, 0xd4000);
	KEXPECT_EQ(t, netdev_boot_base_lookup("ktboot", 7), 0);
	KEXPECT_EQ(t, netdev_boot_base_lookup("l", 0), 0);
	struct netdevice *other = new_test_dev("ktother");
	KEXPECT_EQ(t, netdev_boot_setup_check(other), 0);
	free_netdev(other);
	free_netdev(dev);
}

// Frames left on a processor's backlog, its poll marked scheduled but no
// softirq raised to run it, so only the hand-over at its death can
// deliver them.
struct stranded {
	struct netdevice *dev;
	int frames;
};

struct skbuff *test_frame(struct netdevice *dev)
{
	static const u8 dst[6] = {0x02, 0, 0, 0, 0x11, 0x22};
	struct skbuff *skb = frame(dev, 0x88b6, dst, 46);
	if (skb) {
		// Records where the header starts, so it must come before the pull. Afterwards the data
		// begins at the payload, as the receive path expects.
		skb_reset_link_header(skb);
		skb_pull(skb, ETH_HLEN);
	}
	return skb;
}

void strand_on_backlog(void *arg)
{
	auto *st = (stranded *)arg;
	struct softnet_cpu *sd = softnet_of(smp_processor_id());
	for (int i = 0; i < st->frames; i++)
		if (struct skbuff *skb = test_frame(st->dev))
			skb_queue_tail_locked(&sd->input_pkt_queue, skb);
	// The poll entry is linked only by the one who sets the bit. If it was already scheduled it is
	// on the list, and adding it twice would corrupt the list.
	if (!test_and_set_bit(NAPI_STATE_SCHED, &sd->backlog.state))
		list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
}

void receive_one(void *arg)
{
	if (struct skbuff *skb = test_frame((struct netdevice *)arg))
		(void)netif_rx(skb);
}

void dead_processor_backlog_is_received_here(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return; // no processor can go down
	struct netdevice *dev = new_test_dev("ktcpu");
	KEXPECT_EQ(t, register_netdev(dev), 0);
	catcher c = {};
	skb_queue_init(&c.got);
	c.pt.type = eth_htons(0x88b6);
	c.pt.dev = dev;
	c.pt.func = catch_frame;
	dev_add_pack(&c.pt);
	// The last processor, assuming that online processors are numbered from 0 without gaps: with
	// four online, it is number 3.
	int dying = (int)num_online_cpus() - 1;
	stranded st = {dev, 3};
	// The final 1 waits for the call to finish. That is needed because st is on this stack and the
	// queue length is read straight afterwards.
	KEXPECT_EQ(t, smp_call_function_single(dying, strand_on_backlog, &st, 1), 0);
	KEXPECT_EQ(t, softnet_of(dying)->input_pkt_queue.qlen, 3u);
	KEXPECT_EQ(t, cpu_down((unsigned int)dying), 0);
	// The dead processor's queue is empty and the three frames reach the handler, so they were
	// moved to a live processor and not thrown away.
	KEXPECT_EQ(t, softnet_of(dying)->input_pkt_queue.qlen, 0u);
	KEXPECT(t, ktest_wait_until([&] { return c.got.qlen == 3; }));
	KEXPECT_EQ(t, cpu_up((unsigned int)dying), 0);
	// Back again, the processor's backlog takes frames as before.
	KEXPECT_EQ(t, smp_call_function_single(dying, receive_one, dev, 1), 0);
	// The three frames handed over are still on the queue, so one more makes four.
	KEXPECT(t, ktest_wait_until([&] { return c.got.qlen == 4; }));
	dev_remove_pack(&c.pt);
	skb_queue_purge(&c.got);
	unregister_netdev(dev);
	free_netdev(dev);
}

} // namespace

// The tests share init_net, lo, kemb and the globals rec, div and frames_freed, so they have to
// run one at a time and remove their own devices.
KTEST_SUITE(netdev, "netdev", KTEST_LATE, {"names and patterns", names},
	    {"register events and rename", register_events_and_rename},
	    {"a late notifier hears every namespace", late_notifier_hears_every_namespace},
	    {"refused register leaves unregistered", refused_register_leaves_unregistered},
	    {"ifindex wraps to a free index", ifindex_wraps_to_free_index},
	    {"loopback round trip", loopback_round_trip},
	    {"backlog keeps limit plus one", backlog_keeps_limit_plus_one},
	    {"queueless device down refuses", queueless_device_down_refuses},
	    {"pfifo_fast band limit and bad answer", pfifo_fast_band_limit_and_bad_answer},
	    {"a destroyed discipline's estimator stops", destroy_stops_the_estimator},
	    {"promiscuity counts and mtu", promiscuity_counts}, {"eth_type_trans classes", eth_type_trans_classes},
	    {"kemb and the diverter", kemb_and_diverter}, {"watchdog reports once", watchdog_reports_once},
	    {"detach holds the queue until attach", detach_holds_queue_until_attach},
	    {"a dead processor's backlog is received here", dead_processor_backlog_is_received_here});

// Ten seconds and more, and boot options: by name only.
KTEST_SUITE_EXPLICIT(netdev_slow, "netdev_slow", KTEST_LATE, {"held reference is reported", held_reference_is_reported},
		     {"boot settings reach the device", boot_settings_reach_the_device});
