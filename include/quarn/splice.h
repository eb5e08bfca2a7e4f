#pragma once
// Splice: moving page references between pipes and files instead of
// copying through user memory, and the engine that feeds a pipe's buffers
// to an actor.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/pipe_fs.h>

struct file;
struct page;

// User-visible flags of splice, tee and vmsplice.
#define SPLICE_F_MOVE 0x1 // accepted; pages are always copied into a file
#define SPLICE_F_NONBLOCK 0x2 // do not wait on the pipe
#define SPLICE_F_MORE 0x4 // more data follows, for the socket
#define SPLICE_F_GIFT 0x8 // vmsplice: the user gives the pages away

// Segments vmsplice takes at most.
#define VMSPLICE_MAX_SEGMENTS 1024

// One request of the engine, on the caller's stack.
struct splice_request {
	u32 len; // what the actor may take of the current buffer
	u32 total_len; // what the whole request still wants
	u32 flags; // SPLICE_F_*
	union {
		void *user_addr;
		struct file *file;
		void *data;
	} target;
	loff_t pos; // of the target, or of the source for a direct splice
	unsigned long num_spliced;
	bool need_wakeup; // a slot was freed in a pipe with an inode
};

// Takes from one buffer: bytes taken, 0 for none, or a negated error.
typedef int (*splice_actor_t)(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd);
typedef ssize_t (*splice_direct_actor_t)(struct pipe_inode_info *pipe, struct splice_request *sd);

struct page_part {
	u32 offset, len;
	unsigned long private_;
};

// Pages for a pipe, at most a ring's worth.
struct splice_page_batch {
	struct page **pages;
	struct page_part *parts;
	u32 nr_pages; // still to insert
	u32 flags; // SPLICE_F_* of the request
	const struct pipe_buf_operations *ops; // for every new slot
	void (*release_page)(struct splice_page_batch *batch, unsigned int i); // one not inserted
};

EXTERN_C_BEGIN
extern const struct pipe_buf_operations splice_cache_buf_ops, splice_user_buf_ops;
void splice_batch_release_page(struct splice_page_batch *batch, unsigned int i);

void splice_from_pipe_begin(struct splice_request *sd);
int splice_from_pipe_next(struct pipe_inode_info *pipe, struct splice_request *sd);
int splice_from_pipe_feed(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor_t actor);
void splice_from_pipe_end(struct pipe_inode_info *pipe, struct splice_request *sd);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_request *sd, splice_actor_t actor);
ssize_t splice_from_pipe_run(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			     unsigned int flags, splice_actor_t actor);
ssize_t splice_pages_to_pipe(struct pipe_inode_info *pipe, struct splice_page_batch *batch);

int pipe_to_file(struct pipe_inode_info *pipe, struct pipe_buffer *buf, struct splice_request *sd);
ssize_t generic_file_splice_write_nolock(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
					 unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags);

long splice_file_to_pipe(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			 unsigned int flags);
long splice_pipe_to_file(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags);
ssize_t splice_direct_to_actor(struct file *in, struct splice_request *sd, splice_direct_actor_t actor);
long splice_direct(struct file *in, loff_t *ppos, struct file *out, size_t len, unsigned int flags);
EXTERN_C_END
