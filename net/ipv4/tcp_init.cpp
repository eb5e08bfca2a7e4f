// TCP's start-up: its limits, its tunables and the first congestion
// control; cubic takes over as the default at the end of start-up.
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/printk.h>

extern "C" void tcp_init_tables(void)
{
	tcp_hash_tables_init();                 // the connection tables and the limits they size
	tcp_size_memory_limits(totalram_pages); // sysctl_tcp_mem, sysctl_tcp_wmem, sysctl_tcp_rmem
	printk(KERN_INFO "TCP: Hash tables configured (established %d bind %d)\n", tcp_hashinfo.ehash_bucket_count,
	       tcp_hashinfo.bhash_count);
	tcp_sysctl_init();                      // the net.ipv4 rows
	if (tcp_register_reno() < 0)            // the default until cubic takes over
		printk(KERN_ERR "TCP: reno not registered\n");
}

extern "C" int tcp_default_congestion_init(void) { return tcp_set_default_congestion_by_name("cubic"); }
late_initcall(tcp_default_congestion_init);
