#include "tcp_output_fakes.h"
#include <cstdarg>
#include <quarn/kernel.h>
#include <cstdlib>
#include <net/inet_connection_sock.h>
#include <quarn/gfp.h>
#include <quarn/mm_types.h>
#include <quarn/printk.h>
#include <quarn/sock.h>
#include <quarn/timer.h>

namespace out_fake {
std::vector<sent_segment> sent;
int xmit_result;
int done_calls;
int error_reports;
int rebuild_result;
int time_wait_state, time_wait_timeo;
bool mem_refused;
} // namespace out_fake

char host_last_printk[256];

extern "C" {
int __sk_mem_schedule(struct sock *sk, int size, int kind) { return !out_fake::mem_refused; }
int net_msg_warn = 1;
// the settings' defaults, without their sysctl table
int sysctl_tcp_timestamps = 1, sysctl_tcp_window_scaling = 1, sysctl_tcp_sack = 1, sysctl_tcp_ecn = 0;
int sysctl_tcp_adv_win_scale = 2, sysctl_tcp_syn_retries = 5;
int sysctl_tcp_fin_timeout = 60 * 1000, sysctl_tcp_keepalive_time = 7200 * 1000, sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * 1000, sysctl_tcp_max_orphans = 8192;
int sysctl_rmem_max = 131071;
int printk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(host_last_printk, sizeof(host_last_printk), fmt, ap);
	va_end(ap);
	return n;
}
s64 ktime_get_real(void) { return 1; }
// the segmentation library's page paths are not taken by these tests
struct page *virt_to_page(const void *addr) { abort(); }
struct page *alloc_pages_node_zonelist(gfp_t gfp, unsigned int order) { return nullptr; }
void *page_address(const struct page *page) { return nullptr; }
void sock_own_wbuf(struct skbuff *skb, struct sock *sk)
{
	skb->sk = sk;
	skb->destructor = sock_wfree;
}
struct skbuff *sock_wmalloc(struct sock *sk, unsigned long size, int force, gfp_t flags)
{
	return skb_new((unsigned int)size, flags);
}
void __sk_mem_reclaim(struct sock *sk) {}
void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
			       void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	init_timer(&icsk->retransmit_timer);
	icsk->retransmit_timer.function = retransmit_handler;
	icsk->retransmit_timer.data = (unsigned long)sk;
	init_timer(&icsk->delack_timer);
	icsk->delack_timer.function = delack_handler;
	icsk->delack_timer.data = (unsigned long)sk;
	init_timer(&sk->timer);
	sk->timer.function = keepalive_handler;
	sk->timer.data = (unsigned long)sk;
}
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long len) { mod_timer(&sk->timer, jiffies + len); }
void inet_csk_delete_keepalive_timer(struct sock *sk) { del_timer(&sk->timer); }
void inet_csk_reqsk_queue_prune(struct sock *parent, unsigned long interval, unsigned long timeout,
				unsigned long max_rto)
{
}
void tcp_enter_time_wait(struct sock *sk, int state, int timeo)
{
	out_fake::time_wait_state = state;
	out_fake::time_wait_timeo = timeo;
}
void tcp_done(struct sock *sk)
{
	out_fake::done_calls++;
	sk->state = TCP_CLOSE;
}

// The ACK side and the receive side, as far as sending needs them.
u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst) { return 4; }
void tcp_cwnd_app_limited(struct sock *sk) {}
void tcp_enter_cwr_state(struct sock *sk, int recompute) { inet_csk(sk)->cc_state = TCP_CA_CWR; }
void tcp_enter_loss_state(struct sock *sk, int how) { inet_csk(sk)->cc_state = TCP_CA_Loss; }
int tcp_frto_usable(struct sock *sk) { return 0; }
void tcp_frto_start(struct sock *sk) {}
void tcp_cc_state_set(struct sock *sk, u8 state) { inet_csk(sk)->cc_state = state; }
int tcp_reno_sacked_limit(struct tcp_connection *tp) { return 0; }
u32 tcp_current_ssthresh(const struct sock *sk)
{
	const struct tcp_connection *tp = tcp_conn_const(sk);
	u32 three_quarters = (tp->cwnd >> 1) + (tp->cwnd >> 2);
	return tp->ssthresh > three_quarters ? tp->ssthresh : three_quarters;
}
void tcp_initialize_rcv_mss(struct sock *sk) { inet_csk(sk)->ack_state.recv_mss_estimate = 536; }
}

namespace {
int record_xmit(struct skbuff *skb, int ipfragok)
{
	sent_segment seg;
	seg.bytes.resize(skb->len);
	if (skb_copy_bits(skb, 0, seg.bytes.data(), (int)skb->len))
		abort();
	out_fake::sent.push_back(seg);
	kfree_skb(skb);
	return out_fake::xmit_result;
}
void no_check(struct sock *sk, int len, struct skbuff *skb) {}
int rebuild(struct sock *sk) { return out_fake::rebuild_result; }
void report(struct sock *sk) { out_fake::error_reports++; }
} // namespace

tcp_out_conn::tcp_out_conn()
{
	static bool skb_ready;
	if (!skb_ready) {
		skb_init();
		skb_ready = true;
	}
	out_fake::sent.clear();
	out_fake::xmit_result = 0;
	out_fake::done_calls = 0;
	out_fake::error_reports = 0;
	out_fake::rebuild_result = 0;
	out_fake::time_wait_state = out_fake::time_wait_timeo = 0;
	out_fake::mem_refused = false;
	af.queue_xmit = record_xmit;
	af.send_check = no_check;
	af.rebuild_header = rebuild;
	af.net_header_len = 20;
	route.metrics[RTAX_MTU - 1] = 1500;
	route.metrics[RTAX_ADVMSS - 1] = 1460;
	struct sock *k = sk();
	k->prot = &prot;
	k->net = net.net.get();
	k->route = &route;
	k->send_buf = 1 << 20;
	k->recv_buf = 87380;
	k->error_report = report;
	skb_queue_init(&k->send_queue);
	atomic_set(&k->refcnt, 1);
	tp()->csk.af_ops = &af;
	tp()->csk.conn_rto = TCP_TIMEOUT_INIT;
	tp()->csk.ack_state.recv_mss_estimate = 536;
	tcp_init_xmit_timers(k);
}

tcp_out_conn::~tcp_out_conn() { skb_queue_purge(&sk()->send_queue); }

void tcp_out_conn::establish(u32 snd, u32 rcv)
{
	struct tcp_connection *t = tp();
	sk()->state = TCP_ESTABLISHED;
	t->hdr_len = 20;
	t->send_next = t->send_unacked = t->queue_end_seq = t->small_seg_end = snd;
	t->recv_next = t->rcv_adv_seq = t->read_seq = rcv;
	t->send_window = 65535;
	t->max_send_window = 65535;
	t->cur_mss = 1000;
	t->adv_mss = 1460;
	t->opts.mss_limit = 1460;
	t->csk.pmtu_cookie = 1500;
	route.metrics[RTAX_MTU - 1] = 1500;
	t->cwnd = 10;
	t->recv_window = 20000;
	t->rcv_thresh = 40000;
	t->wnd_clamp = 65535;
	t->ack_rcv_time = (u32)jiffies;
}

struct skbuff *tcp_out_conn::queue_data(unsigned int len, u8 flags)
{
	struct tcp_connection *t = tp();
	struct skbuff *skb = skb_new(len + TCP_HEADER_ROOM + 512, GFP_KERNEL); // room to collapse into
	skb_reserve_head(skb, TCP_HEADER_ROOM);
	u8 *p = skb_put(skb, len);
	for (unsigned int i = 0; i < len; i++)
		p[i] = (u8)(t->queue_end_seq + i);
	skb->csum_mode = CHECKSUM_PARTIAL;
	struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	*cb = {};
	cb->seq = t->queue_end_seq;
	cb->end_seq = cb->seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
	cb->flags = flags;
	skb_info(skb)->seg_count = 0;
	t->queue_end_seq = cb->end_seq;
	skb_queue_tail(&sk()->send_queue, skb);
	sk()->send_queued += (int)skb->true_size;
	if (!sk()->send_head)
		sk()->send_head = skb;
	return skb;
}

unsigned int tcp_out_conn::queued() const { return skb_queue_len(&s.conn->sk.send_queue); }
