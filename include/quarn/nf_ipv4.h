#pragma once
// IPv4's services to filtering and its connection tracking.
#include <net/ip.h>
#include <quarn/nf_conntrack.h>
#include <quarn/nf_conntrack_expect.h>

struct skbuff;

EXTERN_C_BEGIN
// 0 when the checksum is correct or need not be checked.
u16 nf_ip_checksum(struct skbuff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
// 0, or -1 when the packet could not be re-routed (the caller drops it).
int ip_route_me_harder(struct skbuff *skb, unsigned int addr_type);
void need_ipv4_conntrack(void);
extern struct conntrack_l3_tracker nf_conntrack_l3proto_ipv4;
extern struct conntrack_l4_tracker nf_conntrack_l4proto_icmp;
// Published by address translation: 0 when the sequence adjustment failed.
extern int (*nf_nat_seq_adjust_hook)(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info);
EXTERN_C_END

// Connection tracking's hooks, for address translation's hook plans.
unsigned int ipv4_ct_reassemble_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				     const struct netdevice *, nf_okfn_t);
unsigned int ipv4_ct_input_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				const struct netdevice *, nf_okfn_t);
unsigned int ipv4_ct_local_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				const struct netdevice *, nf_okfn_t);
unsigned int ipv4_ct_confirm_hook(unsigned int hooknum, struct skbuff *skb, const struct netdevice *,
				  const struct netdevice *, nf_okfn_t);
// Whole packets pass reassembly untouched.
static inline bool ipv4_ct_whole(const struct skbuff *skb)
{
	return !(ip_hdr(skb)->frag_off & __builtin_bswap16(IP_MF | IP_OFFSET));
}
// A local packet too short to track is accepted with a warning.
static inline bool ipv4_ct_local_trackable(const struct skbuff *skb)
{
	return skb->len >= sizeof(struct iphdr) && ip_hdrlen(skb) >= sizeof(struct iphdr);
}
// The confirmation hook's answer is a plain accept without its body: no
// connection, or a confirmed one whose helper (if any) is not due.
static inline bool ipv4_ct_confirm_passes(const struct skbuff *skb)
{
	enum conntrack_info info;
	const struct nf_conn *ct = nf_ct_get(skb, &info);
	if (!ct)
		return true;
	if (!nf_ct_is_confirmed(ct))
		return false;
	if (info == CT_RELATED_REPLY)
		return true;
	const struct conntrack_help *help = nfct_help(ct);
	return !help || !rcu_dereference(help->helper);
}
// Reassembly and tracking at pre-routing, then at local output; confirmation
// at post-routing, then at local input.
#define IPV4_CT_HOOKS 6
extern struct netfilter_hook ipv4_conntrack_ops[IPV4_CT_HOOKS];

// Registers the IPv4 services record; IPv4 connection tracking's start-up.
int nf_ipv4_family_init(void);
