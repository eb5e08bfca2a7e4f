// The UDP and UDP-Lite socket tables: one chain per local port modulo 128,
// port allocation with the least crowded chain first, and the best-match
// lookup of the receive path.
#include <net/inet_port_range.h>
#include <net/udp.h>
#include <quarn/export.h>
#include <quarn/random.h>
#include <quarn/sock.h>

struct hlist_head udp_hash[UDP_HTABLE_SIZE];
struct hlist_head udplite_hash[UDP_HTABLE_SIZE];
DEFINE_IRQ_RWLOCK(udp_hash_lock);
EXPORT_SYMBOL(udp_hash);
EXPORT_SYMBOL(udp_hash_lock);

namespace {

using table_read_guard = rw_lock_guard<false, irq_mode::unchanged>;
using table_write_guard = rw_lock_guard<true, irq_mode::save>;

unsigned chain_of(const struct net_namespace *net, unsigned port) { return udp_hash_chain(net, port); }

#define udp_chain_for_each(sk, node, head) hlist_for_each_entry (sk, node, head, hash_link)

// A port of this namespace taken by some socket of the chain.
bool port_used(const struct hlist_head *head, const struct net_namespace *net, unsigned port)
{
	struct sock *sk;
	struct hlist_node *node;
	udp_chain_for_each(sk, node, head) {
		if (sk->net == net && inet_sk(sk)->local_port == port)
			return true;
	}
	return false;
}

// Steps stay inside the range: past high, wrap to the same chain near
// low; a range narrower than the table wraps plainly, or the step would
// leave it (past 65535, onto port 0).
unsigned wrap(unsigned port, int low, int high)
{
	if ((int)port > high)
		port = low + ((port - low) & (UDP_HTABLE_SIZE - 1));
	if ((int)port > high)
		port = low + (port - low) % (high - low + 1);
	return port;
}

int choose_port(struct hlist_head *table, const struct net_namespace *net)
{
	int low, high;
	inet_get_local_port_range(&low, &high);
	unsigned remaining = high - low + 1;
	unsigned port = random32() % remaining + low;
	unsigned best = port;
	int best_size = -1;

	for (int i = 0; i < UDP_HTABLE_SIZE; i++, port = wrap(port + 1, low, high)) {
		struct hlist_head *head = &table[chain_of(net, port)];
		if (hlist_empty(head))
			return port;
		int size = 0;
		struct sock *sk;
		struct hlist_node *node;
		udp_chain_for_each(sk, node, head) {
			if (++size >= best_size && best_size > 0)
				break;
		}
		if (best_size < 0 || size < best_size) {
			best_size = size;
			best = port;
		}
	}
	port = best;
	for (int i = 0; i < 512; i++, port = wrap(port + UDP_HTABLE_SIZE, low, high)) {
		if (!port_used(&table[chain_of(net, port)], net, port))
			return port;
	}
	return -1;
}

bool port_conflicts(struct hlist_head *head, struct sock *sk, unsigned port,
		    int (*conflict)(const struct sock *, const struct sock *))
{
	struct sock *other;
	struct hlist_node *node;
	udp_chain_for_each(other, node, head) {
		if (other == sk || other->net != sk->net || inet_sk(other)->local_port != port)
			continue;
		if (other->reuse && sk->reuse)
			continue;
		if (other->bound_ifindex && sk->bound_ifindex && other->bound_ifindex != sk->bound_ifindex)
			continue;
		if (conflict(sk, other))
			return true;
	}
	return false;
}

} // namespace

extern "C" {

int udp_lib_get_port(struct sock *sk, unsigned short port,
		     int (*conflict)(const struct sock *sk, const struct sock *other))
{
	struct hlist_head *table = (struct hlist_head *)sk->prot->hashinfo;
	table_write_guard guard(udp_hash_lock);

	if (!port) {
		int chosen = choose_port(table, sk->net);
		if (chosen < 0)
			return 1;
		port = (unsigned short)chosen;
	} else if (port_conflicts(&table[chain_of(sk->net, port)], sk, port, conflict)) {
		return 1;
	}
	inet_sk(sk)->local_port = port;
	sk->hash = port;
	if (!hlist_unhashed(&sk->hash_link))
		return 0;
	hlist_add_head(&sk->hash_link, &table[chain_of(sk->net, port)]);
	sock_hold(sk);
	// Counted outside the lock: the count toggles bottom halves, which
	// must not come back on under a lock held with interrupts off.
	guard.unlock();
	sock_prot_inuse_add(sk->net, sk->prot, 1);
	return 0;
}
EXPORT_SYMBOL(udp_lib_get_port);

int ipv4_bound_addr_conflict(const struct sock *sk, const struct sock *other)
{
	u32 a = inet_sk(sk)->bound_addr, b = inet_sk(other)->bound_addr;
	// An IPv6 socket restricted to IPv6 never shares an IPv4 address; only
	// modules make those, and they bring their own test.
	return !a || !b || a == b;
}

int udp_ipv4_get_port(struct sock *sk, unsigned short port)
{
	return udp_lib_get_port(sk, port, ipv4_bound_addr_conflict);
}

void udp_sock_unhash(struct sock *sk)
{
	table_write_guard guard(udp_hash_lock);
	if (hlist_unhashed(&sk->hash_link))
		return;
	hlist_del_init(&sk->hash_link);
	inet_sk(sk)->local_port = 0;
	guard.unlock();
	sock_prot_inuse_add(sk->net, sk->prot, -1);
	sock_put(sk);
}

struct sock *udp_socket_lookup(struct net_namespace *net, u32 saddr, u16 sport, u32 daddr, u16 dport, int dif,
			       struct hlist_head *table)
{
	unsigned port = __builtin_bswap16(dport);
	struct sock *result = nullptr;
	int best = -1;
	table_read_guard guard(udp_hash_lock);

	struct sock *sk;
	struct hlist_node *node;
	udp_chain_for_each(sk, node, &table[chain_of(net, port)]) {
		const struct inet_sock_part *inet = inet_sk(sk);
		if (sk->net != net || sk->hash != port)
			continue;
		int score = sk->family == 2 ? 1 : 0;
		if (inet->bound_addr) {
			if (inet->bound_addr != daddr)
				continue;
			score += 2;
		}
		if (inet->dest_addr) {
			if (inet->dest_addr != saddr)
				continue;
			score += 2;
		}
		if (inet->dest_port) {
			if (inet->dest_port != sport)
				continue;
			score += 2;
		}
		if (sk->bound_ifindex) {
			if (sk->bound_ifindex != dif)
				continue;
			score += 2;
		}
		if (score == 9) {
			result = sk;
			break;
		}
		if (score > best) {
			best = score;
			result = sk;
		}
	}
	if (result)
		sock_hold(result);
	return result;
}
EXPORT_SYMBOL(udp_socket_lookup);

} // extern "C"
