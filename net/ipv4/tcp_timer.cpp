// TCP's timers: retransmission and zero-window probes, the delayed ACK,
// and the socket timer (keepalive, FIN-WAIT-2, a listener's SYN-ACKs), with
// the rules for giving a connection up.
#include <net/dst.h>
#include <net/inet6_hashtables.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/jiffies.h>
#include <quarn/net.h>
#include <quarn/printk.h>
#include <quarn/sock.h>
#include <quarn/spinlock.h>

extern "C" {
// With 3 here, tcp_retry_limits starts to doubt the path once three retransmissions have gone
// unanswered, and retransmit_timeout drops the route from the fourth.
int sysctl_tcp_retries1 = 3;
// The limit for a connection that still has an owner, used for retransmissions and window probes
// alike.
int sysctl_tcp_retries2 = 15;
// Zero lets orphan_retries choose by whether the peer still seems alive.
int sysctl_tcp_orphan_retries = 0;
}

namespace {

// A FIN-WAIT-2 wait longer than this passes its excess to a time-wait socket; a shorter one ends
// in a reset.
constexpr u32 FIN_WAIT2_HANDOVER = TCP_TW_PERIOD;

inline bool dead(const struct sock *sk) { return test_bit(SOCK_DEAD, &sk->flags); }

u32 keepalive_time(const struct tcp_connection *tp)
{
	// Zero means the socket has no value of its own and follows the system setting, so a later
	// change of the setting reaches it too.
	return tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time;
}
u32 keepalive_interval(const struct tcp_connection *tp)
{
	return tp->ka_interval ? tp->ka_interval : (u32)sysctl_tcp_keepalive_intvl;
}
u32 keepalive_probes(const struct tcp_connection *tp)
{
	return tp->ka_probes ? tp->ka_probes : (u32)sysctl_tcp_keepalive_probes;
}

void drop_route(struct sock *sk)
{
	struct dst *old;
	{
		// The pointer is cleared under the lock, so nobody who takes route_lock afterwards can
		// find the route being released; the release itself waits until the lock is dropped.
		write_lock_guard<irq_mode::save> g(sk->route_lock);
		old = sk->route;
		sk->route = nullptr;
	}
	dst_release(old);
}

// The route may know better; it gives back a replacement or none.
void route_negative_advice(struct sock *sk)
{
	write_lock_guard<irq_mode::save> g(sk->route_lock);
	struct dst *dst = sk->route;
	if (dst && dst->ops && dst->ops->negative_advice) {
		struct dst *ndst = dst->ops->negative_advice(dst);
		if (ndst != dst)
			sk->route = ndst;
	}
}

void write_error(struct sock *sk)
{
	// A soft error recorded earlier tells the owner more than a plain timeout. It has to be in err
	// before error_report runs, since that is what announces it.
	sk->err = sk->soft_err ? sk->soft_err : ETIMEDOUT;
	sk->error_report(sk);
	tcp_done(sk);
	net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONTIMEOUT);
}

int orphan_retries(const struct sock *sk, bool alive)
{
	// With the setting at 0, a live peer gets TCP_ORPHAN_ALIVE_RETRIES and a silent one gets 0,
	// which makes tcp_retry_limits give up at once. With the setting at 5, a silent peer gets 5,
	// or 0 if a soft error is recorded.
	int retries = sysctl_tcp_orphan_retries;
	if (sk->soft_err && !alive)
		retries = 0;
	if (!retries && alive)
		retries = TCP_ORPHAN_ALIVE_RETRIES;
	return retries;
}

// An orphan that holds too much is closed; 1 when it was.
bool out_of_resources(struct sock *sk, bool do_reset)
{
	struct tcp_connection *tp = tcp_conn(sk);
	int orphans = atomic_read(&tcp_orphan_count);
	// Each doubling makes this orphan look more costly: 1000 orphans count as 2000 after a long
	// silence, and as 4000 if there is a soft error as well. The unsigned subtraction stays right
	// when jiffies wraps.
	if ((s32)((u32)jiffies - tp->data_send_time) > 240000 || !do_reset)
		orphans <<= 1;
	if (sk->soft_err)
		orphans <<= 1;
	if (orphans <= sysctl_tcp_max_orphans &&
	    !(sk->send_queued > 2048 && atomic_read(&tcp_memory_allocated) > sysctl_tcp_mem[2]))
		return false;
	if (net_ratelimit())
		printk(KERN_INFO "Out of socket memory\n");
	// A reset goes out if the caller wants one, if data was sent within the last 60000 ticks, or
	// if the peer's window is closed with nothing in flight. Otherwise the socket is closed
	// silently.
	if (do_reset || (u32)jiffies - tp->data_send_time <= 60000 || (!tp->send_window && !tp->unacked_segs))
		tcp_abort_reset(sk, GFP_ATOMIC);
	tcp_done(sk);
	net_inc_stats_bh(sk->net, NET_MIB_TCPABORTONMEMORY);
	return true;
}

// Probing for a black hole: smaller segments after repeated timeouts.
void mtu_black_hole(struct sock *sk)
{
	if (!sysctl_tcp_mtu_probing)
		return;
	struct inet_connection_sock *icsk = inet_csk(sk);
	// The first call just switches probing on; the size is halved from the next call onwards.
	if (!icsk->mtup.mtup_enabled) {
		icsk->mtup.mtup_enabled = 1;
		tcp_sync_mss(sk, icsk->pmtu_cookie);
		return;
	}
	// A segment size of 1000 becomes 500, or the base setting if that is smaller. The floor below
	// wins over both: with 20 bytes of header it is 48.
	int mss = tcp_mss_for_mtu(sk, icsk->mtup.mtup_search_low) >> 1;
	if (mss > sysctl_tcp_base_mss)
		mss = sysctl_tcp_base_mss;
	int floor = 68 - tcp_conn(sk)->hdr_len;
	if (mss < floor)
		mss = floor;
	icsk->mtup.mtup_search_low = tcp_mtu_for_mss(sk, mss);
	tcp_sync_mss(sk, icsk->pmtu_cookie);
}

// 1 when the connection was given up.
bool tcp_retry_limits(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int limit;
	if ((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (icsk->retransmits)
			route_negative_advice(sk);
		limit = icsk->syn_retries ? icsk->syn_retries : sysctl_tcp_syn_retries;
	} else {
		// Reached with the default setting when three retransmissions have failed, and again at
		// each later timeout, so the segment size can keep shrinking.
		if (icsk->retransmits >= sysctl_tcp_retries1) {
			mtu_black_hole(sk);
			route_negative_advice(sk);
		}
		limit = sysctl_tcp_retries2;
		if (dead(sk)) {
			// A timeout that has backed off to the maximum is taken as a sign that the peer is
			// gone.
			bool alive = icsk->conn_rto < TCP_RTO_MAX;
			limit = orphan_retries(sk, alive);
			// On true the socket has already been closed, so the caller must return without
			// sending or arming a timer.
			if (out_of_resources(sk, alive || icsk->retransmits < limit))
				return true;
		}
	}
	// The count rises after each retransmission, so a limit of 15 allows 15 of them and gives up
	// at the sixteenth expiry.
	if (icsk->retransmits >= limit) {
		write_error(sk);
		return true;
	}
	return false;
}

void count_first_timeout(struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn(sk);
	int field;
	// Runs before the loss state is entered, so the switch sees the state that the timeout
	// interrupted.
	switch (inet_csk(sk)->cc_state) {
	case TCP_CA_Disorder:
		field = tcp_is_sack(tp) ? NET_MIB_TCPSACKFAILURES : NET_MIB_TCPRENOFAILURES;
		break;
	case TCP_CA_Recovery:
		field = tcp_is_sack(tp) ? NET_MIB_TCPSACKRECOVERYFAIL : NET_MIB_TCPRENORECOVERYFAIL;
		break;
	case TCP_CA_Loss:
		field = NET_MIB_TCPLOSSFAILURES;
		break;
	default:
		field = NET_MIB_TCPTIMEOUTS;
	}
	net_inc_stats_bh(sk->net, field);
}

// The peer took back window it had offered.
void report_treason(struct sock *sk)
{
	const struct inet_sock_part *inet = inet_sk(sk);
	const struct tcp_connection *tp = tcp_conn(sk);
	if (sk->family == AF_INET6 && inet->ipv6) {
		const u8 *a = (const u8 *)inet->ipv6->dest_addr6;
		u16 w[8];
		// Joining the bytes high one first gives the same text on either byte order: 0x20 and 0x01
		// become 0x2001.
		for (int i = 0; i < 8; i++)
			w[i] = (u16)(a[2 * i] << 8 | a[2 * i + 1]);
		printk(KERN_DEBUG "TCP: Treason uncloaked! Peer %04x:%04x:%04x:%04x:%04x:%04x:%04x:%04x:%u/%u shrinks window %u:%u. Repaired.\n",
		       w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], inet_ntohs(inet->dest_port), inet->local_port,
		       tp->send_unacked, tp->send_next);
		return;
	}
	const u8 *a = (const u8 *)&inet->dest_addr;
	printk(KERN_DEBUG "TCP: Treason uncloaked! Peer %u.%u.%u.%u:%u/%u shrinks window %u:%u. Repaired.\n", a[0], a[1],
	       a[2], a[3], inet_ntohs(inet->dest_port), inet->local_port, tp->send_unacked, tp->send_next);
}

void retransmit_timeout(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!tp->unacked_segs)
		return;
	struct skbuff *head = tcp_write_queue_head(sk);
	if (WARN_ON(!head))
		return;
	// Data is in flight yet the window is zero, so the peer has shrunk it. This path leaves
	// retransmits alone and so never meets the retry limits; the time since the last ACK decides
	// when to give up.
	if (!tp->send_window && !dead(sk) && !((1u << sk->state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
		if (net_msg_warn && net_ratelimit())
			report_treason(sk);
		if ((u32)jiffies - tp->ack_rcv_time > TCP_RTO_MAX) {
			write_error(sk);
			return;
		}
		tcp_enter_loss_state(sk, 0);
		tcp_retransmit_segment(sk, head);
		drop_route(sk);
		goto rearm;
	}
	if (tcp_retry_limits(sk))
		return;
	if (!icsk->retransmits)
		count_first_timeout(sk);
	if (tcp_frto_usable(sk))
		tcp_frto_start(sk);
	else
		tcp_enter_loss_state(sk, 0);
	// A positive result means the segment did not leave this host. The timer is set again without
	// doubling conn_rto, and retransmits becomes at least 1 so that count_first_timeout does not
	// count the same episode twice.
	if (tcp_retransmit_segment(sk, tcp_write_queue_head(sk)) > 0) {
		// local congestion: try again soon, without backing off
		if (!icsk->retransmits)
			icsk->retransmits = 1;
		tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
				     icsk->conn_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->conn_rto
										   : TCP_RESOURCE_PROBE_INTERVAL,
				     TCP_RTO_MAX);
		return;
	}
	icsk->backoff++;
	icsk->retransmits++;
rearm:
	// An RTO of 200 ticks goes to 400, then 800, until it meets TCP_RTO_MAX. The shrunk-window
	// path joins here, so it slows down too.
	icsk->conn_rto = icsk->conn_rto << 1 < TCP_RTO_MAX ? icsk->conn_rto << 1 : TCP_RTO_MAX;
	tcp_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->conn_rto, TCP_RTO_MAX);
	if (icsk->retransmits > sysctl_tcp_retries1)
		drop_route(sk);
}

void probe_timeout(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// With segments in flight the retransmission timer is in charge, and with nothing queued there
	// is nothing to probe for.
	if (tp->unacked_segs || !tcp_send_head(sk)) {
		icsk->probes_out = 0;
		return;
	}
	int limit = sysctl_tcp_retries2;
	if (dead(sk)) {
		// Probing backs off through the shift and leaves conn_rto as it was: 200 ticks with a
		// backoff of 3 counts as 1600. Shifts of 32 or more are taken as endless so that the
		// 64-bit value cannot overflow.
		u64 rto = icsk->backoff >= 32 ? ~0ull : (u64)icsk->conn_rto << icsk->backoff;
		bool alive = rto < TCP_RTO_MAX;
		limit = orphan_retries(sk, alive);
		if (out_of_resources(sk, alive || icsk->probes_out <= limit))
			return;
	}
	if (icsk->probes_out > limit)
		write_error(sk);
	else
		tcp_zero_window_probe(sk);
}

void give_back_memory(struct sock *sk) { sock_mem_trim(sk); }

} // namespace

extern "C" {

void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (when > max_when)
		when = max_when;
	// The delayed ACK has a timer of its own. The other events share retransmit_timer and
	// pending_timer, so arming one replaces the other.
	if (what == ICSK_TIME_DACK) {
		icsk->ack_state.ack_pending |= ICSK_ACK_TIMER;
		icsk->ack_state.ack_timeout = jiffies + when;
		sk_reset_timer(sk, &icsk->delack_timer, icsk->ack_state.ack_timeout);
		return;
	}
	icsk->pending_timer = (u8)what;
	icsk->xmit_timer_expires = jiffies + when;
	sk_reset_timer(sk, &icsk->retransmit_timer, icsk->xmit_timer_expires);
}
EXPORT_SYMBOL(tcp_reset_xmit_timer);

void tcp_clear_xmit_timer(struct sock *sk, int what)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (what == ICSK_TIME_DACK) {
		icsk->ack_state.ack_pending = 0;
		icsk->ack_state.ack_blocked = 0;
		sk_stop_timer(sk, &icsk->delack_timer);
		return;
	}
	// A handler that is already waiting for the socket lock finds zero here and does nothing.
	icsk->pending_timer = 0;
	sk_stop_timer(sk, &icsk->retransmit_timer);
}
EXPORT_SYMBOL(tcp_clear_xmit_timer);

void tcp_transmit_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct inet_connection_sock *icsk = inet_csk(sk);
	bh_lock_sock(sk);
	// The owner may be in the middle of changing the queues, so the event stays pending and the
	// handler comes back later.
	if (sock_owned_by_user(sk)) {
		sk_reset_timer(sk, &icsk->retransmit_timer, jiffies + TCP_KEEPALIVE_BUSY_RETRY);
		goto unlock;
	}
	if (sk->state == TCP_CLOSE || !icsk->pending_timer)
		goto out;
	// The deadline can move after the timer was set. With a deadline of 1050 at tick 1000, the
	// timer is armed again for the remaining 50; the signed difference survives a wrap of jiffies.
	if ((long)(icsk->xmit_timer_expires - jiffies) > 0) {
		sk_reset_timer(sk, &icsk->retransmit_timer, icsk->xmit_timer_expires);
		goto out;
	}
	{
		int event = icsk->pending_timer;
		// Cleared before the handlers run, because they may arm a new event that clearing
		// afterwards would wipe out.
		icsk->pending_timer = 0;
		if (event == ICSK_TIME_RETRANS)
			retransmit_timeout(sk);
		else if (event == ICSK_TIME_PROBE0)
			probe_timeout(sk);
	}
out:
	give_back_memory(sk);
unlock:
	bh_unlock_sock(sk);
	// Drops the reference the expired timer held; arming it again takes a new one.
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_transmit_timer);

void tcp_ack_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_csk_ack_state *ack = &icsk->ack_state;
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		ack->ack_blocked = 1;
		net_inc_stats_bh(sk->net, NET_MIB_DELAYEDACKLOCKED);
		sk_reset_timer(sk, &icsk->delack_timer, jiffies + TCP_DELACK_MIN);
		goto unlock;
	}
	give_back_memory(sk);
	if (sk->state == TCP_CLOSE || !(ack->ack_pending & ICSK_ACK_TIMER))
		goto out;
	if ((long)(ack->ack_timeout - jiffies) > 0) {
		sk_reset_timer(sk, &icsk->delack_timer, ack->ack_timeout);
		goto out;
	}
	ack->ack_pending &= (u8)~ICSK_ACK_TIMER;
	// Segments still waiting for a reader are processed now, before the ACK decision, so that the
	// ACK can cover them.
	if (!skb_queue_empty(&tp->direct_reader.prequeue)) {
		net_inc_stats_bh(sk->net, NET_MIB_TCPSCHEDULERFAILED);
		int (*handler)(struct sock *, struct skbuff *) = sk->backlog_rcv ? sk->backlog_rcv : sk->prot->backlog_rcv;
		while (struct skbuff *skb = skb_dequeue_locked(&tp->direct_reader.prequeue))
			handler(sk, skb);
		tp->direct_reader.prequeue_mem = 0;
	}
	// Tested again because processing the prequeue may already have sent the ACK.
	if (ack->ack_pending & ICSK_ACK_SCHED) {
		if (!ack->ack_pingpong) {
			// A delay that ran out was too short for this sender, so 40 ticks become 80, but not
			// more than the RTO.
			u32 ato = ack->ato << 1;
			ack->ato = ato < icsk->conn_rto ? ato : icsk->conn_rto;
		} else {
			// No reply came along to carry the ACK, so the exchange is no longer treated as
			// interactive and the delay starts from its minimum.
			ack->ack_pingpong = 0;
			ack->ato = TCP_DELACK_MIN;
		}
		tcp_ack_now(sk);
		net_inc_stats_bh(sk->net, NET_MIB_DELAYEDACKS);
	}
out:
	if (tcp_memory_pressure)
		give_back_memory(sk);
unlock:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_ack_timer);

void tcp_socket_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 next;
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_BUSY_RETRY);
		goto out;
	}
	if (sk->state == TCP_LISTEN) {
		inet_csk_reqsk_queue_prune(sk, 200, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
		goto out;
	}
	if (sk->state == TCP_FIN_WAIT2 && dead(sk)) {
		// A negative setting means no wait at all and falls through to the reset.
		if (tp->fin_wait2_timeout >= 0) {
			u32 rto = icsk->conn_rto;
			u32 time = tp->fin_wait2_timeout ? (u32)tp->fin_wait2_timeout : (u32)sysctl_tcp_fin_timeout;
			// Three and a half times the RTO: 200 ticks give 800 - 100 = 700.
			u32 floor = (rto << 2) - (rto >> 1);
			if (time < floor)
				time = floor;
			if (time > FIN_WAIT2_HANDOVER) {
				tcp_enter_time_wait(sk, TCP_FIN_WAIT2, (int)(time - FIN_WAIT2_HANDOVER));
				goto out;
			}
		}
		tcp_abort_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		goto out;
	}
	if (!test_bit(SOCK_KEEPOPEN, &sk->flags) || sk->state == TCP_CLOSE)
		goto out;
	next = keepalive_time(tp);
	// Outstanding data has timers of its own to judge the peer, so keepalive just looks again
	// after a full idle period.
	if (tp->unacked_segs || tcp_send_head(sk)) {
		inet_csk_reset_keepalive_timer(sk, next);
		goto out;
	}
	{
		u32 elapsed = (u32)jiffies - tp->ack_rcv_time;
		if (elapsed >= next) {
			if (icsk->probes_out >= keepalive_probes(tp)) {
				tcp_abort_reset(sk, GFP_ATOMIC);
				write_error(sk);
				goto out;
			}
			// A probe that could not leave this host is not held against the peer: probes_out
			// stays and the next try comes soon.
			if (tcp_wakeup_probe(sk) <= 0) {
				icsk->probes_out++;
				next = keepalive_interval(tp);
			} else {
				next = TCP_RESOURCE_PROBE_INTERVAL;
			}
		} else {
			// Traffic arrived since the timer was set, so it waits out the rest: 7200 less 5000
			// elapsed leaves 2200.
			next -= elapsed;
		}
	}
	give_back_memory(sk);
	inet_csk_reset_keepalive_timer(sk, next);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}
EXPORT_SYMBOL(tcp_socket_timer);

void tcp_init_xmit_timers(struct sock *sk)
{
	inet_csk_init_xmit_timers(sk, tcp_transmit_timer, tcp_ack_timer, tcp_socket_timer);
}
EXPORT_SYMBOL(tcp_init_xmit_timers);

void tcp_keepalive_switch(struct sock *sk, int on)
{
	if ((1u << sk->state) & (TCPF_CLOSE | TCPF_LISTEN))
		return;
	// The flag is not changed here, so a caller must call this before setting it, or the timer
	// will not start.
	if (on && !test_bit(SOCK_KEEPOPEN, &sk->flags))
		inet_csk_reset_keepalive_timer(sk, keepalive_time(tcp_conn(sk)));
	else if (!on)
		inet_csk_delete_keepalive_timer(sk);
}
EXPORT_SYMBOL(tcp_keepalive_switch);

} // extern "C"
