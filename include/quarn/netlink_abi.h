#pragma once
// Netlink numbers and wire records that user programs see; tests take from
// here whatever their C library lacks. Plain C.
#include <quarn/types.h>

// protocols
#define NETLINK_ROUTE 0
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_KOBJECT_UEVENT 15
#define NETLINK_GENERIC 16
#define NETLINK_SCSITRANSPORT 18
#define MAX_LINKS 32

// options at level 270
#define SOL_NETLINK 270
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3

// message header: every message starts with one, 4-byte aligned
struct netlink_message {
	u32 length; // header and payload, without trailing padding
	u16 type;
	u16 flags;
	u32 sequence;
	u32 port_id; // sender; 0 for the kernel
};

// control types; protocol types start at 16
#define NLMSG_NOOP 1
#define NLMSG_ERROR 2
#define NLMSG_DONE 3
#define NLMSG_OVERRUN 4
#define NLMSG_MIN_TYPE 16

#define NLM_F_REQUEST 0x1
#define NLM_F_MULTI 0x2
#define NLM_F_ACK 0x4
#define NLM_F_ECHO 0x8
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_DUMP 0x300
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400

#define NLMSG_ALIGNTO 4u
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct netlink_message)))

// payload of an NLMSG_ERROR: 0 acknowledges, else the negated error
struct netlink_error {
	int error;
	struct netlink_message request;
};

// type-length-value attribute; the top two type bits are flags
struct netlink_attribute {
	u16 length; // 4 + payload, without padding
	u16 type;
};
#define NLA_F_NESTED 0x8000
#define NLA_F_NET_BYTEORDER 0x4000
#define NLA_TYPE_MASK 0x3fff
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct netlink_attribute)))

// socket address of family 16
struct netlink_address {
	u16 family;
	u16 pad;
	u32 port_id;
	u32 groups; // bit g-1 for groups 1..32
};

// routing messages, in groups of four: new, delete, get, set
#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define RTM_GETADDR 22
#define RTM_NEWROUTE 24
#define RTM_DELROUTE 25
#define RTM_GETROUTE 26
#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_GETNEIGH 30
#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RTM_NEWNEIGHTBL 64
#define RTM_GETNEIGHTBL 66
#define RTM_SETNEIGHTBL 67
#define RTM_MAX 75
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES / 4)

#define RTNLGRP_LINK 1

struct rtgenmsg {
	u8 rtgen_family;
};

struct link_info_msg {
	u8 ifi_family;
	u8 pad;
	u16 ifi_type;
	int ifi_index;
	u32 ifi_flags;
	u32 ifi_change;
};

// link attributes
#define IFLA_ADDRESS 1
#define IFLA_BROADCAST 2
#define IFLA_IFNAME 3
#define IFLA_MTU 4
#define IFLA_LINK 5
#define IFLA_QDISC 6
#define IFLA_STATS 7
#define IFLA_TXQLEN 13
#define IFLA_OPERSTATE 16
#define IFLA_LINKMODE 17
#define IFLA_VRF 20

// route metrics nest and cache record
#define RTA_METRICS 8
#define RTA_CACHEINFO 12
// Metric numbers (attribute types in a metrics block).
enum { RTAX_LOCK = 1, RTAX_MTU, RTAX_WINDOW, RTAX_RTT, RTAX_RTTVAR, RTAX_SSTHRESH, RTAX_CWND, RTAX_ADVMSS,
       RTAX_REORDERING, RTAX_HOPLIMIT, RTAX_INITCWND, RTAX_FEATURES, RTAX_RTO_MIN };
#define RTAX_MAX 13
struct rta_cacheinfo {
	u32 rta_clntref;
	u32 rta_lastuse;
	s32 rta_expires;
	u32 rta_error;
	u32 rta_used;
	u32 rta_id;
	u32 rta_ts;
	u32 rta_tsage;
};

// generic netlink
struct genl_header {
	u8 cmd;
	u8 version;
	u16 reserved;
};
#define GENL_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct genl_header)))
#define GENL_ID_GENERATE 0
#define GENL_ID_CTRL NLMSG_MIN_TYPE
#define GENL_ADMIN_PERM 0x01
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08
#define GENL_NAMSIZ 16

enum {
	CTRL_CMD_UNSPEC,
	CTRL_CMD_NEWFAMILY,
	CTRL_CMD_DELFAMILY,
	CTRL_CMD_GETFAMILY,
	CTRL_CMD_NEWOPS,
	CTRL_CMD_DELOPS,
	CTRL_CMD_GETOPS,
	CTRL_CMD_NEWMCAST_GRP,
	CTRL_CMD_DELMCAST_GRP,
	CTRL_CMD_GETMCAST_GRP,
};
enum {
	CTRL_ATTR_UNSPEC,
	CTRL_ATTR_FAMILY_ID,
	CTRL_ATTR_FAMILY_NAME,
	CTRL_ATTR_VERSION,
	CTRL_ATTR_HDRSIZE,
	CTRL_ATTR_MAXATTR,
	CTRL_ATTR_OPS,
	CTRL_ATTR_MCAST_GROUPS,
};
#define CTRL_ATTR_MAX 7
enum { CTRL_ATTR_OP_UNSPEC, CTRL_ATTR_OP_ID, CTRL_ATTR_OP_FLAGS };
enum { CTRL_ATTR_MCAST_GRP_UNSPEC, CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID };

// connector: a message is the payload of one netlink message
struct cb_id {
	u32 idx;
	u32 val;
};
struct cn_msg {
	struct cb_id id;
	u32 seq;
	u32 ack;
	u16 len; // of data
	u16 flags;
	u8 data[];
};
// a request for notifications of callbacks coming and going
struct cn_notify_req {
	u32 first;
	u32 range;
};
struct cn_ctl_msg {
	u32 idx_notify_num;
	u32 val_notify_num;
	u32 group;
	u32 len;
	u8 data[];
};
#define CN_IDX_PROC 1
#define CN_VAL_PROC 1
#define CONNECTOR_MAX_MSG_SIZE 16384

// process events on group 1: the operation a listener sends, the record it gets
enum proc_cn_mcast_op { PROC_CN_MCAST_LISTEN = 1, PROC_CN_MCAST_IGNORE = 2 };
#define PROC_EVENT_NONE 0x00000000
#define PROC_EVENT_FORK 0x00000001
#define PROC_EVENT_EXEC 0x00000002
#define PROC_EVENT_UID 0x00000004
#define PROC_EVENT_GID 0x00000040
#define PROC_EVENT_EXIT 0x80000000u
struct proc_event {
	u32 what;
	u32 cpu;
	u64 timestamp_ns;
	union {
		struct {
			u32 err;
			u32 zero[3];
		} ack;
		struct {
			u32 parent_pid, parent_tgid, child_pid, child_tgid;
		} fork;
		struct {
			u32 process_pid, process_tgid, zero[2];
		} exec;
		struct {
			u32 process_pid, process_tgid;
			u32 r, e; // real and effective user or group id
		} id;
		struct {
			u32 process_pid, process_tgid, exit_code, exit_signal;
		} exit;
	} event_data;
};
