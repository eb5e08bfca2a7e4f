// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/inetdevice.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <quarn/errno.h>
#include "af_inet_internal.h"
#include "fib_lookup.h"
#include "ipv4_internal.h"

extern "C" {



} // extern "C"

#include "proc_tables.h"
extern "C" {
// TCP is not registered with the family yet: no sockets of it exist.
struct tcp_usage tcp_usage_of(struct net_namespace *net) { return {}; }
}
// TCP: no stream sockets exist, so nothing listens and no TCP socket
// needs replies or a /proc file.
extern "C" {
int inet_csk_listen_start(struct sock *sk, int backlog) { return -EOPNOTSUPP; }
void tcp_v4_ctl_init(void) {}
int tcp4_proc_setup(void) { return 0; }
void tcp4_proc_exit(void) {}
} // extern "C"
