// What segments do to a time-wait socket.
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/tcp.h>
#include <quarn/export.h>
#include <quarn/time.h>

namespace {

constexpr unsigned long paws_msl_seconds = 60; // a reset may pass an old stamp after this

struct tw_stamp {
	bool seen;
	u32 tsval;
};

// The timestamp option of a header whose length was checked by the caller;
// a malformed option list ends the walk.
tw_stamp find_timestamp(const struct tcphdr *th)
{
	const u8 *p = (const u8 *)(th + 1), *end = (const u8 *)th + th->doff * 4;
	while (p < end) {
		u8 kind = *p;
		if (kind == 0)
			break;
		if (kind == 1) {
			p++;
			continue;
		}
		if (end - p < 2 || p[1] < 2 || p[1] > end - p)
			break;
		if (kind == 8 && p[1] == 10)
			return {true, (u32)p[2] << 24 | (u32)p[3] << 16 | (u32)p[4] << 8 | p[5]};
		p += p[1];
	}
	return {false, 0};
}

// The acceptable-segment test against a window [s_win, e_win].
bool in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (seq_after(end_seq, s_win) && seq_before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

void kill(struct inet_timewait_sock *tw)
{
	inet_twsk_deschedule(tw, &tcp_death_row);
	inet_twsk_put(tw);
}

} // namespace

extern "C" enum tcp_tw_verdict tcp_timewait_state_process(struct inet_timewait_sock *tw, struct skbuff *skb,
							  const struct tcphdr *th)
{
	struct tcp_timewait_sock *tcptw = tcp_twsk(tw);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	tw_stamp ts = {false, 0};
	bool paws_reject = false;
	if (th->doff > 5 && tcptw->tw_peer_stamp_time) {
		ts = find_timestamp(th);
		if (ts.seen) {
			unsigned long now = get_seconds(), stamp_time = (unsigned long)tcptw->tw_peer_stamp_time;
			paws_reject = (s32)(ts.tsval - tcptw->tw_peer_stamp) < 0 && now < stamp_time + TCP_PAWS_24DAYS &&
				      !(th->rst && now >= stamp_time + paws_msl_seconds);
		}
	}

	if (tw->tw_prior_state == TCP_FIN_WAIT2) {
		if (paws_reject ||
		    !in_window(cb->seq, cb->end_seq, tcptw->tw_expect_seq, tcptw->tw_expect_seq + tcptw->tw_window))
			return TCP_TW_ACK;
		if (th->rst) {
			kill(tw);
			return TCP_TW_SUCCESS;
		}
		if (th->syn && !seq_before(cb->seq, tcptw->tw_expect_seq)) {
			kill(tw);
			return TCP_TW_RST;
		}
		if (!seq_after(cb->end_seq, tcptw->tw_expect_seq) || cb->end_seq == cb->seq) {
			inet_twsk_put(tw);
			return TCP_TW_SUCCESS;
		}
		// data after a half-duplex close is refused
		if (!th->fin || cb->end_seq != tcptw->tw_expect_seq + 1) {
			kill(tw);
			return TCP_TW_RST;
		}
		tw->tw_prior_state = TCP_TIME_WAIT;
		tcptw->tw_expect_seq = cb->end_seq;
		if (ts.seen) {
			tcptw->tw_peer_stamp_time = (long)get_seconds();
			tcptw->tw_peer_stamp = ts.tsval;
		}
		if (tw->family == 2 && tcp_death_row.tcp_tw_recycle && tcptw->tw_peer_stamp_time &&
		    tcp_v4_tw_save_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, (unsigned long)tw->tw_timeout, TCP_TW_PERIOD);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		return TCP_TW_ACK;
	}

	// TIME-WAIT: an in-window reset or bare ACK
	if (!paws_reject && cb->seq == tcptw->tw_expect_seq && (cb->seq == cb->end_seq || th->rst)) {
		if (th->rst && !sysctl_tcp_rfc1337) {
			kill(tw);
			return TCP_TW_SUCCESS;
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		if (ts.seen) {
			tcptw->tw_peer_stamp = ts.tsval;
			tcptw->tw_peer_stamp_time = (long)get_seconds();
		}
		inet_twsk_put(tw);
		return TCP_TW_SUCCESS;
	}
	// a new connection may reuse the pair when its SYN is newer
	if (th->syn && !th->rst && !th->ack && !paws_reject &&
	    (seq_after(cb->seq, tcptw->tw_expect_seq) || (ts.seen && (s32)(tcptw->tw_peer_stamp - ts.tsval) < 0))) {
		u32 isn = tcptw->tw_send_seq + 65535 + 2;
		if (!isn)
			isn = 1;
		TCP_SKB_CB(skb)->when = isn;
		return TCP_TW_SYN;
	}
	if (paws_reject)
		net_inc_stats_bh(tw->net, NET_MIB_PAWSESTAB);
	if (!th->rst) {
		if (paws_reject || th->ack)
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TW_PERIOD, TCP_TW_PERIOD);
		return TCP_TW_ACK;
	}
	inet_twsk_put(tw);
	return TCP_TW_SUCCESS;
}
EXPORT_SYMBOL(tcp_timewait_state_process);
