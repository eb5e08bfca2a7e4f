// Stand-ins for the packet path until it is built: no protocol handlers,
// pending datagrams refused, no options echoed and no fragment queues.
#include <net/ip.h>
#include <net/protocol.h>
#include <quarn/errno.h>

EXTERN_C_BEGIN
const struct inet_protocol *inet_protocol_table[256];

int ip_append_pending(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		      struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags)
{
	return -ENOBUFS;
}
int ip_push_pending(struct sock *sk) { return 0; }
void ip_flush_pending(struct sock *sk) {}
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb)
{
	dopt->opt_len = 0;
	return 0;
}
u32 ip_options_timestamp(void) { return 0; }
void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}
int ip_frag_nqueues(struct net_namespace *net) { return 0; }
int ip_frag_mem(struct net_namespace *net) { return 0; }
EXTERN_C_END
