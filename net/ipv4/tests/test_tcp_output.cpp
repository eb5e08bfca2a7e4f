// The sending side over a connection in memory: the segments it builds,
// the windows it offers, how it splits and retransmits, and its timers.
#include <gtest/gtest.h>
#include <net/inet6_hashtables.h>
#include <net/inet_sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/checksum.h>
#include <quarn/err.h>
#include <quarn/netdevice.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include "tcp_output_fakes.h"

// Drives the TCP send and timer code directly on a tcp_out_conn and compares the segments recorded
// in out_fake::sent, byte for byte where layout matters, with the socket state left behind. A
// typical test builds a connection, calls establish, sets fields by hand, queues data and pushes
// it. Time is the global jiffies: tests move it to a timer's expiry and call the handler
// themselves. The out_fake records are shared, and the tests count on a new tcp_out_conn starting
// them afresh, so what one connection sent must be checked before the next is built. Log text is
// read from host_last_printk, which is cleared before the call under test in the cases that look
// for one exact line.
extern char host_last_printk[256];

namespace {

// Assembles four bytes in network order, so 0x11 0x22 0x33 0x44 gives 0x11223344 on a host of
// either byte order. The casts come before the shifts because a byte of 0x80 or more shifted by 24
// would overflow int. There is no bounds check: the caller must have made sure that off + 3 lies
// inside the vector.
u32 word_at(const std::vector<u8> &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}

// Sums one counter of the TCP statistics that belong to this connection's own net object. Tests
// that care about a change read it before and after the call.
u64 tcp_counter(tcp_out_conn &c, int field) { return snmp_pair_sum(snmp_pair(c.net.net.get(), SNMP_TCP), field); }

// Saves a setting and puts it back at the end of the test.
struct setting {
	// A reference to the live variable and the value it had. An ASSERT that fails returns from the
	// test function, and the destructor still runs then, so a changed setting does not leak into
	// the next test.
	int &var, old;
	// The initialiser copies the old value before the body overwrites the variable; the other way
	// round the new value would be saved and later "restored".
	setting(int &v, int value) : var(v), old(v) { v = value; }
	~setting() { var = old; }
};

// Calls the handler as if the timer had just run out. Nothing else moves the clock, so the handler
// finds its expiry reached and jiffies stays at that moment afterwards. A caller that needs the
// old expiry must read it first, because the handler usually arms the timer again.
void fire_transmit_timer(struct sock *sk)
{
	jiffies = inet_csk(sk)->xmit_timer_expires;
	tcp_transmit_timer((unsigned long)sk);
}

struct syn_case {
	const char *name;
	int timestamps;
	// The exact bytes expected after the 20 fixed header bytes, padding included; their count also
	// gives the expected header length.
	std::vector<u8> options;
};

class SynLayout : public ::testing::TestWithParam<syn_case> {};

TEST_P(SynLayout, OptionsInOrderAndHeaderLength)
{
	// With a 4 << 20 byte receive maximum, six halvings leave 65536, still one more than the
	// 16-bit window field holds, so a seventh is needed. That is the scale of 7 expected below.
	setting ts(sysctl_tcp_timestamps, GetParam().timestamps), ws(sysctl_tcp_window_scaling, 1),
		sack(sysctl_tcp_sack, 1), rmem(sysctl_tcp_rmem[2], 4 << 20);
	// 1000 is 0x3e8, the value looked for in the timestamp option, so the clock must be set before
	// the SYN is built.
	jiffies = 1000;
	tcp_out_conn c;
	c.sk()->state = TCP_SYN_SENT;
	c.tp()->inet.source_port = inet_htons(40000);
	c.tp()->inet.dest_port = inet_htons(80);
	// The SYN takes this number as its sequence. A SYN uses up one sequence number, hence
	// send_next ends at 0x11223345.
	c.tp()->queue_end_seq = 0x11223344;
	u64 opens = tcp_counter(c, TCP_MIB_ACTIVEOPENS);
	ASSERT_EQ(tcp_connect(c.sk()), 0);
	ASSERT_EQ(out_fake::sent.size(), 1u);
	const sent_segment &syn = out_fake::sent[0];
	// Ports 40000 (0x9c40) and 80 (0x0050), the sequence number, and a zero acknowledgement, since
	// nothing has been heard from the peer yet.
	std::vector<u8> head = {0x9c, 0x40, 0x00, 0x50, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
	EXPECT_EQ(std::vector<u8>(syn.bytes.begin(), syn.bytes.begin() + 12), head);
	EXPECT_EQ(syn.header_len(), 20 + GetParam().options.size());
	EXPECT_EQ(syn.bytes.size(), syn.header_len());
	EXPECT_EQ(syn.flags(), TCPHDR_SYN);
	EXPECT_EQ(std::vector<u8>(syn.bytes.begin() + 20, syn.bytes.end()), GetParam().options);
	EXPECT_EQ(c.tp()->opts.recv_scale, 7);
	EXPECT_LE(syn.window(), 65535);
	EXPECT_EQ(syn.window(), c.tp()->recv_window); // never scaled
	// This is the header length for later segments, not for the SYN: 20 bytes plus 12 for a padded
	// timestamp option. MSS, scale and SACK-permitted travel in the SYN alone and do not count
	// here.
	EXPECT_EQ(c.tp()->hdr_len, GetParam().timestamps ? 32 : 20);
	EXPECT_EQ(c.tp()->send_next, 0x11223345u);
	EXPECT_EQ(c.tp()->unacked_segs, 1u);
	EXPECT_EQ(c.tp()->csk.pending_timer, ICSK_TIME_RETRANS);
	EXPECT_EQ(tcp_counter(c, TCP_MIB_ACTIVEOPENS), opens + 1);
}

// Both option lists are padded to whole 32-bit words, 20 and 12 bytes, because the header length
// field counts words. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
	Tcp, SynLayout,
	::testing::Values(
		// MSS 1460; SACK-permitted leads the timestamp word (TSval = jiffies 1000); NOP + scale 7
		syn_case{"timestamps",
			 1,
			 {0x02, 0x04, 0x05, 0xb4, 0x04, 0x02, 0x08, 0x0a, 0x00, 0x00, 0x03, 0xe8, 0, 0, 0, 0, 0x01,
			  0x03, 0x03, 0x07}},
		syn_case{"no_timestamps", 0, {0x02, 0x04, 0x05, 0xb4, 0x01, 0x01, 0x04, 0x02, 0x01, 0x03, 0x03, 0x07}}),
	[](const auto &info) { return std::string(info.param.name); });

// A TCP header can hold 40 bytes of options. The timestamp takes 12 of them, and SACK needs 4 plus
// 8 for each block, so (40 - 12 - 4) / 8 = 3 blocks fit beside a timestamp and (40 - 4) / 8 = 4
// without one.
TEST(TcpOutput, EstablishedOptionsCarryWhatFits)
{
	struct {
		int stamps;
		int dsack;
		u8 blocks_pending;
		unsigned int header;
		unsigned int blocks_written;
	} cases[] = {
		{1, 0, 4, 20 + 12 + 4 + 24, 3}, // three beside the timestamp
		{0, 0, 4, 20 + 4 + 32, 4},
		{1, 1, 2, 20 + 12 + 4 + 16, 2}, // the D-SACK block first
	};
	for (auto &k : cases) {
		tcp_out_conn c;
		c.establish();
		struct tcp_connection *tp = c.tp();
		tp->opts.stamps_ok = k.stamps;
		tp->opts.peer_stamp = 0xabcdef01;
		tp->opts.dsack = k.dsack;
		tp->dsack_block = {100, 200};
		for (u32 i = 0; i < 4; i++)
			tp->sack_blocks[i] = {6000 + 1000 * i, 6500 + 1000 * i};
		// This count includes the D-SACK block: in the last case 2 pending means the D-SACK and
		// one ordinary block, which makes 16 bytes of blocks.
		tp->opts.sack_blocks_sent = k.blocks_pending;
		tcp_ack_now(c.sk());
		ASSERT_EQ(out_fake::sent.size(), 1u);
		const auto &b = out_fake::sent[0].bytes;
		ASSERT_EQ(out_fake::sent[0].header_len(), k.header);
		size_t at = 20;
		if (k.stamps) {
			// Two NOPs, then kind 8 and length 10. The padding puts the two timestamp values on
			// word boundaries; the echoed peer stamp is the second of them, 8 bytes on.
			EXPECT_EQ(word_at(b, at), 0x0101080au);
			EXPECT_EQ(word_at(b, at + 8), 0xabcdef01u);
			at += 12;
		}
		// Two NOPs, kind 5, and a length that covers the kind and length bytes too: 3 blocks give
		// 26, 4 give 34.
		EXPECT_EQ(word_at(b, at), 0x01010500u | (2 + 8 * k.blocks_written));
		at += 4;
		if (k.dsack) {
			EXPECT_EQ(word_at(b, at), 100u);
			EXPECT_EQ(word_at(b, at + 4), 200u);
			at += 8;
			// A D-SACK is reported once. Sending it clears the flag and takes it out of the
			// pending count, so the next ACK would start with the ordinary blocks.
			EXPECT_EQ(tp->opts.dsack, 0);
			EXPECT_EQ(tp->opts.sack_blocks_sent, k.blocks_pending - 1);
		}
		EXPECT_EQ(word_at(b, at), 6000u);
		EXPECT_EQ(word_at(b, at + 4), 6500u);
		EXPECT_EQ(out_fake::sent[0].seq(), 1000u);
		EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_ACK);
	}
}

TEST(TcpOutput, WindowSelection)
{
	{ // no room left: a zero window turns the fast path off
		tcp_out_conn c;
		c.establish();
		c.tp()->pred_word = 0x12345678;
		c.tp()->recv_window = 0;
		// Charging the whole receive buffer as used leaves no free space to offer. The earlier
		// offer is set to 0 as well, since otherwise the rule against shrinking would keep the
		// window open.
		atomic_set(&c.sk()->recv_alloc, c.sk()->recv_buf);
		EXPECT_EQ(tcp_select_window(c.sk()), 0);
		EXPECT_EQ(c.tp()->pred_word, 0u);
	}
	{ // unscaled windows stay below 32768 for peers that read them signed
		setting w(sysctl_tcp_workaround_signed_windows, 1);
		tcp_out_conn c;
		c.establish();
		c.tp()->rcv_thresh = 60000;
		EXPECT_EQ(tcp_select_window(c.sk()), 32767);
	}
	{ // scaled: rounded up to the scale and sent shifted
		tcp_out_conn c;
		c.establish();
		c.tp()->opts.recv_scale = 2;
		// With no earlier offer to honour, the result comes from rcv_thresh alone: 10001 is
		// rounded up to the next multiple of 4, 10004, and goes out as 2501. Rounding down would
		// offer less than the threshold allows.
		c.tp()->recv_window = 0;
		c.tp()->rcv_thresh = 10001;
		EXPECT_EQ(tcp_select_window(c.sk()), 10004 >> 2);
		EXPECT_EQ(c.tp()->recv_window, 10004u);
		// The offer is remembered together with the sequence number it starts from. What is left
		// of it later is worked out from this pair.
		EXPECT_EQ(c.tp()->rcv_adv_seq, c.tp()->recv_next);
	}
	{ // never shrinks below what was offered
		tcp_out_conn c;
		c.establish();
		c.tp()->recv_window = 30000;
		c.tp()->rcv_thresh = 1000;
		EXPECT_EQ(tcp_select_window(c.sk()), 30000);
	}
	// shift counts past the width are clamped, whatever the setting holds
	for (int scale : {40, 31, -31, -40, 1000, -1000}) {
		// A positive setting holds back space >> scale as overhead, while a negative one keeps
		// just space >> -scale. Shifting an int by its width or more is undefined in C++, so 40
		// and 1000 must act like a legal count: a large positive one holds back almost nothing, a
		// large negative one leaves no window.
		setting s(sysctl_tcp_adv_win_scale, scale);
		tcp_out_conn c;
		c.establish();
		c.tp()->recv_window = 0;
		// Threshold and clamp are put far out of the way so that free buffer space is what limits
		// the window.
		c.tp()->rcv_thresh = 1u << 30;
		c.tp()->wnd_clamp = 1u << 30;
		u16 win = tcp_select_window(c.sk());
		if (scale > 0)
			EXPECT_GT(win, 0) << scale;
		else
			EXPECT_EQ(win, 0) << scale;
	}
}

// The window is the space rounded down to whole segments and capped at a few of them: 5000 bytes
// at an MSS of 4400 gives 4400. Negative space counts as none. A clamp of 0 means none was set,
// and it comes back as the largest window the scale can express, 65535 << 2 = 262140 for scale 2.
TEST(TcpOutput, InitialWindow)
{
	struct {
		int space;
		u32 mss, clamp;
		int scaling;
		u32 window, clamp_after;
		u8 scale;
	} cases[] = {
		{65535, 1460, 0, 1, 4 * 1460, 65535u << 2, 2}, // sysctl_tcp_rmem[2] 174760 needs two halvings
		{65535, 1460, 0, 0, 4 * 1460, 65535, 0},
		{-5, 1460, 0, 0, 0, 65535, 0},
		{20000, 100, 30000, 0, 4 * 100, 30000, 0},
		{5000, 4400, 0, 0, 4400, 65535, 0}, // one MSS: 2 x MSS above 4380 is still more
		{3000, 1000, 0, 1, 3000, 65535u << 2, 2},
	};
	// The scale follows from this maximum rather than from the space at hand: 174760 becomes 87380
	// and then 43690, which fits in 16 bits. So the row with 3000 bytes of space gets scale 2 as
	// well.
	setting rmem(sysctl_tcp_rmem[2], 174760);
	for (auto &k : cases) {
		u32 wnd = 0, clamp = k.clamp;
		// No row expects 99, so a match proves that the function stored a scale, also when scaling
		// is off.
		u8 scale = 99;
		tcp_select_initial_window(k.space, k.mss, &wnd, &clamp, k.scaling, &scale);
		EXPECT_EQ(wnd, k.window) << k.space << " " << k.mss;
		EXPECT_EQ(clamp, k.clamp_after) << k.space << " " << k.mss;
		EXPECT_EQ(scale, k.scale) << k.space << " " << k.mss;
	}
}

// From the MTU go 20 bytes of IP and 20 of TCP header, then the limit and IP options apply, then a
// floor of 48, and last the options that each segment carries. The order shows in the rows for MTU
// 60: 60 - 40 = 20 is raised to 48, and a 32-byte header then takes 12 more, leaving 36.
TEST(TcpOutput, MssFromMtuAndBack)
{
	struct {
		int mtu;
		u16 hdr_len, clamp, ip_opts;
		int mss;
	} cases[] = {
		{1500, 20, 1460, 0, 1460}, {1500, 32, 1460, 0, 1448}, {1500, 20, 1000, 0, 1000},
		{1500, 20, 1460, 8, 1452}, {60, 20, 1460, 0, 48},     {60, 32, 1460, 0, 36},
	};
	for (auto &k : cases) {
		tcp_out_conn c;
		c.tp()->hdr_len = k.hdr_len;
		c.tp()->opts.mss_limit = k.clamp;
		c.tp()->csk.ip_options_len = k.ip_opts;
		EXPECT_EQ(tcp_mss_for_mtu(c.sk(), k.mtu), k.mss) << k.mtu << " " << k.hdr_len;
		// Rows that hit the floor have lost their MTU and cannot be turned back. For the others
		// the way back adds what was taken off; where the limit of 1000 cut the MSS, the result is
		// 1500 - 460 = 1040, not the MTU it came from.
		if (k.mss > 48) {
			EXPECT_EQ(tcp_mtu_for_mss(c.sk(), k.mss), k.mtu - (1460 - k.clamp));
		}
	}
	// a path MTU larger than half the largest window the peer showed
	tcp_out_conn c;
	c.establish();
	// Half of 1200 is 600, well below the 1460 that the path would allow. Segments larger than
	// half the peer's window could leave the sender waiting for it to open.
	c.tp()->max_send_window = 1200;
	EXPECT_EQ(tcp_sync_mss(c.sk(), 1500), 600u);
	EXPECT_EQ(c.tp()->cur_mss, 600u);
	// The cookie keeps the MTU as given, not the reduced MSS. Comparing it with the route's MTU is
	// how a later change is noticed.
	EXPECT_EQ(c.tp()->csk.pmtu_cookie, 1500u);
	// the route's MTU fell: the current MSS follows before sending
	c.tp()->max_send_window = 65535;
	// Metric numbers start at 1 while the array starts at 0, hence the - 1. The new value differs
	// from the cookie of 1500, so the next call recomputes: 1280 - 40 = 1240.
	c.route.metrics[RTAX_MTU - 1] = 1280;
	EXPECT_EQ(tcp_send_mss_now(c.sk(), 0), 1240u);
	EXPECT_EQ(c.tp()->size_goal, 1240);
}

// The rows separate three conditions: room in the congestion window, room in the peer's window,
// and Nagle's rule, which holds back a small segment while another small one is unacknowledged. A
// FIN or an explicit push gets past Nagle, and the push also overrides the cork.
TEST(TcpOutput, SendTestsForTheHead)
{
	struct {
		const char *name;
		unsigned int len;
		u8 nagle, flags;
		u32 out;       // segments in flight
		bool small_out; // a sub-MSS segment is unacknowledged
		u32 window;
		bool sendable;
	} cases[] = {
		{"full segment", 1000, 0, TCPHDR_ACK, 2, true, 65535, true},
		{"small, nothing out", 100, 0, TCPHDR_ACK, 0, false, 65535, true},
		{"small behind full ones", 100, 0, TCPHDR_ACK, 2, false, 65535, true},
		{"small behind a small one", 100, 0, TCPHDR_ACK, 2, true, 65535, false},
		{"small with Nagle off", 100, TCP_NAGLE_OFF, TCPHDR_ACK, 2, true, 65535, true},
		{"small and corked", 100, TCP_NAGLE_CORK, TCPHDR_ACK, 0, false, 65535, false},
		{"small pushed", 100, TCP_NAGLE_PUSH | TCP_NAGLE_CORK, TCPHDR_ACK, 2, true, 65535, true},
		{"small with FIN", 100, 0, TCPHDR_ACK | TCPHDR_FIN, 2, true, 65535, true},
		{"cwnd full", 1000, 0, TCPHDR_ACK, 10, false, 65535, false},
		{"beyond the window", 1000, 0, TCPHDR_ACK, 0, false, 999, false},
	};
	for (auto &k : cases) {
		tcp_out_conn c;
		c.establish();
		struct tcp_connection *tp = c.tp();
		tp->nagle_bits = k.nagle;
		tp->unacked_segs = k.out;
		// Moves the send point 3000 bytes on, as if that much had been sent, and the queue end
		// with it so that the next data queued starts there.
		tp->send_next += 3000;
		tp->queue_end_seq = tp->send_next;
		// A small segment counts as outstanding while its end lies beyond send_unacked. Setting
		// the mark equal to send_unacked says that the last small one was acknowledged.
		tp->small_seg_end = k.small_out ? tp->send_next : tp->send_unacked;
		// The peer's window is counted from send_unacked, so the 3000 bytes already out are added
		// to leave k.window for the head. With 999 left, the 1000-byte segment misses by one byte.
		tp->send_window = k.window + 3000;
		c.queue_data(k.len, k.flags);
		EXPECT_EQ(tcp_head_sendable(c.sk()), k.sendable ? 1 : 0) << k.name;
	}
}

TEST(TcpOutput, PushSplitsAtTheMssAndKeepsEveryByte)
{
	for (u32 cwnd : {10u, 2u}) {
		tcp_out_conn c;
		// 0xfffffc00 is 1024 below the wrap, so the second 1000-byte segment crosses zero 24 bytes
		// in. Plain comparisons of sequence numbers would go wrong there.
		c.establish(0xfffffc00); // the sequence wraps inside the data
		c.tp()->cwnd = cwnd;
		u32 start = c.tp()->send_next;
		c.queue_data(3500, TCPHDR_ACK | TCPHDR_PSH);
		tcp_push_send_queue(c.sk(), 1000, 0);
		// 3500 bytes make three segments of 1000 and one of 500. A congestion window of 2 stops
		// after two of them and leaves 1500 bytes in one unsent buffer, so the queue then holds 3.
		size_t expect = cwnd < 4 ? cwnd : 4;
		ASSERT_EQ(out_fake::sent.size(), expect);
		u32 seq = start;
		for (size_t i = 0; i < expect; i++) {
			const sent_segment &s = out_fake::sent[i];
			EXPECT_EQ(s.seq(), seq);
			unsigned int len = i < 3 ? 1000 : 500;
			ASSERT_EQ(s.payload_len(), len);
			for (unsigned int j = 0; j < len; j++)
				ASSERT_EQ(s.bytes[s.header_len() + j], (u8)(seq + j)) << i << " " << j;
			// PSH belongs to the end of the queued data, so the split must move it to the tail
			// piece. With a window of 2 that piece is still waiting and no segment sent has it.
			bool last = i == 3;
			EXPECT_EQ((s.flags() & TCPHDR_PSH) != 0, last) << i;
			seq += len;
		}
		EXPECT_EQ(c.tp()->unacked_segs, expect);
		EXPECT_EQ(c.tp()->send_next, start + (u32)(expect == 4 ? 3500 : 1000 * expect));
		EXPECT_EQ(c.queued(), expect == 4 ? 4u : expect + 1); // sent pieces stay queued for retransmission
		EXPECT_EQ(c.tp()->csk.pending_timer, ICSK_TIME_RETRANS);
		EXPECT_EQ(c.sk()->send_head != nullptr, expect < 4);
	}
}

TEST(TcpOutput, SplittingASentBufferKeepsTheCounts)
{
	tcp_out_conn c;
	c.establish();
	// With segmentation offload on the route, one buffer can stand for several segments. That lets
	// 3000 bytes sit in a single buffer that counts as 3.
	c.sk()->route_caps = NETIF_F_TSO;
	c.sk()->seg_kind = 1;
	c.sk()->seg_max_size = 65536;
	struct skbuff *skb = c.queue_data(3000, TCPHDR_ACK | TCPHDR_PSH);
	tcp_set_skb_segs(c.sk(), skb, 1000);
	ASSERT_EQ(tcp_skb_pcount(skb), 3);
	// as if sent and marked lost
	c.sk()->send_head = nullptr;
	c.tp()->send_next = TCP_SKB_CB(skb)->end_seq;
	c.tp()->unacked_segs = 3;
	c.tp()->lost_segs = 3;
	TCP_SKB_CB(skb)->sacked = TCPCB_LOST;
	ASSERT_EQ(tcp_split_queued(c.sk(), skb, 1000, 1000), 0);
	struct skbuff *rest = tcp_write_queue_next(c.sk(), skb);
	ASSERT_NE(rest, nullptr);
	// The data runs from 1000 to 4000. Cutting after 1000 bytes must leave neither gap nor
	// overlap, so both pieces meet at 2000.
	EXPECT_EQ(TCP_SKB_CB(skb)->end_seq, TCP_SKB_CB(rest)->seq);
	EXPECT_EQ(TCP_SKB_CB(rest)->seq, 2000u);
	EXPECT_EQ(rest->len, 2000u);
	// PSH goes with the last byte and so leaves the first piece, whereas the lost mark applies to
	// both halves.
	EXPECT_EQ(TCP_SKB_CB(skb)->flags, TCPHDR_ACK);
	EXPECT_EQ(TCP_SKB_CB(rest)->flags, TCPHDR_ACK | TCPHDR_PSH);
	EXPECT_EQ(TCP_SKB_CB(rest)->sacked, TCPCB_LOST);
	EXPECT_EQ(tcp_skb_pcount(skb) + tcp_skb_pcount(rest), 3);
	EXPECT_EQ(c.tp()->unacked_segs, 3u);
	EXPECT_EQ(c.tp()->lost_segs, 3u);
	// the MSS changed: the pieces count anew and the totals follow
	ASSERT_EQ(tcp_split_queued(c.sk(), rest, 1500, 1500), 0);
	// The 2000 bytes split into 1500 and 500, one segment each at the new MSS. Together with the
	// first piece that is still 3 in flight.
	EXPECT_EQ(tcp_skb_pcount(rest), 1);
	EXPECT_EQ(c.tp()->unacked_segs, 3u);
	u8 bytes[2000];
	ASSERT_EQ(skb_copy_bits(rest, 0, bytes, 1500), 0);
	for (int i = 0; i < 1500; i++)
		ASSERT_EQ(bytes[i], (u8)(2000 + i));
}

// Below the highest SACK, the forward count follows a split whichever way
// the segment count moves.
TEST(TcpOutput, SplittingBelowTheHighestSackKeepsTheForwardCount)
{
	struct Case {
		unsigned int mss;
		int pieces;       // segments of the two pieces
		u32 unacked, fack; // from 4 and 4
	} cases[] = {
		{1000, 4, 5, 5}, // 1500 + 1500 at MSS 1000: one more
		{1500, 2, 3, 3}, // at MSS 1500: one less
	};
	for (const Case &k : cases) {
		tcp_out_conn c;
		c.establish();
		c.sk()->route_caps = NETIF_F_TSO;
		c.sk()->seg_kind = 1;
		c.sk()->seg_max_size = 65536;
		struct skbuff *skb = c.queue_data(3000, TCPHDR_ACK);
		tcp_set_skb_segs(c.sk(), skb, 1000);
		struct skbuff *sacked = c.queue_data(1000, TCPHDR_ACK);
		tcp_set_skb_segs(c.sk(), sacked, 1000);
		TCP_SKB_CB(sacked)->sacked = TCPCB_SACKED_ACKED;
		struct tcp_connection *tp = c.tp();
		c.sk()->send_head = nullptr; // both sent
		tp->send_next = TCP_SKB_CB(sacked)->end_seq;
		tp->opts.sack_permitted = TCP_SACK_PERMITTED;
		tp->unacked_segs = 4;
		tp->sacked_segs = 1;
		// The forward count covers the segments up to the highest SACKed one, here 3 in the first
		// buffer and 1 in the second. A split below that point therefore changes it along with
		// unacked_segs.
		tp->fack_segs = 4;
		tp->highest_sacked = nullptr; // past the end: SACKed up to send_next
		ASSERT_EQ(tcp_split_queued(c.sk(), skb, 1500, k.mss), 0) << k.mss;
		EXPECT_EQ(tcp_skb_pcount(skb) + tcp_skb_pcount(tcp_write_queue_next(c.sk(), skb)), k.pieces) << k.mss;
		EXPECT_EQ(tp->unacked_segs, k.unacked) << k.mss;
		EXPECT_EQ(tp->fack_segs, k.fack) << k.mss;
		EXPECT_EQ(tp->sacked_segs, 1u) << k.mss;
	}
}

TEST(TcpOutput, RetransmissionMarksAndCounts)
{
	tcp_out_conn c;
	c.establish();
	c.tp()->nagle_bits = TCP_NAGLE_OFF;
	c.queue_data(1000);
	c.queue_data(1000);
	tcp_push_send_queue(c.sk(), 1000, TCP_NAGLE_OFF);
	ASSERT_EQ(out_fake::sent.size(), 2u);
	struct skbuff *head = tcp_write_queue_head(c.sk());
	u64 before = tcp_counter(c, TCP_MIB_RETRANSSEGS);
	// Sets the retransmission apart in time from the first sending, so that the stamp checked
	// below can come from the retransmission alone.
	jiffies = jiffies + 10;
	ASSERT_EQ(tcp_retransmit_segment(c.sk(), head), 0);
	ASSERT_EQ(out_fake::sent.size(), 3u);
	EXPECT_EQ(out_fake::sent[2].seq(), 1000u);
	EXPECT_EQ(out_fake::sent[2].payload_len(), 1000u);
	EXPECT_EQ(TCP_SKB_CB(head)->sacked, TCPCB_RETRANS);
	EXPECT_EQ(c.tp()->retrans_segs, 1u);
	EXPECT_EQ(c.tp()->lifetime_retrans, 1u);
	EXPECT_EQ(c.tp()->first_retrans_time, (u32)jiffies);
	// Both this mark and the buffer's ack_number record how far sending had got when the segment
	// went again. A later SACK for data beyond that point suggests the retransmission itself was
	// lost.
	EXPECT_EQ(c.tp()->retrans_low_mark, c.tp()->send_next);
	EXPECT_EQ(TCP_SKB_CB(head)->ack_number, c.tp()->send_next);
	EXPECT_EQ(tcp_counter(c, TCP_MIB_RETRANSSEGS), before + 1);
	// partly acknowledged: only the rest goes again
	c.tp()->send_unacked = 1300;
	// With 1300 acknowledged, 300 of the 1000 bytes are cut from the front. The first payload byte
	// is then (u8)1300 = 20, read at offset 20 because these segments have no options.
	ASSERT_EQ(tcp_retransmit_segment(c.sk(), head), 0);
	EXPECT_EQ(out_fake::sent[3].seq(), 1300u);
	EXPECT_EQ(out_fake::sent[3].payload_len(), 700u);
	EXPECT_EQ(out_fake::sent[3].bytes[20], (u8)1300);
	// no room in the send buffer: refused, nothing sent
	atomic_set(&c.sk()->send_alloc, 1 << 21);
	// Refusal is reported as -EAGAIN and leaves the buffer in the queue, so the same segment can
	// be tried again further down.
	EXPECT_EQ(tcp_retransmit_segment(c.sk(), head), -EAGAIN);
	atomic_set(&c.sk()->send_alloc, 0);
	// The headers cannot be rebuilt without a route. The error comes back to the caller before
	// anything is transmitted, so the count stays at 4.
	out_fake::rebuild_result = -113;
	EXPECT_EQ(tcp_retransmit_segment(c.sk(), head), -EHOSTUNREACH);
	EXPECT_EQ(out_fake::sent.size(), 4u);
	// committed memory right at the room still goes; one byte more does not
	out_fake::rebuild_result = 0;
	// Retransmission may use a quarter more memory than the queue itself holds, but no more than
	// the send buffer: 4000 queued would allow 5000. The two attempts below pin the comparison:
	// one byte over is refused, equality passes.
	int room = c.sk()->send_queued + (c.sk()->send_queued >> 2);
	if (room > c.sk()->send_buf)
		room = c.sk()->send_buf;
	atomic_set(&c.sk()->send_alloc, room + 1);
	EXPECT_EQ(tcp_retransmit_segment(c.sk(), head), -EAGAIN);
	atomic_set(&c.sk()->send_alloc, room);
	EXPECT_EQ(tcp_retransmit_segment(c.sk(), head), 0);
	atomic_set(&c.sk()->send_alloc, 0);
}

TEST(TcpOutput, RetransmissionShapes)
{
	{ // only the FIN is unacknowledged: a bare FIN
		tcp_out_conn c;
		c.establish();
		struct skbuff *skb = c.queue_data(500, TCPHDR_ACK | TCPHDR_FIN);
		tcp_push_send_queue(c.sk(), 1000, TCP_NAGLE_OFF);
		// The buffer covers 1000 to 1501, where the FIN takes the last number. Acknowledging up to
		// 1500 leaves the FIN alone, and sending the 500 data bytes again would be waste.
		c.tp()->send_unacked = TCP_SKB_CB(skb)->end_seq - 1;
		ASSERT_EQ(tcp_retransmit_segment(c.sk(), skb), 0);
		const sent_segment &s = out_fake::sent.back();
		EXPECT_EQ(s.payload_len(), 0u);
		EXPECT_EQ(s.seq(), 1500u);
		EXPECT_TRUE(s.flags() & TCPHDR_FIN);
	}
	{ // two small neighbours go as one
		tcp_out_conn c;
		c.establish();
		c.queue_data(100);
		c.queue_data(150, TCPHDR_ACK | TCPHDR_PSH);
		c.queue_data(100);
		// Nagle is off because otherwise the second small segment would wait for the first to be
		// acknowledged, and there would be no sent neighbours to merge.
		tcp_push_send_queue(c.sk(), 1000, TCP_NAGLE_OFF);
		ASSERT_EQ(c.tp()->unacked_segs, 3u);
		ASSERT_EQ(tcp_retransmit_segment(c.sk(), tcp_write_queue_head(c.sk())), 0);
		const sent_segment &s = out_fake::sent.back();
		EXPECT_EQ(s.seq(), 1000u);
		ASSERT_EQ(s.payload_len(), 250u);
		for (unsigned int j = 0; j < 250; j++)
			ASSERT_EQ(s.bytes[s.header_len() + j], (u8)(1000 + j));
		// The merged segment takes the PSH of its second part. One retransmission absorbs one
		// neighbour: 100 + 150 bytes become one buffer, and the third stays by itself, which
		// leaves two in the queue and two in flight.
		EXPECT_TRUE(s.flags() & TCPHDR_PSH);
		EXPECT_EQ(c.tp()->unacked_segs, 2u);
		EXPECT_EQ(c.queued(), 2u);
	}
}

// The timeout starts at 3000 and doubles with each firing until 96000; the next doubling would be
// 192000 and is cut to 120000. Eight retries are allowed, so the ninth firing sends nothing,
// aborts the connection and leaves the timeout as it was.
TEST(TcpTimers, RetransmissionBacksOffToTheCeilingThenGivesUp)
{
	setting retries(sysctl_tcp_retries2, 8);
	tcp_out_conn c;
	c.establish();
	c.queue_data(1000);
	tcp_push_send_queue(c.sk(), 1000, 0);
	ASSERT_EQ(out_fake::sent.size(), 1u);
	std::vector<u32> rto;
	std::vector<unsigned long> when;
	// The bound of 20 ends the loop if the connection is not given up, so a failure shows as a
	// wrong list instead of a test that hangs.
	while (!out_fake::done_calls && rto.size() < 20) {
		// Read before firing, since the handler overwrites the expiry when it arms the timer
		// again.
		unsigned long due = inet_csk(c.sk())->xmit_timer_expires;
		when.push_back(due);
		fire_transmit_timer(c.sk());
		rto.push_back(inet_csk(c.sk())->conn_rto);
	}
	std::vector<u32> want = {6000, 12000, 24000, 48000, 96000, 120000, 120000, 120000, 120000};
	EXPECT_EQ(rto, want);
	EXPECT_EQ(out_fake::sent.size(), 1u + 8); // the segment and 8 retransmissions
	for (size_t i = 1; i < out_fake::sent.size(); i++)
		EXPECT_EQ(out_fake::sent[i].seq(), 1000u);
	for (size_t i = 1; i + 1 < when.size(); i++)
		EXPECT_EQ(when[i] - when[i - 1], std::min<unsigned long>(3000ul << i, 120000)) << i;
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	EXPECT_EQ(out_fake::error_reports, 1);
	EXPECT_EQ(out_fake::done_calls, 1);
	// One for the whole run: the repeated firings during the back-off are not counted again.
	EXPECT_EQ(c.net.netstat(NET_MIB_TCPTIMEOUTS), 1u);
	EXPECT_EQ(c.net.netstat(NET_MIB_TCPABORTONTIMEOUT), 1u);
}

TEST(TcpTimers, ThreeRetriesThenTimedOut)
{
	setting retries(sysctl_tcp_retries2, 3);
	tcp_out_conn c;
	c.establish();
	c.queue_data(700);
	tcp_push_send_queue(c.sk(), 1000, 0);
	// Three firings retransmit and the fourth gives up, so the segment is seen 1 + 3 = 4 times.
	for (int i = 0; i < 4; i++)
		fire_transmit_timer(c.sk());
	EXPECT_EQ(out_fake::sent.size(), 4u);
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	EXPECT_EQ(c.net.netstat(NET_MIB_TCPABORTONTIMEOUT), 1u);
	// a soft error from ICMP is what the user hears instead
	tcp_out_conn d;
	d.establish();
	d.sk()->soft_err = EHOSTUNREACH;
	d.queue_data(700);
	tcp_push_send_queue(d.sk(), 1000, 0);
	for (int i = 0; i < 4; i++)
		fire_transmit_timer(d.sk());
	EXPECT_EQ(d.sk()->err, EHOSTUNREACH);
}

TEST(TcpTimers, TimerFindingTheSocketOwnedRetriesSoon)
{
	tcp_out_conn c;
	c.establish();
	c.queue_data(700);
	tcp_push_send_queue(c.sk(), 1000, 0);
	// While a process owns the socket the handler must not touch the queue. It sends nothing and
	// arms itself for 50 ticks later, when the owner may be done.
	c.sk()->lock.owned = 1;
	fire_transmit_timer(c.sk());
	EXPECT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(c.tp()->csk.retransmit_timer.expires, jiffies + 50);
	c.sk()->lock.owned = 0;
}

TEST(TcpTimers, ShrunkWindowIsRepairedAndLogged)
{
	tcp_out_conn c;
	c.establish();
	c.tp()->inet.dest_addr = 0xfe0200c0; // 192.0.2.254
	c.tp()->inet.dest_port = inet_htons(8080);
	// Kept in host order, unlike the destination port, which is stored in network order; the log
	// line shows both as plain decimal numbers.
	c.tp()->inet.local_port = 40000;
	c.queue_data(700);
	tcp_push_send_queue(c.sk(), 1000, 0);
	// Closed after the data went out, so 1000:1700 is in flight against a window of zero. Had the
	// window been zero earlier, the data would have stayed queued and the probe timer would run
	// instead.
	c.tp()->send_window = 0;
	host_last_printk[0] = 0;
	fire_transmit_timer(c.sk());
	EXPECT_STREQ(host_last_printk, "<7>TCP: Treason uncloaked! Peer 192.0.2.254:8080/40000 shrinks window 1000:1700. "
				       "Repaired.\n");
	// The segment goes again and the timeout doubles, but the retry count stays 0. A peer that
	// still answers is thus not given up through the retry limit, just through long silence, as
	// checked next.
	EXPECT_EQ(out_fake::sent.size(), 2u);
	EXPECT_EQ(c.tp()->csk.conn_rto, 6000u);
	EXPECT_EQ(c.tp()->csk.retransmits, 0);
	EXPECT_EQ(c.net.netstat(NET_MIB_TCPTIMEOUTS), 0u);
	// silent for longer than the ceiling: given up
	jiffies = jiffies + TCP_RTO_MAX + 1;
	// The clock has jumped past the armed expiry, so the expiry is moved up to it and the handler
	// called directly. fire_transmit_timer with the old expiry would have turned jiffies back and
	// hidden the silence.
	c.tp()->csk.xmit_timer_expires = jiffies;
	tcp_transmit_timer((unsigned long)c.sk());
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	// an IPv6 peer is named by its eight address words
	tcp_out_conn d;
	d.establish();
	struct ipv6_part np = {};
	const u8 peer6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2a};
	memcpy(np.dest_addr6, peer6, sizeof(peer6));
	d.sk()->family = AF_INET6;
	d.tp()->inet.ipv6 = &np;
	d.tp()->inet.dest_port = inet_htons(8080);
	d.tp()->inet.local_port = 40000;
	d.queue_data(700);
	tcp_push_send_queue(d.sk(), 1000, 0);
	d.tp()->send_window = 0;
	host_last_printk[0] = 0;
	fire_transmit_timer(d.sk());
	EXPECT_STREQ(host_last_printk, "<7>TCP: Treason uncloaked! Peer 2001:0db8:0000:0000:0000:0000:0000:002a:8080/40000 "
				       "shrinks window 1000:1700. Repaired.\n");
	// np is declared after d and so is destroyed before it. The pointer is cleared so that d's own
	// teardown does not see a dead object.
	d.tp()->inet.ipv6 = nullptr;
}

TEST(TcpTimers, KeepaliveProbesThenReset)
{
	tcp_out_conn c;
	c.establish();
	struct tcp_connection *tp = c.tp();
	tp->ka_idle = 1000;
	tp->ka_interval = 1000;
	tp->ka_probes = 3;
	// With the connection idle for no time yet, the first probe is due a full idle period from
	// now, at jiffies + 1000.
	tcp_keepalive_switch(c.sk(), 1);
	__set_bit(SOCK_KEEPOPEN, &c.sk()->flags);
	EXPECT_EQ(c.sk()->timer.expires, jiffies + 1000);
	// Follows the timer from one expiry to the next: three firings send the permitted probes, and
	// the fourth finds them unanswered and resets the connection.
	for (int i = 0; i < 4; i++) {
		jiffies = c.sk()->timer.expires;
		tcp_socket_timer((unsigned long)c.sk());
	}
	ASSERT_EQ(out_fake::sent.size(), 4u);
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(out_fake::sent[i].seq(), 999u); // an old byte the peer must answer
		EXPECT_EQ(out_fake::sent[i].flags(), TCPHDR_ACK);
		EXPECT_EQ(out_fake::sent[i].payload_len(), 0u);
	}
	EXPECT_EQ(out_fake::sent[3].flags(), TCPHDR_ACK | TCPHDR_RST);
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	EXPECT_EQ(out_fake::done_calls, 1);
	// switching off stops the timer; a listener has none
	tcp_out_conn d;
	d.establish();
	tcp_keepalive_switch(d.sk(), 1);
	tcp_keepalive_switch(d.sk(), 0);
	// A null link means that the timer is not on any pending list.
	EXPECT_EQ(d.sk()->timer.link.next, nullptr);
	d.sk()->state = TCP_LISTEN;
	tcp_keepalive_switch(d.sk(), 1);
	EXPECT_EQ(d.sk()->timer.link.next, nullptr);
}

TEST(TcpTimers, ZeroWindowProbesBackOff)
{
	setting retries(sysctl_tcp_retries2, 6);
	tcp_out_conn c;
	c.establish();
	c.tp()->send_window = 0;
	c.queue_data(500);
	tcp_push_send_queue(c.sk(), 1000, 0);
	ASSERT_TRUE(out_fake::sent.empty());
	ASSERT_EQ(c.tp()->csk.pending_timer, ICSK_TIME_PROBE0);
	std::vector<unsigned long> gaps;
	// Here a setting of 6 lets 7 probes out, and the eighth firing aborts; the retransmission
	// timer above sends exactly as many retries as its setting says. The probe interval has the
	// same ceiling of 120000.
	while (!out_fake::done_calls && gaps.size() < 20) {
		unsigned long at = inet_csk(c.sk())->xmit_timer_expires;
		fire_transmit_timer(c.sk());
		gaps.push_back(inet_csk(c.sk())->xmit_timer_expires - at);
	}
	std::vector<unsigned long> want = {6000, 12000, 24000, 48000, 96000, 120000, 120000};
	gaps.pop_back(); // the abort arms nothing
	EXPECT_EQ(gaps, want);
	ASSERT_EQ(out_fake::sent.size(), 7u);
	for (auto &s : out_fake::sent) {
		EXPECT_EQ(s.seq(), 999u);
		EXPECT_EQ(s.payload_len(), 0u);
	}
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	// local congestion: probes keep coming at most 500 apart
	tcp_out_conn d;
	d.establish();
	d.tp()->send_window = 0;
	d.queue_data(500);
	tcp_push_send_queue(d.sk(), 1000, 0);
	// Set after the push, which sent nothing because the window is closed, so the probe is the
	// first to meet the failure. A probe that did not leave the host says nothing about the peer,
	// so the wait is a short 500 instead of the backed-off 6000.
	out_fake::xmit_result = 1;
	fire_transmit_timer(d.sk());
	EXPECT_EQ(inet_csk(d.sk())->xmit_timer_expires - jiffies, 500u);
	EXPECT_EQ(inet_csk(d.sk())->probes_out, 1);
}

TEST(TcpOutput, DelayedAckTimer)
{
	tcp_out_conn c;
	c.establish();
	struct inet_csk_ack_state *ack = &c.tp()->csk.ack_state;
	ack->ato = 1000;
	// The smoothed round-trip time is kept multiplied by 8, so this stands for 100 ticks. It
	// bounds the delay although ato asks for 1000.
	c.tp()->smoothed_rtt = 8 * 100;
	tcp_ack_later(c.sk());
	EXPECT_EQ(ack->ack_timeout, jiffies + 100); // bounded by the RTT
	EXPECT_EQ(ack->ack_pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
	c.sk()->lock.owned = 1;
	jiffies = ack->ack_timeout;
	tcp_ack_timer((unsigned long)c.sk());
	// The timer could not send while the socket was owned, so it leaves this mark. The next
	// request for a delayed ACK sees it, sends immediately and clears it.
	EXPECT_EQ(ack->ack_blocked, 1);
	EXPECT_EQ(c.net.netstat(NET_MIB_DELAYEDACKLOCKED), 1u);
	c.sk()->lock.owned = 0;
	// blocked before: the next delayed ACK goes at once
	tcp_ack_later(c.sk());
	ASSERT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(ack->ack_pending, 0);
	EXPECT_EQ(ack->ack_blocked, 0);
	ack->ato = 100;
	tcp_ack_later(c.sk());
	jiffies = ack->ack_timeout;
	tcp_ack_timer((unsigned long)c.sk());
	EXPECT_EQ(out_fake::sent.size(), 2u);
	// The timer ran out before any data could carry the ACK, so the delay estimate doubles from
	// 100 to 200. The count below is 1 because the ACK sent at once after the blocked timer was
	// not sent by the timer.
	EXPECT_EQ(ack->ato, 200u);
	EXPECT_EQ(c.net.netstat(NET_MIB_DELAYEDACKS), 1u);
}

TEST(TcpOutput, QueueFinRidesOnUnsentData)
{
	tcp_out_conn c;
	c.establish();
	c.tp()->cwnd = 1;
	c.tp()->unacked_segs = 1; // the window is full: data waits
	c.queue_data(200);
	tcp_queue_fin(c.sk());
	EXPECT_EQ(c.queued(), 1u);
	// The data waiting in the tail buffer has not been sent, so the FIN can share its segment. 200
	// bytes from 1000 plus one number for the FIN end the queue at 1201.
	EXPECT_TRUE(TCP_SKB_CB(tcp_write_queue_tail(c.sk()))->flags & TCPHDR_FIN);
	EXPECT_EQ(c.tp()->queue_end_seq, 1201u);
	// nothing waits: a FIN of its own
	tcp_out_conn d;
	d.establish();
	tcp_queue_fin(d.sk());
	ASSERT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(d.tp()->send_next, 1001u);
	// the protocol over its memory limit: the close still gets its FIN out
	tcp_out_conn e;
	e.establish();
	atomic_t pages = {};
	e.prot.memory_allocated = &pages;
	out_fake::mem_refused = true;
	tcp_queue_fin(e.sk());
	ASSERT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_ACK | TCPHDR_FIN);
	EXPECT_EQ(e.queued(), 1u);
	EXPECT_LT(e.sk()->prepaid, 0); // charged all the same
	// pages is a local declared after e and dies first, so the pointer to it must be gone before e
	// is torn down.
	e.prot.memory_allocated = nullptr;
}

TEST(TcpOutput, ResetIsCountedAndNeverQueued)
{
	tcp_out_conn c;
	c.establish();
	// The window ends at 1000 + 100 = 1100. A reset at 1500 would fall outside it and the peer
	// could ignore it, so the sequence is pulled back to the edge.
	c.tp()->send_window = 100;
	c.tp()->send_next = 1500; // beyond the window: the reset takes its end
	tcp_abort_reset(c.sk(), GFP_ATOMIC);
	ASSERT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_ACK | TCPHDR_RST);
	EXPECT_EQ(out_fake::sent[0].seq(), 1100u);
	EXPECT_EQ(tcp_counter(c, TCP_MIB_OUTRSTS), 1u);
	EXPECT_EQ(c.queued(), 0u);
	// The abort has no caller to report to, so a failed send shows in this counter alone.
	out_fake::xmit_result = -105;
	tcp_abort_reset(c.sk(), GFP_ATOMIC);
	EXPECT_EQ(c.net.netstat(NET_MIB_TCPABORTFAILED), 1u);
}

} // namespace

namespace {

// Options follow what the peer's SYN offered. All three make 4 + 2 + 10 + 4 = 20 bytes, where
// SACK-permitted fills the two bytes in front of the timestamp that would otherwise be NOPs;
// without timestamps it needs two NOPs itself. With none offered, the MSS is all that is left.
TEST(TcpOutput, SynAckForARequest)
{
	struct {
		int stamps, sack, scaling;
		unsigned int header;
		u32 second_word;
	} cases[] = {
		{1, 1, 1, 40, 0x0402080a}, // scale 2 from sysctl_tcp_rmem[2] 174760
		{0, 1, 1, 32, 0x01010402},
		{0, 0, 0, 24, 0},
	};
	setting rmem(sysctl_tcp_rmem[2], 174760);
	for (auto &k : cases) {
		tcp_out_conn c;
		c.sk()->state = TCP_LISTEN;
		c.tp()->inet.source_port = inet_htons(8080);
		struct tcp_request_sock treq = {};
		struct inet_request_sock *ireq = &treq.ireq;
		ireq->remote_port = inet_htons(33000);
		ireq->stamps_ok = k.stamps;
		ireq->sack_permitted = k.sack;
		ireq->scale_ok = k.scaling;
		ireq->req.peer_stamp = 0x55;
		treq.peer_isn = 0x1000;
		treq.local_isn = 0x9000;
		struct skbuff *skb = tcp_make_synack(c.sk(), &c.route, &ireq->req);
		ASSERT_NE(skb, nullptr);
		std::vector<u8> b(skb->len);
		ASSERT_EQ(skb_copy_bits(skb, 0, b.data(), (int)skb->len), 0);
		kfree_skb(skb);
		EXPECT_EQ(b.size(), k.header);
		EXPECT_EQ(b[12] >> 4, (int)k.header / 4);
		EXPECT_EQ(b[13], TCPHDR_SYN | TCPHDR_ACK);
		EXPECT_EQ(word_at(b, 0), (8080u << 16) | 33000);
		EXPECT_EQ(word_at(b, 4), 0x9000u);
		// Acknowledges one past the peer's initial number, because its SYN used up one.
		EXPECT_EQ(word_at(b, 8), 0x1001u);
		EXPECT_EQ(word_at(b, 20), 0x020405b4u);
		if (k.second_word) {
			EXPECT_EQ(word_at(b, 24), k.second_word);
		}
		if (k.scaling) {
			// NOP, kind 3, length 3 and the shift of 2, in the last word of the header for both
			// rows with scaling.
			EXPECT_EQ(word_at(b, k.header - 4), 0x01030302u);
		}
		EXPECT_EQ(ireq->recv_scale, k.scaling ? 2 : 0);
		EXPECT_LE((b[14] << 8 | b[15]), 65535);
		// The window field of a SYN-ACK is not scaled, so a larger initial window is capped at
		// 65535 and not shifted.
		EXPECT_EQ((u32)(b[14] << 8 | b[15]), ireq->req.rcv_wnd < 65535 ? ireq->req.rcv_wnd : 65535);
	}
}

TEST(TcpOutput, LocalCongestionEntersCwr)
{
	tcp_out_conn c;
	c.establish();
	c.queue_data(500);
	// This result still counts as a sent segment: send_next moves on to 1500 and the sender slows
	// down as it would after a congestion signal from the network.
	out_fake::xmit_result = 2; // congestion notified: the segment went
	tcp_push_send_queue(c.sk(), 1000, 0);
	EXPECT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(c.tp()->csk.cc_state, TCP_CA_CWR);
	EXPECT_EQ(c.tp()->send_next, 1500u);
	// any other local failure stops the loop with the data still unsent
	tcp_out_conn d;
	d.establish();
	d.queue_data(500);
	out_fake::xmit_result = 1;
	tcp_push_send_queue(d.sk(), 1000, 0);
	EXPECT_EQ(d.tp()->send_next, 1000u);
	EXPECT_NE(d.sk()->send_head, nullptr);
}

TEST(TcpOutput, IdleConnectionRestartsItsWindow)
{
	setting idle(sysctl_tcp_slow_start_after_idle, 1);
	tcp_out_conn c;
	c.establish();
	c.tp()->cwnd = 64;
	c.tp()->ssthresh = 20;
	c.tp()->data_send_time = (u32)jiffies;
	// Idle time is measured from data_send_time. Three whole timeouts halve the window from 64 to
	// 32, 16 and 8, and the threshold rises from 20 to 48 so that slow start can quickly return to
	// near the old rate.
	jiffies = jiffies + 3 * TCP_TIMEOUT_INIT + 1; // three timeouts idle: halved three times
	c.queue_data(500);
	tcp_push_send_queue(c.sk(), 1000, 0);
	EXPECT_EQ(c.tp()->cwnd, 8u);
	EXPECT_EQ(c.tp()->ssthresh, 48u); // three quarters of the old window
	// long idle: never below the initial window
	tcp_out_conn d;
	d.establish();
	d.tp()->cwnd = 64;
	d.tp()->data_send_time = (u32)jiffies;
	jiffies = jiffies + 100 * TCP_TIMEOUT_INIT;
	d.queue_data(500);
	tcp_push_send_queue(d.sk(), 1000, 0);
	EXPECT_EQ(d.tp()->cwnd, 4u);
}

// The buffer claims a device can cut it, so tcp_tso_segment checks the claim and recomputes the
// segment count, 3000 / 1000 = 3. A null result means that the device does the cutting; unknown or
// incomplete kinds give -EINVAL.
TEST(TcpOutput, SegmentationChecksWhatTheDeviceTakes)
{
	tcp_out_conn c;
	struct {
		u16 kinds;
		bool ok;
	} cases[] = {{0x1, true}, {0x1 | 0x8, true}, {0x10 | 0x4, true}, {0x2, false}, {0x4, false}};
	for (auto &k : cases) {
		struct skbuff *skb = skb_new(4000 + TCP_HEADER_ROOM, GFP_KERNEL);
		skb_reserve_head(skb, TCP_HEADER_ROOM);
		u8 *p = skb_put(skb, 20 + 3000);
		memset(p, 0, 20);
		p[12] = 5 << 4;
		skb_reset_transport_header(skb);
		skb_info(skb)->seg_size = 1000;
		skb_info(skb)->seg_kinds = k.kinds;
		// Segment kinds appear among the feature bits from bit 16 up. 0x2 and 0x4 are offered as
		// supported, so their rows fail for the combination of kinds and not for lack of a device
		// feature.
		int features = (int)(NETIF_F_TSO | NETIF_F_TSO_ECN | NETIF_F_TSO6 | ((u64)0x2 << 16) | ((u64)0x4 << 16));
		struct skbuff *r = tcp_tso_segment(skb, features);
		if (k.ok) {
			EXPECT_EQ(r, nullptr) << k.kinds;
			EXPECT_EQ(skb_info(skb)->seg_count, 3) << k.kinds;
		} else {
			EXPECT_EQ(r, (struct skbuff *)ERR_PTR(-EINVAL)) << k.kinds;
		}
		kfree_skb(skb);
	}
	// a header shorter than 20 bytes is refused
	struct skbuff *skb = skb_new(64 + TCP_HEADER_ROOM, GFP_KERNEL);
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	u8 *p = skb_put(skb, 40);
	memset(p, 0, 40);
	// The length field says 4 words, 16 bytes, although 40 bytes are present. The check must look
	// at the field, not just at the size of the buffer.
	p[12] = 4 << 4;
	skb_reset_transport_header(skb);
	EXPECT_EQ(tcp_tso_segment(skb, 0), (struct skbuff *)ERR_PTR(-EINVAL));
	kfree_skb(skb);
}

TEST(TcpOutput, SynAckOfASimultaneousOpen)
{
	tcp_out_conn c;
	c.establish();
	host_last_printk[0] = 0;
	// The write queue is empty, so there is no SYN to turn into a SYN-ACK, and the call reports
	// that instead of sending.
	EXPECT_EQ(tcp_send_synack(c.sk()), -EFAULT);
	EXPECT_STREQ(host_last_printk, "<7>tcp_send_synack: wrong queue state\n");
	struct skbuff *syn = c.queue_data(0, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
	c.sk()->send_head = nullptr;
	skb_info(syn)->seg_count = 1;
	ASSERT_EQ(tcp_send_synack(c.sk()), 0);
	ASSERT_EQ(out_fake::sent.size(), 1u);
	EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_SYN | TCPHDR_ACK); // no ECN negotiated
	// The queued buffer itself is changed too, so a retransmission will carry the ACK as well.
	EXPECT_EQ(TCP_SKB_CB(tcp_write_queue_head(c.sk()))->flags, TCPHDR_SYN | TCPHDR_ACK);
}

TEST(TcpTimers, SynRetriedThenConnectTimesOut)
{
	tcp_out_conn c;
	c.sk()->state = TCP_SYN_SENT;
	ASSERT_EQ(tcp_connect(c.sk()), 0);
	while (!out_fake::done_calls && out_fake::sent.size() < 20)
		fire_transmit_timer(c.sk());
	EXPECT_EQ(out_fake::sent.size(), 1u + 5); // tcp_syn_retries
	for (auto &s : out_fake::sent)
		EXPECT_EQ(s.flags(), TCPHDR_SYN);
	EXPECT_EQ(c.sk()->err, ETIMEDOUT);
	// Five retries double the timeout five times, 3000 to 96000. The sixth firing gives up before
	// doubling again.
	EXPECT_EQ(c.tp()->csk.conn_rto, 3000u << 5);
}

TEST(TcpTimers, OrphanInFinWait2)
{
	// A lifetime of 90000 hands over 30000, so 60000 is left for time-wait itself. 1000 is less
	// than that and nothing remains, which ends in a reset, as does a negative lifetime.
	struct {
		s32 lifetime;
		int time_wait_timeo; // 0: reset instead
	} cases[] = {{0, 0}, {90000, 30000}, {-1, 0}, {1000, 0}};
	for (auto &k : cases) {
		tcp_out_conn c;
		c.establish();
		c.sk()->state = TCP_FIN_WAIT2;
		__set_bit(SOCK_DEAD, &c.sk()->flags);
		c.tp()->fin_wait2_timeout = k.lifetime;
		tcp_socket_timer((unsigned long)c.sk());
		EXPECT_EQ(out_fake::time_wait_timeo, k.time_wait_timeo) << k.lifetime;
		bool reset = !k.time_wait_timeo;
		EXPECT_EQ(out_fake::sent.size(), reset ? 1u : 0u) << k.lifetime;
		if (reset) {
			EXPECT_EQ(out_fake::sent[0].flags(), TCPHDR_ACK | TCPHDR_RST);
			EXPECT_EQ(out_fake::done_calls, 1);
		}
	}
}

// An orphan's retransmissions: kept up while the timeout is below its
// ceiling, given up at the ceiling, and at once when orphans are too many.
TEST(TcpTimers, OrphanRetransmissionLimits)
{
	struct Case {
		const char *name;
		int orphans; // beyond tcp_max_orphans of 1 when 2
		size_t retransmitted;
		int err;
		u64 on_timeout, on_memory;
	} cases[] = {
		{"alive until the timeout reaches its ceiling", 0, 6, ETIMEDOUT, 1, 0},
		{"too many orphans: reset at the first timeout", 2, 0, 0, 0, 1},
	};
	for (const Case &k : cases) {
		setting max_orphans(sysctl_tcp_max_orphans, 1);
		// The count is global, so it is put back to 0 right after the loop, before the checks.
		atomic_set(&tcp_orphan_count, k.orphans);
		tcp_out_conn c;
		c.establish();
		c.queue_data(1000);
		tcp_push_send_queue(c.sk(), 1000, 0);
		__set_bit(SOCK_DEAD, &c.sk()->flags);
		c.tp()->data_send_time = (u32)jiffies;
		while (!out_fake::done_calls && out_fake::sent.size() < 20)
			fire_transmit_timer(c.sk());
		atomic_set(&tcp_orphan_count, 0);
		size_t resets = 0, retransmissions = 0;
		// Starts at 1 to leave out the first transmission. In the first case the timeouts 3000 to
		// 96000 each bring a retransmission, six in all; at 120000 the orphan is dropped without a
		// reset. In the second the single extra segment is the reset.
		for (size_t i = 1; i < out_fake::sent.size(); i++)
			(out_fake::sent[i].flags() & TCPHDR_RST ? resets : retransmissions)++;
		EXPECT_EQ(retransmissions, k.retransmitted) << k.name;
		EXPECT_EQ(resets, k.on_memory) << k.name << ": the peer hears of a memory abort";
		EXPECT_EQ(c.sk()->err, k.err) << k.name;
		EXPECT_EQ(out_fake::done_calls, 1) << k.name;
		EXPECT_EQ(c.net.netstat(NET_MIB_TCPABORTONTIMEOUT), k.on_timeout) << k.name;
		EXPECT_EQ(c.net.netstat(NET_MIB_TCPABORTONMEMORY), k.on_memory) << k.name;
		if (k.on_memory) {
			EXPECT_STREQ(host_last_printk, "<6>Out of socket memory\n") << k.name;
		}
	}
}

// Repeated timeouts with MTU probing on: probing starts, then each timeout
// halves the segment size the search starts from.
TEST(TcpTimers, BlackHoleDetectionLowersTheSearchFloor)
{
	setting probing(sysctl_tcp_mtu_probing, 1);
	tcp_out_conn c;
	c.establish();
	struct inet_connection_sock *icsk = inet_csk(c.sk());
	icsk->mtup.mtup_enabled = 0;
	icsk->mtup.mtup_search_low = 1500;
	c.queue_data(1000);
	tcp_push_send_queue(c.sk(), 1000, 0);
	std::vector<int> enabled, low;
	for (int i = 0; i < 6; i++) {
		fire_transmit_timer(c.sk());
		enabled.push_back(icsk->mtup.mtup_enabled);
		low.push_back(icsk->mtup.mtup_search_low);
	}
	// tcp_retries1 (3) timeouts first; then on, then 1460/2 capped at 512, then 256, 128
	EXPECT_EQ(enabled, (std::vector<int>{0, 0, 0, 1, 1, 1}));
	// These are MTUs, 40 bytes above the segment sizes: 512 + 40 = 552 and 256 + 40 = 296. The
	// firing that switches probing on leaves the floor alone, so 1500 appears four times.
	EXPECT_EQ(low, (std::vector<int>{1500, 1500, 1500, 1500, 552, 296}));
}

TEST(TcpOutput, SoftwareSegmentationCutsAtTheMss)
{
	tcp_out_conn c; // the buffer caches
	const u32 saddr = 0x0100000a, daddr = 0x0200000a, payload = 2500, mss = 1000;
	struct skbuff *skb = skb_new(payload + 20 + TCP_HEADER_ROOM, GFP_KERNEL);
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	skb_reset_link_header(skb);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	// Link, network and transport headers all start at the same place, so the pieces hold nothing
	// in front of the TCP header and can be read from offset 0.
	skb->link_hdr_len = 0;
	u8 *p = skb_put(skb, 20 + payload);
	memset(p, 0, 20);
	// The pattern repeats after 256 bytes, and 1000 is not a multiple of that, so a piece copied
	// from the wrong offset would not match.
	for (u32 i = 0; i < payload; i++)
		p[20 + i] = (u8)(i * 7);
	struct tcphdr *th = (struct tcphdr *)p;
	th->seq = __builtin_bswap32(0xfffffe00); // wraps after the first piece
	th->doff = 5;
	// Each flag has its own place after the cut: FIN and PSH end the data and go on the last
	// piece, while CWR is a one-time signal and goes on the first.
	th->fin = th->psh = th->cwr = th->ack = 1;
	// the pseudo-header sum the send check leaves for an offloaded packet
	th->check = (u16)~csum_tcpudp_magic(saddr, daddr, 20 + payload, 6, 0);
	skb->csum_mode = CHECKSUM_PARTIAL;
	skb_info(skb)->seg_size = mss;
	skb_info(skb)->seg_kinds = 0x1;
	struct skbuff *segs = tcp_tso_segment(skb, 0); // no offload, no gather: cut and copy
	ASSERT_NE(segs, nullptr);
	ASSERT_FALSE(IS_ERR(segs));
	u32 seq = 0xfffffe00, at = 0;
	int n = 0;
	for (struct skbuff *seg = segs; seg; seg = seg->next, n++) {
		std::vector<u8> b(seg->len);
		ASSERT_EQ(skb_copy_bits(seg, 0, b.data(), (int)seg->len), 0);
		// 2500 bytes give two pieces of 1000 and a last one of 500.
		u32 len = n < 2 ? mss : payload - 2 * mss;
		ASSERT_EQ(b.size(), 20 + len) << n;
		EXPECT_EQ(word_at(b, 4), seq) << n;
		bool last = !seg->next, first = n == 0;
		EXPECT_EQ((b[13] & TCPHDR_FIN) != 0, last) << n;
		EXPECT_EQ((b[13] & TCPHDR_PSH) != 0, last) << n;
		EXPECT_EQ((b[13] & TCPHDR_CWR) != 0, first) << n;
		for (u32 i = 0; i < len; i++)
			ASSERT_EQ(b[20 + i], (u8)((at + i) * 7)) << n << " " << i;
		// each piece carries a whole, valid checksum of its own
		EXPECT_EQ(csum_tcpudp_magic(saddr, daddr, (u32)b.size(), 6, csum_partial(b.data(), (int)b.size(), 0)), 0)
			<< n;
		seq += len;
		at += len;
	}
	EXPECT_EQ(n, 3);
	while (segs) {
		// The link is read before its buffer is freed. The pieces are separate copies, so the
		// original is freed on its own as well.
		struct skbuff *next = segs->next;
		kfree_skb(segs);
		segs = next;
	}
	kfree_skb(skb);
}

TEST(TcpOutput, LostSegmentsAreRetransmittedInOrder)
{
	for (u8 state : {(u8)TCP_CA_Recovery, (u8)TCP_CA_Loss}) {
		tcp_out_conn c;
		c.establish();
		for (int i = 0; i < 4; i++)
			c.queue_data(1000);
		tcp_push_send_queue(c.sk(), 1000, 0);
		ASSERT_EQ(out_fake::sent.size(), 4u);
		struct skbuff *skb = tcp_write_queue_head(c.sk());
		skb = tcp_write_queue_next(c.sk(), skb);
		TCP_SKB_CB(skb)->sacked = TCPCB_LOST;
		TCP_SKB_CB(tcp_write_queue_next(c.sk(), skb))->sacked = TCPCB_LOST;
		c.tp()->lost_segs = 2;
		c.tp()->csk.cc_state = state;
		// Each retransmission adds one to the number in flight, so the two fill the window
		// exactly: 4 - 2 + 2 = 4.
		c.tp()->cwnd = 4; // in flight 4 - 2 lost: room for both
		tcp_retransmit_queue_walk(c.sk());
		ASSERT_EQ(out_fake::sent.size(), 6u);
		EXPECT_EQ(out_fake::sent[4].seq(), 2000u);
		EXPECT_EQ(out_fake::sent[5].seq(), 3000u);
		EXPECT_EQ(c.tp()->retrans_segs, 2u);
		// The same walk serves both states; the state just decides which counter the two
		// retransmissions go to.
		int field = state == TCP_CA_Loss ? NET_MIB_TCPSLOWSTARTRETRANS : NET_MIB_TCPFASTRETRANS;
		EXPECT_EQ(c.net.netstat(field), 2u);
		// walked again: nothing is lost and not yet retransmitted
		tcp_retransmit_queue_walk(c.sk());
		EXPECT_EQ(out_fake::sent.size(), 6u);
	}
}

TEST(TcpOutput, SmallerPathMtuResendsInSmallerSegments)
{
	tcp_out_conn c;
	c.establish();
	c.queue_data(1000);
	c.queue_data(400);
	tcp_push_send_queue(c.sk(), 1000, TCP_NAGLE_OFF);
	ASSERT_EQ(out_fake::sent.size(), 2u);
	// The cookie and the route agree on 540, which at 40 bytes of headers is this MSS of 500, so
	// the call has no reason to compute another.
	c.tp()->cur_mss = 500; // as the ICMP handler left it
	c.tp()->csk.pmtu_cookie = 540;
	c.route.metrics[RTAX_MTU - 1] = 540;
	c.tp()->cwnd = 10;
	tcp_simple_retransmit(c.sk());
	EXPECT_EQ(c.tp()->csk.cc_state, TCP_CA_Loss);
	EXPECT_EQ(c.tp()->recovery_point, c.tp()->send_next);
	ASSERT_EQ(out_fake::sent.size(), 4u); // only the long one, in two pieces
	EXPECT_EQ(out_fake::sent[2].seq(), 1000u);
	EXPECT_EQ(out_fake::sent[2].payload_len(), 500u);
	EXPECT_EQ(out_fake::sent[3].seq(), 1500u);
	EXPECT_EQ(out_fake::sent[3].payload_len(), 500u);
	// The 1000-byte buffer became two segments, both lost and sent again, while the 400-byte one
	// fits the new size and stays in flight untouched: 2 + 1 = 3.
	EXPECT_EQ(c.tp()->unacked_segs, 3u);
	EXPECT_EQ(c.tp()->lost_segs, 2u);
}

} // namespace
