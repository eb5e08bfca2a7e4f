// Stand-ins for the packet path (receive, output, options, fragments),
// until its code lands; each does what the family needs of it to start.
#include <net/inet_sock.h>
#include <net/igmp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/route.h>
#include <quarn/errno.h>
#include <quarn/skbuff.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>

extern "C" {

// The handler table: kept, so the family's registrations are visible.
const struct inet_protocol *inet_protocol_table[256];
int inet_add_protocol(const struct inet_protocol *prot, unsigned char protocol)
{
	if (inet_protocol_table[protocol])
		return -1;
	inet_protocol_table[protocol] = prot;
	return 0;
}
int inet_del_protocol(const struct inet_protocol *prot, unsigned char protocol)
{
	if (inet_protocol_table[protocol] != prot)
		return -1;
	inet_protocol_table[protocol] = nullptr;
	return 0;
}

// IP start-up: the route side starts on its own and the multicast files
// are made; no packet type, so nothing arrives.
void ip_init(void) { (void)igmp_mc_proc_init(); }
void ipv4_frags_init(void) {}
void ip_packet_type_register(void) {}



// Options: kept as given, unparsed.
int ip_options_from_kernel(struct net_namespace *net, struct ip_opts **optp, unsigned char *data, int optlen)
{
	auto *opt = (struct ip_opts *)kzalloc(sizeof(struct ip_opts) + ((optlen + 3) & ~3), GFP_KERNEL);
	if (!opt)
		return -ENOMEM;
	memcpy(ip_opts_data(opt), data, (size_t)optlen);
	opt->opt_len = (u8)((optlen + 3) & ~3);
	kfree(*optp);
	*optp = opt;
	return 0;
}
int ip_options_from_user(struct net_namespace *net, struct ip_opts **optp, const unsigned char *data, int optlen)
{
	unsigned char buf[MAX_IPOPTLEN];
	if (optlen > MAX_IPOPTLEN || optlen < 0)
		return -EINVAL;
	if (optlen && copy_from_user(buf, data, (unsigned long)optlen))
		return -EFAULT;
	if (optlen == 0) {
		kfree(*optp);
		*optp = nullptr;
		return 0;
	}
	return ip_options_from_kernel(net, optp, buf, optlen);
}
void ip_options_restore_user(struct ip_opts *opt) {}
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb) { return -EINVAL; }

// Output: nothing leaves yet.
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb) { return -EFAULT; }
int ip_append_pending(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		      struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags)
{
	return -ENETUNREACH;
}
int ip_push_pending(struct sock *sk) { return 0; }
void ip_flush_pending(struct sock *sk) {}
int ip_local_out(struct skbuff *skb)
{
	kfree_skb(skb);
	return -ENETUNREACH;
}

} // extern "C"
