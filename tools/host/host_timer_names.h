#pragma once
// The C library's timer names give way to the kernel's; its timer_t is a
// pointer, the kernel's the 32-bit id.
#include <time.h>
#include <signal.h>
#define timer_t kern_timer_t
#define sigevent kern_sigevent
#undef TIMER_ABSTIME
#undef SIGEV_SIGNAL
#undef SIGEV_NONE
#undef SIGEV_THREAD_ID
