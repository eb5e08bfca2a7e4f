// The IPv4 packet path in the running kernel: header checks and their
// counters, redelivery through the protocol table, and reassembly queues
// whose references all end after completion, expiry and eviction.
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/ip_fib.h>
#include <net/protocol.h>
#include <net/snmp.h>
#include <quarn/bottom_half.h>
#include <quarn/errno.h>
#include <quarn/jiffies.h>
#include <quarn/ktest.h>
#include <quarn/netdevice.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>
#include <quarn/atomic.h>
#include <quarn/completion.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include "../ip_fragment_internal.h"

namespace {

// The namespace's IP counters, made for the case when the family has not
// made them; removed again at the end.
class ip_counters {
public:
	ip_counters()
	{
		if (!snmp_pair(&init_net, SNMP_IP)[0]) {
			snmp_pair(&init_net, SNMP_IP)[0] = __alloc_percpu(SNMP_IP_SIZE * sizeof(u64));
			made_ = true;
		}
	}
	~ip_counters()
	{
		if (made_) {
			void *h = snmp_pair(&init_net, SNMP_IP)[0];
			snmp_pair(&init_net, SNMP_IP)[0] = nullptr;
			synchronize_net();
			percpu_free(h);
		}
	}
	u64 get(int field) const { return snmp_pair_sum(snmp_pair(&init_net, SNMP_IP), field); }
private:
	bool made_ = false;
};

struct skbuff *ipv4_packet(unsigned int len, u8 protocol)
{
	struct skbuff *skb = alloc_skb(len + 64, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve_head(skb, 32);
	unsigned char *p = skb_put(skb, len);
	memset(p, 0, len);
	skb_reset_network_header(skb);
	if (len >= 20) {
		auto *iph = (struct iphdr *)p;
		iph->version = 4;
		iph->ihl = 5;
		iph->tot_len = ip_htons((u16)len);
		iph->ttl = 64;
		iph->protocol = protocol;
		iph->saddr = 0xfe0200c0;
		iph->daddr = 0x010200c0;
		ip_send_check(iph);
	}
	skb->dev = init_net.loopback_dev;
	skb->pkt_class = PACKET_HOST;
	return skb;
}

struct header_case {
	const char *name;
	unsigned int len;
	void (*spoil)(struct skbuff *skb);
	int counter; // 0: none moves, not even InReceives
};

void header_checks_count_what_they_refuse(struct ktest *t)
{
	const header_case cases[] = {
		{"another host's frame", 40, [](struct skbuff *s) { s->pkt_class = PACKET_OTHERHOST; }, 0},
		{"19 bytes", 19, [](struct skbuff *) {}, IP_MIB_INHDRERRORS},
		{"header length 4", 40, [](struct skbuff *s) { ip_hdr(s)->ihl = 4; ip_send_check(ip_hdr(s)); }, IP_MIB_INHDRERRORS},
		{"version 6", 40, [](struct skbuff *s) { ip_hdr(s)->version = 6; ip_send_check(ip_hdr(s)); }, IP_MIB_INHDRERRORS},
		{"bad checksum", 40, [](struct skbuff *s) { ip_hdr(s)->check ^= 0x1111; }, IP_MIB_INHDRERRORS},
		{"total length 16", 40,
		 [](struct skbuff *s) { ip_hdr(s)->tot_len = ip_htons(16); ip_send_check(ip_hdr(s)); }, IP_MIB_INHDRERRORS},
		{"1000 in 900", 900,
		 [](struct skbuff *s) { ip_hdr(s)->tot_len = ip_htons(1000); ip_send_check(ip_hdr(s)); },
		 IP_MIB_INTRUNCATEDPKTS},
		{"header longer than the packet", 24,
		 [](struct skbuff *s) { ip_hdr(s)->ihl = 7; ip_send_check(ip_hdr(s)); }, IP_MIB_INHDRERRORS},
	};
	ip_counters c;
	for (const auto &k : cases) {
		struct skbuff *skb = ipv4_packet(k.len, 17);
		KEXPECT(t, skb != nullptr);
		if (!skb)
			return;
		k.spoil(skb);
		u64 rx = c.get(IP_MIB_INRECEIVES), hdr = c.get(IP_MIB_INHDRERRORS), tr = c.get(IP_MIB_INTRUNCATEDPKTS);
		local_bh_disable();
		int r = ip_receive(skb, skb->dev, nullptr, skb->dev);
		local_bh_enable();
		KEXPECT_EQ(t, r, 1);
		u64 d_rx = c.get(IP_MIB_INRECEIVES) - rx, d_hdr = c.get(IP_MIB_INHDRERRORS) - hdr,
		    d_tr = c.get(IP_MIB_INTRUNCATEDPKTS) - tr;
		if (!k.counter) {
			KEXPECT_EQ(t, d_rx + d_hdr + d_tr, 0);
			continue;
		}
		if (d_rx != 1 || d_hdr != (k.counter == IP_MIB_INHDRERRORS) || d_tr != (k.counter == IP_MIB_INTRUNCATEDPKTS))
			ktest_fail(t, __FILE__, __LINE__, "%s: InReceives +%llu, InHdrErrors +%llu, InTruncatedPkts +%llu",
				   k.name, (unsigned long long)d_rx, (unsigned long long)d_hdr, (unsigned long long)d_tr);
	}
}

// Protocol 253 hands its packets on as protocol 4.
int seen_as_4;
struct skbuff *last_as_4;
int redirect_handler(struct skbuff *skb) { return -4; }
int as_4_handler(struct skbuff *skb)
{
	seen_as_4++;
	last_as_4 = skb;
	kfree_skb(skb);
	return 0;
}
const struct inet_protocol redirect_proto = {.handler = redirect_handler, .netns_ok = 1};
const struct inet_protocol as_4_proto = {.handler = as_4_handler, .netns_ok = 1};

void negative_handler_result_redelivers(struct ktest *t)
{
	KEXPECT_EQ(t, inet_add_protocol(&redirect_proto, 253), 0);
	KEXPECT_EQ(t, inet_add_protocol(&as_4_proto, 253), -1);
	KEXPECT(t, inet_protocol_table[253] == &redirect_proto);
	KEXPECT_EQ(t, inet_add_protocol(&as_4_proto, 4), 0);

	ip_counters c;
	u64 delivered = c.get(IP_MIB_INDELIVERS);
	struct skbuff *skb = ipv4_packet(28, 253);
	KEXPECT(t, skb != nullptr);
	seen_as_4 = 0;
	local_bh_disable();
	KEXPECT_EQ(t, ip_deliver_to_protocol(skb), 0);
	local_bh_enable();
	KEXPECT_EQ(t, seen_as_4, 1);
	KEXPECT(t, last_as_4 == skb);
	KEXPECT_EQ(t, c.get(IP_MIB_INDELIVERS) - delivered, 1);

	// Only the registered record leaves the table.
	KEXPECT_EQ(t, inet_del_protocol(&as_4_proto, 253), -1);
	KEXPECT(t, inet_protocol_table[253] == &redirect_proto);
	KEXPECT_EQ(t, inet_del_protocol(&redirect_proto, 253), 0);
	KEXPECT_EQ(t, inet_del_protocol(&as_4_proto, 4), 0);
	KEXPECT(t, !inet_protocol_table[253] && !inet_protocol_table[4]);
}

// The start-up records carry their delivery flags, and each named flag is
// the bit of the flags byte that whole-byte initialisers set.
void start_up_protocols_carry_their_flags(struct ktest *t)
{
	static const struct {
		u8 protocol;
		u8 no_policy, netns_ok;
	} rows[] = {{1, 1, 1}, {2, 0, 0}, {6, 1, 1}, {17, 1, 1}, {136, 1, 1}};
	for (const auto &r : rows) {
		const struct inet_protocol *p = inet_protocol_table[r.protocol];
		if (!p) {
			ktest_fail(t, __FILE__, __LINE__, "protocol %u: no record", r.protocol);
			continue;
		}
		if (p->no_policy != r.no_policy || p->netns_ok != r.netns_ok ||
		    p->flags != ((r.no_policy ? INET_PROTO_NO_POLICY : 0) | (r.netns_ok ? INET_PROTO_NETNS_OK : 0)))
			ktest_fail(t, __FILE__, __LINE__, "protocol %u: no_policy %u netns_ok %u flags %#x", r.protocol,
				   p->no_policy, p->netns_ok, p->flags);
	}
}

struct skbuff *fragment(u16 id, unsigned int offset, unsigned int len, bool more)
{
	struct skbuff *skb = ipv4_packet(20 + len, 17);
	if (!skb)
		return nullptr;
	struct iphdr *iph = ip_hdr(skb);
	iph->id = ip_htons(id);
	iph->frag_off = ip_htons((u16)((offset >> 3) | (more ? IP_MF : 0)));
	ip_send_check(iph);
	return skb;
}

int defrag(struct skbuff *skb)
{
	if (!skb)
		return -ENOMEM;
	local_bh_disable();
	int r = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
	local_bh_enable();
	return r;
}

// The newest queue, with a reference of the case's own.
struct frag_queue_base *hold_newest(struct frag_netns *nf)
{
	struct frag_family *f = ip_frag_family();
	read_lock_guard<irq_mode::unchanged> g(f->lock);
	if (list_empty(&nf->lru_list))
		return nullptr;
	struct frag_queue_base *q = list_entry(nf->lru_list.prev, struct frag_queue_base, lru_link);
	atomic_inc(&q->refcnt);
	return q;
}

// After its end a queue holds only the case's reference.
void check_ended(struct ktest *t, struct frag_queue_base *q)
{
	KEXPECT(t, q->seen_flags & INET_FRAG_COMPLETE);
	KEXPECT(t, !timer_pending(&q->timer));
	KEXPECT_EQ(t, atomic_read(&q->refcnt), 1);
	inet_frag_put(q, ip_frag_family());
}

void queue_references_end(struct ktest *t)
{
	struct frag_netns *nf = ip_frag_netns(&init_net);
	int queues = atomic_read(&nf->nqueues), mem = atomic_read(&nf->mem);

	// Completion.
	KEXPECT_EQ(t, defrag(fragment(0x4001, 0, 1480, true)), -EINPROGRESS);
	struct frag_queue_base *q = hold_newest(nf);
	KEXPECT(t, q != nullptr);
	struct skbuff *last = fragment(0x4001, 1480, 1480, false);
	KEXPECT_EQ(t, defrag(last), 0);
	KEXPECT_EQ(t, last->len, 2980);
	kfree_skb(last);
	if (q)
		check_ended(t, q);

	// Expiry, with the lifetime cut for the case.
	int timeout = nf->queue_timeout;
	nf->queue_timeout = 20;
	KEXPECT_EQ(t, defrag(fragment(0x4002, 0, 800, true)), -EINPROGRESS);
	nf->queue_timeout = timeout;
	q = hold_newest(nf);
	KEXPECT(t, q != nullptr);
	(void)ktest_wait_until([&] { return !q || (READ_ONCE(q->seen_flags) & INET_FRAG_COMPLETE); });
	msleep(10);
	if (q)
		check_ended(t, q);

	// Eviction, with the thresholds cut for the case.
	int high = nf->mem_high, low = nf->mem_low;
	KEXPECT_EQ(t, defrag(fragment(0x4003, 0, 1000, true)), -EINPROGRESS);
	q = hold_newest(nf);
	nf->mem_high = nf->mem_low = 0;
	KEXPECT_EQ(t, defrag(fragment(0x4004, 0, 1000, true)), -EINPROGRESS);
	nf->mem_high = high;
	nf->mem_low = low;
	if (q)
		check_ended(t, q);
	struct frag_queue_base *q2 = hold_newest(nf);
	if (q2) {
		spin_bh_guard g(q2->lock);
		inet_frag_kill(q2, ip_frag_family());
	}
	if (q2)
		check_ended(t, q2);

	KEXPECT_EQ(t, atomic_read(&nf->nqueues), queues);
	KEXPECT_EQ(t, atomic_read(&nf->mem), mem);
}

// Eviction ends the oldest queues until memory is at the low threshold,
// also while others hold them (their memory goes when the holders let go):
// the younger queues, within the limit, stay.
void eviction_stops_at_the_low_threshold(struct ktest *t)
{
	struct frag_netns *nf = ip_frag_netns(&init_net);
	int queues = atomic_read(&nf->nqueues), mem = atomic_read(&nf->mem);
	constexpr int kQueues = 8, kHeld = 4;
	struct frag_queue_base *q[kQueues + 1] = {};
	for (int i = 0; i < kQueues; i++) {
		KEXPECT_EQ(t, defrag(fragment((u16)(0x4100 + i), 0, 1000, true)), -EINPROGRESS);
		q[i] = hold_newest(nf);
		KEXPECT(t, q[i] != nullptr);
		if (!q[i])
			return;
	}
	// Every queue holds the same: one evicted for each kHeld too many.
	int each = (atomic_read(&nf->mem) - mem) / kQueues;
	int high = nf->mem_high, low = nf->mem_low;
	nf->mem_low = atomic_read(&nf->mem) - kHeld * each;
	nf->mem_high = 0;
	KEXPECT_EQ(t, defrag(fragment(0x4100 + kQueues, 0, 1000, true)), -EINPROGRESS);
	nf->mem_high = high;
	nf->mem_low = low;
	q[kQueues] = hold_newest(nf);
	for (int i = 0; i <= kQueues; i++) {
		bool gone = q[i] && (q[i]->seen_flags & INET_FRAG_COMPLETE);
		KEXPECT_EQ(t, gone, i < kHeld);
	}
	for (auto *h : q) {
		if (!h)
			continue;
		{
			spin_bh_guard g(h->lock);
			inet_frag_kill(h, ip_frag_family());
		}
		check_ended(t, h);
	}
	KEXPECT_EQ(t, atomic_read(&nf->nqueues), queues);
	KEXPECT_EQ(t, atomic_read(&nf->mem), mem);
}

// Two threads on two processors send the two halves of the same datagrams
// at once, so both often miss the queue and make it together. Each datagram
// has a source of its own, which keeps the fragment distance test out.
constexpr int kRaceDatagrams = 300;
struct race_half {
	bool second;
	atomic_t *completed;
	struct completion done;
	atomic_t progress; // datagrams sent
	struct race_half *other;
};

int send_halves(void *arg)
{
	auto *h = (struct race_half *)arg;
	for (int i = 0; i < kRaceDatagrams; i++) {
		// Within a few datagrams of the other half, so that the queues in
		// flight stay far below the memory limit.
		while (i - atomic_read(&h->other->progress) > 4)
			yield();
		u16 id = (u16)(0x5000 + i);
		struct skbuff *skb = h->second ? fragment(id, 1480, 600, false) : fragment(id, 0, 1480, true);
		if (skb) {
			ip_hdr(skb)->saddr = ip_htonl(0x0a010000u + (u32)i);
			ip_send_check(ip_hdr(skb));
		}
		if (defrag(skb) == 0) {
			if (skb->len == 20 + 1480 + 600)
				atomic_inc(h->completed);
			kfree_skb(skb);
		}
		atomic_inc(&h->progress);
	}
	complete(&h->done);
	return 0;
}

void racing_halves_complete_once(struct ktest *t)
{
	struct frag_netns *nf = ip_frag_netns(&init_net);
	int queues = atomic_read(&nf->nqueues), mem = atomic_read(&nf->mem);
	atomic_t completed = ATOMIC_INIT(0);
	race_half halves[2] = {{false, &completed, {}, ATOMIC_INIT(0), nullptr},
			       {true, &completed, {}, ATOMIC_INIT(0), nullptr}};
	halves[0].other = &halves[1];
	halves[1].other = &halves[0];
	int cpus = num_online_cpus();
	for (int i = 0; i < 2; i++) {
		init_completion(&halves[i].done);
		struct task_struct *k = kthread_create(send_halves, &halves[i], "ktest-frag%d", i);
		KEXPECT(t, !IS_ERR(k));
		if (IS_ERR(k))
			return;
		kthread_bind(k, (unsigned int)(i % cpus));
		wake_up_process(k);
	}
	for (auto &h : halves)
		wait_for_completion(&h.done);
	KEXPECT_EQ(t, atomic_read(&completed), kRaceDatagrams);
	KEXPECT_EQ(t, atomic_read(&nf->nqueues), queues);
	KEXPECT_EQ(t, atomic_read(&nf->mem), mem);
}

} // namespace

KTEST_SUITE(ipv4, "ipv4", KTEST_LATE, {"header checks count what they refuse", header_checks_count_what_they_refuse},
	    {"negative handler result redelivers", negative_handler_result_redelivers},
	    {"start-up protocols carry their flags", start_up_protocols_carry_their_flags},
	    {"queue references end", queue_references_end},
	    {"eviction stops at the low threshold", eviction_stops_at_the_low_threshold},
	    {"racing halves complete once", racing_halves_complete_once});
