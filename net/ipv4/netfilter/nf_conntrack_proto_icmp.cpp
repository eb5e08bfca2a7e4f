// The ICMP tracker: requests and their replies as short connections, and
// error messages matched to the connection of the packet they quote.
#include <net/ip.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/nf_ipv4.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>

// Tracks ICMP requests and their replies as short connections keyed by type, code and identifier,
// and ties error messages to the connection they concern. icmp_error sorts packets: malformed ones
// and errors end there with a negative verdict, while other messages are left for tracking by
// tuple. For these, icmp_to_tuple and icmp_invert describe both directions, icmp_new admits a
// connection, and icmp_packet counts unanswered requests to decide when it ends. The record at the
// end hands these functions to the connection tracking core.
#define CT_ICMP_PROTO 1

// Kept in jiffies; the sysctl handler converts from and to seconds, so 30 * HZ reads as 30. The
// value may be written while packets are handled, hence the READ_ONCE in icmp_packet.
static unsigned int nf_ct_icmp_timeout = 30 * HZ;

// The reply type of each request type, plus one; 0: none.
static constexpr u8 icmp_invmap[19] = {9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 15, 14, 17, 16, 19, 18};

static bool icmp_may_start(u8 type) { return type == 8 || type == 13 || type == 15 || type == 17; }
static bool icmp_is_error(u8 type) { return type == 3 || type == 4 || type == 5 || type == 11 || type == 12; }

// Type and code share dst_port as two bytes and the identifier fills src_port, all in wire order.
// The sequence number is left out, so successive echo requests with one identifier belong to one
// connection. Fewer than 8 readable bytes give no tuple.
static bool icmp_to_tuple(const struct skbuff *skb, unsigned int dataoff, struct conntrack_tuple *tuple)
{
	u8 buf[8];
	auto h = (const u8 *)nf_ct_header_pointer(skb, dataoff, 8, buf);
	if (!h)
		return false;
	__builtin_memcpy(&tuple->dst_port, h, 2);
	__builtin_memcpy(&tuple->src_port, h + 4, 2);
	return true;
}

static bool icmp_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig)
{
	u8 type = conntrack_tuple_icmp_type(orig);
	// The range test must come first, since type can be as high as 255 and indexes a 19-entry
	// table. A zero entry, as for type 3, means there is no opposite message.
	if (type >= sizeof(icmp_invmap) || !icmp_invmap[type])
		return false;
	// The stored value is one too high so that 0 can mean none: echo request 8 finds 1 and gives
	// reply type 0, and type 0 finds 9 and gives 8.
	u8 tc[2] = {(u8)(icmp_invmap[type] - 1), conntrack_tuple_icmp_code(orig)};
	__builtin_memcpy(&inverse->dst_port, tc, 2);
	inverse->src_port = orig->src_port;
	return true;
}

static int icmp_print_tuple(struct seq_file *s, const struct conntrack_tuple *tuple)
{
	return seq_printf(s, "type=%u code=%u id=%u ", conntrack_tuple_icmp_type(tuple),
			  conntrack_tuple_icmp_code(tuple), __builtin_bswap16(tuple->src_port));
}

static int icmp_packet(struct nf_conn *ct, const struct skbuff *skb, unsigned int, enum conntrack_info info, int,
		       unsigned int)
{
	// Two requests and two replies take the count through 1, 2, 1, 0, and the last reply ends the
	// connection at once. A reply that leaves requests pending does not extend the timeout; a
	// further request does.
	if (info >= CT_IS_REPLY) {
		if (atomic_dec_and_test(&ct->proto_state.icmp_pending))
			nf_ct_kill_acct(ct, info, skb);
	} else {
		atomic_inc(&ct->proto_state.icmp_pending);
		nf_ct_refresh_acct(ct, info, skb, READ_ONCE(nf_ct_icmp_timeout));
	}
	return NF_ACCEPT;
}

static bool icmp_new(struct nf_conn *ct, const struct skbuff *skb, unsigned int)
{
	u8 type = conntrack_tuple_icmp_type(&ct->tuples[CT_DIR_ORIGINAL].tuple);
	// A reply seen without its request, such as type 0, opens no connection.
	if (!icmp_may_start(type))
		return false;
	// Starts at zero because icmp_packet adds one for each request.
	atomic_set(&ct->proto_state.icmp_pending, 0);
	return true;
}

// An error about a tracked packet travels as related to its connection.
static int icmp_error_message(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *info)
{
	struct conntrack_tuple orig, inner;
	// The quoted packet begins after the 8-byte ICMP header.
	if (!nf_ct_get_tuplepr(skb, dataoff + 8, NF_PF_INET, &orig))
		return -NF_ACCEPT;
	const struct conntrack_l4_tracker *l4 = __nf_ct_l4proto_find(NF_PF_INET, orig.protocol);
	// The error travels against the packet it quotes, so the inverse is looked up. If client C was
	// translated to N and the error quotes N to S, the inverse S to N is the reply tuple, and the
	// error becomes CT_RELATED_REPLY.
	if (!nf_ct_invert_tuple(&inner, &orig, &nf_conntrack_l3proto_ipv4, l4))
		return -NF_ACCEPT;
	struct conntrack_tuple_hash *h = nf_conntrack_find_get(&inner);
	if (!h)
		return -NF_ACCEPT;
	*info = h->tuple.direction == CT_DIR_REPLY ? CT_RELATED_REPLY : CT_RELATED;
	// The reference gained by the look-up stays with skb, so it is not dropped here.
	skb->ct_entry = nf_ct_tuplehash_to_ctrack(h);
	skb->ct_info = *info;
	return -NF_ACCEPT;
}

static int icmp_error(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *info, int family,
		      unsigned int hooknum)
{
	u8 buf[8];
	auto h = (const u8 *)nf_ct_header_pointer(skb, dataoff, 8, buf);
	if (!h) {
		nf_ct_log_invalid_packet(CT_ICMP_PROTO, family, skb, "nf_ct_icmp: short packet ");
		return -NF_ACCEPT;
	}
	// ICMP has no pseudo-header, hence protocol 0.
	if (READ_ONCE(nf_conntrack_checksum) && hooknum == NF_INET_PRE_ROUTING && nf_ip_checksum(skb, hooknum, dataoff, 0)) {
		nf_ct_log_invalid_packet(CT_ICMP_PROTO, family, skb, "nf_ct_icmp: bad HW ICMP checksum ");
		return -NF_ACCEPT;
	}
	// 18 is the last type icmp_invmap covers.
	if (h[0] > 18) {
		nf_ct_log_invalid_packet(CT_ICMP_PROTO, family, skb, "nf_ct_icmp: invalid ICMP type ");
		return -NF_ACCEPT;
	}
	if (!icmp_is_error(h[0]))
		return NF_ACCEPT;
	return icmp_error_message(skb, dataoff, info);
}

static struct ctl_table_header *icmp_sysctl_header;
static struct ctl_table icmp_sysctl_table[] = {
	{.procname = "nf_conntrack_icmp_timeout", .data = &nf_ct_icmp_timeout, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

EXTERN_C_BEGIN
struct conntrack_l4_tracker nf_conntrack_l4proto_icmp = {
	.l3_family = NF_PF_INET,
	.l4_protocol = CT_ICMP_PROTO,
	.packet_to_tuple = icmp_to_tuple,
	.invert_tuple = icmp_invert,
	.packet = icmp_packet,
	.new_conn = icmp_new,
	.error = icmp_error,
	.print_tuple = icmp_print_tuple,
	.ctl_table_header = &icmp_sysctl_header,
	.ctl_table = icmp_sysctl_table,
	.name = "icmp",
};
EXPORT_SYMBOL(nf_conntrack_l4proto_icmp);
EXTERN_C_END
