/*
 * Maps names to the numbers that select a call in the i386 system call ABI, where the number
 * travels in EAX. They differ from the 64-bit table's: 1 is exit here but write there, and write
 * is 4 here, so the two sets can't be mixed. Groups follow the callers rather than numeric order,
 * so search the whole list before adding a number.
 */
#pragma once
// 32-bit call numbers that Quarn's own 32-bit programs use; the full list
// is the 32-bit table's.
#define IA32_NR_exit 1
#define IA32_NR_write 4
#define IA32_NR_break 17
#define IA32_NR_getpid 20
#define IA32_NR_acct 51
#define IA32_NR_exit_group 252
// The wrappers and the process, limit, time and 16-bit id calls.
#define IA32_NR_open 5
#define IA32_NR_close 6
#define IA32_NR_waitpid 7
#define IA32_NR_unlink 10
#define IA32_NR_time 13
// The 16-bit id calls have the plain names; a full-width form carries the suffix 32, as in getuid
// 24 and getuid32 199. An id above 65535 doesn't fit the plain form.
#define IA32_NR_lchown 16
#define IA32_NR_lseek 19
#define IA32_NR_getuid 24
#define IA32_NR_geteuid 49
#define IA32_NR_times 43
#define IA32_NR_setgid 46
#define IA32_NR_getgid 47
#define IA32_NR_setrlimit 75
// The older form, whose limits stop at 0x7fffffff; ugetrlimit, 191, reports the full unsigned
// 32-bit range.
#define IA32_NR_getrlimit 76
#define IA32_NR_getrusage 77
#define IA32_NR_gettimeofday 78
#define IA32_NR_getgroups 80
#define IA32_NR_setgroups 81
// Takes a single pointer to a block holding the six arguments, whereas mmap2 takes them in
// registers.
#define IA32_NR_mmap 90
#define IA32_NR_munmap 91
#define IA32_NR_fchown 95
#define IA32_NR_wait4 114
#define IA32_NR_sysinfo 116
#define IA32_NR_setresuid 164
#define IA32_NR_getresuid 165
#define IA32_NR_setresgid 170
#define IA32_NR_getresgid 171
#define IA32_NR_pread64 180
#define IA32_NR_pwrite64 181
#define IA32_NR_chown 182
#define IA32_NR_ugetrlimit 191
// The file offset counts 4096-byte units, so offset 0x3000 is passed as 3, and a 32-bit register
// can reach past 4 GiB.
#define IA32_NR_mmap2 192
#define IA32_NR_truncate64 193
#define IA32_NR_ftruncate64 194
#define IA32_NR_stat64 195
#define IA32_NR_lstat64 196
#define IA32_NR_fstat64 197
#define IA32_NR_getuid32 199
#define IA32_NR_getgid32 200
#define IA32_NR_setresuid32 208
#define IA32_NR_getresuid32 209
#define IA32_NR_getgroups32 205
#define IA32_NR_fstatat64 300

// The file-system calls and the few others their test program needs.
#define IA32_NR_read 3
// Three generations of record layout exist side by side: oldstat 18, stat 106 and stat64 195. The
// buffer must match the number used.
#define IA32_NR_oldstat 18
#define IA32_NR_oldfstat 28
#define IA32_NR_utime 30
#define IA32_NR_mkdir 39
#define IA32_NR_rmdir 40
#define IA32_NR_pipe 42
#define IA32_NR_fcntl 55
#define IA32_NR_oldlstat 84
#define IA32_NR_readdir 89
#define IA32_NR_ftruncate 93
#define IA32_NR_statfs 99
#define IA32_NR_fstatfs 100
#define IA32_NR_stat 106
#define IA32_NR_lstat 107
#define IA32_NR_fstat 108
#define IA32_NR_getdents 141
#define IA32_NR__newselect 142
#define IA32_NR_readv 145
#define IA32_NR_writev 146
#define IA32_NR_getdents64 220
#define IA32_NR_fcntl64 221
#define IA32_NR_statfs64 268
#define IA32_NR_fstatfs64 269
#define IA32_NR_utimes 271
#define IA32_NR_openat 295
#define IA32_NR_futimesat 299
#define IA32_NR_pselect6 308
#define IA32_NR_ppoll 309
#define IA32_NR_utimensat 320
#define IA32_NR_mount 21
#define IA32_NR_umount2 52
#define IA32_NR_vmsplice 316
#define IA32_NR_signalfd 321
#define IA32_NR_timerfd_create 322
#define IA32_NR_timerfd_settime 325
#define IA32_NR_timerfd_gettime 326
#define IA32_NR_signalfd4 327
#define IA32_NR_personality 136
// The 64-bit offset arrives as two halves, and the new position is stored through a pointer
// because the 32-bit return value can't hold it.
#define IA32_NR__llseek 140
#define IA32_NR_kill 37
#define IA32_NR_ssetmask 69
#define IA32_NR_nfsservctl 169

// The ioctl translation's programs.
#define IA32_NR_ioctl 54
#define IA32_NR_setsid 66
#define IA32_NR_set_thread_area 243
// The signal calls.
#define IA32_NR_sigaction 67
#define IA32_NR_sigsuspend 72
// Must match the signal frame on the stack: this one unwinds the old frame, rt_sigreturn the one
// with siginfo.
#define IA32_NR_sigreturn 119
#define IA32_NR_rt_sigreturn 173
#define IA32_NR_rt_sigaction 174
#define IA32_NR_rt_sigprocmask 175
#define IA32_NR_rt_sigpending 176
#define IA32_NR_rt_sigqueueinfo 178
#define IA32_NR_sigaltstack 186
#define IA32_NR_sigpending 73
#define IA32_NR_sigprocmask 126
#define IA32_NR_rt_sigtimedwait 177

// What the doors' test program calls.
#define IA32_NR_fork 2
#define IA32_NR_execve 11
#define IA32_NR_brk 45
#define IA32_NR_getppid 64
#define IA32_NR_iopl 110
#define IA32_NR_clone 120
#define IA32_NR_mremap 163
#define IA32_NR_vfork 190
#define IA32_NR_get_thread_area 244
#define IA32_NR_epoll_create 254
#define IA32_NR_epoll_pwait 319
#define IA32_NR_pipe2 331
#define IA32_NR_inotify_init1 332

// Readahead, the two advice calls and sysctl.
#define IA32_NR_sysctl 149
#define IA32_NR_readahead 225
// The length is 32 bits wide here; fadvise64_64 widens it to 64.
#define IA32_NR_fadvise64 250
#define IA32_NR_fadvise64_64 272

// The interval timers and the POSIX clocks and timers.
#define IA32_NR_alarm 27
#define IA32_NR_setitimer 104
#define IA32_NR_getitimer 105
#define IA32_NR_nanosleep 162
#define IA32_NR_gettid 224
#define IA32_NR_timer_create 259
#define IA32_NR_timer_settime 260
#define IA32_NR_timer_gettime 261
#define IA32_NR_timer_getoverrun 262
#define IA32_NR_timer_delete 263
#define IA32_NR_clock_settime 264
#define IA32_NR_clock_gettime 265
#define IA32_NR_clock_getres 266
#define IA32_NR_clock_nanosleep 267
// The clock discipline.
#define IA32_NR_adjtimex 124
// Old-style libraries.
#define IA32_NR_uselib 86
// Asynchronous I/O.
#define IA32_NR_io_setup 245
#define IA32_NR_io_destroy 246
#define IA32_NR_io_getevents 247
#define IA32_NR_io_submit 248
#define IA32_NR_io_cancel 249
