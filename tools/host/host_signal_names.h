/*
 * Reads the system's signal and wait headers while their names are still untouched, then drops the
 * macros they left and maps the clashing types and calls to kern_ names. The order carries the
 * whole effect: the headers' include guards make a later include of them add nothing, so the
 * library's declarations keep their own names and only code read afterwards is renamed. Dropping a
 * macro does not drop an enumerator of the same name, and glibc declares codes such as SI_USER
 * both ways, so a kernel macro can hide one but a kernel enumerator at the same scope would clash.
 */
#pragma once
// The C library defines the same signal numbers and records as the
// kernel's signal headers, which read this first on the host: the
// library's macros go, its types and calls are renamed.
#include <signal.h>
#include <sys/wait.h>
#undef _NSIG
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGBUS
#undef SIGFPE
#undef SIGKILL
#undef SIGUSR1
#undef SIGSEGV
#undef SIGUSR2
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGSTKFLT
#undef SIGCHLD
#undef SIGCONT
#undef SIGSTOP
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGURG
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGVTALRM
#undef SIGPROF
#undef SIGWINCH
#undef SIGIO
#undef SIGPWR
#undef SIGSYS
#undef SIGRTMIN
#undef SIGRTMAX
#undef SI_MAX_SIZE
#undef si_pid
#undef si_uid
#undef si_tid
#undef si_overrun
#undef si_sys_private
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_int
#undef si_ptr
#undef si_addr
#undef si_band
#undef si_fd
#undef __SI_MASK
#undef __SI_KILL
#undef __SI_TIMER
#undef __SI_POLL
#undef __SI_FAULT
#undef __SI_CHLD
#undef __SI_RT
#undef __SI_MESGQ
#undef SI_USER
#undef SI_KERNEL
#undef SI_QUEUE
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_ASYNCIO
#undef SI_SIGIO
#undef SI_TKILL
#undef SI_FROMUSER
#undef ILL_ILLOPN
#undef ILL_ILLADR
#undef ILL_PRVOPC
#undef ILL_COPROC
#undef ILL_BADSTK
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef FPE_FLTSUB
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef WNOHANG
#undef WUNTRACED
#undef WSTOPPED
#undef WEXITED
#undef WCONTINUED
#undef WNOWAIT
#undef __WNOTHREAD
#undef __WALL
#undef __WCLONE
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SA_SIGINFO
#undef SA_RESTORER
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SIG_DFL
#undef SIG_IGN
#undef SIG_KTHREAD
#undef SIG_ERR
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SS_ONSTACK
#undef SS_DISABLE
#undef MINSIGSTKSZ
#undef SEND_SIG_NOINFO
#undef SEND_SIG_PRIV
#undef SEND_SIG_FORCED
#undef SIGQUEUE_PREALLOC
#undef SIGNAL_STOP_STOPPED
#undef SIGNAL_STOP_DEQUEUED
#undef SIGNAL_STOP_CONTINUED
#undef SIGNAL_GROUP_EXIT
#undef SIGNAL_CLD_STOPPED
#undef SIGNAL_CLD_CONTINUED
#undef SIGNAL_UNKILLABLE
#undef SIG_KERNEL_ONLY_MASK
#undef SIG_KERNEL_STOP_MASK
#undef SIG_KERNEL_IGNORE_MASK
#undef SIG_KERNEL_COREDUMP_MASK
#undef sigmask
#undef sa_handler
#undef sa_sigaction
#define sigset_t kern_sigset_t
#define siginfo_t kern_siginfo_t
#define sigval kern_sigval
// The library uses this name for both a struct and a function, and one plain macro renames both
// uses. Macros match whole tokens, so k_sigaction is unaffected.
#define sigaction kern_sigaction
#define stack_t kern_stack_t
// Callers and definitions must both see these renames: a file compiled without them would refer to
// the plain name, which the linker can satisfy from the C library.
#define sigaddset kern_sigaddset
#define sigdelset kern_sigdelset
#define sigismember kern_sigismember
#define sigemptyset kern_sigemptyset
#define sigfillset kern_sigfillset
#define sigaddsetmask kern_sigaddsetmask
#define sigdelsetmask kern_sigdelsetmask
#define sigprocmask kern_sigprocmask
