// The end of a connection in the running kernel: an orphan is destroyed
// and freed, a socket with an owner is woken and kept.
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bitops.h>
#include <quarn/ktest.h>
#include <quarn/sock.h>

namespace {

// The test runs tcp_done on two hand-made sockets of a private protocol whose callbacks just
// count. The protocol must be registered before the first sk_alloc and unregistered after both
// sockets are gone. The counters run on from the orphan to the owned socket, so the second half
// expects totals: still 1 destroyed, now 2 destructed.
int destroyed, destructed, woken;
atomic_t orphans;

void count_destroy(struct sock *sk) { destroyed++; }
void count_destruct(struct sock *sk) { destructed++; }
void count_wakeup(struct sock *sk) { woken++; }
void no_unhash(struct sock *sk) {}

struct transport_protocol ending_prot;

// The timers get null handlers, so nothing may arm one on this socket.
struct sock *ending_sock(struct ktest *t, int state)
{
	struct sock *sk = sk_alloc(&init_net, 2, GFP_KERNEL, &ending_prot);
	KEXPECT(t, sk != nullptr);
	if (!sk)
		return nullptr;
	sock_init_data(nullptr, sk);
	inet_csk_init_xmit_timers(sk, nullptr, nullptr, nullptr);
	// Set after sock_init_data, which installs its own callbacks and would overwrite these.
	sk->destruct = count_destruct;
	sk->state_change = count_wakeup;
	sk->state = (u8)state;
	return sk;
}

u64 tcp_count(int field) { return snmp_pair_sum(snmp_pair(&init_net, SNMP_TCP), field); }

void done_destroys_an_orphan_and_wakes_an_owner(struct ktest *t)
{
	// Full connection size, because TCP code reaches fields beyond struct sock.
	ending_prot.obj_size = sizeof(struct tcp_connection);
	ending_prot.destroy = count_destroy;
	ending_prot.unhash = no_unhash;
	ending_prot.orphan_count = &orphans;
	__builtin_strcpy(ending_prot.name, "KTCPEND");
	KEXPECT_EQ(t, proto_register(&ending_prot, 1), 0);
	destroyed = destructed = woken = 0;

	u64 fails = tcp_count(TCP_MIB_ATTEMPTFAILS);
	struct sock *orphan = ending_sock(t, TCP_SYN_SENT);
	if (orphan) {
		set_bit(SOCK_DEAD, &orphan->flags);
		// Raised by hand to match the dead flag; destruction lowers it back to 0.
		atomic_inc(&orphans);
		// The orphan is freed in here and must not be touched afterwards.
		tcp_done(orphan);
		KEXPECT_EQ(t, destroyed, 1);
		KEXPECT_EQ(t, destructed, 1);
		KEXPECT_EQ(t, woken, 0);
		KEXPECT_EQ(t, atomic_read(&orphans), 0);
		KEXPECT_EQ(t, tcp_count(TCP_MIB_ATTEMPTFAILS), fails + 1);
	}

	struct sock *owned = ending_sock(t, TCP_CLOSE_WAIT);
	if (owned) {
		tcp_done(owned);
		KEXPECT_EQ(t, woken, 1);
		KEXPECT_EQ(t, destroyed, 1);
		KEXPECT_EQ(t, owned->state, TCP_CLOSE);
		KEXPECT_EQ(t, owned->shutdown, SHUTDOWN_MASK);
		// Drops the last reference, which runs the destructor a second time.
		sock_put(owned);
		KEXPECT_EQ(t, destructed, 2);
	}
	proto_unregister(&ending_prot);
}

} // namespace

KTEST_SUITE(tcp_open, "tcp_open", KTEST_LATE,
	    {"tcp_done destroys an orphan and wakes an owner", done_destroys_an_orphan_and_wakes_an_owner});
