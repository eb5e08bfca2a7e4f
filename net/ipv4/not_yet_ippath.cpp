// Stand-ins for the packet path's pending-datagram service and protocol
// table, until they land: nothing is ever collected or sent.
#include <net/ip.h>
#include <net/protocol.h>
#include <quarn/errno.h>

extern "C" {
int ip_append_pending(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		      struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags)
{
	return -ENETUNREACH;
}
int ip_append_pending_page(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	return -EOPNOTSUPP;
}
int ip_push_pending(struct sock *sk) { return 0; }
void ip_flush_pending(struct sock *sk) {}
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) { return -EFAULT; }
int inet_add_protocol(const struct inet_protocol *prot, unsigned char protocol) { return 0; }
}
