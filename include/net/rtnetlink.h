#pragma once
// Routing netlink (protocol 0): the configuration lock, the handler table
// per family and message type, and answers and notifications from each
// namespace's routing socket.
#include <net/netlink.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/types.h>

struct net_namespace;
struct dst;

// attrs: slot t - 1 holds the request's attribute of type t.
typedef int (*rtnl_request_fn)(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **attrs);
// Bytes put, 0 at the end, or a negated error.
typedef int (*rtnl_dump_fn)(struct skbuff *skb, struct netlink_dump_state *cb);

#define RTNL_FAMILY_MAX 34 // families 0..34; 0 is the fallback

EXTERN_C_BEGIN
extern struct mutex rtnl_mutex;
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void __rtnl_unlock(void); // without finishing queued unregistrations

[[nodiscard]] int __rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump);
// Stops the system on failure.
void rtnl_register(int family, int msgtype, rtnl_request_fn request, rtnl_dump_fn dump);
int rtnl_unregister(int family, int msgtype);
void rtnl_unregister_all(int family);

int rtnl_unicast(struct skbuff *skb, struct net_namespace *net, u32 port_id);
int rtnl_notify(struct skbuff *skb, struct net_namespace *net, u32 port_id, u32 group, struct netlink_message *nlh,
		gfp_t gfp);
void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error);
// Broadcasts to group (never to port_id); with echo also unicasts to port_id.
int rtnl_send_to_group(struct skbuff *skb, struct net_namespace *net, u32 port_id, u32 group, int echo);

int rtnetlink_put_metrics(struct skbuff *skb, u32 *metrics);
int rtnl_put_cacheinfo(struct skbuff *skb, struct dst *dst, u32 id, u32 ts, u32 tsage, long expires, u32 error);
EXTERN_C_END
