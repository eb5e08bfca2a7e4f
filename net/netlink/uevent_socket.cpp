// The hot-plug event socket: netlink protocol 15, one group, no input;
// every uevent body is multicast to group 1.
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <quarn/errno.h>
#include <quarn/init.h>
#include <quarn/kobject.h>
#include <quarn/printk.h>

namespace {

void uevent_send(const char *action, const char *devpath, const struct uevent_env *env)
{
	size_t len = uevent_message_body(nullptr, 0, action, devpath, env);
	struct skbuff *skb = skb_new((unsigned int)len, GFP_KERNEL);
	if (!skb)
		return;
	(void)uevent_message_body((char *)skb_put(skb, (unsigned int)len), len, action, devpath, env);
	*NETLINK_CB(skb) = {};
	NETLINK_CB(skb)->dst_group = 1;
	(void)netlink_broadcast(uevent_socket, skb, 0, 1, GFP_KERNEL);
}

int uevent_socket_init(void)
{
	uevent_socket = netlink_kernel_create(&init_net, NETLINK_KOBJECT_UEVENT, 1, nullptr, nullptr, nullptr);
	if (!uevent_socket) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		return -ENODEV;
	}
	uevent_broadcast = uevent_send;
	return 0;
}

} // namespace

// After the netlink family.
subsys_initcall(uevent_socket_init);
