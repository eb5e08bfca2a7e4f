#pragma once
// Records shared with 32-bit user space, as i386 programs lay them out.
// Each is pinned by its size and field offsets: user programs and host
// tests read them too.
#include <quarn/types.h>

#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif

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

// The serial port information of TIOCGSERIAL and TIOCSSERIAL: the native
// record's first 44 bytes, then the memory base as a 32-bit word.
struct compat_serial_struct {
	compat_int_t type;
	compat_int_t line;
	compat_uint_t port;
	compat_int_t irq;
	compat_int_t flags;
	compat_int_t xmit_fifo_size;
	compat_int_t custom_divisor;
	compat_int_t baud_base;
	u16 close_delay;
	u8 io_type;
	u8 reserved_char;
	compat_int_t hub6;
	u16 closing_wait;
	u16 closing_wait2;
	compat_uptr_t iomem_base;
	u16 iomem_reg_shift;
	compat_uint_t port_high;
	compat_ulong_t iomap_base;
};
static_assert(sizeof(struct compat_serial_struct) == 60);
static_assert(__builtin_offsetof(struct compat_serial_struct, close_delay) == 32);
static_assert(__builtin_offsetof(struct compat_serial_struct, hub6) == 36);
static_assert(__builtin_offsetof(struct compat_serial_struct, closing_wait2) == 42);
static_assert(__builtin_offsetof(struct compat_serial_struct, iomem_base) == 44);
static_assert(__builtin_offsetof(struct compat_serial_struct, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(struct compat_serial_struct, port_high) == 52);
static_assert(__builtin_offsetof(struct compat_serial_struct, iomap_base) == 56);
