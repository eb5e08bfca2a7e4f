#pragma once
// What the tests of opening and closing connections stand in for: the
// other TCP areas (recorded, with answers a test chooses), the connection
// tables, routing and peer records, and a socket with its namespace.
#include <functional>
#include <net/dst.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/tcp.h>
#include "tcp_fakes.h"

extern unsigned long host_seconds;
extern int host_read_locks_held; // read locks taken and not yet released

// Calls into the rest of TCP and the tables, and what they answer.
struct open_calls {
	int freed, dupacks, resets_received, enqueued, acks_now, synacks, urgent, ack_decides, pushes;
	int conn_requests, rebuilds, metrics_loads_seen, state_changes, error_reports, destroyed, unhashed, ports_put;
	int time_waits, time_wait_state, time_wait_timeo;
	int sync_mss_calls, simple_retransmits;
	u32 sync_mss_pmtu;
	int cc_assigned, rtt_from_stamp, stamp_updates;
	// answers
	int ack_result = 1;	  // tcp_ack_process
	bool ack_moves_una = true; // tcp_ack_process takes send_unacked to the ACK
	int conn_request_result;
	int parse_fast_result;
	bool paws_fails; // tcp_paws_discard
	std::function<void(struct tcp_rx_options *)> parse; // what the option parsers find
	int hash_connect_result;
	u16 hash_connect_port = 40000; // host order
	int connect_result;
	int connects;
	u32 initial_cwnd = 10;
};
extern open_calls host_open;

// Routing answers for connect: the route a lookup yields (or the error).
struct route_answer {
	int err;
	u32 rt_flags;
	u32 rt_src, rt_dst; // network order
	int lookups;
};
extern route_answer host_route;
extern struct rt_cache_entry *host_route_entry; // the one handed out
extern struct sock *host_lookup_result;		 // what inet_lookup finds
extern struct inet_peer host_peer;
extern bool host_peer_present;

// A TCP socket of a namespace with the callbacks and operations the state
// machine reaches, and segments for it.
struct open_fixture {
	tcp_test_net net;
	tcp_test_sock s;
	struct transport_protocol prot = {};
	struct connection_af_ops af = {};
	struct netdevice *dev;
	open_fixture();
	~open_fixture();
	struct sock *sk() { return s.sk(); }
	struct tcp_connection *tp() { return s.tp(); }
	// A segment with these header flags, sequence, acknowledgment and payload length.
	struct segment {
		struct skbuff *skb;
		struct tcphdr th;
	};
	segment make(u8 flags, u32 seq, u32 ack, u32 payload = 0, u16 window = 1000);
	int feed(u8 flags, u32 seq, u32 ack, u32 payload = 0, u16 window = 1000);
	u64 tcp_stat(int field) { return snmp_pair_sum(snmp_pair(net.net.get(), SNMP_TCP), field); }
};
