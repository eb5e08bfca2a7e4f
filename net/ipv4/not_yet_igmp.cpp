// Stand-in for the sockets' multicast source filters, until they land:
// without filters every source is admitted.
#include <net/igmp.h>

extern "C" int ip_mc_source_allowed(struct sock *sk, u32 local, u32 source, int ifindex) { return 1; }
