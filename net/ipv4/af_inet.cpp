// The PF_INET family: socket creation through the protocol switch, the
// socket calls every IPv4 transport shares, the per-namespace statistics
// tables and the IPv4 start-up sequence.
#include <net/arp.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <quarn/bug.h>
#include <quarn/capability.h>
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/fs.h>
#include <quarn/inet_abi.h>
#include <quarn/rculist.h>
#include <quarn/init.h>
#include <quarn/kernel.h>
#include <quarn/kmod.h>
#include <quarn/net.h>
#include <quarn/netdevice.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/printk.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/security.h>
#include <quarn/sock.h>
#include <quarn/string.h>
#include <quarn/sysctl.h>
#include <quarn/uaccess.h>
#include <quarn/net_compat.h>
#include "af_inet_internal.h"
#include "ip_sockglue_internal.h"

// Creates IPv4 sockets and carries the socket calls down to their transports. inet_create_socket
// finds an entry in inet_type_switch and stores its ops in the socket; later calls arrive through
// those ops, do the shared work and go on through sk->prot. Two states move side by side,
// sock->state for the socket and sk->state for the protocol, and the stream calls change them
// under the sock lock. The switch lists are written under inet_switch_lock and read under RCU.
// Segmentation and the statistics tables stand apart from this path, and inet_init starts
// everything.
EXTERN_C_BEGIN
int sysctl_ip_nonlocal_bind;
// Non-zero lets inet_sk_rebuild_header choose a new source address while a connect is in SYN_SENT;
// above 1 the change is logged as well.
int sysctl_ip_dynaddr;
int sysctl_ip_default_ttl = IPDEFTTL;
struct ipv4_config_settings ipv4_config;
// Zero means not drawn yet. build_ehash_secret sets it once and leaves a value that is already
// there alone.
u32 inet_ehash_secret;
EXTERN_C_END

namespace {

// The connection states the family's calls look at (the sock's state).
enum {
	// The numbers must match what the transports store in sk->state. They also serve as bit
	// positions, so that (1 << state) & mask tests several states at once.
	ST_ESTABLISHED = 1,
	ST_SYN_SENT = 2,
	ST_SYN_RECV = 3,
	ST_CLOSE = 7,
	ST_CLOSE_WAIT = 8,
	ST_LISTEN = 10,
};

// One list per socket type; the create walk reads them without the lock.
struct list_head inet_type_switch[SOCK_MAX_TYPE + 1];
// Held by the writers of the switch lists, and by build_ehash_secret so that only one caller sets
// the secret.
DEFINE_BH_SPINLOCK(inet_switch_lock);

constexpr u32 inet_sockaddr_len = sizeof(struct inet_sockaddr_record);
constexpr int CAP_NET_BIND_PORT = 10; // binding ports below 1024

// The default TTL's handler: a change reaches cached routes only after a flush.
int ip_default_ttl_proc(struct ctl_table *table, int write, struct file *filp, void *buffer, size_t *lenp,
			long long *ppos)
{
	int err = proc_dointvec(table, write, filp, buffer, lenp, ppos);
	// A read or a refused value changes nothing, so only a successful write pays for the flush.
	if (write && err == 0)
		rt_cache_purge(&init_net, 0);
	return err;
}

struct ctl_table ipv4_socket_table[] = {
	{.ctl_name = 37, .procname = "ip_default_ttl", .data = &sysctl_ip_default_ttl, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = ip_default_ttl_proc},
	{.ctl_name = 39, .procname = "ip_no_pmtu_disc", .data = &ipv4_config.no_pmtu_disc, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 88, .procname = "ip_nonlocal_bind", .data = &sysctl_ip_nonlocal_bind, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = proc_dointvec},
	{.ctl_name = 9, .procname = "ip_dynaddr", .data = &sysctl_ip_dynaddr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
	{},
};

// Takes the first entry of the type that fits, where 0 on one side is a wildcard. SOCK_STREAM with
// 0 meets TCP's entry and found_protocol becomes 6; SOCK_RAW with 1 meets the raw entry, whose
// protocol is 0, and stays 1. The type indexes the array, so the caller must have checked its
// range.
const struct inet_protosw *inet_switch_find(int type, int protocol, int *err, int *found_protocol)
{
	*err = -ESOCKTNOSUPPORT;
	const struct inet_protosw *hit = nullptr;
	// The error set on entry survives only when the type has no entries. Once an entry has been
	// passed over, the type is known and the protocol is what failed.
	rcu_read_lock();
	struct inet_protosw *p;
	list_for_each_entry_rcu(p, &inet_type_switch[type], list)
	{
		if (protocol == p->protocol) {
			// Two zeros do not match: a raw socket asked for without a protocol passes the
			// wildcard entry and ends with -EPROTONOSUPPORT.
			if (protocol != 0) {
				hit = p;
				break;
			}
		} else if (protocol == 0 || p->protocol == 0) {
			hit = p;
			if (protocol == 0)
				protocol = p->protocol;
			break;
		}
		*err = -EPROTONOSUPPORT;
	}
	rcu_read_unlock();
	*found_protocol = protocol;
	return hit;
}

} // namespace

EXTERN_C_BEGIN

void build_ehash_secret(void)
{
	u32 rnd;
	// Zero is the mark for a missing secret, so a draw of zero is thrown away.
	do {
		get_random_bytes(&rnd, sizeof(rnd));
	} while (rnd == 0);
	spin_bh_guard g(inet_switch_lock);
	// Two first sockets may both have drawn a number. The test under the lock lets the first one
	// stand and drops the other.
	if (!inet_ehash_secret)
		inet_ehash_secret = rnd;
}
EXPORT_SYMBOL(build_ehash_secret);

// Puts an entry behind the permanent ones of its type and ahead of the rest, so permanent entries
// are found first and, among the others, the newest. A refusal is only logged; the caller gets no
// result to test.
void inet_register_protosw(struct inet_protosw *p)
{
	{
		spin_bh_guard g(inet_switch_lock);
		if (p->type > SOCK_MAX_TYPE) {
			printk(KERN_ERR "Ignoring attempt to register invalid socket type %d.\n", p->type);
			return;
		}
		struct list_head *last_perm = &inet_type_switch[p->type];
		struct list_head *lh;
		list_for_each(lh, &inet_type_switch[p->type])
		{
			struct inet_protosw *q = list_entry(lh, struct inet_protosw, list);
			// Entries go in right behind the last permanent one, so the permanent ones stay
			// together at the front and the walk can stop at the first other.
			if (!(q->flags & PROTOSW_F_PERMANENT))
				break;
			if (q->protocol == p->protocol) {
				printk(KERN_ERR "Attempt to override permanent protocol %d.\n", p->protocol);
				return;
			}
			last_perm = lh;
		}
		// With no permanent entry in the list, last_perm is still the list head and the new entry
		// becomes the first.
		list_add_rcu(&p->list, last_perm);
	}
	// Waits for readers and may sleep, so it comes after the spinlock has been dropped.
	synchronize_net();
}
EXPORT_SYMBOL(inet_register_protosw);

void inet_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & PROTOSW_F_PERMANENT) {
		printk(KERN_ERR "Attempt to unregister permanent protocol %d.\n", p->protocol);
		return;
	}
	{
		spin_bh_guard g(inet_switch_lock);
		list_del_rcu(&p->list);
	}
	// On return, walks that could still have met the entry in the list have ended.
	synchronize_net();
}
EXPORT_SYMBOL(inet_unregister_protosw);

// Looks up the switch entry, checks rights and namespace, then allocates and fills the sock. The
// refusals come before sk_alloc and so have nothing to undo; after it only prot->init can fail.
int inet_create_socket(struct net_namespace *net, struct socket *sock, int protocol)
{
	if (sock->type != SOCK_DGRAM && sock->type != SOCK_RAW && !inet_ehash_secret)
		build_ehash_secret();
	sock->state = SS_UNCONNECTED;
	if (sock->type > SOCK_MAX_TYPE || protocol < 0)
		return -ESOCKTNOSUPPORT;

	int err, proto = protocol;
	const struct inet_protosw *answer = inet_switch_find(sock->type, protocol, &err, &proto);
	// Asks for a module by its narrow name first, then by the wider one, and looks again after
	// each. Datagram protocol 136 would ask for net-pf-2-proto-136-type-2, then
	// net-pf-2-proto-136. The result of the request is ignored because the new lookup tells
	// whether it helped.
	for (int tries = 0; !answer && tries < 2; tries++) {
		if (tries == 0)
			(void)request_module("net-pf-%d-proto-%d-type-%d", AF_INET, protocol, sock->type);
		else
			(void)request_module("net-pf-%d-proto-%d", AF_INET, protocol);
		answer = inet_switch_find(sock->type, protocol, &err, &proto);
	}
	if (!answer)
		return err;
	// A capability of -1 leaves the entry open to everyone; the raw entry names CAP_NET_RAW.
	if (answer->capability > 0 && !capable(answer->capability))
		return -EPERM;
	// Outside the initial namespace a protocol whose handler lacks netns_ok is refused; a number
	// without a handler passes. The mask keeps the index within 0 to 255.
	if (net != &init_net) {
		const struct inet_protocol *ipprot = inet_protocol_table[proto & 0xff];
		if (ipprot && !ipprot->netns_ok)
			return -EAFNOSUPPORT;
	}

	sock->ops = answer->ops;
	struct transport_protocol *prot = answer->prot;
	WARN_ON(!prot->slab);
	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, prot);
	if (!sk)
		return -ENOBUFS;
	sk->no_check = answer->no_check & 3;
	if (answer->flags & PROTOSW_F_REUSE)
		sk->reuse = 1;

	struct inet_sock_part *inet = inet_sk(sk);
	inet->is_conn_sock = (answer->flags & PROTOSW_F_CONN_SOCK) != 0;
	// A raw socket keeps its protocol number as its local port, which gets it hashed below and
	// spares it the autobind when sending. Protocol 255 means that the caller writes the IP header
	// itself.
	if (sock->type == SOCK_RAW) {
		inet->local_port = (u16)proto;
		if (proto == 255)
			inet->hdr_include = 1;
	}
	inet->pmtu_mode = ipv4_config.no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
	inet->ip_id = 0;

	sock_init_data(sock, sk);
	// Set after sock_init_data, so that the generic defaults cannot replace the family's own
	// values.
	sk->destruct = inet_sock_destruct;
	sk->family = AF_INET;
	sk->protocol = (u8)proto;
	sk->backlog_rcv = prot->backlog_rcv;
	// -1 stands for no value of its own, so the system default applies. Multicast starts at 1
	// instead, which keeps it on the local network.
	inet->unicast_ttl = -1;
	inet->mcast_loop = 1;
	inet->mcast_ttl = 1;
	inet->mcast_ifindex = 0;
	inet->mcast_list = nullptr;

	// Only a raw socket has a port at this point. It is hashed now because it can receive without
	// ever being bound.
	if (inet->local_port) {
		inet->source_port = inet_htons(inet->local_port);
		prot->hash(sk);
	}
	// The protocol's own start comes last, on a sock that is otherwise complete; if it fails,
	// sk_common_release takes the whole sock down again.
	if (prot->init) {
		if (int e = prot->init(sk); e) {
			sk_common_release(sk);
			return e;
		}
	}
	return 0;
}

void inet_sock_destruct(struct sock *sk)
{
	struct inet_sock_part *inet = inet_sk(sk);
	skb_queue_purge(&sk->recv_queue);
	skb_queue_purge(&sk->error_queue);
	// Must follow the purges: freeing received packets turns their charge back into prepaid bytes,
	// which are given back here. The checks on recv_alloc and prepaid below count on that order.
	sock_mem_trim(sk);
	// A sock freed while still in use is a bug elsewhere: report it and
	// leave the rest of it alone rather than stop the system.
	if (sk->type == SOCK_STREAM && sk->state != ST_CLOSE) {
		printk("Attempt to release TCP socket in state %d %p\n", sk->state, sk);
		return;
	}
	if (!test_bit(SOCK_DEAD, &sk->flags)) {
		printk("Attempt to release alive inet socket %p\n", sk);
		return;
	}
	// Anything left here is memory that was charged and not returned. It is reported, and the
	// freeing goes on.
	WARN_ON(atomic_read(&sk->recv_alloc));
	WARN_ON(atomic_read(&sk->send_alloc));
	WARN_ON(sk->send_queued);
	WARN_ON(sk->prepaid);
	kfree(inet->sock_ip_opts);
	inet->sock_ip_opts = nullptr;
	inet_drop_cached_route(sk);
}
EXPORT_SYMBOL(inet_sock_destruct);

// Parts the socket from its sock and lets the protocol close it. A second call finds no sock and
// returns 0.
int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	ip_mc_leave_all(sk);
	long timeout = 0;
	// An exiting task does not linger: its timeout stays 0, so its end is not held up by unsent
	// data.
	if (test_bit(SOCK_LINGER, &sk->flags) && !(current->flags & TASK_EXITING))
		timeout = sk->linger_ticks;
	// Cleared before the close, which may drop the last reference, so the socket never points to a
	// freed sock.
	sock->sk = nullptr;
	sk->prot->close(sk, timeout);
	return 0;
}
EXPORT_SYMBOL(inet_release);

// A transport with its own bind takes the whole call. For the others the address and the right to
// the port are checked first, and state and port are settled under the sock lock.
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	if (sk->prot->bind)
		return sk->prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)inet_sockaddr_len)
		return -EINVAL;
	auto *addr = (struct inet_sockaddr_record *)uaddr;
	int type = inet_addr_type(sk->net, addr->addr);
	struct inet_sock_part *inet = inet_sk(sk);
	// Address 0 means any and passes. A foreign address needs the sysctl or the socket's
	// free_bind, which allow binding before the host owns the address.
	if (!sysctl_ip_nonlocal_bind && !inet->free_bind && addr->addr != 0 && type != RTN_LOCAL &&
	    type != RTN_MULTICAST && type != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	unsigned short snum = inet_ntohs(addr->port);
	// Port 80 needs the capability, port 1024 does not. Port 0 asks for any free port and passes
	// too.
	if (snum && snum < 1024 && !capable(CAP_NET_BIND_PORT))
		return -EACCES;

	lock_sock(sk);
	int err = -EINVAL;
	// A socket is bound once, and only while closed; a port taken earlier by autobind counts as
	// bound as well.
	if (sk->state != ST_CLOSE || inet->local_port)
		goto out;
	inet->bound_addr = inet->saddr = addr->addr;
	// A group or broadcast address cannot be a source. bound_addr keeps it for receiving, while
	// saddr 0 leaves the source to routing.
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		inet->saddr = 0;
	// The addresses are stored before the call so that get_port can weigh them against other users
	// of the port. Non-zero means a clash, and both go back to 0 so that another bind can be
	// tried.
	if (sk->prot->get_port(sk, snum)) {
		inet->saddr = inet->bound_addr = 0;
		err = -EADDRINUSE;
		goto out;
	}
	// These bits record what the user chose, not what was filled in. A chosen address is later
	// kept by inet_sk_rebuild_header, and a port found for snum 0 sets no bit.
	if (inet->bound_addr)
		sk->user_locks |= SOCK_BINDADDR_LOCK;
	if (snum)
		sk->user_locks |= SOCK_BINDPORT_LOCK;
	inet->source_port = inet_htons(inet->local_port);
	inet->dest_addr = 0;
	inet->dest_port = 0;
	inet_drop_cached_route(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_bind);

// Callers look at local_port without the lock, so it is tested again here: of two threads sending
// first, the second finds the port set and returns 0.
int inet_autobind_port(struct sock *sk)
{
	lock_sock(sk);
	struct inet_sock_part *inet = inet_sk(sk);
	int err = 0;
	if (!inet->local_port) {
		if (sk->prot->get_port(sk, 0))
			err = -EAGAIN;
		else
			inet->source_port = inet_htons(inet->local_port);
	}
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_autobind_port);

// AF_UNSPEC dissolves an earlier association. Otherwise the socket needs a port of its own before
// the protocol records the peer, so that answers can reach it.
int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->prot->disconnect(sk, flags);
	if (!inet_sk(sk)->local_port && inet_autobind_port(sk))
		return -EAGAIN;
	return sk->prot->connect(sk, uaddr, addr_len);
}
EXPORT_SYMBOL(inet_dgram_connect);

namespace {

// Sleeps, the socket lock released, until the handshake leaves its two
// states; the time left.
long inet_wait_for_connect(struct sock *sk, long timeo)
{
	DEFINE_WAIT(wait);
	// The task is marked as sleeping before the state is tested, here and at the end of the loop.
	// A wake-up between the test and schedule_timeout then makes the sleep return at once instead
	// of being lost.
	prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
	while ((1 << sk->state) & ((1 << ST_SYN_SENT) | (1 << ST_SYN_RECV))) {
		// The handshake's packets need the sock, so holding the lock while asleep would keep the
		// state from ever changing.
		release_sock(sk);
		timeo = schedule_timeout(timeo);
		lock_sock(sk);
		// The wait can end with the handshake still under way, so the caller has to look at the
		// signal and the state again.
		if (signal_pending(current) || !timeo)
			break;
		prepare_to_wait(sk->sleep, &wait, TASK_INTERRUPTIBLE);
	}
	finish_wait(sk->sleep, &wait);
	return timeo;
}

} // namespace

// Starts the handshake on the first call and waits for it on this or a later one. A non-blocking
// caller sees -EINPROGRESS, then -EALREADY while it lasts, 0 from the first call after it has
// completed, and -EISCONN from then on.
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	lock_sock(sk);
	int err;
	long timeo;
	if (uaddr->sa_family == AF_UNSPEC) {
		err = sk->prot->disconnect(sk, flags);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		goto out;
	}
	switch (sock->state) {
	default:
		err = -EINVAL;
		goto out;
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		err = -EISCONN;
		// Refuses a sock already in use by the protocol although the socket is unconnected, such
		// as a listening one.
		if (sk->state != ST_CLOSE)
			goto out;
		err = sk->prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			goto out;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}
	timeo = sock_sndtimeo(sk, flags & O_NONBLOCK);
	if ((1 << sk->state) & ((1 << ST_SYN_SENT) | (1 << ST_SYN_RECV))) {
		if (!timeo)
			goto out;
		// Noted now because timeo is overwritten with the time left. An unlimited wait may be
		// restarted after the signal; a limited one would begin its full time again, so it gets
		// -EINTR.
		bool unlimited = timeo == MAX_SCHEDULE_TIMEOUT;
		timeo = inet_wait_for_connect(sk, timeo);
		if (signal_pending(current)) {
			err = unlimited ? -ERESTARTSYS : -EINTR;
			goto out;
		}
		if ((1 << sk->state) & ((1 << ST_SYN_SENT) | (1 << ST_SYN_RECV)))
			goto out;
	}
	// The handshake failed. The pending error is taken and cleared, with -ECONNABORTED when there
	// is none, and the disconnect makes the sock ready for another attempt.
	if (sk->state == ST_CLOSE) {
		err = sock_error(sk);
		if (!err)
			err = -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		if (sk->prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		goto out;
	}
	sock->state = SS_CONNECTED;
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_stream_connect);

// The protocol hands over a connection as a new sock, or null with the reason in err. The new sock
// is joined to newsock under its own lock, since packets for it may be arriving already.
int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	int err = -EINVAL;
	struct sock *sk2 = sk1->prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	lock_sock(sk2);
	// The peer may have closed while the connection waited to be accepted, so CLOSE_WAIT and CLOSE
	// are as normal here as ESTABLISHED.
	WARN_ON(!((1 << sk2->state) & ((1 << ST_ESTABLISHED) | (1 << ST_CLOSE_WAIT) | (1 << ST_CLOSE))));
	sock_graft(sk2, newsock);
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}
EXPORT_SYMBOL(inet_accept);

// Turns a closed stream socket into a listening one. On a socket that listens already, only the
// backlog changes.
int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	lock_sock(sk);
	int err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto out;
	if (!((1 << sk->state) & ((1 << ST_CLOSE) | (1 << ST_LISTEN))))
		goto out;
	if (sk->state != ST_LISTEN) {
		err = inet_csk_listen_start(sk, backlog);
		if (err)
			goto out;
	}
	sk->max_ack_backlog = (u16)backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_listen);

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	// The caller's 0, 1 and 2 for receive, send and both become the bit values 1, 2 and 3. A how
	// of -1 becomes 0 and a how of 3 becomes 4, and both are refused.
	how++;
	if ((how & ~SHUTDOWN_MASK) || !how)
		return -EINVAL;
	lock_sock(sk);
	int err = 0;
	// A connect that did not wait leaves the socket in SS_CONNECTING, so the sock's state settles
	// now whether the handshake got through.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->state) & ((1 << ST_SYN_SENT) | (1 << ST_SYN_RECV) | (1 << ST_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}
	switch (sk->state) {
	// A closed sock reports -ENOTCONN but still gets the shutdown bits, so later calls see that
	// the side is shut.
	case ST_CLOSE:
		err = -ENOTCONN;
		[[fallthrough]];
	default:
		sk->shutdown = (u8)(sk->shutdown | how);
		if (sk->prot->shutdown)
			sk->prot->shutdown(sk, how);
		break;
	// Shutting only the send side of a listening sock changes nothing and returns 0. Shutting the
	// receive side ends the listening by the same disconnect that gives up an unfinished connect.
	case ST_LISTEN:
		if (!(how & RCV_SHUTDOWN))
			break;
		[[fallthrough]];
	case ST_SYN_SENT:
		err = sk->prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Wakes sleepers whatever branch was taken, so that they notice the new state.
	sk->state_change(sk);
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_shutdown);

// peer 0 asks for the socket's own address and 1 for the peer of a live connection. Another
// non-zero value gives the peer in CLOSE and SYN_SENT too, as long as a destination port is known.
int inet_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock_part *inet = inet_sk(sk);
	auto *sin = (struct inet_sockaddr_record *)uaddr;
	sin->family = AF_INET;
	if (peer) {
		if (!inet->dest_port || (peer == 1 && ((1 << sk->state) & ((1 << ST_CLOSE) | (1 << ST_SYN_SENT)))))
			return -ENOTCONN;
		sin->port = inet->dest_port;
		sin->addr = inet->dest_addr;
	} else {
		sin->port = inet->source_port;
		// The bound address goes first because saddr is 0 for a socket bound to a group or
		// broadcast address.
		sin->addr = inet->bound_addr ? inet->bound_addr : inet->saddr;
	}
	memset(sin->zero, 0, sizeof(sin->zero));
	*uaddr_len = (int)inet_sockaddr_len;
	return 0;
}
EXPORT_SYMBOL(inet_getname);

// Time stamp, route, ARP and interface address commands are served for any IPv4 socket; the rest
// go to the transport. -ENOIOCTLCMD tells the caller that the command was not known here.
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sk->net;
	void *argp = (void *)arg;
	switch (cmd) {
	case 0x8906:
		return sock_get_timestamp(sk, (struct timeval *)argp);
	case 0x8907:
		return sock_get_timestampns(sk, (struct timespec *)argp);
	case 0x890b:
	case 0x890c:
	case 0x890d:
		return ip_route_ioctl(net, cmd, argp);
	case 0x8953:
	case 0x8954:
	case 0x8955:
		return arp_table_ioctl(net, cmd, argp);
	case 0x8914 ... 0x891c:
	case 0x892a:
	case 0x8934:
	case 0x8935:
		return inet_addr_ioctl(net, cmd, argp);
	default:
		if (sk->prot->ioctl)
			return sk->prot->ioctl(sk, (int)cmd, arg);
		return -ENOIOCTLCMD;
	}
}
EXPORT_SYMBOL(inet_ioctl);

// The first send on an unbound socket takes a port, so that the packet carries a source the peer
// can answer.
int inet_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	if (!inet_sk(sk)->local_port && inet_autobind_port(sk))
		return -EAGAIN;
	return sk->prot->sendmsg(iocb, sk, msg, size);
}
EXPORT_SYMBOL(inet_sendmsg);

ssize_t inet_dgram_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	if (!inet_sk(sk)->local_port && inet_autobind_port(sk))
		return -EAGAIN;
	if (sk->prot->sendpage)
		return sk->prot->sendpage(sk, page, offset, size, flags);
	return sock_no_sendpage(sock, page, offset, size, flags);
}
EXPORT_SYMBOL(inet_dgram_sendpage);

// Makes sure that the sock has a route before a packet is built. A valid cached route ends the
// call at once; otherwise the lookup uses the sock's present addresses and ports, and a failure
// may still be met by a change of source address.
int inet_sk_rebuild_header(struct sock *sk)
{
	if (__sk_dst_check(sk, 0))
		return 0;
	struct inet_sock_part *inet = inet_sk(sk);
	u32 daddr = inet->dest_addr;
	// Under source routing the packet travels to the first hop before the destination, so the
	// route has to lead there.
	if (inet->sock_ip_opts && inet->sock_ip_opts->srr_at)
		daddr = inet->sock_ip_opts->first_hop;
	struct flow_key fl = {};
	fl.oif = sk->bound_ifindex;
	fl.dst = daddr;
	fl.src = inet->saddr;
	fl.tos = (u8)((inet->tos & IPTOS_RT_MASK) | (test_bit(SOCK_LOCALROUTE, &sk->flags) ? RTO_ONLINK : 0));
	fl.proto = sk->protocol;
	fl.uli.ports.sport = inet->source_port;
	fl.uli.ports.dport = inet->dest_port;
	security_sk_classify_flow(sk, &fl);
	struct rt_cache_entry *rt;
	int err = ip_route_output_flow(sk->net, &rt, &fl, sk, 0);
	if (!err) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	sk->route_caps = 0;
	// The source may move only while the first SYN is unanswered and the user has not bound an
	// address. An established peer knows the connection by its old address.
	if (sysctl_ip_dynaddr && sk->state == ST_SYN_SENT && !(sk->user_locks & SOCK_BINDADDR_LOCK)) {
		err = inet_sk_reselect_saddr(sk);
		if (!err)
			return 0;
	}
	// err is negative here, while the sock keeps its errors as positive numbers.
	sk->soft_err = -err;
	return err;
}
EXPORT_SYMBOL(inet_sk_rebuild_header);

// Chooses a source address by routing and rehashes the sock if it has changed. On an error the
// sock keeps its old addresses.
int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock_part *inet = inet_sk(sk);
	u32 old_saddr = inet->saddr;
	u32 daddr = inet->dest_addr;
	if (inet->sock_ip_opts && inet->sock_ip_opts->srr_at)
		daddr = inet->sock_ip_opts->first_hop;
	struct flow_key fl = {};
	fl.oif = sk->bound_ifindex;
	fl.mark = sk->mark;
	fl.dst = daddr;
	fl.tos = (u8)((inet->tos & IPTOS_RT_MASK) | (test_bit(SOCK_LOCALROUTE, &sk->flags) ? RTO_ONLINK : 0));
	fl.proto = sk->protocol;
	fl.uli.ports.sport = inet->source_port;
	fl.uli.ports.dport = inet->dest_port;
	struct rt_cache_entry *rt;
	// fl.src is still 0, so routing is free to choose the source. The second lookup then asks for
	// exactly that pair of addresses.
	int err = __ip_route_output_key(sk->net, &rt, &fl);
	if (err)
		return err;
	fl.src = rt->rt_src;
	fl.dst = rt->rt_dst;
	// The first route is dropped only after its addresses have been copied, as it may go away with
	// this reference.
	ip_rt_put(rt);
	err = ip_route_output_flow(sk->net, &rt, &fl, sk, 0);
	if (err)
		return err;
	sk_setup_caps(sk, &rt->dst);
	u32 new_saddr = rt->rt_src;
	if (new_saddr == old_saddr)
		return 0;
	if (sysctl_ip_dynaddr > 1) {
		const u8 *o = (const u8 *)&old_saddr, *n = (const u8 *)&new_saddr;
		printk(KERN_INFO "%s(): shifting inet->saddr from %u.%u.%u.%u to %u.%u.%u.%u\n", "inet_sk_reselect_saddr",
		       o[0], o[1], o[2], o[3], n[0], n[1], n[2], n[3]);
	}
	inet->saddr = inet->bound_addr = new_saddr;
	// Replies will come to the new address, so the sock has to move to the place in the tables
	// where they will look for it.
	sk->prot->unhash(sk);
	sk->prot->hash(sk);
	return 0;
}

namespace {
// A control socket holds no reference on its namespace, so the one its
// free drops must not be that namespace's (it may be ending): the socket
// goes back to the initial namespace, which never ends, with a reference.
void inet_ctl_sock_destruct(struct sock *sk)
{
	// The ordinary teardown runs first, with the sock still in its own namespace; the exchange
	// comes last, ready for the reference that the free will drop.
	inet_sock_destruct(sk);
	sk->net = get_net(&init_net);
}
} // namespace

// Makes a kernel socket and moves it into net without taking a reference, so the owner must
// release it before the namespace ends.
int inet_ctl_sock_create(struct socket **sockp, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net_namespace *net)
{
	struct socket *sock;
	int err = sock_create_kern(family, type, protocol, &sock);
	if (err < 0)
		return err;
	// Allocations for this sock must not sleep, as its replies can be sent while handling a
	// received packet.
	sock->sk->alloc_flags = GFP_ATOMIC;
	// Replies only go out: the socket receives nothing of its own.
	if (sock->sk->prot->unhash)
		sock->sk->prot->unhash(sock->sk);
	// A reference of the namespace on its own sockets would keep it alive.
	struct net_namespace *old = sock->sk->net;
	sock->sk->net = net;
	put_net(old);
	// Only the family's own destructor is replaced, since the replacement calls just that one.
	if (sock->sk->destruct == inet_sock_destruct)
		sock->sk->destruct = inet_ctl_sock_destruct;
	*sockp = sock;
	return 0;
}
EXPORT_SYMBOL(inet_ctl_sock_create);

namespace {
// The IPv4 header at the data, whole; pulled off, with the transport
// header behind it. 0, or -EINVAL for a header the packet cannot hold.
int gso_pull_header(struct skbuff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		return -EINVAL;
	// ihl counts words of 4 bytes: 5 gives 20 and 6 gives 24, options included, while 4 gives 16
	// and is refused. Each pull may move the data, so the header is read from skb->data after the
	// first and no pointer is kept over the second.
	unsigned int ihl = ((const struct iphdr *)skb->data)->ihl * 4u;
	if (ihl < sizeof(struct iphdr) || !pskb_may_pull(skb, ihl))
		return -EINVAL;
	// The network header is marked before the pull and the transport header after it, since both
	// marks are taken from the current data position.
	skb_reset_network_header(skb);
	skb_pull(skb, ihl);
	skb_reset_transport_header(skb);
	return 0;
}
// Segmentation kinds IPv4 hands on: TCPv4, UDP, untrusted source, TCP ECN.
constexpr u16 gso_kinds_known = 0x1 | 0x2 | 0x4 | 0x8;
} // namespace

int ipv4_gso_send_check(struct skbuff *skb)
{
	if (int err = gso_pull_header(skb); err)
		return err;
	const struct inet_protocol *ops = inet_protocol_table[ip_hdr(skb)->protocol];
	if (!ops || !ops->gso_send_check)
		return -EPROTONOSUPPORT;
	return ops->gso_send_check(skb);
}
EXPORT_SYMBOL(ipv4_gso_send_check);

struct skbuff *ipv4_gso_segment(struct skbuff *skb, int features)
{
	// Without checksum offload the data has to be read in full anyway, so the segments are not
	// built from scattered pieces.
	if (!(features & NETIF_F_ALL_CSUM))
		features &= ~NETIF_F_SG;
	if (skb_info(skb)->seg_kinds & ~gso_kinds_known)
		return (struct skbuff *)ERR_PTR(-EINVAL);
	if (int err = gso_pull_header(skb); err)
		return (struct skbuff *)ERR_PTR(err);
	struct iphdr *iph = ip_hdr(skb);
	// Read before the transport splits the packet. With identification 100, three segments carry
	// 100, 101 and 102; after 65535 the u16 goes on at 0.
	u16 id = ip_ntohs(iph->id);
	const struct inet_protocol *ops = inet_protocol_table[iph->protocol];
	if (!ops || !ops->gso_segment)
		return (struct skbuff *)ERR_PTR(-EPROTONOSUPPORT);
	struct skbuff *segs = ops->gso_segment(skb, features);
	if (!segs || IS_ERR(segs))
		return segs;
	// each segment its own datagram: the next identification, its length
	for (struct skbuff *seg = segs; seg; seg = seg->next) {
		iph = ip_hdr(seg);
		iph->id = ip_htons(id++);
		// The link header is not part of the datagram: a segment of 1514 bytes behind a 14-byte
		// header gets 1500. The checksum comes last because it covers both fields.
		iph->tot_len = ip_htons((u16)(seg->len - seg->link_hdr_len));
		ip_send_check(iph);
	}
	return segs;
}
EXPORT_SYMBOL(ipv4_gso_segment);

// Allocates both per-CPU copies of a table or neither. If the second fails, the first is freed and
// cleared, so the caller has nothing to undo for this pair.
int snmp_mib_init(void *ptr[2], size_t mibsize)
{
	ptr[0] = __alloc_percpu(mibsize);
	if (!ptr[0])
		return -ENOMEM;
	ptr[1] = __alloc_percpu(mibsize);
	if (!ptr[1]) {
		free_percpu(ptr[0]);
		ptr[0] = nullptr;
		return -ENOMEM;
	}
	return 0;
}
EXPORT_SYMBOL(snmp_mib_init);

void snmp_mib_free(void *ptr[2])
{
	free_percpu(ptr[0]);
	free_percpu(ptr[1]);
	ptr[0] = ptr[1] = nullptr;
}
EXPORT_SYMBOL(snmp_mib_free);

// Adds one counter over both copies and every possible CPU, so counts made on a CPU now offline
// are kept. offt numbers 8-byte slots: 3 is the counter at byte 24. No lock is taken, so the sum
// may miss updates made meanwhile.
unsigned long snmp_fold_field(void *mib[2], int offt)
{
	unsigned long sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
	{
		for (int copy = 0; copy < 2; copy++)
			if (mib[copy])
				sum += (unsigned long)((u64 *)per_cpu_ptr(mib[copy], cpu))[offt];
	}
	return sum;
}
EXPORT_SYMBOL(snmp_fold_field);

EXTERN_C_END

namespace {

// Indexed by table number, so the order must follow the SNMP_ constants; a counter takes 8 bytes.
constexpr size_t snmp_table_bytes[SNMP_TABLES] = {
	SNMP_TCP_SIZE * 8, SNMP_IP_SIZE * 8,	SNMP_NETSTAT_SIZE * 8, SNMP_UDP_SIZE * 8,
	SNMP_UDP_SIZE * 8, SNMP_ICMP_SIZE * 8, SNMP_ICMPMSG_SIZE * 8,
};

void ipv4_stats_exit_net(struct net_namespace *net)
{
	for (int t = SNMP_TABLES - 1; t >= 0; t--)
		snmp_mib_free(&net->ipv4.mibs[2 * t]);
}

int ipv4_stats_init_net(struct net_namespace *net)
{
	for (int t = 0; t < SNMP_TABLES; t++) {
		if (snmp_mib_init(&net->ipv4.mibs[2 * t], snmp_table_bytes[t])) {
			// The failed table has cleaned up after itself, so the way back starts one below it.
			while (--t >= 0)
				snmp_mib_free(&net->ipv4.mibs[2 * t]);
			return -ENOMEM;
		}
	}
	// The TCP table's constants, read back as any counter is.
	u64 *tcp = (u64 *)per_cpu_ptr(net->ipv4.mibs[2 * SNMP_TCP], 0);
	// Stored for one CPU in one copy only, because reading adds up all of them: 200 stored for
	// four CPUs would read as 800.
	tcp[TCP_MIB_RTOALGORITHM] = 1;
	tcp[TCP_MIB_RTOMIN] = 200;
	tcp[TCP_MIB_RTOMAX] = 120000;
	tcp[TCP_MIB_MAXCONN] = (u64)-1;
	return 0;
}

struct pernet_ops ipv4_stats_ops = {.init = ipv4_stats_init_net, .exit = ipv4_stats_exit_net};

const struct protocol_family inet_protocol_family = {.family = AF_INET, .create = inet_create_socket,
						     .owner = nullptr};

const struct inet_protocol icmp_protocol = {.handler = icmp_receive, .no_policy = 1, .netns_ok = 1};
const struct inet_protocol udp_protocol = {.handler = udp_receive,
					   .err_handler = udp_icmp_error,
					   .no_policy = 1,
					   .netns_ok = 1};
// Without netns_ok, a raw socket for protocol 2 is refused outside the initial namespace by
// inet_create_socket.
const struct inet_protocol igmp_protocol = {.handler = igmp_receive};

// The raw entry's protocol 0 is the wildcard that takes the protocol the caller names. It is not
// permanent, so later entries of its type go ahead of it.
struct inet_protosw inet_protosw_table[] = {
	{.type = SOCK_STREAM, .protocol = 6, .prot = &tcp_prot, .ops = &inet_stream_ops, .capability = -1,
	 .no_check = 0, .flags = PROTOSW_F_PERMANENT | PROTOSW_F_CONN_SOCK},
	{.type = SOCK_DGRAM, .protocol = 17, .prot = &udp_prot, .ops = &inet_dgram_ops, .capability = -1,
	 .no_check = 0, .flags = PROTOSW_F_PERMANENT},
	{.type = SOCK_RAW, .protocol = 0, .prot = &raw_transport, .ops = &inet_sockraw_ops,
	 .capability = CAP_NET_RAW, .no_check = 0, .flags = PROTOSW_F_REUSE},
};

} // namespace

EXTERN_C_BEGIN

const struct socket_ops inet_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = tcp_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = tcp_sendpage,
	.splice_read = tcp_splice_read,
};
EXPORT_SYMBOL(inet_stream_ops);

// Unlike the stream table, this one refuses accept and listen, and sends through inet_sendmsg,
// which finds a port first.
const struct socket_ops inet_dgram_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_dgram_sendpage,
	.splice_read = nullptr,
};
EXPORT_SYMBOL(inet_dgram_ops);

// Raw sockets poll as any datagram socket.
const struct socket_ops inet_sockraw_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.compat_ioctl = nullptr,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.compat_setsockopt = compat_sock_common_setsockopt,
	.compat_getsockopt = compat_sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_dgram_sendpage,
	.splice_read = nullptr,
};
EXPORT_SYMBOL(inet_sockraw_ops);

// The IPv4 start-up, in its fixed order; the packet type comes last so
// that nothing is delivered before every receiver exists.
int inet_init(void)
{
	// Transports come first because sk_alloc needs what is registered here. A failure takes back
	// the earlier ones and ends the start-up; most later failures are only logged.
	int err = proto_register(&tcp_prot, 1);
	if (err)
		return err;
	err = proto_register(&udp_prot, 1);
	if (err) {
		proto_unregister(&tcp_prot);
		return err;
	}
	err = proto_register(&raw_transport, 1);
	if (err) {
		proto_unregister(&udp_prot);
		proto_unregister(&tcp_prot);
		return err;
	}
	(void)sock_register(&inet_protocol_family); // the family's own start: cannot be taken
	ip_route_sysctl_init();			   // net/ipv4/route
	static const struct ctl_path ipv4_path[] = {{"net", 3}, {"ipv4", 5}, {}};
	(void)register_net_sysctl_rotable(ipv4_path, ipv4_socket_table);

	if (inet_add_protocol(&icmp_protocol, 1) < 0)
		printk(KERN_CRIT "inet_init: Cannot add ICMP protocol\n");
	if (inet_add_protocol(&udp_protocol, 17) < 0)
		printk(KERN_CRIT "inet_init: Cannot add UDP protocol\n");
	if (inet_add_protocol(&tcp_inet_protocol, 6) < 0)
		printk(KERN_CRIT "inet_init: Cannot add TCP protocol\n");
	if (inet_add_protocol(&igmp_protocol, 2) < 0)
		printk(KERN_CRIT "inet_init: Cannot add IGMP protocol\n");

	// The heads must be set before the first entry goes in, since registering walks the list.
	for (auto &l : inet_type_switch)
		INIT_LIST_HEAD(&l);
	for (auto &q : inet_protosw_table)
		inet_register_protosw(&q);

	arp_start();	      // the neighbour table of IPv4
	ip_init();	      // route cache, peers, IGMP files
	tcp_v4_ctl_init();    // TCP's reply sockets
	tcp_init_tables();    // TCP's hash tables
	udp_init_limits();    // UDP's budgets
	udplite4_register(); // UDP-Lite's protocol, record and switch entry
	// Comes after the switch has been filled, because a control socket is itself created through
	// the family.
	if (icmp_init())
		panic("Failed to create the ICMP control socket.\n");
	if (register_pernet_subsys(&ipv4_stats_ops))
		printk(KERN_CRIT "inet_init: Cannot init ipv4 mibs\n");

	// /proc/net: raw, TCP and UDP sockets, then the statistics files; a
	// failure takes back the earlier ones and start-up goes on.
	if (raw_proc_init() == 0) {
		if (tcp4_proc_setup() == 0) {
			if (udp_proc_init() == 0) {
				if (ip_stats_files_start() == 0)
					goto proc_done;
				udp_proc_exit();
			}
			tcp4_proc_teardown();
		}
		raw_proc_exit();
	}
proc_done:
	ipv4_frags_init();	    // reassembly
	ip_packet_type_register(); // receive: last
	return 0;
}

EXTERN_C_END

fs_initcall(inet_init);
