#pragma once
// The C library defines fcntl commands and the reasons of SIGIO-class
// signals under the kernel's names; the kernel's fcntl header reads this
// first on the host, and the library's macros go.
#include <fcntl.h>
#include <signal.h>
#undef F_DUPFD
#undef F_GETFD
#undef F_SETFD
#undef F_GETFL
#undef F_SETFL
#undef F_GETLK
#undef F_SETLK
#undef F_SETLKW
#undef F_SETOWN
#undef F_GETOWN
#undef F_SETSIG
#undef F_GETSIG
#undef F_SETLEASE
#undef F_GETLEASE
#undef F_NOTIFY
#undef F_DUPFD_CLOEXEC
#undef FD_CLOEXEC
#undef POLL_IN
#undef POLL_OUT
#undef POLL_MSG
#undef POLL_ERR
#undef POLL_PRI
#undef POLL_HUP
#undef F_GETLK64
#undef F_SETLK64
#undef F_SETLKW64
