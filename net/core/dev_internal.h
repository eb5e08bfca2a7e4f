#pragma once
// What the device layer's files share among themselves.
#include <quarn/ktime.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/skbuff.h>

struct net_namespace;

extern bool netdev_boot_phase;

int netdev_ns_init(struct net_namespace *net);
void netdev_ns_exit(struct net_namespace *net);
void netdev_free_memory(struct netdevice *dev);

// The device's sysfs entry.
int netdev_class_init(void);
[[nodiscard]] int netdev_sysfs_add(struct netdevice *dev);
void netdev_sysfs_remove(struct netdevice *dev);
// Out of sysfs for a move, and back after it: only the initial namespace's
// devices show.
void netdev_sysfs_hide(struct netdevice *dev);
[[nodiscard]] int netdev_sysfs_readd(struct netdevice *dev);
[[nodiscard]] int netdev_sysfs_rename(struct netdevice *dev);
// Drops the entry's last reference; its release frees the record.
void netdev_sysfs_release(struct netdevice *dev);

// Queueing disciplines.
void dev_init_scheduler(struct netdevice *dev);
void dev_activate(struct netdevice *dev);
void dev_deactivate(struct netdevice *dev);
void dev_shutdown(struct netdevice *dev);
void qdisc_run(struct qdisc *q);

// Frees this device's packets waiting in every processor's backlog.
void backlog_purge_device(struct netdevice *dev);
// Copies of a sent packet for the taps.
void dev_queue_xmit_taps(struct skbuff *skb, struct netdevice *dev);
bool netdev_taps_present(void);
static inline void net_stamp_skb(struct skbuff *skb)
{
	skb->stamp = net_timestamp_wanted() ? ktime_get_real() : 0;
}
void linkwatch_run_queue(void);
void linkwatch_init(void);
void linkwatch_fire_event(struct netdevice *dev);

#include <quarn/sock.h>

// What each processor keeps for the receive and transmit softirqs.
struct softnet_cpu {
	struct qdisc *output_queue;
	struct packet_queue input_pkt_queue;
	struct list_head poll_list;
	struct skbuff *completion_queue;
	struct napi_instance backlog;
	struct rx_cpu_stats stats;
	struct dma_chan *net_dma; // copy offload for this processor's readers
};

struct softnet_cpu *softnet_of(int cpu);
struct list_head *ptype_tap_list(void);
struct list_head *ptype_protocol_list(int i);
// The /proc/net files of the device layer.
// Each namespace's /proc/net/dev, softnet_stat, ptype and dev_mcast.
[[nodiscard]] int netdev_proc_net_init(struct net_namespace *net);
void netdev_proc_net_exit(struct net_namespace *net);

EXTERN_C_BEGIN
// The device tool ioctl; the configuration lock is held.
int ethtool_dispatch(struct net_namespace *net, struct ifreq_record *ifr);
EXTERN_C_END
