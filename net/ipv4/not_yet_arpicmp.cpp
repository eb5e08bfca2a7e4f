// Stand-ins for ICMP; its own code replaces them.
#include <net/icmp.h>

extern "C" {
// No ICMP sender yet: errors go unreported.
void icmp_send(struct skbuff *skb, int type, int code, u32 info) {}
void icmp_count_out_type(struct net_namespace *net, int type) {}
} // extern "C"
