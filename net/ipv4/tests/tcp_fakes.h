#pragma once
// What the TCP host tests stand in for: the clock, capabilities, module
// references and the random pool.
#include <memory>
#include <net/tcp.h>

extern "C" volatile unsigned long jiffies;
// Capabilities the caller holds, one bit each.
extern unsigned long host_caps;
// A module that is going away: references to it fail.
extern struct module *host_going_module;
extern int host_module_refs;

// A zeroed TCP socket in the state a fresh one starts with.
struct tcp_test_sock {
	std::unique_ptr<struct tcp_connection> conn = std::make_unique<struct tcp_connection>();
	tcp_test_sock()
	{
		conn->sk.state = TCP_CLOSE;
		conn->csk.cc_ops = &tcp_init_congestion_ops;
		conn->cwnd = 2;
		conn->ssthresh = 0x7fffffff;
		conn->cwnd_clamp = ~0u;
		conn->cur_mss = 536;
		conn->reordering = 3;
	}
	struct sock *sk() { return &conn->sk; }
	struct tcp_connection *tp() { return conn.get(); }
};
