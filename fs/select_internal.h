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

// For the 32-bit calls: the native select and poll cores (sets and
// records at user addresses, time-outs in jiffies), and pselect6's and
// ppoll's temporary signal mask.
#include <quarn/signal_types.h>
#include <quarn/user_ptr.h>
struct pollfd;
EXTERN_C_BEGIN
[[nodiscard]] int select_sets_common(int n, user_inout<unsigned long> inp, user_inout<unsigned long> outp,
				     user_inout<unsigned long> exp, s64 *timeout);
[[nodiscard]] int poll_fds_common(user_inout<struct pollfd> ufds, unsigned int nfds, s64 *timeout);
[[nodiscard]] int select_mask_install(user_in<sigset_t> usigmask, size_t sigsetsize, sigset_t *saved);
void select_mask_restore(int ret, sigset_t *saved);
bool select_sticky_timeouts(void);
EXTERN_C_END
