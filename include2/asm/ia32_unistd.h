#pragma once
// 32-bit call numbers that Quarn's own 32-bit programs use; the full list
// is the 32-bit table's.
#define IA32_NR_exit 1
#define IA32_NR_write 4
#define IA32_NR_break 17
#define IA32_NR_getpid 20
#define IA32_NR_acct 51
#define IA32_NR_exit_group 252

// What the doors' test program calls.
#define IA32_NR_fork 2
#define IA32_NR_read 3
#define IA32_NR_close 6
#define IA32_NR_waitpid 7
#define IA32_NR_execve 11
#define IA32_NR_brk 45
#define IA32_NR_getppid 64
#define IA32_NR_iopl 110
#define IA32_NR_clone 120
#define IA32_NR_mremap 163
#define IA32_NR_vfork 190
#define IA32_NR_set_thread_area 243
#define IA32_NR_get_thread_area 244
#define IA32_NR_epoll_create 254
#define IA32_NR_epoll_pwait 319
#define IA32_NR_pipe2 331
#define IA32_NR_inotify_init1 332
