#pragma once
// The block tracer's record layouts and the rules that pick and label a
// record, apart from the tracer so that host tests can check them.
#include <quarn/compiler.h>
#include <quarn/types.h>

constexpr u32 BLK_TRACE_MAGIC = 0x65617407; // format version 7 in the low byte
constexpr int BLK_TRACE_MSG_MAX = 128;

enum { BLK_TRACE_SETUP = 1, BLK_TRACE_RUNNING = 2, BLK_TRACE_STOPPED = 3 };

// Categories, in the high half of the action word.
enum : u32 {
	BLK_TC_READ = 0x0001,
	BLK_TC_WRITE = 0x0002,
	BLK_TC_BARRIER = 0x0004,
	BLK_TC_SYNC = 0x0008,
	BLK_TC_QUEUE = 0x0010,
	BLK_TC_REQUEUE = 0x0020,
	BLK_TC_ISSUE = 0x0040,
	BLK_TC_COMPLETE = 0x0080,
	BLK_TC_FS = 0x0100,
	BLK_TC_PC = 0x0200,
	BLK_TC_NOTIFY = 0x0400,
	BLK_TC_AHEAD = 0x0800,
	BLK_TC_META = 0x1000,
};

// Notes: the process, a wall-clock stamp, a message.
constexpr u32 BLK_TN_PROCESS = BLK_TC_NOTIFY << 16 | 0;
constexpr u32 BLK_TN_TIMESTAMP = BLK_TC_NOTIFY << 16 | 1;
constexpr u32 BLK_TN_MESSAGE = BLK_TC_NOTIFY << 16 | 2;

struct trace_record {
	u32 magic;
	u32 sequence;
	u64 time;
	u64 sector;
	u32 bytes;
	u32 action;
	u32 pid;
	u32 device;
	u32 cpu;
	u16 error;
	u16 pdu_len;
};
static_assert(sizeof(struct trace_record) == 48);

struct trace_setup_request {
	char name[32];
	u16 act_mask;
	u32 buf_size;
	u32 buf_nr;
	u64 start_lba;
	u64 end_lba;
	u32 pid;
};
static_assert(sizeof(struct trace_setup_request) == 72);
static_assert(__builtin_offsetof(struct trace_setup_request, buf_size) == 36);
static_assert(__builtin_offsetof(struct trace_setup_request, start_lba) == 48);
static_assert(__builtin_offsetof(struct trace_setup_request, pid) == 64);

// i386 aligns the 8-byte fields to 4.
struct trace_setup_request_32 {
	char name[32];
	u16 act_mask;
	u32 buf_size __attribute__((aligned(4)));
	u32 buf_nr __attribute__((aligned(4)));
	u64 start_lba __attribute__((aligned(4)));
	u64 end_lba __attribute__((aligned(4)));
	u32 pid __attribute__((aligned(4)));
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct trace_setup_request_32) == 64);
static_assert(__builtin_offsetof(struct trace_setup_request_32, buf_size) == 36);
static_assert(__builtin_offsetof(struct trace_setup_request_32, start_lba) == 44);
static_assert(__builtin_offsetof(struct trace_setup_request_32, pid) == 60);


// The action number with the category its call adds.
constexpr u32 blk_trace_action_word(int action)
{
	constexpr u32 category[16] = {0,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_REQUEUE,
				      BLK_TC_ISSUE,
				      BLK_TC_COMPLETE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      BLK_TC_QUEUE,
				      0,
				      0,
				      BLK_TC_QUEUE};
	return (u32)action | (action >= 0 && action < 16 ? category[action] : 0) << 16;
}

// Categories from a bio's or request's read/write flags: bit 0 write (else
// read), 1 read-ahead, 2 barrier, 4 synchronous, 5 metadata.
constexpr u32 blk_trace_rw_categories(unsigned long rw)
{
	u32 c = rw & 1 ? BLK_TC_WRITE : BLK_TC_READ;
	if (rw & 2)
		c |= BLK_TC_AHEAD;
	if (rw & 4)
		c |= BLK_TC_BARRIER;
	if (rw & 16)
		c |= BLK_TC_SYNC;
	if (rw & 32)
		c |= BLK_TC_META;
	return c << 16;
}

// Whether a record passes the tracer's category, range and process filters.
constexpr bool blk_trace_wanted(u16 mask, u64 first, u64 last, u32 only_pid, u32 action, u64 sector, u32 pid)
{
	if (!(((u32)mask << 16) & action))
		return false;
	if (sector < first || sector > last)
		return false;
	return !only_pid || only_pid == pid;
}

EXTERN_C_BEGIN
struct block_device;
// The trace ioctls of a block device.
int blk_trace_ctl(struct block_device *bdev, unsigned int cmd, void *arg);
struct request_queue;
struct relay_channel;
// The relay channel of the queue's tracer, or null.
struct relay_channel *blk_trace_channel(struct request_queue *q);
EXTERN_C_END
