#pragma once
// Generic netlink (protocol 16): families of commands and multicast groups
// multiplexed over one protocol, found by name through the controller
// family "nlctrl".
#include <net/netlink.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct generic_family {
	u32 id; // message type; 0 asks for an automatic one
	u32 header_size; // the family's own header after the generic one
	char name[GENL_NAMSIZ];
	u32 version;
	u32 max_attr; // 0: requests are not parsed
	struct netlink_attribute **attr_table; // under the family mutex
	struct list_head command_list;
	struct list_head family_list; // in its hash chain
	struct list_head group_list;
};

struct generic_request_info {
	u32 sequence;
	u32 port_id;
	struct netlink_message *request_header;
	struct genl_header *generic_header;
	void *family_header;
	struct netlink_attribute **attrs;
};

struct generic_command {
	u8 command;
	u32 flags; // GENL_ADMIN_PERM; the others are set at registration
	const struct attribute_policy *attr_policy;
	int (*request_fn)(struct skbuff *skb, struct generic_request_info *info);
	int (*dump_step_fn)(struct skbuff *skb, struct netlink_dump_state *cb);
	int (*done_fn)(struct netlink_dump_state *cb);
	struct list_head list;
};

struct generic_group {
	struct generic_family *owner_family;
	struct list_head list;
	char name[GENL_NAMSIZ]; // not empty
	u32 id; // netlink group; 0 while unregistered
};

EXTERN_C_BEGIN
extern struct sock *genl_sock;
[[nodiscard]] int genl_register_family(struct generic_family *family);
int genl_unregister_family(struct generic_family *family);
[[nodiscard]] int genl_register_ops(struct generic_family *family, struct generic_command *ops);
int genl_unregister_ops(struct generic_family *family, struct generic_command *ops);
[[nodiscard]] int genl_register_mc_group(struct generic_family *family, struct generic_group *group);
void genl_unregister_mc_group(struct generic_family *family, struct generic_group *group);
EXTERN_C_END

// The generic header of a message being built; none when it does not fit.
static inline void *genlmsg_put(struct skbuff *skb, u32 port_id, u32 seq, const struct generic_family *family,
				int flags, u8 cmd)
{
	struct netlink_message *nlh =
		nlmsg_put(skb, port_id, seq, (int)family->id, GENL_HDRLEN + (int)family->header_size, flags);
	if (!nlh)
		return nullptr;
	auto *hdr = (struct genl_header *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return (u8 *)hdr + GENL_HDRLEN;
}

static inline int genlmsg_end(struct skbuff *skb, void *hdr)
{
	return nlmsg_end(skb, (struct netlink_message *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}

static inline void genlmsg_cancel(struct skbuff *skb, void *hdr)
{
	nlmsg_cancel(skb, (struct netlink_message *)((u8 *)hdr - GENL_HDRLEN - NLMSG_HDRLEN));
}
