// Stand-ins for what this folder does not build yet; the code that builds
// each owner deletes its stand-in here.
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <quarn/errno.h>

extern "C" {

// Kernel netlink sockets (netlink family): none can be made yet.
struct sock *netlink_kernel_create(struct net_namespace *, int, unsigned int, void (*)(struct skbuff *),
				   struct mutex *, struct module *)
{
	return nullptr;
}
// Releasing a kernel netlink socket: none exists.
void netlink_kernel_release(struct sock *) {}
// Netlink unicast: no kernel socket sends yet, so nobody receives.
int netlink_unicast(struct sock *, struct skbuff *skb, u32, int)
{
	kfree_skb(skb);
	return -ECONNREFUSED;
}
// Netlink broadcast: no kernel socket sends yet, so nobody listens.
int netlink_broadcast(struct sock *, struct skbuff *skb, u32, u32, gfp_t)
{
	kfree_skb(skb);
	return -ESRCH;
}
// Group listeners of a kernel socket: none.
int netlink_has_listeners(struct sock *, unsigned int) { return 0; }
// Errors to group members: no member to tell.
void netlink_set_error(struct sock *, u32, u32, int) {}
// Acknowledgements: no kernel input function exists to ask for one.
void netlink_ack(struct skbuff *, struct netlink_message *, int) {}
// The request loop of kernel input functions: none is called yet.
int netlink_rcv_skb(struct skbuff *, int (*)(struct skbuff *, struct netlink_message *)) { return 0; }
// Dumps from kernel sockets: none yet.
int netlink_dump_start(struct sock *, struct skbuff *, const struct netlink_message *,
		       int (*)(struct skbuff *, struct netlink_dump_state *), int (*)(struct netlink_dump_state *))
{
	return -EOPNOTSUPP;
}
// Notifications: no kernel socket to send them from.
int nlmsg_notify(struct sock *, struct skbuff *skb, u32, unsigned int, int, gfp_t)
{
	kfree_skb(skb);
	return 0;
}
// Group counts of kernel sockets: none exists.
int netlink_change_ngroups(struct sock *, unsigned int) { return 0; }
// Group members: none.
void netlink_clear_multicast_users(struct sock *, unsigned int) {}
// Protocol rights: no protocol table yet.
void netlink_set_nonroot(int, unsigned int) {}
// The release notifier chain: no user socket is announced yet.
int netlink_register_notifier(struct notifier_block *) { return 0; }
int netlink_unregister_notifier(struct notifier_block *) { return 0; }

// Routing netlink handlers (routing netlink core): requests are answered by
// the built-in link handlers only, so registrations are accepted and unused.
int __rtnl_register(int, int, rtnl_request_fn, rtnl_dump_fn) { return 0; }
void rtnl_register(int, int, rtnl_request_fn, rtnl_dump_fn) {}
int rtnl_unregister(int, int) { return 0; }
void rtnl_unregister_all(int) {}
// Routing answers and notifications: no routing kernel socket yet.
int rtnl_unicast(struct skbuff *skb, struct net_namespace *, u32)
{
	kfree_skb(skb);
	return -ECONNREFUSED;
}
int rtnl_notify(struct skbuff *skb, struct net_namespace *, u32, u32, struct netlink_message *, gfp_t)
{
	kfree_skb(skb);
	return 0;
}
void rtnl_set_sk_err(struct net_namespace *, u32, int) {}
// Route attributes (routing netlink core): not built yet.
int rtnetlink_put_metrics(struct skbuff *, u32 *) { return 0; }
int rtnl_put_cacheinfo(struct skbuff *, struct dst *, u32, u32, u32, long, u32) { return 0; }

} // extern "C"
