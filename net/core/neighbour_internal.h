#pragma once
// What the neighbour cache's files share among themselves.
#include <net/neighbour.h>
#include <net/netlink.h>

// A parameter record's sysctl directory: its rows end with an empty one.
#define NEIGH_SYSCTL_ROWS 18
struct neigh_sysctl_state {
	struct ctl_table_header *hdr;
	char *dev_name;
	struct ctl_table vars[NEIGH_SYSCTL_ROWS + 1];
};

EXTERN_C_BEGIN
int neigh_gc_now(struct neigh_table *tbl);
void neigh_periodic_gc(struct neigh_table *tbl);
void neigh_state_timer_run(unsigned long data);
void neigh_state_timer(struct neighbour *n);
void proxy_timer_run(struct neigh_table *tbl);
void neigh_proxy_timer_run(unsigned long data);
// Table lock held as writer.
void pneigh_ifdown(struct neigh_table *tbl, struct netdevice *dev);
void proxy_queue_purge(struct neigh_table *tbl);
// The table's file in /proc/net/stat.
int neigh_proc_create(struct neigh_table *tbl);
void neigh_proc_remove(struct neigh_table *tbl);
// Routing netlink requests and dumps (attrs: slot t - 1 holds type t).
int neigh_msg_new(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb);
int neigh_msg_delete(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb);
int neigh_dump(struct skbuff *skb, struct netlink_dump_state *cb);
int neigh_table_dump(struct skbuff *skb, struct netlink_dump_state *cb);
int neigh_table_set(struct skbuff *skb, struct netlink_message *nlh, struct netlink_attribute **tb);
EXTERN_C_END
