#pragma once
// The counter names the statistics files print, each list ending with an
// empty name, and the socket usage they show.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct net_namespace;

struct snmp_name {
	const char *name;
	int index;
};

// TCP's figures of the sockstat line.
struct tcp_usage {
	int inuse, orphans, timewait, allocated, pages;
};

EXTERN_C_BEGIN
extern const struct snmp_name ip_names[], ipext_names[], icmp_type_names[], tcp_names[], udp_names[],
	tcpext_names[];
struct tcp_usage tcp_usage_of(struct net_namespace *net);
// The IcmpMsg lines of /proc/net/snmp: of the 512 message counters
// (received types, then sent ones) those not zero, in groups of 16, each
// group a line of names and a line of values, every line begun "\nIcmpMsg:".
void snmp_icmpmsg_lines(u64 (*count)(void *ctx, int index), void (*put)(void *ctx, const char *text), void *ctx);
EXTERN_C_END
