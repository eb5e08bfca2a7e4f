#pragma once
// The 32-bit forms of the process, limit and time calls: 32-bit records
// converted to the native ones in kernel memory, the native bodies run on
// those, the results narrowed back to the caller's records.
#include <quarn/compiler.h>
#include <asm/compat.h>

struct restart_block;

EXTERN_C_BEGIN
[[nodiscard]] long compat_sys_time(compat_time_t *tloc);
[[nodiscard]] long compat_sys_stime(compat_time_t *tptr);
[[nodiscard]] long compat_sys_times(struct compat_tms *tbuf);
[[nodiscard]] long compat_sys_setrlimit(unsigned int resource, struct compat_rlimit *rlim);
[[nodiscard]] long compat_sys_old_getrlimit(unsigned int resource, struct compat_rlimit *rlim);
[[nodiscard]] long compat_sys_getrlimit(unsigned int resource, struct compat_rlimit *rlim);
[[nodiscard]] long compat_sys_getrusage(int who, struct compat_rusage *ru);
[[nodiscard]] long compat_sys_wait4(compat_pid_t pid, compat_int_t *stat_addr, int options, struct compat_rusage *ru);
// Of the 32-bit signal information only the child's fields are written:
// the first six 32-bit words.
[[nodiscard]] long compat_sys_waitid(int which, compat_pid_t pid, void *uinfo, int options, struct compat_rusage *ru);
[[nodiscard]] long compat_sys_sysinfo(struct compat_sysinfo *info);
[[nodiscard]] long compat_sys_nanosleep(struct compat_timespec *rqtp, struct compat_timespec *rmtp);
// The interval timers and the POSIX clocks and timers.
[[nodiscard]] long compat_sys_setitimer(int which, struct compat_itimerval *in, struct compat_itimerval *out);
[[nodiscard]] long compat_sys_getitimer(int which, struct compat_itimerval *it);
[[nodiscard]] long compat_sys_timer_create(compat_clockid_t which_clock, struct compat_sigevent *timer_event_spec,
					   compat_timer_t *created_timer_id);
[[nodiscard]] long compat_sys_timer_settime(compat_timer_t timer_id, int flags, struct compat_itimerspec *nw,
					    struct compat_itimerspec *old);
[[nodiscard]] long compat_sys_timer_gettime(compat_timer_t timer_id, struct compat_itimerspec *setting);
[[nodiscard]] long compat_sys_clock_settime(compat_clockid_t which_clock, struct compat_timespec *tp);
[[nodiscard]] long compat_sys_clock_gettime(compat_clockid_t which_clock, struct compat_timespec *tp);
[[nodiscard]] long compat_sys_clock_getres(compat_clockid_t which_clock, struct compat_timespec *tp);
[[nodiscard]] long compat_sys_clock_nanosleep(compat_clockid_t which_clock, int flags, struct compat_timespec *rqtp,
					      struct compat_timespec *rmtp);
// Runs a nanosleep interrupted in 32-bit mode again.
[[nodiscard]] long compat_nanosleep_restart(struct restart_block *restart);
EXTERN_C_END
