#pragma once
// File locks and leases as the open-file code sees them.
#include <quarn/compiler.h>
#include <quarn/fs.h>

struct file;
struct files_struct;
struct inode;

// Access kinds of the mandatory-lock check.
#define FLOCK_VERIFY_READ 1
#define FLOCK_VERIFY_WRITE 2

EXTERN_C_BEGIN
// Drops every lock and lease held through the file, at its release.
void locks_release_file(struct file *file);
// At every close of a descriptor: the owner's POSIX locks on the file go.
void locks_remove_posix(struct file *filp, struct files_struct *owner);
// -EAGAIN while another owner holds a POSIX lock on the inode.
[[nodiscard]] int locks_mandatory_check(struct inode *inode);
// Breaks the leases that conflict with an open of the given (converted) mode.
[[nodiscard]] int __break_lease(struct inode *inode, unsigned int mode);
// Waits (unless the file is non-blocking) while another owner's lock
// covers [offset, offset + count) under mandatory locking.
[[nodiscard]] int locks_mandatory_area(int read_write, struct inode *inode, struct file *filp, loff_t offset,
				       size_t count);
EXTERN_C_END
