#pragma once
// The TCP tracker's pieces that its host tests reach.
#include <quarn/nf_conntrack.h>

#define TCPF_FIN 0x01
#define TCPF_SYN 0x02
#define TCPF_RST 0x04
#define TCPF_PSH 0x08
#define TCPF_ACK 0x10
#define TCPF_URG 0x20

// Valid combinations of FIN, SYN, RST, ACK and URG; PSH, ECE, CWR ignored.
constexpr bool tcp_valid_flag_sets(u8 flags)
{
	switch (flags & (TCPF_FIN | TCPF_SYN | TCPF_RST | TCPF_ACK | TCPF_URG)) {
	case TCPF_SYN:
	case TCPF_SYN | TCPF_URG:
	case TCPF_SYN | TCPF_ACK:
	case TCPF_RST:
	case TCPF_RST | TCPF_ACK:
	case TCPF_FIN | TCPF_ACK:
	case TCPF_FIN | TCPF_ACK | TCPF_URG:
	case TCPF_ACK:
	case TCPF_ACK | TCPF_URG:
		return true;
	default:
		return false;
	}
}

// Flag classes, in the transition table's order.
enum { TCP_SYN_SET, TCP_SYNACK_SET, TCP_FIN_SET, TCP_ACK_SET, TCP_RST_SET, TCP_NONE_SET, TCP_FLAG_CLASSES };

// The window check's answer: in window, or the first bound violated.
enum { TCP_WINDOW_OK, TCP_WINDOW_SEQ_OVER, TCP_WINDOW_SEQ_UNDER, TCP_WINDOW_ACK_OVER, TCP_WINDOW_ACK_UNDER };

enum { TCP_STEP_ACCEPT, TCP_STEP_REOPEN, TCP_STEP_OUT_OF_SYNC, TCP_STEP_IGNORED, TCP_STEP_INVALID,
       TCP_STEP_OUT_OF_WINDOW };

// What the tracker reads of one segment.
struct tcp_segment {
	u32 seq, ack, end, win;
	unsigned int hdrlen;
	u8 flags;
	unsigned int optlen;
	const u8 *opts; // in the packet, or in optbuf
	u8 optbuf[40];
};

struct tcp_step_result {
	u8 old_state, new_state;
	int window;
	unsigned int timeout;
};

extern "C" {
extern const u8 tcp_conntrack_transitions[2][TCP_FLAG_CLASSES][TCP_CONNTRACK_MAX];
extern const char *const tcp_conntrack_names[TCP_CONNTRACK_MAX];
extern unsigned int tcp_state_timeouts[TCP_CONNTRACK_MAX];
extern int nf_ct_tcp_loose;
extern int nf_ct_tcp_be_liberal;
extern int nf_ct_tcp_max_retrans;
extern unsigned int nf_ct_tcp_timeout_max_retrans;
extern unsigned int nf_ct_tcp_timeout_unacknowledged;
}

unsigned int tcp_packet_index(u8 flags);
bool tcp_segment_read(const struct skbuff *skb, unsigned int dataoff, struct tcp_segment *seg);
void tcp_read_options(const struct tcp_segment *seg, struct conntrack_tcp_window *w);
u32 tcp_highest_sack(const struct tcp_segment *seg, u32 ack);
int tcp_window_check(struct conntrack_tcp_state *st, const struct tcp_segment *seg, int dir, unsigned int index);
int tcp_conntrack_error(struct skbuff *skb, unsigned int dataoff, enum conntrack_info *info, int family,
			unsigned int hooknum);
bool tcp_conntrack_new(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff);
int tcp_conntrack_packet(struct nf_conn *ct, const struct skbuff *skb, unsigned int dataoff, enum conntrack_info info,
			 int family, unsigned int hooknum);
