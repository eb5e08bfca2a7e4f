#pragma once
// Event counters as open files: a 64-bit count that writes add to and a
// read takes whole; also what asynchronous I/O signals completions on.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/wait.h>

struct file;
struct poll_table_struct;

#define EFD_CLOEXEC 0x80000 // O_CLOEXEC
#define EFD_NONBLOCK 0x800  // O_NONBLOCK

// Writes never take the count to this value; only the kernel's signal can.
#define EVENTFD_COUNT_MAX (~0ull)

struct eventfd_ctx {
	wait_queue_head_t wqh; // its lock guards count
	u64 count;
};

EXTERN_C_BEGIN
// The open file of an eventfd descriptor, with a reference (-EBADF, or
// -EINVAL for another kind of file).
struct file *eventfd_file_get(int fd);
// Adds n as a kernel signal, cut so the count never passes its maximum;
// the amount added or -EINVAL. Never sleeps; callable from interrupts.
int eventfd_counter_add(struct file *file, int n);
unsigned int eventfd_poll(struct file *file, struct poll_table_struct *wait);
EXTERN_C_END
