#pragma once
// Signal descriptors: the record a read returns for each signal taken.
#include <quarn/compiler.h>
#include <quarn/types.h>

#define SFD_CLOEXEC 0x80000 // O_CLOEXEC
#define SFD_NONBLOCK 0x800  // O_NONBLOCK

// 128 bytes; the fields the signal's class does not carry stay zero.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u8 __pad[48];
};
static_assert(sizeof(struct signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(struct signalfd_siginfo, ssi_addr) == 72);
