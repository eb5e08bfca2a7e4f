#pragma once
// A connection in memory for the sending side's host tests: the family's
// queue_xmit records every segment, timers only remember when they are due.
#include <vector>
#include <net/dst.h>
#include "tcp_fakes.h"

struct sent_segment {
	std::vector<u8> bytes; // TCP header and payload
	u32 seq() const { return (u32)bytes[4] << 24 | (u32)bytes[5] << 16 | (u32)bytes[6] << 8 | bytes[7]; }
	unsigned int header_len() const { return (bytes[12] >> 4) * 4u; }
	u8 flags() const { return bytes[13]; }
	u16 window() const { return (u16)(bytes[14] << 8 | bytes[15]); }
	unsigned int payload_len() const { return (unsigned int)bytes.size() - header_len(); }
};

namespace out_fake {
extern std::vector<sent_segment> sent;
extern int xmit_result;     // what queue_xmit answers
extern int done_calls;      // tcp_done
extern int error_reports;
extern int rebuild_result;
extern int time_wait_state, time_wait_timeo; // tcp_enter_time_wait
extern bool mem_refused;                     // the protocol refuses every charge
} // namespace out_fake

struct tcp_out_conn {
	tcp_test_net net;
	tcp_test_sock s;
	struct transport_protocol prot = {};
	struct connection_af_ops af = {};
	struct dst route = {};
	tcp_out_conn();
	~tcp_out_conn();
	struct sock *sk() { return s.sk(); }
	struct tcp_connection *tp() { return s.tp(); }
	// An established connection at the given sequences, MSS 1000.
	void establish(u32 snd = 1000, u32 rcv = 5000);
	// Queues len bytes (byte i is (seq + i) & 0xff) as one unsent buffer.
	struct skbuff *queue_data(unsigned int len, u8 flags = TCPHDR_ACK);
	unsigned int queued() const;
};
