/*
 * Builds netlink messages in place at the tail of a packet buffer and walks or parses received
 * ones, next to the interface of the kernel's netlink sockets. A writer calls nlmsg_new, then
 * nlmsg_put for the header and fixed part, then appends attributes or nests, and finishes with
 * nlmsg_end or takes everything back with nlmsg_cancel. A reader steps over messages and
 * attributes with the matching ok and next helpers, or has nla_parse fill a table indexed by
 * attribute type. Lengths stored in headers leave out trailing padding while steps between items
 * include it, so each size exists in a plain and an aligned form.
 */
#pragma once
// Netlink inside the kernel: building and parsing messages and attributes
// in packet buffers, and the kernel side of the netlink family (kernel
// sockets, unicast, broadcast, the request loop and dumps).
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/netlink_abi.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/types.h>

struct net_namespace;
struct mutex;
struct module;
struct notifier_block;

enum {
	netlink_type_error = NLMSG_ERROR,
	netlink_type_done = NLMSG_DONE,
};
// In the netlink numbering root and match share their bits with replace and excl, so a flag word
// can only be read together with the message type: dump requests use the first pair, requests that
// create objects the second.
enum {
	netlink_flag_request = NLM_F_REQUEST,
	netlink_flag_multi = NLM_F_MULTI,
	netlink_flag_ack = NLM_F_ACK,
	netlink_flag_echo = NLM_F_ECHO,
	netlink_flag_root = NLM_F_ROOT,
	netlink_flag_match = NLM_F_MATCH,
	netlink_flag_replace = NLM_F_REPLACE,
	netlink_flag_excl = NLM_F_EXCL,
	netlink_flag_create = NLM_F_CREATE,
};

// Validation rule of one attribute type; len's meaning depends on type.
enum {
	// Being 0, this is what a policy array entry left out of an initialiser gets.
	policy_unspec,
	policy_u8,
	policy_u16,
	policy_u32,
	policy_u64,
	policy_string,
	policy_flag,
	policy_msecs,
	policy_nested,
	policy_nested_compat,
	policy_nul_string,
	policy_binary,
	policy_type_max = policy_binary,
};
struct attribute_policy {
	u16 type;
	u16 len;
};

// Netlink parameters in the control area of every netlink buffer.
struct netlink_control_block {
	struct sock_creds creds;
	u32 port_id; // sender
	u32 dst_group;
	u32 eff_cap[2];
	u32 loginuid;
	u32 sessionid;
	u32 sid;
};
static_assert(sizeof(struct netlink_control_block) <= sizeof(((struct skbuff *)nullptr)->control));
static inline struct netlink_control_block *NETLINK_CB(struct skbuff *skb)
{
	return (struct netlink_control_block *)skb->control;
}

// One dump in progress on a socket.
struct netlink_dump_state {
	struct skbuff *request_buffer; // held
	// Points into request_buffer, so it is valid only as long as that buffer is held.
	struct netlink_message *request_header; // inside it
	int (*dump_fn)(struct skbuff *skb, struct netlink_dump_state *cb); // bytes put, 0 at the end, or error
	int (*done_fn)(struct netlink_dump_state *cb);
	int resume_family;
	long position[6];
};

// What the release notifier chain is told (event NETLINK_URELEASE).
#define NETLINK_URELEASE 1
// A port number is unique only within one protocol of one namespace, so a listener has to compare
// all three fields before dropping state kept for the port.
struct netlink_release_notice {
	struct net_namespace *net;
	u32 port_id;
	int protocol;
};

// unprivileged bits of a protocol
#define NL_NONROOT_RECV 0x1
#define NL_NONROOT_SEND 0x2

EXTERN_C_BEGIN
// Kernel side of the family.
struct sock *netlink_kernel_create(struct net_namespace *net, int protocol, unsigned int groups,
				   void (*input)(struct skbuff *skb), struct mutex *dump_mutex, struct module *module);
void netlink_kernel_release(struct sock *sk);
// Consumes skb; the length delivered or a negated error.
int netlink_unicast(struct sock *ssk, struct skbuff *skb, u32 port_id, int nonblock);
// Consumes skb; 0, -ENOBUFS or -ESRCH.
int netlink_broadcast(struct sock *ssk, struct skbuff *skb, u32 exclude_port_id, u32 group, gfp_t gfp);
int netlink_has_listeners(struct sock *sk, unsigned int group);
void netlink_set_error(struct sock *ssk, u32 exclude_port_id, u32 group, int code);
// Not exported: the socket behind an open file, referenced, or an error
// pointer; and the release of a buffer held for it with that reference.
struct sock *netlink_sock_of_file(struct file *file);
void netlink_drop_queued(struct sock *sk, struct skbuff *skb);
void netlink_ack(struct skbuff *in_skb, struct netlink_message *nlh, int err);
int netlink_rcv_skb(struct skbuff *skb, int (*cb)(struct skbuff *skb, struct netlink_message *nlh));
// -EINTR when the dump was started.
int netlink_dump_start(struct sock *ssk, struct skbuff *skb, const struct netlink_message *nlh,
		       int (*dump)(struct skbuff *skb, struct netlink_dump_state *cb),
		       int (*done)(struct netlink_dump_state *cb));
int nlmsg_notify(struct sock *sk, struct skbuff *skb, u32 port_id, unsigned int group, int report, gfp_t gfp);
[[nodiscard]] int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_set_nonroot(int protocol, unsigned int flags);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

// Attributes: building.
struct netlink_attribute *__nla_reserve(struct skbuff *skb, int attrtype, int attrlen);
struct netlink_attribute *nla_reserve(struct skbuff *skb, int attrtype, int attrlen);
// The forms returning void cannot report a buffer without room, so their callers must have checked
// it beforehand; nla_put returns a result that has to be tested.
void __nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put(struct skbuff *skb, int attrtype, int attrlen, const void *data);
void *__nla_reserve_nohdr(struct skbuff *skb, int attrlen);
void *nla_reserve_nohdr(struct skbuff *skb, int attrlen);
void __nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put_nohdr(struct skbuff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(struct skbuff *skb, int attrlen, const void *data);
void __rta_fill(struct skbuff *skb, int attrtype, int attrlen, const void *data);

// Attributes: parsing. tb has maxtype + 1 slots.
[[nodiscard]] int nla_parse(struct netlink_attribute **tb, int maxtype, const struct netlink_attribute *head, int len,
			    const struct attribute_policy *policy);
[[nodiscard]] int nla_validate(const struct netlink_attribute *head, int len, int maxtype,
			       const struct attribute_policy *policy);
struct netlink_attribute *nla_find(const struct netlink_attribute *head, int len, int attrtype);
size_t nla_strlcpy(char *dst, const struct netlink_attribute *nla, size_t dstsize);
int nla_memcpy(void *dest, const struct netlink_attribute *src, int count);
int nla_memcmp(const struct netlink_attribute *nla, const void *data, size_t size);
int nla_strcmp(const struct netlink_attribute *nla, const char *str);
EXTERN_C_END

// Messages and attributes inline. The tail room counts as 0 when the data
// is not all linear, as skb_tailroom counts it.
static inline int nl_tailroom(const struct skbuff *skb) { return (int)skb_tailroom(skb); }
// tail is an offset from head, not a pointer, so the address is computed anew at each call.
static inline unsigned char *nl_tail(const struct skbuff *skb) { return skb->head + skb->tail; }

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
// With the 16-byte header and 4-byte alignment, a payload of 5 gives a message size of 21 and a
// total of 24. The first goes into the length field, the second is the space taken in the buffer.
static inline int nlmsg_total_size(int payload) { return (int)NLMSG_ALIGN((u32)nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct netlink_message *nlh) { return (u8 *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct netlink_message *nlh) { return (int)nlh->length - NLMSG_HDRLEN; }
// The fixed header is rounded up before the attributes start: one of 12 bytes puts them at offset
// 28 of the message, one of 5 bytes at 24.
static inline struct netlink_attribute *nlmsg_attrdata(const struct netlink_message *nlh, int hdrlen)
{
	return (struct netlink_attribute *)((u8 *)nlmsg_data(nlh) + NLMSG_ALIGN((u32)hdrlen));
}
static inline int nlmsg_attrlen(const struct netlink_message *nlh, int hdrlen)
{
	return nlmsg_len(nlh) - (int)NLMSG_ALIGN((u32)hdrlen);
}
static inline bool nlmsg_ok(const struct netlink_message *nlh, int remaining)
{
	return remaining >= (int)sizeof(*nlh) && nlh->length >= sizeof(*nlh) && (int)nlh->length <= remaining;
}
static inline struct netlink_message *nlmsg_next(const struct netlink_message *nlh, int *remaining)
{
	// The last message may lack its padding: with length 21 and 21 bytes remaining the step is 24
	// and remaining becomes -3. The signed first test of nlmsg_ok then ends the walk before the
	// returned pointer is read.
	int totlen = (int)NLMSG_ALIGN(nlh->length);
	*remaining -= totlen;
	return (struct netlink_message *)((u8 *)nlh + totlen);
}
// -EINVAL when the message is shorter than its fixed header.
static inline int nlmsg_parse(const struct netlink_message *nlh, int hdrlen, struct netlink_attribute **tb,
			      int maxtype, const struct attribute_policy *policy)
{
	// Without this test a message of length 20 with a fixed header of 12 would hand nla_parse an
	// attribute length of -8, and the caller would read fixed fields beyond the message.
	if ((int)nlh->length < nlmsg_msg_size(hdrlen))
		return -22;
	return nla_parse(tb, maxtype, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), policy);
}

// A buffer for one message of payload bytes; dumps and answers of unknown
// size take NLMSG_GOODSIZE.
#define NLMSG_GOODSIZE 3712
// payload excludes the netlink header, which is added here, but must include the fixed header and
// the padded size of every attribute, as nla_total_size gives it.
static inline struct skbuff *nlmsg_new(size_t payload, gfp_t gfp)
{
	return skb_new((unsigned int)nlmsg_total_size((int)payload), gfp);
}
static inline struct netlink_message *nlmsg_put(struct skbuff *skb, u32 port_id, u32 seq, int type, int payload,
					       int flags)
{
	// Tested before anything is appended, so a null return leaves the buffer as it was and the
	// messages already in it intact.
	if (nl_tailroom(skb) < nlmsg_total_size(payload))
		return nullptr;
	auto *nlh = (struct netlink_message *)skb_put(skb, (unsigned int)nlmsg_total_size(payload));
	// Covers only the header and payload so far; attributes appended later count only once
	// nlmsg_end has rewritten it.
	nlh->length = (u32)nlmsg_msg_size(payload);
	nlh->type = (u16)type;
	nlh->flags = (u16)flags;
	nlh->sequence = seq;
	nlh->port_id = port_id;
	// Clears just the alignment bytes, 3 of them for a payload of 5, so they carry no stale memory
	// to the receiver. The payload itself is not cleared: the caller must fill every byte, pad
	// fields included.
	memset((u8 *)nlmsg_data(nlh) + payload, 0, (size_t)(nlmsg_total_size(payload) - nlmsg_msg_size(payload)));
	return nlh;
}
// The buffer's length.
static inline int nlmsg_end(struct skbuff *skb, struct netlink_message *nlh)
{
	// Measured from the header to the present tail, so it must run after the last attribute and
	// before another message is started in the same buffer. The value returned covers the whole
	// buffer, which is more than this message when several share it.
	nlh->length = (u32)(nl_tail(skb) - (u8 *)nlh);
	return (int)skb->len;
}
EXTERN_C void nl_skb_trim_to(struct skbuff *skb, const void *mark);
// The mark is the header itself, so the header goes along with everything put after it, while
// earlier messages stay.
static inline void nlmsg_cancel(struct skbuff *skb, struct netlink_message *nlh) { nl_skb_trim_to(skb, nlh); }
static inline void nlmsg_free(struct skbuff *skb) { kfree_skb(skb); }

static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
// The top bits of the type field are flags, so comparing the raw field with an attribute number
// would miss a flagged attribute.
static inline int nla_type(const struct netlink_attribute *nla) { return nla->type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct netlink_attribute *nla) { return (u8 *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct netlink_attribute *nla) { return (int)nla->length - NLA_HDRLEN; }
static inline bool nla_ok(const struct netlink_attribute *nla, int remaining)
{
	// The cast keeps the first comparison signed. Against a plain sizeof a remaining of -1 would
	// convert to a huge unsigned value and pass. This test also comes first because reading length
	// needs a whole attribute header present.
	return remaining >= (int)sizeof(*nla) && nla->length >= sizeof(*nla) && (int)nla->length <= remaining;
}
// Call only after nla_ok has accepted the attribute: a length of 0 would step by 0 and never
// advance. An unpadded last attribute of length 7 with 7 bytes remaining steps by 8 and leaves -1,
// which nla_ok refuses.
static inline struct netlink_attribute *nla_next(const struct netlink_attribute *nla, int *remaining)
{
	int totlen = NLA_ALIGN((int)nla->length);
	*remaining -= totlen;
	return (struct netlink_attribute *)((u8 *)nla + totlen);
}
// After the loop rem tells how it ended: a value above 0 means trailing bytes that do not form an
// attribute. len is evaluated once, at the start.
#define nla_for_each_attr(pos, head, len, rem)                                                                         \
	for (pos = head, rem = len; nla_ok(pos, rem); pos = nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, (struct netlink_attribute *)nla_data(nla), nla_len(nla), rem)

static inline int nla_parse_nested(struct netlink_attribute **tb, int maxtype, const struct netlink_attribute *nla,
				   const struct attribute_policy *policy)
{
	return nla_parse(tb, maxtype, (const struct netlink_attribute *)nla_data(nla), nla_len(nla), policy);
}

// The integer helpers copy the value's bytes as they lie in memory; a field defined in network
// order must be converted by the caller first.
static inline int nla_put_u8(struct skbuff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static inline int nla_put_u16(struct skbuff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
static inline int nla_put_u32(struct skbuff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
static inline int nla_put_u64(struct skbuff *skb, int type, u64 v) { return nla_put(skb, type, 8, &v); }
static inline int nla_put_string(struct skbuff *skb, int type, const char *s)
{
	// The terminating NUL is part of the payload, so "eth0" takes 5 bytes of payload and 12 bytes
	// in the buffer with header and padding.
	return nla_put(skb, type, (int)strlen(s) + 1, s);
}
static inline int nla_put_flag(struct skbuff *skb, int type) { return nla_put(skb, type, 0, nullptr); }

// The getters do not look at the attribute's length. The caller must know that the attribute is
// present and long enough, for instance through a policy given to nla_parse.
static inline u8 nla_get_u8(const struct netlink_attribute *nla) { return *(const u8 *)nla_data(nla); }
static inline u16 nla_get_u16(const struct netlink_attribute *nla)
{
	u16 v;
	memcpy(&v, nla_data(nla), 2);
	return v;
}
static inline u32 nla_get_u32(const struct netlink_attribute *nla)
{
	u32 v;
	memcpy(&v, nla_data(nla), 4);
	return v;
}
static inline u64 nla_get_u64(const struct netlink_attribute *nla)
{
	u64 v;
	// Attributes are aligned to 4 bytes only, so an 8-byte value may start at an address not
	// divisible by 8; copying avoids a misaligned load.
	memcpy(&v, nla_data(nla), 8);
	return v;
}
// The flag is the presence of the attribute: a null table slot reads as 0, and the payload is
// never looked at.
static inline int nla_get_flag(const struct netlink_attribute *nla) { return !!nla; }

// A nest: an attribute whose payload is an attribute stream.
static inline struct netlink_attribute *nla_nest_start(struct skbuff *skb, int type)
{
	// Taken before nla_put moves the tail, so it addresses the nest's own header. The pointer is
	// good only while the buffer's data stays where it is.
	struct netlink_attribute *start = (struct netlink_attribute *)nl_tail(skb);
	if (nla_put(skb, type, 0, nullptr) < 0)
		return nullptr;
	return start;
}
// The buffer's length.
static inline int nla_nest_end(struct skbuff *skb, struct netlink_attribute *start)
{
	// The header was put with an empty payload; only now does its length span the attributes added
	// since. The field has 16 bits, so header and contents together must stay within 65535 bytes.
	// Inner nests have to be ended before outer ones.
	start->length = (u16)(nl_tail(skb) - (u8 *)start);
	return (int)skb->len;
}
static inline void nla_nest_cancel(struct skbuff *skb, struct netlink_attribute *start)
{
	// Accepts the null of a failed nla_nest_start, so one error path can serve both that failure
	// and a later one.
	if (start)
		nl_skb_trim_to(skb, start);
}
