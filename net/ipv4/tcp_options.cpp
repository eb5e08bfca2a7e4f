// Level-6 socket options and the connection snapshot of option 11; the
// deferred-accept conversions are in tcp_sockopt.cpp.
#include <net/tcp.h>
#include <quarn/errno.h>
#include <quarn/export.h>
#include <quarn/inet_abi.h>
#include <quarn/jiffies.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/user_copies.h>

namespace {

constexpr int SOL_TCP = 6;
constexpr int MAX_TCP_KEEPIDLE = 32767, MAX_TCP_KEEPINTVL = 32767, MAX_TCP_KEEPCNT = 127, MAX_TCP_SYNCNT = 127;
constexpr int MAX_TCP_MAXSEG = 32767, MIN_TCP_MAXSEG = 8;
constexpr int MIN_WINDOW_CLAMP = SOCK_MIN_RCVBUF / 2;

constexpr bool in_states(const struct sock *sk, unsigned mask) { return (TCPF_STATE(sk->state) & mask) != 0; }

void push_pending(struct sock *sk)
{
	tcp_push_send_queue(sk, tcp_send_mss_now(sk, 1), tcp_conn(sk)->nagle_bits);
}

// Keep-alive restarts from the last ACK heard, so a shorter idle time
// that has already passed fires at once.
void rearm_keepalive(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 elapsed = (u32)jiffies - tp->ack_rcv_time;
	inet_csk_reset_keepalive_timer(sk, tp->ka_idle > elapsed ? tp->ka_idle - elapsed : 0);
}

int set_int_option(struct sock *sk, int name, int val)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	switch (name) {
	case TCP_OPT_NODELAY:
		if (val) {
			tp->nagle_bits |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
			push_pending(sk);
		} else {
			tp->nagle_bits &= ~TCP_NAGLE_OFF;
		}
		return 0;
	case TCP_OPT_MAXSEG:
		if (val < MIN_TCP_MAXSEG || val > MAX_TCP_MAXSEG)
			return -EINVAL;
		tp->opts.mss_user = (u16)val;
		return 0;
	case TCP_OPT_CORK:
		if (val) {
			tp->nagle_bits |= TCP_NAGLE_CORK;
		} else {
			tp->nagle_bits &= ~TCP_NAGLE_CORK;
			if (tp->nagle_bits & TCP_NAGLE_OFF)
				tp->nagle_bits |= TCP_NAGLE_PUSH;
			push_pending(sk);
		}
		return 0;
	case TCP_OPT_KEEPIDLE:
		if (val < 1 || val > MAX_TCP_KEEPIDLE)
			return -EINVAL;
		tp->ka_idle = (u32)val * 1000;
		if (test_bit(SOCK_KEEPOPEN, &sk->flags) && !in_states(sk, TCPF_CLOSE | TCPF_LISTEN))
			rearm_keepalive(sk);
		return 0;
	case TCP_OPT_KEEPINTVL:
		if (val < 1 || val > MAX_TCP_KEEPINTVL)
			return -EINVAL;
		tp->ka_interval = (u32)val * 1000;
		return 0;
	case TCP_OPT_KEEPCNT:
		if (val < 1 || val > MAX_TCP_KEEPCNT)
			return -EINVAL;
		tp->ka_probes = (u8)val;
		return 0;
	case TCP_OPT_SYNCNT:
		if (val < 1 || val > MAX_TCP_SYNCNT)
			return -EINVAL;
		icsk->syn_retries = (u8)val;
		return 0;
	case TCP_OPT_LINGER2:
		if (val < 0)
			tp->fin_wait2_timeout = -1;
		else if (val > sysctl_tcp_fin_timeout / 1000)
			tp->fin_wait2_timeout = 0;
		else
			tp->fin_wait2_timeout = val * 1000;
		return 0;
	case TCP_OPT_DEFER_ACCEPT:
		icsk->accept_queue.defer_accept = tcp_defer_accept_from_seconds(val);
		return 0;
	case TCP_OPT_WINDOW_CLAMP:
		if (!val) {
			if (sk->state != TCP_CLOSE)
				return -EINVAL;
			tp->wnd_clamp = 0;
		} else {
			tp->wnd_clamp = val < MIN_WINDOW_CLAMP ? MIN_WINDOW_CLAMP : (u32)val;
		}
		return 0;
	case TCP_OPT_QUICKACK:
		if (!val) {
			icsk->ack_state.ack_pingpong = 1;
			return 0;
		}
		icsk->ack_state.ack_pingpong = 0;
		if (in_states(sk, TCPF_ESTABLISHED | TCPF_CLOSE_WAIT) && (icsk->ack_state.ack_pending & ICSK_ACK_SCHED)) {
			icsk->ack_state.ack_pending |= ICSK_ACK_PUSHED;
			tcp_rbuf_cleanup(sk, 1);
			if (!(val & 1))
				icsk->ack_state.ack_pingpong = 1;
		}
		return 0;
	default:
		return -ENOPROTOOPT;
	}
}

int tcp_option_set(struct sock *sk, int name, user_in<char> value, int len)
{
	if (name == TCP_OPT_CONGESTION) {
		if (len < 1)
			return -EINVAL;
		char cc_name[TCP_CC_NAME_MAX];
		int n = len < TCP_CC_NAME_MAX - 1 ? len : TCP_CC_NAME_MAX - 1;
		long got = strncpy_from(cc_name, value, n);
		if (got < 0)
			return -EFAULT;
		cc_name[got] = '\0';
		lock_sock(sk);
		int err = tcp_cc_select(sk, cc_name);
		release_sock(sk);
		return err;
	}
	if (len < (int)sizeof(int))
		return -EINVAL;
	int val;
	if (copy_from((char *)&val, value, sizeof(val)))
		return -EFAULT;
	lock_sock(sk);
	int err = set_int_option(sk, name, val);
	release_sock(sk);
	return err;
}

// The value of an integer option; false for one not known here.
bool get_int_option(struct sock *sk, int name, int *out)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	switch (name) {
	case TCP_OPT_NODELAY:
		*out = !!(tp->nagle_bits & TCP_NAGLE_OFF);
		return true;
	case TCP_OPT_MAXSEG:
		*out = (int)tp->cur_mss;
		if (!*out && in_states(sk, TCPF_CLOSE | TCPF_LISTEN))
			*out = tp->opts.mss_user;
		return true;
	case TCP_OPT_CORK:
		*out = !!(tp->nagle_bits & TCP_NAGLE_CORK);
		return true;
	case TCP_OPT_KEEPIDLE:
		*out = (int)((tp->ka_idle ?: (u32)sysctl_tcp_keepalive_time) / 1000);
		return true;
	case TCP_OPT_KEEPINTVL:
		*out = (int)((tp->ka_interval ?: (u32)sysctl_tcp_keepalive_intvl) / 1000);
		return true;
	case TCP_OPT_KEEPCNT:
		*out = tp->ka_probes ?: sysctl_tcp_keepalive_probes;
		return true;
	case TCP_OPT_SYNCNT:
		*out = icsk->syn_retries ?: sysctl_tcp_syn_retries;
		return true;
	case TCP_OPT_LINGER2:
		*out = tp->fin_wait2_timeout < 0 ? tp->fin_wait2_timeout
						 : (tp->fin_wait2_timeout ?: sysctl_tcp_fin_timeout) / 1000;
		return true;
	case TCP_OPT_DEFER_ACCEPT:
		*out = tcp_defer_accept_to_seconds(icsk->accept_queue.defer_accept);
		return true;
	case TCP_OPT_WINDOW_CLAMP:
		*out = (int)tp->wnd_clamp;
		return true;
	case TCP_OPT_QUICKACK:
		*out = !icsk->ack_state.ack_pingpong;
		return true;
	default:
		return false;
	}
}

// Stores min(asked, size) bytes of the record and that length back.
int put_record(const void *rec, unsigned int size, user_inout<char> value, user_inout<int> ulen)
{
	int len;
	if (copy_from(&len, ulen))
		return -EFAULT;
	if ((unsigned int)len > size)
		len = (int)size;
	if (copy_to(ulen, &len) || copy_to(value, (const char *)rec, (unsigned long)len))
		return -EFAULT;
	return 0;
}

int tcp_option_get(struct sock *sk, int name, user_inout<char> value, user_inout<int> ulen)
{
	int len;
	if (copy_from(&len, ulen))
		return -EFAULT;
	if (name == TCP_OPT_INFO) {
		struct tcp_conn_info info;
		tcp_get_info(sk, &info);
		return put_record(&info, sizeof(info), value, ulen);
	}
	if (name == TCP_OPT_CONGESTION) {
		char cc_name[TCP_CC_NAME_MAX] = {};
		strncpy(cc_name, inet_csk(sk)->cc_ops->name, TCP_CC_NAME_MAX);
		return put_record(cc_name, sizeof(cc_name), value, ulen);
	}
	int val;
	if (!get_int_option(sk, name, &val))
		return -ENOPROTOOPT;
	return put_record(&val, sizeof(val), value, ulen);
}

} // namespace

EXTERN_C_BEGIN

int tcp_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->af_ops->setsockopt(sk, level, name, value, len);
	return tcp_option_set(sk, name, value, len);
}
EXPORT_SYMBOL(tcp_setsockopt);

int tcp_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->af_ops->getsockopt(sk, level, name, value, len);
	return tcp_option_get(sk, name, value, len);
}
EXPORT_SYMBOL(tcp_getsockopt);

int compat_tcp_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len)
{
	if (level != SOL_TCP)
		return inet_csk_compat_setsockopt(sk, level, name, value, len);
	return tcp_option_set(sk, name, value, len);
}
EXPORT_SYMBOL(compat_tcp_setsockopt);

int compat_tcp_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len)
{
	if (level != SOL_TCP)
		return inet_csk_compat_getsockopt(sk, level, name, value, len);
	return tcp_option_get(sk, name, value, len);
}
EXPORT_SYMBOL(compat_tcp_getsockopt);

void tcp_get_info(struct sock *sk, struct tcp_conn_info *info)
{
	const struct tcp_connection *tp = tcp_conn(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 now = (u32)jiffies;
	memset(info, 0, sizeof(*info));
	info->state = sk->state;
	info->cc_state = icsk->cc_state;
	info->retransmits = icsk->retransmits;
	info->probes_out = icsk->probes_out;
	info->backoff = icsk->backoff;
	if (tp->opts.stamps_ok)
		info->options |= TCP_INFO_OPT_TIMESTAMPS;
	if (tcp_is_sack(tp))
		info->options |= TCP_INFO_OPT_SACK;
	if (tp->opts.scale_ok) {
		info->options |= TCP_INFO_OPT_WSCALE;
		info->wscale = (u8)(tp->opts.send_scale | (tp->opts.recv_scale << 4));
	}
	if (tp->ecn_bits & TCP_ECN_OK)
		info->options |= TCP_INFO_OPT_ECN;
	info->rto_us = icsk->conn_rto * 1000;
	info->ato_us = icsk->ack_state.ato * 1000;
	info->snd_mss = tp->cur_mss;
	info->rcv_mss = icsk->ack_state.recv_mss_estimate;
	if (sk->state == TCP_LISTEN) {
		info->unacked = (u32)icsk->accept_queue.ack_backlog;
		info->sacked = sk->max_ack_backlog;
	} else {
		info->unacked = tp->unacked_segs;
		info->sacked = tp->sacked_segs;
	}
	info->lost = tp->lost_segs;
	info->retrans = tp->retrans_segs;
	info->fackets = tp->fack_segs;
	info->last_data_sent_ms = now - tp->data_send_time;
	info->last_data_recv_ms = now - icsk->ack_state.last_rcv_time;
	info->last_ack_recv_ms = now - tp->ack_rcv_time;
	info->pmtu = icsk->pmtu_cookie;
	info->rcv_ssthresh = tp->rcv_thresh;
	info->rtt_us = (tp->smoothed_rtt * 1000) >> 3;
	info->rttvar_us = (tp->rtt_dev * 1000) >> 2;
	info->snd_ssthresh = tp->ssthresh;
	info->snd_cwnd = tp->cwnd;
	info->advmss = tp->adv_mss;
	info->reordering = tp->reordering;
	info->rcv_rtt_us = (tp->rcv_rtt.rtt8 * 1000) >> 3;
	info->rcv_space = (u32)tp->rcv_space.space;
	info->total_retrans = tp->lifetime_retrans;
}
EXPORT_SYMBOL(tcp_get_info);

EXTERN_C_END
