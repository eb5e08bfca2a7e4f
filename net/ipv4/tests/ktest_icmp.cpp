// ICMP's checks of received messages and the counters they move, on
// messages handed to the protocol handler with a made-up input route.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/bottom_half.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/netdevice.h>
#include <quarn/percpu.h>
#include <quarn/string.h>

namespace {

// Counter pairs for a namespace the family's start-up has not reached;
// left alone when they exist.
struct counting {
	struct net_namespace *net;
	void *made[4] = {};
	explicit counting(struct net_namespace *n) : net(n)
	{
		void **pairs[4] = {&snmp_pair(net, SNMP_ICMP)[0], &snmp_pair(net, SNMP_ICMP)[1],
				   &snmp_pair(net, SNMP_ICMPMSG)[0], &snmp_pair(net, SNMP_ICMPMSG)[1]};
		size_t sizes[4] = {SNMP_ICMP_SIZE, SNMP_ICMP_SIZE, SNMP_ICMPMSG_SIZE, SNMP_ICMPMSG_SIZE};
		for (int i = 0; i < 4; i++)
			if (!*pairs[i])
				*pairs[i] = made[i] = __alloc_percpu(sizes[i] * sizeof(u64));
	}
	~counting()
	{
		void **pairs[4] = {&snmp_pair(net, SNMP_ICMP)[0], &snmp_pair(net, SNMP_ICMP)[1],
				   &snmp_pair(net, SNMP_ICMPMSG)[0], &snmp_pair(net, SNMP_ICMPMSG)[1]};
		for (int i = 0; i < 4; i++)
			if (made[i]) {
				*pairs[i] = nullptr;
				free_percpu(made[i]);
			}
	}
	static u64 sum(void *const *pair, int field)
	{
		u64 total = 0;
		for (int copy = 0; copy < 2; copy++) {
			int cpu;
			for_each_possible_cpu(cpu)
				total += per_cpu_ptr((u64 *)pair[copy], cpu)[field];
		}
		return total;
	}
	u64 icmp(int field) const { return sum(snmp_pair(net, SNMP_ICMP), field); }
	u64 in_type(int type) const { return sum(snmp_pair(net, SNMP_ICMPMSG), type); }
};

u16 fold(const u8 *p, unsigned len)
{
	u32 s = 0;
	for (unsigned i = 0; i + 1 < len; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	if (len & 1)
		s += (u32)p[len - 1] << 8;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)~s;
}

struct rt_cache_entry fake_rt;

// An ICMP message of type and code with body bytes after its 8-byte header,
// behind an IPv4 header, as local delivery hands it over.
struct skbuff *message(u8 type, u8 code, const u8 *body, unsigned body_len, bool good_sum = true,
		       unsigned cut = 0)
{
	struct skbuff *skb = alloc_skb(256, GFP_KERNEL);
	skb_reserve_head(skb, 32);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
	memset(iph, 0, sizeof(*iph));
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = 64;
	iph->protocol = 1;
	iph->saddr = 0x0100a8c0; // 192.168.0.1
	iph->daddr = 0x0100007f;
	u8 *m = skb_put(skb, 8 + body_len);
	memset(m, 0, 8);
	m[0] = type;
	m[1] = code;
	memcpy(m + 8, body, body_len);
	u16 sum = fold(m, 8 + body_len);
	m[2] = (u8)(sum >> 8);
	m[3] = (u8)(good_sum ? sum : sum + 1);
	skb_pull(skb, sizeof(struct iphdr));
	if (cut)
		skb_trim(skb, skb->len - cut);
	iph->tot_len = (u16)__builtin_bswap16((u16)(20 + skb->len));
	skb->dev = init_net.loopback_dev;
	skb->pkt_class = PACKET_HOST;
	dst_hold(&fake_rt.dst);
	skb->route = &fake_rt.dst;
	return skb;
}

void deliver(struct skbuff *skb)
{
	local_bh_disable();
	icmp_receive(skb);
	local_bh_enable();
}

void received_messages_are_checked(struct ktest *t)
{
	counting c(&init_net);
	memset(&fake_rt, 0, sizeof(fake_rt));
	fake_rt.dst.dev = init_net.loopback_dev;
	atomic_set(&fake_rt.dst.refcnt, 1);
	int saved_bcast = init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts;
	init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = 1;

	u8 quoted_short[12] = {0x45};
	u8 quoted_ihl4[28] = {0x44};
	u8 three[3] = {1, 2, 3};
	u8 mask[4] = {255, 255, 255, 0};
	struct {
		const char *what;
		u8 type, code;
		const u8 *body;
		unsigned len;
		bool good_sum;
		unsigned cut;
		u32 route_flags;
		int in_errors;
	} cases[] = {
		{"bad checksum", ICMP_ECHO, 0, three, 3, false, 0, 0, 1},
		{"shorter than its header", ICMP_ECHO, 0, nullptr, 0, true, 4, 0, 1},
		{"type 19", 19, 0, nullptr, 0, true, 0, 0, 1},
		{"echo to a broadcast", ICMP_ECHO, 0, nullptr, 0, true, 0, RT_F_BROADCAST, 1},
		{"error to a multicast", ICMP_DEST_UNREACH, 3, quoted_ihl4, 28, true, 0, RT_F_MULTICAST, 1},
		{"timestamp of 3 bytes", ICMP_TIMESTAMP, 0, three, 3, true, 0, 0, 1},
		{"error quoting 12 bytes", ICMP_DEST_UNREACH, 3, quoted_short, 12, true, 0, 0, 1},
		{"error quoting header length 4", ICMP_DEST_UNREACH, 3, quoted_ihl4, 28, true, 0, 0, 1},
		{"redirect quoting 12 bytes", ICMP_REDIRECT, 1, quoted_short, 12, true, 0, 0, 1},
		{"address mask request", ICMP_ADDRESS, 0, mask, 4, true, 0, 0, 0},
		{"address mask request to a broadcast", ICMP_ADDRESS, 0, mask, 4, true, 0, RT_F_BROADCAST, 0},
		{"echo reply", ICMP_ECHOREPLY, 0, three, 3, true, 0, 0, 0},
	};
	for (auto &k : cases) {
		fake_rt.rt_flags = k.route_flags;
		u64 msgs = c.icmp(ICMP_MIB_INMSGS), errs = c.icmp(ICMP_MIB_INERRORS);
		u64 typed = c.in_type(k.type);
		deliver(message(k.type, k.code, k.body, k.len, k.good_sum, k.cut));
		KEXPECT_EQ(t, c.icmp(ICMP_MIB_INMSGS) - msgs, 1u);
		if (c.icmp(ICMP_MIB_INERRORS) - errs != (u64)k.in_errors)
			ktest_fail(t, __FILE__, __LINE__, "%s", k.what);
		// Checked messages count their type; those failing before it do not.
		bool typed_expected = k.good_sum && !k.cut;
		KEXPECT_EQ(t, c.in_type(k.type) - typed, typed_expected ? 1u : 0u);
	}
	// Broadcast echoes are taken once the setting allows them.
	init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = 0;
	fake_rt.rt_flags = RT_F_BROADCAST;
	u64 errs = c.icmp(ICMP_MIB_INERRORS);
	deliver(message(ICMP_ECHO, 0, three, 3));
	KEXPECT_EQ(t, c.icmp(ICMP_MIB_INERRORS) - errs, 0u);
	init_net.ipv4.sysctl_icmp_echo_ignore_broadcasts = saved_bcast;
	KEXPECT_EQ(t, atomic_read(&fake_rt.dst.refcnt), 1);
}

} // namespace

KTEST_SUITE(icmp, "icmp", KTEST_LATE, {"received messages are checked", received_messages_are_checked});
