#pragma once
// I/O requests handed to a file's aio methods. The synchronous wrappers
// build one on their stack and wait for it; queued requests of a context
// come with asynchronous I/O.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/wait.h>
#include <quarn/uio.h>
#include <quarn/fs.h>

struct file;
struct kioctx;
struct io_event;

// Marks a kiocb that its submitter waits for in place.
#define KIOCB_SYNC_KEY 0xFFFFFFFFu

// state_bits
#define KIF_LOCKED 0
#define KIF_KICKED 1
#define KIF_CANCELLED 2

struct kiocb {
	struct list_head run_link;
	unsigned long state_bits;
	int users;
	u32 key; // 0 for queued requests, KIOCB_SYNC_KEY for a waiting submitter
	struct file *file;
	struct kioctx *ctx; // none for a synchronous kiocb
	int (*cancel)(struct kiocb *iocb, struct io_event *event);
	ssize_t (*retry)(struct kiocb *iocb);
	void (*destructor)(struct kiocb *iocb);
	void *owner; // the user's iocb, or the waiting task
	u64 user_data; // for a synchronous kiocb, the final result
	wait_queue_t wait_entry;
	s64 position;
	void *fs_private;
	u16 opcode;
	unsigned long nbytes;
	char *user_buffer;
	unsigned long bytes_left;
	struct iovec inline_vec;
	struct iovec *iovec;
	unsigned long nr_segs;
	unsigned long cur_seg;
	struct list_head ctx_link;
	struct file *eventfd;
};

static inline bool is_sync_kiocb(const struct kiocb *iocb) { return iocb->key == KIOCB_SYNC_KEY; }

EXTERN_C_BEGIN
void init_sync_kiocb(struct kiocb *iocb, struct file *file);
// Sleeps until the request completes; its result.
ssize_t wait_on_sync_kiocb(struct kiocb *iocb);
// 1 when the request is finished with (a synchronous one always).
int aio_complete(struct kiocb *iocb, long res, long res2);
void kick_iocb(struct kiocb *iocb);
EXTERN_C_END
