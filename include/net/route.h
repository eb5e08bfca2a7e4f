#pragma once
// IPv4 route lookups: the key of a lookup, the route cache's entries and
// the calls that find, hold and drop them, and the cache's invalidation,
// which every configuration change calls.
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <net/dst.h>
#include <quarn/skbuff.h>

struct net_namespace;
struct netdevice;
struct sock;
struct in_device;
struct inet_peer;
struct iphdr;

struct flow_key {
	int oif, iif;
	u32 mark;
	u32 dst, src; // network order; src 0 lets routing choose
	u8 tos;       // 0x1c routing TOS; in output keys 0x01 asks for an on-link destination
	u8 scope;
	u8 proto;
	u8 flags;
	union {
		struct {
			u16 sport, dport;
		} ports;
		struct {
			u8 type, code;
		} icmpt;
	} uli;
	u32 secid; // the security label of the lookup
};
#define IPTOS_RT_MASK 0x1c
#define RTO_ONLINK 0x01

// rt_cache_entry.rt_flags; the upper 16 bits go into route messages.
#define RT_F_NOTIFY 0x00010000u
#define RT_F_REDIRECTED 0x00040000u
#define RT_F_DOREDIRECT 0x01000000u
#define RT_F_DIRECTSRC 0x04000000u
#define RT_F_BROADCAST 0x10000000u
#define RT_F_MULTICAST 0x20000000u
#define RT_F_LOCAL 0x80000000u

// A cached route: a dst (first, so each converts to the other) and the
// IPv4 decision. Addresses are in network order.
struct rt_cache_entry {
	struct dst dst;
	struct flow_key fl;     // the key it answers: oif, iif, mark, dst, src, tos, scope
	struct in_device *idev; // of dst.dev, held
	u32 generation;         // the namespace's rt_generation when made
	u32 rt_flags;
	u16 rt_type; // RTN_*
	u32 rt_dst, rt_src; // resolved destination and preferred source
	int rt_iif;
	u32 rt_gateway; // next hop; rt_dst when on link
	u32 rt_spec_dst; // local address for answers (input), chosen source (output)
	struct inet_peer *peer; // attached at most once, held
};
static_assert(__builtin_offsetof(struct rt_cache_entry, dst) == 0);

static inline struct rt_cache_entry *rt_of_dst(struct dst *d) { return (struct rt_cache_entry *)d; }
static inline struct rt_cache_entry *skb_rt(const struct skbuff *skb);
static inline bool rt_is_input_route(const struct rt_cache_entry *rt) { return rt->fl.iif != 0; }
static inline bool rt_is_output_route(const struct rt_cache_entry *rt) { return rt->fl.iif == 0; }

// Per-CPU counters of /proc/net/stat/rt_cache, in its column order.
struct rt_cache_counters {
	u32 in_hit, in_slow_tot, in_slow_mc, in_no_route, in_brd, in_martian_dst, in_martian_src;
	u32 out_hit, out_slow_tot, out_slow_mc;
	u32 gc_total, gc_ignored, gc_goal_miss, gc_dst_overflow;
	u32 in_hlist_search, out_hlist_search;
};
static_assert(sizeof(struct rt_cache_counters) == 16 * 4);

// What the netevent chain is told of a redirect.
struct netevent_redirect {
	struct dst *old_dst, *new_dst;
};

EXTERN_C_BEGIN
// Sets skb->route to a referenced input route: 0, -EINVAL (martian source,
// unjoined multicast, no IPv4 on dev), -EHOSTUNREACH (martian destination,
// or no route with forwarding off), -ENOBUFS, or an insertion error.
// Softirq context or bottom halves off.
int ip_route_input(struct skbuff *skb, u32 daddr, u32 saddr, u8 tos, struct netdevice *dev);
// *rp = a referenced output route for key (key unchanged): 0 or -EINVAL,
// -ENODEV, -ENETUNREACH, -ENOBUFS.
int __ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, const struct flow_key *key);
// As above; with key->proto set, fills a zero key->src and key->dst from the route.
int ip_route_output_flow(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key,
			 struct sock *sk, int flags);
int ip_route_output_key(struct net_namespace *net, struct rt_cache_entry **rp, struct flow_key *key);
// The output routine of input routes: logs, frees, 0.
int ip_rt_bug(struct skbuff *skb);
// Attaches the peer record of rt->rt_dst (made when create is set).
void rt_bind_peer(struct rt_cache_entry *rt, int create);
// Writes the identification of an outgoing IPv4 header (bytes 4-5, from
// its destination at bytes 16-19); more further datagrams will take the
// following numbers.
void __ip_select_ident(struct iphdr *iph, struct dst *dst, int more);

// Starts a new generation of net's routes; delay >= 0 also unlinks every
// stale entry of the cache now.
void rt_cache_purge(struct net_namespace *net, int delay);
// A device's multicast memberships changed.
void rt_cache_mc_changed(struct in_device *in_dev);
// ICMP's reports: a redirect, and a "fragmentation needed" returning the
// MTU to report upwards.
void rt_cache_redirect(u32 old_gw, u32 daddr, u32 new_gw, u32 saddr, struct netdevice *dev);
u16 rt_cache_frag_needed(struct net_namespace *net, const struct iphdr *iph, u16 new_mtu, struct netdevice *dev);
// Forwarding of a route marked RT_F_DOREDIRECT.
void ip_send_redirect(struct skbuff *skb);
// The local address to record in IP options: 4 bytes at addr.
void route_pick_source_address(u8 *addr, struct rt_cache_entry *rt);
// Called once by the family's start-up.
int ip_route_init(void);
// The static tunables of net/ipv4/route (idempotent).
void ip_route_sysctl_init(void);
EXTERN_C_END

static inline struct rt_cache_entry *skb_rt(const struct skbuff *skb) { return (struct rt_cache_entry *)skb->route; }
// A route's references: the dst's.
static inline void ip_rt_put(struct rt_cache_entry *rt)
{
	if (rt)
		dst_release(&rt->dst);
}
static inline struct rt_cache_entry *ip_rt_hold(struct rt_cache_entry *rt)
{
	dst_hold(&rt->dst);
	return rt;
}
