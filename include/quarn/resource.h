#pragma once
// Resource limits and scheduling priorities by process, group or user.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/time.h>
#include <generated/syscall_handlers.h>

#define RLIMIT_CPU 0 // seconds
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6 // processes of the user
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13 // ceiling as 20 - nice
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0ul)

// The pair user programs read and write, 16 bytes.
struct rlimit {
	u64 rlim_cur;
	u64 rlim_max;
};

// The boot task's limits, in resource order; every process inherits its
// parent's.
#define INIT_RLIMITS                                                            \
	{                                                                       \
		{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, \
		{RLIM_INFINITY, RLIM_INFINITY}, {8ul << 20, RLIM_INFINITY},     \
		{0, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY},             \
		{RLIM_INFINITY, RLIM_INFINITY}, {1024, 1024},                   \
		{32768, 32768}, {RLIM_INFINITY, RLIM_INFINITY},                 \
		{RLIM_INFINITY, RLIM_INFINITY}, {RLIM_INFINITY, RLIM_INFINITY}, \
		{819200, 819200}, {0, 0}, {0, 0}, {RLIM_INFINITY, RLIM_INFINITY}, \
	}

// Whose usage getrusage reports; the wait calls also ask for both a
// child and its own collected children at once.
#ifndef RUSAGE_SELF // a host build may have the C library's, of the same values
#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1
#endif
#define RUSAGE_BOTH (-2)

// 144 bytes: the two times, then fourteen counters of which only the
// faults, the block counts and the switches are kept.
struct rusage {
	struct timeval ru_utime;
	struct timeval ru_stime;
	long ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
	long ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock;
	long ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct rusage) == 144);

// Process times in clock ticks of 1/100 s, 32 bytes.
struct tms {
	long tms_utime, tms_stime, tms_cutime, tms_cstime;
};
static_assert(sizeof(struct tms) == 32);

// Whom setpriority and getpriority select.
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

EXTERN_C_BEGIN
struct task_struct;
// The limit pair of p's process: 0, or -ESRCH once p has no process.
[[nodiscard]] int task_rlimit(struct task_struct *p, unsigned int resource, unsigned long *cur, unsigned long *max);
// setrlimit of a pair in kernel memory.
[[nodiscard]] long do_setrlimit(unsigned int resource, struct rlimit value);
// Fills and copies out the usage record of p for a RUSAGE_ selector.
[[nodiscard]] int getrusage(struct task_struct *p, int who, user_out<struct rusage> ru);
// The same record filled in kernel memory.
void fill_rusage(struct task_struct *p, int who, struct rusage *ru);
// The caller's process times, as times reports them.
void fill_tms(struct tms *tmp);
EXTERN_C_END
