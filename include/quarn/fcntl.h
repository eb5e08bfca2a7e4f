#pragma once
// Descriptor controls and asynchronous notification: the fcntl and ioctl
// commands the file code answers itself, and the lists through which a
// driver signals the owners of its open files (SIGIO, or the owner's chosen
// signal with a band).
#include <quarn/compiler.h>
#include <quarn/types.h>
#include <quarn/pid.h>
#ifdef QUARN_HOST
#include "host_fcntl_names.h"
#endif

struct file;
struct fown_struct;

// fcntl commands; the values are part of the system-call interface.
#define F_DUPFD 0
#define F_GETFD 1
#define F_SETFD 2
#define F_GETFL 3
#define F_SETFL 4
#define F_GETLK 5
#define F_SETLK 6
#define F_SETLKW 7
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define F_GETSIG 11
#define F_SETLEASE 1024
#define F_GETLEASE 1025
#define F_NOTIFY 1026
#define F_DUPFD_CLOEXEC 1030

#define FD_CLOEXEC 1 // F_GETFD/F_SETFD's one bit

// The f_flags F_SETFL may change: O_APPEND, O_NONBLOCK, FASYNC, O_DIRECT
// and O_NOATIME. The access mode and the rest stay as open left them.
#define SETFL_MASK 0x46c00u

// ioctl commands the file code answers before the file's own ioctl.
#define FIBMAP 1
#define FIGETBSZ 2
#define FIONBIO 0x5421
#define FIONREAD 0x541B
#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460

// Reasons of a SIGIO-class signal (its si_code); POLL_IN - POLL_IN indexes
// the band table.
#define POLL_IN 0x20001
#define POLL_OUT 0x20002
#define POLL_MSG 0x20003
#define POLL_ERR 0x20004
#define POLL_PRI 0x20005
#define POLL_HUP 0x20006

// Owner types of fown_struct.pid_type.
#define FOWN_PROCESS PIDTYPE_PID
#define FOWN_PROCESS_GROUP PIDTYPE_PGID

#define FASYNC_MAGIC 0x4601

// One open file on a driver's notification list. The driver keeps the
// list head; every list shares the fasync lock.
struct fasync_struct {
	int magic; // FASYNC_MAGIC while on a list
	int fa_fd; // reported in the signal
	struct fasync_struct *fa_next;
	struct file *fa_file; // whose owner is signalled
};

EXTERN_C_BEGIN
// Adds (on) or removes the file's entry: 1 when the list changed, 0 when
// not (an update of the descriptor counts as no change), or -ENOMEM.
[[nodiscard]] int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
// Signals every entry's owner; callable from interrupts.
void kill_fasync(struct fasync_struct **fp, int sig, int reason);
// The same, with the fasync lock already held for reading.
void __kill_fasync(struct fasync_struct *fa, int sig, int reason);

// A negative number names a process group, a positive one a process; one
// that names nothing clears the owner.
[[nodiscard]] int f_setown(struct file *filp, long arg, int force);
[[nodiscard]] int __f_setown(struct file *filp, struct pid *pid, enum pid_type type, int force);
void file_owner_clear(struct file *filp);
// The owner's number in the caller's namespace, negated for a group; 0 for none.
int file_owner_get(struct file *filp);
void file_owner_send_sigio(struct fown_struct *fown, int fd, int reason);
// 1 when an owner is set (and was signalled as far as permitted), else 0.
int file_owner_send_sigurg(struct fown_struct *fown);

// The file's own ioctl methods, and the generic commands in front of them.
[[nodiscard]] long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
[[nodiscard]] long vfs_ioctl_dispatch(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg);

int fasync_cache_init(void);
EXTERN_C_END
