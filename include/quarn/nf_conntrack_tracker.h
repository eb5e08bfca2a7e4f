#pragma once
// Protocol trackers: a layer-3 tracker per family extracts and swaps
// addresses, a layer-4 tracker per (family, protocol) ports, judges packets
// and picks timeouts. Unclaimed slots hold the generic trackers.
#include <quarn/nf_conntrack.h>

struct seq_file;
struct ctl_table;
struct ctl_table_header;
struct ctl_path;
struct module;

struct conntrack_l3_tracker {
	u16 l3_family;
	const char *name;
	bool (*packet_to_tuple)(const struct skbuff *skb, unsigned int nhoff, struct conntrack_tuple *tuple);
	bool (*invert_tuple)(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig);
	int (*print_tuple)(struct seq_file *s, const struct conntrack_tuple *tuple);
	// > 0 track; otherwise minus the verdict to return.
	int (*get_l4_protocol)(const struct skbuff *skb, unsigned int nhoff, unsigned int *dataoff, u8 *protonum);
	struct ctl_table_header *ctl_table_header;
	const struct ctl_path *ctl_table_path;
	struct ctl_table *ctl_table;
	struct module *owner;
};

struct conntrack_l4_tracker {
	u16 l3_family;
	u8 l4_protocol;
	bool (*packet_to_tuple)(const struct skbuff *skb, unsigned int dataoff, struct conntrack_tuple *tuple);
	bool (*invert_tuple)(struct conntrack_tuple *inverse, const struct conntrack_tuple *orig);
	// A verdict, or minus a verdict to reject.
	int (*packet)(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff, enum conntrack_info info,
		      int family, unsigned int hooknum);
	bool (*new_conn)(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff);
	void (*destroy)(struct nf_conn *ct);
	// > 0 continue; otherwise minus the verdict to return.
	int (*error)(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *info, int family,
		     unsigned int hooknum);
	int (*print_tuple)(struct seq_file *s, const struct conntrack_tuple *tuple);
	int (*print_state)(struct seq_file *s, const struct nf_conn *ct);
	// Shared by the family variants of one protocol.
	struct ctl_table_header **ctl_table_header;
	struct ctl_table *ctl_table;
	unsigned int *ctl_table_users;
	const char *name;
	struct module *owner;
};

EXTERN_C_BEGIN
extern struct conntrack_l3_tracker *nf_ct_l3protos[35];
extern struct conntrack_l3_tracker nf_conntrack_l3proto_generic;
extern struct conntrack_l4_tracker conntrack_l4_generic;
extern struct conntrack_l4_tracker nf_conntrack_l4proto_udp4;
extern struct conntrack_l4_tracker nf_conntrack_l4proto_udp6;
extern struct conntrack_l4_tracker nf_conntrack_l4proto_tcp4;
extern struct conntrack_l4_tracker nf_conntrack_l4proto_tcp6;
// The IPv4 tracker whose steps the IPv4 classification does in place.
extern const struct conntrack_l3_tracker *nf_ct_ipv4_inline_tracker;

[[nodiscard]] int nf_conntrack_l3proto_register(struct conntrack_l3_tracker *proto);
void nf_conntrack_l3proto_unregister(struct conntrack_l3_tracker *proto);
[[nodiscard]] int nf_conntrack_l4proto_register(struct conntrack_l4_tracker *proto);
void nf_conntrack_l4proto_unregister(struct conntrack_l4_tracker *proto);
struct conntrack_l4_tracker *__nf_ct_l4proto_find(u16 family, u8 protocol);
struct conntrack_l4_tracker *nf_ct_l4proto_find_get(u16 family, u8 protocol);
void nf_ct_l4proto_put(struct conntrack_l4_tracker *p);
struct conntrack_l3_tracker *nf_ct_l3proto_find_get(u16 family);
void nf_ct_l3proto_put(struct conntrack_l3_tracker *p);
void nf_ct_l3proto_module_put(unsigned short family);
[[nodiscard]] int nf_ct_l3proto_try_module_get(unsigned short family);

int conntrack_proto_init(void);
void conntrack_proto_fini(void);

// Logging of a rejected packet is due for protocol proto.
bool nf_ct_log_due(u8 proto);
// Logs skb as invalid under msg when logging is due for proto.
void nf_ct_log_invalid_packet(u8 proto, int family, const struct skbuff *skb, const char *msg);
// Whether the checksum rule asks for verification, and its result (0 good).
bool nf_ct_checksum_due(int family, unsigned int hooknum);
u16 nf_ct_checksum(struct skbuff *skb, int family, unsigned int dataoff, u8 protocol);

// The bytes [off, off + len) of skb, in place or copied into buf; none when short.
const void *nf_ct_header_copy(const struct skbuff *skb, unsigned int off, unsigned int len, void *buf);
static inline const void *nf_ct_header_pointer(const struct skbuff *skb, unsigned int off, unsigned int len, void *buf)
{
	if (off + len <= skb_linear_len(skb) && off + len >= off)
		return skb->data + off;
	return nf_ct_header_copy(skb, off, len, buf);
}
// Network offset of skb: its network header relative to data.
static inline unsigned int nf_ct_network_offset(const struct skbuff *skb)
{
	return (unsigned int)(skb_network_header(skb) - skb->data);
}

// TCP: after a translation rewrote a segment's length or sequence numbers.
void nf_conntrack_tcp_update(const struct skbuff *skb, unsigned int dataoff, struct nf_conn *ct, int dir);
EXTERN_C_END
