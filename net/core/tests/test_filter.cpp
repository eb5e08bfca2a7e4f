// Socket filters: the checker, the interpreter's loads and arithmetic, and
// attaching, detaching and running a socket's filter.
#include <gtest/gtest.h>
#include <quarn/errno.h>
#include <quarn/filter.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/sock.h>
#include <net/netlink.h>
#include "host_shims.h"
#include <cstdlib>
#include <vector>

extern "C" {
int security_sock_rcv_skb(struct sock *sk, struct skbuff *skb) { return 0; }
// Attributes as {u16 length, u16 type, payload}, each padded to 4 bytes.
struct netlink_attribute *nla_find(const struct netlink_attribute *head, int len, int attrtype)
{
	const unsigned char *p = (const unsigned char *)head;
	while (len >= 4) {
		u16 alen, type;
		memcpy(&alen, p, 2);
		memcpy(&type, p + 2, 2);
		if (alen < 4 || alen > len)
			return nullptr;
		if (type == attrtype)
			return (struct netlink_attribute *)p;
		int step = (alen + 3) & ~3;
		p += step;
		len -= step;
	}
	return nullptr;
}
void *sock_kmalloc(struct sock *sk, int size, gfp_t flags)
{
	if (atomic_read(&sk->opt_alloc) + size >= 20480)
		return nullptr;
	atomic_add(size, &sk->opt_alloc);
	return kmalloc((size_t)size, flags);
}
void sock_kfree_s(struct sock *sk, void *mem, int size)
{
	kfree(mem);
	atomic_sub(size, &sk->opt_alloc);
}
void call_rcu_bh(struct rcu_head *head, void (*func)(struct rcu_head *head)) { func(head); }
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
int net_ratelimit(void) { return 1; }
void netdev_rx_csum_fault(struct netdevice *dev) {}
void put_page(struct page *page) { ADD_FAILURE() << "no fragments here"; }
void *page_address(const struct page *page) { return nullptr; }
void panic(const char *fmt, ...) { abort(); }
}

namespace {

struct sock_filter I(u16 code, u32 k, u8 jt = 0, u8 jf = 0) { return {code, jt, jf, k}; }

struct filter_fixture : ::testing::Test {
	void SetUp() override { skb_init(); }
	struct skbuff *packet(std::vector<unsigned char> bytes, unsigned int headroom = 16)
	{
		struct skbuff *skb = skb_new((unsigned int)bytes.size() + headroom, GFP_KERNEL);
		skb_reserve_head(skb, headroom);
		memcpy(skb_put(skb, (unsigned int)bytes.size()), bytes.data(), bytes.size());
		return skb;
	}
	unsigned int run(struct skbuff *skb, std::vector<struct sock_filter> prog)
	{
		EXPECT_EQ(sk_chk_filter(prog.data(), (int)prog.size()), 0);
		return sk_run_filter(skb, prog.data(), (int)prog.size());
	}
};

TEST_F(filter_fixture, the_checker_refuses_what_the_machine_cannot_run)
{
	struct {
		const char *what;
		std::vector<struct sock_filter> prog;
	} refused[] = {
		{"no instructions", {}},
		{"ends in a load", {I(0x20, 0)}},
		{"return of X", {I(0x0E, 0)}},
		{"unknown code", {I(0x99, 0), I(0x06, 0)}},
		{"scratch word 16", {I(0x60, 16), I(0x06, 0)}},
		{"store to word 16", {I(0x02, 16), I(0x06, 0)}},
		{"division by constant 0", {I(0x34, 0), I(0x06, 0)}},
		{"jump past the end", {I(0x05, 1), I(0x06, 0)}},
		{"false target after the end", {I(0x15, 0, 0, 1), I(0x06, 0)}},
		{"true target after the end", {I(0x15, 0, 1, 0), I(0x06, 0)}},
	};
	for (auto &c : refused)
		EXPECT_EQ(sk_chk_filter(c.prog.data(), (int)c.prog.size()), -EINVAL) << c.what;
	std::vector<struct sock_filter> big(4097, I(0x06, 0));
	EXPECT_EQ(sk_chk_filter(big.data(), 4097), -EINVAL);
	EXPECT_EQ(sk_chk_filter(big.data(), 4096), 0);
	std::vector<struct sock_filter> ok = {I(0x05, 1), I(0x15, 0, 0, 1), I(0x06, 1), I(0x16, 0)};
	EXPECT_EQ(sk_chk_filter(ok.data(), 4), 0);
}

TEST_F(filter_fixture, programs_compute_what_to_keep)
{
	std::vector<unsigned char> bytes(100);
	for (int i = 0; i < 100; i++)
		bytes[(size_t)i] = (unsigned char)i;
	bytes[12] = 0x08;
	bytes[13] = 0x00;
	struct {
		const char *what;
		std::vector<struct sock_filter> prog;
		unsigned int result;
	} cases[] = {
		{"accept all", {I(0x06, 0xffffffff)}, 0xffffffff},
		{"scratch words start at 0", {I(0x60, 3), I(0x16, 0)}, 0},
		{"length", {I(0x80, 0), I(0x16, 0)}, 100},
		{"16-bit load in network order", {I(0x28, 12), I(0x16, 0)}, 0x0800},
		{"32-bit load", {I(0x20, 4), I(0x16, 0)}, 0x04050607},
		{"indexed byte load", {I(0x01, 10), I(0x50, 5), I(0x16, 0)}, 15},
		{"4-byte load at len - 2 drops", {I(0x20, 98), I(0x06, 1)}, 0},
		{"load past the end drops", {I(0x30, 100), I(0x06, 1)}, 0},
		{"header length from the low nibble", {I(0xB1, 14), I(0x87, 0), I(0x16, 0)}, 4 * (14 & 0xf)},
		{"arithmetic", {I(0x00, 7), I(0x24, 6), I(0x14, 2), I(0x74, 1), I(0x44, 0x100), I(0x54, 0x1ff), I(0x16, 0)},
		 0x114},
		{"shift counts wrap at 32", {I(0x00, 1), I(0x64, 33), I(0x16, 0)}, 2},
		{"negation", {I(0x00, 1), I(0x84, 0), I(0x16, 0)}, 0xffffffff},
		{"division by X 0 drops", {I(0x00, 8), I(0x01, 0), I(0x3C, 0), I(0x06, 1)}, 0},
		{"division by X", {I(0x00, 9), I(0x01, 2), I(0x3C, 0), I(0x16, 0)}, 4},
		{"scratch round trip", {I(0x00, 42), I(0x02, 15), I(0x00, 0), I(0x61, 15), I(0x87, 0), I(0x16, 0)}, 42},
		{"conditional jumps",
		 {I(0x28, 12), I(0x15, 0x0800, 0, 1), I(0x06, 20), I(0x06, 0)},
		 20},
		{"jump when greater, unsigned", {I(0x00, 0x80000000), I(0x25, 1, 1, 0), I(0x06, 1), I(0x06, 2)}, 2},
		{"jump when set", {I(0x00, 6), I(0x45, 1, 1, 0), I(0x06, 1), I(0x06, 2)}, 1},
		{"unconditional jump", {I(0x05, 1), I(0x06, 1), I(0x06, 2)}, 2},
	};
	struct skbuff *skb = packet(bytes);
	skb->protocol = 0x0008; // 0x0800 in network order
	for (auto &c : cases)
		EXPECT_EQ(run(skb, c.prog), c.result) << c.what;
	EXPECT_EQ(run(skb, {I(0x20, (u32)SKF_AD_OFF + SKF_AD_PROTOCOL), I(0x16, 0)}), 0x0800u);
	EXPECT_EQ(run(skb, {I(0x30, (u32)SKF_AD_OFF + 40), I(0x06, 1)}), 0u) << "unknown ancillary word";
	EXPECT_EQ(run(skb, {I(0x20, (u32)(-0x200001)), I(0x06, 1)}), 0u) << "below every window";
	kfree_skb(skb);
}

TEST_F(filter_fixture, relative_loads_need_the_whole_item_before_the_tail)
{
	struct skbuff *skb = packet(std::vector<unsigned char>(40, 0xab));
	skb->net_hdr_off = skb_headroom(skb) + 20;
	skb->link_hdr_off = skb_headroom(skb);
	u32 net = (u32)SKF_NET_OFF, ll = (u32)SKF_LL_OFF;
	EXPECT_EQ(run(skb, {I(0x20, net + 16), I(0x16, 0)}), 0xababababu);
	EXPECT_EQ(run(skb, {I(0x20, net + 17), I(0x06, 1)}), 0u) << "the last 3 bytes only";
	EXPECT_EQ(run(skb, {I(0x28, ll + 38), I(0x16, 0)}), 0xababu);
	EXPECT_EQ(run(skb, {I(0x28, ll + 39), I(0x06, 1)}), 0u);
	kfree_skb(skb);
}

TEST_F(filter_fixture, the_attribute_search_stays_inside_the_packet)
{
	// two attributes: type 1 with 4 payload bytes, type 7 with 2
	std::vector<unsigned char> attrs = {8, 0, 1, 0, 1, 2, 3, 4, 6, 0, 7, 0, 9, 9, 0, 0};
	struct skbuff *skb = packet(attrs);
	u32 nlattr = (u32)SKF_AD_OFF + SKF_AD_NLATTR;
	EXPECT_EQ(run(skb, {I(0x00, 0), I(0x01, 7), I(0x20, nlattr), I(0x16, 0)}), 8u);
	EXPECT_EQ(run(skb, {I(0x00, 0), I(0x01, 5), I(0x20, nlattr), I(0x16, 0)}), 0u) << "none of type 5";
	EXPECT_EQ(run(skb, {I(0x00, 12), I(0x01, 7), I(0x20, nlattr), I(0x06, 1)}), 1u) << "A + 4 = len";
	EXPECT_EQ(run(skb, {I(0x00, 13), I(0x01, 7), I(0x20, nlattr), I(0x06, 1)}), 0u) << "A + 4 > len";
	EXPECT_EQ(run(skb, {I(0x00, 0xfffffffe), I(0x01, 7), I(0x20, nlattr), I(0x06, 1)}), 0u) << "A + 4 wraps";
	kfree_skb(skb);
	// shorter than an attribute header: len - 4 must not wrap
	skb = packet({1, 2});
	EXPECT_EQ(run(skb, {I(0x00, 0), I(0x01, 7), I(0x20, nlattr), I(0x06, 1)}), 0u);
	kfree_skb(skb);
}

struct sock_fixture : filter_fixture {
	struct sock sk = {};
	struct sock_fprog fprog(std::vector<struct sock_filter> &prog)
	{
		return {(unsigned short)prog.size(), prog.data()};
	}
	void TearDown() override
	{
		if (sk.filter) {
			EXPECT_EQ(sock_filter_detach(&sk), 0);
		}
		EXPECT_EQ(atomic_read(&sk.opt_alloc), 0);
	}
};

TEST_F(sock_fixture, attaching_charges_option_memory_and_detaching_twice_fails)
{
	std::vector<struct sock_filter> prog = {I(0x06, 0xffff)};
	struct sock_fprog fp = fprog(prog);
	ASSERT_EQ(sock_filter_attach(&fp, &sk), 0);
	EXPECT_EQ(atomic_read(&sk.opt_alloc), 32);
	std::vector<struct sock_filter> prog2 = {I(0x00, 1), I(0x16, 0)};
	fp = fprog(prog2);
	ASSERT_EQ(sock_filter_attach(&fp, &sk), 0);
	EXPECT_EQ(atomic_read(&sk.opt_alloc), 40) << "the replaced filter gives its charge back";
	EXPECT_EQ(sock_filter_detach(&sk), 0);
	EXPECT_EQ(sock_filter_detach(&sk), -ENOENT);
}

TEST_F(sock_fixture, bad_programs_are_refused_without_a_charge)
{
	std::vector<struct sock_filter> load = {I(0x20, 0)};
	std::vector<struct sock_filter> big(4097, I(0x06, 0));
	struct sock_fprog cases[] = {fprog(load), fprog(big), {0, load.data()}, {1, nullptr}};
	for (auto &fp : cases) {
		EXPECT_EQ(sock_filter_attach(&fp, &sk), -EINVAL) << fp.len;
		EXPECT_EQ(atomic_read(&sk.opt_alloc), 0);
		EXPECT_EQ(sk.filter, nullptr);
	}
	std::vector<struct sock_filter> over(3000, I(0x06, 0));
	struct sock_fprog fp = fprog(over);
	EXPECT_EQ(sock_filter_attach(&fp, &sk), -ENOMEM) << "past the option-memory budget";
}

TEST_F(sock_fixture, the_filter_drops_truncates_or_keeps)
{
	struct {
		u32 keep;
		int err;
		unsigned int len;
	} cases[] = {{0, -EPERM, 100}, {20, 0, 20}, {100, 0, 100}, {0xffffffff, 0, 100}};
	for (auto &c : cases) {
		std::vector<struct sock_filter> prog = {I(0x06, c.keep)};
		struct sock_fprog fp = fprog(prog);
		ASSERT_EQ(sock_filter_attach(&fp, &sk), 0);
		struct skbuff *skb = packet(std::vector<unsigned char>(100, 1));
		EXPECT_EQ(sk_filter(&sk, skb), c.err) << c.keep;
		EXPECT_EQ(skb->len, c.len);
		kfree_skb(skb);
	}
	EXPECT_EQ(sock_filter_detach(&sk), 0);
	struct skbuff *skb = packet(std::vector<unsigned char>(10, 1));
	EXPECT_EQ(sk_filter(&sk, skb), 0) << "no filter keeps everything";
	kfree_skb(skb);
}

} // namespace
