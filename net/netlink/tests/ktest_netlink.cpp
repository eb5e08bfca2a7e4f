// The netlink family from inside: releases announced on the notifier
// chain (bound sockets without groups only), broadcasts nobody hears,
// unicasts to a kernel socket that takes no input, notifications for
// nobody, group counts, and a kernel socket's hold on its namespace.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/ktest.h>
#include <quarn/net.h>
#include <quarn/notifier.h>

namespace {

constexpr int test_protocol = 20;

struct release_seen {
	struct notifier_block nb;
	int count;
	struct netlink_release_notice last;
} seen;

int on_release(struct notifier_block *, unsigned long event, void *data)
{
	if (event == NETLINK_URELEASE) {
		seen.count++;
		seen.last = *(struct netlink_release_notice *)data;
	}
	return NOTIFY_DONE;
}

struct socket *bound_socket(struct ktest *t, u32 port, u32 groups)
{
	struct socket *s = nullptr;
	KEXPECT_EQ(t, sock_create_kern(AF_NETLINK, SOCK_RAW, test_protocol, &s), 0);
	if (!s)
		return nullptr;
	struct netlink_address a = {AF_NETLINK, 0, port, groups};
	KEXPECT_EQ(t, s->ops->bind(s, (struct sockaddr *)&a, sizeof(a)), 0);
	return s;
}

void releases_and_deliveries(struct ktest *t)
{
	struct sock *ksk = netlink_kernel_create(&init_net, test_protocol, 0, nullptr, nullptr, nullptr);
	KEXPECT(t, ksk != nullptr);
	if (!ksk)
		return;
	seen = {};
	seen.nb.notifier_call = on_release;
	KEXPECT_EQ(t, netlink_register_notifier(&seen.nb), 0);

	struct socket *plain = bound_socket(t, 777, 0);
	struct socket *member = bound_socket(t, 778, 1u << 2);
	KEXPECT(t, netlink_has_listeners(ksk, 3));
	KEXPECT(t, !netlink_has_listeners(ksk, 4));

	// Nobody in group 4; the kernel socket has no input function.
	struct skbuff *skb = nlmsg_new(0, GFP_KERNEL);
	KEXPECT_EQ(t, netlink_broadcast(ksk, skb, 0, 4, GFP_KERNEL), -ESRCH);
	skb = nlmsg_new(0, GFP_KERNEL);
	*NETLINK_CB(skb) = {};
	KEXPECT_EQ(t, netlink_unicast(plain->sk, skb, 0, 1), -ECONNREFUSED);
	// Group 3 reaches its member.
	skb = nlmsg_new(0, GFP_KERNEL);
	KEXPECT(t, nlmsg_put(skb, 0, 5, NLMSG_DONE, 0, 0) != nullptr);
	KEXPECT_EQ(t, netlink_broadcast(ksk, skb, 0, 3, GFP_KERNEL), 0);
	KEXPECT_EQ(t, skb_queue_len(&member->sk->recv_queue), 1u);

	// A notification for nobody is not kept either.
	skb = nlmsg_new(0, GFP_KERNEL);
	atomic_inc(&skb->users);
	KEXPECT_EQ(t, nlmsg_notify(ksk, skb, 0, 0, 0, GFP_KERNEL), 0);
	KEXPECT_EQ(t, atomic_read(&skb->users), 1);
	kfree_skb(skb);

	// More groups for the protocol keep the old bits.
	KEXPECT_EQ(t, netlink_change_ngroups(ksk, 64), 0);
	KEXPECT(t, netlink_has_listeners(ksk, 3));

	sock_release(member);
	KEXPECT_EQ(t, seen.count, 0);
	sock_release(plain);
	KEXPECT_EQ(t, seen.count, 1);
	KEXPECT_EQ(t, seen.last.port_id, 777u);
	KEXPECT_EQ(t, seen.last.protocol, test_protocol);
	KEXPECT(t, seen.last.net == &init_net);
	KEXPECT_EQ(t, netlink_unregister_notifier(&seen.nb), 0);
	netlink_kernel_release(ksk);

	// A kernel socket holds no reference on its namespace, and drops none.
	int net_refs = atomic_read(&init_net.count);
	ksk = netlink_kernel_create(&init_net, test_protocol, 0, nullptr, nullptr, nullptr);
	KEXPECT(t, ksk != nullptr);
	netlink_kernel_release(ksk);
	KEXPECT_EQ(t, atomic_read(&init_net.count), net_refs);
}

} // namespace

KTEST_SUITE(netlink, "netlink", KTEST_LATE, {"releases and deliveries", releases_and_deliveries});
