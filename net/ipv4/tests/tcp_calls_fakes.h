#pragma once
// What the socket-call host tests stand in for: the sending side records
// what it was asked to do, the socket core's lock and time-outs, pages,
// and a small TCP socket with queued segments built in memory.
#include <vector>
#include <net/tcp.h>
#include <quarn/net.h>
#include "tcp_fakes.h"

// Calls into the sending side and the connection-socket layer.
struct tcp_calls_record {
	int push_calls, push_head_calls, last_nagle = -1;
	int acks_now, resets, fins;
	int destroyed, listen_stopped, time_waits, keepalive_armed;
	long keepalive_timeout = -1;
	int signals_sent, last_signal;
	u16 size_goal = 1000; // what tcp_send_mss_now reports
};
extern tcp_calls_record calls;
// An address whose every byte faults in the user copies.
extern unsigned char *const fault_addr;

// A TCP socket with its file-side socket, counters and protocol.
struct tcp_calls_sock : tcp_test_sock {
	struct socket sock {};
	struct wait_queue_head wq;
	tcp_test_net net;
	tcp_calls_sock(int state = TCP_ESTABLISHED);
	~tcp_calls_sock();
	// Appends a received segment of these bytes at recv_next; fin adds
	// the FIN after them.
	void queue_segment(const char *data, bool fin = false);
	int send(const void *buf, size_t len, int flags);
	int recv(void *buf, size_t len, int flags);
	u64 netstat(int field) { return net.netstat(field); }
};
