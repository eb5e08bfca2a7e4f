#pragma once
// What the IPv4 files share among themselves.
#include <net/inetdevice.h>
#include <net/ip_fib.h>

EXTERN_C_BEGIN
// The namespace's route tables and rules.
[[nodiscard]] int fib_tables_ns_setup(struct net_namespace *net);
void fib_tables_ns_teardown(struct net_namespace *net);
[[nodiscard]] int devinet_sysctl_ns_setup(struct net_namespace *net);
void devinet_sysctl_ns_teardown(struct net_namespace *net);
void fib_msg_register(void);
// net/ipv4/inet_peer_*.
void inet_peer_sysctl_init(void);
// The forwarding-table lookup socket of netlink protocol 10.
int fib_lookup_sock_setup(struct net_namespace *net);
void fib_lookup_sock_teardown(struct net_namespace *net);
void fib_rules_msg_register(void);
// The route cache's dump, for route dumps that ask for cloned routes.
struct skbuff;
struct netlink_dump_state;
int rt_cache_dump(struct skbuff *skb, struct netlink_dump_state *cb);

// Address messages: a new (20) or deleted (21) address to group 5.
void inet_addr_notify(int event, struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid);
void inet_addr_msg_register(void);

void devinet_sysctl_register(struct in_device *in_dev);
void devinet_sysctl_unregister(struct in_device *in_dev);


void fib_add_ifaddr(struct inet_ifaddr *ifa);
void fib_del_ifaddr(struct inet_ifaddr *ifa);
EXTERN_C_END
