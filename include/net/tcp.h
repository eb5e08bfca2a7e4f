#pragma once
// TCP: the connection record every TCP file reads and writes, its states
// and sequence rules, the parsed options of a segment, memory accounting,
// the congestion controls (the registry, reno, cubic) and SYN cookies.
#include <quarn/atomic.h>
#include <quarn/compiler.h>
#include <quarn/list.h>
#include <quarn/skbuff.h>
#include <quarn/sock.h>
#include <quarn/types.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <net/inet_timewait_sock.h>

struct dma_chan;
struct iovec;
struct module;
struct task_struct;
struct ip_opts;

// Connection states; the numbers are the ones user programs see.
enum {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT = 2,
	TCP_SYN_RECV = 3,
	TCP_FIN_WAIT1 = 4,
	TCP_FIN_WAIT2 = 5,
	TCP_TIME_WAIT = 6,
	TCP_CLOSE = 7,
	TCP_CLOSE_WAIT = 8,
	TCP_LAST_ACK = 9,
	TCP_LISTEN = 10,
	TCP_CLOSING = 11,
};
// State sets as masks: bit n is state n.
#define TCPF_STATE(s) (1u << (s))
#define TCPF_ESTABLISHED TCPF_STATE(TCP_ESTABLISHED)
#define TCPF_SYN_SENT TCPF_STATE(TCP_SYN_SENT)
#define TCPF_SYN_RECV TCPF_STATE(TCP_SYN_RECV)
#define TCPF_FIN_WAIT1 TCPF_STATE(TCP_FIN_WAIT1)
#define TCPF_FIN_WAIT2 TCPF_STATE(TCP_FIN_WAIT2)
#define TCPF_TIME_WAIT TCPF_STATE(TCP_TIME_WAIT)
#define TCPF_CLOSE TCPF_STATE(TCP_CLOSE)
#define TCPF_CLOSE_WAIT TCPF_STATE(TCP_CLOSE_WAIT)
#define TCPF_LAST_ACK TCPF_STATE(TCP_LAST_ACK)
#define TCPF_LISTEN TCPF_STATE(TCP_LISTEN)
#define TCPF_CLOSING TCPF_STATE(TCP_CLOSING)

// Congestion states (inet_connection_sock.cc_state).
enum { TCP_CA_Open = 0, TCP_CA_Disorder = 1, TCP_CA_CWR = 2, TCP_CA_Recovery = 3, TCP_CA_Loss = 4 };

// Times in jiffies (1000 a second).
#define TCP_TIMEOUT_INIT 3000
#define TCP_RTO_MAX 120000
#define TCP_RTO_MIN 200
#define TCP_DELACK_MIN 40
#define TCP_DELACK_MAX 200
#define TCP_TW_PERIOD 60000
#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24) // seconds; older stamps are not compared
#define TCP_MAX_QUICKACKS 16
#define TCP_MSS_DEFAULT 536

// Header flag bits, as in the header's flag byte.
enum { TCPHDR_FIN = 0x01, TCPHDR_SYN = 0x02, TCPHDR_RST = 0x04, TCPHDR_PSH = 0x08, TCPHDR_ACK = 0x10,
       TCPHDR_URG = 0x20, TCPHDR_ECE = 0x40, TCPHDR_CWR = 0x80 };
// Scoreboard bits of a queued send buffer.
enum { TCPCB_SACKED_ACKED = 0x01, TCPCB_SACKED_RETRANS = 0x02, TCPCB_LOST = 0x04, TCPCB_EVER_RETRANS = 0x80,
       TCPCB_RETRANS = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS };

// The wire header, network order.
struct tcphdr {
	u16 source, dest;
	u32 seq, ack_seq;
	u16 res1 : 4, doff : 4, // header length in 32-bit words
		fin : 1, syn : 1, rst : 1, psh : 1, ack : 1, urg : 1, ece : 1, cwr : 1;
	u16 window;
	u16 check;
	u16 urg_ptr;
};
static_assert(sizeof(struct tcphdr) == 20);
static inline struct tcphdr *tcp_hdr(const struct skbuff *skb) { return (struct tcphdr *)skb_transport_header(skb); }

// TCP's record in a packet buffer's control block, behind the network
// layer's 24 bytes.
struct tcp_segment_cb {
	u32 seq;
	u32 end_seq; // seq + SYN + FIN + payload length
	u32 when;    // last transmission; a time-wait SYN's chosen initial sequence
	u8 flags;    // header flags to send; on receive the IP TOS byte
	u8 sacked;   // TCPCB_* on the write queue; the SACK option's offset on receive
	u32 ack_number;
};
static_assert(24 + sizeof(struct tcp_segment_cb) <= 48);
#define TCP_SKB_CB(skb) ((struct tcp_segment_cb *)((skb)->control + 24))

// Sequence numbers and tick times are 32 bits, compared by signed difference,
// so the order holds across wrap-around.
static inline bool seq_before(u32 a, u32 b) { return (s32)(a - b) < 0; }
static inline bool seq_after(u32 a, u32 b) { return seq_before(b, a); }
static inline bool seq_between(u32 s, u32 lo, u32 hi) { return hi - lo >= s - lo; } // lo <= s <= hi

// The options of the current and the opening segments.
struct tcp_rx_options {
	long peer_stamp_time; // seconds when peer_stamp was stored
	u32 peer_stamp;       // last timestamp value accepted from the peer
	u32 seg_tsval, seg_tsecr;
	u8 stamp_seen : 1, // the current segment has a timestamp
		stamps_ok : 1, dsack : 1, scale_ok : 1,
		sack_permitted : 4; // TCP_SACK_*
	u8 send_scale : 4, // the peer's shift
		recv_scale : 4; // own shift
	u8 sack_blocks_sent;   // SACK blocks plus the D-SACK block in the next ACK
	u8 sack_block_count;   // SACK blocks held
	u16 mss_user;          // 0: none
	u16 mss_limit;         // the peer's, bounded by mss_user
};
enum { TCP_SACK_PERMITTED = 1, TCP_SACK_FACK = 2, TCP_SACK_DSACK_SEEN = 4 };
// The largest window shift a peer may ask for; more is cut to this.
#define TCP_MAX_WSCALE 14

struct tcp_sack_block {
	u32 start_seq, end_seq;
};

// A reader blocked in receive that the input path may serve directly.
struct tcp_direct_reader {
	struct packet_queue prequeue;
	struct task_struct *reader_task;
	struct iovec *reader_iov;
	int prequeue_mem;
	int reader_len;
	struct dma_chan *dma_chan;
	int reader_woken;
	struct dma_pinned_list *pinned_list;
	s32 dma_cookie;
};

struct tcp_connection {
	struct sock sk;
	struct inet_sock_part inet;
	struct inet_connection_sock csk;

	u16 hdr_len;   // 20, or 32 with timestamps
	u16 size_goal; // payload of one queued send buffer
	u32 pred_word; // network order; 0 turns the fast path off
	u32 recv_next; // RCV.NXT
	u32 read_seq;  // next byte the reader copies out
	u32 rcv_adv_seq; // recv_next when the window was advertised
	u32 send_next;    // SND.NXT
	u32 send_unacked; // SND.UNA
	u32 small_seg_end; // end of the last sub-MSS segment (Nagle)
	u32 ack_rcv_time;
	u32 data_send_time;
	struct tcp_direct_reader direct_reader;
	u32 send_wl1;
	u32 send_window; // scaled
	u32 max_send_window;
	u32 cur_mss;
	u32 wnd_clamp;
	u32 rcv_thresh;
	u32 frto_high;
	u16 adv_mss;
	u8 frto_step;
	u8 nagle_bits; // TCP_NAGLE_*
	u32 smoothed_rtt; // jiffies x 8
	u32 rtt_dev;      // jiffies x 4
	u32 rtt_dev_max;
	u32 rtt_variance;
	u32 rtt_variance_seq;
	u32 unacked_segs;
	u32 retrans_segs;
	u16 urg_state; // TCP_URG_* | the urgent byte
	u8 urg_sending;
	u8 ecn_bits; // TCP_ECN_*
	struct tcp_rx_options opts;
	u32 ssthresh;
	u32 cwnd;
	u32 cwnd_cnt;
	u32 cwnd_clamp;
	u32 cwnd_used;
	u32 cwnd_stamp;
	u32 recv_window; // RCV.WND
	u32 queue_end_seq;
	u32 last_push_seq;
	u32 lost_segs;
	u32 sacked_segs; // without SACK: duplicate ACKs
	u32 fack_segs;
	u32 tso_defer_stamp;
	u32 abc_bytes;
	struct skbuff *lost_hint, *scoreboard_hint, *retransmit_hint, *forward_hint;
	struct packet_queue ofo_queue;
	struct tcp_sack_block dsack_block;
	struct tcp_sack_block sack_blocks[4];      // most recent first
	struct tcp_sack_block last_sack_blocks[4]; // sorted, empty ones zero and first
	struct skbuff *highest_sacked; // after the highest SACKed; none: past the send head
	s32 lost_count_hint, retransmit_count_hint;
	u32 retrans_low_mark;
	u8 reordering;
	u8 ka_probes; // 0: the tunable
	u32 undo_ssthresh; // 0: no undo
	u32 recovery_point;
	u32 first_retrans_time; // 0: none
	u32 undo_seq;           // 0: undo not possible
	s32 unproven_retrans;
	u32 lifetime_retrans;
	u32 rcv_urg_seq;
	u32 send_up;
	u32 ka_idle;     // 0: the tunable
	u32 ka_interval; // 0: the tunable
	unsigned long synq_overflow_time; // last cookie this listener sent
	struct {
		u32 rtt8, seq, time;
	} rcv_rtt;
	struct {
		s32 space;
		u32 seq, time;
	} rcv_space;
	u32 mtu_probe_start, mtu_probe_end;
	s32 fin_wait2_timeout; // 0: the tunable; negative: reset instead
};
static_assert(__builtin_offsetof(struct tcp_connection, csk) ==
	      __builtin_offsetof(struct inet_connection_object, csk));

enum { TCP_NAGLE_OFF = 1, TCP_NAGLE_CORK = 2, TCP_NAGLE_PUSH = 4 };
enum { TCP_URG_VALID = 0x100, TCP_URG_NOTYET = 0x200, TCP_URG_READ = 0x400 };
enum { TCP_ECN_OK = 1, TCP_ECN_QUEUE_CWR = 2, TCP_ECN_DEMAND_CWR = 4 };

static inline struct tcp_connection *tcp_conn(struct sock *sk) { return (struct tcp_connection *)sk; }
static inline const struct tcp_connection *tcp_conn_const(const struct sock *sk)
{
	return (const struct tcp_connection *)sk;
}

// Derived quantities every TCP file uses.
static inline u32 tcp_receive_window(const struct tcp_connection *tp)
{
	s32 win = tp->rcv_adv_seq + tp->recv_window - tp->recv_next;
	return win < 0 ? 0 : (u32)win;
}
static inline u32 tcp_left_out(const struct tcp_connection *tp) { return tp->sacked_segs + tp->lost_segs; }
static inline u32 tcp_packets_in_flight(const struct tcp_connection *tp)
{
	return tp->unacked_segs + tp->retrans_segs - tcp_left_out(tp);
}
static inline u32 tcp_send_window_end(const struct tcp_connection *tp) { return tp->send_unacked + tp->send_window; }
static inline bool tcp_is_sack(const struct tcp_connection *tp) { return tp->opts.sack_permitted != 0; }
static inline bool tcp_is_fack(const struct tcp_connection *tp) { return tp->opts.sack_permitted & TCP_SACK_FACK; }
static inline u32 tcp_fackets_out(const struct tcp_connection *tp)
{
	return tcp_is_sack(tp) ? tp->fack_segs : tp->sacked_segs + 1;
}
static inline u32 tcp_dupack_heuristics(const struct tcp_connection *tp)
{
	return tcp_is_fack(tp) ? tp->fack_segs : tp->sacked_segs + 1;
}
// The acceptable-segment test as the input path uses it.
static inline bool tcp_sequence_ok(const struct tcp_connection *tp, u32 seq, u32 end_seq)
{
	return !seq_before(end_seq, tp->rcv_adv_seq) && !seq_after(seq, tp->recv_next + tcp_receive_window(tp));
}

// One congestion control.
#define TCP_CC_NAME_MAX 16
enum { TCP_CONG_NON_RESTRICTED = 0x1, TCP_CONG_RTT_STAMP = 0x2 };
// congestion_ops.window_event events
enum { CA_EVENT_TX_START, CA_EVENT_CWND_RESTART, CA_EVENT_COMPLETE_CWR, CA_EVENT_FRTO, CA_EVENT_LOSS,
       CA_EVENT_FAST_ACK, CA_EVENT_SLOW_ACK };

struct congestion_ops {
	struct list_head link;
	unsigned long flags;
	void (*start)(struct sock *sk);
	void (*stop)(struct sock *sk);
	u32 (*loss_threshold)(struct sock *sk);
	u32 (*floor_window)(struct sock *sk);
	void (*grow_window)(struct sock *sk, u32 ack, u32 in_flight);
	void (*state_changed)(struct sock *sk, u8 new_state);
	void (*window_event)(struct sock *sk, int event);
	u32 (*undo_window)(struct sock *sk);
	void (*segments_acked)(struct sock *sk, u32 acked, s32 rtt_us);
	void (*diagnostics)(struct sock *sk, u32 ext, struct skbuff *skb);
	char name[TCP_CC_NAME_MAX];
	struct module *owner;
};

static_assert(sizeof(struct inet_timewait_sock) == 120);

EXTERN_C_BEGIN
// Memory accounting of all TCP sockets.
extern atomic_t tcp_memory_allocated; // pages
extern int tcp_memory_pressure;
extern atomic_t tcp_sockets_allocated;
extern atomic_t tcp_orphan_count;
extern int sysctl_tcp_mem[3];  // pages: low, pressure, high
extern int sysctl_tcp_wmem[3]; // bytes: minimum, initial, maximum
extern int sysctl_tcp_rmem[3];
// Sizes sysctl_tcp_mem, sysctl_tcp_wmem and sysctl_tcp_rmem from the machine's pages.
void tcp_size_memory_limits(unsigned long totalram_pages);
void tcp_enter_memory_pressure(struct sock *sk);

// Tunables (net.ipv4); times in jiffies.
extern int sysctl_tcp_timestamps, sysctl_tcp_window_scaling, sysctl_tcp_sack, sysctl_tcp_fack, sysctl_tcp_dsack;
extern int sysctl_tcp_reordering, sysctl_tcp_ecn, sysctl_tcp_app_win, sysctl_tcp_adv_win_scale, sysctl_tcp_stdurg;
extern int sysctl_tcp_rfc1337, sysctl_tcp_frto, sysctl_tcp_frto_response, sysctl_tcp_nometrics_save;
extern int sysctl_tcp_moderate_rcvbuf, sysctl_tcp_abc, sysctl_tcp_low_latency, sysctl_tcp_dma_copybreak;
extern int sysctl_tcp_fin_timeout, sysctl_tcp_keepalive_time, sysctl_tcp_keepalive_probes;
extern int sysctl_tcp_keepalive_intvl, sysctl_tcp_syn_retries, sysctl_tcp_max_orphans;
extern int sysctl_tcp_max_ssthresh, sysctl_tcp_tso_win_divisor, sysctl_tcp_syncookies;

// The only way TCP changes a connection's state, and the end of one.
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
// Saves what the connection learnt of its path into its route.
void tcp_metrics_save(struct sock *sk);

// The congestion-control registry; its head is the default.
extern struct list_head tcp_cc_registry;
extern spinlock_t tcp_cc_registry_lock;
extern struct congestion_ops tcp_init_congestion_ops; // "no choice yet", never registered
extern struct congestion_ops tcp_reno;
[[nodiscard]] int tcp_register_congestion_control(struct congestion_ops *ca);
void tcp_unregister_congestion_control(struct congestion_ops *ca);
struct congestion_ops *tcp_cc_lookup(const char *name);
[[nodiscard]] int tcp_set_default_congestion_by_name(const char *name);
void tcp_cc_default_name(char *name); // TCP_CC_NAME_MAX bytes
[[nodiscard]] int tcp_set_allowed_congestion_list(char *val);
void tcp_format_allowed_congestion_list(char *buf, size_t len);
void tcp_format_available_congestion_list(char *buf, size_t len);
void tcp_cc_assign(struct sock *sk);
[[nodiscard]] int tcp_cc_select(struct sock *sk, const char *name);
void tcp_cc_drop(struct sock *sk);
int tcp_is_cwnd_limited(const struct sock *sk, u32 in_flight);
void tcp_slow_start(struct tcp_connection *tp);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 in_flight);
u32 tcp_reno_ssthresh(struct sock *sk);
u32 tcp_reno_min_cwnd(struct sock *sk);
// Registers reno, the first control; TCP's start-up calls it last.
[[nodiscard]] int tcp_register_reno(void);

// Start-up: the IPv4 family's start calls tcp_init_tables; cubic becomes
// the default once every control has registered.
void tcp_init_tables(void);
void tcp_sysctl_init(void);
int tcp_default_congestion_init(void);

// Cubic.
extern int cubic_fast_convergence, cubic_beta, cubic_initial_ssthresh, cubic_bic_scale, cubic_tcp_friendliness;
extern struct congestion_ops cubic_ops;
u32 cubic_cube_root(u64 a);
[[nodiscard]] int cubic_register(void);
void cubic_unregister(void);

// SYN cookies.
#define SYNCOOKIE_SECRET_WORDS 17
extern u32 syncookie_secret[2][SYNCOOKIE_SECRET_WORDS];
extern const u16 syncookie_mss_table[9]; // each MSS minus 1, then a stop entry
u32 syncookie_hash(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 count, int c);
// The cookie for a SYN; *mssp comes back as the encoded table MSS.
u32 syncookie_make(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 peer_isn, u16 *mssp, u32 minute);
// The MSS a returning cookie encodes, or 0 when it is forged or too old.
u16 syncookie_check(u32 saddr, u32 daddr, u16 sport, u16 dport, u32 peer_isn, u32 cookie, u32 minute);
u32 syncookie_minute(unsigned long now);
// The TSval of a cookie SYN-ACK carrying the grants.
u32 syncookie_stamp_value(unsigned long now, int scale_ok, u8 send_scale, u8 recv_scale, int sack_permitted);
u32 syncookie_stamp(const struct request_sock *req);
void cookie_check_timestamp(struct tcp_rx_options *opts);
// Whether a cookie the listener sent is still within its 3-second window.
bool syncookie_window_open(const struct sock *listener, unsigned long now);
struct skbuff;
u32 syncookie_v4_isn(struct sock *listener, struct skbuff *skb, u16 *mssp);
// An ACK that matched no pending request: -1 when it is no cookie ACK (the
// setting is off or the ACK flag missing), 0 when its cookie fails, else
// the MSS the cookie carries.
int syncookie_v4_check(struct sock *listener, struct skbuff *skb);
struct sock *syncookie_v4_validate(struct sock *listener, struct skbuff *skb, struct ip_opts *opt);
int syncookies_init(void);

// Mini sockets: pending requests and time-wait sockets.
enum tcp_tw_verdict { TCP_TW_SUCCESS = 0, TCP_TW_RST = 1, TCP_TW_ACK = 2, TCP_TW_SYN = 3 };
struct tcp_timewait_sock {
	struct inet_timewait_sock tw;
	u32 tw_expect_seq;
	u32 tw_send_seq;
	u32 tw_window;
	u32 tw_peer_stamp;
	long tw_peer_stamp_time; // seconds; 0: no timestamps
};
static inline struct tcp_timewait_sock *tcp_twsk(struct inet_timewait_sock *tw)
{
	return (struct tcp_timewait_sock *)tw;
}
static_assert(sizeof(struct tcp_timewait_sock) == 144);
extern struct timewait_sock_ops tcp_tw_ops;
enum tcp_tw_verdict tcp_timewait_state_process(struct inet_timewait_sock *tw, struct skbuff *skb,
					       const struct tcphdr *th);
void tcp_enter_time_wait(struct sock *sk, int state, int timeo);
struct sock *tcp_check_req(struct sock *sk, struct skbuff *skb, struct request_sock *req,
			   struct request_sock **prev);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct skbuff *skb);
int tcp_child_process(struct sock *parent, struct sock *child, struct skbuff *skb);
// Keeps a recycled time-wait sock's peer stamp in its peer record; non-zero when kept.
int tcp_v4_tw_save_stamp(struct inet_timewait_sock *tw);
extern int sysctl_tcp_abort_on_overflow;

// Option 9: the deferred-accept retry count for a time in seconds, and back.
u8 tcp_defer_accept_from_seconds(int seconds);
int tcp_defer_accept_to_seconds(u8 defer_accept);

// Receive side of an established connection: the input path, data
// queueing with SACK and D-SACK blocks, urgent data, FIN, pruning, and the
// receive estimators. Called with the socket owned (softirq under the
// socket spinlock, or a user from the backlog or prequeue).
EXTERN_C_BEGIN
// 0 when the segment was consumed; 1 when the caller must answer with a
// reset (a SYN in the window) and still owns the segment.
int tcp_rcv_established(struct sock *sk, struct skbuff *skb, const struct tcphdr *th, unsigned int len);
// Parses the options of the segment whose TCP header is skb's transport header.
void tcp_parse_options(struct skbuff *skb, struct tcp_rx_options *opt, int established);
// 0 when the header carries no options, else 1 (parsed).
int tcp_parse_options_fast(struct skbuff *skb, const struct tcphdr *th, struct tcp_connection *tp);
// The completed checksum: 0 when good.
u16 tcp_csum_verify(struct sock *sk, struct skbuff *skb);
// True when the current segment's timestamp fails PAWS (stamp_seen set by the parse).
bool tcp_paws_discard(struct sock *sk, const struct skbuff *skb);
// Stores seg_tsval as peer_stamp when it is not older, or the old one is past 24 days.
void tcp_peer_stamp_update(struct tcp_connection *tp, u32 seq);
void tcp_reset_received(struct sock *sk);
void tcp_dupack_send(struct sock *sk, struct skbuff *skb);
void tcp_ack_decide(struct sock *sk, int ofo_possible);
// After an accepted ACK: push what may go, then the write-space check.
void tcp_data_send_check(struct sock *sk);
// An ACK scheduled by the segment is sent or delayed.
void tcp_ack_check(struct sock *sk);
// Turns header prediction on when nothing forbids it.
void tcp_fast_path_check(struct sock *sk);

// Consumes the segment (queued, handed to the reader or freed).
void tcp_data_enqueue(struct sock *sk, struct skbuff *skb);
void tcp_fin(struct skbuff *skb, struct sock *sk, const struct tcphdr *th);
// Before tcp_data_enqueue, with the segment's header still in place.
void tcp_urgent_input(struct sock *sk, struct skbuff *skb, const struct tcphdr *th);
void tcp_dsack_record(struct sock *sk, u32 start, u32 end);
void tcp_dsack_widen(struct sock *sk, u32 start, u32 end);
// 0 when a buffer of size may be charged to the receive side, -1 when refused.
int tcp_rcv_mem_admit(struct sock *sk, unsigned int size);
// 0 when memory is back within the receive buffer, -1 when data must be dropped.
int tcp_rcv_prune(struct sock *sk);
void tcp_rcv_collapse(struct sock *sk, struct packet_queue *queue, struct skbuff *first, struct skbuff *stop,
		      u32 start, u32 end);
// 1 when the out-of-order queue held something and was emptied.
int tcp_ofo_purge(struct sock *sk);

// The window a byte count of buffer memory is worth (tcp_adv_win_scale).
int tcp_window_of(int bytes);
// Of the socket's receive buffer: the window its free part and its whole are worth.
int tcp_space_free(const struct sock *sk);
int tcp_space_full(const struct sock *sk);
void tcp_data_arrived(struct sock *sk, struct skbuff *skb);
void tcp_quickack_add(struct sock *sk);
void tcp_quickack_enter(struct sock *sk);
void tcp_rcv_rtt_sample(struct sock *sk, u32 sample, int win_dep);
void tcp_rcv_buffer_tune(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);
void tcp_buffers_init(struct sock *sk);
EXTERN_C_END

// ACK side: ACK processing, RTT and timeout, the SACK scoreboard, loss
// recovery, undo, F-RTO and the ECN reaction.
// What one ACK showed, built up while it is processed.
enum {
	TCP_ACKF_DATA = 0x0001,             // the segment carries data
	TCP_ACKF_WINDOW = 0x0002,           // the send window was updated
	TCP_ACKF_NEW_DATA = 0x0004,         // new data acknowledged
	TCP_ACKF_RETRANS_ACKED = 0x0008,    // retransmitted data acknowledged
	TCP_ACKF_SYN_ACKED = 0x0010,
	TCP_ACKF_NEW_SACKED = 0x0020,
	TCP_ACKF_ECE = 0x0040,
	TCP_ACKF_LOST_ABOVE = 0x0080,       // a SACK block above the recovery point
	TCP_ACKF_SLOW_PATH = 0x0100,
	TCP_ACKF_ORIG_ONLY_SACKED = 0x0200, // only segments sent once were SACKed
	TCP_ACKF_UNA_ADVANCED = 0x0400,
	TCP_ACKF_DSACK = 0x0800,
	TCP_ACKF_LATER_RETRANS_ACKED = 0x1000, // a retransmission other than the first
	TCP_ACKF_RENEGED = 0x2000,          // the peer dropped data it had SACKed
	TCP_ACKF_ACKED = 0x0014,
	TCP_ACKF_NOT_DUP = 0x0017,
	TCP_ACKF_CONG_ALERT = 0x0060,
	TCP_ACKF_FORWARD = 0x0034,
	TCP_ACKF_ANY_PROGRESS = 0x0434,
};
// Set when acknowledged send buffers were freed; the write-space check clears it.
enum { SOCK_QUEUE_SHRUNK = 14 };

EXTERN_C_BEGIN
// 0 when the ACK was ignored (beyond send_next or older than send_unacked),
// 1 otherwise; flag is 0, TCP_ACKF_DATA or TCP_ACKF_SLOW_PATH. The segment
// stays the caller's.
int tcp_ack_process(struct sock *sk, struct skbuff *skb, int flag);
void tcp_rtt_sample(struct sock *sk, long sample);
void tcp_rtt_from_timestamp(struct sock *sk);
u32 tcp_rto_floor(const struct sock *sk);
// conn_rto from the estimator, at most TCP_RTO_MAX.
void tcp_rto_recompute(struct sock *sk);
void tcp_cong_avoid_call(struct sock *sk, u32 ack, u32 in_flight);
u32 tcp_initial_cwnd(const struct tcp_connection *tp, const struct dst *dst);
void tcp_cwnd_app_limited(struct sock *sk);
void tcp_write_space_check(struct sock *sk);
// ssthresh in CWR or Recovery, else max(ssthresh, 3/4 cwnd).
u32 tcp_current_ssthresh(const struct sock *sk);

// The SACK scoreboard; the ACK's SACK option is at TCP_SKB_CB(ack)->sacked.
int tcp_sack_tag_queue(struct sock *sk, struct skbuff *ack, u32 prior_snd_una);
void tcp_mark_lost_from_head(struct sock *sk, int count);
void tcp_reordering_raise(struct sock *sk, int metric, int from_stamps);
void tcp_fack_off(struct tcp_connection *tp);
void tcp_reno_dupack_count(struct sock *sk);
int tcp_reno_sacked_limit(struct tcp_connection *tp);
void tcp_reno_reorder_check(struct sock *sk, int addend);
void tcp_retrans_hint_check(struct tcp_connection *tp, const struct skbuff *skb);
// Segments a queued buffer stands for.
static inline u32 tcp_segs(const struct skbuff *skb) { return skb_info(skb)->seg_count; }

// The congestion state machine.
void tcp_cc_state_set(struct sock *sk, u8 state);
void tcp_recovery_step(struct sock *sk, int acked, int flag);
void tcp_enter_cwr_state(struct sock *sk, int recompute);
void tcp_enter_cwr_keep(struct sock *sk);
// how 0: the retransmission timer; 1: SACK reneging.
void tcp_enter_loss_state(struct sock *sk, int how);
int tcp_frto_usable(struct sock *sk);
void tcp_frto_start(struct sock *sk);
int tcp_frto_step(struct sock *sk, int flag);
void tcp_keep_open_or_alert(struct sock *sk);
void tcp_cwnd_rate_halve(struct sock *sk, int flag);
void tcp_undo_reduction(struct sock *sk, int restore);
int tcp_undo_after_recovery(struct sock *sk);
void tcp_undo_by_dsack(struct sock *sk);
// Clears the four write-queue hints.
static inline void tcp_hints_clear(struct tcp_connection *tp)
{
	tp->lost_hint = tp->scoreboard_hint = tp->retransmit_hint = tp->forward_hint = nullptr;
}
EXTERN_C_END

// Sending: segment output, retransmission and control segments, timers
struct dst;
// The options one outgoing segment carries.
struct tcp_tx_options {
	u8 options;    // TCP_TXOPT_*
	u8 ws;         // window scale to offer; 0: none
	u8 num_sack_blocks;
	u16 mss;       // 0: none
	u32 tsval, tsecr;
};
enum { TCP_TXOPT_SACK_ADVERTISE = 0x01, TCP_TXOPT_TS = 0x02, TCP_TXOPT_MD5 = 0x04 };
#define TCP_HEADER_ROOM 160
#define TCP_TIMESTAMP_OPT_BYTES 12
#define TCP_RESOURCE_PROBE_INTERVAL 500
#define TCP_KEEPALIVE_BUSY_RETRY 50
#define TCP_ORPHAN_ALIVE_RETRIES 8

// The write queue: sent buffers from the head, unsent ones from the send head.
static inline struct skbuff *tcp_write_queue_head(const struct sock *sk) { return skb_queue_first(&sk->send_queue); }
static inline struct skbuff *tcp_write_queue_tail(const struct sock *sk)
{
	return skb_queue_empty(&sk->send_queue) ? nullptr : sk->send_queue.prev;
}
static inline struct skbuff *tcp_write_queue_next(const struct sock *sk, const struct skbuff *skb)
{
	return skb->next == (const struct skbuff *)&sk->send_queue ? nullptr : skb->next;
}
static inline struct skbuff *tcp_send_head(const struct sock *sk) { return sk->send_head; }
static inline bool tcp_skb_is_last(const struct sock *sk, const struct skbuff *skb)
{
	return skb->next == (const struct skbuff *)&sk->send_queue;
}
// Segment count and size of a buffer.
static inline int tcp_skb_pcount(const struct skbuff *skb) { return skb_info(skb)->seg_count; }
static inline int tcp_skb_mss(const struct skbuff *skb) { return skb_info(skb)->seg_size; }

EXTERN_C_BEGIN
// Tunables of the sending side.
extern int sysctl_tcp_retries1, sysctl_tcp_retries2, sysctl_tcp_orphan_retries, sysctl_tcp_retrans_collapse;
extern int sysctl_tcp_workaround_signed_windows, sysctl_tcp_slow_start_after_idle, sysctl_tcp_mtu_probing;
extern int sysctl_tcp_base_mss;

// Arms the transmit timer (ICSK_TIME_RETRANS or ICSK_TIME_PROBE0) or the
// delayed-ACK timer (ICSK_TIME_DACK) for now + when, at most max_when.
void tcp_reset_xmit_timer(struct sock *sk, int what, unsigned long when, unsigned long max_when);
void tcp_clear_xmit_timer(struct sock *sk, int what);

// Builds the header and options of a queued buffer and hands it (a clone
// when clone_it) to the family's queue_xmit. 0 or a negated error; local
// congestion enters CWR and gives 0. Without clone_it the buffer is consumed.
int tcp_send_segment(struct sock *sk, struct skbuff *skb, int clone_it, gfp_t gfp_mask);
void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
			       u8 *rcv_wscale);
// The window the receive buffer offers now, before the rule against
// shrinking what was offered; gives up quick ACKs when the buffer runs short.
u32 tcp_window_offer(struct sock *sk);
// The window field of the next segment (already shifted by the scale).
u16 tcp_select_window(struct sock *sk);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_send_mss_now(struct sock *sk, int large_allowed);
void tcp_push_send_queue(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_head(struct sock *sk, unsigned int mss_now);
int tcp_head_sendable(struct sock *sk);
int tcp_mss_for_mtu(struct sock *sk, int pmtu);
int tcp_mtu_for_mss(struct sock *sk, int mss);
// Splits a queued buffer at len; 0 or -12.
int tcp_split_queued(struct sock *sk, struct skbuff *skb, u32 len, unsigned int mss_now);
// Drops len acknowledged bytes from the front of a queued buffer; 0 or -12.
int tcp_trim_acked(struct sock *sk, struct skbuff *skb, u32 len);
// Sets the segment count and size of a buffer for an MSS.
void tcp_set_skb_segs(struct sock *sk, struct skbuff *skb, unsigned int mss_now);
// A SYN-ACK for a request, checksum not yet filled; none when out of memory.
struct skbuff *tcp_make_synack(struct sock *sk, struct dst *dst, struct request_sock *req);
struct skbuff *tcp_tso_segment(struct skbuff *skb, int features);

int tcp_retransmit_segment(struct sock *sk, struct skbuff *skb);
void tcp_retransmit_queue_walk(struct sock *sk);
void tcp_simple_retransmit(struct sock *sk);
// A bare ACK now; a delayed one.
void tcp_ack_now(struct sock *sk);
void tcp_ack_later(struct sock *sk);
int tcp_wakeup_probe(struct sock *sk);
void tcp_zero_window_probe(struct sock *sk);
void tcp_abort_reset(struct sock *sk, gfp_t priority);
// User context only: may sleep for memory.
void tcp_queue_fin(struct sock *sk);
int tcp_connect(struct sock *sk);
int tcp_send_synack(struct sock *sk);

void tcp_init_xmit_timers(struct sock *sk);
void tcp_keepalive_switch(struct sock *sk, int on);
void tcp_transmit_timer(unsigned long data);
void tcp_ack_timer(unsigned long data);
void tcp_socket_timer(unsigned long data);
EXTERN_C_END

// Socket calls: send, receive, options, close, ioctl and poll
struct kiocb;
struct msghdr;
struct page;
struct socket;
struct file;
struct pipe_inode_info;
struct poll_table_struct;
struct tcp_conn_info;
int tcp_sendmsg(struct kiocb *iocb, struct socket *sock, struct msghdr *msg, size_t size);
ssize_t tcp_sendpage(struct socket *sock, struct page *page, int offset, size_t size, int flags);
// A send buffer with exactly size bytes of linear room behind the headers.
struct skbuff *tcp_send_buf_alloc(struct sock *sk, int size, gfp_t gfp);
int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
		int *addr_len);
// What tcp_read_sock hands its actor: bytes still wanted, and the actor's own.
struct tcp_read_desc {
	size_t count;
	void *target;
	unsigned int flags;
};
// Bytes of the segment the actor used, or a negated error.
typedef int (*tcp_read_actor_t)(struct tcp_read_desc *desc, struct skbuff *skb, unsigned int offset, size_t len);
int tcp_read_sock(struct sock *sk, struct tcp_read_desc *desc, tcp_read_actor_t actor);
int tcp_splice_actor(struct tcp_read_desc *desc, struct skbuff *skb, unsigned int offset, size_t len);
ssize_t tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			unsigned int flags);
// Runs the segments queued for a blocked reader through the backlog handler.
void tcp_prequeue_run(struct sock *sk);
// After the reader consumed copied bytes: sends an ACK now when one is due.
void tcp_rbuf_cleanup(struct sock *sk, int copied);
int tcp_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len);
int tcp_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
int compat_tcp_setsockopt(struct sock *sk, int level, int name, user_in<char> value, int len);
int compat_tcp_getsockopt(struct sock *sk, int level, int name, user_inout<char> value, user_inout<int> len);
void tcp_get_info(struct sock *sk, struct tcp_conn_info *info);
// Moves to the state a close leads to; non-zero when a FIN is due.
int tcp_close_transition(struct sock *sk);
void tcp_close(struct sock *sk, long timeout);
void tcp_shutdown(struct sock *sk, int how);
int tcp_disconnect(struct sock *sk, int flags);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);

// Non-established states, the active open, ICMP errors, peer stamps, /proc/net/tcp
struct seq_file;
struct seq_operations;
struct file_operations;
EXTERN_C_BEGIN
// 0: consumed or queued; 1: the caller answers with a reset and still owns skb.
int tcp_rcv_state_process(struct sock *sk, struct skbuff *skb, struct tcphdr *th, unsigned int len);
// Takes what the route remembers of the path, at establishment.
void tcp_metrics_load(struct sock *sk);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
// The protocol's err_handler: skb's data is the quoted IPv4 header, info the next-hop MTU.
void tcp_v4_icmp_error(struct skbuff *skb, u32 info);
// Keeps the connection's last peer stamp in its peer record; 1 when there was a record.
int tcp_v4_remember_stamp(struct sock *sk);
// tcp_tw_ops' unique operation: 1, with a reference on tw, when sk may take over tw's pair.
int tcp_twsk_unique(struct sock *sk, struct inet_timewait_sock *tw);
// /proc/net/tcp of one family.
struct tcp_proc_family {
	const char *name; // "tcp"
	u16 family;
	const struct file_operations *fops; // filled at registration
	const struct seq_operations *seq_ops;
	int (*show)(struct seq_file *seq, void *v);
};
[[nodiscard]] int tcp_proc_register(struct net_namespace *net, struct tcp_proc_family *afinfo);
void tcp_proc_unregister(struct net_namespace *net, struct tcp_proc_family *afinfo);
[[nodiscard]] int tcp4_proc_net_create(struct net_namespace *net);
void tcp4_proc_net_remove(struct net_namespace *net);
EXTERN_C_END

// TCP over IPv4: the protocol's records, the receive entry, the passive
// open, replies for segments without a socket, the control sockets.
struct dst;
struct inet_protocol;
struct net_namespace;
extern struct transport_protocol tcp_prot;
extern const struct inet_protocol tcp_inet_protocol; // protocol 6, added by inet_init
extern const struct connection_af_ops ipv4_specific;
extern struct request_kind_ops tcp_v4_request_ops;
// The packet's network header is IPv4, its data the TCP header; always 0,
// the packet is consumed.
int tcp_v4_receive(struct skbuff *skb);
// A segment for a socket its caller holds locked; 0, the packet is consumed.
int tcp_v4_do_rcv(struct sock *sk, struct skbuff *skb);
// A SYN on a listener; always 0 (the SYN is never kept by the caller).
int tcp_v4_conn_request(struct sock *sk, struct skbuff *skb);
// The child of a completed request, hashed and holding the listener's
// port, or none (counted as a listen drop).
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct skbuff *skb, struct request_sock *req, struct dst *dst);
void tcp_v4_send_check(struct sock *sk, int len, struct skbuff *skb);
int tcp_v4_gso_check(struct skbuff *skb);
// Replies through the namespace's control socket; the packet stays the caller's.
void tcp_v4_reset_reply(struct sock *sk, struct skbuff *skb);
void tcp_v4_ack_reply(struct skbuff *skb, u32 seq, u32 ack, u32 win, u32 ts_echo, int oif);
// 0 when the SYN-ACK went out, -1 without a route, else the send's error.
int tcp_v4_synack_emit(struct sock *sk, struct request_sock *req, struct dst *dst);
int tcp_v4_synack_resend(struct sock *sk, struct request_sock *req);
void tcp_v4_request_ack(struct skbuff *skb, struct request_sock *req);
void tcp_v4_request_free(struct request_sock *req);
int tcp_v4_sock_init(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_v4_ctl_init(void);
// The namespace's sender of resets and socketless ACKs.
struct sock *tcp_v4_control_sock(struct net_namespace *net);
extern int sysctl_tcp_tw_reuse;
EXTERN_C_END
