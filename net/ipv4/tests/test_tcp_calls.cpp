// The socket calls of TCP over connections built in memory: options both
// ways and the connection snapshot, close, shutdown and disconnect, ioctl
// and poll, receive with peeking, urgent data and FIN, send with its size
// goal, push and cork rules, and the stream waits of the socket core.
#include <gtest/gtest.h>
#include <climits>
#include <string>
#include <fake_kmod.h>
#include <host_shims.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/inet_abi.h>
#include <quarn/gfp.h>
#include <quarn/netdevice.h>
#include <quarn/mm_types.h>
#include <quarn/pagevec.h>
#include <quarn/poll.h>
#include <quarn/string.h>
#include <net/inet6_hashtables.h>
#include <net/inet_sock.h>
#include <net/snmp.h>
#include "tcp_calls_fakes.h"


namespace {

// Test memory in a call's user-pointer slot: the host's copies reach it.
struct as_user {
	const void *p;
	// Converts to whatever element type and direction the called function declares. The cast also
	// drops const, so memory handed to a call that writes must really be writable.
	template <typename U, user_dir d> operator user_ptr<U, d>() const { return user_ptr<U, d>((U *)p); }
};

constexpr int SOL_TCP = 6;

// The value's address is that of the parameter, which lives until the call returns. A length other
// than the size of an int tests how short arguments are treated.
int setopt(tcp_calls_sock &s, int name, int val, int len = sizeof(int))
{
	return tcp_setsockopt(s.sk(), SOL_TCP, name, as_user{&val}, len);
}

// Only the status is returned; the length that the call writes back is dropped, so tests that care
// about it call tcp_getsockopt directly.
int getopt(tcp_calls_sock &s, int name, int *val)
{
	int len = sizeof(*val);
	return tcp_getsockopt(s.sk(), SOL_TCP, name, as_user{val}, as_user{&len});
}

TEST(TcpOptions, SetAndReadBack)
{
	// A refused value must leave the default readable, such as 536 or 7200. Deferred accept is
	// rounded up to 3 seconds times a power of two, so 1 reads back as 3 and 10 as 12. A clamp of
	// 0 is allowed only on a closed socket, and 50 is raised to 128. A negative linger2 of any
	// size reads as -1, and 100 falls back to 60.
	struct row {
		int name, state, value, set_result, read_back;
	} rows[] = {
		{TCP_OPT_MAXSEG, TCP_CLOSE, 7, -EINVAL, 536},
		{TCP_OPT_MAXSEG, TCP_CLOSE, 32768, -EINVAL, 536},
		{TCP_OPT_MAXSEG, TCP_CLOSE, 536, 0, 536},
		{TCP_OPT_DEFER_ACCEPT, TCP_LISTEN, 1, 0, 3},
		{TCP_OPT_DEFER_ACCEPT, TCP_LISTEN, 10, 0, 12},
		{TCP_OPT_DEFER_ACCEPT, TCP_LISTEN, 0, 0, 0},
		{TCP_OPT_DEFER_ACCEPT, TCP_LISTEN, INT_MAX, 0, INT_MAX},
		{TCP_OPT_WINDOW_CLAMP, TCP_ESTABLISHED, 0, -EINVAL, 65535},
		{TCP_OPT_WINDOW_CLAMP, TCP_CLOSE, 0, 0, 0},
		{TCP_OPT_WINDOW_CLAMP, TCP_ESTABLISHED, 50, 0, 128},
		{TCP_OPT_LINGER2, TCP_ESTABLISHED, -5, 0, -1},
		{TCP_OPT_LINGER2, TCP_ESTABLISHED, 100, 0, 60},
		{TCP_OPT_LINGER2, TCP_ESTABLISHED, 30, 0, 30},
		{TCP_OPT_KEEPCNT, TCP_ESTABLISHED, 128, -EINVAL, 9},
		{TCP_OPT_KEEPCNT, TCP_ESTABLISHED, 0, -EINVAL, 9},
		{TCP_OPT_KEEPCNT, TCP_ESTABLISHED, 3, 0, 3},
		{TCP_OPT_KEEPIDLE, TCP_ESTABLISHED, 32768, -EINVAL, 7200},
		{TCP_OPT_KEEPIDLE, TCP_ESTABLISHED, 600, 0, 600},
		{TCP_OPT_KEEPINTVL, TCP_ESTABLISHED, 0, -EINVAL, 75},
		{TCP_OPT_KEEPINTVL, TCP_ESTABLISHED, 1, 0, 1},
		{TCP_OPT_SYNCNT, TCP_CLOSE, 128, -EINVAL, 5},
		{TCP_OPT_SYNCNT, TCP_CLOSE, 2, 0, 2},
		{TCP_OPT_NODELAY, TCP_ESTABLISHED, 7, 0, 1},
		{TCP_OPT_CORK, TCP_ESTABLISHED, 1, 0, 1},
		{TCP_OPT_QUICKACK, TCP_ESTABLISHED, 0, 0, 0},
	};
	for (const row &r : rows) {
		// A new socket for each row keeps an earlier setting from passing as the default.
		tcp_calls_sock s(r.state);
		EXPECT_EQ(setopt(s, r.name, r.value), r.set_result) << "option " << r.name << " = " << r.value;
		// This value appears in no row, so a call that reports success without writing is caught.
		int val = 12345;
		EXPECT_EQ(getopt(s, r.name, &val), 0);
		EXPECT_EQ(val, r.read_back) << "option " << r.name << " = " << r.value;
	}
}

TEST(TcpOptions, MaxSegmentOfAnUnsizedSocketIsTheUsers)
{
	tcp_calls_sock s(TCP_CLOSE);
	// With no segment size worked out yet, the only value to report is the one the user asked for.
	s.tp()->cur_mss = 0;
	ASSERT_EQ(setopt(s, TCP_OPT_MAXSEG, 1000), 0);
	int val;
	ASSERT_EQ(getopt(s, TCP_OPT_MAXSEG, &val), 0);
	EXPECT_EQ(val, 1000);
}

TEST(TcpOptions, RefusalsAndFaults)
{
	tcp_calls_sock s;
	EXPECT_EQ(setopt(s, TCP_OPT_INFO, 1), -ENOPROTOOPT);
	EXPECT_EQ(setopt(s, 99, 1), -ENOPROTOOPT);
	int val;
	EXPECT_EQ(getopt(s, 99, &val), -ENOPROTOOPT);
	EXPECT_EQ(setopt(s, TCP_OPT_KEEPCNT, 3, 3), -EINVAL) << "shorter than an int";
	EXPECT_EQ(tcp_setsockopt(s.sk(), SOL_TCP, TCP_OPT_KEEPCNT, as_user{fault_addr}, 4), -EFAULT);
	EXPECT_EQ(tcp_getsockopt(s.sk(), SOL_TCP, TCP_OPT_KEEPCNT, as_user{&val}, as_user{fault_addr}), -EFAULT);
	// The length is readable this time, so the failure comes from writing the value. In the call
	// before it, the length pointer itself was bad.
	int len = 4;
	EXPECT_EQ(tcp_getsockopt(s.sk(), SOL_TCP, TCP_OPT_KEEPCNT, as_user{fault_addr}, as_user{&len}), -EFAULT);
	EXPECT_EQ(tcp_setsockopt(s.sk(), SOL_TCP, TCP_OPT_CONGESTION, as_user{"reno"}, 0), -EINVAL);
	EXPECT_EQ(s.tp()->ka_probes, 0) << "nothing applied by a refused call";
}

TEST(TcpOptions, NoDelayPushesAndCorkReleasePushes)
{
	tcp_calls_sock s;
	ASSERT_EQ(setopt(s, TCP_OPT_NODELAY, 1), 0);
	EXPECT_EQ(calls.push_calls, 1);
	// The push bit is there only to get waiting data out past a cork; turning Nagle off is what
	// lasts. Setting the cork afterwards pushes nothing, because holding data back is its purpose.
	EXPECT_EQ(calls.last_nagle, TCP_NAGLE_OFF | TCP_NAGLE_PUSH);
	ASSERT_EQ(setopt(s, TCP_OPT_CORK, 1), 0);
	EXPECT_EQ(calls.push_calls, 1);
	ASSERT_EQ(setopt(s, TCP_OPT_CORK, 0), 0);
	EXPECT_EQ(calls.push_calls, 2);
	EXPECT_EQ(s.tp()->nagle_bits & TCP_NAGLE_CORK, 0);
}

TEST(TcpOptions, KeepIdleRearmsFromTheLastAck)
{
	tcp_calls_sock s;
	set_bit(SOCK_KEEPOPEN, &s.sk()->flags);
	// The idle time already spent counts. With 1000 ticks to the second, 600 s minus 100 s leaves
	// 500000 ticks, while 60 s has passed already and gives 0.
	s.tp()->ack_rcv_time = (u32)jiffies - 100000; // 100 s ago
	ASSERT_EQ(setopt(s, TCP_OPT_KEEPIDLE, 600), 0);
	EXPECT_EQ(calls.keepalive_timeout, 500000);
	ASSERT_EQ(setopt(s, TCP_OPT_KEEPIDLE, 60), 0);
	EXPECT_EQ(calls.keepalive_timeout, 0) << "already idle longer: at once";

	tcp_calls_sock listener(TCP_LISTEN);
	// The flag is set here too, so it is the listening state alone that keeps the timer from being
	// armed.
	set_bit(SOCK_KEEPOPEN, &listener.sk()->flags);
	ASSERT_EQ(setopt(listener, TCP_OPT_KEEPIDLE, 600), 0);
	EXPECT_EQ(calls.keepalive_armed, 0);
}

TEST(TcpOptions, QuickAckSendsTheScheduledAck)
{
	tcp_calls_sock s;
	s.tp()->csk.ack_state.ack_pending = ICSK_ACK_SCHED;
	s.tp()->csk.ack_state.ack_pingpong = 1;
	ASSERT_EQ(setopt(s, TCP_OPT_QUICKACK, 2), 0);
	EXPECT_EQ(calls.acks_now, 1);
	EXPECT_EQ(s.tp()->csk.ack_state.ack_pingpong, 1) << "an even value returns to interactive mode";
	int val;
	// The option reads back as the opposite of interactive mode, so a ack_pingpong of 1 is
	// reported as 0.
	ASSERT_EQ(getopt(s, TCP_OPT_QUICKACK, &val), 0);
	EXPECT_EQ(val, 0);
}

TEST(TcpOptions, InfoLengths)
{
	tcp_calls_sock s;
	s.tp()->cwnd = 10;
	unsigned char buf[200];
	// The fill pattern shows where the copy ended. The structure is 104 bytes long: a shorter
	// request is cut to the length asked, a longer one is answered with 104.
	memset(buf, 0xee, sizeof(buf));
	int len = 8;
	ASSERT_EQ(tcp_getsockopt(s.sk(), SOL_TCP, TCP_OPT_INFO, as_user{buf}, as_user{&len}), 0);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(buf[0], TCP_ESTABLISHED);
	EXPECT_EQ(buf[8], 0xee) << "nothing past the length asked";
	len = 200;
	ASSERT_EQ(tcp_getsockopt(s.sk(), SOL_TCP, TCP_OPT_INFO, as_user{buf}, as_user{&len}), 0);
	EXPECT_EQ(len, 104);
	u32 cwnd;
	// Reading at a fixed offset instead of through the structure pins down the layout that user
	// programs rely on.
	memcpy(&cwnd, buf + 80, 4);
	EXPECT_EQ(cwnd, 10u);
	EXPECT_EQ(buf[104], 0xee);
}

TEST(TcpOptions, InfoFields)
{
	tcp_calls_sock s;
	struct tcp_connection *tp = s.tp();
	tp->opts.stamps_ok = 1;
	tp->opts.sack_permitted = TCP_SACK_PERMITTED;
	tp->opts.scale_ok = 1;
	tp->opts.send_scale = 14;
	tp->opts.recv_scale = 7;
	tp->csk.conn_rto = 300;
	tp->smoothed_rtt = 800;
	tp->rtt_dev = 200;
	tp->data_send_time = (u32)jiffies - 5;
	tp->lifetime_retrans = 3;
	struct tcp_conn_info info;
	tcp_get_info(s.sk(), &info);
	EXPECT_EQ(info.options, TCP_INFO_OPT_TIMESTAMPS | TCP_INFO_OPT_SACK | TCP_INFO_OPT_WSCALE);
	// Both scales share one byte: the send scale 14 in the low four bits and the receive scale 7
	// in the high four.
	EXPECT_EQ(info.wscale, 0x7e);
	EXPECT_EQ(info.rto_us, 300000u);
	// The stored values are scaled, so 800 / 8 is 100 ms and 200 / 4 is 50 ms, both reported in
	// microseconds.
	EXPECT_EQ(info.rtt_us, 100000u);
	EXPECT_EQ(info.rttvar_us, 50000u);
	EXPECT_EQ(info.last_data_sent_ms, 5u);
	EXPECT_EQ(info.total_retrans, 3u);

	tcp_calls_sock listener(TCP_LISTEN);
	listener.tp()->csk.accept_queue.ack_backlog = 2;
	listener.sk()->max_ack_backlog = 8;
	// A listener reports its accept queue in these fields: the waiting connections as unacked and
	// the limit as sacked. The 99 must not show up.
	listener.tp()->unacked_segs = 99;
	tcp_get_info(listener.sk(), &info);
	EXPECT_EQ(info.unacked, 2u);
	EXPECT_EQ(info.sacked, 8u);
}

// Builds the registry of congestion controls from nothing for each test and empties it afterwards.
// Flags and capabilities are global and changed by the tests, so they are set again here rather
// than assumed.
struct TcpCongestionOption : ::testing::Test {
	void SetUp() override
	{
		host_caps = ~0ul;
		tcp_reno.flags = TCP_CONG_NON_RESTRICTED;
		cubic_ops.flags = 0;
		ASSERT_EQ(tcp_register_reno(), 0);
		ASSERT_EQ(cubic_register(), 0);
		ASSERT_EQ(tcp_set_default_congestion_by_name("cubic"), 0);
	}
	void TearDown() override
	{
		// Always takes the first entry. The loop ends only because unregistering removes that
		// entry from the list.
		while (!list_empty(&tcp_cc_registry))
			tcp_unregister_congestion_control(list_entry(tcp_cc_registry.next, struct congestion_ops, link));
		host_caps = ~0ul;
	}
	static int choose(tcp_calls_sock &s, const char *name)
	{
		// The length leaves out the terminating zero, so the option must not expect one in the
		// user's memory.
		return tcp_setsockopt(s.sk(), SOL_TCP, TCP_OPT_CONGESTION, as_user{name}, (int)strlen(name));
	}
};

TEST_F(TcpCongestionOption, ChoiceNamesAndRefusals)
{
	tcp_calls_sock s;
	ASSERT_EQ(choose(s, "reno"), 0);
	char name[32];
	// Filling the buffer with letters makes the string comparison fail unless the call writes its
	// own terminator. Of the 32 bytes offered, 16 are used.
	memset(name, 'x', sizeof(name));
	int len = sizeof(name);
	ASSERT_EQ(tcp_getsockopt(s.sk(), SOL_TCP, TCP_OPT_CONGESTION, as_user{name}, as_user{&len}), 0);
	EXPECT_EQ(len, 16);
	EXPECT_STREQ(name, "reno");
	EXPECT_EQ(choose(s, "nope"), -ENOENT);
	EXPECT_EQ(s.tp()->csk.cc_ops, &tcp_reno);

	// The allowed list now holds cubic alone. The limit applies to callers without the capability,
	// so clearing host_caps is what turns the choice of reno into -EPERM.
	ASSERT_EQ(tcp_set_allowed_congestion_list((char *)"cubic"), 0);
	tcp_calls_sock user;
	host_caps = 0;
	EXPECT_EQ(choose(user, "reno"), -EPERM);
	EXPECT_EQ(choose(user, "cubic"), 0);
}

// Close and its relatives.

TEST(TcpClose, TransitionTable)
{
	// The return value tells the caller whether a FIN is due. That is so only where the peer knows
	// the connection and none was sent yet; states past that point keep their state, so closing
	// twice sends no second FIN.
	struct row {
		int from, to;
		bool fin;
	} rows[] = {
		{TCP_ESTABLISHED, TCP_FIN_WAIT1, true}, {TCP_SYN_SENT, TCP_CLOSE, false},
		{TCP_SYN_RECV, TCP_FIN_WAIT1, true},    {TCP_FIN_WAIT1, TCP_FIN_WAIT1, false},
		{TCP_FIN_WAIT2, TCP_FIN_WAIT2, false},  {TCP_TIME_WAIT, TCP_CLOSE, false},
		{TCP_CLOSE, TCP_CLOSE, false},          {TCP_CLOSE_WAIT, TCP_LAST_ACK, true},
		{TCP_LAST_ACK, TCP_LAST_ACK, false},    {TCP_LISTEN, TCP_CLOSE, false},
		{TCP_CLOSING, TCP_CLOSING, false},
	};
	for (const row &r : rows) {
		tcp_calls_sock s(r.from);
		EXPECT_EQ(tcp_close_transition(s.sk()) != 0, r.fin) << "from " << r.from;
		EXPECT_EQ(s.sk()->state, r.to) << "from " << r.from;
	}
}

struct TcpCloseCase : ::testing::Test {
	// Read when the fixture is built, before any row changes the global, so it can be put back
	// even after a row has lowered it.
	int saved_max_orphans = sysctl_tcp_max_orphans;
	void SetUp() override { atomic_set(&tcp_orphan_count, 0); }
	void TearDown() override
	{
		sysctl_tcp_max_orphans = saved_max_orphans;
		atomic_set(&tcp_orphan_count, 0);
	}
};

TEST_F(TcpCloseCase, Outcomes)
{
	enum setup { PLAIN, UNREAD, LINGER0, NO_ORPHANS, LINGER2_NEG, LONG_FIN_WAIT2 };
	// The rows separate a graceful close from an abort. Unread data or a zero linger resets at
	// once, without a FIN. With no orphans allowed both are counted: the FIN goes out first, and
	// the limit is looked at only once the socket has lost its owner.
	struct row {
		const char *what;
		int state;
		setup how;
		int end_state, fins, resets, destroyed, time_waits;
		int counter; // the extended counter that must count 1, or -1
	} rows[] = {
		{"unread byte", TCP_ESTABLISHED, UNREAD, TCP_CLOSE, 0, 1, 1, 0, NET_MIB_TCPABORTONCLOSE},
		{"zero linger", TCP_ESTABLISHED, LINGER0, TCP_CLOSE, 0, 1, 1, 0, NET_MIB_TCPABORTONDATA},
		{"established", TCP_ESTABLISHED, PLAIN, TCP_FIN_WAIT1, 1, 0, 0, 0, -1},
		{"close-wait", TCP_CLOSE_WAIT, PLAIN, TCP_LAST_ACK, 1, 0, 0, 0, -1},
		{"syn-sent", TCP_SYN_SENT, PLAIN, TCP_CLOSE, 0, 0, 1, 0, -1},
		{"listen", TCP_LISTEN, PLAIN, TCP_CLOSE, 0, 0, 1, 0, -1},
		{"no orphans allowed", TCP_ESTABLISHED, NO_ORPHANS, TCP_CLOSE, 1, 1, 1, 0, NET_MIB_TCPABORTONMEMORY},
		{"fin-wait-2, negative lifetime", TCP_FIN_WAIT2, LINGER2_NEG, TCP_CLOSE, 0, 1, 1, 0,
		 NET_MIB_TCPABORTONLINGER},
		{"fin-wait-2", TCP_FIN_WAIT2, PLAIN, TCP_FIN_WAIT2, 0, 0, 0, 1, -1},
		{"fin-wait-2, long lifetime", TCP_FIN_WAIT2, LONG_FIN_WAIT2, TCP_FIN_WAIT2, 0, 0, 0, 0, -1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		// The log gathers text over the rows, so it is emptied for the search below to see only
		// this close.
		host_log.clear();
		tcp_calls_sock s(r.state);
		switch (r.how) {
		case UNREAD:
			s.queue_segment("x");
			break;
		case LINGER0:
			set_bit(SOCK_LINGER, &s.sk()->flags);
			s.sk()->linger_ticks = 0;
			break;
		case NO_ORPHANS:
			sysctl_tcp_max_orphans = 0;
			break;
		case LINGER2_NEG:
			s.tp()->fin_wait2_timeout = -1;
			break;
		case LONG_FIN_WAIT2:
			s.tp()->fin_wait2_timeout = 100000;
			break;
		case PLAIN:
			break;
		}
		tcp_close(s.sk(), 0);
		// The limit is restored right after the close, or the following rows would run into it as
		// well.
		sysctl_tcp_max_orphans = saved_max_orphans;
		EXPECT_EQ(s.sk()->state, r.end_state);
		EXPECT_EQ(calls.fins, r.fins);
		EXPECT_EQ(calls.resets, r.resets);
		EXPECT_EQ(calls.destroyed, r.destroyed);
		EXPECT_EQ(calls.time_waits, r.time_waits);
		if (r.how != LINGER0) { // the abort starts the socket afresh
			EXPECT_EQ(s.sk()->shutdown, SHUTDOWN_MASK);
		}
		EXPECT_TRUE(test_bit(SOCK_DEAD, &s.sk()->flags));
		EXPECT_EQ(atomic_read(&s.sk()->refcnt), 1) << "the close's own reference is dropped";
		if (r.counter >= 0) {
			EXPECT_EQ(s.netstat(r.counter), 1u);
		}
		EXPECT_EQ(host_log.find("TCP: too many of orphaned sockets") != std::string::npos, r.how == NO_ORPHANS);
		if (r.how == LONG_FIN_WAIT2) {
			// Of the 100000 ticks asked for, the last 60000 are left to the time-wait stage, so
			// the socket itself waits 40000 first. The default lifetime leaves nothing over and
			// goes to time-wait directly.
			EXPECT_EQ(calls.keepalive_timeout, 40000);
		}
		// Rows that end in FIN-WAIT or LAST-ACK leave an orphan counted, which would otherwise add
		// up towards the limit.
		atomic_set(&tcp_orphan_count, 0);
	}
}

TEST(TcpShutdown, OnlyTheSendingSideAndOnlyOpenStates)
{
	// Shutting only the receiving side sends nothing and changes no state. SYN-SENT closes without
	// a FIN, and a listener is left alone.
	struct row {
		int state, how, end_state, fins;
	} rows[] = {
		{TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1, 1}, {TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED, 0},
		{TCP_CLOSE_WAIT, SHUTDOWN_MASK, TCP_LAST_ACK, 1},   {TCP_SYN_SENT, SEND_SHUTDOWN, TCP_CLOSE, 0},
		{TCP_FIN_WAIT1, SEND_SHUTDOWN, TCP_FIN_WAIT1, 0},   {TCP_LISTEN, SEND_SHUTDOWN, TCP_LISTEN, 0},
	};
	for (const row &r : rows) {
		tcp_calls_sock s(r.state);
		tcp_shutdown(s.sk(), r.how);
		EXPECT_EQ(s.sk()->state, r.end_state) << "from " << r.state;
		EXPECT_EQ(calls.fins, r.fins) << "from " << r.state;
	}
}

TEST(TcpDisconnect, ResetsAndStartsBeyondTheOldWindow)
{
	tcp_calls_sock s;
	struct tcp_connection *tp = s.tp();
	tp->max_send_window = 65535;
	tp->opts.mss_user = 1000;
	tp->inet.dest_port = 80;
	tp->inet.bound_addr = tp->inet.saddr = 0x0100000a;
	tp->cwnd = 40;
	s.sk()->shutdown = SHUTDOWN_MASK;
	s.queue_segment("unread");
	// Taken before the call, because the disconnect moves this number.
	u32 old_end = tp->queue_end_seq;
	EXPECT_EQ(tcp_disconnect(s.sk(), 0), 0);
	EXPECT_EQ(s.sk()->state, TCP_CLOSE);
	EXPECT_EQ(calls.resets, 1);
	EXPECT_EQ(s.sk()->err, ECONNRESET);
	// The next connection starts beyond anything the old window could have covered, so late
	// segments of the old one do not fit into it.
	EXPECT_EQ(tp->queue_end_seq, old_end + 65535 + 2);
	EXPECT_EQ(s.sk()->recv_queue.qlen, 0u);
	EXPECT_EQ(s.sk()->shutdown, 0);
	EXPECT_EQ(tp->cwnd, 2u);
	EXPECT_EQ(tp->opts.mss_user, 0);
	EXPECT_EQ(tp->inet.dest_port, 0);
	EXPECT_EQ(tp->inet.bound_addr, 0u);

	tcp_calls_sock connecting(TCP_SYN_SENT);
	tcp_disconnect(connecting.sk(), 0);
	// One reset was counted above, yet 0 is expected here: the records start over when a socket is
	// built. A test must therefore read its counts before it builds the next socket.
	EXPECT_EQ(calls.resets, 0) << "nothing to reset before the handshake";
	EXPECT_EQ(connecting.sk()->err, ECONNRESET);

	tcp_calls_sock bound;
	bound.sk()->user_locks = SOCK_BINDADDR_LOCK;
	bound.tp()->inet.bound_addr = 0x0100000a;
	tcp_disconnect(bound.sk(), 0);
	EXPECT_EQ(bound.tp()->inet.bound_addr, 0x0100000au) << "an address the user bound stays";
}

TEST(TcpDisconnect, IPv6AddressesGoUnlessTheUserBoundThem)
{
	const u32 local6[4] = {0x000080fe, 0, 0, 0x01000000}; // fe80::1
	// Both runs start from the same addresses. Without the lock the bound and source addresses are
	// expected to be all zero; with it they must be unchanged.
	for (bool locked : {false, true}) {
		tcp_calls_sock s;
		struct ipv6_part v6 = {};
		memcpy(v6.bound_addr6, local6, sizeof(local6));
		memcpy(v6.saddr6, local6, sizeof(local6));
		memcpy(v6.dest_addr6, local6, sizeof(local6));
		s.sk()->family = AF_INET6;
		s.tp()->inet.ipv6 = &v6;
		if (locked)
			s.sk()->user_locks = SOCK_BINDADDR_LOCK;
		EXPECT_EQ(tcp_disconnect(s.sk(), 0), 0);
		const u32 zero[4] = {};
		const u32 *want = locked ? local6 : zero;
		EXPECT_EQ(memcmp(v6.bound_addr6, want, sizeof(zero)), 0) << locked;
		EXPECT_EQ(memcmp(v6.saddr6, want, sizeof(zero)), 0) << locked;
		// v6 is destroyed before s, so the socket must not keep pointing at it.
		s.tp()->inet.ipv6 = nullptr;
	}
}

TEST(TcpIoctl, Counts)
{
	tcp_calls_sock s;
	// A starting value that no request should produce shows whether the answer was written.
	u32 answ = 99;
	s.queue_segment("abc", true);
	ASSERT_EQ(tcp_ioctl(s.sk(), 0x541B, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 3u) << "the FIN is no byte";
	s.tp()->urg_state = TCP_URG_VALID | 'b';
	// The mark sits one byte past the read position, so one ordinary byte can be read before it.
	// Moving the mark onto the read position below turns the at-mark answer from 0 to 1.
	s.tp()->rcv_urg_seq = s.tp()->read_seq + 1;
	ASSERT_EQ(tcp_ioctl(s.sk(), 0x541B, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 1u) << "bytes before the urgent one";
	ASSERT_EQ(tcp_ioctl(s.sk(), 0x8905, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 0u);
	s.tp()->rcv_urg_seq = s.tp()->read_seq;
	ASSERT_EQ(tcp_ioctl(s.sk(), 0x8905, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 1u) << "at the mark";
	// The unsent and unacknowledged bytes are the distance between the queue's end and the oldest
	// unacknowledged byte, worked out from sequence numbers without looking at buffers.
	s.tp()->queue_end_seq = s.tp()->send_unacked + 700;
	ASSERT_EQ(tcp_ioctl(s.sk(), 0x5411, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 700u);
	EXPECT_EQ(tcp_ioctl(s.sk(), 0x5411, (unsigned long)fault_addr), -EFAULT);
	EXPECT_EQ(tcp_ioctl(s.sk(), 0x1234, (unsigned long)&answ), -ENOIOCTLCMD);

	tcp_calls_sock listener(TCP_LISTEN);
	EXPECT_EQ(tcp_ioctl(listener.sk(), 0x541B, (unsigned long)&answ), -EINVAL);
	EXPECT_EQ(tcp_ioctl(listener.sk(), 0x5411, (unsigned long)&answ), -EINVAL);
	tcp_calls_sock connecting(TCP_SYN_SENT);
	// Ten bytes are queued, but while the handshake runs the answer stays 0.
	connecting.tp()->queue_end_seq += 10;
	ASSERT_EQ(tcp_ioctl(connecting.sk(), 0x5411, (unsigned long)&answ), 0);
	EXPECT_EQ(answ, 0u);
}

TEST(TcpPoll, Masks)
{
	enum extra { NONE, DATA, LONE_URGENT, URGENT_PRESENT, ERROR, FULL };
	struct row {
		const char *what;
		int state, shutdown;
		extra how;
		unsigned int mask;
	} rows[] = {
		{"idle", TCP_ESTABLISHED, 0, NONE, POLLOUT | POLLWRNORM},
		{"data", TCP_ESTABLISHED, 0, DATA, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM},
		{"peer closed", TCP_CLOSE_WAIT, RCV_SHUTDOWN, NONE, POLLIN | POLLRDNORM | POLLRDHUP | POLLOUT | POLLWRNORM},
		{"both shut", TCP_LAST_ACK, SHUTDOWN_MASK, NONE, POLLIN | POLLRDNORM | POLLRDHUP | POLLHUP},
		{"closed", TCP_CLOSE, 0, NONE, POLLHUP | POLLOUT | POLLWRNORM},
		{"connecting", TCP_SYN_SENT, 0, DATA, 0},
		{"lone urgent byte", TCP_ESTABLISHED, 0, LONE_URGENT, POLLOUT | POLLWRNORM | POLLPRI},
		{"urgent with data", TCP_ESTABLISHED, 0, URGENT_PRESENT,
		 POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM | POLLPRI},
		{"error", TCP_ESTABLISHED, 0, ERROR, POLLERR | POLLOUT | POLLWRNORM},
		{"send buffer full", TCP_ESTABLISHED, 0, FULL, 0},
	};
	for (const row &r : rows) {
		tcp_calls_sock s(r.state);
		s.sk()->shutdown = (u8)r.shutdown;
		struct tcp_connection *tp = s.tp();
		switch (r.how) {
		case DATA:
			// Poll decides by comparing sequence numbers, so moving recv_next is enough and no
			// segment needs to be queued.
			tp->recv_next += 5;
			break;
		case LONE_URGENT:
			// The only byte received is the urgent one. It is not part of the ordinary stream, so
			// it raises POLLPRI but not POLLIN. The next case has three ordinary bytes before the
			// mark and raises both.
			tp->rcv_urg_seq = tp->read_seq;
			tp->recv_next = tp->read_seq + 1;
			tp->urg_state = TCP_URG_VALID | 'u';
			break;
		case URGENT_PRESENT:
			tp->rcv_urg_seq = tp->read_seq + 3;
			tp->recv_next = tp->read_seq + 4;
			tp->urg_state = TCP_URG_VALID | 'u';
			break;
		case ERROR:
			s.sk()->err = ECONNRESET;
			break;
		case FULL:
			// With the queue as large as the buffer there is no room to write. Poll must then
			// leave a note on the socket, or a sleeping writer would never hear that space came
			// back.
			s.sk()->send_queued = s.sk()->send_buf;
			break;
		case NONE:
			break;
		}
		EXPECT_EQ(tcp_poll(nullptr, &s.sock, nullptr), r.mask) << r.what;
		if (r.how == FULL) {
			EXPECT_TRUE(test_bit(SOCK_NOSPACE, &s.sock.flags)) << "the write-space callback must wake it";
		}
	}
	tcp_calls_sock listener(TCP_LISTEN);
	EXPECT_EQ(tcp_poll(nullptr, &listener.sock, nullptr), 0u);
}

// Receive.

TEST(TcpRecv, PeekThenReadToTheFin)
{
	tcp_calls_sock s;
	s.queue_segment("hello");
	s.queue_segment("world", true);
	char buf[32] = {};
	// Peeking works from a position of its own, so each peek starts again at the first unread
	// byte. The second one therefore returns hello once more before going on.
	ASSERT_EQ(s.recv(buf, 5, MSG_PEEK), 5);
	EXPECT_EQ(std::string(buf, 5), "hello");
	memset(buf, 0, sizeof(buf));
	ASSERT_EQ(s.recv(buf, 7, MSG_PEEK), 7) << "a peek goes on across segments";
	EXPECT_EQ(std::string(buf, 7), "hellowo");
	EXPECT_EQ(s.tp()->read_seq, 1000u) << "peeking consumes nothing";

	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 10);
	EXPECT_EQ(std::string(buf, 10), "helloworld");
	// The FIN takes one sequence number, so after ten bytes the position is 1011, not 1010.
	EXPECT_EQ(s.tp()->read_seq, s.tp()->recv_next) << "the FIN is read too";
	EXPECT_EQ(s.sk()->recv_queue.qlen, 0u);
	s.sk()->shutdown |= RCV_SHUTDOWN;
	EXPECT_EQ(s.recv(buf, sizeof(buf), 0), 0) << "end of stream";
}

TEST(TcpRecv, UrgentByteOutOfBand)
{
	tcp_calls_sock s;
	s.queue_segment("ab");
	// The peer has announced an urgent byte that has not arrived yet. Its place is the next
	// sequence number, which the first byte of the following segment then fills.
	s.tp()->rcv_urg_seq = s.tp()->recv_next;
	s.tp()->urg_state = TCP_URG_NOTYET;
	char buf[16] = {};
	EXPECT_EQ(s.recv(buf, 1, MSG_OOB), -EAGAIN) << "never waits for the urgent byte";
	s.queue_segment("Xcd");
	// The byte itself is kept in the low bits of the state word, beside the flag that says it is
	// valid.
	s.tp()->urg_state = TCP_URG_VALID | 'X';

	// More data is queued, but a read ends at the mark so that the program can tell where the
	// urgent byte belongs.
	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 2) << "stops before the urgent byte";
	EXPECT_EQ(std::string(buf, 2), "ab");
	ASSERT_EQ(s.recv(buf, 1, MSG_OOB), 1);
	EXPECT_EQ(buf[0], 'X');
	EXPECT_EQ(s.recv(buf, 1, MSG_OOB), -EINVAL) << "read once only";
	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 2) << "the stream skips the urgent byte";
	EXPECT_EQ(std::string(buf, 2), "cd");
}

TEST(TcpRecv, UrgentInline)
{
	tcp_calls_sock s;
	set_bit(SOCK_URGINLINE, &s.sk()->flags);
	s.queue_segment("abXcd");
	s.tp()->rcv_urg_seq = s.tp()->read_seq + 2;
	s.tp()->urg_state = TCP_URG_VALID | 'X';
	char buf[16] = {};
	// With inline delivery the byte stays in the stream, so asking for it separately is an error.
	// The reads still break at the mark: first two bytes, then three beginning with the urgent
	// one.
	EXPECT_EQ(s.recv(buf, 1, MSG_OOB), -EINVAL);
	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 2);
	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 3);
	EXPECT_EQ(std::string(buf, 3), "Xcd");
}

TEST(TcpRecv, NothingToRead)
{
	char buf[8];
	tcp_calls_sock never(TCP_CLOSE);
	EXPECT_EQ(never.recv(buf, sizeof(buf), 0), -ENOTCONN);
	tcp_calls_sock listener(TCP_LISTEN);
	EXPECT_EQ(listener.recv(buf, sizeof(buf), 0), -ENOTCONN);
	tcp_calls_sock empty;
	EXPECT_EQ(empty.recv(buf, sizeof(buf), MSG_DONTWAIT), -EAGAIN);
	tcp_calls_sock failed;
	failed.sk()->err = ECONNRESET;
	EXPECT_EQ(failed.recv(buf, sizeof(buf), 0), -ECONNRESET);
	EXPECT_EQ(failed.sk()->err, 0) << "reported once";
	tcp_calls_sock fault;
	fault.queue_segment("data");
	EXPECT_EQ(fault.recv(fault_addr, 4, 0), -EFAULT);
	// The position has not moved, so the data is still there for a read with a good buffer.
	EXPECT_EQ(fault.tp()->read_seq, 1000u);
}

TEST(TcpRecv, EmptyingABufferOfAPushedSegmentAcksAtOnce)
{
	tcp_calls_sock s;
	s.queue_segment("tiny");
	s.tp()->rcv_adv_seq = s.tp()->recv_next;
	s.tp()->csk.ack_state.ack_pending = ICSK_ACK_SCHED | ICSK_ACK_PUSHED;
	char buf[8];
	ASSERT_EQ(s.recv(buf, sizeof(buf), 0), 4);
	EXPECT_GE(calls.acks_now, 1);

	tcp_calls_sock interactive;
	interactive.queue_segment("tiny");
	// Both sockets are set up alike except for ack_pingpong, so the difference in ACKs comes from
	// that flag alone.
	interactive.tp()->rcv_adv_seq = interactive.tp()->recv_next;
	interactive.tp()->csk.ack_state.ack_pending = ICSK_ACK_SCHED | ICSK_ACK_PUSHED;
	interactive.tp()->csk.ack_state.ack_pingpong = 1;
	ASSERT_EQ(interactive.recv(buf, sizeof(buf), 0), 4);
	EXPECT_EQ(calls.acks_now, 0) << "interactive mode waits to piggy-back the ACK";
}

TEST(TcpRecv, ReadSockStopsAtTheFinAndSpliceRefusesAPosition)
{
	tcp_calls_sock s;
	s.queue_segment("abc");
	s.queue_segment("de", true);
	// The first field is how much the reader still wants. The actor takes five bytes off it, and
	// the FIN adds nothing to the count although read_seq moves past it.
	struct tcp_read_desc desc = {100, nullptr, 0};
	EXPECT_EQ(tcp_read_sock(s.sk(), &desc, tcp_splice_actor), 5);
	EXPECT_EQ(desc.count, 95u);
	EXPECT_EQ(s.tp()->read_seq, s.tp()->recv_next);
	EXPECT_EQ(s.sk()->recv_queue.qlen, 0u);
	loff_t pos = 1;
	// A stream cannot be read from a chosen offset, so giving a position is refused before any
	// data is looked at.
	EXPECT_EQ(tcp_splice_read(&s.sock, &pos, nullptr, 10, 0), -ESPIPE);
}

TEST(TcpRecv, SpliceWithNothingQueued)
{
	// A pending error has to win over -EAGAIN, or a caller that does not wait would go on polling
	// a dead connection.
	struct row {
		const char *what;
		int state, err;
		unsigned int flags;
		long result;
	} rows[] = {
		{"not waiting", TCP_ESTABLISHED, 0, 0x02, -EAGAIN},
		{"pending error, not waiting", TCP_ESTABLISHED, ECONNRESET, 0x02, -ECONNRESET},
		{"closed, not waiting", TCP_CLOSE, 0, 0x02, -ENOTCONN},
	};
	for (const row &r : rows) {
		tcp_calls_sock s(r.state);
		s.sk()->err = r.err;
		EXPECT_EQ(tcp_splice_read(&s.sock, nullptr, nullptr, 100, r.flags), r.result) << r.what;
	}
	tcp_calls_sock s;
	s.queue_segment("spliced");
	EXPECT_EQ(tcp_splice_read(&s.sock, nullptr, nullptr, 100, 0x02), 7);
	EXPECT_EQ(s.tp()->read_seq, s.tp()->recv_next);
}

// Send.

struct TcpSend : ::testing::Test {
	tcp_calls_sock s;
	std::vector<char> data = std::vector<char>(8192, 'd');
	void SetUp() override
	{
		s.tp()->cur_mss = 1000;
		// Half of this window is far more than most tests here write, so no push is forced unless
		// a test lowers it.
		s.tp()->max_send_window = 65535;
	}
	std::vector<struct skbuff *> queued()
	{
		std::vector<struct skbuff *> v;
		// The queue is a ring through its own head, so the walk ends on reaching the head seen as
		// a buffer, not on null. An empty queue gives an empty vector.
		for (struct skbuff *skb = s.sk()->send_queue.next; skb != (struct skbuff *)&s.sk()->send_queue;
		     skb = skb->next)
			v.push_back(skb);
		return v;
	}
};

TEST_F(TcpSend, BuffersOfTheSizeGoalPushedAtTheEnd)
{
	// 2500 bytes at 1000 each make buffers of 1000, 1000 and 500, with sequence numbers from 5000
	// to 7500. Only the last carries the push flag, because the write ends there.
	ASSERT_EQ(s.send(data.data(), 2500, 0), 2500);
	auto q = queued();
	ASSERT_EQ(q.size(), 3u);
	EXPECT_EQ(q[0]->len, 1000u);
	EXPECT_EQ(q[2]->len, 500u);
	EXPECT_EQ(TCP_SKB_CB(q[0])->seq, 5000u);
	EXPECT_EQ(TCP_SKB_CB(q[2])->end_seq, 7500u);
	EXPECT_EQ(s.tp()->queue_end_seq, 7500u);
	EXPECT_FALSE(TCP_SKB_CB(q[0])->flags & TCPHDR_PSH);
	EXPECT_TRUE(TCP_SKB_CB(q[2])->flags & TCPHDR_PSH);
	EXPECT_EQ(calls.push_head_calls, 1) << "the full send head goes out at once";
	EXPECT_EQ(calls.push_calls, 1);
	EXPECT_EQ(calls.last_nagle, 0);
	// The pushes are only recorded here and send nothing, so the first buffer is still the next to
	// go.
	EXPECT_EQ(s.sk()->send_head, q[0]);
}

TEST_F(TcpSend, SmallWritesShareABufferAndMoreDataCorks)
{
	ASSERT_EQ(s.send(data.data(), 300, MSG_MORE), 300);
	EXPECT_EQ(calls.last_nagle, TCP_NAGLE_CORK);
	auto q = queued();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_FALSE(TCP_SKB_CB(q[0])->flags & TCPHDR_PSH) << "more is coming";
	// The open buffer has 700 bytes of room left, so the second write is appended, and without
	// MSG_MORE it also releases the cork.
	ASSERT_EQ(s.send(data.data(), 300, 0), 300);
	q = queued();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(q[0]->len, 600u);
	EXPECT_TRUE(TCP_SKB_CB(q[0])->flags & TCPHDR_PSH);
	EXPECT_EQ(calls.last_nagle, 0);
}

TEST_F(TcpSend, HalfAWindowUnpushedForcesAPush)
{
	// Half the window is 1000. After the first buffer exactly 1000 bytes are unpushed, which is
	// not yet more than half; after the second it is 2000, so that buffer gets the flag. This
	// keeps a receiver with a small window from sitting on data.
	s.tp()->max_send_window = 2000;
	ASSERT_EQ(s.send(data.data(), 3000, 0), 3000);
	auto q = queued();
	ASSERT_EQ(q.size(), 3u);
	EXPECT_FALSE(TCP_SKB_CB(q[0])->flags & TCPHDR_PSH);
	EXPECT_TRUE(TCP_SKB_CB(q[1])->flags & TCPHDR_PSH);
	EXPECT_EQ(calls.push_calls, 2) << "the forced push and the one at the end";
}

TEST_F(TcpSend, UrgentByteSetsTheUrgentPointer)
{
	ASSERT_EQ(s.send(data.data(), 10, 0), 10);
	ASSERT_EQ(s.send("!", 1, MSG_OOB), 1);
	EXPECT_EQ(s.tp()->urg_sending, 1);
	// The urgent pointer names the position just after the urgent byte: 5000 + 10 + 1 = 5011.
	EXPECT_EQ(s.tp()->send_up, s.tp()->queue_end_seq);
	EXPECT_EQ(s.tp()->send_up, 5011u);
}

TEST_F(TcpSend, Refusals)
{
	s.sk()->shutdown = SEND_SHUTDOWN;
	EXPECT_EQ(s.send(data.data(), 10, 0), -EPIPE);
	EXPECT_EQ(calls.last_signal, 13);
	// The same socket is used again, so the count is cleared by hand.
	calls.signals_sent = 0;
	EXPECT_EQ(s.send(data.data(), 10, MSG_NOSIGNAL), -EPIPE);
	EXPECT_EQ(calls.signals_sent, 0);

	tcp_calls_sock connecting(TCP_SYN_SENT);
	EXPECT_EQ(connecting.send(data.data(), 10, MSG_DONTWAIT), -EAGAIN);
	tcp_calls_sock failed(TCP_CLOSE);
	failed.sk()->err = ECONNREFUSED;
	EXPECT_EQ(failed.send(data.data(), 10, 0), -ECONNREFUSED);
	EXPECT_EQ(calls.signals_sent, 0) << "a pending error replaces the broken pipe";
}

TEST_F(TcpSend, FaultsKeepWhatWasQueued)
{
	// The copy fails only in the second piece. Since 1500 bytes are already queued, the call must
	// report those and not the error, or the program would send them twice.
	struct iovec iov[2] = {{data.data(), 1500}, {fault_addr, 100}};
	struct msghdr msg {};
	msg.msg_iov = iov;
	msg.msg_iovlen = 2;
	EXPECT_EQ(tcp_sendmsg(nullptr, &s.sock, &msg, 1600), 1500);
	EXPECT_EQ(s.tp()->queue_end_seq, 6500u);
	EXPECT_EQ(calls.push_calls, 1) << "what was queued is still pushed";

	tcp_calls_sock fresh;
	fresh.tp()->cur_mss = 1000;
	// Here the failure hits the very first byte. The buffer was already queued and charged by
	// then, so the queue, the send head and the charge all have to be undone.
	EXPECT_EQ(fresh.send(fault_addr, 100, 0), -EFAULT);
	EXPECT_EQ(fresh.sk()->send_queue.qlen, 0u) << "no empty buffer is left behind";
	EXPECT_EQ(fresh.sk()->send_head, nullptr);
	EXPECT_EQ(fresh.sk()->send_queued, 0);
}

TEST_F(TcpSend, PagesOfAScatterGatherRouteAreShared)
{
	// The route offers scatter-gather and checksums in hardware, so data goes into page fragments
	// and the linear part stays empty.
	s.sk()->route_caps = (int)(NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_TSO);
	s.sk()->seg_kind = 1;
	ASSERT_EQ(s.send(data.data(), 100, 0), 100);
	ASSERT_EQ(s.send(data.data(), 100, 0), 100);
	auto q = queued();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(skb_linear_len(q[0]), 0u);
	EXPECT_EQ(skb_info(q[0])->frag_count, 1) << "the second write extends the cached page's fragment";
	EXPECT_EQ(skb_info(q[0])->frags[0].size, 200u);
	// The offset in the cached page moves with each write. The next write begins where the
	// fragment ends, which is what allows them to merge.
	EXPECT_EQ(s.sk()->send_page_off, 200u);
	EXPECT_EQ(q[0]->csum_mode, CHECKSUM_PARTIAL);
}

TEST_F(TcpSend, SendPageReferencesThePage)
{
	s.sk()->route_caps = (int)(NETIF_F_SG | NETIF_F_HW_CSUM);
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_EQ(tcp_sendpage(&s.sock, page, 100, 200, 0), 200);
	// This range starts at 100 + 200 = 300, right where the last one ended, so it joins the same
	// fragment.
	ASSERT_EQ(tcp_sendpage(&s.sock, page, 300, 50, 0), 50);
	auto q = queued();
	ASSERT_EQ(q.size(), 1u);
	EXPECT_EQ(skb_info(q[0])->frag_count, 1) << "a continuing range extends the fragment";
	EXPECT_EQ(skb_info(q[0])->frags[0].page_off, 100u);
	EXPECT_EQ(skb_info(q[0])->frags[0].size, 250u);
	// One reference belongs to the test and one to the fragment. Extending the fragment must not
	// take another, or the page would never be freed.
	EXPECT_EQ(atomic_read(&page->ref_count), 2);
	EXPECT_EQ(s.tp()->queue_end_seq, 5250u);
	EXPECT_EQ(tcp_sendpage(&s.sock, page, 4096, 10, 0), -EINVAL) << "past the one page passed";
	EXPECT_EQ(tcp_sendpage(&s.sock, page, 4000, 500, 0), 96) << "cut at the page end";
	// Drops only the test's own reference; the queued fragments keep theirs.
	put_page(page);
}

// The stream waits of the socket core.

TEST(StreamWaits, ConnectAndErrors)
{
	long timeo = 100;
	tcp_calls_sock closed(TCP_CLOSE);
	EXPECT_EQ(sk_stream_wait_connect(closed.sk(), &timeo), -EPIPE);
	tcp_calls_sock connecting(TCP_SYN_SENT);
	// With no time left to wait, an unfinished handshake gives -EAGAIN. Once an error is set it is
	// reported instead.
	timeo = 0;
	EXPECT_EQ(sk_stream_wait_connect(connecting.sk(), &timeo), -EAGAIN);
	connecting.sk()->err = ECONNREFUSED;
	timeo = 100;
	EXPECT_EQ(sk_stream_wait_connect(connecting.sk(), &timeo), -ECONNREFUSED);

	tcp_calls_sock s;
	EXPECT_EQ(sk_stream_error(s.sk(), MSG_NOSIGNAL, -EPIPE), -EPIPE);
	EXPECT_EQ(calls.signals_sent, 0);
	s.sk()->err = ECONNRESET;
	EXPECT_EQ(sk_stream_error(s.sk(), 0, -EPIPE), -ECONNRESET);
	EXPECT_EQ(calls.signals_sent, 0);
	// The same call as before now gives another result, because the first one used up the pending
	// error. Only now does the broken pipe stand, and with it the signal.
	EXPECT_EQ(sk_stream_error(s.sk(), 0, -EPIPE), -EPIPE);
	EXPECT_EQ(calls.last_signal, 13);
	EXPECT_EQ(sk_stream_error(s.sk(), 0, -EAGAIN), -EAGAIN);
}

TEST(StreamWaits, MemoryWaitIsChargedToTheTimeout)
{
	tcp_calls_sock s;
	// The wait has two causes. With room in the buffer it is a short pause for protocol memory;
	// with a full buffer it lasts until space comes back, so a timeout of 0 fails at once.
	s.sk()->send_queued = 100; // room in the buffer: protocol memory was refused
	long timeo = 1000;
	EXPECT_EQ(sk_stream_wait_memory(s.sk(), &timeo), 0);
	EXPECT_EQ(timeo, 998) << "the 2-tick memory wait was slept in full";
	s.sk()->send_queued = s.sk()->send_buf;
	timeo = 0;
	EXPECT_EQ(sk_stream_wait_memory(s.sk(), &timeo), -EAGAIN);
	// The buffer is still full and there is time to wait, but a closed sending side will never
	// accept the data, so the call fails without sleeping.
	s.sk()->shutdown = SEND_SHUTDOWN;
	timeo = 1000;
	EXPECT_EQ(sk_stream_wait_memory(s.sk(), &timeo), -EPIPE);
}

} // namespace
