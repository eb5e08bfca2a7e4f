// Stand-ins for the socket family until it is built: its settings at
// their defaults, no control sockets and no raw sockets, and its start-up
// calling ARP, ICMP and the statistics files where it will.
#include <net/arp.h>
#include <net/icmp.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/sock.h>
#include "not_yet_inet.h"

EXTERN_C_BEGIN
int sysctl_ip_default_ttl = 64;
struct ipv4_config_settings ipv4_config;
struct transport_protocol raw_transport;

int inet_ctl_sock_create(struct socket **sockp, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net_namespace *net)
{
	return -EAFNOSUPPORT;
}

void raw_deliver_icmp_error(struct skbuff *skb, int protocol, u32 info) {}

static int inet_start_standin(void)
{
	arp_start();
	// Without control sockets ICMP cannot start; the family's start-up panics then.
	if (ip_stats_files_start())
		printk("<2>inet_init: Cannot init ipv4 stats files\n");
	return 0;
}
EXTERN_C_END

fs_initcall(inet_start_standin);
