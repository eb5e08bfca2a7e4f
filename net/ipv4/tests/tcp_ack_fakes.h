#pragma once
// A connection with a write queue of sent segments in memory, ACK segments
// built as buffers, and the output side's calls the ACK side makes.
#include <vector>
#include "tcp_fakes.h"

namespace ack_fake {
extern int split_fails;              // tcp_split_queued refuses while non-zero
extern int head_sendable;            // what tcp_head_sendable answers
extern std::vector<u32> retransmitted; // seq of each tcp_retransmit_segment
extern int queue_walks;              // tcp_retransmit_queue_walk calls
extern int simple_retransmits;       // tcp_simple_retransmit calls
extern int fast_path_checks;
extern int write_space_calls;
extern long live_buffers; // queued buffers not yet freed
} // namespace ack_fake

// n sent segments of mss bytes from seq isn, each its own buffer unless
// grouped (a buffer of several segments), sent at `sent` jiffies.
struct ack_conn {
	tcp_test_net ns;
	tcp_test_sock s;
	struct transport_protocol prot = {};
	u32 isn = 1000, mss = 100;

	explicit ack_conn(int segs, std::vector<int> groups = {});
	~ack_conn();
	struct sock *sk() { return s.sk(); }
	struct tcp_connection *tp() { return s.tp(); }
	u32 seg(int i) const { return isn + (u32)i * mss; } // start of segment i
	// The queued buffer holding segment i's first byte.
	struct skbuff *buffer_at(u32 seq);
	std::vector<u8> sacked_bits(); // per buffer
	void mark(int first, int last, u8 bits); // scoreboard bits and counters, segments [first, last]
	u64 count(int field) { return ns.netstat(field); }
};

// An ACK segment with a window, optional SACK blocks and timestamp echo.
struct ack_segment {
	std::vector<u8> bytes;
	struct skbuff skb = {};
	ack_segment(u32 seq, u32 ack, u16 window, std::vector<std::pair<u32, u32>> blocks = {}, bool ece = false,
		    u32 data_len = 0);
	struct skbuff *get() { return &skb; }
};
