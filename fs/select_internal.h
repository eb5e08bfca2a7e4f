#pragma once
// The pieces of select and poll that need no waiting: time-out conversion
// and the readiness of one descriptor. A time-out in jiffies is negative
// for "wait forever".
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/poll.h>
#include <quarn/time.h>

// What counts as readable, writable and exceptional for select.
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR)
#define POLLEX_SET (POLLPRI)

// The longest single sleep; longer time-outs are slept in pieces.
#define POLL_MAX_SLEEP 0x7ffffffffffffffel

// Seconds from which the jiffies no longer fit: treated as forever.
#define POLL_FOREVER_SECS 9223372036854774l

// select's result bits for one descriptor.
#define SELECT_HIT_IN 1
#define SELECT_HIT_OUT 2
#define SELECT_HIT_EX 4

EXTERN_C_BEGIN
s64 poll_timeout_jiffies(s64 timeout_msecs);
[[nodiscard]] int select_timeval_jiffies(const struct timeval *tv, s64 *timeout);
[[nodiscard]] int pselect_timespec_jiffies(const struct timespec *ts, s64 *timeout);
s64 ppoll_timespec_jiffies(const struct timespec *ts);
// Which of the wanted SELECT_HIT_* bits a poll mask satisfies.
unsigned int select_hits(unsigned int mask, unsigned int wanted);
// One pollfd's revents (also stored there): non-zero counts as ready.
unsigned int do_pollfd(struct pollfd *pollfd, poll_table *pwait);
EXTERN_C_END
