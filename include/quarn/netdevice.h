#pragma once
// Network devices: the record drivers allocate and register, its transmit
// queues, the device event chain, the receive handlers and the calls that
// move packets between drivers and protocols.
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/compiler.h>
#include <quarn/device.h>
#include <quarn/list.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/socket_abi.h>
#include <net/gen_stats.h>

struct netdevice;
struct device;
struct net_namespace;
struct neighbour;
struct rtnl_link_type;
struct neigh_parms;
struct link_hdr_cache;
struct skbuff;
struct sockaddr;
struct ethtool_ops;

#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32

// The 23 device counters, in the order user programs read them.
struct netdev_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors;
	unsigned long tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};
static_assert(sizeof(struct netdev_stats) == 23 * sizeof(unsigned long));

// netdevice.flags
enum : unsigned int {
	IFF_UP = 0x1,
	IFF_BROADCAST = 0x2,
	IFF_DEBUG = 0x4,
	IFF_LOOPBACK = 0x8,
	IFF_POINTOPOINT = 0x10,
	IFF_NOTRAILERS = 0x20,
	IFF_RUNNING = 0x40,
	IFF_NOARP = 0x80,
	IFF_PROMISC = 0x100,
	IFF_ALLMULTI = 0x200,
	IFF_MASTER = 0x400,
	IFF_SLAVE = 0x800,
	IFF_MULTICAST = 0x1000,
	IFF_PORTSEL = 0x2000,
	IFF_AUTOMEDIA = 0x4000,
	IFF_DYNAMIC = 0x8000,
	IFF_LOWER_UP = 0x10000,
	IFF_DORMANT = 0x20000,
	IFF_ECHO = 0x40000,
};

// netdevice.features
enum : u64 {
	NETIF_F_SG = 0x1,
	NETIF_F_IP_CSUM = 0x2,
	NETIF_F_NO_CSUM = 0x4,
	NETIF_F_HW_CSUM = 0x8,
	NETIF_F_IPV6_CSUM = 0x10,
	NETIF_F_HIGHDMA = 0x20,
	NETIF_F_FRAGLIST = 0x40,
	NETIF_F_GSO = 0x800,
	NETIF_F_LLTX = 0x1000,
	NETIF_F_NETNS_LOCAL = 0x2000,
	NETIF_F_LRO = 0x8000,
	NETIF_F_TSO = 0x10000,
	NETIF_F_UFO = 0x20000,
	NETIF_F_GSO_ROBUST = 0x40000,
	NETIF_F_TSO_ECN = 0x80000,
	NETIF_F_TSO6 = 0x100000,
};
#define NETIF_F_ALL_CSUM (NETIF_F_IP_CSUM | NETIF_F_NO_CSUM | NETIF_F_HW_CSUM | NETIF_F_IPV6_CSUM)

// netdevice.state bits
enum {
	__LINK_STATE_START = 0,
	__LINK_STATE_PRESENT = 1,
	__LINK_STATE_NOCARRIER = 2,
	__LINK_STATE_LINKWATCH_PENDING = 3,
	__LINK_STATE_DORMANT = 4,
};

// dev_queue.state bits
enum { __QUEUE_STATE_XOFF = 0, __QUEUE_STATE_FROZEN = 1 };

enum netdev_reg_state : u8 {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED = 1,
	NETREG_UNREGISTERING = 2,
	NETREG_UNREGISTERED = 3,
	NETREG_RELEASED = 4,
};

// Codes of the device event chain.
enum netdev_event {
	NETDEV_UP = 1,
	NETDEV_DOWN = 2,
	NETDEV_CHANGE = 4,
	NETDEV_REGISTER = 5,
	NETDEV_UNREGISTER = 6,
	NETDEV_CHANGEMTU = 7,
	NETDEV_CHANGEADDR = 8,
	NETDEV_GOING_DOWN = 9,
	NETDEV_CHANGENAME = 10,
	NETDEV_FEAT_CHANGE = 11,
	NETDEV_BONDING_FAILOVER = 12,
};

// Operational states (RFC 2863).
enum { IF_OPER_UNKNOWN, IF_OPER_NOTPRESENT, IF_OPER_DOWN, IF_OPER_LOWERLAYERDOWN, IF_OPER_TESTING,
       IF_OPER_DORMANT, IF_OPER_UP };

// Driver transmit answers.
enum { NETDEV_TX_OK = 0, NETDEV_TX_BUSY = 1, NETDEV_TX_LOCKED = -1 };
// dev_queue_xmit answers besides errors.
enum { NET_XMIT_SUCCESS = 0, NET_XMIT_DROP = 1, NET_XMIT_CN = 2 };
// Receive answers.
enum { NET_RX_SUCCESS = 0, NET_RX_DROP = 1 };

// A secondary unicast or multicast address of a device.
struct dev_addr_entry {
	struct dev_addr_entry *next;
	u8 addr[MAX_ADDR_LEN];
	u8 addrlen;
	u8 synced;
	int users;
	int gusers;
};

struct qdisc;

// One transmit queue of a device (and the receive queue's record).
struct dev_queue {
	struct netdevice *dev;
	struct qdisc *qdisc; // active
	unsigned long state;
	bh_spinlock_t xmit_lock; // serialises the driver's op_xmit
	int xmit_lock_owner; // -1 when free
	struct qdisc *qdisc_sleeping; // configured; active once activated
};

// A device's link-level header operations.
struct link_header_ops {
	int (*create)(struct skbuff *skb, struct netdevice *dev, unsigned short type, const void *daddr,
		      const void *saddr, unsigned int len);
	int (*parse)(const struct skbuff *skb, unsigned char *haddr);
	int (*rebuild)(struct skbuff *skb);
	// Fill a neighbour's cached header, and refresh it when the address changes.
	int (*cache)(const struct neighbour *n, struct link_hdr_cache *hc);
	void (*cache_update)(struct link_hdr_cache *hc, const struct netdevice *dev, const unsigned char *haddr);
};

// The legacy resources of the map requests.
struct ifmap_record {
	unsigned long mem_start, mem_end;
	unsigned short base_addr;
	unsigned char irq, dma, port;
};

// The request record programs pass (40 bytes on 64-bit).
struct ifreq_record {
	char name[IFNAMSIZ];
	union {
		struct sockaddr addr;
		short flags;
		int ivalue;
		struct {
			u64 mem_start, mem_end;
			u16 base_addr;
			u8 irq, dma, port;
		} map;
		char newname[IFNAMSIZ];
		u64 data;
	};
};
static_assert(sizeof(struct ifreq_record) == 40);
static_assert(__builtin_offsetof(struct ifreq_record, map.base_addr) == 32);
static_assert(__builtin_offsetof(struct ifreq_record, map.port) == 36);


struct netdevice {
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	unsigned long io_mem_end, io_mem_start, io_base;
	unsigned int irq_line;
	u8 media_port, dma_channel;
	unsigned long state; // __LINK_STATE_* bits
	struct list_head dev_list;
	int (*op_init)(struct netdevice *dev);
	u64 features;
	int ifindex, iflink;
	struct netdev_stats *(*op_get_stats)(struct netdevice *dev);
	struct netdev_stats stats;
	const struct ethtool_ops *ethtool_ops;
	const struct link_header_ops *header_ops;
	unsigned int flags;
	unsigned short gflags; // the promiscuous and all-multicast requests of the flags interface
	unsigned short priv_flags;
	u8 operstate, link_mode;
	int (*op_rx_intercept)(struct skbuff *skb);
	int (*op_rx_inject)(struct skbuff *skb, struct netdevice *dev);
	u32 opaque_index;
	u32 mgmt_word_a, mgmt_word_b;
	unsigned int mtu;
	unsigned short type;
	unsigned short hard_header_len;
	struct netdevice *master;
	struct rtnl_link_type *link_type; // made by a new-link request of this kind
	u8 perm_addr[MAX_ADDR_LEN];
	u8 addr_len;
	u16 dev_id;

	// under addr_list_lock:
	bh_spinlock_t addr_list_lock;
	struct dev_addr_entry *uc_list;
	int uc_count, uc_promisc;
	struct dev_addr_entry *mc_list;
	int mc_count;

	unsigned int promiscuity, allmulti;
	void *ip_ptr, *proto_ptr_b, *proto_ptr_c; // clear at the final release
	unsigned long last_rx;
	u8 address[MAX_ADDR_LEN];
	u8 broadcast[MAX_ADDR_LEN];
	struct dev_queue rx_queue;
	struct dev_queue *tx_queues;
	u32 num_tx_queues, real_num_tx_queues;
	unsigned long tx_queue_len;
	bh_spinlock_t tx_global_lock; // freezes every queue (the watchdog, deactivation)
	void *priv;
	int (*op_xmit)(struct skbuff *skb, struct netdevice *dev);
	unsigned long trans_start;
	int watchdog_timeo;
	struct wheel_timer watchdog_timer;
	atomic_t refcnt;
	struct list_head todo_list;
	struct hlist_node index_hlist;
	struct netdevice *link_watch_next;
	u8 reg_state;
	void (*op_uninit)(struct netdevice *dev);
	void (*op_destructor)(struct netdevice *dev);
	int (*op_open)(struct netdevice *dev);
	int (*op_stop)(struct netdevice *dev);
	void (*op_change_rx_flags)(struct netdevice *dev, int flags);
	void (*op_set_rx_mode)(struct netdevice *dev);
	void (*op_set_mc_list)(struct netdevice *dev);
	int (*op_set_mac_address)(struct netdevice *dev, void *addr);
	int (*op_validate_addr)(struct netdevice *dev);
	int (*op_ioctl)(struct netdevice *dev, struct ifreq_record *ifr, int cmd);
	int (*op_set_config)(struct netdevice *dev, struct ifmap_record *map);
	int (*op_change_mtu)(struct netdevice *dev, int new_mtu);
	void (*op_tx_timeout)(struct netdevice *dev);
	u16 (*op_select_queue)(struct netdevice *dev, struct skbuff *skb);
	struct net_namespace *net;
	void *ml_priv; // the loopback device's per-processor counters
	struct device *parent; // the bus device behind it, or none
	struct device ndev; // the class "net" entry; its release frees the record
	u8 sysfs_ready, sysfs_added;
	u64 tagged_features;
	unsigned int gso_max_size;
	u16 alloc_gap; // distance from the allocation to the record
	int (*op_neigh_setup)(struct netdevice *dev, struct neigh_parms *p); // may refuse a record
};

static inline void *netdev_priv(const struct netdevice *dev) { return dev->priv; }
static inline bool netif_running(const struct netdevice *dev) { return test_bit(__LINK_STATE_START, &dev->state); }
static inline bool netif_device_present(const struct netdevice *dev)
{
	return test_bit(__LINK_STATE_PRESENT, &dev->state);
}
static inline bool netif_carrier_ok(const struct netdevice *dev)
{
	return !test_bit(__LINK_STATE_NOCARRIER, &dev->state);
}
static inline bool netif_dormant(const struct netdevice *dev) { return test_bit(__LINK_STATE_DORMANT, &dev->state); }
static inline void dev_hold(struct netdevice *dev) { atomic_inc(&dev->refcnt); }
static inline void dev_put(struct netdevice *dev) { atomic_dec(&dev->refcnt); }
static inline struct dev_queue *netdev_get_tx_queue(const struct netdevice *dev, unsigned int index)
{
	return &dev->tx_queues[index];
}
static inline bool netif_tx_queue_stopped(const struct dev_queue *q) { return test_bit(__QUEUE_STATE_XOFF, &q->state); }

// A receive handler; protocol 0x0003 (network order) makes it a tap.
struct ptype {
	u16 type; // network order
	struct netdevice *dev; // bound device, or none for any
	int (*func)(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev);
	void *af_packet_priv; // the sending socket a transmit tap skips
	struct list_head list;
	// The protocol's software segmentation (none: it has no segmentation):
	// the check of a packet whose checksum is not partial, and the cut.
	int (*gso_send_check)(struct skbuff *skb);
	struct skbuff *(*gso_segment)(struct skbuff *skb, int features);
};
#define ETH_P_ALL 0x0003
#define ETH_P_802_3 0x0001
#define ETH_P_802_2 0x0004
#define ETH_P_IP 0x0800
#define ETH_P_ARP 0x0806
#define ETH_P_RARP 0x8035

// A poll context of the receive softirq.
struct napi_instance {
	struct list_head poll_list;
	unsigned long state; // bit 0 scheduled, bit 1 disable pending
	int weight;
	int (*poll)(struct napi_instance *n, int budget);
};
enum { NAPI_STATE_SCHED = 0, NAPI_STATE_DISABLE = 1 };

// Per-processor receive counters (/proc/net/softnet_stat).
struct rx_cpu_stats {
	u32 received, dropped, squeezed, tx_collisions;
};

// A queueing discipline of one transmit queue.
struct qdisc_ops;
struct qdisc {
	int (*enqueue)(struct skbuff *skb, struct qdisc *q); // none: the device transmits directly
	struct skbuff *(*dequeue)(struct qdisc *q);
	u32 flags; // bit 0 built in
	const struct qdisc_ops *ops;
	u32 handle, parent;
	atomic_t refcnt;
	unsigned long state; // bit 0 running, bit 1 scheduled, bit 2 deactivated
	bh_spinlock_t lock; // the whole discipline
	u32 qlen;
	struct dev_queue *dev_queue;
	struct qdisc *next_sched;
	struct gnet_stats_basic bstats;
	struct gnet_stats_queue qstats; // its qlen is the packet queue's, copied when dumped
	struct gnet_stats_rate_est rate_est; // written by an estimator on bstats
	void *priv;
	// A packet whose segments the driver took only in part; sent first.
	struct skbuff *requeued_segs;
};
enum { QDISC_BUILTIN = 1 };
enum { __QDISC_STATE_RUNNING = 0, __QDISC_STATE_SCHED = 1, __QDISC_STATE_DEACTIVATED = 2 };

struct qdisc_ops {
	char id[16];
	int priv_size;
	int (*enqueue)(struct skbuff *skb, struct qdisc *q);
	struct skbuff *(*dequeue)(struct qdisc *q);
	int (*requeue)(struct skbuff *skb, struct qdisc *q);
	int (*init)(struct qdisc *q);
	void (*reset)(struct qdisc *q);
	void (*destroy)(struct qdisc *q);
};

// The system's own identifiers, locally administered so that no vendor's
// can match: the SNAP organisation identifier of the diverter's frames,
// and the group address a device with an opaque index joins in VRF 2.
#define DUALSTACK_SNAP_OUI {0x02, 0x51, 0x52}
#define OPAQUE_INDEX_GROUP_ADDR {0x03, 0x00, 0x00, 0x51, 0x52, 0x02}

// A receiver of the packets the system's stack does not consume.
struct dualstack_diverter {
	int (*callback)(int code, struct skbuff *skb); // 0: taken
	struct dualstack_diverter *next;
};

EXTERN_C_BEGIN
[[nodiscard]] int register_dualstack_diverter(struct dualstack_diverter *d);
int deregister_dualstack_diverter(struct dualstack_diverter *d);
int inet_dualstack_handler(int code, struct skbuff *skb);
// The internal pseudo-Ethernet device, or none.
extern struct netdevice *kemb_dev;

extern struct qdisc noop_qdisc, noqueue_qdisc;
extern const struct qdisc_ops pfifo_fast_ops;
struct qdisc *qdisc_create_dflt(struct netdevice *dev, struct dev_queue *q, const struct qdisc_ops *ops, u32 parent);
void qdisc_reset(struct qdisc *q);
void qdisc_destroy(struct qdisc *q);
// Whether the watchdog has reported a time-out since start-up.
extern bool netdev_watchdog_reported;

extern struct raw_notifier_head netdev_chain;
// Guards every namespace's device list and hashes; writers disable bottom halves.
extern rwlock_t dev_base_lock;

// The configuration lock; its release finishes pending unregistrations.
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_trylock(void);
int rtnl_is_locked(void);
void __rtnl_unlock(void);
#define ASSERT_RTNL() rtnl_assert_held(__FILE__, __LINE__)
void rtnl_assert_held(const char *file, int line);

struct netdevice *alloc_netdev_mq(int sizeof_priv, const char *name, void (*setup)(struct netdevice *dev),
				  unsigned int queue_count);
static inline struct netdevice *alloc_netdev(int sizeof_priv, const char *name, void (*setup)(struct netdevice *))
{
	return alloc_netdev_mq(sizeof_priv, name, setup, 1);
}
void free_netdev(struct netdevice *dev);
int dev_valid_name(const char *name);
[[nodiscard]] int dev_alloc_name(struct netdevice *dev, const char *pattern);
[[nodiscard]] int register_netdevice(struct netdevice *dev);
[[nodiscard]] int register_netdev(struct netdevice *dev);
void unregister_netdevice(struct netdevice *dev);
void unregister_netdev(struct netdevice *dev);
struct class_attribute;
// Files of the class "net" itself, for modules.
[[nodiscard]] int netdev_class_create_file(const struct class_attribute *attr);
void netdev_class_remove_file(const struct class_attribute *attr);
[[nodiscard]] int netdev_rename(struct netdevice *dev, char *newname);
// Into another namespace, by the pattern when the name is taken there
// (-22 for a namespace-local device or one with a parent, -17 for no name);
// the VRF form keeps name, index and sysfs entry.
[[nodiscard]] int netdev_move_namespace(struct netdevice *dev, struct net_namespace *net, const char *pattern);
[[nodiscard]] int netdev_move_vrf_namespace(struct netdevice *dev, struct net_namespace *net);
void netdev_reap_unregistered(void);
unsigned int netdev_name_hash(const char *name);

struct netdevice *__dev_get_by_name(struct net_namespace *net, const char *name);
struct netdevice *dev_get_by_name(struct net_namespace *net, const char *name);
struct netdevice *__dev_get_by_index(struct net_namespace *net, int ifindex);
struct netdevice *dev_get_by_index(struct net_namespace *net, int ifindex);
struct netdevice *dev_get_by_opqindex(u32 index);
struct netdevice *dev_getbyhwaddr(struct net_namespace *net, unsigned short type, const u8 *addr);
struct netdevice *__dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type);
struct netdevice *dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type);
struct netdevice *dev_get_by_flags(struct net_namespace *net, unsigned short flags, unsigned short mask);
void dev_load(struct net_namespace *net, const char *name);

[[nodiscard]] int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int netdev_event_notify(unsigned long event, struct netdevice *dev);
void synchronize_net(void);
struct netdev_stats *netdev_get_internal_stats(struct netdevice *dev);
// Sets the interface-index counter (the wrap is tested from just below it).
void netdev_ifindex_counter_set(int value);
// The boot settings of "netdev=" for this device's name: 1 when copied in.
int netdev_boot_setup_check(struct netdevice *dev);
// 1 when the named unit exists, else its configured I/O base, else 0.
unsigned long netdev_boot_base_lookup(const char *prefix, int unit);

// State changes.
[[nodiscard]] int dev_open(struct netdevice *dev);
int dev_close(struct netdevice *dev);
unsigned int dev_get_flags(const struct netdevice *dev);
[[nodiscard]] int dev_change_flags(struct netdevice *dev, unsigned int flags);
[[nodiscard]] int dev_set_mtu(struct netdevice *dev, int mtu);
[[nodiscard]] int dev_set_mac_address(struct netdevice *dev, struct sockaddr *sa);
[[nodiscard]] int dev_set_promiscuity(struct netdevice *dev, int inc);
[[nodiscard]] int dev_set_allmulti(struct netdevice *dev, int inc);
void dev_reload_rx_filter(struct netdevice *dev);
void dev_reload_rx_filter_locked(struct netdevice *dev);
void netdev_notify_rx_flags(struct netdevice *dev, int flags);
void netdev_state_change(struct netdevice *dev);
void netdev_features_change(struct netdevice *dev);
void netdev_bonding_change(struct netdevice *dev);
void netif_device_detach(struct netdevice *dev);
void netif_device_attach(struct netdevice *dev);
void __netdev_watchdog_up(struct netdevice *dev);
u64 netdev_compute_features(u64 all, u64 one);
// A segmentation packet (its link header first) cut by its protocol into
// the segments the features need: their list, none when nothing needs
// cutting, or an error pointer.
struct skbuff *skb_gso_segment(struct skbuff *skb, int features);
// Computes a partial checksum in software: 0 or a negated error.
[[nodiscard]] int skb_checksum_help(struct skbuff *skb);
// Makes master (or none) the slave's bonding master: 0, or -EBUSY when it
// has one already.
[[nodiscard]] int netdev_set_master(struct netdevice *slave, struct netdevice *master);
// Turns large receive off, for a device whose packets are forwarded.
void dev_disable_lro(struct netdevice *dev);

// Address lists.
[[nodiscard]] int dev_unicast_add(struct netdevice *dev, const void *addr, int alen);
[[nodiscard]] int dev_unicast_delete(struct netdevice *dev, const void *addr, int alen);
[[nodiscard]] int dev_mc_add(struct netdevice *dev, const void *addr, int alen, int global);
[[nodiscard]] int dev_mc_delete(struct netdevice *dev, const void *addr, int alen, int global);
// A stacked device's lists follow its lower device's: sync copies the
// lower's new entries up (the caller holds from's lock) and drops the
// ones their owners removed; unsync takes every copy back.
[[nodiscard]] int dev_unicast_sync(struct netdevice *to, struct netdevice *from);
[[nodiscard]] int dev_mc_sync(struct netdevice *to, struct netdevice *from);
void dev_unicast_unsync(struct netdevice *to, struct netdevice *from);
void dev_mc_unsync(struct netdevice *to, struct netdevice *from);
void dev_addr_lists_discard(struct netdevice *dev);

// Queues: stop sets the driver's stop bit; wake clears it and schedules
// the active discipline.
void netif_tx_stop_queue(struct dev_queue *q);
void netif_tx_wake_queue(struct dev_queue *q);
void netif_tx_start_queue(struct dev_queue *q);
static inline void netif_stop_queue(struct netdevice *dev) { netif_tx_stop_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_wake_queue(struct netdevice *dev) { netif_tx_wake_queue(netdev_get_tx_queue(dev, 0)); }
static inline void netif_start_queue(struct netdevice *dev) { netif_tx_start_queue(netdev_get_tx_queue(dev, 0)); }
static inline bool netif_queue_stopped(const struct netdevice *dev) { return netif_tx_queue_stopped(&dev->tx_queues[0]); }
void netif_carrier_on(struct netdevice *dev);
void netif_carrier_off(struct netdevice *dev);
void netif_dormant_on(struct netdevice *dev);
void netif_dormant_off(struct netdevice *dev);

// Receive.
void dev_add_pack(struct ptype *pt);
void __dev_remove_pack(struct ptype *pt);
void dev_remove_pack(struct ptype *pt);
int netif_rx(struct skbuff *skb);
int netif_rx_ni(struct skbuff *skb);
int netif_receive_skb(struct skbuff *skb);
void __napi_schedule(struct napi_instance *n);
void napi_complete(struct napi_instance *n);
// Test-and-set of the scheduled bit, then __napi_schedule; false when it was scheduled.
bool napi_schedule(struct napi_instance *n);
void netdev_rx_csum_fault(struct netdevice *dev);
struct rx_cpu_stats *netdev_rx_stats(int cpu);
extern int netdev_max_backlog, netdev_budget, weight_p;

// Transmit.
[[nodiscard]] int dev_queue_xmit(struct skbuff *skb);
int dev_xmit_to_driver(struct skbuff *skb, struct netdevice *dev, struct dev_queue *txq);
void dev_kfree_skb_irq(struct skbuff *skb);
void dev_kfree_skb_any(struct skbuff *skb);
void __netif_schedule(struct qdisc *q);
EXTERN_C_END
