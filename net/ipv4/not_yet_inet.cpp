// Stand-ins for raw sockets and the socket options; the socket family's
// own code replaces them.
#include <net/inet_sock.h>
#include <net/raw.h>
#include <quarn/skbuff.h>
#include <quarn/spinlock.h>

extern "C" {
// No raw sockets yet: nobody takes copies.
int raw_deliver_copies(struct skbuff *skb, int protocol) { return 0; }
int raw_receive(struct sock *sk, struct skbuff *skb)
{
	kfree_skb(skb);
	return 0;
}
void ip_queue_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info) {}
struct ip_ra_chain *ip_ra_chain;
DEFINE_IRQ_RWLOCK(ip_ra_lock);
} // extern "C"

#include <net/ip.h>
#include <quarn/init.h>

// The family's start-up, until it runs these in its own order.
static int inet_init_stand_in(void)
{
	ipv4_frags_init();     // fragment reassembly
	ip_packet_type_register(); // last: packets of type 0x0800 reach IPv4
	return 0;
}
fs_initcall(inet_init_stand_in);
