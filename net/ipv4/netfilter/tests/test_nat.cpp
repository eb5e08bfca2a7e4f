// Address translation's pure parts on crafted packets: port and
// identifier choice over ranges, incremental checksums against full
// recomputation, payload replacement and the sequence shift it leaves.
#include <gtest/gtest.h>
#include <net/ip.h>
#include <quarn/checksum.h>
#include <quarn/nf_nat.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>
#include <random>
#include <set>
#include <vector>

namespace {
// Runs the address translation code against hand-built packets and tuples, with its surroundings
// replaced by small stubs in this translation unit. The port tests fill the shared set of taken
// pairs, call a chooser, and read back the port it wrote into the tuple. The packet tests build a
// buffer, let the code rewrite it in place, and then recompute the checksums from scratch. The
// mangling tests also pass one connection record through several calls, so a shift left by one
// packet shows in the next. Because the set and counters outlive a test, a test that depends on
// them resets them first.
std::set<std::pair<u16, u16>> used; // (source port, destination port), network order
unsigned int used_calls;
int tcp_updates;
} // namespace

extern "C" {
// Answers the chooser's clash question from the set alone. Addresses, protocol and connection are
// ignored, so two tuples clash here exactly when both ports match.
bool nf_nat_used_tuple(const struct conntrack_tuple *t, const struct nf_conn *)
{
	used_calls++;
	return used.count({t->src_port, t->dst_port}) != 0;
}
// A constant in place of a keyed hash makes the random start predictable: over ten ports it gives
// offset 12345 % 10 = 5.
u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport) { return 12345; }
// Succeeds exactly when the bytes asked for lie inside the buffer, so a request past the end
// reaches the code as a failure.
int skb_make_writable(struct skbuff *skb, unsigned int len) { return len <= skb->len; }
void nf_conntrack_tcp_update(const struct skbuff *, unsigned int, struct nf_conn *, int) { tcp_updates++; }
struct nf_nat_protocol *nf_nat_proto_find_get(u8 protonum)
{
	return protonum == 6 ? &nat_protocol_tcp : protonum == 17 ? &nat_protocol_udp
	       : protonum == 1 ? &nat_protocol_icmp : &nat_unknown_protocol;
}
void nf_nat_proto_put(struct nf_nat_protocol *) {}
void dst_hold(struct dst *) {}
void dst_release(struct dst *) {}
void nf_conntrack_get(struct nf_conn *) {}
void nf_conntrack_put(struct nf_conn *) {}
int net_ratelimit(void) { return 0; }
void put_page(struct page *) {}
// Ending the process turns a kernel panic into a visible test failure.
void panic(const char *, ...) { abort(); }
void __might_sleep(const char *, int) {}
void netdev_rx_csum_fault(struct netdevice *) {}
void *page_address(const struct page *) { return nullptr; }
}

namespace {

// Swapping is its own inverse, so the two helpers differ only in what they tell the reader. Both
// assume a little-endian host.
u16 be16(u16 v) { return __builtin_bswap16(v); }
u16 host16(u16 v) { return __builtin_bswap16(v); }

// One row of the port table. Ports are kept in host order and swapped when the tuple and range are
// built.
struct unique_case {
	const char *name;
	enum nat_manip_type type;
	u32 flags;
	u16 min, max, port; // host order
	std::vector<u16> taken;
	bool found;
	u16 lo, hi; // where the chosen port must lie
};

TEST(NatUniqueTuple, PortChoiceOverRanges)
{
	const u32 P = NAT_RANGE_PROTO_SPECIFIED;
	std::vector<unique_case> cases = {
		{"1023 taken stays in 600..1023", NAT_MANIP_SRC, 0, 0, 0, 1023, {1023}, true, 600, 1022},
		{"40000 taken goes to 1024..65535", NAT_MANIP_SRC, 0, 0, 0, 40000, {40000}, true, 1024, 65535},
		{"500 taken stays in 1..511", NAT_MANIP_SRC, 0, 0, 0, 500, {500}, true, 1, 511},
		{"destination without a range never changes", NAT_MANIP_DST, 0, 0, 0, 80, {80}, false, 80, 80},
		{"range skips taken ports", NAT_MANIP_SRC, P, 5000, 5002, 1, {5000, 5001}, true, 5002, 5002},
		{"destination range", NAT_MANIP_DST, P, 8080, 8080, 80, {}, true, 8080, 8080},
		{"full range gives up", NAT_MANIP_SRC, P, 5000, 5001, 1, {5000, 5001}, false, 5000, 5001},
		{"max one below min tries nothing", NAT_MANIP_SRC, P, 6000, 5999, 1, {}, false, 1, 1},
	};
	for (const auto &c : cases) {
		used.clear();
		// The taken ports go on the side being translated. The other side is fixed, at 80 for
		// source rows and 40000 for destination rows, and must equal the tuple's below, or no
		// entry would ever clash.
		for (u16 p : c.taken)
			used.insert(c.type == NAT_MANIP_SRC ? std::make_pair(be16(p), be16(80)) : std::make_pair(be16(40000), be16(p)));
		struct conntrack_tuple t = {};
		t.protocol = 6;
		t.src_port = c.type == NAT_MANIP_SRC ? be16(c.port) : be16(40000);
		t.dst_port = c.type == NAT_MANIP_SRC ? be16(80) : be16(c.port);
		struct nat_range r = {.flags = c.flags, .min = be16(c.min), .max = be16(c.max)};
		// A fresh rover per row keeps one row's search from moving the start of the next.
		u16 rover = 0;
		used_calls = 0;
		bool found = nf_nat_proto_unique_tuple(&t, &r, c.type, nullptr, &rover);
		EXPECT_EQ(found, c.found) << c.name;
		u16 got = host16(c.type == NAT_MANIP_SRC ? t.src_port : t.dst_port);
		// When nothing is found the tuple's port is left unchecked, so the bounds of a failing row
		// have no effect.
		if (c.found) {
			EXPECT_GE(got, c.lo) << c.name;
			EXPECT_LE(got, c.hi) << c.name;
		}
		// 5999 - 6000 + 1 is 0 candidates, so giving up must happen before the first clash query
		// and not after a pass over the ports.
		if (!strcmp(c.name, "max one below min tries nothing")) {
			EXPECT_EQ(used_calls, 0u);
		}
	}
}

// Every value in use: a range whose max lies far below its min searches
// each of the 65536 values at most once.
TEST(NatUniqueTuple, WrappedRangeStaysBounded)
{
	used.clear();
	// The counter is wider than a port on purpose: a u16 could never reach 65536 and the loop
	// would not end.
	for (u32 p = 0; p < 65536; p++)
		used.insert({be16((u16)p), be16(80)});
	struct conntrack_tuple t = {};
	t.protocol = 17;
	t.src_port = be16(1000);
	t.dst_port = be16(80);
	struct nat_range r = {.flags = NAT_RANGE_PROTO_SPECIFIED, .min = be16(6000), .max = be16(10)};
	u16 rover = 0;
	used_calls = 0;
	EXPECT_FALSE(nf_nat_proto_unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr, &rover));
	// 10 - 6000 + 1 is negative and would become a huge count if taken as unsigned. The test
	// accepts any number of queries up to one per port value.
	EXPECT_LE(used_calls, 65536u);
	used.clear();
}

// Two searches share one rover. The first is sequential and stores where it ended; the second is
// random and must leave that value alone.
TEST(NatUniqueTuple, RoverRemembersAndRandomLeavesIt)
{
	used.clear();
	used.insert({be16(5000), be16(80)});
	struct conntrack_tuple t = {};
	t.src_port = be16(5000);
	t.dst_port = be16(80);
	struct nat_range r = {.flags = NAT_RANGE_PROTO_SPECIFIED, .min = be16(5000), .max = be16(5009)};
	u16 rover = 0;
	ASSERT_TRUE(nf_nat_proto_unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr, &rover));
	EXPECT_EQ(host16(t.src_port), 5001);
	// The rover holds an offset into the range, not a port: 5001 - 5000 = 1.
	EXPECT_EQ(rover, 1);
	r.flags |= NAT_RANGE_PROTO_RANDOM;
	// Puts the tuple back on the taken port, so that the second search has a clash to resolve.
	t.src_port = be16(5000);
	ASSERT_TRUE(nf_nat_proto_unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr, &rover));
	// The stubbed hash gives 5000 + 5 = 5005, which is free.
	EXPECT_EQ(host16(t.src_port), 5000 + 12345 % 10);
	EXPECT_EQ(rover, 1);
}

// An ICMP identifier travels in the source port field and the destination port stays 0, hence the
// zero in each taken pair. With 100 taken the choice is 101; once both are taken the search fails.
TEST(NatUniqueTuple, IcmpIdentifiers)
{
	used.clear();
	used.insert({be16(100), 0});
	struct conntrack_tuple t = {};
	t.protocol = 1;
	t.src_port = be16(100);
	struct nat_range r = {.flags = NAT_RANGE_PROTO_SPECIFIED, .min = be16(100), .max = be16(101)};
	ASSERT_TRUE(nat_protocol_icmp.unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr));
	EXPECT_EQ(host16(t.src_port), 101);
	used.insert({be16(101), 0});
	EXPECT_FALSE(nat_protocol_icmp.unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr));
	// A maximum of 99 under a minimum of 100 leaves 99 - 100 + 1 = 0 identifiers to try.
	r.max = be16(99);
	EXPECT_FALSE(nat_protocol_icmp.unique_tuple(&t, &r, NAT_MANIP_SRC, nullptr));
	// Even for a destination change the identifier is read from the source port field. The range
	// is a single value, so being in range must mean being equal to it.
	EXPECT_TRUE(nat_protocol_icmp.in_range(&t, NAT_MANIP_DST, &r.min, &r.min) == (t.src_port == r.min));
	used.clear();
}

// A packet in a buffer with room to grow: IPv4 header, transport, payload.
struct packet {
	// Owned by this object and freed in its destructor; a copy would free the same buffer twice.
	struct skbuff *skb;
	packet(u8 proto, const std::vector<u8> &transport)
	{
		// A function-local static is initialised once, so the buffer caches are set up by the
		// first packet of the run, whichever test builds it.
		static bool caches = (skb_init(), true);
		(void)caches;
		skb = alloc_skb(2048, GFP_ATOMIC);
		u8 *p = skb_put(skb, 20 + (unsigned int)transport.size());
		memset(p, 0, 20);
		auto iph = (struct iphdr *)p;
		iph->version = 4, iph->ihl = 5, iph->ttl = 64, iph->protocol = proto;
		iph->tot_len = be16((u16)skb->len);
		iph->saddr = __builtin_bswap32(0xc00002fe);
		iph->daddr = __builtin_bswap32(0xc6336464);
		memcpy(p + 20, transport.data(), transport.size());
		skb_reset_network_header(skb);
		// Comes after every header field is set, since the checksum covers them all.
		ip_send_check(iph);
	}
	~packet() { kfree_skb(skb); }
	// Both accessors start from the buffer's data pointer at each call, so they stay right if a
	// rewrite moves the data.
	struct iphdr *ip() { return (struct iphdr *)skb->data; }
	u8 *l4() { return skb->data + 20; }
	// The transport checksum over the pseudo-header and the segment.
	u16 full_sum(u8 proto)
	{
		// Taken from the buffer's present length, so after a resize the sum covers the new
		// segment. With the checksum field in place a valid segment yields 0; with the field
		// zeroed the result is the value to store.
		unsigned int l = skb->len - 20;
		return csum_tcpudp_magic(ip()->saddr, ip()->daddr, l, proto, csum_partial(l4(), (int)l, 0));
	}
	// The field is cleared first because it lies inside the summed bytes. In UDP a stored 0 means
	// that no checksum was made, so a computed 0 is written as 0xFFFF, its equal in ones'
	// complement.
	void set_sum(u8 proto, unsigned int at)
	{
		*(u16 *)(l4() + at) = 0;
		u16 s = full_sum(proto);
		*(u16 *)(l4() + at) = proto == 17 && !s ? 0xFFFF : s;
	}
};

std::vector<u8> random_bytes(std::mt19937 &rng, size_t n)
{
	std::vector<u8> v(n);
	for (auto &b : v)
		b = (u8)rng();
	return v;
}

// Rewriting addresses and ports keeps every checksum valid, as a full
// recomputation over the rewritten packet says.
TEST(NatManip, IncrementalChecksumsEqualFullOnes)
{
	// The fixed seed makes each run produce the same packets, so the index printed on a failure
	// identifies one.
	std::mt19937 rng(7);
	for (int i = 0; i < 200; i++) {
		// Protocol follows i % 3 and direction i % 2, so any six rounds in a row cover all six
		// combinations. Random sizes include odd lengths, where the last byte is summed alone.
		u8 proto = (u8[]){6, 17, 1}[i % 3];
		std::vector<u8> t = random_bytes(rng, proto == 6 ? 20 + rng() % 64 : 8 + rng() % 64);
		// A header length of five words, 20 bytes, replaces the random value, which could point
		// past the segment.
		if (proto == 6)
			t[12] = 5 << 4;
		if (proto == 17) {
			// The UDP length field must agree with the real segment size, high byte first.
			t[4] = (u8)(t.size() >> 8), t[5] = (u8)t.size();
		}
		packet pk(proto, t);
		// Offset of the checksum within the transport header: 16 in TCP, 6 in UDP, 2 in ICMP.
		unsigned int at = proto == 6 ? 16 : proto == 17 ? 6 : 2;
		// The ICMP checksum covers the message alone, without a pseudo-header, so a changed
		// address must not disturb it.
		if (proto == 1) {
			*(u16 *)(pk.l4() + 2) = 0;
			*(u16 *)(pk.l4() + 2) = ip_compute_csum(pk.l4(), (int)t.size());
		} else {
			pk.set_sum(proto, at);
		}
		struct conntrack_tuple target = {};
		target.src_addr.ip = (u32)rng();
		target.dst_addr.ip = (u32)rng();
		target.src_port = (u16)rng();
		target.dst_port = (u16)rng();
		auto type = i % 2 ? NAT_MANIP_SRC : NAT_MANIP_DST;
		ASSERT_TRUE(nat_manip_pkt(proto, pk.skb, 0, &target, type));
		// Summing a header together with its own correct checksum folds to 0.
		EXPECT_EQ(ip_fast_csum(pk.ip(), 5), 0) << i;
		EXPECT_EQ(type == NAT_MANIP_SRC ? pk.ip()->saddr : pk.ip()->daddr,
			  type == NAT_MANIP_SRC ? target.src_addr.ip : target.dst_addr.ip);
		if (proto == 1) {
			EXPECT_EQ(ip_compute_csum(pk.l4(), (int)t.size()), 0) << i;
			// The identifier comes from the target's source port whichever direction is
			// translated.
			EXPECT_EQ(*(u16 *)(pk.l4() + 4), target.src_port);
		} else {
			EXPECT_EQ(pk.full_sum(proto), 0) << i;
			EXPECT_EQ(*(u16 *)(pk.l4() + (type == NAT_MANIP_SRC ? 0 : 2)),
				  type == NAT_MANIP_SRC ? target.src_port : target.dst_port);
		}
	}
}

TEST(NatManip, UdpChecksumZeroStaysZero)
{
	// Ports 40000 and 53, length 12 for 8 header and 4 payload bytes, and checksum 0, meaning none
	// was made. An incremental update applied to that 0 would produce a wrong checksum that
	// receivers would then verify.
	packet pk(17, {0x9c, 0x40, 0, 53, 0, 12, 0, 0, 'a', 'b', 'c', 'd'});
	struct conntrack_tuple target = {};
	target.src_addr.ip = __builtin_bswap32(0xc6336401);
	target.src_port = be16(1024);
	ASSERT_TRUE(nat_manip_pkt(17, pk.skb, 0, &target, NAT_MANIP_SRC));
	EXPECT_EQ(*(u16 *)(pk.l4() + 6), 0);
	EXPECT_EQ(host16(*(u16 *)pk.l4()), 1024);
	EXPECT_EQ(ip_fast_csum(pk.ip(), 5), 0);
}

// A connection record with a translation extension, built by hand.
struct nat_conn {
	struct nf_conn ct = {};
	alignas(8) unsigned char ext[256] = {};
	// Lays the translation record at byte 64 of the extension area and points the connection at
	// it. The pointer leads into this same object, so a copy would still refer to the original's
	// area.
	nat_conn()
	{
		auto e = (struct conntrack_ext *)ext;
		e->offset[NF_CT_EXT_NAT] = 64;
		e->len = 64 + sizeof(struct nat_ext);
		ct.ext = e;
	}
	struct nat_ext *nat() { return nfct_nat(&ct); }
};

// Builds a segment from port 40000 to 21 with an acknowledgement and push flag. Options must come
// in multiples of 4 bytes: 12 of them give 32 / 4 = 8 words in the header length. The checksum
// stays 0 until the caller sets it.
std::vector<u8> tcp_segment(u32 seq, u32 ack, const std::vector<u8> &opts, const std::string &payload)
{
	std::vector<u8> s(20 + opts.size());
	s[0] = 0x9c, s[1] = 0x40, s[3] = 21;
	for (int i = 0; i < 4; i++)
		s[4 + i] = (u8)(seq >> (24 - 8 * i)), s[8 + i] = (u8)(ack >> (24 - 8 * i));
	s[12] = (u8)(s.size() / 4 << 4);
	s[13] = 0x18;
	std::copy(opts.begin(), opts.end(), s.begin() + 20);
	s.insert(s.end(), payload.begin(), payload.end());
	return s;
}

u32 load32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

TEST(NatMangle, TcpShrinkShiftsLaterSequences)
{
	nat_conn c;
	tcp_updates = 0;
	packet pk(6, tcp_segment(1000, 5000, {}, "ADDR 10.0.0.1 21\r\n"));
	pk.set_sum(6, 16);
	// The payload has 18 bytes. From offset 5, 13 bytes are replaced by 8, leaving 18 - 13 + 8 =
	// 13 and a shift of -5 for what follows.
	ASSERT_EQ(nf_nat_mangle_tcp_packet(pk.skb, &c.ct, CT_ESTABLISHED, 5, 13, "1.2.3.4 ", 8), 1);
	EXPECT_EQ(pk.skb->len, 20u + 20 + 13);
	EXPECT_EQ(host16(pk.ip()->tot_len), pk.skb->len);
	EXPECT_EQ(ip_fast_csum(pk.ip(), 5), 0);
	EXPECT_EQ(pk.full_sum(6), 0);
	EXPECT_EQ(std::string((char *)pk.l4() + 20, 13), "ADDR 1.2.3.4 ");
	EXPECT_TRUE(nf_ct_test_bit(&c.ct, CT_SEQ_ADJUST_BIT));
	// The shift is anchored at the sequence number of the changed segment: data after 1000 moves
	// by -5, data up to it by 0.
	EXPECT_EQ(c.nat()->seq_fix[0].fix_pos, 1000u);
	EXPECT_EQ(c.nat()->seq_fix[0].delta_before, 0);
	EXPECT_EQ(c.nat()->seq_fix[0].delta_after, -5);
	EXPECT_EQ(tcp_updates, 1);

	// The next segment goes out 5 lower; its retransmission keeps the old shift.
	packet next(6, tcp_segment(1018, 5000, {}, "x"));
	next.set_sum(6, 16);
	ASSERT_EQ(nat_seq_adjust(next.skb, &c.ct, CT_ESTABLISHED), 1);
	EXPECT_EQ(load32(next.l4() + 4), 1013u);
	EXPECT_EQ(next.full_sum(6), 0);
	packet again(6, tcp_segment(1000, 5000, {}, "ADDR 10.0.0.1 21\r\n"));
	again.set_sum(6, 16);
	ASSERT_EQ(nat_seq_adjust(again.skb, &c.ct, CT_ESTABLISHED), 1);
	EXPECT_EQ(load32(again.l4() + 4), 1000u);
	// Mangling the retransmission must not count the same change twice; the shift stays -5 and
	// does not become -10.
	ASSERT_EQ(nf_nat_mangle_tcp_packet(again.skb, &c.ct, CT_ESTABLISHED, 5, 13, "1.2.3.4 ", 8), 1);
	EXPECT_EQ(c.nat()->seq_fix[0].fix_pos, 1000u);
	EXPECT_EQ(c.nat()->seq_fix[0].delta_after, -5);

	// The peer acknowledges the shortened stream: raised by 5, SACK too.
	std::vector<u8> sack = {1, 1, 5, 10, 0, 0, 0x03, 0xf5, 0, 0, 0x03, 0xf6};
	// After two padding bytes comes one SACK block, 1013 to 1014, in the numbering the peer sees.
	// Its edges therefore lie at 20 + 4 = 24 and 28 bytes into the segment.
	packet reply(6, tcp_segment(5000, 1013, sack, ""));
	reply.set_sum(6, 16);
	ASSERT_EQ(nat_seq_adjust(reply.skb, &c.ct, CT_ESTABLISHED_REPLY), 1);
	EXPECT_EQ(load32(reply.l4() + 8), 1018u);
	EXPECT_EQ(load32(reply.l4() + 24), 0x3f5u + 5);
	EXPECT_EQ(load32(reply.l4() + 28), 0x3f6u + 5);
	EXPECT_EQ(reply.full_sum(6), 0);
}

TEST(NatMangle, SackOptionsChecked)
{
	nat_conn c;
	// Plants a past shift by hand, so the reply's acknowledgement of 2000 has something to be
	// corrected by.
	c.nat()->seq_fix[0] = {1000, 0, -5};
	// Length 9 is no SACK block list: left as it is.
	std::vector<u8> odd = {5, 9, 0, 0, 0x03, 0xf5, 0, 0, 0x03, 0, 0, 0};
	// A block list is 2 bytes plus 8 per block, and 9 - 2 = 7 is not a whole number of blocks. The
	// packet still passes, with these option bytes untouched.
	packet pk(6, tcp_segment(5000, 2000, odd, ""));
	pk.set_sum(6, 16);
	std::vector<u8> before(pk.l4() + 20, pk.l4() + 32);
	ASSERT_EQ(nat_seq_adjust(pk.skb, &c.ct, CT_ESTABLISHED_REPLY), 1);
	EXPECT_EQ(std::vector<u8>(pk.l4() + 20, pk.l4() + 32), before);
	// A length running past the header fails the packet.
	std::vector<u8> bad = {1, 1, 5, 40};
	// The option claims 40 bytes where only 2 of the header are left.
	packet pb(6, tcp_segment(5000, 2000, bad, ""));
	EXPECT_EQ(nat_seq_adjust(pb.skb, &c.ct, CT_ESTABLISHED_REPLY), 0);
}

TEST(NatMangle, RefusedReplacementsChangeNothing)
{
	nat_conn c;
	packet pk(6, tcp_segment(1, 1, {}, "abc"));
	unsigned int len = pk.skb->len;
	// Past the payload: refused as for UDP.
	EXPECT_EQ(nf_nat_mangle_tcp_packet(pk.skb, &c.ct, CT_ESTABLISHED, 2, 5, "x", 1), 0);
	// The offset alone lies past the 3 payload bytes, so this is refused even though nothing would
	// be removed.
	EXPECT_EQ(nf_nat_mangle_tcp_packet(pk.skb, &c.ct, CT_ESTABLISHED, 9, 0, "x", 1), 0);
	EXPECT_EQ(pk.skb->len, len);
	EXPECT_FALSE(nf_ct_test_bit(&c.ct, CT_SEQ_ADJUST_BIT));
	packet pu(17, {0, 1, 0, 2, 0, 11, 0, 0, 'a', 'b', 'c'});
	// 1 + 3 = 4 exceeds the 3 payload bytes. The length stays 20 + 8 + 3 = 31.
	EXPECT_EQ(nf_nat_mangle_udp_packet(pu.skb, &c.ct, CT_ESTABLISHED, 1, 3, "x", 1), 0);
	EXPECT_EQ(pu.skb->len, 31u);
}

TEST(NatMangle, UdpChecksums)
{
	nat_conn c;
	packet zero(17, {0, 1, 0, 2, 0, 11, 0, 0, 'a', 'b', 'c'});
	ASSERT_EQ(nf_nat_mangle_udp_packet(zero.skb, &c.ct, CT_ESTABLISHED, 1, 1, "XYZ", 3), 1);
	EXPECT_EQ(*(u16 *)(zero.l4() + 6), 0);
	// 11 - 1 + 3 = 13: the UDP length follows the payload even when there is no checksum to
	// update.
	EXPECT_EQ(host16(*(u16 *)(zero.l4() + 4)), 13);
	EXPECT_EQ(std::string((char *)zero.l4() + 8, 5), "aXYZc");
	EXPECT_EQ(ip_fast_csum(zero.ip(), 5), 0);
	packet summed(17, {0, 1, 0, 2, 0, 11, 0, 0, 'a', 'b', 'c'});
	summed.set_sum(17, 6);
	ASSERT_EQ(nf_nat_mangle_udp_packet(summed.skb, &c.ct, CT_ESTABLISHED, 0, 3, "hello", 5), 1);
	EXPECT_NE(*(u16 *)(summed.l4() + 6), 0);
	EXPECT_EQ(summed.full_sum(17), 0);
	// UDP has no sequence numbers, so a change of length leaves nothing to adjust later.
	EXPECT_FALSE(nf_ct_test_bit(&c.ct, CT_SEQ_ADJUST_BIT));
}

} // namespace
