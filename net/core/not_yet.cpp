// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <quarn/errno.h>
#include <quarn/skbuff.h>
#include <quarn/string.h>

extern "C" {
// Routes and tracked connections: none exist yet, so no buffer carries one.
void dst_hold(struct dst *dst) {}
void dst_release(struct dst *dst) {}
void nf_conntrack_get(struct nf_conn *ct) {}
void nf_conntrack_put(struct nf_conn *ct) {}
// Copying out of a buffer (packet buffer data access): only the headroom
// and the linear part can be read until the walk over fragments is built.
int skb_copy_bits(const struct skbuff *skb, int offset, void *to, int count)
{
	long start = (long)(skb->data - skb->head) + offset;
	if (count < 0 || start < 0 || (long)offset + count > (long)skb_linear_len(skb))
		return -EFAULT;
	memcpy(to, skb->data + offset, (size_t)count);
	return 0;
}
// Option memory of a socket (socket memory accounting): the budget net.core
// shows until the accounting that spends it is built.
int sysctl_optmem_max = 20480;
} // extern "C"
