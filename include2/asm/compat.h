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

// timerfd's setting: interval, then value.
struct compat_itimerspec {
	struct compat_timespec it_interval;
	struct compat_timespec it_value;
};
static_assert(sizeof(struct compat_itimerspec) == 16);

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
