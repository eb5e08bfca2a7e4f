#pragma once
// What the TCP host tests stand in for: the clock, capabilities, module
// references and the random pool.
#include <memory>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/percpu.h>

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

// A namespace whose TCP and extended counters count.
struct tcp_test_net {
	std::unique_ptr<struct net_namespace> net = std::make_unique<struct net_namespace>();
	tcp_test_net()
	{
		cpu_set(0, cpu_possible_map); // the counters' one processor
		for (int copy = 0; copy < 2; copy++) {
			net->ipv4.mibs[2 * SNMP_NETSTAT + copy] = __alloc_percpu(SNMP_NETSTAT_SIZE * sizeof(u64));
			net->ipv4.mibs[2 * SNMP_TCP + copy] = __alloc_percpu(SNMP_TCP_SIZE * sizeof(u64));
		}
	}
	~tcp_test_net()
	{
		for (void *mib : net->ipv4.mibs)
			if (mib)
				free_percpu(mib);
	}
	u64 netstat(int field) { return snmp_pair_sum(snmp_pair(net.get(), SNMP_NETSTAT), field); }
};
