// /proc/net/snmp, netstat and sockstat: the namespace's IPv4, ICMP, TCP,
// UDP and UDP-Lite counters and its socket and fragment usage.
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/udp.h>
#include <quarn/cpumask.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <quarn/fs.h>
#include <quarn/net.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>
#include <net/inet_sock.h>
#include <net/raw.h>
#include "proc_tables.h"

namespace {

// The counter pairs of the namespace the files show.
enum table { T_TCP, T_IP, T_NET, T_UDP, T_UDPLITE, T_ICMP, T_ICMPMSG };
// The table number goes to the lookup unchanged, so the enum's order must agree with the one used
// there.
void *const *pair_of(struct net_namespace *net, int table) { return snmp_pair(net, table); }
// Both copies of every possible CPU; the others have no copy at all.
u64 sum(struct net_namespace *net, int table, int field)
{
	// Adds one counter over both copies and all possible CPUs. Nothing is locked, so counters that
	// move during the walk may be caught at slightly different moments.
	void *const *pair = pair_of(net, table);
	u64 total = 0;
	for (int copy = 0; copy < 2; copy++) {
		// A copy that was not allocated counts as 0.
		if (!pair[copy])
			continue;
		int cpu;
		// Possible and not just online CPUs: counts made on a CPU that has since gone offline must
		// stay in the total.
		for_each_possible_cpu(cpu)
			total += per_cpu_ptr((u64 *)pair[copy], cpu)[field];
	}
	return total;
}

// Writes a line of names and a line of values from the same list, so the columns match. Each line
// begins with its newline and the last is left open; the caller ends it.
void names_values(struct seq_file *seq, struct net_namespace *net, const char *line, int table,
		  const struct snmp_name *list)
{
	seq_printf(seq, "\n%s:", line);
	for (const struct snmp_name *e = list; e->name; e++)
		seq_printf(seq, " %s", e->name);
	seq_printf(seq, "\n%s:", line);
	for (const struct snmp_name *e = list; e->name; e++)
		seq_printf(seq, " %llu", (unsigned long long)sum(net, table, e->index));
}

// Carries the output and the namespace through the untyped pointer that the two callbacks below
// receive.
struct icmpmsg_ctx {
	struct seq_file *seq;
	struct net_namespace *net;
};
u64 icmpmsg_count(void *ctx, int index)
{
	return sum(((struct icmpmsg_ctx *)ctx)->net, T_ICMPMSG, index);
}
void icmpmsg_put(void *ctx, const char *text) { seq_puts(((struct icmpmsg_ctx *)ctx)->seq, text); }

// The header and value lines are built by separate loops and must keep one order: incoming totals,
// incoming types, outgoing totals, outgoing types. Totals come from the ICMP table, the per-type
// counts from the message table.
void icmp_lines(struct seq_file *seq, struct net_namespace *net)
{
	seq_puts(seq, "\nIcmp: InMsgs InErrors");
	for (const struct snmp_name *e = icmp_type_names; e->name; e++)
		seq_printf(seq, " In%s", e->name);
	seq_puts(seq, " OutMsgs OutErrors");
	for (const struct snmp_name *e = icmp_type_names; e->name; e++)
		seq_printf(seq, " Out%s", e->name);
	seq_printf(seq, "\nIcmp: %llu %llu", (unsigned long long)sum(net, T_ICMP, ICMP_MIB_INMSGS),
		   (unsigned long long)sum(net, T_ICMP, ICMP_MIB_INERRORS));
	for (const struct snmp_name *e = icmp_type_names; e->name; e++)
		seq_printf(seq, " %llu", (unsigned long long)sum(net, T_ICMPMSG, e->index));
	seq_printf(seq, " %llu %llu", (unsigned long long)sum(net, T_ICMP, ICMP_MIB_OUTMSGS),
		   (unsigned long long)sum(net, T_ICMP, ICMP_MIB_OUTERRORS));
	// Outgoing types sit in the same array as incoming ones, moved up by a fixed base.
	for (const struct snmp_name *e = icmp_type_names; e->name; e++)
		seq_printf(seq, " %llu", (unsigned long long)sum(net, T_ICMPMSG, ICMPMSG_OUT_BASE + e->index));
}

// Every section after the first opens with a newline, which ends the line before it. A section
// added here must do the same, and the last newline is written at the end.
int snmp_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = seq_file_single_net(seq);
	seq_puts(seq, "Ip: Forwarding DefaultTTL");
	for (const struct snmp_name *e = ip_names; e->name; e++)
		seq_printf(seq, " %s", e->name);
	// Forwarding is shown as the SNMP MIB defines it, 1 for a router and 2 for a host, not as 1
	// and 0.
	seq_printf(seq, "\nIp: %d %d", ipv4_devconf_all(net, IPV4_DEVCONF_FORWARDING) ? 1 : 2, sysctl_ip_default_ttl);
	for (const struct snmp_name *e = ip_names; e->name; e++)
		seq_printf(seq, " %llu", (unsigned long long)sum(net, T_IP, e->index));

	icmp_lines(seq, net);
	struct icmpmsg_ctx ctx = {seq, net};
	snmp_icmpmsg_lines(icmpmsg_count, icmpmsg_put, &ctx);

	seq_puts(seq, "\nTcp:");
	for (const struct snmp_name *e = tcp_names; e->name; e++)
		seq_printf(seq, " %s", e->name);
	seq_puts(seq, "\nTcp:");
	for (const struct snmp_name *e = tcp_names; e->name; e++) {
		u64 v = sum(net, T_TCP, e->index);
		// The connection limit is a signed value in the MIB, where -1 means no fixed limit.
		// Printed unsigned, it would read 18446744073709551615.
		if (e->index == TCP_MIB_MAXCONN)
			seq_printf(seq, " %lld", (long long)v);
		else
			seq_printf(seq, " %llu", (unsigned long long)v);
	}
	names_values(seq, net, "Udp", T_UDP, udp_names);
	// UDP-Lite has its own counters but shares UDP's list of names.
	names_values(seq, net, "UdpLite", T_UDPLITE, udp_names);
	seq_putc(seq, '\n');
	return 0;
}

int netstat_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = seq_file_single_net(seq);
	seq_puts(seq, "TcpExt:");
	for (const struct snmp_name *e = tcpext_names; e->name; e++)
		seq_printf(seq, " %s", e->name);
	seq_puts(seq, "\nTcpExt:");
	for (const struct snmp_name *e = tcpext_names; e->name; e++)
		seq_printf(seq, " %llu", (unsigned long long)sum(net, T_NET, e->index));
	// The extended IP counters live in the same table as the basic ones; only the name list, with
	// its indexes, differs.
	names_values(seq, net, "IpExt", T_IP, ipext_names);
	seq_putc(seq, '\n');
	return 0;
}

// A protocol without a memory counter reports 0 pages.
int pages_of(const atomic_t *a) { return a ? atomic_read(a) : 0; }

int sockstat_show(struct seq_file *seq, void *)
{
	struct net_namespace *net = seq_file_single_net(seq);
	seq_printf(seq, "sockets: used %d\n", sockets_in_use_count());
	// The TCP figures are gathered in one call before the line is printed.
	struct tcp_usage t = tcp_usage_of(net);
	seq_printf(seq, "TCP: inuse %d orphan %d tw %d alloc %d mem %d\n", t.inuse, t.orphans, t.timewait, t.allocated,
		   t.pages);
	seq_printf(seq, "UDP: inuse %d mem %d\n", sock_prot_inuse_get(net, &udp_prot), pages_of(&udp_memory_allocated));
	seq_printf(seq, "UDPLITE: inuse %d\n", sock_prot_inuse_get(net, &udplite_prot));
	seq_printf(seq, "RAW: inuse %d\n", sock_prot_inuse_get(net, &raw_transport));
	seq_printf(seq, "FRAG: inuse %d memory %d\n", ip_frag_nqueues(net), ip_frag_mem(net));
	return 0;
}

// The per-namespace open must be paired with the matching release in the tables below, so that
// what the open takes for the namespace is given back.
int sockstat_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, sockstat_show); }
int netstat_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, netstat_show); }
int snmp_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, snmp_show); }

const struct file_operations sockstat_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = sockstat_open, .release = single_release_net};
const struct file_operations netstat_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = netstat_open, .release = single_release_net};
const struct file_operations snmp_fops = {
	.llseek = seq_lseek, .read = seq_read, .open = snmp_open, .release = single_release_net};

// Creates the three files for one namespace, or none: when a later one fails, those already made
// are removed.
int ip_stats_net_init(struct net_namespace *net)
{
	if (!proc_net_fops_create(net, "sockstat", 0444, &sockstat_fops))
		return -ENOMEM;
	if (!proc_net_fops_create(net, "netstat", 0444, &netstat_fops))
		goto no_netstat;
	if (!proc_net_fops_create(net, "snmp", 0444, &snmp_fops))
		goto no_snmp;
	return 0;
// The labels fall through. A failure at snmp removes netstat and then sockstat; a failure at
// netstat enters lower down and removes only sockstat.
no_snmp:
	proc_net_remove(net, "netstat");
no_netstat:
	proc_net_remove(net, "sockstat");
	return -ENOMEM;
}

void ip_stats_net_exit(struct net_namespace *net)
{
	proc_net_remove(net, "snmp");
	proc_net_remove(net, "netstat");
	proc_net_remove(net, "sockstat");
}

// Registering this runs the init for each namespace that exists and for those created later, and
// the exit when one goes away.
struct pernet_ops ip_stats_net_ops = {.init = ip_stats_net_init, .exit = ip_stats_net_exit};

} // namespace

EXTERN_C_BEGIN
int ip_stats_files_start(void) { return register_pernet_subsys(&ip_stats_net_ops); }
EXTERN_C_END
