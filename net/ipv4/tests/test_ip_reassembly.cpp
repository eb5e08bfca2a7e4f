// IPv4 reassembly: overlaps (earlier data wins at the front, later at the
// back), the consistency of last fragments, oversized datagrams, expiry
// and eviction, each leaving no queue or memory behind.
#include <gtest/gtest.h>
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <quarn/errno.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>
#include <algorithm>
#include <quarn/string.h>
#include <string>
#include <vector>
#include "../ip_fragment_internal.h"
#include "ip_path_fakes.h"

namespace {

struct netdevice test_dev;

// A fragment of datagram id: payload bytes [offset, offset + data.size()).
struct skbuff *fragment(u16 id, unsigned int offset, const std::string &data, bool more)
{
	struct skbuff *skb = alloc_skb(20 + (unsigned int)data.size() + 16, GFP_ATOMIC);
	skb_reserve_head(skb, 16);
	unsigned char *p = skb_put(skb, 20 + (unsigned int)data.size());
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)p;
	memset(iph, 0, 20);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = ip_htons((u16)(20 + data.size()));
	iph->id = ip_htons(id);
	iph->frag_off = ip_htons((u16)((offset >> 3) | (more ? IP_MF : 0)));
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = 0xfe0200c0; // 192.0.2.254
	iph->daddr = 0x010200c0;
	ip_send_check(iph);
	memcpy(p + 20, data.data(), data.size());
	skb->dev = &test_dev;
	return skb;
}

std::string payload_of(struct skbuff *skb)
{
	std::string out(skb->len - ip_hdrlen(skb), '\0');
	EXPECT_EQ(skb_copy_bits(skb, (int)ip_hdrlen(skb), out.data(), (int)out.size()), 0);
	return out;
}

struct IpReassembly : ::testing::Test {
	struct frag_netns *nf = nullptr;

	void SetUp() override
	{
		static bool started;
		if (!started) {
			skb_init();
			ipv4_frags_init();
			started = true;
		}
		test_dev.net = &init_net;
		test_dev.ifindex = 2;
		ip_fake::device = &test_dev;
		ip_fake::icmp.clear();
		nf = ip_frag_netns(&init_net);
		nf->mem_high = 256 * 1024;
		nf->mem_low = 192 * 1024;
	}
	void TearDown() override
	{
		// Whatever a case left queued goes, so each starts afresh.
		int low = nf->mem_low;
		inet_frags_exit_net(nf, ip_frag_family());
		nf->mem_low = low;
		EXPECT_EQ(atomic_read(&nf->nqueues), 0);
		EXPECT_EQ(atomic_read(&nf->mem), 0);
	}
};

struct piece {
	unsigned int offset;
	std::string data;
	bool more;
	int result; // of ip_defrag
};

struct overlap_case {
	const char *name;
	std::vector<piece> pieces;
	std::string whole; // the payload of the completed datagram, if any
};

TEST_F(IpReassembly, OverlapsAndLastFragments)
{
	const std::string a8(8, 'a'), b8(8, 'b'), c8(8, 'c');
	const overlap_case cases[] = {
		{"two halves", {{0, std::string(1480, 'x'), true, -EINPROGRESS}, {1480, std::string(1480, 'y'), false, 0}},
		 std::string(1480, 'x') + std::string(1480, 'y')},
		{"a duplicate replaces the queued copy",
		 {{0, a8, true, -EINPROGRESS}, {0, b8, true, -EINPROGRESS}, {8, c8, false, 0}}, b8 + c8},
		{"a fragment inside the end of its predecessor",
		 {{0, a8 + a8, true, -EINPROGRESS}, {8, b8, true, -EINVAL}, {16, c8, false, 0}}, a8 + a8 + c8},
		{"a middle fragment is cut to a multiple of 8",
		 {{8, b8 + "bbbbb", true, -EINPROGRESS}, {0, a8, true, -EINPROGRESS}, {16, "cccc", false, 0}},
		 a8 + b8 + "cccc"},
		{"later data wins at the back, earlier at the front",
		 {{8, a8 + a8 + a8, true, -EINPROGRESS}, {0, b8 + b8, true, -EINPROGRESS}, {24, c8 + c8, false, 0}},
		 b8 + b8 + a8 + a8 + c8},
		{"another last fragment with a different end",
		 {{16, a8, false, -EINPROGRESS}, {24, b8, false, -EINVAL}, {0, c8 + c8, true, 0}}, c8 + c8 + a8},
		{"a fragment beyond a known end", {{16, a8, false, -EINPROGRESS}, {24, b8, true, -EINVAL}, {0, c8 + c8, true, 0}},
		 c8 + c8 + a8},
		{"a last fragment short of data already held",
		 {{0, a8 + a8, true, -EINPROGRESS}, {0, b8, false, -EINVAL}, {16, c8, false, 0}}, a8 + a8 + c8},
	};
	u16 id = 100;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		id++;
		struct skbuff *done = nullptr;
		for (const auto &p : c.pieces) {
			struct skbuff *skb = fragment(id, p.offset, p.data, p.more);
			int r = ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER);
			EXPECT_EQ(r, p.result) << "piece at " << p.offset;
			if (r == 0)
				done = skb;
		}
		ASSERT_NE(done, nullptr);
		const struct iphdr *iph = ip_hdr(done);
		EXPECT_EQ(iph->frag_off, 0);
		EXPECT_EQ(ip_ntohs(iph->tot_len), 20 + c.whole.size());
		EXPECT_EQ(ip_fast_csum(iph, iph->ihl), 0);
		EXPECT_EQ(done->dev, &test_dev);
		EXPECT_EQ(payload_of(done), c.whole);
		kfree_skb(done);
		EXPECT_EQ(atomic_read(&nf->nqueues), 0);
		EXPECT_EQ(atomic_read(&nf->mem), 0);
	}
}

TEST_F(IpReassembly, DatagramPast65535IsRefused)
{
	// 65552 payload bytes in pieces of 8184: complete, but too long.
	const unsigned int total = 65552, step = 8184;
	int last = 0;
	for (unsigned int off = 0; off < total; off += step) {
		unsigned int n = std::min(step, total - off);
		last = ip_defrag(fragment(7, off, std::string(n, 'z'), off + n < total), IP_DEFRAG_LOCAL_DELIVER);
	}
	EXPECT_EQ(last, -E2BIG);
	EXPECT_EQ(atomic_read(&nf->nqueues), 0);
	EXPECT_EQ(atomic_read(&nf->mem), 0);
	// The queue is gone: a new fragment of the same datagram starts afresh.
	EXPECT_EQ(ip_defrag(fragment(7, 0, std::string(8, 'z'), true), 0), -EINPROGRESS);
	EXPECT_EQ(atomic_read(&nf->nqueues), 1);
}

struct frag_queue_base *only_queue(struct frag_netns *nf)
{
	EXPECT_EQ(atomic_read(&nf->nqueues), 1);
	return list_first_entry(&nf->lru_list, struct frag_queue_base, lru_link);
}

TEST_F(IpReassembly, ExpiryAnswersOnlyForAHeldFirstFragment)
{
	for (bool first : {true, false}) {
		SCOPED_TRACE(first ? "first fragment held" : "later fragment only");
		ip_fake::icmp.clear();
		EXPECT_EQ(ip_defrag(fragment(9, first ? 0 : 8, std::string(8, 'q'), true), 0), -EINPROGRESS);
		struct frag_queue_base *q = only_queue(nf);
		EXPECT_EQ(atomic_read(&q->refcnt), 2); // the hash and the timer
		ASSERT_TRUE(timer_pending(&q->timer));
		int before = atomic_read(&test_dev.refcnt);
		q->timer.link.next = nullptr; // the wheel let it go to run it
		q->timer.function(q->timer.data);
		EXPECT_EQ(atomic_read(&test_dev.refcnt), before);
		if (first) {
			ASSERT_EQ(ip_fake::icmp.size(), 1u);
			EXPECT_EQ(ip_fake::icmp[0].type, ICMP_TIME_EXCEEDED);
			EXPECT_EQ(ip_fake::icmp[0].code, ICMP_EXC_FRAGTIME);
		} else {
			EXPECT_TRUE(ip_fake::icmp.empty());
		}
		EXPECT_EQ(atomic_read(&nf->nqueues), 0);
		EXPECT_EQ(atomic_read(&nf->mem), 0);
	}
}

TEST_F(IpReassembly, PressureEvictsTheOldestQueues)
{
	nf->mem_high = 20000;
	nf->mem_low = 15000;
	int most = 0;
	for (u16 id = 1; id <= 40; id++) {
		EXPECT_EQ(ip_defrag(fragment(id, 0, std::string(1000, 'e'), true), 0), -EINPROGRESS);
		most = std::max(most, atomic_read(&nf->mem));
	}
	// Never above the limit by more than one fragment and its queue.
	EXPECT_LE(most, nf->mem_high + 4096);
	EXPECT_LT(atomic_read(&nf->nqueues), 40);
	// The newest datagram is still there, the oldest is not.
	struct skbuff *newest = fragment(40, 1000, std::string(8, 'e'), false);
	ASSERT_EQ(ip_defrag(newest, 0), 0);
	kfree_skb(newest);
	EXPECT_EQ(ip_defrag(fragment(1, 1000, std::string(8, 'e'), false), 0), -EINPROGRESS);
}

} // namespace
