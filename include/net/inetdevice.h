#pragma once
// The IPv4 state of a network device: its addresses and settings, and the
// IPv4 state of a namespace.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>

struct netdevice;
struct net_namespace;
struct notifier_block;
struct netlink_message;
struct fib_rules_family;

// Setting numbers (index + 1 in ipv4_devconf.data).
enum {
	IPV4_DEVCONF_FORWARDING = 1, IPV4_DEVCONF_MC_FORWARDING, IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS, IPV4_DEVCONF_SECURE_REDIRECTS, IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA, IPV4_DEVCONF_RP_FILTER, IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY, IPV4_DEVCONF_LOG_MARTIANS, IPV4_DEVCONF_TAG, IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID, IPV4_DEVCONF_NOXFRM, IPV4_DEVCONF_NOPOLICY, IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE, IPV4_DEVCONF_ARP_IGNORE, IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
};
#define IPV4_DEVCONF_MAX 21

struct ipv4_devconf {
	void *sysctl;
	int data[IPV4_DEVCONF_MAX];
	u32 state; // bit n - 1: setting n was set explicitly
};

struct in_device;
struct ip_mc_group;
struct inet_ifaddr {
	struct inet_ifaddr *ifa_next;
	struct in_device *ifa_dev; // held
	struct rcu_head rcu_head;
	u32 ifa_local;
	u32 ifa_address; // peer or prefix; equals local unless point-to-point
	u32 ifa_mask;
	u32 ifa_broadcast;
	u8 ifa_scope;
	u8 ifa_flags;
	u8 ifa_prefixlen;
	char ifa_label[16];
};
enum : u8 { IFA_F_SECONDARY = 0x01, IFA_F_PERMANENT = 0x80 };

struct in_device {
	struct netdevice *dev; // held
	atomic_t refcnt;
	int dead;
	// changes under RTNL, readers under RCU:
	struct inet_ifaddr *ifa_list; // primaries first in scope order, secondaries after
	// multicast groups (IGMP): mc_list under mc_list_lock, mc_tomb under mc_tomb_lock
	irq_rwlock_t mc_list_lock;
	struct ip_mc_group *mc_list;    // newest first
	bh_spinlock_t mc_tomb_lock;
	struct ip_mc_group *mc_tomb;    // departed groups still owing change reports
	unsigned long v1_querier_until; // jiffies; 0: never heard
	unsigned long v2_querier_until;
	unsigned long query_max_delay;
	u8 robustness;
	u8 general_query_pending;
	u8 change_reports_left;
	struct wheel_timer general_query_timer;
	struct wheel_timer change_report_timer;
	void *arp_parms; // ARP neighbour parameters
	struct ipv4_devconf cnf;
	struct rcu_head rcu_head;
};

static inline int ipv4_devconf_get(const struct in_device *in_dev, int n) { return in_dev->cnf.data[n - 1]; }
static inline void ipv4_devconf_set(struct in_device *in_dev, int n, int v)
{
	in_dev->cnf.state |= 1u << (n - 1);
	in_dev->cnf.data[n - 1] = v;
}
static inline struct in_device *__in_dev_get(const struct netdevice *dev);
static inline bool ifa_same_subnet(u32 a, u32 b, u32 mask) { return !((a ^ b) & mask); }

EXTERN_C_BEGIN
// Setting n of the namespace's "all" block.
int ipv4_devconf_all(struct net_namespace *net, int n);

struct in_device *in_dev_create(struct netdevice *dev);
void in_dev_finish_destroy(struct in_device *in_dev);
struct in_device *in_dev_get(const struct netdevice *dev);
void in_dev_put(struct in_device *in_dev);
struct in_device *inetdev_by_index(struct net_namespace *net, int ifindex);

[[nodiscard]] int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
enum { NETDEV_ADDR_UP = 1, NETDEV_ADDR_DOWN = 2 };

struct inet_ifaddr *inet_alloc_ifa(void);
void inet_free_ifa(struct inet_ifaddr *ifa);
[[nodiscard]] int inet_addr_insert(struct inet_ifaddr *ifa, const struct netlink_message *nlh, u32 pid);
void inet_addr_delete(struct in_device *in_dev, struct inet_ifaddr **ifap, int destroy,
		      const struct netlink_message *nlh, u32 pid);
void inet_addr_flush_all(struct in_device *in_dev);
u32 inet_select_addr(const struct netdevice *dev, u32 dst, int scope);
u32 inet_addr_confirm(const struct netdevice *dev, u32 dst, u32 local, int scope);
// The same on one device's addresses only (ARP's test of the receiving device).
u32 inet_addr_confirm_on(struct in_device *in_dev, u32 dst, u32 local, int scope);
bool in_dev_addr_onlink(struct in_device *in_dev, u32 a, u32 b);
struct inet_ifaddr *inet_addr_by_prefix(struct in_device *in_dev, u32 prefix, u32 mask);
[[nodiscard]] int inet_addr_ioctl(struct net_namespace *net, unsigned int cmd, void *arg);
int inet_addr_gifconf(struct netdevice *dev, char *buf, int len);
// Writes setting n of a device (dev) or of "all"/"default" (dev none, which 1 or 2).
int devinet_conf_write(struct net_namespace *net, struct netdevice *dev, int which, int n, int value);
[[nodiscard]] int devinet_ns_setup(struct net_namespace *net);
void devinet_ns_teardown(struct net_namespace *net);
void inet_addr_init(void);
EXTERN_C_END

#include <quarn/netdevice.h>
static inline struct in_device *__in_dev_get(const struct netdevice *dev) { return (struct in_device *)dev->ip_ptr; }
