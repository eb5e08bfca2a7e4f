#pragma once
// The IPv4 statistics of a namespace: seven counter tables, each two
// per-CPU copies of 64-bit counters (copy 0 counted from packet processing,
// copy 1 from process context); readers sum both copies of every CPU.
// Constants carry the names /proc/net/snmp and /proc/net/netstat print.
#include <quarn/compiler.h>
#include <quarn/hardirq.h>
#include <quarn/percpu.h>
#include <quarn/types.h>
#include <net/net_namespace.h>

// The tables, in their order of creation. Each is a pair of per-CPU
// handles of u64 arrays, [0] counted from packet processing and [1] from
// process context: net->ipv4.mibs[2 * table] and [2 * table + 1].
enum snmp_table { SNMP_TCP, SNMP_IP, SNMP_NETSTAT, SNMP_UDP, SNMP_UDPLITE, SNMP_ICMP, SNMP_ICMPMSG, SNMP_TABLES };
static_assert(2 * SNMP_TABLES == sizeof(((struct net_namespace *)nullptr)->ipv4.mibs) / sizeof(void *));
static inline void **snmp_pair(struct net_namespace *net, int table) { return &net->ipv4.mibs[2 * table]; }
// Counters per copy of each table.
#define SNMP_TCP_SIZE 16
#define SNMP_IP_SIZE 32
#define SNMP_NETSTAT_SIZE 72
#define SNMP_UDP_SIZE 16
#define SNMP_ICMP_SIZE 32
#define SNMP_ICMPMSG_SIZE 512

// ip_mib; index 0 unused, 3 never counted.
enum ip_mib_field {
	IP_MIB_INRECEIVES = 1,
	IP_MIB_INHDRERRORS = 2,
	IP_MIB_INTOOBIGERRORS = 3,
	IP_MIB_INNOROUTES = 4,
	IP_MIB_INADDRERRORS = 5,
	IP_MIB_INUNKNOWNPROTOS = 6,
	IP_MIB_INTRUNCATEDPKTS = 7,
	IP_MIB_INDISCARDS = 8,
	IP_MIB_INDELIVERS = 9,
	IP_MIB_FORWDATAGRAMS = 10,
	IP_MIB_OUTREQUESTS = 11,
	IP_MIB_OUTDISCARDS = 12,
	IP_MIB_OUTNOROUTES = 13,
	IP_MIB_REASMTIMEOUT = 14,
	IP_MIB_REASMREQDS = 15,
	IP_MIB_REASMOKS = 16,
	IP_MIB_REASMFAILS = 17,
	IP_MIB_FRAGOKS = 18,
	IP_MIB_FRAGFAILS = 19,
	IP_MIB_FRAGCREATES = 20,
	IP_MIB_INMCASTPKTS = 21,
	IP_MIB_OUTMCASTPKTS = 22,
	IP_MIB_INBCASTPKTS = 23,
	IP_MIB_OUTBCASTPKTS = 24,
	IP_MIB_MAX
};
static_assert(IP_MIB_MAX <= SNMP_IP_SIZE);

// icmp_counters; icmp_type_counters (SNMP_ICMPMSG) count received type t at
// t and sent type t at 256 + t.
enum icmp_mib_field {
	ICMP_MIB_INMSGS = 1,
	ICMP_MIB_INERRORS = 2,
	ICMP_MIB_OUTMSGS = 14,
	ICMP_MIB_OUTERRORS = 15, // shown, never counted
	ICMP_MIB_MAX
};
static_assert(ICMP_MIB_MAX <= SNMP_ICMP_SIZE);
#define ICMPMSG_OUT_BASE 256

enum tcp_mib_field {
	TCP_MIB_RTOALGORITHM = 1,
	TCP_MIB_RTOMIN = 2,
	TCP_MIB_RTOMAX = 3,
	TCP_MIB_MAXCONN = 4, // printed signed
	TCP_MIB_ACTIVEOPENS = 5,
	TCP_MIB_PASSIVEOPENS = 6,
	TCP_MIB_ATTEMPTFAILS = 7,
	TCP_MIB_ESTABRESETS = 8,
	TCP_MIB_CURRESTAB = 9,
	TCP_MIB_INSEGS = 10,
	TCP_MIB_OUTSEGS = 11,
	TCP_MIB_RETRANSSEGS = 12,
	TCP_MIB_INERRS = 13,
	TCP_MIB_OUTRSTS = 14,
	TCP_MIB_MAX
};
static_assert(TCP_MIB_MAX <= SNMP_TCP_SIZE);

// The UDP and UDP-Lite tables share these.
enum udp_mib_field {
	UDP_MIB_INDATAGRAMS = 1,
	UDP_MIB_NOPORTS = 2,
	UDP_MIB_INERRORS = 3,
	UDP_MIB_OUTDATAGRAMS = 4,
	UDP_MIB_RCVBUFERRORS = 5,
	UDP_MIB_SNDBUFERRORS = 6,
	UDP_MIB_MAX
};
static_assert(UDP_MIB_MAX <= SNMP_UDP_SIZE);

// The extended counters (the "TcpExt" lines of /proc/net/netstat), in
// printing order.
enum net_mib_field {
	NET_MIB_SYNCOOKIESSENT = 1,
	NET_MIB_SYNCOOKIESRECV,
	NET_MIB_SYNCOOKIESFAILED,
	NET_MIB_EMBRYONICRSTS,
	NET_MIB_PRUNECALLED,
	NET_MIB_RCVPRUNED,
	NET_MIB_OFOPRUNED,
	NET_MIB_OUTOFWINDOWICMPS,
	NET_MIB_LOCKDROPPEDICMPS,
	NET_MIB_ARPFILTER,
	NET_MIB_TW,
	NET_MIB_TWRECYCLED,
	NET_MIB_TWKILLED,
	NET_MIB_PAWSPASSIVE,
	NET_MIB_PAWSACTIVE,
	NET_MIB_PAWSESTAB,
	NET_MIB_DELAYEDACKS,
	NET_MIB_DELAYEDACKLOCKED,
	NET_MIB_DELAYEDACKLOST,
	NET_MIB_LISTENOVERFLOWS,
	NET_MIB_LISTENDROPS,
	NET_MIB_TCPPREQUEUED,
	NET_MIB_TCPDIRECTCOPYFROMBACKLOG,
	NET_MIB_TCPDIRECTCOPYFROMPREQUEUE,
	NET_MIB_TCPPREQUEUEDROPPED,
	NET_MIB_TCPHPHITS,
	NET_MIB_TCPHPHITSTOUSER,
	NET_MIB_TCPPUREACKS,
	NET_MIB_TCPHPACKS,
	NET_MIB_TCPRENORECOVERY,
	NET_MIB_TCPSACKRECOVERY,
	NET_MIB_TCPSACKRENEGING,
	NET_MIB_TCPFACKREORDER,
	NET_MIB_TCPSACKREORDER,
	NET_MIB_TCPRENOREORDER,
	NET_MIB_TCPTSREORDER,
	NET_MIB_TCPFULLUNDO,
	NET_MIB_TCPPARTIALUNDO,
	NET_MIB_TCPDSACKUNDO,
	NET_MIB_TCPLOSSUNDO,
	NET_MIB_TCPLOSS,
	NET_MIB_TCPLOSTRETRANSMIT,
	NET_MIB_TCPRENOFAILURES,
	NET_MIB_TCPSACKFAILURES,
	NET_MIB_TCPLOSSFAILURES,
	NET_MIB_TCPFASTRETRANS,
	NET_MIB_TCPFORWARDRETRANS,
	NET_MIB_TCPSLOWSTARTRETRANS,
	NET_MIB_TCPTIMEOUTS,
	NET_MIB_TCPRENORECOVERYFAIL,
	NET_MIB_TCPSACKRECOVERYFAIL,
	NET_MIB_TCPSCHEDULERFAILED,
	NET_MIB_TCPRCVCOLLAPSED,
	NET_MIB_TCPDSACKOLDSENT,
	NET_MIB_TCPDSACKOFOSENT,
	NET_MIB_TCPDSACKRECV,
	NET_MIB_TCPDSACKOFORECV,
	NET_MIB_TCPABORTONSYN,
	NET_MIB_TCPABORTONDATA,
	NET_MIB_TCPABORTONCLOSE,
	NET_MIB_TCPABORTONMEMORY,
	NET_MIB_TCPABORTONTIMEOUT,
	NET_MIB_TCPABORTONLINGER,
	NET_MIB_TCPABORTFAILED,
	NET_MIB_TCPMEMORYPRESSURES,
	NET_MIB_TCPSACKDISCARD,
	NET_MIB_TCPDSACKIGNOREDOLD,
	NET_MIB_TCPDSACKIGNOREDNOUNDO,
	NET_MIB_TCPSPURIOUSRTOS,
	NET_MIB_TCPMD5NOTFOUND,
	NET_MIB_TCPMD5UNEXPECTED,
	NET_MIB_MAX
};
static_assert(NET_MIB_MAX == 72 && NET_MIB_MAX <= SNMP_NETSTAT_SIZE);

// The copy a caller in this context counts in.
static inline int snmp_copy_of_context(void) { return in_softirq() ? 0 : 1; }

// Adds n to counter field of one copy of a table. A namespace whose
// tables are not made yet counts nothing.
static inline void snmp_add(void *const *pair, int copy, int field, u64 n)
{
	if (void *handle = pair[copy])
		per_cpu_ptr((u64 *)handle, smp_processor_id())[field] += n;
}
// The _bh forms are for callers known to run in packet processing; the
// others choose the copy by context.
#define SNMP_INC_BH(pair, field) snmp_add((pair), 0, (field), 1)
#define SNMP_INC(pair, field) snmp_add((pair), snmp_copy_of_context(), (field), 1)
#define SNMP_ADD_BH(pair, field, n) snmp_add((pair), 0, (field), (n))

static inline void ip_inc_stats_bh(struct net_namespace *net, int field) { SNMP_INC_BH(snmp_pair(net, SNMP_IP), field); }
static inline void ip_inc_stats(struct net_namespace *net, int field) { SNMP_INC(snmp_pair(net, SNMP_IP), field); }
static inline void ip_add_stats_bh(struct net_namespace *net, int field, u64 n)
{
	SNMP_ADD_BH(snmp_pair(net, SNMP_IP), field, n);
}
static inline void icmp_inc_stats(struct net_namespace *net, int field) { SNMP_INC(snmp_pair(net, SNMP_ICMP), field); }
static inline void icmp_inc_stats_bh(struct net_namespace *net, int field)
{
	SNMP_INC_BH(snmp_pair(net, SNMP_ICMP), field);
}
static inline void icmpmsg_inc_stats(struct net_namespace *net, int field)
{
	SNMP_INC(snmp_pair(net, SNMP_ICMPMSG), field);
}
static inline void tcp_inc_stats(struct net_namespace *net, int field) { SNMP_INC(snmp_pair(net, SNMP_TCP), field); }
static inline void tcp_inc_stats_bh(struct net_namespace *net, int field) { SNMP_INC_BH(snmp_pair(net, SNMP_TCP), field); }
static inline void tcp_dec_stats(struct net_namespace *net, int field)
{
	snmp_add(snmp_pair(net, SNMP_TCP), snmp_copy_of_context(), field, (u64)-1);
}
static inline void net_inc_stats(struct net_namespace *net, int field) { SNMP_INC(snmp_pair(net, SNMP_NETSTAT), field); }
static inline void net_inc_stats_bh(struct net_namespace *net, int field) { SNMP_INC_BH(snmp_pair(net, SNMP_NETSTAT), field); }
static inline void net_add_stats_bh(struct net_namespace *net, int field, u64 n)
{
	SNMP_ADD_BH(snmp_pair(net, SNMP_NETSTAT), field, n);
}
// UDP and UDP-Lite: lite selects the UDP-Lite table.
static inline void udp_inc_stats(struct net_namespace *net, int field, int lite)
{
	SNMP_INC(lite ? snmp_pair(net, SNMP_UDPLITE) : snmp_pair(net, SNMP_UDP), field);
}
static inline void udp_inc_stats_bh(struct net_namespace *net, int field, int lite)
{
	SNMP_INC_BH(lite ? snmp_pair(net, SNMP_UDPLITE) : snmp_pair(net, SNMP_UDP), field);
}

// The sum of one counter over both copies of every CPU (snmp_fold_field
// of the socket family does the same for the files).
static inline u64 snmp_pair_sum(void *const *pair, int field)
{
	u64 sum = 0;
	for (int copy = 0; copy < 2; copy++) {
		if (!pair[copy])
			continue;
		int cpu;
		for_each_possible_cpu(cpu)
			sum += per_cpu_ptr((u64 *)pair[copy], cpu)[field];
	}
	return sum;
}
