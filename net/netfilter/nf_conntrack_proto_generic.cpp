// The trackers that stand in for every family and protocol nobody claimed:
// no addresses, no ports, one long timeout.
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/nf_conntrack_tracker.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>

// Supplies callbacks that fill a tuple with zero addresses and ports without looking at the
// packet, so inverting one gives the same zeros back. The layer 4 tracker accepts each packet and
// restarts the connection's timer from one timeout. That timeout is the only state here, shared
// between the packet path and its sysctl row.
static unsigned int nf_conntrack_generic_timeout = 600 * HZ;

static bool generic_l3_to_tuple(const struct skbuff *, unsigned int, struct conntrack_tuple *tuple)
{
	memset(&tuple->src_addr, 0, sizeof(tuple->src_addr));
	memset(&tuple->dst_addr, 0, sizeof(tuple->dst_addr));
	return true;
}

static bool generic_l3_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *)
{
	memset(&inverse->src_addr, 0, sizeof(inverse->src_addr));
	memset(&inverse->dst_addr, 0, sizeof(inverse->dst_addr));
	return true;
}

// Prints nothing; the 0 also tells a caller that stops on a nonzero answer, as the /proc listing
// does, to carry on with the line.
static int generic_print_tuple(struct seq_file *, const struct conntrack_tuple *) { return 0; }

// Never tracked: nf_conntrack_in counts the packet and accepts it.
static int generic_get_l4(const struct skbuff *, unsigned int, unsigned int *, u8 *) { return -NF_ACCEPT; }

static bool generic_l4_to_tuple(const struct skbuff *, unsigned int, struct conntrack_tuple *tuple)
{
	tuple->src_port = 0;
	tuple->dst_port = 0;
	return true;
}

static bool generic_l4_invert(struct conntrack_tuple *inverse, const struct conntrack_tuple *)
{
	// Plain zeros match what generic_l4_to_tuple writes, so both directions of a flow carry equal
	// ports.
	inverse->src_port = 0;
	inverse->dst_port = 0;
	return true;
}

static int generic_packet(struct nf_conn *ct, const struct skbuff *skb, unsigned int, enum conntrack_info info, int,
			  unsigned int)
{
	// The sysctl handler can change the timeout at any moment and no lock is taken, hence the
	// single READ_ONCE load.
	nf_ct_refresh_acct(ct, info, skb, READ_ONCE(nf_conntrack_generic_timeout));
	return NF_ACCEPT;
}

static bool generic_new(struct nf_conn *, const struct skbuff *, unsigned int) { return true; }

static struct ctl_table_header *generic_sysctl_header;
// The value is kept in jiffies and shown in seconds, so the default reads as 600. The empty row
// ends the table.
static struct ctl_table generic_sysctl_table[] = {
	{.procname = "nf_conntrack_generic_timeout", .data = &nf_conntrack_generic_timeout,
	 .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_dointvec_jiffies},
	{},
};

EXTERN_C_BEGIN
struct conntrack_l3_tracker nf_conntrack_l3proto_generic = {
	.l3_family = 0,
	.name = "unknown",
	.packet_to_tuple = generic_l3_to_tuple,
	.invert_tuple = generic_l3_invert,
	.print_tuple = generic_print_tuple,
	.get_l4_protocol = generic_get_l4,
};
EXPORT_SYMBOL(nf_conntrack_l3proto_generic);

struct conntrack_l4_tracker conntrack_l4_generic = {
	.l3_family = 0,
	.l4_protocol = 0,
	.packet_to_tuple = generic_l4_to_tuple,
	.invert_tuple = generic_l4_invert,
	.packet = generic_packet,
	.new_conn = generic_new,
	.print_tuple = generic_print_tuple,
	.ctl_table_header = &generic_sysctl_header,
	.ctl_table = generic_sysctl_table,
	.name = "unknown",
};
EXTERN_C_END
