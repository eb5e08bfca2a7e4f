// ARP on a test Ethernet device: what it answers, what it refuses and
// what it learns from replies.
#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <quarn/bottom_half.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/etherdevice.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/kernel.h>
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/string.h>

namespace {

u32 ip(u8 a, u8 b, u8 c, u8 d) { return ip_htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

const u8 own_mac[6] = {0x02, 0, 0, 0, 0x43, 0x01};
const u8 peer_mac[6] = {0x02, 0, 0, 0, 0x00, 0xfe};
const u8 other_mac[6] = {0x02, 0, 0, 0, 0x00, 0xfd};

struct packet_queue sent;

int capture_xmit(struct skbuff *skb, struct netdevice *dev)
{
	skb_queue_tail(&sent, skb);
	return 0;
}

void test_setup(struct netdevice *dev)
{
	ether_setup(dev);
	dev->op_xmit = capture_xmit;
	memcpy(dev->address, own_mac, 6);
}

struct netdevice *up_dev(struct ktest *t, const char *name, u32 addr)
{
	skb_queue_init(&sent);
	struct netdevice *dev = alloc_netdev(0, name, test_setup);
	KEXPECT(t, dev != nullptr);
	if (!dev)
		return nullptr;
	KEXPECT_EQ(t, register_netdev(dev), 0);
	rtnl_lock();
	KEXPECT_EQ(t, dev_change_flags(dev, dev->flags | IFF_UP), 0);
	rtnl_unlock();
	struct inet_ifaddr *ifa = inet_alloc_ifa();
	struct in_device *in_dev = in_dev_get(dev);
	ifa->ifa_dev = in_dev;
	ifa->ifa_local = ifa->ifa_address = addr;
	ifa->ifa_prefixlen = 24;
	ifa->ifa_mask = inet_make_mask(24);
	ifa->ifa_broadcast = addr | ~ifa->ifa_mask;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	rtnl_lock();
	KEXPECT_EQ(t, inet_addr_insert(ifa, nullptr, 0), 0);
	rtnl_unlock();
	return dev;
}

void down_dev(struct netdevice *dev)
{
	unregister_netdev(dev);
	skb_queue_purge(&sent);
}

// Hands the device an ARP packet as if received (broadcast unless to_host).
void receive(struct netdevice *dev, u16 op, const u8 *sha, u32 sip, u32 tip, bool to_host)
{
	struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reserve_head(skb, 16);
	skb_reset_network_header(skb);
	auto *a = (struct arp_header *)skb_put(skb, arp_packet_len(6));
	a->hw_type = ip_htonl(ARPHRD_ETHER) >> 16;
	a->proto = ip_htonl(0x0800) >> 16;
	a->hw_len = 6;
	a->proto_len = 4;
	a->op = (u16)(ip_htonl(op) >> 16);
	u8 *p = (u8 *)(a + 1);
	memcpy(p, sha, 6);
	memcpy(p + 6, &sip, 4);
	memset(p + 10, 0, 6);
	memcpy(p + 16, &tip, 4);
	skb->dev = dev;
	skb->protocol = (u16)(ip_htonl(ETH_P_ARP) >> 16);
	skb->pkt_class = to_host ? PACKET_HOST : PACKET_BROADCAST;
	local_bh_disable();
	arp_receive(skb, dev, nullptr, dev);
	local_bh_enable();
}

// The next frame the device sends; none only when it hangs.
struct skbuff *next_sent()
{
	struct skbuff *skb = nullptr;
	(void)ktest_wait_until([&] { return skb || (skb = skb_dequeue(&sent)); });
	return skb;
}

// No frame goes out within a short while: a slow guest can only make it
// miss a wrong frame, never fail a right case.
bool nothing_sent()
{
	for (int i = 0; i < 50; i++) {
		if (struct skbuff *skb = skb_dequeue(&sent)) {
			kfree_skb(skb);
			return false;
		}
		schedule_timeout_interruptible(1);
	}
	return true;
}

struct arp_seen {
	u16 op;
	u8 sha[6], tha[6];
	u32 sip, tip;
};

bool parse_arp(struct skbuff *skb, struct arp_seen *s)
{
	if (skb->len < 14 + arp_packet_len(6))
		return false;
	const u8 *a = skb->data + 14;
	s->op = (u16)(a[6] << 8 | a[7]);
	memcpy(s->sha, a + 8, 6);
	memcpy(&s->sip, a + 14, 4);
	memcpy(s->tha, a + 18, 6);
	memcpy(&s->tip, a + 24, 4);
	return true;
}

void duplicate_address_probe_is_answered(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt0", ip(192, 0, 2, 1));
	receive(dev, ARPOP_REQUEST, peer_mac, 0, ip(192, 0, 2, 1), false);
	struct skbuff *skb = next_sent();
	KEXPECT(t, skb != nullptr);
	if (skb) {
		struct arp_seen s;
		KEXPECT(t, parse_arp(skb, &s));
		KEXPECT_EQ(t, s.op, ARPOP_REPLY);
		KEXPECT_EQ(t, s.sip, ip(192, 0, 2, 1));
		KEXPECT_EQ(t, s.tip, 0u);
		KEXPECT_EQ(t, memcmp(s.sha, own_mac, 6), 0);
		KEXPECT_EQ(t, memcmp(s.tha, peer_mac, 6), 0);
		KEXPECT_EQ(t, memcmp(skb->data, peer_mac, 6), 0);
		kfree_skb(skb);
	}
	// Not ours: nothing to defend.
	receive(dev, ARPOP_REQUEST, peer_mac, 0, ip(192, 0, 2, 9), false);
	KEXPECT(t, nothing_sent());
	down_dev(dev);
}

void loopback_and_multicast_targets_are_dropped(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt1", ip(192, 0, 2, 1));
	const u32 targets[] = {ip(127, 0, 0, 1), ip(224, 0, 0, 1), ip(239, 1, 2, 3)};
	for (u32 tip : targets) {
		receive(dev, ARPOP_REQUEST, peer_mac, 0, tip, false);
		receive(dev, ARPOP_REQUEST, peer_mac, ip(192, 0, 2, 254), tip, true);
	}
	KEXPECT(t, nothing_sent());
	KEXPECT(t, fib_gateway_nud_state(ip(192, 0, 2, 254), dev) == 0);
	down_dev(dev);
}

void gratuitous_reply_learns_only_with_arp_accept(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt2", ip(192, 0, 2, 1));
	u32 peer = ip(192, 0, 2, 77);
	receive(dev, ARPOP_REPLY, peer_mac, peer, peer, false);
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), 0);
	// Nor does a request from a stranger make one.
	receive(dev, ARPOP_REQUEST, peer_mac, peer, ip(192, 0, 2, 50), false);
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), 0);

	int old = ipv4_devconf_all(&init_net, IPV4_DEVCONF_ARP_ACCEPT);
	devinet_conf_write(&init_net, nullptr, 1, IPV4_DEVCONF_ARP_ACCEPT, 1);
	receive(dev, ARPOP_REPLY, peer_mac, peer, peer, false);
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), NUD_STALE);
	devinet_conf_write(&init_net, nullptr, 1, IPV4_DEVCONF_ARP_ACCEPT, old);
	down_dev(dev);
}

void first_of_two_quick_replies_stays(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt3", ip(192, 0, 2, 1));
	u32 peer = ip(192, 0, 2, 254);
	struct neighbour *n = neigh_create(&arp_tbl, &peer, dev);
	KEXPECT(t, !IS_ERR(n));
	if (IS_ERR(n)) {
		down_dev(dev);
		return;
	}
	n->updated = jiffies - 2 * HZ;
	receive(dev, ARPOP_REPLY, peer_mac, peer, ip(192, 0, 2, 1), true);
	KEXPECT_EQ(t, n->state, NUD_REACHABLE);
	receive(dev, ARPOP_REPLY, other_mac, peer, ip(192, 0, 2, 1), true);
	KEXPECT_EQ(t, memcmp(n->hw_addr, peer_mac, 6), 0);
	// Once the lock time has passed a new address is taken.
	n->updated = jiffies - 2 * HZ;
	receive(dev, ARPOP_REPLY, other_mac, peer, ip(192, 0, 2, 1), true);
	KEXPECT_EQ(t, memcmp(n->hw_addr, other_mac, 6), 0);
	neigh_release(n);
	down_dev(dev);
}

void device_down_forgets_entries(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt4", ip(192, 0, 2, 1));
	u32 peer = ip(192, 0, 2, 254);
	struct neighbour *n = neigh_create(&arp_tbl, &peer, dev);
	KEXPECT(t, !IS_ERR(n));
	if (!IS_ERR(n)) {
		KEXPECT_EQ(t, neigh_update(n, peer_mac, NUD_PERMANENT, NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE), 0);
		neigh_release(n);
	}
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), NUD_PERMANENT);
	arp_device_down(dev);
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), 0);
	down_dev(dev);
}

int arp_ioctl(unsigned cmd, u32 addr, int flags, const char *dev, const u8 *mac = nullptr, u32 mask = 0,
	      struct arpreq_record *out = nullptr)
{
	struct arpreq_record r = {};
	r.arp_pa.family = 2;
	r.arp_pa.addr = addr;
	r.arp_flags = flags;
	r.arp_netmask.addr = mask;
	if (mac) {
		r.arp_ha.family = ARPHRD_ETHER;
		memcpy(r.arp_ha.data, mac, 6);
	}
	if (dev)
		strlcpy(r.arp_dev, dev, sizeof(r.arp_dev));
	int err = arp_table_ioctl(&init_net, cmd, &r);
	if (out)
		*out = r;
	return err;
}

void arp_ioctls(struct ktest *t)
{
	struct netdevice *dev = up_dev(t, "arpkt5", ip(192, 0, 2, 1));
	u32 peer = ip(192, 0, 2, 254);
	KEXPECT_EQ(t, arp_ioctl(SIOCSARP, peer, ATF_PERM, "arpkt5", peer_mac), 0);
	struct arpreq_record r;
	KEXPECT_EQ(t, arp_ioctl(SIOCGARP, peer, 0, "arpkt5", nullptr, 0, &r), 0);
	KEXPECT_EQ(t, r.arp_flags, ATF_PERM | ATF_COM);
	KEXPECT_EQ(t, r.arp_ha.family, ARPHRD_ETHER);
	KEXPECT_EQ(t, memcmp(r.arp_ha.data, peer_mac, 6), 0);
	KEXPECT_STR_CONTAINS(t, r.arp_dev, "arpkt5");

	struct {
		unsigned cmd;
		int flags;
		const char *dev;
		u32 mask;
		int want;
	} refused[] = {
		{SIOCSARP, ATF_PUBL | ATF_NETMASK, "arpkt5", ip(255, 255, 255, 0), -EINVAL}, // proxies are hosts or whole devices
		{SIOCSARP, ATF_NETMASK, "arpkt5", ip(255, 255, 255, 255), -EINVAL},       // a mask needs the published flag
		{SIOCSARP, ATF_DONTPUB, "arpkt5", 0, -EINVAL},
		{SIOCGARP, 0, nullptr, 0, -ENODEV},                                        // get names its device
		{SIOCSARP, 0, "nosuchdev", 0, -ENODEV},
		{SIOCGARP, 0, "arpkt5", 0, -ENXIO},                                        // for the unknown address below
		{0x8956, 0, "arpkt5", 0, -EINVAL},
	};
	for (auto &c : refused)
		KEXPECT_EQ(t, arp_ioctl(c.cmd, c.cmd == SIOCGARP && c.dev ? ip(192, 0, 2, 9) : peer, c.flags, c.dev,
					nullptr, c.mask),
			   c.want);
	struct arpreq_record bad = {};
	bad.arp_pa.family = 10;
	KEXPECT_EQ(t, arp_table_ioctl(&init_net, SIOCGARP, &bad), -EPFNOSUPPORT);
	// A complete entry's hardware family must be the device's.
	struct arpreq_record other = {};
	other.arp_pa.family = 2;
	other.arp_pa.addr = peer;
	other.arp_flags = ATF_COM;
	other.arp_ha.family = ARPHRD_IEEE802_TR;
	strlcpy(other.arp_dev, "arpkt5", sizeof(other.arp_dev));
	KEXPECT_EQ(t, arp_table_ioctl(&init_net, SIOCSARP, &other), -EINVAL);

	// A proxy for one host comes and goes.
	u32 proxied = ip(192, 0, 2, 100);
	KEXPECT_EQ(t, arp_ioctl(SIOCSARP, proxied, ATF_PUBL | ATF_NETMASK, "arpkt5", nullptr, ip(255, 255, 255, 255)),
		   0);
	KEXPECT(t, pneigh_lookup(&arp_tbl, &init_net, &proxied, dev, 0) != nullptr);
	KEXPECT_EQ(t, arp_ioctl(SIOCDARP, proxied, ATF_PUBL | ATF_NETMASK, "arpkt5", nullptr, ip(255, 255, 255, 255)),
		   0);
	KEXPECT(t, pneigh_lookup(&arp_tbl, &init_net, &proxied, dev, 0) == nullptr);
	// A published entry with mask 0 turns proxy_arp on for the whole device.
	KEXPECT_EQ(t, arp_ioctl(SIOCSARP, proxied, ATF_PUBL | ATF_NETMASK, "arpkt5", nullptr, 0), 0);
	KEXPECT_EQ(t, ipv4_devconf_get(__in_dev_get(dev), IPV4_DEVCONF_PROXY_ARP), 1);
	KEXPECT_EQ(t, arp_ioctl(SIOCDARP, proxied, ATF_PUBL | ATF_NETMASK, "arpkt5", nullptr, 0), 0);
	KEXPECT_EQ(t, ipv4_devconf_get(__in_dev_get(dev), IPV4_DEVCONF_PROXY_ARP), 0);

	KEXPECT_EQ(t, arp_ioctl(SIOCDARP, peer, 0, "arpkt5"), 0);
	KEXPECT_EQ(t, fib_gateway_nud_state(peer, dev), NUD_FAILED);
	KEXPECT_EQ(t, arp_ioctl(SIOCGARP, peer, 0, "arpkt5", nullptr, 0, &r), 0);
	KEXPECT_EQ(t, r.arp_flags, 0);
	down_dev(dev);
}

// arp_ignore 1-3 confirm the target on the receiving device alone: an
// address of another device of the host does not count.
void ignore_confirms_on_the_receiving_device(struct ktest *t)
{
	struct netdevice *a = up_dev(t, "arpkt6", ip(192, 0, 2, 1));
	struct netdevice *b = up_dev(t, "arpkt7", ip(198, 51, 100, 1));
	struct in_device *in_a = __in_dev_get(a);
	KEXPECT_EQ(t, inet_addr_confirm_on(in_a, 0, ip(192, 0, 2, 1), RT_SCOPE_HOST), ip(192, 0, 2, 1));
	KEXPECT_EQ(t, inet_addr_confirm_on(in_a, 0, ip(198, 51, 100, 1), RT_SCOPE_HOST), 0u);
	// Mode 2 also wants the sender in the address's subnet.
	KEXPECT_EQ(t, inet_addr_confirm_on(in_a, ip(192, 0, 2, 254), ip(192, 0, 2, 1), RT_SCOPE_HOST), ip(192, 0, 2, 1));
	KEXPECT_EQ(t, inet_addr_confirm_on(in_a, ip(10, 9, 9, 9), ip(192, 0, 2, 1), RT_SCOPE_HOST), 0u);
	// Mode 3 leaves host-scope addresses out.
	KEXPECT_EQ(t, inet_addr_confirm_on(__in_dev_get(init_net.loopback_dev), 0, ip(127, 0, 0, 1), RT_SCOPE_LINK),
		   0u);
	down_dev(b);
	down_dev(a);
}

} // namespace

KTEST_SUITE(arp, "arp", KTEST_LATE, {"duplicate address probe is answered", duplicate_address_probe_is_answered},
	    {"loopback and multicast targets are dropped", loopback_and_multicast_targets_are_dropped},
	    {"gratuitous reply learns only with arp_accept", gratuitous_reply_learns_only_with_arp_accept},
	    {"first of two quick replies stays", first_of_two_quick_replies_stays},
	    {"device down forgets entries", device_down_forgets_entries}, {"arp ioctls", arp_ioctls},
	    {"ignore confirms on the receiving device", ignore_confirms_on_the_receiving_device});
