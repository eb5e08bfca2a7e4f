#pragma once
// The handler of every system-call slot without one of its own, and the
// per-process controls, process groups and sessions.
#include <quarn/compiler.h>
#include <generated/syscall_handlers.h>

#define PR_SET_PDEATHSIG 1
#define PR_GET_PDEATHSIG 2
#define PR_GET_TIMING 13
#define PR_SET_TIMING 14
#define PR_SET_NAME 15
#define PR_GET_NAME 16
#define PR_SET_FAULT_NOTIFY 18

