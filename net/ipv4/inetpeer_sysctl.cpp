// The peer pool's tunables under net/ipv4, shared by every namespace as
// the pool is.
#include <net/inetpeer.h>
#include <net/net_namespace.h>
#include <quarn/sysctl.h>
#include "ipv4_internal.h"

// Exposes the pool's five settings as integers in one table, which inet_peer_sysctl_init registers
// under the path net/ipv4. The threshold is a number of records and is stored as written. The four
// times are kept in jiffies, so their handler converts between those and the seconds that users
// read and write. The empty entry ends the table.
static struct ctl_table inet_peer_table[] = {
	{.ctl_name = 9, .procname = "inet_peer_threshold", .data = &inet_peer_threshold, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 10, .procname = "inet_peer_minttl", .data = &inet_peer_minttl, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.ctl_name = 11, .procname = "inet_peer_maxttl", .data = &inet_peer_maxttl, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.ctl_name = 12, .procname = "inet_peer_gc_mintime", .data = &inet_peer_gc_mintime, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.ctl_name = 13, .procname = "inet_peer_gc_maxtime", .data = &inet_peer_gc_maxtime, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

void inet_peer_sysctl_init(void)
{
	static const struct ctl_path path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(path, inet_peer_table);
}
