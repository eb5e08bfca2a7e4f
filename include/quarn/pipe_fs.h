#pragma once
// Pipes: a ring of page buffers with a reading and a writing end. Anonymous
// pipes live on the internal pipefs, FIFOs on ordinary filesystems; splice
// moves pages through the same ring.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/fs.h>
#include <quarn/poll.h>

struct page;
struct file;
struct inode;
struct fasync_struct;
struct poll_table_struct;
struct iovec;
struct kiocb;
struct pipe_inode_info;

// The ring's slots; indices wrap with PIPE_BUFFERS - 1.
#define PIPE_BUFFERS 16
// Writes up to this size land in one slot and never interleave.
#define PIPE_BUF 4096
#define PIPEFS_MAGIC 0x50495045

// pipe_buffer.flags
#define PIPE_BUF_FLAG_LRU 0x1 // a page-cache page: back to the LRU if stolen
#define PIPE_BUF_FLAG_ATOMIC 0x2 // mapped with faults disabled
#define PIPE_BUF_FLAG_GIFT 0x4 // given by vmsplice: may be moved, not copied
#define PIPE_BUF_FLAG_NO_MERGE 0x8 // a page shared by tee: no write appends into it

struct pipe_buffer {
	struct page *page;
	u32 offset, length;
	const struct pipe_buf_operations *ops; // none: an empty slot
	u32 flags;
	unsigned long private_; // the owner's
};

struct pipe_buf_operations {
	int can_merge; // a write may append into the page
	void *(*map)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic);
	void (*unmap)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr);
	int (*confirm)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	void (*release)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
	int (*steal)(struct pipe_inode_info *pipe, struct pipe_buffer *buf); // 0 taken, 1 refused
	void (*get)(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
};

// All of it under the owning inode's mutex (none for a task's splice
// pipe, which only its task touches); poll reads the counts without it.
struct pipe_inode_info {
	struct wait_queue_head wait; // readers, writers and FIFO openers
	u32 buffer_count;
	u32 first_buffer;
	struct page *spare_page; // kept for the next write
	u32 readers, writers;
	u32 waiting_writers; // asleep for want of a slot
	u32 reader_opens, writer_opens; // every open of each kind, from 1
	struct fasync_struct *async_readers, *async_writers;
	struct inode *inode;
	struct pipe_buffer slots[PIPE_BUFFERS];
};

// Ring arithmetic: the slot n places after the first occupied one.
static inline u32 pipe_slot(u32 first, u32 n) { return (first + n) & (PIPE_BUFFERS - 1); }
// Whether a write of total bytes tops up the last slot rather than taking
// a new one: its head part (total mod a page) must fit behind the data.
static inline bool pipe_head_merges(u32 offset, u32 length, size_t total)
{
	size_t head = total & (PIPE_BUF - 1);
	return head && offset + length + head <= PIPE_BUF;
}

// Empties a slot: marked empty first, then its page let go.
static inline void pipe_slot_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = nullptr;
	ops->release(pipe, buf);
}

// What poll reports for a pipe file of mode f_mode (FILE_MODE_READ and
// FILE_MODE_WRITE bits) and version f_version, from the counts.
static inline unsigned int pipe_ready_mask(u32 buffer_count, u32 readers, u32 writers, u32 writer_opens,
					   unsigned int f_mode, u64 version)
{
	unsigned int mask = 0;
	if (f_mode & FILE_MODE_READ) {
		if (buffer_count)
			mask |= POLLIN | POLLRDNORM;
		if (!writers && version != writer_opens)
			mask |= POLLHUP;
	}
	if (f_mode & FILE_MODE_WRITE) {
		if (buffer_count < PIPE_BUFFERS)
			mask |= POLLOUT | POLLWRNORM;
		if (!readers)
			mask |= POLLERR;
	}
	return mask;
}

EXTERN_C_BEGIN
extern const struct file_operations pipe_read_fops, pipe_write_fops, pipe_rdwr_fops;
extern const struct pipe_buf_operations pipe_anon_buf_ops;

struct pipe_inode_info *pipe_info_alloc(struct inode *inode);
void pipe_info_free(struct pipe_inode_info *pipe);
void pipe_info_detach(struct inode *inode);
// The only wait on a pipe: drops the inode mutex while asleep. Callers
// re-check everything afterwards.
void pipe_sleep(struct pipe_inode_info *pipe);
// Wakes the readers and signals their owners, after a barrier that orders
// the new data before the test for sleepers.
void pipe_wake_readers(struct pipe_inode_info *pipe);
// A writer facing a full ring: 0 once it slept (the caller re-checks), or
// -EAGAIN or -ERESTARTSYS when it must not wait. Readers hear first of what
// *added says was added since their last wake-up.
int pipe_wait_for_room(struct pipe_inode_info *pipe, bool nonblock, bool *added);

// The generic buffer operations that splice's kinds reuse.
void *pipe_buf_map_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf, int atomic);
void pipe_buf_unmap_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf, void *addr);
int pipe_buf_confirm_noop(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int pipe_buf_steal_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void pipe_buf_get_page(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

ssize_t pipe_read_iov(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
ssize_t pipe_write_iov(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos);
long pipe_fionread_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

// The two ends of a new anonymous pipe, for pipe(2) and kernel helpers:
// files or error pointers.
struct file *pipe_write_end_create(int flags);
struct file *pipe_read_end_create(struct file *write_file, int flags);
void pipe_write_end_free(struct file *file);
// Read then write descriptor into fd; flags O_CLOEXEC and O_NONBLOCK.
[[nodiscard]] int pipe_create_fds(int *fd, int flags);
[[nodiscard]] int pipe_create_fds_default(int *fd);

[[nodiscard]] int pipe_fs_init(void);
EXTERN_C_END
