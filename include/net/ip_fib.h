#pragma once
// The IPv4 forwarding table: route tables of hashed prefix zones, the shared
// route information with its next hops, and the policy rules in front of
// them. Addresses are u32 in network order unless a name says otherwise.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/rcupdate.h>
#include <quarn/spinlock.h>
#include <quarn/netlink_abi.h>
#include <quarn/types.h>
#include <net/route.h>
#include <net/inetdevice.h>

struct netdevice;
struct net_namespace;
struct netlink_message;
struct attribute_policy;

static inline u32 ip_ntohl(u32 v) { return __builtin_bswap32(v); }
static inline u32 ip_htonl(u32 v) { return __builtin_bswap32(v); }
// The netmask of a prefix length, in network order.
static inline u32 inet_make_mask(int len) { return len ? ip_htonl(~0u << (32 - len)) : 0; }
// 1..32 for a contiguous mask, 0 for 0, -1 for a mask with holes.
static inline int inet_mask_len(u32 mask)
{
	u32 h = ip_ntohl(mask);
	int len = !h ? 0 : h == ~0u ? 32 : __builtin_clz(~h);
	return inet_make_mask(len) == mask ? len : -1;
}
static inline bool ipv4_is_multicast(u32 a) { return (ip_ntohl(a) & 0xf0000000) == 0xe0000000; }
static inline bool ipv4_is_loopback(u32 a) { return (ip_ntohl(a) & 0xff000000) == 0x7f000000; }
static inline bool ipv4_is_zeronet(u32 a) { return (ip_ntohl(a) & 0xff000000) == 0; }
static inline bool ipv4_is_lbcast(u32 a) { return a == 0xffffffffu; }
static inline bool ipv4_is_badclass(u32 a) { return (ip_ntohl(a) & 0xf0000000) == 0xf0000000; }

enum : u8 {
	RTN_UNSPEC, RTN_UNICAST, RTN_LOCAL, RTN_BROADCAST, RTN_ANYCAST, RTN_MULTICAST,
	RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT, RTN_THROW, RTN_NAT, RTN_XRESOLVE,
};
#define RTN_MAX 11
enum : u8 { RT_SCOPE_UNIVERSE = 0, RT_SCOPE_SITE = 200, RT_SCOPE_LINK = 253, RT_SCOPE_HOST = 254, RT_SCOPE_NOWHERE = 255 };
enum : u8 { RTPROT_UNSPEC = 0, RTPROT_REDIRECT = 1, RTPROT_KERNEL = 2, RTPROT_BOOT = 3 };
enum : u32 { RT_TABLE_UNSPEC = 0, RT_TABLE_DEFAULT = 253, RT_TABLE_MAIN = 254, RT_TABLE_LOCAL = 255 };
enum : u32 { RTNH_F_DEAD = 1, RTNH_F_PERVASIVE = 2, RTNH_F_ONLINK = 4 };
// Netlink request flags a route change honours: replace, exclusive and
// create come with the netlink numbers, append is the routes' own.
#define NLM_F_APPEND 0x800

// A request to insert or delete a route.
struct fib_route_request {
	u8 dst_len, tos, protocol, scope, type;
	u32 table;
	u32 dst, gateway;
	int oif;
	u32 flags, priority;
	u32 prefsrc;
	const void *metrics; // attribute block of metrics
	int metrics_len;
	const void *multipath; // sequence of next-hop entries
	int multipath_len;
	u32 flow; // accepted, not used
	u32 nlflags;
	// where notifications go:
	const struct netlink_message *nlh;
	struct net_namespace *net;
	u32 pid;
};

// A next-hop entry of a multipath block, followed by its attributes.
struct rtnexthop {
	u16 len;
	u8 flags, hops;
	int ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);

struct fib_info;
struct fib_nexthop {
	struct netdevice *dev; // held
	struct hlist_node dev_hash;
	struct fib_info *parent;
	u32 flags;
	u8 scope;
	int weight, power;
	int oif;
	u32 gw;
};

struct fib_info {
	struct hlist_node hash, prefsrc_hash;
	struct net_namespace *net;
	int treeref; // under fib_info_lock
	atomic_t clntref;
	int dead;
	u32 flags;
	u8 protocol;
	u32 prefsrc;
	u32 priority;
	u32 metrics[RTAX_MAX];
	int nhs;
	int power; // under the multipath lock
	struct fib_nexthop nh[];
};

struct fib_policy_rule;
struct fib_lookup_result {
	u8 prefixlen, nh_sel, type, scope;
	struct fib_info *fi; // with a client reference
	struct fib_policy_rule *rule; // with a reference, or none
};

static inline struct fib_nexthop *fib_res_nh(const struct fib_lookup_result *r) { return &r->fi->nh[r->nh_sel]; }

// Where a dump stopped: the table operations' positions and the caller's.
struct fib_dump_state {
	long args[6];
};

// A dump writes each route through this; < 0 when the buffer is full.
struct fib_dump_sink {
	int (*put)(struct fib_dump_sink *s, u32 table_id, u8 type, u8 scope, u8 tos, u32 dst, int dst_len,
		   struct fib_info *fi);
};

struct fib_route_table {
	struct hlist_node tb_hlist;
	u32 tb_id;
	int tb_default;
	int (*tb_lookup)(struct fib_route_table *tb, const struct flow_key *key, struct fib_lookup_result *res);
	int (*tb_insert)(struct fib_route_table *tb, struct fib_route_request *cfg);
	int (*tb_delete)(struct fib_route_table *tb, struct fib_route_request *cfg);
	int (*tb_dump)(struct fib_route_table *tb, struct fib_dump_sink *sink, struct fib_dump_state *st);
	int (*tb_flush)(struct fib_route_table *tb);
	void (*tb_select_default)(struct fib_route_table *tb, const struct flow_key *key, struct fib_lookup_result *res);
	unsigned char tb_data[];
};

// One prefix length of a table.
struct fib_zone {
	struct fib_zone *fz_next;
	struct hlist_head *fz_hash;
	int fz_nent;
	int fz_divisor;
	u32 fz_hashmask;
	int fz_order;
	u32 fz_mask;
};

struct fib_prefix_node;
struct fib_route_alias {
	struct list_head fa_list;
	struct fib_info *fa_info;
	u8 fa_tos, fa_type, fa_scope, fa_state;
};
#define FA_S_ACCESSED 0x01

struct fib_prefix_node {
	struct hlist_node fn_hash;
	struct list_head fn_alias;
	u32 fn_key;
	struct fib_route_alias fn_embedded_alias;
};

// The zones of one table.
struct fib_hash {
	struct fib_zone *fn_zones[33];
	struct fib_zone *fn_zone_list;
};

#define FIB_TABLE_HASHSZ 2

// The rule engine: one family's operations in one namespace.
struct fib_policy_rule {
	struct list_head list;
	atomic_t refcnt;
	int ifindex; // 0 any, -1 the named interface is absent
	char ifname[16];
	u32 mark, mark_mask;
	u32 pref;
	u32 flags;
	u32 table;
	u8 action;
	u32 target;
	struct fib_policy_rule *ctarget;
	struct rcu_head rcu;
	struct net_namespace *net;
};
enum : u32 { FIB_RULE_PERMANENT = 1, FIB_RULE_INVERT = 2, FIB_RULE_UNRESOLVED = 4, FIB_RULE_DEV_DETACHED = 8 };
enum : u8 { FR_ACT_TO_TBL = 1, FR_ACT_GOTO = 2, FR_ACT_NOP = 3, FR_ACT_BLACKHOLE = 6, FR_ACT_UNREACHABLE = 7,
	    FR_ACT_PROHIBIT = 8 };

// The rule header of rule messages.
struct fib_rule_hdr {
	u8 family, dst_len, src_len, tos, table, res1, res2, action;
	u32 flags;
};
static_assert(sizeof(struct fib_rule_hdr) == 12);

// Parsed attributes of a rule message, by type (none when absent).
#define FRA_MAX 16
struct fib_rule_attrs {
	const void *a[FRA_MAX + 1];
	int len[FRA_MAX + 1];
};
enum { FRA_DST = 1, FRA_SRC = 2, FRA_IFNAME = 3, FRA_GOTO = 4, FRA_PRIORITY = 6, FRA_FWMARK = 10, FRA_FLOW = 11,
       FRA_TABLE = 15, FRA_FWMASK = 16 };

// A rule message being written: the family's fill adds its part.
struct fib_rule_msg {
	struct fib_rule_hdr hdr;
	u32 dst, src; // the IPv4 attributes (when their lengths are not 0)
};

struct fib_rules_family {
	int family;
	struct list_head list;
	int rule_size;
	int addr_size;
	int unresolved_rules;
	int nr_goto_rules;
	int (*action)(struct fib_policy_rule *r, const struct flow_key *key, int flags, void *arg);
	int (*match)(struct fib_policy_rule *r, const struct flow_key *key, int flags);
	int (*configure)(struct fib_policy_rule *r, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb);
	int (*compare)(struct fib_policy_rule *r, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb);
	int (*fill)(struct fib_policy_rule *r, struct fib_rule_msg *m);
	u32 (*default_pref)(struct fib_rules_family *ops);
	int payload_size;
	void (*flush_cache)(struct fib_rules_family *ops);
	int nlgroup;
	const struct attribute_policy *policy; // FRA_MAX + 1 entries
	struct list_head rules_list; // RCU readers; changes under RTNL
	void *owner;
	struct net_namespace *net;
};

// The IPv4 rule.
struct fib4_rule {
	struct fib_policy_rule common;
	u8 dst_len, src_len, tos;
	u32 src, srcmask, dst, dstmask;
};

EXTERN_C_BEGIN
extern rwlock_t fib_hash_lock; // the FIB lock: zones, nodes and aliases
extern int fib_hash_genid;     // counts every change, for /proc walkers


struct fib_route_table *fib_hash_table(u32 id);
void fib_hash_init(void);
struct fib_route_table *fib_route_table_obtain(struct net_namespace *net, u32 id);
struct fib_route_table *fib_route_table_find(struct net_namespace *net, u32 id);
int fib_hash_zone_divisor(struct fib_route_table *tb, int len); // bucket count of a zone, 0 when absent

[[nodiscard]] int fib_semantic_match(struct list_head *head, const struct flow_key *key,
				     struct fib_lookup_result *res, int prefixlen);
// A referenced record, or an error pointer.
struct fib_info *fib_info_build(struct fib_route_request *cfg);
void fib_info_release_tree(struct fib_info *fi);
void fib_info_put(struct fib_info *fi);
u32 fib_result_default_source(const struct fib_lookup_result *res);
void fib_result_release(struct fib_lookup_result *res);
void fib_pick_multipath(const struct flow_key *key, struct fib_lookup_result *res);
void fib_pick_default(struct net_namespace *net, const struct flow_key *key, struct fib_lookup_result *res);
int fib_check_source(u32 src, u32 dst, u8 tos, int oif, struct netdevice *dev, u32 *spec_dst);
int fib_nexthops_down(struct netdevice *dev, int force);
int fib_nexthops_up(struct netdevice *dev);
int fib_prefsrc_down(struct net_namespace *net, u32 local);
int fib_check_gateway_on_dev(u32 gw, struct netdevice *dev);
int fib_match_nexthops(const struct fib_route_request *cfg, const struct fib_info *fi);
long fib_info_count(void);
void fib_notify_route(int event, u32 key, const struct fib_route_alias *fa, int dst_len, u32 tb_id,
		      const struct fib_route_request *cfg, u32 nlflags);
void fib_flush_dead_routes(struct net_namespace *net);
// The error a lookup gives for a route type.
int fib_type_error(u8 type);
u8 fib_type_scope(u8 type);

// Rules.
[[nodiscard]] int fib_rules_register(struct fib_rules_family *ops);
void fib_rules_unregister(struct fib_rules_family *ops);
void fib_rules_cleanup_ops(struct fib_rules_family *ops);
int fib_rules_lookup(struct fib_rules_family *ops, const struct flow_key *key, int flags, void *arg);
[[nodiscard]] int fib_default_rule_add(struct fib_rules_family *ops, u32 pref, u32 table, u32 flags);
void fib_rule_put(struct fib_policy_rule *r);
int fib_rule_new(struct net_namespace *net, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb);
int fib_rule_del(struct net_namespace *net, const struct fib_rule_hdr *h, const struct fib_rule_attrs *tb);
void fib_rules_device_change(struct net_namespace *net, struct netdevice *dev, int registered);
struct fib_rules_family *fib_rules_ops_of(struct net_namespace *net, int family);
int fib_rule_fill(struct fib_rules_family *ops, struct fib_policy_rule *r, struct fib_rule_msg *m);
// Announces a new (32) or deleted (33) rule to the family's group.
void fib_rule_notify(int event, struct fib_policy_rule *r, struct fib_rules_family *ops);
int ipv4_fib_lookup(struct net_namespace *net, const struct flow_key *key, struct fib_lookup_result *res);
[[nodiscard]] int fib4_policy_ns_setup(struct net_namespace *net);
void fib4_policy_ns_teardown(struct net_namespace *net);

// The front end.
int inet_addr_type(struct net_namespace *net, u32 addr);
int inet_dev_addr_type(struct net_namespace *net, const struct netdevice *dev, u32 addr);
struct netdevice *ip_dev_find(struct net_namespace *net, u32 addr);
[[nodiscard]] int ip_route_ioctl(struct net_namespace *net, unsigned int cmd, void *arg);
[[nodiscard]] int fib_ns_setup(struct net_namespace *net);
void fib_ns_teardown(struct net_namespace *net);
void ip_fib_boot_init(void);
EXTERN_C_END
