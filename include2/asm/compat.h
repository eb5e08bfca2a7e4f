#pragma once
// Records shared with 32-bit user space, as i386 programs lay them out.
// Each is pinned by its size and field offsets: user programs and host
// tests read them too.
#include <quarn/types.h>

typedef u32 compat_uptr_t;
typedef s32 compat_long_t;
typedef u32 compat_ulong_t;
typedef s32 compat_int_t;
typedef u32 compat_uint_t;
typedef s32 compat_time_t;
typedef s32 compat_clock_t;
typedef s32 compat_pid_t;
typedef u16 compat_uid16_t;
typedef u16 compat_gid16_t;
typedef u32 compat_uid_t;
typedef u32 compat_gid_t;
typedef u16 compat_mode_t;
typedef u32 compat_ino_t;
typedef u16 compat_dev_t;
typedef s32 compat_off_t;
typedef s64 compat_loff_t;
typedef u16 compat_nlink_t;
typedef s32 compat_key_t;
typedef s32 compat_timer_t;
typedef s32 compat_clockid_t;
typedef u32 compat_size_t;
typedef s32 compat_ssize_t;
typedef u32 compat_sigset_word;

// A 32-bit user address widened to a 64-bit one, and back.
static inline void *compat_ptr(compat_uptr_t uptr) { return (void *)(unsigned long)uptr; }
static inline compat_uptr_t ptr_to_compat(const void *uptr) { return (compat_uptr_t)(unsigned long)uptr; }

struct compat_timespec {
	compat_time_t tv_sec;
	s32 tv_nsec;
};
static_assert(sizeof(struct compat_timespec) == 8);

struct compat_timeval {
	compat_time_t tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(struct compat_timeval) == 8);

// Signal records.

// Process, limit and time records.

// File-system records.

// Terminal and ioctl records.
