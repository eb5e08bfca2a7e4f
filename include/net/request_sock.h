#pragma once
// Pending connection requests: one record per SYN a listener answered and
// whose final ACK has not made a child socket yet, with the operations of
// its kind.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct kmem_cache;
struct request_sock;
struct skbuff;
struct sock;
struct ip_opts;

struct request_kind_ops {
	int family;
	unsigned int obj_size;
	struct kmem_cache *slab;
	char *slab_name; // "request_sock_" and the protocol's name
	// 0 when the SYN-ACK went out
	int (*rtx_syn_ack)(struct sock *listener, struct request_sock *req);
	void (*send_ack)(struct skbuff *skb, struct request_sock *req);
	void (*send_reset)(struct sock *sk, struct skbuff *skb);
	void (*destructor)(struct request_sock *req);
};

struct request_sock {
	struct request_sock *next;
	u16 mss;
	u8 retrans; // SYN-ACK retransmissions
	u8 pad;
	u32 window_clamp;
	u32 rcv_wnd;
	u32 peer_stamp; // the peer's last timestamp value
	unsigned long expires; // jiffies of the next SYN-ACK retransmission
	const struct request_kind_ops *ops;
	struct sock *child; // once established
	u32 secid, peer_secid;
};

// The IPv4 part of a request.
struct inet_request_sock {
	struct request_sock req;
	u32 local_addr, remote_addr; // network order
	u16 remote_port; // network order
	u16 send_scale : 4, recv_scale : 4, stamps_ok : 1, sack_permitted : 1, scale_ok : 1, ecn_granted : 1,
		acked : 1, // acked: final ACK seen, child not made yet
		cookie_stamp : 1; // the SYN-ACK's timestamp comes from the SYN cookie
	struct ip_opts *opt; // of the SYN, reversed for replies
};

struct tcp_request_sock {
	struct inet_request_sock ireq;
	u32 peer_isn, local_isn;
};
static_assert(sizeof(struct tcp_request_sock) == 88);

static inline struct inet_request_sock *inet_rsk(struct request_sock *req)
{
	return (struct inet_request_sock *)req;
}
static inline struct tcp_request_sock *tcp_rsk(struct request_sock *req) { return (struct tcp_request_sock *)req; }
