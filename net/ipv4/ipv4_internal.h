#pragma once
// What the IPv4 files share among themselves.
#include <net/inetdevice.h>
#include <net/ip_fib.h>

EXTERN_C_BEGIN
struct netns_ipv4 *netns_ipv4_attach(struct net_namespace *net);
void netns_ipv4_detach(struct net_namespace *net);

// Address messages: a new (20) or deleted (21) address to group 5.
void inet_addr_notify(int event, struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid);
void inet_addr_msg_register(void);

void devinet_sysctl_register(struct in_device *in_dev);
void devinet_sysctl_unregister(struct in_device *in_dev);

// Multicast state of a device.
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
// ARP forgets a device.
void arp_ifdown(struct netdevice *dev);

void fib_add_ifaddr(struct inet_ifaddr *ifa);
void fib_del_ifaddr(struct inet_ifaddr *ifa);
EXTERN_C_END
