#pragma once
// IPv4's services to filtering and its connection tracking.
#include <quarn/nf_conntrack.h>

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

// Registers the IPv4 services record; IPv4 connection tracking's start-up.
int nf_ipv4_family_init(void);
