#pragma once
// The IPv4 part of every PF_INET socket, which follows the common sock
// (the transports' own parts follow it in turn), the error-queue record
// of a packet's control block and the family's calls other Parts use.
#include <quarn/compiler.h>
#include <quarn/sock.h>
#include <quarn/types.h>
#include <net/ip.h>

struct ip_mc_membership;
struct ipv6_part;
struct net_namespace;
struct msghdr;
struct socket;

struct inet_sock_part {
	struct ipv6_part *ipv6; // none for the family's own sockets
	// under the socket lock; the receive paths read the addresses and ports
	u32 dest_addr;  // network order; 0 while not connected
	u32 bound_addr; // network order; 0 = any
	u16 dest_port;  // network order
	u16 local_port; // host order; raw sockets hold their protocol here
	u32 saddr;      // network order; 0 = chosen by the route
	s16 unicast_ttl; // -1: the route's hop limit
	u16 cmsg_mask;   // IP_CMSG_*
	struct ip_opts *sock_ip_opts;
	u16 source_port; // network order
	u16 ip_id;
	u8 tos;
	u8 mcast_ttl;
	u8 pmtu_mode; // IP_PMTUDISC_*
	u8 recv_errors : 1, is_conn_sock : 1, free_bind : 1, hdr_include : 1, mcast_loop : 1;
	int mcast_ifindex;
	u32 mcast_addr;
	struct ip_mc_membership *mcast_list;
	struct ip_cork cork;
};

// Every PF_INET sock begins so.
struct inet_sock {
	struct sock sk;
	struct inet_sock_part inet;
};

// Ports travel in network order.
static inline u16 inet_htons(u16 v) { return __builtin_bswap16(v); }
static inline u16 inet_ntohs(u16 v) { return __builtin_bswap16(v); }

static inline struct inet_sock_part *inet_sk(const struct sock *sk)
{
	return &((struct inet_sock *)sk)->inet;
}

// inet_sock_part.pmtu_mode
enum { IP_PMTUDISC_DONT, IP_PMTUDISC_WANT, IP_PMTUDISC_DO, IP_PMTUDISC_PROBE };

// inet_sock_part.cmsg_mask: what receives deliver as control messages.
#define IP_CMSG_PKTINFO 0x01
#define IP_CMSG_TTL 0x02
#define IP_CMSG_TOS 0x04
#define IP_CMSG_RECVOPTS 0x08
#define IP_CMSG_RETOPTS 0x10
#define IP_CMSG_PASSSEC 0x20

// The extended error of a queued error, as a receiver gets it.
struct sock_extended_err {
	u32 ee_errno;
	u8 ee_origin; // SO_EE_ORIGIN_*
	u8 ee_type, ee_code;
	u8 ee_pad;
	u32 ee_info;
	u32 ee_data;
};
static_assert(sizeof(struct sock_extended_err) == 16);
#define SO_EE_ORIGIN_NONE 0
#define SO_EE_ORIGIN_LOCAL 1
#define SO_EE_ORIGIN_ICMP 2

// A packet on a socket's error queue carries this in its control block,
// behind the IPv4 area.
#define SOCK_EXTERR_CB_OFFSET 16
struct sock_exterr_cb {
	struct sock_extended_err ee;
	u16 addr_offset; // from the network header: the address the error is about
	u16 port;        // network order
};
static_assert(SOCK_EXTERR_CB_OFFSET + sizeof(struct sock_exterr_cb) <= 48);
#define SKB_EXT_ERR(skb) ((struct sock_exterr_cb *)((skb)->control + SOCK_EXTERR_CB_OFFSET))

EXTERN_C_BEGIN
// Global settings of net.ipv4.
extern int sysctl_ip_nonlocal_bind, sysctl_ip_dynaddr, sysctl_ip_default_ttl;
struct ipv4_config_settings {
	int no_pmtu_disc;
};
extern struct ipv4_config_settings ipv4_config;

// Family services.
void inet_sock_destruct(struct sock *sk);
[[nodiscard]] int inet_sk_rebuild_header(struct sock *sk);
[[nodiscard]] int inet_ctl_sock_create(struct socket **sockp, unsigned short family, unsigned short type,
				       unsigned char protocol, struct net_namespace *net);
void build_ehash_secret(void);
extern u32 inet_ehash_secret;
[[nodiscard]] int inet_autobind_port(struct sock *sk);

// The generic socket calls, for families that share them.
int inet_release(struct socket *sock);
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
int inet_listen(struct socket *sock, int backlog);
int inet_shutdown(struct socket *sock, int how);
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
ssize_t inet_dgram_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
extern const struct socket_ops inet_stream_ops, inet_dgram_ops, inet_sockraw_ops;

// The segmentation-offload slots of the IPv4 packet type.
[[nodiscard]] int ipv4_gso_send_check(struct skbuff *skb);
struct skbuff *ipv4_gso_segment(struct skbuff *skb, int features);

// Per-CPU counter pairs: the first counted from softirqs, the second from
// process context.
[[nodiscard]] int snmp_mib_init(void *ptr[2], size_t mibsize);
void snmp_mib_free(void *ptr[2]);
unsigned long snmp_fold_field(void *mib[2], int offt);

// Socket options of level 0 (the user value and length are user addresses).
int ip_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen);
int compat_ip_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen);
int compat_ip_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen);
// Send control messages of level 0 into ipc; 0 or -EINVAL and the parsers' errors.
int ip_cmsg_parse_send(struct net_namespace *net, struct msghdr *msg, struct ip_send_params *ipc);
// Receive control messages the socket asked for.
void ip_cmsg_recv(struct msghdr *msg, struct skbuff *skb);
// The error queue.
void ip_queue_icmp_error(struct sock *sk, struct skbuff *skb, int err, u16 port, u32 info, u8 *payload);
void ip_queue_local_error(struct sock *sk, int err, u32 daddr, u16 port, u32 info);
int ip_read_error_queue(struct sock *sk, struct msghdr *msg, int len);
// Raw sockets that asked for router-alert packets; written under
// ip_ra_lock by ip_ra_set, read by forwarding from softirqs.
struct ip_ra_list {
	struct ip_ra_list *next;
	struct sock *sk;
	void (*destructor)(struct sock *sk);
};
extern struct ip_ra_list *ip_ra_list;
extern irq_rwlock_t ip_ra_lock;
int ip_ra_set(struct sock *sk, unsigned char on, void (*destructor)(struct sock *));
EXTERN_C_END
