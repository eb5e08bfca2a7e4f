// Generic netlink (protocol 16): the family registry with its ids and
// group ids, the dispatcher of received requests, and the controller
// family "nlctrl" that names families, their commands and their groups.
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <quarn/bug.h>
#include <quarn/err.h>
#include <quarn/capability.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/init.h>
#include <quarn/mutex.h>
#include <quarn/panic.h>
#include <quarn/security.h>
#include <quarn/slab.h>
#include <quarn/string.h>

extern "C" {
// Keeps a registry of message families, hashed by id, and routes each received request to the
// command its family registered. The controller family is registered here through the same public
// calls as the others; it answers lookups and dumps of the registry and broadcasts changes to it.
// generic_mutex guards the family chains, command lists, group bitmap and per-family attribute
// tables, and request handlers run with it held. The socket pointer stays null until
// generic_layer_init creates the socket, after the controller family is in place, and
// notifications are dropped until then.
struct sock *genl_sock;
EXPORT_SYMBOL(genl_sock);
}

namespace {

constexpr int GENL_FAM_TAB_SIZE = 16;
constexpr u32 GENL_MIN_ID = 16; // the controller's
constexpr u32 GENL_MAX_ID = 1023;
constexpr u32 GENL_NOTIFY_GROUP = 16;
constexpr u8 CTRL_VERSION = 2;

DEFINE_MUTEX(generic_mutex);
struct list_head family_ht[GENL_FAM_TAB_SIZE];

// Group ids in use; bit 0 is never handed out. Under generic_mutex.
unsigned long mc_group_start = 0x1;
// Points at the single static word until that is full, so the first groups need no allocation for
// the bitmap.
unsigned long *mc_groups = &mc_group_start;
unsigned long mc_groups_longs = 1;

// The mask needs a power-of-two table size. Id 16 falls in chain 0, 17 in chain 1 and 1023 in
// chain 15.
struct list_head *chain_of(u32 id) { return &family_ht[id & (GENL_FAM_TAB_SIZE - 1)]; }

struct generic_family *family_by_id(u32 id)
{
	struct generic_family *f;
	list_for_each_entry(f, chain_of(id), family_list) if (f->id == id) return f;
	return nullptr;
}

// Chains are hashed by id, so a name lookup has to walk them all.
struct generic_family *family_by_name(const char *name)
{
	for (auto &chain : family_ht) {
		struct generic_family *f;
		list_for_each_entry(f, &chain, family_list) if (!strcmp(f->name, name)) return f;
	}
	return nullptr;
}

struct generic_command *find_command(u8 cmd, struct generic_family *family)
{
	struct generic_command *c;
	list_for_each_entry(c, &family->command_list, list) if (c->command == cmd) return c;
	return nullptr;
}

// The first automatic id is 17; past the last it starts again once.
u32 generic_pick_id(void)
{
	// Kept between calls, so the search resumes after the last id given instead of reusing a freed
	// one at once. If it stands at 500, ids 501 to 1023 are tried, then 17 to 1023, and 0 is
	// returned if all are taken. Callers hold generic_mutex, which protects this counter too.
	static u32 id_gen_idx;
	int wrapped = 0;
	for (;;) {
		if (id_gen_idx == 0)
			id_gen_idx = GENL_MIN_ID;
		if (++id_gen_idx > GENL_MAX_ID) {
			if (wrapped++)
				return 0;
			id_gen_idx = GENL_MIN_ID + 1;
		}
		if (!family_by_id(id_gen_idx))
			return id_gen_idx;
	}
}

// The id is set beforehand, so genl_register_family checks it rather than picking one.
struct generic_family controller = {
	.id = GENL_ID_CTRL,
	.header_size = 0,
	.name = "nlctrl",
	.version = CTRL_VERSION,
	.max_attr = CTRL_ATTR_MAX,
};

// Recognised by address in genl_register_mc_group, which gives it the fixed id that
// generic_ctrl_notify broadcasts to.
struct generic_group notify_group = {.name = "notify"};

// A family message; -EMSGSIZE (trimmed) when it does not fit.
int ctrl_fill_info(struct generic_family *family, u32 port_id, u32 seq, int flags, struct skbuff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, port_id, seq, &controller, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, CTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, CTRL_ATTR_HDRSIZE, family->header_size) ||
	    nla_put_u32(skb, CTRL_ATTR_MAXATTR, family->max_attr))
		goto cancel;
	// An empty list leaves the nest out altogether. Entries are nested under their position,
	// counted from 1, not under the command number.
	if (!list_empty(&family->command_list)) {
		struct netlink_attribute *ops = nla_nest_start(skb, CTRL_ATTR_OPS);
		if (!ops)
			goto cancel;
		int idx = 1;
		struct generic_command *c;
		list_for_each_entry(c, &family->command_list, list)
		{
			struct netlink_attribute *one = nla_nest_start(skb, idx++);
			if (!one || nla_put_u32(skb, CTRL_ATTR_OP_ID, c->command) ||
			    nla_put_u32(skb, CTRL_ATTR_OP_FLAGS, c->flags))
				goto cancel;
			nla_nest_end(skb, one);
		}
		nla_nest_end(skb, ops);
	}
	if (!list_empty(&family->group_list)) {
		struct netlink_attribute *groups = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
		if (!groups)
			goto cancel;
		int idx = 1;
		struct generic_group *g;
		list_for_each_entry(g, &family->group_list, list)
		{
			struct netlink_attribute *one = nla_nest_start(skb, idx++);
			if (!one || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, g->id) ||
			    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, g->name))
				goto cancel;
			nla_nest_end(skb, one);
		}
		nla_nest_end(skb, groups);
	}
	return genlmsg_end(skb, hdr);
cancel:
	// Trims back to the header, which also discards any nest still open, so the jumps here need
	// not close them.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Names a single group and its owner. It reads owner_family and id, so both must still be set when
// a removal is announced.
int ctrl_fill_group(struct generic_group *grp, u32 port_id, u32 seq, int flags, struct skbuff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, port_id, seq, &controller, flags, cmd);
	if (!hdr)
		return -EMSGSIZE;
	struct netlink_attribute *nest, *one;
	if (nla_put_string(skb, CTRL_ATTR_FAMILY_NAME, grp->owner_family->name) ||
	    nla_put_u16(skb, CTRL_ATTR_FAMILY_ID, (u16)grp->owner_family->id))
		goto cancel;
	nest = nla_nest_start(skb, CTRL_ATTR_MCAST_GROUPS);
	if (!nest)
		goto cancel;
	one = nla_nest_start(skb, 1);
	if (!one || nla_put_u32(skb, CTRL_ATTR_MCAST_GRP_ID, grp->id) ||
	    nla_put_string(skb, CTRL_ATTR_MCAST_GRP_NAME, grp->name))
		goto cancel;
	nla_nest_end(skb, one);
	nla_nest_end(skb, nest);
	return genlmsg_end(skb, hdr);
cancel:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

// Returns a message the caller owns or an ERR_PTR, never null, so callers test with IS_ERR.
struct skbuff *ctrl_build_family_msg(struct generic_family *family, u32 port_id, u32 seq, u8 cmd)
{
	struct skbuff *skb = skb_new(NLMSG_GOODSIZE, GFP_KERNEL);
	if (!skb)
		return (struct skbuff *)ERR_PTR(-ENOBUFS);
	if (int err = ctrl_fill_info(family, port_id, seq, 0, skb, cmd); err < 0) {
		kfree_skb(skb);
		return (struct skbuff *)ERR_PTR(err);
	}
	return skb;
}

int generic_ctrl_notify(int event, void *data)
{
	// The controller registers before the socket exists; its own announcement ends here.
	if (!genl_sock)
		return 0;
	struct skbuff *skb;
	switch (event) {
	case CTRL_CMD_NEWFAMILY:
	case CTRL_CMD_DELFAMILY:
		skb = ctrl_build_family_msg((struct generic_family *)data, 0, 0, (u8)event);
		break;
	case CTRL_CMD_NEWMCAST_GRP:
	case CTRL_CMD_DELMCAST_GRP: {
		skb = skb_new(NLMSG_GOODSIZE, GFP_KERNEL);
		if (!skb)
			return -ENOBUFS;
		if (int err = ctrl_fill_group((struct generic_group *)data, 0, 0, 0, skb, (u8)event); err < 0) {
			kfree_skb(skb);
			return err;
		}
		break;
	}
	default:
		// Command events such as CTRL_CMD_NEWOPS end here without a message.
		return 0;
	}
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	// The broadcast takes over the buffer. Port and sequence were filled with 0 because the
	// message answers no request.
	return netlink_broadcast(genl_sock, skb, 0, GENL_NOTIFY_GROUP, GFP_KERNEL);
}

// The name is used when both name and id are given. Runs from generic_dispatch with generic_mutex
// held, so the family found cannot be unregistered while the reply is built.
int ctrl_getfamily(struct skbuff *, struct generic_request_info *info)
{
	struct generic_family *res = nullptr;
	// ctrl_policy has already made sure the name is terminated, which strcmp in family_by_name
	// depends on.
	if (info->attrs[CTRL_ATTR_FAMILY_NAME])
		res = family_by_name((const char *)nla_data(info->attrs[CTRL_ATTR_FAMILY_NAME]));
	else if (info->attrs[CTRL_ATTR_FAMILY_ID])
		res = family_by_id(nla_get_u16(info->attrs[CTRL_ATTR_FAMILY_ID]));
	if (!res)
		return -ENOENT;
	struct skbuff *msg = ctrl_build_family_msg(res, info->port_id, info->sequence, CTRL_CMD_NEWFAMILY);
	if (IS_ERR(msg))
		return (int)PTR_ERR(msg);
	int err = netlink_unicast(genl_sock, msg, info->port_id, MSG_DONTWAIT);
	// A positive byte count from the send becomes 0, the success value for a handler.
	return err < 0 ? err : 0;
}

// Called repeatedly, each time filling one buffer. position[0] is the chain to resume in and
// position[1] the number of its families already sent: after stopping in chain 3 with two sent,
// the next call starts at the third family there. Once all 16 chains are done, the loop does not
// run, nothing is added, and the zero length ends the dump.
int ctrl_dumpfamily(struct skbuff *skb, struct netlink_dump_state *cb)
{
	long chains_to_skip = cb->position[0];
	long fams_to_skip = cb->position[1];
	long i, n = 0;
	u32 port_id = NETLINK_CB(cb->request_buffer)->port_id;
	for (i = chains_to_skip; i < GENL_FAM_TAB_SIZE; i++) {
		n = 0;
		struct generic_family *f;
		list_for_each_entry(f, &family_ht[i], family_list)
		{
			// The skip count belongs only to the chain where the last call stopped.
			if (i == chains_to_skip && n < fams_to_skip) {
				n++;
				continue;
			}
			// A family that does not fit is trimmed off and not counted, so the next call begins
			// with it.
			if (ctrl_fill_info(f, port_id, cb->request_header->sequence, NLM_F_MULTI, skb,
					   CTRL_CMD_NEWFAMILY) < 0)
				goto out;
			n++;
		}
		fams_to_skip = 0;
	}
out:
	cb->position[0] = i;
	cb->position[1] = n;
	return (int)skb->len;
}

// The length leaves one byte for the terminator, so the zero must appear within the first
// GENL_NAMSIZ bytes.
const struct attribute_policy ctrl_policy[CTRL_ATTR_MAX + 1] = {
	[CTRL_ATTR_UNSPEC] = {},
	[CTRL_ATTR_FAMILY_ID] = {policy_u16, 0},
	[CTRL_ATTR_FAMILY_NAME] = {policy_nul_string, GENL_NAMSIZ - 1},
};

struct generic_command ctrl_ops = {
	.command = CTRL_CMD_GETFAMILY,
	.attr_policy = ctrl_policy,
	.request_fn = ctrl_getfamily,
	.dump_step_fn = ctrl_dumpfamily,
};

// Entered with generic_mutex held, from generic_input. The message type is the family id. Checks
// run from cheap to costly: family, length, command, permission, and only then are attributes
// parsed.
int generic_dispatch(struct skbuff *skb, struct netlink_message *nlh)
{
	struct generic_family *family = family_by_id(nlh->type);
	if (!family)
		return -ENOENT;
	int hdrlen = GENL_HDRLEN + (int)family->header_size;
	// Must precede the read of hdr->cmd, and covers the family's own header as well.
	if (nlh->length < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	auto *hdr = (struct genl_header *)nlmsg_data(nlh);
	struct generic_command *ops = find_command(hdr->cmd, family);
	if (!ops)
		return -EOPNOTSUPP;
	if ((ops->flags & GENL_ADMIN_PERM) && security_netlink_recv(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlh->flags & NLM_F_DUMP) {
		if (!ops->dump_step_fn)
			return -EOPNOTSUPP;
		// generic_layer_init gave the socket this same mutex for its dumps, so holding it across
		// the start would deadlock. It is retaken because generic_input unlocks it at the end;
		// family and ops are not touched after the gap, since either may have been unregistered.
		mutex_unlock(&generic_mutex);
		int err = netlink_dump_start(genl_sock, skb, nlh, ops->dump_step_fn, ops->done_fn);
		mutex_lock(&generic_mutex);
		return err;
	}
	if (!ops->request_fn)
		return -EOPNOTSUPP;
	// The table belongs to the family and is overwritten by the next request, so a handler may use
	// attrs only until it returns. With max_attr 0 there is no table, parsing is skipped and attrs
	// is null.
	if (family->attr_table) {
		int err = nlmsg_parse(nlh, hdrlen, family->attr_table, (int)family->max_attr, ops->attr_policy);
		if (err < 0)
			return err;
	}
	struct generic_request_info info = {
		.sequence = nlh->sequence,
		.port_id = NETLINK_CB(skb)->port_id,
		.request_header = nlh,
		.generic_header = hdr,
		.family_header = (u8 *)hdr + GENL_HDRLEN,
		.attrs = family->attr_table,
	};
	return ops->request_fn(skb, &info);
}

// The mutex is held over every message in the buffer. A request handler therefore must not call
// the register or unregister functions, which take it again.
void generic_input(struct skbuff *skb)
{
	mutex_lock(&generic_mutex);
	(void)netlink_rcv_skb(skb, generic_dispatch);
	mutex_unlock(&generic_mutex);
}

// generic_mutex held.
void __unregister_mc_group(struct generic_family *family, struct generic_group *grp)
{
	// Also catches a second removal, since the first one sets owner_family to null.
	BUG_ON(grp->owner_family != family);
	// Subscribers are dropped before the bit is cleared, so a later group given this id does not
	// inherit them.
	netlink_clear_multicast_users(genl_sock, grp->id);
	__clear_bit((int)grp->id, mc_groups);
	list_del(&grp->list);
	(void)generic_ctrl_notify(CTRL_CMD_DELMCAST_GRP, grp);
	// Cleared only after the notification, which reads both fields.
	grp->id = 0;
	grp->owner_family = nullptr;
}

int generic_layer_init(void)
{
	// The heads must be set up before the first registration, which searches all the chains for
	// its name.
	for (auto &chain : family_ht)
		INIT_LIST_HEAD(&chain);
	int err = genl_register_family(&controller);
	if (!err) {
		err = genl_register_ops(&controller, &ctrl_ops);
		if (err)
			(void)genl_unregister_family(&controller);
	}
	if (err)
		panic("GENL: Cannot register controller: %d\n", err);
	netlink_set_nonroot(NETLINK_GENERIC, NL_NONROOT_RECV);
	// Created after the controller and its command are registered, so the first request already
	// finds them.
	genl_sock = netlink_kernel_create(&init_net, NETLINK_GENERIC, 0, generic_input, &generic_mutex, nullptr);
	if (!genl_sock)
		panic("GENL: Cannot initialize generic netlink\n");
	// Comes after the socket, so that the socket's group count is raised to cover the new id.
	err = genl_register_mc_group(&controller, &notify_group);
	if (err) {
		(void)genl_unregister_family(&controller);
		panic("GENL: Cannot register controller: %d\n", err);
	}
	return 0;
}

} // namespace

extern "C" {

// An id of 0 asks for an automatic one; a fixed id must be in 16..1023 and free. The structure is
// linked, not copied, so it must stay in place until unregistered.
int genl_register_family(struct generic_family *family)
{
	if (family->id && (family->id < GENL_MIN_ID || family->id > GENL_MAX_ID))
		return -EINVAL;
	INIT_LIST_HEAD(&family->command_list);
	INIT_LIST_HEAD(&family->group_list);
	mutex_guard g(generic_mutex);
	// Checked before an id is picked, so a duplicate name does not use one up.
	if (family_by_name(family->name))
		return -EEXIST;
	if (family->id == 0) {
		u32 id = generic_pick_id();
		if (!id)
			return -ENOMEM;
		family->id = id;
	} else if (family_by_id(family->id)) {
		return -EEXIST;
	}
	family->attr_table = nullptr;
	if (family->max_attr) {
		// Slots are indexed by attribute type, from 0 to max_attr, hence the extra one: max_attr 5
		// takes 6 pointers.
		family->attr_table = (struct netlink_attribute **)kmalloc(
			sizeof(struct netlink_attribute *) * (family->max_attr + 1), GFP_KERNEL);
		if (!family->attr_table)
			return -ENOMEM;
	}
	// Linked last, so a lookup never finds a family without its lists and table.
	list_add_tail(&family->family_list, chain_of(family->id));
	g.unlock();
	(void)generic_ctrl_notify(CTRL_CMD_NEWFAMILY, family);
	return 0;
}
EXPORT_SYMBOL(genl_register_family);

// Removes the groups first, while name and id can still be announced. The id stays in the
// structure, so registering it again asks for the same number.
int genl_unregister_family(struct generic_family *family)
{
	mutex_guard g(generic_mutex);
	struct generic_group *grp, *tmp;
	// The safe walk is needed because each group is unlinked during it.
	list_for_each_entry_safe(grp, tmp, &family->group_list, list) __unregister_mc_group(family, grp);
	struct generic_family *f;
	bool found = false;
	list_for_each_entry(f, chain_of(family->id), family_list) if (f == family && !strcmp(f->name, family->name))
	{
		found = true;
		break;
	}
	if (!found)
		return -ENOENT;
	list_del(&family->family_list);
	// Drops all commands at once, so the removal message lists none.
	INIT_LIST_HEAD(&family->command_list);
	g.unlock();
	// With the family off its chain no new request can reach the table, and a handler using it
	// would have held the mutex until it finished.
	kfree(family->attr_table);
	family->attr_table = nullptr;
	(void)generic_ctrl_notify(CTRL_CMD_DELFAMILY, family);
	return 0;
}
EXPORT_SYMBOL(genl_unregister_family);

// Needs at least one handler, and a command number not yet used in the family. The ops structure
// itself is linked, so it must outlive its registration.
int genl_register_ops(struct generic_family *family, struct generic_command *ops)
{
	if (!ops->dump_step_fn && !ops->request_fn)
		return -EINVAL;
	mutex_guard g(generic_mutex);
	if (find_command(ops->command, family))
		return -EEXIST;
	// These flags record what the command supports, and ctrl_fill_info reports them to user space.
	if (ops->dump_step_fn)
		ops->flags |= GENL_CMD_CAP_DUMP;
	if (ops->request_fn)
		ops->flags |= GENL_CMD_CAP_DO;
	if (ops->attr_policy)
		ops->flags |= GENL_CMD_CAP_HASPOL;
	list_add_tail(&ops->list, &family->command_list);
	g.unlock();
	// Announced for listeners of the registry; no message goes out for it.
	(void)generic_ctrl_notify(CTRL_CMD_NEWOPS, ops);
	return 0;
}
EXPORT_SYMBOL(genl_register_ops);

int genl_unregister_ops(struct generic_family *family, struct generic_command *ops)
{
	mutex_guard g(generic_mutex);
	struct generic_command *c;
	// Matches the structure itself, not its command number. The walk stops right after the unlink,
	// so the plain iterator is enough.
	list_for_each_entry(c, &family->command_list, list) if (c == ops)
	{
		list_del(&ops->list);
		g.unlock();
		(void)generic_ctrl_notify(CTRL_CMD_DELOPS, ops);
		return 0;
	}
	return -ENOENT;
}
EXPORT_SYMBOL(genl_unregister_ops);

// Except for the notify group, the lowest clear bit becomes the id, so the first group gets 1
// because bit 0 starts out set. Both this and removal announce the group with generic_mutex still
// held.
int genl_register_mc_group(struct generic_family *family, struct generic_group *grp)
{
	BUG_ON(grp->name[0] == '\0');
	mutex_guard g(generic_mutex);
	unsigned long id;
	if (grp == &notify_group) {
		id = GENL_NOTIFY_GROUP;
	} else {
		id = 0;
		while (id < mc_groups_longs * BITS_PER_LONG && test_bit((int)id, mc_groups))
			id++;
	}
	// With 64-bit longs and ids 0 to 63 taken, the search ends at 64 and the bitmap grows from one
	// long to two.
	if (id >= mc_groups_longs * BITS_PER_LONG) {
		size_t nlen = (mc_groups_longs + 1) * sizeof(unsigned long);
		unsigned long *grown;
		// The first word is static and cannot go to krealloc, so the first growth allocates and
		// copies it.
		if (mc_groups == &mc_group_start) {
			grown = (unsigned long *)kzalloc(nlen, GFP_KERNEL);
			if (!grown)
				return -ENOMEM;
			*grown = mc_group_start;
		} else {
			grown = (unsigned long *)krealloc(mc_groups, nlen, GFP_KERNEL);
			if (!grown)
				return -ENOMEM;
			// krealloc does not clear the added long; stale bits in it would look like ids in use.
			grown[mc_groups_longs] = 0;
		}
		mc_groups = grown;
		mc_groups_longs++;
	}
	// The socket must cover the new id before the group is used. Bit and list change only after
	// this last failure point, so an error leaves the id free.
	if (genl_sock) {
		if (int err = netlink_change_ngroups(genl_sock, (unsigned int)(mc_groups_longs * BITS_PER_LONG)); err)
			return err;
	}
	grp->id = (u32)id;
	__set_bit((int)id, mc_groups);
	list_add_tail(&grp->list, &family->group_list);
	grp->owner_family = family;
	(void)generic_ctrl_notify(CTRL_CMD_NEWMCAST_GRP, grp);
	return 0;
}
EXPORT_SYMBOL(genl_register_mc_group);

// Takes the mutex that __unregister_mc_group expects; genl_unregister_family calls that one
// directly because it already holds it.
void genl_unregister_mc_group(struct generic_family *family, struct generic_group *grp)
{
	mutex_guard g(generic_mutex);
	__unregister_mc_group(family, grp);
}
EXPORT_SYMBOL(genl_unregister_mc_group);

} // extern "C"

// After the netlink family.
subsys_initcall(generic_layer_init);
