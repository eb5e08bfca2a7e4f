#pragma once
// IPv4 multicast: the groups each device has joined with the merged source
// filter of its sockets (what IGMP reports to routers), and the memberships
// and source filters of the sockets themselves.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/inet_abi.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct in_device;
struct sock;
struct skbuff;
struct net_namespace;

// Filter modes, as user programs give them.
enum { MC_FILTER_EXCLUDE = 0, MC_FILTER_INCLUDE = 1 };

// IGMP message types.
enum : u8 {
	IGMP_QUERY = 0x11,
	IGMP_V1_REPORT = 0x12,
	IGMP_V2_REPORT = 0x16,
	IGMP_LEAVE = 0x17,
	IGMP_V3_REPORT = 0x22,
};

// Group-record types of a version 3 report.
enum : u8 {
	IGMPV3_MODE_IS_INCLUDE = 1,
	IGMPV3_MODE_IS_EXCLUDE = 2,
	IGMPV3_CHANGE_TO_INCLUDE = 3,
	IGMPV3_CHANGE_TO_EXCLUDE = 4,
	IGMPV3_ALLOW_NEW_SOURCES = 5,
	IGMPV3_BLOCK_OLD_SOURCES = 6,
};

// Fixed groups (network order): all hosts, all routers, version 3 reports.
#define IGMP_ALL_HOSTS __builtin_bswap32(0xe0000001u)
#define IGMP_ALL_ROUTERS __builtin_bswap32(0xe0000002u)
#define IGMPV3_ALL_REPORTERS __builtin_bswap32(0xe0000016u)

// 224.0.0.0/4: the high four bits of the first byte are 1110.
static inline bool ip_mc_is_group_addr(u32 addr_be) { return (addr_be & 0xf0) == 0xe0; }

// One source of a device group. count[mode]: socket filters naming it in
// exclude (0) and include (1) mode.
struct ip_mc_group_source {
	struct ip_mc_group_source *next;
	u32 source; // network order
	unsigned long count[2];
	u8 gs_response; // named by the group-and-source query being answered
	u8 was_listed;  // listed before the change in progress
	u8 change_count; // state-change reports still owed
};

// One joined group on one device. Tomb records (departed groups that still
// owe version 3 change reports) use in_dev, group, sources, tomb,
// filter_mode, next and change_count only.
struct ip_mc_group {
	struct in_device *in_dev; // held
	u32 group;                // network order
	// under lock:
	struct ip_mc_group_source *sources; // in order of first use
	struct ip_mc_group_source *tomb;    // removed, still owing change reports
	int filter_mode;
	unsigned long mode_count[2]; // socket filters in exclude (0) and include (1) mode
	struct ip_mc_group *next;    // under the device's mc_list_lock
	struct wheel_timer report_timer;
	int users; // under the routing netlink lock
	atomic_t refcnt; // 1 for the list, +1 while report_timer is pending
	bh_spinlock_t lock;
	u8 timer_running, reporter, unsolicited_left, filter_loaded, gs_query, change_count;
};

// A socket's request: group, interface address, interface index. The
// user's 12-byte ip_mreqn has this layout.
struct ip_mc_request {
	u32 group;
	u32 iface_addr;
	int ifindex;
};
static_assert(sizeof(struct ip_mc_request) == sizeof(struct ip_mreqn_record));

// A single-source request: group, interface address, source.
struct ip_mc_source_request {
	u32 group;
	u32 iface_addr;
	u32 source;
};
static_assert(sizeof(struct ip_mc_source_request) == sizeof(struct ip_mreq_source_record));

// A whole IPv4 source filter: 16 + 4 n bytes.
struct ip_mc_source_filter {
	u32 group;
	u32 iface_addr;
	u32 mode;
	u32 count;
	u32 sources[];
};
static_assert(sizeof(struct ip_mc_source_filter) == sizeof(struct ip_msfilter_record));

// A 128-byte socket address holding an IPv4 address.
struct ip_mc_sockaddr {
	u16 family;
	u16 port;
	u32 addr;
	u8 zero[120];
};
static_assert(sizeof(struct ip_mc_sockaddr) == sizeof(struct inet_storage_record));

// The head of a protocol-independent group filter: 144 + 128 n bytes.
struct ip_mc_group_filter {
	u32 ifindex;
	u32 pad;
	struct ip_mc_sockaddr group;
	u32 mode;
	u32 count;
	struct ip_mc_sockaddr sources[];
};
static_assert(sizeof(struct ip_mc_group_filter) == sizeof(struct group_filter_record));
static_assert(__builtin_offsetof(struct ip_mc_group_filter, group) ==
	      __builtin_offsetof(struct group_filter_record, gf_group));
static_assert(__builtin_offsetof(struct ip_mc_group_filter, mode) ==
	      __builtin_offsetof(struct group_filter_record, gf_fmode));

// The sources of one socket membership; charged to the socket's option
// memory as 8 + 4 capacity bytes.
struct ip_mc_source_list {
	u32 capacity;
	u32 count;
	u32 sources[];
};

// One membership of one socket, 32 bytes of option memory, on the socket's
// mcast_list, newest first.
struct ip_mc_membership {
	struct ip_mc_membership *next;
	struct ip_mc_request request; // the index is always filled in
	int filter_mode;
	struct ip_mc_source_list *source_list; // none: names no sources
};
static_assert(sizeof(struct ip_mc_membership) == 32);

EXTERN_C_BEGIN
// net.ipv4 settings: memberships per socket, sources per membership.
extern int igmp_max_memberships;
extern int igmp_max_msf;

// Device state (the routing netlink lock held).
void ip_mc_device_init(struct in_device *in_dev);
void ip_mc_device_up(struct in_device *in_dev);
void ip_mc_device_down(struct in_device *in_dev);
void ip_mc_device_destroy(struct in_device *in_dev);
void ip_mc_inc_group(struct in_device *in_dev, u32 group);
void ip_mc_dec_group(struct in_device *in_dev, u32 group);
void ip_mc_rejoin_group(struct ip_mc_group *im);
// Whether a packet to the group from the source is wanted (route lookups).
int ip_mc_check_member(struct in_device *in_dev, u32 group, u32 source, u16 proto);
// The receive operation of protocol 2.
int igmp_receive(struct skbuff *skb);
// Delta 0 adds or removes a whole socket filter, delta 1 single sources
// of an existing one. The routing netlink lock held.
int ip_mc_group_add_sources(struct in_device *in_dev, u32 group, int mode, int n, const u32 *sources,
			    int delta);
int ip_mc_group_remove_sources(struct in_device *in_dev, u32 group, int mode, int n, const u32 *sources,
			       int delta);
// /proc/net/igmp and mcfilter, for the initial namespace; from IP start-up.
int igmp_mc_proc_init(void);

// Socket memberships: each takes the routing netlink lock itself. The
// user buffer and length of the two reads are user pointers.
[[nodiscard]] int ip_mc_join_group(struct sock *sk, struct ip_mc_request *req);
[[nodiscard]] int ip_mc_leave_membership(struct sock *sk, struct ip_mc_request *req);
[[nodiscard]] int ip_mc_change_source(int add, int mode, struct sock *sk, const struct ip_mc_source_request *sreq,
				      int ifindex);
[[nodiscard]] int ip_mc_set_source_filter(struct sock *sk, const struct ip_mc_source_filter *filter, int ifindex);
[[nodiscard]] int ip_mc_get_source_filter(struct sock *sk, struct ip_mc_source_filter *head, user_out<char> optval,
					  user_out<int> optlen);
[[nodiscard]] int ip_mc_get_group_filter(struct sock *sk, struct ip_mc_group_filter *head, user_out<char> optval,
					 user_out<int> optlen);
// UDP multicast delivery, without the routing netlink lock: 1 when the
// socket's filter admits the source for the group (local) on the interface.
int ip_mc_source_allowed(struct sock *sk, u32 local, u32 source, int ifindex);
// At close.
void ip_mc_leave_all(struct sock *sk);
EXTERN_C_END
