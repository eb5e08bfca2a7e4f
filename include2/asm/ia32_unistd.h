#pragma once
// 32-bit call numbers that Quarn's own 32-bit programs use; the full list
// is the 32-bit table's.
#define IA32_NR_exit 1
#define IA32_NR_write 4
#define IA32_NR_break 17
#define IA32_NR_getpid 20
#define IA32_NR_acct 51
#define IA32_NR_exit_group 252

// The file-system calls and the few others their test program needs.
#define IA32_NR_read 3
#define IA32_NR_open 5
#define IA32_NR_close 6
#define IA32_NR_unlink 10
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
#define IA32_NR__llseek 140
#define IA32_NR_kill 37
#define IA32_NR_ssetmask 69
#define IA32_NR_nfsservctl 169
