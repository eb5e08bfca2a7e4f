// Start-up of the IPv4 routing side: addresses, the forwarding table and
// the peer records.
#include <net/inetdevice.h>
#include <net/inetpeer.h>
#include <net/ip_fib.h>
#include <quarn/init.h>
#include "ipv4_internal.h"

EXTERN_C_BEGIN
int ip_rt_init(void)
{
	inet_peer_init();   // the peer tree and its collection timer
	inet_peer_sysctl_init(); // its tunables
	// The table follows the address chain before any device's state exists,
	// so the loopback address brings its routes.
	ip_fib_boot_init(); // tables, rules and the route front end
	inet_addr_init();   // device state, address ioctls and the address chain
	return 0;
}
EXTERN_C_END

// Until the socket family's start-up runs it in its own order.
fs_initcall(ip_rt_init);
