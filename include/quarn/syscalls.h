#pragma once
// The system calls that have no header of their own subsystem, one block
// per subsystem until the call table gathers them.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/signal_types.h>

struct pollfd;
struct timeval;
struct timespec;
struct itimerspec;
struct epoll_event;

EXTERN_C_BEGIN
// Waiting for descriptors: select, poll, epoll and the event descriptors.
[[nodiscard]] long sys_select(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp, struct timeval *tvp);
[[nodiscard]] long sys_pselect6(int n, unsigned long *inp, unsigned long *outp, unsigned long *exp,
				struct timespec *tsp, void *sig);
[[nodiscard]] long sys_poll(struct pollfd *ufds, unsigned int nfds, long timeout_msecs);
[[nodiscard]] long sys_ppoll(struct pollfd *ufds, unsigned int nfds, struct timespec *tsp,
			     const sigset_t *sigmask, size_t sigsetsize);
[[nodiscard]] long sys_epoll_create(int size);
[[nodiscard]] long sys_epoll_create1(int flags);
[[nodiscard]] long sys_epoll_ctl(int epfd, int op, int fd, struct epoll_event *event);
[[nodiscard]] long sys_epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout);
[[nodiscard]] long sys_epoll_pwait(int epfd, struct epoll_event *events, int maxevents, int timeout,
				   const sigset_t *sigmask, size_t sigsetsize);
[[nodiscard]] long sys_signalfd(int ufd, sigset_t *user_mask, size_t sizemask);
[[nodiscard]] long sys_signalfd4(int ufd, sigset_t *user_mask, size_t sizemask, int flags);
[[nodiscard]] long sys_timerfd_create(int clockid, int flags);
[[nodiscard]] long sys_timerfd_settime(int ufd, int flags, const struct itimerspec *utmr, struct itimerspec *otmr);
[[nodiscard]] long sys_timerfd_gettime(int ufd, struct itimerspec *otmr);
[[nodiscard]] long sys_eventfd(unsigned int count);
[[nodiscard]] long sys_eventfd2(unsigned int count, int flags);
EXTERN_C_END
