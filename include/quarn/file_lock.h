#pragma once
// File locks and leases as the open-file code sees them.
#include <quarn/compiler.h>

struct file;
struct flock;

EXTERN_C_BEGIN
// Drops every lock and lease held through the file, at its release.
void locks_release_file(struct file *file);

// What fcntl calls: F_GETLK, F_SETLK/F_SETLKW on descriptor fd (lock is a
// user address), and F_SETLEASE/F_GETLEASE.
[[nodiscard]] int fcntl_getlk(struct file *file, struct flock *lock);
[[nodiscard]] int fcntl_setlk(unsigned int fd, struct file *file, unsigned int cmd, struct flock *lock);
[[nodiscard]] int lease_set(unsigned int fd, struct file *file, long arg);
[[nodiscard]] int lease_query(struct file *file);
EXTERN_C_END
