#pragma once
// The network namespace: devices, routes, sockets, /proc/net and net
// sysctls of a set of tasks. Every namespace is also a VRF and carries its
// identifier. Subsystems keep per-namespace state through pernet_ops.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>
#include <quarn/sysctl.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/workqueue.h>

struct netdevice;
struct sock;
struct proc_dir_entry;
struct ctl_table_header;
struct ctl_path;
struct ctl_table;
struct file;
struct file_operations;
struct inode;
struct seq_file;
struct seq_operations;
struct ipv4_devconf;
struct fib_rules_ops;

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)

// Slot id - 1 holds the pointer of generic id id; replaced under RCU when it grows.
struct net_generic {
	unsigned int len;
	struct rcu_head rcu;
	void *ptr[];
};

// Per-CPU in-use counters of the transport protocols of one namespace.
#define NET_INUSE_SLOTS 64
struct net_inuse {
	int val[NET_INUSE_SLOTS];
};

struct net_namespace {
	atomic_t count; // 0 starts destruction
	struct list_head list; // under netns_mutex and rtnl; creation order, init_net first
	struct work_struct work; // runs the destruction on "netns"

	struct proc_dir_entry *proc_net; // this namespace's /proc/net
	struct proc_dir_entry *proc_net_stat; // its "stat"
	struct ctl_table_set sysctl_set;

	struct {
		struct ctl_table_header *sysctl_header; // somaxconn
		int somaxconn;
		struct net_inuse *inuse; // per CPU
	} core;

	// devices, under dev_base_lock (written with rtnl held too):
	struct list_head dev_base_head; // registration order
	struct hlist_head *dev_name_head; // NETDEV_HASHENTRIES buckets
	struct hlist_head *dev_index_head;
	struct netdevice *loopback_dev;

	struct sock *rtnl; // routing netlink kernel socket

	struct {
		rwlock_t sklist_lock;
		struct hlist_head sklist;
	} packet;

	struct {
		int sysctl_max_dgram_qlen;
		struct ctl_table_header *ctl;
	} unx;

	struct {
		struct ctl_table_header *forw_hdr;
		struct ctl_table_header *route_hdr;
		struct ctl_table_header *icmp_hdr;
		struct ipv4_devconf *devconf_all;
		struct ipv4_devconf *devconf_dflt;
		struct list_head rules_ops; // rule families, under rules_mod_lock
		spinlock_t rules_mod_lock;
		struct fib_rules_ops *rules_ops_v4;
		struct hlist_head *fib_table_hash; // 2 chains
		struct sock *fibnl; // route look-up netlink socket
		struct sock *tcp_sock; // TCP control socket
		void *mibs[14]; // seven statistics tables, two per-CPU copies each (net/snmp.h)
		atomic_t rt_generation;
		struct wheel_timer rt_secret_timer;
		// ICMP: the control sockets, one per possible CPU, and the settings.
		struct sock **icmp_sk;
		int sysctl_icmp_echo_ignore_all;
		int sysctl_icmp_echo_ignore_broadcasts;
		int sysctl_icmp_ignore_bogus_error_responses;
		int sysctl_icmp_errors_use_inbound_ifaddr;
		int sysctl_icmp_ratelimit; // ticks
		int sysctl_icmp_ratemask;
	} ipv4;

	// Rule tables of each of the 35 families, under the family's registry lock.
	struct list_head xt_tables[35];

	u32 vrf_id; // 0 in init_net and in namespaces processes create
	struct net_generic *gen;
};

// Per-namespace state of a subsystem: init runs for every namespace that
// exists or is made, exit for every one that goes. Both may be empty.
struct pernet_ops {
	struct list_head list;
	int (*init)(struct net_namespace *net);
	void (*exit)(struct net_namespace *net);
};

EXTERN_C_BEGIN
extern struct net_namespace init_net;
extern struct mutex netns_mutex;

void __put_net(struct net_namespace *net);
static inline struct net_namespace *get_net(struct net_namespace *net)
{
	atomic_inc(&net->count);
	return net;
}
static inline void put_net(struct net_namespace *net)
{
	if (atomic_dec_and_test(&net->count))
		__put_net(net);
}
// A reference only while the namespace is not dying; none otherwise.
static inline struct net_namespace *maybe_get_net(struct net_namespace *net)
{
	return atomic_inc_not_zero(&net->count) ? net : nullptr;
}

// A new namespace with CLONE_NEWNET, else old with a reference; or an error pointer.
struct net_namespace *netns_copy(unsigned long flags, struct net_namespace *old);
struct net_namespace *copy_net_ns(unsigned long flags, struct net_namespace *old);
// The namespace of a VRF identifier with a reference the caller owns, or none.
struct net_namespace *get_net_ns_by_vrfid(u32 vrf_id);
// Calls fn on every namespace in list order until it answers non-zero; that answer.
// The caller holds rtnl or netns_mutex.
int for_each_net_namespace(int (*fn)(struct net_namespace *net, void *data), void *data);

[[nodiscard]] int register_pernet_subsys(struct pernet_ops *ops);
void unregister_pernet_subsys(struct pernet_ops *ops);
[[nodiscard]] int register_pernet_device(struct pernet_ops *ops);
void unregister_pernet_device(struct pernet_ops *ops);
[[nodiscard]] int register_pernet_gen_device(int *id, struct pernet_ops *ops);
void unregister_pernet_gen_device(int id, struct pernet_ops *ops);
// netns_mutex held; id >= 1.
[[nodiscard]] int net_assign_generic(struct net_namespace *net, int id, void *data);
// Under rcu_read_lock.
static inline void *net_generic(struct net_namespace *net, int id)
{
	struct net_generic *ng = rcu_dereference(net->gen);
	return ng->ptr[id - 1];
}

// The net sysctl tree: tables of one namespace, and tables shared by all.
struct ctl_table_header *register_net_sysctl_table(struct net_namespace *net, const struct ctl_path *path,
						   struct ctl_table *table);
struct ctl_table_header *register_net_sysctl_rotable(const struct ctl_path *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);

// /proc/net of one namespace. A file's sequence private record starts with
// its namespace (seq_net_private).
struct seq_net_private {
	struct net_namespace *net;
};
// The namespace's /proc/net directory with its "stat", made and removed
// with the namespace.
[[nodiscard]] int proc_net_ns_init(struct net_namespace *net);
void proc_net_ns_exit(struct net_namespace *net);
struct proc_dir_entry *proc_net_fops_create(struct net_namespace *net, const char *name, unsigned int mode,
					    const struct file_operations *fops);
void proc_net_remove(struct net_namespace *net, const char *name);
// -ENXIO when the namespace is dying.
[[nodiscard]] int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size);
[[nodiscard]] int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *m, void *v));
int seq_release_net(struct inode *inode, struct file *file);
int single_release_net(struct inode *inode, struct file *file);
// The namespace of an open /proc/net sequence file.
struct net_namespace *seq_file_net(struct seq_file *seq);
struct net_namespace *seq_file_single_net(struct seq_file *seq);
EXTERN_C_END
