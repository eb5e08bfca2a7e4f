#pragma once
// The handler of every system-call slot without one of its own, and the
// per-process controls, process groups and sessions.
#include <quarn/compiler.h>

#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_DUMPABLE 3
#define PR_SET_DUMPABLE 4
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_SYSPAGE_USTIME_CLAIM 17
#define PR_SET_FAULT_NOTIFY 18
#define PR_GET_TSC 25
#define PR_SET_TSC 26
#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2

EXTERN_C_BEGIN
[[nodiscard]] long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			     unsigned long arg5);
[[nodiscard]] long sys_ni_syscall(void);
[[nodiscard]] long sys_getpgid(int pid);
[[nodiscard]] long sys_getpgrp(void);
[[nodiscard]] long sys_getsid(int pid);
[[nodiscard]] long sys_getcpu(unsigned int *cpup, unsigned int *nodep, void *unused);
[[nodiscard]] long sys_umask(int mask);
[[nodiscard]] long sys_setpgid(int pid, int pgid);
[[nodiscard]] long sys_setsid(void);
EXTERN_C_END
