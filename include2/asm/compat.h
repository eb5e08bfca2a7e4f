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
#ifdef QUARN_HOST
#include "host_signal_names.h"
#endif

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

#define compat_offset_is(rec, field, off) static_assert(__builtin_offsetof(struct rec, field) == (off))

// stat64 of i386 programs: 96 bytes, packed, the inode number twice.
struct __attribute__((packed)) stat64_32 {
	u64 st_dev;
	u32 pad0;
	u32 st_ino32;
	u32 st_mode;
	u32 st_nlink;
	u32 st_uid;
	u32 st_gid;
	u64 st_rdev;
	u32 pad3;
	s64 st_size;
	u32 st_blksize;
	u64 st_blocks; // 512-byte units
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u64 st_ino;
};
static_assert(sizeof(struct stat64_32) == 96);
compat_offset_is(stat64_32, st_ino32, 12);
compat_offset_is(stat64_32, st_mode, 16);
compat_offset_is(stat64_32, st_uid, 24);
compat_offset_is(stat64_32, st_rdev, 32);
compat_offset_is(stat64_32, st_size, 44);
compat_offset_is(stat64_32, st_blksize, 52);
compat_offset_is(stat64_32, st_blocks, 56);
compat_offset_is(stat64_32, st_atime, 64);
compat_offset_is(stat64_32, st_mtime, 72);
compat_offset_is(stat64_32, st_ctime_nsec, 84);
compat_offset_is(stat64_32, st_ino, 88);

struct compat_itimerval {
	struct compat_timeval it_interval;
	struct compat_timeval it_value;
};
static_assert(sizeof(struct compat_itimerval) == 16);

struct compat_itimerspec {
	struct compat_timespec it_interval;
	struct compat_timespec it_value;
};
static_assert(sizeof(struct compat_itimerspec) == 16);

// timer_create's notification: the value is a 32-bit word; the thread id
// stands where the native record has it, 4 bytes earlier.
struct compat_sigevent {
	compat_int_t sigev_value;
	compat_int_t sigev_signo;
	compat_int_t sigev_notify;
	compat_int_t sigev_notify_thread_id;
	compat_int_t sigev_pad[12];
};
static_assert(sizeof(struct compat_sigevent) == 64);
compat_offset_is(compat_sigevent, sigev_signo, 4);
compat_offset_is(compat_sigevent, sigev_notify, 8);
compat_offset_is(compat_sigevent, sigev_notify_thread_id, 12);

// Clock ticks of 1/100 s.
struct compat_tms {
	compat_clock_t tms_utime;
	compat_clock_t tms_stime;
	compat_clock_t tms_cutime;
	compat_clock_t tms_cstime;
};
static_assert(sizeof(struct compat_tms) == 16);

// 0xffffffff is unlimited.
#define COMPAT_RLIM_INFINITY 0xffffffffu
// What the old getrlimit reports for any value it cannot show.
#define COMPAT_RLIM_OLD_INFINITY 0x7fffffffu
struct compat_rlimit {
	u32 rlim_cur;
	u32 rlim_max;
};
static_assert(sizeof(struct compat_rlimit) == 8);

struct compat_rusage {
	struct compat_timeval ru_utime;
	struct compat_timeval ru_stime;
	compat_long_t ru_maxrss, ru_ixrss, ru_idrss, ru_isrss;
	compat_long_t ru_minflt, ru_majflt, ru_nswap, ru_inblock, ru_oublock;
	compat_long_t ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct compat_rusage) == 72);
compat_offset_is(compat_rusage, ru_maxrss, 16);
compat_offset_is(compat_rusage, ru_nivcsw, 68);

// The last 8 bytes are never written.
struct compat_sysinfo {
	u32 uptime;
	u32 loads[3];
	u32 totalram;
	u32 freeram;
	u32 sharedram;
	u32 bufferram;
	u32 totalswap;
	u32 freeswap;
	u16 procs;
	u16 pad;
	u32 totalhigh;
	u32 freehigh;
	u32 mem_unit;
	char reserved[8];
};
static_assert(sizeof(struct compat_sysinfo) == 64);
compat_offset_is(compat_sysinfo, procs, 40);
compat_offset_is(compat_sysinfo, totalhigh, 44);
compat_offset_is(compat_sysinfo, mem_unit, 52);

struct compat_timex {
	u32 modes;
	compat_long_t offset, freq, maxerror, esterror;
	s32 status;
	compat_long_t constant, precision, tolerance;
	struct compat_timeval time;
	compat_long_t tick, ppsfreq, jitter;
	s32 shift;
	compat_long_t stabil, jitcnt, calcnt, errcnt, stbcnt;
	s32 tai;
	s32 reserved[11];
};
static_assert(sizeof(struct compat_timex) == 128);
compat_offset_is(compat_timex, time, 36);
compat_offset_is(compat_timex, shift, 56);
compat_offset_is(compat_timex, tai, 80);

// The argument block of the old mmap: every field 32-bit, the offset in bytes.
struct mmap_arg_struct32 {
	u32 addr;
	u32 len;
	u32 prot;
	u32 flags;
	u32 fd;
	u32 offset;
};
static_assert(sizeof(struct mmap_arg_struct32) == 24);

// The argument block of the old select.
struct sel_arg_struct {
	u32 n;
	compat_uptr_t inp, outp, exp, tvp;
};
static_assert(sizeof(struct sel_arg_struct) == 20);

struct compat_sysctl_args {
	compat_uptr_t name;
	s32 nlen;
	compat_uptr_t oldval;
	compat_uptr_t oldlenp;
	compat_uptr_t newval;
	compat_size_t newlen;
	u32 unused[4];
};
static_assert(sizeof(struct compat_sysctl_args) == 40);

struct compat_ustat {
	u32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(struct compat_ustat) == 20);
compat_offset_is(compat_ustat, f_fpack, 14);

// The two older forms of uname's record.
#define OLD_UTS_LEN 64
struct old_utsname {
	char sysname[OLD_UTS_LEN + 1];
	char nodename[OLD_UTS_LEN + 1];
	char release[OLD_UTS_LEN + 1];
	char version[OLD_UTS_LEN + 1];
	char machine[OLD_UTS_LEN + 1];
};
static_assert(sizeof(struct old_utsname) == 325);
compat_offset_is(old_utsname, machine, 260);

#define OLDOLD_UTS_LEN 8
struct oldold_utsname {
	char sysname[OLDOLD_UTS_LEN + 1];
	char nodename[OLDOLD_UTS_LEN + 1];
	char release[OLDOLD_UTS_LEN + 1];
	char version[OLDOLD_UTS_LEN + 1];
	char machine[OLDOLD_UTS_LEN + 1];
};
static_assert(sizeof(struct oldold_utsname) == 45);

// File-system records.

// newstat, newlstat and newfstat's record (64 bytes): 16-bit ids and
// devices, 32-bit sizes.
struct compat_stat {
	compat_dev_t st_dev;
	u16 pad1;
	compat_ino_t st_ino;
	compat_mode_t st_mode;
	compat_nlink_t st_nlink;
	compat_uid16_t st_uid;
	compat_gid16_t st_gid;
	compat_dev_t st_rdev;
	u16 pad2;
	u32 st_size;
	u32 st_blksize;
	u32 st_blocks;
	u32 st_atime;
	u32 st_atime_nsec;
	u32 st_mtime;
	u32 st_mtime_nsec;
	u32 st_ctime;
	u32 st_ctime_nsec;
	u32 unused4;
	u32 unused5;
};
static_assert(sizeof(struct compat_stat) == 64);
static_assert(__builtin_offsetof(struct compat_stat, st_ino) == 4 && __builtin_offsetof(struct compat_stat, st_mode) == 8);
static_assert(__builtin_offsetof(struct compat_stat, st_uid) == 12 && __builtin_offsetof(struct compat_stat, st_rdev) == 16);
static_assert(__builtin_offsetof(struct compat_stat, st_size) == 20 && __builtin_offsetof(struct compat_stat, st_blocks) == 28);
static_assert(__builtin_offsetof(struct compat_stat, st_atime) == 32 && __builtin_offsetof(struct compat_stat, st_ctime_nsec) == 52);

struct compat_statfs {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	s32 f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_spare[5];
};
static_assert(sizeof(struct compat_statfs) == 64);
static_assert(__builtin_offsetof(struct compat_statfs, f_ffree) == 24 && __builtin_offsetof(struct compat_statfs, f_fsid) == 28);
static_assert(__builtin_offsetof(struct compat_statfs, f_frsize) == 40 && __builtin_offsetof(struct compat_statfs, f_spare) == 44);

// The 64-bit counts sit at 4-byte alignment, as i386 lays out u64.
struct __attribute__((packed, aligned(4))) compat_statfs64 {
	u32 f_type;
	u32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	s32 f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_spare[5];
};
static_assert(sizeof(struct compat_statfs64) == 84);
static_assert(__builtin_offsetof(struct compat_statfs64, f_blocks) == 8 && __builtin_offsetof(struct compat_statfs64, f_ffree) == 40);
static_assert(__builtin_offsetof(struct compat_statfs64, f_fsid) == 48 && __builtin_offsetof(struct compat_statfs64, f_spare) == 64);

struct compat_flock {
	s16 l_type;
	s16 l_whence;
	compat_off_t l_start;
	compat_off_t l_len;
	compat_pid_t l_pid;
};
static_assert(sizeof(struct compat_flock) == 16);
static_assert(__builtin_offsetof(struct compat_flock, l_start) == 4 && __builtin_offsetof(struct compat_flock, l_pid) == 12);

struct __attribute__((packed)) compat_flock64 {
	s16 l_type;
	s16 l_whence;
	compat_loff_t l_start;
	compat_loff_t l_len;
	compat_pid_t l_pid;
};
static_assert(sizeof(struct compat_flock64) == 24);
static_assert(__builtin_offsetof(struct compat_flock64, l_start) == 4 && __builtin_offsetof(struct compat_flock64, l_len) == 12);
static_assert(__builtin_offsetof(struct compat_flock64, l_pid) == 20);

struct compat_iovec {
	compat_uptr_t iov_base;
	compat_ssize_t iov_len;
};
static_assert(sizeof(struct compat_iovec) == 8);

struct compat_utimbuf {
	compat_time_t actime;
	compat_time_t modtime;
};
static_assert(sizeof(struct compat_utimbuf) == 8);

// The old readdir's single entry.
struct compat_old_dirent {
	u32 d_ino;
	u32 d_offset;
	u16 d_namlen;
	char d_name[]; // zero-terminated
};
static_assert(__builtin_offsetof(struct compat_old_dirent, d_name) == 10);

// getdents' entry: the type is the record's last byte.
struct compat_dirent {
	u32 d_ino;
	u32 d_off; // where the next entry starts
	u16 d_reclen;
	char d_name[]; // zero-terminated
};
static_assert(__builtin_offsetof(struct compat_dirent, d_reclen) == 8 &&
	      __builtin_offsetof(struct compat_dirent, d_name) == 10);

// Header, name, zero and type byte, rounded up to 4.
static inline unsigned int compat_dirent_reclen(int namelen) { return (unsigned int)(namelen + 15) & ~3u; }

// fcntl64's commands on the 24-byte lock record.
#ifdef QUARN_HOST
#include "host_fcntl_names.h"
#endif
#define F_GETLK64 12
#define F_SETLK64 13
#define F_SETLKW64 14

// The file-server control call's argument: a version, then the command's
// record. No long or pointer in them: they differ from the native ones
// only in the export record's device, inode and ids, and in where the
// union starts.
struct compat_nfsctl_svc {
	u16 svc_port;
	compat_int_t svc_nthreads;
};
struct compat_nfsctl_client {
	char cl_ident[1025];
	compat_int_t cl_naddr;
	u32 cl_addrlist[16];
	compat_int_t cl_fhkeytype;
	compat_int_t cl_fhkeylen;
	u8 cl_fhkey[32];
};
struct compat_nfsctl_export {
	char ex_client[1025];
	char ex_path[1025];
	compat_dev_t ex_dev;
	compat_ino_t ex_ino;
	compat_int_t ex_flags;
	compat_uid16_t ex_anon_uid;
	compat_gid16_t ex_anon_gid;
};
// A file handle asked for: the handle's version or its largest length.
struct compat_nfsctl_fdparm {
	u8 gd_addr[16];
	char gd_path[1025];
	compat_int_t gd_version;
};
struct compat_nfsctl_arg {
	compat_int_t ca_version;
	union {
		struct compat_nfsctl_svc u_svc;
		struct compat_nfsctl_client u_client;
		struct compat_nfsctl_export u_export;
		struct compat_nfsctl_fdparm u_getfd;
	} u;
};
static_assert(sizeof(struct compat_nfsctl_svc) == 8 && sizeof(struct compat_nfsctl_client) == 1136);
static_assert(__builtin_offsetof(struct compat_nfsctl_client, cl_naddr) == 1028);
static_assert(__builtin_offsetof(struct compat_nfsctl_client, cl_fhkey) == 1104);
static_assert(sizeof(struct compat_nfsctl_export) == 2064);
static_assert(__builtin_offsetof(struct compat_nfsctl_export, ex_dev) == 2050 &&
	      __builtin_offsetof(struct compat_nfsctl_export, ex_ino) == 2052);
static_assert(__builtin_offsetof(struct compat_nfsctl_export, ex_anon_uid) == 2060);
static_assert(sizeof(struct compat_nfsctl_fdparm) == 1048 &&
	      __builtin_offsetof(struct compat_nfsctl_fdparm, gd_version) == 1044);
static_assert(__builtin_offsetof(struct compat_nfsctl_arg, u) == 4 && sizeof(struct compat_nfsctl_arg) == 2068);

// pselect6's sixth argument.
struct compat_sigset_arg {
	compat_uptr_t set;
	compat_size_t size;
};
static_assert(sizeof(struct compat_sigset_arg) == 8);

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
