#pragma once
// I/O requests handed to a file's aio methods. The synchronous wrappers
// build one on their stack and wait for it; the queued requests of a
// context complete into a ring mapped into the submitter's space.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/wait.h>
#include <quarn/uio.h>
#include <quarn/fs.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/workqueue.h>
#include <quarn/aio_abi.h>
#include <quarn/err.h>
#include <quarn/user_ptr.h>

struct file;
struct kioctx;
struct io_event;
struct iocb;
struct mm_struct;
struct page;
struct timespec;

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
	// Called with a reference of its own, which it drops with aio_put_req.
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

// A context's ring: the pages stay pinned while the context lives.
#define AIO_RING_PAGES 8
// One context asks for fewer events than this.
#define AIO_MAX_EVENTS 1118482u

struct aio_ring_info {
	unsigned long mmap_base;
	unsigned long mmap_size;
	struct page **ring_pages;
	spinlock_t ring_lock; // the head
	long nr_pages;
	unsigned int nr; // slots, as set up: never read back from the ring
	unsigned int tail;
	struct page *internal_pages[AIO_RING_PAGES];
};

struct kioctx {
	atomic_t users;
	int dead;
	struct mm_struct *mm; // a counted reference (mm_count)
	unsigned long user_id; // the ring's user address
	struct kioctx *next;
	wait_queue_head_t wait;
	spinlock_t ctx_lock; // interrupts off: completions come from interrupts
	int reqs_active;
	struct list_head active_reqs;
	struct list_head run_list;
	unsigned int max_reqs;
	struct aio_ring_info ring_info;
	struct delayed_work wq;
};

static inline bool is_sync_kiocb(const struct kiocb *iocb) { return iocb->key == KIOCB_SYNC_KEY; }

EXTERN_C_BEGIN
void init_sync_kiocb(struct kiocb *iocb, struct file *file);
// Sleeps until the request completes; its result.
ssize_t wait_on_sync_kiocb(struct kiocb *iocb);
// 1 when the request is finished with (a synchronous one always).
int aio_complete(struct kiocb *iocb, long res, long res2);
void kick_iocb(struct kiocb *iocb);
// Drops one reference; 1 when that freed the request.
int aio_put_req(struct kiocb *iocb);
// Ends every context of a space whose last user is gone.
void exit_aio(struct mm_struct *mm);

// The calls and their parts the 32-bit layer uses.
[[nodiscard]] struct kioctx *aio_ctx_lookup(unsigned long ctx_id);
void aio_ctx_get(struct kioctx *ctx);
void aio_put_ctx(struct kioctx *ctx);
// One user request, already copied in; user_iocb is where it came from.
[[nodiscard]] int aio_submit_one(struct kioctx *ctx, user_out<struct iocb> user_iocb, const struct iocb *iocb);
// A context of nr_events for the current space: the context or an error
// pointer.
[[nodiscard]] struct kioctx *aio_ctx_setup(unsigned int nr_events);
void aio_ctx_destroy(struct kioctx *ctx);
// Reaps between min_nr and nr events into events: the count or an error.
[[nodiscard]] long aio_read_events(struct kioctx *ctx, long min_nr, long nr, user_out<struct io_event> events,
				   user_in<struct timespec> timeout);

[[nodiscard]] int aio_cache_setup(void);

// The "aio-nr" and "aio-max-nr" rows of /proc/sys/fs.
extern unsigned long aio_nr;
extern unsigned long aio_max_nr;
EXTERN_C_END

// A context set up with its id stored at where, as wide as where's
// element: 0 or the error. A context whose id cannot be stored is
// destroyed again.
template <typename Id, user_dir dir>
	requires(dir != user_dir::in)
[[nodiscard]] long aio_ctx_setup_store(unsigned int nr_events, user_ptr<Id, dir> where)
{
	struct kioctx *ctx = aio_ctx_setup(nr_events);
	if (IS_ERR(ctx))
		return PTR_ERR(ctx);
	const Id id = (Id)ctx->user_id;
	if (int err = copy_to(where, &id); err) {
		aio_ctx_get(ctx); // the reference a lookup would hold
		aio_ctx_destroy(ctx);
		return err;
	}
	return 0;
}
