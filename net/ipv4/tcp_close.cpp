// The ends of a connection from the caller's side: close, shutdown of the
// sending direction and the abort to CLOSED.
#include <net/inet6_hashtables.h>
#include <net/inet_hashtables.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <net/dst.h>
#include <quarn/bottom_half.h>
#include <quarn/bug.h>
#include <quarn/export.h>
#include <quarn/hardirq.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/string.h>

namespace {

// The top bit can carry the FIN mark because states fit in the low four bits: 0x84 is state 4 with
// a FIN to send, 0x89 is state 9 with one.
constexpr u8 TCP_ACTION_FIN = 0x80;
constexpr u8 TCP_STATE_MASK = 0x0f;

// Indexed by the current state: the state a close leads to, and whether a
// FIN must go out.
constexpr u8 close_transitions[TCP_CLOSING + 1] = {
	TCP_CLOSE,                     // no state
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, // ESTABLISHED
	TCP_CLOSE,                     // SYN-SENT
	TCP_FIN_WAIT1 | TCP_ACTION_FIN, // SYN-RECEIVED
	TCP_FIN_WAIT1,                 // FIN-WAIT-1
	TCP_FIN_WAIT2,                 // FIN-WAIT-2
	TCP_CLOSE,                     // TIME-WAIT
	TCP_CLOSE,                     // CLOSED
	TCP_LAST_ACK | TCP_ACTION_FIN, // CLOSE-WAIT
	TCP_LAST_ACK,                  // LAST-ACK
	TCP_CLOSE,                     // LISTEN
	TCP_CLOSING,                   // CLOSING
};
static_assert(close_transitions[TCP_ESTABLISHED] == 0x84 && close_transitions[TCP_CLOSE_WAIT] == 0x89);

constexpr bool in_states(const struct sock *sk, unsigned mask) { return (TCPF_STATE(sk->state) & mask) != 0; }

// How long an orphan waits in FIN-WAIT-2: never less than the time its
// FIN may still be retransmitted in.
int fin_wait2_time(struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn(sk);
	// A zero per-socket timeout falls back to the sysctl. A negative one is dealt with by
	// tcp_close before it calls here.
	int tmo = tp->fin_wait2_timeout ?: sysctl_tcp_fin_timeout;
	int rto = (int)inet_csk(sk)->conn_rto;
	// Three and a half timeouts in integers: an rto of 200 gives 800 - 100 = 700, so a wait of 500
	// would be raised to 700.
	int floor = (rto << 2) - (rto >> 1);
	return tmo > floor ? tmo : floor;
}

void purge_write_queue(struct sock *sk)
{
	struct skbuff *skb;
	while ((skb = skb_dequeue(&sk->send_queue)) != nullptr) {
		// A writer waiting for room is told the queue shrank.
		set_bit(SOCK_QUEUE_SHRUNK, &sk->flags);
		// The charge is given back while the buffer still exists, since true_size is read from it.
		sk->send_queued -= (int)skb->true_size;
		sock_mem_uncharge(sk, (int)skb->true_size);
		kfree_skb(skb);
	}
	sock_mem_trim(sk);
}

} // namespace

EXTERN_C_BEGIN

int tcp_close_transition(struct sock *sk)
{
	// A state past the end of the table reads entry 0, which leads to CLOSED without a FIN. The
	// new state is set before the caller queues the FIN that a nonzero result asks for.
	u8 next = close_transitions[sk->state <= TCP_CLOSING ? sk->state : 0];
	tcp_set_state(sk, next & TCP_STATE_MASK);
	return next & TCP_ACTION_FIN;
}
EXPORT_SYMBOL(tcp_close_transition);

void tcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SEND_SHUTDOWN))
		return;
	// In these states the sending side has not been closed yet. A repeated call finds FIN-WAIT or
	// LAST-ACK and does nothing, so no second FIN is queued; SYN-SENT goes to CLOSED without one.
	if (in_states(sk, TCPF_ESTABLISHED | TCPF_SYN_SENT | TCPF_SYN_RECV | TCPF_CLOSE_WAIT) &&
	    tcp_close_transition(sk))
		tcp_queue_fin(sk);
}
EXPORT_SYMBOL(tcp_shutdown);

void tcp_close(struct sock *sk, long timeout)
{
	lock_sock(sk);
	sk->shutdown = SHUTDOWN_MASK;
	if (sk->state == TCP_LISTEN) {
		tcp_set_state(sk, TCP_CLOSE);
		inet_csk_listen_stop(sk);
	} else {
		u32 unread = 0;
		struct skbuff *skb;
		while ((skb = skb_dequeue(&sk->recv_queue)) != nullptr) {
			const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
			// A FIN takes a sequence number but is no data: seq 1000 and end_seq 1101 with FIN
			// count as 100 unread bytes, and a bare FIN counts as 0, so it does not force an
			// abort.
			unread += cb->end_seq - cb->seq - (tcp_hdr(skb)->fin ? 1 : 0);
			kfree_skb(skb);
		}
		sock_mem_trim(sk);
		if (unread) {
			// Data the application never read is lost: tell the peer
			// with an abort, not an orderly FIN.
			net_inc_stats(sk->net, NET_MIB_TCPABORTONCLOSE);
			tcp_set_state(sk, TCP_CLOSE);
			tcp_abort_reset(sk, GFP_KERNEL);
		} else if (test_bit(SOCK_LINGER, &sk->flags) && !sk->linger_ticks) {
			// A linger time of zero asks for a hard close, so no FIN is queued. Unread data is
			// tested first and takes the branch above even when linger is set.
			sk->prot->disconnect(sk, 0);
			net_inc_stats(sk->net, NET_MIB_TCPABORTONDATA);
		} else if (tcp_close_transition(sk)) {
			tcp_queue_fin(sk);
		}
		sk_stream_wait_close(sk, timeout);
	}

	// Sampled under the socket lock, so the test after relocking can tell whether the connection
	// ended in the gap. The hold keeps the socket's memory valid until the final sock_put.
	int state = sk->state;
	sock_hold(sk);
	sock_orphan(sk);
	atomic_inc(&tcp_orphan_count);
	release_sock(sk);

	// From here timers and input may end the connection too.
	local_bh_disable();
	bh_lock_sock(sk);
	WARN_ON(sock_owned_by_user(sk));
	// Timers or input closed the socket while the lock was free, so it must not be destroyed a
	// second time here. One that was CLOSED at the sample goes on to the destroy below.
	if (state != TCP_CLOSE && sk->state == TCP_CLOSE)
		goto out;

	if (sk->state == TCP_FIN_WAIT2) {
		if (tcp_conn(sk)->fin_wait2_timeout < 0) {
			tcp_set_state(sk, TCP_CLOSE);
			// Bottom halves are off and a spinlock is held, so this allocation must not sleep,
			// unlike the abort for unread data above.
			tcp_abort_reset(sk, GFP_ATOMIC);
			net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONLINGER);
		} else {
			int tmo = fin_wait2_time(sk);
			if (tmo > TCP_TW_PERIOD) {
				// The timer covers just the excess: a wait of TCP_TW_PERIOD + 500 ticks sets it to
				// 500, and the full socket stays in FIN-WAIT-2. Shorter waits go to a timewait
				// record at once and skip the destroy below.
				inet_csk_reset_keepalive_timer(sk, (unsigned long)(tmo - TCP_TW_PERIOD));
			} else {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, tmo);
				goto out;
			}
		}
	}
	if (sk->state != TCP_CLOSE) {
		sock_mem_trim(sk);
		if (atomic_read(&tcp_orphan_count) > sysctl_tcp_max_orphans ||
		    (sk->send_queued > SOCK_MIN_SNDBUF && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2])) {
			if (net_ratelimit())
				printk(KERN_INFO "TCP: too many of orphaned sockets\n");
			tcp_set_state(sk, TCP_CLOSE);
			tcp_abort_reset(sk, GFP_ATOMIC);
			net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONMEMORY);
		}
	}
	if (sk->state == TCP_CLOSE)
		inet_csk_destroy_sock(sk);
out:
	bh_unlock_sock(sk);
	local_bh_enable();
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_close);

int tcp_disconnect(struct sock *sk, int flags)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock_part *inet = &tp->inet;
	// Kept because the socket becomes CLOSED first, while the choice between stopping a listener,
	// sending a reset and just setting the error depends on the state it left.
	int old = sk->state;
	if (old != TCP_CLOSE)
		tcp_set_state(sk, TCP_CLOSE);

	if (old == TCP_LISTEN) {
		inet_csk_listen_stop(sk);
	} else if ((TCPF_STATE(old) & (TCPF_ESTABLISHED | TCPF_SYN_RECV | TCPF_FIN_WAIT1 | TCPF_FIN_WAIT2 |
					TCPF_CLOSE_WAIT)) ||
		   (tp->send_next != tp->queue_end_seq && (TCPF_STATE(old) & (TCPF_LAST_ACK | TCPF_CLOSING)))) {
		// LAST-ACK and CLOSING come here only if something queued is still unsent, with send_next
		// short of queue_end_seq.
		tcp_abort_reset(sk, in_interrupt() ? GFP_ATOMIC : GFP_KERNEL);
		sk->err = ECONNRESET;
	} else if (old == TCP_SYN_SENT) {
		sk->err = ECONNRESET;
	}

	inet_csk_clear_xmit_timers(sk);
	skb_queue_purge(&sk->recv_queue);
	purge_write_queue(sk);
	skb_queue_purge(&tp->ofo_queue);
	skb_queue_purge(&sk->async_wait_queue);

	inet->dest_port = 0;
	// An address the user bound stays for the next connection; one taken from a route is cleared
	// so that the next connect chooses again.
	if (!(sk->user_locks & SOCK_BINDADDR_LOCK)) {
		inet->bound_addr = inet->saddr = 0;
		if (sk->family == AF_INET6 && inet->ipv6) {
			memset(inet->ipv6->bound_addr6, 0, sizeof(inet->ipv6->bound_addr6));
			memset(inet->ipv6->saddr6, 0, sizeof(inet->ipv6->saddr6));
		}
	}

	sk->shutdown = 0;
	clear_bit(SOCK_DONE, &sk->flags);
	tp->smoothed_rtt = 0;
	icsk->backoff = 0;
	tp->cwnd = 2;
	icsk->probes_out = 0;
	// A new connection from this socket starts past anything the old
	// peer may still have in its window.
	tp->queue_end_seq += tp->max_send_window + 2;
	// To tcp_v4_connect, 0 means that no sequence number is chosen yet and a new one is to be
	// drawn, so a sum that wraps to 0 becomes 1.
	if (!tp->queue_end_seq)
		tp->queue_end_seq = 1;
	tp->unacked_segs = 0;
	tp->ssthresh = 0x7fffffff;
	tp->cwnd_cnt = 0;
	tp->abc_bytes = 0;
	// Called before cc_state is overwritten, so the callback can still read the state being left.
	if (icsk->cc_ops && icsk->cc_ops->state_changed)
		icsk->cc_ops->state_changed(sk, TCP_CA_Open);
	icsk->cc_state = TCP_CA_Open;
	tp->retrans_segs = tp->lost_segs = tp->sacked_segs = tp->fack_segs = 0;
	tp->undo_seq = tp->undo_ssthresh = 0;
	tp->unproven_retrans = 0;
	// The hints point at buffers of the write queue, which was purged above. Left set, they would
	// refer to freed memory; send_head is cleared below for the same reason.
	tp->lost_hint = tp->scoreboard_hint = tp->retransmit_hint = tp->forward_hint = nullptr;
	tp->highest_sacked = nullptr;
	memset(&icsk->ack_state, 0, sizeof(icsk->ack_state));
	sk->send_head = nullptr;
	memset(&tp->opts, 0, sizeof(tp->opts));
	if (sk->route) {
		dst_release(sk->route);
		sk->route = nullptr;
	}

	WARN_ON(inet->local_port && !icsk->bind_bucket);
	sk->error_report(sk);
	return 0;
}
EXPORT_SYMBOL(tcp_disconnect);

EXTERN_C_END
