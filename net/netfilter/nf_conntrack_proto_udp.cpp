// The UDP tracker: ports, header checks, and a timeout that grows once
// the flow was answered.
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/nf_conntrack_expect.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include "nf_conntrack_internal.h"

// Tracks UDP flows by their port pair alone, since the protocol has no connection state of its
// own. udp_conntrack_error vets the header's length and checksum, udp_to_tuple and udp_invert
// build the keys for the two directions, and any first packet may open a flow. Verdict and timer
// work is handed to conntrack_udp_packet. The two timeouts can be changed through sysctl, and one
// set of callbacks serves both address families.
#define CT_UDP_PROTO 17

unsigned int nf_conntrack_udp_timeout = 30 * HZ;
unsigned int nf_conntrack_udp_timeout_stream = 180 * HZ;

static inline u16 ntoh16(u16 v) { return __builtin_bswap16(v); }

static bool udp_to_tuple(const struct skbuff *skb, unsigned int dataoff, struct conntrack_tuple *tuple)
{
	u8 buf[8];
	auto hdr = (const u8 *)nf_ct_header_pointer(skb, dataoff, 8, buf);
	if (!hdr)
		return false;
	// The ports stay in network byte order in the tuple; udp_print_tuple swaps them for display.
	__builtin_memcpy(&tuple->src_port, hdr, 2);
	__builtin_memcpy(&tuple->dst_port, hdr + 2, 2);
	return true;
}

static bool udp_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig)
{
	inverse->src_port = orig->dst_port;
	inverse->dst_port = orig->src_port;
	return true;
}

static int udp_print_tuple(struct seq_file *s, const struct conntrack_tuple *tuple)
{
	return seq_printf(s, "sport=%hu dport=%hu ", ntoh16(tuple->src_port), ntoh16(tuple->dst_port));
}

static int udp_conntrack_packet(struct nf_conn *ct, const struct skbuff *skb, unsigned int, enum conntrack_info info,
				int, unsigned int)
{
	return conntrack_udp_packet(ct, skb, info);
}

// UDP has no opening handshake to insist on, so no first packet is refused here.
static bool udp_new(struct nf_conn *, const struct skbuff *, unsigned int) { return true; }

static int udp_conntrack_error(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *, int family,
			       unsigned int hooknum)
{
	u8 buf[8];
	auto hdr = (const u8 *)nf_ct_header_pointer(skb, dataoff, 8, buf);
	if (!hdr) {
		nf_ct_log_invalid_packet(CT_UDP_PROTO, family, skb, "nf_ct_udp: short packet ");
		return -NF_ACCEPT;
	}
	unsigned int udplen = skb->len - dataoff;
	// The length field covers header and data: bytes 0x00 0x1c give 28, which is 8 of header and
	// 20 of data. A value below the bytes present is accepted, so trailing padding does no harm,
	// but one above them or under 8 is malformed.
	unsigned int len = (unsigned int)hdr[4] << 8 | hdr[5];
	if (len > udplen || len < 8) {
		nf_ct_log_invalid_packet(CT_UDP_PROTO, family, skb, "nf_ct_udp: truncated/malformed packet ");
		return -NF_ACCEPT;
	}
	// A checksum field of zero means the sender computed none, so there is nothing to verify.
	if (!hdr[6] && !hdr[7])
		return NF_ACCEPT;
	// Only input is checked: output skips the call.
	if (hooknum == NF_INET_PRE_ROUTING && nf_ct_checksum_due(family, hooknum) &&
	    nf_ct_checksum(skb, family, dataoff, CT_UDP_PROTO)) {
		nf_ct_log_invalid_packet(CT_UDP_PROTO, family, skb, "nf_ct_udp: bad UDP checksum ");
		return -NF_ACCEPT;
	}
	return NF_ACCEPT;
}

static unsigned int udp_sysctl_users;
static struct ctl_table_header *udp_sysctl_header;
// Both values are held in jiffies and appear in seconds, 30 and 180 by default. The empty row ends
// the table.
static struct ctl_table udp_sysctl_table[] = {
	{.procname = "nf_conntrack_udp_timeout", .data = &nf_conntrack_udp_timeout, .maxlen = sizeof(unsigned int),
	 .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{.procname = "nf_conntrack_udp_timeout_stream", .data = &nf_conntrack_udp_timeout_stream,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

// The two trackers share the sysctl table, header and user counter, so a changed timeout holds for
// both families. No print_state is given, so the /proc listing shows no state name for UDP.
#define UDP_TRACKER(fam)                                                                                       \
	{                                                                                                      \
		.l3_family = fam, .l4_protocol = CT_UDP_PROTO, .packet_to_tuple = udp_to_tuple,                \
		.invert_tuple = udp_invert, .packet = udp_conntrack_packet, .new_conn = udp_new,              \
		.error = udp_conntrack_error, .print_tuple = udp_print_tuple,                                  \
		.ctl_table_header = &udp_sysctl_header, .ctl_table = udp_sysctl_table,                         \
		.ctl_table_users = &udp_sysctl_users, .name = "udp",                                           \
	}

EXTERN_C_BEGIN
struct conntrack_l4_tracker nf_conntrack_l4proto_udp4 = UDP_TRACKER(2);
EXPORT_SYMBOL(nf_conntrack_l4proto_udp4);
struct conntrack_l4_tracker nf_conntrack_l4proto_udp6 = UDP_TRACKER(10);
EXPORT_SYMBOL(nf_conntrack_l4proto_udp6);
EXTERN_C_END
