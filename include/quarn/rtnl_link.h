#pragma once
// Link types of routing netlink: kinds of software device that new-link
// requests create (attribute 18's kind), and the link messages' builder.
#include <net/netlink.h>
#include <quarn/list.h>
#include <quarn/types.h>

struct netdevice;
struct net_namespace;
struct module;

// The most kind-specific attribute types a link type may have.
#define RTNL_LINK_DATA_MAX 32

struct rtnl_link_type {
	struct list_head list;
	const char *kind_name;
	int private_size;
	void (*setup_fn)(struct netdevice *dev);
	int data_max_type;
	const struct attribute_policy *data_policy;
	int (*validate_fn)(struct netlink_attribute **tb, struct netlink_attribute **data);
	int (*create_fn)(struct netdevice *dev, struct netlink_attribute **tb, struct netlink_attribute **data);
	int (*change_fn)(struct netdevice *dev, struct netlink_attribute **tb, struct netlink_attribute **data);
	void (*delete_fn)(struct netdevice *dev);
	size_t (*data_size_fn)(const struct netdevice *dev);
	int (*write_data_fn)(struct skbuff *skb, const struct netdevice *dev);
	size_t (*xstats_size_fn)(const struct netdevice *dev);
	int (*write_xstats_fn)(struct skbuff *skb, const struct netdevice *dev);
};

EXTERN_C_BEGIN
// Under rtnl (the plain forms take it).
int __rtnl_link_register(struct rtnl_link_type *type);
int rtnl_link_register(struct rtnl_link_type *type);
void __rtnl_link_unregister(struct rtnl_link_type *type);
void rtnl_link_unregister(struct rtnl_link_type *type);
void rtnl_kill_links(struct net_namespace *net, struct rtnl_link_type *type);
// A new, unregistered device of the type, or an error pointer.
struct netdevice *rtnl_create_link(struct net_namespace *net, const char *name, struct rtnl_link_type *type,
				   struct netlink_attribute **tb);
// The link message of dev: its length, or -EMSGSIZE with the buffer as it was.
int rtnl_fill_link(struct skbuff *skb, struct netdevice *dev, int type, u32 port_id, u32 seq, u32 change, int flags);
void rtnl_link_notify(int type, struct netdevice *dev, u32 change);
EXTERN_C_END
