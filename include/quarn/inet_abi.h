#pragma once
// IPv4 configuration records that user programs pass: address and route
// requests, ARP requests and the routing message headers. Tests take from
// here whatever their C library lacks.
#include <quarn/types.h>

// Checked in the kernel and in the C test programs alike.
#ifdef __cplusplus
#define INET_ABI_ASSERT(cond) static_assert(cond)
#else
#define INET_ABI_ASSERT(cond) _Static_assert(cond, #cond)
#endif

// struct sockaddr_in as the kernel reads it.
struct inet_sockaddr_record {
	u16 family, port;
	u32 addr; // network order
	u8 zero[8];
};
INET_ABI_ASSERT(sizeof(struct inet_sockaddr_record) == 16);

// An address request of the 0x8914..0x892a ioctls.
struct inet_ifreq_record {
	char name[16];
	struct inet_sockaddr_record addr;
	u8 pad[8];
};
INET_ABI_ASSERT(sizeof(struct inet_ifreq_record) == 40);

// The route entry of the 0x890b/0x890c ioctls.
struct rtentry_record {
	u64 rt_pad1;
	struct inet_sockaddr_record rt_dst, rt_gateway, rt_genmask;
	u16 rt_flags;
	u16 rt_pad2;
	u8 rt_pad3[20];
	s16 rt_metric;
	u8 rt_pad4[6];
	u64 rt_dev; // user pointer to the device name
	u64 rt_mtu, rt_window;
	u16 rt_irtt;
	u8 rt_pad5[6];
};
INET_ABI_ASSERT(sizeof(struct rtentry_record) == 120);
INET_ABI_ASSERT(__builtin_offsetof(struct rtentry_record, rt_flags) == 56);
INET_ABI_ASSERT(__builtin_offsetof(struct rtentry_record, rt_metric) == 80);
INET_ABI_ASSERT(__builtin_offsetof(struct rtentry_record, rt_dev) == 88);
INET_ABI_ASSERT(__builtin_offsetof(struct rtentry_record, rt_irtt) == 112);
#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_MTU 0x0040
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200

// An ARP request.
struct arpreq_record {
	struct inet_sockaddr_record arp_pa;
	struct {
		u16 family;
		char data[14];
	} arp_ha;
	int arp_flags;
	struct inet_sockaddr_record arp_netmask;
	char arp_dev[16];
};
INET_ABI_ASSERT(sizeof(struct arpreq_record) == 68);

// Routing message headers (after the 16-byte netlink header).
struct ifaddrmsg_record {
	u8 ifa_family, ifa_prefixlen, ifa_flags, ifa_scope;
	u32 ifa_index;
};
INET_ABI_ASSERT(sizeof(struct ifaddrmsg_record) == 8);
enum { IFA_ADDRESS = 1, IFA_LOCAL = 2, IFA_LABEL = 3, IFA_BROADCAST = 4 };

struct rtmsg_record {
	u8 rtm_family, rtm_dst_len, rtm_src_len, rtm_tos;
	u8 rtm_table, rtm_protocol, rtm_scope, rtm_type;
	u32 rtm_flags;
};
INET_ABI_ASSERT(sizeof(struct rtmsg_record) == 12);

// A request of the forwarding-table lookup protocol (netlink protocol 10).
struct fib_result_nl_record {
	u32 fl_addr, fl_mark;
	u8 fl_tos, fl_scope, tb_id_in, tb_id;
	u8 prefixlen, nh_sel, type, scope;
	int err;
};
INET_ABI_ASSERT(sizeof(struct fib_result_nl_record) == 20);

// TCP: the level-6 option numbers and the connection snapshot of option 11.
#define TCP_OPT_NODELAY 1
#define TCP_OPT_MAXSEG 2
#define TCP_OPT_CORK 3
#define TCP_OPT_KEEPIDLE 4
#define TCP_OPT_KEEPINTVL 5
#define TCP_OPT_KEEPCNT 6
#define TCP_OPT_SYNCNT 7
#define TCP_OPT_LINGER2 8
#define TCP_OPT_DEFER_ACCEPT 9
#define TCP_OPT_WINDOW_CLAMP 10
#define TCP_OPT_INFO 11
#define TCP_OPT_QUICKACK 12
#define TCP_OPT_CONGESTION 13
// The ioctls of a TCP socket: bytes readable, bytes unsent, at the urgent mark.
#define TCP_IOCTL_INQ 0x541B
#define TCP_IOCTL_OUTQ 0x5411
#define TCP_IOCTL_ATMARK 0x8905
// tcp_conn_info.options
#define TCP_INFO_OPT_TIMESTAMPS 1
#define TCP_INFO_OPT_SACK 2
#define TCP_INFO_OPT_WSCALE 4
#define TCP_INFO_OPT_ECN 8

struct tcp_conn_info {
	u8 state, cc_state, retransmits, probes_out, backoff;
	u8 options;
	u8 wscale; // low 4 bits the peer's shift, high 4 own
	u8 zero;
	u32 rto_us, ato_us;
	u32 snd_mss, rcv_mss;
	u32 unacked, sacked, lost, retrans, fackets;
	u32 last_data_sent_ms, last_ack_sent_ms, last_data_recv_ms, last_ack_recv_ms;
	u32 pmtu, rcv_ssthresh;
	u32 rtt_us, rttvar_us;
	u32 snd_ssthresh, snd_cwnd;
	u32 advmss, reordering;
	u32 rcv_rtt_us, rcv_space;
	u32 total_retrans;
};
INET_ABI_ASSERT(sizeof(struct tcp_conn_info) == 104);
INET_ABI_ASSERT(__builtin_offsetof(struct tcp_conn_info, rto_us) == 8);
INET_ABI_ASSERT(__builtin_offsetof(struct tcp_conn_info, last_data_sent_ms) == 44);
INET_ABI_ASSERT(__builtin_offsetof(struct tcp_conn_info, pmtu) == 60);
INET_ABI_ASSERT(__builtin_offsetof(struct tcp_conn_info, snd_ssthresh) == 76);
INET_ABI_ASSERT(__builtin_offsetof(struct tcp_conn_info, total_retrans) == 100);
// Socket options of level 0: what the C library may lack.
struct in_pktinfo_record {
	int ipi_ifindex;
	u32 ipi_spec_dst, ipi_addr; // network order
};
INET_ABI_ASSERT(sizeof(struct in_pktinfo_record) == 12);

// The extended error of control message (0, 11), then the offender's
// 16-byte address.
struct sock_ee_record {
	u32 ee_errno;
	u8 ee_origin, ee_type, ee_code, ee_pad;
	u32 ee_info, ee_data;
};
INET_ABI_ASSERT(sizeof(struct sock_ee_record) == 16);
#define IP_RECVERR_CMSG 11
#define SO_EE_ORIGIN_LOCAL_NR 1
#define SO_EE_ORIGIN_ICMP_NR 2

// The ICMP filter of raw sockets (level 255, option 1).
#define SOL_RAW_NR 255
#define ICMP_FILTER_NR 1

// Multicast memberships and source filters (options 35 to 48).
struct ip_mreqn_record {
	u32 imr_multiaddr, imr_address; // network order
	int imr_ifindex;
};
INET_ABI_ASSERT(sizeof(struct ip_mreqn_record) == 12);

struct ip_mreq_source_record {
	u32 imr_multiaddr, imr_interface, imr_sourceaddr;
};
INET_ABI_ASSERT(sizeof(struct ip_mreq_source_record) == 12);

// Followed by imsf_numsrc source addresses.
// Followed by imsf_numsrc addresses.
struct ip_msfilter_record {
	u32 imsf_multiaddr, imsf_interface;
	u32 imsf_fmode, imsf_numsrc;
	u32 imsf_slist[];
};
INET_ABI_ASSERT(sizeof(struct ip_msfilter_record) == 16);
#define IP_MSFILTER_RECORD_SIZE(n) (16 + 4 * (n))

// A 128-byte socket address holding an IPv4 one.
struct inet_storage_record {
	u16 family, port;
	u32 addr;
	u8 pad[120];
} __attribute__((aligned(8)));
INET_ABI_ASSERT(sizeof(struct inet_storage_record) == 128);

struct group_req_record {
	u32 gr_interface;
	struct inet_storage_record gr_group;
};
INET_ABI_ASSERT(sizeof(struct group_req_record) == 136);

struct group_source_req_record {
	u32 gsr_interface;
	struct inet_storage_record gsr_group, gsr_source;
};
INET_ABI_ASSERT(sizeof(struct group_source_req_record) == 264);

// Followed by gf_numsrc 128-byte sources.
struct group_filter_record {
	u32 gf_interface;
	struct inet_storage_record gf_group;
	u32 gf_fmode, gf_numsrc;
	struct inet_storage_record gf_slist[];
};
INET_ABI_ASSERT(sizeof(struct group_filter_record) == 144);
#define GROUP_FILTER_RECORD_SIZE(n) (144 + 128 * (n))

// UDP and UDP-Lite socket options (levels 17 and 136) the C library lacks.
#define UDPLITE_SEND_CSCOV_NR 10
#define UDPLITE_RECV_CSCOV_NR 11
#define UDP_ENCAP_NR 100
