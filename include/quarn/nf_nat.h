#pragma once
// Address translation of tracked connections: a connection's first packet
// decides its new addresses and ports, every later packet is rewritten.
#include <quarn/nf_conntrack_expect.h>

enum nat_manip_type { NAT_MANIP_SRC, NAT_MANIP_DST };

#define NAT_RANGE_MAP_IPS 0x1
#define NAT_RANGE_PROTO_SPECIFIED 0x2
#define NAT_RANGE_PROTO_RANDOM 0x4

// A translation request; also the range SNAT and DNAT rules carry.
struct nat_range {
	u32 flags;
	u32 min_ip, max_ip; // network order
	u16 min, max;       // ports or ICMP identifiers, network order
};
static_assert(sizeof(struct nat_range) == 16);

struct nat_multi_range {
	u32 rangesize; // must be 1
	struct nat_range range[1];
};
static_assert(sizeof(struct nat_multi_range) == 20);

struct seq_correction {
	u32 fix_pos;
	s16 delta_before;
	s16 delta_after;
};

struct nat_ext {
	struct hlist_node by_source_link;
	struct seq_correction seq_fix[CT_DIR_MAX];
	struct nf_conn *conn;
};

struct nf_nat_protocol {
	u32 protocol;
	struct module *owner;
	bool (*manip_pkt)(struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *tuple,
			  enum nat_manip_type type);
	bool (*in_range)(const struct conntrack_tuple *tuple, enum nat_manip_type type, const u16 *min,
			 const u16 *max);
	bool (*unique_tuple)(struct conntrack_tuple *tuple, const struct nat_range *range, enum nat_manip_type type,
			     const struct nf_conn *ct);
	void *unused[2];
};

static inline struct nat_ext *nfct_nat(const struct nf_conn *ct)
{
	return (struct nat_ext *)__nf_ct_ext_find(ct, NF_CT_EXT_NAT);
}

// Source manipulation at local input and post-routing, destination elsewhere.
static inline enum nat_manip_type nat_hook_manip(unsigned int hooknum)
{
	return hooknum == NF_INET_LOCAL_IN || hooknum == NF_INET_POST_ROUTING ? NAT_MANIP_SRC : NAT_MANIP_DST;
}
static inline bool nf_nat_initialized(const struct nf_conn *ct, enum nat_manip_type type)
{
	return nf_ct_test_bit(ct, type == NAT_MANIP_SRC ? CT_SRC_NAT_DONE_BIT : CT_DST_NAT_DONE_BIT);
}

EXTERN_C_BEGIN
extern struct nf_nat_protocol nat_unknown_protocol, nat_protocol_tcp, nat_protocol_udp, nat_protocol_icmp;
unsigned int nf_nat_setup_info(struct nf_conn *ct, const struct nat_range *range, enum nat_manip_type type);
unsigned int nf_nat_packet(struct nf_conn *ct, enum conntrack_info info, unsigned int hooknum, struct skbuff *skb);
int nf_nat_icmp_reply_translation(struct nf_conn *ct, enum conntrack_info info, unsigned int hooknum,
				  struct skbuff *skb);
bool nf_nat_used_tuple(const struct conntrack_tuple *tuple, const struct nf_conn *ignored);
int nf_nat_protocol_register(struct nf_nat_protocol *proto);
void nf_nat_protocol_unregister(struct nf_nat_protocol *proto);
struct nf_nat_protocol *nf_nat_proto_find_get(u8 protonum);
void nf_nat_proto_put(struct nf_nat_protocol *proto);
bool nf_nat_proto_in_range(const struct conntrack_tuple *tuple, enum nat_manip_type type, const u16 *min,
			   const u16 *max);
bool nf_nat_proto_unique_tuple(struct conntrack_tuple *tuple, const struct nat_range *range,
			       enum nat_manip_type type, const struct nf_conn *ct, u16 *rover);
// The one-round word hash of source/destination choices, and its scaled pick.
u32 nat_hash3(u32 a, u32 b, u32 c);
// Rewrites the packet at IPv4 header offset iphdroff towards target.
bool nat_manip_pkt(u16 proto, struct skbuff *skb, unsigned int iphdroff, const struct conntrack_tuple *target,
		   enum nat_manip_type type);
// Incremental one's-complement updates of a stored checksum.
void nat_csum_replace4(u16 *sum, u32 from, u32 to);
void nat_csum_replace2(u16 *sum, u16 from, u16 to);

int nf_nat_mangle_tcp_packet(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info,
			     unsigned int match_offset, unsigned int match_len, const char *rep_buffer,
			     unsigned int rep_len);
int nf_nat_mangle_udp_packet(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info,
			     unsigned int match_offset, unsigned int match_len, const char *rep_buffer,
			     unsigned int rep_len);
int nat_seq_adjust(struct skbuff *skb, struct nf_conn *ct, enum conntrack_info info);
void nf_nat_follow_master(struct nf_conn *ct, struct conntrack_expectation *exp);
EXTERN_C_END
