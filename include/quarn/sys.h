#pragma once
// The handler of every system-call slot without one of its own, and the
// per-process controls, process groups and sessions.
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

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

