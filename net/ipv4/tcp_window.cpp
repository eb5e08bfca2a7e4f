// The receive window a socket's buffer is worth and the one it offers
// next: shared by the receive side's ACK decisions, the reader's window
// updates and the output's window field.
#include <net/tcp.h>
#include <quarn/export.h>

namespace {

// The setting keeps whatever was written; a shift count past the width is
// undefined.
inline int clamp_shift(int s) { return s < 0 ? 0 : s > 31 ? 31 : s; }

} // namespace

extern "C" {

int tcp_window_of(int bytes)
{
	int s = sysctl_tcp_adv_win_scale;
	return s <= 0 ? bytes >> clamp_shift(-s) : bytes - (bytes >> clamp_shift(s));
}

int tcp_space_free(const struct sock *sk) { return tcp_window_of(sk->recv_buf - atomic_read(&sk->recv_alloc)); }
int tcp_space_full(const struct sock *sk) { return tcp_window_of(sk->recv_buf); }

u32 tcp_window_offer(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int s = tp->opts.recv_scale;
	u32 mss = icsk->ack_state.recv_mss_estimate;
	int free_space = tcp_space_free(sk);
	int full_space = tcp_space_full(sk);
	if (full_space > (int)tp->wnd_clamp)
		full_space = (int)tp->wnd_clamp;
	if (full_space < 1)
		full_space = 1;
	if (mss > (u32)full_space)
		mss = (u32)full_space;
	if (!mss)
		mss = 1;
	if (free_space < full_space / 2) {
		icsk->ack_state.ack_quick = 0;
		if (tcp_memory_pressure && tp->rcv_thresh > 4u * tp->adv_mss)
			tp->rcv_thresh = 4u * tp->adv_mss;
		if (free_space < (int)mss)
			return 0;
	}
	if (free_space > (int)tp->rcv_thresh)
		free_space = (int)tp->rcv_thresh;
	u32 window = tp->recv_window;
	if (s) {
		window = (u32)free_space;
		if (window & ((1u << s) - 1))
			window = ((window >> s) + 1) << s;
	} else if (window <= (u32)free_space - mss || window > (u32)free_space) {
		window = ((u32)free_space / mss) * mss;
	} else if (mss == (u32)full_space && (u32)free_space > window + (u32)full_space / 2) {
		window = (u32)free_space;
	}
	return window;
}
EXPORT_SYMBOL(tcp_window_offer);

} // extern "C"
