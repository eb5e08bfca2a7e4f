// Stand-ins for the packet path's route operations until it lands: routes
// made here discard what they are given.
#include <net/ip.h>
#include <quarn/skbuff.h>

extern "C" {
int ip_deliver_local(struct skbuff *skb) { kfree_skb(skb); return 0; }
int ip_forward(struct skbuff *skb) { kfree_skb(skb); return 0; }
int ip_unicast_output(struct skbuff *skb) { kfree_skb(skb); return 0; }
int ip_multicast_output(struct skbuff *skb) { kfree_skb(skb); return 0; }
int ip_local_output(struct skbuff *skb) { kfree_skb(skb); return 0; }
}
