#pragma once
// File locks and leases as the open-file code sees them.
#include <quarn/compiler.h>

struct file;
struct files_struct;
struct inode;

// Access kinds of the mandatory-lock checks.
#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2
struct flock;

EXTERN_C_BEGIN
// Drops every lock and lease held through the file, at its release.
void locks_release_file(struct file *file);
// Waits (unless the file is non-blocking) until no other owner's mandatory
// lock covers the range; 0 or the error that ended the wait.
[[nodiscard]] int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, long offset,
				       unsigned long count);
// At every close of a descriptor: the owner's POSIX locks on the file go.
void locks_remove_posix(struct file *filp, struct files_struct *owner);
// -EAGAIN while another owner holds a POSIX lock on the inode.
[[nodiscard]] int locks_mandatory_check(struct inode *inode);
// Breaks the leases that conflict with an open of the given (converted)
// mode (FILE_MODE_WRITE, O_NONBLOCK); may wait for their holders.
[[nodiscard]] int __break_lease(struct inode *inode, unsigned int mode);

// What fcntl calls: F_GETLK, F_SETLK/F_SETLKW on descriptor fd (lock is a
// user address), and F_SETLEASE/F_GETLEASE.
[[nodiscard]] int fcntl_getlk(struct file *file, struct flock *lock);
[[nodiscard]] int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock);
[[nodiscard]] int lease_set(unsigned int fd, struct file *file, long arg);
[[nodiscard]] int lease_query(struct file *file);
EXTERN_C_END
