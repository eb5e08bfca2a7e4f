#pragma once
// File locks and leases as the open-file code sees them.
#include <quarn/compiler.h>

struct file;
struct files_struct;
struct inode;

EXTERN_C_BEGIN
// Drops every lock and lease held through the file, at its release.
void locks_release_file(struct file *file);
// At every close of a descriptor: the owner's POSIX locks on the file go.
void locks_remove_posix(struct file *filp, struct files_struct *owner);
// -EAGAIN while another owner holds a POSIX lock on the inode.
[[nodiscard]] int locks_mandatory_check(struct inode *inode);
// Breaks the leases that conflict with an open of the given (converted) mode.
[[nodiscard]] int __break_lease(struct inode *inode, unsigned int mode);
EXTERN_C_END
