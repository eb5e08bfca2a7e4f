#pragma once
// 32-bit call numbers that Quarn's own 32-bit programs use; the full list
// is the 32-bit table's.
#define IA32_NR_exit 1
#define IA32_NR_write 4
#define IA32_NR_break 17
#define IA32_NR_getpid 20
#define IA32_NR_acct 51
#define IA32_NR_exit_group 252

// The ioctl translation's programs.
#define IA32_NR_read 3
#define IA32_NR_open 5
#define IA32_NR_close 6
#define IA32_NR_ioctl 54
#define IA32_NR_setsid 66
#define IA32_NR_set_thread_area 243
