#pragma once
// The IPv4 packet path: the wire header, the IPv4 area of a packet's
// control block, parsed options, the pending-datagram state of a socket,
// and the receive, delivery, output, fragment and forwarding calls.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/checksum.h>
#include <quarn/skbuff.h>

struct sock;
struct netdevice;
struct ptype;
struct dst;
struct net_namespace;
struct rt_cache_entry;
struct inet_protocol;
struct iovec;
struct page;

// The header as it lies on the wire; multi-byte fields in network order.
struct iphdr {
	u8 ihl : 4, version : 4; // ihl in 32-bit words
	u8 tos;
	u16 tot_len;
	u16 id;
	u16 frag_off; // IP_DF, IP_MF, offset in 8-byte units
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr;
	u32 daddr;
};
static_assert(sizeof(struct iphdr) == 20);
#define IP_CE 0x8000
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff
#define IP_MAX_PACKET 65535
#define IPVERSION 4
#define IPDEFTTL 64

static inline u16 ip_htons(u16 v) { return __builtin_bswap16(v); }
static inline u16 ip_ntohs(u16 v) { return __builtin_bswap16(v); }

// Sets the header checksum; ip_fast_csum over the header then gives 0.
static inline void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

static inline struct iphdr *ip_hdr(const struct skbuff *skb) { return (struct iphdr *)skb_network_header(skb); }
static inline unsigned int ip_hdrlen(const struct skbuff *skb) { return ip_hdr(skb)->ihl * 4u; }

// Option types.
#define IPOPT_COPY 0x80
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_RR 7
#define IPOPT_LSRR 0x83
#define IPOPT_SSRR 0x89
#define IPOPT_TIMESTAMP 0x44
#define IPOPT_RA 0x94
#define IPOPT_CIPSO 0x86
#define IPOPT_SEC 0x82
#define IPOPT_SID 0x88
// Timestamp flags (low 4 bits of byte 3).
#define IPOPT_TS_TSONLY 0
#define IPOPT_TS_TSANDADDR 1
#define IPOPT_TS_PRESPEC 3
#define IPOPT_MINOFF 4 // first pointer of a route option
#define MAX_IPOPTLEN 40

// Parsed options; socket and cork copies carry the option bytes after the
// 12-byte head, padded to a multiple of 4.
struct ip_opts {
	u32 first_hop; // network order
	u8 opt_len;
	u8 srr_at; // offsets from the start of the IP header, 0 = none
	u8 rr_at;
	u8 ts_at;
	u8 flags; // IPOPT_F_*
	u8 ra_at;
	u8 cipso_at;
	u8 pad;
};
static_assert(sizeof(struct ip_opts) == 12);
// The option bytes of a socket's or cork's copy.
static inline unsigned char *ip_opts_data(struct ip_opts *opt) { return (unsigned char *)(opt + 1); }
#define IPOPT_F_STRICT 0x01
#define IPOPT_F_SRR_HIT 0x02
#define IPOPT_F_CHANGED 0x04
#define IPOPT_F_RR_NEEDADDR 0x08
#define IPOPT_F_TS_NEEDTIME 0x10
#define IPOPT_F_TS_NEEDADDR 0x20

// The IPv4 area of the control block, bytes 0-15; UDP's coverage, the
// reassembly offset and the error record follow at 16, TCP's record at 24.
struct ip_packet_cb {
	struct ip_opts options;
	u8 cb_flags; // IPSKB_*
	u8 pad[3];
};
static_assert(sizeof(struct ip_packet_cb) == 16);
#define IPSKB_FRAG_LOCAL 8 // split by ip_fragment
#define IP_CB(skb) ((struct ip_packet_cb *)(skb)->control)
#define IP_CB_NEXT_OFFSET 16

// Room in front of the network header for a device's link header.
static inline unsigned int ip_link_reserve(const struct netdevice *dev);

// Reassembly users.
enum { IP_DEFRAG_LOCAL_DELIVER = 0, IP_DEFRAG_CALL_RA_CHAIN = 1, IP_DEFRAG_CONNTRACK_IN = 2, IP_DEFRAG_CONNTRACK_OUT = 3 };

// A socket's pending datagram (in its inet part).
#define IP_CORK_OPT 1
#define IP_CORK_OPT_BYTES (sizeof(struct ip_opts) + MAX_IPOPTLEN)
struct ip_cork {
	unsigned int cork_flags; // IP_CORK_OPT: options_copy holds options
	struct ip_opts *options_copy; // IP_CORK_OPT_BYTES, allocated at first use
	unsigned int piece_mtu;
	struct rt_cache_entry *route; // one reference while pending
	int pending_len; // appended so far, transport header included
	u32 final_addr; // for the source-route option
};

// What a datagram sender passes with its data.
struct ip_send_params {
	u32 addr; // destination, the final address of a source route
	int oif;
	struct ip_opts *opt; // or none
};

// A reply without a socket of its own (TCP reset or ACK).
struct ip_reply_request {
	const void *base;
	unsigned int len;
	u32 csum; // of the data
	int csum_offset; // of the transport checksum in 16-bit words; negative: none
	int bound_dev_if;
};

// Message flags the pending-datagram calls look at.
#define IP_MSG_PROBE 0x10
#define IP_MSG_DONTWAIT 0x40
#define IP_MSG_MORE 0x8000

// Copy function of ip_append_pending: (cookie, to, offset in the source,
// length, offset of the copy within the packet, packet) → negative on failure.
typedef int (*ip_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);

EXTERN_C_BEGIN
// Upper-protocol handlers by protocol number (records in net/protocol.h);
// readers take no lock, so a handler found stays callable until
// inet_del_protocol has returned.
extern const struct inet_protocol *inet_protocol_table[256];
// 0, or -1 when the slot is taken.
int inet_add_protocol(const struct inet_protocol *prot, unsigned char protocol);
// 0, or -1 when the slot holds another record; waits for readers either way.
int inet_del_protocol(const struct inet_protocol *prot, unsigned char protocol);

// Receive and local delivery.
int ip_receive(struct skbuff *skb, struct netdevice *dev, struct ptype *pt, struct netdevice *orig_dev);
int ip_receive_finish(struct skbuff *skb);
int ip_deliver_local(struct skbuff *skb);
int ip_deliver_to_protocol(struct skbuff *skb);
// Registers the IPv4 packet type; inet_init calls it last.
void ip_packet_type_register(void);
// IP start-up in inet_init: route cache, peers, the IGMP files.
void ip_init(void);


// Output.
[[nodiscard]] int ip_queue_xmit(struct skbuff *skb, int ipfragok);
int ip_build_and_send_pkt(struct skbuff *skb, struct sock *sk, u32 saddr, u32 daddr, struct ip_opts *opt);
int ip_append_pending(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
		      struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags);
int ip_append_pending_page(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int ip_push_pending(struct sock *sk);
void ip_flush_pending(struct sock *sk);
// The same on a queue and cork of the caller's own, for a datagram built
// whole in one call.
int ip_append_to(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork, ip_getfrag_t getfrag, void *from,
		 int length, int transhdrlen, struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags);
int ip_push_from(struct sock *sk, struct packet_queue *queue, struct ip_cork *cork);
// A datagram the append would make one piece of (no options, no
// transformation header, nothing more announced), made at once and with
// its transport header's room: what ip_push_from would take from a queue
// of that piece. None with *err 0 when the datagram needs the queue, with
// *err < 0 on failure (counted as the append counts it).
struct skbuff *ip_single_piece(struct sock *sk, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
			       struct ip_send_params *ipc, struct rt_cache_entry *rt, unsigned int flags, int *err);
// Sends that piece as ip_push_from would; the packet takes over the
// caller's reference to rt.
int ip_push_single(struct sock *sk, struct skbuff *skb, struct rt_cache_entry *rt);
void ip_flush_from(struct packet_queue *queue, struct ip_cork *cork);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);
void ip_send_unicast_reply(struct sock *sk, struct skbuff *skb, struct ip_reply_request *arg, unsigned int len);
int ip_local_output(struct skbuff *skb);
int ip_local_out(struct skbuff *skb);
int ip_unicast_output(struct skbuff *skb);
int ip_multicast_output(struct skbuff *skb);
int ip_output_finish(struct skbuff *skb);
int ip_finish_output2(struct skbuff *skb);
int ip_loopback_copy_xmit(struct skbuff *skb);

// Fragments.
int ip_fragment(struct skbuff *skb, int (*output)(struct skbuff *skb));
// 0: skb is now the whole datagram; otherwise kept (-115) or dropped, and
// the caller no longer owns skb.
int ip_defrag(struct skbuff *skb, u32 user);
void ip_copy_packet_meta(struct skbuff *to, struct skbuff *from);
// For /proc/net/sockstat: the namespace's queues and their memory.
int ip_frag_nqueues(struct net_namespace *net);
int ip_frag_mem(struct net_namespace *net);
// Start-up in inet_init: settings, the per-namespace state, the queue family.
void ipv4_frags_init(void);

// Forwarding and options.
int ip_forward(struct skbuff *skb);
int ip_forward_send(struct skbuff *skb);
int ip_ra_deliver(struct skbuff *skb);
[[nodiscard]] int ip_options_parse(struct net_namespace *net, struct ip_opts *opt, struct skbuff *skb);
[[nodiscard]] int ip_options_srr_input(struct skbuff *skb);
void ip_options_rewrite_for_forward(struct skbuff *skb);
void ip_options_write(struct skbuff *skb, struct ip_opts *opt, u32 daddr, struct rt_cache_entry *rt, int is_frag);
void ip_options_strip_for_fragment(struct skbuff *skb);
[[nodiscard]] int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb);
struct ip_opts *ip_options_alloc(int optlen);
[[nodiscard]] int ip_options_from_kernel(struct net_namespace *net, struct ip_opts **optp, unsigned char *data,
					int optlen);
// -14 when data faults.
[[nodiscard]] int ip_options_from_user(struct net_namespace *net, struct ip_opts **optp, user_in<unsigned char> data,
				      int optlen);
void ip_options_restore_user(struct ip_opts *opt);
// Milliseconds since midnight UTC, network order.
u32 ip_options_timestamp(void);

EXTERN_C_END

#include <quarn/netdevice.h>
static inline unsigned int ip_link_reserve(const struct netdevice *dev)
{
	return (dev->hard_header_len & ~15u) + 16;
}
