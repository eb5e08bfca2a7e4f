// Stand-ins for the receive side until it lands.
#include <net/tcp.h>

extern "C" void tcp_initialize_rcv_mss(struct sock *sk)
{
	struct tcp_connection *tp = tcp_conn(sk);
	u32 mss = tp->cur_mss < tp->adv_mss ? tp->cur_mss : tp->adv_mss;
	if (mss > tp->recv_window / 2)
		mss = tp->recv_window / 2;
	if (mss > 536)
		mss = 536;
	inet_csk(sk)->ack_state.recv_mss_estimate = (u16)(mss < 88 ? 88 : mss);
}
