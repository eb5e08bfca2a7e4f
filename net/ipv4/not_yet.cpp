// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include "af_inet_internal.h"
#include "fib_lookup.h"
#include "ipv4_internal.h"
#include <net/inet_hashtables.h>
#include <net/tcp.h>
#include <quarn/bitops.h>

extern "C" {



} // extern "C"

#include "proc_tables.h"
extern "C" {
// TCP is not registered with the family yet: no sockets of it exist.
struct tcp_usage tcp_usage_of(struct net_namespace *net) { return {}; }
}
// TCP: no stream sockets exist, so no TCP socket needs replies.
extern "C" void tcp_v4_ctl_init(void) {}
