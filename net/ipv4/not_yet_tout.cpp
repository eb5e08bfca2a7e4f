// Stand-ins for the sending side, until it lands: no SYN-ACK is built, the
// MSS stays what it was, and no timer is armed. The sending side's
// tunables live here meanwhile, with their defaults.
#include <net/tcp.h>
#include <quarn/err.h>
#include <quarn/errno.h>

int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries = 0;
int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_workaround_signed_windows = 0;
int sysctl_tcp_slow_start_after_idle = 1;
int sysctl_tcp_mtu_probing = 0;
int sysctl_tcp_base_mss = 512;

extern "C" {
struct skbuff *tcp_make_synack(struct sock *sk, struct dst *dst, struct request_sock *req) { return nullptr; }
void tcp_init_xmit_timers(struct sock *sk) {}
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale)
{
	*rcv_wnd = space < 65535 ? (u32)space : 65535;
	*rcv_wscale = 0;
}
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu) { return tcp_conn(sk)->cur_mss; }
void tcp_mtup_init(struct sock *sk) {}
struct skbuff *tcp_tso_segment(struct skbuff *skb, int features) { return (struct skbuff *)ERR_PTR(-EINVAL); }
} // extern "C"
