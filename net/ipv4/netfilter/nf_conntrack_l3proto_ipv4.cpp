// IPv4 connection tracking: the family's layer-3 tracker, the six hooks
// that reassemble, track, help and confirm, and the original-destination
// socket option.
#include <net/inet_sock.h>
#include <net/ip.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/nf_ipv4.h>
#include <quarn/printk.h>
#include <quarn/seq_file.h>
#include <quarn/sock.h>
#include <quarn/string.h>

// Defined ahead of moduleparam.h so that the header takes this prefix; the parameter below becomes
// nf_conntrack_ipv4.hashsize.
#define MODULE_PARAM_PREFIX "nf_conntrack_ipv4."
#include <quarn/moduleparam.h>

#define SO_ORIGINAL_DST 80

module_param_call(hashsize, nf_conntrack_set_hashsize, param_get_uint, &nf_conntrack_htable_size, 0600);

EXTERN_C_BEGIN
int (*nf_nat_seq_adjust_hook)(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info);
EXPORT_SYMBOL(nf_nat_seq_adjust_hook);
// The body is empty because only the reference counts: code that calls this symbol cannot be
// linked or loaded without the tracker.
void need_ipv4_conntrack(void) {}
EXPORT_SYMBOL(need_ipv4_conntrack);
EXTERN_C_END

static bool ipv4_to_tuple(const struct skbuff *skb, unsigned int nhoff, struct conntrack_tuple *tuple)
{
	u32 buf[2];
	// The source address is at byte 12 of the IPv4 header and the destination at 16, so one 8-byte
	// read gets both. buf is there for a header that cannot be read in place.
	auto ap = (const u32 *)nf_ct_header_pointer(skb, nhoff + 12, 8, buf);
	if (!ap)
		return false;
	__builtin_memcpy(&tuple->src_addr.ip, &ap[0], 4);
	__builtin_memcpy(&tuple->dst_addr.ip, &ap[1], 4);
	return true;
}

static bool ipv4_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig)
{
	inverse->src_addr.ip = orig->dst_addr.ip;
	inverse->dst_addr.ip = orig->src_addr.ip;
	return true;
}

static int ipv4_print_tuple(struct seq_file *s, const struct conntrack_tuple *tuple)
{
	// Addresses stay in network order, so their bytes print from first to last without a swap on
	// either kind of host.
	const u8 *sa = tuple->src_addr.bytes, *da = tuple->dst_addr.bytes;
	return seq_printf(s, "src=%u.%u.%u.%u dst=%u.%u.%u.%u ", sa[0], sa[1], sa[2], sa[3], da[0], da[1], da[2], da[3]);
}

// Finds where the transport header starts: with nhoff 14 and ihl 5 it is at 14 + 5 * 4 = 34. The
// outputs are written only on success.
static int ipv4_get_l4proto(const struct skbuff *skb, unsigned int nhoff, unsigned int *dataoff, u8 *protonum)
{
	struct iphdr buf;
	auto iph = (const struct iphdr *)nf_ct_header_pointer(skb, nhoff, sizeof(buf), &buf);
	if (!iph)
		return -NF_DROP;
	// Only the offset bits count here. A first fragment (0x2000, more to come) passes, while
	// 0x2001 starts 8 bytes in and has no transport header to track.
	if (__builtin_bswap16(iph->frag_off) & IP_OFFSET)
		return -NF_DROP;
	*dataoff = nhoff + iph->ihl * 4u;
	*protonum = iph->protocol;
	return NF_ACCEPT;
}

EXTERN_C_BEGIN
struct conntrack_l3_tracker nf_conntrack_l3proto_ipv4 = {
	.l3_family = NF_PF_INET,
	.name = "ipv4",
	.packet_to_tuple = ipv4_to_tuple,
	.invert_tuple = ipv4_invert,
	.print_tuple = ipv4_print_tuple,
	.get_l4_protocol = ipv4_get_l4proto,
};
EXPORT_SYMBOL(nf_conntrack_l3proto_ipv4);
EXTERN_C_END

unsigned int ipv4_ct_reassemble_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
					    const struct netdevice *, nf_okfn_t)
{
	if (ipv4_ct_whole(skb))
		return NF_ACCEPT;
	// The owner's accounting ends before the buffer may wait in a fragment queue. Clearing both
	// fields keeps the destructor from running again when the buffer is freed.
	if (skb->destructor)
		skb->destructor(skb);
	skb->destructor = nullptr;
	skb->sk = nullptr;
	// Local output can run in process context, while the fragment queues are also used from
	// softirqs on the same processor.
	local_bh_disable();
	// Separate users keep incoming fragments from being joined with outgoing ones.
	int err = ip_defrag(skb, hooknum == NF_INET_PRE_ROUTING ? IP_DEFRAG_CONNTRACK_IN : IP_DEFRAG_CONNTRACK_OUT);
	local_bh_enable();
	// ip_defrag has queued or freed the buffer by now, so neither this hook nor its caller may
	// touch it again.
	if (err)
		return NF_STOLEN;
	// The joined datagram has a new total length and fragment field, so the first fragment's
	// checksum no longer holds.
	ip_send_check(ip_hdr(skb));
	return NF_ACCEPT;
}

unsigned int ipv4_ct_input_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				       const struct netdevice *, nf_okfn_t)
{
	return nf_ct_in(NF_PF_INET, hooknum, skb);
}

unsigned int ipv4_ct_local_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				       const struct netdevice *, nf_okfn_t)
{
	// A packet that fails this test is let through untracked, not dropped; the message is rate
	// limited.
	if (!ipv4_ct_local_trackable(skb)) {
		if (net_ratelimit())
			printk("ipt_hook: happy cracking.\n");
		return NF_ACCEPT;
	}
	return nf_ct_in(NF_PF_INET, hooknum, skb);
}

// Confirmation of a packet that has a connection.
static unsigned int ipv4_ct_confirm(struct skbuff *skb, struct nf_conn *ct)
{
	// Confirming is done once per connection, so later packets of a confirmed one leave here, as
	// do those of a dying one.
	if (nf_ct_is_confirmed(ct) || nf_ct_is_dying(ct))
		return NF_ACCEPT;
	return __nf_conntrack_confirm(skb);
}

// A helped connection's helper sees the packet before it is confirmed.
static noinline unsigned int ipv4_ct_help_and_confirm(struct skbuff *skb, struct nf_conn *ct,
						      struct conntrack_helper *helper, enum conntrack_info info)
{
	// The helper is given the offset of the transport header. Any verdict but NF_ACCEPT ends the
	// work here, leaving the connection unconfirmed by this packet.
	unsigned int ret = (unsigned int)helper->help(skb, nf_ct_network_offset(skb) + ip_hdrlen(skb), ct, info);
	if (ret != NF_ACCEPT)
		return ret;
	// A connection marked for sequence adjustment must not send a packet on unadjusted, so a
	// missing hook drops it just as a failed adjustment does.
	if (nf_ct_test_bit(ct, CT_SEQ_ADJUST_BIT)) {
		auto adjust = rcu_dereference(nf_nat_seq_adjust_hook);
		if (!adjust || !adjust(skb, ct, info))
			return NF_DROP;
	}
	return ipv4_ct_confirm(skb, ct);
}

unsigned int ipv4_ct_confirm_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
					 const struct netdevice *, nf_okfn_t)
{
	// The code below uses ct without a null test, so packets without a connection have to leave
	// here.
	if (ipv4_ct_confirm_passes(skb))
		return NF_ACCEPT;
	enum conntrack_info info;
	struct nf_conn *ct = nf_ct_get(skb, &info);
	if (info != CT_RELATED_REPLY) {
		struct conntrack_help *help = nfct_help(ct);
		// The helper pointer is read once and passed on, so the test and the call see the same
		// helper.
		if (struct conntrack_helper *helper = help ? rcu_dereference(help->helper) : nullptr)
			return ipv4_ct_help_and_confirm(skb, ct, helper, info);
	}
	return ipv4_ct_confirm(skb, ct);
}

// Lower priorities run first: at -400 fragments are joined, so tracking at -200 sees whole
// datagrams. Confirmation has the highest possible value, so a packet dropped by an earlier hook
// does not get its connection confirmed.
struct netfilter_hook ipv4_conntrack_ops[IPV4_CT_HOOKS] = {
	{.hook = ipv4_ct_reassemble_hook, .family = NF_PF_INET, .hook_number = NF_INET_PRE_ROUTING, .priority = -400},
	{.hook = ipv4_ct_input_hook, .family = NF_PF_INET, .hook_number = NF_INET_PRE_ROUTING, .priority = -200},
	{.hook = ipv4_ct_reassemble_hook, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_OUT, .priority = -400},
	{.hook = ipv4_ct_local_hook, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_OUT, .priority = -200},
	{.hook = ipv4_ct_confirm_hook, .family = NF_PF_INET, .hook_number = NF_INET_POST_ROUTING,
	 .priority = 2147483647},
	{.hook = ipv4_ct_confirm_hook, .family = NF_PF_INET, .hook_number = NF_INET_LOCAL_IN, .priority = 2147483647},
};

struct ipv4_sockaddr {
	u16 family;
	u16 port;
	u32 addr;
	u8 zero[8];
};
// The caller reads these bytes as an IPv4 socket address, so the layout must stay at 16 bytes.
static_assert(sizeof(struct ipv4_sockaddr) == 16);

// The destination a TCP socket's connection had before translation.
static int getorigdst(struct sock *sk, int optval, user_inout<char> user, int *len)
{
	// The tuple is the connection as this socket sends on it. If a client at port 40000 connects
	// to port 80 and is redirected to 8080, the accepted socket gives 8080 to 40000, which is the
	// reply direction; the original direction still holds port 80.
	const struct inet_sock_part *inet = inet_sk(sk);
	struct conntrack_tuple tuple = {};
	tuple.src_addr.ip = inet->bound_addr;
	tuple.src_port = inet->source_port;
	tuple.dst_addr.ip = inet->dest_addr;
	tuple.dst_port = inet->dest_port;
	tuple.family = NF_PF_INET;
	tuple.protocol = 6;
	if (strcmp(sk->prot->name, "TCP"))
		return -ENOPROTOOPT;
	// The cast keeps the comparison signed, so a negative length is refused too.
	if (*len < (int)sizeof(struct ipv4_sockaddr))
		return -EINVAL;
	// A hit comes with a reference on the connection, which nf_ct_put must give back.
	struct conntrack_tuple_hash *h = nf_conntrack_find_get(&tuple);
	if (!h)
		return -ENOENT;
	struct nf_conn *ct = nf_ct_tuplehash_to_ctrack(h);
	struct ipv4_sockaddr sin = {};
	sin.family = NF_PF_INET;
	sin.port = ct->tuples[CT_DIR_ORIGINAL].tuple.dst_port;
	sin.addr = ct->tuples[CT_DIR_ORIGINAL].tuple.dst_addr.ip;
	// What is needed is already in sin, so the reference goes before the copy and a fault there
	// cannot leak it.
	nf_ct_put(ct);
	return copy_to(user, (const char *)&sin, sizeof(sin));
}

static struct netfilter_sockopt so_getorigdst = {
	.family = NF_PF_INET,
	.get_min = SO_ORIGINAL_DST,
	.get_max = SO_ORIGINAL_DST + 1,
	.get = getorigdst,
};

// Each step's failure undoes the earlier ones.
static int __init nf_conntrack_l3proto_ipv4_init(void)
{
	if (int err = nf_ipv4_family_init(); err)
		return err;
	need_conntrack();
	int ret = nf_register_sockopt(&so_getorigdst);
	if (ret < 0) {
		printk(KERN_ERR "Unable to register netfilter socket option\n");
		return ret;
	}
	if ((ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_tcp4)) < 0) {
		printk("nf_conntrack_ipv4: can't register tcp.\n");
		goto err_sockopt;
	}
	if ((ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_udp4)) < 0) {
		printk("nf_conntrack_ipv4: can't register udp.\n");
		goto err_tcp;
	}
	if ((ret = nf_conntrack_l4proto_register(&nf_conntrack_l4proto_icmp)) < 0) {
		printk("nf_conntrack_ipv4: can't register icmp.\n");
		goto err_udp;
	}
	WRITE_ONCE(nf_ct_ipv4_inline_tracker, &nf_conntrack_l3proto_ipv4);
	if ((ret = nf_conntrack_l3proto_register(&nf_conntrack_l3proto_ipv4)) < 0) {
		printk("nf_conntrack_ipv4: can't register ipv4\n");
		goto err_icmp;
	}
	// Hooks come last, so no packet reaches them before the trackers are registered.
	if ((ret = nf_register_hooks(ipv4_conntrack_ops, ARRAY_SIZE(ipv4_conntrack_ops))) < 0) {
		printk("nf_conntrack_ipv4: can't register hooks.\n");
		goto err_ipv4;
	}
	return 0;
// The labels fall through in reverse order of registration. If UDP fails, the jump to err_tcp
// removes TCP and then the socket option.
err_ipv4:
	nf_conntrack_l3proto_unregister(&nf_conntrack_l3proto_ipv4);
err_icmp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_icmp);
err_udp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
err_tcp:
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
err_sockopt:
	nf_unregister_sockopt(&so_getorigdst);
	return ret;
}
fs_initcall(nf_conntrack_l3proto_ipv4_init);

// The start-up's counterpart, for a build that can remove the tracker;
// the built-in one never runs it.
[[maybe_unused]] static void nf_conntrack_l3proto_ipv4_fini(void)
{
	synchronize_net();
	// Hooks go before the trackers they depend on, the reverse of start-up.
	nf_unregister_hooks(ipv4_conntrack_ops, ARRAY_SIZE(ipv4_conntrack_ops));
	nf_conntrack_l3proto_unregister(&nf_conntrack_l3proto_ipv4);
	WRITE_ONCE(nf_ct_ipv4_inline_tracker, nullptr);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_icmp);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_udp4);
	nf_conntrack_l4proto_unregister(&nf_conntrack_l4proto_tcp4);
	nf_unregister_sockopt(&so_getorigdst);
}
