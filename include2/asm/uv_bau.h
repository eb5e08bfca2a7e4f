#pragma once
// The records the UV hub's broadcast unit shares with the kernel: its
// activation descriptors, its payload queues and their bookkeeping.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/percpu.h>

#define UV_DISTRIBUTION_SIZE 256
#define UV_ITEMS_PER_DESCRIPTOR 8
#define UV_ACTIVATION_DESCRIPTOR_SIZE 32
#define UV_CPUS_PER_ACT_STATUS 32
#define DEST_Q_SIZE 17
#define UV_DESC_BASE_PNODE_SHIFT 49
#define UV_PAYLOADQ_PNODE_SHIFT 49
#define UV_PTC_BASENAME "sgi_uv/ptc_statistics"
#define TLB_FLUSH_ALL (~0ul)

// A descriptor's activation status, two bits per processor of the blade.
#define DESC_STATUS_IDLE 0
#define DESC_STATUS_ACTIVE 1
#define DESC_STATUS_DESTINATION_TIMEOUT 2
#define DESC_STATUS_SOURCE_TIMEOUT 3

struct bau_msg_payload {
	u64 address;
	u16 sending_cpu;
	u16 acknowledge_count;
	u32 reserved;
};

// Header bits: 0-5 destination sub-node, 6-20 base destination node,
// 21-28 command, 58 replied-to, 89 software-acknowledge flag, 101
// interrupt both sockets.
struct bau_desc {
	u64 distribution[UV_DISTRIBUTION_SIZE / 64]; // bit b: blade b is a target
	u64 header_lo, header_hi;
	struct bau_msg_payload payload;
};
static_assert(sizeof(struct bau_desc) == 64);

struct bau_payload_queue_entry {
	u64 address; // TLB_FLUSH_ALL for every entry
	u16 sending_cpu;
	u16 acknowledge_count;
	u8 replied_to; // bit 0
	u8 reserved1[2];
	u8 sw_ack_vector; // set by the hub: bit s is acknowledge resource s
	u8 reserved2[4];
	s32 number_of_cpus;
	u8 reserved3[8];
};
static_assert(sizeof(struct bau_payload_queue_entry) == 32);
static_assert(__builtin_offsetof(struct bau_payload_queue_entry, replied_to) == 12);
static_assert(__builtin_offsetof(struct bau_payload_queue_entry, sw_ack_vector) == 15);
static_assert(__builtin_offsetof(struct bau_payload_queue_entry, number_of_cpus) == 20);

// The processors of the blade that have seen a queue entry.
struct bau_msg_status {
	u64 seen_by;
};

// Per blade and per processor: where its descriptors and queue are.
struct bau_control {
	struct bau_desc *descriptor_base;
	struct bau_payload_queue_entry *bau_msg_head; // next entry to examine
	struct bau_payload_queue_entry *va_queue_first;
	struct bau_payload_queue_entry *va_queue_last;
	struct bau_msg_status *msg_statuses;
};

struct ptc_stats {
	long ptc_i;	 // fell back to interrupts
	long requestor;	 // requests sent
	long requestee;	 // requests received
	long alltlb;	 // full flushes
	long onetlb;	 // single-address flushes
	long s_retry;	 // source-timeout retries
	long d_retry;	 // destination-timeout retries
	long sflush;	 // cycles sending
	long dflush;	 // cycles receiving
	long retriesok;	 // successes on retry
	long nomsg;	 // interrupts with no message
	long multmsg;	 // interrupts with several messages
	long ntargeted;	 // blades targeted
};

EXTERN_C_BEGIN
// Each processor's queue and descriptors, its counters, and the blades'
// records by blade number (only blades with memory have one).
DECLARE_PER_CPU(struct bau_control, bau_control);
DECLARE_PER_CPU(struct ptc_stats, ptcstats);
extern struct bau_control **uv_bau_table;
extern int uv_bau_table_size;
// /proc/sgi_uv/ptc_statistics, then the unit itself (start-up, in order).
int uv_bau_stats_init(void);
int uv_bau_setup(void);
EXTERN_C_END
