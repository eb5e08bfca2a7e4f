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

typedef struct {
	compat_sigset_word sig[2]; // signals 1-32, then 33-64
} compat_sigset_t;
static_assert(sizeof(compat_sigset_t) == 8);

typedef union compat_sigval {
	compat_int_t sival_int;
	compat_uptr_t sival_ptr;
} compat_sigval_t;

// The register context of a 32-bit frame; cs and ss use 16 bits.
struct sigcontext32 {
	u32 gs, fs, es, ds;
	u32 di, si, bp, sp, bx, dx, cx, ax;
	u32 trapno, err, ip, cs, flags, sp_at_signal, ss;
	u32 fpstate; // the frame's fpstate32, or 0
	u32 oldmask; // signals 1-32
	u32 cr2;
};
#define SC32_OFFSET(m) __builtin_offsetof(struct sigcontext32, m)
static_assert(SC32_OFFSET(gs) == 0 && SC32_OFFSET(fs) == 4 && SC32_OFFSET(es) == 8 && SC32_OFFSET(ds) == 12);
static_assert(SC32_OFFSET(di) == 16 && SC32_OFFSET(si) == 20 && SC32_OFFSET(bp) == 24 && SC32_OFFSET(sp) == 28);
static_assert(SC32_OFFSET(bx) == 32 && SC32_OFFSET(dx) == 36 && SC32_OFFSET(cx) == 40 && SC32_OFFSET(ax) == 44);
static_assert(SC32_OFFSET(trapno) == 48 && SC32_OFFSET(err) == 52 && SC32_OFFSET(ip) == 56 && SC32_OFFSET(cs) == 60);
static_assert(SC32_OFFSET(flags) == 64 && SC32_OFFSET(sp_at_signal) == 68 && SC32_OFFSET(ss) == 72);
static_assert(SC32_OFFSET(fpstate) == 76 && SC32_OFFSET(oldmask) == 80 && SC32_OFFSET(cr2) == 84);
static_assert(sizeof(struct sigcontext32) == 88);

// The x87 environment and registers as 32-bit tools keep them.
struct i387_env {
	u32 cwd, swd;
	u32 twd; // two bits per register: 0 valid, 1 zero, 2 special, 3 empty
	u32 fip;
	u32 fcs; // the last opcode in the top 16 bits
	u32 fdp, fds;
	u8 st_space[80]; // ST0-ST7, 10 bytes each
};
static_assert(__builtin_offsetof(struct i387_env, fcs) == 16);
static_assert(__builtin_offsetof(struct i387_env, st_space) == 28);
static_assert(sizeof(struct i387_env) == 108);

#define FPSTATE32_MAGIC_FXSR 0x0000 // the full FXSAVE image follows
// The FPU image of a 32-bit frame: the environment, then the processor's
// FXSAVE image, unaligned here and copied whole.
struct fpstate32 {
	struct i387_env env;
	u16 status;
	u16 magic;
	u32 fxsave[128];
};
static_assert(__builtin_offsetof(struct fpstate32, status) == 108);
static_assert(__builtin_offsetof(struct fpstate32, magic) == 110);
static_assert(__builtin_offsetof(struct fpstate32, fxsave) == 112);
static_assert(sizeof(struct fpstate32) == 624);

// The frame of a handler without SA_SIGINFO.
struct sigframe32 {
	compat_uptr_t pretcode;
	s32 sig;
	struct sigcontext32 sc;
	struct fpstate32 fpstate;
	u32 extramask; // signals 33-64
	u8 retcode[8];
};
#define SF32_OFFSET(m) __builtin_offsetof(struct sigframe32, m)
static_assert(SF32_OFFSET(sig) == 4 && SF32_OFFSET(sc) == 8 && SF32_OFFSET(fpstate) == 96);
static_assert(SF32_OFFSET(extramask) == 720 && SF32_OFFSET(retcode) == 724);
static_assert(sizeof(struct sigframe32) == 732);

struct compat_siginfo {
	s32 si_signo;
	s32 si_errno;
	s32 si_code;
	union {
		s32 _pad[29];
		struct {
			compat_pid_t _pid;
			compat_uid_t _uid;
		} _kill;
		struct {
			compat_timer_t _tid;
			s32 _overrun;
			compat_sigval_t _sigval;
		} _timer;
		struct {
			compat_pid_t _pid;
			compat_uid_t _uid;
			compat_sigval_t _sigval;
		} _rt;
		struct {
			compat_pid_t _pid;
			compat_uid_t _uid;
			s32 _status;
			compat_clock_t _utime;
			compat_clock_t _stime;
		} _sigchld;
		struct {
			compat_uptr_t _addr;
		} _sigfault;
		struct {
			s32 _band;
			s32 _fd;
		} _sigpoll;
	} _sifields;
};
typedef struct compat_siginfo compat_siginfo_t;
#define CSI_OFFSET(m) __builtin_offsetof(struct compat_siginfo, m)
static_assert(CSI_OFFSET(si_errno) == 4 && CSI_OFFSET(si_code) == 8 && CSI_OFFSET(_sifields) == 12);
static_assert(CSI_OFFSET(_sifields._kill._uid) == 16 && CSI_OFFSET(_sifields._rt._sigval) == 20);
static_assert(CSI_OFFSET(_sifields._timer._overrun) == 16 && CSI_OFFSET(_sifields._timer._sigval) == 20);
static_assert(CSI_OFFSET(_sifields._sigchld._status) == 20 && CSI_OFFSET(_sifields._sigchld._utime) == 24);
static_assert(CSI_OFFSET(_sifields._sigchld._stime) == 28 && CSI_OFFSET(_sifields._sigpoll._fd) == 16);
static_assert(sizeof(struct compat_siginfo) == 128);

struct stack32 {
	compat_uptr_t ss_sp;
	s32 ss_flags;
	compat_size_t ss_size;
};
static_assert(__builtin_offsetof(struct stack32, ss_flags) == 4);
static_assert(__builtin_offsetof(struct stack32, ss_size) == 8);
static_assert(sizeof(struct stack32) == 12);

struct ucontext32 {
	u32 uc_flags;
	compat_uptr_t uc_link;
	struct stack32 uc_stack;
	struct sigcontext32 uc_mcontext;
	compat_sigset_t uc_sigmask;
};
static_assert(sizeof(struct ucontext32) == 116);

// The frame of an SA_SIGINFO handler.
struct rt_sigframe32 {
	compat_uptr_t pretcode;
	s32 sig;
	compat_uptr_t pinfo; // &info
	compat_uptr_t puc;   // &uc
	struct compat_siginfo info;
	struct ucontext32 uc;
	struct fpstate32 fpstate;
	u8 retcode[8];
};
#define RSF32_OFFSET(m) __builtin_offsetof(struct rt_sigframe32, m)
static_assert(RSF32_OFFSET(pinfo) == 8 && RSF32_OFFSET(puc) == 12 && RSF32_OFFSET(info) == 16);
static_assert(RSF32_OFFSET(uc.uc_flags) == 144 && RSF32_OFFSET(uc.uc_link) == 148);
static_assert(RSF32_OFFSET(uc.uc_stack.ss_sp) == 152 && RSF32_OFFSET(uc.uc_stack.ss_flags) == 156);
static_assert(RSF32_OFFSET(uc.uc_stack.ss_size) == 160 && RSF32_OFFSET(uc.uc_mcontext) == 164);
static_assert(RSF32_OFFSET(uc.uc_sigmask) == 252 && RSF32_OFFSET(fpstate) == 260);
static_assert(RSF32_OFFSET(retcode) == 884);
static_assert(sizeof(struct rt_sigframe32) == 892);

// rt_sigaction's record.
struct rt_sigaction32 {
	compat_uptr_t sa_handler;
	compat_uint_t sa_flags;
	compat_uptr_t sa_restorer;
	compat_sigset_t sa_mask;
};
static_assert(__builtin_offsetof(struct rt_sigaction32, sa_flags) == 4);
static_assert(__builtin_offsetof(struct rt_sigaction32, sa_restorer) == 8);
static_assert(__builtin_offsetof(struct rt_sigaction32, sa_mask) == 12);
static_assert(sizeof(struct rt_sigaction32) == 20);

// The older sigaction's record: one mask word, before the flags.
struct classic_sigaction32 {
	compat_uptr_t sa_handler;
	compat_sigset_word sa_mask; // signals 1-32
	compat_uint_t sa_flags;
	compat_uptr_t sa_restorer;
};
static_assert(__builtin_offsetof(struct classic_sigaction32, sa_mask) == 4);
static_assert(__builtin_offsetof(struct classic_sigaction32, sa_flags) == 8);
static_assert(__builtin_offsetof(struct classic_sigaction32, sa_restorer) == 12);
static_assert(sizeof(struct classic_sigaction32) == 16);

// What a frame returns through when the handler gives no restorer and
// the task has no vDSO: pop eax; mov eax, 119; int 0x80 - and mov eax,
// 173; int 0x80 with one byte of padding.
#define SIGFRAME32_RETCODE {0x58, 0xb8, 0x77, 0x00, 0x00, 0x00, 0xcd, 0x80}
#define RT_SIGFRAME32_RETCODE {0xb8, 0xad, 0x00, 0x00, 0x00, 0xcd, 0x80, 0x00}
// The vDSO's entries of the two returns.
#define VDSO32_SIGRETURN_OFFSET 0x400
#define VDSO32_RT_SIGRETURN_OFFSET 0x410

// Process, limit and time records.

// File-system records.

// Terminal and ioctl records.
