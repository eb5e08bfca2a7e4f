#pragma once
// Readiness: the event bits a file's poll method reports, and the table
// through which it names the wait queues that will tell of a change.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/wait.h>

#define POLLIN 0x0001
#define POLLPRI 0x0002
#define POLLOUT 0x0004
#define POLLERR 0x0008
#define POLLHUP 0x0010
#define POLLNVAL 0x0020
#define POLLRDNORM 0x0040
#define POLLRDBAND 0x0080
#define POLLWRNORM 0x0100
#define POLLWRBAND 0x0200
#define POLLMSG 0x0400
#define POLLRDHUP 0x2000 // the peer shut down its sending side

// What a file without a poll method reports: always readable and writable.
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

struct file;
struct poll_table_struct;

// (file, wait-queue head, table): registers one queue the file may wake.
typedef void (*poll_queue_proc)(struct file *file, struct wait_queue_head *head, struct poll_table_struct *pt);

// A null table means: report the mask, register nothing.
struct poll_table_struct {
	poll_queue_proc qproc;
};
typedef struct poll_table_struct poll_table;

static inline void poll_wait(struct file *filp, struct wait_queue_head *wait_address, poll_table *p)
{
	if (p && wait_address)
		p->qproc(filp, wait_address, p);
}

static inline void init_poll_funcptr(poll_table *pt, poll_queue_proc qproc) { pt->qproc = qproc; }

// One registration; holds a reference on filp until poll_freewait.
struct poll_table_entry {
	struct file *filp;
	struct wait_queue_entry wait;
	struct wait_queue_head *wait_address;
};

#define POLL_INLINE_ENTRIES 10

struct poll_table_page;

// Lives on the caller's stack for one select or poll call.
struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[POLL_INLINE_ENTRIES];
};

// The user's record of one descriptor to poll.
struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(struct pollfd) == 8);

EXTERN_C_BEGIN
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
EXTERN_C_END
