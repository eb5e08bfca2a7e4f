#pragma once
// Stand-in: the packet path's records as the socket family needs them,
// until that header is published; replaced whole by the owner's version.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct sock;
struct skbuff;
struct net_namespace;
struct msghdr;
struct rt_cache_entry;
struct iovec;

struct iphdr {
	u8 ihl : 4, version : 4;
	u8 tos;
	u16 tot_len;
	u16 id;
	u16 frag_off;
	u8 ttl;
	u8 protocol;
	u16 check;
	u32 saddr, daddr;
};
static_assert(sizeof(struct iphdr) == 20);
#define IP_DF 0x4000

// Parsed options; socket and cork copies carry the option bytes behind it.
struct ip_opts {
	u32 first_hop;
	u8 opt_len;
	u8 srr_at, rr_at, ts_at;
	u8 is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1, ts_needaddr : 1;
	u8 ra_at;
	u8 cipso_at;
	u8 pad;
};
static_assert(sizeof(struct ip_opts) == 12);
// The option bytes of a socket's or a cork's copy.
static inline unsigned char *ip_opts_data(struct ip_opts *opt) { return (unsigned char *)(opt + 1); }

// The IPv4 area of a packet's control block.
struct ip_packet_cb {
	struct ip_opts opt;
	u8 cb_flags;
};
static_assert(sizeof(struct ip_packet_cb) <= 16);
#define IPCB(skb) ((struct ip_packet_cb *)((skb)->control))

struct ip_cork {
	unsigned int cork_flags;
	struct ip_opts *options_copy;
	unsigned int piece_mtu;
	struct rt_cache_entry *route;
	int pending_len;
	u32 final_addr;
};

struct ip_send_params {
	u32 addr;
	int oif;
	struct ip_opts *opt;
};


EXTERN_C_BEGIN
int ip_options_from_user(struct net_namespace *net, struct ip_opts **slot, unsigned char *data, int len);
int ip_options_from_kernel(struct net_namespace *net, struct ip_opts **slot, unsigned char *data, int len);
void ip_options_restore_user(struct ip_opts *opt);
int ip_options_build_echo(struct ip_opts *dopt, struct skbuff *skb);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb);
int ip_append_pending(struct sock *sk, int getfrag(void *from, char *to, int offset, int len, int odd, struct skbuff *skb),
		      void *from, int length, int transhdrlen, struct ip_send_params *ipc, struct rt_cache_entry *rt,
		      unsigned int flags);
int ip_push_pending(struct sock *sk);
void ip_flush_pending(struct sock *sk);
int ip_local_out(struct skbuff *skb);
void ip_send_check(struct iphdr *iph);
EXTERN_C_END
