#pragma once
// The records of an epoll set, for the set's own code and its tests.
#include <quarn/compiler.h>
#include <quarn/eventpoll.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/poll.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>

struct user_struct;

// Bits of an item's mask that are not events; an item with no other bit
// is disabled.
#define EP_PRIVATE_BITS (EPOLLONESHOT | EPOLLET)

// The most events one wait may return: what a signed 32-bit count of
// 12-byte records allows.
#define EP_MAX_EVENTS (0x7fffffff / (int)sizeof(struct epoll_event))

struct epoll_item;

// The private data of an epoll file.
struct epoll_instance {
	spinlock_t lock; // the ready list, the overflow chain and the two queues' entries
	struct mutex mtx; // control operations and event transfer
	wait_queue_head_t wq; // tasks in epoll_wait, exclusive
	wait_queue_head_t poll_wait; // tasks polling the epoll file itself
	struct list_head rdllist;
	struct rb_root rbr; // by (file address, descriptor)
	// Items that became ready during a transfer; the inactive value when
	// none runs.
	struct epoll_item *ovflist;
	struct user_struct *user;
};

struct epoll_item {
	struct rb_node rbn;
	struct list_head rdllink; // self-linked when not ready
	struct epoll_item *next; // on ovflist; the inactive value when not
	struct file *file;
	int fd;
	int nwait; // hooks, -1 once one could not be made
	struct list_head pwqlist;
	struct epoll_instance *ep;
	struct list_head fllink; // on the watched file's f_ep_links
	struct epoll_event event;
};

EXTERN_C_BEGIN
unsigned int epoll_file_poll(struct file *file, poll_table *wait);
EXTERN_C_END
