// The IPv6 forms of the connection-table operations: family-10 socks in
// the IPv4 tables, hashed on the addresses' last words.
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/random.h>

static inline u16 net16(u16 v) { return __builtin_bswap16(v); }

static bool addr6_equal(const u32 *a, const u32 *b) { return !((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])); }
static bool addr6_any(const u32 *a) { return !(a[0] | a[1] | a[2] | a[3]); }
static inline bool dif_ok(int bound, int dif) { return !bound || bound == dif; }

// A family-10 sock carries its IPv6 part; one without is no IPv6 sock.
static const struct ipv6_part *ipv6_of(const struct sock *sk)
{
	return sk->family == AF_INET6 ? inet_sk(sk)->ipv6 : nullptr;
}

static bool inet6_match(const struct sock *sk, u32 hash, const struct net_namespace *net, const u32 *saddr,
			const u32 *daddr, u16 sport, u16 hnum, int dif)
{
	const struct ipv6_part *np = ipv6_of(sk);
	const struct inet_sock_part *inet = inet_sk(sk);
	return np && sk->hash == hash && sk->net == net && inet->dest_port == sport && inet->local_port == hnum &&
	       addr6_equal(np->dest_addr6, saddr) && addr6_equal(np->bound_addr6, daddr) &&
	       dif_ok(sk->bound_ifindex, dif);
}

static bool inet6_tw_match(const struct inet_timewait_sock *tw, u32 hash, const struct net_namespace *net,
			   const u32 *saddr, const u32 *daddr, u16 sport, u16 hnum, int dif)
{
	if (tw->family != AF_INET6 || !tw->tw_addr6_offset)
		return false;
	const u32 *addrs = inet_twsk_addr6(tw);
	return tw->hash == hash && tw->net == net && tw->tw_dest_port == sport && tw->tw_local_port == hnum &&
	       addr6_equal(addrs, saddr) && addr6_equal(addrs + 4, daddr) && dif_ok(tw->bound_ifindex, dif);
}

extern "C" {

u32 inet6_ehashfn(const struct net_namespace *net, const u32 laddr[4], u16 lport, const u32 faddr[4], u16 fport)
{
	return jhash_3words(laddr[3], faddr[3], (u32)(u16)(lport ^ fport), inet_ehash_secret + net_hash_mix(net));
}
EXPORT_SYMBOL(inet6_ehashfn);

void __inet6_hash(struct sock *sk)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	WARN_ON(!hlist_unhashed(&sk->hash_link));
	if (sk->state == TCP_LISTEN) {
		unsigned long flags = inet_listen_lock_exclusive(h);
		hlist_add_head(&sk->hash_link, &h->listen_chains[inet_lhashfn(sk->net, inet_sk(sk)->local_port)]);
		inet_listen_unlock_exclusive(h, flags);
		sock_prot_inuse_add(sk->net, sk->prot, 1);
		wake_up(&h->listen_writers_wait);
		return;
	}
	const struct ipv6_part *np = inet_sk(sk)->ipv6;
	sk->hash = inet6_ehashfn(sk->net, np->bound_addr6, inet_sk(sk)->local_port, np->dest_addr6,
				 inet_sk(sk)->dest_port);
	{
		rw_lock_guard<true, irq_mode::save> guard(*inet_ehash_lockp(h, sk->hash));
		hlist_add_head(&sk->hash_link, &inet_ehash_bucket(h, sk->hash)->chain);
	}
	sock_prot_inuse_add(sk->net, sk->prot, 1);
}
EXPORT_SYMBOL(__inet6_hash);

struct sock *__inet6_lookup_established(struct net_namespace *net, struct inet_hash_tables *h, const u32 saddr[4],
					u16 sport, const u32 daddr[4], u16 hnum, int dif)
{
	u32 hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
	struct ehash_bucket *head = inet_ehash_bucket(h, hash);
	rw_lock_guard<false, irq_mode::unchanged> guard(*inet_ehash_lockp(h, hash));
	struct hlist_node *node;
	struct sock *sk;
	hlist_for_each_entry(sk, node, &head->chain, hash_link)
		if (inet6_match(sk, hash, net, saddr, daddr, sport, hnum, dif))
			goto hit;
	hlist_for_each_entry(sk, node, &head->twchain, hash_link)
		if (inet6_tw_match((struct inet_timewait_sock *)sk, hash, net, saddr, daddr, sport, hnum, dif))
			goto hit;
	return nullptr;
hit:
	atomic_inc(&sk->refcnt);
	return sk;
}
EXPORT_SYMBOL(__inet6_lookup_established);

struct sock *inet6_lookup_listener(struct net_namespace *net, struct inet_hash_tables *h, const u32 daddr[4],
				   u16 hnum, int dif)
{
	struct sock *result = nullptr;
	int hiscore = 0;
	rw_lock_guard<false, irq_mode::unchanged> guard(h->listen_chains_lock);
	struct hlist_node *node;
	struct sock *sk;
	hlist_for_each_entry(sk, node, &h->listen_chains[inet_lhashfn(net, hnum)], hash_link) {
		const struct ipv6_part *np = ipv6_of(sk);
		if (!np || sk->net != net || inet_sk(sk)->local_port != hnum)
			continue;
		int score = 1;
		if (!addr6_any(np->bound_addr6)) {
			if (!addr6_equal(np->bound_addr6, daddr))
				continue;
			score++;
		}
		if (sk->bound_ifindex) {
			if (sk->bound_ifindex != dif)
				continue;
			score++;
		}
		if (score == 3) {
			result = sk;
			break;
		}
		if (score > hiscore) {
			hiscore = score;
			result = sk;
		}
	}
	if (result)
		atomic_inc(&result->refcnt);
	return result;
}
EXPORT_SYMBOL(inet6_lookup_listener);

struct sock *inet6_lookup(struct net_namespace *net, struct inet_hash_tables *h, const u32 saddr[4], u16 sport,
			  const u32 daddr[4], u16 dport, int dif)
{
	local_bh_disable();
	struct sock *sk = __inet6_lookup_established(net, h, saddr, sport, daddr, net16(dport), dif);
	if (!sk)
		sk = inet6_lookup_listener(net, h, daddr, net16(dport), dif);
	local_bh_enable();
	return sk;
}
EXPORT_SYMBOL(inet6_lookup);

int inet6_connect_unique_check(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			       struct inet_timewait_sock **twp)
{
	struct inet_hash_tables *h = death_row->hashinfo;
	struct inet_sock_part *inet = inet_sk(sk);
	const struct ipv6_part *np = inet->ipv6;
	const u32 *daddr = np->bound_addr6, *saddr = np->dest_addr6;
	int dif = sk->bound_ifindex;
	u32 hash = inet6_ehashfn(sk->net, daddr, lport, saddr, inet->dest_port);
	struct ehash_bucket *head = inet_ehash_bucket(h, hash);
	struct inet_timewait_sock *tw = nullptr;
	irq_rwlock_t *lock = inet_ehash_lockp(h, hash);
	unsigned long flags;
	write_lock_irqsave(lock, flags);
	struct hlist_node *node;
	struct sock *sk2;
	hlist_for_each_entry(sk2, node, &head->twchain, hash_link) {
		auto *tw2 = (struct inet_timewait_sock *)sk2;
		if (!inet6_tw_match(tw2, hash, sk->net, saddr, daddr, inet->dest_port, lport, dif))
			continue;
		auto *ops = (const struct timewait_sock_ops *)sk2->prot->timewait_ops;
		if (ops && ops->twsk_unique && ops->twsk_unique(sk, tw2)) {
			tw = tw2;
			goto unique;
		}
		goto not_unique;
	}
	hlist_for_each_entry(sk2, node, &head->chain, hash_link)
		if (inet6_match(sk2, hash, sk->net, saddr, daddr, inet->dest_port, lport, dif))
			goto not_unique;
unique:
	inet->local_port = lport;
	inet->source_port = net16(lport);
	WARN_ON(!hlist_unhashed(&sk->hash_link));
	hlist_add_head(&sk->hash_link, &head->chain);
	sk->hash = hash;
	write_unlock_irqrestore(lock, flags);
	sock_prot_inuse_add(sk->net, sk->prot, 1);
	if (tw)
		net_inc_stats_bh(sk->net, NET_MIB_TWRECYCLED);
	if (twp) {
		*twp = tw;
	} else if (tw) {
		inet_twsk_deschedule(tw, death_row);
		inet_twsk_put(tw);
	}
	return 0;
not_unique:
	write_unlock_irqrestore(lock, flags);
	return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(inet6_connect_unique_check);

int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	const struct ipv6_part *np = inet_sk(sk)->ipv6;
	return inet_connect_port_select(death_row, sk,
					secure_ipv6_port_offset(np->bound_addr6, np->dest_addr6, inet_sk(sk)->dest_port),
					inet6_connect_unique_check, __inet6_hash);
}
EXPORT_SYMBOL(inet6_hash_connect);

} // extern "C"
