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

// The tables, in their order of creation; net->ipv4.mibs[2 * table + copy]
// holds the per-CPU handle of one copy.
enum snmp_table {
	SNMP_TCP,
	SNMP_IP,
	SNMP_NETSTAT,
	SNMP_UDP,
	SNMP_UDPLITE,
	SNMP_ICMP,
	SNMP_ICMPMSG,
	SNMP_TABLES
};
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

// The "TcpExt" counters of /proc/net/netstat, in printing order.
enum linux_mib_field {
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

// Adds to counter field of one table of net. Copy 0 is for callers known
// to run in packet processing (the _bh forms), else chosen by context. A
// namespace whose tables are not made yet counts nothing.
static inline void snmp_add(struct net_namespace *net, int table, int copy, int field, u64 n)
{
	void *handle = net->ipv4.mibs[2 * table + copy];
	if (handle)
		per_cpu_ptr((u64 *)handle, smp_processor_id())[field] += n;
}
static inline void ip_inc_stats_bh(struct net_namespace *net, int field) { snmp_add(net, SNMP_IP, 0, field, 1); }
static inline void ip_inc_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_IP, snmp_copy_of_context(), field, 1);
}
static inline void ip_add_stats_bh(struct net_namespace *net, int field, u64 n)
{
	snmp_add(net, SNMP_IP, 0, field, n);
}
static inline void icmp_inc_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_ICMP, snmp_copy_of_context(), field, 1);
}
static inline void icmp_inc_stats_bh(struct net_namespace *net, int field) { snmp_add(net, SNMP_ICMP, 0, field, 1); }
static inline void icmpmsg_inc_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_ICMPMSG, snmp_copy_of_context(), field, 1);
}
static inline void tcp_inc_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_TCP, snmp_copy_of_context(), field, 1);
}
static inline void tcp_inc_stats_bh(struct net_namespace *net, int field) { snmp_add(net, SNMP_TCP, 0, field, 1); }
static inline void tcp_dec_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_TCP, snmp_copy_of_context(), field, (u64)-1);
}
static inline void net_inc_stats(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_NETSTAT, snmp_copy_of_context(), field, 1);
}
static inline void net_inc_stats_bh(struct net_namespace *net, int field)
{
	snmp_add(net, SNMP_NETSTAT, 0, field, 1);
}
static inline void net_add_stats_bh(struct net_namespace *net, int field, u64 n)
{
	snmp_add(net, SNMP_NETSTAT, 0, field, n);
}
// UDP and UDP-Lite: lite selects the UDP-Lite table.
static inline void udp_inc_stats(struct net_namespace *net, int field, int lite)
{
	snmp_add(net, lite ? SNMP_UDPLITE : SNMP_UDP, snmp_copy_of_context(), field, 1);
}
static inline void udp_inc_stats_bh(struct net_namespace *net, int field, int lite)
{
	snmp_add(net, lite ? SNMP_UDPLITE : SNMP_UDP, 0, field, 1);
}

// The sum of one counter over both copies of every CPU.
static inline u64 snmp_table_sum(struct net_namespace *net, int table, int field)
{
	u64 sum = 0;
	for (int copy = 0; copy < 2; copy++) {
		void *handle = net->ipv4.mibs[2 * table + copy];
		if (!handle)
			continue;
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			sum += per_cpu_ptr((u64 *)handle, cpu)[field];
	}
	return sum;
}
