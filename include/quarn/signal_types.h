#pragma once
// The signal records a task holds by value: sets, the pending queue and
// the information record. The group records and the calls are in
// <quarn/signal.h>; this part stays light enough for the task record.
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/list.h>
#ifdef QUARN_HOST
#include "host_signal_names.h"
#endif

#define _NSIG 64

// Signal numbers, as user programs see them.
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGRTMAX _NSIG

// Bit n - 1 stands for signal n.
typedef u64 sigset_t;

static inline sigset_t sigmask(int sig) { return 1ull << (sig - 1); }
static inline void sigaddset(sigset_t *set, int sig) { *set |= sigmask(sig); }
static inline void sigdelset(sigset_t *set, int sig) { *set &= ~sigmask(sig); }
static inline int sigismember(const sigset_t *set, int sig) { return (*set & sigmask(sig)) != 0; }
static inline void sigaddsetmask(sigset_t *set, sigset_t mask) { *set |= mask; }
static inline void sigdelsetmask(sigset_t *set, sigset_t mask) { *set &= ~mask; }
static inline void sigemptyset(sigset_t *set) { *set = 0; }
static inline void sigfillset(sigset_t *set) { *set = ~0ull; }

union sigval {
	int sival_int;
	void *sival_ptr;
};

// 128 bytes, the layout user memory receives; the union's member follows
// the class in si_code's upper half.
#define SI_MAX_SIZE 128
struct siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		int _pad[(SI_MAX_SIZE - 16) / sizeof(int)];
		struct {
			int _pid;
			u32 _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			union sigval _sigval;
			int _sys_private; // non-zero asks the timer code to re-arm
		} _timer;
		struct {
			int _pid;
			u32 _uid;
			union sigval _sigval;
		} _rt;
		struct {
			int _pid;
			u32 _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			void *_addr;
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
	} _sifields;
};
typedef struct siginfo siginfo_t;

#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_int _sifields._rt._sigval.sival_int
#define si_ptr _sifields._rt._sigval.sival_ptr
#define si_addr _sifields._sigfault._addr
#define si_band _sifields._sigpoll._band
#define si_fd _sifields._sigpoll._fd

static_assert(sizeof(struct siginfo) == SI_MAX_SIZE);
static_assert(__builtin_offsetof(struct siginfo, si_signo) == 0);
static_assert(__builtin_offsetof(struct siginfo, si_errno) == 4);
static_assert(__builtin_offsetof(struct siginfo, si_code) == 8);
static_assert(__builtin_offsetof(struct siginfo, si_pid) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_uid) == 20);
static_assert(__builtin_offsetof(struct siginfo, si_tid) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_overrun) == 20);
static_assert(__builtin_offsetof(struct siginfo, si_value) == 24);
static_assert(__builtin_offsetof(struct siginfo, si_sys_private) == 32);
static_assert(__builtin_offsetof(struct siginfo, si_band) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_fd) == 24);
static_assert(__builtin_offsetof(struct siginfo, si_addr) == 16);
static_assert(__builtin_offsetof(struct siginfo, si_status) == 24);
static_assert(__builtin_offsetof(struct siginfo, si_utime) == 32);
static_assert(__builtin_offsetof(struct siginfo, si_stime) == 40);
static_assert(__builtin_offsetof(struct siginfo, _sifields._rt._sigval) == 24);

// A pending set: the queued records in arrival order and the numbers
// pending, with or without a record.
struct sigpending {
	struct list_head list;
	sigset_t signal;
};

static inline void init_sigpending(struct sigpending *p)
{
	INIT_LIST_HEAD(&p->list);
	sigemptyset(&p->signal);
}
