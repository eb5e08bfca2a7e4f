#pragma once
// Open files without a name in any directory: each is a dentry on one
// private filesystem, all sharing its single inode.
#include <quarn/compiler.h>

struct file;
struct file_operations;

EXTERN_C_BEGIN
// An open file for reading and writing whose private data is priv; flags
// may carry O_NONBLOCK. A file, or an error pointer.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
// The same, installed in a fresh descriptor (O_CLOEXEC from flags).
[[nodiscard]] int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
// The open file behind fd, with a reference, if its operations are fops:
// -EBADF without one, -EINVAL for another kind.
struct file *anon_inode_fget(int fd, const struct file_operations *fops);
EXTERN_C_END
