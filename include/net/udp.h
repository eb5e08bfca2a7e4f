#pragma once
// UDP and UDP-Lite over IPv4: the socket part behind the IPv4 one, the
// per-packet coverage record, the port-keyed socket tables and the calls
// the family, ICMP, raw sockets and the statistics files use.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/types.h>
#include <net/inet_sock.h>

struct file;
struct kiocb;
struct msghdr;
struct net_namespace;
struct page;
struct poll_table_struct;
struct skbuff;
struct sock;
struct sockaddr;
struct socket;
struct transport_protocol;

#define UDP_HTABLE_SIZE 128
#define UDP_HEADER_LEN 8
#define IPPROTO_UDP_NR 17
#define IPPROTO_UDPLITE_NR 136
// Level-17/136 option names.
#define UDP_OPT_CORK 1
#define UDPLITE_OPT_SEND_CSCOV 10
#define UDPLITE_OPT_RECV_CSCOV 11
#define UDP_OPT_ENCAP 100

// The wire header, network order.
struct udp_header {
	u16 source_port;
	u16 dest_port;
	u16 len; // UDP-Lite: checksum coverage, 0 = all
	u16 check;
};
static_assert(sizeof(struct udp_header) == 8);

// udp_sock_part.lite_flags
#define UDPLITE_BIT 0x1
#define UDPLITE_SEND_CC 0x2
#define UDPLITE_RECV_CC 0x4

// Follows the IPv4 part of the socket; the whole object is 952 bytes.
struct udp_sock_part {
	// under the socket lock:
	int pending_family; // 2 while a datagram is being collected
	int cork_flag;
	u16 encap_mode;
	u16 pending_len; // header included
	u16 send_cov;
	u16 recv_cov;
	u8 lite_flags;
	// consumes the packet (<= 0, negative: resubmit as that protocol) or
	// hands it back (> 0) to plain UDP
	int (*encap_receive)(struct sock *sk, struct skbuff *skb);
	// where the pending datagram goes (network order)
	u32 cork_daddr, cork_saddr;
	u16 cork_dport;
};
#define UDP_SOCK_OBJ_SIZE 952

struct udp_sock {
	struct inet_sock inet;
	struct udp_sock_part udp;
};
static_assert(sizeof(struct udp_sock) <= UDP_SOCK_OBJ_SIZE);
static inline struct udp_sock_part *udp_sk(const struct sock *sk) { return &((struct udp_sock *)sk)->udp; }
static inline bool udp_sk_is_lite(const struct sock *sk) { return udp_sk(sk)->lite_flags & UDPLITE_BIT; }

// The UDP record in a packet's control block, behind the 16-byte IPv4 one.
#define UDP_PACKET_CB_OFFSET 16
struct udp_packet_cb {
	u16 cov_len; // bytes the checksum covers
	u8 cov_partial;
};
#define UDP_SKB_CB(skb) ((struct udp_packet_cb *)((skb)->control + UDP_PACKET_CB_OFFSET))

// Tables are shared by every namespace; the mix (the namespace record's
// cache-line index) spreads each namespace's ports over other chains.
static inline unsigned udp_hash_chain(const struct net_namespace *net, unsigned port)
{
	return (port + (u32)((unsigned long)net / 128)) & (UDP_HTABLE_SIZE - 1);
}

// What /proc/net/udp and /proc/net/udplite list, per namespace.
struct udp_seq_afinfo {
	const char *name;
	int family;
	struct hlist_head *hashtable;
};

EXTERN_C_BEGIN
extern struct transport_protocol udp_prot, udplite_prot;
// Chain (local port + namespace mix) & 127; one lock guards both tables.
extern struct hlist_head udp_hash[UDP_HTABLE_SIZE], udplite_hash[UDP_HTABLE_SIZE];
extern irq_rwlock_t udp_hash_lock;

// Settings (net.ipv4), sized at start-up.
extern int sysctl_udp_mem[3];
extern int sysctl_udp_rmem_min, sysctl_udp_wmem_min;
extern atomic_t udp_memory_allocated;

// Receive and ICMP-error handlers of protocols 17 and 136.
int udp_receive(struct skbuff *skb);
int udplite_receive(struct skbuff *skb);
int udp_receive_common(struct skbuff *skb, struct hlist_head *table, int proto);
void udp_icmp_error(struct skbuff *skb, u32 info);
void udplite_icmp_error(struct skbuff *skb, u32 info);
void udp_icmp_error_common(struct skbuff *skb, u32 info, struct hlist_head *table);

// Addresses in network order, ports as on the wire; the result is referenced.
struct sock *udp_socket_lookup(struct net_namespace *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif,
			       struct hlist_head *table);

// 0 when the port is taken, 1 when it is refused.
int udp_lib_get_port(struct sock *sk, unsigned short port,
		     int (*conflict)(const struct sock *sk, const struct sock *other));
int udp_ipv4_get_port(struct sock *sk, unsigned short port);
int ipv4_bound_addr_conflict(const struct sock *sk, const struct sock *other);
void udp_sock_unhash(struct sock *sk);

int udp_queue_packet(struct sock *sk, struct skbuff *skb);
int udp_queue_direct(struct sock *sk, struct skbuff *skb);

int udp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
int udp_send_page(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int udp_recv_datagram(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		      int *addr_len);
int udp_push_datagram(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);

int udp_lib_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len, int (*push)(struct sock *sk));
int udp_lib_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
int udp_disconnect(struct sock *sk, int flags);
int udp_ioctl(struct sock *sk, int cmd, unsigned long arg);
unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
// Shared with raw sockets.
int ip4_datagram_connect(struct sock *sk, struct sockaddr *addr, int len);

[[nodiscard]] int udp_proc_register(struct net_namespace *net, struct udp_seq_afinfo *afinfo);
void udp_proc_unregister(struct net_namespace *net, struct udp_seq_afinfo *afinfo);

// Start-up, in the family's order: budgets, UDP-Lite's registration, /proc.
void udp_init_limits(void);
void udplite4_register(void);
[[nodiscard]] int udp_proc_init(void);
void udp_proc_exit(void);
EXTERN_C_END
