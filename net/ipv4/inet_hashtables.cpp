// The connection-socket tables: hashing socks in and out, the receive-path
// look-ups and the choice of a local port for a connect.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/inet_port_range.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/bottom_half.h>
#include <quarn/socket_abi.h>

static inline u16 net16(u16 v) { return __builtin_bswap16(v); }
static inline bool sk_unhashed(const struct sock *sk) { return hlist_unhashed(&sk->hash_link); }

extern "C" {

struct inet_hash_tables tcp_hashinfo = {
	.listen_chains_lock = __IRQ_RW_LOCK_UNLOCKED(tcp_hashinfo.listen_chains_lock),
	.listen_writers_wait = __WAIT_QUEUE_HEAD_INITIALIZER(tcp_hashinfo.listen_writers_wait),
};
EXPORT_SYMBOL(tcp_hashinfo);

u32 inet_ehashfn(const struct net_namespace *net, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
	return jhash_3words(laddr, faddr, ((u32)lport << 16) | fport, inet_ehash_secret + net_hash_mix(net));
}

struct bind_bucket *bind_bucket_create(struct kmem_cache *cachep, struct net_namespace *net,
				       struct bind_hash_head *head, unsigned short port)
{
	auto *tb = (struct bind_bucket *)kmem_cache_alloc(cachep, GFP_ATOMIC);
	if (!tb)
		return nullptr;
	tb->net = net;
	tb->port = port;
	tb->reuse_state = 0;
	INIT_HLIST_HEAD(&tb->owners);
	hlist_add_head(&tb->link, &head->chain);
	return tb;
}

void bind_bucket_destroy(struct kmem_cache *cachep, struct bind_bucket *tb)
{
	if (!hlist_empty(&tb->owners))
		return;
	__hlist_del(&tb->link);
	kmem_cache_free(cachep, tb);
}

void bind_bucket_add_owner(struct sock *sk, struct bind_bucket *tb, unsigned short port)
{
	inet_sk(sk)->local_port = port;
	hlist_add_head(&sk->bind_link, &tb->owners);
	inet_csk(sk)->bind_bucket = tb;
}

static struct bind_hash_head *bind_head(struct inet_hash_tables *h, const struct net_namespace *net, u16 port)
{
	return &h->bhash[inet_bhashfn(net, port, h->bhash_count)];
}

void inet_put_port(struct sock *sk)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	struct bind_hash_head *head = bind_head(h, sk->net, inet_sk(sk)->local_port);
	spin_bh_guard guard(head->lock);
	struct bind_bucket *tb = inet_csk(sk)->bind_bucket;
	hlist_del_init(&sk->bind_link);
	inet_csk(sk)->bind_bucket = nullptr;
	inet_sk(sk)->local_port = 0;
	if (tb)
		bind_bucket_destroy(h->bind_bucket_cache, tb);
}
EXPORT_SYMBOL(inet_put_port);

void __inet_inherit_port(struct sock *sk, struct sock *child)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	struct bind_hash_head *head = bind_head(h, sk->net, inet_sk(child)->local_port);
	spin_bh_guard guard(head->lock);
	struct bind_bucket *tb = inet_csk(sk)->bind_bucket;
	hlist_add_head(&child->bind_link, &tb->owners);
	inet_csk(child)->bind_bucket = tb;
}
EXPORT_SYMBOL(__inet_inherit_port);

unsigned long inet_listen_lock_exclusive(struct inet_hash_tables *h)
{
	unsigned long flags;
	write_lock_irqsave(&h->listen_chains_lock, flags);
	if (atomic_read(&h->listen_readers)) {
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait_exclusive(&h->listen_writers_wait, &wait, TASK_UNINTERRUPTIBLE);
			if (!atomic_read(&h->listen_readers))
				break;
			write_unlock_irqrestore(&h->listen_chains_lock, flags);
			schedule();
			write_lock_irqsave(&h->listen_chains_lock, flags);
		}
		finish_wait(&h->listen_writers_wait, &wait);
	}
	return flags;
}
EXPORT_SYMBOL(inet_listen_lock_exclusive);

void inet_listen_unlock_exclusive(struct inet_hash_tables *h, unsigned long flags)
{
	write_unlock_irqrestore(&h->listen_chains_lock, flags);
}

void __inet_hash_nolisten(struct sock *sk)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	struct inet_sock_part *inet = inet_sk(sk);
	WARN_ON(!sk_unhashed(sk));
	sk->hash = inet_ehashfn(sk->net, inet->bound_addr, inet->local_port, inet->dest_addr, inet->dest_port);
	{
		rw_lock_guard<true, irq_mode::save> guard(*inet_ehash_lockp(h, sk->hash));
		hlist_add_head(&sk->hash_link, &inet_ehash_bucket(h, sk->hash)->chain);
	}
	sock_prot_inuse_add(sk->net, sk->prot, 1);
}
EXPORT_SYMBOL(__inet_hash_nolisten);

void inet_hash(struct sock *sk)
{
	if (sk->state == TCP_CLOSE)
		return;
	if (sk->state != TCP_LISTEN) {
		__inet_hash_nolisten(sk);
		return;
	}
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	WARN_ON(!sk_unhashed(sk));
	unsigned long flags = inet_listen_lock_exclusive(h);
	hlist_add_head(&sk->hash_link, &h->listen_chains[inet_lhashfn(sk->net, inet_sk(sk)->local_port)]);
	inet_listen_unlock_exclusive(h, flags);
	// the in-use count takes bottom halves itself: never under an irq lock
	sock_prot_inuse_add(sk->net, sk->prot, 1);
	wake_up(&h->listen_writers_wait);
}
EXPORT_SYMBOL(inet_hash);

void inet_unhash(struct sock *sk)
{
	struct inet_hash_tables *h = (struct inet_hash_tables *)sk->prot->hashinfo;
	bool removed = false;
	if (!sk_unhashed(sk)) {
		if (sk->state == TCP_LISTEN) {
			unsigned long flags = inet_listen_lock_exclusive(h);
			removed = !sk_unhashed(sk);
			hlist_del_init(&sk->hash_link);
			inet_listen_unlock_exclusive(h, flags);
		} else {
			rw_lock_guard<true, irq_mode::save> guard(*inet_ehash_lockp(h, sk->hash));
			removed = !sk_unhashed(sk);
			hlist_del_init(&sk->hash_link);
		}
		if (removed)
			sock_prot_inuse_add(sk->net, sk->prot, -1);
	}
	if (sk->state == TCP_LISTEN)
		wake_up(&h->listen_writers_wait);
}
EXPORT_SYMBOL(inet_unhash);

static inline bool dif_ok(int bound, int dif) { return !bound || bound == dif; }

static bool inet_match(const struct sock *sk, u32 hash, const struct net_namespace *net, u32 saddr, u32 daddr,
		       u16 sport, u16 hnum, int dif)
{
	const struct inet_sock_part *inet = inet_sk(sk);
	return sk->hash == hash && sk->net == net && inet->dest_addr == saddr && inet->bound_addr == daddr &&
	       inet->dest_port == sport && inet->local_port == hnum && dif_ok(sk->bound_ifindex, dif);
}

static bool inet_tw_match(const struct inet_timewait_sock *tw, u32 hash, const struct net_namespace *net, u32 saddr,
			  u32 daddr, u16 sport, u16 hnum, int dif)
{
	return tw->hash == hash && tw->net == net && tw->tw_dest_addr == saddr && tw->tw_bound_addr == daddr &&
	       tw->tw_dest_port == sport && tw->tw_local_port == hnum && dif_ok(tw->bound_ifindex, dif);
}

struct sock *__inet_lookup_established(struct net_namespace *net, struct inet_hash_tables *h, u32 saddr, u16 sport,
				       u32 daddr, u16 hnum, int dif)
{
	u32 hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
	struct ehash_bucket *head = inet_ehash_bucket(h, hash);
	rw_lock_guard<false, irq_mode::unchanged> guard(*inet_ehash_lockp(h, hash));
	struct hlist_node *node;
	struct sock *sk;
	hlist_for_each_entry(sk, node, &head->chain, hash_link)
		if (inet_match(sk, hash, net, saddr, daddr, sport, hnum, dif))
			goto hit;
	hlist_for_each_entry(sk, node, &head->twchain, hash_link)
		if (inet_tw_match((struct inet_timewait_sock *)sk, hash, net, saddr, daddr, sport, hnum, dif))
			goto hit;
	return nullptr;
hit:
	atomic_inc(&sk->refcnt);
	return sk;
}
EXPORT_SYMBOL(__inet_lookup_established);

static bool ipv6_only(const struct sock *sk);

struct sock *__inet_lookup_listener(struct net_namespace *net, struct inet_hash_tables *h, u32 daddr, u16 hnum,
				    int dif)
{
	rw_lock_guard<false, irq_mode::unchanged> guard(h->listen_chains_lock);
	struct hlist_head *chain = &h->listen_chains[inet_lhashfn(net, hnum)];
	struct sock *result = nullptr;
	struct sock *sk = chain->first ? hlist_entry(chain->first, struct sock, hash_link) : nullptr;
	if (sk && !sk->hash_link.next) {
		const struct inet_sock_part *inet = inet_sk(sk);
		if (inet->local_port == hnum && (!inet->bound_addr || inet->bound_addr == daddr) &&
		    (sk->family == AF_INET || !ipv6_only(sk)) && !sk->bound_ifindex && sk->net == net) {
			result = sk;
			goto out;
		}
	}
	{
		int hiscore = 0;
		struct hlist_node *node;
		hlist_for_each_entry(sk, node, chain, hash_link) {
			const struct inet_sock_part *inet = inet_sk(sk);
			if (sk->net != net || inet->local_port != hnum || ipv6_only(sk))
				continue;
			int score = sk->family == AF_INET ? 1 : 0;
			if (inet->bound_addr) {
				if (inet->bound_addr != daddr)
					continue;
				score += 2;
			}
			if (sk->bound_ifindex) {
				if (sk->bound_ifindex != dif)
					continue;
				score += 2;
			}
			if (score == 5) {
				result = sk;
				goto out;
			}
			if (score > hiscore) {
				hiscore = score;
				result = sk;
			}
		}
	}
out:
	if (result)
		atomic_inc(&result->refcnt);
	return result;
}
EXPORT_SYMBOL(__inet_lookup_listener);

struct sock *inet_lookup(struct net_namespace *net, struct inet_hash_tables *h, u32 saddr, u16 sport, u32 daddr,
			 u16 dport, int dif)
{
	local_bh_disable();
	struct sock *sk = __inet_lookup_established(net, h, saddr, sport, daddr, net16(dport), dif);
	if (!sk)
		sk = __inet_lookup_listener(net, h, daddr, net16(dport), dif);
	local_bh_enable();
	return sk;
}
EXPORT_SYMBOL(inet_lookup);

int inet_connect_unique_check(struct inet_timewait_death_row *death_row, struct sock *sk, u16 lport,
			      struct inet_timewait_sock **twp)
{
	struct inet_hash_tables *h = death_row->hashinfo;
	struct inet_sock_part *inet = inet_sk(sk);
	u32 daddr = inet->bound_addr, saddr = inet->dest_addr;
	int dif = sk->bound_ifindex;
	u32 hash = inet_ehashfn(sk->net, daddr, lport, saddr, inet->dest_port);
	struct ehash_bucket *head = inet_ehash_bucket(h, hash);
	struct inet_timewait_sock *tw = nullptr;
	irq_rwlock_t *lock = inet_ehash_lockp(h, hash);
	unsigned long flags;
	write_lock_irqsave(lock, flags);
	struct hlist_node *node;
	struct sock *sk2;
	hlist_for_each_entry(sk2, node, &head->twchain, hash_link) {
		auto *tw2 = (struct inet_timewait_sock *)sk2;
		if (!inet_tw_match(tw2, hash, sk->net, saddr, daddr, inet->dest_port, lport, dif))
			continue;
		auto *ops = (const struct timewait_sock_ops *)sk2->prot->timewait_ops;
		if (ops && ops->twsk_unique && ops->twsk_unique(sk, tw2)) {
			tw = tw2;
			goto unique;
		}
		goto not_unique;
	}
	hlist_for_each_entry(sk2, node, &head->chain, hash_link)
		if (inet_match(sk2, hash, sk->net, saddr, daddr, inet->dest_port, lport, dif))
			goto not_unique;
unique:
	inet->local_port = lport;
	inet->source_port = net16(lport);
	sk->hash = hash;
	WARN_ON(!sk_unhashed(sk));
	hlist_add_head(&sk->hash_link, &head->chain);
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
EXPORT_SYMBOL(inet_connect_unique_check);

// Advanced by every connect-time choice so that the next starts elsewhere.
static u32 connect_port_hint;

int inet_connect_port_select(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			     int (*check_established)(struct inet_timewait_death_row *, struct sock *, u16,
						      struct inet_timewait_sock **),
			     void (*hash)(struct sock *sk))
{
	struct inet_hash_tables *h = death_row->hashinfo;
	u16 snum = inet_sk(sk)->local_port;
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		u32 remaining = (u32)(high - low) + 1;
		u32 offset = port_offset + connect_port_hint;
		for (u32 i = 1; i <= remaining; i++) {
			u16 port = (u16)(low + (offset + i) % remaining);
			struct bind_hash_head *head = bind_head(h, sk->net, port);
			struct inet_timewait_sock *tw = nullptr;
			spin_bh_guard guard(head->lock);
			struct bind_bucket *tb;
			struct hlist_node *node;
			hlist_for_each_entry(tb, node, &head->chain, link) {
				if (tb->net != sk->net || tb->port != port)
					continue;
				if (tb->reuse_state >= 0)
					goto next;
				WARN_ON(hlist_empty(&tb->owners));
				if (!check_established(death_row, sk, port, &tw))
					goto ok;
				goto next;
			}
			tb = bind_bucket_create(h->bind_bucket_cache, sk->net, head, port);
			if (!tb)
				break;
			tb->reuse_state = -1;
		ok:
			connect_port_hint += i;
			bind_bucket_add_owner(sk, tb, port);
			if (sk_unhashed(sk)) {
				inet_sk(sk)->source_port = net16(port);
				hash(sk);
			}
			guard.unlock();
			if (tw) {
				inet_twsk_deschedule(tw, death_row);
				inet_twsk_put(tw);
			}
			return 0;
		next:;
		}
		return -EADDRNOTAVAIL;
	}
	struct bind_hash_head *head = bind_head(h, sk->net, snum);
	spin_bh_guard guard(head->lock);
	struct bind_bucket *tb = inet_csk(sk)->bind_bucket;
	if (tb && tb->owners.first == &sk->bind_link && !sk->bind_link.next) {
		hash(sk);
		return 0;
	}
	guard.unlock();
	return check_established(death_row, sk, snum, nullptr);
}
EXPORT_SYMBOL(inet_connect_port_select);

int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	struct inet_sock_part *inet = inet_sk(sk);
	return inet_connect_port_select(death_row, sk,
					secure_ipv4_port_ephemeral(inet->bound_addr, inet->dest_addr, inet->dest_port),
					inet_connect_unique_check, __inet_hash_nolisten);
}
EXPORT_SYMBOL(inet_hash_connect);

// The time-wait, orphan and SYN-backlog limits for a bind table of bhash_count heads.
void tcp_limits_for_bind_size(unsigned int bhash_count, int *max_tw, int *max_orphans, int *max_syn)
{
	int order = 0;
	while ((4096ul << order) < (unsigned long)bhash_count * 32)
		order++;
	if (order >= 4) {
		*max_tw = 180000;
		*max_orphans = 4096 << (order - 4);
		*max_syn = 1024;
	} else if (order < 3) {
		*max_tw = 16384 >> (3 - order);
		*max_orphans = 8192 >> (3 - order);
		*max_syn = 128;
	} else {
		*max_tw = 16384;
		*max_orphans = 8192;
		*max_syn = 256;
	}
}

} // extern "C"

static bool ipv6_only(const struct sock *sk)
{
	const struct ipv6_part *np = inet_sk(sk)->ipv6;
	return sk->family == AF_INET6 && np && np->ipv6only;
}
