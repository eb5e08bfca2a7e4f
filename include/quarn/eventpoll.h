#pragma once
// epoll sets: the record user programs exchange with them, and what the
// file layer calls when a watched file goes.
#include <quarn/compiler.h>
#include <quarn/types.h>

struct file;

#define EPOLL_CLOEXEC 0x80000 // O_CLOEXEC

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

// Beside the poll bits of <quarn/poll.h>: report once, then stay silent
// until modified; report on changes only.
#define EPOLLONESHOT (1u << 30)
#define EPOLLET (1u << 31)

// The same twelve bytes for 64-bit and 32-bit programs.
struct epoll_event {
	u32 events;
	u64 data;
} __attribute__((packed));
static_assert(sizeof(struct epoll_event) == 12);

EXTERN_C_BEGIN
// Detaches a file that is being released from every set watching it.
void epoll_file_released(struct file *file);

// fs.epoll.max_user_watches.
extern int max_user_watches;
EXTERN_C_END
