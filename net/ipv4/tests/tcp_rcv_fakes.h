#pragma once
// An established connection built in memory, the segments fed to it, and
// what the receive side's calls into the ACK engine, output and the
// socket reached.
#include <string>
#include <vector>
#include "tcp_fakes.h"

// Calls the receive side made into the other parts of TCP.
struct tcp_rcv_calls {
	int ack_now, ack_later, ack_process, ack_process_flag = -1, push, write_space, done, rbuf_cleanup;
	int data_ready, state_change, error_report, sigurg;
	std::vector<int> states; // tcp_set_state's arguments
	std::string last_printk;
};
extern tcp_rcv_calls rcv_calls;
extern unsigned long host_rcv_seconds;

struct tcp_rcv_fixture {
	tcp_test_net net;
	tcp_test_sock s;
	struct transport_protocol prot {};
	struct sock *sk;
	struct tcp_connection *tp;

	tcp_rcv_fixture(bool stamps = false);
	~tcp_rcv_fixture();

	// A segment from the peer: data offset doff (0: the header's own
	// length), payload bytes whose value is their sequence's low byte.
	struct skbuff *segment(u32 seq, u32 len, u8 flags = TCPHDR_ACK, const std::vector<u8> &options = {},
			       u16 window = 0xffff, u16 urg_ptr = 0, int doff = 0);
	// One with the aligned timestamp option.
	struct skbuff *stamped(u32 seq, u32 len, u32 tsval, u32 tsecr = 0, u8 flags = TCPHDR_ACK);
	// Feeds it to the established path; its result.
	int feed(struct skbuff *skb);
	// Every byte of the receive queue from read_seq on, checked against the pattern.
	u32 queued_bytes_intact();
	std::vector<std::pair<u32, u32>> sack_blocks();
	u64 ext(int field) { return net.netstat(field); }
	u64 tcp_stat(int field) { return snmp_pair_sum(snmp_pair(net.net.get(), SNMP_TCP), field); }
};

// The prediction word for the connection's current header length and window.
void tcp_rcv_predict(struct tcp_connection *tp);
