// Generic netlink registration: id ranges and automatic ids, duplicate
// names and commands, group ids, and the controller's notification of a
// new family to a listener of its "notify" group.
#include <net/genetlink.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/string.h>

namespace {

// Present only so that a command has a handler; genl_register_ops refuses one without. No request
// is sent here, so it does not run.
int noop_request(struct skbuff *, struct generic_request_info *) { return 0; }

void family_ids_and_names(struct ktest *t)
{
	// Ids a caller may ask for run from 16 to 1023. 16 is in range but belongs to the controller,
	// so it fails as taken and not as invalid. Each row is refused, so no f stays registered when
	// its loop turn ends.
	static const struct {
		u32 id;
		int want;
	} rows[] = {{5, -EINVAL}, {15, -EINVAL}, {1024, -EINVAL}, {16, -EEXIST}};
	for (const auto &r : rows) {
		struct generic_family f = {.id = r.id, .name = "kt_range"};
		KEXPECT_EQ(t, genl_register_family(&f), r.want);
	}
	// Leaving id at 0 asks for an automatic one. The structs live on the stack, so whatever gets
	// registered must be unregistered before the function returns.
	struct generic_family a = {.name = "kt_a"}, b = {.name = "kt_b"}, again = {.name = "kt_a"};
	KEXPECT_EQ(t, genl_register_family(&a), 0);
	KEXPECT_EQ(t, genl_register_family(&b), 0);
	KEXPECT(t, a.id >= 17 && a.id <= 1023);
	KEXPECT_EQ(t, b.id, a.id + 1);
	KEXPECT_EQ(t, genl_register_family(&again), -EEXIST);

	struct generic_command none = {.command = 1};
	struct generic_command one = {.command = 1, .request_fn = noop_request};
	struct generic_command same = {.command = 1, .request_fn = noop_request};
	KEXPECT_EQ(t, genl_register_ops(&a, &none), -EINVAL);
	KEXPECT_EQ(t, genl_register_ops(&a, &one), 0);
	KEXPECT_EQ(t, one.flags, (u32)GENL_CMD_CAP_DO);
	KEXPECT_EQ(t, genl_register_ops(&a, &same), -EEXIST);
	// Removal looks for the registered object, not its number: same also carries command 1 but was
	// refused above.
	KEXPECT_EQ(t, genl_unregister_ops(&a, &same), -ENOENT);
	KEXPECT_EQ(t, genl_unregister_ops(&a, &one), 0);

	struct generic_group g1 = {.name = "first"}, g2 = {.name = "second"};
	KEXPECT_EQ(t, genl_register_mc_group(&a, &g1), 0);
	KEXPECT_EQ(t, genl_register_mc_group(&a, &g2), 0);
	// Bit 0 is never handed out.
	KEXPECT(t, g1.id >= 1 && g2.id > g1.id && g1.id != 16 && g2.id != 16);
	KEXPECT_EQ(t, genl_unregister_family(&a), 0);
	// Unregistering the family takes its groups along and clears their id and owner, so g1 and g2
	// need no removal of their own.
	KEXPECT_EQ(t, g1.id, 0u);
	KEXPECT(t, g1.owner_family == nullptr);
	KEXPECT_EQ(t, genl_unregister_family(&a), -ENOENT);
	KEXPECT_EQ(t, genl_unregister_family(&b), 0);
}

void notify_listener_hears_a_new_family(struct ktest *t)
{
	struct socket *sock;
	KEXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &sock), 0);
	if (!sock)
		return;
	struct netlink_address addr = {AF_NETLINK, 0, 0, 1u << 15}; // group 16
	KEXPECT_EQ(t, sock->ops->bind(sock, (struct sockaddr *)&addr, sizeof(addr)), 0);
	struct generic_family f = {.name = "kt_heard"};
	KEXPECT_EQ(t, genl_register_family(&f), 0);
	// The notification is already queued when genl_register_family returns, so nothing has to wait
	// for it.
	struct skbuff *skb = skb_dequeue(&sock->sk->recv_queue);
	KEXPECT(t, skb != nullptr);
	if (skb) {
		auto *nlh = (struct netlink_message *)skb->data;
		auto *hdr = (struct genl_header *)nlmsg_data(nlh);
		KEXPECT_EQ(t, nlh->type, (u16)GENL_ID_CTRL);
		KEXPECT_EQ(t, hdr->cmd, (u8)CTRL_CMD_NEWFAMILY);
		struct netlink_attribute *tb[CTRL_ATTR_MAX + 1];
		KEXPECT_EQ(t, nlmsg_parse(nlh, GENL_HDRLEN, tb, CTRL_ATTR_MAX, nullptr), 0);
		KEXPECT(t, tb[CTRL_ATTR_FAMILY_NAME] && !nla_strcmp(tb[CTRL_ATTR_FAMILY_NAME], "kt_heard"));
		KEXPECT(t, tb[CTRL_ATTR_FAMILY_ID] && nla_get_u16(tb[CTRL_ATTR_FAMILY_ID]) == f.id);
		// tb points into this buffer, so it is freed only after the last attribute check.
		kfree_skb(skb);
	}
	KEXPECT_EQ(t, genl_unregister_family(&f), 0);
	sock_release(sock);
}

} // namespace

KTEST_SUITE(genetlink, "genetlink", KTEST_LATE, {"family ids and names", family_ids_and_names},
	    {"notify listener hears a new family", notify_listener_hears_a_new_family});
