#pragma once
// 32-bit call numbers that Quarn's own 32-bit programs use; the full list
// is the 32-bit table's.
#define IA32_NR_exit 1
#define IA32_NR_write 4
#define IA32_NR_break 17
#define IA32_NR_getpid 20
#define IA32_NR_acct 51
#define IA32_NR_exit_group 252
// The signal calls.
#define IA32_NR_kill 37
#define IA32_NR_sigaction 67
#define IA32_NR_sigsuspend 72
#define IA32_NR_sigreturn 119
#define IA32_NR_rt_sigreturn 173
#define IA32_NR_rt_sigaction 174
#define IA32_NR_rt_sigprocmask 175
#define IA32_NR_rt_sigpending 176
#define IA32_NR_rt_sigqueueinfo 178
#define IA32_NR_sigaltstack 186
