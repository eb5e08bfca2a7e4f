// IPv4 output and forwarding: pieces cut at their fragment boundaries while
// appending, the 65535 limit, and the push that sends them as fragments
// (or refuses, with don't-fragment) through the real output path; forwarded
// packets with their TTL, "fragmentation needed" and redirects.
#include <gtest/gtest.h>
#include <net/icmp.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <quarn/checksum.h>
#include <quarn/errno.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/pagevec.h>
#include <quarn/netdevice.h>
#include <quarn/netfilter.h>
#include <quarn/percpu.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <vector>
#include "ip_path_fakes.h"

namespace {

// daddr is in network order; info carries the route's MTU when a datagram is refused as too long.
struct local_error {
	int err;
	u32 daddr, info;
};
std::vector<local_error> local_errors;
// The buffers belong to the tests from here on. Whoever frees them early must also clear the list,
// or TearDown frees them again.
std::vector<struct skbuff *> sent; // what reached the neighbour
std::vector<unsigned long> alloc_sizes; // of socket-charged buffers, in order

// Takes the buffer over without freeing it, so that its headers and data can be examined after the
// send.
int capture(struct skbuff *skb)
{
	sent.push_back(skb);
	return 0;
}

} // namespace

extern "C" {
// Neither charges the socket nor waits: each request becomes a plain allocation whose size is
// noted first. Both allocators write to the same list, so it shows the order of the pieces
// whichever one a piece came from.
struct skbuff *sock_alloc_send_skb(struct sock *sk, unsigned long size, int noblock, int *err)
{
	alloc_sizes.push_back(size);
	struct skbuff *skb = alloc_skb((unsigned int)size, GFP_KERNEL);
	if (!skb)
		*err = -ENOBUFS;
	return skb;
}
struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t flags)
{
	alloc_sizes.push_back(size);
	return alloc_skb((unsigned int)size, flags);
}
// The socket is a member of the fixture, so dropping a reference must not free it.
void sock_put(struct sock *sk) {}
void ip_queue_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info)
{
	local_errors.push_back({err, daddr, info});
}
// A fixed identification, easily told from the socket's own counter, which the connected test
// starts at 7.
void __ip_select_ident(struct iphdr *iph, struct dst *dst, int more) { iph->id = ip_htons(0x1234); }
void icmp_count_out_type(struct net_namespace *net, int type) {}
int looped_back;
// Only copies marked as loopback are counted. The buffer is consumed here, as the receive path
// would consume it.
int netif_rx(struct skbuff *skb)
{
	looped_back += skb->pkt_class == PACKET_LOOPBACK;
	kfree_skb(skb);
	return 0;
}
// Returns the socket's route without looking at the cookie; a test chooses the route by setting
// sk->route.
struct dst *__sk_dst_check(struct sock *sk, u32 cookie) { return sk->route; }
void sk_setup_caps(struct sock *sk, struct dst *dst) {}
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key, struct sock *sk,
			 int flags)
{
	// A socket without a cached route gets no other one, so a test that forgets to set sk->route
	// fails with this error.
	return -ENETUNREACH;
}
// Null makes lookups by key fail. It outlives the fixture, so a test that sets it must clear it
// again.
struct rt_cache_entry *route_for_key; // what output lookups by key find
struct flow_key last_key;
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key)
{
	// Saved before the check, so the key can be examined even when the lookup fails.
	last_key = *key;
	if (!route_for_key)
		return -ENETUNREACH;
	*rp = route_for_key;
	return 0;
}
// No hook is registered, so no hook point may get here.
int nf_hook_slow(int pf, unsigned int hook, struct skbuff *skb, struct netdevice *in, struct netdevice *out,
		 nf_okfn_t okfn, int thresh)
{
	ADD_FAILURE() << "hook " << hook << " entered with empty lists";
	return 1;
}
struct ip_ra_list *ip_ra_list;
DEFINE_IRQ_RWLOCK(ip_ra_lock);
int raw_receive(struct sock *sk, struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
int redirects_sent;
void ip_send_redirect(struct skbuff *skb) { redirects_sent++; }
// The tests supply their data through flat_getfrag, so a copy from an iovec is answered as a
// fault.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int count) { return -EFAULT; }
int csum_partial_copy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, unsigned int count,
				   u32 *sum)
{
	return -EFAULT;
}
}

namespace {

// Copies from a flat buffer, summing as the datagram path does.
int flat_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb)
{
	memcpy(to, (const char *)from + offset, (size_t)len);
	// The sum of this stretch is combined at its position in the packet: a block starting at an
	// odd byte contributes to a one's complement sum with its bytes swapped.
	skb->csum = csum_combine_at(skb->csum, csum_partial(to, len, 0), odd);
	return 0;
}

struct IpOutput : ::testing::Test {
	struct netdevice dev = {};
	struct rt_cache_entry rt = {};
	// Zeroed raw storage used as a struct neighbour; SetUp fills in only its output function.
	alignas(8) unsigned char neigh_area[sizeof(struct neighbour) + 16] = {};
	struct inet_sock isk = {};
	// Points into isk, so what a test sets on isk.inet is seen by the functions that are handed
	// sk.
	struct sock *sk = &isk.sk;
	// More than the largest datagram can carry, so even the refused 65516-byte append has data
	// behind it.
	std::vector<char> data = std::vector<char>(70000);

	void SetUp() override
	{
		static bool started;
		// The buffer caches, fragment state and counters belong to the process, so they are set up
		// once, before the first test, and not torn down.
		if (!started) {
			skb_init();
			ipv4_frags_init();
			cpu_set(0, cpu_possible_map); // the counters' one processor
			// The IP counters come as a pair of copies, and counter() adds the two.
			for (int copy = 0; copy < 2; copy++)
				snmp_pair(&init_net, SNMP_IP)[copy] = __alloc_percpu(SNMP_IP_SIZE * sizeof(u64));
			started = true;
		}
		// The pattern repeats every 256 bytes. A fragment's 1480 bytes are no multiple of that, so
		// data displaced by a whole fragment does not match.
		for (size_t i = 0; i < data.size(); i++)
			data[i] = (char)(i * 7);
		dev.mtu = 1500;
		// The 14 bytes round up to the 16 of link reserve that the trailer test counts on.
		dev.hard_header_len = 14;
		dev.net = &init_net;
		auto *n = (struct neighbour *)neigh_area;
		n->output = capture;
		rt.dst.dev = &dev;
		rt.dst.path = &rt.dst;
		rt.dst.neighbour = n;
		// A packet leaves through this function, then through the neighbour's output, which is
		// capture.
		rt.dst.output = ip_unicast_output;
		// Metrics are numbered from 1 but stored from 0, hence the - 1.
		rt.dst.metrics[RTAX_MTU - 1] = 1500;
		rt.dst.metrics[RTAX_HOPLIMIT - 1] = 64;
		rt.rt_type = RTN_UNICAST;
		rt.rt_src = 0x010200c0;
		rt.rt_dst = 0xfe0200c0;
		sk->net = &init_net;
		sk->protocol = 17;
		sk->send_buf = 1 << 20;
		sk->alloc_flags = GFP_KERNEL;
		skb_queue_init(&sk->send_queue);
		// With -1 the socket sets no TTL of its own and the route's hop limit of 64 is used.
		isk.inet.unicast_ttl = -1;
		isk.inet.pmtu_mode = IP_PMTUDISC_DONT;
		local_errors.clear();
		ip_fake::icmp.clear();
	}
	void TearDown() override
	{
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		// Drops whatever a test left pending, so the pieces do not outlive the socket's queue.
		ip_flush_pending(sk);
	}
	// The counters run on from test to test, so tests compare differences, not totals.
	u64 counter(int field) { return snmp_pair_sum(snmp_pair(&init_net, SNMP_IP), field); }
	// len includes the transport header: append(3008, 8) takes 3000 bytes of data. A later append
	// passes as from the number of data bytes already taken, to continue the pattern.
	int append(int len, int transhdr, unsigned int flags = 0, int from = 0)
	{
		struct ip_send_params ipc = {.addr = rt.rt_dst, .oif = 0, .opt = nullptr};
		return ip_append_pending(sk, flat_getfrag, data.data() + from, len, transhdr, &ipc, &rt, flags);
	}
	// The payloads of what was sent, in order of their offsets.
	std::string sent_payload()
	{
		// Each payload is put at its own fragment offset, so the order of sending does not matter;
		// a missing fragment leaves zeros or a short string that fails the comparison. Headers are
		// taken to be 20 bytes, without options.
		std::string whole;
		for (auto *f : sent) {
			std::string part(f->len - 20, '\0');
			EXPECT_EQ(skb_copy_bits(f, 20, part.data(), (int)part.size()), 0);
			// The header stores the offset in units of 8 bytes: 185 stands for 1480.
			unsigned int off = (ip_ntohs(ip_hdr(f)->frag_off) & IP_OFFSET) * 8u;
			if (whole.size() < off + part.size())
				whole.resize(off + part.size());
			whole.replace(off, part.size(), part);
		}
		return whole;
	}
	std::vector<unsigned int> piece_lengths()
	{
		std::vector<unsigned int> lens;
		// The queue is a ring through its own head, so the walk ends on coming back to the head.
		// Each length includes the piece's 20-byte IP header.
		for (struct skbuff *p = sk->send_queue.next; p != (struct skbuff *)&sk->send_queue; p = p->next)
			lens.push_back(p->len);
		return lens;
	}
};

TEST_F(IpOutput, PiecesAreCutAtFragmentBoundariesAndLeaveAsFragments)
{
	ASSERT_EQ(append(3008, 8), 0);
	// An MTU of 1500 leaves 1480 bytes of payload, a multiple of 8. 3008 splits into 1480 + 1480 +
	// 48, and each piece adds a 20-byte header.
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1500, 1500, 68}));

	u64 creates = counter(IP_MIB_FRAGCREATES), oks = counter(IP_MIB_FRAGOKS), reqs = counter(IP_MIB_OUTREQUESTS);
	ASSERT_EQ(ip_push_pending(sk), 0);
	EXPECT_TRUE(skb_queue_empty(&sk->send_queue));
	// A push ends the pending datagram: the queue is empty and the route kept for later appends is
	// let go.
	EXPECT_EQ(isk.inet.cork.route, nullptr);
	ASSERT_EQ(sent.size(), 3u);
	const unsigned int want_len[] = {1500, 1500, 68}, want_off[] = {0, 1480, 2960};
	std::string whole;
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		struct skbuff *f = sent[i];
		const struct iphdr *iph = ip_hdr(f);
		EXPECT_EQ(f->len, want_len[i]);
		EXPECT_EQ(ip_ntohs(iph->tot_len), want_len[i]);
		EXPECT_EQ((ip_ntohs(iph->frag_off) & IP_OFFSET) * 8u, want_off[i]);
		EXPECT_EQ((ip_ntohs(iph->frag_off) & IP_MF) != 0, i < 2);
		// Summed together with its own checksum field, a correct header gives 0.
		EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
		EXPECT_EQ(iph->ttl, 64);
		EXPECT_EQ(iph->id, ip_htons(0x1234));
		std::string part(f->len - 20, '\0');
		ASSERT_EQ(skb_copy_bits(f, 20, part.data(), (int)part.size()), 0);
		whole += part;
	}
	// The transport header's 8 bytes were left to the sender; the data follows.
	EXPECT_EQ(whole.substr(8), std::string(data.data(), 3000));
	EXPECT_EQ(counter(IP_MIB_FRAGCREATES) - creates, 3u);
	// Counted once for the datagram, while FRAGCREATES counts the three fragments.
	EXPECT_EQ(counter(IP_MIB_FRAGOKS) - oks, 1u);
	EXPECT_EQ(counter(IP_MIB_OUTREQUESTS) - reqs, 1u);
}

// A route whose output adds a trailer gets room for it after the data of
// the datagram's last piece only.
TEST_F(IpOutput, OnlyTheLastPieceHasRoomForTheRouteTrailer)
{
	rt.dst.trailer_len = 24;
	alloc_sizes.clear();
	ASSERT_EQ(append(3008, 8), 0);
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1500, 1500, 68}));
	const unsigned int reserve = 16 + 15; // link reserve and alignment slack
	// Only the last piece includes the trailer: 68 + 24 + 31 = 123 bytes, against 1531 for each
	// full one.
	EXPECT_EQ(alloc_sizes, (std::vector<unsigned long>{1500 + reserve, 1500 + reserve, 68 + 24 + reserve}));
	EXPECT_GE(skb_tailroom(sk->send_queue.prev), 24u);
}

TEST_F(IpOutput, LaterAppendsFillPiecesWithinTheirRoom)
{
	// Announced: the first piece has room for the rest.
	ASSERT_EQ(append(108, 8, IP_MSG_MORE), 0);
	ASSERT_EQ(append(2000, 0, 0, 100), 0);
	// The payload is 108 + 2000 = 2108 bytes: 1480 fill the first piece to 1500, and the other 628
	// with a header make 648.
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1500, 648}));
	ASSERT_EQ(ip_push_pending(sk), 0);
	EXPECT_EQ(sent_payload().substr(8), std::string(data.data(), 2100));
	for (auto *skb : sent)
		kfree_skb(skb);
	// Without this, TearDown would free the same buffers a second time.
	sent.clear();

	// Not announced: the piece is full, and the next append starts another.
	ASSERT_EQ(append(108, 8), 0);
	ASSERT_EQ(append(2000, 0, 0, 100), 0);
	ASSERT_EQ(ip_push_pending(sk), 0);
	ASSERT_FALSE(sent.empty());
	// Checks that the datagram is closed: its last fragment must not announce more.
	EXPECT_EQ(ip_ntohs(ip_hdr(sent.back())->frag_off) & IP_MF, 0);
	EXPECT_EQ(sent_payload().substr(8), std::string(data.data(), 2100));
}

// A card that gathers takes later data into pages; a piece that filled
// to the MTU gives its bytes past the last 8-byte boundary to the next
// piece out of those pages.
TEST_F(IpOutput, ScatterGatherPiecesTakeLaterDataIntoPages)
{
	dev.features = NETIF_F_SG;
	// 1497 - 20 leaves 1477 bytes, which round down to 1472 for a fragment that others follow:
	// 1472 + 20 = 1492.
	rt.dst.metrics[RTAX_MTU - 1] = 1497; // pieces end at 1492; the last may reach 1497
	ASSERT_EQ(append(108, 8, IP_MSG_MORE), 0);
	ASSERT_EQ(append(1369, 0, IP_MSG_MORE, 100), 0);
	struct skbuff *first = sk->send_queue.next;
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1497}));
	EXPECT_EQ(skb_info(first)->frag_count, 1u);
	// The first 128 bytes, headers included, stay in the linear part; all 1369 later bytes are in
	// the page, for 1497 in all.
	EXPECT_EQ(first->paged_len, 1369u);
	EXPECT_EQ(ip_fake::pages_live(), 1u);
	ASSERT_EQ(append(10, 0, 0, 1469), 0);
	// Once more data follows, the first piece must end on the boundary. It gives up 1497 - 1492 =
	// 5 bytes, and the second piece holds 20 + 5 + 10 = 35.
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1492, 35}));
	ASSERT_EQ(ip_push_pending(sk), 0);
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent_payload().substr(8), std::string(data.data(), 1479));
	for (auto *skb : sent)
		kfree_skb(skb);
	sent.clear();
	// Both pieces referred to the page, so it is released only when the last of them is freed.
	EXPECT_EQ(ip_fake::pages_live(), 0u);
}

// A card that cuts UDP fragments itself gets the datagram whole: one
// packet, its data in pages, the MTU's payload as segment size.
TEST_F(IpOutput, UdpLargeSendGoesOutWhole)
{
	dev.features = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_UFO;
	ASSERT_EQ(append(3008, 8, IP_MSG_MORE), 0);
	ASSERT_EQ(append(500, 0, 0, 3000), 0);
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{20 + 3508}));
	struct skbuff *whole = sk->send_queue.next;
	EXPECT_EQ(skb_info(whole)->seg_size, 1480u);
	// The segment kinds are kept as the feature bits shifted down by 16.
	EXPECT_EQ(skb_info(whole)->seg_kinds, NETIF_F_UFO >> 16);
	// Everything but the 8-byte transport header lies in pages: 3508 - 8 = 3500.
	EXPECT_EQ(whole->paged_len, 3500u);
	ASSERT_EQ(ip_push_pending(sk), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0]->len, 20u + 3508);
	EXPECT_EQ(sent_payload().substr(8), std::string(data.data(), 3500));
	for (auto *skb : sent)
		kfree_skb(skb);
	sent.clear();
	EXPECT_EQ(ip_fake::pages_live(), 0u);
}

TEST_F(IpOutput, PagesJoinThePendingDatagram)
{
	struct page *page = alloc_page(GFP_KERNEL);
	auto *bytes = (unsigned char *)page_address(page);
	for (size_t i = 0; i < 4096; i++)
		bytes[i] = (unsigned char)(i * 3);
	// Nothing pending, or a card without scatter-gather: refused.
	EXPECT_EQ(ip_append_pending_page(sk, page, 0, 100, 0), -EINVAL);
	ASSERT_EQ(append(8, 8, IP_MSG_MORE), 0);
	// The pending datagram survives this refusal and the next one: the lengths checked below still
	// start from its 28 bytes.
	EXPECT_EQ(ip_append_pending_page(sk, page, 0, 100, 0), -EOPNOTSUPP);
	dev.features = NETIF_F_SG;
	EXPECT_EQ(ip_append_pending_page(sk, page, 0, 65600, 0), -EMSGSIZE);
	EXPECT_EQ(local_errors.size(), 1u);
	// In two calls that continue each other: one fragment per piece.
	ASSERT_EQ(ip_append_pending_page(sk, page, 100, 1000, 0), 0);
	ASSERT_EQ(ip_append_pending_page(sk, page, 1100, 2000, 0), 0);
	EXPECT_EQ(piece_lengths(), (std::vector<unsigned int>{1500, 1500, 28 + 3000 - 2960}));
	// The first piece takes 1000 bytes from the first call and 472 from the second. They adjoin in
	// the same page, so one fragment is extended instead of a second being added.
	EXPECT_EQ(skb_info(sk->send_queue.next)->frag_count, 1u);
	ASSERT_EQ(ip_push_pending(sk), 0);
	EXPECT_EQ(sent.size(), 3u);
	// Taken by reference, not copied: the pieces hold the caller's page.
	EXPECT_GT(page_count(page), 1);
	EXPECT_EQ(sent_payload().substr(8), std::string((const char *)bytes + 100, 3000));
	for (auto *skb : sent)
		kfree_skb(skb);
	sent.clear();
	// Freeing the pieces returned their references; the one left is the test's own, dropped next.
	EXPECT_EQ(page_count(page), 1);
	put_page(page);
	EXPECT_EQ(ip_fake::pages_live(), 0u);
}

// df is the expected don't-fragment bit, given the socket's mode, a lock on the route's MTU and
// the caller's leave to fragment.
struct xmit_case {
	const char *name;
	int pmtu_mode;
	bool mtu_locked;
	int fragok;
	bool df;
};

TEST_F(IpOutput, ConnectedSegmentsAndTheirIdentification)
{
	const xmit_case cases[] = {
		{"mode 1, MTU free", IP_PMTUDISC_WANT, false, 0, true},
		{"mode 1, MTU locked", IP_PMTUDISC_WANT, true, 0, false},
		{"mode 2", IP_PMTUDISC_DO, true, 0, true},
		{"mode 2, fragments allowed", IP_PMTUDISC_DO, false, 1, false},
		{"mode 3", IP_PMTUDISC_PROBE, false, 0, false},
		{"mode 0", IP_PMTUDISC_DONT, false, 0, false},
	};
	sk->route = &rt.dst;
	isk.inet.dest_addr = rt.rt_dst;
	isk.inet.tos = 0x10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		isk.inet.pmtu_mode = (u8)c.pmtu_mode;
		// Set back for each case, so the three don't-fragment segments carry 7, 8 and 9.
		isk.inet.ip_id = 7;
		// The lock metric is a bit mask indexed by metric number, so this locks the MTU alone.
		rt.dst.metrics[RTAX_LOCK - 1] = c.mtu_locked ? 1u << RTAX_MTU : 0;
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		for (int i = 0; i < 3; i++) {
			struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
			// Leaves headroom for the IP and link headers that are put in front of the 20-byte
			// segment.
			skb_reserve_head(skb, 64);
			memset(skb_put(skb, 20), 0, 20);
			skb->sk = sk;
			ASSERT_EQ(ip_queue_xmit(skb, c.fragok), 0);
		}
		ASSERT_EQ(sent.size(), 3u);
		for (int i = 0; i < 3; i++) {
			const struct iphdr *iph = ip_hdr(sent[i]);
			// Mode 1 gives way to a locked MTU and mode 2 does not, but leave to fragment clears
			// the bit even in mode 2.
			EXPECT_EQ((iph->frag_off & ip_htons(IP_DF)) != 0, c.df);
			// Don't-fragment segments of a connected socket count up from its counter.
			EXPECT_EQ(ip_ntohs(iph->id), c.df ? 7 + i : 0x1234);
			EXPECT_EQ(iph->tos, 0x10);
			EXPECT_EQ(iph->daddr, rt.rt_dst);
			EXPECT_EQ(ip_ntohs(iph->tot_len), 40);
			EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
		}
	}
	sk->route = nullptr;
}

struct mcast_case {
	const char *name;
	u8 ttl;
	bool with_socket, loop;
	int looped, sent;
};

// The output function is switched to the multicast one. Looped copies are counted by the fake
// netif_rx, and packets on the wire by capture.
TEST_F(IpOutput, MulticastCopiesLoopBack)
{
	const mcast_case cases[] = {
		{"TTL 0 stays here", 0, false, true, 1, 0},
		{"TTL 1 goes out too", 1, false, true, 1, 1},
		{"a socket without loop", 1, true, false, 0, 1},
		{"a socket with loop", 1, true, true, 1, 1},
	};
	rt.rt_type = RTN_MULTICAST;
	rt.rt_flags = RT_F_MULTICAST;
	rt.dst.output = ip_multicast_output;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		looped_back = 0;
		isk.inet.mcast_loop = c.loop;
		struct skbuff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve_head(skb, 64);
		auto *iph = (struct iphdr *)skb_put(skb, 28);
		memset(iph, 0, 28);
		skb_reset_network_header(skb);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = c.ttl;
		iph->daddr = 0x030201ef;
		skb->route = &rt.dst;
		// Without a socket there is no loop setting to consult, and the copy loops back.
		skb->sk = c.with_socket ? sk : nullptr;
		EXPECT_EQ(ip_local_out(skb), 0);
		EXPECT_EQ(looped_back, c.looped);
		EXPECT_EQ((int)sent.size(), c.sent);
	}
}

TEST_F(IpOutput, UnicastReplyAnswersTheSender)
{
	// A received segment from 192.0.2.254:4000 to 192.0.2.1:80.
	struct rt_cache_entry rx = {};
	// The reply takes its addresses from the received packet's route, not from the IP header,
	// whose address fields stay zero here.
	rx.rt_src = 0xfe0200c0;
	rx.rt_spec_dst = 0x010200c0;
	rx.dst.dev = &dev;
	struct skbuff *in = alloc_skb(128, GFP_KERNEL);
	skb_reserve_head(in, 32);
	auto *iph = (struct iphdr *)skb_put(in, 40);
	memset(iph, 0, 40);
	skb_reset_network_header(in);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = 0x08;
	iph->protocol = 6;
	// The ports are read through the transport header, so its offset must be set before they are
	// written.
	in->trans_hdr_off = in->net_hdr_off + 20;
	u16 ports[2] = {ip_htons(4000), ip_htons(80)};
	memcpy(skb_transport_header(in), ports, 4);
	in->route = &rx.dst;

	route_for_key = &rt;
	unsigned char reply[20];
	for (int i = 0; i < 20; i++)
		reply[i] = (unsigned char)(i + 1);
	// The checksum field starts at zero, so the sum over the reply does not include an old value.
	reply[16] = reply[17] = 0;
	// csum_offset counts 16-bit words: 8 means byte 16, the field just zeroed. csum is a partial
	// sum to be added to that of the data.
	struct ip_reply_request req = {.base = reply, .len = 20, .csum = 0x12345, .csum_offset = 8, .bound_dev_if = 0};
	ip_send_unicast_reply(sk, in, &req, 20);
	// The route is a member of this fixture, so the global pointer must not outlive the test.
	route_for_key = nullptr;

	EXPECT_EQ(last_key.dst, rx.rt_src);
	EXPECT_EQ(last_key.src, rx.rt_spec_dst);
	// Source and destination change places: the reply leaves from port 80 for port 4000.
	EXPECT_EQ(last_key.uli.ports.sport, ip_htons(80));
	EXPECT_EQ(last_key.uli.ports.dport, ip_htons(4000));
	EXPECT_EQ(last_key.tos, 0x08);
	ASSERT_EQ(sent.size(), 1u);
	const struct iphdr *out = ip_hdr(sent[0]);
	EXPECT_EQ(out->protocol, 6);
	EXPECT_EQ(out->tos, 0x08);
	EXPECT_EQ(out->daddr, rt.rt_dst);
	EXPECT_EQ(ip_ntohs(out->tot_len), 40);
	unsigned char got[20];
	ASSERT_EQ(skb_copy_bits(sent[0], 20, got, 20), 0);
	// The expected checksum is built independently: the sum of the 20 bytes with a zero field,
	// plus the caller's 0x12345, folded to 16 bits.
	u16 want = csum_fold(csum_combine_at(csum_partial(reply, 20, 0), 0x12345, 0));
	u16 field;
	memcpy(&field, got + 16, 2);
	EXPECT_EQ(field, want);
	EXPECT_EQ(memcmp(got, reply, 16), 0);
	// The reply is built on this socket's send queue, and must leave neither pieces nor a kept
	// route behind.
	EXPECT_TRUE(skb_queue_empty(&sk->send_queue));
	EXPECT_EQ(isk.inet.cork.route, nullptr);
	kfree_skb(in);
}

TEST_F(IpOutput, DatagramsStopAt65535)
{
	// 65515 bytes and the 20-byte header make exactly 65535, the most that the 16-bit total length
	// can state.
	ASSERT_EQ(append(65515, 8), 0);
	EXPECT_TRUE(local_errors.empty());
	// The next append must start a new datagram, not add to this one.
	ip_flush_pending(sk);

	EXPECT_EQ(append(65516, 8), -EMSGSIZE);
	ASSERT_EQ(local_errors.size(), 1u);
	EXPECT_EQ(local_errors[0].err, EMSGSIZE);
	EXPECT_EQ(local_errors[0].daddr, rt.rt_dst);
	EXPECT_EQ(local_errors[0].info, 1500u);
	// The refusal comes before any piece is queued, so there is nothing to flush.
	EXPECT_TRUE(skb_queue_empty(&sk->send_queue));
}

TEST_F(IpOutput, DontFragmentRefusesAnOversizedDatagram)
{
	isk.inet.pmtu_mode = IP_PMTUDISC_DO;
	u64 fails = counter(IP_MIB_FRAGFAILS), discards = counter(IP_MIB_OUTDISCARDS);
	// Appending still succeeds and cuts pieces; the refusal comes only at the push.
	ASSERT_EQ(append(2000, 8), 0);
	EXPECT_EQ(ip_push_pending(sk), -EMSGSIZE);
	EXPECT_TRUE(sent.empty());
	ASSERT_EQ(ip_fake::icmp.size(), 1u);
	EXPECT_EQ(ip_fake::icmp[0].type, ICMP_DEST_UNREACH);
	EXPECT_EQ(ip_fake::icmp[0].code, ICMP_FRAG_NEEDED);
	// The message tells the sender the MTU that would fit, in network order.
	EXPECT_EQ(ip_fake::icmp[0].info, ip_htonl(1500));
	EXPECT_EQ(counter(IP_MIB_FRAGFAILS) - fails, 1u);
	EXPECT_EQ(counter(IP_MIB_OUTDISCARDS) - discards, 1u);
}

// A packet from 192.0.2.254 that routing sends on through dev.
struct skbuff *transit(struct IpOutput *t, unsigned int len, u8 ttl, u16 frag_off)
{
	// The 64 spare bytes become 32 of headroom for the link header and 32 of tailroom.
	struct skbuff *skb = alloc_skb(len + 64, GFP_ATOMIC);
	skb_reserve_head(skb, 32);
	unsigned char *p = skb_put(skb, len);
	memset(p, 0x33, len);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)p;
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = ip_htons((u16)len);
	iph->ttl = ttl;
	iph->frag_off = ip_htons(frag_off);
	iph->protocol = 17;
	iph->saddr = 0xfe0200c0;
	iph->daddr = 0x07006433; // 51.100.0.7
	// Must follow the last change to the header, or the checksum would not cover it.
	ip_send_check(iph);
	skb->dev = &t->dev;
	skb->pkt_class = PACKET_HOST;
	// The route is attached here, so forwarding starts from a packet that has already been routed.
	skb->route = &t->rt.dst;
	return skb;
}

struct forward_case {
	const char *name;
	unsigned int len;
	u8 ttl;
	u16 frag_off;
	int result;
	std::vector<unsigned int> sent; // lengths leaving the device
	int icmp_type, icmp_code;       // -1: none
	u32 icmp_info;
	int counter; // that moves by one
};

TEST_F(IpOutput, Forwarding)
{
	// In the last case 1600 bytes carry 1580 of payload: 1480 go in the first fragment and 100 in
	// the second, giving lengths 1500 and 120.
	const forward_case cases[] = {
		{"TTL 2 leaves with 1", 100, 2, 0, 0, {100}, -1, 0, 0, IP_MIB_FORWDATAGRAMS},
		{"TTL 1 expires", 100, 1, 0, 1, {}, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0, IP_MIB_INHDRERRORS},
		{"too long with don't-fragment", 1600, 64, IP_DF, 1, {}, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED,
		 ip_htonl(1500), IP_MIB_FRAGFAILS},
		{"too long without it", 1600, 64, 0, 0, {1500, 120}, -1, 0, 0, IP_MIB_FRAGOKS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ip_fake::icmp.clear();
		for (auto *skb : sent)
			kfree_skb(skb);
		sent.clear();
		u64 before = counter(c.counter);
		// The buffer is handed over whatever the result, so the test does not free it, even when
		// forwarding refuses.
		EXPECT_EQ(ip_forward(transit(this, c.len, c.ttl, c.frag_off)), c.result);
		std::vector<unsigned int> lens;
		for (auto *skb : sent) {
			lens.push_back(skb->len);
			const struct iphdr *iph = ip_hdr(skb);
			// Each fragment must carry the lowered TTL, not just the first.
			EXPECT_EQ(iph->ttl, c.ttl - 1);
			EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0) << "checksum after the TTL went down";
		}
		EXPECT_EQ(lens, c.sent);
		if (c.icmp_type < 0) {
			EXPECT_TRUE(ip_fake::icmp.empty());
		} else {
			ASSERT_EQ(ip_fake::icmp.size(), 1u);
			EXPECT_EQ(ip_fake::icmp[0].type, c.icmp_type);
			EXPECT_EQ(ip_fake::icmp[0].code, c.icmp_code);
			EXPECT_EQ(ip_fake::icmp[0].info, c.icmp_info);
		}
		EXPECT_EQ(counter(c.counter) - before, 1u);
	}
}

TEST_F(IpOutput, ForwardingRefusalsAndRedirects)
{
	// Frames for another link address are not forwarded at all.
	struct skbuff *skb = transit(this, 100, 64, 0);
	// Only the packet class marks the frame as meant for another host; the rest would be
	// forwarded.
	skb->pkt_class = PACKET_OTHERHOST;
	EXPECT_EQ(ip_forward(skb), 1);
	EXPECT_TRUE(sent.empty() && ip_fake::icmp.empty());

	// A strict source route whose next hop is not on the route fails.
	rt.rt_gateway = 0x010064c6;
	skb = transit(this, 100, 64, 0);
	IP_CB(skb)->options.flags = IPOPT_F_STRICT;
	EXPECT_EQ(ip_forward(skb), 1);
	ASSERT_EQ(ip_fake::icmp.size(), 1u);
	EXPECT_EQ(ip_fake::icmp[0].type, ICMP_DEST_UNREACH);
	EXPECT_EQ(ip_fake::icmp[0].code, ICMP_SR_FAILED);

	// Out of the device it came in on: a redirect, unless source routed.
	rt.rt_flags = RT_F_DOREDIRECT;
	redirects_sent = 0;
	// The packet is still forwarded; the redirect is sent in addition.
	EXPECT_EQ(ip_forward(transit(this, 100, 64, 0)), 0);
	EXPECT_EQ(redirects_sent, 1);
	skb = transit(this, 100, 64, 0);
	// A nonzero offset marks the packet as source routed. Its sender chose this path, so the count
	// stays at 1.
	IP_CB(skb)->options.srr_at = 20;
	EXPECT_EQ(ip_forward(skb), 0);
	EXPECT_EQ(redirects_sent, 1);
}

} // namespace
