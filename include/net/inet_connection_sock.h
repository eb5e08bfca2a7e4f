#pragma once
// The connection-socket part of a PF_INET socket: accept and SYN queues of
// a listener, the bind bucket of its port, the connection timers and the
// address-family operations through which the transport reaches IPv4.
#include <quarn/compiler.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>
#include <quarn/timer.h>
#include <quarn/types.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>

struct bind_bucket;
struct congestion_ops;
struct dst;
struct sockaddr;

// The SYN table of a listener; present only while listening.
struct syn_queue {
	u8 max_len_log; // log2 of the table size, at least 3
	int pending;
	int pending_young; // SYN-ACK never retransmitted
	int clock_hand;    // next slot the pruner visits
	u32 hash_key;
	u32 table_size; // a power of two
	struct request_sock *table[];
};

struct listener_queue {
	struct request_sock *accept_head, *accept_tail;
	irq_rwlock_t syn_wait_lock; // over syn_queue's table; written from the receive softirq
	u8 defer_accept;        // non-zero: replaces the retry limit while pruning
	struct syn_queue *syn_queue;
	int ack_backlog; // children waiting for accept
};
#define inet_csk_ack_backlog(sk) (inet_csk(sk)->accept_queue.ack_backlog)

// The per-family operations of a connection socket.
struct connection_af_ops {
	int (*queue_xmit)(struct skbuff *skb, int ipfragok);
	void (*send_check)(struct sock *sk, int len, struct skbuff *skb);
	int (*rebuild_header)(struct sock *sk);
	int (*conn_request)(struct sock *sk, struct skbuff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct dst *dst);
	int (*remember_stamp)(struct sock *sk);
	u16 net_header_len;
	u16 sockaddr_len;
	int (*setsockopt)(struct sock *sk, int level, int name, user_in<char> value, int len);
	int (*getsockopt)(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
	int (*compat_setsockopt)(struct sock *sk, int level, int name, user_in<char> value, int len);
	int (*compat_getsockopt)(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
	void (*addr2sockaddr)(struct sock *sk, struct sockaddr *addr);
	int (*bind_conflict)(const struct sock *sk, const struct bind_bucket *tb);
};

// The delayed-ACK record.
struct inet_csk_ack_state {
	u8 ack_pending; // ICSK_ACK_* bits
	u8 ack_quick;   // quick ACKs still to send
	u8 ack_pingpong;
	u8 ack_blocked; // a delayed ACK found the socket owned by a user
	u32 ato;        // delayed-ACK timeout, jiffies
	unsigned long ack_timeout;
	u32 last_rcv_time;
	u16 last_seg_len;
	u16 recv_mss_estimate;
};
static_assert(sizeof(struct inet_csk_ack_state) == 24);
enum { ICSK_ACK_SCHED = 1, ICSK_ACK_TIMER = 2, ICSK_ACK_PUSHED = 4, ICSK_ACK_PUSHED2 = 8 };

// inet_connection_sock.pending_timer
enum { ICSK_TIME_NONE = 0, ICSK_TIME_RETRANS = 1, ICSK_TIME_DACK = 2, ICSK_TIME_PROBE0 = 3 };

#define ICSK_CC_PRIVATE_WORDS 16

struct inet_connection_sock {
	struct listener_queue accept_queue;
	struct bind_bucket *bind_bucket;
	unsigned long xmit_timer_expires; // when the transmit timer is due
	struct wheel_timer retransmit_timer;
	struct wheel_timer delack_timer;
	// the transport's:
	u32 conn_rto; // jiffies
	u32 pmtu_cookie;
	const struct congestion_ops *cc_ops;
	const struct connection_af_ops *af_ops;
	unsigned int (*sync_mss)(struct sock *sk, u32 pmtu);
	u8 cc_state; // TCP_CA_*
	u8 retransmits;
	u8 pending_timer;
	u8 backoff;
	u8 syn_retries; // 0: the tunable
	u8 probes_out;
	u16 ip_options_len;
	struct inet_csk_ack_state ack_state;
	struct {
		int mtup_enabled, mtup_search_high, mtup_search_low, mtup_probe_size;
	} mtup;
	// belongs to cc_ops
	u32 cc_private[ICSK_CC_PRIVATE_WORDS];
};

// A connection socket's object: the common part, the IPv4 part, then this.
struct inet_connection_object {
	struct sock sk;
	struct inet_sock_part inet;
	struct inet_connection_sock csk;
};

static inline struct inet_connection_sock *inet_csk(struct sock *sk)
{
	return &((struct inet_connection_object *)sk)->csk;
}
static inline const struct inet_connection_sock *inet_csk_const(const struct sock *sk)
{
	return &((const struct inet_connection_object *)sk)->csk;
}
static inline void *inet_csk_ca(struct sock *sk) { return inet_csk(sk)->cc_private; }

EXTERN_C_BEGIN
extern const char inet_csk_timer_bug_msg[];
// Settings: the SYN-table limit and the SYN-ACK retry limit.
extern int sysctl_max_syn_backlog, sysctl_tcp_synack_retries;
// 0 when the socket now owns the port, 1 when refused; port 0 picks one.
int inet_csk_get_port(struct sock *sk, unsigned short port);
int inet_csk_bind_conflict(const struct sock *sk, const struct bind_bucket *tb);
[[nodiscard]] int inet_csk_listen_start(struct sock *sk, int backlog);
void inet_csk_listen_stop(struct sock *sk);
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, u16 rport,
					 u32 raddr, u32 laddr);
void inet_csk_reqsk_queue_prune(struct sock *parent, unsigned long interval, unsigned long timeout,
				unsigned long max_rto);
struct dst *inet_csk_route_req(struct sock *sk, const struct request_sock *req);
struct sock *inet_csk_clone(struct sock *sk, const struct request_sock *req, gfp_t priority);
void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);
void inet_csk_delete_keepalive_timer(struct sock *sk);
void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
[[nodiscard]] int inet_csk_compat_setsockopt(struct sock *sk, int level, int optname, user_in<char> optval, int optlen);
// The SYN table of a listening queue (entries a power of two).
[[nodiscard]] int reqsk_listen_queue_alloc(struct listener_queue *queue, unsigned int entries);
void reqsk_listen_queue_destroy(struct listener_queue *queue);
[[nodiscard]] int inet_csk_compat_getsockopt(struct sock *sk, int level, int optname, user_inout<char> optval, user_inout<int> optlen);
EXTERN_C_END
