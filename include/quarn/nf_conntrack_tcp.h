#pragma once
// The TCP tracker's per-connection state: a window model per direction.
#include <quarn/types.h>

enum conntrack_tcp_states {
	TCP_CONNTRACK_NONE,
	TCP_CONNTRACK_SYN_SENT,
	TCP_CONNTRACK_SYN_RECV,
	TCP_CONNTRACK_ESTABLISHED,
	TCP_CONNTRACK_FIN_WAIT,
	TCP_CONNTRACK_CLOSE_WAIT,
	TCP_CONNTRACK_LAST_ACK,
	TCP_CONNTRACK_TIME_WAIT,
	TCP_CONNTRACK_CLOSE,
	TCP_CONNTRACK_LISTEN,
	TCP_CONNTRACK_MAX,
	TCP_CONNTRACK_IGNORE,
};

// conntrack_tcp_window.flags
#define CT_TCP_FLAG_WINDOW_SCALE 0x01
#define CT_TCP_FLAG_SACK_PERM 0x02
#define CT_TCP_FLAG_CLOSE_INIT 0x04
#define CT_TCP_FLAG_BE_LIBERAL 0x08
#define CT_TCP_FLAG_DATA_UNACKNOWLEDGED 0x10

// One direction, as its sender sees it.
struct conntrack_tcp_window {
	u32 end;     // highest segment end sent
	u32 max_end; // highest sequence number the peer's window allows
	u32 max_win; // largest window advertised, at least 1
	u8 scale;    // window-scale shift, at most 14
	u8 flags;
};

struct conntrack_tcp_state {
	struct conntrack_tcp_window windows[2];
	u8 state;
	u8 prev_dir;
	u8 retransmits;
	u8 prev_index;
	u32 prev_seq;
	u32 prev_ack;
	u32 prev_end;
	u16 prev_win;
};
