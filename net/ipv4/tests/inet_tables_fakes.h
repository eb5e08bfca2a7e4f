#pragma once
// A small connection table for the host tests: a few buckets, the
// protocol record that names them and socks made directly.
#include <vector>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/tcp.h>
#include "tcp_fakes.h"

// The local port range the tables' users see.
extern int host_port_low, host_port_high;
// What the wheel timers and the work queue were asked to do.
extern int host_work_scheduled;
extern unsigned long host_seconds;
// tcp_done's calls, and the last kernel message.
extern int host_done_calls;
extern char host_last_printk[256];

struct inet_tables_fixture {
	struct inet_hash_tables h = {};
	struct ehash_bucket ebuckets[16] = {};
	irq_rwlock_t elocks[1] = {};
	struct bind_hash_head bheads[8] = {};
	struct transport_protocol prot = {};
	struct timewait_sock_ops tw_ops = {};
	struct connection_af_ops af_ops = {};
	struct inet_timewait_death_row dr = {};
	tcp_test_net net;
	std::vector<std::unique_ptr<tcp_test_sock>> socks;
	int tw_unique = 0; // what the time-wait uniqueness operation answers

	inet_tables_fixture();
	~inet_tables_fixture();
	// A closed sock of the protocol, bound to addr (network order) if given.
	struct sock *new_sock(u32 bound_addr = 0, bool reuse = false, int ifindex = 0);
	struct inet_timewait_sock *new_tw(struct sock *sk);
};

// Network order from dotted parts.
static inline u32 ip4(int a, int b, int c, int d)
{
	return __builtin_bswap32((u32)(a << 24 | b << 16 | c << 8 | d));
}
static inline u16 n16(u16 v) { return __builtin_bswap16(v); }
